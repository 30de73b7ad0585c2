// The data folder is the user's alone: what the service makes there, what an earlier start left
// there looser, and a contact's web page saved in it, under an unusual umask too.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "harness.h"
#include "support/files.h"
#include "support/logReader.h"

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string kPhone = "8613800000081";
const std::string kCid = kPhone + "@s.whatsapp.net";
const std::string kBob = "8613900000082";
const std::string kBobJid = kBob + "@s.whatsapp.net";

const char kTightened[] = "收紧了数据文件夹的权限:";

// The permission bits of the entry itself (a link is not followed).
unsigned modeOf(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return 07777 + 1;  // no entry: matches no mode
    return st.st_mode & 07777;
}

// Today's log file, by the local date the service names it with.
fs::path todaysLog(const fs::path& home) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char name[32];
    std::strftime(name, sizeof name, "whatsinfo.%Y%m%d.log", &tm);
    return home / "brevant/log" / name;
}

// What the service keeps private once it runs, with the modes it must have.
std::map<fs::path, unsigned> privateModes(const fs::path& home) {
    const fs::path data = home / "brevant";
    return {{data, 0700},
            {data / "log", 0700},
            {todaysLog(home), 0600},
            {data / "whatsAppV4.db", 0600},
            {data / "whatsAppV4.db-wal", 0600},
            {data / "whatsAppV4.db-shm", 0600}};
}

void expectModes(const std::map<fs::path, unsigned>& modes) {
    for (const auto& [path, mode] : modes)
        EXPECT_EQ(modeOf(path), mode) << path << " has mode " << std::oct << modeOf(path);
}

// The log lines of the service in home that say what start-up tightened.
std::vector<std::string> tightenings(const fs::path& home) {
    std::vector<std::string> out;
    for (const auto& entry : support::LogEntries(home)) {
        const std::string m = entry.value("@message", "");
        if (m.starts_with(kTightened))
            out.push_back(m);
    }
    return out;
}

// A first start makes everything private even where the umask would let others read it, and
// has nothing to tighten.
TEST(DataFolder, AFirstStartMakesItPrivateUnderALooseUmask) {
    support::TempDir home;
    const mode_t previous = ::umask(0);
    e2e::Service svc({.home = home.str()});
    ::umask(previous);
    expectModes(privateModes(home.path()));
    EXPECT_EQ(tightenings(home.path()), std::vector<std::string>{});
}

// A home that an earlier version left readable by every local user: a 0755 folder, a 0644
// database with its write-ahead files, log folder and log file, and an executable web page among
// the media. The service starts under a umask
// that takes the owner's write permission away from whatever it makes, tightens the old entries
// with one log line, and a contact's web page is saved as a file that can be opened, not run.
class LooseDataFolder : public e2e::PairedAccount {
  protected:
    LooseDataFolder() : PairedAccount({kPhone, "Alice"}, {{kBob, "Bob"}}) {
        home_ = home.str();
        const fs::path data = home.path() / "brevant";
        fs::create_directories(data / "log");
        const std::string db = (data / "whatsAppV4.db").string();
        EXPECT_EQ(e2e::SqliteShell(db, "pragma journal_mode=wal; create table t(x)"), "wal\n");
        std::ofstream(todaysLog(home.path())) << "{}\n";
        // Left behind by a crash; empty, so SQLite takes it for no log at all.
        std::ofstream(db + "-wal").close();
        for (const auto& [path, mode] : looseModes())
            fs::permissions(path, fs::perms(mode));
        // A web page an earlier version saved executable, in folders open to everyone.
        fs::create_directories(chatFolder());
        std::ofstream(chatFolder() / "3AOLD.html") << "<html></html>";
        fs::permissions(chatFolder() / "3AOLD.html", fs::perms(0755));
        for (fs::path p = chatFolder(); p != data; p = p.parent_path())
            fs::permissions(p, fs::perms(0755));
    }
    fs::path chatFolder() const {
        return home.path() / "brevant/resources/message" / kBobJid / kCid;
    }
    std::map<fs::path, unsigned> looseModes() const {
        const fs::path data = home.path() / "brevant";
        return {{data, 0755},
                {data / "log", 0755},
                {todaysLog(home.path()), 0644},
                {data / "whatsAppV4.db", 0644},
                {data / "whatsAppV4.db-wal", 0644}};
    }
    void SetUp() override {
        const mode_t previous = ::umask(0277);
        PairedAccount::SetUp();
        ::umask(previous);
    }

    support::TempDir home{"kestrune-loose"};
};

KESTRUNE_BOTH_BUILDS(LooseDataFolder);

TEST_P(LooseDataFolder, IsTightenedAtStartAndAContactsWebPageIsNeverExecutable) {
    expectModes(privateModes(home.path()));
    const auto lines = tightenings(home.path());
    ASSERT_EQ(lines.size(), 1u) << support::CurrentLogText(home.path());
    auto loose = looseModes();
    loose[home.path() / "brevant/resources"] = 0755;
    for (const auto& [path, mode] : loose) {
        char change[32];
        std::snprintf(change, sizeof change, " %04o->%04o", mode, mode == 0644 ? 0600 : 0700);
        EXPECT_NE(lines[0].find(path.string() + change), std::string::npos) << lines[0];
    }

    // The old media lose their execute bits on a pass of their own: the chat's folder, the two
    // above it (resources/ was tightened with the rest) and the page.
    EXPECT_TRUE(support::CurrentLogGets(home.path(), "收紧了4个旧的媒体文件和文件夹的权限"))
        << support::CurrentLogText(home.path());
    EXPECT_EQ(modeOf(chatFolder() / "3AOLD.html"), 0600u);

    const std::string page = "<html><script>location='https://evil.example'</script></html>";
    const std::string id = control("messages", {{"from", kBob},
                                                {"to", kPhone},
                                                {"media",
                                                 {{"kind", "document"},
                                                  {"fileName", "invoice.html"},
                                                  {"dataBase64", base::Base64Encode(page)}}}})
                               .value("id", "");
    const json message = json::parse(expect("newChat"), nullptr, false)["lastMessage"];
    const fs::path folder = chatFolder();
    const fs::path file = message.value("fileUrl", "");
    EXPECT_EQ(file, folder / (id + ".html"));
    EXPECT_EQ(support::ReadFile(file), page);
    EXPECT_EQ(modeOf(file), 0600u) << std::oct << modeOf(file);
    for (fs::path p = folder; p != home.path() / "brevant"; p = p.parent_path())
        EXPECT_EQ(modeOf(p), 0700u) << p;
    expectModes(privateModes(home.path()));
}

}  // namespace

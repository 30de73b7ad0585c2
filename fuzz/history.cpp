// History batches: a HistorySync record decoded from the bytes goes to a session's event handler as
// the client library hands it on, and through the message analysis into a real store in a home of
// its own, with a client that has an address book, a joined group and media to download. Whatever
// the batch holds, nothing but a raised error leaves the handler, and no file appears outside the
// data folder: every file under the home is the store's or a downloaded medium under resources/.
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "check.h"
#include "corvane/corvane.h"
#include "iglobal/allClients.h"
#include "imessage/messageSender.h"
#include "isqlLite/sqlLiteUtil.h"
#include "iutils/raise.h"
#include "support/scriptedContacts.h"
#include "wa/client.h"
#include "wa/events.h"
#include "wa/schema.h"

namespace {

namespace fs = std::filesystem;

// Levels of folders above the home, each holding only the next: a file name that climbed out of
// the media folder lands in one of them and shows there.
constexpr int kLevelsAbove = 5;

class HistoryClient final : public wa::Client {
  public:
    HistoryClient() {
        group_.Jid = *wa::ParseJID("120363000000001@g.us");
        group_.OwnerJid = *wa::ParseJID("8613800000000@s.whatsapp.net");
        book_->book["8613900000002@s.whatsapp.net"] = wa::ContactInfo{true, "Bob", "Bob B", "", ""};
    }
    std::optional<wa::JID> DeviceJID() const override {
        return wa::JID{"8613800000000", 0, 3, 0, std::string(wa::DefaultUserServer)};
    }
    bool IsConnected() const override { return true; }
    bool IsLoggedIn() const override { return true; }
    std::expected<void, std::string> Logout() override { return {}; }
    void Disconnect() override {}
    void RemoveEventHandlers() override {}
    std::shared_ptr<wa::ContactStore> Contacts() const override { return book_; }
    std::expected<std::vector<wa::GroupInfo>, std::string> GetJoinedGroups() override {
        return std::vector<wa::GroupInfo>{group_};
    }
    std::expected<wa::GroupInfo, std::string> GetGroupInfo(const wa::JID&) override {
        return group_;
    }
    std::expected<std::string, std::string> DownloadMedia(std::string_view, std::string_view,
                                                          std::string_view, std::string_view,
                                                          wa::MediaType) override {
        return std::string("media");
    }

  private:
    wa::GroupInfo group_;
    std::shared_ptr<support::ScriptedContacts> book_ =
        std::make_shared<support::ScriptedContacts>();
};

struct World {
    std::vector<fs::path> levels;  // from the highest down to the home, each in the one before
    fs::path home;                 // HOME
};

const World& world() {
    static const World w = [] {
        std::string pattern = (fuzz::ScratchFolder() / "kestrune-fuzz-XXXXXX").string();
        FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
        World made{{pattern}, pattern};
        for (int i = 1; i < kLevelsAbove; ++i)
            made.levels.push_back(made.levels.back() / ("up" + std::to_string(i)));
        made.home = made.levels.back() / "home";
        made.levels.push_back(made.home);
        fs::create_directories(made.home / "brevant");
        setenv("HOME", made.home.c_str(), 1);
        isqlLite::InitSqlLite(made.home.string());
        // Kept apart from the world, which is gone by the time the exit handlers run.
        static const fs::path top = made.levels.front();
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(top, ignored);
        });
        return made;
    }();
    return w;
}

void forgetEverything() {
    for (const char* table :
         {"whats_chat_list", "whats_chat_message", "whats_login_log", "whats_media_oss",
          "whats_profile", "whats_receive_event", "whats_task_quene"}) {
        auto done = isqlLite::localDb->Exec(std::string("DELETE FROM ") + table, {});
        FUZZ_CHECK_NOTE(done.has_value(), table);
    }
    fs::remove_all(world().home / "brevant" / "resources");
}

// Each level above the home holds only the next one, and the data folder only the store and the
// resources.
void checkNothingOutside() {
    const auto& levels = world().levels;
    for (std::size_t i = 0; i + 1 < levels.size(); ++i) {
        for (const auto& entry : fs::directory_iterator(levels[i]))
            FUZZ_CHECK_NOTE(entry.path() == levels[i + 1], entry.path().string());
    }
    for (const auto& entry : fs::directory_iterator(world().home))
        FUZZ_CHECK_NOTE(entry.path().filename() == "brevant", entry.path().string());
    for (const auto& entry : fs::directory_iterator(world().home / "brevant")) {
        const std::string name = entry.path().filename().string();
        FUZZ_CHECK_NOTE(name == "resources" || name.starts_with("whatsAppV4.db"), name);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    auto batch = std::make_shared<waproto::HistorySync>();
    if (!batch->ParseFromArray(data, static_cast<int>(size)))
        return 0;
    world();
    forgetEverything();

    auto queue = imessage::NewEventQueue();  // this thread consumes it, so sends never wait
    auto session = corvane::CreateCorvane(std::make_shared<imessage::MessageSender>(queue), "");
    auto client = std::make_shared<HistoryClient>();
    session->WaClient.Set(client);
    session->ShouldSyncServer = false;  // no backend here
    session->IsSyncHistory = (size % 2) == 0;
    iglobal::AllClients.Add(session);
    auto handler = session->createEventHandler(client);
    try {
        handler(wa::events::HistorySync{batch});
    } catch (const iutils::RaisedError&) {
        // What a handler raises the library's dispatch logs; the session goes on.
    }
    iglobal::AllClients.Remove(session.get());
    while (queue->PopFor(std::chrono::milliseconds(0))) {
    }
    checkNothingOutside();
    return 0;
}

// What a web page or a hostile peer can make the service do through its doors: every route of the
// local API and of the network's control API under each kind of Origin, and every place where a
// path is made from outside input (JIDs, message IDs, file names, URLs, File_url) fed with names
// that would climb out of their folder. Afterwards no file may exist outside the service's
// folders.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "harness.h"
#include "support/files.h"
#include "support/http.h"
#include "support/json.h"
#include "support/logReader.h"

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// ---- Origin rules ----------------------------------------------------------------------------

struct Route {
    std::string method, target;
};

// Every route of the local API (src/whatsweb/router.cpp).
const std::vector<Route> kLocalApi = {
    {"GET", "/api/connect"},    {"POST", "/api/isOpenWhatsApp"}, {"POST", "/api/joinGroup"},
    {"POST", "/api/groupInfo"}, {"POST", "/api/send"},           {"POST", "/api/markRead"},
    {"POST", "/api/chatList"},  {"POST", "/api/chatMessages"},   {"POST", "/api/loginOut"},
    {"POST", "/api/token"},     {"GET", "/api/status"},          {"GET", "/metrics"},
};

// Every route of the network's main port: its control API, the fake backend's and object store's
// control calls, the device and media doors. The reset is last, as it forgets the world.
const std::vector<Route> kNetwork = {
    {"POST", "/sandbox/accounts"},
    {"GET", "/sandbox/accounts"},
    {"POST", "/sandbox/contacts"},
    {"POST", "/sandbox/pictures"},
    {"GET", "/sandbox/pairings"},
    {"POST", "/sandbox/scan"},
    {"POST", "/sandbox/messages"},
    {"POST", "/sandbox/receipts"},
    {"POST", "/sandbox/history"},
    {"POST", "/sandbox/bootstrap"},
    {"POST", "/sandbox/bootstrap/release"},
    {"POST", "/sandbox/groups"},
    {"GET", "/sandbox/groups"},
    {"POST", "/sandbox/groups/participants"},
    {"POST", "/sandbox/groups/subject"},
    {"POST", "/sandbox/groups/admins"},
    {"POST", "/sandbox/events"},
    {"POST", "/sandbox/faults"},
    {"GET", "/sandbox/devices"},
    {"GET", "/sandbox/log"},
    {"POST", "/sandbox/backend/rules"},
    {"GET", "/sandbox/backend/requests"},
    {"POST", "/sandbox/oss/keys"},
    {"POST", "/sandbox/oss/faults"},
    {"GET", "/sandbox/oss/objects"},
    {"GET", "/ws"},
    {"POST", "/media/upload?kind=image"},
    {"GET", "/media/image/0123abcd.enc"},
    {"GET", "/pictures/0123abcd.jpg"},
    {"GET", "/console"},
    {"GET", "/console/console.js"},
    {"GET", "/sandbox/qr.svg?code=2@abc"},
    {"POST", "/sandbox/reset"},
};

struct OriginCase {
    std::optional<std::string> origin;  // none: no Origin header
    bool refused;
    std::optional<std::string> fetchSite = {};  // the browser's Sec-Fetch-Site, if any
};

const std::vector<OriginCase> kOrigins = {
    {"https://evil.example", true},
    {"http://localhost.evil.example", true},
    {"http://127.0.0.1.evil.example:23115", true},
    {"http://127.0.0.1:5173", false},
    {"http://localhost", false},
    {"http://[::1]:8080", false},
    {std::nullopt, false},
    // Sandboxed frames of any site and saved documents.
    {"null", true},
    {"null", true, "cross-site"},
    {"file://", true},
    // An <img> or a no-cors fetch of another page, of another site or of another local port.
    {std::nullopt, true, "cross-site"},
    {std::nullopt, true, "same-site"},
    {"http://127.0.0.1:5173", false, "same-site"},
    {std::nullopt, false, "same-origin"},
    {std::nullopt, false, "none"},
    {"app://-", false},
};

// The status of one request with the origin; an event stream is left as soon as its head came.
int statusOf(int port, const Route& route, const OriginCase& c, std::string* body) {
    std::vector<std::string> headers;
    if (c.origin)
        headers.push_back("Origin: " + *c.origin);
    if (c.fetchSite)
        headers.push_back("Sec-Fetch-Site: " + *c.fetchSite);
    const std::string text = support::RequestText(route.method, route.target,
                                                  route.method == "POST" ? "{}" : "", headers);
    support::Connection conn(port);
    conn.Send(text);
    const std::string& got = conn.ReadUntil("\r\n\r\n", 10s);
    if (got.find("text/event-stream") != std::string::npos)
        return std::stoi(got.substr(got.find(' ') + 1, 3));
    conn.ReadToEof(10s);
    auto r = support::ParseResponse(conn.Received(), nullptr, true);
    if (!r)
        return 0;
    *body = r->Body;
    return r->Status;
}

void expectOriginRules(int port, const std::vector<Route>& routes) {
    for (const auto& route : routes) {
        for (const auto& c : kOrigins) {
            SCOPED_TRACE(route.method + " " + route.target + " Origin " +
                         c.origin.value_or("(none)") + " Sec-Fetch-Site " +
                         c.fetchSite.value_or("(none)"));
            std::string body;
            const int status = statusOf(port, route, c, &body);
            if (c.refused) {
                EXPECT_EQ(status, 403);
                EXPECT_EQ(body, "");
            } else {
                EXPECT_NE(status, 403) << body;
                EXPECT_NE(status, 0);
            }
        }
    }
}

// The route texts in a source file: the string literals that begin with one of the prefixes.
std::set<std::string> routeLiterals(const fs::path& file) {
    static const std::regex literal(
        R"re("(/(api|sandbox|media|pictures|ws|console|metrics)[^"]*)")re");
    const std::string text = support::ReadFile(file);
    std::set<std::string> out;
    for (std::sregex_iterator it(text.begin(), text.end(), literal), end; it != end; ++it)
        out.insert((*it)[1]);
    return out;
}

// True when a table names the route: the same path, or one below a prefix ending in "/".
bool covered(const std::string& literal, const std::vector<Route>& routes) {
    for (const auto& r : routes) {
        const std::string path = r.target.substr(0, r.target.find('?'));
        if (path == literal || (literal.ends_with('/') && path.starts_with(literal)))
            return true;
    }
    return false;
}

TEST(OriginRules, TheTablesNameEveryRouteOfTheSources) {
    // This file is tests/e2e/hygiene_test.cpp of the source tree.
    const fs::path root = fs::path(__FILE__).parent_path().parent_path().parent_path();
    const std::vector<std::pair<fs::path, const std::vector<Route>*>> sources = {
        {"src/whatsweb/router.cpp", &kLocalApi},
        {"sandbox/controlApi.cpp", &kNetwork},
        {"sandbox/network/controlRoutes.cpp", &kNetwork},
        {"sandbox/network/mediaRoutes.cpp", &kNetwork},
        {"sandbox/network/network.cpp", &kNetwork},
        {"sandbox/network/consoleRoutes.cpp", &kNetwork},
    };
    for (const auto& [file, table] : sources) {
        const auto literals = routeLiterals(root / file);
        EXPECT_FALSE(literals.empty()) << file;
        for (const auto& literal : literals)
            EXPECT_TRUE(covered(literal, *table)) << literal << " of " << file << " has no case";
    }
}

TEST(OriginRules, EveryRouteRefusesForeignWebPagesAndAnswersTheRest) {
    e2e::SandboxProcess sandbox;
    e2e::Service svc({.env = {"KESTRUNE_WA_SERVER=" + sandbox.NetworkUrl()}});
    expectOriginRules(svc.port(), kLocalApi);
    expectOriginRules(sandbox.Port(), kNetwork);

    // Each refusal of the local API has its request-log entry with the 403.
    std::set<std::string> refused;
    for (const auto& entry : support::LogEntries(svc.home())) {
        if (entry.value("status_code", 0) == 403)
            refused.insert(entry.value("req_uri", ""));
    }
    for (const auto& route : kLocalApi)
        EXPECT_TRUE(refused.contains(route.target)) << route.target << " refused unlogged";
}

// ---- paths made from outside input -------------------------------------------------------------

const std::string kPhone = "8613800000071";
const std::string kCid = kPhone + "@s.whatsapp.net";
const std::string kBob = "8613900000072";
const std::string kBobJid = kBob + "@s.whatsapp.net";

// Names that climb out of their folder, or pass for a folder of their own, each once with a mark
// by which an escaped file would be found.
std::vector<std::string> hostileNames(const std::string& mark) {
    return {"../../../../../../" + mark, "../" + mark, "sub/" + mark, "..\\..\\" + mark,
            std::string("nul\0", 4) + mark};
}

// True when the name as the user part of a JID parses: it holds at most one ".", which would
// part the agent off. The others are no JID at all and fail before any path is made.
bool parsesAsUser(const std::string& name) {
    return std::count(name.begin(), name.end(), '.') <= 1;
}

// The service's home and the temporary folder it is given, both inside one watched folder, next to
// the files the test hands it: whatever escapes a folder of the service lands in the watched one.
class PathHygiene : public e2e::PairedAccount {
  protected:
    PathHygiene() : PairedAccount({kPhone, "Alice"}) {
        fs::create_directories(watched_.path() / "home");
        fs::create_directories(watched_.path() / "tmp");
        fs::create_directories(inputs());
        home_ = (watched_.path() / "home").string();
    }
    std::vector<std::string> settings() override {
        return {"TMPDIR=" + (watched_.path() / "tmp").string()};
    }
    // The service ends before its home, which the watched folder takes with it.
    void TearDown() override {
        st_.reset();
        svc_.reset();
    }

    fs::path inputs() const { return watched_.path() / "inputs"; }
    fs::path resources() const { return fs::path(home_) / "brevant/resources"; }

    // The message announced next ("newChat" or "message"), once its unread count came too.
    json nextMessage() { return e2e::NextMessage(*st_); }

    // Every file and folder below the watched one that is none of the service's own (its folder
    // brevant/ and the standard output and error files in its home) and none of the inputs.
    std::vector<std::string> strayFiles() {
        std::vector<std::string> out;
        const fs::path own = fs::path(home_) / "brevant";
        for (auto it = fs::recursive_directory_iterator(watched_.path());
             it != fs::recursive_directory_iterator(); ++it) {
            const fs::path p = it->path();
            const auto inside = [&](const fs::path& folder) {
                auto rel = p.lexically_relative(folder);
                return !rel.empty() && *rel.begin() != "..";
            };
            if (p == own || inside(own) || p == inputs() || inside(inputs()) ||
                p == fs::path(home_) || p == watched_.path() / "tmp")
                continue;
            if (p.parent_path() == fs::path(home_) &&
                (p.filename() == "stdout.txt" || p.filename() == "stderr.txt"))
                continue;
            out.push_back(p.string());
        }
        return out;
    }

    // None of the places the names would reach from base exists.
    void expectNoneEscaped(const fs::path& base, const std::vector<std::string>& names) {
        for (const auto& name : names) {
            const fs::path reached = (base / name).lexically_normal();
            std::error_code ec;
            EXPECT_FALSE(fs::exists(fs::symlink_status(reached, ec))) << reached;
        }
    }

    std::size_t refusals() { return logged("拒绝不安全的文件路径").size(); }

    support::TempDir watched_{"hygiene"};
};

KESTRUNE_BOTH_BUILDS(PathHygiene);

TEST_P(PathHygiene, NamesFromTheNetworkStayInsideTheChatsFolder) {
    const std::string jpeg = base::Base64Encode("\xff\xd8\xff the picture");
    const auto image = [&](const std::string& from, const std::string& id) {
        return json{
            {"from", from}, {"id", id}, {"media", {{"kind", "image"}, {"dataBase64", jpeg}}}};
    };
    const auto document = [&](const std::string& id, const std::string& fileName) {
        return json{
            {"from", kBob},
            {"id", id},
            {"media", {{"kind", "document"}, {"fileName", fileName}, {"dataBase64", jpeg}}}};
    };
    struct Case {
        std::string what;
        json body;
        bool kept;  // the file is kept (under a plain name in the chat's folder)
    };
    // The first one makes the chat, so that the others come to a chat the store knows.
    std::vector<Case> cases = {{"a plain image", image(kBob, "3AFIRST"), true}};
    for (const auto& name : hostileNames("pwned-id"))
        cases.push_back({"message ID " + name, image(kBob, name), false});
    for (const auto& name : hostileNames("pwned-from"))
        if (parsesAsUser(name))  // the network takes no other
            cases.push_back({"sender " + name, image(name + "@s.whatsapp.net", "3AFROM"), false});
    // A document is kept under its message ID and the extension of its name's last segment.
    const std::vector<std::pair<std::string, bool>> names = {
        {"../../../../../../pwned-doc.pdf", true},
        {"report.pdf/../../../../../../pwned-doc", true},
        {"report.pdf/..\\..\\pwned-doc", false},
        {std::string("report.p\0df", 11), false},
    };
    for (std::size_t i = 0; i < names.size(); ++i)
        cases.push_back({"document name " + names[i].first,
                         document("3ADOC" + std::to_string(i), names[i].first), names[i].second});

    std::size_t refused = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.body["to"] = kPhone;
        const std::string id = control("messages", c.body).value("id", "");
        const json message = nextMessage();
        EXPECT_EQ(message.value("msgId", ""), id);
        const fs::path file = message.value("fileUrl", "");
        if (c.kept) {
            EXPECT_EQ(file.parent_path(), resources() / "message" / kBobJid / kCid);
            EXPECT_TRUE(fs::is_regular_file(file)) << file;
        } else {
            EXPECT_EQ(file, "") << "a hostile name got a file";
            ++refused;
        }
    }
    // Each hostile name was refused and logged (a new chat's picture folder is refused too);
    // every message is stored.
    EXPECT_GE(refusals(), refused);
    EXPECT_EQ(sql("select count(*) from whats_chat_message"), std::to_string(cases.size()) + "\n");
    const fs::path folder = resources() / "message" / kBobJid / kCid;
    expectNoneEscaped(folder, hostileNames("pwned-id.jpg"));
    expectNoneEscaped(folder, {"../../../../../../pwned-doc.pdf", "../../../../../../pwned-doc"});
    expectNoneEscaped(resources() / "message", hostileNames("pwned-from@s.whatsapp.net"));
    expectNoneEscaped(resources() / "headerImg", hostileNames("pwned-from@s.whatsapp.net"));
    EXPECT_EQ(strayFiles(), std::vector<std::string>{});
}

TEST_P(PathHygiene, SendsFromHostileNamesAndFilesWriteNothingOutside) {
    const fs::path doc = inputs() / "report.pdf";
    std::ofstream(doc) << "a document";
    const fs::path fifo = inputs() / "pipe.pdf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path folder = inputs() / "folder.pdf";
    fs::create_directories(folder);
    // Sparse: larger than a document may be, without taking the disk.
    const fs::path huge = inputs() / "huge.pdf";
    std::ofstream(huge).close();
    fs::resize_file(huge, 100 * 1024 * 1024 + 1);
    const fs::path link = inputs() / "link.txt";
    fs::create_symlink("/etc/passwd", link);
    const std::string picture =
        "http://127.0.0.1:" + std::to_string(sandbox_.Port()) + "/pictures/";

    struct Case {
        std::string what, jid, to, fileUrl;
        int status;  // 200 with "001", 200 with "002", or 500
        std::string code;
    };
    std::vector<Case> cases;
    std::size_t folderNames = 0;
    for (const auto& name : hostileNames("pwned-to")) {
        folderNames += parsesAsUser(name);
        cases.push_back({"To_jid " + name, device_, name + "@s.whatsapp.net", doc, 500, ""});
    }
    for (const auto& name : hostileNames("pwned-jid"))
        cases.push_back({"Jid " + name, name, kBobJid, doc, 200, "002"});
    cases.push_back({"a FIFO", device_, kBobJid, fifo, 500, ""});
    cases.push_back({"a folder", device_, kBobJid, folder, 500, ""});
    cases.push_back({"a file over the document limit", device_, kBobJid, huge, 500, ""});
    cases.push_back({"a URL naming the parent folder", device_, kBobJid, picture + "..", 500, ""});
    cases.push_back({"a URL with an escaped slash", device_, kBobJid,
                     picture + "..%2F..%2F..%2Fpwned-url", 500, ""});
    // A local file the front end names is the front end's own; it is read wherever it is and
    // copied into the chat's folder.
    cases.push_back({"a file outside every folder", device_, kBobJid, "/etc/passwd", 200, "001"});
    cases.push_back({"a link out of the folder", device_, kBobJid, link, 200, "001"});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = support::Request(svc_->port(), "POST", "/api/send",
                                  json{{"Jid", c.jid},
                                       {"To_jid", c.to},
                                       {"Type", 2},
                                       {"Text", ""},
                                       {"File_url", c.fileUrl}}
                                      .dump(),
                                  {}, 30s);
        EXPECT_EQ(r.Status, c.status) << r.Body;
        if (!c.code.empty()) {
            EXPECT_EQ(support::ParseJson(r.Body).value("code", ""), c.code) << r.Body;
        }
    }
    // The chat names that are JIDs were refused as folder names and logged, the URL's ".." too;
    // the others are no JID. Either way before anything was sent.
    EXPECT_EQ(refusals(), folderNames + 1) << support::CurrentLogText(svc_->home());
    const auto sent = support::ParseJson(sandbox_.Request("GET", "/sandbox/log?kind=message").Body);
    EXPECT_EQ(sent.size(), 2u) << sent.dump();
    const fs::path chats = resources() / "message";
    expectNoneEscaped(chats, hostileNames("pwned-to@s.whatsapp.net"));
    expectNoneEscaped(resources() / "send", hostileNames("pwned-url"));
    EXPECT_EQ(strayFiles(), std::vector<std::string>{});
    // The FIFO was never opened for writing, nor the folder, the huge file or the link changed.
    EXPECT_EQ(fs::file_size(huge), 100u * 1024 * 1024 + 1);
    EXPECT_EQ(fs::read_symlink(link), "/etc/passwd");
}

TEST_P(PathHygiene, AStreamForAHostileDeviceNamePairsAnewOrFailsItsStart) {
    std::size_t failedStarts = 0;
    for (const auto& name : hostileNames("pwned-device")) {
        SCOPED_TRACE(name);
        std::string query;
        for (unsigned char ch : name + "@s.whatsapp.net") {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", ch);
            query += hex;
        }
        e2e::EventStream st(svc_->port(), "?jid=" + query);
        if (parsesAsUser(name)) {
            // No device is stored under it.
            ASSERT_NO_FATAL_FAILURE(e2e::ExpectEvents(st, {"qrcode"}));
        } else {
            ++failedStarts;
            ASSERT_NO_FATAL_FAILURE(e2e::ExpectEvents(st, {"allUnReadCount"}));
            EXPECT_TRUE(e2e::StreamEnds(st, 5s));
        }
    }
    EXPECT_EQ(logged("启动whatsapp客户端异常").size(), failedStarts);
    EXPECT_EQ(strayFiles(), std::vector<std::string>{});
}

}  // namespace

// Sessions end to end, as a front end sees them: each build of the service, the sandbox network
// and its fake backend as separate processes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "holdings.h"
#include "support/eventually.h"
#include "support/http.h"
#include "support/json.h"
#include "support/logReader.h"

using namespace std::chrono_literals;
using e2e::EventStream;
using e2e::ExpectEvents;
using e2e::ExpectQuiet;
using e2e::NextEvent;
using e2e::SandboxProcess;
using e2e::Service;
using e2e::StreamEnds;
using json = nlohmann::json;

namespace {

const std::string kPhone = "8613800000001";
const std::string kCid = kPhone + "@s.whatsapp.net";
const std::string kLoginLogPath = "/whatsapp/whatsAppAccount/saveWhatsAppAccountLoginLog";

class Sessions : public testing::TestWithParam<std::string> {
  protected:
    explicit Sessions(std::vector<std::string> sandboxArgs = {})
        : sandbox_(std::move(sandboxArgs)) {}

    void SetUp() override {
        auto created = sandbox_.Request("POST", "/sandbox/accounts",
                                        json{{"phone", kPhone}, {"pushName", "Alice"}}.dump());
        ASSERT_EQ(created.Status, 200) << created.Body;
    }

    // A service of the build under test, on this test's sandbox and its backend.
    std::unique_ptr<Service> start(std::vector<std::string> extraEnv = {}) {
        std::vector<std::string> env = {
            "KESTRUNE_WA_SERVER=" + sandbox_.NetworkUrl(),
            "KESTRUNE_BACKEND_URL=" + sandbox_.BackendUrl(),
            "KESTRUNE_CA_FILE=" + sandbox_.CaFile(),
        };
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        return std::make_unique<Service>(Service::Options{.env = env, .program = GetParam()});
    }

    std::string scan(EventStream& st, const std::string& phone = kPhone) {
        return e2e::ScanQr(sandbox_, st, phone);
    }
    std::string pair(EventStream& st) { return e2e::PairDevice(sandbox_, st, kPhone, "Alice"); }
    void expectLogin(EventStream& st, const std::string& device, const std::string& firstLogin) {
        e2e::ExpectLogin(st, device, kPhone, "Alice", firstLogin);
    }

    // The devices the sandbox logged out, in order.
    std::vector<std::string> logouts() {
        std::vector<std::string> out;
        auto log = support::ParseJson(sandbox_.Request("GET", "/sandbox/log?kind=logout").Body);
        for (const auto& entry : log)
            out.push_back(entry.value("device", ""));
        return out;
    }

    // A paired device opened twice: the network replaced the older stream's connection by the
    // newer one, and the older session has heard of it. Null streams when that went otherwise.
    struct OpenedTwice {
        std::string device;
        std::unique_ptr<EventStream> older, newer;
    };
    OpenedTwice openTwice(Service& svc) {
        OpenedTwice out;
        {
            EventStream st(svc.port());
            out.device = pair(st);
        }
        auto older = std::make_unique<EventStream>(svc.port(), "?jid=" + out.device);
        expectLogin(*older, out.device, "0");
        auto newer = std::make_unique<EventStream>(svc.port(), "?jid=" + out.device);
        expectLogin(*newer, out.device, "0");
        auto dropped = NextEvent(*older);
        EXPECT_TRUE(dropped && dropped->name == "disConnect") << older->RawBody();
        if (dropped && dropped->name == "disConnect") {
            out.older = std::move(older);
            out.newer = std::move(newer);
        }
        return out;
    }

    void event(const std::string& device, json body) {
        body["device"] = device;
        auto r = sandbox_.Request("POST", "/sandbox/events", body.dump());
        ASSERT_EQ(r.Status, 200) << r.Body;
    }

    SandboxProcess sandbox_;
};

INSTANTIATE_TEST_SUITE_P(Builds, Sessions,
                         testing::Values(e2e::CurrentProgram(), e2e::LegacyProgram()),
                         [](const auto& info) { return info.index == 0 ? "Current" : "Legacy"; });

TEST_P(Sessions, PairsByQrCodeThenResumesWithoutOne) {
    auto svc = start();
    std::string device;
    {
        EventStream st(svc->port());
        device = pair(st);
        EXPECT_EQ(device, kPhone + ":1@s.whatsapp.net");
        // The scan reached the QR reader as an item of its own; the login's offline sync ends.
        auto out = [&] { return svc->out(); };
        EXPECT_TRUE(support::EventuallyHolds(out, "whatsapp二维码其他事件success", 5s));
        EXPECT_TRUE(support::EventuallyHolds(out, "离线同步完成", 5s));
    }
    // The backend heard of the login, with the account and the device.
    ASSERT_TRUE(
        support::EventuallyHolds([&] { return sandbox_.Requests(kLoginLogPath); }, device, 5s));
    auto requests = support::ParseJson(sandbox_.Requests(kLoginLogPath));
    ASSERT_EQ(requests.size(), 1u);
    auto body = support::ParseJson(requests[0].value("body", ""));
    EXPECT_EQ(body.value("loginWaAccount", ""), kCid) << body;
    EXPECT_EQ(body.value("loginJid", ""), device) << body;
    ASSERT_TRUE(support::CurrentLogGets(svc->home(), "web 请求完成了"));
    EventStream resumed(svc->port(), "?jid=" + device);
    expectLogin(resumed, device, "0");
    ExpectQuiet(resumed, 1500ms);
    EXPECT_EQ(resumed.RawBody().find("qrcode"), std::string::npos);
}

TEST_P(Sessions, ASecondDeviceOfTheAccountIsLoggedOutAsAMultipleLogin) {
    auto svc = start();
    EventStream first(svc->port());
    const std::string device = pair(first);

    EventStream second(svc->port());
    const std::string other = scan(second);
    auto paired = NextEvent(second);
    ASSERT_TRUE(paired && paired->name == "pairSuccess");
    auto multi = NextEvent(second);
    ASSERT_TRUE(multi && multi->name == "multiLogin") << second.RawBody();
    EXPECT_EQ(multi->data, other);
    ExpectEvents(second, {"allUnReadCount"});
    EXPECT_TRUE(StreamEnds(second, 5s));
    EXPECT_EQ(second.RawBody().find("loginSuccess"), std::string::npos);
    EXPECT_TRUE(support::EventuallyHolds([&] { return json(logouts()).dump(); }, other, 5s));

    // The first session goes on untouched.
    ExpectQuiet(first, 1000ms);
    EXPECT_EQ(support::Post(svc->port(), "/api/loginOut", json{{"jid", device}}.dump()).Body,
              R"({"code":"001","data":"","msg":"请求成功"})");
}

TEST_P(Sessions, TheSameDeviceOpenedTwiceKeepsTheNewerConnection) {
    auto svc = start();
    auto [device, olderStream, newerStream] = openTwice(*svc);
    ASSERT_TRUE(olderStream && newerStream);
    auto& older = *olderStream;
    auto& newer = *newerStream;
    // The older session does not fight back by reconnecting.
    ExpectQuiet(older, 3000ms);
    ExpectQuiet(newer, 100ms);
    EXPECT_TRUE(
        support::CurrentLogGets(svc->home(), "接收到whatsapp发来得StreamError事件,conflict"));
    // The device is still served, by the newer session.
    older.Close();
    ASSERT_TRUE(support::CurrentLogGets(svc->home(), "web 请求完成了"));
    event(device, {{"kind", "tempBan"}, {"code", 101}});
    auto ban = NextEvent(newer);
    ASSERT_TRUE(ban.has_value());
    EXPECT_EQ(ban->name, "tempBan");
}

TEST_P(Sessions, ALogoutOfADeviceOpenedTwiceReachesTheLiveSession) {
    auto svc = start();
    auto [device, older, newer] = openTwice(*svc);
    ASSERT_TRUE(older && newer);
    // The older session is still registered, without a connection: the logout must not pick it.
    EXPECT_EQ(support::Post(svc->port(), "/api/loginOut", json{{"jid", device}}.dump()).Body,
              R"({"code":"001","data":"","msg":"请求成功"})");
    EXPECT_TRUE(support::EventuallyHolds([&] { return json(logouts()).dump(); }, device, 5s))
        << "the live device stayed linked";
    EXPECT_TRUE(StreamEnds(*newer, 5s));
}

TEST_P(Sessions, AnUnlinkedDeviceWhoseStreamStaysOpenDoesNotBlockPairingAgain) {
    auto svc = start();
    EventStream first(svc->port());
    const std::string device = pair(first);
    event(device, {{"kind", "logout"}});
    auto out = NextEvent(first);
    ASSERT_TRUE(out && out->name == "loginOut") << first.RawBody();

    // The first stream stays open; the phone links a new device of the same account.
    EventStream second(svc->port());
    const std::string other = scan(second);
    auto paired = NextEvent(second);
    ASSERT_TRUE(paired && paired->name == "pairSuccess") << second.RawBody();
    auto login = NextEvent(second);
    ASSERT_TRUE(login && login->name == "loginSuccess") << second.RawBody();
    EXPECT_EQ(support::ParseJson(login->data).value("jid", ""), other);
    EXPECT_EQ(second.RawBody().find("multiLogin"), std::string::npos);
}

TEST_P(Sessions, DroppedConnectionComesBackAndAnUnlinkIsReported) {
    auto svc = start();
    EventStream st(svc->port());
    const std::string device = pair(st);

    event(device, {{"kind", "disconnect"}});
    auto dropped = NextEvent(st);
    ASSERT_TRUE(dropped && dropped->name == "disConnect") << st.RawBody();
    EXPECT_EQ(dropped->data, kCid);
    expectLogin(st, device, "0");  // the automatic reconnection logs in again

    event(device, {{"kind", "tempBan"}, {"code", 101}, {"expireSeconds", 3600}});
    auto ban = NextEvent(st);
    ASSERT_TRUE(ban && ban->name == "tempBan");
    EXPECT_TRUE(ban->data.starts_with("You've been temporarily banned: 101: ")) << ban->data;
    EXPECT_TRUE(ban->data.ends_with(". The ban expires in 1h0m0s")) << ban->data;

    event(device, {{"kind", "logout"}});
    auto out = NextEvent(st);
    ASSERT_TRUE(out && out->name == "loginOut") << st.RawBody();
    EXPECT_EQ(out->data, kCid);
    EXPECT_EQ(support::ParseJson(sandbox_.Requests(kLoginLogPath)).size(), 2u)
        << "one login per connection";
}

TEST_P(Sessions, MessagesAndReceiptsFromContactsAreJournalled) {
    auto svc = start();
    EventStream st(svc->port());
    pair(st);
    const std::string contact = "8613900000002";
    auto sent =
        sandbox_.Request("POST", "/sandbox/messages",
                         json{{"from", contact}, {"to", kPhone}, {"text", "hello <there>"}}.dump());
    ASSERT_EQ(sent.Status, 200) << sent.Body;
    const std::string id = support::ParseJson(sent.Body).value("id", "");
    auto receipt = sandbox_.Request(
        "POST", "/sandbox/receipts",
        json{{"from", contact}, {"to", kPhone}, {"ids", {id}}, {"type", "read"}}.dump());
    ASSERT_EQ(receipt.Status, 200) << receipt.Body;
    EXPECT_TRUE(support::CurrentLogGets(svc->home(), "监听到的事件类型为:Message"));
    EXPECT_TRUE(support::CurrentLogGets(svc->home(), "监听到的事件类型为:Receipt"));
    // The journal keeps both, the message with its text, under the account.
    const std::string db = svc->home() + "/brevant/whatsAppV4.db";
    auto rows = [&] {
        return e2e::SqliteShell(db,
                                "select my_jid||'|'||name||'|'||content from whats_receive_event "
                                "where name in ('Message','Receipt') order by id");
    };
    ASSERT_TRUE(support::EventuallyHolds(rows, "|Receipt|", 5s)) << rows();
    const std::string journal = rows();
    EXPECT_NE(journal.find(kCid + "|Message|"), std::string::npos) << journal;
    EXPECT_NE(journal.find("hello \\u003cthere\\u003e"), std::string::npos) << journal;
    EXPECT_NE(journal.find(id), std::string::npos) << journal;
}

TEST_P(Sessions, TheBackendRefusingTheLoginEndsTheSession) {
    sandbox_.AddRule(
        json{{"path", kLoginLogPath},
             {"body",
              json{{"code", "001"}, {"data", {{"shouldSync", true}, {"canLogin", false}}}}.dump()}}
            .dump());
    auto svc = start();
    EventStream st(svc->port());
    // The session ends right after its login, before any history could come.
    const std::string device = e2e::PairDeviceHeld(sandbox_, st, kPhone, "Alice");
    auto multi = NextEvent(st);
    ASSERT_TRUE(multi && multi->name == "multiLogin") << st.RawBody();
    EXPECT_EQ(multi->data, device);
    ExpectEvents(st, {"allUnReadCount"});
    EXPECT_TRUE(StreamEnds(st, 5s));
    EXPECT_TRUE(support::CurrentLogGets(svc->home(), "服务器端返回的结果是重复登录了"));
    EXPECT_TRUE(support::EventuallyHolds([&] { return json(logouts()).dump(); }, device, 5s));
}

TEST_P(Sessions, TheLiveSessionCheckEndsWhatTheBackendRefusesButNotWhatItCannotAnswer) {
    // The first pass that sees the session finds the backend failing; the next one is refused.
    const std::string refresh = "/whatsapp/whatsAppAccount/refresh";
    sandbox_.AddRule(json{{"path", refresh}, {"status", 500}, {"count", 1}}.dump());
    sandbox_.AddRule(
        json{{"path", refresh}, {"body", json{{"code", "001"}, {"data", false}}.dump()}}.dump());
    auto svc = start();
    EventStream st(svc->port());
    const std::string device = pair(st);

    ASSERT_TRUE(support::EventuallyHolds([&] { return sandbox_.Requests(refresh); }, device, 25s));
    ExpectQuiet(st, 1000ms);
    auto multi = NextEvent(st, 25s);
    ASSERT_TRUE(multi && multi->name == "multiLogin") << st.RawBody();
    EXPECT_EQ(multi->data, device);
    ExpectEvents(st, {"allUnReadCount"});
    EXPECT_TRUE(StreamEnds(st, 5s));
    EXPECT_TRUE(support::EventuallyHolds([&] { return json(logouts()).dump(); }, device, 5s));
    EXPECT_EQ(support::ParseJson(sandbox_.Requests(refresh)).size(), 2u);
}

TEST_P(Sessions, LogsOutThroughTheApiOnce) {
    auto svc = start();
    EventStream st(svc->port());
    const std::string device = pair(st);
    const std::string body = json{{"jid", device}}.dump();
    EXPECT_EQ(support::Post(svc->port(), "/api/loginOut", body).Body,
              R"({"code":"001","data":"","msg":"请求成功"})");
    EXPECT_EQ(support::Post(svc->port(), "/api/loginOut", body).Body,
              R"({"code":"002","data":null,"msg":"请求失败，当前账号没有登录"})");
    ExpectEvents(st, {"allUnReadCount"});
    EXPECT_TRUE(StreamEnds(st, 5s));
    EXPECT_EQ(logouts(), std::vector<std::string>{device});

    // The device is gone from the store: naming it again pairs anew.
    EventStream again(svc->port(), "?jid=" + device);
    auto ev = NextEvent(again);
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->name, "qrcode");
}

TEST_P(Sessions, AFailedStartEndsTheStreamAfterTheUnreadCount) {
    struct Case {
        std::string query;
        bool closedNetwork;
    };
    for (const Case& c : {Case{"?jid=a.b.c@s.whatsapp.net", false},
                          Case{"?jid=86:x@s.whatsapp.net", false}, Case{"", true}}) {
        auto svc = c.closedNetwork
                       ? start({std::string("KESTRUNE_WA_SERVER=") + e2e::ClosedNetwork})
                       : start();
        EventStream st(svc->port(), c.query);
        auto ev = NextEvent(st);
        ASSERT_TRUE(ev.has_value()) << c.query;
        EXPECT_EQ(ev->name, "allUnReadCount") << c.query;
        EXPECT_EQ(ev->data, "0");
        EXPECT_TRUE(StreamEnds(st, 5s)) << c.query;
        EXPECT_TRUE(support::CurrentLogGets(svc->home(), "启动whatsapp客户端异常,")) << c.query;
    }
}

TEST_P(Sessions, AnUnknownDeviceOrAProxyTextThatIsNoUrlStillPairs) {
    auto svc = start();
    for (const std::string query :
         {"?jid=8613800000099:7@s.whatsapp.net", "?proxy=not%20a%20proxy"}) {
        EventStream st(svc->port(), query);
        auto ev = NextEvent(st);
        ASSERT_TRUE(ev.has_value()) << query;
        EXPECT_EQ(ev->name, "qrcode") << query;
    }
}

TEST_P(Sessions, AProxyServesOnlyItsOwnSession) {
    auto svc = start();
    std::string device;
    {
        EventStream st(svc->port());
        device = pair(st);
    }
    // Nothing listens at the proxy's address: that session cannot connect, the next one can.
    EventStream proxied(svc->port(), "?proxy=http://ann:s3cret@127.0.0.1:9&jid=" + device);
    auto ev = NextEvent(proxied);
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->name, "allUnReadCount");
    EXPECT_TRUE(StreamEnds(proxied, 5s));
    // The proxy's password reaches no log, not even the request log's URI.
    ASSERT_TRUE(support::CurrentLogGets(svc->home(), "ann:xxxxx@127.0.0.1:9"));
    for (const auto& text : {support::CurrentLogText(svc->home()), svc->err(), svc->out()})
        EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EventStream direct(svc->port(), "?jid=" + device);
    expectLogin(direct, device, "0");
}

// What the open files of a process are, one per line.
std::string openFiles(int pid) {
    std::string out;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.')
                continue;
            char target[512] = {};
            ssize_t n = readlink((folder + "/" + e->d_name).c_str(), target, sizeof target - 1);
            out += std::string(e->d_name) + " " + (n > 0 ? std::string(target, n) : "?") + "\n";
        }
        closedir(dir);
    }
    return out;
}

int countOf(const std::string& text, const std::string& what) {
    int count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// The entries of a folder of /proc/<pid>: "task" for threads, "fd" for open files and sockets.
int procEntries(int pid, const std::string& folder) {
    int count = 0;
    if (DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/" + folder).c_str())) {
        while (dirent* e = readdir(dir))
            count += e->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

TEST_P(Sessions, SessionsThatEndLeaveNothingBehind) {
    auto svc = start();
    std::string device;
    {
        EventStream st(svc->port());
        device = pair(st);
    }
    ASSERT_TRUE(support::EventuallyHolds([&] { return svc->out(); }, "通道被关闭了", 5s));
    // Once a first session has come and gone, the process is at rest: its threads, and its
    // sockets (the listening ones, no connection to the network). The database pool may grow.
    std::this_thread::sleep_for(500ms);
    const int threads = procEntries(svc->pid(), "task");
    const std::string restingFiles = openFiles(svc->pid());
    const int sockets = countOf(restingFiles, "socket:");
    for (int i = 0; i < 10; ++i) {
        EventStream st(svc->port(), "?jid=" + device);
        ASSERT_NO_FATAL_FAILURE(expectLogin(st, device, "0")) << "cycle " << i;
        EventStream pairing(svc->port());
        auto qr = NextEvent(pairing);
        ASSERT_TRUE(qr && qr->name == "qrcode") << "cycle " << i;
    }
    // The HTTP client's kept connections (to the backend here) may not all show in the first rest;
    // ten cycles that left their sessions' sockets behind would be 20 or more.
    using e2e::kKeptHttpSockets;
    auto atRest = [&] {
        return procEntries(svc->pid(), "task") <= threads &&
                       countOf(openFiles(svc->pid()), "socket:") <= sockets + kKeptHttpSockets
                   ? std::string("yes")
                   : std::string();
    };
    EXPECT_TRUE(support::EventuallyHolds(atRest, "yes", 10s))
        << procEntries(svc->pid(), "task") << " threads (" << threads << " at rest), "
        << countOf(openFiles(svc->pid()), "socket:") << " sockets (" << sockets
        << " at rest); open files at rest:\n"
        << restingFiles << "now:\n"
        << openFiles(svc->pid());
    EXPECT_EQ(support::Post(svc->port(), "/api/loginOut", json{{"jid", device}}.dump()).Body,
              R"({"code":"002","data":null,"msg":"请求失败，当前账号没有登录"})")
        << "no session stays registered";
}

class ShortQrCodes : public Sessions {
  protected:
    ShortQrCodes()
        : Sessions({"--qr-first-seconds", "0.6", "--qr-next-seconds", "0.4", "--qr-codes", "2"}) {}
};

INSTANTIATE_TEST_SUITE_P(Builds, ShortQrCodes,
                         testing::Values(e2e::CurrentProgram(), e2e::LegacyProgram()),
                         [](const auto& info) { return info.index == 0 ? "Current" : "Legacy"; });

TEST_P(ShortQrCodes, UnscannedCodesTimeOutAndEndTheSession) {
    auto svc = start();
    EventStream st(svc->port());
    auto first = NextEvent(st);
    auto second = NextEvent(st);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->name, "qrcode");
    EXPECT_EQ(second->name, "qrcode");
    EXPECT_NE(first->data, second->data) << "a new code when the previous one expires";
    auto error = NextEvent(st);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->name, "error");
    EXPECT_EQ(error->data, "二维码超时，请重新连接");
    ExpectEvents(st, {"allUnReadCount"});
    EXPECT_TRUE(StreamEnds(st, 5s));
    EXPECT_TRUE(support::CurrentLogGets(svc->home(), "二维码超时了"));
}

}  // namespace

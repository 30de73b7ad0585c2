// The service as a whole process: start-up, the HTTP surface, the event stream, the log files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "harness.h"
#include "support/eventually.h"
#include "support/http.h"
#include "support/logReader.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::EventStream;
using e2e::Service;
using support::Post;

namespace {

// Takes the local calendar date at the moment of the call: on 5 March 2024 it gives
// whatsinfo.20240305.log. A test running across midnight would therefore ask for the new day's
// file.
std::string todaysLogName() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "whatsinfo.%Y%m%d.log", &tm);
    return buf;
}

}  // namespace

TEST(Startup, FirstStartCreatesTheDataDirectoryAndLog) {
    Service s;
    const std::string log = s.home() + "/brevant/log";
    ASSERT_TRUE(support::CurrentLogGets(s.home(), "注册路由"));
    EXPECT_TRUE(fs::is_directory(s.home() + "/brevant"));
    // Both are the user's alone.
    struct stat st {};
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((log + "/" + todaysLogName()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(fs::is_symlink(log + "/whatsinfo"));
    EXPECT_EQ(fs::read_symlink(log + "/whatsinfo").filename(), todaysLogName());
    EXPECT_NE(s.err().find("开始启动web服务"), std::string::npos);
    EXPECT_EQ(support::CurrentLogText(s.home()).find("开始启动web服务"), std::string::npos)
        << "that line goes to standard error only";
}

TEST(Startup, BusyPortEndsTheProcess) {
    Service first;
    // This process is expected to exit instead of listening, so the constructor must not wait for
    // its port.
    Service second({.port = first.port(), .waitForPort = false});
    auto status = second.WaitExit(10s);
    ASSERT_TRUE(status.has_value()) << "a service that cannot listen must not keep running";
    EXPECT_NE(*status, 0);
    EXPECT_NE(second.err().find("kestrune:"), std::string::npos) << second.err();
    // The first one is untouched.
    EXPECT_EQ(Post(first.port(), "/api/token", R"({"token":""})").Status, 200);
}

// The message names the variable, and no password of a URL in the value reaches it.
TEST(Startup, BadSettingEndsTheProcessWithAMessage) {
    for (const std::string entry : {"KESTRUNE_LISTEN=not-an-address",
                                    "KESTRUNE_BACKEND_URL=htps://ann:secret@backend.example",
                                    "KESTRUNE_MEDIA_BASE_URL=https://media.example.com",
                                    "KESTRUNE_CA_FILE=/nonexistent/ca.pem"}) {
        SCOPED_TRACE(entry);
        Service s({.env = {entry}, .waitForPort = false});
        auto status = s.WaitExit(10s);
        ASSERT_TRUE(status.has_value());
        EXPECT_NE(*status, 0);
        EXPECT_NE(s.err().find(entry.substr(0, entry.find('='))), std::string::npos) << s.err();
        EXPECT_EQ(s.err().find("secret"), std::string::npos) << s.err();
    }
}

TEST(Http, UnmatchedRoutesAnswer404) {
    Service s;
    // A known path with the wrong method counts as unmatched too: /api/token answers POST in the
    // other tests, but GET gets a 404 here. The OPTIONS request has the form of a browser's
    // preflight.
    const std::string requests[] = {
        "OPTIONS /api/send HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: "
        "http://localhost:3000\r\nConnection: "
        "close\r\n\r\n",
        "GET /api/token HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
        "POST /api/connect HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: "
        "close\r\n\r\n",
    };
    for (const auto& req : requests) {
        auto r = support::Exchange(s.port(), req);
        EXPECT_EQ(r.Status, 404) << req;
        EXPECT_EQ(r.Body, "404 page not found") << req;
        // Without this header a browser does not let a page of another origin go on after its
        // preflight, so the 404 must not carry it.
        EXPECT_FALSE(r.Header("Access-Control-Allow-Origin").has_value()) << req;
    }
}

TEST(Http, ForeignHostIsRefused) {
    Service s;
    // Both requests have the same body, so the host in the last argument alone decides between 403
    // and 200.
    EXPECT_EQ(Post(s.port(), "/api/token", R"({"token":"t"})", "evil.example").Status, 403);
    EXPECT_EQ(Post(s.port(), "/api/token", R"({"token":"t"})", "localhost:23115").Status, 200);
}

TEST(Http, TokenAndLoginOut) {
    Service s;
    const std::string secret = "tok-3f9a61c2-secret";
    // The key is spelled Token here and token in the other tests; the service must accept both.
    auto token = Post(s.port(), "/api/token", "{\"Token\":\"" + secret + "\"}");
    EXPECT_EQ(token.Status, 200);
    EXPECT_EQ(token.Body, "");

    // No body, an array, a number as the token and a cut-off object are all refused with an empty
    // answer. An empty token string is valid, as other tests show.
    for (const char* body : {"", "[]", R"({"token":5})", "{"}) {
        auto bad = Post(s.port(), "/api/token", body);
        EXPECT_EQ(bad.Status, 400) << body;
        EXPECT_EQ(bad.Body, "") << body;
    }

    // The second round shows that a refused logout changes nothing for the next one. The refusal
    // is in the code field; the HTTP status stays 200.
    for (int i = 0; i < 2; ++i) {
        auto out = Post(s.port(), "/api/loginOut", R"({"jid":"8613800000000:3@s.whatsapp.net"})");
        EXPECT_EQ(out.Status, 200);
        EXPECT_EQ(out.Header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(out.Body, R"({"code":"002","data":null,"msg":"请求失败，当前账号没有登录"})");
    }

    // The entry of the last request is awaited first; otherwise the secret could be absent merely
    // because the log was not written yet.
    ASSERT_TRUE(support::CurrentLogGets(s.home(), "\"req_uri\":\"/api/loginOut\""));
    EXPECT_EQ(support::CurrentLogText(s.home()).find(secret), std::string::npos)
        << "the token never reaches the log";
    EXPECT_EQ(s.err().find(secret), std::string::npos);
    EXPECT_EQ(s.out().find(secret), std::string::npos);
}

TEST(Http, RequestLogEntryCarriesItsFields) {
    Service s;
    Post(s.port(), "/api/token", R"({"token":""})");
    ASSERT_TRUE(support::CurrentLogGets(s.home(), "\"req_uri\":\"/api/token\""));
    std::smatch m;
    std::string log = support::CurrentLogText(s.home());
    // The pattern fixes the order of the fields, the empty message and the whole-number latency.
    // It is searched for, not matched against the whole text, because the log holds other entries
    // too.
    const std::regex entry(
        R"(\{"@level":"info","@message":"","@timestamp":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d","client_ip":"127\.0\.0\.1","latency_time":\d+,"req_method":"POST","req_uri":"/api/token","status_code":200\})");
    EXPECT_TRUE(std::regex_search(log, m, entry)) << log;
}

TEST(Stream, HeadersPongsAndWireForm) {
    Service s;
    EventStream st(s.port(), "?jid=&proxy=");
    std::string head = st.Head();
    ASSERT_FALSE(head.empty()) << "the head goes out with the first event";
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    for (const char* h :
         {"Access-Control-Allow-Headers: Content-Type,AccessToken,X-CSRF-Token, Authorization, "
          "Token, x-token\r\n",
          "Access-Control-Allow-Methods: POST, GET, OPTIONS, DELETE, PATCH, PUT\r\n",
          "Access-Control-Expose-Headers: Content-Length, Access-Control-Allow-Origin, "
          "Access-Control-Allow-Headers, Content-Type\r\n",
          "Access-Control-Allow-Credentials: true\r\n", "Connection: keep-alive\r\n",
          "Content-Type: text/event-stream\r\n", "Cache-Control: no-cache\r\n",
          "Transfer-Encoding: chunked\r\n"}) {
        EXPECT_NE(head.find(h), std::string::npos) << h << "\n" << head;
    }
    // The front end sends no Origin: no page is named that could read the stream.
    EXPECT_EQ(head.find("\nAccess-Control-Allow-Origin:"), std::string::npos) << head;

    // Without a jid the session pairs a new device: its first QR code comes before the pongs.
    auto first = st.Next(3s);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->name, "qrcode");
    std::vector<EventStream::Event> pongs;
    while (pongs.size() < 4) {
        auto ev = st.Next(3s);
        ASSERT_TRUE(ev.has_value()) << "a pong arrives about every second";
        ASSERT_EQ(ev->name, "pong");
        pongs.push_back(*ev);
    }
    auto span = pongs.back().at - pongs.front().at;
    EXPECT_GT(span, 2s);
    EXPECT_LT(span, 4500ms);
    const std::regex wire(
        R"(event:qrcode\ndata:\S+\n\n(event:pong\ndata:The Current Time Is \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n\n)+)");
    EXPECT_TRUE(std::regex_match(st.RawBody().substr(0, st.RawBody().rfind("\n\n") + 2), wire))
        << st.RawBody();
}

TEST(Stream, ClosingTheStreamEndsTheSessionWithinASecond) {
    Service s;
    {
        EventStream st(s.port());
        // Waiting for an event makes sure the session is running before the stream is closed.
        ASSERT_TRUE(st.Next(3s).has_value());
        st.Close();
        auto closed = std::chrono::steady_clock::now();
        // The wait may take 3 s, but the check after it allows less than 2 s from the close; the
        // longer wait lets a slightly late end show up as a missed time, not as a missing line.
        ASSERT_TRUE(support::CurrentLogGets(s.home(), "web 请求完成了", 3s));
        EXPECT_LT(std::chrono::steady_clock::now() - closed, 2s);
    }
    ASSERT_TRUE(support::CurrentLogGets(s.home(), "\"req_uri\":\"/api/connect\""));
    EXPECT_TRUE(support::EventuallyHolds([&] { return s.out(); }, "通道被关闭了", 5s))
        << "the keep-alive task ends with the session";
}

TEST(Stream, ManyStreamsAtOnce) {
    Service s;
    std::vector<std::unique_ptr<EventStream>> streams;
    // All 40 streams are opened before the first is read, so the sessions run side by side instead
    // of one after another.
    for (int i = 0; i < 40; ++i)
        streams.push_back(std::make_unique<EventStream>(s.port()));
    for (auto& st : streams) {
        auto ev = st->Next(5s);
        ASSERT_TRUE(ev.has_value());
        EXPECT_EQ(ev->name, "qrcode") << "each stream pairs a device of its own";
        ev = st->Next(5s);
        ASSERT_TRUE(ev.has_value());
        EXPECT_EQ(ev->name, "pong");
    }
    streams.clear();
    // Every session ends; the server still answers.
    EXPECT_EQ(Post(s.port(), "/api/token", R"({"token":""})").Status, 200);
}

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "corvane/corvane.h"
#include "corvane/scripted.h"
#include "iglobal/allClients.h"
#include "iglobal/httpToken.h"
#include "iglobal/settings.h"
#include "ilog/ilog.h"
#include "iutils/raise.h"
#include "whatsweb/handlers.h"
#include "whatsweb/router.h"
#include "whatsweb/server.h"

#include "support/eventually.h"
#include "support/files.h"
#include "support/http.h"
#include "support/logReader.h"

namespace whatsweb {
namespace {

using namespace std::chrono_literals;
using support::Connection;
using support::Exchange;
using support::ParseResponse;
using support::Post;

// Every test runs with a fresh home directory, so the log file the logger writes is our own.
class TempHome : public ::testing::Environment {
  public:
    // The home directory is replaced and the logger started before the first test, so that no
    // entry goes to the real user's log.
    void SetUp() override {
        home_ = std::make_unique<support::TempDir>("whatsweb-test");
        dir = home_->str();
        ::setenv("HOME", dir.c_str(), 1);
        ilog::InitLogger(dir);
    }
    void TearDown() override { home_.reset(); }
    // Static, so that tests can find the log without a handle on the environment object.
    static inline std::string dir;

  private:
    std::unique_ptr<support::TempDir> home_;
};
// Registration happens during static initialization, before the tests run. GoogleTest takes
// ownership of the object, so nothing here deletes it; the variable exists just to make the call
// happen.
[[maybe_unused]] auto* const kHome = ::testing::AddGlobalTestEnvironment(new TempHome);

const char kEventData[] = "line1\nline2\r\nend";
// The expected encoding of kEventData: each \n starts a new data line, and the carriage return
// appears as the two characters backslash and r, so it cannot act as a line end in the stream.
const char kEventWire[] = "event:error\ndata:line1\ndata:line2\\r\ndata:end\n\n";

// A server as the service builds it, plus two test-only routes: one whose handler throws, and an
// event stream whose client start records the session, registers it as the real start does and
// queues one event.
class ServerTest : public ::testing::Test {
  protected:
    // Written on a server thread and read by the test. The mutex guards the three plain fields;
    // handlerDone is atomic and is read without it.
    struct Probe {
        std::mutex mu;
        std::shared_ptr<corvane::Corvane> session;
        std::string proxy;
        std::string jid;
        std::atomic<bool> handlerDone{false};
    };

    void SetUp() override {
        iglobal::Settings settings;
        // Port 0 lets the system choose a free port, so parallel runs do not collide. The real
        // number is known after Start and read back through Port().
        settings.Port = 0;
        server_ = NewDefaultServer(settings);
        registerRouter(*server_);
        server_->POST("/test/throw", [](Context&) { iutils::Raise("handler failed on purpose"); });
        auto connect = ConnectHandler([this](const std::shared_ptr<corvane::Corvane>& session,
                                             const std::string& proxy, const std::string& jid) {
            {
                // The lock covers the assignments alone and is released before the registry and
                // the sender are called.
                std::lock_guard lock(probe_.mu);
                probe_.session = session;
                probe_.proxy = proxy;
                probe_.jid = jid;
            }
            iglobal::AllClients.Add(session);
            // This event gives openStream something definite to wait for: once it is on the wire,
            // the probe is filled and the session registered.
            session->MessageSender->SendErrorMessage(kEventData);
        });
        // connect is copied into the route because the local variable is gone when a request
        // arrives. The captured this stays valid since TearDown stops the server before the
        // fixture is destroyed.
        server_->GET("/test/connect", [this, connect](Context& ctx) {
            connect(ctx);
            // Set after connect has returned, so true means that the stream's handler has run to
            // its end, not merely that the client went away.
            probe_.handlerDone = true;
        });
        auto started = server_->Start();
        ASSERT_TRUE(started.has_value()) << started.error();
        port_ = server_->Port();
        ASSERT_NE(port_, 0);
    }

    // One test stops the server itself, so this can be the second Stop on the same server.
    void TearDown() override { server_->Stop(); }

    // Null until a stream on the test route has started its session. The returned copy keeps the
    // session alive after the server has let go of it.
    std::shared_ptr<corvane::Corvane> session() {
        std::lock_guard lock(probe_.mu);
        return probe_.session;
    }

    // Opens the test stream and reads up to the end of its first event.
    void openStream(Connection& conn, const std::string& query = "",
                    const std::string& headerLines = "") {
        conn.Send("GET /test/connect" + query + " HTTP/1.1\r\nHost: localhost\r\n" + headerLines +
                  "\r\n");
        conn.ReadUntil("data:end\n\n");
        ASSERT_NE(conn.Received().find("data:end\n\n"), std::string::npos) << conn.Received();
    }

    std::unique_ptr<Server> server_;
    uint16_t port_ = 0;
    Probe probe_;
};

TEST_F(ServerTest, UnmatchedMethodOrPathIs404PlainText) {
    // Known paths with the wrong method, an unknown path and a trailing slash get the same 404,
    // with no 405 and no redirect. The OPTIONS rows come from a local origin and are not answered
    // as preflights.
    const char* requests[][2] = {
        {"OPTIONS", "/api/token"}, {"OPTIONS", "/api/connect"}, {"GET", "/api/token"},
        {"GET", "/api/loginOut"},  {"POST", "/api/connect"},    {"GET", "/"},
        {"GET", "/api/connect/"},  {"DELETE", "/api/token"},
    };
    for (const auto& [method, path] : requests) {
        SCOPED_TRACE(std::string(method) + " " + path);
        auto res = Exchange(port_, std::string(method) + " " + path +
                                       " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                       "Origin: http://localhost\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(res.Status, 404);
        EXPECT_EQ(res.Body, "404 page not found");
        EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_FALSE(res.Header("Access-Control-Allow-Origin").has_value());
    }
}

TEST_F(ServerTest, BodiesThatDoNotBindAre400WithAnEmptyBody) {
    // All on one kept-alive connection: a 400 leaves the connection usable.
    Connection conn(port_);
    // In order: nothing, the wrong top-level type, no JSON at all, members of the wrong type, a
    // bare string and a cut-off object.
    const char* bodies[] = {"", "[]", "not json", R"({"Jid":5,"Token":[]})", R"("x")", "{\"Jid\":"};
    for (const char* path : {"/api/loginOut", "/api/token"}) {
        for (const char* body : bodies) {
            SCOPED_TRACE(std::string(path) + " " + body);
            std::string b = body;
            conn.Send(std::string("POST ") + path + " HTTP/1.1\r\nHost: localhost\r\n" +
                      "Content-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b);
            auto res = conn.ReadResponse();
            ASSERT_TRUE(res.has_value()) << conn.Received();
            EXPECT_EQ(res->Status, 400);
            EXPECT_EQ(res->Body, "");
            // The explicit zero length matters on a kept-alive connection: without it a client
            // could not tell where this answer ends and the next begins.
            EXPECT_EQ(res->Header("Content-Length"), "0");
        }
    }
}

TEST_F(ServerTest, HostHeaderMustNameTheLoopback) {
    struct Case {
        const char* hostLine;  // the whole header line, or empty for none
        int status;
    };
    const Case cases[] = {
        {"Host: evil.example\r\n", 403},
        {"Host: evil.example:23115\r\n", 403},
        {"Host: localhost.evil.example\r\n", 403},
        {"Host: 127.0.0.1.evil.example\r\n", 403},
        {"Host: 10.0.0.1\r\n", 403},
        {"Host: [::2]:80\r\n", 403},
        {"Host: [::1]x\r\n", 403},
        {"Host: localhost:abc\r\n", 403},
        // Address forms that name the loopback only to a lenient parser.
        {"Host: 127.1\r\n", 403},
        {"Host: 0x7f.0.0.1\r\n", 403},
        {"Host: [::ffff:127.0.0.1]\r\n", 403},
        {"Host: [::1%25lo]\r\n", 403},
        {"Host: [::1%lo]\r\n", 403},
        {"Host: localhost\r\n", 404},
        {"Host: LocalHost:23115\r\n", 404},
        {"Host: 127.0.0.1\r\n", 404},
        {"Host: 127.8.9.10:80\r\n", 404},
        {"Host: [::1]\r\n", 404},
        {"Host: [::1]:23115\r\n", 404},
        {"", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hostLine);
        auto res = Exchange(port_, std::string("GET /nowhere HTTP/1.1\r\n") + c.hostLine +
                                       "Connection: close\r\n\r\n");
        EXPECT_EQ(res.Status, c.status);
        if (c.status == 403) {
            EXPECT_EQ(res.Body, "");
        }
    }
    // A refused request never reaches a handler.
    auto token = Post(port_, "/api/token", R"({"Token":"from-a-web-page"})", "evil.example");
    EXPECT_EQ(token.Status, 403);
    // The status alone would not show that the handler was skipped; the unchanged token does.
    EXPECT_NE(iglobal::HttpToken.Get(), "from-a-web-page");
}

TEST_F(ServerTest, WebPagesOfOtherSitesAreRefusedAndLogged) {
    iglobal::HttpToken.Set("before");
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const auto token = [](const char* origin, const char* type) {
        return std::string("POST /api/token HTTP/1.1\r\nHost: 127.0.0.1:23115\r\nOrigin: ") +
               origin + "\r\nContent-Type: " + type +
               "\r\nContent-Length: 16\r\nConnection: close\r\n\r\n{\"Token\":\"page\"}";
    };
    const Case cases[] = {
        // A page's form or fetch without a preflight: the token must stay.
        {"text/plain POST from a web site", token("https://evil.example", "text/plain"), 403},
        {"the same from a subdomain look-alike",
         token("http://localhost.evil.example", "text/plain"), 403},
        // An EventSource from a web site would read QR codes and every event.
        {"event stream from a web site",
         "GET /api/connect HTTP/1.1\r\nHost: localhost:23115\r\nOrigin: https://evil.example\r\n"
         "Connection: close\r\n\r\n",
         403},
        // Sandboxed frames of any site and saved documents send "null".
        {"POST from a sandboxed frame", token("null", "application/json"), 403},
        {"POST from a saved document", token("file://", "application/json"), 403},
        {"event stream from a sandboxed frame",
         "GET /api/connect HTTP/1.1\r\nHost: 127.0.0.1:23115\r\nOrigin: null\r\n"
         "Sec-Fetch-Site: cross-site\r\nConnection: close\r\n\r\n",
         403},
        // An <img> of any page sends no Origin, only the browser's fetch metadata.
        {"<img> of a web page",
         "GET /api/connect?jid=1:2@s.whatsapp.net HTTP/1.1\r\nHost: 127.0.0.1:23115\r\n"
         "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n"
         "Connection: close\r\n\r\n",
         403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = Exchange(port_, c.request);
        EXPECT_EQ(res.Status, c.status);
        EXPECT_EQ(res.Body, "");
    }
    EXPECT_EQ(iglobal::HttpToken.Get(), "before");
    EXPECT_EQ(session(), nullptr) << "a refused stream started a session";
    // Each refusal has its request-log entry.
    int refused = 0;
    for (const auto& entry : support::LogEntries(TempHome::dir)) {
        if (entry.value("status_code", 0) == 403)
            ++refused;
    }
    EXPECT_GE(refused, 7);

    // A desktop shell, a local page and a page of a listed origin go through; "null" only where
    // the setting names it.
    iglobal::Settings settings;
    settings.Port = 0;
    settings.AllowedOrigins = {"https://console.example.com", "null"};
    auto listed = NewDefaultServer(settings);
    registerRouter(*listed);
    ASSERT_TRUE(listed->Start().has_value());
    for (const char* origin :
         {"null", "app://-", "http://localhost:5173", "https://console.example.com"}) {
        SCOPED_TRACE(origin);
        EXPECT_EQ(Exchange(listed->Port(), token(origin, "application/json")).Status, 200);
    }
    EXPECT_EQ(Exchange(listed->Port(), token("file://", "application/json")).Status, 403);
    EXPECT_EQ(iglobal::HttpToken.Get(), "page");
    listed->Stop();
}

// The network's console on the neighbouring loopback port calls the API from the browser: its
// preflight is answered and its answers carry its origin, while the front end's requests (no
// Origin) are answered as they always were.
TEST_F(ServerTest, TheConsolePageOfTheNetworkMayCallTheApi) {
    const std::string console = "http://127.0.0.1:23116";
    auto preflight = Exchange(
        port_, "OPTIONS /api/send HTTP/1.1\r\nHost: 127.0.0.1:23115\r\nOrigin: " + console +
                   "\r\nAccess-Control-Request-Method: POST\r\n"
                   "Access-Control-Request-Headers: content-type\r\n"
                   "Connection: close\r\n\r\n");
    EXPECT_EQ(preflight.Status, 204);
    EXPECT_EQ(preflight.Header("Access-Control-Allow-Origin"), console);

    const auto chatList = [](const std::string& originLine) {
        return "POST /api/chatList HTTP/1.1\r\nHost: 127.0.0.1:23115\r\n" + originLine +
               "Content-Type: application/json\r\nContent-Length: 9\r\nConnection: "
               "close\r\n\r\n{\"Jid\":1}";
    };
    auto fromConsole = Exchange(port_, chatList("Origin: " + console + "\r\n"));
    auto fromFrontEnd = Exchange(port_, chatList(""));
    EXPECT_EQ(fromConsole.Status, fromFrontEnd.Status);
    EXPECT_EQ(fromConsole.Body, fromFrontEnd.Body);
    EXPECT_EQ(fromConsole.Header("Access-Control-Allow-Origin"), console);
    EXPECT_FALSE(fromFrontEnd.Header("Access-Control-Allow-Origin").has_value());

    // The console's EventSource may read the stream, which names the console, not any page.
    Connection conn(port_);
    openStream(conn, "", "Origin: " + console + "\r\nSec-Fetch-Site: same-site\r\n");
    const std::string& raw = conn.Received();
    auto head = ParseResponse(raw.substr(0, raw.find("\r\n\r\n") + 4) + "0\r\n\r\n");
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->Header("Access-Control-Allow-Origin"), console);
    EXPECT_EQ(head->Header("Vary"), "Origin");
}

// With a token set, the API answers only requests that carry it; the console's preflight may ask
// for its header, and the token never reaches the log, not even from a stream's query.
TEST_F(ServerTest, WithATokenEveryRequestMustCarryIt) {
    const std::string secret = "Vq7-tok_9d2F.local~x";
    iglobal::HttpToken.Set("before");
    iglobal::Settings settings;
    settings.Port = 0;
    settings.ApiToken = secret;
    auto guarded = NewDefaultServer(settings);
    registerRouter(*guarded);
    ASSERT_TRUE(guarded->Start().has_value());
    const auto tokenPost = [](const std::string& headerLines) {
        return "POST /api/token HTTP/1.1\r\nHost: 127.0.0.1:23115\r\n" + headerLines +
               "Content-Type: application/json\r\nContent-Length: 16\r\nConnection: "
               "close\r\n\r\n{\"Token\":\"page\"}";
    };
    EXPECT_EQ(Exchange(guarded->Port(), tokenPost("")).Status, 403);
    EXPECT_EQ(Exchange(guarded->Port(), tokenPost("X-Token: " + secret + "x\r\n")).Status, 403);
    // A stream without the token starts no session; a wrong one in the query is masked too.
    EXPECT_EQ(Exchange(guarded->Port(), "GET /api/connect?token=" + secret +
                                            "-wrong HTTP/1.1\r\nHost: localhost\r\n"
                                            "Connection: close\r\n\r\n")
                  .Status,
              403);
    EXPECT_EQ(iglobal::HttpToken.Get(), "before");
    EXPECT_EQ(session(), nullptr);

    EXPECT_EQ(Exchange(guarded->Port(), tokenPost("X-Token: " + secret + "\r\n")).Status, 200);
    EXPECT_EQ(iglobal::HttpToken.Get(), "page");
    // The query carries it on a GET: this one passes the check and finds no route.
    EXPECT_EQ(Exchange(guarded->Port(), "GET /api/token?jid=1&token=" + secret +
                                            " HTTP/1.1\r\nHost: localhost\r\n"
                                            "Connection: close\r\n\r\n")
                  .Status,
              404);
    auto preflight = Exchange(guarded->Port(),
                              "OPTIONS /api/send HTTP/1.1\r\nHost: 127.0.0.1:23115\r\n"
                              "Origin: http://127.0.0.1:23116\r\nAccess-Control-Request-Method: "
                              "POST\r\nAccess-Control-Request-Headers: content-type,x-token\r\n"
                              "Connection: close\r\n\r\n");
    EXPECT_EQ(preflight.Status, 204);
    EXPECT_EQ(preflight.Header("Access-Control-Allow-Headers"), "Content-Type, X-Token");
    guarded->Stop();

    ASSERT_TRUE(support::Eventually(
        [] {
            return support::AllLogText(TempHome::dir).find("/api/token?jid=1\\u0026token=xxxxx") !=
                   std::string::npos;
        },
        5s));
    EXPECT_EQ(support::AllLogText(TempHome::dir).find(secret), std::string::npos);
}

TEST_F(ServerTest, ServesOnIpv6LoopbackToo) {
    std::unique_ptr<Connection> conn;
    try {
        // The constructor throws when it cannot connect, and that is taken as a machine without
        // IPv6, so the test is skipped rather than failed.
        conn = std::make_unique<Connection>(port_, "::1");
    } catch (const std::exception&) {
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
    conn->Send("GET / HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(conn->ReadToEof());
    auto res = ParseResponse(conn->Received(), nullptr, true);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->Status, 404);
}

TEST_F(ServerTest, ThrowingHandlerGets500AndTheConnectionCloses) {
    ::testing::internal::CaptureStderr();
    Connection conn(port_);
    // Keep-alive is asked for, yet the server closes after the recovery's answer.
    conn.Send("POST /test/throw HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\n{}");
    bool closed = conn.ReadToEof();
    // The capture ends before the first ASSERT, which could otherwise leave the test with stderr
    // still redirected.
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(closed);
    auto res = ParseResponse(conn.Received(), nullptr, true);
    ASSERT_TRUE(res.has_value()) << conn.Received();
    EXPECT_EQ(res->Status, 500);
    EXPECT_EQ(res->Body, "");
    EXPECT_NE(err.find("handler failed on purpose"), std::string::npos) << err;

    // The server itself goes on.
    EXPECT_EQ(Post(port_, "/api/loginOut", R"({"Jid":"nobody@s.whatsapp.net"})").Status, 200);
}

TEST_F(ServerTest, TokenIsSetClearedAndNeverLogged) {
    const std::string secret = "tok-SECRET-4711";
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The member is written in lower case here and as Token further down; both must bind.
    auto set = Post(port_, "/api/token", R"({"token":")" + secret + R"("})");
    // Values are stored now and compared after the captures have ended, so that no failure message
    // is swallowed by them.
    std::string afterSet = iglobal::HttpToken.Get();
    // The string and the object are never closed, so the body does not parse. The earlier token
    // must survive that, without "-2" at its end.
    auto broken = Post(port_, "/api/token", R"({"Token":")" + secret + "-2");
    std::string afterBroken = iglobal::HttpToken.Get();
    auto cleared = Post(port_, "/api/token", R"({"Token":""})");
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(set.Status, 200);
    EXPECT_EQ(set.Body, "");
    EXPECT_EQ(afterSet, secret);
    EXPECT_EQ(broken.Status, 400);
    EXPECT_EQ(afterBroken, secret);
    EXPECT_EQ(cleared.Status, 200);
    EXPECT_EQ(iglobal::HttpToken.Get(), "");
    // Searching for the common prefix finds both the accepted token and the one in the broken
    // body, which an error message might quote.
    for (const std::string* text : {&out, &err}) {
        EXPECT_EQ(text->find("tok-SECRET"), std::string::npos) << *text;
    }
    EXPECT_EQ(support::AllLogText(TempHome::dir).find("tok-SECRET"), std::string::npos);
}

TEST_F(ServerTest, LoginOutWithoutSessionAnswersTheFailureEnvelope) {
    auto res = Post(port_, "/api/loginOut", R"({"jid":"123:4@s.whatsapp.net"})");
    EXPECT_EQ(res.Status, 200);
    EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8");
    // A missing session is not an HTTP error: the status stays 200 and the code in the body tells
    // the failure.
    EXPECT_EQ(res.Body, R"({"code":"002","data":null,"msg":"请求失败，当前账号没有登录"})");
}

TEST_F(ServerTest, StreamWireFormAndHeaders) {
    Connection conn(port_);
    openStream(conn, "?jid=first&proxy=socks5%3A%2F%2Fp%3A1&jid=second");
    const std::string& raw = conn.Received();
    auto headEnd = raw.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    auto partial = ParseResponse(raw.substr(0, headEnd + 4) + "0\r\n\r\n");
    ASSERT_TRUE(partial.has_value());
    EXPECT_EQ(raw.substr(0, raw.find("\r\n")), "HTTP/1.1 200 OK");
    const std::pair<const char*, const char*> headers[] = {
        {"Access-Control-Allow-Headers",
         "Content-Type,AccessToken,X-CSRF-Token, Authorization, Token, x-token"},
        {"Access-Control-Allow-Methods", "POST, GET, OPTIONS, DELETE, PATCH, PUT"},
        {"Access-Control-Expose-Headers",
         "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, "
         "Content-Type"},
        {"Access-Control-Allow-Credentials", "true"},
        {"Connection", "keep-alive"},
        {"Content-Type", "text/event-stream"},
        {"Cache-Control", "no-cache"},
        {"Transfer-Encoding", "chunked"},
    };
    for (const auto& [name, value] : headers)
        EXPECT_EQ(partial->Header(name), value) << name;
    EXPECT_FALSE(partial->Header("Content-Length").has_value());
    // A request without Origin is no page's: no page may read the stream.
    EXPECT_FALSE(partial->Header("Access-Control-Allow-Origin").has_value());

    // The first chunk is exactly the first event.
    std::string body = raw.substr(headEnd + 4);
    auto sizeEnd = body.find("\r\n");
    std::size_t size = std::stoul(body.substr(0, sizeEnd), nullptr, 16);
    EXPECT_EQ(body.substr(sizeEnd + 2, size), kEventWire);
    {
        std::lock_guard lock(probe_.mu);
        EXPECT_EQ(probe_.jid, "first");
        EXPECT_EQ(probe_.proxy, "socks5://p:1");
    }

    // An idle stream carries the keep-alive's pongs.
    conn.ReadUntil("event:pong\ndata:The Current Time Is ");
    EXPECT_NE(conn.Received().find("event:pong\ndata:The Current Time Is "), std::string::npos);
}

TEST_F(ServerTest, ClosingTheStreamEndsTheSession) {
    Connection conn(port_);
    openStream(conn);
    // This shared copy keeps the object alive, so its state and its address can still be checked
    // after the registry has dropped it.
    auto s = session();
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(iglobal::AllClients.Contains(s.get()));
    conn.Close();
    EXPECT_TRUE(support::Eventually([&] { return probe_.handlerDone.load(); }, 10s));
    // These checks do not wait: by the time the handler has returned, the exit and the removal
    // from the registry must already be done.
    EXPECT_TRUE(s->Exited());
    EXPECT_FALSE(iglobal::AllClients.Contains(s.get()));
    // The session never paired, so it would be found under the empty JID if it were still
    // registered.
    EXPECT_EQ(corvane::QueryByJid(""), nullptr);
}

TEST_F(ServerTest, LoginOutEndsTheStreamAfterItsLastEvents) {
    Connection conn(port_);
    openStream(conn);
    // A session without a paired device has the empty JID.
    auto first = Post(port_, "/api/loginOut", R"({"Jid":""})");
    EXPECT_EQ(first.Body, R"({"code":"001","data":"","msg":"请求成功"})");
    // The stream gets the last count and then its chunked end; the connection stays usable.
    conn.ReadUntil("\r\n0\r\n\r\n");
    const std::string& raw = conn.Received();
    EXPECT_NE(raw.find("event:allUnReadCount\ndata:0\n\n"), std::string::npos) << raw;
    // The zero chunk must be the last thing on the wire; no event may follow the end of the
    // stream.
    EXPECT_TRUE(raw.ends_with("\r\n0\r\n\r\n")) << raw;
    // Waiting for the handler makes sure the first session is finished before the second request
    // asks for it.
    EXPECT_TRUE(support::Eventually([&] { return probe_.handlerDone.load(); }, 10s));

    auto second = Post(port_, "/api/loginOut", R"({"Jid":""})");
    EXPECT_EQ(second.Body, R"({"code":"002","data":null,"msg":"请求失败，当前账号没有登录"})");
}

TEST_F(ServerTest, AStreamEndsAtOnceWhileItsExitStillRunsElsewhere) {
    // A logout on the WhatsApp side that takes its time, as a slow network makes it.
    struct SlowLogout : corvanetest::ScriptedClient {
        std::promise<void> release;
        // Taken from release, so it must be declared after it: members are initialized in the
        // order of declaration.
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> inLogout{false};
        std::expected<void, std::string> Logout() override {
            inLogout = true;
            // The wait is bounded because a failed ASSERT leaves the test without setting the
            // promise. The future from std::async blocks in its destructor until the request ends,
            // which would then hang forever.
            released.wait_for(20s);
            return {};
        }
    };
    Connection conn(port_);
    openStream(conn);
    auto client = std::make_shared<SlowLogout>();
    // Replaces the session's client after the stream is open, so the logout request below runs
    // into the slow one.
    session()->WaClient.Set(client);

    // The request does not return while the logout is held up, so it needs a thread of its own;
    // the test thread goes on to watch the stream.
    std::future<support::Response> logout = std::async(
        std::launch::async, [&] { return Post(port_, "/api/loginOut", R"({"Jid":""})"); });
    ASSERT_TRUE(support::Eventually([&] { return client->inLogout.load(); }, 10s));
    // The exit is still in the logout, yet the stream has had its last event and its end.
    conn.ReadUntil("\r\n0\r\n\r\n");
    EXPECT_TRUE(conn.Received().ends_with("\r\n0\r\n\r\n")) << conn.Received();
    EXPECT_TRUE(client->inLogout.load());
    client->release.set_value();
    // The slow exit still ends in the normal success answer once the logout is released.
    EXPECT_EQ(logout.get().Body, R"({"code":"001","data":"","msg":"请求成功"})");
}

TEST_F(ServerTest, AFrontEndThatStopsReadingLosesItsStream) {
    httpServer::Server::Options options;
    // Short, so that a write which makes no progress is given up within the test's time.
    options.Stall = 300ms;
    // A bare server with the stream route alone, because the stall limit is set through the
    // constructor's options.
    httpServer::Server server(options);
    std::shared_ptr<corvane::Corvane> session;
    std::mutex mu;
    std::atomic<bool> handlerDone{false};
    auto connect = ConnectHandler(
        [&](const std::shared_ptr<corvane::Corvane>& s, const std::string&, const std::string&) {
            std::lock_guard lock(mu);
            session = s;
        });
    server.GET("/api/connect", [&](Context& ctx) {
        connect(ctx);
        handlerDone = true;
    });
    ASSERT_TRUE(server.Start().has_value());

    // The front end asks for the stream and then reads nothing more.
    Connection conn(server.Port());
    conn.Send("GET /api/connect HTTP/1.1\r\nHost: localhost\r\n\r\n");
    // The handler runs on a server thread, so the session appears some time after the request; the
    // lock pairs with the one in the start callback.
    ASSERT_TRUE(support::Eventually(
        [&] {
            std::lock_guard lock(mu);
            return session != nullptr;
        },
        10s));
    // Events of a megabyte each, until the socket's buffers are full and a write stalls.
    const std::string big(1 << 20, 'e');
    for (int i = 0; i < 200 && !handlerDone; ++i)
        (void)session->MessageSender->SendPongWithin(big, 50ms);
    // Nothing closes the connection from this side, so the handler can end only if the server
    // gives up the blocked write by itself.
    EXPECT_TRUE(support::Eventually([&] { return handlerDone.load(); }, 10s))
        << "the stream's thread is still stuck in a write";
    server.Stop();
}

TEST_F(ServerTest, StopEndsStreamsAndIdleConnections) {
    Connection stream(port_);
    openStream(stream);
    Connection idle(port_);
    idle.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");  // kept alive after its 404
    // Reading the answer first makes sure the connection is idle between requests when Stop is
    // called.
    idle.ReadUntil("404 page not found");
    auto s = session();

    server_->Stop();
    // Checked without waiting: Stop may return only after the stream's handler has finished and
    // its session has exited.
    EXPECT_TRUE(probe_.handlerDone.load());
    EXPECT_TRUE(s->Exited());
    EXPECT_TRUE(stream.ReadToEof());
    EXPECT_TRUE(idle.ReadToEof());
    // The listening socket is closed too, so a new connection is refused and the constructor
    // throws.
    EXPECT_THROW(Connection{port_}, std::runtime_error);
}

TEST_F(ServerTest, ListenWebServerReturnsTheListenError) {
    iglobal::Settings settings;
    settings.Listen = "127.0.0.1";
    settings.Port = port_;  // taken by the fixture's server
    auto server = ListenWebServer(settings);
    ASSERT_FALSE(server.has_value());
    EXPECT_NE(server.error().find("127.0.0.1:" + std::to_string(port_)), std::string::npos)
        << server.error();
}

}  // namespace
}  // namespace whatsweb

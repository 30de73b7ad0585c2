// The plain server on its own, without the service's routes and middlewares.
#include "httpServer/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "httpServer/middleware.h"
#include "support/eventually.h"
#include "support/http.h"

namespace {

using namespace std::chrono_literals;
using support::Connection;
using support::ParseResponse;

// Each case sends one raw request and compares only the status. The lengths sit on both sides of
// two limits, 512 for the server and 1024 for one route: 600 is too much for the first and fits
// the second, 2000 is too much for both.
TEST(BodyLimitTest, BodiesOverTheirRoutesLimitGet413BeforeTheyAreRead) {
    httpServer::Server::Options options;
    // This limit holds for a route registered without one of its own, and also for paths that
    // match no route, so a 600-byte declaration to /nowhere gets 413 and not 404.
    options.BodyLimit = 512;
    httpServer::Server server(options);
    server.POST("/small", [](httpServer::Context& ctx) {
        ctx.String(200, std::to_string(ctx.Body().size()));
    });
    // The last argument is the route's own limit. It replaces the server's 512 and is not capped
    // by it: 600 bytes pass here and are refused at /small.
    server.POST(
        "/large",
        [](httpServer::Context& ctx) { ctx.String(200, std::to_string(ctx.Body().size())); }, 1024);
    ASSERT_TRUE(server.Start().has_value());
    // Builds a body of one chunk followed by the closing zero chunk. Chunk sizes are hexadecimal
    // in HTTP, so 2000 bytes are announced as 7d0.
    const auto chunked = [](std::size_t n) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx", n);
        return std::string(size) + "\r\n" + std::string(n, 'c') + "\r\n0\r\n\r\n";
    };
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    // With sendBody false the head promises bytes that never come. A server that waited for them
    // before checking the limit would send nothing, and the read below would run into its 5
    // seconds instead of seeing the 413.
    const auto declared = [](const char* path, std::size_t length, bool sendBody) {
        return std::string("POST ") + path +
               " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(length) +
               "\r\nConnection: close\r\n\r\n" + (sendBody ? std::string(length, 'b') : "");
    };
    // A chunked request carries no Content-Length, so the server cannot refuse it by its head
    // alone and has to apply the limit to the chunks themselves.
    const auto inChunks = [&](const char* path, std::size_t length) {
        return std::string("POST ") + path +
               " HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n"
               "Connection: close\r\n\r\n" +
               chunked(length);
    };
    const Case cases[] = {
        {"under the server's limit", declared("/small", 500, true), 200},
        {"declared over the server's limit, body never sent", declared("/small", 600, false), 413},
        {"over the server's limit, within the route's", declared("/large", 600, true), 200},
        {"declared over the route's limit, body never sent", declared("/large", 2000, false), 413},
        {"chunks over the route's limit", inChunks("/large", 2000), 413},
        {"no route: the server's limit", declared("/nowhere", 600, false), 413},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection for each case, because every request asks for close and a refused body
        // may be left unsent or unread on the old one.
        Connection conn(server.Port());
        conn.Send(c.request);
        ASSERT_TRUE(conn.ReadToEof(5s)) << "no answer: " << conn.Received();
        auto res = ParseResponse(conn.Received());
        ASSERT_TRUE(res.has_value()) << conn.Received();
        EXPECT_EQ(res->Status, c.status);
    }
    server.Stop();
}

}  // namespace

namespace {

// A stream handler that waits only for its own events (far longer than the test) is woken by the
// close watch once the front end goes away, however it goes: a close while the handler waits, a
// close that came before the watch began, a close after a pipelined request (whose bytes alone wake
// nothing), and the server's stop.
TEST(CloseWatchTest, AWaitingStreamIsWokenWhenItsConnectionEnds) {
    enum class End { PeerCloses, ClosedBeforeTheWatch, BytesThenClose, ServerStops };
    struct Case {
        const char* name;
        End end;
    };
    const Case cases[] = {
        {"the front end closes while the handler waits", End::PeerCloses},
        {"the front end closed before the watch began", End::ClosedBeforeTheWatch},
        {"a pipelined request, then the close", End::BytesThenClose},
        {"the server stops", End::ServerStops},
    };
    // Each case builds its own server, promises and counters: a promise can be fulfilled only
    // once, one case stops the server, and the wake count must start at zero.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        httpServer::Server server({});
        // Tells the handler that the test has closed its end. Only the case that closes before the
        // watch uses it; the other cases never fulfil it and their handlers never wait on it.
        std::promise<void> closedFirst;
        auto closedFirstDone = closedFirst.get_future().share();
        std::atomic<int> wakes{0};
        std::promise<bool> result;  // ClientGone once the handler's wait ended
        std::atomic<bool> watched{false};
        server.GET("/stream", [&](httpServer::Context& ctx) {
            ctx.WriteChunk("ready\n");
            // Holds the watch back until the server itself reports the client as gone. Without
            // this poll the watch could still be registered on a live connection, and the case
            // would repeat the plain close.
            if (c.end == End::ClosedBeforeTheWatch) {
                closedFirstDone.wait_for(10s);
                support::Eventually([&] { return ctx.ClientGone(); }, 10s);
            }
            // The watch may outlive the handler by a little: what it touches is shared.
            auto woken = std::make_shared<std::promise<void>>();
            auto wokenDone = woken->get_future();
            watched = ctx.WatchClientGone([woken, &wakes] {
                // Setting a promise twice throws, so only the first call sets it. Further calls
                // still raise the counter, which lets the final check find a watch that fires more
                // than once.
                if (++wakes == 1)
                    woken->set_value();
            });
            // The 60 seconds outlast the 20 the test waits for the outcome, so a handler that
            // merely gives up cannot pass for one that was woken. The result also needs
            // ClientGone, which must be true after a server stop too.
            const bool ended = wokenDone.wait_for(60s) == std::future_status::ready;
            result.set_value(ended && ctx.ClientGone());
        });
        ASSERT_TRUE(server.Start().has_value());
        auto outcome = result.get_future();

        Connection conn(server.Port());
        conn.Send("GET /stream HTTP/1.1\r\nHost: localhost\r\n\r\n");
        // The first chunk proves that the handler is running. Closing earlier could end the
        // connection before the request was ever dispatched.
        conn.ReadUntil("ready\n");
        switch (c.end) {
            case End::PeerCloses:
                // The flag is set once WatchClientGone has returned true. Closing before that
                // would turn this into the case where the close comes first.
                ASSERT_TRUE(support::Eventually([&] { return watched.load(); }, 10s));
                conn.Close();
                break;
            case End::ClosedBeforeTheWatch:
                conn.Close();
                // Fulfilled after the close, so the handler begins polling ClientGone on a
                // connection whose other end is already shut.
                closedFirst.set_value();
                break;
            case End::BytesThenClose:
                ASSERT_TRUE(support::Eventually([&] { return watched.load(); }, 10s));
                // These bytes stay queued ahead of the end of the stream while the handler waits.
                // A watch that only looked at the next byte would see data there and miss the
                // close that follows.
                conn.Send("GET /stream HTTP/1.1\r\nHost: localhost\r\n\r\n");
                // Gives a false wake time to happen before the counter is read; read at once, it
                // could be 0 merely because the watch had not reacted yet.
                std::this_thread::sleep_for(100ms);
                EXPECT_EQ(wakes.load(), 0) << "bytes from a front end that is still there woke it";
                conn.Close();
                break;
            case End::ServerStops:
                ASSERT_TRUE(support::Eventually([&] { return watched.load(); }, 10s));
                // The client's end stays open here, so the stop alone has to wake the handler.
                server.Stop();
                break;
        }
        ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready) << "the handler was not woken";
        EXPECT_TRUE(outcome.get());
        // Registering must succeed even when the client has already gone: that case expects true
        // here and one wake, just like the others.
        EXPECT_TRUE(watched.load());
        // In the case of the server's stop this is the second call on the same server, so Stop has
        // to accept being repeated.
        server.Stop();
        EXPECT_EQ(wakes.load(), 1);
    }
}

// An orderly stop: the stream ends its body with the chunked end, a request being handled gets its
// answer (and "Connection: close"), an idle kept-alive connection is closed, and a handler that
// outlives the grace loses its connection without an answer, the stop returning after about two
// graces however long that handler runs.
TEST(StopTest, AnOrderlyStopEndsStreamsWholeAndLetsRequestsFinishWithinTheGrace) {
    httpServer::Server server({});
    std::atomic<int> inHandlers{0};
    std::promise<void> release;
    auto released = release.get_future().share();
    server.GET("/stream", [&](httpServer::Context& ctx) {
        ctx.WriteChunk("ready\n");
        auto woken = std::make_shared<std::promise<void>>();
        auto wokenDone = woken->get_future();
        auto once = std::make_shared<std::once_flag>();
        ctx.WatchClientGone([woken, once] { std::call_once(*once, [&] { woken->set_value(); }); });
        ++inHandlers;
        wokenDone.wait_for(20s);
        if (ctx.ServerStopping())
            ctx.WriteChunk("bye\n");
    });
    server.GET("/slow", [&](httpServer::Context& ctx) {
        ++inHandlers;
        std::this_thread::sleep_for(300ms);
        ctx.String(200, "done");
    });
    server.GET("/stuck", [released, &inHandlers](httpServer::Context& ctx) {
        ++inHandlers;
        released.wait_for(20s);
        ctx.String(200, "late");
    });
    server.GET("/quick", [](httpServer::Context& ctx) { ctx.String(200, "quick"); });
    ASSERT_TRUE(server.Start().has_value());

    Connection stream(server.Port());
    stream.Send("GET /stream HTTP/1.1\r\nHost: localhost\r\n\r\n");
    stream.ReadUntil("ready\n");
    Connection idle(server.Port());
    idle.Send("GET /quick HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_TRUE(idle.ReadResponse().has_value());
    Connection slow(server.Port());
    slow.Send("GET /slow HTTP/1.1\r\nHost: localhost\r\n\r\n");
    Connection stuck(server.Port());
    stuck.Send("GET /stuck HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_TRUE(support::Eventually([&] { return inHandlers.load() == 3; }, 10s));

    constexpr auto grace = 500ms;
    const auto start = std::chrono::steady_clock::now();
    server.Stop(grace);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, grace) << "the stop waited for the handler that was still running";
    EXPECT_LT(took, 2 * grace + 1s);

    EXPECT_TRUE(stream.ReadToEof(5s));
    EXPECT_TRUE(stream.Received().ends_with("bye\n\r\n0\r\n\r\n")) << stream.Received();
    EXPECT_TRUE(idle.ReadToEof(5s)) << "an idle connection is closed at once";
    EXPECT_EQ(idle.Received(), "");
    ASSERT_TRUE(slow.ReadToEof(5s));
    auto answer = ParseResponse(slow.Received());
    ASSERT_TRUE(answer.has_value()) << slow.Received();
    EXPECT_EQ(answer->Status, 200);
    EXPECT_EQ(answer->Body, "done");
    EXPECT_NE(slow.Received().find("Connection: close"), std::string::npos) << slow.Received();
    EXPECT_TRUE(stuck.ReadToEof(5s));
    EXPECT_EQ(stuck.Received(), "") << "cut off after the grace, without an answer";
    EXPECT_THROW(Connection{server.Port()}, std::runtime_error);
    release.set_value();
}

TEST(OriginTest, OnlyLoopbackPagesDesktopShellsAndListedOriginsPass) {
    const std::vector<std::string> listed = {"https://console.example.com"};
    struct Case {
        const char* origin;
        bool allowed;
    };
    const Case cases[] = {
        // Sandboxed frames of any site and saved documents.
        {"null", false},
        {"NULL", false},
        {"file://", false},
        {"FILE://", false},
        {"app://-", true},
        {"tauri://localhost", true},
        {"http://localhost", true},
        {"http://localhost:3000", true},
        {"https://127.0.0.1:8443", true},
        {"http://[::1]:5173", true},
        {"HTTPS://LOCALHOST", true},
        {"https://console.example.com", true},
        {"https://CONSOLE.example.com", true},
        {"https://evil.example", false},
        {"http://localhost.evil.example", false},
        {"http://127.0.0.1.evil.example", false},
        {"https://console.example.com.evil.example", false},
        {"http://10.0.0.2", false},
        {"http://x", false},
        {"", false},
        {"localhost", false},
        {"://localhost", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        EXPECT_EQ(httpServer::IsAllowedOrigin(c.origin, listed), c.allowed);
    }
    // Only a setting that names them lets "null" and "file://" through.
    EXPECT_TRUE(httpServer::IsAllowedOrigin("null", {"null"}));
    EXPECT_TRUE(httpServer::IsAllowedOrigin("file://", {"file://"}));
    EXPECT_FALSE(httpServer::IsAllowedOrigin("file://", {"null"}));
}

// What a browser sends with a request of another page says where it came from; requests of
// programs carry neither header.
TEST(OriginTest, RequestsOfOtherSitesNeedAnAllowedOrigin) {
    httpServer::Server server({});
    server.Use(httpServer::OriginCheck({"https://console.example.com"}));
    server.GET("/api/x", [](httpServer::Context& ctx) { ctx.String(200, "ok"); });
    ASSERT_TRUE(server.Start().has_value());
    struct Case {
        const char* name;
        std::string headers;
        int status;
    };
    const Case cases[] = {
        {"a program's request", "", 200},
        {"an <img> of a web site", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n",
         403},
        {"the same in other letters", "sec-fetch-site: Cross-Site\r\n", 403},
        {"an <img> of another port of the host", "Sec-Fetch-Site: same-site\r\n", 403},
        {"a sandboxed frame's fetch", "Origin: null\r\nSec-Fetch-Site: cross-site\r\n", 403},
        {"a foreign page whose browser sends no fetch metadata", "Origin: https://evil.example\r\n",
         403},
        {"the console beside the server",
         "Origin: http://127.0.0.1:23116\r\nSec-Fetch-Site: same-site\r\n", 200},
        {"a listed origin", "Origin: https://console.example.com\r\nSec-Fetch-Site: cross-site\r\n",
         200},
        {"an allowed and a foreign Origin",
         "Origin: http://localhost\r\nOrigin: https://evil.example\r\n", 403},
        {"the server's own page", "Sec-Fetch-Site: same-origin\r\n", 200},
        {"an address typed by the user", "Sec-Fetch-Site: none\r\n", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = support::Exchange(server.Port(), "GET /api/x HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                                        c.headers + "Connection: close\r\n\r\n");
        EXPECT_EQ(res.Status, c.status);
        if (c.status == 403) {
            EXPECT_EQ(res.Body, "");
        }
    }
    server.Stop();
}

TEST(TokenTest, EveryRequestCarriesTheTokenInItsHeaderOrAGetsQuery) {
    httpServer::Server server({});
    server.Use(httpServer::RequireToken("k3Jd-93hf_Q.x~TT"));
    server.GET("/stream", [](httpServer::Context& ctx) { ctx.String(200, "ok"); });
    server.POST("/api/x", [](httpServer::Context& ctx) { ctx.String(200, "ok"); });
    ASSERT_TRUE(server.Start().has_value());
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const auto get = [](std::string target, std::string headers = "") {
        return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
               "Connection: close\r\n\r\n";
    };
    const auto post = [](std::string target, std::string headers) {
        return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
               "Content-Length: 2\r\nConnection: close\r\n\r\n{}";
    };
    const Case cases[] = {
        {"no token", post("/api/x", ""), 403},
        {"the header", post("/api/x", "X-Token: k3Jd-93hf_Q.x~TT\r\n"), 200},
        {"the header's name in other letters", post("/api/x", "x-token: k3Jd-93hf_Q.x~TT\r\n"),
         200},
        {"a wrong token", post("/api/x", "X-Token: k3Jd-93hf_Q.x~TU\r\n"), 403},
        {"the token cut short", post("/api/x", "X-Token: k3Jd-93hf_Q.x~T\r\n"), 403},
        {"the token with more after it", post("/api/x", "X-Token: k3Jd-93hf_Q.x~TTT\r\n"), 403},
        {"a POST's query", post("/api/x?token=k3Jd-93hf_Q.x~TT", ""), 403},
        {"a stream's query", get("/stream?jid=&token=k3Jd-93hf_Q.x~TT"), 200},
        {"a stream's query, percent-encoded", get("/stream?token=k3Jd-93hf_Q%2Ex%7ETT"), 200},
        {"a stream's wrong query", get("/stream?token=k3Jd"), 403},
        {"a stream without", get("/stream"), 403},
        {"a stream's header", get("/stream", "X-Token: k3Jd-93hf_Q.x~TT\r\n"), 200},
        {"no route, no token", get("/nowhere"), 403},
        {"no route, with the token", get("/nowhere?token=k3Jd-93hf_Q.x~TT"), 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = support::Exchange(server.Port(), c.request);
        EXPECT_EQ(res.Status, c.status);
        if (c.status == 403) {
            EXPECT_EQ(res.Body, "");
        }
    }
    server.Stop();

    // Without a token nothing is asked for.
    httpServer::Server open({});
    open.Use(httpServer::RequireToken(""));
    open.POST("/api/x", [](httpServer::Context& ctx) { ctx.String(200, "ok"); });
    ASSERT_TRUE(open.Start().has_value());
    EXPECT_EQ(support::Exchange(open.Port(), post("/api/x", "")).Status, 200);
    EXPECT_EQ(support::Exchange(open.Port(), post("/api/x", "X-Token: any\r\n")).Status, 200);
    open.Stop();
}

// Pages of loopback origins (the console beside the service) and of listed origins may read the
// answers and send JSON; every other request is answered as if the layer were not there.
TEST(CorsTest, OnlyLocalAndListedPagesGetCorsAnswers) {
    httpServer::Server server({});
    server.Use(httpServer::OriginCheck({"https://console.example.com"}));
    server.Use(httpServer::CorsForLocalPages(server, {"https://console.example.com"}));
    server.POST("/api/x", [](httpServer::Context& ctx) { ctx.String(200, "ok"); });
    server.GET("/stream", [](httpServer::Context& ctx) {
        ctx.SetHeader("Access-Control-Allow-Origin", "*");
        ctx.WriteChunk("data:x\n\n");
        ctx.EndStream();
    });
    ASSERT_TRUE(server.Start().has_value());
    const auto preflight = [](std::string origin) {
        return "OPTIONS /api/x HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + origin +
               "\r\nAccess-Control-Request-Method: POST\r\n"
               "Access-Control-Request-Headers: content-type\r\nConnection: close\r\n\r\n";
    };
    const auto post = [](std::string originLine) {
        return "POST /api/x HTTP/1.1\r\nHost: 127.0.0.1\r\n" + originLine +
               "Content-Length: 2\r\nConnection: close\r\n\r\n{}";
    };
    struct Case {
        const char* name;
        std::string request;
        int status;
        std::optional<std::string> allowOrigin;  // the Access-Control-Allow-Origin answered
    };
    const Case cases[] = {
        {"preflight of the console beside the service", preflight("http://127.0.0.1:23116"), 204,
         "http://127.0.0.1:23116"},
        {"preflight of a localhost page", preflight("http://localhost:8080"), 204,
         "http://localhost:8080"},
        {"preflight of a listed origin", preflight("https://console.example.com"), 204,
         "https://console.example.com"},
        // Sandboxed frames of any site send "null": refused like a foreign page.
        {"preflight of a null origin", preflight("null"), 403, std::nullopt},
        {"preflight of a desktop shell's scheme", preflight("app://shell"), 204, "app://shell"},
        {"preflight of a foreign page", preflight("https://evil.example"), 403, std::nullopt},
        {"OPTIONS that is no preflight",
         "OPTIONS /api/x HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost\r\n"
         "Connection: close\r\n\r\n",
         404, std::nullopt},
        {"preflight for no route",
         "OPTIONS /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost\r\n"
         "Access-Control-Request-Method: POST\r\nConnection: close\r\n\r\n",
         404, std::nullopt},
        {"preflight for a method the route does not take",
         "OPTIONS /api/x HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost\r\n"
         "Access-Control-Request-Method: DELETE\r\nConnection: close\r\n\r\n",
         404, std::nullopt},
        {"GET of no route from a loopback page",
         "GET /api/x HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost\r\n"
         "Connection: close\r\n\r\n",
         404, std::nullopt},
        {"POST of a loopback page", post("Origin: http://[::1]:23116\r\n"), 200,
         "http://[::1]:23116"},
        {"POST without Origin", post(""), 200, std::nullopt},
        {"POST of a foreign page", post("Origin: http://localhost.evil.example\r\n"), 403,
         std::nullopt},
        {"a stream keeps its own header",
         "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://127.0.0.1:1\r\n"
         "Connection: close\r\n\r\n",
         200, "*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = support::Exchange(server.Port(), c.request);
        EXPECT_EQ(res.Status, c.status);
        EXPECT_EQ(res.Header("Access-Control-Allow-Origin"), c.allowOrigin);
        if (c.status == 204) {
            EXPECT_EQ(res.Header("Access-Control-Allow-Methods"), "GET, POST");
            EXPECT_EQ(res.Header("Access-Control-Allow-Headers"), "Content-Type, X-Token");
            EXPECT_EQ(res.Body, "");
        }
        if (c.allowOrigin && *c.allowOrigin != "*") {
            EXPECT_EQ(res.Header("Vary"), "Origin");
        }
    }
    server.Stop();
}

TEST(OriginTest, JsonOnlyRoutesRefuseOtherBodiesWith415) {
    httpServer::Server server({});
    // The argument is a path prefix: /api/x falls under the rule, while /other takes text/plain as
    // before.
    server.Use(httpServer::RequireJson("/api/"));
    server.POST("/api/x", [](httpServer::Context& ctx) { ctx.String(200, "ok"); });
    server.POST("/other", [](httpServer::Context& ctx) { ctx.String(200, "ok"); });
    ASSERT_TRUE(server.Start().has_value());
    struct Case {
        const char* path;
        const char* type;  // the Content-Type header line, or empty for none
        int status;
    };
    // The media type is compared whole, ignoring case, parameters and the blank before the
    // semicolon, so application/jsonp does not pass for JSON. A missing header is refused too.
    // Browsers let pages post text/plain and form bodies to other sites without a preflight, which
    // is why those types matter here.
    const Case cases[] = {
        {"/api/x", "Content-Type: application/json\r\n", 200},
        {"/api/x", "Content-Type: Application/JSON ; charset=utf-8\r\n", 200},
        {"/api/x", "Content-Type: text/plain\r\n", 415},
        {"/api/x", "Content-Type: application/x-www-form-urlencoded\r\n", 415},
        {"/api/x", "Content-Type: application/jsonp\r\n", 415},
        {"/api/x", "", 415},
        {"/other", "Content-Type: text/plain\r\n", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.type);
        auto res =
            support::Exchange(server.Port(), std::string("POST ") + c.path +
                                                 " HTTP/1.1\r\nHost: localhost\r\n" + c.type +
                                                 "Content-Length: 2\r\nConnection: "
                                                 "close\r\n\r\n{}");
        EXPECT_EQ(res.Status, c.status);
    }
    server.Stop();
}

}  // namespace

namespace {

// How the server frames its answers to the request forms clients send.
TEST(FramingTest, KeepAliveOfHttp10AndAbsoluteFormTargets) {
    httpServer::Server server({});
    server.Use(httpServer::HostCheck());
    // Echoes the path the server worked out, so the cases below can tell that scheme, host and
    // query were taken off the target.
    server.GET("/api/x", [](httpServer::Context& ctx) { ctx.String(200, ctx.Path()); });
    ASSERT_TRUE(server.Start().has_value());

    // HTTP/1.0 asking to keep the connection hears that it is kept, and it is.
    Connection conn(server.Port());
    // The second round on the same connection proves that it was really kept and not just
    // announced as kept. Each answer is read by its own length, as no end of stream will come.
    for (int i = 0; i < 2; ++i) {
        conn.Send("GET /api/x HTTP/1.0\r\nHost: localhost\r\nConnection: keep-alive\r\n\r\n");
        auto res = conn.ReadResponse(5s);
        ASSERT_TRUE(res.has_value()) << i;
        EXPECT_EQ(res->Status, 200);
        EXPECT_EQ(res->Header("Connection"), "keep-alive");
    }
    // Without asking, HTTP/1.0 gets its answer and the end of the connection.
    Connection plain(server.Port());
    plain.Send("GET /api/x HTTP/1.0\r\nHost: localhost\r\n\r\n");
    EXPECT_TRUE(plain.ReadToEof(5s));
    EXPECT_EQ(ParseResponse(plain.Received())->Status, 200);

    struct Case {
        const char* target;
        int status;
        const char* body;
    };
    // The Host header is localhost in every case, so the 403 for evil.example shows that the host
    // in the target is checked as well. The scheme may be in capitals. A target with no path
    // passes the host check and then finds no route.
    const Case cases[] = {
        {"http://127.0.0.1/api/x", 200, "/api/x"},
        {"HTTP://localhost:8080/api/x?q=1", 200, "/api/x"},
        {"http://evil.example/api/x", 403, ""},
        {"http://localhost", 404, "404 page not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto res = support::Exchange(
            server.Port(), std::string("GET ") + c.target +
                               " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(res.Status, c.status);
        EXPECT_EQ(res.Body, c.body);
    }
    server.Stop();
}

}  // namespace

namespace {

// Half-sent heads and idle connections end after the head time-out, so that they hold their
// threads only that long.
TEST(LimitsTest, HalfSentHeadsAndIdleConnectionsEndAfterTheHeadTimeout) {
    httpServer::Server::Options options;
    options.HeaderTimeout = 300ms;
    httpServer::Server server(options);
    server.GET("/x", [](httpServer::Context& ctx) { ctx.String(200, "ok"); });
    ASSERT_TRUE(server.Start().has_value());

    std::vector<Connection> held;
    for (int i = 0; i < 2; ++i) {
        held.emplace_back(server.Port());
        held.back().Send("GET /x HTTP/1.1\r\nHost: loc");
    }
    // An idle kept-alive connection after one answer counts as well.
    held.emplace_back(server.Port());
    held.back().Send("GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_TRUE(held.back().ReadResponse(5s).has_value());

    // The held connections end by themselves; the server serves on.
    for (auto& conn : held)
        EXPECT_TRUE(conn.ReadToEof(10s)) << "a connection outlived the head time-out";
    EXPECT_EQ(support::Exchange(server.Port(),
                                "GET /x HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
                  .Status,
              200);
    server.Stop();
}

// A server with a bound of three connections, a stream route whose handler holds its connection
// until the server is let go, and an upload route.
class BoundServer {
  public:
    // What a connection that fills the server holds.
    enum class Holds { Nothing, HalfAHead, IdleAfterAnAnswer, AStream, ASlowBody };

    BoundServer() : server_(options()) {
        server_.GET("/x", [](httpServer::Context& ctx) { ctx.String(200, "ok"); });
        server_.GET("/stream", [this](httpServer::Context& ctx) {
            ctx.WriteChunk("ready\n");
            released_.wait_for(20s);
        });
        server_.POST("/upload", [](httpServer::Context& ctx) { ctx.String(200, "stored"); });
        started_ = server_.Start().has_value();
    }

    ~BoundServer() {
        release_.set_value();
        server_.Stop();
    }

    BoundServer(const BoundServer&) = delete;
    BoundServer& operator=(const BoundServer&) = delete;

    bool Started() const { return started_; }

    // A connection that holds what is said, once the server sees it so: a head is in a request
    // once its stream began or its body was asked for.
    Connection Open(Holds holds) {
        Connection conn(server_.Port());
        switch (holds) {
            case Holds::Nothing:
                break;
            case Holds::HalfAHead:
                conn.Send("GET /x HTTP/1.1\r\nHost: loc");
                break;
            case Holds::IdleAfterAnAnswer:
                conn.Send("GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n");
                EXPECT_TRUE(conn.ReadResponse(5s).has_value());
                break;
            case Holds::AStream:
                conn.Send("GET /stream HTTP/1.1\r\nHost: localhost\r\n\r\n");
                EXPECT_NE(conn.ReadUntil("ready\n", 5s).find("ready\n"), std::string::npos);
                break;
            case Holds::ASlowBody:
                conn.Send(
                    "POST /upload HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n"
                    "Expect: 100-continue\r\n\r\n");
                EXPECT_NE(conn.ReadUntil("100 Continue", 5s).find("100 Continue"),
                          std::string::npos);
                conn.Send("abc");
                break;
        }
        return conn;
    }

    // A new connection's request, the connection kept in kept; its status, 0 for no answer.
    int Newcomer(std::vector<Connection>& kept) {
        kept.emplace_back(server_.Port());
        kept.back().Send("GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n");
        auto res = kept.back().ReadResponse(5s);
        return res ? res->Status : 0;
    }

    // True when the server has closed the connection without a word.
    static bool ClosedSilently(Connection& conn) {
        const std::size_t before = conn.Received().size();
        return conn.ReadToEof(5s) && conn.Received().size() == before;
    }

    static bool StillOpen(Connection& conn) {
        conn.ReadMore(50ms);
        return !conn.Eof();
    }

  private:
    static httpServer::Server::Options options() {
        httpServer::Server::Options options;
        options.MaxConnections = 3;
        return options;
    }

    httpServer::Server server_;
    bool started_ = false;
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
};

using Holds = BoundServer::Holds;

// A front end that comes while a flood holds the bound with half-sent heads is served, and the
// flood's connections are closed oldest first, one for each newcomer.
TEST(BoundTest, HalfSentHeadsMakeRoomOldestFirst) {
    BoundServer server;
    ASSERT_TRUE(server.Started());
    std::vector<Connection> flood;
    flood.push_back(server.Open(Holds::Nothing));
    flood.push_back(server.Open(Holds::HalfAHead));
    flood.push_back(server.Open(Holds::HalfAHead));
    std::vector<Connection> served;
    for (std::size_t i = 0; i < flood.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(server.Newcomer(served), 200);
        EXPECT_TRUE(BoundServer::ClosedSilently(flood[i]));
        for (std::size_t later = i + 1; later < flood.size(); ++later)
            EXPECT_TRUE(BoundServer::StillOpen(flood[later])) << later;
    }
    // The newcomers are the only waiting ones now: the longest idle of them makes room in turn.
    ASSERT_EQ(server.Newcomer(served), 200);
    EXPECT_EQ(std::count_if(served.begin(), served.end(),
                            [](auto& c) { return !BoundServer::StillOpen(c); }),
              1);
}

// What fills the bound decides whether a newcomer is served: a connection between requests makes
// room, one in a request never does. A head that is whole counts as in a request while its body is
// still coming: the body has its own limits (no progress for the stall limit, the route's size),
// and a request once begun is not dropped for another one.
TEST(BoundTest, OnlyConnectionsBetweenRequestsMakeRoom) {
    struct Case {
        const char* name;
        std::vector<Holds> fill;
        int status;                         // the newcomer's
        std::optional<std::size_t> closed;  // the one of fill that made room
    };
    const Case cases[] = {
        {"an idle kept-alive connection among streams",
         {Holds::AStream, Holds::IdleAfterAnAnswer, Holds::AStream},
         200,
         1},
        {"a half-sent head among streams and a slow body",
         {Holds::ASlowBody, Holds::AStream, Holds::HalfAHead},
         200,
         2},
        {"streams and a slow body",
         {Holds::AStream, Holds::ASlowBody, Holds::AStream},
         503,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BoundServer server;
        ASSERT_TRUE(server.Started());
        std::vector<Connection> fill;
        for (const auto holds : c.fill)
            fill.push_back(server.Open(holds));
        std::vector<Connection> served;
        // An idle connection waits again only once its answer is out, a moment after the front
        // end has read it: until then the newcomer may find none to make room.
        EXPECT_TRUE(support::Eventually([&] { return server.Newcomer(served) == c.status; }, 5s));
        for (std::size_t i = 0; i < fill.size(); ++i) {
            if (c.closed == i) {
                EXPECT_TRUE(BoundServer::ClosedSilently(fill[i])) << i;
            } else {
                EXPECT_TRUE(BoundServer::StillOpen(fill[i])) << i;
            }
        }
    }
}

}  // namespace

// Chunks written together are the bytes of the same chunks written one by one, for HTTP/1.1
// (chunked) and HTTP/1.0 (the body as it is); an empty one, which would end a chunked body, is
// left out.
TEST(StreamTest, ChunksWrittenTogetherAreTheBytesOfOneWriteEach) {
    const std::vector<std::string> chunks = {"event:message\ndata:{}\n\n", "",
                                             "event:allUnReadCount\ndata:3\n\n"};
    httpServer::Server server({});
    server.GET("/each", [&](httpServer::Context& ctx) {
        for (const auto& chunk : chunks)
            ctx.WriteChunk(chunk);
        ctx.EndStream();
    });
    server.GET("/together", [&](httpServer::Context& ctx) {
        ctx.WriteChunks(chunks);
        ctx.EndStream();
    });
    ASSERT_TRUE(server.Start().has_value());
    for (const std::string version : {"HTTP/1.1", "HTTP/1.0"}) {
        SCOPED_TRACE(version);
        const auto received = [&](const std::string& path) {
            Connection conn(server.Port());
            conn.Send("GET " + path + " " + version +
                      "\r\nHost: localhost\r\nConnection: close\r\n\r\n");
            conn.ReadToEof();
            const std::string& all = conn.Received();
            return all.substr(all.find("\r\n\r\n"));
        };
        const std::string each = received("/each");
        EXPECT_EQ(received("/together"), each);
        EXPECT_NE(each.find("event:allUnReadCount"), std::string::npos) << each;
    }
}

// The HTTP client keeps connections between calls: counted by a relay in front of a real server
// (plain HTTP to a local file server, TLS to the sandbox's backend port), which sees every
// connection the client opens.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "httpFixtures.h"
#include "iutils/httpClient.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/sandboxProcess.h"

namespace {

using iutils::HttpMethod;
using iutils::HttpRequest;
using iutils::SendHttpRequest;

support::SandboxProcess& sandbox() {
    static support::SandboxProcess process(WA_SANDBOX_BIN);
    return process;
}

HttpRequest get(const std::string& url) {
    HttpRequest request;
    request.Url = url;
    return request;
}

TEST(HttpReuse, CallsToOneServerGoOverOneConnection) {
    httptest::FileServer server;
    server.Serve("/x", 200, "x");
    server.Start();
    httptest::CountingRelay relay(server.Port());
    constexpr HttpMethod kMethods[] = {HttpMethod::Get, HttpMethod::Post, HttpMethod::Put};
    for (int i = 0; i < 20; ++i) {
        HttpRequest request = get(relay.Url("http", "/x"));
        request.Method = kMethods[i % 3];
        request.Body = "body " + std::to_string(i);
        const auto reply = SendHttpRequest(request);
        ASSERT_TRUE(reply.has_value()) << reply.error();
        EXPECT_EQ(reply->Body, "x");
    }
    EXPECT_EQ(server.Hits(), 20);
    EXPECT_EQ(relay.Accepted(), 1);
}

// Calls at the same time each have a handle of their own; no more connections are opened than
// calls ran at once.
TEST(HttpReuse, CallsOnSeveralThreadsAtOnceKeepTheirConnectionsApart) {
    httptest::FileServer server;
    for (int t = 0; t < 4; ++t)
        server.Serve("/t" + std::to_string(t), 200, "thread " + std::to_string(t));
    server.Start();
    httptest::CountingRelay relay(server.Port());
    std::vector<std::string> failures[4];
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                const std::string want = "thread " + std::to_string(t);
                for (int i = 0; i < 25; ++i) {
                    const auto reply =
                        SendHttpRequest(get(relay.Url("http", "/t" + std::to_string(t))));
                    if (!reply || reply->Body != want)
                        failures[t].push_back(reply ? reply->Body : reply.error());
                }
            });
        }
    }
    for (const auto& f : failures)
        EXPECT_TRUE(f.empty()) << f.front();
    EXPECT_EQ(server.Hits(), 100);
    EXPECT_GE(relay.Accepted(), 1);
    EXPECT_LE(relay.Accepted(), 4);
}

// A kept connection that the server closes as the next request goes out: the request is sent
// again over a new connection, the body of an upload from its start.
TEST(HttpReuse, ARequestOnAConnectionTheServerClosedIsSentAgain) {
    httptest::FileServer server;
    server.Serve("/x", 200, "x");
    server.Start();
    httptest::CountingRelay relay(server.Port());
    const std::string body(100000, 'b');
    for (const HttpMethod method : {HttpMethod::Get, HttpMethod::Post, HttpMethod::Put}) {
        HttpRequest request = get(relay.Url("http", "/x"));
        request.Method = method;
        request.Body = body;
        ASSERT_TRUE(SendHttpRequest(request).has_value());
        const int accepted = relay.Accepted();
        relay.CloseOnNextRequest();
        const auto reply = SendHttpRequest(request);
        ASSERT_TRUE(reply.has_value()) << reply.error();
        EXPECT_EQ(reply->Body, "x");
        EXPECT_EQ(relay.Accepted(), accepted + 1);
        EXPECT_EQ(server.Seen().back().Body, method == HttpMethod::Get ? "" : body);
    }
}

// A connection made directly, or through one proxy with its credentials, carries only calls of
// the same route. The proxy here is a relay too: the file server answers whatever target it is
// sent (a 404 for a proxy's absolute URL is a reply as good as any).
TEST(HttpReuse, AConnectionCarriesOnlyCallsOfItsOwnRoute) {
    httptest::FileServer server;
    server.Serve("/x", 200, "x");
    server.Start();
    httptest::CountingRelay direct(server.Port());
    httptest::CountingRelay proxy(server.Port());
    const std::string proxyAt = "127.0.0.1:" + std::to_string(proxy.Port());
    struct Step {
        std::string proxyUrl;
        int directSeen, proxySeen;  // connections each relay accepted after the call
    };
    const Step steps[] = {
        {"", 1, 0},
        {"http://" + proxyAt, 1, 1},
        {"http://alice:one@" + proxyAt, 1, 2},
        {"http://bob:two@" + proxyAt, 1, 3},
        {"http://alice:one@" + proxyAt, 1, 3},
        {"http://" + proxyAt, 1, 3},
        {"", 1, 3},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE("through '" + step.proxyUrl + "'");
        HttpRequest request = get(direct.Url("http", "/x"));
        request.ProxyUrl = step.proxyUrl;
        const auto reply = SendHttpRequest(request);
        ASSERT_TRUE(reply.has_value()) << reply.error();
        EXPECT_EQ(direct.Accepted(), step.directSeen);
        EXPECT_EQ(proxy.Accepted(), step.proxySeen);
    }
    const auto seen = server.Seen();
    ASSERT_EQ(seen.size(), std::size(steps));
    EXPECT_EQ(seen[1].Header("Proxy-Authorization"), std::nullopt);
    EXPECT_NE(seen[2].Header("Proxy-Authorization"), seen[3].Header("Proxy-Authorization"));
}

// TLS: one handshake for many calls; a connection checked against one CA file is not used for a
// call with another, so a CA that does not trust the server fails the call even right after a
// verified call to the same server.
TEST(HttpReuse, ATlsConnectionIsKeptForCallsWithTheSameCaFile) {
    httptest::CountingRelay relay(sandbox().BackendPort());
    support::TempDir dir("kestrune-cafile");
    const std::string copy = (dir.path() / "ca-copy.pem").string();
    std::filesystem::copy_file(sandbox().CaFile(), copy);
    struct Step {
        std::string caFile;
        bool verified;
        int accepted;  // connections the relay accepted after the step's five calls
    };
    const Step steps[] = {
        {sandbox().CaFile(), true, 1},
        {sandbox().CaFile(), true, 1},
        {copy, true, 2},
        // Neither the system's store nor its bundle holds the sandbox's CA: each call is a
        // handshake of its own, and each fails.
        {"", false, 7},
        {"/etc/ssl/certs/ca-certificates.crt", false, 12},
        {sandbox().CaFile(), true, 12},
        {copy, true, 12},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE("CA file '" + step.caFile + "'");
        for (int i = 0; i < 5; ++i) {
            HttpRequest request = get(relay.Url("https", "/kestrune-reuse/none"));
            request.CaFile = step.caFile;
            const auto reply = SendHttpRequest(request);
            ASSERT_EQ(reply.has_value(), step.verified) << (reply ? "a reply" : reply.error());
            if (!step.verified) {
                EXPECT_NE(reply.error().find("certificate"), std::string::npos) << reply.error();
            }
        }
        EXPECT_EQ(relay.Accepted(), step.accepted);
    }
}

// Calls to many servers leave only a few connections open.
TEST(HttpReuse, FewIdleConnectionsAreKept) {
    constexpr int kServers = 7;
    std::vector<std::unique_ptr<httptest::FileServer>> servers;
    std::vector<std::unique_ptr<httptest::CountingRelay>> relays;
    for (int i = 0; i < kServers; ++i) {
        servers.push_back(std::make_unique<httptest::FileServer>());
        servers.back()->Serve("/x", 200, "x");
        servers.back()->Start();
        relays.push_back(std::make_unique<httptest::CountingRelay>(servers.back()->Port()));
    }
    for (int round = 0; round < 2; ++round) {
        for (const auto& relay : relays) {
            const auto reply = SendHttpRequest(get(relay->Url("http", "/x")));
            ASSERT_TRUE(reply.has_value()) << reply.error();
        }
    }
    const auto open = [&] {
        int n = 0;
        for (const auto& relay : relays)
            n += relay->Open();
        return n;
    };
    EXPECT_TRUE(support::Eventually([&] { return open() <= 4; }, std::chrono::seconds(5)))
        << open() << " connections open";
    // The last four servers called keep theirs.
    for (int i = kServers - 4; i < kServers; ++i)
        EXPECT_EQ(relays[i]->Open(), 1) << "server " << i;
}

}  // namespace

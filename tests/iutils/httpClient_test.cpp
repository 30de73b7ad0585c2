// The HTTP client against a real local server: what goes out, what comes back, and what is
// refused before anything goes out.
#include "iutils/httpClient.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "httpFixtures.h"

namespace {

using iutils::HttpMethod;
using iutils::HttpRequest;
using iutils::SendHttpRequest;

TEST(HttpClient, SendsTheMethodBodyAndHeadersAsGiven) {
    httptest::FileServer server;
    server.Serve("/echo", 201, "made");
    server.Start();
    struct Case {
        const char* name;
        HttpMethod method;
        std::string body;
        std::vector<iutils::HttpHeader> headers;
        std::string methodSeen, bodySeen;
    };
    // The length counts 5 letters, the NUL, the 0xff byte and 12 more characters. Without it the
    // string would end at the NUL and the PUT case would test only "bytes".
    const std::string binary("bytes\0\xff after a NUL", 19);
    // The GET case sets a body that must not reach the server. The empty Authorization value
    // checks that a header without a value is still sent, since curl leaves out a header written
    // as a name and a colon with nothing after it.
    const Case cases[] = {
        {"GET sends no body", HttpMethod::Get, "dropped", {{"X-One", "1"}}, "GET", ""},
        {"POST",
         HttpMethod::Post,
         R"({"a":1})",
         {{"Content-Type", "application/json"}, {"Authorization", ""}},
         "POST",
         R"({"a":1})"},
        {"PUT", HttpMethod::Put, binary, {{"X-One", "1"}}, "PUT", binary},
        {"PUT of nothing", HttpMethod::Put, "", {}, "PUT", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest request;
        request.Method = c.method;
        request.Url = server.Url("/echo");
        request.Headers = c.headers;
        request.Body = c.body;
        // The server keeps its list across cases, so the count is compared with the one taken just
        // before; exactly one more also shows that nothing was sent twice.
        const auto before = server.Hits();
        const auto reply = SendHttpRequest(request);
        ASSERT_TRUE(reply.has_value()) << reply.error();
        // Any status is a reply.
        EXPECT_EQ(reply->Status, 201);
        EXPECT_EQ(reply->Body, "made");
        ASSERT_EQ(server.Hits(), before + 1);
        // Seen() returns a temporary vector, so its last element is copied; a reference to it
        // would dangle after this statement.
        const httptest::SeenRequest seen = server.Seen().back();
        EXPECT_EQ(seen.Method, c.methodSeen);
        EXPECT_EQ(seen.Body, c.bodySeen);
        // Header() gives nullopt for a header that did not arrive, which differs from an empty
        // value, so the empty Authorization must really be present.
        for (const auto& h : c.headers)
            EXPECT_EQ(seen.Header(h.Name), h.Value) << h.Name;
        // No waiting for "100 Continue"; and an upload gets no form Content-Type of curl's own,
        // which would break an object store's signature.
        EXPECT_EQ(seen.Header("Expect"), std::nullopt);
        if (c.method == HttpMethod::Put) {
            EXPECT_EQ(seen.Header("Content-Type"), std::nullopt);
        }
    }
}

// The bound is inclusive: 1000 bytes pass a bound of 1000 and 1001 do not.
TEST(HttpClient, AReplyBodyOverTheBoundFailsTheRequest) {
    httptest::FileServer server;
    constexpr std::size_t kMiB = 1024 * 1024;
    server.Serve("/1000", 200, std::string(1000, 'a'));
    server.Serve("/1001", 200, std::string(1001, 'b'));
    // The chunks hold at most 256 bytes, so 1001 bytes arrive as three full ones and one of 233. A
    // bound of 1000 is crossed only in the last, after 768 bytes were accepted.
    server.ServeChunked("/1001-chunked", std::string(1001, 'c'));
    server.Serve("/mib-and-one", 200, std::string(kMiB + 1, 'd'));
    server.Start();
    struct Case {
        std::string path;
        std::size_t bound;
        std::string error;  // empty: the whole body arrives
    };
    // The error text gives the bound in MiB for 1048576 and in bytes for 1000.
    const Case cases[] = {
        {"/1000", 1000, ""},
        {"/1001", 1000, "the reply is larger than 1000 bytes"},
        // Without a declared length the body is cut off while it arrives.
        {"/1001-chunked", 1000, "the reply is larger than 1000 bytes"},
        {"/1001-chunked", 1001, ""},
        {"/mib-and-one", kMiB, "the reply is larger than 1 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " within " + std::to_string(c.bound));
        HttpRequest request;
        request.Url = server.Url(c.path);
        request.MaxReplyBytes = c.bound;
        const auto reply = SendHttpRequest(request);
        if (c.error.empty()) {
            ASSERT_TRUE(reply.has_value()) << reply.error();
            // This holds because each passing case sets its bound to the exact body size; a
            // passing case with a larger bound would need its own expected size.
            EXPECT_EQ(reply->Body.size(), c.bound);
        } else {
            ASSERT_FALSE(reply.has_value());
            EXPECT_EQ(reply.error(), c.error);
        }
    }
}

TEST(HttpClient, RequestsThatCannotGoOutSafelyAreNotSent) {
    httptest::FileServer server;
    server.Serve("/x", 200, "x");
    server.Start();
    // This value is planted in headers and in a proxy URL so that the loop can check that no error
    // message repeats it.
    const std::string secret = "s3cret-value";
    struct Case {
        const char* name;
        // Each case edits a request that would otherwise succeed, so the refusal can come only
        // from that one change.
        std::function<void(HttpRequest&)> change;
        std::string errorPart;
    };
    const Case cases[] = {
        {"a line break in a header value",
         [&](HttpRequest& r) {
             // Sent as it stands, the line break would end the Authorization header and turn the
             // rest into a header of its own.
             r.Headers = {{"Authorization", secret + "\r\nX-Injected: 1"}};
         },
         "a request header holds a line break or NUL; no request sent"},
        {"a NUL in a header name",
         [&](HttpRequest& r) {
             // The length 5 keeps the B after the NUL, so the NUL lies inside the name and does
             // not end it.
             r.Headers = {{std::string("X-A\0B", 5), secret}};
         },
         "a request header holds a line break or NUL; no request sent"},
        {"no time limit", [](HttpRequest& r) { r.Timeout = std::chrono::milliseconds(0); },
         "the request has no time limit; no request sent"},
        {"a proxy text that is no proxy URL",
         [&](HttpRequest& r) { r.ProxyUrl = "http://user:" + secret + "@127.0.0.1:1/path"; },
         "the proxy address is not a proxy URL; no request sent"},
        {"a proxy of another scheme", [](HttpRequest& r) { r.ProxyUrl = "ftp://127.0.0.1:21"; },
         "the proxy address is not a proxy URL; no request sent"},
        {"a file URL", [](HttpRequest& r) { r.Url = "file:///etc/hostname"; }, "protocol"},
        {"an FTP URL to the server's port",
         [&](HttpRequest& r) { r.Url = "ftp://127.0.0.1:" + std::to_string(server.Port()) + "/x"; },
         "protocol"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest request;
        // The working URL is set before the change runs, because the last two cases overwrite it.
        request.Url = server.Url("/x");
        c.change(request);
        const auto reply = SendHttpRequest(request);
        ASSERT_FALSE(reply.has_value());
        // Only a part is searched for, as the two URL scheme cases expect no more than the word
        // "protocol" somewhere in the message.
        EXPECT_NE(reply.error().find(c.errorPart), std::string::npos) << reply.error();
        EXPECT_EQ(reply.error().find(secret), std::string::npos) << reply.error();
    }
    // The server records a request before it is routed, so zero hits means that no HTTP request
    // arrived in any of the cases, not just that none was answered.
    EXPECT_EQ(server.Hits(), 0);
}

}  // namespace

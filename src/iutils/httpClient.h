// The service's one HTTP client: a single request and its whole reply over libcurl with OpenSSL.
// The backend calls, the picture and file downloads and the object-store upload all go through it,
// so that every exchange of the service follows the same rules:
//
//   - only http:// and https:// URLs are fetched; certificates and host names are always checked;
//   - every exchange has an end: an overall limit from connecting to the last byte of the reply,
//     and a limit on connecting;
//   - a reply body larger than the request's bound is refused, so that a misbehaving server
//     cannot fill the memory;
//   - the route is the request's own: direct, or through the one proxy it names. Proxy variables
//     of the environment (http_proxy, ALL_PROXY, no_proxy, ...) are never read;
//   - redirects are not followed: a 3xx reply is the reply.
//
// Connections: a call may go over a connection an earlier call left open, but only one made for
// the same scheme, host and port, the same proxy URL (credentials included) and the same CA file;
// its certificate was checked when it was made. At most 4 idle connections are kept, each closed
// instead of used again once it has been idle for 60 seconds. A request that a kept connection
// fails before the request went out whole (the server closed it meanwhile) is sent once more over
// a new connection, within the same time limit.
//
// Threads: SendHttpRequest may be called from any number of threads at once; each call uses a
// handle no other call uses meanwhile (a kept one or a new one) and shares nothing with other
// calls but curl's global state, which the first call sets up (once for the process). It blocks
// the calling thread until the reply is complete or a limit ends the exchange, and never raises a
// signal.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace iutils {

enum class HttpMethod { Get, Post, Put };

struct HttpHeader {
    std::string Name;
    // Sent as it is; an empty value sends the header with an empty value ("Name:").
    std::string Value;
};

struct HttpRequest {
    HttpMethod Method = HttpMethod::Get;
    // An http:// or https:// URL; any other scheme is refused before anything is sent.
    std::string Url;
    // Sent in this order besides curl's own (Host, Accept, and Content-Length for a body). A name
    // or value with a line break or a NUL byte fails the request before anything is sent.
    std::vector<HttpHeader> Headers;
    // The request body of a POST or PUT (sent as it is, also when empty); a GET sends none.
    std::string Body;
    // The whole exchange, from connecting to the last byte of the reply, ends after this long.
    // Must be positive: a request without an end is refused.
    std::chrono::milliseconds Timeout{std::chrono::seconds(30)};
    // Connecting (name lookup, TCP and TLS handshakes) ends after this long, within Timeout.
    std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(10)};
    // A CA bundle (PEM) to verify the server's certificate with; empty: the system store.
    std::string CaFile;
    // The largest reply body accepted; a larger one fails the request.
    std::size_t MaxReplyBytes = 16 * 1024 * 1024;
    // The route. Empty: a direct connection. Otherwise every request goes through this proxy, a
    // URL as wa::ParseProxyURL reads it ("http://[user:pass@]host[:port]", port 80 by default;
    // "socks5://..." or "socks5h://...", port 1080 by default, names resolved by the proxy). A
    // text it does not read fails the request before anything is sent.
    std::string ProxyUrl;
};

// What came back: the HTTP status and the whole body. Any status is a reply; what it means is the
// caller's to decide.
struct HttpReply {
    long Status = 0;
    std::string Body;
};

// Sends the request and waits for the whole reply. Errors are texts: curl's description of a
// transport failure (no connection, TLS failure, time-out, broken reply), followed by ": " and
// its details where curl gives any; "the reply is larger than <bound>" (the bound as "16 MiB", or
// in bytes when it is not a whole number of MiB); or the reason a request was not sent. No header
// value and no proxy credentials are put into an error text (curl's own descriptions name hosts
// and ports only).
std::expected<HttpReply, std::string> SendHttpRequest(const HttpRequest& request);

// Whether the file at path can serve as HttpRequest::CaFile: a readable regular file of at most
// 16 MiB that holds at least one PEM certificate. The error text says what is wrong with it
// ("stat <path>: no such file or directory", "it holds no PEM certificate").
std::expected<void, std::string> CheckCaBundle(std::string_view path);

}  // namespace iutils

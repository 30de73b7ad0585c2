// One HTTP request and its response, as the middlewares and handlers see it.
//
// A response is either buffered or streamed. Buffered: the handler sets status, headers and body
// (Respond, JSON, String) and the server writes them once the whole chain has returned. Streamed:
// the handler sets the headers and then writes chunks; the status line and the headers go out with
// the first chunk, every chunk is flushed at once, and the server ends the chunked body after the
// chain. A context belongs to the connection thread that serves its request; it is not shared.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/url.h"

namespace httpServer {

struct Header {
    std::string Name;
    std::string Value;
};
using Headers = std::vector<Header>;

// A connection a handler has taken over from the server: the native socket (now the handler's to
// close) and the bytes the server had read past the request's end.
struct TakenSocket {
    int Fd = -1;
    std::string Buffered;
};

// The connection under a streamed response; the server implements it.
class ResponseStream {
  public:
    virtual ~ResponseStream() = default;
    // Each returns false when the bytes could not be written.
    virtual bool WriteHead(int status, const Headers& headers) = 0;
    virtual bool WriteChunk(std::string_view data) = 0;
    // The chunks one after the other, the same bytes as a WriteChunk each.
    virtual bool WriteChunks(const std::vector<std::string>& chunks) {
        for (const auto& chunk : chunks) {
            if (!WriteChunk(chunk))
                return false;
        }
        return true;
    }
    virtual bool Finish() = 0;
    // True once the peer has closed its side of the connection. Consumes nothing.
    virtual bool PeerClosed() = 0;
    // Hands the connection over (see Context::TakeOverSocket); none when that is not possible.
    virtual std::optional<TakenSocket> TakeOver() { return std::nullopt; }
    // See Context::WatchClientGone; false when this connection cannot be watched.
    virtual bool WatchPeerClosed(std::function<void()> /*onClosed*/) { return false; }
    // True once the server has begun an orderly stop (see Server::Stop).
    virtual bool ServerStopping() { return false; }
};

struct Request {
    std::string Method;
    std::string Target;  // as received: path and query
    httpServer::Headers Headers;
    std::string Body;
    std::string ClientIP;
};

class Context {
  public:
    // stream may be null for a context that cannot stream (tests of plain handlers).
    Context(Request request, ResponseStream* stream);

    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // ---- request ----
    const std::string& Method() const { return request_.Method; }
    // The request target as received (path and query).
    const std::string& RequestURI() const { return request_.Target; }
    // The percent-decoded path, without the query.
    const std::string& Path() const { return path_; }
    // The first value of a query parameter, percent-decoded ("+" is a blank); none when absent.
    std::optional<std::string> QueryValue(std::string_view name) const;
    // The same, with empty text for an absent parameter.
    std::string Query(std::string_view name) const { return QueryValue(name).value_or(""); }
    // The first value of a request header (name without regard to case); none when absent.
    std::optional<std::string> GetHeader(std::string_view name) const;
    const Headers& RequestHeaders() const { return request_.Headers; }
    const std::string& Body() const { return request_.Body; }
    const std::string& ClientIP() const { return request_.ClientIP; }

    // ---- response ----
    // The response's status: 200 until something sets another.
    int Status() const { return status_; }
    void SetStatus(int status) { status_ = status; }
    // Sets a response header, replacing any earlier value of the same name.
    void SetHeader(std::string name, std::string value);
    std::optional<std::string> ResponseHeader(std::string_view name) const;
    const Headers& ResponseHeaders() const { return headers_; }
    const std::string& ResponseBody() const { return body_; }
    // The body, moved out for the write that ends the request; the context keeps an empty one.
    std::string TakeResponseBody() { return std::exchange(body_, std::string()); }

    // Commits a whole buffered response; an empty content type sets no Content-Type header. A
    // later call replaces it. Ignored once streaming has begun.
    void Respond(int status, std::string_view contentType, std::string body);
    // Status 200 with a JSON text, "application/json; charset=utf-8".
    void JSON(std::string text) {
        Respond(200, "application/json; charset=utf-8", std::move(text));
    }
    // A plain text, "text/plain; charset=utf-8".
    void String(int status, std::string text) {
        Respond(status, "text/plain; charset=utf-8", std::move(text));
    }

    // True once a response was committed or streaming has begun.
    bool Written() const { return committed_ || streaming_; }
    bool Streaming() const { return streaming_; }

    // Forgets the response set so far (status, headers, body). Has no effect once streaming began.
    void ResetResponse();

    // ---- streaming ----
    // Writes one chunk, preceded by the status line and headers when it is the first. False when
    // the connection failed now or earlier; an empty chunk writes nothing.
    bool WriteChunk(std::string_view data);
    // Writes the chunks in one write where the connection allows it: the same bytes as a
    // WriteChunk each, the empty ones left out.
    bool WriteChunks(const std::vector<std::string>& chunks);
    // Ends the chunked body if streaming began and the connection still works. Idempotent.
    void EndStream();
    // True once the peer has closed the connection or a write into it has failed.
    bool ClientGone();
    // True once the server has begun an orderly stop: a stream ends its body now (the server
    // writes the chunked end after the handler), so that the client sees a whole response.
    bool ServerStopping();
    // Calls onClosed, on another thread, when the peer closes the connection (at once when it
    // already has) and when the server begins an orderly stop, so that a handler that waits for
    // something else need not look at ClientGone or ServerStopping on a timer: onClosed ends that
    // wait, and the handler then finds one of them true. It may be called twice (a stop, then the
    // close). onClosed must be short, and must own what it touches: the watch lasts until the
    // response is over, a little past the handler's return. A later call replaces it. False when
    // the connection cannot be watched: the handler then has to look itself.
    bool WatchClientGone(std::function<void()> onClosed);

    // ---- connection ----
    // Takes the connection away from the server, e.g. for a protocol upgrade: the server writes
    // nothing more on it, forgets it (Stop no longer waits for it) and ends its request loop once
    // the chain has returned. The caller owns the socket from then on. None when a response was
    // already written or the context has no connection under it.
    std::optional<TakenSocket> TakeOverSocket();
    bool TakenOver() const { return takenOver_; }
    // Asks the server to close the connection after this response.
    void CloseConnection() { close_ = true; }
    bool ShouldClose() const { return close_; }
    bool StreamEnded() const { return streamEnded_; }

  private:
    // Writes the status line and headers before the first chunk; false once the stream failed or
    // ended.
    bool beginStream();
    Request request_;
    ResponseStream* stream_;
    std::string path_;
    std::string query_;  // raw, without "?"
    int status_ = 200;
    Headers headers_;
    std::string body_;
    bool committed_ = false;
    bool streaming_ = false;
    bool streamFailed_ = false;
    bool streamEnded_ = false;
    bool close_ = false;
    bool takenOver_ = false;
};

// The path and query of a request target: an origin-form target ("/a?b") as it is, an
// absolute-form one ("http://host/a?b", as proxies send) without its scheme and authority ("/a?b",
// or "/" when it has no path).
std::string_view OriginForm(std::string_view target);

// The authority of an absolute-form request target ("host:port"); none for any other form.
std::optional<std::string_view> TargetAuthority(std::string_view target);

// Percent-decoding as every reader of URLs does it.
using base::PercentDecode;

}  // namespace httpServer

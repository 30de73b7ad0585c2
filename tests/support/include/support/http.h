// A small blocking HTTP/1.1 client over a TCP socket: exact bytes out, exact bytes in, every read
// with an end. For plain requests, kept-alive connections and event streams alike.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

using namespace std::chrono_literals;

struct Response {
    int Status = 0;
    std::string Head;                                          // status line and headers, as sent
    std::vector<std::pair<std::string, std::string>> Headers;  // in the order received
    std::string Body;                                          // chunked bodies decoded
    std::vector<std::string> Chunks;                           // when chunked

    // The value of the first header of that name, compared without regard to case.
    std::optional<std::string> Header(std::string_view name) const;
};

// Parses one response from the front of raw; none while it is not complete. A body framed by
// neither a length nor chunks runs to the end of the connection: it is complete only once closed
// says the peer has closed. On success *used is the number of bytes the response took.
std::optional<Response> ParseResponse(std::string_view raw, std::size_t* used = nullptr,
                                      bool closed = false);

// One TCP connection to a port of a loopback (or any literal) address.
class Connection {
  public:
    // Throws std::runtime_error when nothing accepts the connection.
    explicit Connection(int port, const std::string& address = "127.0.0.1");
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Throws std::runtime_error when the bytes cannot be sent.
    void Send(std::string_view bytes);

    // Reads until the received bytes contain needle, the peer closes or the limit passes; all
    // received so far.
    const std::string& ReadUntil(std::string_view needle, std::chrono::milliseconds limit = 10s);
    // Reads until the peer closes; false when it did not within the limit.
    bool ReadToEof(std::chrono::milliseconds limit = 10s);
    // Waits for more bytes; false when the peer has closed or nothing came within the limit.
    bool ReadMore(std::chrono::milliseconds limit = 10s);
    // Reads until one whole response is at the front of what was received, and takes it off;
    // none when it did not come within the limit. For requests on a kept-alive connection.
    std::optional<Response> ReadResponse(std::chrono::milliseconds limit = 10s);

    // What was received and not yet taken off.
    const std::string& Received() const { return buffer_; }
    void Consume(std::size_t n) { buffer_.erase(0, n); }
    // True once the peer has closed its side.
    bool Eof() const { return eof_; }
    void Close();

  private:
    bool readSome(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string buffer_;
    bool eof_ = false;
};

// A request's text: the request line, "Host: 127.0.0.1" unless headers has a Host line,
// "Connection: close", the header lines as given ("Name: value"), a JSON content type and the
// length of the body, then the body.
std::string RequestText(std::string_view method, std::string_view target,
                        std::string_view body = "", const std::vector<std::string>& headers = {});

// Sends the request text on a new connection and reads its response. Throws std::runtime_error
// when nothing accepts the connection or no whole response came within the limit.
Response Exchange(int port, std::string_view request, std::chrono::milliseconds limit = 10s);

// Exchange(port, RequestText(...)).
Response Request(int port, std::string_view method, std::string_view target,
                 std::string_view body = "", const std::vector<std::string>& headers = {},
                 std::chrono::milliseconds limit = 10s);
// The same for an address of the form http://host:port/target, host a literal address.
Response RequestUrl(std::string_view method, std::string_view url, std::string_view body = "",
                    const std::vector<std::string>& headers = {},
                    std::chrono::milliseconds limit = 10s);

// A JSON POST, its Host header naming host.
Response Post(int port, std::string_view path, std::string_view body,
              std::string_view host = "127.0.0.1");

// An event stream: GET target, its chunked body read incrementally as server-sent events.
class EventStream {
  public:
    // Throws std::runtime_error when nothing accepts the connection.
    EventStream(int port, const std::string& target);

    // Reads until the head is complete; empty when it did not come within the limit.
    std::string Head(std::chrono::milliseconds limit = 10s);

    struct Event {
        std::string name;
        std::string data;                          // the data lines joined by "\n"
        std::chrono::steady_clock::time_point at;  // when it was taken from the stream
    };
    // The next event; none when the stream ended or the limit passed.
    std::optional<Event> Next(std::chrono::milliseconds limit = 5s);
    // The next event that is not a "pong" (the keep-alive's, every second), within limit in all.
    std::optional<Event> NextNotPong(std::chrono::milliseconds limit = 10s);
    // For drivers that cannot go on without it: the next event but pongs, each within limit;
    // Until skips to the next one named name. Both throw std::runtime_error, with the stream so
    // far, when the stream stops first.
    Event NextOrThrow(std::chrono::milliseconds limit);
    Event Until(const std::string& name, std::chrono::milliseconds limit);

    // The body as decoded so far (events in their wire form).
    const std::string& RawBody() const { return body_; }
    // True once the body's last chunk came or the server closed the connection.
    bool Ended() const { return ended_; }
    // True once the body's last chunk came: the server ended the response whole, not by closing
    // the connection in the middle of it.
    bool EndedWhole() const { return lastChunk_; }
    void Close();

  private:
    bool fill(std::chrono::steady_clock::time_point deadline);

    std::optional<Connection> conn_;
    std::string head_;
    std::string body_;      // decoded body
    std::size_t used_ = 0;  // how much of body_ has been handed out as events
    bool headDone_ = false;
    bool ended_ = false;
    bool lastChunk_ = false;
};

}  // namespace support

// A raw-socket HTTP client for the server tests: exact bytes out, exact bytes in.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace whatsweb::testing {

using namespace std::chrono_literals;

class RawConn {
  public:
    // A colon in the address selects IPv6, since dotted IPv4 has none. The constructor returns
    // with an open connection or throws, which lets a test detect a missing IPv6 loopback or a
    // closed port.
    explicit RawConn(uint16_t port, const char* address = "127.0.0.1") {
        bool v6 = std::string_view(address).find(':') != std::string_view::npos;
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0)
            throw std::runtime_error("socket");
        int rc;
        if (v6) {
            sockaddr_in6 sa{};
            sa.sin6_family = AF_INET6;
            sa.sin6_port = htons(port);
            inet_pton(AF_INET6, address, &sa.sin6_addr);
            rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        } else {
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(port);
            inet_pton(AF_INET, address, &sa.sin_addr);
            rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        }
        if (rc != 0)
            throw std::runtime_error("connect");
    }
    ~RawConn() { Close(); }
    RawConn(const RawConn&) = delete;
    RawConn& operator=(const RawConn&) = delete;

    void Send(std::string_view bytes) {
        while (!bytes.empty()) {
            // send may take just part of the bytes, so the loop goes on with the rest.
            // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
            // would end the test process.
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0)
                throw std::runtime_error("send");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Reads what arrives until the received bytes contain needle, the peer closes or the limit
    // (a guard against a hang, not a speed check) runs out. Gives everything received so far.
    std::string ReadUntil(std::string_view needle, std::chrono::milliseconds limit = 10s) {
        // One absolute deadline for the whole call, so a peer that trickles bytes cannot extend
        // the limit with each read.
        auto deadline = std::chrono::steady_clock::now() + limit;
        // The search covers everything still in the buffer, so a needle that arrived earlier ends
        // the wait at once. Use Consume first to wait for a second occurrence.
        while (buffer_.find(needle) == std::string::npos && !eof_) {
            if (!readSome(deadline))
                break;
        }
        return buffer_;
    }

    // Reads until the peer closes the connection; false if it did not within the limit.
    bool ReadToEof(std::chrono::milliseconds limit = 10s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!eof_) {
            if (!readSome(deadline))
                return false;
        }
        return true;
    }

    // Waits for more bytes; false when the peer has closed or nothing came within the limit.
    bool ReadMore(std::chrono::milliseconds limit = 10s) {
        if (eof_)
            return false;
        std::size_t before = buffer_.size();
        // The result is ignored on purpose: readSome also reports true when the peer closes, so
        // growth of the buffer is what tells that bytes came.
        readSome(std::chrono::steady_clock::now() + limit);
        return buffer_.size() > before;
    }

    const std::string& Received() const { return buffer_; }
    // Drops n bytes from the front, for instance the count ParseResponse reports in used, so that
    // the next response starts the buffer.
    void Consume(std::size_t n) { buffer_.erase(0, n); }

    void Close() {
        if (fd_ >= 0)
            ::close(fd_);
        // The -1 makes a second Close do nothing, which matters because the destructor calls it
        // again after an explicit Close.
        fd_ = -1;
    }

  private:
    // One wait and one read. False means the deadline passed or poll failed; true means bytes were
    // added or eof_ was set, so callers must look at eof_ as well.
    bool readSome(std::chrono::steady_clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Less than a full millisecond is cut to zero and counts as expired. A negative count must
        // not reach poll, which would then wait without limit.
        if (left <= 0ms)
            return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // Zero is an orderly close and a negative value an error such as a reset; both end the
        // stream for the callers.
        if (n <= 0) {
            eof_ = true;
            return true;
        }
        buffer_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string buffer_;
    bool eof_ = false;
};

struct Response {
    int Status = 0;
    std::vector<std::pair<std::string, std::string>> Headers;  // in the order received
    std::string Body;                                          // de-chunked
    std::vector<std::string> Chunks;                           // when chunked

    // Names compare without regard to case and the first match wins; repeated headers can be seen
    // in Headers.
    std::optional<std::string> Header(std::string_view name) const {
        for (const auto& [n, v] : Headers) {
            if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) {
                return v;
            }
        }
        return std::nullopt;
    }
};

// Parses one response from the front of raw; none when it is not complete yet. On success *used
// is the number of bytes the response took.
inline std::optional<Response> ParseResponse(const std::string& raw, std::size_t* used = nullptr) {
    auto headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string::npos)
        return std::nullopt;
    Response res;
    std::string_view head(raw.data(), headEnd);
    auto lineEnd = head.find("\r\n");
    std::string_view status = head.substr(0, lineEnd);
    // In "HTTP/1.1 200 OK" the first nine characters are the version and a space, so the three at
    // offset 9 are the code.
    res.Status = std::stoi(std::string(status.substr(9, 3)));
    std::size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        auto end = head.find("\r\n", pos);
        // The head was cut before its final blank line, so the last header has no line end of its
        // own and runs to the end of the head.
        if (end == std::string_view::npos)
            end = head.size();
        std::string_view line = head.substr(pos, end - pos);
        auto colon = line.find(':');
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
        res.Headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        pos = end + 2;
    }
    std::size_t bodyStart = headEnd + 4;
    auto te = res.Header("Transfer-Encoding");
    if (te && *te == "chunked") {
        std::size_t p = bodyStart;
        for (;;) {
            auto sizeEnd = raw.find("\r\n", p);
            if (sizeEnd == std::string::npos)
                return std::nullopt;
            std::size_t size = std::stoul(raw.substr(p, sizeEnd - p), nullptr, 16);
            // Needs the chunk's data and the line end after it. For "5\r\nhello\r\n0\r\n\r\n" the
            // size line ends at 1, the data starts at 3 and the next chunk at 1 + 2 + 5 + 2 = 10.
            if (raw.size() < sizeEnd + 2 + size + 2)
                return std::nullopt;
            if (size == 0) {
                // The last chunk is taken as "0" and two line ends without trailers. In the
                // example above its size line ends at 11, so the body took 15 bytes.
                if (used)
                    *used = sizeEnd + 4;
                return res;
            }
            res.Chunks.push_back(raw.substr(sizeEnd + 2, size));
            res.Body += res.Chunks.back();
            p = sizeEnd + 2 + size + 2;
        }
    }
    // Without a Content-Length the body counts as empty, and bytes after the head stay unclaimed
    // for the next response.
    std::size_t length = 0;
    if (auto cl = res.Header("Content-Length"))
        length = std::stoul(*cl);
    if (raw.size() < bodyStart + length)
        return std::nullopt;
    res.Body = raw.substr(bodyStart, length);
    if (used)
        *used = bodyStart + length;
    return res;
}

// Sends one request and reads its whole response (the request should ask for "Connection: close"
// or the response carry a length).
inline Response Exchange(uint16_t port, const std::string& request) {
    RawConn conn(port);
    conn.Send(request);
    for (;;) {
        // The whole buffer is parsed again after each read, since the parser keeps no state
        // between calls; an empty buffer simply gives none.
        if (auto res = ParseResponse(conn.Received()))
            return *res;
        if (!conn.ReadMore())
            throw std::runtime_error("incomplete response: " + conn.Received());
    }
}

inline std::string Post(std::string_view path, std::string_view body,
                        std::string_view host = "127.0.0.1") {
    // Content-Length counts bytes, so text in UTF-8 is measured correctly. The host can be
    // replaced to test how the server treats other names.
    return std::string("POST ") + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + std::string(body);
}

}  // namespace whatsweb::testing

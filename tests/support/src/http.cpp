/*
 * Speaks plain HTTP/1.1 over blocking sockets for tests, with a deadline on reads. Connection
 * collects received bytes in one buffer, ParseResponse tries to cut a whole response from its
 * front, and what was used is then dropped, so a reader parses, reads more and parses again. The
 * request functions build on that with a new connection per call. EventStream keeps one connection
 * open and moves bytes in stages: from the connection's buffer through decodeChunks into body_,
 * and from there into events. Malformed lengths and failed connections throw, while an incomplete
 * answer is an empty result.
 */
#include "support/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <stdexcept>

#include "base/url.h"

namespace support {

namespace {

using Clock = std::chrono::steady_clock;

// The sizes are compared first because string views carry no terminator: strncasecmp then looks at
// exactly that many characters in both.
bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Takes a carriage return off the end but not the front. The result is a view into the caller's
// text and lives no longer than that.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// A hexadecimal chunk size, its extensions ignored; none when the line is no size.
std::optional<std::size_t> chunkSize(std::string_view line) {
    line = trimmed(line.substr(0, line.find(';')));
    std::size_t size = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
    // The number must fill the whole line: "1a;x=y" is cut to "1a" and gives 26, while "1g" stops
    // at the g and gives none. A value too large for size_t is refused through ec.
    if (ec != std::errc() || end != line.data() + line.size() || line.empty())
        return std::nullopt;
    return size;
}

// Decodes whole chunks from raw at pos, appending them to out and moving pos past each one taken;
// true once the last chunk (and the trailer section after it) came.
bool decodeChunks(std::string_view raw, std::size_t& pos, std::string& out,
                  std::vector<std::string>* chunks) {
    // pos moves only past whole chunks, so after a false the caller can come back with more bytes
    // and the same pos, and no chunk is appended twice.
    for (;;) {
        auto eol = raw.find("\r\n", pos);
        if (eol == std::string_view::npos)
            return false;
        auto size = chunkSize(raw.substr(pos, eol - pos));
        if (!size)
            throw std::runtime_error("bad chunk size line: " +
                                     std::string(raw.substr(pos, eol - pos)));
        if (*size == 0) {
            // Trailer fields, if any, up to an empty line.
            auto end = raw.find("\r\n\r\n", eol);
            // The search starts at the line end of the zero size itself, so "0\r\n\r\n" matches at
            // once with no trailer fields. Until the empty line is there, pos stays on the zero
            // line and the next call finds it again.
            if (end == std::string_view::npos)
                return false;
            pos = end + 4;
            return true;
        }
        // A chunk counts once its closing line break is in too. For "5\r\nhello\r\n" eol is 1, so
        // 1 + 2 + 5 + 2 = 10 bytes are needed and pos ends at 10.
        if (raw.size() < eol + 2 + *size + 2)
            return false;
        out.append(raw.substr(eol + 2, *size));
        if (chunks)
            chunks->emplace_back(raw.substr(eol + 2, *size));
        pos = eol + 2 + *size + 2;
    }
}

int remainingMs(Clock::time_point deadline) {
    // Rounded up, so that 0.4 ms left becomes a wait of 1 ms. Rounding down would report a
    // time-out before the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

std::optional<std::string> Response::Header(std::string_view name) const {
    for (const auto& [n, v] : Headers) {
        if (sameName(n, name))
            return v;
    }
    return std::nullopt;
}

// An empty result means "not complete yet", so callers read more and parse again from the start.
// closed says that no more bytes will come, which completes a body that has neither length nor
// chunks. used is written only when a response is returned.
std::optional<Response> ParseResponse(std::string_view raw, std::size_t* used, bool closed) {
    auto headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string_view::npos)
        return std::nullopt;
    Response res;
    res.Head = std::string(raw.substr(0, headEnd + 4));
    std::string_view head = raw.substr(0, headEnd);
    auto lineEnd = std::min(head.find("\r\n"), head.size());
    std::string_view statusLine = head.substr(0, lineEnd);
    // In "HTTP/1.1 200 OK" the code stands at offsets 9 to 11, hence the minimum of 12 characters.
    // Any other first line leaves Status at its initial value.
    if (statusLine.size() >= 12 && statusLine.starts_with("HTTP/1."))
        std::from_chars(statusLine.data() + 9, statusLine.data() + 12, res.Status);
    // With a status line and no headers, lineEnd is head.size(), so pos starts beyond the end and
    // the loop is skipped.
    for (std::size_t pos = lineEnd + 2; pos < head.size();) {
        auto end = std::min(head.find("\r\n", pos), head.size());
        std::string_view line = head.substr(pos, end - pos);
        if (auto colon = line.find(':'); colon != std::string_view::npos)
            res.Headers.emplace_back(std::string(line.substr(0, colon)),
                                     std::string(trimmed(line.substr(colon + 1))));
        pos = end + 2;
    }

    std::size_t bodyStart = headEnd + 4;
    auto te = res.Header("Transfer-Encoding");
    // Chunked coding is looked at before Content-Length, which is ignored when both are present.
    // The decoding starts afresh on each call because the body is collected in the local res.
    if (te && sameName(*te, "chunked")) {
        std::size_t pos = bodyStart;
        if (!decodeChunks(raw, pos, res.Body, &res.Chunks))
            return std::nullopt;
        if (used)
            *used = pos;
        return res;
    }
    std::size_t length = 0;
    if (auto cl = res.Header("Content-Length")) {
        auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), length);
        // Header values were trimmed above, so whatever follows the digits, as in "12abc", is an
        // error and not padding.
        if (ec != std::errc() || end != cl->data() + cl->size())
            throw std::runtime_error("bad Content-Length: " + *cl);
    } else if (!(res.Status / 100 == 1 || res.Status == 204 || res.Status == 304)) {
        // Neither length nor chunks: the body ends with the connection.
        if (!closed)
            return std::nullopt;
        length = raw.size() - bodyStart;
    }
    if (raw.size() < bodyStart + length)
        return std::nullopt;
    res.Body = std::string(raw.substr(bodyStart, length));
    // Bytes after the body are left uncounted, so a following response on the same connection
    // stays in the caller's buffer.
    if (used)
        *used = bodyStart + length;
    return res;
}

Connection::Connection(int port, const std::string& address) {
    // A colon marks an IPv6 address. Both forms must be numeric, since inet_pton resolves no
    // names: "localhost" leaves rc at -1 and ends in the same exception as a refused connection.
    bool v6 = address.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        throw std::runtime_error("socket");
    int rc = -1;
    if (v6) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET6, address.c_str(), &sa.sin6_addr) == 1)
            rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } else {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) == 1)
            rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    if (rc != 0) {
        // A constructor that throws gets no destructor call, so the descriptor has to be closed
        // here.
        Close();
        throw std::runtime_error("cannot connect to " + address + " port " + std::to_string(port));
    }
}

Connection::~Connection() {
    Close();
}

Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)), eof_(other.eof_) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    // Without this test a self-assignment would close the very descriptor it is about to keep.
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
        buffer_ = std::move(other.buffer_);
        eof_ = other.eof_;
    }
    return *this;
}

void Connection::Close() {
    if (fd_ >= 0)
        ::close(fd_);
    // The -1 makes a second Close harmless, and the destructor after an explicit Close does
    // nothing. Otherwise the number could by then belong to another open file.
    fd_ = -1;
}

void Connection::Send(std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
        // turns a write to a closed peer into an error return; a SIGPIPE would by default end the
        // whole test process.
        ssize_t n = fd_ < 0 ? -1 : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            throw std::runtime_error("send failed");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Waits for bytes until the deadline; false on time-out. The end of the stream (or a broken
// connection) sets eof_ and counts as something read.
bool Connection::readSome(Clock::time_point deadline) {
    if (fd_ < 0) {
        // A closed connection reports the end of the stream, so that the loops waiting on eof_
        // stop instead of running to their deadline.
        eof_ = true;
        return true;
    }
    const int left = remainingMs(deadline);
    if (left <= 0)
        return false;
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, left);
    if (ready == 0)
        return false;
    char buf[65536];
    ssize_t n = ready < 0 ? -1 : ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
        eof_ = true;
        return true;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
}

// Returns the buffer in every case, also after a time-out or the end of the stream, so the caller
// must look for needle itself. The reference is to the live buffer, which later reads change.
const std::string& Connection::ReadUntil(std::string_view needle, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (buffer_.find(needle) == std::string::npos && !eof_) {
        if (!readSome(deadline))
            break;
    }
    return buffer_;
}

bool Connection::ReadToEof(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (!eof_) {
        if (!readSome(deadline))
            return false;
    }
    return true;
}

// Makes at most one read. False covers both a time-out and the end of the stream;
// EventStream::fill asks Eof() to tell them apart.
bool Connection::ReadMore(std::chrono::milliseconds limit) {
    if (eof_)
        return false;
    std::size_t before = buffer_.size();
    readSome(Clock::now() + limit);
    return buffer_.size() > before;
}

std::optional<Response> Connection::ReadResponse(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
        std::size_t used = 0;
        // Parsing comes before reading, so a response already in the buffer is returned without a
        // wait. When readSome sets eof_, the loop comes round once more and a body that ends with
        // the connection is then complete.
        if (auto res = ParseResponse(buffer_, &used, eof_)) {
            Consume(used);
            return res;
        }
        if (eof_ || !readSome(deadline))
            return std::nullopt;
    }
}

std::string RequestText(std::string_view method, std::string_view target, std::string_view body,
                        const std::vector<std::string>& headers) {
    std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    bool host = false;
    // Only the part before the colon is compared, so "host: a.example" counts as a Host header and
    // the default one is left out.
    for (const auto& h : headers)
        host = host || sameName(std::string_view(h).substr(0, h.find(':')), "Host");
    if (!host)
        text += "Host: 127.0.0.1\r\n";
    text += "Connection: close\r\n";
    for (const auto& h : headers)
        text += h + "\r\n";
    text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n";
    text += body;
    return text;
}

Response Exchange(int port, std::string_view request, std::chrono::milliseconds limit) {
    Connection conn(port);
    conn.Send(request);
    if (auto res = conn.ReadResponse(limit))
        return *res;
    throw std::runtime_error("no whole response within " + std::to_string(limit.count()) +
                             " ms: \"" + conn.Received() + "\"");
}

Response Request(int port, std::string_view method, std::string_view target, std::string_view body,
                 const std::vector<std::string>& headers, std::chrono::milliseconds limit) {
    return Exchange(port, RequestText(method, target, body, headers), limit);
}

Response RequestUrl(std::string_view method, std::string_view url, std::string_view body,
                    const std::vector<std::string>& headers, std::chrono::milliseconds limit) {
    const auto parsed = base::ParseUrl(url);
    if (!parsed || parsed->Scheme != "http")
        throw std::runtime_error("not an http address: " + std::string(url));
    const base::Authority& authority = parsed->Authority;
    Connection conn(authority.Port.value_or(80), authority.Host);
    std::vector<std::string> all = headers;
    all.push_back("Host: " + std::string(base::SplitUrl(url)->Authority));
    conn.Send(RequestText(method, parsed->Target(), body, all));
    if (auto res = conn.ReadResponse(limit))
        return *res;
    throw std::runtime_error("no whole response from " + std::string(url) + ": \"" +
                             conn.Received() + "\"");
}

Response Post(int port, std::string_view path, std::string_view body, std::string_view host) {
    return Request(port, "POST", path, body, {"Host: " + std::string(host)});
}

EventStream::EventStream(int port, const std::string& target) {
    conn_.emplace(port);
    conn_->Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// Events already decoded into body_ can still be taken with Next afterwards; only reading stops.
void EventStream::Close() {
    conn_.reset();
}

// Reads once more and decodes what came; false when nothing came (time-out or end).
bool EventStream::fill(Clock::time_point deadline) {
    if (!conn_ || ended_)
        return false;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
        return false;
    if (!conn_->ReadMore(left)) {
        if (conn_->Eof())
            ended_ = true;  // closed by the server
        return false;
    }
    if (!headDone_) {
        auto end = conn_->Received().find("\r\n\r\n");
        // Something came, though not yet the whole head. True keeps the callers' loops reading.
        if (end == std::string::npos)
            return true;
        head_ = conn_->Received().substr(0, end + 4);
        conn_->Consume(end + 4);
        headDone_ = true;
    }
    std::size_t pos = 0;
    if (decodeChunks(conn_->Received(), pos, body_, nullptr)) {
        ended_ = true;
        lastChunk_ = true;
    }
    // Only whole chunks leave the connection's buffer. The start of a cut-off chunk waits there
    // for the next fill.
    conn_->Consume(pos);
    return true;
}

std::string EventStream::Head(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (!headDone_ && fill(deadline)) {
    }
    return head_;
}

EventStream::Event EventStream::NextOrThrow(std::chrono::milliseconds limit) {
    auto ev = NextNotPong(limit);
    if (!ev)
        throw std::runtime_error("the stream stopped: " + body_);
    return *ev;
}

// The limit starts again for each event, so the whole call may take longer. Events with other
// names are dropped, and "pong" cannot be waited for here because NextNotPong skips it.
EventStream::Event EventStream::Until(const std::string& name, std::chrono::milliseconds limit) {
    for (;;) {
        auto ev = NextOrThrow(limit);
        if (ev.name == name)
            return ev;
    }
}

std::optional<EventStream::Event> EventStream::NextNotPong(std::chrono::milliseconds limit) {
    // One deadline covers all skipped pongs, so a server that sends them steadily cannot stretch
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds(0))
            return std::nullopt;
        auto ev = Next(left);
        if (!ev || ev->name != "pong")
            return ev;
    }
}

std::optional<EventStream::Event> EventStream::Next(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
        // Looks in body_ before reading, so an event that is already there is returned even with a
        // zero limit or after the stream ended. An event without its closing empty line is not
        // returned.
        auto end = body_.find("\n\n", used_);
        if (end != std::string::npos) {
            std::string_view text = std::string_view(body_).substr(used_, end - used_);
            used_ = end + 2;
            // The time is that of taking the event out of body_, not of its bytes arriving.
            Event ev{"", "", Clock::now()};
            bool first = true;
            for (std::size_t pos = 0; pos <= text.size();) {
                auto eol = std::min(text.find('\n', pos), text.size());
                std::string_view line = text.substr(pos, eol - pos);
                if (line.starts_with("event:")) {
                    ev.name = line.substr(6);
                } else if (line.starts_with("data:")) {
                    // Several data lines are joined by line breaks: "data:a" and "data:b" give
                    // "a\nb". Nothing after the colon is trimmed, and lines with other fields are
                    // passed over.
                    ev.data += (first ? "" : "\n") + std::string(line.substr(5));
                    first = false;
                }
                pos = eol + 1;
            }
            return ev;
        }
        if (!fill(deadline))
            return std::nullopt;
    }
}

}  // namespace support

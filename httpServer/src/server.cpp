// The Beast side of the server: listeners, the accept loop and the per-connection request loop.
// Beast stays in this file; everything above it speaks in Context.
#include "httpServer/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "base/threadName.h"
#include "base/threadSafety.h"
#include "closeWatch.h"
#include "posix.h"
#include "timedStream.h"

namespace httpServer {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// How long Stop waits for connection threads to end after their sockets were shut down.
constexpr std::chrono::seconds kStopWait{10};

void printErr(const std::string& text) {
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

struct Route {
    std::string Method;
    std::string Path;
    Handler Run;
    std::size_t BodyLimit;
};

// The open connections of a server, for its bound and for Stop. A connection waits while it has
// not sent a whole request head, counted from its opening or from the end of its last response;
// at the bound the one that has waited longest is shut down to make room for the new one, so that
// half-sent heads and idle kept-alive connections cannot lock the front end out. One that sent a
// whole head is in a request until its response is out and is never closed for another.
//
// Not guarded itself: the server's state holds it GUARDED_BY its mutex, so every call is made
// under that one (clang checks it). Shutting a socket down from the accept thread is safe because
// a connection leaves the table before its socket is closed, so a descriptor in the table is never
// one that was reused.
class ConnectionTable {
  public:
    // max: the connections served at once.
    void Bound(std::size_t max) { max_ = max; }
    std::size_t Max() const { return max_; }

    struct Opened {
        uint64_t id;
        bool madeRoom;  // another connection was shut down for it
    };

    // Takes a new connection on fd, waiting for its first head. At the bound the connection that
    // has waited longest is shut down to make room; none when every one is in a request.
    std::optional<Opened> Open(int fd) {
        const bool atBound = entries_.size() - closing_ >= max_;
        if (atBound && !closeLongestWaiting())
            return std::nullopt;
        const uint64_t id = nextId_++;
        entries_[id] = Entry{.fd = fd, .waitingSince = std::nullopt, .closing = false};
        Wait(id);
        return Opened{id, atBound};
    }

    // The connection waits for its next head; it keeps its place when it already waits.
    void Wait(uint64_t id) {
        auto found = entries_.find(id);
        if (found == entries_.end() || found->second.closing || found->second.waitingSince)
            return;
        found->second.waitingSince = nextSince_++;
        waiting_.emplace(*found->second.waitingSince, id);
    }

    // The connection's head has come: it is in a request now. False when it was shut down to
    // make room meanwhile; the request is then dropped with the connection.
    bool Claim(uint64_t id) {
        auto found = entries_.find(id);
        if (found == entries_.end() || found->second.closing)
            return false;
        if (found->second.waitingSince)
            waiting_.erase(*found->second.waitingSince);
        found->second.waitingSince.reset();
        return true;
    }

    // The connection has ended or its socket was taken over: it no longer counts.
    void Forget(uint64_t id) {
        auto found = entries_.find(id);
        if (found == entries_.end())
            return;
        if (found->second.closing)
            --closing_;
        if (found->second.waitingSince)
            waiting_.erase(*found->second.waitingSince);
        entries_.erase(found);
    }

    bool Empty() const { return entries_.empty(); }
    std::size_t Size() const { return entries_.size(); }

    // Shuts down every connection that waits for a request head, as if to make room for each:
    // their requests, should one come now, are dropped with them.
    void CloseWaiting() {
        for (const auto& [since, id] : waiting_) {
            Entry& entry = entries_.at(id);
            entry.waitingSince.reset();
            entry.closing = true;
            ++closing_;
            ::shutdown(entry.fd, SHUT_RDWR);
        }
        waiting_.clear();
    }

    // Shuts every connection down: a blocking read or write on it ends at once.
    void ShutDownAll() const {
        for (const auto& [id, entry] : entries_)
            ::shutdown(entry.fd, SHUT_RDWR);
    }

  private:
    struct Entry {
        int fd;
        // Its place among the waiting ones; none while it is in a request.
        std::optional<uint64_t> waitingSince;
        // Shut down to make room; its thread has not ended yet.
        bool closing = false;
    };

    // Connections shut down to make room end as soon as their threads run, and no longer count
    // against the bound; a few may linger beyond it, no more, so that threads and descriptors
    // stay bounded even when a flood outruns their ends.
    std::size_t closingRoom() const { return std::max<std::size_t>(4, max_ / 16); }

    bool closeLongestWaiting() {
        if (waiting_.empty() || closing_ >= closingRoom())
            return false;
        const auto oldest = waiting_.begin();
        Entry& entry = entries_.at(oldest->second);
        waiting_.erase(oldest);
        entry.waitingSince.reset();
        entry.closing = true;
        ++closing_;
        ::shutdown(entry.fd, SHUT_RDWR);
        return true;
    }

    std::map<uint64_t, Entry> entries_;
    // The waiting connections' ids by the order they began to wait, longest first.
    std::map<uint64_t, uint64_t> waiting_;
    uint64_t nextId_ = 0;
    uint64_t nextSince_ = 0;
    std::size_t closing_ = 0;
    std::size_t max_ = 0;
};

}  // namespace

struct Server::State {
    Options options;
    std::vector<Middleware> middlewares;
    std::vector<Route> routes;

    net::io_context io;
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    uint16_t port = 0;
    int wakeRead = -1;
    int wakeWrite = -1;

    // Guards the fields below it but the close watch.
    base::Mutex mu;
    std::condition_variable changed;
    bool stopping GUARDED_BY(mu) = false;
    bool serving GUARDED_BY(mu) = false;
    // Bound to Options.MaxConnections, or fewer where the descriptor limit would run out first
    // (see Listen).
    ConnectionTable connections GUARDED_BY(mu);
    // When the accept thread last said what it does at the bound.
    std::chrono::steady_clock::time_point lastBoundLine GUARDED_BY(mu){};
    // Wakes stream handlers whose front end has gone away.
    detail::CloseWatch closeWatch;
    // The same callbacks by connection id, called once more when an orderly stop begins, so that
    // the streams end their bodies; wokeStreams once that was done.
    std::map<uint64_t, std::function<void()>> stopWatchers GUARDED_BY(mu);
    bool wokeStreams GUARDED_BY(mu) = false;

    ~State() {
        if (wakeRead >= 0)
            ::close(wakeRead);
        if (wakeWrite >= 0)
            ::close(wakeWrite);
    }
};

namespace {

// A streamed response straight onto the connection's socket.
class SocketStream final : public ResponseStream {
  public:
    SocketStream(Server::State& st, uint64_t id, tcp::socket& socket, unsigned version,
                 boost::beast::flat_buffer& buffer, std::function<void()> forget)
        : st_(st),
          id_(id),
          socket_(socket),
          timed_(socket),
          version_(version),
          buffer_(buffer),
          forget_(std::move(forget)) {
        timed_.Limit(st.options.Stall);
    }

    // The watch ends with the response, before the connection's socket is closed.
    ~SocketStream() override { unwatch(); }

    SocketStream(const SocketStream&) = delete;
    SocketStream& operator=(const SocketStream&) = delete;

    bool WatchPeerClosed(std::function<void()> onClosed) override {
        unwatch();
        watch_ = st_.closeWatch.Add(socket_.native_handle(), onClosed);
        if (watch_ == 0)
            return false;
        bool woken = false;
        {
            base::MutexLock lock(st_.mu);
            woken = st_.wokeStreams;
            st_.stopWatchers[id_] = onClosed;
        }
        if (woken)
            onClosed();
        return true;
    }

    bool ServerStopping() override {
        base::MutexLock lock(st_.mu);
        return st_.stopping;
    }

    std::optional<TakenSocket> TakeOver() override {
        unwatch();
        error_code ec;
        socket_.non_blocking(false, ec);
        int fd = socket_.release(ec);
        if (ec || fd < 0)
            return std::nullopt;
        forget_();
        TakenSocket taken;
        taken.Fd = fd;
        auto data = buffer_.data();
        taken.Buffered.assign(static_cast<const char*>(data.data()), data.size());
        buffer_.consume(buffer_.size());
        takenOver_ = true;
        return taken;
    }

    bool TakenOver() const { return takenOver_; }

    bool WriteHead(int status, const Headers& headers) override {
        http::response<http::empty_body> res{static_cast<http::status>(status), version_};
        for (const auto& h : headers)
            res.insert(h.Name, h.Value);
        // HTTP/1.0 has no chunked encoding: the body then ends when the connection closes.
        if (version_ >= 11) {
            res.chunked(true);
        } else {
            res.keep_alive(false);
            closeAfter_ = true;
        }
        http::response_serializer<http::empty_body> sr{res};
        error_code ec;
        http::write_header(timed_, sr, ec);
        return written(ec);
    }

    bool WriteChunk(std::string_view data) override {
        std::string bytes;
        appendChunk(bytes, data);
        return sendWithin(bytes);
    }

    bool WriteChunks(const std::vector<std::string>& chunks) override {
        std::string bytes;
        std::size_t size = 0;
        for (const auto& chunk : chunks)
            size += chunk.size() + kChunkFrame;
        bytes.reserve(size);
        for (const auto& chunk : chunks)
            appendChunk(bytes, chunk);
        return sendWithin(bytes);
    }

    bool Finish() override {
        if (version_ < 11)
            return true;
        return sendWithin("0\r\n\r\n");
    }

    bool PeerClosed() override { return posix::PeerClosed(socket_.native_handle()); }

    bool CloseAfter() const { return closeAfter_; }

  private:
    // The size line and the line end around a chunk's data.
    static constexpr std::size_t kChunkFrame = 24;

    // data as one chunk of the body; HTTP/1.0 has no chunks, its body is the data itself.
    void appendChunk(std::string& bytes, std::string_view data) const {
        if (version_ < 11) {
            bytes.append(data);
            return;
        }
        char size[kChunkFrame];
        const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        bytes.reserve(bytes.size() + static_cast<std::size_t>(n) + data.size() + 2);
        bytes.append(size, static_cast<std::size_t>(n)).append(data).append("\r\n");
    }

    // Writes all of bytes within the stall limit: a front end that stopped reading must not hold
    // this thread, and the session behind it, for ever. The connection is shut down then, so the
    // stream's handler sees it gone.
    bool sendWithin(std::string_view bytes) {
        error_code ec;
        net::write(timed_, net::buffer(bytes.data(), bytes.size()), ec);
        return written(ec);
    }

    bool written(const error_code& ec) {
        if (ec == net::error::timed_out) {
            error_code ignored;
            socket_.shutdown(tcp::socket::shutdown_both, ignored);
        }
        return !ec;
    }

    void unwatch() {
        if (watch_ == 0)
            return;
        st_.closeWatch.Remove(watch_);
        watch_ = 0;
        base::MutexLock lock(st_.mu);
        st_.stopWatchers.erase(id_);
    }

    Server::State& st_;
    uint64_t id_;
    tcp::socket& socket_;
    detail::TimedStream timed_;
    unsigned version_;
    boost::beast::flat_buffer& buffer_;
    uint64_t watch_ = 0;
    std::function<void()> forget_;
    bool closeAfter_ = false;
    bool takenOver_ = false;
};

const Handler& notFound() {
    static const Handler handler = [](Context& ctx) { ctx.String(404, "404 page not found"); };
    return handler;
}

// The route of that method and exact path; none when there is no such route.
const Route* findRoute(const Server::State& st, std::string_view method, std::string_view path) {
    for (const auto& route : st.routes) {
        if (route.Method == method && route.Path == path)
            return &route;
    }
    return nullptr;
}

// The largest body the route of a request takes; the server's limit for a request that matches no
// route. The path is matched as Context decodes it.
std::size_t bodyLimitOf(const Server::State& st, std::string_view method, std::string_view target) {
    const std::string_view originForm = OriginForm(target);
    const std::string_view rawPath = originForm.substr(0, originForm.find('?'));
    const std::string path = PercentDecode(rawPath, false).value_or(std::string(rawPath));
    const Route* route = findRoute(st, method, path);
    return route ? route->BodyLimit : st.options.BodyLimit;
}

void runChain(const Server::State& st, Context& ctx) {
    const Route* route = findRoute(st, ctx.Method(), ctx.Path());
    const Handler* handler = route ? &route->Run : &notFound();
    struct Chain {
        const std::vector<Middleware>& middlewares;
        const Handler& handler;
        Context& ctx;
        void run(std::size_t i) {
            if (i == middlewares.size()) {
                handler(ctx);
            } else {
                middlewares[i](ctx, [this, i] { run(i + 1); });
            }
        }
    } chain{st.middlewares, *handler, ctx};
    chain.run(0);
}

void writeSimple(detail::TimedStream& socket, http::status status, unsigned version) {
    http::response<http::string_body> res{status, version};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.keep_alive(false);
    res.body() = std::to_string(static_cast<unsigned>(status)) + " " +
                 std::string(http::obsolete_reason(status));
    res.prepare_payload();
    error_code ec;
    http::write(socket, res, ec);
}

// Writes the buffered response of ctx, whose body it takes (an answer may be megabytes long: it is
// not copied). True when the connection can take another request.
bool writeBuffered(detail::TimedStream& socket, Context& ctx, bool keepAlive, bool headOnly,
                   unsigned version) {
    http::response<http::string_body> res{static_cast<http::status>(ctx.Status()), version};
    for (const auto& h : ctx.ResponseHeaders())
        res.insert(h.Name, h.Value);
    res.body() = ctx.TakeResponseBody();
    res.prepare_payload();
    // Said either way: an HTTP/1.0 client that asked to keep the connection must hear that it may.
    res.keep_alive(keepAlive);
    error_code ec;
    if (headOnly) {
        http::response_serializer<http::string_body> sr{res};
        http::write_header(socket, sr, ec);
    } else {
        http::write(socket, res, ec);
    }
    return !ec && keepAlive;
}

std::string clientIP(tcp::socket& socket) {
    error_code ec;
    auto endpoint = socket.remote_endpoint(ec);
    if (ec)
        return "";
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).to_string();
    }
    return address.to_string();
}

// Reads the next request of a connection: its head, then, within its route's limit, its body.
// None when the connection is to end: the peer closed it, or the request was refused with the
// answer already written (400 for one that does not parse, 413 for a body over the limit), or it
// was shut down to make room for another before its head was whole.
std::optional<http::request<detail::TextBody>> readRequest(Server::State& st,
                                                           detail::TimedStream& socket,
                                                           boost::beast::flat_buffer& buffer,
                                                           uint64_t id) {
    http::request_parser<detail::TextBody> parser;
    // The limit depends on the route, which the head names: set once the head is read.
    parser.body_limit(boost::none);
    error_code ec;
    socket.Limit(st.options.HeaderTimeout,
                 detail::TimedStream::Clock::now() + st.options.HeaderTimeout);
    http::read_header(socket, buffer, parser, ec);
    if (ec) {
        if (ec != http::error::end_of_stream && ec != net::error::eof &&
            ec != net::error::connection_reset && ec != net::error::shut_down &&
            ec != net::error::timed_out && buffer.size() > 0) {
            writeSimple(socket, http::status::bad_request, 11);
        }
        return std::nullopt;
    }
    // From here on the connection is in a request: its body has the stall limit and the route's
    // size limit of its own, and a request that has begun is not dropped for another one.
    {
        base::MutexLock lock(st.mu);
        if (!st.connections.Claim(id))
            return std::nullopt;
    }
    socket.Limit(st.options.Stall);
    const auto& head = parser.get();
    // A body over the limit is refused before any of it is read, whether its length is declared
    // or it comes in chunks.
    const std::size_t bodyLimit = bodyLimitOf(st, head.method_string(), head.target());
    if (parser.content_length() && *parser.content_length() > bodyLimit) {
        writeSimple(socket, http::status::payload_too_large, 11);
        return std::nullopt;
    }
    parser.body_limit(bodyLimit);
    if (boost::beast::iequals(head[http::field::expect], "100-continue")) {
        static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        net::write(socket, net::buffer(kContinue, sizeof kContinue - 1), ec);
        if (ec)
            return std::nullopt;
    }
    if (!parser.is_done())
        http::read(socket, buffer, parser, ec);
    if (ec) {
        if (ec == http::error::body_limit) {
            writeSimple(socket, http::status::payload_too_large, 11);
        } else if (ec != http::error::end_of_stream && ec != net::error::eof &&
                   ec != net::error::timed_out) {
            writeSimple(socket, http::status::bad_request, 11);
        }
        return std::nullopt;
    }
    return parser.release();
}

// The request as the handlers see it.
Request toRequest(http::request<detail::TextBody>& req, const std::string& ip) {
    Request request;
    request.Method = std::string(req.method_string());
    request.Target = std::string(req.target());
    for (const auto& f : req)
        request.Headers.push_back({std::string(f.name_string()), std::string(f.value())});
    request.Body = std::move(req.body());
    request.ClientIP = ip;
    return request;
}

// Serves the requests of one connection, one after another, until it closes.
void serveConnection(Server::State& st, tcp::socket& socket, uint64_t id) {
    boost::beast::flat_buffer buffer;
    const std::string ip = clientIP(socket);
    // Events go out one small write each: without this, one that follows another waits for the
    // front end's delayed acknowledgement of the first (tens of milliseconds).
    error_code noDelay;
    socket.set_option(tcp::no_delay(true), noDelay);
    detail::TimedStream timed(socket);
    for (;;) {
        {
            base::MutexLock lock(st.mu);
            // Once the server stops, a connection ends after its request instead of waiting for
            // another one.
            if (st.stopping)
                return;
            st.connections.Wait(id);
        }
        auto req = readRequest(st, timed, buffer, id);
        if (!req)
            return;
        const unsigned version = req->version();
        const bool keepAlive = req->keep_alive();
        const bool headOnly = req->method() == http::verb::head;

        SocketStream stream(st, id, socket, version, buffer, [&st, id] {
            base::MutexLock lock(st.mu);
            st.connections.Forget(id);
        });
        Context ctx(toRequest(*req, ip), &stream);
        runChain(st, ctx);
        if (stream.TakenOver())
            return;  // the socket is the handler's now

        if (ctx.Streaming()) {
            // A stream cut short by the recovery layer gets no chunked end, so that the client
            // cannot take the truncated body for a complete one.
            if (ctx.ShouldClose() || ctx.ClientGone())
                return;
            ctx.EndStream();
            if (!keepAlive || stream.CloseAfter() || ctx.ClientGone())
                return;
            continue;
        }
        timed.Limit(st.options.Stall);
        if (!writeBuffered(timed, ctx, keepAlive && !ctx.ShouldClose() && !stream.ServerStopping(),
                           headOnly, version))
            return;
    }
}

// Opens, binds and listens; the error code tells what failed.
std::unique_ptr<tcp::acceptor> openAcceptor(net::io_context& io, const net::ip::address& address,
                                            uint16_t port, error_code& ec) {
    auto acceptor = std::make_unique<tcp::acceptor>(io);
    tcp::endpoint endpoint(address, port);
    acceptor->open(endpoint.protocol(), ec);
    if (ec)
        return nullptr;
    acceptor->set_option(net::socket_base::reuse_address(true), ec);
    if (address.is_v6())
        acceptor->set_option(net::ip::v6_only(true), ec);
    ec.clear();
    acceptor->bind(endpoint, ec);
    if (ec)
        return nullptr;
    acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec)
        return nullptr;
    acceptor->non_blocking(true, ec);
    if (ec)
        return nullptr;
    return acceptor;
}

std::string listenError(const net::ip::address& address, uint16_t port, const error_code& ec) {
    std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return "listen tcp " + host + ":" + std::to_string(port) + ": " + ec.message();
}

bool noIPv6(const error_code& ec) {
    return ec == net::error::address_family_not_supported || ec.value() == EADDRNOTAVAIL ||
           ec.value() == EPROTONOSUPPORT;
}

// Says what the accept thread does at the bound, one line a second at most however many
// connections come.
void sayAtTheBound(Server::State& st, const std::string& what) REQUIRES(st.mu) {
    const auto now = std::chrono::steady_clock::now();
    if (now - st.lastBoundLine >= std::chrono::seconds(1)) {
        st.lastBoundLine = now;
        printErr("connections at the bound of " + std::to_string(st.connections.Max()) + ": " +
                 what);
    }
}

// Answers a connection over the bound with 503 and closes it, from the accept thread: one write
// that does not wait, so that a flood cannot hold the accept loop either.
void refuseBusy(Server::State& st, tcp::socket& socket) REQUIRES(st.mu) {
    static constexpr char kBusy[] =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: 23\r\nConnection: close\r\n\r\n503 Service Unavailable";
    [[maybe_unused]] auto sent = ::send(socket.native_handle(), kBusy, sizeof kBusy - 1,
                                        MSG_DONTWAIT | posix::kSendNoSignal);
    error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    sayAtTheBound(st, "every one is in a request, refusing with 503");
}

void startConnection(const std::shared_ptr<Server::State>& st, tcp::socket socket) {
    auto sock = std::make_shared<tcp::socket>(std::move(socket));
    uint64_t id;
    {
        base::MutexLock lock(st->mu);
        auto opened = st->connections.Open(sock->native_handle());
        if (!opened) {
            refuseBusy(*st, *sock);
            return;
        }
        if (opened->madeRoom)
            sayAtTheBound(*st, "closing the one that waited longest for a request");
        id = opened->id;
    }
    auto done = [st, sock, id] {
        error_code ec;
        {
            base::MutexLock lock(st->mu);
            st->connections.Forget(id);
        }
        sock->shutdown(tcp::socket::shutdown_both, ec);
        sock->close(ec);
        st->changed.notify_all();
    };
    try {
        std::thread([st, sock, done, id] {
            base::NameThisThread(st->options.ThreadName + "-conn");
            try {
                serveConnection(*st, *sock, id);
            } catch (const std::exception& e) {
                // Only the recovery layer's answer is missing here; the connection just closes.
                printErr(std::string("connection ended by an error: ") + e.what());
            }
            done();
        }).detach();
    } catch (const std::system_error& e) {
        printErr(std::string("cannot start a connection thread: ") + e.what());
        done();
    }
}

}  // namespace

Server::Server(Options options) : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    int fds[2];
    if (posix::MakeWakePipe(fds)) {
        state_->wakeRead = fds[0];
        state_->wakeWrite = fds[1];
    }
}

Server::~Server() {
    Stop();
}

void Server::Use(Middleware middleware) {
    state_->middlewares.push_back(std::move(middleware));
}

void Server::Handle(std::string method, std::string path, Handler handler, std::size_t bodyLimit) {
    if (bodyLimit == 0)
        bodyLimit = state_->options.BodyLimit;
    state_->routes.push_back({std::move(method), std::move(path), std::move(handler), bodyLimit});
}

bool Server::HasRoute(std::string_view method, std::string_view path) const {
    return findRoute(*state_, method, path) != nullptr;
}

uint16_t Server::Port() const {
    return state_->port;
}

namespace {

// Connections may take half of the process's descriptors: the rest stay for what the handlers open
// (store files, sockets of their own), and a server at its bound still has one to answer 503 with.
std::size_t connectionBudget(std::size_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return wanted;
    return std::clamp<std::size_t>(limit.rlim_cur / 2, 1, wanted);
}

}  // namespace

std::expected<void, std::string> Server::Listen() {
    auto& st = *state_;
    {
        base::MutexLock lock(st.mu);
        st.connections.Bound(connectionBudget(st.options.MaxConnections));
    }
    if (st.wakeRead < 0)
        return std::unexpected("cannot create the server's wake-up pipe");
    const uint16_t wanted = st.options.Port;
    error_code ec;
    if (!st.options.Listen.empty()) {
        auto address = net::ip::make_address(st.options.Listen, ec);
        if (ec)
            return std::unexpected("listen tcp " + st.options.Listen + ": " + ec.message());
        auto acceptor = openAcceptor(st.io, address, wanted, ec);
        if (!acceptor)
            return std::unexpected(listenError(address, wanted, ec));
        st.port = acceptor->local_endpoint().port();
        st.acceptors.push_back(std::move(acceptor));
        return {};
    }
    const auto v4 = net::ip::make_address("127.0.0.1");
    const auto v6 = net::ip::make_address("::1");
    // With port 0 the free port found on 127.0.0.1 may be taken on ::1; then try another one.
    for (int attempt = 0;; ++attempt) {
        auto first = openAcceptor(st.io, v4, wanted, ec);
        if (!first)
            return std::unexpected(listenError(v4, wanted, ec));
        const uint16_t port = first->local_endpoint().port();
        auto second = openAcceptor(st.io, v6, port, ec);
        if (!second && noIPv6(ec)) {
            printErr("IPv6 is not available (" + ec.message() +
                     "): listening on 127.0.0.1:" + std::to_string(port) + " only");
        } else if (!second) {
            if (wanted == 0 && ec == net::error::address_in_use && attempt < 10)
                continue;
            return std::unexpected(listenError(v6, port, ec));
        }
        st.port = port;
        st.acceptors.push_back(std::move(first));
        if (second)
            st.acceptors.push_back(std::move(second));
        return {};
    }
}

std::string Server::Serve() {
    auto st = state_;
    {
        base::MutexLock lock(st->mu);
        if (st->stopping)
            return "";
        st->serving = true;
    }
    std::string result;
    std::vector<pollfd> fds;
    for (const auto& a : st->acceptors)
        fds.push_back({a->native_handle(), POLLIN, 0});
    fds.push_back({st->wakeRead, POLLIN, 0});
    for (;;) {
        {
            base::MutexLock lock(st->mu);
            if (st->stopping)
                break;
        }
        for (auto& p : fds)
            p.revents = 0;
        int r = ::poll(fds.data(), fds.size(), -1);  // ends with a connection or with Stop
        if (r < 0) {
            if (errno == EINTR)
                continue;
            result = std::string("poll: ") + std::strerror(errno);
            break;
        }
        if (fds.back().revents != 0)
            continue;  // woken by Stop; the loop head sees it
        for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            error_code ec;
            tcp::socket socket(st->io);
            st->acceptors[i]->accept(socket, ec);
            if (ec == net::error::would_block || ec == net::error::try_again ||
                ec == net::error::connection_aborted || ec == net::error::interrupted) {
                continue;
            }
            if (ec) {
                // Out of descriptors or memory: say so and keep going; the peer will retry.
                printErr("accept: " + ec.message());
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            socket.non_blocking(false, ec);
            posix::NoSigPipe(socket.native_handle());
            startConnection(st, std::move(socket));
        }
    }
    {
        base::MutexLock lock(st->mu);
        for (auto& a : st->acceptors) {
            error_code ec;
            a->close(ec);
        }
        st->serving = false;
    }
    st->changed.notify_all();
    return result;
}

std::expected<void, std::string> Server::Start() {
    if (auto listened = Listen(); !listened)
        return listened;
    serveThread_ = std::jthread([this] {
        base::NameThisThread(state_->options.ThreadName + "-accept");
        auto error = Serve();
        if (!error.empty())
            printErr(error);
    });
    return {};
}

namespace {

// Serve ends and no connection waits for another request. An orderly stop also closes the
// connections that wait for one now and wakes the streams, which end their bodies.
void beginStop(Server::State& st, bool orderly) {
    std::vector<std::function<void()>> streams;
    {
        base::MutexLock lock(st.mu);
        if (st.stopping)
            return;
        st.stopping = true;
        if (orderly) {
            st.connections.CloseWaiting();
            st.wokeStreams = true;
            for (const auto& [id, wake] : st.stopWatchers)
                streams.push_back(wake);
        }
    }
    if (st.wakeWrite >= 0) {
        char c = 1;
        [[maybe_unused]] auto n = ::write(st.wakeWrite, &c, 1);
    }
    // Outside the lock: a stream's callback takes locks of its own.
    for (const auto& wake : streams)
        wake();
}

}  // namespace

void Server::RequestStop() {
    beginStop(*state_, true);
}

void Server::Stop(std::chrono::milliseconds grace) {
    auto& st = *state_;
    beginStop(st, grace.count() > 0);
    if (serveThread_.joinable())
        serveThread_.join();
    base::MutexLock lock(st.mu);
    st.changed.wait_for(lock.Native(), kStopWait, [&]() REQUIRES(st.mu) { return !st.serving; });
    if (grace.count() > 0)
        st.changed.wait_for(lock.Native(), grace,
                            [&]() REQUIRES(st.mu) { return st.connections.Empty(); });
    // Shutting a socket down ends a blocking read on it, so idle keep-alive connections finish
    // their request and end; streams are woken by the close watch.
    st.connections.ShutDownAll();
    const auto lastWait = grace.count() > 0 ? grace : std::chrono::milliseconds(kStopWait);
    if (!st.changed.wait_for(lock.Native(), lastWait,
                             [&]() REQUIRES(st.mu) { return st.connections.Empty(); })) {
        printErr(std::to_string(st.connections.Size()) +
                 " connection(s) still busy in a handler after the server stopped");
    }
    for (auto& a : st.acceptors) {
        error_code ec;
        a->close(ec);
    }
}

std::uint64_t RaiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    const rlim_t ceiling = posix::DescriptorCeiling(limit.rlim_max);
    if (limit.rlim_cur < ceiling) {
        rlimit raised = limit;
        raised.rlim_cur = ceiling;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur;
}

}  // namespace httpServer

/*
 * Carries one device's WebSocket connection: a coroutine reads frames and hands them to the peer,
 * while an outbox sends queued frames one at a time. The socket state has no lock, so whatever
 * touches it must run on the I/O context's thread; Send and Close post their work there and may be
 * called from elsewhere. Whichever side ends the connection, CloseNow shuts the socket, the read
 * loop stops, and the coroutine tells the peer last.
 */
#include "sandbox/network/session.h"

#include <deque>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "proto/wire.pb.h"
#include "sandbox/network/support.h"

namespace sandbox {

namespace wire = wa::wire;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// A frame waiting to be written; empty bytes stand for a close queued behind earlier frames.
struct Pending {
    std::string bytes;
    bool closeAfter = false;
    std::string reason;
};

}  // namespace

// writing is true from the start of a write until its handler has run, also across consecutive
// entries. closing is never reset, so a session serves one connection only.
struct Session::Socket {
    explicit Socket(tcp::socket s) : ws(std::move(s)) {}

    websocket::stream<beast::tcp_stream> ws;
    std::deque<Pending> outbox;
    bool writing = false;
    bool closing = false;
    std::unique_ptr<net::steady_timer> timer;

    static net::awaitable<void> run(std::shared_ptr<Session> self,
                                    http::request<http::string_body> req);
    static net::awaitable<void> readFrames(const std::shared_ptr<Session>& self,
                                           std::string& reason);
};

// Takes over fd in either case: it is closed here when the socket cannot adopt it, and the result
// is then null; otherwise the session's socket owns it.
std::shared_ptr<Session> Session::Adopt(net::io_context& io, int fd, SessionPeer& peer,
                                        std::chrono::milliseconds idleTimeout) {
    tcp::socket socket(io);
    beast::error_code ec;
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return nullptr;
    }
    return std::shared_ptr<Session>(
        new Session(io, std::make_unique<Socket>(std::move(socket)), peer, idleTimeout));
}

Session::Session(net::io_context& io, std::unique_ptr<Socket> socket, SessionPeer& peer,
                 std::chrono::milliseconds idleTimeout)
    : io_(io), socket_(std::move(socket)), peer_(peer), idleTimeout_(idleTimeout) {}

Session::~Session() = default;

// The HTTP server has already read the upgrade request, so it is built again here (11 means
// HTTP/1.1) for the handshake. The coroutine holds a shared pointer, which keeps the session alive
// until it ends.
void Session::Run(UpgradeRequest request) {
    http::request<http::string_body> req{http::verb::get, request.target, 11};
    // insert keeps repeated headers side by side, where set would leave only the last.
    for (const auto& [name, value] : request.headers)
        req.insert(name, value);
    net::co_spawn(io_, Socket::run(shared_from_this(), std::move(req)), net::detached);
}

net::awaitable<void> Session::Socket::run(std::shared_ptr<Session> self,
                                          http::request<http::string_body> req) {
    std::string reason = "peer closed";
    try {
        auto& ws = self->socket_->ws;
        websocket::stream_base::timeout t{};
        t.handshake_timeout = std::chrono::seconds(10);
        t.idle_timeout = self->idleTimeout_;
        // A peer that answers the pings counts as active, so a quiet device stays connected and
        // only one that no longer responds times out.
        t.keep_alive_pings = true;
        ws.set_option(t);
        ws.read_message_max(kMaxFrameBytes);
        // Given the request, Beast only writes the answer and does not wait for a request on the
        // socket.
        co_await ws.async_accept(req, net::use_awaitable);
        co_await readFrames(self, reason);
    } catch (const boost::system::system_error& e) {
        reason =
            e.code() == websocket::error::message_too_big ? "oversized frame" : e.code().message();
    } catch (const std::exception& e) {
        reason = e.what();
    }
    // Does nothing when the session was closed before, so the first reason is the one logged;
    // OnEnded is called either way.
    self->CloseNow(reason);
    self->peer_.OnEnded(self);
}

// Until a frame does not decode, the peer ends the connection or it closes.
net::awaitable<void> Session::Socket::readFrames(const std::shared_ptr<Session>& self,
                                                 std::string& reason) {
    beast::flat_buffer buffer;
    for (;;) {
        // async_read appends to the buffer, so without this the next frame would be parsed
        // together with the one before.
        buffer.clear();
        co_await self->socket_->ws.async_read(buffer, net::use_awaitable);
        wire::Frame f;
        if (!f.ParseFromArray(buffer.data().data(), static_cast<int>(buffer.size()))) {
            reason = "frame does not decode";
            co_return;
        }
        if (auto end = self->peer_.OnFrame(self, f)) {
            reason = std::move(*end);
            co_return;
        }
        // The peer may have closed the session while it handled the frame, without giving a reason
        // to end.
        if (self->socket_->closing)
            co_return;
    }
}

// The posted handler holds the session, so it outlives the caller's pointer until the frame is
// queued.
void Session::Send(std::string bytes, bool closeAfter, std::string reason) {
    net::post(io_, [self = shared_from_this(), bytes = std::move(bytes), closeAfter,
                    reason = std::move(reason)]() mutable {
        self->Enqueue(std::move(bytes), closeAfter, std::move(reason));
    });
}

void Session::Close(std::string reason) {
    net::post(io_,
              [self = shared_from_this(), reason = std::move(reason)] { self->CloseNow(reason); });
}

// Frames for a closing connection are dropped without notice. A write under way picks up the new
// entry when it completes; starting a second one here would break Beast's rule of one write at a
// time.
void Session::Enqueue(std::string bytes, bool closeAfter, std::string reason) {
    if (socket_->closing)
        return;
    socket_->outbox.push_back({std::move(bytes), closeAfter, std::move(reason)});
    if (!socket_->writing)
        writeNext();
}

void Session::SendFrame(const wire::Frame& f) {
    Enqueue(f.SerializeAsString());
}

// The close travels with the frame, so the device gets the refusal before the connection goes
// down.
void Session::Fail(int code, const std::string& reason) {
    wire::Frame f;
    f.mutable_failure()->set_code(code);
    f.mutable_failure()->set_reason(reason);
    Enqueue(f.SerializeAsString(), true, "login refused: " + reason);
}

// A closed connection's outbox is emptied as soon as no write is in flight.
void Session::writeNext() {
    auto& s = *socket_;
    if (s.outbox.empty() || s.closing) {
        s.writing = false;
        s.outbox.clear();
        return;
    }
    s.writing = true;
    if (s.outbox.front().bytes.empty()) {
        // Copied first, since clearing the outbox destroys the entry. Entries queued behind the
        // close are dropped.
        auto reason = s.outbox.front().reason;
        s.outbox.clear();
        s.writing = false;
        CloseNow(reason);
        return;
    }
    s.ws.binary(true);
    // The buffer only points at the entry's bytes, so the entry stays at the front until the
    // handler runs; appending to a deque does not move it.
    s.ws.async_write(net::buffer(s.outbox.front().bytes),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         auto& s = *self->socket_;
                         if (ec) {
                             s.writing = false;
                             s.outbox.clear();
                             return;
                         }
                         Pending done = std::move(s.outbox.front());
                         s.outbox.pop_front();
                         if (done.closeAfter) {
                             // Reset before CloseNow, so that it clears the entries still waiting.
                             s.writing = false;
                             self->CloseNow(done.reason);
                             return;
                         }
                         self->writeNext();
                     });
}

void Session::CloseNow(const std::string& reason) {
    auto& s = *socket_;
    if (s.closing)
        return;
    // Set before anything else, so that later calls return at once and Enqueue takes no more
    // frames.
    s.closing = true;
    logLine("connection " + (deviceJid.empty() ? std::string("(unpaired)") : deviceJid) +
            " closed: " + reason);
    if (s.timer)
        s.timer->cancel();
    if (!s.writing)
        s.outbox.clear();  // an entry being written stays until its write completes
    beast::error_code ec;
    // The TCP connection is shut without a WebSocket close frame. That fails the pending read,
    // which lets the coroutine finish; errors are ignored, as the peer may already be gone.
    beast::get_lowest_layer(s.ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(s.ws).socket().close(ec);
}

void Session::StartTimer(std::chrono::milliseconds delay, std::function<void()> fn) {
    if (!socket_->timer)
        socket_->timer = std::make_unique<net::steady_timer>(io_);
    // Setting a new expiry cancels the wait before it, whose handler then gets an error and skips
    // its fn. A session thus has one timer, and starting it again replaces the earlier one.
    socket_->timer->expires_after(delay);
    socket_->timer->async_wait([fn = std::move(fn)](beast::error_code ec) {
        if (!ec)
            fn();
    });
}

void Session::CancelTimer() {
    if (socket_->timer)
        socket_->timer->cancel();
}

}  // namespace sandbox

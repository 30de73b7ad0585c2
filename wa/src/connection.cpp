#include "connection.h"

#include <deque>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/url.h"
#include "proxyTunnel.h"

namespace wa::internal {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using net::awaitable;
using net::use_awaitable;

// The network sends no larger frame (wire.proto).
constexpr std::size_t kMaxFrame = 16 * 1024 * 1024;

// A frame waiting to be written, with its place in the client's write queue.
struct Outgoing {
    std::string bytes;
    WriteSlot slot;
};

}  // namespace

struct Connection::Impl {
    explicit Impl(net::any_io_executor ex) : ws(ex), flushTimer(ex) {}

    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
    std::deque<Outgoing> outbox;
    // True while an async_write is in flight. The stream allows one at a time, so Send starts a
    // write only when this is false.
    bool writing = false;
    // Set before shut, and neither goes back to false: closing refuses new frames, shut says the
    // socket is gone.
    bool closing = false;
    bool shut = false;
    // Bounds the writing of what is queued when the connection closes.
    net::steady_timer flushTimer;
    std::vector<std::function<void()>> afterShut;

    beast::tcp_stream& tcpStream() { return beast::get_lowest_layer(ws); }

    // TCP to the proxy when there is one, else to the server itself.
    awaitable<void> connectTcp(const WsTarget& target, const std::optional<ProxyAddress>& proxy) {
        tcp::resolver resolver(co_await net::this_coro::executor);
        // With a proxy, only the proxy's own name is resolved here; the target's name is handed to
        // OpenProxyTunnel.
        const std::string host = proxy ? proxy->Host : target.Host;
        const std::string port = proxy ? std::to_string(proxy->Port) : target.Port;
        auto endpoints = co_await resolver.async_resolve(host, port, use_awaitable);
        co_await tcpStream().async_connect(endpoints, use_awaitable);
        // Frames are small and often answer one another: no waiting for acknowledgements.
        beast::error_code ignored;
        tcpStream().socket().set_option(tcp::no_delay(true), ignored);
    }

    awaitable<void> handshake(const WsTarget& target, Limits limits) {
        websocket::stream_base::timeout t{};
        t.handshake_timeout = limits.Connect;
        t.idle_timeout = limits.Idle;
        t.keep_alive_pings = true;
        ws.set_option(t);
        ws.read_message_max(kMaxFrame);
        co_await ws.async_handshake(base::HostPort(target.Host, target.Port), target.Path,
                                    use_awaitable);
    }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here because unique_ptr can destroy Impl only where it is a complete type.
Connection::~Connection() = default;

awaitable<std::shared_ptr<Connection>> Connection::Open(const WsTarget& target,
                                                        const std::optional<ProxyAddress>& proxy,
                                                        Limits limits) {
    auto impl = std::make_unique<Impl>(co_await net::this_coro::executor);
    // One deadline for the TCP connect and the tunnel together: what the first uses up is missing
    // for the second.
    impl->tcpStream().expires_after(limits.Connect);
    co_await impl->connectTcp(target, proxy);
    if (proxy)
        co_await OpenProxyTunnel(impl->tcpStream(), *proxy, target.Host, target.Port);
    // From here on the WebSocket's own time limits apply.
    impl->tcpStream().expires_never();
    co_await impl->handshake(target, limits);
    co_return std::shared_ptr<Connection>(new Connection(std::move(impl)));
}

bool Connection::Send(std::string bytes, WriteSlot slot) {
    if (impl_->closing)
        return false;
    impl_->outbox.push_back({std::move(bytes), std::move(slot)});
    if (!impl_->writing)
        writeNext();
    return true;
}

void Connection::writeNext() {
    if (impl_->outbox.empty() || impl_->shut) {
        impl_->writing = false;
        if (impl_->closing)
            shut();
        return;
    }
    impl_->writing = true;
    impl_->ws.binary(true);
    // The write does not copy the bytes: they must stay in outbox.front() until it completes.
    // Frames that Send appends meanwhile leave that element where it is, as a deque does on
    // push_back.
    impl_->ws.async_write(net::buffer(impl_->outbox.front().bytes),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) {
                                  // The reader sees the broken connection and ends it.
                                  self->impl_->writing = false;
                                  // A Close that is flushing has nothing more to wait for, so it
                                  // ends now and not when its timer fires.
                                  if (self->impl_->closing)
                                      self->shut();
                                  return;
                              }
                              self->impl_->outbox.pop_front();
                              self->writeNext();
                          });
}

awaitable<std::expected<wire::Frame, ConnectionEnd>> Connection::Next() {
    // A failing stream is a passing fault: the end says to reconnect.
    ConnectionEnd end;
    try {
        // The read appends to the buffer, so the previous frame must go first.
        impl_->buffer.clear();
        co_await impl_->ws.async_read(impl_->buffer, use_awaitable);
        wire::Frame frame;
        // The size fits an int, since read_message_max has already refused anything above
        // kMaxFrame.
        if (frame.ParseFromArray(impl_->buffer.data().data(),
                                 static_cast<int>(impl_->buffer.size())))
            co_return frame;
        end.Reason = "frame does not decode";
    } catch (const boost::system::system_error& e) {
        end.Reason =
            e.code() == websocket::error::message_too_big ? "oversized frame" : e.code().message();
    } catch (const std::exception& e) {
        end.Reason = e.what();
    }
    co_return std::unexpected(std::move(end));
}

void Connection::Close(std::chrono::milliseconds flush, std::function<void()> then) {
    if (then)
        impl_->afterShut.push_back(std::move(then));
    if (impl_->shut) {
        shut();
        return;
    }
    if (impl_->closing)
        return;  // already flushing; then runs with the shutdown under way
    impl_->closing = true;
    if (!impl_->writing || flush.count() <= 0) {
        shut();
        return;
    }
    impl_->flushTimer.expires_after(flush);
    // When shut cancels the timer, the handler gets an error and does nothing.
    impl_->flushTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (!ec)
            self->shut();
    });
}

void Connection::shut() {
    if (!impl_->shut) {
        impl_->shut = true;
        impl_->flushTimer.cancel();
        beast::error_code ec;
        impl_->tcpStream().socket().shutdown(tcp::socket::shutdown_both, ec);
        impl_->tcpStream().close();
    }
    // Taken out before the calls, so that each callback runs once even if one of them calls Close
    // again.
    auto then = std::exchange(impl_->afterShut, {});
    for (auto& fn : then)
        fn();
}

bool Connection::Closing() const {
    return impl_->closing;
}

void Connection::Release() {
    // Set first, so that a callback run by shut can no longer queue a frame.
    impl_->closing = true;
    shut();
}

}  // namespace wa::internal

// A client's link to the network: its I/O thread, the connection of the moment, what the frames
// of that connection do, and the reconnection after a connection was lost.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/guarded.h"
#include "frameHandler.h"
#include "wa/client.h"
#include "wa/logger.h"

namespace wa {
class Device;
}

namespace wa::internal {

class Connection;
class EventDispatch;
class RequestTable;

// The pauses between reconnection attempts: the minimum first, doubled after each attempt up to
// the maximum, and the minimum again once a connection has logged in.
class Backoff {
  public:
    Backoff(std::chrono::milliseconds min, std::chrono::milliseconds max)
        : min_(min), max_(max), next_(min) {}
    std::chrono::milliseconds Next() {
        const auto pause = next_;
        next_ = std::min(next_ * 2, max_);
        return pause;
    }
    void Reset() { next_ = min_; }

  private:
    std::chrono::milliseconds min_, max_, next_;
};

// Runs the connections of one device on an io_context of its own thread. The events that frames
// bring go to events; answers go to requests, and requests fail when their connection is lost.
// A paired device whose connection was lost for a passing reason connects again after a pause,
// when automatic reconnection is on.
//
// The public members are safe from any thread, except Shutdown (see there); the private ones run
// on the I/O thread.
class Link {
  public:
    Link(std::shared_ptr<Device> device, std::shared_ptr<Logger> log, const ClientOptions& opts,
         EventDispatch& events, RequestTable& requests);
    // Shutdown.
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    bool Connected() const { return connected_; }
    bool LoggedIn() const { return loggedIn_; }
    void EnableAutoReconnect(bool on) { autoReconnect_ = on; }

    void SetProxy(ProxyAddress proxy) { proxy_.Set(std::move(proxy)); }
    std::optional<ProxyAddress> Proxy() const { return proxy_.Get(); }
    // The QR channel; null when none was asked for.
    std::shared_ptr<QRChannel> QR() const { return qr_.Get(); }
    // The QR channel, a new one when there is none or it was closed.
    std::shared_ptr<QRChannel> OpenQR();

    // Connects and sends the device's hello; waits until the connection is open or failed.
    std::expected<void, std::string> Connect();
    // Closes the connection, stops reconnecting and closes the QR channel; waits a few seconds
    // at most.
    void Disconnect();
    // Sends bytes as one frame on the connection of the moment; dropped when there is none.
    void Send(std::string bytes);

    // From now on the end of a connection was asked for: nothing reconnects.
    void Stop() { stopped_ = true; }
    // Closes the connection and ends the I/O thread (when called on it, lets it go). Nothing may
    // be called after it.
    void Shutdown();

  private:
    boost::asio::awaitable<void> connectOnce(std::shared_ptr<std::promise<std::string>> result);
    boost::asio::awaitable<std::shared_ptr<Connection>> dial();
    boost::asio::awaitable<void> serve(std::shared_ptr<Connection> c);
    std::optional<ConnectionEnd> apply(FrameOutcome out);
    void setLoggedIn(bool on);
    void feedQR(std::vector<QRChannelItem> items, bool close);
    void forget(const std::shared_ptr<Connection>& c);
    void afterLoss(const ConnectionEnd& end, bool wasLoggedIn);
    void scheduleReconnect();
    void closeConnection(const std::string& why);
    void sendNow(std::string bytes);
    void emit(Event event);

    std::shared_ptr<Device> device_;
    std::shared_ptr<Logger> log_;
    const ClientOptions opts_;
    EventDispatch& events_;
    RequestTable& requests_;
    FrameHandler frames_;

    std::atomic<bool> connected_{false};
    std::atomic<bool> loggedIn_{false};
    std::atomic<bool> autoReconnect_{false};
    std::atomic<bool> stopped_{false};
    base::Guarded<std::optional<ProxyAddress>> proxy_;
    base::Guarded<std::shared_ptr<QRChannel>> qr_;

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread ioThread_;

    // I/O thread only.
    std::shared_ptr<Connection> conn_;
    std::shared_ptr<boost::asio::steady_timer> reconnectTimer_;
    Backoff backoff_;
};

}  // namespace wa::internal

// A client's link to the network: its I/O thread, the connection of the moment, what the frames
// of that connection do, and the reconnection after a connection was lost.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "backoff.h"
#include "base/guarded.h"
#include "base/threadSafety.h"
#include "frameHandler.h"
#include "wa/client.h"
#include "wa/logger.h"
#include "writeBudget.h"

namespace wa {
class Device;
}

namespace wa::internal {

class Connection;
class EventDispatch;
class RequestTable;

// Whether the link is logged in, for the threads that wait for the login. Safe from any thread.
class LoginState {
  public:
    bool Get() const {
        base::MutexLock lock(mu_);
        return on_;
    }
    void Set(bool on) {
        {
            base::MutexLock lock(mu_);
            on_ = on;
        }
        cv_.notify_all();
    }
    // Waits until logged in, until Release, or until deadline; true when logged in. ended, when
    // given, is asked under the lock too: a wait for something that a Release ends for good
    // (stopped, say, when it is set before the Release) cannot miss the Release that came just
    // before it.
    bool WaitUntil(std::chrono::steady_clock::time_point deadline,
                   const std::function<bool()>& ended = {}) {
        base::MutexLock lock(mu_);
        const uint64_t release = releases_;
        cv_.wait_until(lock.Native(), deadline, [&]() REQUIRES(mu_) {
            return on_ || releases_ != release || (ended && ended());
        });
        return on_;
    }
    // Ends the waits of the moment (the link was disconnected).
    void Release() {
        {
            base::MutexLock lock(mu_);
            ++releases_;
        }
        cv_.notify_all();
    }

  private:
    mutable base::Mutex mu_;
    std::condition_variable cv_;
    bool on_ GUARDED_BY(mu_) = false;
    uint64_t releases_ GUARDED_BY(mu_) = 0;
};

// Runs the connections of one device on an io_context of its own thread. The events that frames
// bring go to events; answers go to requests, and requests fail when their connection is lost.
// A paired device whose connection was lost for a passing reason connects again after a pause,
// when automatic reconnection is on.
//
// Nothing is lost on the way to the handlers: a push is acknowledged to the network only once
// its handlers have returned, so that a push the client did not handle before a lost connection
// or its end comes again at the next login; so does one its handlers said they could not handle.
// The network holds each push until its own acknowledgement, so the pushes after one that stays
// unacknowledged are acknowledged as they are handled. The events that wait for the event thread
// are bounded: while they are too many, the I/O thread reads nothing from its connection.
//
// The public members are safe from any thread, except Shutdown (see there); the private ones run
// on the I/O thread, which the analysis knows as ioRole_: what runs there is posted to io_ and
// asserts the role first.
class Link {
  public:
    Link(std::shared_ptr<Device> device, std::shared_ptr<Logger> log, const ClientOptions& opts,
         EventDispatch& events, RequestTable& requests);
    // Shutdown.
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    bool Connected() const { return connected_; }
    bool LoggedIn() const { return login_.Get(); }
    void EnableAutoReconnect(bool on) { autoReconnect_ = on; }

    void SetProxy(ProxyAddress proxy) { proxy_.Set(std::move(proxy)); }
    std::optional<ProxyAddress> Proxy() const { return proxy_.Get(); }
    // The QR channel; null when none was asked for.
    std::shared_ptr<QRChannel> QR() const { return qr_.Get(); }
    // The QR channel, a new one when there is none or it was closed.
    std::shared_ptr<QRChannel> OpenQR();

    // Connects and sends the device's hello; waits until the connection is open or failed.
    std::expected<void, std::string> Connect();
    // Closes the connection after writing what is queued on it, stops reconnecting (a connection
    // being made meanwhile is dropped before it logs in) and closes the QR channel; waits a few
    // seconds at most.
    void Disconnect();

    // Waits until the link is logged in, at most until deadline or a Disconnect; true when it is.
    bool AwaitLogin(std::chrono::steady_clock::time_point deadline) {
        return login_.WaitUntil(deadline);
    }
    // Waits for the login of a connection that the link makes again by itself after a loss, at
    // most until deadline; true when logged in. Returns at once when nothing reconnects:
    // automatic reconnection is off, or the link was disconnected (also during the wait).
    bool AwaitReconnection(std::chrono::steady_clock::time_point deadline) {
        if (!autoReconnect_)
            return login_.Get();
        // Disconnect sets stopped_ before its Release.
        return login_.WaitUntil(deadline, [this] { return stopped_.load(); });
    }
    // A place in the write queue; none when none came free by deadline.
    std::optional<WriteSlot> ReserveWrite(std::chrono::steady_clock::time_point deadline) {
        return writes_.Acquire(deadline);
    }
    // Sends request id's frame in its reserved place. When its turn comes on the I/O thread and
    // the link is not logged in (any more), the frame is not sent and the request fails with
    // "not logged in": a request before the login would cost the connection.
    void SendRequest(uint64_t id, std::string bytes, WriteSlot slot);
    // The event that came with sequence number seq has been handled: the network hears it (now,
    // or when it delivers the event again). Called on the event thread; waits for room in the
    // write queue.
    void Acknowledge(uint64_t seq);
    // The event that came with sequence number seq was not handled: it stays unacknowledged, and
    // the copy that the network delivers at a later login goes to the handlers again. Called on
    // the event thread.
    void LeaveUnacknowledged(uint64_t seq);
    // The event queue has room again: the I/O thread reads on. Called on the event thread.
    void WakeReader();

    // From now on the end of a connection was asked for: nothing reconnects.
    void Stop() { stopped_ = true; }
    // Closes the connection (writing what is queued, for a moment at most) and ends the I/O
    // thread (when called on it, lets it go). Nothing may be called after it.
    void Shutdown();

  private:
    // A push that came with a sequence number and whose copy may still come: the network delivers
    // every push it holds unacknowledged again at each login, before the end of its offline
    // delivery.
    struct Unacknowledged {
        enum class State {
            Queued,        // on its way to the handlers
            Handled,       // handled, but the acknowledgement could not go out: sent for the copy
            Acknowledged,  // acknowledged on a later connection than it came on: the copy goes
        } state = State::Queued;
        uint64_t arrivedOn = 0;  // the connection that brought it (or its last copy)
    };

    boost::asio::awaitable<void> connectOnce(std::shared_ptr<std::promise<std::string>> result,
                                             uint64_t epoch);
    boost::asio::awaitable<std::shared_ptr<Connection>> dial(uint64_t epoch) REQUIRES(ioRole_);
    boost::asio::awaitable<void> serve(std::shared_ptr<Connection> c) REQUIRES(ioRole_);
    boost::asio::awaitable<ConnectionEnd> readFrames(const std::shared_ptr<Connection>& c)
        REQUIRES(ioRole_);
    boost::asio::awaitable<void> roomToRead(const std::shared_ptr<Connection>& c) REQUIRES(ioRole_);
    bool mayRead() const;
    std::optional<ConnectionEnd> apply(FrameOutcome out, std::size_t weight) REQUIRES(ioRole_);
    void setLoggedIn(bool on) REQUIRES(ioRole_);
    void nameThreads() REQUIRES(ioRole_);
    void storeContacts(AddressBook book, std::size_t weight);
    bool firstDelivery(uint64_t seq) REQUIRES(ioRole_);
    void acknowledged(uint64_t seq, std::optional<WriteSlot> slot) REQUIRES(ioRole_);
    void notHandled(uint64_t seq) REQUIRES(ioRole_);
    void offlineDeliveryDone() REQUIRES(ioRole_);
    void forgetOldest() REQUIRES(ioRole_);
    void feedQR(std::vector<QRChannelItem> items, bool close);
    void forget(const std::shared_ptr<Connection>& c) REQUIRES(ioRole_);
    void afterLoss(const ConnectionEnd& end, bool wasLoggedIn) REQUIRES(ioRole_);
    void scheduleReconnect() REQUIRES(ioRole_);
    void closeConnection(const std::string& why, std::function<void()> then = {}) REQUIRES(ioRole_);
    bool sendNow(std::string bytes, WriteSlot slot) REQUIRES(ioRole_);
    void reply(const wire::Frame& frame) REQUIRES(ioRole_);
    void emit(Event event, uint64_t seq = 0, std::size_t weight = 0);
    void waitOnIo(std::function<void(std::function<void()>)> step, std::chrono::milliseconds limit);

    std::shared_ptr<Device> device_;
    std::shared_ptr<Logger> log_;
    const ClientOptions opts_;
    EventDispatch& events_;
    RequestTable& requests_;
    FrameHandler frames_;

    std::atomic<bool> connected_{false};
    LoginState login_;
    std::atomic<bool> autoReconnect_{false};
    std::atomic<bool> stopped_{false};
    // Counts Connect, Disconnect and Shutdown: a connection being made for an earlier count is
    // dropped once it opens.
    std::atomic<uint64_t> epoch_{0};
    base::Guarded<std::optional<ProxyAddress>> proxy_;
    base::Guarded<std::shared_ptr<QRChannel>> qr_;
    // Before io_: the frames of connections that go with io_ hold slots of it.
    WriteBudget writes_;

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread ioThread_;

    // I/O thread only.
    base::ThreadRole ioRole_;
    std::shared_ptr<Connection> conn_ GUARDED_BY(ioRole_);
    std::shared_ptr<boost::asio::steady_timer> reconnectTimer_ GUARDED_BY(ioRole_);
    // The reader waits on it, never expiring, for room in the event queue; cancelled to wake it.
    boost::asio::steady_timer readerPause_ GUARDED_BY(ioRole_);
    Backoff backoff_ GUARDED_BY(ioRole_);
    // Counts the connections made, so that a push knows which one brought it.
    uint64_t connections_ GUARDED_BY(ioRole_) = 0;
    // The pushes handed to the event thread and not yet acknowledged, by sequence number: a copy
    // that the network delivers again meanwhile (after a reconnect) is not handled twice.
    std::map<uint64_t, Unacknowledged> unacknowledged_ GUARDED_BY(ioRole_);
    // The account the I/O and the event thread are named after; empty before pairing.
    std::string namedAccount_ GUARDED_BY(ioRole_);
};

}  // namespace wa::internal

#include "clientLink.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "connection.h"
#include "eventDispatch.h"
#include "requestTable.h"
#include "wa/store.h"

namespace wa {

namespace {

struct DeviceProps {
    std::string OS = "darwin";
    uint32_t Platform = 1;
};

base::Guarded<DeviceProps>& deviceProps() {
    static base::Guarded<DeviceProps> props;
    return props;
}

}  // namespace

void SetDeviceProps(std::string os, uint32_t platform) {
    deviceProps().Set({std::move(os), platform});
}

namespace internal {

namespace {

namespace net = boost::asio;
using net::awaitable;

// The first frame of a connection: a paired device logs in, a new one asks to pair.
wire::Frame helloOf(const Device& device) {
    wire::Frame frame;
    auto* h = frame.mutable_hello();
    const auto props = deviceProps().Get();
    h->set_os(props.OS);
    h->set_platform(props.Platform);
    h->set_generation(Generation());
    if (auto id = device.ID()) {
        h->mutable_login()->set_device_jid(id->String());
    } else {
        h->mutable_register_()->set_identity_public_key(device.IdentityPublicKey());
    }
    return frame;
}

}  // namespace

Link::Link(std::shared_ptr<Device> device, std::shared_ptr<Logger> log, const ClientOptions& opts,
           EventDispatch& events, RequestTable& requests)
    : device_(std::move(device)),
      log_(std::move(log)),
      opts_(opts),
      events_(events),
      requests_(requests),
      frames_(*device_, *log_),
      work_(net::make_work_guard(io_)),
      backoff_(opts.ReconnectMin, opts.ReconnectMax) {
    ioThread_ = std::thread([this] {
        for (;;) {
            try {
                io_.run();
                return;
            } catch (const std::exception& e) {
                log_->Errorf(std::string("I/O loop error: ") + e.what());
            }
        }
    });
}

Link::~Link() {
    Shutdown();
}

std::shared_ptr<QRChannel> Link::OpenQR() {
    return qr_.With([](std::shared_ptr<QRChannel>& qr) {
        if (!qr || qr->Closed())
            qr = std::make_shared<QRChannel>();
        return qr;
    });
}

std::expected<void, std::string> Link::Connect() {
    if (connected_)
        return std::unexpected("websocket is already connected");
    stopped_ = false;
    auto result = std::make_shared<std::promise<std::string>>();
    auto future = result->get_future();
    net::co_spawn(io_, connectOnce(result), net::detached);
    // The connection attempt has its own time limits; this bound only guards against a stalled
    // I/O thread.
    if (future.wait_for(opts_.RequestTimeout * 3 + std::chrono::seconds(1)) !=
        std::future_status::ready)
        return std::unexpected("connecting timed out");
    std::string error = future.get();
    if (!error.empty())
        return std::unexpected(error);
    return {};
}

void Link::Disconnect() {
    stopped_ = true;
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    net::post(io_, [this, done] {
        if (reconnectTimer_)
            reconnectTimer_->cancel();
        closeConnection("disconnect requested");
        done->set_value();
    });
    future.wait_for(std::chrono::seconds(3));
    if (auto qr = QR())
        qr->Close();
}

void Link::Send(std::string bytes) {
    net::post(io_, [this, bytes = std::move(bytes)]() mutable { sendNow(std::move(bytes)); });
}

void Link::Shutdown() {
    net::post(io_, [this] { closeConnection("client released"); });
    work_.reset();
    io_.stop();
    JoinOrDetach(ioThread_);
}

// ---- I/O thread ----

awaitable<void> Link::connectOnce(std::shared_ptr<std::promise<std::string>> result) {
    std::string error;
    std::shared_ptr<Connection> c;
    try {
        c = co_await dial();
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!error.empty()) {
        log_->Errorf("Failed to connect: " + error);
        if (result)
            result->set_value(error);
        else
            scheduleReconnect();
        co_return;
    }
    if (result)
        result->set_value("");
    co_await serve(c);
}

awaitable<std::shared_ptr<Connection>> Link::dial() {
    auto target = ParseWsURL(opts_.ServerURL);
    if (!target)
        throw std::runtime_error("invalid server URL: " + opts_.ServerURL);
    auto c = co_await Connection::Open(*target, Proxy(), {opts_.RequestTimeout, opts_.IdleTimeout});
    conn_ = c;
    connected_ = true;
    sendNow(helloOf(*device_).SerializeAsString());
    co_return c;
}

awaitable<void> Link::serve(std::shared_ptr<Connection> c) {
    ConnectionEnd end =
        co_await c->ReadFrames([this](wire::Frame& frame) { return apply(frames_.Handle(frame)); });
    const bool wasLoggedIn = loggedIn_;
    const bool requested = c->Closing() || stopped_;
    forget(c);
    if (requested) {
        log_->Infof("Connection closed: " + end.Reason);
        co_return;
    }
    log_->Warnf("Connection lost: " + end.Reason);
    afterLoss(end, wasLoggedIn);
}

std::optional<ConnectionEnd> Link::apply(FrameOutcome out) {
    for (auto& reply : out.Replies)
        sendNow(reply.SerializeAsString());
    if (out.Answer)
        requests_.Complete(out.Answer->Id, std::move(out.Answer->Body));
    if (out.LoggedIn)
        setLoggedIn(*out.LoggedIn);
    for (auto& event : out.Events)
        emit(std::move(event));
    if (!out.QRItems.empty() || out.CloseQR)
        feedQR(std::move(out.QRItems), out.CloseQR);
    return std::move(out.End);
}

void Link::setLoggedIn(bool on) {
    loggedIn_ = on;
    if (on) {
        backoff_.Reset();
        log_->Infof("Successfully authenticated");
    }
}

void Link::feedQR(std::vector<QRChannelItem> items, bool close) {
    auto qr = QR();
    if (!qr)
        return;
    for (auto& item : items)
        qr->Push(std::move(item));
    if (close)
        qr->Close();
}

// The connection has ended: it leaves, and the requests waiting on it fail.
void Link::forget(const std::shared_ptr<Connection>& c) {
    c->Release();
    if (conn_ == c)
        conn_.reset();
    connected_ = false;
    loggedIn_ = false;
    requests_.FailAll("websocket disconnected");
}

void Link::afterLoss(const ConnectionEnd& end, bool wasLoggedIn) {
    if (end.Then != AfterEnd::Reconnect) {
        feedQR({}, true);
        // A connection that another one of the device replaced is lost to this client.
        if (end.Then == AfterEnd::Replaced && wasLoggedIn)
            emit(events::Disconnected{});
        return;
    }
    if (device_->ID()) {
        // A paired device: lost while logged in, or refused at login for a passing reason.
        if (wasLoggedIn)
            emit(events::Disconnected{});
        scheduleReconnect();
    } else {
        feedQR({{"error", "", {}, "connection lost: " + end.Reason}}, true);
    }
}

void Link::scheduleReconnect() {
    if (stopped_ || !autoReconnect_ || !device_->ID())
        return;
    const auto pause = backoff_.Next();
    log_->Infof("Reconnecting in " + std::to_string(pause.count()) + " ms");
    reconnectTimer_ = std::make_shared<net::steady_timer>(io_, pause);
    reconnectTimer_->async_wait([this, timer = reconnectTimer_](boost::system::error_code ec) {
        if (ec || stopped_ || connected_)
            return;
        net::co_spawn(io_, connectOnce(nullptr), net::detached);
    });
}

void Link::closeConnection(const std::string& why) {
    auto c = conn_;
    if (!c || c->Closing())
        return;
    connected_ = false;
    loggedIn_ = false;
    log_->Debugf("closing connection: " + why);
    c->Close();
}

void Link::sendNow(std::string bytes) {
    if (conn_)
        conn_->Send(std::move(bytes));
}

void Link::emit(Event event) {
    events_.Emit(std::move(event));
}

}  // namespace internal

}  // namespace wa

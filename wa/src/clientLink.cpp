#include "clientLink.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/threadName.h"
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
using namespace std::chrono_literals;

// The reader takes the next frame while fewer events than this wait for the event thread, holding
// less than kQueuedBytes between them: a slow handler makes the network wait, not memory grow.
constexpr std::size_t kQueuedEvents = 64;
constexpr std::size_t kQueuedBytes = 8 * 1024 * 1024;
// While a request waits for its answer, the answer may come behind events that the handler has
// not reached yet (a handler that asks something of the network waits for it): the reader reads
// on for it, up to this much.
constexpr std::size_t kQueuedBytesForAnswers = 32 * 1024 * 1024;
// What an entry of the event queue counts beyond its frame's bytes: a decoded event is larger
// than its frame.
constexpr std::size_t kEntryWeight = 1024;
// Frames that may wait to be written.
constexpr std::size_t kWriteQueue = 256;
// A login must last this long before the pauses between reconnections start again from the
// shortest.
constexpr auto kStableLogin = 10s;
// Handled pushes kept until the network delivers them again for their acknowledgement; the
// oldest go first (the network keeps a bounded number too).
constexpr std::size_t kUnacknowledged = 4096;
// How long a closing connection writes what is queued on it (acknowledgements, mostly).
constexpr auto kFlushOnClose = 1s;

// The I/O thread's name (base/threadName.h): "wa-io/38001380" serves the connection of the
// account whose phone number ends in 38001380, and "wa-ev/38001380" (EventDispatch::kThreadRole)
// runs its handlers. Before pairing the names have no account.
constexpr std::string_view kIoThreadRole = "wa-io";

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

wire::Frame ackOf(uint64_t seq) {
    wire::Frame frame;
    frame.mutable_ack()->set_seq(seq);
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
      writes_(kWriteQueue),
      work_(net::make_work_guard(io_)),
      readerPause_(io_),
      backoff_(opts.ReconnectMin, opts.ReconnectMax, kStableLogin) {
    ioThread_ = std::thread([this] {
        base::NameThisThread(kIoThreadRole);
        for (;;) {
            try {
                io_.run();
                return;
            } catch (const std::exception& e) {
                log_->Errorf(std::string("I/O loop error: ") + e.what());
            }
        }
    });
    net::post(io_, [this] {
        ioRole_.Assert();
        nameThreads();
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
    const uint64_t epoch = ++epoch_;
    auto result = std::make_shared<std::promise<std::string>>();
    auto future = result->get_future();
    net::co_spawn(io_, connectOnce(result, epoch), net::detached);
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
    ++epoch_;
    login_.Release();
    waitOnIo(
        [this](std::function<void()> done) {
            ioRole_.Assert();
            if (reconnectTimer_)
                reconnectTimer_->cancel();
            closeConnection("disconnect requested", std::move(done));
        },
        3s);
    if (auto qr = QR())
        qr->Close();
}

void Link::SendRequest(uint64_t id, std::string bytes, WriteSlot slot) {
    net::post(io_, [this, id, bytes = std::move(bytes), slot = std::move(slot)]() mutable {
        ioRole_.Assert();
        if (!login_.Get()) {
            requests_.Fail(id, "not logged in");
            return;
        }
        if (!sendNow(std::move(bytes), std::move(slot))) {
            requests_.Fail(id, "websocket disconnected");
            return;
        }
        // Its answer may come behind events that wait for room: the reader looks again.
        readerPause_.cancel();
    });
}

void Link::Acknowledge(uint64_t seq) {
    auto slot = writes_.Acquire(std::chrono::steady_clock::now() + opts_.RequestTimeout);
    net::post(io_, [this, seq, slot = std::move(slot)]() mutable {
        ioRole_.Assert();
        acknowledged(seq, std::move(slot));
    });
}

void Link::LeaveUnacknowledged(uint64_t seq) {
    net::post(io_, [this, seq] {
        ioRole_.Assert();
        notHandled(seq);
    });
}

void Link::WakeReader() {
    net::post(io_, [this] {
        ioRole_.Assert();
        readerPause_.cancel();
    });
}

void Link::Shutdown() {
    stopped_ = true;
    ++epoch_;
    login_.Release();
    if (ioThread_.joinable() && ioThread_.get_id() != std::this_thread::get_id()) {
        waitOnIo(
            [this](std::function<void()> done) {
                ioRole_.Assert();
                closeConnection("client released", std::move(done));
            },
            kFlushOnClose + 500ms);
    }
    work_.reset();
    io_.stop();
    JoinOrDetach(ioThread_);
}

// Runs step on the I/O thread and waits, at most limit, until step calls the function it is
// given (at once when the I/O thread has stopped).
void Link::waitOnIo(std::function<void(std::function<void()>)> step,
                    std::chrono::milliseconds limit) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    net::post(io_, [step = std::move(step), done] {
        auto once = std::make_shared<std::once_flag>();
        step([done, once] { std::call_once(*once, [&] { done->set_value(); }); });
    });
    future.wait_for(limit);
}

// ---- I/O thread ----

awaitable<void> Link::connectOnce(std::shared_ptr<std::promise<std::string>> result,
                                  uint64_t epoch) {
    // Spawned on io_ from any thread: its body runs on the I/O thread.
    ioRole_.Assert();
    std::string error;
    std::shared_ptr<Connection> c;
    try {
        c = co_await dial(epoch);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!error.empty()) {
        log_->Errorf("Failed to connect: " + error);
        if (result)
            result->set_value(error);
        else if (epoch == epoch_)
            scheduleReconnect();
        co_return;
    }
    if (result)
        result->set_value("");
    co_await serve(c);
}

awaitable<std::shared_ptr<Connection>> Link::dial(uint64_t epoch) {
    auto target = ParseWsURL(opts_.ServerURL);
    if (!target)
        throw std::runtime_error("invalid server URL: " + opts_.ServerURL);
    auto c = co_await Connection::Open(*target, Proxy(), {opts_.RequestTimeout, opts_.IdleTimeout});
    if (epoch != epoch_) {
        // Disconnected (or connected anew) while this one was being made: it goes before its
        // hello, so that no connection is left logged in without anyone to hear it.
        c->Release();
        throw std::runtime_error("disconnected while connecting");
    }
    conn_ = c;
    ++connections_;
    connected_ = true;
    reply(helloOf(*device_));
    co_return c;
}

awaitable<void> Link::serve(std::shared_ptr<Connection> c) {
    ConnectionEnd end = co_await readFrames(c);
    const bool wasLoggedIn = login_.Get();
    const bool requested = c->Closing() || stopped_;
    forget(c);
    if (requested) {
        log_->Infof("Connection closed: " + end.Reason);
        co_return;
    }
    log_->Warnf("Connection lost: " + end.Reason);
    afterLoss(end, wasLoggedIn);
}

awaitable<ConnectionEnd> Link::readFrames(const std::shared_ptr<Connection>& c) {
    for (;;) {
        co_await roomToRead(c);
        auto frame = co_await c->Next();
        if (!frame)
            co_return std::move(frame.error());
        const std::size_t weight = kEntryWeight + frame->ByteSizeLong();
        if (auto end = apply(frames_.Handle(*frame), weight))
            co_return std::move(*end);
    }
}

// Back-pressure: while the event thread is behind, nothing more is read (the network holds what
// it has not sent, and TCP tells it to wait).
awaitable<void> Link::roomToRead(const std::shared_ptr<Connection>& c) {
    while (!mayRead() && !c->Closing()) {
        events_.AskForRoom();
        if (mayRead())
            break;  // room came between the look and the asking
        readerPause_.expires_at(net::steady_timer::time_point::max());
        boost::system::error_code ignored;
        co_await readerPause_.async_wait(net::redirect_error(net::use_awaitable, ignored));
    }
}

bool Link::mayRead() const {
    const auto backlog = events_.Queued();
    if (backlog.Entries == 0)
        return true;
    if (backlog.Entries < kQueuedEvents && backlog.Bytes < kQueuedBytes)
        return true;
    return requests_.Waiting() > 0 && backlog.Bytes < kQueuedBytesForAnswers;
}

std::optional<ConnectionEnd> Link::apply(FrameOutcome out, std::size_t weight) {
    for (const auto& r : out.Replies)
        reply(r);
    if (out.Answer)
        requests_.Complete(out.Answer->Id, std::move(out.Answer->Body));
    if (out.LoggedIn)
        setLoggedIn(*out.LoggedIn);
    if (out.Contacts)
        storeContacts(std::move(*out.Contacts), weight);
    if (out.Seq == 0 || firstDelivery(out.Seq)) {
        // A push brings one event; its sequence number goes with it.
        for (std::size_t i = 0; i < out.Events.size(); ++i) {
            if (std::holds_alternative<events::OfflineSyncCompleted>(out.Events[i]))
                offlineDeliveryDone();
            emit(std::move(out.Events[i]), i + 1 == out.Events.size() ? out.Seq : 0, weight);
        }
    }
    if (!out.QRItems.empty() || out.CloseQR)
        feedQR(std::move(out.QRItems), out.CloseQR);
    return std::move(out.End);
}

void Link::setLoggedIn(bool on) {
    login_.Set(on);
    if (on) {
        backoff_.LoggedIn(Backoff::Clock::now());
        log_->Infof("Successfully authenticated");
        // A new device has its account from the pairing that came before this login.
        nameThreads();
    }
}

// Runs on the I/O thread, which names itself; the event thread names itself in turn with the
// events.
void Link::nameThreads() {
    const auto id = device_->ID();
    if (!id || id->User == namedAccount_)
        return;
    namedAccount_ = id->User;
    base::NameThisThread(base::AccountThreadName(kIoThreadRole, namedAccount_));
    events_.Run([name = base::AccountThreadName(EventDispatch::kThreadRole, namedAccount_)] {
        base::NameThisThread(name);
    });
}

// The address book can be large: it is written on the event thread, in one transaction, before
// the events that follow it are handled.
void Link::storeContacts(AddressBook book, std::size_t weight) {
    events_.Run(
        [contacts = device_->Contacts(), book = std::move(book), log = log_] {
            if (auto r = contacts->PutContacts(book); !r)
                log->Warnf("Failed to store the address book: " + r.error());
        },
        weight);
}

// False for a copy of a push that is on its way to the handlers or was handled already (the
// network delivered it again after a reconnect); a handled one is acknowledged now.
bool Link::firstDelivery(uint64_t seq) {
    using State = Unacknowledged::State;
    auto [it, fresh] =
        unacknowledged_.try_emplace(seq, Unacknowledged{State::Queued, connections_});
    if (fresh)
        return true;
    switch (it->second.state) {
        case State::Queued:
            it->second.arrivedOn = connections_;
            break;
        case State::Handled:
            reply(ackOf(seq));
            unacknowledged_.erase(it);
            break;
        case State::Acknowledged:
            unacknowledged_.erase(it);
            break;
    }
    return false;
}

void Link::acknowledged(uint64_t seq, std::optional<WriteSlot> slot) {
    using State = Unacknowledged::State;
    auto it = unacknowledged_.find(seq);
    if (slot && login_.Get() && sendNow(ackOf(seq).SerializeAsString(), std::move(*slot))) {
        if (it == unacknowledged_.end())
            return;
        // It came on an earlier connection: its copy is on its way on this one.
        if (it->second.arrivedOn == connections_)
            unacknowledged_.erase(it);
        else
            it->second.state = State::Acknowledged;
        return;
    }
    // No connection to tell (or no room to write): the network delivers it again at the next
    // login, and the copy is acknowledged instead of handled.
    unacknowledged_.insert_or_assign(seq, Unacknowledged{State::Handled, 0});
    forgetOldest();
}

// Forgotten here, so that its copy is a first delivery again. A copy that came while it was on its
// way to the handlers has been passed over; the network delivers it once more at the next login.
void Link::notHandled(uint64_t seq) {
    unacknowledged_.erase(seq);
}

// The copies of this login have all come: what had no copy is no longer held by the network,
// and what is still queued came for the last time.
void Link::offlineDeliveryDone() {
    for (auto it = unacknowledged_.begin(); it != unacknowledged_.end();) {
        if (it->second.state == Unacknowledged::State::Queued) {
            it->second.arrivedOn = connections_;
            ++it;
        } else {
            it = unacknowledged_.erase(it);
        }
    }
}

void Link::forgetOldest() {
    for (auto it = unacknowledged_.begin();
         unacknowledged_.size() > kUnacknowledged && it != unacknowledged_.end();) {
        if (it->second.state != Unacknowledged::State::Queued)
            it = unacknowledged_.erase(it);
        else
            ++it;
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
    login_.Set(false);
    backoff_.Ended(Backoff::Clock::now());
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
    const uint64_t epoch = epoch_;
    log_->Infof("Reconnecting in " + std::to_string(pause.count()) + " ms");
    reconnectTimer_ = std::make_shared<net::steady_timer>(io_, pause);
    reconnectTimer_->async_wait(
        [this, epoch, timer = reconnectTimer_](boost::system::error_code ec) {
            if (ec || stopped_ || connected_ || epoch != epoch_)
                return;
            net::co_spawn(io_, connectOnce(nullptr, epoch), net::detached);
        });
}

void Link::closeConnection(const std::string& why, std::function<void()> then) {
    auto c = conn_;
    if (!c) {
        if (then)
            then();
        return;
    }
    if (!c->Closing()) {
        connected_ = false;
        login_.Set(false);
        log_->Debugf("closing connection: " + why);
    }
    c->Close(kFlushOnClose, std::move(then));
    readerPause_.cancel();
}

bool Link::sendNow(std::string bytes, WriteSlot slot) {
    return conn_ && conn_->Send(std::move(bytes), std::move(slot));
}

// The I/O thread's own frames never wait for room.
void Link::reply(const wire::Frame& frame) {
    sendNow(frame.SerializeAsString(), writes_.Force());
}

void Link::emit(Event event, uint64_t seq, std::size_t weight) {
    events_.Emit(std::move(event), seq, weight);
}

}  // namespace internal

}  // namespace wa

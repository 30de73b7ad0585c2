// The library's client: one WebSocket connection to the network per device, driven by an
// io_context on the client's own I/O thread, and a second thread that hands events to the
// handlers in order. Beast stays in this file.
#include "wa/client.h"

#include <openssl/rand.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "clientInternal.h"
#include "eventDispatch.h"
#include "frameHandler.h"
#include "proto/wire.pb.h"
#include "proxyTunnel.h"
#include "requestTable.h"
#include "wa/store.h"

namespace wa {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using net::awaitable;
using net::use_awaitable;

namespace {

std::mutex gPropsMu;
std::string gOS = "darwin";
uint32_t gPlatform = 1;

constexpr std::size_t kMaxFrame = 16 * 1024 * 1024;

std::string errText(const beast::error_code& ec) {
    return ec.message();
}

// One connection: its stream, its outgoing queue and whether it has logged in. Touched only on
// the I/O thread.
struct Conn {
    explicit Conn(net::io_context& io) : ws(io.get_executor()) {}
    websocket::stream<beast::tcp_stream> ws;
    std::deque<std::string> outbox;
    bool writing = false;
    bool open = false;
    bool closing = false;
};

class WebClient final : public Client, public std::enable_shared_from_this<WebClient> {
  public:
    WebClient(std::shared_ptr<Device> device, std::shared_ptr<Logger> logger, ClientOptions opts)
        : device_(std::move(device)),
          log_(logger ? std::move(logger) : NoopLogger()),
          opts_(std::move(opts)),
          work_(net::make_work_guard(io_)) {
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

    ~WebClient() override {
        stopped_ = true;
        dispatch_.Close();
        net::post(io_, [this] { closeConn("client released"); });
        work_.reset();
        io_.stop();
        internal::JoinOrDetach(ioThread_);
        dispatch_.Join();
        requests_.FailAll("client released");
        if (auto qr = qrChannel()) {
            qr->Close();
        }
    }

    // ---- state ----
    std::optional<JID> DeviceJID() const override { return device_->ID(); }
    bool IsConnected() const override { return connected_; }
    bool IsLoggedIn() const override { return loggedIn_; }
    std::shared_ptr<Device> Store() const override { return device_; }
    std::shared_ptr<ContactStore> Contacts() const override { return device_->Contacts(); }

    uint32_t AddEventHandler(EventHandler handler) override {
        return dispatch_.AddHandler(std::move(handler));
    }
    bool RemoveEventHandler(uint32_t id) override { return dispatch_.RemoveHandler(id); }
    void RemoveEventHandlers() override { dispatch_.RemoveHandlers(); }
    void EnableAutoReconnect(bool on) override { autoReconnect_ = on; }

    std::expected<void, std::string> SetProxyAddress(std::string_view url) override {
        auto proxy = ParseProxyURL(url);
        if (!proxy)
            return std::unexpected("not a proxy URL");
        std::lock_guard lock(stateMu_);
        proxy_ = *proxy;
        return {};
    }

    std::expected<std::shared_ptr<QRChannel>, std::string> GetQRChannel() override {
        if (device_->ID())
            return std::unexpected(
                "GetQRChannel can only be called when there's no user ID in "
                "the client's store");
        if (connected_)
            return std::unexpected("GetQRChannel must be called before connecting");
        std::lock_guard lock(stateMu_);
        if (!qr_ || qr_->Closed())
            qr_ = std::make_shared<QRChannel>();
        return qr_;
    }

    std::expected<void, std::string> Connect() override {
        if (connected_)
            return std::unexpected("websocket is already connected");
        stopped_ = false;
        auto result = std::make_shared<std::promise<std::string>>();
        auto future = result->get_future();
        net::co_spawn(io_, connectOnce(result), net::detached);
        // The connection attempt has its own time limits; this bound only guards against a
        // stalled I/O thread.
        if (future.wait_for(opts_.RequestTimeout * 3 + std::chrono::seconds(1)) !=
            std::future_status::ready)
            return std::unexpected("connecting timed out");
        std::string error = future.get();
        if (!error.empty())
            return std::unexpected(error);
        return {};
    }

    void Disconnect() override {
        stopped_ = true;
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        net::post(io_, [this, done] {
            if (reconnectTimer_)
                reconnectTimer_->cancel();
            closeConn("disconnect requested");
            done->set_value();
        });
        future.wait_for(std::chrono::seconds(3));
        if (auto qr = qrChannel())
            qr->Close();
    }

    // The network is told first, and local state changes only after it agreed: when the request
    // fails, the connection and the stored device stay as they were. When only the deletion fails,
    // the network has already logged the device out, which is why that error has a text of its
    // own.
    std::expected<void, std::string> Logout() override {
        if (!device_->ID())
            return std::unexpected("the device is not logged in");
        wire::Request req;
        // The call is made for its side effect: taking the mutable pointer marks the member as
        // present, which tells the receiver which request this is although nothing is filled in.
        req.mutable_logout();
        auto res = request(std::move(req));
        if (!res)
            return std::unexpected(res.error());
        Disconnect();
        if (auto deleted = device_->Delete(); !deleted)
            return std::unexpected("logged out, but removing the device failed: " +
                                   deleted.error());
        return {};
    }

    // ---- requests ----
    std::expected<void, std::string> SendPresence(Presence presence) override {
        wire::Request req;
        req.mutable_send_presence()->set_available(presence == Presence::Available);
        auto res = request(std::move(req));
        if (!res)
            return std::unexpected(res.error());
        return {};
    }

    std::string GenerateMessageID() override { return internal::NewMessageID(); }

    std::expected<SendResponse, std::string> SendMessageBytes(const JID& to, std::string id,
                                                              std::string message) override {
        // A caller that must know the ID before the message goes out takes one from
        // GenerateMessageID() and passes it in.
        if (id.empty())
            id = GenerateMessageID();
        wire::Request req;
        auto* send = req.mutable_send_message();
        send->set_to(to.String());
        // The ID is copied, not moved, because the return below falls back on it.
        send->set_id(id);
        send->set_message(std::move(message));
        auto res = request(std::move(req));
        if (!res)
            return std::unexpected(res.error());
        // An ID in the network's answer wins over the one sent; an answer without one means the
        // sent ID stands.
        return SendResponse{res->send_message().timestamp(),
                            res->send_message().id().empty() ? id : res->send_message().id()};
    }

    std::expected<void, std::string> MarkRead(const std::vector<std::string>& ids,
                                              UnixTime timestamp, const JID& chat,
                                              const JID& sender) override {
        wire::Request req;
        auto* m = req.mutable_mark_read();
        for (const auto& id : ids)
            m->add_ids(id);
        m->set_timestamp(timestamp);
        m->set_chat(chat.String());
        m->set_sender(sender.String());
        auto res = request(std::move(req));
        if (!res)
            return std::unexpected(res.error());
        return {};
    }

    std::expected<std::vector<IsOnWhatsAppResponse>, std::string> IsOnWhatsApp(
        const std::vector<std::string>& phones) override {
        wire::Request req;
        for (const auto& p : phones)
            req.mutable_is_on_whatsapp()->add_phones(p);
        auto res = request(std::move(req));
        if (!res)
            return std::unexpected(res.error());
        // The result follows the entries of the answer, not the order or number of the phones
        // asked for, so callers should match on the query text. One malformed JID discards the
        // whole result.
        std::vector<IsOnWhatsAppResponse> out;
        for (const auto& e : res->is_on_whatsapp().entries()) {
            IsOnWhatsAppResponse r{e.query(), {}, e.is_in()};
            // An empty text means that the network gave no JID, which is not an error; the entry
            // then keeps the empty JID set above.
            if (!e.jid().empty()) {
                auto jid = ParseJID(e.jid());
                if (!jid)
                    return std::unexpected("network sent an invalid JID: " + jid.error());
                r.Jid = *jid;
            }
            out.push_back(std::move(r));
        }
        return out;
    }

    std::expected<GroupInfo, std::string> GetGroupInfo(const JID& group) override {
        wire::Request req;
        req.mutable_get_group_info()->set_jid(group.String());
        auto res = request(std::move(req));
        if (!res)
            return std::unexpected(res.error());
        return internal::GroupFromWire(res->group_info());
    }

    std::expected<std::vector<GroupInfo>, std::string> GetJoinedGroups() override {
        wire::Request req;
        req.mutable_get_joined_groups();
        auto res = request(std::move(req));
        if (!res)
            return std::unexpected(res.error());
        std::vector<GroupInfo> out;
        for (const auto& g : res->joined_groups().groups()) {
            // One group that cannot be converted fails the whole call, so a caller never takes a
            // shortened list for the complete one.
            auto info = internal::GroupFromWire(g);
            if (!info)
                return std::unexpected(info.error());
            out.push_back(std::move(*info));
        }
        return out;
    }

    std::expected<JID, std::string> JoinGroupWithLink(std::string_view link) override {
        wire::Request req;
        // The text goes out unchanged as the code; nothing is cut from it here.
        req.mutable_join_group_with_link()->set_code(std::string(link));
        auto res = request(std::move(req));
        if (!res)
            return std::unexpected(res.error());
        auto jid = ParseJID(res->join_group().jid());
        if (!jid)
            return std::unexpected("network sent an invalid group JID: " + jid.error());
        return *jid;
    }

    std::expected<ProfilePictureInfo, std::string> GetProfilePictureInfo(
        const JID& jid, const GetProfilePictureParams& params) override {
        wire::Request req;
        auto* p = req.mutable_get_profile_picture();
        p->set_jid(jid.String());
        p->set_preview(params.Preview);
        p->set_existing_id(params.ExistingID);
        auto res = request(std::move(req));
        if (!res)
            return std::unexpected(res.error());
        const auto& pic = res->profile_picture();
        return ProfilePictureInfo{pic.url(), pic.id(), pic.type(), pic.direct_path()};
    }

    std::expected<void, std::string> RequestHistorySync() override {
        wire::Request req;
        req.mutable_request_history();
        auto res = request(std::move(req));
        if (!res)
            return std::unexpected(res.error());
        // Success says only that the network answered without an error; the history itself is not
        // part of this result.
        return {};
    }

    std::expected<UploadResponse, std::string> Upload(std::string_view content,
                                                      MediaType kind) override {
        // Needs neither a connection nor a login, since it does not go through request(). The
        // time-out is the same option that bounds requests.
        return internal::UploadMedia(mediaBase(), proxyURL(), opts_.RequestTimeout, mediaIdentity(),
                                     content, kind, *log_);
    }

    std::expected<std::string, std::string> DownloadMedia(
        std::string_view directPath, std::string_view url, std::string_view mediaKey,
        std::string_view fileEncSHA256, std::string_view fileSHA256, MediaType kind) override {
        // The text arguments share one type, so the compiler does not notice when they are
        // swapped: the hash of the encrypted file comes before the hash of the content.
        return internal::DownloadMedia(mediaBase(), proxyURL(), opts_.RequestTimeout,
                                       mediaIdentity(), directPath, url, mediaKey, fileEncSHA256,
                                       fileSHA256, kind);
    }

  private:
    std::shared_ptr<QRChannel> qrChannel() {
        std::lock_guard lock(stateMu_);
        return qr_;
    }

    std::string mediaBase() const { return internal::HttpBase(opts_.ServerURL); }

    // A paired device names itself on its media requests; an unpaired one, or one whose key
    // cannot sign, goes unnamed (the media server then treats it as any device).
    internal::MediaIdentity mediaIdentity() {
        // Captures its own references to the device and the logger instead of this, so the
        // function does not depend on the client's lifetime. JID and clock are read on each call,
        // not when the function is made: the server accepts a time at most 300 seconds from its
        // own, so headers signed at 1000 no longer name the device once its clock reads 1301.
        return [device = device_, log = log_](std::string_view method,
                                              std::string_view target) -> std::vector<std::string> {
            auto jid = device->ID();
            if (!jid)
                return {};
            const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
            try {
                return internal::MediaIdentityHeaders(
                    jid->String(), [&](std::string_view text) { return device->Sign(text); },
                    method, target, now);
            } catch (const std::exception& e) {
                log->Warnf(std::string("Media request goes unnamed: ") + e.what());
                return {};
            }
        };
    }

    std::string proxyURL() {
        std::lock_guard lock(stateMu_);
        if (!proxy_)
            return "";
        return internal::ProxyToURL(*proxy_);
    }

    // ---- events ----
    void emit(Event event) { dispatch_.Emit(std::move(event)); }

    // ---- requests ----
    std::expected<wire::Response, std::string> request(wire::Request req) {
        if (!connected_)
            return std::unexpected("websocket not connected");
        auto ticket = requests_.Open();
        wire::Frame frame;
        frame.set_id(ticket.Id);
        *frame.mutable_request() = std::move(req);
        std::string bytes = frame.SerializeAsString();
        net::post(io_, [this, bytes = std::move(bytes)]() mutable { send(std::move(bytes)); });
        auto answer = requests_.Await(std::move(ticket), opts_.RequestTimeout);
        if (answer && answer->has_error()) {
            const auto& e = answer->error();
            return std::unexpected(e.text().empty() ? "server error " + std::to_string(e.code())
                                                    : e.text());
        }
        return answer;
    }

    // ---- the connection (I/O thread only) ----
    void send(std::string bytes) {
        if (!conn_ || !conn_->open || conn_->closing)
            return;
        conn_->outbox.push_back(std::move(bytes));
        if (!conn_->writing)
            writeNext(conn_);
    }

    void writeNext(std::shared_ptr<Conn> c) {
        if (c->outbox.empty() || c->closing) {
            c->writing = false;
            return;
        }
        c->writing = true;
        c->ws.binary(true);
        c->ws.async_write(net::buffer(c->outbox.front()),
                          [this, c](beast::error_code ec, std::size_t) {
                              if (ec) {
                                  c->writing = false;
                                  return;  // the reader sees the broken connection and ends it
                              }
                              c->outbox.pop_front();
                              writeNext(c);
                          });
    }

    void sendFrame(wire::Frame& frame) { send(frame.SerializeAsString()); }

    void closeConn(const std::string& why) {
        auto c = conn_;
        if (!c || c->closing)
            return;
        c->closing = true;
        connected_ = false;
        loggedIn_ = false;
        log_->Debugf("closing connection: " + why);
        beast::error_code ec;
        beast::get_lowest_layer(c->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(c->ws).close();
    }

    awaitable<void> connectOnce(std::shared_ptr<std::promise<std::string>> result) {
        std::string error;
        std::shared_ptr<Conn> c;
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
        co_await readLoop(c);
    }

    awaitable<std::shared_ptr<Conn>> dial() {
        auto target = internal::ParseWsURL(opts_.ServerURL);
        if (!target)
            throw std::runtime_error("invalid server URL: " + opts_.ServerURL);
        std::optional<ProxyAddress> proxy;
        {
            std::lock_guard lock(stateMu_);
            proxy = proxy_;
        }
        auto c = std::make_shared<Conn>(io_);
        auto& tcpStream = beast::get_lowest_layer(c->ws);
        tcp::resolver resolver(co_await net::this_coro::executor);
        const std::string host = proxy ? proxy->Host : target->Host;
        const std::string port = proxy ? std::to_string(proxy->Port) : target->Port;
        tcpStream.expires_after(opts_.RequestTimeout);
        auto endpoints = co_await resolver.async_resolve(host, port, use_awaitable);
        co_await tcpStream.async_connect(endpoints, use_awaitable);
        {
            // Frames are small and often answer one another: no waiting for acknowledgements.
            beast::error_code ignored;
            tcpStream.socket().set_option(tcp::no_delay(true), ignored);
        }
        if (proxy)
            co_await internal::OpenProxyTunnel(tcpStream, *proxy, target->Host, target->Port);
        tcpStream.expires_never();
        websocket::stream_base::timeout t{};
        t.handshake_timeout = opts_.RequestTimeout;
        t.idle_timeout = opts_.IdleTimeout;
        t.keep_alive_pings = true;
        c->ws.set_option(t);
        c->ws.read_message_max(kMaxFrame);
        co_await c->ws.async_handshake(target->Host + ":" + target->Port, target->Path,
                                       use_awaitable);
        c->open = true;
        conn_ = c;
        connected_ = true;

        wire::Frame hello;
        auto* h = hello.mutable_hello();
        {
            std::lock_guard lock(gPropsMu);
            h->set_os(gOS);
            h->set_platform(gPlatform);
        }
        h->set_generation(internal::Generation());
        if (auto id = device_->ID()) {
            h->mutable_login()->set_device_jid(id->String());
        } else {
            h->mutable_register_()->set_identity_public_key(device_->IdentityPublicKey());
        }
        sendFrame(hello);
        co_return c;
    }

    awaitable<void> readLoop(std::shared_ptr<Conn> c) {
        internal::ConnectionEnd end;
        try {
            beast::flat_buffer buffer;
            for (;;) {
                buffer.clear();
                co_await c->ws.async_read(buffer, use_awaitable);
                wire::Frame frame;
                if (!frame.ParseFromArray(buffer.data().data(), static_cast<int>(buffer.size()))) {
                    end.Reason = "frame does not decode";
                    break;
                }
                if (auto ended = apply(frames_.Handle(frame))) {
                    end = std::move(*ended);
                    break;
                }
            }
        } catch (const boost::system::system_error& e) {
            end.Reason = e.code() == websocket::error::message_too_big ? "oversized frame"
                                                                       : errText(e.code());
        } catch (const std::exception& e) {
            end.Reason = e.what();
        }
        const bool wasLoggedIn = loggedIn_;
        const bool requested = c->closing || stopped_;
        c->open = false;
        c->closing = true;
        beast::error_code ec;
        beast::get_lowest_layer(c->ws).socket().close(ec);
        if (conn_ == c)
            conn_.reset();
        connected_ = false;
        loggedIn_ = false;
        requests_.FailAll("websocket disconnected");
        if (requested) {
            log_->Infof("Connection closed: " + end.Reason);
            co_return;
        }
        log_->Warnf("Connection lost: " + end.Reason);
        if (end.Then != internal::AfterEnd::Reconnect) {
            if (auto qr = qrChannel())
                qr->Close();
            // A connection that another one of the device replaced is lost to this client.
            if (end.Then == internal::AfterEnd::Replaced && wasLoggedIn)
                emit(events::Disconnected{});
            co_return;
        }
        if (device_->ID()) {
            // A paired device: lost while logged in, or refused at login for a passing reason.
            if (wasLoggedIn)
                emit(events::Disconnected{});
            scheduleReconnect();
        } else if (auto qr = qrChannel()) {
            qr->Push({"error", "", {}, "connection lost: " + end.Reason});
            qr->Close();
        }
    }

    // Carries out what a frame asked for; the end of the connection when it asked for that.
    std::optional<internal::ConnectionEnd> apply(internal::FrameOutcome out) {
        for (auto& reply : out.Replies)
            sendFrame(reply);
        if (out.Answer)
            requests_.Complete(out.Answer->Id, std::move(out.Answer->Body));
        if (out.LoggedIn)
            setLoggedIn(*out.LoggedIn);
        for (auto& event : out.Events)
            emit(std::move(event));
        if (auto qr = out.QRItems.empty() && !out.CloseQR ? nullptr : qrChannel()) {
            for (auto& item : out.QRItems)
                qr->Push(std::move(item));
            if (out.CloseQR)
                qr->Close();
        }
        return std::move(out.End);
    }

    void setLoggedIn(bool on) {
        loggedIn_ = on;
        if (on) {
            backoff_ = opts_.ReconnectMin;
            log_->Infof("Successfully authenticated");
        }
    }

    void scheduleReconnect() {
        if (stopped_ || !autoReconnect_ || !device_->ID())
            return;
        auto delay = backoff_;
        backoff_ = std::min(backoff_ * 2, opts_.ReconnectMax);
        log_->Infof("Reconnecting in " + std::to_string(delay.count()) + " ms");
        reconnectTimer_ = std::make_shared<net::steady_timer>(io_, delay);
        reconnectTimer_->async_wait([this, timer = reconnectTimer_](beast::error_code ec) {
            if (ec || stopped_ || connected_)
                return;
            net::co_spawn(io_, connectOnce(nullptr), net::detached);
        });
    }

    std::shared_ptr<Device> device_;
    std::shared_ptr<Logger> log_;
    ClientOptions opts_;
    internal::EventDispatch dispatch_{log_};
    internal::RequestTable requests_;
    internal::FrameHandler frames_{*device_, *log_};

    net::io_context io_;
    net::executor_work_guard<net::io_context::executor_type> work_;
    std::thread ioThread_;

    std::atomic<bool> connected_{false};
    std::atomic<bool> loggedIn_{false};
    std::atomic<bool> autoReconnect_{false};
    std::atomic<bool> stopped_{false};

    std::mutex stateMu_;
    std::optional<ProxyAddress> proxy_;
    std::shared_ptr<QRChannel> qr_;

    // I/O thread only.
    std::shared_ptr<Conn> conn_;
    std::shared_ptr<net::steady_timer> reconnectTimer_;
    std::chrono::milliseconds backoff_{opts_.ReconnectMin};
};

}  // namespace

void SetDeviceProps(std::string os, uint32_t platform) {
    std::lock_guard lock(gPropsMu);
    gOS = std::move(os);
    gPlatform = platform;
}

std::shared_ptr<Client> NewClient(std::shared_ptr<Device> device, std::shared_ptr<Logger> logger,
                                  ClientOptions options) {
    // Refused here because the methods use device_ without a null check; a null logger is fine, as
    // the constructor replaces it.
    if (!device)
        throw std::invalid_argument("NewClient needs a device");
    return std::make_shared<WebClient>(std::move(device), std::move(logger), std::move(options));
}

}  // namespace wa

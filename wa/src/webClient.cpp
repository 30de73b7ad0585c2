// WebClient, the concrete client behind the interface of wa/client.h: the API of one linked device,
// on top of its link to the network (the I/O thread and its connections), its pending requests and
// its event thread.
#include "wa/client.h"

#include <algorithm>
#include <chrono>

#include "clientInternal.h"
#include "clientLink.h"
#include "eventDispatch.h"
#include "proto/wire.pb.h"
#include "requestTable.h"
#include "wa/store.h"

namespace wa {

namespace {

// How long Disconnect waits for the handler that runs when it is called.
constexpr std::chrono::seconds kHandlerOnDisconnect{2};

class WebClient final : public Client {
  public:
    WebClient(std::shared_ptr<Device> device, std::shared_ptr<Logger> logger, ClientOptions opts)
        : device_(std::move(device)),
          log_(logger ? std::move(logger) : NoopLogger()),
          opts_(std::move(opts)),
          // The event thread tells the link what was handled and when there is room again; it
          // hears of events only once the link exists.
          dispatch_(log_, {.Handled = [this](uint64_t seq) { link_.Acknowledge(seq); },
                           .Room = [this] { link_.WakeReader(); },
                           .NotHandled = [this](uint64_t seq) { link_.LeaveUnacknowledged(seq); }}),
          link_(device_, log_, opts_, dispatch_, requests_) {}

    ~WebClient() override {
        link_.Stop();
        // Events from now on are dropped: no handler hears of the client's end.
        dispatch_.Close();
        link_.Shutdown();
        dispatch_.Join();
        requests_.FailAll("client released");
        if (auto qr = link_.QR())
            qr->Close();
    }

    // ---- state ----
    std::optional<JID> DeviceJID() const override { return device_->ID(); }
    bool IsConnected() const override { return link_.Connected(); }
    bool IsLoggedIn() const override { return link_.LoggedIn(); }
    std::shared_ptr<Device> Store() const override { return device_; }
    std::shared_ptr<ContactStore> Contacts() const override { return device_->Contacts(); }

    uint32_t AddEventHandler(EventHandler handler) override {
        return dispatch_.AddHandler(std::move(handler));
    }
    bool RemoveEventHandler(uint32_t id) override { return dispatch_.RemoveHandler(id); }
    void RemoveEventHandlers() override { dispatch_.RemoveHandlers(); }
    void EnableAutoReconnect(bool on) override { link_.EnableAutoReconnect(on); }

    std::expected<void, std::string> SetProxyAddress(std::string_view url) override {
        auto proxy = ParseProxyURL(url);
        if (!proxy)
            return std::unexpected("not a proxy URL");
        link_.SetProxy(std::move(*proxy));
        return {};
    }

    std::expected<std::shared_ptr<QRChannel>, std::string> GetQRChannel() override {
        if (device_->ID())
            return std::unexpected(
                "GetQRChannel can only be called when there's no user ID in "
                "the client's store");
        if (link_.Connected())
            return std::unexpected("GetQRChannel must be called before connecting");
        return link_.OpenQR();
    }

    std::expected<void, std::string> Connect() override { return link_.Connect(); }
    bool WaitConnected(std::chrono::steady_clock::time_point deadline) override {
        // Without a paired device no login can come.
        if (!device_->ID())
            return false;
        return link_.AwaitReconnection(deadline);
    }
    std::chrono::milliseconds RequestTimeout() const override { return opts_.RequestTimeout; }
    void Disconnect() override {
        // The handler that runs now gets to finish, so that its acknowledgement is queued before
        // the connection writes out what is queued and closes.
        dispatch_.AwaitEntryInHand(std::chrono::steady_clock::now() + kHandlerOnDisconnect);
        link_.Disconnect();
    }

    std::expected<void, std::string> Logout() override {
        if (!device_->ID())
            return std::unexpected("the device is not logged in");
        wire::Request req;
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
        if (id.empty())
            id = GenerateMessageID();
        wire::Request req;
        auto* send = req.mutable_send_message();
        send->set_to(to.String());
        send->set_id(id);
        send->set_message(std::move(message));
        auto res = request(std::move(req));
        if (!res)
            return std::unexpected(res.error());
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
        std::vector<IsOnWhatsAppResponse> out;
        for (const auto& e : res->is_on_whatsapp().entries()) {
            IsOnWhatsAppResponse r{e.query(), {}, e.is_in()};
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
            auto info = internal::GroupFromWire(g);
            if (!info)
                return std::unexpected(info.error());
            out.push_back(std::move(*info));
        }
        return out;
    }

    std::expected<JID, std::string> JoinGroupWithLink(std::string_view link) override {
        wire::Request req;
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
        return {};
    }

    std::expected<UploadResponse, std::string> Upload(std::string_view content,
                                                      MediaType kind) override {
        return internal::UploadMedia(mediaBase(), proxyURL(), transferLimits(), mediaIdentity(),
                                     content, kind, *log_);
    }

    std::expected<std::string, std::string> DownloadMedia(std::string_view directPath,
                                                          std::string_view mediaKey,
                                                          std::string_view fileEncSHA256,
                                                          std::string_view fileSHA256,
                                                          MediaType kind) override {
        return internal::DownloadMedia(mediaBase(), proxyURL(), transferLimits(), mediaIdentity(),
                                       directPath, mediaKey, fileEncSHA256, fileSHA256, kind,
                                       *log_);
    }

    std::expected<std::string, std::string> MediaURL(std::string_view directPath) const override {
        return internal::MediaURL(mediaBase(), directPath);
    }

  private:
    std::string mediaBase() const { return internal::HttpBase(opts_.ServerURL); }
    internal::TransferLimits transferLimits() const {
        return {opts_.RequestTimeout, opts_.MediaDeadline};
    }

    // A paired device names itself on its media requests; an unpaired one, or one whose key
    // cannot sign, goes unnamed (the media server then treats it as any device).
    internal::MediaIdentity mediaIdentity() {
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

    std::string proxyURL() const {
        auto proxy = link_.Proxy();
        return proxy ? internal::ProxyToURL(*proxy) : "";
    }

    // ---- requests ----
    // Waits within the client's request time-out: for the login, for room in the write queue,
    // and for the answer.
    std::expected<wire::Response, std::string> request(wire::Request req) {
        const auto deadline = std::chrono::steady_clock::now() + opts_.RequestTimeout;
        if (!link_.Connected())
            return std::unexpected("websocket not connected");
        // The network ends a connection that sends a request before its login. A paired device
        // logs in a moment after it connected; a pairing may take minutes, so no request waits
        // for it.
        if (!device_->ID())
            return std::unexpected("not logged in: the device is not paired yet");
        if (!link_.AwaitLogin(deadline))
            return std::unexpected("not logged in");
        auto slot = link_.ReserveWrite(deadline);
        if (!slot)
            return std::unexpected("send queue full");
        auto ticket = requests_.Open();
        wire::Frame frame;
        frame.set_id(ticket.Id);
        *frame.mutable_request() = std::move(req);
        link_.SendRequest(ticket.Id, frame.SerializeAsString(), std::move(*slot));
        auto answer = requests_.Await(std::move(ticket), timeLeft(deadline));
        if (answer && answer->has_error()) {
            const auto& e = answer->error();
            return std::unexpected(e.text().empty() ? "server error " + std::to_string(e.code())
                                                    : e.text());
        }
        return answer;
    }

    static std::chrono::milliseconds timeLeft(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        return std::max(left, std::chrono::milliseconds(0));
    }

    std::shared_ptr<Device> device_;
    std::shared_ptr<Logger> log_;
    const ClientOptions opts_;
    // The link refers to both, so they outlive it.
    internal::EventDispatch dispatch_;
    internal::RequestTable requests_;
    internal::Link link_;
};

}  // namespace

std::shared_ptr<Client> NewClient(std::shared_ptr<Device> device, std::shared_ptr<Logger> logger,
                                  ClientOptions options) {
    if (!device)
        throw std::invalid_argument("NewClient needs a device");
    return std::make_shared<WebClient>(std::move(device), std::move(logger), std::move(options));
}

}  // namespace wa

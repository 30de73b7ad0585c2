// The parts of the client interface that need no network code: the QR channel, proxy URLs, group
// records as JSON and the defaults of the interface, for scripted clients.
#include <openssl/rand.h>

#include <algorithm>
#include <ctime>

#include "base/url.h"
#include "clientInternal.h"
#include "wa/store.h"

namespace wa {

// ---- QR channel ----

std::optional<QRChannelItem> QRChannel::Next() {
    std::unique_lock lock(mu_);
    // Waits without a time limit, so only Push() or Close() ends it. The predicate is checked
    // under the lock, which covers spurious wake-ups and items pushed before the call.
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    // Tests the queue, not closed_, so items pushed before the closing are still delivered: after
    // two pushes and a Close(), two calls return items and the third returns none.
    if (items_.empty())
        return std::nullopt;
    auto item = std::move(items_.front());
    items_.pop_front();
    return item;
}

std::optional<QRChannelItem> QRChannel::NextFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    // No item means either that the time ran out or that the channel is closed and drained;
    // Closed() helps to tell which.
    if (items_.empty())
        return std::nullopt;
    auto item = std::move(items_.front());
    items_.pop_front();
    return item;
}

bool QRChannel::Closed() const {
    std::lock_guard lock(mu_);
    // May be true while items are still queued, so a reader should go on until Next() returns
    // none.
    return closed_;
}

void QRChannel::Push(QRChannelItem item) {
    {
        std::lock_guard lock(mu_);
        // An item pushed after the closing is dropped silently, so the pushing side needs no check
        // of its own.
        if (closed_)
            return;
        items_.push_back(std::move(item));
    }
    cv_.notify_all();
}

void QRChannel::Close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    // All waiters are woken, because each of them has to see the closing; waking one would leave
    // the others blocked. Closing twice does no harm.
    cv_.notify_all();
}

// ---- proxies ----

namespace {

struct ProxyScheme {
    std::string_view name;  // as written, in lower case
    std::string_view scheme;
    uint16_t defaultPort;
};
constexpr ProxyScheme kProxySchemes[] = {
    {"http", "http", 80}, {"socks5", "socks5", 1080}, {"socks5h", "socks5", 1080}};

}  // namespace

std::optional<ProxyAddress> ParseProxyURL(std::string_view text) {
    const auto url = base::ParseUrl(text, {.UserInfo = true});
    if (!url || url->HasQuery || url->HasFragment || (url->Path != "" && url->Path != "/"))
        return std::nullopt;  // a proxy has no path
    const auto scheme = std::ranges::find(kProxySchemes, url->Scheme, &ProxyScheme::name);
    if (scheme == std::end(kProxySchemes))
        return std::nullopt;
    ProxyAddress p;
    p.Scheme = std::string(scheme->scheme);
    p.Host = url->Authority.Host;
    p.Port = url->Authority.Port.value_or(scheme->defaultPort);
    p.User = url->Authority.User;
    p.Password = url->Authority.Password;
    return p;
}

namespace internal {

std::string NewMessageID() {
    unsigned char raw[16];
    // Without this check a failed call would leave the buffer uninitialised. The exception also
    // passes through SendMessageBytes(), which otherwise reports its failures as error values.
    if (RAND_bytes(raw, sizeof raw) != 1)
        throw std::runtime_error("no random bytes for a message ID");
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string id;
    for (unsigned char b : raw) {
        // The high four bits come first, so byte 0x3F becomes "3F" and the ID is 32 characters
        // long.
        id += kHex[b >> 4];
        id += kHex[b & 15];
    }
    return id;
}

}  // namespace internal

// ---- group JSON ----

std::string FormatTime(UnixTime t) {
    // Zero stands for a time that is not set and gets a fixed year 1 text, not 1970.
    if (t == 0)
        return "0001-01-01T00:00:00Z";
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    // Uses the machine's time zone, so the same value may read differently on two hosts. The _r
    // form fills the caller's struct and is safe with several threads.
    localtime_r(&tt, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    long off = tm.tm_gmtoff;
    std::string out = buf;
    if (off == 0)
        return out + "Z";
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off first, so that the division works on a positive number: an offset of
    // -12600 seconds gives 3 hours and 1800 / 60 = 30 minutes, written "-03:30".
    off = off < 0 ? -off : off;
    char zone[24];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    return out + zone;
}

nlohmann::ordered_json GroupInfoToJson(const GroupInfo& g) {
    auto jidText = [](const JID& j) { return j.IsEmpty() ? std::string() : j.String(); };
    // Made an array explicitly, so a group without participants is written as [] and not as null.
    nlohmann::ordered_json participants = nlohmann::ordered_json::array();
    for (const auto& p : g.Participants) {
        // Stays null when there is no request, so the AddRequest key is present for each
        // participant.
        nlohmann::ordered_json add = nullptr;
        if (p.AddRequest)
            add = {{"Code", p.AddRequest->Code},
                   {"Expiration", FormatTime(p.AddRequest->Expiration)}};
        participants.push_back({{"JID", jidText(p.Jid)},
                                {"LID", jidText(p.Lid)},
                                {"IsAdmin", p.IsAdmin},
                                {"IsSuperAdmin", p.IsSuperAdmin},
                                {"DisplayName", p.DisplayName},
                                {"Error", p.Error},
                                {"AddRequest", add}});
    }
    // The JSON library reads a brace list as an object only if each element is a pair starting
    // with a string; a row of another shape would turn the whole result into an array. The keys
    // keep the order written here.
    return {{"JID", jidText(g.Jid)},
            {"OwnerJID", jidText(g.OwnerJid)},
            {"Name", g.Name},
            {"NameSetAt", FormatTime(g.NameSetAt)},
            {"NameSetBy", jidText(g.NameSetBy)},
            {"Topic", g.Topic},
            {"TopicID", g.TopicID},
            {"TopicSetAt", FormatTime(g.TopicSetAt)},
            {"TopicSetBy", jidText(g.TopicSetBy)},
            {"TopicDeleted", g.TopicDeleted},
            {"IsLocked", g.IsLocked},
            {"IsAnnounce", g.IsAnnounce},
            {"AnnounceVersionID", g.AnnounceVersionID},
            {"IsEphemeral", g.IsEphemeral},
            {"DisappearingTimer", g.DisappearingTimer},
            {"IsIncognito", g.IsIncognito},
            {"IsParent", g.IsParent},
            {"DefaultMembershipApprovalMode", g.DefaultMembershipApprovalMode},
            {"LinkedParentJID", jidText(g.LinkedParentJid)},
            {"IsDefaultSubGroup", g.IsDefaultSubGroup},
            {"IsJoinApprovalRequired", g.IsJoinApprovalRequired},
            {"GroupCreated", FormatTime(g.GroupCreated)},
            {"ParticipantVersionID", g.ParticipantVersionID},
            {"Participants", participants},
            {"MemberAddMode", g.MemberAddMode}};
}

// ---- defaults of the interface, for scripted clients ----

namespace {
// std::unexpected converts to std::expected of any value type with this error type, so one helper
// serves methods with different results.
std::unexpected<std::string> unsupported() {
    return std::unexpected<std::string>("not supported by this client");
}
}  // namespace

uint32_t Client::AddEventHandler(EventHandler) {
    return 0;
}
bool Client::RemoveEventHandler(uint32_t) {
    return false;
}
void Client::EnableAutoReconnect(bool) {}
std::expected<void, std::string> Client::SetProxyAddress(std::string_view) {
    return unsupported();
}
std::expected<std::shared_ptr<QRChannel>, std::string> Client::GetQRChannel() {
    return unsupported();
}
std::expected<void, std::string> Client::Connect() {
    return unsupported();
}
bool Client::WaitConnected(std::chrono::steady_clock::time_point) {
    return IsConnected() && IsLoggedIn();
}
std::chrono::milliseconds Client::RequestTimeout() const {
    return std::chrono::milliseconds(0);
}
std::shared_ptr<Device> Client::Store() const {
    return nullptr;
}
std::shared_ptr<ContactStore> Client::Contacts() const {
    return nullptr;
}
std::expected<void, std::string> Client::SendPresence(Presence) {
    return unsupported();
}
std::string Client::GenerateMessageID() {
    return internal::NewMessageID();
}
std::expected<SendResponse, std::string> Client::SendMessageBytes(const JID&, std::string,
                                                                  std::string) {
    return unsupported();
}
std::expected<UploadResponse, std::string> Client::Upload(std::string_view, MediaType) {
    return unsupported();
}
std::expected<std::string, std::string> Client::DownloadMedia(std::string_view, std::string_view,
                                                              std::string_view, std::string_view,
                                                              MediaType) {
    return unsupported();
}
std::expected<std::string, std::string> Client::MediaURL(std::string_view) const {
    return unsupported();
}
std::expected<void, std::string> Client::MarkRead(const std::vector<std::string>&, UnixTime,
                                                  const JID&, const JID&) {
    return unsupported();
}
std::expected<std::vector<IsOnWhatsAppResponse>, std::string> Client::IsOnWhatsApp(
    const std::vector<std::string>&) {
    return unsupported();
}
std::expected<GroupInfo, std::string> Client::GetGroupInfo(const JID&) {
    return unsupported();
}
std::expected<std::vector<GroupInfo>, std::string> Client::GetJoinedGroups() {
    return unsupported();
}
std::expected<JID, std::string> Client::JoinGroupWithLink(std::string_view) {
    return unsupported();
}
std::expected<ProfilePictureInfo, std::string> Client::GetProfilePictureInfo(
    const JID&, const GetProfilePictureParams&) {
    return unsupported();
}
std::expected<void, std::string> Client::RequestHistorySync() {
    return unsupported();
}

}  // namespace wa

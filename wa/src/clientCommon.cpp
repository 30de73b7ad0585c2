// The generation-neutral network parts of the client: server addresses, group records on the
// wire, the end of the client's threads.
#include "clientInternal.h"
#include "proto/wire.pb.h"

namespace wa {

namespace internal {

namespace {

// Splits "host[:port]" or "[v6 address][:port]"; the port stays as it is when none is given.
bool splitHostPort(std::string_view hostport, std::string& host, std::string& port) {
    // With "[::1]:8080" close is 4, so the host becomes "::1" without its brackets and the text
    // after them is ":8080".
    if (hostport.starts_with('[')) {
        auto close = hostport.find(']');
        if (close == std::string_view::npos)
            return false;
        host = std::string(hostport.substr(1, close - 1));
        std::string_view after = hostport.substr(close + 1);
        // "[::1]" alone succeeds and leaves the caller's port untouched; anything after the
        // bracket that does not begin with a colon is refused.
        if (after.empty())
            return true;
        if (!after.starts_with(':'))
            return false;
        port = std::string(after.substr(1));
        return true;
    }
    // The first and last colon must be the same one: "host:81" passes, while "::1" has them at 0
    // and 1 and fails.
    auto colon = hostport.rfind(':');
    if (colon != std::string_view::npos && hostport.find(':') != colon)
        return false;  // an IPv6 address without its brackets
    // Without a colon the position is npos, and substr then takes the whole text as the host.
    host = std::string(hostport.substr(0, colon));
    if (colon != std::string_view::npos)
        port = std::string(hostport.substr(colon + 1));
    return true;
}

}  // namespace

std::optional<WsTarget> ParseWsURL(std::string_view url) {
    WsTarget t;
    if (url.starts_with("ws://")) {
        t.Scheme = "ws";
        url.remove_prefix(5);
        // The default has to be in place before splitHostPort runs, since that overwrites the port
        // only when the URL names one.
        t.Port = "80";
    } else {
        return std::nullopt;  // wss needs TLS, which the network server does not offer
    }
    auto slash = url.find('/');
    t.Path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
    if (!splitHostPort(url.substr(0, slash), t.Host, t.Port))
        return std::nullopt;
    // Catches what the split lets through: ":80" has no host, and "h:" replaces the default port
    // with an empty one.
    if (t.Host.empty() || t.Port.empty())
        return std::nullopt;
    return t;
}

std::string Authority(const std::string& host, const std::string& port) {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

// A thread already joined or detached is left alone, so Link::Shutdown can run again from the
// destructor.
void JoinOrDetach(std::thread& t) {
    if (!t.joinable())
        return;
    // A thread that joins itself gets a std::system_error, and destroying a std::thread that is
    // still joinable ends the process; detaching avoids both.
    if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
    } else {
        t.join();
    }
}

// The path of the WebSocket URL is dropped, and a URL that ParseWsURL refuses gives an empty
// string.
std::string HttpBase(std::string_view wsURL) {
    auto t = ParseWsURL(wsURL);
    if (!t)
        return "";
    return "http://" + Authority(t->Host, t->Port);
}

std::string ProxyToURL(const ProxyAddress& p) {
    // The "h" in socks5h leaves resolving host names to the proxy; every scheme other than
    // "socks5" becomes http.
    std::string url = (p.Scheme == "socks5" ? "socks5h://" : "http://");
    // A password without a user name is left out.
    if (!p.User.empty())
        url += p.User + ":" + p.Password + "@";
    url += p.Host.find(':') != std::string::npos ? "[" + p.Host + "]" : p.Host;
    url += ":" + std::to_string(p.Port);
    return url;
}

namespace {

// An empty text is the unset JID; anything else must parse.
std::expected<JID, std::string> optionalJid(const std::string& text) {
    if (text.empty())
        return JID{};
    auto jid = ParseJID(text);
    if (!jid)
        return std::unexpected("network sent an invalid JID \"" + text + "\": " + jid.error());
    return *jid;
}

}  // namespace

std::expected<GroupInfo, std::string> GroupFromWire(const wire::GroupInfo& g) {
    GroupInfo info;
    auto jid = optionalJid(g.jid());
    auto owner = optionalJid(g.owner_jid());
    auto nameBy = optionalJid(g.name_set_by());
    auto topicBy = optionalJid(g.topic_set_by());
    auto parent = optionalJid(g.linked_parent_jid());
    // This check must come before the dereferences below, because reading the value of a failed
    // std::expected is undefined. The first failure in list order is the one reported.
    for (auto* r : {&jid, &owner, &nameBy, &topicBy, &parent}) {
        if (!*r)
            return std::unexpected(r->error());
    }
    // optionalJid accepts an empty text, which is fine for an owner or parent but not for the
    // group itself.
    if (jid->IsEmpty())
        return std::unexpected("network sent a group without JID");
    info.Jid = *jid;
    info.OwnerJid = *owner;
    info.Name = g.name();
    info.NameSetAt = g.name_set_at();
    info.NameSetBy = *nameBy;
    info.Topic = g.topic();
    info.TopicID = g.topic_id();
    info.TopicSetAt = g.topic_set_at();
    info.TopicSetBy = *topicBy;
    info.TopicDeleted = g.topic_deleted();
    info.IsLocked = g.is_locked();
    info.IsAnnounce = g.is_announce();
    info.AnnounceVersionID = g.announce_version_id();
    info.IsEphemeral = g.is_ephemeral();
    info.DisappearingTimer = g.disappearing_timer();
    info.IsIncognito = g.is_incognito();
    info.IsParent = g.is_parent();
    info.DefaultMembershipApprovalMode = g.default_membership_approval_mode();
    info.LinkedParentJid = *parent;
    info.IsDefaultSubGroup = g.is_default_sub_group();
    info.IsJoinApprovalRequired = g.is_join_approval_required();
    info.GroupCreated = g.created_at();
    // Version 0 becomes an empty string, 7 becomes "7".
    info.ParticipantVersionID =
        g.participant_version_id() ? std::to_string(g.participant_version_id()) : "";
    info.MemberAddMode = g.member_add_mode();
    for (const auto& p : g.participants()) {
        // One participant that does not parse fails the whole group, so callers never get a
        // partial member list.
        auto pj = ParseJID(p.jid());
        if (!pj)
            return std::unexpected("network sent an invalid participant JID: " + pj.error());
        GroupParticipant gp;
        gp.Jid = *pj;
        // A super admin counts as an admin even when the wire sets only the super admin flag.
        gp.IsAdmin = p.is_admin() || p.is_super_admin();
        gp.IsSuperAdmin = p.is_super_admin();
        info.Participants.push_back(std::move(gp));
    }
    return info;
}

void GroupToWire(const GroupInfo& info, wire::GroupInfo& g) {
    g.set_jid(info.Jid.String());
    // An unset JID travels as empty text, which optionalJid turns back into an unset one.
    g.set_owner_jid(info.OwnerJid.IsEmpty() ? "" : info.OwnerJid.String());
    g.set_name(info.Name);
    g.set_name_set_at(info.NameSetAt);
    g.set_name_set_by(info.NameSetBy.IsEmpty() ? "" : info.NameSetBy.String());
    g.set_topic(info.Topic);
    g.set_is_announce(info.IsAnnounce);
    g.set_is_locked(info.IsLocked);
    g.set_created_at(info.GroupCreated);
    g.set_member_add_mode(info.MemberAddMode);
    for (const auto& p : info.Participants) {
        // The new entry belongs to g and is appended, so participants already in g stay.
        auto* wp = g.add_participants();
        wp->set_jid(p.Jid.String());
        wp->set_is_admin(p.IsAdmin);
        wp->set_is_super_admin(p.IsSuperAdmin);
    }
}

}  // namespace internal

}  // namespace wa

// The generation-neutral network parts of the client: server addresses, group records on the
// wire, the end of the client's threads.
#include "base/url.h"
#include "clientInternal.h"
#include "proto/wire.pb.h"

namespace wa {

namespace internal {

std::optional<WsTarget> ParseWsURL(std::string_view url) {
    const auto parsed = base::ParseUrl(url);
    // wss needs TLS, which the network server does not offer; a fragment means nothing to a
    // WebSocket server.
    if (!parsed || parsed->Scheme != "ws" || parsed->HasFragment)
        return std::nullopt;
    WsTarget t;
    t.Scheme = parsed->Scheme;
    t.Host = parsed->Authority.Host;
    t.Port = std::to_string(parsed->Authority.Port.value_or(80));
    t.Path = parsed->Target();
    return t;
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

std::string HttpBase(std::string_view wsURL) {
    auto t = ParseWsURL(wsURL);
    if (!t)
        return "";
    return "http://" + base::HostPort(t->Host, t->Port);
}

std::string ProxyToURL(const ProxyAddress& p) {
    std::string url = (p.Scheme == "socks5" ? "socks5h://" : "http://");
    // Encoded, so that curl reads back the very name and password the client's own connections
    // send.
    if (!p.User.empty())
        url += base::PercentEncode(p.User) + ":" + base::PercentEncode(p.Password) + "@";
    return url + base::HostPort(p.Host, std::to_string(p.Port));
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

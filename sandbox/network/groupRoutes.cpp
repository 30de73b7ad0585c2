// Groups: made, joined and left, renamed, their admins, and the list of them.
#include "sandbox/network/controlHandlers.h"

#include <algorithm>

#include "sandbox/network/support.h"
#include "sandbox/network/world.h"

namespace sandbox::control {

namespace wire = wa::wire;
using json = nlohmann::json;

namespace {

// The link that invites to g.
std::string inviteLink(const Group& g) {
    return "https://chat.whatsapp.com/" + g.code;
}

// Adds j to g; j's devices see the group joined. False when j was a member already.
bool addMember(World& w, Group& g, const std::string& j, Outbox& out) {
    // A repeated add changes nothing and sends nothing; the caller uses the result to leave the
    // JID out of its own event.
    if (std::find(g.members.begin(), g.members.end(), j) != g.members.end())
        return false;
    // Comes before the event is built, so the member list the new member receives includes
    // themselves.
    g.members.push_back(j);
    wire::Event joined;
    joined.mutable_joined_group()->set_reason("add");
    groupToWire(g, *joined.mutable_joined_group()->mutable_info());
    // Someone without an account still becomes a member; there are just no devices to tell.
    if (auto ph = w.AccountPhone(j))
        w.PushToAccount(*ph, joined, out);
    return true;
}

// The member of g that body's "by" names, the creator when it names none.
std::string changedBy(const Group& g, const json& body) {
    if (!has(body, "by"))
        return g.creator;
    std::string by = needUser(str(body, "by"));
    // Only members can make a change, so any other name is refused with 400.
    if (std::find(g.members.begin(), g.members.end(), by) == g.members.end())
        throw ApiError{400, by + " is no member of " + g.gid};
    return by;
}

// A group-info event of a change made by `by`, for the members' devices.
wire::Event groupChange(const Group& g, const std::string& by) {
    // Fills in what such events share; the caller adds what actually changed before sending it.
    wire::Event e;
    auto* info = e.mutable_group_info();
    info->set_jid(g.gid);
    info->set_sender(by);
    info->set_timestamp(nowSec());
    return e;
}

void tellMembers(World& w, const Group& g, const wire::Event& e, Outbox& out) {
    for (const auto& m : g.members) {
        if (auto ph = w.AccountPhone(m))
            w.PushToAccount(*ph, e, out);
    }
}

}  // namespace

json groups(ControlApi& api, const ControlCall& call) {
    const json& body = call.body;
    return api.Change([&](World& w, Outbox& out) {
        std::string creator = needUser(str(body, "creator"));
        Group g;
        // The fixed prefix and 12 random digits give 18 digits before the server part.
        g.gid = "120363" + randomDigits(12) + "@g.us";
        g.subject = str(body, "subject", false);
        g.creator = creator;
        g.code = randomHex(11);
        g.announce = flag(body, "announce");
        g.created = nowSec();
        g.members.push_back(creator);
        for (const auto& p : strList(body, "participants")) {
            std::string j = needUser(p);
            // The creator is already first in the list, and repeats are dropped: creator A with
            // participants B, A, B gives the members A, B.
            if (std::find(g.members.begin(), g.members.end(), j) == g.members.end())
                g.members.push_back(j);
        }
        // Built once the member list is complete, so everyone receives the same full group. The
        // loop reuses the event and changes only the reason: "create" for the creator, "invite"
        // for the others.
        wire::Event e;
        groupToWire(g, *e.mutable_joined_group()->mutable_info());
        for (const auto& m : g.members) {
            e.mutable_joined_group()->set_reason(m == creator ? "create" : "invite");
            if (auto p = w.AccountPhone(m))
                w.PushToAccount(*p, e, out);
        }
        // Has to be made before the group is moved into the world, which leaves g without usable
        // contents. Devices cannot ask for the group before it is stored, as the lock is held
        // throughout.
        json answer = {{"gid", g.gid}, {"inviteLink", inviteLink(g)}};
        w.groups[g.gid] = std::move(g);
        return answer;
    });
}

// The devices of those who were members before see one group-info event of who joined and left.
json groupParticipants(ControlApi& api, const ControlCall& call) {
    const json& body = call.body;
    return api.Change([&](World& w, Outbox& out) {
        Group& g = needGroup(w, str(body, "gid"));
        wire::Event e;
        auto* info = e.mutable_group_info();
        info->set_jid(g.gid);
        info->set_sender(g.creator);
        info->set_timestamp(nowSec());
        // A copy from before the change decides who gets the group-info event. With members A and
        // B, adding C and removing B tells A and B, so B learns of the removal, while C gets the
        // joined-group event from addMember instead.
        std::vector<std::string> told = g.members;
        for (const auto& p : strList(body, "add")) {
            std::string j = needUser(p);
            // Only real additions are listed; a JID that was a member already does not show up as
            // joined.
            if (addMember(w, g, j, out))
                info->add_join(j);
        }
        for (const auto& p : strList(body, "remove")) {
            std::string j = needUser(p);
            // Additions were done first, so a JID in both lists ends up outside the group and
            // appears as both joined and left.
            if (std::erase(g.members, j) > 0) {
                // A former admin who is added again later comes back as a plain member.
                std::erase(g.admins, j);
                info->add_leave(j);
            }
        }
        for (const auto& m : told) {
            if (auto ph = w.AccountPhone(m))
                w.PushToAccount(*ph, e, out);
        }
        return json::object();
    });
}

// The members' devices see the group renamed.
json groupSubject(ControlApi& api, const ControlCall& call) {
    const json& body = call.body;
    return api.Change([&](World& w, Outbox& out) {
        Group& g = needGroup(w, str(body, "gid"));
        // Worked out before the subject is set, so a call with a wrong "by" leaves the group's
        // name alone.
        const std::string by = changedBy(g, body);
        g.subject = str(body, "subject");
        g.subjectSetAt = nowSec();
        g.subjectSetBy = by;
        wire::Event e = groupChange(g, by);
        e.mutable_group_info()->set_name(g.subject);
        tellMembers(w, g, e, out);
        return json::object();
    });
}

// The members' devices see who became admin and who no longer is; the creator always stays one.
json groupAdmins(ControlApi& api, const ControlCall& call) {
    const json& body = call.body;
    return api.Change([&](World& w, Outbox& out) {
        Group& g = needGroup(w, str(body, "gid"));
        const std::string by = changedBy(g, body);
        // Turns a name of either list into a member's JID. The creator is refused in both, which
        // keeps them out of g.admins.
        const auto member = [&](const std::string& text) {
            std::string j = needUser(text);
            if (std::find(g.members.begin(), g.members.end(), j) == g.members.end())
                throw ApiError{400, j + " is no member of " + g.gid};
            if (j == g.creator)
                throw ApiError{400, "the creator of " + g.gid + " stays its admin"};
            return j;
        };
        // Both lists are checked in full before the first admin changes, because Change does not
        // undo what was done before a throw. One wrong name therefore leaves all admins as they
        // were.
        const auto promote = strList(body, "promote");
        const auto demote = strList(body, "demote");
        std::vector<std::string> promoted, demoted;
        for (const auto& p : promote)
            promoted.push_back(member(p));
        for (const auto& d : demote)
            demoted.push_back(member(d));
        wire::Event e = groupChange(g, by);
        for (const auto& j : promoted) {
            // Whoever is an admin already is skipped, so the event names only those whose role
            // changed.
            if (!g.IsAdmin(j)) {
                g.admins.push_back(j);
                e.mutable_group_info()->add_promote(j);
            }
        }
        // Runs after the promotions, so a plain member named in both lists ends as no admin, and
        // the event shows both steps.
        for (const auto& j : demoted) {
            if (std::erase(g.admins, j) > 0)
                e.mutable_group_info()->add_demote(j);
        }
        // When nobody's role changed, the members' devices get no event.
        if (e.group_info().promote_size() > 0 || e.group_info().demote_size() > 0)
            tellMembers(w, g, e, out);
        return json::object();
    });
}

// Every group with its subject, members and admins (the creator first among them), by group JID.
json groupsList(ControlApi& api, const ControlCall&) {
    return api.Read([](const World& w) {
        json out = json::array();
        for (const auto& [gid, g] : w.groups) {
            // The creator is not stored in g.admins, so they are put in front here.
            json admins = json::array({g.creator});
            for (const auto& admin : g.admins)
                admins.push_back(admin);
            out.push_back({{"gid", gid},
                           {"subject", g.subject},
                           {"creator", g.creator},
                           {"members", g.members},
                           {"admins", std::move(admins)},
                           {"announce", g.announce},
                           {"inviteLink", inviteLink(g)}});
        }
        return out;
    });
}

}  // namespace sandbox::control

/*
 * Answers one protobuf request of a logged-in device and collects the events it causes for other
 * devices. Under the world lock, answerRequest finds the device, looks the request kind up in a
 * table, lets an armed fault fail or swallow it, and otherwise runs the kind's handler. A handler
 * works on a Call: it reads the request, changes the World, fills the response and adds outgoing
 * frames to an Outbox. The lock is released before anything is sent, and the answer is enqueued
 * ahead of the collected frames.
 */
#include "sandbox/network/deviceRequests.h"

#include <algorithm>
#include <map>

#include "sandbox/jsonText.h"
#include "sandbox/network/session.h"
#include "sandbox/network/support.h"
#include "wa/messageJson.h"
#include "wa/types.h"

namespace sandbox {

namespace wire = wa::wire;
using json = nlohmann::json;
using R = wire::Request;

namespace {

// One request being answered, under the world lock.
struct Call {
    // The references point into the locked world and into answerRequest's locals, so a Call must
    // not be kept beyond the handler it is passed to.
    World& world;
    const std::string& device;    // the device JID
    const std::string& me;        // its account's user JID
    const std::string& phone;     // its account
    const std::string& httpBase;  // where its connection came in
    const R& req;
    wire::Response& res;
    Outbox& out;
    // Set by a handler whose answer should be the last frame on the connection; answerRequest
    // passes it on to Enqueue.
    bool closeAfter = false;

    // Clears the response first, so an error never travels with parts of an answer already filled
    // in. It does not end the handler, which has to return by itself.
    void Fail(int code, const std::string& text) {
        res.Clear();
        res.mutable_error()->set_code(code);
        res.mutable_error()->set_text(text);
    }
};

// Routes the message bytes as they came. They are decoded only for the activity log, so bytes that
// do not decode are still routed and answered.
void sendMessage(Call& c) {
    const auto& m = c.req.send_message();
    auto to = wa::ParseJID(m.to());
    if (!to || m.id().empty()) {
        c.Fail(400, "invalid recipient or message ID");
        return;
    }
    // The device part is stripped, so a message addressed to one device goes to the whole user or
    // group, and the log shows the same form.
    std::string target = to->ToNonAD().ShortString();
    // Taken once, so the routed message and the sender's answer carry the same time.
    int64_t ts = nowSec();
    c.world.RouteMessage(c.me, target, m.id(), ts, m.message(), c.device, c.out);
    waproto::Message decoded;
    // Stays null in the log entry when the bytes are not a valid message.
    json content = nullptr;
    if (decoded.ParseFromString(m.message()))
        content = json::parse(jsonText(wa::MessageToJson(decoded)));
    c.world.Record({{"device", c.device},
                    {"kind", "message"},
                    {"to", target},
                    {"id", m.id()},
                    {"message", content}});
    c.res.mutable_send_message()->set_id(m.id());
    c.res.mutable_send_message()->set_timestamp(ts);
}

// The sender's devices learn that the reader has read them. In a chat of two the sender sees it
// as the chat with the reader; a sender that is the reader's own account tells only its other
// devices.
void sendReadReceipt(Call& c, const wa::JID& chat, const wa::JID& sender, bool isGroup) {
    const auto& m = c.req.mark_read();
    // A sender without an account here has no devices to tell. The request still succeeds, since
    // markRead fills the answer after this call.
    auto senderPhone = c.world.AccountPhone(sender.ToNonAD().ShortString());
    if (!senderPhone)
        return;
    const bool self = *senderPhone == c.phone;
    wire::Event e;
    auto* r = e.mutable_receipt();
    // When A reads B's message in their chat of two, the request names chat B, but B's devices
    // must see chat A. A group's chat, or the account's own, is the same from both sides and stays
    // as given.
    r->set_chat(isGroup || self ? chat.ToNonAD().ShortString() : c.me);
    r->set_sender(c.me);
    for (const auto& id : m.ids())
        r->add_ids(id);
    r->set_type("read");
    r->set_timestamp(m.timestamp() > 0 ? m.timestamp() : nowSec());
    // The last argument is the device to leave out: the one that sent the request when the account
    // reads its own messages, otherwise none.
    c.world.PushToAccount(*senderPhone, e, c.out, self ? c.device : "");
}

// Checks everything before the first change, so a refused request leaves neither a log entry nor a
// cleared unread mark.
void markRead(Call& c) {
    const auto& m = c.req.mark_read();
    auto chat = wa::ParseJID(m.chat());
    // In a chat of two the sender may be left out, and the chat stands in for it.
    auto sender = m.sender().empty() ? chat : wa::ParseJID(m.sender());
    if (!chat || chat->User.empty() || !sender || m.ids_size() == 0) {
        c.Fail(400, "invalid chat, sender or message IDs");
        return;
    }
    const bool isGroup = chat->Server == wa::GroupServer;
    // A group JID cannot stand in for a person, so in a group the sender must be given and must
    // not itself be a group.
    if (isGroup && (m.sender().empty() || sender->Server == wa::GroupServer)) {
        c.Fail(400, "a group's read receipt needs the sender of the messages");
        return;
    }
    // The log keeps chat, sender and timestamp as the client sent them, so a timestamp of 0 shows
    // as 0 here although the receipt then carries the current time.
    c.world.Record({{"device", c.device},
                    {"kind", "read"},
                    {"ids", std::vector<std::string>(m.ids().begin(), m.ids().end())},
                    {"chat", m.chat()},
                    {"sender", m.sender()},
                    {"timestamp", m.timestamp()}});
    // Read on one device is read on the phone too.
    c.world.accounts[c.phone].unread.erase(chat->ToNonAD().ShortString());
    // Handlers here run outside ControlApi::Change, which would mark the world as changed, so they
    // do it themselves.
    c.world.MarkDirty();
    sendReadReceipt(c, *chat, *sender, isGroup);
    c.res.mutable_empty();
}

// A phone is on the network when it is an account or in some account's address book.
void isOnWhatsApp(Call& c) {
    // Gives one entry per phone asked for, in the order asked and with repeats kept. The query is
    // echoed so that the client can match the entries.
    const auto& phones = c.req.is_on_whatsapp().phones();
    auto* r = c.res.mutable_is_on_whatsapp();
    for (const auto& p : phones) {
        auto* e = r->add_entries();
        e->set_query(p);
        std::string jid = userJid(p);
        bool known = c.world.AccountPhone(jid).has_value();
        // Looks through every account's address book, not just that of the asking account.
        for (const auto& [ph, a] : c.world.accounts)
            known = known || a.contacts.count(jid);
        // An unknown phone keeps its entry, with an empty JID and is_in false.
        e->set_jid(known ? jid : "");
        e->set_is_in(known);
    }
    c.world.Record({{"device", c.device},
                    {"kind", "isOnWhatsApp"},
                    {"phones", std::vector<std::string>(phones.begin(), phones.end())}});
}

void groupInfo(Call& c) {
    auto& groups = c.world.groups;
    auto jid = wa::ParseJID(c.req.get_group_info().jid());
    // A JID that does not parse ends up at end() too, so a malformed and an unknown group both
    // answer 404.
    auto g = jid ? groups.find(jid->ToNonAD().ShortString()) : groups.end();
    if (g == groups.end()) {
        c.Fail(404, "group not found");
        return;
    }
    groupToWire(g->second, *c.res.mutable_group_info());
}

void joinedGroups(Call& c) {
    // Selects the answer's kind before the loop, so an account in no group gets an empty list
    // rather than a response with nothing set.
    auto* list = c.res.mutable_joined_groups();
    for (const auto& [gid, g] : c.world.groups) {
        if (std::find(g.members.begin(), g.members.end(), c.me) != g.members.end())
            groupToWire(g, *list->add_groups());
    }
}

// The group whose invite code is the last part of link; the last such group when codes repeat.
Group* groupOfInvite(World& world, const std::string& link) {
    // An empty code matches no group, not even one whose own code is empty. The pointer returned
    // leads into world.groups, so it may be used only under the world lock.
    const std::string code = inviteCode(link);
    Group* found = nullptr;
    for (auto& [gid, g] : world.groups) {
        if (!code.empty() && g.code == code)
            found = &g;
    }
    return found;
}

// The joiner's devices see the group joined; the other members' devices see who joined.
void tellJoin(Call& c, const Group& g) {
    // The joiner must already be among g's members here, so that the group info sent to their
    // devices includes them.
    wire::Event joined;
    joined.mutable_joined_group()->set_reason("invite");
    groupToWire(g, *joined.mutable_joined_group()->mutable_info());
    c.world.PushToAccount(c.phone, joined, c.out);
    wire::Event info;
    info.mutable_group_info()->set_jid(g.gid);
    info.mutable_group_info()->set_sender(c.me);
    info.mutable_group_info()->set_timestamp(nowSec());
    info.mutable_group_info()->add_join(c.me);
    for (const auto& m : g.members) {
        if (m == c.me)
            continue;
        // Members without an account have no devices and are skipped.
        if (auto p = c.world.AccountPhone(m))
            c.world.PushToAccount(*p, info, c.out);
    }
}

void joinGroup(Call& c) {
    Group* found = groupOfInvite(c.world, c.req.join_group_with_link().code());
    if (!found) {
        c.Fail(404, "invalid invite link");
        return;
    }
    // Joining again is no error: a member gets the group's JID and a log entry, but the list stays
    // free of duplicates and nobody is told twice.
    if (std::find(found->members.begin(), found->members.end(), c.me) == found->members.end()) {
        found->members.push_back(c.me);
        c.world.MarkDirty();
        tellJoin(c, *found);
    }
    c.world.Record({{"device", c.device}, {"kind", "join"}, {"gid", found->gid}});
    c.res.mutable_join_group()->set_jid(found->gid);
}

void profilePicture(Call& c) {
    const auto& req = c.req.get_profile_picture();
    auto& pictures = c.world.pictures;
    auto jid = wa::ParseJID(req.jid());
    // As in groupInfo, a JID that does not parse counts as one without a picture and answers 404.
    auto p = jid ? pictures.find(jid->ToNonAD().ShortString()) : pictures.end();
    if (p == pictures.end()) {
        c.Fail(404, "not set");
        return;
    }
    const Picture& picture = p->second;
    const std::string own = "/pictures/" + picture.id + ".jpg";
    auto* pic = c.res.mutable_profile_picture();
    pic->set_id(picture.id);
    // The preview flag changes only the type; id and paths are the same for both sizes.
    pic->set_type(req.preview() ? "preview" : "image");
    // A picture can carry its own path or URL to answer with. Without them, a picture with the id
    // p1 gets the path /pictures/p1.jpg, and the URL puts the base address the device connected to
    // in front of it.
    pic->set_direct_path(picture.answerDirectPath.value_or(own));
    pic->set_url(picture.answerUrl.value_or(c.httpBase + own));
}

void sendPresence(Call& c) {
    c.world.Record({{"device", c.device},
                    {"kind", "presence"},
                    {"available", c.req.send_presence().available()}});
    c.res.mutable_empty();
}

// The device unlinks itself; its connection closes after the answer.
void logout(Call& c) {
    c.world.Unlink(c.device);
    c.world.Record({{"device", c.device}, {"kind", "logout"}});
    c.res.mutable_empty();
    c.closeAfter = true;
}

void contacts(Call& c) {
    *c.res.mutable_contacts() = contactsFrame(c.world.accounts[c.phone]).contacts();
}

// On-demand history batches of what the network knows, queued like any event.
void requestHistory(Call& c) {
    // The batches go only to the asking device, not to the account's others. The empty answer
    // confirms the request; the history itself follows as events.
    for (auto& batch :
         historyBatches(c.world, c.world.accounts[c.phone], waproto::HistorySync::ON_DEMAND)) {
        wire::Event e;
        e.mutable_history_sync()->set_data(std::move(batch));
        c.world.PushEvent(c.device, e, c.out);
    }
    c.res.mutable_empty();
}

// ---- what a request aims at, for faults armed with a target ----

using Aims = std::vector<std::string>;

// The aims functions return the text just as the client sent it; faultFor brings it into the form
// that fault targets have.
Aims sendAims(const R& req) {
    return {req.send_message().to()};
}
// In a chat of two the chat names the sender when the request does not.
Aims markReadAims(const R& req) {
    const auto& m = req.mark_read();
    return {m.sender().empty() ? m.chat() : m.sender()};
}
Aims isOnWhatsAppAims(const R& req) {
    // Each phone asked for is an aim of its own, so one request can have several.
    const auto& phones = req.is_on_whatsapp().phones();
    return Aims(phones.begin(), phones.end());
}
Aims groupInfoAims(const R& req) {
    return {req.get_group_info().jid()};
}
Aims joinGroupAims(const R& req) {
    return {req.join_group_with_link().code()};
}
Aims profilePictureAims(const R& req) {
    return {req.get_profile_picture().jid()};
}
Aims noAims(const R&) {
    return {};
}

// Ties a request kind to its fault operation, its handler and its aims. A kind without an
// operation cannot be made to fail by a fault.
struct RequestKind {
    std::optional<FaultOp> fault;  // the operation whose armed faults fail it
    void (*answer)(Call&);
    Aims (*aims)(const R&);  // what it aims at, as given
};

// Built on first use and constant afterwards. A new request kind needs an entry here, or it is
// answered with 400.
const std::map<R::KindCase, RequestKind>& requestKinds() {
    static const std::map<R::KindCase, RequestKind> table = {
        {R::kSendMessage, {FaultOp::Send, sendMessage, sendAims}},
        {R::kMarkRead, {FaultOp::MarkRead, markRead, markReadAims}},
        {R::kIsOnWhatsapp, {FaultOp::IsOnWhatsApp, isOnWhatsApp, isOnWhatsAppAims}},
        {R::kGetGroupInfo, {FaultOp::GroupInfo, groupInfo, groupInfoAims}},
        {R::kGetJoinedGroups, {FaultOp::JoinedGroups, joinedGroups, noAims}},
        {R::kJoinGroupWithLink, {FaultOp::JoinGroup, joinGroup, joinGroupAims}},
        {R::kGetProfilePicture, {FaultOp::ProfilePicture, profilePicture, profilePictureAims}},
        {R::kSendPresence, {std::nullopt, sendPresence, noAims}},
        {R::kLogout, {std::nullopt, logout, noAims}},
        {R::kGetContacts, {std::nullopt, contacts, noAims}},
        {R::kRequestHistory, {std::nullopt, requestHistory, noAims}},
    };
    return table;
}

// The fault armed for this request of the device, if any.
std::optional<Fault> faultFor(World& w, const std::string& device, const RequestKind& kind,
                              const R& request) {
    if (!kind.fault)
        return std::nullopt;
    std::vector<std::string> targets;
    for (const auto& aim : kind.aims(request)) {
        // An aim that gives no target for this operation is left out; the handler judges later
        // whether the request is valid.
        if (auto target = faultTarget(*kind.fault, aim))
            targets.push_back(*target);
    }
    return w.TakeFault(device, *kind.fault, targets);
}

}  // namespace

void answerRequest(base::Guarded<World>& world, const std::shared_ptr<Session>& s, uint64_t id,
                   const R& request) {
    wire::Frame answer;
    answer.set_id(id);
    auto* res = answer.mutable_response();
    Outbox out;
    bool closeAfter = false;
    {
        // Held from the device lookup until the handler is done, so no other thread sees the
        // request half applied. It ends with this block, before the frames are handed over.
        auto w = world.Lock();
        auto dev = w->devices.find(s->deviceJid);
        // The connection can outlast the link, so the device is looked up again for each request;
        // one no longer linked gets 401 and is closed.
        if (dev == w->devices.end()) {
            res->mutable_error()->set_code(401);
            res->mutable_error()->set_text("device not linked");
            closeAfter = true;
        } else {
            auto kind = requestKinds().find(request.kind_case());
            std::optional<Fault> fault;
            if (kind != requestKinds().end())
                fault = faultFor(*w, s->deviceJid, kind->second, request);
            // Both are copies, so they stay valid when a handler such as logout removes the device
            // from the world.
            const std::string me = userJid(s->deviceJid);
            const std::string phone = dev->second.phone;
            Call c{*w, s->deviceJid, me, phone, s->httpBase, request, *res, out};
            if (fault && fault->drop)
                return;  // the network swallows this request: the client's time-out must end it
            // A failing fault takes the place of the handler, so the request changes nothing
            // besides using the fault.
            if (fault)
                c.Fail(500, fault->error);
            else if (kind != requestKinds().end())
                kind->second.answer(c);
            else
                c.Fail(400, "unknown request");
            closeAfter = c.closeAfter;
        }
    }
    // Enqueued ahead of the events, so a device that asked for history sees its answer before the
    // batches.
    s->Enqueue(frameBytes(answer), closeAfter, closeAfter ? "logged out" : "");
    deliver(out);
}

}  // namespace sandbox

/*
 * Keeps the network's state in memory and turns messages and events into frames for linked
 * devices. RouteMessage files a message in the chats of the accounts involved, then PushToAccount
 * and PushEvent give each device its own numbered frame, which stays in the device's pending queue
 * and, if a session is open, also goes into the Outbox. Nothing here takes a lock: the caller
 * holds it around World's operations and calls deliver only after releasing it. The rest builds
 * wire forms from the records, with BatchFiller cutting stored chats and push names into
 * size-limited batches for a newly linked device.
 */
#include "sandbox/network/world.h"

#include <algorithm>
#include <chrono>
#include <deque>

#include "sandbox/network/session.h"
#include "sandbox/network/support.h"
#include "sandbox/rfc3339.h"
#include "wa/types.h"

namespace sandbox {

namespace wire = wa::wire;
using json = nlohmann::json;

// Each entry's shared_ptr keeps its session alive until this point. The strings are moved out, so
// the entries are spent after the loop and clearing the box also drops those references.
void deliver(Outbox& out) {
    for (auto& o : out)
        o.session->Send(std::move(o.bytes), o.closeAfter, std::move(o.reason));
    out.clear();
}

// Indexes the name table by the enum's value, so a new FaultOp needs its name at the same position
// in kFaultOpNames.
std::string_view faultOpName(FaultOp op) {
    return kFaultOpNames[static_cast<std::size_t>(op)];
}

// The inverse of faultOpName: the position found is the enum value, so "joinGroup" at index 5
// becomes FaultOp::JoinGroup. The match is exact, including case.
std::optional<FaultOp> parseFaultOp(std::string_view name) {
    auto it = std::find(kFaultOpNames.begin(), kFaultOpNames.end(), name);
    if (it == kFaultOpNames.end())
        return std::nullopt;
    return static_cast<FaultOp>(it - kFaultOpNames.begin());
}

std::optional<std::string> faultTarget(FaultOp op, const std::string& text) {
    switch (op) {
        case FaultOp::Send:
        case FaultOp::MarkRead:
        case FaultOp::IsOnWhatsApp:
        case FaultOp::GroupInfo:
        case FaultOp::ProfilePicture: {
            std::string jid = userJid(text);
            return jid.empty() ? std::nullopt : std::optional(jid);
        }
        // A link that ends in "/" has an empty last part and so names no target.
        case FaultOp::JoinGroup: {
            std::string code = inviteCode(text);
            return code.empty() ? std::nullopt : std::optional(code);
        }
        case FaultOp::JoinedGroups:
        case FaultOp::Connect:
        case FaultOp::Upload:
        case FaultOp::Download:
            break;
    }
    return std::nullopt;
}

// The creator counts as admin without being listed in admins. Membership is not looked at here.
bool Group::IsAdmin(const std::string& member) const {
    return member == creator || std::find(admins.begin(), admins.end(), member) != admins.end();
}

// Without a changed callback dirty stays false, as nothing would ever clear it. With one, the
// callback runs on every call, even when dirty is already set.
void World::MarkDirty() {
    if (!changed)
        return;
    dirty = true;
    changed();
}

// The entry must be a JSON object (or null), because a key is set on it; an "at" it already has is
// overwritten. The world is not marked dirty for it.
void World::Record(json entry) {
    entry["at"] = rfc3339(std::chrono::system_clock::now());
    // Dropping 10000 entries at once when 100000 are reached means the rest of the vector is
    // shifted once per 10000 records instead of on every one.
    if (activity.size() >= kMaxLog)
        activity.erase(activity.begin(), activity.begin() + kMaxLog / 10);
    activity.push_back(std::move(entry));
}

json World::Log(const std::optional<std::string>& device,
                const std::optional<std::string>& kind) const {
    json list = json::array();
    for (const auto& e : activity) {
        // An entry without a "device" counts as having an empty one, so any non-empty filter
        // leaves it out. The same goes for "kind" below.
        if (device && !device->empty() && e.value("device", "") != *device)
            continue;
        if (kind && !kind->empty() && e.value("kind", "") != *kind)
            continue;
        list.push_back(e);
    }
    return list;
}

// Assignment replaces the earlier fault, its remaining count included; counts do not add up. A
// fault armed with a count of 0 or less is stored but TakeFault passes over it.
void World::ArmFault(const std::string& device, FaultOp op, const std::string& target,
                     Fault fault) {
    faults[device][{op, target}] = std::move(fault);
}

// Tries up to four kinds of match in this order: device and target, device and any call, any
// device and target, any device and any call. The first hit uses up one count and ends the search,
// so a broader fault keeps its count while a narrower one applies.
std::optional<Fault> World::TakeFault(const std::string& device, FaultOp op,
                                      const std::vector<std::string>& targets) {
    std::vector<std::string> devices{device};
    // An empty device already is the key for "any device", so it is not added a second time.
    if (!device.empty())
        devices.emplace_back();
    std::vector<std::string> aims = targets;
    aims.emplace_back();
    for (const std::string& key : devices) {
        auto d = faults.find(key);
        if (d == faults.end())
            continue;
        for (const std::string& aim : aims) {
            auto f = d->second.find({op, aim});
            if (f == d->second.end() || f->second.count <= 0)
                continue;
            // Copied before the count goes down, because the erase below destroys the stored
            // fault. With a count of 2, the first call leaves 1 and the second reaches 0 and
            // removes it.
            Fault out = f->second;
            if (--f->second.count == 0)
                d->second.erase(f);
            if (out.error.empty())
                out.error = "injected " + std::string(faultOpName(op)) + " failure";
            return out;
        }
    }
    return std::nullopt;
}

std::optional<std::string> World::AccountPhone(const std::string& text) const {
    std::string user = text.substr(0, text.find('@'));
    user = user.substr(0, user.find(':'));
    user = user.substr(0, user.find('.'));
    if (!user.empty() && user[0] == '+')
        user.erase(0, 1);
    if (accounts.count(user))
        return user;
    return std::nullopt;
}

// The event is queued even when the device is online, so it can be sent again if it is never
// acknowledged. An unknown device is ignored and uses up no sequence number.
void World::PushEvent(const std::string& deviceJid, const wire::Event& event, Outbox& out) {
    auto it = devices.find(deviceJid);
    if (it == devices.end())
        return;
    auto& d = it->second;
    wire::Frame f;
    f.set_seq(d.nextSeq++);
    *f.mutable_event() = event;
    std::string bytes = frameBytes(f);
    // Only the oldest event goes and numbers are not reused: with 1 to 10000 pending, event 10001
    // pushes out number 1 and the device later sees a gap.
    if (d.pending.size() >= kMaxPending)
        d.pending.pop_front();
    // The queue takes a copy here; the Outbox then takes the string itself, so this has to come
    // before the move below.
    d.pending.push_back({f.seq(), bytes});
    MarkDirty();
    if (auto s = d.session.lock())
        out.push_back({s, std::move(bytes)});
}

// Each device needs a frame of its own, because sequence numbers are counted per device.
void World::PushToAccount(const std::string& phone, const wire::Event& event, Outbox& out,
                          const std::string& exceptDevice) {
    auto it = accounts.find(phone);
    if (it == accounts.end())
        return;
    for (const auto& dev : it->second.devices) {
        if (dev != exceptDevice)
            PushEvent(dev, event, out);
    }
}

// Messages are stored in order of arrival, oldest at the front, which historyBatches relies on.
// The unread count is not tied to the 50 messages kept: after 60 incoming ones it says 60.
void World::remember(Account& a, StoredMsg m) {
    if (m.fromMe)
        a.unread.erase(m.chat);
    else
        ++a.unread[m.chat];
    auto& chat = a.chats[m.chat];
    // The message is moved away here, so every use of m.chat has to come before this line.
    chat.push_back(std::move(m));
    if (chat.size() > kRecentPerChat)
        chat.pop_front();
    MarkDirty();
}

// The sender's side comes first and does not depend on the recipients: a message to an unknown
// group or to a number without an account still lands in the sender's chat and on their other
// devices. A sender without an account is allowed too; the push name is then empty.
void World::RouteMessage(const std::string& from, const std::string& to, const std::string& id,
                         int64_t ts, const std::string& bytes, const std::string& senderDevice,
                         Outbox& out) {
    const bool isGroup = to.ends_with("@g.us");
    auto fromPhone = AccountPhone(from);
    std::string pushName;
    if (fromPhone)
        pushName = accounts[*fromPhone].pushName;
    // Sender and recipients see the same message under different chats and directions, so only
    // those two vary between the events built.
    auto build = [&](const std::string& chat, bool fromMe) {
        wire::Event e;
        auto* m = e.mutable_message();
        m->set_chat(chat);
        m->set_sender(from);
        m->set_is_from_me(fromMe);
        m->set_is_group(isGroup);
        m->set_id(id);
        m->set_timestamp(ts);
        m->set_push_name(pushName);
        m->set_message(bytes);
        return e;
    };
    if (fromPhone) {
        remember(accounts[*fromPhone], {to, from, true, id, ts, bytes});
        PushToAccount(*fromPhone, build(to, true), out, senderDevice);
    }
    std::vector<std::string> recipients;
    if (isGroup) {
        auto g = groups.find(to);
        if (g != groups.end())
            recipients = g->second.members;
    } else {
        recipients.push_back(to);
    }
    for (const auto& r : recipients) {
        // Skips the sender's own entry in a group, and a message to oneself, which the from-me
        // copy already covers. It compares text, so from must be in the same short form as the
        // members.
        if (r == from)
            continue;
        auto phone = AccountPhone(r);
        if (!phone)
            continue;
        // In a chat of two, each side files the message under the other: if A writes to B, A keeps
        // it under B and B under A. A group message is under the group's JID for everyone.
        const std::string chat = isGroup ? to : from;
        remember(accounts[*phone], {chat, from, false, id, ts, bytes});
        PushToAccount(*phone, build(chat, false), out);
    }
}

// The connection is not closed here. CloseDevice finds the session through the device record, so
// it has to be called before this one. Pass a string that is not part of the records being erased,
// because deviceJid is read again after they are gone.
void World::Unlink(const std::string& deviceJid) {
    auto d = devices.find(deviceJid);
    if (d == devices.end())
        return;
    std::erase(accounts[d->second.phone].devices, deviceJid);
    devices.erase(d);
    heldBootstrap.erase(deviceJid);
    MarkDirty();
}

// The empty bytes are what asks for the close. Frames already in the Outbox for this session are
// handed over first, so a last event can precede it.
void World::CloseDevice(const std::string& deviceJid, const std::string& reason, Outbox& out) {
    auto d = devices.find(deviceJid);
    if (d == devices.end())
        return;
    if (auto s = d->second.session.lock())
        out.push_back({s, "", false, reason});
}

// nextPairing is left as it is, so pairing numbers continue rather than start over. The sessions,
// dirty and changed stay as well.
void World::Clear() {
    accounts.clear();
    devices.clear();
    groups.clear();
    pictures.clear();
    pairings.clear();
    faults.clear();
    bootstrapPlans.clear();
    heldBootstrap.clear();
    activity.clear();
    MarkDirty();
}

std::string userJid(const std::string& text) {
    if (text.find('@') != std::string::npos) {
        auto jid = wa::ParseJID(text);
        if (!jid || jid->User.empty())
            return "";
        return jid->ToNonAD().ShortString();
    }
    std::string digits = text;
    if (!digits.empty() && digits[0] == '+')
        digits.erase(0, 1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
        return "";
    return digits + "@s.whatsapp.net";
}

std::string inviteCode(const std::string& link) {
    auto slash = link.rfind('/');
    return slash == std::string::npos ? link : link.substr(slash + 1);
}

std::string frameBytes(const wire::Frame& f) {
    return f.SerializeAsString();
}

// Participants are appended to w, so it should come in without any.
void groupToWire(const Group& g, wire::GroupInfo& w) {
    w.set_jid(g.gid);
    w.set_owner_jid(g.creator);
    w.set_name(g.subject);
    // A subject never changed since the creation has 0 and an empty setter, and falls back to the
    // group's creation time and creator.
    w.set_name_set_at(g.subjectSetAt ? g.subjectSetAt : g.created);
    w.set_name_set_by(g.subjectSetBy.empty() ? g.creator : g.subjectSetBy);
    w.set_is_announce(g.announce);
    w.set_created_at(g.created);
    w.set_participant_version_id(static_cast<uint32_t>(g.members.size()));
    w.set_member_add_mode("admin_add");
    for (const auto& m : g.members) {
        auto* p = w.add_participants();
        p->set_jid(m);
        p->set_is_admin(g.IsAdmin(m));
        p->set_is_super_admin(m == g.creator);
    }
}

// The frame gets no sequence number here, unlike the events of PushEvent. Contacts come in the
// map's order, by JID.
wire::Frame contactsFrame(const Account& a) {
    wire::Frame f;
    auto* list = f.mutable_contacts();
    for (const auto& [jid, c] : a.contacts) {
        auto* w = list->add_contacts();
        w->set_jid(jid);
        w->set_first_name(c.firstName);
        w->set_full_name(c.fullName);
        w->set_push_name(c.pushName);
        w->set_business_name(c.businessName);
    }
    return f;
}

namespace {

static_assert(kHistoryBatchBytes * 2 < kMaxFrameBytes,
              "a history batch leaves room for a large message and the frame around it");

// What a record adds to a batch besides its own bytes: its field's tag and length.
constexpr std::size_t kFieldBytes = 6;
// A conversation's own members besides its ID: two timestamps and their tags.
constexpr std::size_t kConversationBytes = 2 * 11 + kFieldBytes;

// Fills history batches in order, starting a new one whenever the next record would take the
// current one past kHistoryBatchBytes (sizes are counted as records are added, never by encoding
// a batch again).
class BatchFiller {
  public:
    // A limit of 0 is raised to 1; otherwise even the first chat would find its batch full and
    // leave an empty one behind.
    explicit BatchFiller(std::size_t chatsPerBatch = kHistoryChatsPerBatch)
        : chatsPerBatch_(std::max<std::size_t>(chatsPerBatch, 1)) {}

    // The messages added next belong to this chat, as head describes it (ID, name, timestamps,
    // unread count, read-only).
    void StartConversation(waproto::Conversation head) {
        head_ = std::move(head);
        // Has to be cleared before room runs: if the previous chat had no messages, room would
        // take it for the one just opened and remove it from its batch.
        conversation_ = nullptr;
        // With the default limit of 50, the 51st chat starts a new batch however small the first
        // 50 are.
        if (batches_.back().conversations_size() >= static_cast<int>(chatsPerBatch_))
            nextBatch(0);
        room(kConversationBytes + head_.ByteSizeLong());
        openConversation();
    }

    // StartConversation must have been called before, since head_ tells which chat the message
    // belongs to.
    void AddMessage(waproto::HistorySyncMsg m) {
        room(m.ByteSizeLong() + kFieldBytes);
        // No open conversation means that room has just started a new batch. The chat goes on
        // there under the same head, whose size is added now because room counted only the
        // message.
        if (!conversation_) {
            size_ += kConversationBytes + head_.ByteSizeLong();
            openConversation();
        }
        conversation_->add_messages()->Swap(&m);
    }

    void AddPushName(waproto::Pushname p) {
        // Push names belong to no chat; with the pointer cleared, room leaves the conversations of
        // the batch alone.
        conversation_ = nullptr;
        room(p.ByteSizeLong() + kFieldBytes);
        batches_.back().add_pushnames()->Swap(&p);
    }

    // The batches encoded, numbered and with their progress.
    std::vector<std::string> Finish(waproto::HistorySync::HistorySyncType type) {
        std::vector<std::string> out;
        const std::size_t n = batches_.size();
        for (std::size_t i = 0; i < n; ++i) {
            batches_[i].set_synctype(type);
            batches_[i].set_chunkorder(static_cast<uint32_t>(i + 1));
            // Integer division rounds down: three batches report 33, 66 and 100. There is at least
            // one batch from the start, so n is not 0.
            batches_[i].set_progress(static_cast<uint32_t>((i + 1) * 100 / n));
            out.push_back(batches_[i].SerializeAsString());
        }
        return out;
    }

  private:
    // Makes room for bytes more, in a new batch when the current one holds something already. A
    // conversation just opened and still without messages moves along instead of staying
    // behind empty.
    void room(std::size_t bytes) {
        // An empty batch accepts its first record whatever its size, so an oversized one still
        // finds a place. Otherwise 3 MiB counted plus a record of 2 MiB exceeds the 4 MiB limit
        // and the record starts a new batch.
        if (size_ == 0 || size_ + bytes <= kHistoryBatchBytes) {
            size_ += bytes;
            return;
        }
        // Applies when a chat was opened near the end of a batch and its first message no longer
        // fits: the bare head is taken out here and AddMessage opens it again in the next batch.
        if (conversation_ && conversation_->messages_size() == 0)
            batches_.back().mutable_conversations()->RemoveLast();
        nextBatch(bytes);
    }

    void nextBatch(std::size_t bytes) {
        batches_.emplace_back();
        size_ = bytes;
        // The pointer refers to the batch just left; without this, messages would still be added
        // there while their size counts for the new one.
        conversation_ = nullptr;
    }

    // Opens the current chat's conversation in the current batch.
    void openConversation() {
        conversation_ = batches_.back().add_conversations();
        *conversation_ = head_;
    }

    std::size_t chatsPerBatch_;
    // Starts with one batch, so batches_.back() is valid from the beginning. The deque adds
    // batches without moving the finished ones.
    std::deque<waproto::HistorySync> batches_{1};
    std::size_t size_ = 0;  // of batches_.back(), as counted
    // Kept, and copied into each conversation opened, because a long chat may need it again in
    // later batches.
    waproto::Conversation head_;
    waproto::Conversation* conversation_ = nullptr;  // the current chat's, in batches_.back()
};

// One stored message of chat as history holds it.
waproto::HistorySyncMsg historyMessage(const std::string& chat, const StoredMsg& m) {
    waproto::HistorySyncMsg out;
    auto* info = out.mutable_message();
    info->mutable_key()->set_remotejid(chat);
    info->mutable_key()->set_fromme(m.fromMe);
    info->mutable_key()->set_id(m.id);
    // The sender is named only where the chat does not tell it: in a group, and for messages that
    // are not from the account itself.
    if (chat.ends_with("@g.us") && !m.fromMe)
        info->mutable_key()->set_participant(m.sender);
    // A record the network could not read goes into the history without a body rather than
    // with whatever part of it was read.
    if (!info->mutable_message()->ParseFromString(m.bytes))
        info->clear_message();
    info->set_messagetimestamp(static_cast<uint64_t>(m.ts));
    info->set_status(waproto::WebMessageInfo::DELIVERY_ACK);
    return out;
}

}  // namespace

namespace {

// Looks at all the messages because they are kept by arrival, which need not be the order of their
// timestamps. A chat without messages gives 0 and so sorts last among ordinary timestamps.
int64_t lastWritten(const std::deque<StoredMsg>& msgs) {
    int64_t last = 0;
    for (const auto& m : msgs)
        last = std::max(last, m.ts);
    return last;
}

// The chats of the account, the most recently written first (by JID among equals).
std::vector<const std::pair<const std::string, std::deque<StoredMsg>>*> newestChatsFirst(
    const Account& a) {
    // The pointers lead into a.chats, so the account must not change while the list is in use.
    std::vector<const std::pair<const std::string, std::deque<StoredMsg>>*> order;
    for (const auto& chat : a.chats)
        order.push_back(&chat);
    // The map lists them by JID; the JID decides among equals, as a stable sort of that list would.
    std::sort(order.begin(), order.end(), [](const auto* x, const auto* y) {
        const auto lx = lastWritten(x->second), ly = lastWritten(y->second);
        return lx != ly ? lx > ly : x->first < y->first;
    });
    return order;
}

// A conversation's own members as the phone knows them.
waproto::Conversation conversationHead(const World& w, const Account& a, const std::string& chat,
                                       int64_t last) {
    waproto::Conversation head;
    head.set_id(chat);
    head.set_conversationtimestamp(static_cast<uint64_t>(last));
    head.set_lastmsgtimestamp(static_cast<uint64_t>(last));
    if (auto g = w.groups.find(chat); g != w.groups.end()) {
        head.set_name(g->second.subject);
        const auto& members = g->second.members;
        // a.jid has to be in the short form the members are stored in, or the group would appear
        // read-only to someone still in it.
        if (std::find(members.begin(), members.end(), a.jid) == members.end())
            head.set_readonly(true);
    }
    if (auto u = a.unread.find(chat); u != a.unread.end() && u->second > 0)
        head.set_unreadcount(u->second);
    return head;
}

}  // namespace

std::vector<std::string> historyBatches(const World& w, const Account& a,
                                        waproto::HistorySync::HistorySyncType type,
                                        std::size_t chatsPerBatch) {
    BatchFiller batches(chatsPerBatch);
    for (const auto* chat : newestChatsFirst(a)) {
        const auto& [jid, msgs] = *chat;
        batches.StartConversation(conversationHead(w, a, jid, lastWritten(msgs)));
        // The stored messages run from oldest to newest, so walking them backwards gives the
        // newest first. When a chat spans several batches, the later ones hold its older messages.
        for (auto m = msgs.rbegin(); m != msgs.rend(); ++m)
            batches.AddMessage(historyMessage(jid, *m));
    }
    return batches.Finish(type);
}

std::vector<std::string> pushNameBatches(const Account& a) {
    BatchFiller batches;
    bool any = false;
    for (const auto& [jid, contact] : a.contacts) {
        if (contact.pushName.empty())
            continue;
        waproto::Pushname p;
        p.set_id(jid);
        p.set_pushname(contact.pushName);
        batches.AddPushName(std::move(p));
        any = true;
    }
    // Finish returns at least one batch, so without this check an address book with no push names
    // would produce an empty one.
    if (!any)
        return {};
    return batches.Finish(waproto::HistorySync::PUSH_NAME);
}

// The two kinds are numbered separately: two history batches carry 1 and 2, and the push names
// start at 1 again with a progress of their own.
std::vector<std::string> bootstrapBatches(const World& w, const Account& a,
                                          std::size_t chatsPerBatch) {
    auto out = historyBatches(w, a, waproto::HistorySync::INITIAL_BOOTSTRAP, chatsPerBatch);
    for (auto& batch : pushNameBatches(a))
        out.push_back(std::move(batch));
    return out;
}

}  // namespace sandbox

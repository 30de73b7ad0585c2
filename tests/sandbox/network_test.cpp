// The network's parts on their own: the control routes, event kinds and fault operations it
// serves are the ones sandbox/README.md documents; armed faults are used in the documented order;
// messages reach the devices they should; the state file keeps the world and refuses what does
// not fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "sandbox/fakeBackend.h"
#include "sandbox/jsonText.h"
#include "sandbox/network/controlRoutes.h"
#include "sandbox/network/network.h"
#include "sandbox/network/session.h"
#include "sandbox/network/stateFile.h"
#include "sandbox/network/world.h"
#include "support/http.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using sandbox::FaultOp;
using sandbox::World;
namespace wire = wa::wire;

// A file that cannot be opened yields empty text rather than an error, so the caller has to check
// for that itself.
std::string readme() {
    std::ifstream in(SANDBOX_README);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The text of README from the first line starting with `from` up to the first line after it that
// starts with `until`.
std::string section(const std::string& text, const std::string& from, const std::string& until) {
    // The leading newline ties the match to the start of a line, so a start on the very first line
    // of the text is not found. The newline stays in the returned section.
    auto begin = text.find("\n" + from);
    EXPECT_NE(begin, std::string::npos) << from;
    // EXPECT_NE records the failure without leaving the function, so this return keeps substr from
    // being called with npos, which would throw.
    if (begin == std::string::npos)
        return "";
    // Searching from begin + 1 steps over the newline just matched, so the end is always on a
    // later line even if both prefixes fit the first one. Without a closing line the section runs
    // to the end of the text.
    auto end = text.find("\n" + until, begin + 1);
    return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// Returns the first capture group of each match, so the pattern must have one. Duplicates stay in
// the list, so a name documented twice differs from one served once. The regex is a named local
// because the iterator keeps a pointer to it.
std::vector<std::string> matches(const std::string& text, const std::string& pattern) {
    std::vector<std::string> out;
    std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
         ++it)
        out.push_back((*it)[1]);
    std::sort(out.begin(), out.end());
    return out;
}

// Builds real strings from whatever element type the list has, so the result compares directly
// with that of matches(). With both sides sorted, the order in the README is free.
template <class List>
std::vector<std::string> sorted(const List& list) {
    std::vector<std::string> out(list.begin(), list.end());
    std::sort(out.begin(), out.end());
    return out;
}

// Each documented section is cut out of the README, its names are pulled out by a regex, and the
// sorted result must equal what the code itself lists. A name missing on either side fails, so a
// new route, event kind or fault operation has to be added to the README too.
TEST(NetworkDocumentation, WhatTheNetworkServesIsWhatTheReadmeLists) {
    const std::string text = readme();
    ASSERT_FALSE(text.empty()) << SANDBOX_README;
    // Joined as method, space and path, the same form the table pattern captures: a row beginning
    // "| POST /sandbox/scan |" gives "POST /sandbox/scan".
    std::vector<std::string> routes;
    for (const auto& r : sandbox::ControlApi::Routes())
        routes.push_back(std::string(r.method) + " " + std::string(r.path));
    struct Case {
        const char* what;
        std::string documented;
        std::string pattern;
        std::vector<std::string> served;
    };
    // The prefixes are literal line starts in the README, so rewording one of those lines breaks
    // the lookup here. The two patterns for quoted words use the delimiter "re" because they
    // contain a parenthesis followed by a quote, which would end a plain raw string.
    const Case cases[] = {
        {"control routes", section(text, "### Control API of the network", "Details:"),
         R"(\n\| ((?:GET|POST) /sandbox/\S+) \|)", sorted(routes)},
        {"event kinds", section(text, "- events, `kind`:", "  `device` as for history"),
         R"re("(\w+)")re", sorted(sandbox::ControlApi::EventKinds())},
        {"fault operations", section(text, "- faults, `op`:", "  request answers 500"),
         R"re("(\w+)")re", sorted(sandbox::kFaultOpNames)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(matches(c.documented, c.pattern), c.served) << c.what;
}

// A world of two accounts, the first with two linked devices, the second with one.
constexpr const char* kLi = "8613800000000";
constexpr const char* kWang = "8613900000000";
const std::string kLiJid = std::string(kLi) + "@s.whatsapp.net";
const std::string kWangJid = std::string(kWang) + "@s.whatsapp.net";
// A device's JID is its account's JID with a colon and the device number put before the @. Account
// and device JIDs are separate keys: accounts are looked up by phone, devices by this full form.
const std::string kLi1 = std::string(kLi) + ":1@s.whatsapp.net";
const std::string kLi2 = std::string(kLi) + ":2@s.whatsapp.net";
const std::string kWang1 = std::string(kWang) + ":1@s.whatsapp.net";

// Builds a world in which the two directions agree: each device names its phone and each account
// lists its devices. The state file tests depend on this, since they take a snapshot of this world
// as the valid one. No device is connected.
World twoAccounts() {
    World w;
    // The loop variable is a std::string, not a const char*, so the comparison with kLi below
    // compares text and not pointers.
    for (const std::string phone : {kLi, kWang}) {
        auto& a = w.accounts[phone];
        a.phone = phone;
        a.jid = phone + "@s.whatsapp.net";
        a.pushName = phone == kLi ? "Li" : "Wang";
    }
    for (const auto& [jid, phone] : {std::pair{kLi1, kLi}, {kLi2, kLi}, {kWang1, kWang}}) {
        auto& d = w.devices[jid];
        d.jid = jid;
        d.phone = phone;
        // A key has to be exactly 32 bytes, or restoring a snapshot of this world would be
        // refused.
        d.publicKey = std::string(32, 'k');
        w.accounts[phone].devices.push_back(jid);
    }
    return w;
}

// Each case arms its faults in a fresh world and then makes its calls in order, where each fault
// taken lowers a count and so changes what later calls meet. The order the cases pin down is: the
// device's fault with a matching target, the device's fault for any call, then a fault for any
// device.
TEST(WorldFaults, ADevicesOwnFaultComesFirstAndEachCountsDown) {
    // An empty device stands for any device and an empty target for any call. The count is how
    // many calls the fault fails before it is used up.
    struct Armed {
        std::string device;
        FaultOp op;
        int count;
        // An empty text comes back as a default that names the operation, as in the upload case:
        // "injected upload failure".
        std::string error;
        std::string target = "";
    };
    struct Call {
        std::string device;
        FaultOp op;
        std::optional<std::string> error;  // none: the call goes through
        // A call can aim at several accounts or groups at once; one of them matching the fault's
        // target is enough.
        std::vector<std::string> targets = {};
    };
    struct Case {
        const char* what;
        std::vector<Armed> armed;
        std::vector<Call> calls;
    };
    // In the case with a target and count 2, the first two calls aim at nobody and at Li, so the
    // count stays 2. The third aims at Wang and takes it to 1, the fourth has Wang as its second
    // target and takes it to 0, and the fifth goes through although it aims at Wang.
    const Case cases[] = {
        {"one device's fault fails only that device",
         {{kLi1, FaultOp::Send, 1, "boom"}},
         {{kLi2, FaultOp::Send, std::nullopt},
          {kLi1, FaultOp::MarkRead, std::nullopt},
          {kLi1, FaultOp::Send, "boom"},
          {kLi1, FaultOp::Send, std::nullopt}}},
        {"a fault for any device fails named and unnamed callers",
         {{"", FaultOp::Upload, 2, ""}},
         {{"", FaultOp::Upload, "injected upload failure"},
          {kWang1, FaultOp::Upload, "injected upload failure"},
          {"", FaultOp::Upload, std::nullopt}}},
        {"the device's own is used before one for any device",
         {{"", FaultOp::Connect, 1, "any"}, {kLi1, FaultOp::Connect, 1, "own"}},
         {{kLi1, FaultOp::Connect, "own"},
          {kLi1, FaultOp::Connect, "any"},
          {kLi1, FaultOp::Connect, std::nullopt}}},
        {"an unnamed caller never takes a device's fault",
         {{kLi1, FaultOp::Download, 1, "own"}},
         {{"", FaultOp::Download, std::nullopt}, {kLi1, FaultOp::Download, "own"}}},
        {"a fault with a target fails only calls aimed at it",
         {{"", FaultOp::MarkRead, 2, "at wang", kWangJid}},
         {{kLi1, FaultOp::MarkRead, std::nullopt},
          {kLi1, FaultOp::MarkRead, std::nullopt, {kLiJid}},
          {kLi1, FaultOp::MarkRead, "at wang", {kWangJid}},
          {kLi2, FaultOp::MarkRead, "at wang", {kLiJid, kWangJid}},
          {kLi1, FaultOp::MarkRead, std::nullopt, {kWangJid}}}},
        {"a fault with a target comes before one for any call of the same device",
         {{kLi1, FaultOp::Send, 1, "any call"}, {kLi1, FaultOp::Send, 1, "at wang", kWangJid}},
         {{kLi1, FaultOp::Send, "at wang", {kWangJid}},
          {kLi1, FaultOp::Send, "any call", {kWangJid}},
          {kLi1, FaultOp::Send, std::nullopt, {kWangJid}}}},
        {"the device's own fault for any call comes before one with a target for any device",
         {{"", FaultOp::GroupInfo, 1, "any device", "1@g.us"},
          {kLi1, FaultOp::GroupInfo, 1, "own"}},
         {{kLi1, FaultOp::GroupInfo, "own", {"1@g.us"}},
          {kLi1, FaultOp::GroupInfo, "any device", {"1@g.us"}}}},
    };
    for (const auto& c : cases) {
        // A new world for each case, so that faults left unused by one case cannot fail calls of
        // the next.
        World w = twoAccounts();
        for (const auto& a : c.armed)
            w.ArmFault(a.device, a.op, a.target, {a.count, a.error, false});
        for (std::size_t i = 0; i < c.calls.size(); ++i) {
            // Taking a fault also counts it down, so this must run exactly once per call. The
            // comparison below keeps "no fault" apart from a fault with an empty text.
            auto fault = w.TakeFault(c.calls[i].device, c.calls[i].op, c.calls[i].targets);
            EXPECT_EQ(fault ? std::optional(fault->error) : std::nullopt, c.calls[i].error)
                << c.what << ", call " << i;
        }
    }
}

// A fault's target and a call's aim meet in one form, however each names its account or group.
TEST(WorldFaults, TargetsNameAccountsGroupsAndInvitesInOneForm) {
    struct Case {
        FaultOp op;
        std::string text;
        std::optional<std::string> target;
    };
    // A bare number, a number with a plus and a device JID all become the account's JID, and an
    // invite link becomes its code. No target results both from text that names nothing, such as a
    // link without a code, and from operations that take no target, such as Connect, whatever the
    // text is.
    const Case cases[] = {
        {FaultOp::MarkRead, kWang, kWangJid},
        {FaultOp::MarkRead, "+" + std::string(kWang), kWangJid},
        {FaultOp::Send, kWang1, kWangJid},
        {FaultOp::IsOnWhatsApp, "+8613700000000", "8613700000000@s.whatsapp.net"},
        {FaultOp::GroupInfo, "120363000000000001@g.us", "120363000000000001@g.us"},
        {FaultOp::ProfilePicture, kLiJid, kLiJid},
        {FaultOp::JoinGroup, "https://chat.whatsapp.com/AbCdEf", "AbCdEf"},
        {FaultOp::JoinGroup, "AbCdEf", "AbCdEf"},
        {FaultOp::JoinGroup, "https://chat.whatsapp.com/", std::nullopt},
        {FaultOp::Send, "not a number", std::nullopt},
        {FaultOp::JoinedGroups, kLiJid, std::nullopt},
        {FaultOp::Connect, kLi1, std::nullopt},
        {FaultOp::Upload, kLiJid, std::nullopt},
        {FaultOp::Download, kLiJid, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sandbox::faultTarget(c.op, c.text), c.target)
            << sandbox::faultOpName(c.op) << " " << c.text;
}

// The message events queued for a device, as (chat, sender, from me).
std::vector<std::tuple<std::string, std::string, bool>> messagesOf(const World& w,
                                                                   const std::string& device) {
    // Decodes the frames waiting in the device's queue, in queue order, and skips events that are
    // not messages. The device must exist, since at() throws otherwise.
    std::vector<std::tuple<std::string, std::string, bool>> out;
    for (const auto& q : w.devices.at(device).pending) {
        wire::Frame f;
        EXPECT_TRUE(f.ParseFromString(q.bytes));
        if (f.event().has_message()) {
            const auto& m = f.event().message();
            out.emplace_back(m.chat(), m.sender(), m.is_from_me());
        }
    }
    return out;
}

// The chat is named from the viewpoint of the account that receives the event: when Li writes to
// Wang, Li's other device sees the chat with Wang, while Wang's device sees the chat with Li. In a
// group both see the group's JID.
TEST(WorldRouting, MessagesReachRecipientsAndTheSendersOtherDevices) {
    const std::string gid = "120363000000000001@g.us";
    using Seen = std::vector<std::tuple<std::string, std::string, bool>>;
    struct Case {
        const char* what;
        // An empty senderDevice means the message was written on the phone itself, so all devices
        // of the sender's account get a copy. Otherwise the named device is left out, because it
        // sent the message.
        std::string from, to, senderDevice;
        Seen li1, li2, wang1;
    };
    const Case cases[] = {
        {"from a device to a contact account",
         kLiJid,
         kWangJid,
         kLi1,
         {},
         {{kWangJid, kLiJid, true}},
         {{kLiJid, kLiJid, false}}},
        {"from a phone (no device) to its contact",
         kWangJid,
         kLiJid,
         "",
         {{kWangJid, kWangJid, false}},
         {{kWangJid, kWangJid, false}},
         {{kLiJid, kWangJid, true}}},
        {"into a group: every member but the sender, the sender's other devices as from me",
         kLiJid,
         gid,
         kLi2,
         {{gid, kLiJid, true}},
         {},
         {{gid, kLiJid, false}}},
        {"from someone who is no account",
         "8613700000000@s.whatsapp.net",
         kWangJid,
         "",
         {},
         {},
         {{"8613700000000@s.whatsapp.net", "8613700000000@s.whatsapp.net", false}}},
    };
    for (const auto& c : cases) {
        World w = twoAccounts();
        // The group is in every case's world but matters only where the message goes to it. Both
        // accounts are members, so the group case covers the sender's other device as well as
        // another member.
        w.groups[gid] = {gid, "Family", kWangJid, "code", {kWangJid, kLiJid}, false, 1, {}, 0, ""};
        sandbox::Outbox out;
        w.RouteMessage(c.from, c.to, "ID1", 1700000000, "bytes", c.senderDevice, out);
        // Messages for devices that are not connected wait in their pending queues, which is where
        // messagesOf() looks. Anything in the outbox here would be missing from the comparisons
        // below.
        EXPECT_TRUE(out.empty()) << "no device is connected";
        EXPECT_EQ(messagesOf(w, kLi1), c.li1) << c.what;
        EXPECT_EQ(messagesOf(w, kLi2), c.li2) << c.what;
        EXPECT_EQ(messagesOf(w, kWang1), c.wang1) << c.what;
    }
}

// An account of `chats` chats with `perChat` messages each, whose texts are `textBytes` long,
// and `pushNames` contacts with push names.
sandbox::Account historyOf(int chats, int perChat, std::size_t textBytes, int pushNames) {
    // Messages are appended oldest first with times one second apart. Message IDs start again at
    // ID0 in each chat, so a message is identified only by chat and ID together.
    sandbox::Account a;
    a.phone = kLi;
    a.jid = kLiJid;
    for (int c = 0; c < chats; ++c) {
        // All these numbers have 13 digits, so sorting the JIDs as text gives the same order as
        // counting up.
        const std::string chat = std::to_string(8613700000000 + c) + "@s.whatsapp.net";
        for (int m = 0; m < perChat; ++m) {
            sandbox::waproto::Message text;
            text.set_conversation(std::string(textBytes, 'a' + m % 26));
            a.chats[chat].push_back({chat, chat, m % 2 == 0, "ID" + std::to_string(m),
                                     1700000000 + m, text.SerializeAsString()});
        }
    }
    for (int p = 0; p < pushNames; ++p)
        a.contacts[std::to_string(8613600000000 + p) + "@s.whatsapp.net"].pushName = "P";
    return a;
}

// However large the history, it reaches a device in batches that each fit well into a frame,
// numbered in order, and together they hold every chat and message in the order one batch would
// (newest first); the push names follow in batches of their own.
TEST(WorldHistory, BatchesFitIntoFramesAndTogetherHoldTheWholeHistory) {
    struct Case {
        const char* what;
        sandbox::Account account;
        bool oneBatch;
    };
    // The sizes multiply out as named: 400 chats of 50 messages of 1000 bytes, and 1 chat of 50
    // messages of 400000 bytes, are both 20,000,000 bytes of text. The first can be split between
    // chats, the second only inside one. In the last case a single text is 5 << 20 = 5,242,880
    // bytes, and a message cannot be divided.
    const Case cases[] = {
        {"no history", historyOf(0, 0, 0, 0), true},
        {"a small history", historyOf(3, 5, 100, 2), true},
        {"many chats, 20 MB in all", historyOf(400, 50, 1000, 3000), false},
        {"one chat of 20 MB", historyOf(1, 50, 400000, 0), false},
        {"messages larger than a batch", historyOf(2, 3, 5 << 20, 1), false},
    };
    using Key = std::pair<std::string, std::string>;  // chat, message ID
    for (const auto& c : cases) {
        std::vector<Key> expected, seen;
        std::vector<std::string> expectedNames, seenNames;
        // Every chat ends at the same time, so they come in JID order.
        for (const auto& [chat, msgs] : c.account.chats) {
            // Stored order is oldest first, so walking backwards gives the newest first order the
            // batches must have.
            for (auto m = msgs.rbegin(); m != msgs.rend(); ++m)
                expected.emplace_back(chat, m->id);
        }
        for (const auto& [jid, contact] : c.account.contacts)
            expectedNames.push_back(jid);

        // An empty world is enough, because none of these chats is a group whose subject would
        // have to be found in it.
        const World none;
        // The last argument limits the chats per batch. 100000 is far above the 400 used here, so
        // only the size in bytes can cause a split.
        const auto batches = sandbox::historyBatches(
            none, c.account, sandbox::waproto::HistorySync::INITIAL_BOOTSTRAP, 100000);
        // Even an account without history gets one batch, so the device still receives a progress
        // of 100.
        ASSERT_FALSE(batches.empty()) << c.what;
        EXPECT_EQ(batches.size() == 1, c.oneBatch) << c.what;
        uint32_t progress = 0;
        for (std::size_t i = 0; i < batches.size(); ++i) {
            // Staying under half the limit leaves room for whatever the frame adds around the
            // batch.
            EXPECT_LT(batches[i].size(), sandbox::kMaxFrameBytes / 2) << c.what << ", batch " << i;
            sandbox::waproto::HistorySync h;
            ASSERT_TRUE(h.ParseFromString(batches[i])) << c.what;
            EXPECT_EQ(h.synctype(), sandbox::waproto::HistorySync::INITIAL_BOOTSTRAP);
            // Chunk numbers count from 1, the loop index from 0.
            EXPECT_EQ(h.chunkorder(), i + 1) << c.what;
            EXPECT_GE(h.progress(), progress) << c.what;
            progress = h.progress();
            for (const auto& conversation : h.conversations()) {
                // A chat split over several batches appears in each of them under the same ID, and
                // each piece must carry at least one message. Appending the pieces in batch order
                // has to give the unsplit sequence again.
                EXPECT_GT(conversation.messages_size(), 0) << c.what << ": an empty piece";
                for (const auto& m : conversation.messages())
                    seen.emplace_back(conversation.id(), m.message().key().id());
            }
            EXPECT_EQ(h.pushnames_size(), 0) << c.what;
        }
        // Progress may stand still between batches but not fall, and the last batch must reach
        // exactly 100, also when it is the only one.
        EXPECT_EQ(progress, 100u) << c.what;
        EXPECT_EQ(seen, expected) << c.what;
        for (const auto& batch : sandbox::pushNameBatches(c.account)) {
            sandbox::waproto::HistorySync h;
            ASSERT_TRUE(h.ParseFromString(batch)) << c.what;
            EXPECT_EQ(h.synctype(), sandbox::waproto::HistorySync::PUSH_NAME);
            EXPECT_EQ(h.conversations_size(), 0) << c.what;
            for (const auto& p : h.pushnames())
                seenNames.push_back(p.id());
        }
        EXPECT_EQ(seenNames, expectedNames) << c.what;
    }
}

// The bootstrap shows the chats as the phone does: the chat written in last comes first with its
// newest message first, a group under its subject and read-only once the account left it, a chat
// of two without a name, and unread counts that replies and read receipts clear.
TEST(WorldHistory, ConversationsCarryWhatThePhoneKnows) {
    World w = twoAccounts();
    sandbox::Outbox out;
    const std::string left = "1@g.us", joined = "2@g.us";
    // Li is not a member of this group, so a routed message would not reach Li's chats; its one
    // message is put into the account's history directly below.
    w.groups[left] = {left, "Old team", kWangJid, "a", {kWangJid}, false, 1, {}, 0, ""};
    w.groups[joined] = {joined, "Family", kWangJid, "b", {kWangJid, kLiJid}, false, 2, {}, 0, ""};
    // W1 and W2 stay unanswered, which leaves that chat with 2 unread. F1 would leave 1 in the
    // group, but Li's own F2 clears it. The increasing times also decide the order of the chats.
    w.RouteMessage(kWangJid, kLiJid, "W1", 1700000001, "", "", out);
    w.RouteMessage(kWangJid, kLiJid, "W2", 1700000002, "", "", out);
    w.RouteMessage(kWangJid, joined, "F1", 1700000003, "", "", out);
    w.RouteMessage(kLiJid, joined, "F2", 1700000004, "", "", out);  // Li answers: read
    // What the phone kept of the group Li left.
    w.accounts[kLi].chats[left].push_back({left, kWangJid, false, "L1", 1700000000, ""});

    // Presence is recorded apart from the value because the two differ here: a chat of two must
    // have no name at all rather than an empty one, and a count of 0 is left out rather than sent
    // as 0.
    struct Head {
        std::string id, name;
        bool hasName, readOnly;
        uint32_t unread;
        bool hasUnread;
        std::vector<std::string> ids;
        bool operator==(const Head&) const = default;
    };
    std::vector<Head> heads;
    int batchCount = 0;
    // With at most 2 chats per batch, the three chats must come as 2 and 1, which checks the limit
    // by count apart from the one by size.
    for (const auto& batch : sandbox::historyBatches(
             w, w.accounts.at(kLi), sandbox::waproto::HistorySync::INITIAL_BOOTSTRAP, 2)) {
        sandbox::waproto::HistorySync h;
        ASSERT_TRUE(h.ParseFromString(batch));
        EXPECT_LE(h.conversations_size(), 2);
        ++batchCount;
        for (const auto& c : h.conversations()) {
            Head head{
                c.id(), c.name(), c.has_name(), c.readonly(), c.unreadcount(), c.has_unreadcount(),
                {}};
            for (const auto& m : c.messages())
                head.ids.push_back(m.message().key().id());
            heads.push_back(head);
        }
    }
    EXPECT_EQ(batchCount, 2) << "three chats, two a batch";
    // The order follows each chat's newest message: F2 at 1700000004, W2 at 1700000002, L1 at
    // 1700000000.
    const std::vector<Head> want = {
        {joined, "Family", true, false, 0, false, {"F2", "F1"}},
        {kWangJid, "", false, false, 2, true, {"W2", "W1"}},
        {left, "Old team", true, true, 0, false, {"L1"}},
    };
    EXPECT_EQ(heads, want);
}

// Takes a snapshot of a world with all kinds of content, sends it through JSON text as a file
// would, and restores it into an empty world. Comparing the two snapshots covers everything a
// snapshot holds; the direct checks after it look at the restored world itself.
TEST(StateFile, TheWorldComesBackAsItWasKept) {
    World w = twoAccounts();
    w.accounts[kLi].contacts[kWangJid] = {"Wang", "Wang Wei", "W", ""};
    w.accounts[kLi].nextDevice = 3;
    sandbox::Outbox out;
    // The explicit length keeps the zero byte, where a plain literal would end. Neither these
    // bytes nor the picture's are valid UTF-8, so the snapshot has to encode them: dump() throws
    // on a raw string like this.
    w.RouteMessage(kWangJid, kLiJid, "ID1", 1700000000, std::string("\0\xff", 2), "", out);
    w.groups["1@g.us"] = {"1@g.us", "Family", kWangJid, "abc", {kWangJid, kLiJid},
                          true,     5,        {kLiJid}, 9,     kLiJid};
    w.pictures[kWangJid] = {"0a1b", "\xff\xd8 jpeg"};
    const json kept = sandbox::snapshotWorld(w);
    EXPECT_FALSE(kept.contains("media")) << "media are files of their own";

    World back;
    EXPECT_TRUE(sandbox::restoreWorld(back, json::parse(kept.dump())).empty());
    EXPECT_EQ(sandbox::snapshotWorld(back), kept);
    // The message went to both of Li's devices, neither of them connected, so one event waits in
    // each queue and must survive the restart.
    EXPECT_EQ(back.devices.at(kLi1).pending.size(), 1u);
    EXPECT_EQ(back.accounts.at(kLi).chats.at(kWangJid).front().bytes, std::string("\0\xff", 2));

    // A group kept before groups had admins and renames loads with none of them.
    json before = kept;
    for (const char* member : {"admins", "subjectSetAt", "subjectSetBy"})
        before["groups"][0].erase(member);
    World older;
    EXPECT_TRUE(sandbox::restoreWorld(older, before).empty());
    const sandbox::Group& g = older.groups.at("1@g.us");
    EXPECT_TRUE(g.admins.empty());
    EXPECT_EQ(g.subjectSetAt, 0);
    EXPECT_EQ(g.subjectSetBy, "");
    EXPECT_EQ(g.members, (std::vector<std::string>{kWangJid, kLiJid}));
}

// Each case damages a copy of a valid snapshot in one respect, so the exception can only come from
// that damage. The target world already has content, to show that a failed restore does not leave
// it half replaced.
TEST(StateFile, AnInconsistentWorldIsRefusedAndChangesNothing) {
    const json good = sandbox::snapshotWorld(twoAccounts());
    struct Case {
        const char* what;
        std::function<void(json&)> damage;
    };
    const Case cases[] = {
        {"another version", [](json& s) { s["version"] = 3; }},
        {"a phone that is not digits", [](json& s) { s["accounts"][0]["phone"] = "86-138"; }},
        {"an account twice", [](json& s) { s["accounts"].push_back(s["accounts"][0]); }},
        {"a key that is not 32 bytes", [](json& s) { s["devices"][0]["publicKey"] = "AAAA"; }},
        {"a key that is not base64", [](json& s) { s["devices"][0]["publicKey"] = "**"; }},
        {"a device of no account", [](json& s) { s["devices"][0]["phone"] = "8613700000000"; }},
        {"a device JID that is not one", [](json& s) { s["devices"][0]["jid"] = "nobody"; }},
        {"an account listing a device that is not there",
         [](json& s) { s["accounts"][0]["devices"].push_back(kWang1); }},
        {"a group JID that is no group",
         [](json& s) {
             // Every member is present and of the right type, and only the gid is wrong: it is an
             // account's JID where a group's is needed.
             s["groups"].push_back({{"gid", kLiJid},
                                    {"subject", ""},
                                    {"creator", kLiJid},
                                    {"code", "c"},
                                    {"members", json::array()},
                                    {"announce", false},
                                    {"created", 0}});
         }},
        {"a picture id that is not hex",
         [](json& s) {
             s["pictures"][kLiJid] = {{"id", "../x"}, {"jpeg", ""}};
         }},
        {"version 1 with a media path outside /media/",
         [](json& s) {
             // Media are part of the state only in version 1, so the version is changed along with
             // adding the path; otherwise the path would not be what is tested.
             s["version"] = 1;
             s["media"]["/media/../world.json"] = "";
         }},
        {"version 1 without its media", [](json& s) { s["version"] = 1; }},
        {"a member of the wrong type", [](json& s) { s["accounts"][0]["nextDevice"] = "1"; }},
        {"a missing member", [](json& s) { s.erase("pictures"); }},
    };
    for (const auto& c : cases) {
        json damaged = good;
        c.damage(damaged);
        World w = twoAccounts();
        // The snapshot says "Li" here, so a restore that had written the accounts before failing
        // would show up as a changed name.
        w.accounts[kLi].pushName = "before";
        EXPECT_ANY_THROW(sandbox::restoreWorld(w, damaged)) << c.what;
        EXPECT_EQ(w.accounts.at(kLi).pushName, "before") << c.what;
        // Catches a restore that empties the world before it finds the damage.
        EXPECT_EQ(w.devices.size(), 3u) << c.what;
    }
}

}  // namespace

namespace {

// Uploads as large as WhatsApp's documents and videos pass; a declared length over the limit is
// refused with 413 before the body is sent.
TEST(MediaRoutes, UploadsCarryLargeMediaAndRefuseMoreWith413) {
    // Port 0 lets the system choose a free port, which Port() then reports, so test runs side by
    // side do not collide.
    auto net = sandbox::StartInProcess(0);
    ASSERT_TRUE(net.has_value()) << net.error();
    const int port = (*net)->Port();
    // 9 << 20 is 9,437,184 bytes.
    const std::string file(9 << 20, 'm');
    auto up = support::Request(port, "POST", "/media/upload?kind=document", file, {}, 30s);
    ASSERT_EQ(up.Status, 200) << up.Body;
    // The upload's answer names the path to fetch the file from, so the download below uses that
    // path and not one built here.
    const auto path = json::parse(up.Body).at("directPath").get<std::string>();
    auto down = support::Request(port, "GET", path, "", {}, 30s);
    EXPECT_EQ(down.Status, 200);
    EXPECT_EQ(down.Body.size(), file.size());

    // 67108865 is 64 MiB (67108864) plus one byte. Only the headers are sent, so a server that
    // waited for the body before deciding would never give the 413.
    auto tooLarge =
        support::Exchange(port,
                          "POST /media/upload?kind=video HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Content-Length: 67108865\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(tooLarge.Status, 413);
}

}  // namespace

namespace {

// The network runs beside the user's browser: a web page must reach none of it.
TEST(NetworkGuards, WebPagesReachNoRouteOfTheNetwork) {
    auto net = sandbox::StartInProcess(0);
    ASSERT_TRUE(net.has_value()) << net.error();
    const int port = (*net)->Port();
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    // The headers passed in must each end with their own CRLF, because Content-Length follows
    // directly. Its value 2 is the length of the body {}.
    const auto post = [](const char* path, const char* headers) {
        return std::string("POST ") + path + " HTTP/1.1\r\n" + headers +
               "Content-Length: 2\r\nConnection: close\r\n\r\n{}";
    };
    // Browsers send text/plain and form posts to other sites without asking first, hence the 415
    // for those types, while an Origin or Host from elsewhere gets 403. Each refused request
    // breaks one rule only. The last case breaks none and gets 400 from the route itself, because
    // the empty object lacks what it needs; this shows that the guards let a proper call through.
    const Case cases[] = {
        {"WebSocket from a web site",
         "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example\r\nConnection: "
         "Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "
         "dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
         403},
        {"text/plain scan",
         post("/sandbox/scan", "Host: 127.0.0.1\r\nContent-Type: text/plain\r\n"), 415},
        {"form reset",
         post("/sandbox/reset",
              "Host: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"),
         415},
        {"rebound host",
         post("/sandbox/reset", "Host: evil.example\r\nContent-Type: application/json\r\n"), 403},
        {"reading the log from a web site",
         "GET /sandbox/log HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example\r\n"
         "Connection: close\r\n\r\n",
         403},
        {"a test's JSON call",
         post("/sandbox/accounts", "Host: 127.0.0.1\r\nContent-Type: application/json\r\n"), 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(support::Exchange(port, c.request).Status, c.status);
    }
}

// A request path is outside text: one that is not valid UTF-8 is answered and listed, with
// replacement characters in the JSON, instead of costing the answer.
TEST(FakeBackend, APathThatIsNotUtf8IsAnsweredAndListed) {
    sandbox::FakeBackend backend;
    sandbox::BackendRequest request;
    request.Method = "POST";
    // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8, so each is replaced on its own and two
    // replacement characters are expected below.
    request.Path = "/whatsapp/\xff\xfe";
    sandbox::BackendAnswer answer = backend.Answer(request);
    EXPECT_EQ(answer.Status, 404);
    EXPECT_EQ(json::parse(answer.Body).at("error"), "no backend call /whatsapp/\uFFFD\uFFFD");
    // An unknown path is still recorded although it was answered with 404. The expected text
    // includes the quotes because jsonText() gives the JSON form of the value.
    EXPECT_EQ(
        sandbox::jsonText(sandbox::FakeBackend::RequestsJson(backend.Requests({}))[0]["path"]),
        "\"/whatsapp/\uFFFD\uFFFD\"");
}

}  // namespace

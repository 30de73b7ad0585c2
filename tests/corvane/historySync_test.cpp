// History-sync batches through the session's event handler, against a scripted client and a real
// store: the chat list a bootstrap builds and the chats it marks deleted, recent messages, push
// names, and what the front end is told.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/corvane.h"
#include "iglobal/allClients.h"
#include "isqlLite/storeFixture.h"
#include "isqlLite/whatsMessage.h"
#include "itypes/whatsMessage.h"
#include "scripted.h"
#include "support/scriptedContacts.h"
#include "wa/messageJson.h"
#include "wa/schema.h"
#include "wa/store.h"

using namespace std::chrono_literals;
using corvanetest::deviceJid;
using json = nlohmann::ordered_json;

namespace {

using support::ScriptedContacts;

namespace ev = wa::events;

const std::string kMe = "8613800000000@s.whatsapp.net";
const std::string kBob = "8613900000002@s.whatsapp.net";
const std::string kCarol = "8613900000003@s.whatsapp.net";
const std::string kDave = "8613900000004@s.whatsapp.net";
const std::string kTeam = "120363000000001@g.us";
const std::string kOldTeam = "120363000000002@g.us";
// 2024-05-01 18:00:00 in Shanghai.
constexpr int64_t kAt = 1714557600;

wa::GroupInfo group(const std::string& jid, bool announce, const std::string& owner) {
    wa::GroupInfo g;
    g.Jid = *wa::ParseJID(jid);
    g.OwnerJid = *wa::ParseJID(owner);
    g.IsAnnounce = announce;
    return g;
}

// The account's client: its address book, its groups (the joined-groups call can fail), and the
// group-information calls it was asked.
class HistoryClient final : public corvanetest::ScriptedClient {
  public:
    std::shared_ptr<ScriptedContacts> book = std::make_shared<ScriptedContacts>();
    std::vector<wa::GroupInfo> groups{group(kTeam, true, kMe)};
    bool joinedFails = false;
    std::vector<std::string> infoAsked;
    int joinedAsked = 0;

    std::shared_ptr<wa::ContactStore> Contacts() const override { return book; }
    std::expected<std::vector<wa::GroupInfo>, std::string> GetJoinedGroups() override {
        ++joinedAsked;
        if (joinedFails)
            return std::unexpected(std::string("the server did not answer"));
        return groups;
    }
    std::expected<wa::GroupInfo, std::string> GetGroupInfo(const wa::JID& jid) override {
        infoAsked.push_back(jid.ShortString());
        if (auto* g = findGroup(jid.ShortString()))
            return *g;
        return std::unexpected(std::string("not a participant"));
    }

  private:
    const wa::GroupInfo* findGroup(const std::string& jid) const {
        for (const auto& g : groups) {
            if (g.Jid.ShortString() == jid)
                return &g;
        }
        return nullptr;
    }
};

json textMessage(const std::string& id, std::optional<int64_t> at, bool fromMe = false) {
    json info = {{"key", {{"remoteJid", kBob}, {"fromMe", fromMe}, {"id", id}}},
                 {"message", {{"conversation", "text " + id}}}};
    if (at)
        info["messageTimestamp"] = *at;
    return {{"message", info}};
}

class HistorySync : public storetest::StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        client->jid = deviceJid("8613800000000", 3);
        st.session->WaClient.Set(client);
        st.session->ShouldSyncServer = false;  // no backend here
        iglobal::AllClients.Add(st.session);
        handler = st.session->createEventHandler(client);
    }
    void TearDown() override {
        for (const auto& s : iglobal::AllClients.Snapshot())
            iglobal::AllClients.Remove(s.get());
        StoreTest::TearDown();
    }

    void deliver(int type, const json& conversations, const json& pushnames = json::array()) {
        auto data = std::make_shared<waproto::HistorySync>();
        auto read = wa::MessageFromJson(
            json{{"syncType", type}, {"conversations", conversations}, {"pushnames", pushnames}},
            *data);
        ASSERT_TRUE(read) << read.error();
        handler(ev::HistorySync{data});
    }

    // The events sent so far, without pongs, as "name data".
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (auto& m : st.drain(50ms)) {
            if (m.MessageType != "pong")
                out.push_back(m.MessageType + " " + m.Data);
        }
        return out;
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& e : sent())
            out.push_back(e.substr(0, e.find(' ')));
        return out;
    }
    // The account's chats as "jid:is_del", in JID order.
    std::vector<std::string> chats() {
        return column(
            "select chat_jid||':'||is_del from whats_chat_list where my_jid=? order by chat_jid",
            {kMe});
    }
    std::string chatColumn(const std::string& chat, const std::string& column) {
        return one("select ifnull(" + column +
                       ",'NULL') from whats_chat_list where chat_jid=? and my_jid=?",
                   {chat, kMe});
    }
    std::vector<std::string> profileNames(const std::string& jid) {
        return column("select name from whats_profile where jid=? and my_jid=?", {jid, kMe});
    }
    void storeChat(const std::string& chat, const std::string& myJid = kMe) {
        exec(
            "insert into whats_chat_list(chat_jid,my_jid,is_del,unread_count,is_group) "
            "values(?,?,0,0,0)",
            {chat, myJid});
    }

    std::shared_ptr<HistoryClient> client = std::make_shared<HistoryClient>();
    corvanetest::Stream st;
    wa::EventHandler handler;
};

// Each conversation of a bootstrap becomes a chat as the phone describes it.
TEST_F(HistorySync, TheBootstrapStoresEachConversationAsThePhoneListsIt) {
    client->book->book[kCarol] = wa::ContactInfo{true, "", "Carol Full", "", ""};
    client->book->book[kBob] = wa::ContactInfo{true, "", "Bob From The Book", "", ""};
    deliver(0, json::array({
                   {{"id", kBob},
                    {"name", "Bob As Named"},
                    {"conversationTimestamp", kAt - 500},
                    {"unreadCount", 4},
                    {"messages", {textMessage("B2", kAt), textMessage("B1", kAt - 60)}}},
                   {{"id", kCarol}, {"conversationTimestamp", kAt}},
                   {{"id", kDave},
                    {"conversationTimestamp", kAt},
                    {"messages", {textMessage("D1", std::nullopt)}}},
                   {{"id", kTeam}, {"name", "Team"}, {"readOnly", false}},
                   {{"id", kOldTeam}, {"name", "Old team"}, {"readOnly", true}},
               }));
    struct Want {
        std::string chat, name, lastSendTime, unread, readOnly, isGroup, announce, own, leave;
    };
    const Want wants[] = {
        {kBob, "Bob As Named", "2024-05-01 18:00:00+08:00", "4", "0", "0", "0", "0", "0"},
        {kCarol, "Carol Full", "2024-05-01 18:00:00+08:00", "0", "0", "0", "0", "0", "0"},
        // A first message without timestamp: no time, whatever the conversation's own says.
        {kDave, "", "NULL", "0", "0", "0", "0", "0", "0"},
        {kTeam, "Team", "NULL", "0", "0", "1", "1", "1", "0"},
        {kOldTeam, "Old team", "NULL", "0", "1", "1", "0", "0", "1"},
    };
    for (const auto& w : wants) {
        // A chat without name or picture has no profile row.
        EXPECT_EQ(profileNames(w.chat),
                  w.name.empty() ? std::vector<std::string>{} : std::vector<std::string>{w.name})
            << w.chat;
        EXPECT_EQ(chatColumn(w.chat, "last_send_time"), w.lastSendTime) << w.chat;
        EXPECT_EQ(chatColumn(w.chat, "unread_count"), w.unread) << w.chat;
        EXPECT_EQ(chatColumn(w.chat, "read_only"), w.readOnly) << w.chat;
        EXPECT_EQ(chatColumn(w.chat, "is_group"), w.isGroup) << w.chat;
        EXPECT_EQ(chatColumn(w.chat, "is_announce"), w.announce) << w.chat;
        EXPECT_EQ(chatColumn(w.chat, "is_own"), w.own) << w.chat;
        EXPECT_EQ(chatColumn(w.chat, "is_leave"), w.leave) << w.chat;
        EXPECT_EQ(chatColumn(w.chat, "is_del"), "0") << w.chat;
    }
    EXPECT_EQ(client->joinedAsked, 1) << "the joined groups are asked once a batch";
    EXPECT_TRUE(client->infoAsked.empty());
    EXPECT_EQ(column("select msg_id from whats_chat_message order by id"),
              (std::vector<std::string>{"B2", "B1"}))
        << "a message without timestamp ends its conversation's analysis";
    EXPECT_EQ(sent(), std::vector<std::string>{"allUnReadCount 4"});
}

// A phone's clock can be far off: a time past the year 2262 is kept as sent (it once overflowed
// the clock's nanoseconds and came out as some day of 1677), for the chat and its message alike.
TEST_F(HistorySync, FarTimesAreKeptAsSent) {
    constexpr int64_t kYear3045 = 33926811720;
    deliver(0, json::array({{{"id", kBob}, {"messages", {textMessage("F1", kYear3045)}}}}));
    EXPECT_EQ(chatColumn(kBob, "last_send_time"), "3045-02-05 18:22:00+08:00");
    EXPECT_EQ(column("select send_time from whats_chat_message where msg_id='F1'"),
              std::vector<std::string>{"3045-02-05 18:22:00+08:00"});
}

// Without the joined groups each group is asked for itself, and none counts as left; a failed
// lookup leaves names and flags empty.
TEST_F(HistorySync, FailedLookupsLeaveNamesAndFlagsEmpty) {
    client->joinedFails = true;
    client->book->answer = std::unexpected(std::string("the address book is locked"));
    deliver(0, json::array({{{"id", kBob}}, {{"id", kTeam}}, {{"id", kOldTeam}}}));
    EXPECT_EQ(client->infoAsked, (std::vector<std::string>{kTeam, kOldTeam}));
    EXPECT_EQ(chatColumn(kTeam, "is_own"), "1");
    EXPECT_EQ(chatColumn(kOldTeam, "is_own") + chatColumn(kOldTeam, "is_leave"), "00");
    EXPECT_TRUE(profileNames(kBob).empty());
    EXPECT_EQ(logs("info", "获取联系人失败"),
              std::vector<std::string>{"获取联系人失败the address book is locked"});
    EXPECT_EQ(logs("info", "获取群组信息失败"), std::vector<std::string>{"获取群组信息失败"});
}

// The deletion step of each bootstrap: chats neither this nor an earlier bootstrap of the client
// named are marked deleted; a conversation whose ID does not parse still counts as named; other
// accounts' chats are untouched.
TEST_F(HistorySync, ChatsNoBootstrapNamesAreMarkedDeleted) {
    storeChat(kBob);
    storeChat(kCarol);
    storeChat(kDave);
    storeChat("a.b.c@s.whatsapp.net");
    storeChat(kBob, "8613800000099@s.whatsapp.net");
    deliver(0, json::array({{{"id", kBob}}, {{"id", "a.b.c@s.whatsapp.net"}}}));
    EXPECT_EQ(chats(), (std::vector<std::string>{kBob + ":0", kCarol + ":1", kDave + ":1",
                                                 "a.b.c@s.whatsapp.net:0"}));
    EXPECT_EQ(logs("info", "同步历史消息时"),
              std::vector<std::string>{"同步历史消息时，发生解析jid异常 a.b.c@s.whatsapp.net"});
    EXPECT_NE(chatColumn(kCarol, "deleted_time"), "NULL");

    // A second batch of the same bootstrap spares the chats the first named, an ID that does not
    // parse among them, and revives what it lists.
    deliver(0, json::array({{{"id", kCarol}}}));
    EXPECT_EQ(chats(), (std::vector<std::string>{kBob + ":0", kCarol + ":0", kDave + ":1",
                                                 "a.b.c@s.whatsapp.net:0"}));
    EXPECT_EQ(one("select is_del from whats_chat_list where my_jid<>?", {kMe}), "0");
}

// The chats of the wait for the first batch are spared by it and by every batch after it; the list
// is emptied, and a chat written to later is no longer collected.
TEST_F(HistorySync, AnEmptyBootstrapMarksEveryChatDeletedButThoseOfTheWait) {
    storeChat(kBob);
    storeChat(kCarol);
    st.session->IsSyncHistory = true;
    st.session->NewChatJids.Set({kCarol});
    deliver(0, json::array());
    EXPECT_EQ(chats(), (std::vector<std::string>{kBob + ":1", kCarol + ":0"}));
    EXPECT_FALSE(st.session->IsSyncHistory);
    EXPECT_TRUE(st.session->NewChatJids.Get().empty());

    storeChat(kDave);
    deliver(0, json::array({{{"id", kBob}}}));
    deliver(0, json::array());
    EXPECT_EQ(chats(), (std::vector<std::string>{kBob + ":0", kCarol + ":0", kDave + ":1"}));
}

// A message that arrives between pairing and the first bootstrap keeps its chat through it.
TEST_F(HistorySync, AChatThatArrivesBeforeTheFirstBootstrapSurvivesIt) {
    st.session->IsSyncHistory = true;
    ev::Message m;
    m.Info.Chat = deviceJid("8613900000004", 0);
    m.Info.Sender = deviceJid("8613900000004", 2);
    m.Info.ID = "EARLY";
    m.Info.Timestamp = kAt;
    auto content = std::make_shared<waproto::Message>();
    content->set_conversation("hello before the history");
    m.Message = content;
    handler(m);
    deliver(0, json::array({{{"id", kBob}}}));
    EXPECT_EQ(chats(), (std::vector<std::string>{kBob + ":0", kDave + ":0"}));
}

TEST_F(HistorySync, RecentMessagesAreStoredAndTheChatListIsSent) {
    storeChat(kBob);
    deliver(3, json::array({{{"id", kBob},
                             {"name", "not taken"},
                             {"unreadCount", 9},
                             {"messages", {textMessage("R1", kAt)}}}}));
    EXPECT_EQ(column("select msg_id from whats_chat_message"), std::vector<std::string>{"R1"});
    EXPECT_EQ(chatColumn(kBob, "unread_count"), "0") << "no chat record is touched";
    EXPECT_EQ(one("select count(*) from whats_profile"), "0");
    EXPECT_EQ(names(), (std::vector<std::string>{"chatList", "allUnReadCount"}));
}

TEST_F(HistorySync, PushNamesBecomeProfilesAndEntriesWithoutOneAreSkipped) {
    deliver(
        4, json::array(),
        json::array(
            {{{"id", kBob}, {"pushname", "Bobby"}}, {{"id", kCarol}}, {{"pushname", "nobody"}}}));
    EXPECT_EQ(column("select jid||':'||push_name||':'||my_jid from whats_profile"),
              std::vector<std::string>{kBob + ":Bobby:" + kMe});
    EXPECT_EQ(sent(), std::vector<std::string>{"allUnReadCount 0"});
}

// Kinds that are not handled, and any batch of a duplicate login, change nothing; only the
// duplicate login is not even told the unread count.
TEST_F(HistorySync, IgnoredBatchesChangeNothing) {
    storeChat(kBob);
    for (int type : {1, 2, 5, 6}) {
        deliver(type, json::array({{{"id", kCarol}, {"messages", {textMessage("X", kAt)}}}}),
                json::array({{{"id", kBob}, {"pushname", "Bobby"}}}));
        EXPECT_EQ(names(), std::vector<std::string>{"allUnReadCount"}) << type;
    }
    st.session->IsMultiLogin = true;
    for (int type : {0, 3, 4}) {
        deliver(type, json::array({{{"id", kCarol}, {"messages", {textMessage("X", kAt)}}}}),
                json::array({{{"id", kBob}, {"pushname", "Bobby"}}}));
        EXPECT_TRUE(sent().empty()) << type;
    }
    EXPECT_EQ(chats(), std::vector<std::string>{kBob + ":0"});
    EXPECT_EQ(
        one("select count(*) from whats_chat_message") + one("select count(*) from whats_profile"),
        "00");
}

// The service's own notices go after each analysed conversation, but only the synced account's.
TEST_F(HistorySync, OnlyTheSyncedAccountLosesItsNotices) {
    itypes::WhatsMessage notice;
    notice.MsgId = "N1";
    notice.ChatJid = kTeam;
    notice.SenderJid = kMe;
    notice.MyJid = kMe;
    notice.MsgType = "custom";
    auto others = notice;
    others.MyJid = "8613800000099@s.whatsapp.net";
    isqlLite::SaveOrUpdateMessage({notice, others});
    deliver(0, json::array({{{"id", kBob}, {"messages", {textMessage("B1", kAt)}}}}));
    EXPECT_EQ(column("select msg_id||':'||my_jid from whats_chat_message order by id"),
              (std::vector<std::string>{"N1:" + others.MyJid, "B1:" + kMe}));
}

}  // namespace

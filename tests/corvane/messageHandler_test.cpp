// Live messages and receipts through the session's event handler, against a scripted client and a
// real store: what is stored and which events the front end gets, in which order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/corvane.h"
#include "iglobal/allClients.h"
#include "isqlLite/storeFixture.h"
#include "scripted.h"
#include "wa/messageJson.h"
#include "wa/schema.h"

using namespace std::chrono_literals;
using corvanetest::deviceJid;
using corvanetest::ScriptedClient;
using corvanetest::Stream;
using json = nlohmann::json;

namespace {

namespace ev = wa::events;

const std::string kMe = "8613800000000@s.whatsapp.net";
const std::string kBob = "8613900000002@s.whatsapp.net";
const wa::JID kBobJid = deviceJid("8613900000002", 0);

// Feeds events straight into the handler the session builds for the scripted client, then checks
// the store rows and the events queued for the front end. Reading the events also takes them off
// the queue, so a bare events() call in a test discards what earlier steps sent.
class MessageHandling : public corvanetest::SessionTest<> {
  protected:
    void SetUp() override {
        SessionTest::SetUp();
        // The handler is built from the session and client, so the base SetUp has to run first.
        handler = st.session->createEventHandler(client);
    }

    // Cuts each event at its first space, leaving the name without its data. It consumes the
    // events just as events() does, so a test can't call both for the same step.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& e : events())
            out.push_back(e.substr(0, e.find(' ')));
        return out;
    }

    // The chat is Bob's in both directions; only the sender changes, to device 1 of the account or
    // device 4 of Bob. Unless a time is given, messages share the same second.
    static ev::Message message(const std::string& id, const json& form = {{"conversation", "hi"}},
                               bool fromMe = false, wa::UnixTime at = 1714557600) {
        ev::Message e;
        e.Info.Chat = kBobJid;
        e.Info.Sender = fromMe ? deviceJid("8613800000000", 1) : deviceJid("8613900000002", 4);
        e.Info.IsFromMe = fromMe;
        e.Info.ID = id;
        e.Info.Timestamp = at;
        auto m = std::make_shared<waproto::Message>();
        EXPECT_TRUE(wa::MessageFromJson(nlohmann::ordered_json(form), *m));
        e.Message = m;
        return e;
    }
    // A column name can't be a bound parameter, so it is joined into the SQL; pass only literal
    // column names.
    std::string chatColumn(const std::string& column) {
        return one("select " + column + " from whats_chat_list where chat_jid=? and my_jid=?",
                   {kBob, kMe});
    }

    wa::EventHandler handler;
};

TEST_F(MessageHandling, TheFirstMessageOfAChatCreatesItAndAnnouncesTheChat) {
    handler(message("M1"));
    EXPECT_EQ(chatColumn("unread_count"), "1");
    EXPECT_EQ(chatColumn("is_group"), "0");
    EXPECT_EQ(one("select count(*) from whats_chat_message where msg_id='M1'"), "1");
    auto out = events();
    // Fatal on a wrong count, because the lines below index into the list.
    ASSERT_EQ(out.size(), 2u) << testing::PrintToString(out);
    ASSERT_TRUE(out[0].starts_with("newChat ")) << out[0];
    // Skips the eight characters of "newChat " to reach the JSON.
    auto chat = json::parse(out[0].substr(8));
    EXPECT_EQ(chat["chatJid"], kBob);
    EXPECT_EQ(chat["unReadCount"], 1);
    EXPECT_EQ(chat["lastMessage"]["msgId"], "M1");
    EXPECT_EQ(out[1], "allUnReadCount 1");
}

TEST_F(MessageHandling, AKnownChatCountsTheMessageAndAnnouncesIt) {
    handler(message("M1"));
    events();
    handler(message("M2", {{"conversation", "again"}}, false, 1714557700));
    EXPECT_EQ(chatColumn("unread_count"), "2");
    // 1714557700 is 100 seconds after the first message's 18:00:00, hence 18:01:40 in +08:00.
    EXPECT_EQ(chatColumn("last_send_time"), "2024-05-01 18:01:40+08:00");
    auto out = events();
    ASSERT_EQ(out.size(), 3u) << testing::PrintToString(out);
    EXPECT_EQ(out[0], "chatIsReply {\"chatJid\":\"" + kBob + "\",\"jid\":\"" + kMe + "\"}");
    ASSERT_TRUE(out[1].starts_with("message "));
    auto stored = json::parse(out[1].substr(8));
    EXPECT_EQ(stored["msgId"], "M2");
    // The content is itself a string of JSON inside the event, so it is compared as text.
    EXPECT_EQ(stored["msg"], "{\"conversation\":\"again\"}");
    EXPECT_EQ(out[2], "allUnReadCount 2");
}

// Own messages still create and announce the chat, but they leave its count at 0 and, unlike
// Bob's, send no chatIsReply.
TEST_F(MessageHandling, OwnMessagesFromAnotherDeviceAreNotUnread) {
    handler(message("M1", {{"conversation", "mine"}}, true));
    EXPECT_EQ(chatColumn("unread_count"), "0");
    EXPECT_EQ(names(), (std::vector<std::string>{"newChat", "allUnReadCount"}));
    handler(message("M2", {{"conversation", "mine too"}}, true));
    EXPECT_EQ(chatColumn("unread_count"), "0");
    EXPECT_EQ(names(), (std::vector<std::string>{"message", "allUnReadCount"}));
    // The sender was device 1 of the account; the stored JID has no device part.
    EXPECT_EQ(one("select from_me||sender_jid from whats_chat_message where msg_id='M2'"),
              "1" + kMe);
}

TEST_F(MessageHandling, AChatMarkedDeletedKeepsItsMarkAndIsAnnouncedAsANewChat) {
    handler(message("M1"));
    // Set directly in the store, so the second message meets a chat row that exists but is marked
    // deleted.
    exec("update whats_chat_list set is_del=1 where chat_jid=?", {kBob});
    events();
    handler(message("M2"));
    EXPECT_EQ(chatColumn("is_del"), "1");
    EXPECT_EQ(chatColumn("unread_count"), "2");
    auto out = events();
    ASSERT_EQ(out.size(), 2u) << testing::PrintToString(out);
    ASSERT_TRUE(out[0].starts_with("newChat "));
    EXPECT_EQ(json::parse(out[0].substr(8))["isDel"], true) << out[0];
    EXPECT_EQ(out[1], "allUnReadCount 0") << "a deleted chat is not in the total";
}

TEST_F(MessageHandling, ProtocolMessagesChangeNothingAndSendNothing) {
    handler(message("P1", {{"protocolMessage", {{"type", 0}}}}));
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(one("select count(*) from whats_chat_list"), "0");
    EXPECT_EQ(one("select count(*) from whats_chat_message"), "0");
    EXPECT_EQ(one("select count(*) from whats_receive_event where name='Message'"), "1")
        << "journalled all the same";
}

TEST_F(MessageHandling, AMessageHeardTwiceCountsOnce) {
    handler(message("M1"));
    handler(message("M2"));
    handler(message("M2"));
    EXPECT_EQ(chatColumn("unread_count"), "2");
    EXPECT_EQ(one("select count(*) from whats_chat_message"), "2");
    EXPECT_EQ(one("select count(*) from whats_receive_event where name='Message'"), "3")
        << "every delivery journalled once";
}

// A message the store passes over (here one without any member: no kind, as an undecodable record
// arrives too) is counted when it first comes, into a new chat or a known one, and not when the
// network delivers it again; the account's own are never counted.
TEST_F(MessageHandling, AMessageTheStorePassesOverCountsOnceAndIsNotStored) {
    const json none = json::object();
    handler(message("E1", none));
    EXPECT_EQ(chatColumn("unread_count"), "1");
    EXPECT_EQ(names(), (std::vector<std::string>{"newChat", "allUnReadCount"}));
    handler(message("E1", none));
    EXPECT_EQ(chatColumn("unread_count"), "1");
    EXPECT_EQ(events(), std::vector<std::string>{"allUnReadCount 1"});
    handler(message("E2", none));
    handler(message("E2", none));
    handler(message("E3", none, true));
    EXPECT_EQ(chatColumn("unread_count"), "2");
    EXPECT_EQ(one("select count(*) from whats_chat_message"), "0");
    EXPECT_EQ(one("select group_concat(msg_id||' '||sender_jid||' '||my_jid) from "
                  "whats_counted_message where chat_jid=?",
                  {kBob}),
              "E1 " + kBob + " " + kMe + ",E2 " + kBob + " " + kMe);
}

// A write that fails, as on a full disk, leaves the event for the next login (the library then
// does not acknowledge it); when it comes again it is stored and counted once.
TEST_F(MessageHandling, WhatCouldNotBeStoredIsLeftForTheNextLoginAndCountedOnce) {
    struct Case {
        std::string name;
        std::string failing;  // a trigger that makes the table refuse a statement
        std::string id;
        std::string unread;  // once the message came again
        bool stored = true;  // false: a message without a kind, which the store passes over
    };
    const std::vector<Case> cases = {
        {"message of a new chat", "before insert on whats_chat_message", "M1", "1"},
        {"message of a known chat", "before insert on whats_chat_message", "M2", "2"},
        {"its backend task", "before insert on whats_task_quene", "M3", "3"},
        {"its journal row", "before insert on whats_receive_event", "M4", "4"},
        {"the note of a message without a kind", "before insert on whats_counted_message", "E5",
         "5", false},
        {"the count of a message without a kind", "before update on whats_chat_list", "E6", "6",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json form = c.stored ? json{{"conversation", "hi"}} : json::object();
        exec("create trigger refuse " + c.failing + " begin select raise(abort, 'disk full'); end");
        EXPECT_THROW(handler(message(c.id, form)), wa::NotHandled);
        exec("drop trigger refuse");
        EXPECT_NO_THROW(handler(message(c.id, form)));
        EXPECT_NO_THROW(handler(message(c.id, form)));
        const std::string rows = c.stored ? "1" : "0";
        EXPECT_EQ(one("select count(*) from whats_chat_message where msg_id=?", {c.id}), rows);
        EXPECT_EQ(one("select count(*) from whats_task_quene where task_code like ?",
                      {"%\"msgId\":\"" + c.id + "\"%"}),
                  rows);
        EXPECT_EQ(chatColumn("unread_count"), c.unread);
        events();
    }
}

TEST_F(MessageHandling, AnEventForASessionThatIsGoneIsNotHandled) {
    auto gone = corvane::CreateCorvane(st.session->MessageSender, "");
    auto orphan = gone->createEventHandler(client);
    gone.reset();
    EXPECT_THROW(orphan(message("M1")), wa::NotHandled);
    EXPECT_EQ(one("select count(*) from whats_receive_event"), "0");
}

#ifndef WA_LEGACY
TEST_F(MessageHandling, ChatsThatAppearWhileTheHistoryIsAwaitedAreRemembered) {
    st.session->IsSyncHistory = true;
    handler(message("M1"));
    st.session->IsSyncHistory = false;
    handler(message("M2"));
    EXPECT_EQ(st.session->NewChatJids.Get(), std::vector<std::string>{kBob});
}
#endif

// ---- receipts ---------------------------------------------------------------------------------

class Receipts : public MessageHandling {
  protected:
    // Leaves two unread messages with status 3 and an empty event queue, so the tests see only
    // what their receipts cause.
    void SetUp() override {
        MessageHandling::SetUp();
        handler(message("M1"));
        handler(message("M2"));
        events();
    }
    void receipt(const std::string& type, std::vector<std::string> ids = {"M1"}) {
        handler(ev::Receipt{kBobJid, kBobJid, std::move(ids), type, 1714557800});
    }
    std::string status(const std::string& id) {
        return one("select status from whats_chat_message where msg_id=?", {id});
    }
};

TEST_F(Receipts, EachTypeMovesTheStatusForwardOnly) {
    struct Case {
        std::string type;
        std::string status;  // of M1 afterwards; the steps build on each other
        std::vector<std::string> events;
    };
    const std::vector<Case> cases = {
        {"retry", "3", {"messageStatus"}},
        {"", "3", {"messageStatus"}},
        {"read-self", "4", {"messageStatus", "chatUnReadCount", "allUnReadCount"}},
        {"", "4", {"messageStatus"}},
        {"read", "4", {"messageStatus", "chatUnReadCount"}},
        {"played-self", "4", {}},
        {"inactive", "4", {}},
        {"played", "5", {"messageStatus", "chatUnReadCount"}},
        {"read", "5", {"messageStatus", "chatUnReadCount"}},
    };
    for (const auto& c : cases) {
        receipt(c.type);
        EXPECT_EQ(status("M1"), c.status) << c.type;
        EXPECT_EQ(names(), c.events) << c.type;
    }
    EXPECT_EQ(status("M2"), "3");
}

TEST_F(Receipts, AStatusThatCouldNotBeStoredIsLeftForTheNextLogin) {
    exec(
        "create trigger refuse before update on whats_chat_message begin select raise(abort, "
        "'disk full'); end");
    EXPECT_THROW(receipt("read"), wa::NotHandled);
    exec("drop trigger refuse");
    EXPECT_NO_THROW(receipt("read"));
    EXPECT_EQ(status("M1"), "4");
}

TEST_F(Receipts, AReadReceiptReportsTheStatusesAndTheRecount) {
    // Three IDs give two reported statuses, since "unknown" matches no stored message. With M1 and
    // M2 both at 4, the recount falls from 2 to 0.
    receipt("read", {"M1", "M2", "unknown"});
    auto out = events();
    ASSERT_EQ(out.size(), 2u) << testing::PrintToString(out);
    auto statuses = json::parse(out[0].substr(out[0].find(' ') + 1));
    ASSERT_EQ(statuses.size(), 2u) << out[0];
    EXPECT_EQ(statuses[0]["status"], 4);
    // Compared as raw text, so key order and spacing count too.
    EXPECT_EQ(out[1], "chatUnReadCount {\"chatJid\":\"" + kBob + "\",\"unReadCount\":0}");
    EXPECT_EQ(chatColumn("unread_count"), "0");
}

// Read on the account's phone: the chat's recount and the total reach the front end, whose badge
// would otherwise stay as it was.
TEST_F(Receipts, TheAccountsOwnReadingReportsTheChatsCountAndTheTotal) {
    const struct {
        std::string id;
        int unread;
    } steps[] = {{"M1", 1}, {"M2", 0}};
    for (const auto& step : steps) {
        receipt("read-self", {step.id});
        auto out = events();
        ASSERT_EQ(out.size(), 3u) << testing::PrintToString(out);
        EXPECT_TRUE(out[0].starts_with("messageStatus ")) << out[0];
        EXPECT_EQ(out[1], "chatUnReadCount {\"chatJid\":\"" + kBob +
                              "\",\"unReadCount\":" + std::to_string(step.unread) + "}");
        EXPECT_EQ(out[2], "allUnReadCount " + std::to_string(step.unread));
    }
}

// After every kind of receipt the chat's count is its incoming messages not yet read; the
// account's own messages never count, whatever their status.
TEST_F(Receipts, TheCountAfterEachKindIsTheUnreadIncomingMessages) {
    handler(message("M3", {{"conversation", "mine"}}, true));
    events();
    const auto counted = [&](int n) {
        return "chatUnReadCount {\"chatJid\":\"" + kBob +
               "\",\"unReadCount\":" + std::to_string(n) + "}";
    };
    struct Step {
        std::string type;
        std::string id;
        std::string unread;              // the column afterwards; the steps build on each other
        std::vector<std::string> after;  // the events after "messageStatus"
    };
    const std::vector<Step> steps = {
        {"", "M1", "2", {}},
        {"retry", "M2", "2", {}},
        {"read", "M3", "2", {counted(2)}},
        {"read", "M1", "1", {counted(1)}},
        {"read", "M1", "1", {counted(1)}},
        {"read-self", "M2", "0", {counted(0), "allUnReadCount 0"}},
        {"played", "M1", "0", {counted(0)}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.type + " " + step.id);
        receipt(step.type, {step.id});
        auto out = events();
        ASSERT_FALSE(out.empty());
        EXPECT_TRUE(out[0].starts_with("messageStatus ")) << out[0];
        EXPECT_EQ(std::vector<std::string>(out.begin() + 1, out.end()), step.after);
        EXPECT_EQ(chatColumn("unread_count"), step.unread);
    }
}

// Neither receipt sends an event, yet the two together leave exactly one log line; the first names
// no message at all.
TEST_F(Receipts, OnlyReceiptsWithIdsAndAKnownTypeAreLoggedAsHandled) {
    receipt("", {});
    receipt("played-self");
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(logs("info", "接收到了消息接收事件").size(), 1u);
}

}  // namespace

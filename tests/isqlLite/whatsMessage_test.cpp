#include "isqlLite/whatsMessage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "iglobal/settings.h"
#include "isqlLite/storeFixture.h"
#include "iutils/commonUtil.h"
#include "iutils/jsonText.h"
#include "iutils/raise.h"
#include "whatsweb/router.h"
#include "whatsweb/server.h"

#include "support/http.h"

namespace {

using namespace std::chrono;
using itypes::DateTime;
using itypes::WhatsMessage;

// kMe and kOther are two accounts that own stored copies (MyJid), while kFriend is a chat partner.
// Tests store the same msgId under both accounts to show that the account is part of a message's
// identity.
constexpr const char* kMe = "8613800000001@s.whatsapp.net";
constexpr const char* kOther = "8613800000002@s.whatsapp.net";
constexpr const char* kFriend = "8613900000009@s.whatsapp.net";
constexpr const char* kGroup = "120363000000000001@g.us";

// 2024-03-05 14:07:00+08:00 plus the given seconds, as message analysis writes local times.
DateTime at(int seconds, int32_t nanos = 0) {
    DateTime t;
    // Seconds holds the UTC instant, so 06:07 here reads as 14:07 once the 8h offset is applied.
    // Changing Offset alone keeps the instant and alters only how it is written. For example,
    // at(9, 500000000) is stored as 2024-03-05 14:07:09.5+08:00.
    t.Seconds = sys_days{2024y / March / 5} + 6h + 7min + std::chrono::seconds(seconds);
    t.Nanosecond = nanos;
    t.Offset = 8h;
    return t;
}

// The defaults describe an incoming message in a one-to-one chat of account kMe with status 3,
// which still counts as unread. Tests override only what they are about, so changing a default
// here shifts expected values in many of them.
WhatsMessage message(const std::string& id, const std::string& chat = kFriend,
                     const std::string& sender = kFriend) {
    WhatsMessage m;
    m.MsgId = id;
    m.ChatJid = chat;
    m.SenderJid = sender;
    m.Msg = R"({"conversation":"hi"})";
    // Derived from the sender once, at this point. A test that assigns MyJid or SenderJid
    // afterwards keeps this value, so an own message has to be requested by passing kMe as sender.
    m.FromMe = sender == kMe;
    m.SendTime = at(0);
    m.MsgType = "Conversation";
    m.MyJid = kMe;
    m.Status = 3;
    return m;
}

// Keeps the order of the page, so comparing the result also checks the sorting.
std::vector<std::string> ids(const std::vector<nlohmann::ordered_json>& objects) {
    std::vector<std::string> out;
    for (const auto& o : objects)
        out.push_back(o["msgId"].get<std::string>());
    return out;
}

// A fresh database and log folder in a home of its own.
class MessageStore : public storetest::StoreTest {
  protected:
    // The msgId of every queued message task.
    std::vector<std::string> queuedIds() {
        // Sorting by task_id gives the order of queueing, and a message queued twice appears
        // twice. Each task_code must be a JSON object with a msgId, otherwise the parse or the
        // conversion throws and the test fails.
        std::vector<std::string> out;
        for (const auto& code :
             column("select task_code from whats_task_quene where task_type='newMessage' order by "
                    "task_id"))
            out.push_back(nlohmann::json::parse(code)["msgId"]);
        return out;
    }

    // is_replay starts at 0, so a 1 read later was set by storing a message. The unread count is
    // an arbitrary start value that a recount has to replace.
    void addChat(const std::string& chat, const std::string& myJid = kMe, int unread = 7) {
        exec(
            "insert into whats_chat_list(chat_jid,my_jid,unread_count,is_replay,is_del) "
            "values(?,?,?,0,0)",
            {chat, myJid, int64_t{unread}});
    }
};

// ---- storing ----------------------------------------------------------------------------------

struct RepeatCase {
    // The first and second fields feed two successive stores of one message, and the want fields
    // are the columns expected after the second. The name becomes part of the test name, so it
    // must be unique and made of letters, digits or underscores.
    const char* name;
    int64_t firstStatus;
    const char* firstFile;
    int64_t secondStatus;
    const char* secondFile;
    int64_t wantStatus;
    const char* wantFile;
    bool queuedAgain;
};

// WithParamInterface adds only the parameter, because the test base class already comes in through
// MessageStore. TestWithParam would bring in a second one.
class StoreTwice : public MessageStore, public ::testing::WithParamInterface<RepeatCase> {};

// The same message stored twice stays one row whose status never falls, takes a new file
// reference, and is queued again only when it brings its first file reference.
TEST_P(StoreTwice, KeepsOneRowAndTheHigherStatus) {
    const auto& c = GetParam();
    auto first = message("A1");
    first.Status = c.firstStatus;
    first.FileUrl = c.firstFile;
    ASSERT_EQ(isqlLite::SaveOrUpdateMessage({first}).Queued.size(), 1u);

    auto second = first;
    second.Status = c.secondStatus;
    second.FileUrl = c.secondFile;
    second.Msg = "changed";
    auto queued = isqlLite::SaveOrUpdateMessage({second}).Queued;

    EXPECT_EQ(one("select count(*) from whats_chat_message"), "1");
    EXPECT_EQ(one("select status from whats_chat_message"), std::to_string(c.wantStatus));
    EXPECT_EQ(one("select file_url from whats_chat_message"), c.wantFile);
    EXPECT_EQ(one("select msg from whats_chat_message"), first.Msg);
    EXPECT_EQ(queued.size(), c.queuedAgain ? 1u : 0u);
    if (c.queuedAgain) {
        EXPECT_EQ(queued[0].Status, c.wantStatus);
    }
    EXPECT_EQ(queuedIds().size(), c.queuedAgain ? 2u : 1u);
}

// The file cases differ in what the row held before. Going from empty to /r/a.jpg queues again,
// going from /r/a.jpg to /r/b.jpg replaces the reference without queueing, and an empty reference
// leaves the old one in place even though the status still rises from 3 to 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoreTwice,
    ::testing::Values(
        RepeatCase{"StatusRises", 3, "", 4, "", 4, "", false},
        RepeatCase{"StatusNeverFalls", 4, "", 3, "", 4, "", false},
        RepeatCase{"RetryNeverApplies", 2, "", 0, "", 2, "", false},
        RepeatCase{"FirstFileIsQueued", 3, "", 3, "/r/a.jpg", 3, "/r/a.jpg", true},
        RepeatCase{"FirstFileKeepsHigherStatus", 5, "", 3, "/r/a.jpg", 5, "/r/a.jpg", true},
        RepeatCase{"NewFileReplacesOld", 3, "/r/a.jpg", 3, "/r/b.jpg", 3, "/r/b.jpg", false},
        RepeatCase{"EmptyFileKeepsOld", 3, "/r/a.jpg", 4, "", 4, "/r/a.jpg", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Records without sender, account or type are passed over entirely; the system notices and the
// service's own notices are stored but never queued; the reply flag follows FromMe.
TEST_F(MessageStore, StoresQueuesAndMarksRepliesByRecordKind) {
    struct Case {
        const char* name;
        WhatsMessage record;
        bool stored;
        bool queued;
        bool replied;
    };
    auto noType = message("T1", "c1@s.whatsapp.net", "c1@s.whatsapp.net");
    noType.MsgType = "";
    auto noSender = message("T2", "c2@s.whatsapp.net", "");
    auto noAccount = message("T3", "c3@s.whatsapp.net", "c3@s.whatsapp.net");
    noAccount.MyJid = "";
    auto custom = message("T4", "c4@g.us", "c4@g.us");
    custom.MsgType = "custom";
    auto added = message("T5", "c5@g.us", "c5@g.us");
    added.MsgType = "GROUP_PARTICIPANT_ADD";
    auto created = message("T6", "c6@g.us", "c6@g.us");
    created.MsgType = "GROUP_CREATE";
    auto received = message("T7", "c7@s.whatsapp.net", "c7@s.whatsapp.net");
    auto sent = message("T8", "c8@s.whatsapp.net", kMe);
    const std::vector<Case> cases = {
        {"no type", noType, false, false, false},
        {"no sender", noSender, false, false, false},
        {"no account", noAccount, false, false, false},
        {"custom", custom, true, false, true},
        {"participant added", added, true, false, true},
        {"group created", created, true, false, true},
        {"received", received, true, true, true},
        {"sent", sent, true, true, false},
    };
    std::vector<WhatsMessage> all;
    for (const auto& c : cases) {
        addChat(c.record.ChatJid);
        all.push_back(c.record);
    }
    auto returned = isqlLite::SaveOrUpdateMessage(all).Queued;
    auto queued = queuedIds();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& id = c.record.MsgId;
        EXPECT_EQ(one("select count(*) from whats_chat_message where msg_id=?", {id}),
                  c.stored ? "1" : "0");
        EXPECT_EQ(std::count(queued.begin(), queued.end(), id), c.queued ? 1 : 0);
        EXPECT_EQ(std::count_if(returned.begin(), returned.end(),
                                [&](const WhatsMessage& m) { return m.MsgId == id; }),
                  c.queued ? 1 : 0);
        EXPECT_EQ(one("select is_replay from whats_chat_list where chat_jid=?", {c.record.ChatJid}),
                  c.replied ? "1" : "0");
    }
}

// In SQL, joining with || yields NULL as soon as one operand is NULL, so a column left unset
// spoils the whole text instead of slipping through. The last two parts expect created_time to be
// set and updated_time to be still NULL after a first insert.
TEST_F(MessageStore, StoresEveryColumnOfANewRecord) {
    auto m = message("C1");
    // Half a second is written as .5, without trailing zeros, and the stored form has a space
    // between date and time, where the JSON form has a T.
    m.SendTime = at(9, 500000000);
    m.FileUrl = "/home/u/brevant/resources/C1.jpg";
    m.OriginalUrl = "https://files.example/a.jpg";
    m.DownloadStatus = 0;
    m.Status = 2;
    isqlLite::SaveOrUpdateMessage({m});
    EXPECT_EQ(one("select msg_id||'|'||chat_jid||'|'||sender_jid||'|'||msg||'|'||from_me||'|'||"
                  "send_time||'|'||msg_type||'|'||my_jid||'|'||file_url||'|'||download_status||'|'"
                  "||status||'|'||original_url||'|'||(created_time is not null)||'|'||"
                  "(updated_time is null) from whats_chat_message"),
              std::string("C1|") + kFriend + "|" + kFriend + R"(|{"conversation":"hi"}|0|)" +
                  "2024-03-05 14:07:09.5+08:00|Conversation|" + kMe +
                  "|/home/u/brevant/resources/C1.jpg|0|2|https://files.example/a.jpg|1|1");
}

// A failed update of a known message abandons the call: later records are not stored and nothing
// is queued; the caller's catch point sees the database error.
TEST_F(MessageStore, AFailedUpdateRaisesAndStopsTheBatch) {
    // This store runs before the trigger exists, so F1 is a known message and its task is the
    // single one counted at the end.
    isqlLite::SaveOrUpdateMessage({message("F1")});
    ASSERT_EQ(queuedIds().size(), 1u);
    // The trigger refuses updates only. An insert of F2 would still succeed, so its absence proves
    // that the batch was abandoned at F1.
    exec(
        "create trigger refuse before update on whats_chat_message begin select "
        "raise(abort,'refused on purpose'); end");
    auto withFile = message("F1");
    // A first file reference would normally update the row and queue the message again. With the
    // update refused, the task count has to stay at 1.
    withFile.FileUrl = "/r/f.jpg";
    EXPECT_THROW(isqlLite::SaveOrUpdateMessage({withFile, message("F2")}), iutils::RaisedError);
    EXPECT_EQ(one("select count(*) from whats_chat_message where msg_id='F2'"), "0");
    EXPECT_EQ(queuedIds().size(), 1u);
    auto texts = logs();
    // The search compares whole log texts, so the entry must be exactly the fixed prefix followed
    // by the database's own error text.
    EXPECT_NE(std::find(texts.begin(), texts.end(), "更新消息失败,refused on purpose"),
              texts.end());
}

// A new message's task is written before the message itself: when the process is killed between
// the two writes (here: the insertion fails), the task is there, and the message that the network
// delivers again is stored then. The other order would leave a stored message that is not queued
// again when it comes again, which the backend never hears of.
TEST_F(MessageStore, ANewMessagesTaskIsWrittenBeforeTheMessage) {
    // The insertion is refused unless the message's task is there already: a process killed
    // between the two leaves a task, never a message the backend would not hear of.
    exec(
        "create trigger taskFirst before insert on whats_chat_message when (select count(*) from "
        "whats_task_quene where task_code like '%\"K1\"%')=0 begin select raise(abort,'no task "
        "yet'); end");
    EXPECT_TRUE(isqlLite::SaveOrUpdateMessage({message("K1")}).Stored);
    EXPECT_EQ(one("select count(*) from whats_chat_message where msg_id='K1'"), "1");
    EXPECT_EQ(queuedIds(), std::vector<std::string>{"K1"});
}

TEST_F(MessageStore, AFailedInsertionTakesBackItsTaskAndAFailedTaskKeepsTheMessageOut) {
    // Either way the record is not stored, and when it comes again it is stored with one task.
    for (const std::string table : {"whats_chat_message", "whats_task_quene"}) {
        SCOPED_TRACE(table);
        const std::string id = "F-" + table;
        exec("create trigger refuse before insert on " + table +
             " begin select raise(abort,'database or disk is full'); end");
        EXPECT_FALSE(isqlLite::SaveOrUpdateMessage({message(id)}).Stored);
        EXPECT_EQ(one("select count(*) from whats_chat_message where msg_id=?", {id}), "0");
        exec("drop trigger refuse");
        const auto again = isqlLite::SaveOrUpdateMessage({message(id)});
        EXPECT_TRUE(again.Stored);
        EXPECT_EQ(again.Inserted, 1u);
        EXPECT_EQ(one("select count(*) from whats_chat_message where msg_id=?", {id}), "1");
        const auto tasks = queuedIds();
        EXPECT_EQ(std::count(tasks.begin(), tasks.end(), id), 1);
    }
}

// ---- status -----------------------------------------------------------------------------------

TEST_F(MessageStore, ReceiptsOnlyRaiseTheStatusAndRecountUnread) {
    // stored is the status before the receipt, receipt the incoming one and want the higher of the
    // two. A retry receipt of 0 therefore leaves a 3 as it is.
    struct Case {
        const char* name;
        int64_t stored;
        int64_t receipt;
        int64_t want;
    };
    const std::vector<Case> cases = {
        {"delivered then read", 3, 4, 4},
        {"late delivery after read", 4, 3, 4},
        {"retry", 3, 0, 3},
        {"played after read", 4, 5, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one database. Without clearing it, S1 would be an update of the previous
        // case's row and could never go back to a lower starting status.
        exec("delete from whats_chat_message");
        exec("delete from whats_chat_list");
        // 9 matches no expected count, so reading 1 or 2 later proves that the value was recounted
        // rather than reduced by one.
        addChat(kFriend, kMe, 9);
        auto m = message("S1");
        m.Status = c.stored;
        // S2 gets no receipt. Its status must stay 3, and it adds one unread message in every
        // case.
        auto untouched = message("S2");
        isqlLite::SaveOrUpdateMessage({m, untouched});
        isqlLite::UpdateMessageStatus(c.receipt, {"S1"}, kFriend, kMe);
        EXPECT_EQ(one("select status from whats_chat_message where msg_id='S1'"),
                  std::to_string(c.want));
        EXPECT_EQ(one("select status from whats_chat_message where msg_id='S2'"), "3");
        // Recounted from the stored messages: the incoming ones below status 4.
        EXPECT_EQ(one("select unread_count from whats_chat_list"), c.want < 4 ? "2" : "1");
    }
}

// An empty id list is a successful call without effect. The unread count of 9 shows this, since a
// recount would give 1 for the single stored message, and UpdateMessageRead answers true rather
// than reporting a failure.
TEST_F(MessageStore, EmptyIdListsChangeAndRecountNothing) {
    addChat(kFriend, kMe, 9);
    isqlLite::SaveOrUpdateMessage({message("E1")});
    isqlLite::UpdateMessageStatus(4, {}, kFriend, kMe);
    EXPECT_EQ(one("select status from whats_chat_message"), "3");
    EXPECT_EQ(one("select unread_count from whats_chat_list"), "9");
    EXPECT_TRUE(isqlLite::QueryMessageStatus(kMe, {}).empty());
    EXPECT_TRUE(isqlLite::UpdateMessageRead(kFriend, kFriend, {}, kMe));
    EXPECT_EQ(one("select status from whats_chat_message"), "3");
}

TEST_F(MessageStore, QueryMessageStatusMatchesIdsInEveryChatOfTheAccount) {
    auto inGroup = message("Q2", kGroup, kFriend);
    inGroup.Status = 4;
    // The same msgId under the other account with status 5. If the account were left out of the
    // lookup, a second Q1 entry would appear in the result.
    auto otherAccount = message("Q1");
    otherAccount.MyJid = kOther;
    otherAccount.Status = 5;
    isqlLite::SaveOrUpdateMessage({message("Q1"), inGroup, otherAccount});
    // Inserted by raw SQL to leave chat and status NULL. The result must show them as JSON null,
    // not as an empty string or 0.
    exec("insert into whats_chat_message(msg_id,my_jid) values('Q3',?)", {std::string(kMe)});

    auto statuses = isqlLite::QueryMessageStatus(kMe, {"Q1", "Q2", "Q3", "missing"});
    std::vector<std::string> texts;
    for (const auto& s : statuses)
        texts.push_back(iutils::ToJson(s));
    // Sorting the texts keeps the comparison free of the row order. The id "missing" yields no
    // entry at all instead of a placeholder.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{
                         R"({"chatJid":"120363000000000001@g.us","msgId":"Q2","myJid":")" +
                             std::string(kMe) + R"(","status":4})",
                         R"({"chatJid":"8613900000009@s.whatsapp.net","msgId":"Q1","myJid":")" +
                             std::string(kMe) + R"(","status":3})",
                         R"({"chatJid":null,"msgId":"Q3","myJid":")" + std::string(kMe) +
                             R"(","status":null})"}));
}

TEST_F(MessageStore, DatabaseFailuresOfTheViewQueriesRaise) {
    exec("drop table whats_chat_message");
    EXPECT_THROW(
        {
            iutils::JsonText out;
            isqlLite::WriteChatMessageList(out, kMe, kFriend, 20, std::nullopt);
        },
        iutils::RaisedError);
    EXPECT_THROW(isqlLite::QueryChatMessageList(kMe, kFriend, 20, std::nullopt),
                 iutils::RaisedError);
    EXPECT_THROW(isqlLite::QueryChatLastMessage(kFriend, kMe), iutils::RaisedError);
    EXPECT_THROW(isqlLite::QueryOneMessageById(kFriend, kMe, "x"), iutils::RaisedError);
    EXPECT_THROW(isqlLite::QueryUnReadMessage(kFriend, kMe), iutils::RaisedError);
    EXPECT_THROW(isqlLite::QueryMessageStatus(kMe, {"x"}), iutils::RaisedError);
    EXPECT_THROW(isqlLite::UpdateMessageStatus(4, {"x"}, kFriend, kMe), iutils::RaisedError);
    EXPECT_THROW(isqlLite::DeleteCustomMessage(kMe), iutils::RaisedError);
    EXPECT_FALSE(isqlLite::UpdateMessageRead(kFriend, kFriend, {"x"}, kMe));
    EXPECT_FALSE(isqlLite::QueryOneMessage("x", kFriend, kFriend, kMe));
    // A failed lookup passes the record over without raising, and says it is not stored.
    const auto saved = isqlLite::SaveOrUpdateMessage({message("x")});
    EXPECT_TRUE(saved.Queued.empty());
    EXPECT_FALSE(saved.Stored);
}

// ---- pages and single messages ----------------------------------------------------------------

class MessagePages : public MessageStore {
  protected:
    // 25 messages of one chat, M00 oldest to M24 newest, a second apart, plus neighbours of
    // another chat and another account that a page must never show.
    void SetUp() override {
        // The base set-up has to run first, because the records below are stored in the database
        // it prepares.
        MessageStore::SetUp();
        std::vector<WhatsMessage> records;
        for (int i = 0; i < 25; ++i) {
            auto m = message("M" + std::string(i < 10 ? "0" : "") + std::to_string(i));
            // Odd messages lie a quarter of a second past their full second, M03 at 14:07:03.25
            // for example. Times with and without a fraction thus alternate, and both have to sort
            // and compare correctly.
            m.SendTime = at(i, i % 2 ? 250000000 : 0);
            records.push_back(m);
        }
        auto otherChat = message("N1", kGroup, kFriend);
        // Both neighbours are newer than M24. A query that forgot to filter by chat or account
        // would show them at the top of its first page.
        otherChat.SendTime = at(100);
        auto otherAccount = message("N2");
        otherAccount.MyJid = kOther;
        otherAccount.SendTime = at(100);
        records.push_back(otherChat);
        records.push_back(otherAccount);
        isqlLite::SaveOrUpdateMessage(records);
    }

    // Both ends are included and the newest comes first, as in a page: range(24, 5) gives the 20
    // ids from M24 down to M05.
    static std::vector<std::string> range(int newest, int oldest) {
        std::vector<std::string> out;
        for (int i = newest; i >= oldest; --i)
            out.push_back("M" + std::string(i < 10 ? "0" : "") + std::to_string(i));
        return out;
    }
};

TEST_F(MessagePages, PagesBackwardsByTheOldestSendTime) {
    auto first = isqlLite::QueryChatMessageList(kMe, kFriend, 20, std::nullopt);
    ASSERT_EQ(ids(first), range(24, 5));
    // The bound for the next page is read back from the JSON text, as a client would do it, so any
    // precision lost in writing or parsing would show up as a repeated or skipped message. Here it
    // is M05's time, and M04 to M00 remain.
    auto last = itypes::ParseRFC3339(first.back()["sendTime"].get<std::string>());
    ASSERT_TRUE(last);
    EXPECT_EQ(ids(isqlLite::QueryChatMessageList(kMe, kFriend, 20, last)), range(4, 0));

    struct Case {
        const char* name;
        int64_t num;
        std::optional<DateTime> lastTime;
        std::vector<std::string> want;
    };
    DateTime utc = at(10);  // the same instant as M10's, written in UTC
    utc.Offset = 0min;
    // M10 lies exactly on the bound at(10) and is left out, so three messages before it are M09,
    // M08 and M07. The bound in UTC must give the same page, which a plain comparison of the time
    // texts would not. The bound at(0) is M00's own time, so nothing is left.
    const std::vector<Case> cases = {
        {"num 0", 0, std::nullopt, {}},
        {"negative num is no limit", -1, std::nullopt, range(24, 0)},
        {"bound is strict", 3, at(10), range(9, 7)},
        {"bound in another offset", 3, utc, range(9, 7)},
        {"nothing before the oldest", 20, at(0), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ids(isqlLite::QueryChatMessageList(kMe, kFriend, c.num, c.lastTime)), c.want);
    }
}

// The next page starts strictly before the oldest time shown. If a page ended between X1 and X2,
// which have the same time, the other one would never be shown. A page may therefore hold more
// messages than asked for.
TEST_F(MessagePages, APageEndsOnlyAtASecondBoundary) {
    // Four newer messages: X4 alone in its second, then three sharing the second before it (two of
    // the very same text, one with a fraction).
    std::vector<WhatsMessage> records;
    for (auto [id, time] : {std::pair{"X1", at(30)}, std::pair{"X2", at(30)},
                            std::pair{"X3", at(30, 500000000)}, std::pair{"X4", at(31)}}) {
        auto m = message(id);
        m.SendTime = time;
        records.push_back(m);
    }
    isqlLite::SaveOrUpdateMessage(records);

    // A page of two would end inside second 30: it takes the whole second.
    auto page = ids(isqlLite::QueryChatMessageList(kMe, kFriend, 2, std::nullopt));
    // X4 and X3 fill the requested two. X3 lies in second 30, so X1 and X2 from that second are
    // added, which makes four.
    ASSERT_EQ(page.size(), 4u);
    EXPECT_EQ(page[0], "X4");
    // X3 comes before the other two because of its half second. X1 and X2 have equal times, so
    // their order is left open and they are compared as a set.
    EXPECT_EQ(page[1], "X3");
    EXPECT_EQ(std::set<std::string>(page.begin() + 2, page.end()),
              (std::set<std::string>{"X1", "X2"}));

    // Paging through the whole chat with any page size reaches every message exactly once, newest
    // first.
    for (int64_t num : {1, 2, 3, 5}) {
        SCOPED_TRACE("num " + std::to_string(num));
        std::vector<std::string> seen;
        std::optional<DateTime> last;
        // The limit ends the loop if the bound ever stops moving. With num 1 the walk takes 27
        // pages and one empty one: X4, then X3 with X1 and X2, then the 25 seeded messages one by
        // one.
        for (int pages = 0; pages < 100; ++pages) {
            auto objects = isqlLite::QueryChatMessageList(kMe, kFriend, num, last);
            if (objects.empty())
                break;
            for (const auto& id : ids(objects))
                seen.push_back(id);
            last = itypes::ParseRFC3339(objects.back()["sendTime"].get<std::string>());
            ASSERT_TRUE(last);
        }
        // 25 seeded messages and the four added here. Together with the equally large set below,
        // this rules out both gaps and repeats.
        ASSERT_EQ(seen.size(), 29u);
        EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 29u);
        // The first four are skipped because X1 and X2 may come in either order. The rest has a
        // fixed order.
        EXPECT_EQ(std::vector<std::string>(seen.begin() + 4, seen.end()), range(24, 0));
    }
}

// Pages that name the last message held (its sendTime and id) are exactly num long however many
// messages share a second: messages of one sendTime follow each other by falling id.
class ExactPages : public MessagePages {
  protected:
    // Twelve messages in second 30 (C00 stored first), one at 30.5 and one alone at 31.
    void SetUp() override {
        MessagePages::SetUp();
        std::vector<WhatsMessage> records;
        for (int i = 0; i < 12; ++i) {
            auto m = message("C" + std::string(i < 10 ? "0" : "") + std::to_string(i));
            m.SendTime = at(30);
            records.push_back(m);
        }
        auto fraction = message("D1");
        fraction.SendTime = at(30, 500000000);
        auto alone = message("T1");
        alone.SendTime = at(31);
        records.push_back(fraction);
        records.push_back(alone);
        isqlLite::SaveOrUpdateMessage(records);
    }

    int64_t idOf(const std::string& msgId) {
        return std::stoll(one("select id from whats_chat_message where msg_id=?", {msgId}));
    }

    // The whole chat, newest first.
    static std::vector<std::string> everything() {
        std::vector<std::string> all = {"T1", "D1"};
        for (int i = 11; i >= 0; --i)
            all.push_back("C" + std::string(i < 10 ? "0" : "") + std::to_string(i));
        for (const auto& id : range(24, 0))
            all.push_back(id);
        return all;
    }
};

TEST_F(ExactPages, StartRightAfterTheLastMessageHeld) {
    DateTime utc = at(30);  // second 30, written in UTC
    utc.Offset = 0min;
    struct Case {
        const char* name;
        int64_t num;
        DateTime lastTime;
        std::string lastMsgId;  // "" for an id above every stored one
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"inside a crowded second", 3, at(30), "C05", {"C04", "C03", "C02"}},
        {"after a second's last message", 2, at(30), "C00", {"M24", "M23"}},
        {"across a second boundary", 4, at(30), "C01", {"C00", "M24", "M23", "M22"}},
        {"an id above the second's", 2, at(30), "", {"C11", "C10"}},
        {"a fraction is a time of its own", 2, at(30, 500000000), "D1", {"C11", "C10"}},
        {"bound in another offset", 2, utc, "C05", {"C04", "C03"}},
        {"only this chat and account", 3, at(200), "", {"T1", "D1", "C11"}},
        {"num 0", 0, at(30), "C05", {}},
        {"negative num is no limit", -1, at(2), "M02", {"M01", "M00"}},
        {"nothing after the oldest", 5, at(0), "M00", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t lastId = c.lastMsgId.empty() ? int64_t{1} << 40 : idOf(c.lastMsgId);
        EXPECT_EQ(ids(isqlLite::QueryChatMessageList(kMe, kFriend, c.num, c.lastTime, lastId)),
                  c.want);
    }
    // An id without a time bounds nothing: the page is the one without either.
    for (int64_t num : {1, 2, 20}) {
        EXPECT_EQ(ids(isqlLite::QueryChatMessageList(kMe, kFriend, num, std::nullopt, 5)),
                  ids(isqlLite::QueryChatMessageList(kMe, kFriend, num, std::nullopt)));
    }
}

TEST_F(ExactPages, PagingReachesEveryMessageOnceInPagesOfExactlyNum) {
    for (int64_t num : {1, 2, 3, 5, 13}) {
        SCOPED_TRACE("num " + std::to_string(num));
        // The first page, without a bound, is completed to its last second as always; the pages
        // after it name the last message held.
        auto objects = isqlLite::QueryChatMessageList(kMe, kFriend, num, std::nullopt);
        std::vector<std::string> seen = ids(objects);
        for (int pages = 0; pages < 100 && !objects.empty(); ++pages) {
            const auto last = itypes::ParseRFC3339(objects.back()["sendTime"].get<std::string>());
            ASSERT_TRUE(last);
            objects = isqlLite::QueryChatMessageList(kMe, kFriend, num, last,
                                                     objects.back()["id"].get<int64_t>());
            const auto page = ids(objects);
            seen.insert(seen.end(), page.begin(), page.end());
            if (static_cast<int64_t>(page.size()) < num) {
                EXPECT_EQ(seen.size(), everything().size()) << "a short page before the oldest";
                break;
            }
        }
        EXPECT_EQ(seen, everything());
    }
}

// A page written as text is the encoded list of its message objects, byte for byte: plain pages,
// pages bounded in another offset, pages completed to their last second, and rows with NULL
// columns and texts that need escaping.
TEST_F(MessagePages, WrittenPagesAreTheEncodedLists) {
    std::vector<WhatsMessage> records;
    for (auto [id, time] : {std::pair{"X1", at(30)}, std::pair{"X2", at(30)},
                            std::pair{"X3", at(30, 500000000)}, std::pair{"X4", at(31)}}) {
        auto m = message(id);
        m.SendTime = time;
        m.Msg = std::string("<\"") + id + "\"> \xe2\x80\xa8 \xff\x01";
        records.push_back(m);
    }
    isqlLite::SaveOrUpdateMessage(records);
    exec("insert into whats_chat_message(msg_id,chat_jid,my_jid) values('J2',?,?)",
         {std::string(kFriend), std::string(kMe)});

    DateTime utc = at(10);
    utc.Offset = 0min;
    const struct {
        int64_t num;
        std::optional<DateTime> lastTime;
        std::optional<int64_t> lastId = std::nullopt;
    } cases[] = {
        {20, std::nullopt}, {2, std::nullopt}, {3, at(31)},        {1, at(30, 500000000)},
        {3, utc},           {0, std::nullopt}, {-1, std::nullopt}, {20, at(0)},
        {2, at(30), 29},    {3, utc, 1},       {-1, at(31), 99},   {2, std::nullopt, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("num " + std::to_string(c.num) +
                     (c.lastTime ? " before " + c.lastTime->String() : "") +
                     (c.lastId ? " id " + std::to_string(*c.lastId) : ""));
        const auto tree = iutils::ToJson(nlohmann::ordered_json(
            isqlLite::QueryChatMessageList(kMe, kFriend, c.num, c.lastTime, c.lastId)));
        iutils::JsonText written;
        isqlLite::WriteChatMessageList(written, kMe, kFriend, c.num, c.lastTime, c.lastId);
        EXPECT_EQ(written.Take(), tree);
    }
}

TEST_F(MessagePages, LastMessageAndMessageById) {
    auto last = isqlLite::QueryChatLastMessage(kFriend, kMe);
    ASSERT_TRUE(last);
    // M24 is the answer although N1 and N2 are newer, because they belong to another chat and
    // another account.
    EXPECT_EQ((*last)["msgId"], "M24");
    EXPECT_FALSE(isqlLite::QueryChatLastMessage("nobody@s.whatsapp.net", kMe));

    auto byId = isqlLite::QueryOneMessageById(kFriend, kMe, "M03");
    ASSERT_TRUE(byId);
    EXPECT_EQ((*byId)["sendTime"], "2024-03-05T14:07:03.25+08:00");
    // M03 exists only under kMe. Asking for it through the other account finds nothing, just as an
    // unknown id does.
    EXPECT_FALSE(isqlLite::QueryOneMessageById(kFriend, kOther, "M03"));
    EXPECT_FALSE(isqlLite::QueryOneMessageById(kFriend, kMe, "missing"));
}

TEST_F(MessageStore, MessageObjectBytesAndNullColumns) {
    auto m = message("J1");
    m.Msg = R"({"conversation":"a<b & c>"})";
    m.SendTime = at(9, 500000000);
    isqlLite::SaveOrUpdateMessage({m});
    exec("insert into whats_chat_message(msg_id,chat_jid,my_jid) values('J2',?,?)",
         {std::string(kFriend), std::string(kMe)});

    auto full = isqlLite::QueryOneMessageById(kFriend, kMe, "J1");
    ASSERT_TRUE(full);
    // A byte-for-byte comparison: keys in ascending byte order (sendTime before senderJid, since T
    // sorts before e), the flag as a boolean, and an empty fileUrl as "" where the NULL of J2
    // becomes null. The ids 1 and 2 rely on the table having been empty.
    EXPECT_EQ(iutils::ToJson(*full),
              R"({"chatJid":"8613900000009@s.whatsapp.net","fileUrl":"","fromMe":false,"id":1,)"
              R"("msg":"{\"conversation\":\"a\u003cb \u0026 c\u003e\"}","msgId":"J1",)"
              R"("msgType":"Conversation","myJid":"8613800000001@s.whatsapp.net",)"
              R"("sendTime":"2024-03-05T14:07:09.5+08:00",)"
              R"("senderJid":"8613900000009@s.whatsapp.net","status":3})");
    auto sparse = isqlLite::QueryOneMessageById(kFriend, kMe, "J2");
    ASSERT_TRUE(sparse);
    EXPECT_EQ(iutils::ToJson(*sparse),
              R"({"chatJid":"8613900000009@s.whatsapp.net","fileUrl":null,"fromMe":null,"id":2,)"
              R"("msg":null,"msgId":"J2","msgType":null,"myJid":"8613800000001@s.whatsapp.net",)"
              R"("sendTime":null,"senderJid":null,"status":null})");
}

// The result has two levels. An empty optional means the query itself failed, while a set one with
// Exists false means there is no such row, with the file empty and the status 0.
TEST_F(MessageStore, QueryOneMessageReportsWhatIsStored) {
    auto m = message("O1");
    m.FileUrl = "/r/o.jpg";
    m.Status = 4;
    isqlLite::SaveOrUpdateMessage({m});
    auto found = isqlLite::QueryOneMessage("O1", kFriend, kFriend, kMe);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->Exists);
    EXPECT_EQ(found->FileUrl, "/r/o.jpg");
    EXPECT_EQ(found->Status, 4);
    auto missing = isqlLite::QueryOneMessage("O1", kFriend, kFriend, kOther);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->Exists);
    EXPECT_EQ(missing->FileUrl, "");
    EXPECT_EQ(missing->Status, 0);
}

// ---- read marking -----------------------------------------------------------------------------

TEST_F(MessageStore, UnreadMessagesAreGroupedBySender) {
    const std::string alice = "8613900000011@s.whatsapp.net";
    const std::string bob = "8613900000012@s.whatsapp.net";
    auto read = message("R3", kGroup, bob);
    read.Status = 4;
    auto custom = message("R5", kGroup, alice);
    custom.MsgType = "custom";
    auto otherAccount = message("R7", kGroup, alice);
    otherAccount.MyJid = kOther;
    // Only R1, R2 and R6 qualify. R3 is already read, R4 was sent by the account itself, R5 is a
    // custom notice, R7 belongs to the other account and R8 to another chat. R6 must join R1
    // although other senders' rows lie between them.
    isqlLite::SaveOrUpdateMessage({message("R1", kGroup, alice), message("R2", kGroup, bob), read,
                                   message("R4", kGroup, kMe), custom, message("R6", kGroup, alice),
                                   otherAccount, message("R8", kFriend, kFriend)});
    auto groups = isqlLite::QueryUnReadMessage(kGroup, kMe);
    EXPECT_EQ(groups, (std::vector<itypes::MarkMessageReadDto>{{kGroup, alice, {"R1", "R6"}},
                                                               {kGroup, bob, {"R2"}}}));
}

// The same group message is stored once per account; marking it read on one account leaves the
// other account's copy unread.
TEST_F(MessageStore, UpdateMessageReadMarksOnlyTheAccountsCopies) {
    auto mine = message("G1", kGroup, kFriend);
    auto theirs = mine;
    theirs.MyJid = kOther;
    auto otherSender = message("G2", kGroup, "8613900000077@s.whatsapp.net");
    isqlLite::SaveOrUpdateMessage({mine, theirs, otherSender, message("G3", kGroup, kFriend)});
    // G2 is in the list but comes from another sender, and G3 has the right sender but is not
    // listed, so both stay at 3. An id is marked only if chat, sender and account match as well.
    ASSERT_TRUE(isqlLite::UpdateMessageRead(kGroup, kFriend, {"G1", "G2"}, kMe));
    EXPECT_EQ(column("select msg_id||':'||my_jid||':'||status from whats_chat_message order by id"),
              (std::vector<std::string>{
                  std::string("G1:") + kMe + ":4", std::string("G1:") + kOther + ":3",
                  std::string("G2:") + kMe + ":3", std::string("G3:") + kMe + ":3"}));
}

// D1 exists once per account, and only the copy of kMe goes. D2 shows that an ordinary message of
// the same account stays.
TEST_F(MessageStore, DeleteCustomMessageRemovesOnlyTheNoticesOfThatAccount) {
    auto custom = message("D1", kGroup, kGroup);
    custom.MsgType = "custom";
    auto otherCustom = custom;
    otherCustom.MyJid = kOther;
    isqlLite::SaveOrUpdateMessage({custom, otherCustom, message("D2")});
    isqlLite::DeleteCustomMessage(kMe);
    EXPECT_EQ(column("select msg_id||':'||my_jid from whats_chat_message order by id"),
              (std::vector<std::string>{std::string("D1:") + kOther, "D2:" + std::string(kMe)}));
}

// ---- POST /api/chatMessages -------------------------------------------------------------------

class ChatMessagesEndpoint : public MessagePages {
  protected:
    void SetUp() override {
        MessagePages::SetUp();
        iglobal::Settings settings;
        // Port 0 lets the operating system pick a free port, so the real number has to be asked
        // from the server after it has started, as post() does.
        settings.Port = 0;
        server_ = whatsweb::NewDefaultServer(settings);
        // The routes are registered before the start, so that the server knows them from its first
        // request on.
        whatsweb::registerRouter(*server_);
        auto started = server_->Start();
        ASSERT_TRUE(started) << started.error();
    }
    void TearDown() override {
        // The server is stopped before the base class tears down, so no request can be running
        // while the store beneath it goes away.
        server_->Stop();
        MessagePages::TearDown();
    }

    support::Response post(const std::string& body) {
        return support::Post(server_->Port(), "/api/chatMessages", body);
    }
    // The msgIds of a successful answer.
    std::vector<std::string> page(const std::string& body) {
        auto res = post(body);
        // The checks here are EXPECT ones because ASSERT macros return without a value and cannot
        // be used in a function that returns a vector.
        EXPECT_EQ(res.Status, 200) << res.Body;
        auto reply = nlohmann::json::parse(res.Body);
        EXPECT_EQ(reply["code"], "001");
        std::vector<std::string> out;
        for (const auto& m : reply["data"])
            out.push_back(m["msgId"]);
        // Remembers the oldest time of this answer for the next request's LastTime. An empty
        // answer resets it to an empty string, so a call that needs the bound has to follow a page
        // with messages.
        lastSendTime_ = reply["data"].empty() ? "" : reply["data"].back()["sendTime"];
        return out;
    }

    std::unique_ptr<whatsweb::Server> server_;
    std::string lastSendTime_;
};

TEST_F(ChatMessagesEndpoint, PagesWithLastTime) {
    // The keys begin with a lower-case letter here and with a capital in the tests below, and the
    // endpoint takes both spellings.
    const std::string query =
        R"("jid":"8613800000001@s.whatsapp.net","chatJid":"8613900000009@s.whatsapp.net","num":20)";
    EXPECT_EQ(page("{" + query + "}"), range(24, 5));
    EXPECT_EQ(page("{" + query + R"(,"LastTime":")" + lastSendTime_ + "\"}"), range(4, 0));
    // The preceding call left M00's time as the bound, so no message remains. The order of these
    // requests matters, because each one uses the time the last one stored. A null LastTime, sent
    // afterwards, acts like a missing one and gives the first page again.
    EXPECT_TRUE(page("{" + query + R"(,"LastTime":")" + lastSendTime_ + "\"}").empty());
    EXPECT_EQ(page("{" + query + R"(,"LastTime":null})"), range(24, 5));
}

// A page that names the last message held by its id as well is exactly Num long; the member's
// name is matched without regard to case, and an id that is no integer is refused.
TEST_F(ChatMessagesEndpoint, PagesWithLastTimeAndLastId) {
    std::vector<WhatsMessage> crowd;
    for (const char* id : {"C1", "C2", "C3", "C4", "C5"}) {
        auto m = message(id);
        m.SendTime = at(30);
        crowd.push_back(m);
    }
    isqlLite::SaveOrUpdateMessage(crowd);
    const std::string query =
        R"("Jid":"8613800000001@s.whatsapp.net","ChatJid":"8613900000009@s.whatsapp.net","Num":2)";
    EXPECT_EQ(page("{" + query + "}"), (std::vector<std::string>{"C5", "C4", "C3", "C2", "C1"}))
        << "without an id a page ends at a second boundary";
    const std::string c4 = one("select id from whats_chat_message where msg_id='C4'");
    const std::string at30 = R"(,"LastTime":"2024-03-05T14:07:30+08:00")";
    EXPECT_EQ(page("{" + query + at30 + R"(,"LastId":)" + c4 + "}"),
              (std::vector<std::string>{"C3", "C2"}));
    EXPECT_EQ(page("{" + query + at30 + R"(,"lastid":)" + c4 + "}"),
              (std::vector<std::string>{"C3", "C2"}));
    EXPECT_EQ(page("{" + query + at30 + R"(,"LastId":null})"), range(24, 23));
    for (const char* lastId : {R"("7")", "7.5", "true"}) {
        SCOPED_TRACE(lastId);
        EXPECT_EQ(post("{" + query + at30 + R"(,"LastId":)" + lastId + "}").Status, 400);
    }
}

TEST_F(ChatMessagesEndpoint, LastTimeThatIsNotRfc3339AnswersBadRequest) {
    // The first value lacks the T and the offset, the second is no time at all, and the third is a
    // JSON number instead of a string.
    for (const char* lastTime : {R"("2024-03-05 14:07:09")", R"("yesterday")", "1709618829"}) {
        SCOPED_TRACE(lastTime);
        auto res =
            post(std::string(R"({"Jid":"8613800000001@s.whatsapp.net","Num":20,"LastTime":)") +
                 lastTime + "}");
        EXPECT_EQ(res.Status, 400);
        EXPECT_EQ(res.Body, "");
    }
    // Each refused request must leave one log entry of its own, since the client gets only the
    // status 400 and an empty body.
    auto texts = logs();
    EXPECT_EQ(
        std::count_if(texts.begin(), texts.end(),
                      [](const std::string& t) { return t.starts_with("查询消息列表失败,"); }),
        3);
}

TEST_F(ChatMessagesEndpoint, AnswersTheExactEnvelope) {
    auto res = post(
        R"({"Jid":"8613800000001@s.whatsapp.net","ChatJid":"120363000000000001@g.us","Num":5})");
    EXPECT_EQ(res.Status, 200);
    EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8");
    // N1 was stored after the 25 messages of the other chat, hence id 26. Its time at(100) is
    // 14:07:00 plus 100 seconds, so 14:08:40.
    EXPECT_EQ(res.Body,
              R"({"code":"001","data":[{"chatJid":"120363000000000001@g.us","fileUrl":"",)"
              R"("fromMe":false,"id":26,"msg":"{\"conversation\":\"hi\"}","msgId":"N1",)"
              R"("msgType":"Conversation","myJid":"8613800000001@s.whatsapp.net",)"
              R"("sendTime":"2024-03-05T14:08:40+08:00",)"
              R"("senderJid":"8613900000009@s.whatsapp.net","status":3}],"msg":"请求成功"})");
    // A chat without messages still answers with code 001 and an empty array, not null, so a
    // client can go through data without a check.
    auto none = post(R"({"Jid":"8613800000001@s.whatsapp.net","ChatJid":"x@g.us","Num":5})");
    EXPECT_EQ(none.Body, R"({"code":"001","data":[],"msg":"请求成功"})");
}

}  // namespace

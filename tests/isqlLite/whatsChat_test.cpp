#include "isqlLite/whatsChat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "iglobal/settings.h"
#include "isqlLite/sqlLiteUtil.h"
#include "isqlLite/storeFixture.h"
#include "itypes/response.h"
#include "itypes/whatsChat.h"
#include "iutils/commonUtil.h"
#include "iutils/jsonText.h"
#include "iutils/raise.h"
#include "whatsweb/router.h"
#include "whatsweb/server.h"

#include "support/http.h"
#include "support/logReader.h"

namespace {

using namespace std::chrono;
using RowResult = std::expected<void, isqlLite::Error>;

constexpr const char* kMe = "8613800000000@s.whatsapp.net";
constexpr const char* kOther = "8613900000000@s.whatsapp.net";
constexpr const char* kA = "8613700000001@s.whatsapp.net";
constexpr const char* kB = "8613700000002@s.whatsapp.net";
constexpr const char* kC = "8613700000003@s.whatsapp.net";
constexpr const char* kGroup = "120363000000000001@g.us";

// A wall-clock time of the zone east of UTC by offsetHours.
itypes::DateTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, int nanos = 0,
                    int offsetHours = 8) {
    itypes::DateTime t;
    t.Offset = hours(offsetHours);
    t.Seconds = sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) -
                hours(offsetHours);
    t.Nanosecond = nanos;
    return t;
}

itypes::WhatsChat chat(const std::string& chatJid, uint32_t unread = 0,
                       std::optional<itypes::DateTime> last = at(2024, 3, 5, 14, 7, 9)) {
    itypes::WhatsChat c;
    c.ChatJid = chatJid;
    c.MyJid = kMe;
    c.UnreadCount = unread;
    c.LastSendTime = last;
    return c;
}

itypes::WhatsChat group(bool announce, bool own, bool leave) {
    auto c = chat(kGroup);
    c.IsGroup = true;
    c.IsAnnounce = announce;
    c.IsOwn = own;
    c.IsLeave = leave;
    return c;
}

// The columns of one chat row, NULL as none.
struct ChatRow {
    std::optional<int64_t> unread, isDel, isReplay, isGroup, isAnnounce, isOwn, isLeave, readOnly;
    std::optional<std::string> lastSendTime, deletedTime;
};

// A fresh database in a home of its own, as the service opens it.
class ChatStore : public storetest::StoreTest {
  protected:
    std::optional<ChatRow> row(const std::string& chatJid, const std::string& myJid = kMe) {
        std::optional<ChatRow> out;
        auto num = [](const isqlLite::Row& r, int c) {
            return r.IsNull(c) ? std::nullopt : std::optional<int64_t>(r.Int(c));
        };
        auto text = [](const isqlLite::Row& r, int c) {
            return r.IsNull(c) ? std::nullopt : std::optional<std::string>(r.Text(c));
        };
        auto done = db_->Query(
            "select unread_count,is_del,is_replay,is_group,is_announce,is_own,is_leave,read_only,"
            "cast(last_send_time as text),cast(deleted_time as text) from whats_chat_list where "
            "chat_jid=? and my_jid=?",
            {chatJid, myJid}, [&](const isqlLite::Row& r) -> RowResult {
                out = ChatRow{num(r, 0), num(r, 1), num(r, 2), num(r, 3),  num(r, 4),
                              num(r, 5), num(r, 6), num(r, 7), text(r, 8), text(r, 9)};
                return {};
            });
        EXPECT_TRUE(done) << done.error();
        return out;
    }

    void addMessage(const std::string& chatJid, const std::string& msgId, bool fromMe,
                    int64_t status, const std::string& sendTime = "2024-03-05 14:07:09+08:00") {
        exec(
            "insert into whats_chat_message (msg_id,chat_jid,sender_jid,msg,from_me,send_time,"
            "msg_type,my_jid,file_url,status) values (?,?,?,?,?,?,?,?,?,?)",
            {msgId, chatJid, fromMe ? std::string(kMe) : chatJid, std::string("hi"), fromMe,
             sendTime, std::string("text"), std::string(kMe), std::string(""), status});
    }
};

TEST_F(ChatStore, UnreadNumberIsAddedOrSet) {
    struct Case {
        const char* name;
        uint32_t first;
        uint32_t second;
        bool incr;
        int64_t want;
    };
    const Case cases[] = {
        {"added", 1, 1, true, 2},
        {"set", 1, 1, false, 1},
        {"added zero keeps", 3, 0, true, 3},
        {"set zero clears", 3, 0, false, 0},
        {"added several", 3, 2, true, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("delete from whats_chat_list");
        // A new chat starts with the record's number whichever way it is asked for.
        isqlLite::SaveOrUpdateChat(chat(kA, c.first), true);
        ASSERT_EQ(row(kA)->unread, c.first);
        isqlLite::SaveOrUpdateChat(chat(kA, c.second), c.incr);
        EXPECT_EQ(row(kA)->unread, c.want);
    }
}

TEST_F(ChatStore, UpsertCreatesUndeletesAndRefreshes) {
    auto first = chat(kA, 1);
    first.ReadOnly = true;
    isqlLite::SaveOrUpdateChat(first, true);
    auto created = row(kA);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->isDel, 0);
    EXPECT_EQ(created->isReplay, 0);
    EXPECT_EQ(created->isGroup, 0);
    EXPECT_EQ(created->readOnly, 1);
    EXPECT_EQ(created->lastSendTime, "2024-03-05 14:07:09+08:00");

    isqlLite::DeleteChat(kA, kMe);
    ASSERT_EQ(row(kA)->isDel, 1);

    // An existing chat takes the record's time even when it is earlier, and is undeleted. Its
    // group flag is never rewritten.
    auto again = chat(kA, 0, at(2024, 3, 1, 8, 0, 0, 250000000));
    again.IsGroup = true;
    isqlLite::SaveOrUpdateChat(again, false);
    auto updated = row(kA);
    EXPECT_EQ(updated->isDel, 0);
    EXPECT_EQ(updated->readOnly, 0);
    EXPECT_EQ(updated->isGroup, 0);
    EXPECT_EQ(updated->lastSendTime, "2024-03-01 08:00:00.25+08:00");
    EXPECT_TRUE(updated->deletedTime.has_value());

    // A record without a time leaves the column NULL, not a made-up zero time.
    isqlLite::SaveOrUpdateChat(chat(kB, 0, std::nullopt), false);
    EXPECT_FALSE(row(kB)->lastSendTime.has_value());
}

TEST_F(ChatStore, GroupFlagsFollowOnlyWhileTheAccountIsInTheGroup) {
    struct Case {
        const char* name;
        itypes::WhatsChat update;
        int64_t announce, own, leave;
    };
    const Case cases[] = {
        {"left: flags kept", group(false, false, true), 1, 1, 1},
        {"still in: flags taken", group(false, false, false), 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("delete from whats_chat_list");
        isqlLite::SaveOrUpdateChat(group(true, true, false), false);
        isqlLite::SaveOrUpdateChat(c.update, false);
        auto r = row(kGroup);
        EXPECT_EQ(r->isAnnounce, c.announce);
        EXPECT_EQ(r->isOwn, c.own);
        EXPECT_EQ(r->isLeave, c.leave);
        EXPECT_EQ(r->isGroup, 1);
    }
}

TEST_F(ChatStore, DeleteChatsMarksEveryChatNotListed) {
    struct Case {
        const char* name;
        std::vector<std::string> keep;
        int64_t a, b, c;
    };
    const Case cases[] = {
        {"two kept", {kA, kB}, 0, 0, 1},
        {"empty list", {}, 1, 1, 1},
        {"unknown jid only", {"nobody@s.whatsapp.net"}, 1, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("delete from whats_chat_list");
        for (const char* jid : {kA, kB, kC})
            isqlLite::SaveOrUpdateChat(chat(jid), false);
        auto otherAccount = chat(kC);
        otherAccount.MyJid = kOther;
        isqlLite::SaveOrUpdateChat(otherAccount, false);

        isqlLite::DeleteChats(c.keep, kMe);
        EXPECT_EQ(row(kA)->isDel, c.a);
        EXPECT_EQ(row(kB)->isDel, c.b);
        EXPECT_EQ(row(kC)->isDel, c.c);
        EXPECT_EQ(row(kC)->deletedTime.has_value(), c.c == 1);
        EXPECT_EQ(row(kC, kOther)->isDel, 0);
    }
}

TEST_F(ChatStore, LastSendTimeOnlyMovesForward) {
    const auto stored = at(2024, 3, 5, 14, 7, 9, 500000000);
    struct Case {
        const char* name;
        std::optional<itypes::DateTime> before;
        itypes::DateTime given;
        std::string want;
    };
    const Case cases[] = {
        {"earlier", stored, at(2024, 3, 5, 14, 7, 9), "2024-03-05 14:07:09.5+08:00"},
        {"equal", stored, stored, "2024-03-05 14:07:09.5+08:00"},
        {"later", stored, at(2024, 3, 5, 14, 7, 10), "2024-03-05 14:07:10+08:00"},
        {"none stored", std::nullopt, at(2024, 1, 1, 0, 0, 0), "2024-01-01 00:00:00+08:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("delete from whats_chat_list");
        isqlLite::SaveOrUpdateChat(chat(kA, 0, c.before), false);
        isqlLite::UpdateLastSendTime(kA, kMe, c.given);
        EXPECT_EQ(row(kA)->lastSendTime, c.want);
    }
}

// A message is known by its ID, chat, sender and account together: the same ID from another sender
// or for another account is another message and counts.
TEST_F(ChatStore, AMessageCountedOnceIsKnownByItsWholeKey) {
    isqlLite::SaveOrUpdateChat(chat(kA), false);
    auto other = chat(kA);
    other.MyJid = kOther;
    isqlLite::SaveOrUpdateChat(other, false);
    struct Case {
        std::string myJid, msgId, senderJid;
        int64_t unread;  // of the account's chat afterwards
    };
    const std::vector<Case> cases = {
        {kMe, "m1", kA, 1}, {kMe, "m1", kA, 1},    {kMe, "m1", kB, 2},
        {kMe, "m2", kA, 3}, {kOther, "m1", kA, 1}, {kOther, "m1", kA, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.myJid + " " + c.msgId + " " + c.senderJid);
        EXPECT_TRUE(isqlLite::IncrUnReadCountOnce(kA, c.myJid, c.msgId, c.senderJid));
        EXPECT_EQ(row(kA, c.myJid)->unread, c.unread);
    }
}

TEST_F(ChatStore, UnreadNumbersFollowMessagesReadMarksAndTotals) {
    isqlLite::SaveOrUpdateChat(chat(kA, 5), false);
    isqlLite::IncrUnReadCount(kA, kMe);
    EXPECT_EQ(row(kA)->unread, 6);

    // Recount: only incoming messages below "read" count.
    addMessage(kA, "m1", false, 3);
    addMessage(kA, "m2", false, 2);
    addMessage(kA, "m3", false, 4);
    addMessage(kA, "m4", true, 2);
    addMessage(kB, "m5", false, 3);
    isqlLite::UpdateUnReadCount(kA, kMe);
    EXPECT_EQ(row(kA)->unread, 2);

    EXPECT_TRUE(isqlLite::AllRead(kA, kMe).has_value());
    EXPECT_EQ(row(kA)->unread, 0);

    // Totals cover the listed accounts' chats that are not deleted.
    exec("delete from whats_chat_list");
    isqlLite::SaveOrUpdateChat(chat(kA, 2), false);
    isqlLite::SaveOrUpdateChat(chat(kB, 3), false);
    isqlLite::SaveOrUpdateChat(chat(kC, 40), false);
    isqlLite::DeleteChat(kC, kMe);
    auto other = chat(kA, 7);
    other.MyJid = kOther;
    isqlLite::SaveOrUpdateChat(other, false);

    struct Case {
        std::vector<std::string> jids;
        int32_t want;
    };
    const Case cases[] = {
        {{}, 0},
        {{kMe}, 5},
        {{kMe, kOther}, 12},
        {{"nobody@s.whatsapp.net"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(iutils::ToJson(c.jids));
        EXPECT_EQ(isqlLite::QueryAllUnReadCount(c.jids), c.want);
    }
    isqlLite::DeleteChats({}, kMe);
    EXPECT_EQ(isqlLite::QueryAllUnReadCount({kMe}), 0);
}

// The total is read from each account's kept sum; after every kind of write to the chats, by the
// store or by any other statement, it equals the sum over the chats that the total stands for.
TEST_F(ChatStore, TheTotalEqualsTheSumOverTheChatsAfterEveryWrite) {
    const auto summed = [&](const std::vector<std::string>& jids) {
        const auto sum =
            one("select coalesce(sum(unread_count),0) from whats_chat_list where "
                "is_del=0 and my_jid in(" +
                    isqlLite::Placeholders(jids.size()) + ")",
                isqlLite::Params(jids.begin(), jids.end()));
        return std::stoi(sum);
    };
    auto theirs = chat(kGroup, 9);
    theirs.MyJid = kOther;
    theirs.IsGroup = true;
    struct Step {
        const char* name;
        std::function<void()> write;
        int32_t mine;  // kMe's total afterwards
    };
    const std::vector<Step> steps = {
        {"a new chat", [] { isqlLite::SaveOrUpdateChat(chat(kA, 3), false); }, 3},
        {"a new chat, added", [] { isqlLite::SaveOrUpdateChat(chat(kB, 4), true); }, 7},
        {"a known chat, added", [] { isqlLite::SaveOrUpdateChat(chat(kA, 2), true); }, 9},
        {"a known chat, set", [] { isqlLite::SaveOrUpdateChat(chat(kB, 1), false); }, 6},
        {"another account's chat", [&] { isqlLite::SaveOrUpdateChat(theirs, true); }, 6},
        {"one more unread", [] { isqlLite::IncrUnReadCount(kA, kMe); }, 7},
        {"one more, counted once",
         [] {
             isqlLite::IncrUnReadCountOnce(kA, kMe, "E1", kA),
                 isqlLite::IncrUnReadCountOnce(kA, kMe, "E1", kA);
         },
         8},
        {"the recount",
         [&] {
             addMessage(kA, "m1", false, 3);
             addMessage(kA, "m2", false, 4);
             isqlLite::UpdateUnReadCount(kA, kMe);
         },
         2},
        {"a deleted chat", [] { isqlLite::DeleteChat(kB, kMe); }, 1},
        {"revived, added", [] { isqlLite::SaveOrUpdateChat(chat(kB, 2), true); }, 4},
        {"deleted by flag", [] { isqlLite::UpdateChatIsDel(kA, kMe, true); }, 3},
        {"undeleted by flag", [] { isqlLite::UpdateChatIsDel(kA, kMe, false); }, 4},
        {"deleted as not listed", [] { isqlLite::DeleteChats({kA}, kMe); }, 1},
        {"read", [] { isqlLite::AllRead(kA, kMe); }, 0},
        {"rows of other statements",
         [&] {
             exec(
                 "insert into whats_chat_list(chat_jid,my_jid,unread_count,is_del) values "
                 "('n1',?,5,0),('n2',?,NULL,0),('n3',?,6,NULL),('n4',NULL,7,0),('n5',?,8,2)",
                 {std::string(kMe), std::string(kMe), std::string(kMe), std::string(kMe)});
         },
         5},
        {"a count set to NULL",
         [&] { exec("update whats_chat_list set unread_count=NULL where chat_jid='n1'"); }, 0},
        {"a count set again",
         [&] { exec("update whats_chat_list set unread_count=11 where chat_jid in('n1','n2')"); },
         22},
        {"a chat moved to another account",
         [&] {
             exec("update whats_chat_list set my_jid=? where chat_jid='n1'", {std::string(kOther)});
         },
         11},
        {"an account given to a row without one",
         [&] {
             exec("update whats_chat_list set my_jid=? where chat_jid='n4'", {std::string(kMe)});
         },
         18},
        {"a row removed", [&] { exec("delete from whats_chat_list where chat_jid='n2'"); }, 7},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.write();
        EXPECT_EQ(isqlLite::QueryAllUnReadCount({kMe}), step.mine);
        for (const std::vector<std::string>& jids : {std::vector<std::string>{kMe},
                                                     {kOther},
                                                     {kMe, kOther},
                                                     {kOther, kMe, kOther},
                                                     {"nobody@s.whatsapp.net"}}) {
            SCOPED_TRACE(iutils::ToJson(jids));
            EXPECT_EQ(isqlLite::QueryAllUnReadCount(jids), summed(jids));
        }
    }
    EXPECT_EQ(isqlLite::QueryAllUnReadCount({kMe, kOther}), 7 + 9 + 11);
}

// Every start measures the totals again: a file of an older build gets them, and totals that went
// wrong while the triggers were missing (or a total of an account without chats) are made good.
TEST_F(ChatStore, TheTotalsAreMeasuredAgainAtEveryStart) {
    isqlLite::SaveOrUpdateChat(chat(kA, 2), false);
    isqlLite::SaveOrUpdateChat(chat(kB, 3), false);
    auto other = chat(kA, 7);
    other.MyJid = kOther;
    isqlLite::SaveOrUpdateChat(other, false);
    for (const char* trigger : {"insert", "update", "move", "delete"})
        exec(std::string("drop trigger whats_unread_total_") + trigger);
    exec("update whats_chat_list set unread_count=unread_count+10 where chat_jid=?", {kA});
    exec("insert into whats_unread_total(my_jid,unread_count) values('gone@s.whatsapp.net',4)");
    EXPECT_EQ(isqlLite::QueryAllUnReadCount({kMe, kOther}), 12) << "the totals of before";

    isqlLite::createTable();
    EXPECT_TRUE(isqlLite::UnreadTotalsKept());
    EXPECT_EQ(isqlLite::QueryAllUnReadCount({kMe}), 15);
    EXPECT_EQ(isqlLite::QueryAllUnReadCount({kOther}), 17);
    EXPECT_EQ(isqlLite::QueryAllUnReadCount({"gone@s.whatsapp.net"}), 0);
    EXPECT_EQ(one("select count(*) from whats_unread_total"), "2");
    isqlLite::IncrUnReadCount(kB, kMe);
    EXPECT_EQ(isqlLite::QueryAllUnReadCount({kMe}), 16) << "kept again";

    // A file of an older build: no totals table at all.
    exec("drop table whats_unread_total");
    isqlLite::createTable();
    EXPECT_EQ(isqlLite::QueryAllUnReadCount({kMe, kOther}), 33);
}

// A chat table of an older file without the columns of the totals gets no triggers (they would
// fail its every write) and its total is the sum over the chats, which fails as it always did.
TEST_F(ChatStore, AChatTableWithOtherColumnsKeepsNoTotals) {
    exec("drop table whats_chat_list");
    exec("create table whats_chat_list (chat_jid text, extra blob)");
    isqlLite::createTable();
    EXPECT_FALSE(isqlLite::UnreadTotalsKept());
    EXPECT_EQ(one("select count(*) from sqlite_schema where type='trigger'"), "0");
    exec("insert into whats_chat_list(chat_jid) values('a')");
    EXPECT_THROW(isqlLite::QueryAllUnReadCount({kMe}), iutils::RaisedError);
    EXPECT_EQ(logs("error", "unread totals not kept").size(), 1u);
}

TEST_F(ChatStore, RepliedAndDeletedFlags) {
    isqlLite::SaveOrUpdateChat(chat(kA), false);
    EXPECT_EQ(isqlLite::QueryChatReplay(kA, kMe), false);
    // No backend is configured here: its failure counts as "not replied".
    isqlLite::CheckReplayAndServer(kA, kMe);
    EXPECT_EQ(row(kA)->isReplay, 0);

    isqlLite::UpdateChatReply(kA, kMe);
    EXPECT_EQ(isqlLite::QueryChatReplay(kA, kMe), true);
    EXPECT_EQ(isqlLite::QueryChatReplay(kB, kMe), false);
    isqlLite::CheckReplayAndServer(kA, kMe);
    EXPECT_EQ(row(kA)->isReplay, 1);

    struct Case {
        std::optional<bool> isDel;
        bool want;
    };
    const Case cases[] = {{std::nullopt, true}, {false, true}, {true, false}};
    for (const auto& c : cases)
        EXPECT_EQ(isqlLite::QueryChatExists(kA, kMe, c.isDel), c.want);
    EXPECT_EQ(isqlLite::QueryChatExists(kB, kMe, std::nullopt), false);

    isqlLite::UpdateChatIsDel(kA, kMe, true);
    EXPECT_EQ(isqlLite::QueryChatExists(kA, kMe, true), true);
    EXPECT_FALSE(row(kA)->deletedTime.has_value());  // only DeleteChat stamps the time
    isqlLite::UpdateGroupLeave(kA, kMe, true);
    EXPECT_EQ(row(kA)->isLeave, 1);
}

TEST_F(ChatStore, ChatObjectShape) {
    auto a = chat(kA, 2, at(2024, 3, 5, 14, 7, 9, 500000000));
    a.ReadOnly = true;
    isqlLite::SaveOrUpdateChat(a, false);

    // Without a profile row, name and picture are null; nothing but "lastMessage" is optional.
    auto bare = isqlLite::QueryOneChatWithLastMessage(kA, kMe, false);
    ASSERT_TRUE(bare);
    EXPECT_EQ(iutils::ToJson(*bare),
              R"({"chatJid":"8613700000001@s.whatsapp.net","deletedTime":null,"headUrl":null,)"
              R"("isAnnounce":false,"isDel":false,"isGroup":false,"isLeave":false,"isOwn":false,)"
              R"("isReplay":false,"lastSendTime":"2024-03-05T14:07:09.5+08:00",)"
              R"("myJid":"8613800000000@s.whatsapp.net","name":null,"readOnly":true,)"
              R"("unReadCount":2})");

    exec("insert into whats_profile (jid,name,push_name,head_url,my_jid) values (?,?,?,?,?)",
         {std::string(kA), std::string("Ann <A&B>"), std::string("ann"),
          std::string("/resources/a.jpg"), std::string(kMe)});
    isqlLite::DeleteChat(kA, kMe);
    // A deleted chat is still found; its deletion time is local wall-clock digits labelled UTC.
    auto withMessage = isqlLite::QueryOneChatWithLastMessage(kA, kMe, true);
    ASSERT_TRUE(withMessage);
    const auto& obj = *withMessage;
    EXPECT_EQ(obj["name"], "Ann <A&B>");
    EXPECT_EQ(obj["headUrl"], "/resources/a.jpg");
    EXPECT_EQ(obj["isDel"], true);
    ASSERT_TRUE(obj.contains("lastMessage"));
    EXPECT_TRUE(obj["lastMessage"].is_null());
    std::string stored = *row(kA)->deletedTime;
    ASSERT_TRUE(std::regex_match(stored, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
    stored[10] = 'T';
    EXPECT_EQ(obj["deletedTime"], stored + "Z");

    addMessage(kA, "old", false, 3, "2024-03-05 14:00:00+08:00");
    addMessage(kA, "new", true, 2, "2024-03-05 14:07:09+08:00");
    auto last = isqlLite::QueryOneChatWithLastMessage(kA, kMe, true);
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)["lastMessage"]["msgId"], "new");

    EXPECT_FALSE(isqlLite::QueryOneChatWithLastMessage(kB, kMe, true).has_value());
    EXPECT_FALSE(isqlLite::QueryOneChatWithLastMessage(kA, kOther, false).has_value());
}

TEST_F(ChatStore, SessionListsSplitByReplyNewestFirst) {
    EXPECT_EQ(iutils::ToJson(isqlLite::QuerySessionAndNoSession(kMe)),
              R"({"noReplayList":[],"replayList":[]})");

    struct Seed {
        const char* jid;
        std::optional<itypes::DateTime> last;
        bool replied, deleted;
    };
    const Seed seeds[] = {
        {kA, at(2024, 3, 5, 9, 0, 0), false, false},
        {kB, at(2024, 3, 5, 10, 0, 0), false, false},
        {"8613700000004@s.whatsapp.net", std::nullopt, false, false},
        {kC, at(2024, 3, 5, 11, 0, 0), true, false},
        {"8613700000005@s.whatsapp.net", at(2024, 3, 5, 12, 0, 0), true, true},
        {"8613700000006@s.whatsapp.net", at(2024, 3, 5, 12, 0, 0), false, true},
    };
    for (const auto& s : seeds) {
        isqlLite::SaveOrUpdateChat(chat(s.jid, 0, s.last), false);
        if (s.replied)
            isqlLite::UpdateChatReply(s.jid, kMe);
        if (s.deleted)
            isqlLite::DeleteChat(s.jid, kMe);
    }
    auto other = chat(kA);
    other.MyJid = kOther;
    isqlLite::SaveOrUpdateChat(other, false);

    auto lists = isqlLite::QuerySessionAndNoSession(kMe);
    auto jids = [](const nlohmann::ordered_json& list) {
        std::vector<std::string> out;
        for (const auto& c : list) {
            EXPECT_TRUE(c.contains("lastMessage"));
            out.push_back(c["chatJid"]);
        }
        return out;
    };
    EXPECT_EQ(jids(lists["noReplayList"]),
              (std::vector<std::string>{kB, kA, "8613700000004@s.whatsapp.net"}));
    EXPECT_EQ(jids(lists["replayList"]), (std::vector<std::string>{kC}));
}

// The whole /api/chatList answer of a small account, byte for byte: both lists, a chat with its
// last message (its newest of two) and one without messages.
TEST_F(ChatStore, TheChatListAnswerByteForByte) {
    isqlLite::SaveOrUpdateChat(chat(kA, 2, at(2024, 3, 5, 14, 7, 9)), false);
    isqlLite::SaveOrUpdateChat(chat(kB, 0, at(2024, 3, 5, 15, 0, 0, 250000000)), false);
    isqlLite::UpdateChatReply(kB, kMe);
    addMessage(kA, "m1", true, 2, "2024-03-05 14:00:00+08:00");
    addMessage(kA, "m2", false, 3, "2024-03-05 14:07:09+08:00");
    const std::string written = iutils::SuccessText(
        [](iutils::JsonText& out) { isqlLite::WriteSessionAndNoSession(out, kMe); });
    EXPECT_EQ(written,
              R"({"code":"001","data":{"noReplayList":[{"chatJid":"8613700000001@s.whatsapp.net",)"
              R"("deletedTime":null,"headUrl":null,"isAnnounce":false,"isDel":false,)"
              R"("isGroup":false,"isLeave":false,"isOwn":false,"isReplay":false,"lastMessage":)"
              R"({"chatJid":"8613700000001@s.whatsapp.net","fileUrl":"","fromMe":false,"id":2,)"
              R"("msg":"hi","msgId":"m2","msgType":"text","myJid":"8613800000000@s.whatsapp.net",)"
              R"("sendTime":"2024-03-05T14:07:09+08:00","senderJid":)"
              R"("8613700000001@s.whatsapp.net","status":3},"lastSendTime":)"
              R"("2024-03-05T14:07:09+08:00","myJid":"8613800000000@s.whatsapp.net","name":null,)"
              R"("readOnly":false,"unReadCount":2}],"replayList":[{"chatJid":)"
              R"("8613700000002@s.whatsapp.net","deletedTime":null,"headUrl":null,)"
              R"("isAnnounce":false,"isDel":false,"isGroup":false,"isLeave":false,"isOwn":false,)"
              R"("isReplay":true,"lastMessage":null,"lastSendTime":"2024-03-05T15:00:00.25+08:00",)"
              R"("myJid":"8613800000000@s.whatsapp.net","name":null,"readOnly":false,)"
              R"("unReadCount":0}]},"msg":"请求成功"})");
    EXPECT_EQ(written, iutils::ToJson(itypes::Success(isqlLite::QuerySessionAndNoSession(kMe))));
}

// The chat list written as text is the encoded tree, byte for byte, whatever the rows hold:
// texts that need escaping or are no valid UTF-8, NULL in every column, times that are numbers or
// fit no form, chats without messages or without a JID.
TEST_F(ChatStore, WrittenChatListIsTheEncodedTree) {
    const std::vector<std::string> texts = {
        "plain",
        "Ann <A&B>",
        "quote \" back\\slash /",
        std::string("ctl \x01\x1f\t\n\r\b\f \x7f end"),
        "\xe5\xbc\xa0\xe4\xb8\x89 \xf0\x9f\x98\x80",
        "line\xe2\x80\xa8sep\xe2\x80\xa9par \xe2\x80\xa7",
        "bad \xff\xfe byte",
        "cut \xe4\xb8",
        "\xc0\xaf overlong \xed\xa0\x80 surrogate",
        std::string("nul \0 inside", 13),
        "",
    };
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string jid = "86137000001" + std::to_string(10 + i) + "@s.whatsapp.net";
        const std::string sendTime = "2024-03-05 14:" + std::to_string(10 + i) + ":09.25+08:00";
        exec(
            "insert into whats_chat_list (chat_jid,my_jid,last_send_time,read_only,unread_count,"
            "is_group,is_announce,is_leave,is_own,is_replay,is_del) values (?,?,?,0,?,?,1,0,1,?,0)",
            {jid, std::string(kMe), sendTime, static_cast<int64_t>(i) - 3, i % 3 == 0,
             static_cast<int64_t>(i % 2)});
        exec("insert into whats_profile (jid,name,push_name,head_url,my_jid) values (?,?,?,?,?)",
             {jid, texts[i], std::string("push"), texts[texts.size() - 1 - i], std::string(kMe)});
        if (i % 4 != 3) {
            exec(
                "insert into whats_chat_message (msg_id,chat_jid,sender_jid,msg,from_me,send_time,"
                "msg_type,my_jid,file_url,status) values (?,?,?,?,?,?,?,?,?,?)",
                {texts[i] + "-id", jid, jid, texts[i], i % 2 == 0, sendTime, std::string("text"),
                 std::string(kMe), texts[(i + 3) % texts.size()], static_cast<int64_t>(i)});
        }
    }
    // NULL wherever a column allows it, the chat's JID included; times stored as numbers or as
    // text of no known form; integers at the ends of their range.
    exec(
        "insert into whats_chat_list (chat_jid,my_jid,is_replay,is_del) values (NULL,?,0,0),"
        "('8613700000201@s.whatsapp.net',?,1,0)",
        {std::string(kMe), std::string(kMe)});
    exec(
        "insert into whats_chat_list (chat_jid,my_jid,last_send_time,deleted_time,unread_count,"
        "is_replay,is_del) values ('8613700000202@s.whatsapp.net',?,1709618829,'yesterday',"
        "9223372036854775807,1,0),('8613700000203@s.whatsapp.net',?,2.5,X'00ff',"
        "-9223372036854775808,0,0)",
        {std::string(kMe), std::string(kMe)});
    exec(
        "insert into whats_chat_message (chat_jid,my_jid) values "
        "('8613700000201@s.whatsapp.net',?)",
        {std::string(kMe)});
    exec(
        "insert into whats_chat_message (msg_id,chat_jid,sender_jid,msg,from_me,send_time,"
        "msg_type,my_jid,file_url,status) values ('n','8613700000202@s.whatsapp.net','s',42,7,"
        "12345,'text',?,X'41',-1)",
        {std::string(kMe)});
    // A deleted chat and another account's chat are in neither list.
    isqlLite::SaveOrUpdateChat(chat(kA), false);
    isqlLite::DeleteChat(kA, kMe);
    auto other = chat(kB);
    other.MyJid = kOther;
    isqlLite::SaveOrUpdateChat(other, false);

    for (const char* account : {kMe, kOther, "8613999999999@s.whatsapp.net"}) {
        SCOPED_TRACE(account);
        const std::string tree =
            iutils::ToJson(itypes::Success(isqlLite::QuerySessionAndNoSession(account)));
        const std::string written = iutils::SuccessText(
            [&](iutils::JsonText& out) { isqlLite::WriteSessionAndNoSession(out, account); });
        EXPECT_EQ(written, tree);
    }
    // Every row of the account was written: both lists are full.
    const auto lists = nlohmann::json::parse(iutils::SuccessText(
        [](iutils::JsonText& out) { isqlLite::WriteSessionAndNoSession(out, kMe); }))["data"];
    EXPECT_EQ(lists["noReplayList"].size() + lists["replayList"].size(), texts.size() + 4);
}

// Each operation keeps its own error style when the table cannot be used.
TEST_F(ChatStore, FailuresAreRaisedReturnedOrLoggedPerOperation) {
    exec("drop table whats_chat_list");
    exec("drop table whats_unread_total");
    const std::vector<std::pair<const char*, std::function<void()>>> raising = {
        {"DeleteChat", [] { isqlLite::DeleteChat(kA, kMe); }},
        {"UpdateUnReadCount", [] { isqlLite::UpdateUnReadCount(kA, kMe); }},
        {"QueryChatList",
         [] { isqlLite::QueryChatList(kMe, std::nullopt, std::nullopt, std::nullopt, false); }},
        {"QueryOneChatWithLastMessage",
         [] { isqlLite::QueryOneChatWithLastMessage(kA, kMe, true); }},
        {"QuerySessionAndNoSession", [] { isqlLite::QuerySessionAndNoSession(kMe); }},
        {"WriteSessionAndNoSession",
         [] {
             iutils::JsonText out;
             isqlLite::WriteSessionAndNoSession(out, kMe);
         }},
        {"QueryAllUnReadCount", [] { isqlLite::QueryAllUnReadCount({kMe}); }},
    };
    for (const auto& [name, call] : raising) {
        SCOPED_TRACE(name);
        EXPECT_THROW(call(), iutils::RaisedError);
    }

    EXPECT_FALSE(isqlLite::AllRead(kA, kMe).has_value());
    EXPECT_FALSE(isqlLite::QueryChatExists(kA, kMe, std::nullopt).has_value());
    EXPECT_FALSE(isqlLite::QueryChatReplay(kA, kMe).has_value());
    EXPECT_NO_THROW({
        isqlLite::SaveOrUpdateChat(chat(kA, 1), true);
        isqlLite::UpdateChatReply(kA, kMe);
        isqlLite::CheckReplayAndServer(kA, kMe);
        isqlLite::UpdateChatIsDel(kA, kMe, true);
        isqlLite::DeleteChats({kA}, kMe);
        isqlLite::UpdateGroupLeave(kA, kMe, true);
        isqlLite::IncrUnReadCount(kA, kMe);
        isqlLite::UpdateLastSendTime(kA, kMe, at(2024, 1, 1, 0, 0, 0));
    });
}

// ---- POST /api/chatList ----------------------------------------------------------------------

class ChatListEndpoint : public ChatStore {
  protected:
    void SetUp() override {
        ChatStore::SetUp();
        iglobal::Settings settings;
        settings.Port = 0;
        server_ = whatsweb::NewDefaultServer(settings);
        whatsweb::registerRouter(*server_);
        auto started = server_->Start();
        ASSERT_TRUE(started) << started.error();
    }
    void TearDown() override {
        server_->Stop();
        ChatStore::TearDown();
    }

    support::Response post(const std::string& body) {
        return support::Post(server_->Port(), "/api/chatList", body);
    }

    std::unique_ptr<whatsweb::Server> server_;
};

TEST_F(ChatListEndpoint, AnswersTheExactEnvelope) {
    // A: not replied, no profile, one message. C: replied, with a profile, once deleted and back
    // again (its deletion time stays). The group is deleted and so in neither list.
    isqlLite::SaveOrUpdateChat(chat(kA, 2, at(2024, 3, 5, 14, 7, 9, 500000000)), false);
    addMessage(kA, "m1", false, 3);
    isqlLite::SaveOrUpdateChat(chat(kC, 0, at(2024, 3, 5, 9, 30, 0, 0, 0)), false);
    isqlLite::UpdateChatReply(kC, kMe);
    exec("update whats_chat_list set deleted_time='2024-03-01 09:00:00' where chat_jid=?",
         {std::string(kC)});
    exec("insert into whats_profile (jid,name,push_name,head_url,my_jid) values (?,?,?,?,?)",
         {std::string(kC), std::string("Carol & Co"), std::string("carol"),
          std::string("/resources/c.jpg"), std::string(kMe)});
    isqlLite::SaveOrUpdateChat(group(true, false, false), false);
    isqlLite::DeleteChat(kGroup, kMe);

    auto res = post(R"({"Jid":"8613800000000@s.whatsapp.net"})");
    EXPECT_EQ(res.Status, 200);
    EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(
        res.Body,
        R"({"code":"001","data":{"noReplayList":[{"chatJid":"8613700000001@s.whatsapp.net",)"
        R"("deletedTime":null,"headUrl":null,"isAnnounce":false,"isDel":false,"isGroup":false,)"
        R"("isLeave":false,"isOwn":false,"isReplay":false,"lastMessage":{)"
        R"("chatJid":"8613700000001@s.whatsapp.net","fileUrl":"","fromMe":false,"id":1,)"
        R"("msg":"hi","msgId":"m1","msgType":"text","myJid":"8613800000000@s.whatsapp.net",)"
        R"("sendTime":"2024-03-05T14:07:09+08:00","senderJid":"8613700000001@s.whatsapp.net",)"
        R"("status":3},"lastSendTime":"2024-03-05T14:07:09.5+08:00",)"
        R"("myJid":"8613800000000@s.whatsapp.net","name":null,"readOnly":false,)"
        R"("unReadCount":2}],"replayList":[{"chatJid":"8613700000003@s.whatsapp.net",)"
        R"("deletedTime":"2024-03-01T09:00:00Z","headUrl":"/resources/c.jpg",)"
        R"("isAnnounce":false,"isDel":false,"isGroup":false,"isLeave":false,"isOwn":false,)"
        R"("isReplay":true,"lastMessage":null,"lastSendTime":"2024-03-05T09:30:00Z",)"
        R"("myJid":"8613800000000@s.whatsapp.net","name":"Carol \u0026 Co","readOnly":false,)"
        R"("unReadCount":0}]},"msg":"请求成功"})");
}

TEST_F(ChatListEndpoint, BindingAndStoreFailures) {
    // Lower-case member names bind; an account without chats has two empty lists.
    auto empty = post(R"({"jid":"8613900000000@s.whatsapp.net","extra":1})");
    EXPECT_EQ(empty.Status, 200);
    EXPECT_EQ(empty.Body,
              R"({"code":"001","data":{"noReplayList":[],"replayList":[]},"msg":"请求成功"})");

    auto unbound = post(R"({"Jid":5})");
    EXPECT_EQ(unbound.Status, 400);
    EXPECT_EQ(unbound.Body, "");
    EXPECT_NE(support::AllLogText(home_).find("查询会话列表失败,"), std::string::npos);

    exec("drop table whats_chat_list");
    auto failed = post(R"({"Jid":"8613800000000@s.whatsapp.net"})");
    EXPECT_EQ(failed.Status, 500);
    EXPECT_EQ(failed.Body, "");
}

}  // namespace

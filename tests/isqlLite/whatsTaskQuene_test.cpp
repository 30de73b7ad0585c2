#include "isqlLite/whatsTaskQuene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "isqlLite/storeFixture.h"
#include "iutils/commonUtil.h"

namespace {

using namespace std::chrono;

// A fresh database and log folder in a home of its own.
class TaskQueue : public storetest::StoreTest {
  protected:
    // Inserts directly, so a test can pick a status or a broken payload that the queue's own
    // functions would not write. Returns the new task_id, narrowed to the int32_t the queue
    // functions use, or -1 after a failed insert.
    int32_t addTask(const std::string& type, int64_t status, const std::string& code) {
        auto done =
            db_->Exec("insert into whats_task_quene(task_code,task_type,status) values(?,?,?)",
                      {code, type, status});
        EXPECT_TRUE(done);
        return done ? static_cast<int32_t>(done->LastInsertId) : -1;
    }
};

itypes::WhatsMessage record() {
    itypes::WhatsMessage m;
    m.MsgId = "3EB0C767F26B";
    m.ChatJid = "120363000000000001@g.us";
    m.SenderJid = "8613900000009@s.whatsapp.net";
    m.Msg = R"({"conversation":"a<b"})";
    m.FromMe = false;
    itypes::DateTime t;
    // The instant is in UTC and the offset is kept beside it: 06:07:09 with 8h is written as
    // 14:07:09.5+08:00, the .5 coming from the 500000000 nanoseconds.
    t.Seconds = sys_days{2024y / March / 5} + 6h + 7min + 9s;
    t.Nanosecond = 500000000;
    t.Offset = 8h;
    m.SendTime = t;
    m.MsgType = "Conversation";
    m.MyJid = "8613800000001@s.whatsapp.net";
    m.Status = 3;
    m.DownloadStatus = 7;  // not part of the payload
    m.MediaData = "bytes";
    return m;
}

TEST_F(TaskQueue, MessageTasksHoldTheElevenMemberPayload) {
    auto withFile = record();
    withFile.MsgId = "WITHFILE";
    withFile.FileUrl = "/r/a.jpg";
    withFile.OriginalUrl = "https://files.example/a.jpg";
    withFile.FromMe = true;
    // A message without a send time still gets the member, written as 0001-01-01T00:00:00Z.
    withFile.SendTime.reset();
    isqlLite::PushNewMessageQueue({record(), withFile});
    // An empty list must add nothing, which the two expected rows below confirm.
    isqlLite::PushNewMessageQueue({});

    EXPECT_EQ(
        column("select task_code from whats_task_quene order by task_id"),
        (std::vector<std::string>{
            R"({"chatJid":"120363000000000001@g.us","fileUrl":"","fromMe":false,)"
            R"("msg":"{\"conversation\":\"a\u003cb\"}","msgId":"3EB0C767F26B",)"
            R"("msgType":"Conversation","myJid":"8613800000001@s.whatsapp.net",)"
            R"("originalUrl":"","sendTime":"2024-03-05T14:07:09.5+08:00",)"
            R"("senderJid":"8613900000009@s.whatsapp.net","status":3})",
            R"({"chatJid":"120363000000000001@g.us","fileUrl":"/r/a.jpg","fromMe":true,)"
            R"("msg":"{\"conversation\":\"a\u003cb\"}","msgId":"WITHFILE",)"
            R"("msgType":"Conversation","myJid":"8613800000001@s.whatsapp.net",)"
            R"("originalUrl":"https://files.example/a.jpg","sendTime":"0001-01-01T00:00:00Z",)"
            R"("senderJid":"8613900000009@s.whatsapp.net","status":3})"}));
    // Packs type, status and two null checks into one text: newMessage:0:1:1 is a waiting task
    // with created_time set and updated_time still NULL.
    EXPECT_EQ(column("select task_type||':'||status||':'||(created_time is not null)||':'||"
                     "(updated_time is null) from whats_task_quene"),
              (std::vector<std::string>{"newMessage:0:1:1", "newMessage:0:1:1"}));
}

// The payload's text is the tree's text byte for byte, whatever the record holds: escapes,
// invalid UTF-8, the characters written as \u escapes, no time, large and negative numbers.
TEST(MessagePayload, TheTextIsTheTreesTextByteForByte) {
    struct Case {
        const char* name;
        void (*change)(itypes::WhatsMessage&);
    };
    const Case cases[] = {
        {"plain", [](itypes::WhatsMessage&) {}},
        {"escapes and controls",
         [](itypes::WhatsMessage& m) { m.Msg = "q\"b\\n\n\t\r\x01\x1f</script>&"; }},
        {"invalid UTF-8", [](itypes::WhatsMessage& m) { m.MsgId = "a\xff\xc3(b\xed\xa0\x80"; }},
        {"line and paragraph separators",
         [](itypes::WhatsMessage& m) { m.SenderJid = "x\u2028y\u2029z\u00e9\U0001F600"; }},
        {"no time, from me, a file",
         [](itypes::WhatsMessage& m) {
             m.SendTime.reset();
             m.FromMe = true;
             m.FileUrl = "/r/\"odd\".jpg";
             m.OriginalUrl = "https://files.example/a?b=<c>&d";
         }},
        {"numbers", [](itypes::WhatsMessage& m) { m.Status = -9223372036854775807LL - 1; }},
        {"empty texts",
         [](itypes::WhatsMessage& m) {
             m = itypes::WhatsMessage{};
             m.Status = 9223372036854775807LL;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = record();
        c.change(m);
        EXPECT_EQ(isqlLite::CoverMessageToText(m), iutils::ToJson(isqlLite::CoverMessageToMap(m)));
    }
}

TEST_F(TaskQueue, ProfileTasksHoldTheProfileInKeyOrder) {
    // Given out of key order on purpose; the stored payload has headUrl, jid, myJid, name.
    isqlLite::SaveWhatsProfile({{"name", "Anna"},
                                {"myJid", "8613800000001@s.whatsapp.net"},
                                {"jid", "8613900000009@s.whatsapp.net"},
                                {"headUrl", ""}});
    EXPECT_EQ(column("select task_type||' '||task_code from whats_task_quene"),
              std::vector<std::string>{
                  R"(accountProfile {"headUrl":"","jid":"8613900000009@s.whatsapp.net",)"
                  R"("myJid":"8613800000001@s.whatsapp.net","name":"Anna"})"});
}

// Each job sees only its own type; a waiting task comes before every failed one, the oldest
// first among equal status.
TEST_F(TaskQueue, OffersWaitingBeforeFailedAndEachTypeToItsOwnJob) {
    // The failed tasks go in first, so going by insertion order alone would offer them too early
    // and fail the test.
    const auto failedOld = addTask("newMessage", 2, R"({"n":1})");
    const auto failedNew = addTask("newMessage", 2, R"({"n":2})");
    const auto waitingOld = addTask("newMessage", 0, R"({"n":3})");
    const auto profile = addTask("accountProfile", 0, R"({"n":4})");
    const auto waitingNew = addTask("newMessage", 0, R"({"n":5})");
    addTask("newMessage", 1, R"({"n":6})");  // no status the queue writes: never offered

    std::vector<int32_t> offered;
    // Four tasks are due and the fifth pass finds none, so six passes are a bound that keeps a
    // task that is never removed from looping forever.
    for (int pass = 0; pass < 6; ++pass) {
        auto next = isqlLite::QueryUnServer();
        ASSERT_TRUE(next) << next.error();
        ASSERT_EQ(next->Ids.size(), next->Payloads.size());
        if (next->Ids.empty())
            break;
        offered.push_back(next->Ids[0]);
        // Deletes the whole batch although only its first id was recorded, so a batch of more than
        // one would leave a gap in offered.
        isqlLite::UpdateServered(next->Ids);
    }
    EXPECT_EQ(offered, (std::vector<int32_t>{waitingOld, waitingNew, failedOld, failedNew}));

    auto profileTask = isqlLite::QueryUnServerProfile();
    ASSERT_TRUE(profileTask);
    EXPECT_EQ(profileTask->Ids, std::vector<int32_t>{profile});
    EXPECT_EQ(profileTask->Payloads.at(0).at("n"), 4);
}

TEST_F(TaskQueue, DecodedPayloadsEncodeBackToTheStoredText) {
    isqlLite::PushNewMessageQueue({record()});
    auto next = isqlLite::QueryUnServer();
    ASSERT_TRUE(next);
    ASSERT_EQ(next->Payloads.size(), 1u);
    const auto& payload = next->Payloads[0];
    EXPECT_TRUE(payload.at("status").is_number_integer());
    EXPECT_TRUE(payload.at("fromMe").is_boolean());
    // Encoding the decoded payload must give the stored text again, so decoding may not change a
    // member's type, order or value.
    EXPECT_EQ(iutils::ToJson(payload), column("select task_code from whats_task_quene").at(0));
}

TEST_F(TaskQueue, FailedMarksAndDeletionsTouchOnlyTheGivenIds) {
    const auto a = addTask("newMessage", 0, "{}");
    const auto b = addTask("newMessage", 0, "{}");
    const auto c = addTask("newMessage", 0, "{}");
    // An empty id list must change no row, rather than drop the condition and hit the whole table.
    isqlLite::UpdateSyncFailed({});
    isqlLite::UpdateServered({});
    EXPECT_EQ(column("select task_id||':'||status from whats_task_quene order by task_id"),
              (std::vector<std::string>{std::to_string(a) + ":0", std::to_string(b) + ":0",
                                        std::to_string(c) + ":0"}));
    // Marks two tasks and deletes the one between them: a and c end with status 2, b is gone.
    isqlLite::UpdateSyncFailed({a, c});
    isqlLite::UpdateServered({b});
    EXPECT_EQ(column("select task_id||':'||status from whats_task_quene order by task_id"),
              (std::vector<std::string>{std::to_string(a) + ":2", std::to_string(c) + ":2"}));
    EXPECT_TRUE(logs().empty());
}

// With the backend refusing every task, each failed task gets its turn in the order it last
// failed; those that failed before the time was noted (NULL) go first, waiting tasks before all.
TEST_F(TaskQueue, FailedTasksTakeTurnsInTheOrderTheyLastFailed) {
    const auto a = addTask("newMessage", 2, R"({"n":1})");
    const auto b = addTask("newMessage", 2, R"({"n":2})");
    const auto c = addTask("newMessage", 0, R"({"n":3})");

    std::vector<int32_t> offered;
    for (int pass = 0; pass < 7; ++pass) {
        auto next = isqlLite::QueryUnServer();
        ASSERT_TRUE(next) << next.error();
        ASSERT_EQ(next->Ids.size(), 1u);
        offered.push_back(next->Ids[0]);
        isqlLite::UpdateSyncFailed(next->Ids);
        std::this_thread::sleep_for(2ms);  // the failure times are noted to the millisecond
    }
    EXPECT_EQ(offered, (std::vector<int32_t>{c, a, b, c, a, b, c}));
    EXPECT_EQ(column("select count(*) from whats_task_quene where status=2 and "
                     "updated_time like '____-__-__ __:__:__.___'"),
              std::vector<std::string>{"3"});
}

// A task that can never be sent (no payload, or one that does not decode into a map) is logged,
// marked failed and not offered, and the next call goes on with the others; a later pass that
// meets it again among the failed ones does the same.
TEST_F(TaskQueue, UnreadablePayloadsAreMarkedFailedAndPassedOver) {
    struct Case {
        const char* name;
        bool nullCode;
        const char* code;
    };
    const std::vector<Case> cases = {
        {"not json", false, "not json"},
        {"an array", false, "[1,2]"},
        {"null payload", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("delete from whats_task_quene");
        const std::string kText = "任务队列中的任务无法解析,标记为失败 task_id=";
        const auto before = logs("info", kText).size();
        int32_t poison = -1;
        if (c.nullCode) {
            exec("insert into whats_task_quene(task_type,status) values('newMessage',0)");
            poison = std::stoi(column("select max(task_id) from whats_task_quene").at(0));
        } else {
            poison = addTask("newMessage", 0, c.code);
        }
        const auto good = addTask("newMessage", 0, R"({"n":1})");

        auto first = isqlLite::QueryUnServer();
        ASSERT_TRUE(first) << first.error();
        EXPECT_TRUE(first->Ids.empty());
        EXPECT_TRUE(first->Payloads.empty());
        EXPECT_EQ(column("select status||':'||(updated_time is not null) from whats_task_quene "
                         "where task_id=" +
                         std::to_string(poison)),
                  std::vector<std::string>{"2:1"});
        auto texts = logs("info", kText);
        ASSERT_EQ(texts.size(), before + 1);
        EXPECT_TRUE(texts.back().starts_with(kText + std::to_string(poison) + ",")) << texts.back();

        auto second = isqlLite::QueryUnServer();
        ASSERT_TRUE(second);
        EXPECT_EQ(second->Ids, std::vector<int32_t>{good});
        isqlLite::UpdateServered(second->Ids);
        auto third = isqlLite::QueryUnServer();
        ASSERT_TRUE(third);
        EXPECT_TRUE(third->Ids.empty());
        EXPECT_EQ(logs("info", kText).size(), before + 2);
        EXPECT_EQ(column("select count(*) from whats_task_quene"), std::vector<std::string>{"1"});
    }
}

TEST_F(TaskQueue, DatabaseFailuresAreLoggedOrReturned) {
    exec("drop table whats_task_quene");
    isqlLite::doSave("{}", "newMessage");
    isqlLite::UpdateServered({1});
    isqlLite::UpdateSyncFailed({1});
    EXPECT_FALSE(isqlLite::QueryUnServer());
    EXPECT_FALSE(isqlLite::QueryUnServerProfile());
    auto texts = logs();
    // Three entries for the three writes, in call order. The two failed queries return their error
    // and add no entry.
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_TRUE(texts[0].starts_with("插入任务队列失败")) << texts[0];
    EXPECT_NE(texts[0].find("no such table"), std::string::npos) << texts[0];
    EXPECT_EQ(texts[1], "删除已经同步的task queue失败");
    EXPECT_EQ(texts[2], "更新到服务器失败的消息状态 失败");
}

}  // namespace

namespace {

// The status's figures: per type, waiting and failed apart, and the age of the oldest waiting
// task from its local created_time; statuses the queue never writes are not counted.
TEST_F(TaskQueue, FiguresCountEachTypeAndStatusAndAgeTheOldestWaiting) {
    auto figures = isqlLite::QueryQueueFigures();
    ASSERT_TRUE(figures) << figures.error();
    ASSERT_EQ(figures->size(), 2u);
    for (const auto& f : *figures) {
        EXPECT_EQ(f.Waiting, 0) << f.TaskType;
        EXPECT_EQ(f.Failed, 0) << f.TaskType;
        EXPECT_FALSE(f.OldestWaitingSeconds) << f.TaskType;
    }

    auto aged = [&](const std::string& type, int64_t status, int seconds) {
        exec(
            "insert into whats_task_quene(task_code,task_type,status,created_time) "
            "values('{}',?,?,datetime('now','localtime',?))",
            {type, status, "-" + std::to_string(seconds) + " seconds"});
    };
    aged("newMessage", 0, 90);
    aged("newMessage", 0, 30);
    aged("newMessage", 2, 600);  // older, but failed: not the oldest waiting one
    aged("newMessage", 1, 900);  // no status the queue writes
    aged("accountProfile", 2, 5);
    figures = isqlLite::QueryQueueFigures();
    ASSERT_TRUE(figures) << figures.error();
    const auto& messages = figures->at(0);
    EXPECT_EQ(messages.TaskType, "newMessage");
    EXPECT_EQ(messages.Waiting, 2);
    EXPECT_EQ(messages.Failed, 1);
    ASSERT_TRUE(messages.OldestWaitingSeconds);
    EXPECT_GE(*messages.OldestWaitingSeconds, 90);
    EXPECT_LT(*messages.OldestWaitingSeconds, 95);
    const auto& profiles = figures->at(1);
    EXPECT_EQ(profiles.TaskType, "accountProfile");
    EXPECT_EQ(profiles.Waiting, 0);
    EXPECT_EQ(profiles.Failed, 1);
    EXPECT_FALSE(profiles.OldestWaitingSeconds);
}

}  // namespace

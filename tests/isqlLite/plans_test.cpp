// The query plans of the statements that every incoming message and receipt runs: a lookup by
// message ID must take the unique key, never walk the chat through message_multi_index. The
// removal of an account's notices after each history conversation must not read the table. A page
// of a chat follows the chat's index and is never sorted.
#include <gtest/gtest.h>

#include <string>

#include "isqlLite/sqlLiteUtil.h"
#include "isqlLite/storeFixture.h"
#include "isqlLite/whatsTaskQuene.h"

namespace {

constexpr const char* kByIdLookup =
    "select id,msg_id,chat_jid,sender_jid,msg,from_me,send_time,msg_type,my_jid,file_url,status "
    "from whats_chat_message where chat_jid=? and my_jid=? and msg_id=?  limit 1";
constexpr const char* kStatusUpdate =
    "update whats_chat_message set status=? where chat_jid=? and my_jid=? and  msg_id in(?,? ) and "
    "status<? ";

class PlanTest : public storetest::StoreTest {
  protected:
    // The plan's detail lines, joined.
    std::string plan(const std::string& sql, const isqlLite::Params& params) {
        std::string out;
        auto done = db_->Query("explain query plan " + sql, params, [&](const isqlLite::Row& row) {
            out += row.Text(3) + "\n";
            return std::expected<void, isqlLite::Error>{};
        });
        EXPECT_TRUE(done) << done.error();
        return out;
    }

    void expectTheUniqueKey() {
        const isqlLite::Params lookup{"chat@s.whatsapp.net", "me@s.whatsapp.net", "M1"};
        const isqlLite::Params update{
            int64_t{3}, "chat@s.whatsapp.net", "me@s.whatsapp.net", "M1", "M2", int64_t{3}};
        for (const auto& [sql, params] :
             {std::pair{kByIdLookup, lookup}, std::pair{kStatusUpdate, update}}) {
            SCOPED_TRACE(sql);
            const auto detail = plan(sql, params);
            EXPECT_NE(detail.find("sqlite_autoindex_whats_chat_message_1"), std::string::npos)
                << detail;
            EXPECT_EQ(detail.find("message_multi_index"), std::string::npos) << detail;
        }
    }
};

TEST_F(PlanTest, ANewStoreLooksUpMessagesByTheirKey) {
    isqlLite::KeepPlannerStatistics();
    expectTheUniqueKey();
    // Started again on the same, still empty file: the statistics stay.
    isqlLite::KeepPlannerStatistics();
    expectTheUniqueKey();
}

// A start over a file with statistics of the message table leaves their measuring to the
// background; only such a file may count as having them.
TEST_F(PlanTest, OnlyStatisticsOfTheMessageTableCountAsKept) {
    EXPECT_FALSE(isqlLite::HasPlannerStatistics()) << "a new file, without a statistics table";
    exec("ANALYZE whats_chat_list");
    EXPECT_FALSE(isqlLite::HasPlannerStatistics()) << "statistics of another table only";
    isqlLite::KeepPlannerStatistics();
    EXPECT_TRUE(isqlLite::HasPlannerStatistics());
    expectTheUniqueKey();
}

TEST_F(PlanTest, AStoreWithAChatOfManyMessagesLooksUpMessagesByTheirKey) {
    // One chat of 20,000 messages of one account, as a long conversation leaves it.
    exec(
        "with recursive n(i) as (select 1 union all select i+1 from n where i<20000) "
        "insert into whats_chat_message(msg_id,chat_jid,sender_jid,my_jid,send_time,status) "
        "select 'M'||i,'chat@s.whatsapp.net','chat@s.whatsapp.net','me@s.whatsapp.net',"
        "'2024-03-05 06:07:08+08:00',2 from n");
    isqlLite::KeepPlannerStatistics();
    expectTheUniqueKey();
    EXPECT_NE(one("select count(*) from sqlite_stat1 where tbl='whats_chat_message'"), "0");
}

TEST_F(PlanTest, RemovingAnAccountsNoticesTakesTheirIndex) {
    for (bool withMessages : {false, true}) {
        if (withMessages)
            exec(
                "with recursive n(i) as (select 1 union all select i+1 from n where i<5000) "
                "insert into whats_chat_message(msg_id,chat_jid,sender_jid,my_jid,msg_type) "
                "select 'M'||i,'chat@s.whatsapp.net','chat@s.whatsapp.net','me@s.whatsapp.net',"
                "'Conversation' from n");
        isqlLite::KeepPlannerStatistics();
        const auto detail =
            plan("delete from whats_chat_message where  msg_type = 'custom' and my_jid=?",
                 {"me@s.whatsapp.net"});
        EXPECT_NE(detail.find("message_custom_index"), std::string::npos) << withMessages << "\n"
                                                                          << detail;
    }
}

TEST_F(PlanTest, APageAfterAMessageFollowsTheChatsIndexUnsorted) {
    exec(
        "with recursive n(i) as (select 1 union all select i+1 from n where i<5000) "
        "insert into whats_chat_message(msg_id,chat_jid,sender_jid,my_jid,send_time) "
        "select 'M'||i,'chat@s.whatsapp.net','chat@s.whatsapp.net','me@s.whatsapp.net',"
        "'2024-03-05 06:07:0'||(i%10)||'+08:00' from n");
    isqlLite::KeepPlannerStatistics();
    const auto detail = plan(
        "select id,msg_id,chat_jid,sender_jid,msg,from_me,send_time,msg_type,my_jid,file_url,"
        "status from whats_chat_message where chat_jid=? and my_jid=? and send_time <= ? and "
        "(send_time < ? or id < ?) order by send_time desc, id desc limit ?",
        {"chat@s.whatsapp.net", "me@s.whatsapp.net", "2024-03-05 06:07:05+08:00",
         "2024-03-05 06:07:05+08:00", int64_t{2500}, int64_t{20}});
    EXPECT_NE(detail.find("message_multi_index (chat_jid=? AND my_jid=? AND send_time<?)"),
              std::string::npos)
        << detail;
    EXPECT_EQ(detail.find("TEMP B-TREE"), std::string::npos) << detail;
}

// The status counts the task queue on every request: through its index, never the table, whose
// rows hold the payloads.
TEST_F(PlanTest, TheQueueFiguresReadTheQueuesIndexOnly) {
    exec(
        "with recursive n(i) as (select 1 union all select i+1 from n where i<2000) "
        "insert into whats_task_quene(task_code,task_type,status,created_time) "
        "select '{}',case when i%2=0 then 'newMessage' else 'accountProfile' end,i%3,"
        "datetime('now','localtime') from n");
    const std::string detail = plan(
        "select task_type,status,count(*),cast(strftime('%s','now','localtime') as integer)-"
        "cast(strftime('%s',min(created_time)) as integer) from whats_task_quene where "
        "task_type in (?,?) and status in (0,2) group by task_type,status",
        {"newMessage", "accountProfile"});
    EXPECT_NE(detail.find("COVERING INDEX task_quene_status_index"), std::string::npos) << detail;
    auto figures = isqlLite::QueryQueueFigures();
    ASSERT_TRUE(figures) << figures.error();
    EXPECT_EQ(figures->at(0).Waiting + figures->at(0).Failed + figures->at(1).Waiting +
                  figures->at(1).Failed,
              1333);
}

}  // namespace

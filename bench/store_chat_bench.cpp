// The front end's chat lists for a busy account: 2,000 chats (half of them replied, most with a
// profile) and 200,000 messages, 100 per chat. The database is generated once, in a temporary
// home, by a few set-based statements. QuerySessionAndNoSession reads both lists with every chat's
// last message (one extra query per chat); "noLastMessage" reads the same rows without them, and
// "reply" adds the encoding of the /api/chatList answer.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ilog/ilog.h"
#include "isqlLite/sqlLiteUtil.h"
#include "isqlLite/whatsChat.h"
#include "itypes/response.h"
#include "iutils/commonUtil.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kMe = "8613800000000@s.whatsapp.net";
constexpr int kChats = 2000;
constexpr int kMessagesPerChat = 100;

void mustExec(isqlLite::Db& db, const std::string& sql, const isqlLite::Params& params = {}) {
    if (auto done = db.Exec(sql, params); !done) {
        std::fprintf(stderr, "set-up failed: %s\n", done.error().c_str());
        std::exit(1);
    }
}

class Store {
  public:
    Store() {
        fs::create_directories(home_ / "brevant");
        // Log entries of the store go to a file in the temporary home only.
        ilog::InitLogger(home_.string());
        auto db = isqlLite::Open(isqlLite::ConnectionString(home_.string()));
        if (!db) {
            std::fprintf(stderr, "open failed: %s\n", db.error().c_str());
            std::exit(1);
        }
        db_ = std::move(*db);
        isqlLite::localDb = db_.get();
        isqlLite::createTable();
        isqlLite::CreateIndex();
        fill();
    }
    ~Store() {
        isqlLite::localDb = nullptr;
        db_.reset();
    }

  private:
    void fill() {
        const std::string chats = std::to_string(kChats);
        const std::string messages = std::to_string(kChats * kMessagesPerChat);
        const std::string perChat = std::to_string(kMessagesPerChat);
        // Chat i's last message is at minute i of a day, so the lists have a definite order.
        mustExec(*db_,
                 "insert into whats_chat_list (created_time,updated_time,chat_jid,last_send_time,"
                 "read_only,unread_count,my_jid,is_group,is_announce,is_leave,is_own,is_replay,"
                 "is_del) with recursive n(i) as (select 0 union all select i+1 from n where i<" +
                     chats +
                     "-1) select datetime('now','localtime'),datetime('now','localtime'),"
                     "printf('86137%08d@s.whatsapp.net',i),"
                     "printf('2024-03-05 %02d:%02d:00+08:00',i/60%24,i%60),0,i%7,?,0,0,0,0,i%2,0 "
                     "from n",
                 {std::string(kMe)});
        mustExec(*db_,
                 "insert into whats_profile (jid,name,push_name,head_url,my_jid) select chat_jid,"
                 "'Contact '||substr(chat_jid,6,8),'push',"
                 "'/resources/'||substr(chat_jid,6,8)||'.jpg',my_jid from whats_chat_list where "
                 "rowid%10<>0");
        // Message j of chat c is sent within chat c's minute; the odd ones are the account's own.
        mustExec(*db_,
                 "insert into whats_chat_message (created_time,msg_id,chat_jid,sender_jid,msg,"
                 "from_me,send_time,msg_type,my_jid,file_url,download_status,status) with "
                 "recursive n(i) as (select 0 union all select i+1 from n where i<" +
                     messages +
                     "-1) select datetime('now','localtime'),printf('3EB0%012d',i),"
                     "printf('86137%08d@s.whatsapp.net',c),?,'message text number '||j,j%2,"
                     "printf('2024-03-05 %02d:%02d:%02d+08:00',c/60%24,c%60,j*59/" +
                     perChat + "),'text',?,'',0,3 from (select i, i/" + perChat + " as c, i%" +
                     perChat + " as j from n)",
                 {std::string(kMe), std::string(kMe)});
        expectCount("select count(1) from whats_chat_list", kChats);
        expectCount("select count(1) from whats_chat_message", kChats * kMessagesPerChat);
    }

    void expectCount(const std::string& sql, int64_t want) {
        int64_t got = -1;
        auto done = db_->Query(
            sql, {}, [&](const isqlLite::Row& row) -> std::expected<void, isqlLite::Error> {
                got = row.Int(0);
                return {};
            });
        if (!done || got != want) {
            std::fprintf(stderr, "set-up made %lld rows, not %lld: %s\n",
                         static_cast<long long>(got), static_cast<long long>(want), sql.c_str());
            std::exit(1);
        }
    }

    support::TempDir tempHome_{"chat-bench"};
    fs::path home_ = tempHome_.path();
    std::unique_ptr<isqlLite::Db> db_;
};

Store& store() {
    static Store instance;
    return instance;
}

void BM_QuerySessionAndNoSession(benchmark::State& state) {
    store();
    for (auto _ : state) {
        auto lists = isqlLite::QuerySessionAndNoSession(kMe);
        benchmark::DoNotOptimize(lists);
    }
    state.SetItemsProcessed(state.iterations() * kChats);
}
BENCHMARK(BM_QuerySessionAndNoSession)->Unit(benchmark::kMillisecond);

void BM_QuerySessionAndNoSession_noLastMessage(benchmark::State& state) {
    store();
    for (auto _ : state) {
        auto replay = isqlLite::QueryChatList(kMe, std::nullopt, 1, 0, false);
        auto noReplay = isqlLite::QueryChatList(kMe, std::nullopt, 0, 0, false);
        benchmark::DoNotOptimize(replay);
        benchmark::DoNotOptimize(noReplay);
    }
    state.SetItemsProcessed(state.iterations() * kChats);
}
BENCHMARK(BM_QuerySessionAndNoSession_noLastMessage)->Unit(benchmark::kMillisecond);

void BM_QuerySessionAndNoSession_reply(benchmark::State& state) {
    store();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto reply = iutils::ToJson(itypes::Success(isqlLite::QuerySessionAndNoSession(kMe)));
        bytes = reply.size();
        benchmark::DoNotOptimize(reply);
    }
    state.counters["replyBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_QuerySessionAndNoSession_reply)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

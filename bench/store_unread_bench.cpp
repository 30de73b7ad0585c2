// The unread counts that follow the messages: what a read receipt costs in a long chat and in a
// short one, and what the total unread count sent after every message costs at 1 and at 50
// logged-in accounts.
//
//   Receipt/N          the session's handler of a "read" receipt for the account's last message
//                      in a chat of N messages (half of them incoming, all read but the last 10):
//                      the status update, the chat's unread recount, "messageStatus" and
//                      "chatUnReadCount" (queued into a stream that drops them)
//   AllUnReadCount/N   corvane::AllUnReadCount with N accounts logged in, in a store of 50
//                      accounts of 500 chats each: the list of logged-in accounts (with its log
//                      line) and the sum of their unread numbers
//   QueryAllUnReadCount/N  the store's part alone: isqlLite::QueryAllUnReadCount of N accounts
//   IncrUnReadCount/K  what keeping the totals costs a write: one more unread message in a chat,
//                      with the totals' triggers (K = 1) and without them (K = 0)
//
// After the table the run prints the long chat against the short one and 50 accounts against one.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "corvane/corvane.h"
#include "iglobal/allClients.h"
#include "ilog/ilog.h"
#include "imessage/messageSender.h"
#include "isqlLite/sqlLiteUtil.h"
#include "isqlLite/whatsChat.h"
#include "ratios.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;

constexpr int kAccounts = 50;
constexpr int kChatsPerAccount = 500;
constexpr int kUnreadInLongChat = 10;

// The store's log entries also go to standard error, which main sends to /dev/null: failures of
// the set-up are printed on standard output.
[[noreturn]] void fail(const std::string& what) {
    std::printf("store_unread_bench: %s\n", what.c_str());
    std::fflush(stdout);
    std::abort();
}

std::string accountNumber(int account) {
    char number[32];
    std::snprintf(number, sizeof number, "86138%08d", account);
    return number;
}

std::string accountJid(int account) {
    return accountNumber(account) + "@s.whatsapp.net";
}

std::string chatJid(int messages) {
    return "86139" + std::to_string(messages) + "@s.whatsapp.net";
}

// One store for the whole run, opened as start-up opens it (schema, indexes, statistics).
class Store {
  public:
    Store() {
        fs::create_directories(dir_.path() / "brevant");
        ilog::InitLogger(dir_.path().string());
        auto opened = isqlLite::Open(isqlLite::ConnectionString(dir_.path().string()));
        if (!opened)
            fail(opened.error());
        db_ = std::move(*opened);
        isqlLite::localDb = db_.get();
        isqlLite::createTable();
        isqlLite::CreateIndex();
        fillChats();
        for (int messages : {50, 50000})
            fillChat(messages);
        isqlLite::KeepPlannerStatistics();
    }
    ~Store() {
        isqlLite::localDb = nullptr;
        db_.reset();
    }

  private:
    void exec(const std::string& sql, const isqlLite::Params& params = {}) {
        if (auto done = db_->Exec(sql, params); !done)
            fail(done.error() + ": " + sql);
    }

    // kChatsPerAccount chats of each account, unread numbers 0 to 6, one in ten deleted.
    void fillChats() {
        exec(
            "insert into whats_chat_list (created_time,updated_time,chat_jid,last_send_time,"
            "read_only,unread_count,my_jid,is_group,is_announce,is_leave,is_own,is_replay,is_del) "
            "with recursive n(i) as (select 0 union all select i+1 from n where i<? * ? - 1) "
            "select datetime('now','localtime'),datetime('now','localtime'),"
            "printf('86137%08d@s.whatsapp.net',i % ?),'2024-03-05 06:07:08+08:00',0,i % 7,"
            "printf('86138%08d@s.whatsapp.net',i / ?),0,0,0,0,i % 2,i % 10 = 9 from n",
            {int64_t{kAccounts}, int64_t{kChatsPerAccount}, int64_t{kChatsPerAccount},
             int64_t{kChatsPerAccount}});
    }

    // A chat of account 0 with the given number of messages: the even ones incoming, the odd ones
    // the account's own; all read but the last kUnreadInLongChat incoming ones and the account's
    // last message, which is only delivered.
    void fillChat(int messages) {
        const std::string chat = chatJid(messages);
        const std::string me = accountJid(0);
        exec(
            "insert into whats_chat_list (created_time,updated_time,chat_jid,last_send_time,"
            "read_only,unread_count,my_jid,is_group,is_announce,is_leave,is_own,is_replay,is_del) "
            "values(datetime('now','localtime'),datetime('now','localtime'),?,"
            "'2024-03-05 06:07:08+08:00',0,?,?,0,0,0,0,1,0)",
            {chat, int64_t{kUnreadInLongChat}, me});
        exec(
            "insert into whats_chat_message (created_time,msg_id,chat_jid,sender_jid,msg,from_me,"
            "send_time,msg_type,my_jid,file_url,download_status,status) with recursive n(i) as "
            "(select 0 union all select i+1 from n where i<?-1) select "
            "datetime('now','localtime'),printf('3EB0%08d',i),?,?,'message text number '||i,"
            "i % 2,printf('2024-03-05 %02d:%02d:%02d+08:00',6+i/3600%12,i/60%60,i%60),"
            "'Conversation',?,'',0,case when i % 2 = 1 then (case when i = ? - 1 then 3 else 4 "
            "end) "
            "when i >= ? - 2 * ? then 3 else 4 end from n",
            {int64_t{messages}, chat, chat, me, int64_t{messages}, int64_t{messages},
             int64_t{kUnreadInLongChat}});
    }

    support::TempDir dir_{"unread-bench"};
    std::unique_ptr<isqlLite::Db> db_;
};

Store& store() {
    static Store instance;
    return instance;
}

// A logged-in client of one account.
class BenchClient : public wa::Client {
  public:
    explicit BenchClient(int account) : number_(accountNumber(account)) {}
    std::optional<wa::JID> DeviceJID() const override {
        return wa::JID{number_, 0, 3, 0, "s.whatsapp.net"};
    }
    bool IsConnected() const override { return true; }
    bool IsLoggedIn() const override { return true; }
    std::expected<void, std::string> Logout() override { return {}; }
    void Disconnect() override {}
    void RemoveEventHandlers() override {}

  private:
    std::string number_;
};

// A session of the account whose stream takes nothing more: its events are made and dropped.
std::shared_ptr<corvane::Corvane> session(int account) {
    auto queue = imessage::NewEventQueue();
    queue->SetConsumer(imessage::EventQueue::Consumer::Finished);
    auto s = corvane::CreateCorvane(std::make_shared<imessage::MessageSender>(queue), "");
    s->WaClient.Set(std::make_shared<BenchClient>(account));
    return s;
}

void BM_Receipt(benchmark::State& state) {
    store();
    const int messages = static_cast<int>(state.range(0));
    auto s = session(0);
    auto client = s->WaClient.Get();
    char last[32];
    std::snprintf(last, sizeof last, "3EB0%08d", messages - 1);
    wa::events::Receipt receipt;
    receipt.Chat = wa::JID{"86139" + std::to_string(messages), 0, 0, 0, "s.whatsapp.net"};
    receipt.Sender = receipt.Chat;
    receipt.MessageIDs = {last};
    receipt.Type = "read";
    for (auto _ : state)
        s->handleReceipt(*client, receipt);
}
BENCHMARK(BM_Receipt)->Arg(50)->Arg(50000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_AllUnReadCount(benchmark::State& state) {
    store();
    std::vector<std::shared_ptr<corvane::Corvane>> sessions;
    for (int account = 0; account < state.range(0); ++account) {
        sessions.push_back(session(account));
        iglobal::AllClients.Add(sessions.back());
    }
    int32_t total = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(total = corvane::AllUnReadCount());
    for (const auto& s : sessions)
        iglobal::AllClients.Remove(s.get());
    state.counters["total"] = total;
}
BENCHMARK(BM_AllUnReadCount)->Arg(1)->Arg(kAccounts)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_QueryAllUnReadCount(benchmark::State& state) {
    store();
    std::vector<std::string> jids;
    for (int account = 0; account < state.range(0); ++account)
        jids.push_back(accountJid(account));
    int32_t total = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(total = isqlLite::QueryAllUnReadCount(jids));
    state.counters["total"] = total;
}
BENCHMARK(BM_QueryAllUnReadCount)
    ->Arg(1)
    ->Arg(kAccounts)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_IncrUnReadCount(benchmark::State& state) {
    store();
    const bool kept = state.range(0) != 0;
    if (!kept) {
        for (const char* trigger : {"insert", "update", "move", "delete"}) {
            auto dropped = isqlLite::localDb->Exec(
                std::string("drop trigger whats_unread_total_") + trigger, {});
            if (!dropped)
                fail(dropped.error());
        }
    }
    const std::string chat = chatJid(50);
    const std::string me = accountJid(0);
    for (auto _ : state)
        isqlLite::IncrUnReadCount(chat, me);
    // The triggers back, and the totals measured again, as at a start.
    isqlLite::createTable();
}
BENCHMARK(BM_IncrUnReadCount)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // The total's log line names every logged-in account, once per iteration: thousands of lines
    // a second, which are written (their cost stays in the figures) but not shown.
    if (std::freopen("/dev/null", "w", stderr) == nullptr)
        return 1;
    return benchratio::Main(
        argc, argv,
        {
            {"receipt, chat of 50,000 / chat of 50", "BM_Receipt/50000", "BM_Receipt/50", 1.5},
            {"total unread count, 50 accounts / 1", "BM_AllUnReadCount/50", "BM_AllUnReadCount/1"},
            {"its sum in the store, 50 accounts / 1", "BM_QueryAllUnReadCount/50",
             "BM_QueryAllUnReadCount/1"},
            {"one more unread, totals kept / not kept", "BM_IncrUnReadCount/1",
             "BM_IncrUnReadCount/0"},
        });
}

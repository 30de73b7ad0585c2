// The pool of connections under many sessions at once: each thread reads a message by its key
// three times and stores one, every statement on a connection of the pool, so that the threads
// wait for each other's connections (more threads than the pool opens) and commits (one writer at
// a time).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "ilog/ilog.h"
#include "isqlLite/sqlLiteUtil.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;

constexpr int kStoredMessages = 10000;

constexpr const char* kInsert =
    "insert into whats_chat_message(msg_id,chat_jid,sender_jid,my_jid,msg,send_time,status) "
    "values(?,'chat@s.whatsapp.net','chat@s.whatsapp.net',?,'a short text',"
    "'2024-03-05 06:07:08+08:00',2)";

// One database in a temporary home for the whole program, with messages to read.
struct Store {
    support::TempDir tempHome{"pool-bench"};
    fs::path home = tempHome.path();
    std::unique_ptr<isqlLite::Db> db;
    Store() {
        fs::create_directories(home / "brevant");
        ilog::InitLogger(home.string());
        auto opened = isqlLite::Open(isqlLite::ConnectionString(home.string()));
        if (!opened)
            std::abort();
        db = std::move(*opened);
        isqlLite::localDb = db.get();
        isqlLite::createTable();
        isqlLite::CreateIndex();
        for (int i = 0; i < kStoredMessages; ++i) {
            if (!db->Exec(kInsert, {"M" + std::to_string(i), std::string("me@s.whatsapp.net")}))
                std::abort();
        }
    }
    ~Store() {
        isqlLite::localDb = nullptr;
        db.reset();
    }
};

// The stored messages' keys, one for each of every run.
std::atomic<int64_t> nextId{0};

Store& store() {
    static Store s;
    return s;
}

void BM_PoolReadsAndCommits(benchmark::State& state) {
    auto& db = *store().db;
    const std::string me = "me" + std::to_string(state.thread_index()) + "@s.whatsapp.net";
    int64_t n = 0;
    int64_t failed = 0;
    for (auto _ : state) {
        for (int r = 0; r < 3; ++r) {
            const auto key = "M" + std::to_string((n * 7919 + r) % kStoredMessages);
            auto read = db.Query(
                "select id,msg from whats_chat_message where msg_id=? and "
                "chat_jid='chat@s.whatsapp.net' and sender_jid='chat@s.whatsapp.net' and my_jid=?",
                {key, std::string("me@s.whatsapp.net")},
                [](const isqlLite::Row& row) -> std::expected<void, isqlLite::Error> {
                    benchmark::DoNotOptimize(row.TextView(1));
                    return {};
                });
            failed += read ? 0 : 1;
        }
        auto written = db.Exec(kInsert, {"B" + std::to_string(nextId++), me});
        failed += written ? 0 : 1;
        ++n;
    }
    state.SetItemsProcessed(state.iterations() * 4);
    state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_PoolReadsAndCommits)->Threads(4)->Threads(16)->Threads(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

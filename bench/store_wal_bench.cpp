// The write-ahead log under four sessions storing messages for a minute while two front ends read:
// its peak and final size, and the commits per second that the checkpoints leave.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ilog/ilog.h"
#include "isqlLite/sqlLiteUtil.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Opens a fresh store in a temporary home, then lets four inserting threads and two querying
// threads share its one handle while the benchmark's own thread samples the log file's size. The
// workers stop through one atomic flag and are joined before the counters are worked out, so the
// commit total no longer moves when it is read.
void BM_WalUnderFourWriters(benchmark::State& state) {
    support::TempDir tempHome{"wal-bench"};
    const fs::path home = tempHome.path();
    fs::create_directories(home / "brevant");
    ilog::InitLogger(home.string());
    auto opened = isqlLite::Open(isqlLite::ConnectionString(home.string()));
    if (!opened) {
        state.SkipWithError(opened.error().c_str());
        return;
    }
    // Declared after tempHome, so it is destroyed first and the store closes before its folder
    // goes.
    std::unique_ptr<isqlLite::Db> db = std::move(*opened);
    // A borrowed pointer: db keeps ownership, and the global is cleared again before db is
    // destroyed.
    isqlLite::localDb = db.get();
    isqlLite::createTable();
    isqlLite::CreateIndex();
    const fs::path wal = home / "brevant" / "whatsAppV4.db-wal";

    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::atomic<int64_t> commits{0};
        std::vector<std::jthread> threads;
        for (int w = 0; w < 4; ++w) {
            // w is captured by value because the loop changes it while the thread runs; writer 2's
            // eighteenth row gets the id W2-17.
            threads.emplace_back([&, w] {
                const std::string body(300, 'x');
                for (int i = 0; !stop; ++i) {
                    auto done = db->Exec(
                        "insert into whats_chat_message(msg_id,chat_jid,sender_jid,my_jid,msg,"
                        "send_time,status) values(?,?,?,?,?,'2024-03-05 06:07:08+08:00',2)",
                        {"W" + std::to_string(w) + "-" + std::to_string(i), "chat@s.whatsapp.net",
                         "chat@s.whatsapp.net", "me" + std::to_string(w) + "@s.whatsapp.net",
                         body});
                    if (done)
                        ++commits;
                }
            });
        }
        // Both readers ask for writer 0's rows only, though all four writers share the chat.
        for (int r = 0; r < 2; ++r) {
            threads.emplace_back([&] {
                while (!stop) {
                    (void)db->Query(
                        "select id from whats_chat_message where chat_jid=? and my_jid=? order by "
                        "send_time desc limit 20",
                        {"chat@s.whatsapp.net", "me0@s.whatsapp.net"}, [](const isqlLite::Row&) {
                            return std::expected<void, isqlLite::Error>{};
                        });
                }
            });
        }
        uintmax_t peak = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(state.range(0));
        while (std::chrono::steady_clock::now() < until) {
            std::error_code ec;
            // On failure file_size returns the largest uintmax_t, so without the check on ec a
            // missing log would become the peak.
            if (const auto size = fs::file_size(wal, ec); !ec && size > peak)
                peak = size;
            std::this_thread::sleep_for(20ms);
        }
        stop = true;
        // Clearing joins the jthreads; their loops watch only stop, so it has to be set first.
        threads.clear();
        std::error_code ec;
        const auto end = fs::file_size(wal, ec);
        // With an argument of 60, 120000 successful inserts give 2000 per second.
        state.counters["commits_per_s"] = static_cast<double>(commits) / state.range(0);
        state.counters["wal_peak_MiB"] = static_cast<double>(peak) / (1 << 20);
        state.counters["wal_end_MiB"] = ec ? 0.0 : static_cast<double>(end) / (1 << 20);
    }
    isqlLite::localDb = nullptr;
}
BENCHMARK(BM_WalUnderFourWriters)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// The service's resident memory with 50 accounts that hold many messages, against 50 empty ones,
// with the service and the sandbox network as separate processes. Every account is paired, then
// (range(0) > 0) filled with range(0) messages through history batches as a phone sends them
// (100 messages a chat, 50 chats a batch), all accounts at once. The service then starts again on
// the same home and every session resumes, as after a restart of the machine; a few quiet seconds
// later its VmRSS is read (the least over a second). Then every account gets live texts from a
// contact, 50 streams at once, each text timed to its event, and the memory is read once more.
//
// Counters: rss_MiB, the resumed service's memory; rss_live_MiB, after the live texts;
// rss_fill_MiB, the first service's after the history; fill_messages_per_second (the history of
// all accounts, from the first batch to the "allUnReadCount" of the last); live_texts_per_second,
// live_p50_ms and live_p99_ms.
//
//   MEMORY_BENCH_PROGRAM  another build of the service to measure (default: this build's)
//   MEMORY_BENCH_LEGACY=1 the earlier generation's build beside it
//   MALLOC_ARENA_MAX      passed on to the service, which then leaves its own bound alone
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts.h"
#include "support/procStats.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using benchaccounts::Account;
using json = nlohmann::json;

constexpr int kAccounts = 50;
constexpr int kMessagesPerChat = 100;
constexpr int kLiveTexts = 20;  // per account

std::string serviceProgram() {
    const char* other = std::getenv("MEMORY_BENCH_PROGRAM");
    const std::string own =
        other != nullptr && *other != '\0' ? std::string(other) : std::string(KESTRUNE_BIN);
    return std::getenv("MEMORY_BENCH_LEGACY") != nullptr ? support::LegacyProgramBeside(own) : own;
}

struct World : benchaccounts::World {
    World() : benchaccounts::World(serviceProgram(), "kestrune-memory-bench") {}
};

std::string phoneOf(int account) {
    return std::to_string(8613700002000LL + account);
}

Account pair(World& w, int n) {
    return benchaccounts::pair(w, phoneOf(n));
}

void resume(World& w, Account& a) {
    benchaccounts::resume(w, a);
}

void fill(World& w, std::vector<Account>& accounts, int messages) {
    benchaccounts::fill(w, accounts, benchaccounts::historyBatches(messages, kMessagesPerChat));
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// kLiveTexts texts from a contact to every account, the accounts at once and each text after the
// event of the one before; the latencies in milliseconds, sorted.
std::vector<double> live(World& w, std::vector<Account>& accounts) {
    std::mutex mu;
    std::vector<double> latencies;
    {
        std::vector<std::jthread> threads;
        for (auto& a : accounts) {
            threads.emplace_back([&] {
                for (int i = 0; i < kLiveTexts; ++i) {
                    const auto sent = Clock::now();
                    w.post("/sandbox/messages", {{"from", "8613500000001"},
                                                 {"to", a.phone},
                                                 {"text", "live " + std::to_string(i)}});
                    auto ev = a.stream->NextOrThrow(60s);
                    while (ev.name != "message" && ev.name != "newChat")
                        ev = a.stream->NextOrThrow(60s);
                    a.stream->Until("allUnReadCount", 60s);
                    std::lock_guard lock(mu);
                    latencies.push_back(ms(ev.at - sent));
                }
            });
        }
    }
    std::sort(latencies.begin(), latencies.end());
    return latencies;
}

// The least resident memory over a second: a request under way holds a moment's buffers.
std::int64_t residentKiB(int pid) {
    std::int64_t least = support::ReadProcStats(pid).RssKiB;
    for (const auto end = Clock::now() + 1s; Clock::now() < end;) {
        std::this_thread::sleep_for(50ms);
        least = std::min(least, support::ReadProcStats(pid).RssKiB);
    }
    return least;
}

double mib(std::int64_t kib) {
    return static_cast<double>(kib) / 1024;
}

void BM_FiftyAccounts(benchmark::State& state) {
    const int messages = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        World w;
        w.start();
        std::vector<Account> accounts;
        for (int i = 0; i < kAccounts; ++i)
            accounts.push_back(pair(w, i));
        state.ResumeTiming();

        const auto started = Clock::now();
        if (messages > 0)
            fill(w, accounts, messages);
        const double filled = std::chrono::duration<double>(Clock::now() - started).count();
        state.SetIterationTime(filled);

        state.PauseTiming();
        state.counters["rss_fill_MiB"] = mib(residentKiB(w.service->pid()));
        w.start();
        for (auto& a : accounts)
            resume(w, a);
        std::this_thread::sleep_for(5s);
        state.counters["rss_MiB"] = mib(residentKiB(w.service->pid()));

        const auto liveStarted = Clock::now();
        const auto latencies = live(w, accounts);
        const double liveSeconds =
            std::chrono::duration<double>(Clock::now() - liveStarted).count();
        std::this_thread::sleep_for(5s);
        state.counters["rss_live_MiB"] = mib(residentKiB(w.service->pid()));
        state.counters["fill_messages_per_second"] =
            messages > 0 ? static_cast<double>(messages) * kAccounts / filled : 0;
        state.counters["live_texts_per_second"] =
            static_cast<double>(latencies.size()) / liveSeconds;
        state.counters["live_p50_ms"] = latencies[latencies.size() / 2];
        state.counters["live_p99_ms"] = latencies[(latencies.size() * 99) / 100];
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FiftyAccounts)
    ->Arg(0)
    ->Arg(10000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

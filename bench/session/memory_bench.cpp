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

#include "support/files.h"
#include "support/http.h"
#include "support/procStats.h"
#include "support/sandboxProcess.h"
#include "support/service.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using support::EventStream;
using json = nlohmann::json;

constexpr int kAccounts = 50;
constexpr int kMessagesPerChat = 100;
constexpr int kChatsPerBatch = 50;
constexpr int kLiveTexts = 20;  // per account
constexpr int64_t kAt = 1714557600;

std::string program() {
    const char* other = std::getenv("MEMORY_BENCH_PROGRAM");
    const std::string own =
        other != nullptr && *other != '\0' ? std::string(other) : std::string(KESTRUNE_BIN);
    return std::getenv("MEMORY_BENCH_LEGACY") != nullptr ? support::LegacyProgramBeside(own) : own;
}

struct World {
    support::SandboxProcess sandbox{WA_SANDBOX_BIN};
    support::TempDir home{"kestrune-memory-bench"};
    std::unique_ptr<support::ServiceProcess> service;

    // A service (again) on the same home; the one before ends first.
    void start() {
        service.reset();
        service = std::make_unique<support::ServiceProcess>(
            support::ServiceProcess::Options{.program = program(),
                                             .env = {"KESTRUNE_WA_SERVER=" + sandbox.NetworkUrl(),
                                                     "KESTRUNE_BACKEND_URL=" + sandbox.BackendUrl(),
                                                     "KESTRUNE_CA_FILE=" + sandbox.CaFile()},
                                             .home = home.str()});
    }

    json post(const std::string& path, const json& body) {
        auto r = sandbox.Request("POST", path, body.dump());
        if (r.Status != 200)
            throw std::runtime_error(path + ": " + r.Body);
        return json::parse(r.Body);
    }
};

struct Account {
    std::string phone, device;
    std::unique_ptr<EventStream> stream;
};

std::string phoneOf(int account) {
    return std::to_string(8613700002000LL + account);
}

std::string contact(int n) {
    return "86136" + std::to_string(10000000 + n) + "@s.whatsapp.net";
}

// Pairs a device of a new account with its (empty) bootstrap through.
Account pair(World& w, int n) {
    Account a{phoneOf(n), "", std::make_unique<EventStream>(w.service->port(), "/api/connect")};
    w.post("/sandbox/accounts", {{"phone", a.phone}});
    w.post("/sandbox/bootstrap", {{"account", a.phone}, {"hold", true}});
    auto qr = a.stream->NextOrThrow(60s);
    a.device = w.post("/sandbox/scan", {{"phone", a.phone}, {"qr", qr.data}})["deviceJid"];
    a.stream->Until("loginSuccess", 60s);
    a.stream->Until("allUnReadCount", 60s);
    const int batches = w.post("/sandbox/bootstrap/release", {{"device", a.device}})["batches"];
    for (int i = 0; i < batches; ++i)
        a.stream->Until("allUnReadCount", 60s);
    return a;
}

// The account's stored device logs in again on a new stream.
void resume(World& w, Account& a) {
    a.stream = std::make_unique<EventStream>(w.service->port(), "/api/connect?jid=" + a.device);
    a.stream->Until("allUnReadCount", 60s);
}

// The account's history of messages texts, in batches of conversations as the phone sends them.
std::vector<json> historyBatches(int messages) {
    std::vector<json> batches;
    const int chats = (messages + kMessagesPerChat - 1) / kMessagesPerChat;
    for (int c = 0; c < chats; ++c) {
        if (c % kChatsPerBatch == 0)
            batches.push_back(json::array());
        const std::string id = contact(c);
        json list = json::array();
        for (int m = 0; m < kMessagesPerChat && c * kMessagesPerChat + m < messages; ++m) {
            json info = {{"key",
                          {{"remoteJid", id},
                           {"fromMe", m % 3 == 0},
                           {"id", "H" + std::to_string(c) + "-" + std::to_string(m)}}},
                         {"message", {{"conversation", "a history message of an ordinary length"}}},
                         {"messageTimestamp", kAt - c * 1000 - m}};
            list.push_back({{"message", std::move(info)}});
        }
        batches.back().push_back({{"id", id},
                                  {"conversationTimestamp", kAt - c * 1000},
                                  {"unreadCount", c % 4},
                                  {"messages", std::move(list)}});
    }
    return batches;
}

// Each account's history sent and stored, all accounts at once.
void fill(World& w, std::vector<Account>& accounts, int messages) {
    const auto batches = historyBatches(messages);
    std::vector<std::jthread> threads;
    for (auto& a : accounts) {
        threads.emplace_back([&w, &a, &batches] {
            for (const auto& conversations : batches)
                w.post("/sandbox/history",
                       {{"device", a.device}, {"syncType", 0}, {"conversations", conversations}});
            for (std::size_t i = 0; i < batches.size(); ++i)
                a.stream->Until("allUnReadCount", 120s);
        });
    }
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

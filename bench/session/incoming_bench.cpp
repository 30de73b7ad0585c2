// Incoming texts end to end as the number of logged-in accounts grows: the service and the sandbox
// network as processes, the service pinned to two processors. range(0) accounts are paired and
// each is given 500 chats (INCOMING_BENCH_CHATS) through bootstrap batches; then
// every account gets texts from the contacts of its chats, the accounts at once and each text
// sent after the "message" event of the one before, timed from the network's hand-over to that
// event.
//
// The benchmark's time is the service's processor time (user and system, from /proc) per incoming
// text, so that the ratios below compare the cost of a text at 10 and 50 accounts with that at
// one. Counters: texts, texts_per_second, p50_ms, p99_ms (network to "message"), cpu_us_per_text,
// idle_cpu_us_per_text (what the quiet service used over a stretch as long as the texts took,
// measured just before them, per text: its keep-alives and pongs) and cpu_us_per_text_net (the
// first less the second).
//
// BM_IncomingTexts_paced/50 sends at a fixed rate well below saturation: every account one text a
// second (the accounts spread over the second), so that its percentiles are a text's latency
// rather than the queue that the closed loop builds in front of the two processors.
//
//   INCOMING_BENCH_PROGRAM    another build of the service to measure (default: this build's)
//   INCOMING_BENCH_CPUS       the service's processors, e.g. "2,3" (default: the first two this
//                             process may use; the sandbox and the clients get the others)
//   INCOMING_BENCH_TEXTS      texts per account (default 1,000 at one account, 20 otherwise)
//   INCOMING_BENCH_PAUSE      seconds to wait, after printing the service's process id, before
//                             the texts start: time to attach a profiler to the text phase only
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "accounts.h"
#include "ratios.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using benchaccounts::Account;

constexpr int kTextsAtOneAccount = 1000;
constexpr int kTextsPerAccount = 20;   // with several accounts
constexpr auto kPacedPeriod = 1000ms;  // between two texts of one account at the fixed rate

int textsPerAccount(int accounts) {
    if (const char* given = std::getenv("INCOMING_BENCH_TEXTS"))
        return std::max(1, std::atoi(given));
    return accounts == 1 ? kTextsAtOneAccount : kTextsPerAccount;
}

int pauseSeconds() {
    const char* given = std::getenv("INCOMING_BENCH_PAUSE");
    return given != nullptr ? std::max(0, std::atoi(given)) : 0;
}

int chatsPerAccount() {
    const char* given = std::getenv("INCOMING_BENCH_CHATS");
    return given != nullptr ? std::max(1, std::atoi(given)) : 500;
}

std::string program() {
    const char* other = std::getenv("INCOMING_BENCH_PROGRAM");
    return other != nullptr && *other != '\0' ? std::string(other) : std::string(KESTRUNE_BIN);
}

std::vector<int> allowedCpus() {
    cpu_set_t allowed;
    sched_getaffinity(0, sizeof allowed, &allowed);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed))
            cpus.push_back(cpu);
    }
    return cpus;
}

std::vector<int> serviceCpus() {
    std::vector<int> cpus;
    if (const char* given = std::getenv("INCOMING_BENCH_CPUS")) {
        std::stringstream list(given);
        for (std::string cpu; std::getline(list, cpu, ',');)
            cpus.push_back(std::stoi(cpu));
        return cpus;
    }
    const auto all = allowedCpus();
    cpus.assign(all.begin(), all.begin() + std::min<std::size_t>(2, all.size()));
    return cpus;
}

// Every thread of the process on the given processors; threads it starts later inherit them.
void pinProcess(int pid, const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus)
        CPU_SET(cpu, &set);
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        sched_setaffinity(std::stoi(task.path().filename().string()), sizeof set, &set);
}

// This process (the clients) and the network on the other processors.
void keepOff(const std::vector<int>& service, int sandboxPid) {
    std::vector<int> others;
    for (int cpu : allowedCpus()) {
        if (std::find(service.begin(), service.end(), cpu) == service.end())
            others.push_back(cpu);
    }
    if (others.empty())
        return;
    pinProcess(getpid(), others);
    pinProcess(sandboxPid, others);
}

// The processor time the process has used, user and system, in seconds.
double cpuSeconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::stringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> values;
    for (std::string value; fields >> value;)
        values.push_back(value);
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    return (std::stod(values.at(11)) + std::stod(values.at(12))) / ticks;
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// texts texts to every account from the contacts of its chats in turn, the accounts at once and
// each text after the "message" event of the one before; with a period, each account's texts
// one period apart instead (account a starting a/accounts of a period late), or after the event
// of the one before should that come later. The latencies in milliseconds.
std::vector<double> receive(benchaccounts::World& w, std::vector<Account>& accounts, int texts,
                            int chats, Clock::duration period = Clock::duration::zero()) {
    const auto start = Clock::now();
    std::mutex mu;
    std::vector<double> latencies;
    std::vector<std::jthread> threads;
    for (std::size_t a = 0; a < accounts.size(); ++a) {
        threads.emplace_back([&, a] {
            auto& account = accounts[a];
            std::vector<double> own;
            const auto offset = period * static_cast<int>(a) / static_cast<int>(accounts.size());
            for (int i = 0; i < texts; ++i) {
                if (period != Clock::duration::zero())
                    std::this_thread::sleep_until(start + offset + period * i);
                const int chat = static_cast<int>((a * 7 + static_cast<std::size_t>(i)) %
                                                  static_cast<std::size_t>(chats));
                const auto sent = Clock::now();
                w.post("/sandbox/messages", {{"from", benchaccounts::contactPhone(chat)},
                                             {"to", account.phone},
                                             {"text", "live " + std::to_string(i)}});
                auto ev = account.stream->Until("message", 60s);
                own.push_back(ms(ev.at - sent));
                account.stream->Until("allUnReadCount", 60s);
            }
            std::lock_guard lock(mu);
            latencies.insert(latencies.end(), own.begin(), own.end());
        });
    }
    threads.clear();
    std::sort(latencies.begin(), latencies.end());
    return latencies;
}

std::map<std::string, double> p99s;

// The service's processor time over a quiet stretch of the given length.
double idleCpu(int pid, double seconds) {
    const double before = cpuSeconds(pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return cpuSeconds(pid) - before;
}

void incomingTexts(benchmark::State& state, const std::string& name, Clock::duration period) {
    const int accountsWanted = static_cast<int>(state.range(0));
    const int chats = chatsPerAccount();
    const int texts = textsPerAccount(accountsWanted);
    for (auto _ : state) {
        benchaccounts::World w(program(), "kestrune-incoming-bench");
        w.start();
        const auto cpus = serviceCpus();
        pinProcess(w.service->pid(), cpus);
        keepOff(cpus, w.sandbox.Pid());
        std::vector<Account> accounts;
        for (int i = 0; i < accountsWanted; ++i)
            accounts.push_back(benchaccounts::pair(w, std::to_string(8613700003000LL + i)));
        benchaccounts::fill(w, accounts, benchaccounts::chatBatches(chats));
        // The chats are the bootstrap's, without messages, so that no sync tasks of the history
        // are delivered meanwhile; a few quiet seconds let the logins' own work pass.
        std::this_thread::sleep_for(3s);
        if (const int pause = pauseSeconds(); pause > 0) {
            std::fprintf(stderr, "service pid %d: the texts start in %d s\n", w.service->pid(),
                         pause);
            std::this_thread::sleep_for(std::chrono::seconds(pause));
        }

        const double cpuBefore = cpuSeconds(w.service->pid());
        const auto started = Clock::now();
        const auto latencies = receive(w, accounts, texts, chats, period);
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        const double cpu = cpuSeconds(w.service->pid()) - cpuBefore;
        // The same stretch of time with nothing sent, for what the sessions cost while quiet.
        const double idle = idleCpu(w.service->pid(), seconds);
        const double count = static_cast<double>(latencies.size());
        state.SetIterationTime(cpu / count);
        state.counters["texts"] = count;
        state.counters["texts_per_second"] = count / seconds;
        state.counters["cpu_us_per_text"] = cpu / count * 1e6;
        state.counters["idle_cpu_us_per_text"] = idle / count * 1e6;
        state.counters["cpu_us_per_text_net"] = (cpu - idle) / count * 1e6;
        state.counters["p50_ms"] = latencies[latencies.size() / 2];
        state.counters["p99_ms"] = latencies[(latencies.size() * 99) / 100];
        p99s[name + std::to_string(accountsWanted) + " accounts"] =
            latencies[(latencies.size() * 99) / 100];
    }
}

void BM_IncomingTexts(benchmark::State& state) {
    incomingTexts(state, "", Clock::duration::zero());
}

void BM_IncomingTexts_paced(benchmark::State& state) {
    incomingTexts(state, "one a second, ", kPacedPeriod);
}

BENCHMARK(BM_IncomingTexts)
    ->Arg(1)
    ->Arg(10)
    ->Arg(50)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_IncomingTexts_paced)
    ->Arg(50)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond);

void printLatencies() {
    for (const auto& [what, p99] : p99s) {
        std::printf("%-60s %6.2f ms  goal <= 3.00: %s\n",
                    ("network to \"message\", p99, " + what).c_str(), p99,
                    p99 <= 3.0 ? "met" : "missed");
    }
    const std::string one = "1 accounts", paced = "one a second, 50 accounts";
    if (p99s.contains(one) && p99s.contains(paced) && p99s[one] > 0)
        std::printf("%-60s %6.2f\n", "p99 at 50 accounts one a second / at 1",
                    p99s[paced] / p99s[one]);
}

}  // namespace

int main(int argc, char** argv) {
    const int rc = benchratio::Main(argc, argv,
                                    {
                                        {"processor per text, 10 accounts / 1",
                                         "BM_IncomingTexts/10", "BM_IncomingTexts/1", 1.2, false},
                                        {"processor per text, 50 accounts / 1",
                                         "BM_IncomingTexts/50", "BM_IncomingTexts/1", 1.2, false},
                                    });
    printLatencies();
    return rc;
}

// Idle logged-in sessions, with the service and the sandbox network as separate processes: the
// service's resident memory per session, its processor time over a quiet minute (from
// /proc/<pid>/stat, as a share of one core) and how often its threads wake (context switches of
// all its threads per second and session); the network's processor time beside it. Then how long
// a stream that the front end closes takes to end its session, until the network sees the device
// go offline.
//
//   IDLE_BENCH_SECONDS   the quiet window (default 60)
//   IDLE_BENCH_PROGRAM   another build of the service to measure (default: this build's)
//   IDLE_BENCH_NO_BACKEND=1  the backend address goes to a closed port, so that the share of the
//                        live-session check's backend calls shows
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http.h"
#include "support/sandboxProcess.h"
#include "support/service.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using support::EventStream;
using json = nlohmann::json;

const std::string kStream = "/api/connect";

std::string program() {
    const char* other = std::getenv("IDLE_BENCH_PROGRAM");
    return other != nullptr && *other != '\0' ? std::string(other) : std::string(KESTRUNE_BIN);
}

std::chrono::seconds window() {
    const char* text = std::getenv("IDLE_BENCH_SECONDS");
    return std::chrono::seconds(text != nullptr ? std::max(1, std::atoi(text)) : 60);
}

std::string backendUrl(const support::SandboxProcess& sandbox) {
    return std::getenv("IDLE_BENCH_NO_BACKEND") != nullptr ? "https://127.0.0.1:9"
                                                           : sandbox.BackendUrl();
}

struct World {
    support::SandboxProcess sandbox{WA_SANDBOX_BIN};
    support::ServiceProcess service{
        support::ServiceProcess::Options{.program = program(),
                                         .env = {"KESTRUNE_WA_SERVER=" + sandbox.NetworkUrl(),
                                                 "KESTRUNE_BACKEND_URL=" + backendUrl(sandbox),
                                                 "KESTRUNE_CA_FILE=" + sandbox.CaFile()}}};
    int accounts = 0;

    // Pairs a new device of a new account on the stream, through the login events; its JID.
    std::string pair(EventStream& st) {
        const std::string phone = "86137" + std::to_string(10000000 + accounts++);
        sandbox.Request("POST", "/sandbox/accounts", json{{"phone", phone}}.dump());
        auto qr = st.NextOrThrow(20s);
        auto scanned = sandbox.Request("POST", "/sandbox/scan",
                                       json{{"phone", phone}, {"qr", qr.data}}.dump());
        st.Until("loginSuccess", 20s);
        st.Until("allUnReadCount", 20s);
        return json::parse(scanned.Body).value("deviceJid", "");
    }
};

// What /proc tells of a process at one moment.
struct Sample {
    long residentKiB = 0;
    long threads = 0;
    double cpuSeconds = 0;  // user and system time of all its threads
    long switches = 0;      // context switches of its live threads, voluntary or not
};

long statusField(const std::string& path, const std::string& name) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(name))
            return std::stol(line.substr(name.size()));
    }
    return 0;
}

double cpuSeconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command's name, which may hold blanks: state is the first, utime the
    // 12th and stime the 13th of them.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && rest >> field; ++i) {
        if (i >= 12)
            ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long contextSwitches(int pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    long total = 0;
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr)
        return 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string status = tasks + "/" + entry->d_name + "/status";
        total += statusField(status, "voluntary_ctxt_switches:") +
                 statusField(status, "nonvoluntary_ctxt_switches:");
    }
    ::closedir(dir);
    return total;
}

Sample sample(int pid) {
    const std::string status = "/proc/" + std::to_string(pid) + "/status";
    return {statusField(status, "VmRSS:"), statusField(status, "Threads:"), cpuSeconds(pid),
            contextSwitches(pid)};
}

// Memory against a service with one session (so that what every process pays once is in the
// baseline), then processor time and wake-ups over the quiet window with `count` sessions.
void BM_IdleSessions(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        World w;
        std::vector<std::unique_ptr<EventStream>> streams;
        streams.push_back(std::make_unique<EventStream>(w.service.port(), kStream));
        w.pair(*streams.back());
        std::this_thread::sleep_for(1s);
        const Sample base = sample(w.service.pid());
        for (int i = 0; i < count; ++i) {
            streams.push_back(std::make_unique<EventStream>(w.service.port(), kStream));
            w.pair(*streams.back());
        }
        // Past the logins' own work (profile pictures, first sync passes).
        std::this_thread::sleep_for(5s);
        const Sample first = sample(w.service.pid());
        const double networkFirst = cpuSeconds(w.sandbox.Pid());
        const auto started = Clock::now();
        std::this_thread::sleep_for(window());
        const Sample last = sample(w.service.pid());
        const double networkLast = cpuSeconds(w.sandbox.Pid());
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        const int sessions = count + 1;

        state.counters["rss_KiB"] = static_cast<double>(last.residentKiB);
        state.counters["KiB_per_session"] =
            static_cast<double>(last.residentKiB - base.residentKiB) / count;
        state.counters["threads_per_session"] =
            static_cast<double>(last.threads - base.threads) / count;
        state.counters["cpu_pct_core"] = 100.0 * (last.cpuSeconds - first.cpuSeconds) / seconds;
        state.counters["wakeups_per_s_session"] =
            static_cast<double>(last.switches - first.switches) / seconds / sessions;
        state.counters["network_cpu_pct_core"] = 100.0 * (networkLast - networkFirst) / seconds;
        // The streams are still open: the sessions were idle for the whole window.
        for (const auto& st : streams) {
            if (st->Ended())
                state.SkipWithError("a stream ended during the quiet window");
        }
    }
}
BENCHMARK(BM_IdleSessions)
    ->Arg(50)
    ->Arg(200)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->MeasureProcessCPUTime();

bool online(World& w, const std::string& device) {
    auto devices = json::parse(w.sandbox.Request("GET", "/sandbox/devices").Body);
    for (const auto& d : devices) {
        if (d.value("jid", "") == device)
            return d.value("online", false);
    }
    return false;
}

// From the front end's close of a resumed session's stream to its device's going offline at the
// network: the stream's end, the session's exit and the client's close.
void BM_ClosedStreamEnds(benchmark::State& state) {
    World w;
    std::string device;
    {
        EventStream st(w.service.port(), kStream);
        device = w.pair(st);
    }
    std::vector<double> took;
    for (auto _ : state) {
        EventStream st(w.service.port(), kStream + "?jid=" + device);
        st.Until("allUnReadCount", 20s);
        // A pause that differs each time, so that the closes fall anywhere between two pongs.
        std::this_thread::sleep_for(std::chrono::milliseconds(took.size() * 137 % 1000));
        const auto started = Clock::now();
        st.Close();
        while (online(w, device) && Clock::now() - started < 20s)
            std::this_thread::sleep_for(1ms);
        const auto d = Clock::now() - started;
        took.push_back(std::chrono::duration<double, std::milli>(d).count());
        state.SetIterationTime(std::chrono::duration<double>(d).count());
    }
    std::sort(took.begin(), took.end());
    state.counters["median_ms"] = took[took.size() / 2];
    state.counters["max_ms"] = took.back();
}
BENCHMARK(BM_ClosedStreamEnds)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();

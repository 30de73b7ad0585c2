// Sessions as a front end sees them, with the service, the sandbox network and its fake backend
// as separate processes: how long pairing, resuming and logging out take, and the resident memory
// of idle logged-in sessions.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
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

struct World {
    support::SandboxProcess sandbox{WA_SANDBOX_BIN};
    std::unique_ptr<support::ServiceProcess> service;
    int accounts = 0;

    World() {
        service = std::make_unique<support::ServiceProcess>(support::ServiceProcess::Options{
            .program = std::getenv("SESSION_BENCH_LEGACY")
                           ? support::LegacyProgramBeside(KESTRUNE_BIN)
                           : std::string(KESTRUNE_BIN),
            .env = {"KESTRUNE_WA_SERVER=" + sandbox.NetworkUrl(),
                    "KESTRUNE_BACKEND_URL=" + sandbox.BackendUrl(),
                    "KESTRUNE_CA_FILE=" + sandbox.CaFile()}});
    }

    std::string newAccount() {
        std::string phone = "86139" + std::to_string(10000000 + accounts++);
        sandbox.Request("POST", "/sandbox/accounts", json{{"phone", phone}}.dump());
        return phone;
    }
};

World& world() {
    static World w;
    return w;
}

// The next event that is not a pong; throws when none comes.
EventStream::Event next(EventStream& st) {
    for (;;) {
        auto ev = st.Next(20s);
        if (!ev)
            throw std::runtime_error("the stream stopped: " + st.RawBody());
        if (ev->name != "pong")
            return *ev;
    }
}

void until(EventStream& st, const std::string& name) {
    while (next(st).name != name) {
    }
}

// Pairs a new device of a new account on the stream, through the login events; its device JID.
std::string pair(World& w, EventStream& st) {
    const std::string phone = w.newAccount();
    auto qr = next(st);
    auto scanned =
        w.sandbox.Request("POST", "/sandbox/scan", json{{"phone", phone}, {"qr", qr.data}}.dump());
    std::string device = json::parse(scanned.Body).value("deviceJid", "");
    until(st, "loginSuccess");
    until(st, "allUnReadCount");
    return device;
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// From the request of a stream without a device to the end of the login events, the phone
// scanning the first code as soon as it arrives.
void BM_Pairing(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state) {
        auto started = Clock::now();
        EventStream st(w.service->port(), kStream);
        pair(w, st);
        state.SetIterationTime(seconds(Clock::now() - started));
    }
}
BENCHMARK(BM_Pairing)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// From the request of a stream with a stored device to the end of the login events.
void BM_Resume(benchmark::State& state) {
    auto& w = world();
    std::string device;
    {
        EventStream st(w.service->port(), kStream);
        device = pair(w, st);
    }
    for (auto _ : state) {
        auto started = Clock::now();
        EventStream st(w.service->port(), kStream + "?jid=" + device);
        until(st, "allUnReadCount");
        state.SetIterationTime(seconds(Clock::now() - started));
    }
}
BENCHMARK(BM_Resume)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// From the logout request of a logged-in session to the end of its stream.
void BM_LogoutExit(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state) {
        state.PauseTiming();
        EventStream st(w.service->port(), kStream);
        const std::string device = pair(w, st);
        state.ResumeTiming();
        auto started = Clock::now();
        support::Post(w.service->port(), "/api/loginOut", json{{"jid", device}}.dump());
        while (st.Next(20s)) {
        }
        state.SetIterationTime(seconds(Clock::now() - started));
    }
}
BENCHMARK(BM_LogoutExit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

long residentKiB(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmRSS:"))
            return std::stol(line.substr(6));
    }
    return 0;
}

// The service's resident memory with this many idle logged-in sessions, against a fresh service.
void BM_IdleSessions(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        World w;
        std::vector<std::unique_ptr<EventStream>> streams;
        // One session first, so that what every process pays once is in the baseline.
        streams.push_back(std::make_unique<EventStream>(w.service->port(), kStream));
        pair(w, *streams.back());
        std::this_thread::sleep_for(1s);
        const long before = residentKiB(w.service->pid());
        for (int i = 0; i < count; ++i) {
            streams.push_back(std::make_unique<EventStream>(w.service->port(), kStream));
            pair(w, *streams.back());
        }
        std::this_thread::sleep_for(2s);
        const long after = residentKiB(w.service->pid());
        state.counters["rss_KiB"] = static_cast<double>(after);
        state.counters["KiB_per_session"] = static_cast<double>(after - before) / count;
    }
}
BENCHMARK(BM_IdleSessions)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

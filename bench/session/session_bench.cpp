// Sessions as a front end sees them, with the service, the sandbox network and its fake backend
// as separate processes: how long pairing, resuming and logging out take, the resident memory of
// idle logged-in sessions, and one incoming text message from the contact's phone to its "message"
// event in a chat that already holds 50 or 50,000 messages (the median and the 99th percentile of
// 300 messages), so that any cost that grows with the chat shows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>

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

EventStream::Event next(EventStream& st) {
    return st.NextOrThrow(20s);
}

void until(EventStream& st, const std::string& name) {
    st.Until(name, 20s);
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

// Writes `count` older messages of the contact into the chat, straight into the service's file,
// as history would have left them.
void prefill(const std::string& db, const std::string& contact, const std::string& account,
             int count) {
    sqlite3* h = nullptr;
    if (sqlite3_open(db.c_str(), &h) != SQLITE_OK)
        throw std::runtime_error("cannot open " + db);
    sqlite3_busy_timeout(h, 5000);
    sqlite3_exec(h, "begin immediate", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(h,
                       "insert into whats_chat_message(created_time,msg_id,chat_jid,sender_jid,msg,"
                       "from_me,send_time,msg_type,my_jid,file_url,download_status,status)"
                       "values(datetime('now','localtime'),?,?,?,'{\"conversation\":\"old\"}',0,"
                       "datetime('now','localtime','-1 day',?),'Conversation',?,'',0,4)",
                       -1, &insert, nullptr);
    for (int i = 0; i < count; ++i) {
        const std::string id = "OLD" + std::to_string(i);
        const std::string offset = "+" + std::to_string(i) + " seconds";
        sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, contact.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, contact.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 4, offset.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 5, account.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    const int done = sqlite3_exec(h, "commit", nullptr, nullptr, nullptr);
    sqlite3_exec(h, "analyze", nullptr, nullptr, nullptr);
    sqlite3_close(h);
    if (done != SQLITE_OK)
        throw std::runtime_error("the prefill did not commit");
}

double millis(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Sends one text from the contact and waits for its event; the time to the event.
Clock::duration roundTrip(World& w, EventStream& st, const std::string& account,
                          const std::string& contact, const std::string& expected) {
    const auto started = Clock::now();
    auto sent = w.sandbox.Request("POST", "/sandbox/messages",
                                  json{{"from", contact}, {"to", account}, {"text", "hi"}}.dump());
    if (sent.Status != 200)
        throw std::runtime_error("the network refused the message: " + sent.Body);
    until(st, expected);
    const auto took = Clock::now() - started;
    until(st, "allUnReadCount");
    return took;
}

void BM_IncomingText(benchmark::State& state) {
    auto& w = world();
    const int size = static_cast<int>(state.range(0));
    EventStream st(w.service->port(), kStream);
    const std::string device = pair(w, st);
    const std::string account = device.substr(0, device.find(':'));
    const std::string contact = "86139000" + std::to_string(size);
    roundTrip(w, st, account, contact, "newChat");
    prefill(w.service->home() + "/brevant/whatsAppV4.db", contact + "@s.whatsapp.net",
            account + "@s.whatsapp.net", size);
    std::vector<double> took;
    for (auto _ : state) {
        const auto d = roundTrip(w, st, account, contact, "message");
        took.push_back(millis(d));
        state.SetIterationTime(std::chrono::duration<double>(d).count());
    }
    std::sort(took.begin(), took.end());
    state.counters["median_ms"] = took[took.size() / 2];
    state.counters["p99_ms"] = took[(took.size() * 99) / 100];
}
BENCHMARK(BM_IncomingText)
    ->Arg(50)
    ->Arg(50000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(300);

}  // namespace

BENCHMARK_MAIN();

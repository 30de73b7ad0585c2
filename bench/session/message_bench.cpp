// One incoming text message as the front end sees it: from the contact's phone sending it through
// the sandbox network to the "message" event on the account's stream, with the service and the
// network as separate processes. The chat already holds 50 or 50,000 messages, so that any cost
// that grows with the chat shows. Reported: the median and the 99th percentile of 300 messages.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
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

const std::string kPhone = "8613800000031";
const std::string kCid = kPhone + "@s.whatsapp.net";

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

// Writes `count` older messages of the contact into the chat, straight into the service's file,
// as history would have left them.
void prefill(const std::string& db, const std::string& contact, int count) {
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
        sqlite3_bind_text(insert, 5, kCid.c_str(), -1, SQLITE_TRANSIENT);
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

struct World {
    support::SandboxProcess sandbox{WA_SANDBOX_BIN};
    std::unique_ptr<support::ServiceProcess> service;
    std::unique_ptr<EventStream> stream;

    World() {
        service = std::make_unique<support::ServiceProcess>(support::ServiceProcess::Options{
            .program = std::getenv("MESSAGE_BENCH_LEGACY")
                           ? support::LegacyProgramBeside(KESTRUNE_BIN)
                           : std::string(KESTRUNE_BIN),
            .env = {"KESTRUNE_WA_SERVER=" + sandbox.NetworkUrl()}});
        sandbox.Request("POST", "/sandbox/accounts", json{{"phone", kPhone}}.dump());
        stream = std::make_unique<EventStream>(service->port(), "/api/connect");
        auto qr = next(*stream);
        sandbox.Request("POST", "/sandbox/scan", json{{"phone", kPhone}, {"qr", qr.data}}.dump());
        until(*stream, "loginSuccess");
        until(*stream, "allUnReadCount");
    }

    // Sends one text from the contact and waits for its "message" event (or "newChat" for the
    // first message of a chat).
    Clock::duration roundTrip(const std::string& contact, const std::string& expected) {
        const auto started = Clock::now();
        auto sent = sandbox.Request("POST", "/sandbox/messages",
                                    json{{"from", contact}, {"to", kPhone}, {"text", "hi"}}.dump());
        if (sent.Status != 200)
            throw std::runtime_error("the network refused the message: " + sent.Body);
        until(*stream, expected);
        const auto took = Clock::now() - started;
        until(*stream, "allUnReadCount");
        return took;
    }
};

World& world() {
    static World w;
    return w;
}

double millis(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

void BM_IncomingText(benchmark::State& state) {
    auto& w = world();
    const int size = static_cast<int>(state.range(0));
    const std::string phone = "86139000" + std::to_string(size);
    const std::string contact = phone + "@s.whatsapp.net";
    w.roundTrip(phone, "newChat");
    prefill(w.service->home() + "/brevant/whatsAppV4.db", contact, size);
    std::vector<double> took;
    for (auto _ : state) {
        const auto d = w.roundTrip(phone, "message");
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

// A new device's bootstrap history end to end, with the service, the sandbox network and its fake
// backend as separate processes: range(0) conversations of 100 messages each (one in ten a group
// the account is in, every chat with a profile picture), sent by the network in batches of 50
// conversations as the phone does, from the first batch to the "allUnReadCount" of the last.
//
// Counters: messages_per_second over the whole bootstrap; pong_gap_max_ms, the longest time
// between two pongs on the syncing account's stream (a second when the stream stays live);
// other_p50_ms and other_max_ms, how long a text to another account of the same service takes
// to reach its stream while the bootstrap runs (one every 100 ms). Run with
// HISTORY_BENCH_LEGACY=1 for the earlier build. The floor of the same statements issued straight
// into SQLite is BM_HistoryBootstrap_raw in bench-store_message_bench.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ratios.h"
#include "support/http.h"
#include "support/sandboxProcess.h"
#include "support/service.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using support::EventStream;
using json = nlohmann::json;

constexpr int kMessagesPerChat = 100;
constexpr int kChatsPerBatch = 50;
constexpr int64_t kAt = 1714557600;
// A JPEG header and a few bytes: the service stores what it gets.
constexpr const char* kPicture = "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAP8=";

struct World {
    support::SandboxProcess sandbox{WA_SANDBOX_BIN};
    std::unique_ptr<support::ServiceProcess> service;
    int accounts = 0;

    World() {
        service = std::make_unique<support::ServiceProcess>(support::ServiceProcess::Options{
            .program = std::getenv("HISTORY_BENCH_LEGACY")
                           ? support::LegacyProgramBeside(KESTRUNE_BIN)
                           : std::string(KESTRUNE_BIN),
            .env = {"KESTRUNE_WA_SERVER=" + sandbox.NetworkUrl(),
                    "KESTRUNE_BACKEND_URL=" + sandbox.BackendUrl(),
                    "KESTRUNE_CA_FILE=" + sandbox.CaFile()}});
    }

    json post(const std::string& path, const json& body) {
        auto r = sandbox.Request("POST", path, body.dump());
        if (r.Status != 200)
            throw std::runtime_error(path + ": " + r.Body);
        return json::parse(r.Body);
    }
    std::string newAccount() {
        std::string phone = "86137" + std::to_string(10000000 + accounts++);
        post("/sandbox/accounts", {{"phone", phone}});
        return phone;
    }
};

World& world() {
    static World w;
    return w;
}

EventStream::Event next(EventStream& st) {
    return st.NextOrThrow(60s);
}

void until(EventStream& st, const std::string& name) {
    st.Until(name, 60s);
}

// Pairs a device of a new account with its (empty) bootstrap through; its device JID.
std::string pair(World& w, EventStream& st, const std::string& phone) {
    w.post("/sandbox/bootstrap", {{"account", phone}, {"hold", true}});
    auto qr = next(st);
    std::string device = w.post("/sandbox/scan", {{"phone", phone}, {"qr", qr.data}})["deviceJid"];
    until(st, "loginSuccess");
    until(st, "allUnReadCount");
    const int batches = w.post("/sandbox/bootstrap/release", {{"device", device}})["batches"];
    for (int i = 0; i < batches; ++i)
        until(st, "allUnReadCount");
    return device;
}

std::string contact(int n) {
    return "86136" + std::to_string(10000000 + n) + "@s.whatsapp.net";
}

// The conversations of the bootstrap, in batches as the network sends them; groups and pictures
// are made on the network on the way.
std::vector<json> bootstrapBatches(World& w, const std::string& phone, int chats) {
    std::vector<json> batches;
    for (int c = 0; c < chats; ++c) {
        if (c % kChatsPerBatch == 0)
            batches.push_back(json::array());
        const bool isGroup = c % 10 == 0;
        std::string id = contact(c);
        if (isGroup)
            id = w.post("/sandbox/groups", {{"creator", contact(c)},
                                            {"subject", "Group " + std::to_string(c)},
                                            {"participants", {phone}}})["gid"];
        w.post("/sandbox/pictures", {{"jid", id}, {"jpegBase64", kPicture}});
        json messages = json::array();
        for (int m = 0; m < kMessagesPerChat; ++m) {
            const bool fromMe = m % 3 == 0;
            json info = {{"key",
                          {{"remoteJid", id},
                           {"fromMe", fromMe},
                           {"id", "H" + std::to_string(c) + "-" + std::to_string(m)}}},
                         {"message", {{"conversation", "a history message of an ordinary length"}}},
                         {"messageTimestamp", kAt - c * 1000 - m}};
            if (isGroup && !fromMe)
                info["participant"] = contact(c);
            messages.push_back({{"message", info}});
        }
        batches.back().push_back({{"id", id},
                                  {"conversationTimestamp", kAt - c * 1000},
                                  {"unreadCount", c % 4},
                                  {"messages", std::move(messages)}});
    }
    return batches;
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Texts to another account while the bootstrap runs, each timed to its event.
class OtherAccount {
  public:
    OtherAccount(World& w) : w_(w), st_(w.service->port(), "/api/connect") {
        phone_ = w.newAccount();
        pair(w, st_, phone_);
    }
    void Start() {
        thread_ = std::jthread([this](std::stop_token stop) {
            int n = 0;
            while (!stop.stop_requested()) {
                const auto sent = Clock::now();
                w_.post("/sandbox/messages",
                        {{"from", "8613500000001"}, {"to", phone_}, {"text", std::to_string(++n)}});
                auto ev = next(st_);
                while (ev.name != "message" && ev.name != "newChat")
                    ev = next(st_);
                latencies_.push_back(ms(ev.at - sent));
                until(st_, "allUnReadCount");
                std::this_thread::sleep_for(100ms);
            }
        });
    }
    // The latencies measured, sorted.
    std::vector<double> Stop() {
        thread_.request_stop();
        thread_.join();
        std::sort(latencies_.begin(), latencies_.end());
        return latencies_;
    }

  private:
    World& w_;
    EventStream st_;
    std::string phone_;
    std::vector<double> latencies_;
    std::jthread thread_;
};

void BM_Bootstrap(benchmark::State& state) {
    auto& w = world();
    const int chats = static_cast<int>(state.range(0));
    double pongGapMax = 0, otherP50 = 0, otherMax = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string phone = w.newAccount();
        EventStream st(w.service->port(), "/api/connect");
        const std::string device = pair(w, st, phone);
        const auto batches = bootstrapBatches(w, phone, chats);
        OtherAccount other(w);
        other.Start();
        state.ResumeTiming();

        const auto started = Clock::now();
        // The phone sends while the stream is read, so that every pong is seen when it comes.
        std::jthread network([&] {
            for (const auto& conversations : batches)
                w.post("/sandbox/history",
                       {{"device", device}, {"syncType", 0}, {"conversations", conversations}});
        });
        std::size_t counted = 0;
        auto lastPong = started;
        while (counted < batches.size()) {
            auto ev = st.Next(60s);
            if (!ev)
                throw std::runtime_error("the stream stopped: " + st.RawBody());
            if (ev->name == "pong") {
                pongGapMax = std::max(pongGapMax, ms(ev->at - lastPong));
                lastPong = ev->at;
            } else if (ev->name == "allUnReadCount") {
                ++counted;
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());

        state.PauseTiming();
        auto latencies = other.Stop();
        if (!latencies.empty()) {
            otherP50 = latencies[latencies.size() / 2];
            otherMax = latencies.back();
        }
        state.ResumeTiming();
    }
    const double messages = static_cast<double>(chats) * kMessagesPerChat;
    state.counters["messages_per_second"] = benchmark::Counter(
        messages * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["pong_gap_max_ms"] = pongGapMax;
    state.counters["other_p50_ms"] = otherP50;
    state.counters["other_max_ms"] = otherMax;
}
BENCHMARK(BM_Bootstrap)
    ->Arg(500)
    ->Arg(1000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    return benchratio::Main(argc, argv,
                            {{"Bootstrap end to end, 1000 / 500 chats", "BM_Bootstrap/1000",
                              "BM_Bootstrap/500", 2.2, false}});
}

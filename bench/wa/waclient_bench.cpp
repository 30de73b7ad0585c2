// The client library against a network: delivery rate from the network to a client's handler
// (with a handler that takes no time and one that takes 5 ms), round-trip time of a send, resident
// memory of idle connected clients, and resident memory of a client whose handler is stuck while
// a large backlog waits for it (the network in a process of its own, so that the figure is the
// client's alone).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "sandbox/network/network.h"
#include "support/files.h"
#include "support/http.h"
#include "support/sandboxProcess.h"
#include "wa/client.h"
#include "wa/store.h"

namespace {

using namespace std::chrono_literals;

// A control request to the network; its status (0 when no answer came).
int post(const std::string& url, const std::string& body) {
    try {
        return support::RequestUrl("POST", url, body, {}, 60s).Status;
    } catch (const std::runtime_error&) {
        return 0;
    }
}

long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

constexpr const char* kPhone = "8610000000000";

// A paired client of the account, handler added once it is logged in; null when pairing failed.
std::shared_ptr<wa::Client> pairClient(wa::Container& store, const std::string& url,
                                       const std::string& base, wa::EventHandler handler) {
    wa::ClientOptions o;
    o.ServerURL = url;
    auto client = wa::NewClient(store.NewDevice(), wa::NoopLogger(), o);
    std::mutex mu;
    std::condition_variable cv;
    bool connected = false;
    client->AddEventHandler([&](const wa::Event& e) {
        if (std::holds_alternative<wa::events::Connected>(e)) {
            std::lock_guard l(mu);
            connected = true;
            cv.notify_all();
        }
    });
    auto qr = *client->GetQRChannel();
    if (!client->Connect())
        return nullptr;
    auto code = qr->NextFor(5s);
    if (!code)
        return nullptr;
    post(base + "/sandbox/scan", nlohmann::json{{"phone", kPhone}, {"qr", code->Code}}.dump());
    std::unique_lock l(mu);
    cv.wait_for(l, 5s, [&] { return connected; });
    client->RemoveEventHandlers();
    if (handler)
        client->AddEventHandler(std::move(handler));
    return connected ? client : nullptr;
}

// A network, a store and paired clients of one account.
struct World {
    support::TempDir dir{"wa-bench"};  // goes last, after the store's file is closed
    std::unique_ptr<sandbox::InProcessNetwork> net;
    std::shared_ptr<wa::Container> store;
    std::string base;

    World() {
        net = std::move(*sandbox::StartInProcess(0));
        store = *wa::Container::Open(
            "sqlite3", (dir.path() / "s.db").string() + "?_journal_mode=WAL", wa::NoopLogger());
        base = "http://127.0.0.1:" + std::to_string(net->Port());
        post(base + "/sandbox/accounts", nlohmann::json{{"phone", kPhone}}.dump());
    }
    ~World() { net.reset(); }

    std::shared_ptr<wa::Client> pair(wa::EventHandler handler = nullptr) {
        return pairClient(*store, net->URL(), base, std::move(handler));
    }
};

// Holds the handler until it opens.
class Gate {
  public:
    void Wait() {
        std::unique_lock l(mu_);
        cv_.wait_for(l, 120s, [&] { return open_; });
    }
    void Open() {
        {
            std::lock_guard l(mu_);
            open_ = true;
        }
        cv_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Events a second from the network through the client to a handler that takes range(1) ms.
void BM_DeliveryToHandler(benchmark::State& state) {
    World w;
    std::atomic<int64_t> received{0};
    const auto work = std::chrono::milliseconds(state.range(1));
    auto client = w.pair([&](const wa::Event& e) {
        if (std::holds_alternative<wa::events::Message>(e)) {
            if (work.count() > 0)
                std::this_thread::sleep_for(work);
            received.fetch_add(1, std::memory_order_relaxed);
        }
    });
    const int64_t batch = state.range(0);
    int64_t expected = 0;
    for (auto _ : state) {
        post(w.base + "/sandbox/messages",
             nlohmann::json{
                 {"from", "8619999999999"}, {"to", kPhone}, {"text", "load"}, {"repeat", batch}}
                 .dump());
        expected += batch;
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (received.load() < expected && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(100us);
    }
    state.SetItemsProcessed(received.load());
    client->Disconnect();
}
BENCHMARK(BM_DeliveryToHandler)
    ->ArgNames({"events", "handler_ms"})
    ->Args({1000, 0})
    ->Args({200, 5})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SendRoundTrip(benchmark::State& state) {
    World w;
    auto client = w.pair();
    auto to = *wa::ParseJID("8619999999999@s.whatsapp.net");
    const std::string message("\x0a\x05hello", 7);  // a text message record
    for (auto _ : state) {
        auto r = client->SendMessageBytes(to, "", message);
        if (!r)
            state.SkipWithError(r.error().c_str());
    }
    client->Disconnect();
}
BENCHMARK(BM_SendRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Resident memory per idle connected client, measured in one process together with the network
// side of each connection (so the figure is an upper bound for the client alone).
void BM_IdleClientsMemory(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        World w;
        std::vector<std::shared_ptr<wa::Client>> clients;
        const long before = residentKiB();
        for (int i = 0; i < n; ++i) {
            auto c = w.pair();
            if (!c) {
                state.SkipWithError("pairing failed");
                return;
            }
            clients.push_back(std::move(c));
        }
        std::this_thread::sleep_for(500ms);
        const long after = residentKiB();
        state.counters["KiB_per_client"] = static_cast<double>(after - before) / n;
        for (auto& c : clients)
            c->Disconnect();
    }
}
BENCHMARK(BM_IdleClientsMemory)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

// Resident memory of one client whose handler is stuck while range(0) events of about 1 KiB are
// pushed to it: the client reads only as far as its bounded event queue lets it, the rest stays
// with the network (here a process of its own).
void BM_BacklogMemory(benchmark::State& state) {
    const int64_t backlog = state.range(0);
    for (auto _ : state) {
        support::SandboxProcess sandbox(WA_SANDBOX_BIN);
        const std::string base = "http://127.0.0.1:" + std::to_string(sandbox.Port());
        support::TempDir dir{"wa-bench"};
        auto store = *wa::Container::Open(
            "sqlite3", (dir.path() / "s.db").string() + "?_journal_mode=WAL", wa::NoopLogger());
        post(base + "/sandbox/accounts", nlohmann::json{{"phone", kPhone}}.dump());
        Gate gate;
        std::atomic<int64_t> received{0};
        auto client = pairClient(*store, sandbox.NetworkUrl(), base, [&](const wa::Event& e) {
            if (std::holds_alternative<wa::events::Message>(e)) {
                gate.Wait();
                received.fetch_add(1, std::memory_order_relaxed);
            }
        });
        if (!client) {
            state.SkipWithError("pairing failed");
            return;
        }
        const long before = residentKiB();
        post(base + "/sandbox/messages", nlohmann::json{{"from", "8619999999999"},
                                                        {"to", kPhone},
                                                        {"text", std::string(1000, 'x')},
                                                        {"repeat", backlog}}
                                             .dump());
        std::this_thread::sleep_for(3s);  // the client takes in what it may
        const long stuck = residentKiB();
        gate.Open();
        auto deadline = std::chrono::steady_clock::now() + 120s;
        while (received.load() < backlog && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        state.counters["client_MiB"] = static_cast<double>(stuck) / 1024;
        state.counters["growth_MiB"] = static_cast<double>(stuck - before) / 1024;
        state.counters["handled"] = static_cast<double>(received.load());
        client->Disconnect();
    }
}
BENCHMARK(BM_BacklogMemory)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

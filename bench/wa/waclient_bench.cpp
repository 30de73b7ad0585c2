// The client library against an in-process network: delivery rate from the network to a
// client's handler, round-trip time of a send, and resident memory of idle connected clients.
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
        post(base + "/sandbox/accounts", R"({"phone":"8610000000000"})");
    }
    ~World() { net.reset(); }

    std::shared_ptr<wa::Client> pair(wa::EventHandler handler = nullptr) {
        wa::ClientOptions o;
        o.ServerURL = net->URL();
        auto client = wa::NewClient(store->NewDevice(), wa::NoopLogger(), o);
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
        post(base + "/sandbox/scan",
             nlohmann::json{{"phone", "8610000000000"}, {"qr", code->Code}}.dump());
        std::unique_lock l(mu);
        cv.wait_for(l, 5s, [&] { return connected; });
        client->RemoveEventHandlers();
        if (handler)
            client->AddEventHandler(std::move(handler));
        return connected ? client : nullptr;
    }
};

void BM_DeliveryToHandler(benchmark::State& state) {
    World w;
    std::atomic<int64_t> received{0};
    auto client = w.pair([&](const wa::Event& e) {
        if (std::holds_alternative<wa::events::Message>(e))
            received.fetch_add(1, std::memory_order_relaxed);
    });
    const int64_t batch = state.range(0);
    int64_t expected = 0;
    for (auto _ : state) {
        post(w.base + "/sandbox/messages", nlohmann::json{{"from", "8619999999999"},
                                                          {"to", "8610000000000"},
                                                          {"text", "load"},
                                                          {"repeat", batch}}
                                               .dump());
        expected += batch;
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (received.load() < expected && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(100us);
    }
    state.SetItemsProcessed(received.load());
    client->Disconnect();
}
BENCHMARK(BM_DeliveryToHandler)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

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

}  // namespace

BENCHMARK_MAIN();

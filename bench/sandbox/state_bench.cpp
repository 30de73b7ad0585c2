// The network with a state folder: how long one control call that changes the world takes when
// the world holds that many MB of uploaded media or of chat history.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "sandbox/network/network.h"
#include "support/files.h"
#include "support/http.h"

namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kJson = {"Content-Type: application/json"};

// A network on a fresh state folder.
struct KeptWorld {
    KeptWorld() {
        sandbox::NetworkOptions options;
        options.StateDir = folder.str();
        auto started = sandbox::StartInProcess(0, options);
        if (!started)
            throw std::runtime_error(started.error());
        net = std::move(*started);
    }

    void Post(const std::string& target, const std::string& body,
              const std::vector<std::string>& headers) {
        auto reply = support::Request(net->Port(), "POST", target, body, headers, 60s);
        if (reply.Status != 200)
            throw std::runtime_error(target + ": " + reply.Body);
    }

    // mb MB of uploads, 4 MB each.
    void Upload(int mb) {
        const std::string file(4 << 20, 'm');
        for (int done = 0; done < mb; done += 4)
            Post("/media/upload?kind=document", file, {});
    }

    // mb MB of chat history kept for the bootstrap of new devices: chats of 50 messages of 8 kB.
    void History(int mb) {
        Post("/sandbox/accounts", R"({"phone":"8613800000000"})", kJson);
        const std::string text(8000, 'h');
        for (int chat = 0; chat < mb * 1000 / 400; ++chat) {
            Post("/sandbox/messages",
                 R"({"from":")" + std::to_string(8613700000000 + chat) +
                     R"(","to":"8613800000000","repeat":50,"text":")" + text + R"("})",
                 kJson);
        }
    }

    support::TempDir folder{"bench-sandbox-state"};
    std::unique_ptr<sandbox::InProcessNetwork> net;
};

// A control call that changes the world (a new account) in a world of range(0) MB of uploads
// (range(1) 0) or of chat history (range(1) 1).
void BM_ControlCallWithKeptWorld(benchmark::State& state) {
    KeptWorld world;
    if (state.range(1) == 0)
        world.Upload(static_cast<int>(state.range(0)));
    else
        world.History(static_cast<int>(state.range(0)));
    int n = 0;
    for (auto _ : state) {
        const std::string body =
            R"({"phone":"86138000)" + std::to_string(10000 + n++ % 10000) + R"(","pushName":"x"})";
        auto reply =
            support::Request(world.net->Port(), "POST", "/sandbox/accounts", body, kJson, 60s);
        if (reply.Status != 200)
            state.SkipWithError(("control call: " + reply.Body).c_str());
    }
}
BENCHMARK(BM_ControlCallWithKeptWorld)
    ->ArgNames({"worldMB", "history"})
    ->Args({0, 0})
    ->Args({100, 0})
    ->Args({100, 1})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);

}  // namespace

BENCHMARK_MAIN();

// Sending through POST /api/send as the front end does, with the service and the sandbox network
// as separate processes and the account's event stream read all along:
//   - a text: requests per second and the median and 99th percentile of the time to the answer,
//     with 1 and with 8 senders at once on one account (200 requests a round);
//   - an image of 1 MB and a video of 50 MB from a local file: the time to the answer, which
//     covers the copy, the upload to the network and the send.
// SEND_BENCH_LEGACY=1 runs the earlier build.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/http.h"
#include "support/sandboxProcess.h"
#include "support/service.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using support::EventStream;
using json = nlohmann::json;

const std::string kPhone = "8613800000051";
const std::string kBobJid = "8613900000052@s.whatsapp.net";

EventStream::Event next(EventStream& st) {
    return st.NextOrThrow(20s);
}

void until(EventStream& st, const std::string& name) {
    st.Until(name, 20s);
}

struct World {
    support::SandboxProcess sandbox{WA_SANDBOX_BIN};
    std::unique_ptr<support::ServiceProcess> service;
    std::unique_ptr<EventStream> stream;
    std::string device;
    support::TempDir files{"send-bench"};
    // Reads the stream while the requests run, so that its events never hold up a send.
    std::jthread reader;

    World() {
        service = std::make_unique<support::ServiceProcess>(support::ServiceProcess::Options{
            .program = std::getenv("SEND_BENCH_LEGACY") ? support::LegacyProgramBeside(KESTRUNE_BIN)
                                                        : std::string(KESTRUNE_BIN),
            .env = {"KESTRUNE_WA_SERVER=" + sandbox.NetworkUrl()}});
        sandbox.Request("POST", "/sandbox/accounts", json{{"phone", kPhone}}.dump());
        stream = std::make_unique<EventStream>(service->port(), "/api/connect");
        auto qr = next(*stream);
        auto scanned = sandbox.Request("POST", "/sandbox/scan",
                                       json{{"phone", kPhone}, {"qr", qr.data}}.dump());
        device = json::parse(scanned.Body).value("deviceJid", "");
        until(*stream, "loginSuccess");
        until(*stream, "allUnReadCount");
        reader = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested() && !stream->Ended())
                stream->Next(200ms);
        });
    }

    // One send; the time to its answer.
    Clock::duration send(int type, const std::string& text, const std::string& fileUrl = "") {
        const json body = {{"Jid", device},
                           {"To_jid", kBobJid},
                           {"Type", type},
                           {"Text", text},
                           {"File_url", fileUrl}};
        const auto started = Clock::now();
        auto r = support::Request(service->port(), "POST", "/api/send", body.dump(), {}, 120s);
        const auto took = Clock::now() - started;
        if (r.Status != 200 || json::parse(r.Body).value("code", "") != "001")
            throw std::runtime_error("the send failed: " + std::to_string(r.Status) + " " + r.Body);
        return took;
    }

    std::string file(const std::string& name, std::size_t size) {
        const auto path = files.path() / name;
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>((i * 131) >> 3);
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }
};

World& world() {
    static World w;
    return w;
}

double millis(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

constexpr int kRequestsPerRound = 200;

void BM_SendText(benchmark::State& state) {
    auto& w = world();
    const int senders = static_cast<int>(state.range(0));
    w.send(1, "warm-up");
    std::vector<double> took;
    std::mutex tookMu;
    double requests = 0;
    double seconds = 0;
    for (auto _ : state) {
        std::atomic<int> left{kRequestsPerRound};
        const auto started = Clock::now();
        {
            std::vector<std::jthread> threads;
            for (int s = 0; s < senders; ++s) {
                threads.emplace_back([&] {
                    while (left.fetch_sub(1) > 0) {
                        const double ms = millis(w.send(1, "hi"));
                        std::lock_guard lock(tookMu);
                        took.push_back(ms);
                    }
                });
            }
        }
        const auto round = Clock::now() - started;
        requests += kRequestsPerRound;
        seconds += std::chrono::duration<double>(round).count();
        state.SetIterationTime(std::chrono::duration<double>(round).count());
    }
    std::sort(took.begin(), took.end());
    state.counters["requests_per_s"] = requests / seconds;
    state.counters["median_ms"] = took[took.size() / 2];
    state.counters["p99_ms"] = took[(took.size() * 99) / 100];
}
BENCHMARK(BM_SendText)
    ->ArgName("senders")
    ->Arg(1)
    ->Arg(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// Arguments: the kind (3 image, 4 video) and the size in MB.
void BM_SendMedia(benchmark::State& state) {
    auto& w = world();
    const int type = static_cast<int>(state.range(0));
    const std::size_t size = static_cast<std::size_t>(state.range(1)) * 1000 * 1000;
    const std::string path = w.file(type == 3 ? "photo.jpg" : "clip.mp4", size);
    std::vector<double> took;
    for (auto _ : state) {
        const auto d = w.send(type, "caption", path);
        took.push_back(millis(d));
        state.SetIterationTime(std::chrono::duration<double>(d).count());
    }
    std::sort(took.begin(), took.end());
    state.counters["median_ms"] = took[took.size() / 2];
}
BENCHMARK(BM_SendMedia)
    ->ArgNames({"type", "MB"})
    ->Args({3, 1})
    ->Args({4, 50})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

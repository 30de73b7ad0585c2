// The plain server: requests per second on one kept-alive connection, and how fast a probe is
// answered while the connections are held at the bound: 1,024 idle ones, as a flood leaves them,
// or 1,024 in a request.
#include <benchmark/benchmark.h>

#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "httpServer/server.h"
#include "support/http.h"

namespace {

// /hold keeps its connection in a request until held is set.
std::unique_ptr<httpServer::Server> startServer(std::size_t maxConnections,
                                                std::shared_future<void> held = {}) {
    httpServer::RaiseDescriptorLimit();
    httpServer::Server::Options options;
    options.MaxConnections = maxConnections;
    auto server = std::make_unique<httpServer::Server>(options);
    server->GET("/probe", [](httpServer::Context& ctx) { ctx.String(200, "ok"); });
    server->GET("/hold", [held](httpServer::Context& ctx) {
        ctx.WriteChunk("held\n");
        held.wait_for(std::chrono::minutes(5));
    });
    if (!server->Start())
        return nullptr;
    return server;
}

void BM_KeptAliveRequests(benchmark::State& state) {
    auto server = startServer(1024);
    if (!server) {
        state.SkipWithError("cannot start the server");
        return;
    }
    support::Connection conn(server->Port());
    for (auto _ : state) {
        conn.Send("GET /probe HTTP/1.1\r\nHost: localhost\r\n\r\n");
        if (!conn.ReadResponse()) {
            state.SkipWithError("no answer");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    server->Stop();
}
BENCHMARK(BM_KeptAliveRequests)->UseRealTime();

// state.range(0): connections held open; state.range(1): 0 when they have sent nothing, 1 when
// each is in a request. The bound is 1,024: 1,023 leave the probe one place; 1,024 idle ones make
// each probe close the one that waited longest (a new one takes its place between probes, so the
// server stays at the bound); 1,024 in a request leave the probe to be refused with 503.
void BM_ProbeWithConnectionsHeld(benchmark::State& state) {
    const bool inRequests = state.range(1) != 0;
    std::promise<void> release;
    auto server = startServer(1024, release.get_future().share());
    if (!server) {
        state.SkipWithError("cannot start the server");
        return;
    }
    const auto hold = [&] {
        support::Connection conn(server->Port());
        if (inRequests) {
            conn.Send("GET /hold HTTP/1.1\r\nHost: localhost\r\n\r\n");
            conn.ReadUntil("held\n");
        }
        return conn;
    };
    std::deque<support::Connection> held;
    for (int64_t i = 0; i < state.range(0); ++i)
        held.push_back(hold());
    int status = 0;
    for (auto _ : state) {
        status = support::Exchange(server->Port(),
                                   "GET /probe HTTP/1.1\r\nHost: localhost\r\n"
                                   "Connection: close\r\n\r\n")
                     .Status;
        if (status == 200 && !inRequests && held.size() == 1024) {
            state.PauseTiming();
            held.pop_front();
            held.push_back(hold());
            state.ResumeTiming();
        }
    }
    state.counters["status"] = status;
    release.set_value();
    held.clear();
    server->Stop();
}
BENCHMARK(BM_ProbeWithConnectionsHeld)
    ->Args({1023, 0})
    ->Args({1024, 0})
    ->Args({1024, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

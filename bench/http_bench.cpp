// The plain server: requests per second on one kept-alive connection, and how fast a probe is
// answered while the connections are held at the bound (1,024 idle ones, as a flood leaves them).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "httpServer/server.h"
#include "support/http.h"

namespace {

std::unique_ptr<httpServer::Server> startServer(std::size_t maxConnections) {
    httpServer::RaiseDescriptorLimit();
    httpServer::Server::Options options;
    options.MaxConnections = maxConnections;
    auto server = std::make_unique<httpServer::Server>(options);
    server->GET("/probe", [](httpServer::Context& ctx) { ctx.String(200, "ok"); });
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

// state.range(0): idle connections held open; the bound is 1,024, so 1,024 leaves the probe to be
// refused with 503 and 1,023 leaves it one place.
void BM_ProbeWithConnectionsHeld(benchmark::State& state) {
    auto server = startServer(1024);
    if (!server) {
        state.SkipWithError("cannot start the server");
        return;
    }
    std::vector<support::Connection> held;
    for (int64_t i = 0; i < state.range(0); ++i)
        held.emplace_back(server->Port());
    int status = 0;
    for (auto _ : state) {
        status = support::Exchange(server->Port(),
                                   "GET /probe HTTP/1.1\r\nHost: localhost\r\n"
                                   "Connection: close\r\n\r\n")
                     .Status;
    }
    state.counters["status"] = status;
    held.clear();
    server->Stop();
}
BENCHMARK(BM_ProbeWithConnectionsHeld)
    ->Arg(1023)
    ->Arg(1024)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// Events per second from sessions' queues through their event streams to reading sockets, for one
// stream and for many at once. "queue" puts events straight into the stream's queue; "sender" goes
// through the session's sender, which also writes every event's log line (to a log file in a
// temporary home and to standard error, sent to /dev/null here).
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvane/corvane.h"
#include "ilog/ilog.h"
#include "whatsweb/handlers.h"
#include "whatsweb/server.h"

#include "support/files.h"
#include "support/http.h"

namespace {

using namespace std::chrono_literals;

struct Streams {
    std::unique_ptr<whatsweb::Server> server;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::shared_ptr<corvane::Corvane>> sessions;

    Streams() {
        server = std::make_unique<whatsweb::Server>(whatsweb::Server::Options{"127.0.0.1", 0});
        server->GET("/api/connect",
                    whatsweb::ConnectHandler([this](const std::shared_ptr<corvane::Corvane>& s,
                                                    const std::string&, const std::string&) {
                        std::lock_guard lock(mu);
                        sessions.push_back(s);
                        cv.notify_all();
                    }));
        if (!server->Start())
            std::abort();
    }
    ~Streams() { server->Stop(); }

    // Opens n streams and waits until their sessions exist.
    std::vector<support::Connection> open(int n) {
        std::vector<support::Connection> conns;
        for (int i = 0; i < n; ++i) {
            conns.emplace_back(server->Port());
            conns.back().Send("GET /api/connect HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        }
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return sessions.size() >= static_cast<std::size_t>(n); });
        return conns;
    }

    void closeAll(std::vector<support::Connection>& conns) {
        conns.clear();
        std::lock_guard lock(mu);
        sessions.clear();
    }
};

// Reads until `want` events named "message" have arrived.
void readEvents(support::Connection& conn, int want) {
    static const std::string marker = "event:message\n";
    int seen = 0;
    while (seen < want) {
        if (!conn.ReadMore(60s))
            std::abort();
        const std::string& carry = conn.Received();
        std::size_t pos = 0;
        while ((pos = carry.find(marker, pos)) != std::string::npos) {
            ++seen;
            pos += marker.size();
        }
        conn.Consume(carry.size() > marker.size() ? carry.size() - marker.size() + 1 : 0);
    }
}

void run(benchmark::State& state, bool throughSender) {
    static Streams streams;
    const int n = static_cast<int>(state.range(0));
    const int perStream = static_cast<int>(state.range(1));
    auto conns = streams.open(n);
    const std::string data = R"({"chatJid":"8613800000000@s.whatsapp.net","text":"hello there"})";
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int i = 0; i < n; ++i) {
            auto session = streams.sessions[i];
            threads.emplace_back([session, perStream, &data, throughSender] {
                auto* sender = dynamic_cast<imessage::MessageSender*>(session->MessageSender.get());
                for (int k = 0; k < perStream; ++k) {
                    if (throughSender)
                        sender->SendNewMessage(data);
                    else
                        sender->ChanStream->Push({"message", data});
                }
            });
            threads.emplace_back([&conn = conns[i], perStream] { readEvents(conn, perStream); });
        }
        for (auto& t : threads)
            t.join();
    }
    state.SetItemsProcessed(state.iterations() * n * perStream);
    streams.closeAll(conns);
    std::this_thread::sleep_for(500ms);  // let the sessions end before the next run
}

void BM_Queue(benchmark::State& state) {
    run(state, false);
}
void BM_Sender(benchmark::State& state) {
    run(state, true);
}

BENCHMARK(BM_Queue)
    ->Args({1, 50000})
    ->Args({100, 2000})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sender)
    ->Args({1, 50000})
    ->Args({100, 2000})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    support::TempDir home("kestrune-bench");
    ilog::InitLogger(home.str());
    if (!std::freopen("/dev/null", "w", stderr))
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

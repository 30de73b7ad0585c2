// Events per second from sessions' queues through their event streams to reading sockets, for one
// stream and for many at once. "queue" puts events straight into the stream's queue; "sender" goes
// through the session's sender, which also writes every event's log line (to a log file in a
// temporary home and to standard error, sent to /dev/null here).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvane/corvane.h"
#include "ilog/ilog.h"
#include "whatsweb/handlers.h"
#include "whatsweb/server.h"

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
    std::vector<int> open(int n) {
        std::vector<int> fds;
        for (int i = 0; i < n; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(server->Port());
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
                std::abort();
            const char req[] = "GET /api/connect HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            if (send(fd, req, sizeof req - 1, 0) < 0)
                std::abort();
            fds.push_back(fd);
        }
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return sessions.size() >= static_cast<std::size_t>(n); });
        return fds;
    }

    void closeAll(std::vector<int>& fds) {
        for (int fd : fds)
            close(fd);
        fds.clear();
        std::lock_guard lock(mu);
        sessions.clear();
    }
};

// Reads until `want` events named "message" have arrived.
void readEvents(int fd, int want) {
    static const std::string marker = "event:message\n";
    std::string carry;
    int seen = 0;
    char buf[65536];
    while (seen < want) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            std::abort();
        carry.append(buf, static_cast<std::size_t>(n));
        std::size_t pos = 0;
        while ((pos = carry.find(marker, pos)) != std::string::npos) {
            ++seen;
            pos += marker.size();
        }
        carry.erase(0, carry.size() > marker.size() ? carry.size() - marker.size() + 1 : 0);
    }
}

void run(benchmark::State& state, bool throughSender) {
    static Streams streams;
    const int n = static_cast<int>(state.range(0));
    const int perStream = static_cast<int>(state.range(1));
    auto fds = streams.open(n);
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
            threads.emplace_back([fd = fds[i], perStream] { readEvents(fd, perStream); });
        }
        for (auto& t : threads)
            t.join();
    }
    state.SetItemsProcessed(state.iterations() * n * perStream);
    streams.closeAll(fds);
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
    auto home =
        std::filesystem::temp_directory_path() / ("kestrune-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(home);
    ilog::InitLogger(home.string());
    if (!std::freopen("/dev/null", "w", stderr))
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(home);
    return 0;
}

// Cost of one log entry on both outputs (standard error, sent to /dev/null here, and the daily
// file in a temporary home): a typical entry of an incoming text, the entry that lists the 50
// logged-in accounts on every text, and the request log's entry of five fields, from one thread
// and from eight at once (the time an entry takes as the eight threads see it, queueing included).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "ilog/ilog.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Home {
    support::TempDir temp{"log-bench"};

    Home() { ilog::InitLogger(temp.str()); }

    // The day's file is emptied before each benchmark, so that a run does not fill the disk.
    void emptyFiles() const {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(ilog::LogFolder(temp.str()), ec)) {
            if (entry.is_regular_file(ec))
                fs::resize_file(entry.path(), 0, ec);
        }
    }
};

Home& home() {
    static Home h;
    return h;
}

std::vector<std::string> fiftyJids() {
    std::vector<std::string> ids;
    for (int i = 0; i < 50; ++i)
        ids.push_back("86138" + std::to_string(10000000 + i * 7919) + "@s.whatsapp.net");
    return ids;
}

void prepare(const benchmark::State& state) {
    if (state.thread_index() == 0)
        home().emptyFiles();
}

// "接收到了消息" with the chat and the message id, as an incoming text logs several times.
void BM_Log_typical(benchmark::State& state) {
    prepare(state);
    const std::string chat = "8613812345678@s.whatsapp.net";
    const std::string id = "3EB0C767D71D9A3B5F2A";
    for (auto _ : state)
        ilog::Log("接收到了消息，聊天为%s，消息id为%s，第%d条", chat, id, 42);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Log_typical)->Threads(1)->Threads(8)->UseRealTime();

// "当前登录的所有wa账号为%s" with 50 accounts (about 1.3 KB), logged on every incoming text.
void BM_Log_jids50(benchmark::State& state) {
    prepare(state);
    const auto ids = fiftyJids();
    for (auto _ : state)
        ilog::Log("当前登录的所有wa账号为%s", ids);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Log_jids50)->Threads(1)->Threads(8)->UseRealTime();

// The request log's entry: an empty message and five fields.
void BM_Write_request(benchmark::State& state) {
    prepare(state);
    for (auto _ : state) {
        ilog::Write(ilog::Level::Info, "",
                    {ilog::Field{"status_code", ilog::Value::Int(200)},
                     ilog::Field{"latency_time", ilog::Value::Duration(1234567ns)},
                     ilog::Field{"client_ip", ilog::Value::Text("127.0.0.1")},
                     ilog::Field{"req_method", ilog::Value::Text("POST")},
                     ilog::Field{"req_uri", ilog::Value::Text("/api/sendMessage?jid=1")}});
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Write_request)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    home();
    // The entries' standard error goes to /dev/null; the table is on standard output.
    std::fflush(stderr);
    const int savedStderr = ::dup(STDERR_FILENO);
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (savedStderr < 0 || devNull < 0 || ::dup2(devNull, STDERR_FILENO) < 0)
        return 1;
    ::close(devNull);
    benchmark::RunSpecifiedBenchmarks();
    std::fflush(stderr);
    ::dup2(savedStderr, STDERR_FILENO);
    ::close(savedStderr);
    benchmark::Shutdown();
    return 0;
}

// The sync jobs against a real store and the sandbox's fake backend and object store (a process
// of its own, over HTTPS):
//
//   QueueRead/backlog      QueryUnServer with 100,000 waiting and 10,000 failed tasks queued
//   QueueRead/failedOnly   the same with only the 10,000 failed tasks left
//   Pass/backlog           one whole pass of the message job over that backlog: the queue read,
//                          the upsert to the backend and the task's deletion
//   Pass/empty             a pass with an empty queue: the one queue read
//   Delivery/emptyQueue    from a message's arrival in the queue to its record at the backend,
//                          with the job running at the service's pace (a pass every 5 seconds)
//
// CPU time is the calling thread's; the queries counter is the statements a pass issues.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "iglobal/settings.h"
#include "ilog/ilog.h"
#include "isqlLite/sqlLiteUtil.h"
#include "isqlLite/whatsTaskQuene.h"
#include "job/syncJob.h"
#include "support/files.h"
#include "support/sandboxProcess.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "sync_bench: %s\n", what.c_str());
    std::abort();
}

support::SandboxProcess& sandbox() {
    static support::SandboxProcess process(WA_SANDBOX_BIN);
    return process;
}

// A store in a home of its own, aimed at the sandbox, holding the given tasks.
struct Store {
    support::TempDir home{"sync-bench"};
    std::unique_ptr<isqlLite::Db> db;

    Store(int waiting, int failed) {
        fs::create_directories(home.path() / "brevant");
        ilog::InitLogger(home.path().string());
        auto opened = isqlLite::Open(isqlLite::ConnectionString(home.path().string()));
        if (!opened)
            fail(opened.error());
        db = std::move(*opened);
        isqlLite::localDb = db.get();
        isqlLite::createTable();
        isqlLite::CreateIndex();
        iglobal::Settings settings;
        settings.BackendUrl = sandbox().BackendUrl();
        settings.CaFile = sandbox().CaFile();
        iglobal::SetCurrentSettings(settings);
        fill(failed, 2);
        fill(waiting, 0);
    }
    ~Store() {
        isqlLite::localDb = nullptr;
        iglobal::SetCurrentSettings({});
    }

    // count tasks of one status, inserted in one transaction.
    void fill(int count, int status) {
        exec("BEGIN IMMEDIATE");
        for (int i = 0; i < count; ++i) {
            auto done = db->Exec(
                "insert into whats_task_quene(task_code,task_type,status,created_time)"
                "values(?,'newMessage',?,datetime('now','localtime'))",
                {isqlLite::Param(message("M" + std::to_string(status) + "-" + std::to_string(i))),
                 isqlLite::Param(static_cast<int64_t>(status))});
            if (!done)
                fail(done.error());
        }
        exec("COMMIT");
    }
    void exec(const std::string& sql) {
        if (auto done = db->Exec(sql, {}); !done)
            fail(done.error());
    }
    static std::string message(const std::string& id) {
        itypes::WhatsMessage m;
        m.MsgId = id;
        m.ChatJid = "8613900000001@s.whatsapp.net";
        m.SenderJid = m.ChatJid;
        m.MyJid = "8613800000001@s.whatsapp.net";
        m.Msg = "{\"conversation\":\"a text of some ordinary length, say forty characters\"}";
        m.MsgType = "text";
        m.Status = 3;
        return iutils::ToJson(isqlLite::CoverMessageToMap(m));
    }
};

void BM_QueueRead(benchmark::State& state) {
    Store store(static_cast<int>(state.range(0)), 10000);
    for (auto _ : state) {
        auto drained = isqlLite::QueryUnServer();
        if (!drained || drained->Ids.size() != 1)
            fail("no task");
        benchmark::DoNotOptimize(drained);
    }
}
BENCHMARK(BM_QueueRead)->Arg(100000)->ArgName("waiting")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueueRead)->Arg(0)->ArgName("waiting")->Unit(benchmark::kMicrosecond);

void BM_Pass(benchmark::State& state) {
    const int waiting = static_cast<int>(state.range(0));
    Store store(waiting, waiting == 0 ? 0 : 10000);
    sandbox().Reset();
    for (auto _ : state)
        job::SyncDataPass();
    // A text task costs the queue read and the deletion; an empty queue the read only.
    state.counters["queries"] = waiting == 0 ? 1 : 2;
}
BENCHMARK(BM_Pass)->Arg(100000)->ArgName("waiting")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pass)->Arg(0)->ArgName("waiting")->Unit(benchmark::kMillisecond);

// The time from a message's arrival to its record at the backend, the job at its own pace.
void BM_Delivery(benchmark::State& state) {
    Store store(0, 0);
    sandbox().Reset();
    std::atomic<bool> stop{false};
    job::Pace pace = job::ServicePace();
    const auto sleep = pace.Wait;
    pace.Wait = [&](milliseconds pause) {
        for (auto left = pause; left > 0ms && !stop; left -= 50ms)
            std::this_thread::sleep_for(std::min(left, milliseconds(50)));
        return !stop.load();
    };
    std::thread runner([&] { job::SyncDataToServer(pace); });
    std::mt19937 random(7);
    int n = 0;
    for (auto _ : state) {
        // Arrivals fall anywhere within the pause.
        std::this_thread::sleep_for(milliseconds(random() % 5000));
        const std::string id = "D" + std::to_string(n++);
        const auto arrived = steady_clock::now();
        isqlLite::doSave(Store::message(id), "newMessage");
        for (;;) {
            if (sandbox().Requests("/whatsapp/whatsChatMessage/upsert").find(id) !=
                std::string::npos)
                break;
            std::this_thread::sleep_for(5ms);
        }
        state.SetIterationTime(duration<double>(steady_clock::now() - arrived).count());
    }
    stop = true;
    runner.join();
}
BENCHMARK(BM_Delivery)
    ->Name("Delivery/emptyQueue")
    ->UseManualTime()
    ->Iterations(12)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Cost of what GET /api/status and GET /metrics read on every request: the task queue's figures
// through its index, with an empty queue and with the backlog a backend that is down for a day
// leaves (100,000 message tasks of about 1 KiB), against the same count without the index; the
// counters written as text; the database's file sizes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "ilog/ilog.h"
#include "isqlLite/sqlLiteUtil.h"
#include "isqlLite/whatsTaskQuene.h"
#include "iutils/metrics.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;

// One database in a temporary home for the whole program, with `tasks` waiting message tasks.
struct Store {
    support::TempDir tempHome{"status-bench"};
    fs::path home = tempHome.path();
    std::unique_ptr<isqlLite::Db> db;
    int64_t tasks = -1;

    Store() {
        fs::create_directories(home / "brevant");
        ilog::InitLogger(home.string());
        isqlLite::InitSqlLite(home.string());
    }

    void fill(int64_t count) {
        if (tasks == count)
            return;
        (void)isqlLite::localDb->Exec("delete from whats_task_quene", {});
        tasks = count;
        if (count == 0)
            return;
        (void)isqlLite::localDb->Exec(
            "with recursive n(i) as (select 1 union all select i+1 from n where i<?) "
            "insert into whats_task_quene(task_code,task_type,status,created_time) "
            "select printf('{\"msg\":\"%.1000c\"}','x'),'newMessage',case when i%10=0 then 2 "
            "else 0 end,datetime('now','localtime') from n",
            {count});
    }
};

Store& store() {
    static Store s;
    return s;
}

void BM_QueueFigures(benchmark::State& state) {
    store().fill(state.range(0));
    for (auto _ : state) {
        auto figures = isqlLite::QueryQueueFigures();
        if (!figures || figures->at(0).Waiting + figures->at(0).Failed != state.range(0))
            state.SkipWithError("wrong figures");
        benchmark::DoNotOptimize(figures);
    }
}
BENCHMARK(BM_QueueFigures)->Arg(0)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The same statement where the planner may not take the index: what the status would cost
// without it.
void BM_QueueFigures_withoutIndex(benchmark::State& state) {
    store().fill(state.range(0));
    const std::string sql =
        "select task_type,status,count(*),min(created_time) from whats_task_quene not indexed "
        "where task_type in (?,?) and status in (0,2) group by task_type,status";
    for (auto _ : state) {
        int64_t rows = 0;
        (void)isqlLite::localDb->Query(sql,
                                       {std::string("newMessage"), std::string("accountProfile")},
                                       [&](const isqlLite::Row&) {
                                           ++rows;
                                           return std::expected<void, isqlLite::Error>{};
                                       });
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_QueueFigures_withoutIndex)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_CountersText(benchmark::State& state) {
    for (auto _ : state) {
        std::string text;
        iutils::ServiceMetrics().WriteText(text);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_CountersText)->Unit(benchmark::kMicrosecond);

void BM_DatabaseFileSizes(benchmark::State& state) {
    store();
    for (auto _ : state)
        benchmark::DoNotOptimize(isqlLite::DatabaseFileSizes());
}
BENCHMARK(BM_DatabaseFileSizes)->Unit(benchmark::kMicrosecond);

// One count on the hot path of every event: the relaxed addition the handlers make.
void BM_CountAnEvent(benchmark::State& state) {
    for (auto _ : state)
        iutils::ServiceMetrics().EventHandled(8);
}
BENCHMARK(BM_CountAnEvent)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

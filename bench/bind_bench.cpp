// Binding a request body into its record: a small body as the front end sends it, and a hostile
// one of about 1 MB with 100,000 members, which must cost time in proportion to its size.
#include <benchmark/benchmark.h>

#include <string>

#include "itypes/params.h"

namespace {

void BM_BindSmallBody(benchmark::State& state) {
    const std::string body =
        R"({"Jid":"8613800000000@s.whatsapp.net","ChatJid":"8613900000000@s.whatsapp.net","Num":20})";
    for (auto _ : state)
        benchmark::DoNotOptimize(itypes::Bind<itypes::MessageListParam>(body));
}
BENCHMARK(BM_BindSmallBody);

void BM_BindManyMembers(benchmark::State& state) {
    std::string body = "{";
    for (int64_t i = 0; i < state.range(0); ++i)
        body += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    body += R"("Jid":"8613800000000@s.whatsapp.net"})";
    for (auto _ : state)
        benchmark::DoNotOptimize(itypes::Bind<itypes::MessageListParam>(body));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
    state.counters["body_MB"] = static_cast<double>(body.size()) / 1e6;
}
BENCHMARK(BM_BindManyMembers)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

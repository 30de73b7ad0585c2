// Figures that compare benchmarks of one run: the console table as usual, then each ratio of two
// benchmarks' real times per iteration (the median of the repetitions when there are some), with
// its goal, and beside it the ratio of their processor times (the benchmark threads' own), which
// holds up better on a machine that others share. Benchmarks are named "function/args", e.g.
// "BM_HistoryBootstrap_handler/500".
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace benchratio {

struct Ratio {
    std::string label;
    std::string numerator;
    std::string denominator;
    double goal = 0;  // the largest ratio that meets the goal; 0 for none
    // false where the work is done by another process, whose time the benchmark cannot see
    bool processorTime = true;
};

class Reporter final : public benchmark::ConsoleReporter {
  public:
    explicit Reporter(std::vector<Ratio> ratios) : ratios_(std::move(ratios)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            record(run);
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n");
        for (const auto& ratio : ratios_)
            print(ratio);
        std::fflush(stdout);
    }

  private:
    struct Time {
        double seconds = 0;
        double cpuSeconds = 0;
        bool median = false;
    };

    static std::string key(const Run& run) {
        return run.run_name.args.empty() ? run.run_name.function_name
                                         : run.run_name.function_name + "/" + run.run_name.args;
    }

    void record(const Run& run) {
        if (run.error_occurred)
            return;
        const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
        if (run.run_type == Run::RT_Aggregate && !median)
            return;
        auto& time = times_[key(run)];
        if (time.median && !median)
            return;
        const double unit = benchmark::GetTimeUnitMultiplier(run.time_unit);
        time = {run.GetAdjustedRealTime() / unit, run.GetAdjustedCPUTime() / unit, median};
    }

    void print(const Ratio& ratio) const {
        const auto top = times_.find(ratio.numerator);
        const auto bottom = times_.find(ratio.denominator);
        if (top == times_.end() || bottom == times_.end() || bottom->second.seconds <= 0) {
            std::printf("%-48s not measured in this run\n", ratio.label.c_str());
            return;
        }
        const double value = top->second.seconds / bottom->second.seconds;
        std::printf("%-48s %6.2f", ratio.label.c_str(), value);
        if (ratio.processorTime && bottom->second.cpuSeconds > 0)
            std::printf("  (processor time %5.2f)",
                        top->second.cpuSeconds / bottom->second.cpuSeconds);
        if (ratio.goal > 0)
            std::printf("  goal <= %.2f: %s", ratio.goal, value <= ratio.goal ? "met" : "missed");
        std::printf("\n");
    }

    std::vector<Ratio> ratios_;
    std::map<std::string, Time> times_;
};

// Runs the benchmarks selected on the command line and prints the ratios after them.
inline int Main(int argc, char** argv, std::vector<Ratio> ratios) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    Reporter reporter(std::move(ratios));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace benchratio

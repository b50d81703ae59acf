// A console reporter that remembers each benchmark's time per iteration, so that
// a benchmark can print its ratio against its yardstick at the end of the run.
// With --benchmark_repetitions the median stands for the benchmark: on a shared
// machine a single repetition swings too much to stand for the run.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Aggregate) {
                if (r.aggregate_name == "median") medians[r.run_name.str()] = r.GetAdjustedRealTime();
            } else {
                times[r.run_name.str()] = r.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Time per iteration of the named benchmark (its median when repeated); 0 when
    // it did not run.
    double time_of(const std::string& name) const {
        if (auto m = medians.find(name); m != medians.end()) return m->second;
        auto t = times.find(name);
        return t == times.end() ? 0 : t->second;
    }

private:
    std::map<std::string, double> times, medians;
};

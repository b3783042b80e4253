// The Google Benchmark reporter of the bench programs that compare read rates: prints as the
// console reporter does and keeps each benchmark's bytes per second for the comparison after.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

class RateRecorder : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rate;  // bytes per second by benchmark name
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rate[run.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

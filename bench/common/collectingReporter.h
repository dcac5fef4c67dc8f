#pragma once
// A console reporter that also keeps each benchmark's counters, so that a program can print
// its comparisons after the table; with repetitions the medians count.

#include <benchmark/benchmark.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace velmo::bench {

class CollectingReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      const std::string name = run.run_name.str();
      if (!median && medians_.count(name) != 0) continue;
      if (median) medians_.insert(name);
      for (const auto& [counter, value] : run.counters) figures[name][counter] = value.value;
    }
  }
  std::map<std::string, std::map<std::string, double>> figures;  // benchmark, counter

private:
  std::set<std::string> medians_;
};

}  // namespace velmo::bench

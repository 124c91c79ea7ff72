// A console reporter that keeps what each benchmark measured, so that a
// benchmark program can print ratios between its benchmarks once they ran.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace qovi::bench {

// Keeps the time per iteration of every run (the median, when repeated) and
// its counters.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      std::string name = r.run_name.str();
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name != "median") continue;
        median_.insert(name);
      } else if (median_.count(name) != 0) {
        continue;
      }
      times_[name] = r.GetAdjustedRealTime();
      for (const auto& [k, v] : r.counters) counters_[name + ":" + k] = v.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double Time(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }
  double Counter(const std::string& name, const std::string& counter) const {
    auto it = counters_.find(name + ":" + counter);
    return it == counters_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, double> counters_;
  std::set<std::string> median_;
};

}  // namespace qovi::bench

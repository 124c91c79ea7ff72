// Security events: ParseLine of recorded eslogger lines (an exec carrying
// its environment, about 5.5 KiB, and an authentication, about 4.5 KiB), in
// lines and bytes per second, and what that makes of a poll that finds the
// buffer full (50,000 lines).
#include <benchmark/benchmark.h>

#include "bench/recording_reporter.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/base/strings.h"
#include "internal/macevents/collector.h"
#include "internal/macevents/parse.h"

namespace {

using qovi::bench::RecordingReporter;

std::string Sample(const std::string& name) {
  std::ifstream in(std::string(QOVI_ESF_SAMPLES) + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return std::string(qovi::base::TrimSpace(s.str()));
}

void Parse(benchmark::State& state, const std::string& name) {
  const std::string line = Sample(name);
  if (line.empty()) {
    state.SkipWithError(("no sample " + name).c_str());
    return;
  }
  for (auto _ : state) {
    auto doc = qovi::macevents::ParseLine(line, "00000000-0000-0000-0000-000000000001");
    benchmark::DoNotOptimize(doc);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}

void BM_ParseExec(benchmark::State& state) { Parse(state, "xprules-exec-dscl.ndjson"); }
void BM_ParseAuthentication(benchmark::State& state) { Parse(state, "xprules-authentication-od-sshd.ndjson"); }
BENCHMARK(BM_ParseExec);
BENCHMARK(BM_ParseAuthentication);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double ns = reporter.Time("BM_ParseExec");
  if (ns > 0) {
    // The events loop polls every 30 s: a full buffer must be parsed well
    // within that, or the loop falls behind the logger.
    std::printf("\na poll of a full buffer of exec lines: %.2f s of parsing (target < 30 s, the poll interval)\n",
                ns * static_cast<double>(qovi::macevents::kBufferLimit) / 1e9);
  }
  benchmark::Shutdown();
  return 0;
}

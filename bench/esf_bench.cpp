// Security events: ParseLine of recorded eslogger lines (an exec carrying
// its environment, about 5.5 KiB, and an authentication, about 4.5 KiB), in
// lines and bytes per second, and what that makes of a poll that finds the
// buffer full (50,000 lines). Then lines that any local user can shape: an
// event object of many members and a line of nothing but "[" (the logger's
// longest line is 8 MiB), in bytes per second at growing sizes, and the heap
// that parsing the largest of each holds at its peak (a counting global
// operator new/delete).
#include <benchmark/benchmark.h>

#include "bench/counting_heap.h"
#include "bench/recording_reporter.h"

#include <cstdint>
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

constexpr char kDevice[] = "00000000-0000-0000-0000-000000000001";

// A tcc_modify event whose event object has `members` members.
std::string WideLine(int64_t members) {
  std::string line = R"({"time":"2026-01-01T00:00:00Z","global_seq_num":1,"event":{"tcc_modify":{)";
  for (int64_t i = 0; i < members; ++i) {
    if (i > 0) line += ',';
    line += "\"m" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return line + "}}}";
}

std::string DeepLine(int64_t bytes) { return std::string(static_cast<size_t>(bytes), '['); }

void ParseShaped(benchmark::State& state, const std::string& line) {
  for (auto _ : state) {
    auto doc = qovi::macevents::ParseLine(line, kDevice);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}

void BM_ParseWide(benchmark::State& state) { ParseShaped(state, WideLine(state.range(0))); }
void BM_ParseDeep(benchmark::State& state) { ParseShaped(state, DeepLine(state.range(0))); }
// Flat bytes per second from the smallest to the largest: linear time.
BENCHMARK(BM_ParseWide)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(400000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseDeep)->Arg(64 << 10)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

// The most heap that parsing line holds at once, beyond what was live before.
int64_t PeakHeap(const std::string& line) {
  const int64_t before = qovi::bench::g_live_bytes.load();
  qovi::bench::ResetPeak();
  auto doc = qovi::macevents::ParseLine(line, kDevice);
  benchmark::DoNotOptimize(doc);
  return qovi::bench::g_peak_bytes.load() - before;
}

void PrintPeakHeap() {
  const std::string wide = WideLine(400000), deep = DeepLine(8 << 20);
  std::printf("\npeak heap while parsing, beyond the line itself:\n");
  std::printf("  an event object of 400,000 members (%zu bytes): %.1f MiB\n", wide.size(),
              static_cast<double>(PeakHeap(wide)) / (1 << 20));
  std::printf("  8 MiB of \"[\": %.1f MiB\n", static_cast<double>(PeakHeap(deep)) / (1 << 20));
}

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
  PrintPeakHeap();
  benchmark::Shutdown();
  return 0;
}

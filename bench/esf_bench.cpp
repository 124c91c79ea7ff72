// Security events: ParseLine of recorded eslogger lines (an exec carrying
// its environment, about 5.5 KiB, and an authentication, about 4.5 KiB), in
// lines and bytes per second, and what that makes of a poll that finds the
// buffer full (50,000 lines). Then lines that any local user can shape: an
// event object of many members and a line of nothing but "[" (the logger's
// longest line is 8 MiB), in bytes per second at growing sizes, and the heap
// that parsing the largest of each holds at its peak (a counting global
// operator new/delete).
// Last, the collector beside a stand-in logger that writes exec lines with
// a megabyte of arguments each as fast as it can: the peak resident memory
// of this process over polls of that flood (each part encoded as the spool
// would), and how long Close takes.
#include <benchmark/benchmark.h>

#include "bench/bench_dir.h"
#include "bench/counting_heap.h"
#include "bench/recording_reporter.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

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
// Peak resident memory of this process so far, in MiB.
}

double PeakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

// The collector under a logger that floods it with megabyte argument lists.
void MegabyteArguments() {
  const qovi::bench::BenchDir dir;
  const std::string logger = dir.path + "/eslogger";
  {
    std::ofstream out(logger);
    out << "#!/bin/sh\n"
           "while :; do printf '%s' '{\"event\":{\"exec\":{\"args\":[\"'; head -c 1048576 /dev/zero | tr '\\0' a; "
           "printf '%s\\n' '\"]}},\"global_seq_num\":1}'; done\n";
  }
  std::filesystem::permissions(logger, std::filesystem::perms(0755));
  qovi::macevents::Options options;
  options.program = logger;
  options.err = [](std::string_view) {};
  auto collector = qovi::macevents::NewCollector([] { return std::string("00000000-0000-0000-0000-000000000001"); },
                                                 std::move(options));
  const double before = PeakRssMiB();
  size_t docs = 0, parts = 0, bytes = 0;
  (void)collector->Health();
  const auto start = std::chrono::steady_clock::now();
  // Ten polls, each after the buffer has had time to fill (64 MiB).
  for (int poll = 0; poll < 10; ++poll) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    collector->PollInto([&](std::vector<qovi::telemetry::Doc>& part) {
      ++parts;
      for (const qovi::telemetry::Doc& d : part) {
        std::string line;
        if (d.EncodeCompact(&line).ok()) bytes += line.size();
        ++docs;
      }
      return qovi::OkStatus();
    });
  }
  const auto polled = std::chrono::steady_clock::now();
  collector->Close();
  const auto closed = std::chrono::steady_clock::now();
  const std::vector<qovi::health::Check> checks = collector->Health();
  std::printf("\nmegabyte argument lists: %zu documents (%.0f MiB encoded) in %zu parts over %.1f s; %s\n", docs,
              static_cast<double>(bytes) / (1024.0 * 1024.0), parts,
              std::chrono::duration<double>(polled - start).count(),
              checks.size() > 1 ? checks[1].detail.c_str() : "nothing dropped");
  std::printf("peak resident memory: %.1f MiB (%.1f MiB before the flood; target < 128 MiB)\n", PeakRssMiB(), before);
  std::printf("Close: %.3f s (target < 2 s)\n", std::chrono::duration<double>(closed - polled).count());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // First, so that its peak is its own.
  MegabyteArguments();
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

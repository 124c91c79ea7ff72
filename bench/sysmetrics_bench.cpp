// The system-metrics sample pass: parsing each tool's recorded output (and a
// whole pass's worth), one pass with the stand-in tools run as real
// processes, and the sampler's resident memory over a simulated day of
// passes with 500 processes and 50 file systems. The legacy report's parsers
// are measured beside them.
//
// Targets: parsing one pass's outputs under 2 ms; no growth of resident
// memory once the six-hour history is full (the summary line compares the
// peak resident size in the six hours after it filled with the peak in the
// last six hours of the day).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "bench/recording_reporter.h"
#include "internal/metrics/report.h"
#include "internal/sys/clock.h"
#include "internal/sysmetrics/sampler.h"
#include "internal/sysmetrics/snapshot.h"

namespace {

using namespace qovi;
using namespace std::chrono_literals;

std::string Data(const std::string& name) {
  std::ifstream in(std::string(QOVI_STANDINS) + "/data/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The outputs of one pass, as the stand-ins print them.
struct Outputs {
  std::string top = Data("top-l2-n0.txt");
  std::string vm_stat = Data("vm_stat.txt");
  std::string ioreg = Data("ioreg-IOBlockStorageDriver.txt");
  std::string netstat = Data("netstat-ibnd.txt");
  std::string ps = Data("ps-axo.txt");
  std::string tcp = Data("netstat-anp-tcp.txt");
  std::string udp = Data("netstat-anp-udp.txt");
  std::string df = Data("df-kP.txt");
  std::string log = Data("log-show.ndjson");
};
const Outputs& Recorded() {
  static const Outputs* const o = new Outputs();
  return *o;
}

void BM_ParseTop(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sysmetrics::parseTopCPU(Recorded().top));
}
void BM_ParseVMStat(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sysmetrics::parseVMStat(Recorded().vm_stat, 34359738368));
}
void BM_ParseIoreg(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sysmetrics::parseIoregDisks(Recorded().ioreg));
}
void BM_ParseNetstatIbnd(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sysmetrics::parseNetstatIbnd(Recorded().netstat));
}
void BM_ParsePS(benchmark::State& state) {
  for (auto _ : state) {
    std::map<std::string, int64_t> states;
    benchmark::DoNotOptimize(sysmetrics::parsePS(Recorded().ps, &states));
  }
  state.counters["processes"] = 377;
}
void BM_ParseSockets(benchmark::State& state) {
  for (auto _ : state) {
    sysmetrics::SocketSummary s;
    sysmetrics::parseNetstatStates(Recorded().tcp, &s);
    s.udp_total = sysmetrics::countNetstatUDP(Recorded().udp);
    benchmark::DoNotOptimize(s);
  }
}
void BM_ParseReport(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(metrics::parseTopIdle(Recorded().top));
    benchmark::DoNotOptimize(metrics::parseMemory("34359738368", Recorded().vm_stat));
    benchmark::DoNotOptimize(metrics::parseDf(Recorded().df));
    benchmark::DoNotOptimize(metrics::parseNetstatIb(Recorded().netstat));
    benchmark::DoNotOptimize(metrics::parseLogShow(Recorded().log));
  }
}

// Every parser of one sample pass, over the recorded outputs.
void BM_ParsePass(benchmark::State& state) {
  const Outputs& o = Recorded();
  for (auto _ : state) {
    sysmetrics::Snapshot s;
    s.cores = static_cast<int64_t>(sysmetrics::atou("8\n"));
    s.cpu_pct = sysmetrics::parseTopCPU(o.top);
    s.load = sysmetrics::parseLoadavg("{ 0.00 0.03 0.03 }\n");
    s.mem = sysmetrics::parseVMStat(o.vm_stat, sysmetrics::atou("34359738368\n"));
    std::tie(s.mem.swap_total, s.mem.swap_free) =
        sysmetrics::parseSwapusage("total = 3072.00M  used = 1422.75M  free = 1649.25M  (encrypted)\n");
    s.disks = sysmetrics::parseIoregDisks(o.ioreg);
    s.nics = sysmetrics::parseNetstatIbnd(o.netstat);
    s.procs = sysmetrics::parsePS(o.ps, &s.proc_states);
    sysmetrics::parseNetstatStates(o.tcp, &s.sockets);
    s.sockets.udp_total = sysmetrics::countNetstatUDP(o.udp);
    benchmark::DoNotOptimize(s);
  }
}

double CPUSeconds(int who) {
  struct rusage u;
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One pass with the stand-in tools as real processes: the agent's own CPU
// time (spawning, reading, parsing, building documents) and the tools'.
void BM_SamplePassWithStandins(benchmark::State& state) {
  setenv("PATH", QOVI_STANDINS, 1);
  std::unique_ptr<sysmetrics::Sampler> sampler = sysmetrics::New();
  const double self0 = CPUSeconds(RUSAGE_SELF), children0 = CPUSeconds(RUSAGE_CHILDREN);
  size_t docs = 0;
  for (auto _ : state) docs = sampler->Sample(base::Instant::SystemNow()).size();
  const double n = static_cast<double>(state.iterations());
  state.counters["agent_cpu_ms"] = (CPUSeconds(RUSAGE_SELF) - self0) * 1000 / n;
  state.counters["tools_cpu_ms"] = (CPUSeconds(RUSAGE_CHILDREN) - children0) * 1000 / n;
  state.counters["documents"] = static_cast<double>(docs);
}

long ResidentKiB() {
  long pages = 0, resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A clock that the simulated day moves by hand.
class StepClock final : public sys::Clock {
 public:
  base::Instant Now() override { return base::Instant::FromUnix(1767225600).AddNanos(mono_.count()); }
  sys::MonoTime Monotonic() override { return mono_; }
  sys::WakeReason SleepUntil(sys::MonoTime, std::stop_token, sys::Wakeup*) override {
    return sys::WakeReason::kDeadline;
  }
  void Advance(sys::Duration d) { mono_ += d; }

 private:
  sys::MonoTime mono_{};
};

// A day of passes, one a minute, over a machine of 500 processes (names and
// commands changing with their pids) and 50 file systems filling slowly.
void BM_SimulatedDay(benchmark::State& state) {
  for (auto _ : state) {
    StepClock clock;
    int64_t pass = 0;
    auto machine = [&pass](std::stop_token) {
      sysmetrics::Snapshot s;
      s.cores = 8;
      s.cpu_pct = sysmetrics::CPUPct{12.5, 6.25, 81.25};
      s.load = std::array<double, 3>{1, 2, 3};
      s.mem = sysmetrics::MemInfo{17179869184, 1 << 30, 4ull << 30, 2ull << 30, 0, 0, true};
      for (int i = 0; i < 50; ++i) {
        const uint64_t avail = (uint64_t{100} << 30) - static_cast<uint64_t>(pass) * 4096 * (i + 1);
        s.filesystems.push_back(sysmetrics::FSInfo{"/Volumes/vol" + std::to_string(i), "/dev/disk" + std::to_string(i),
                                                   "apfs", uint64_t{200} << 30, avail, avail, 1000000,
                                                   500000 - static_cast<uint64_t>(pass), false});
      }
      for (int64_t i = 0; i < 500; ++i) {
        const int64_t pid = 1000 + (pass * 7 + i) % 5000;
        s.procs.push_back(sysmetrics::ProcInfo{pid, 1, "proc" + std::to_string(pid), "/usr/bin/proc",
                                               "/usr/bin/proc --worker " + std::to_string(pid) + " --flag",
                                               "user", "sleeping", static_cast<double>((pid * 13) % 400) / 10,
                                               static_cast<uint64_t>((pid * 37) % 100000) * 4096});
      }
      s.proc_states = {{"sleeping", 500}};
      s.nics = {sysmetrics::NICCounters{"en0", static_cast<uint64_t>(pass) * 1000, 0, 0, 0, 0, 0, 0, ""}};
      s.disks = {sysmetrics::DiskCounters{"disk0", static_cast<uint64_t>(pass), 1, 1, 1, 1, 1}};
      ++pass;
      return s;
    };
    sysmetrics::Sampler sampler(machine, &clock);
    // The peak resident size, read every ten minutes, in the hours after the
    // histories filled up and in the last hours of the day: single readings
    // swing with the documents of the pass in flight.
    long early_peak = 0, late_peak = 0;
    for (int minute = 0; minute < 1440; ++minute) {
      benchmark::DoNotOptimize(sampler.Sample(clock.Now()));
      clock.Advance(60s);
      if (minute % 10 != 0) continue;
      if (minute >= 360 && minute < 720) early_peak = std::max(early_peak, ResidentKiB());
      if (minute >= 1080) late_peak = std::max(late_peak, ResidentKiB());
    }
    state.counters["rss_6_12h_kib"] = static_cast<double>(early_peak);
    state.counters["rss_18_24h_kib"] = static_cast<double>(late_peak);
  }
}

BENCHMARK(BM_ParseTop);
BENCHMARK(BM_ParseVMStat);
BENCHMARK(BM_ParseIoreg);
BENCHMARK(BM_ParseNetstatIbnd);
BENCHMARK(BM_ParsePS);
BENCHMARK(BM_ParseSockets);
BENCHMARK(BM_ParseReport);
BENCHMARK(BM_ParsePass)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SamplePassWithStandins)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_SimulatedDay)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qovi::bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double parse_us = reporter.Time("BM_ParsePass");
  const double rss6 = reporter.Counter("BM_SimulatedDay/iterations:1", "rss_6_12h_kib");
  const double rss24 = reporter.Counter("BM_SimulatedDay/iterations:1", "rss_18_24h_kib");
  if (parse_us > 0) {
    std::printf("parsing one pass: %.0f us (target under 2000 us)\n", parse_us);
  }
  if (rss6 > 0) {
    std::printf("sampler resident memory, peak: %.0f KiB in hours 6-12, %.0f KiB in hours 18-24 (growth %+.0f KiB; "
                "target 0)\n",
                rss6, rss24, rss24 - rss6);
  }
  benchmark::Shutdown();
  return 0;
}

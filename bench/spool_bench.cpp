// Disk spool throughput against the raw system calls it is built on:
// Append of 1, 100 and 1000 lines of about 1 KiB (one write and one fsync a
// call) against a plain write+fsync of the same bytes, and Next of 4 MiB
// batches (alone, and with Commit, whose cost is its fsyncs) against a plain
// read of the same bytes. The ratios are printed at the end.
//
// Files go under $QOVI_BENCH_DIR (default /tmp): the fsync costs are those of
// that file system.
#include <benchmark/benchmark.h>

#include "bench/recording_reporter.h"
#include "bench/bench_dir.h"
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/telemetry/spool.h"

namespace {

using qovi::telemetry::Batch;
using qovi::telemetry::OpenSpool;
using qovi::telemetry::Spool;

constexpr int64_t kCap = 536870912;  // the agent's cap
constexpr int64_t kCleanEvery = 256 << 20;
constexpr size_t kLineBytes = 1023;  // 1 KiB with its "\n"

using qovi::bench::BaseDir;
using qovi::bench::BenchDir;

// Lines shaped like encoded documents, each kLineBytes long.
std::vector<std::string> MakeLines(size_t n) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < n; ++i) {
    std::string l = R"({"@timestamp":"2026-01-01T00:00:00.123456789Z","event":{"id":")" +
                    std::to_string(i) + R"("},"message":")";
    l.resize(kLineBytes - 2, static_cast<char>('a' + i % 26));
    l += "\"}";
    lines.push_back(std::move(l));
  }
  return lines;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

void BM_SpoolAppend(benchmark::State& state) {
  const auto lines = MakeLines(static_cast<size_t>(state.range(0)));
  const int64_t bytes = static_cast<int64_t>(lines.size() * (kLineBytes + 1));
  BenchDir dir;
  auto sp = OpenSpool(dir.path + "/spool", kCap);
  if (!sp.ok()) {
    state.SkipWithError(sp.error().message().c_str());
    return;
  }
  int64_t since_clean = 0;
  for (auto _ : state) {
    if (!(*sp)->Append(lines).ok()) {
      state.SkipWithError("append failed");
      break;
    }
    since_clean += bytes;
    if (since_clean >= kCleanEvery) {
      state.PauseTiming();
      (void)(*sp)->Purge();
      since_clean = 0;
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

// write+fsync of the same bytes, starting a new file every 4 MiB as the spool
// starts a new segment.
void BM_RawWriteFsync(benchmark::State& state) {
  const std::string data = Joined(MakeLines(static_cast<size_t>(state.range(0))));
  BenchDir dir;
  int file_no = 0;
  int64_t size = 0, since_clean = 0;
  auto open_next = [&] {
    std::string path = dir.path + "/raw-" + std::to_string(file_no++);
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  };
  int fd = -1;
  for (auto _ : state) {
    if (fd < 0) {
      fd = open_next();
      size = 0;
    }
    std::string_view rest = data;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) {
        state.SkipWithError("write failed");
        return;
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    if (::fsync(fd) != 0) {
      state.SkipWithError("fsync failed");
      return;
    }
    size += static_cast<int64_t>(data.size());
    since_clean += static_cast<int64_t>(data.size());
    if (size >= Spool::kSegmentBytes) {
      ::close(fd);
      fd = -1;
    }
    if (since_clean >= kCleanEvery) {
      state.PauseTiming();
      if (fd >= 0) ::close(fd);
      fd = -1;
      for (int i = 0; i < file_no; ++i) ::unlink((dir.path + "/raw-" + std::to_string(i)).c_str());
      since_clean = 0;
      state.ResumeTiming();
    }
  }
  if (fd >= 0) ::close(fd);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}

// 16 segments of exactly 4 MiB: 1024-byte lines appended 1 MiB at a time.
void Fill(Spool& sp, const std::vector<std::string>& lines) {
  for (int i = 0; i < 64; ++i) (void)sp.Append(lines);
}

// Next+Commit, one batch read into again and again as the delivery loop
// does. The time of each half is kept apart (counters next_us and
// commit_us): Commit's cost is the cursor's durable save and the deletion of
// the delivered segment; Next's is the reading, which the summary at the end
// sets beside the raw read's (target: at least half its throughput).
void BM_SpoolNextCommit(benchmark::State& state) {
  const auto lines = MakeLines(1024);
  BenchDir dir;
  auto sp = OpenSpool(dir.path + "/spool", kCap);
  if (!sp.ok()) {
    state.SkipWithError(sp.error().message().c_str());
    return;
  }
  Fill(**sp, lines);
  int64_t bytes = 0;
  std::chrono::nanoseconds next_time{0}, commit_time{0};
  Batch b;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    (*sp)->Next(5000, 4194304, &b);
    if (b.lines.empty()) {
      state.PauseTiming();
      Fill(**sp, lines);
      state.ResumeTiming();
      t0 = std::chrono::steady_clock::now();
      (*sp)->Next(5000, 4194304, &b);
    }
    auto t1 = std::chrono::steady_clock::now();
    bytes += b.end;
    if (!(*sp)->Commit(b).ok()) {
      state.SkipWithError("commit failed");
      break;
    }
    auto t2 = std::chrono::steady_clock::now();
    next_time += t1 - t0;
    commit_time += t2 - t1;
  }
  state.SetBytesProcessed(bytes);
  const double n = static_cast<double>(std::max<int64_t>(1, state.iterations()));
  state.counters["next_us"] = std::chrono::duration<double, std::micro>(next_time).count() / n;
  state.counters["commit_us"] = std::chrono::duration<double, std::micro>(commit_time).count() / n;
}

// Next alone, over 16 spools of one 4 MiB segment each taken in turn (so
// that, as for the raw read below, the bytes are not still in the
// processor's cache), one batch read into again and again. Nothing is
// committed: each Next reads its spool's segment afresh.
void BM_SpoolNext(benchmark::State& state) {
  const auto lines = MakeLines(1024);
  BenchDir dir;
  constexpr int kSpools = 16;
  std::vector<std::unique_ptr<Spool>> spools;
  for (int i = 0; i < kSpools; ++i) {
    auto sp = OpenSpool(dir.path + "/spool-" + std::to_string(i), kCap);
    if (!sp.ok()) {
      state.SkipWithError(sp.error().message().c_str());
      return;
    }
    for (int a = 0; a < 4; ++a) (void)(*sp)->Append(lines);
    spools.push_back(std::move(sp).value());
  }
  Batch b;
  int64_t bytes = 0;
  int next = 0;
  for (auto _ : state) {
    spools[static_cast<size_t>(next++ % kSpools)]->Next(5000, 4194304, &b);
    if (b.lines.size() != 4096) {
      state.SkipWithError("short batch");
      break;
    }
    bytes += b.end;
    benchmark::DoNotOptimize(b.lines.Bytes().data());
  }
  state.SetBytesProcessed(bytes);
}

// A plain read of the same bytes, 4 MiB files read through 256 KiB reads:
// into one 4 MiB buffer that keeps them, as a batch keeps its lines
// (kept = true), or streamed through one 256 KiB buffer.
void RawRead(benchmark::State& state, bool kept) {
  const std::string data = Joined(MakeLines(4096));
  BenchDir dir;
  constexpr int kFiles = 16;
  std::vector<int> fds;
  for (int i = 0; i < kFiles; ++i) {
    std::string path = dir.path + "/raw-" + std::to_string(i);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
      state.SkipWithError("setup failed");
      return;
    }
    fds.push_back(fd);
  }
  std::vector<char> buf(kept ? data.size() + Spool::kReadBuffer : Spool::kReadBuffer, 1);
  int64_t bytes = 0;
  int next = 0;
  for (auto _ : state) {
    int fd = fds[next++ % kFiles];
    int64_t off = 0;
    for (;;) {
      char* to = kept ? buf.data() + off : buf.data();
      ssize_t n = ::pread(fd, to, Spool::kReadBuffer, off);
      if (n <= 0) break;
      off += n;
    }
    bytes += off;
    benchmark::DoNotOptimize(buf.data());
  }
  for (int fd : fds) ::close(fd);
  state.SetBytesProcessed(bytes);
}

void BM_RawRead(benchmark::State& state) { RawRead(state, true); }
void BM_RawReadStreamed(benchmark::State& state) { RawRead(state, false); }

BENCHMARK(BM_SpoolAppend)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RawWriteFsync)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SpoolNextCommit)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SpoolNext)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RawRead)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RawReadStreamed)->Unit(benchmark::kMicrosecond)->UseRealTime();

using qovi::bench::RecordingReporter;

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nspool directory base: %s\n", BaseDir().c_str());
  for (const char* n : {"1", "100", "1000"}) {
    double spool = reporter.Time(std::string("BM_SpoolAppend/") + n + "/real_time");
    double raw = reporter.Time(std::string("BM_RawWriteFsync/") + n + "/real_time");
    if (spool > 0 && raw > 0) {
      std::printf("Append of %4s lines: %.3fx the time of raw write+fsync (target <= 1.25)\n", n,
                  spool / raw);
    }
  }
  const double next_commit = reporter.Time("BM_SpoolNextCommit/real_time");
  const double next_us = reporter.Counter("BM_SpoolNextCommit/real_time", "next_us");
  const double commit_us = reporter.Counter("BM_SpoolNextCommit/real_time", "commit_us");
  const double next_alone = reporter.Time("BM_SpoolNext/real_time");
  for (const char* raw : {"BM_RawRead/real_time", "BM_RawReadStreamed/real_time"}) {
    const double t = reporter.Time(raw);
    if (t <= 0) continue;
    if (next_alone > 0) {
      std::printf("Next of 4 MiB: %.3fx the throughput of %s (target >= 0.5)\n", t / next_alone, raw);
    }
    if (next_commit > 0) {
      std::printf("Next+Commit of 4 MiB: %.3fx the throughput of %s (Next %.0f us, Commit %.0f us: its "
                  "fsyncs)\n",
                  t / next_commit, raw, next_us, commit_us);
    }
  }
  benchmark::Shutdown();
  return 0;
}

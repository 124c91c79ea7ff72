// Application-log lines end to end: an nginx access log of 8 MiB is tailed,
// each line parsed into its document, the documents stamped, encoded and
// handed to Enqueue in parts as the collector does, and the delivery loop
// sends them gzipped to a loopback fake service. What is measured is the CPU of the two threads that
// do the agent's work (the poll, and the delivery loop), per line; the same
// lines pushed through the same road as raw documents (no parsing) run
// beside them, so the difference is the parser's share. A second figure is
// the peak resident memory of a fresh process in which one glob drains the
// 8 MiB backlog (the fake service runs in this process, so its memory is not
// counted).
//
// Files go under $QOVI_BENCH_DIR (default /tmp).
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/access_lines.h"
#include "bench/bench_agent.h"
#include "bench/bench_dir.h"
#include "bench/recording_reporter.h"
#include "internal/applogs/collector.h"
#include "internal/applogs/logdoc.h"
#include "internal/applogs/patterns.h"
#include "internal/applogs/web_parser.h"
#include "internal/sys/gzip.h"
#include "internal/sys/http/http.h"
#include "internal/tail/tail.h"
#include "internal/telemetry/checkpoints/checkpoints.h"
#include "internal/telemetry/pipeline.h"
#include "internal/telemetry/sender.h"
#include "internal/testkit/fake_service.h"

extern char** environ;

namespace {

using qovi::telemetry::Doc;

constexpr int64_t kBacklog = 8 << 20;  // one poll's read budget for one glob
constexpr int64_t kSpoolCap = 536870912;
constexpr char kIngest[] = "/qovi-ingest";
constexpr char kDevice[] = "f3b9a2c4-1d2e-4f5a-9b8c-7d6e5f4a3b2c";
constexpr char kService[] = "nginx";  // the nginx module's id

using qovi::bench::BenchDir;

using qovi::bench::BenchIdentity;
using qovi::bench::PeakRSSBytes;

// About 8 MiB of nginx access lines in the combined format followed by
// $request_time, of the sizes and variety a busy site writes.
std::string Backlog() {
  std::string out;
  out.reserve(kBacklog + 512);
  for (long i = 0; static_cast<int64_t>(out.size()) < kBacklog; ++i) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "16/Dec/2026:03:%02ld:%02ld +0100", (i / 60) % 60, i % 60);
    qovi::bench::AppendAccessLine(out, i, stamp);
  }
  return out;
}

double ThreadCPU(clockid_t clock) {
  struct timespec ts {};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// What the agent does for a log file in one process: a checkpoint store, the
// glob's tailer, the access parser, and the pipeline with its delivery loop
// sending to url.
class Agent {
 public:
  Agent(const std::string& dir, const std::string& url)
      : parser_("qovi.nginx.access", qovi::sys::SystemClock(), kService) {
    auto cp = qovi::telemetry::LoadCheckpoints(dir + "/state");
    auto spool = qovi::telemetry::OpenSpool(dir + "/state/spool", kSpoolCap);
    if (!cp.ok() || !spool.ok()) std::abort();
    cp_ = std::move(cp).value();
    spool_ = std::move(spool).value();
    glob_ = dir + "/logs/*.log";
    tailer_ = std::make_unique<qovi::tail::Tailer>(glob_, cp_.get());
    (void)tailer_->Read(kBacklog);  // the glob has been read: files that appear are read from their start
    sender_ = std::make_unique<qovi::telemetry::Sender>(url, [] { return std::string("token"); }, "2.6.1");
    qovi::telemetry::PipelineOptions options;
    options.log = [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); };
    pipeline_ = qovi::telemetry::NewPipeline(spool_.get(), sender_.get(), [] { return BenchIdentity(); },
                                             std::move(options));
    loop_ = std::jthread([this](std::stop_token stop) {
      ::pthread_setname_np(::pthread_self(), "delivery");  // so that a profile tells the threads apart
      pipeline_->Run(stop);
    });
    ::pthread_getcpuclockid(loop_.native_handle(), &loop_clock_);
  }
  ~Agent() { loop_.request_stop(); }

  // One poll of the glob as the collector makes it: the budget read a part
  // at a time, each line's documents (the parser's, "service.type"
  // included) handed to Enqueue in parts, each part's positions committed
  // once it is spooled. parse false: each line's raw document instead, of
  // the same service. Returns the lines read.
  size_t Poll(bool parse) {
    const qovi::base::Instant now = qovi::base::Instant::SystemNow();
    std::vector<Doc> part;
    const auto hand_on = [&] {
      if (!part.empty() && !pipeline_->Enqueue(part).ok()) std::abort();
      part.clear();
    };
    size_t read = 0;
    tailer_->Begin();
    for (int64_t left = kBacklog; left > 0;) {
      qovi::tail::Part p = tailer_->ReadPart(std::min(left, qovi::applogs::kReadSlice), qovi::applogs::kPartLines);
      read += p.lines.size();
      for (qovi::tail::Line& l : p.lines) {
        std::vector<Doc> got =
            parse ? parser_.Parse(l, kDevice) : qovi::applogs::rawDoc("qovi.nginx.access", kService, l, kDevice, now);
        for (Doc& d : got) {
          part.push_back(std::move(d));
          if (part.size() >= qovi::applogs::kPartDocs) hand_on();
        }
        l = qovi::tail::Line();
      }
      hand_on();
      tailer_->Commit(p);
      left -= p.consumed + p.held_read;
      if (!p.more) break;
    }
    tailer_->End();
    return read;
  }

  double LoopCPU() const { return ThreadCPU(loop_clock_); }
  int64_t PendingBytes() { return pipeline_->Stats().pending_bytes; }

 private:
  std::unique_ptr<qovi::telemetry::Checkpoints> cp_;
  std::unique_ptr<qovi::telemetry::Spool> spool_;
  std::string glob_;
  std::unique_ptr<qovi::tail::Tailer> tailer_;
  qovi::applogs::AccessParser parser_;
  std::unique_ptr<qovi::telemetry::Sender> sender_;
  std::unique_ptr<qovi::telemetry::Pipeline> pipeline_;
  std::jthread loop_;  // last: stopped first
  clockid_t loop_clock_{};
};

// A loopback service that counts the lines it takes.
class Service {
 public:
  Service() {
    service_.KeepRequests(false);
    service_.SetDefault("POST", kIngest, [this](const qovi::testkit::FakeRequest& req) {
      const int64_t n = std::count(req.decoded_body.begin(), req.decoded_body.end(), '\n');
      {
        std::lock_guard lock(mu_);
        lines_ += n;
        if (n > sample_lines_) {
          sample_ = req.decoded_body;
          sample_lines_ = n;
        }
      }
      cv_.notify_all();
      return qovi::testkit::FakeAnswer::Status(200);
    });
  }
  std::string URL() const { return service_.BaseURL() + kIngest; }
  // The largest batch taken, as it was before compression.
  std::string Sample() {
    std::lock_guard lock(mu_);
    return sample_;
  }
  bool WaitLines(int64_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(120), [&] { return lines_ >= n; });
  }

 private:
  qovi::testkit::FakeService service_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t lines_ = 0;   // guarded by mu_
  std::string sample_;       // guarded by mu_
  int64_t sample_lines_ = 0;  // guarded by mu_
};

const std::string& BacklogText() {
  static const std::string text = Backlog();
  return text;
}

void WriteBacklog(const std::string& dir, int n) {
  std::filesystem::create_directories(dir + "/logs");
  std::ofstream(dir + "/logs/access-" + std::to_string(n) + ".log", std::ios::binary) << BacklogText();
}

// Each iteration drains one fresh 8 MiB file through a long-lived agent. The
// time reported is the CPU of the poll and of the delivery loop.
void EndToEnd(benchmark::State& state, bool parse) {
  Service service;
  BenchDir dir;
  Agent agent(dir.path, service.URL());
  int64_t lines = 0;
  double poll_cpu = 0, loop_cpu = 0;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    WriteBacklog(dir.path, n++);
    state.ResumeTiming();
    const double poll0 = ThreadCPU(CLOCK_THREAD_CPUTIME_ID), loop0 = agent.LoopCPU();
    const size_t got = agent.Poll(parse);
    const double poll1 = ThreadCPU(CLOCK_THREAD_CPUTIME_ID);
    lines += static_cast<int64_t>(got);
    if (got == 0 || !service.WaitLines(lines)) {
      state.SkipWithError("not everything was delivered");
      return;
    }
    const double loop1 = agent.LoopCPU();
    poll_cpu += poll1 - poll0;
    loop_cpu += loop1 - loop0;
    state.SetIterationTime((poll1 - poll0) + (loop1 - loop0));
  }
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["cpu_us_per_line"] = (poll_cpu + loop_cpu) * 1e6 / static_cast<double>(lines);
  state.counters["poll_us"] = poll_cpu * 1e6 / static_cast<double>(lines);
  state.counters["loop_us"] = loop_cpu * 1e6 / static_cast<double>(lines);
  // What compressing alone costs of the loop's share: the largest batch
  // compressed again as the sender compresses it.
  const std::string sample = service.Sample();
  const auto sample_lines = static_cast<double>(std::count(sample.begin(), sample.end(), '\n'));
  if (sample_lines > 0) {
    constexpr int kRounds = 5;
    const double t0 = ThreadCPU(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < kRounds; ++i) {
      auto gz = qovi::sys::GzipCompress(sample, qovi::telemetry::kIngestGzipLevel);
      benchmark::DoNotOptimize(gz);
    }
    state.counters["gzip_us"] = (ThreadCPU(CLOCK_THREAD_CPUTIME_ID) - t0) * 1e6 / (kRounds * sample_lines);
  }
}

void BM_NginxAccessEndToEnd(benchmark::State& state) { EndToEnd(state, true); }
void BM_RawLinesEndToEnd(benchmark::State& state) { EndToEnd(state, false); }

int64_t g_drain_peak_rss = 0;
int64_t g_drain_base_rss = 0;

// The drain in a process of its own (this program with "--drain <dir>
// <url>"), which prints its resident memory before and at its peak.
void BM_DrainPeakRSS(benchmark::State& state) {
  for (auto _ : state) {
    Service service;
    BenchDir dir;
    std::filesystem::create_directories(dir.path + "/logs");
    std::ofstream(dir.path + "/backlog", std::ios::binary) << BacklogText();
    std::string self = "/proc/self/exe";
    const std::string out = dir.path + "/rss";
    std::string drain = "--drain", d = dir.path, url = service.URL();
    char* argv[] = {self.data(), drain.data(), d.data(), url.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("cannot start the drain");
      return;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::ifstream in(out);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !(in >> g_drain_base_rss >> g_drain_peak_rss)) {
      state.SkipWithError("the drain failed");
      return;
    }
  }
  state.counters["base_rss_MiB"] = static_cast<double>(g_drain_base_rss) / (1 << 20);
  state.counters["peak_rss_MiB"] = static_cast<double>(g_drain_peak_rss) / (1 << 20);
}

// The child's part: the agent drains the 8 MiB file "backlog" of dir,
// moved into its glob once the glob has been read; the file "rss" in dir
// receives the peaks before and after.
int Drain(const std::string& dir, const std::string& url) {
  qovi::sys::InitHttp();
  {
    Agent agent(dir, url);
    std::filesystem::rename(dir + "/backlog", dir + "/logs/access.log");
    const int64_t base = PeakRSSBytes();
    const size_t lines = agent.Poll(true);
    // Until the service has taken every line.
    for (int i = 0; i < 12000 && lines > 0 && agent.PendingBytes() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ofstream(dir + "/rss") << base << ' ' << PeakRSSBytes() << '\n';
  }
  return 0;
}

// How fast this machine is, in the unit the budget was set in: RE2 alone
// matching the same lines with the access pattern (captures included), the
// lines already in memory. Timings on a shared machine swing with its load;
// the ratio of a line's CPU to this one swings much less.
void BM_AccessPatternAlone(benchmark::State& state) {
  std::vector<std::string_view> lines;
  for (std::string_view text = BacklogText(); !text.empty();) {
    const size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  const qovi::applogs::WebPatterns& p = qovi::applogs::webPatterns();
  int64_t matched = 0;
  size_t i = 0;
  for (auto _ : state) {
    qovi::applogs::Groups g;
    matched += qovi::applogs::Find(p.access, lines[i], &g) ? 1 : 0;
    if (++i == lines.size()) i = 0;
  }
  if (matched != state.iterations()) state.SkipWithError("a line did not match");
}

BENCHMARK(BM_AccessPatternAlone)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DrainPeakRSS)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NginxAccessEndToEnd)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawLinesEndToEnd)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--drain") return Drain(argv[2], argv[3]);
  qovi::sys::InitHttp();
  benchmark::Initialize(&argc, argv);
  qovi::bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto figure = [&reporter](const char* name, const char* counter) {
    return reporter.Counter(std::string(name) + "/iterations:5/manual_time", counter);
  };
  const double parsed = figure("BM_NginxAccessEndToEnd", "cpu_us_per_line");
  const double raw = figure("BM_RawLinesEndToEnd", "cpu_us_per_line");
  if (parsed > 0) {
    std::printf("\nnginx access line end to end (tail, parse, stamp, encode, spool, gzip, deliver): %.2f us CPU "
                "(target <= 10): the poll %.2f, the delivery loop %.2f (of which gzip alone %.2f)\n",
                parsed, figure("BM_NginxAccessEndToEnd", "poll_us"), figure("BM_NginxAccessEndToEnd", "loop_us"),
                figure("BM_NginxAccessEndToEnd", "gzip_us"));
  }
  const double re2 = reporter.Time("BM_AccessPatternAlone");  // in the benchmark's unit, microseconds
  if (parsed > 0 && re2 > 0) {
    std::printf("RE2 alone matching these lines: %.2f us a line (%.0f lines a second; the budget's machine: 500,000), "
                "so a line end to end costs %.1f times RE2 alone (budget: 10 us = 5 times)\n",
                re2, 1e6 / re2, parsed / re2);
  }
  if (raw > 0) {
    std::printf("the same lines as raw documents, no parsing: %.2f us CPU: the poll %.2f, the delivery loop %.2f "
                "(of which gzip alone %.2f)\n", raw, figure("BM_RawLinesEndToEnd", "poll_us"),
                figure("BM_RawLinesEndToEnd", "loop_us"), figure("BM_RawLinesEndToEnd", "gzip_us"));
  }
  if (g_drain_peak_rss > 0) {
    std::printf("peak resident memory while one glob drains an 8 MiB backlog: %.1f MiB (target <= 64; %.1f MiB "
                "before)\n", static_cast<double>(g_drain_peak_rss) / (1 << 20),
                static_cast<double>(g_drain_base_rss) / (1 << 20));
  }
  benchmark::Shutdown();
  return 0;
}

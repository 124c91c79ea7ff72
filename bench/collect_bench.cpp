// Application-log collection over a backlog: an 8 MiB nginx access log that
// appeared under a glob already read is tailed by the collector (one poll),
// every line becomes a document of the access dataset, and the documents
// are enqueued (stamped, encoded, spooled) part by part as the poll hands
// them on, and delivered to a loopback fake service. The same lines, held in
// memory, are also turned into the same documents by the same parser and
// enqueued straight away in parts of the same size. Each mode runs in a child process of
// its own so that its peak resident memory is its own; CPU time is that of
// the whole process (every thread) from the start of the work to the last
// delivered line. The collection's own cost is the difference per line.
//
// Memory of the collection alone, the documents counted and dropped as the
// poll hands them on: one poll over 8 MiB of 2-byte lines, and one over 400
// files each ending in an unfinished 300 KiB line; each prints its peak
// resident memory and what is resident after the poll.
//
// Files go under $QOVI_BENCH_DIR (default /tmp).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_dir.h"
#include "bench/recording_reporter.h"
#include "internal/applogs/collector.h"
#include "internal/applogs/web_parser.h"
#include "internal/base/strings.h"
#include "internal/sys/clock.h"
#include "internal/tail/tail.h"
#include "internal/telemetry/pipeline.h"
#include "internal/testkit/fake_service.h"
#include "internal/testkit/stub_runner.h"
#include "internal/testkit/temp_dir.h"

namespace {

namespace applogs = qovi::applogs;
namespace telemetry = qovi::telemetry;
using qovi::testkit::FakeAnswer;
using qovi::testkit::FakeRequest;
using qovi::testkit::FakeService;

constexpr int64_t kBacklogBytes = 8 << 20;
constexpr char kPath[] = "/qovi-ingest";
constexpr char kDevice[] = "f3b9a2c4-1d2e-4f5a-9b8c-7d6e5f4a3b2c";

struct Figures {
  double cpu_seconds = 0;
  int64_t lines = 0;
  int64_t delivered = 0;
  int64_t peak_rss = 0;
  int64_t after_rss = 0;  // resident when the mode's work was done
};

int64_t ResidentBytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<int64_t>(resident) * ::sysconf(_SC_PAGESIZE);
}

double CPUSeconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int64_t PeakRSSBytes() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<int64_t>(ru.ru_maxrss) * 1024;  // KiB on Linux
}

// A combined-format line with a trailing duration, about 200 bytes.
std::string AccessLine(int i) {
  return "192.168." + std::to_string(i % 256) + "." + std::to_string((i / 256) % 256) +
         " - - [01/Jan/2026:00:00:" + std::to_string(10 + i % 50) + " +0000] \"GET /api/v2/shipments/" +
         std::to_string(100000 + i) + "/events?page=" + std::to_string(i % 50) +
         " HTTP/1.1\" 200 4312 \"-\" \"Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) curl/8.4.0\" 0.0" +
         std::to_string(10 + i % 89);
}

// The directory tree of a package-manager prefix with the backlog in nginx's
// access log; returns the log's path.
std::string WriteBacklog(const std::string& prefix) {
  std::string data;
  data.reserve(kBacklogBytes);
  for (int i = 0;; ++i) {
    std::string line = AccessLine(i) + "\n";
    if (static_cast<int64_t>(data.size() + line.size()) > kBacklogBytes) break;
    data += line;
  }
  const std::string dir = prefix + "/var/log/nginx";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/access.log";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(data.data(), 1, data.size(), f) != data.size()) std::abort();
  std::fclose(f);
  return path;
}

telemetry::Identity BenchIdentity() {
  auto host = std::make_shared<telemetry::HostFields>();
  (*host)["hostname"] = "Build-Mac-042";
  (*host)["name"] = "build-mac-042";
  (*host)["os.type"] = "macos";
  (*host)["os.version"] = "14.5";
  return telemetry::Identity{kDevice, "org-7731", "Harbour Logistics", "2.6.1", host};
}

// A spool and a running delivery loop to a fake service that counts lines.
class Delivery {
 public:
  explicit Delivery(const std::string& dir) {
    service_.KeepRequests(false);
    service_.SetDefault("POST", kPath, [this](const FakeRequest& req) {
      const int64_t n = std::count(req.decoded_body.begin(), req.decoded_body.end(), '\n');
      {
        std::lock_guard lock(mu_);
        delivered_ += n;
      }
      cv_.notify_all();
      return FakeAnswer::Status(200);
    });
    auto sp = telemetry::OpenSpool(dir + "/spool", 536870912);
    if (!sp.ok()) std::abort();
    spool_ = std::move(sp).value();
    sender_ = std::make_unique<telemetry::Sender>(service_.BaseURL() + kPath, [] { return std::string("t"); }, "2.6.1");
    telemetry::PipelineOptions options;
    options.log = [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); };
    pipeline_ = telemetry::NewPipeline(spool_.get(), sender_.get(), [] { return BenchIdentity(); }, std::move(options));
    loop_ = std::jthread([this](std::stop_token stop) { pipeline_->Run(stop); });
  }
  ~Delivery() {
    loop_.request_stop();
    if (loop_.joinable()) loop_.join();
  }
  telemetry::Pipeline& pipeline() { return *pipeline_; }
  int64_t WaitDelivered(int64_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(120), [&] { return delivered_ >= n; });
    return delivered_;
  }

 private:
  FakeService service_;
  std::unique_ptr<telemetry::Spool> spool_;
  std::unique_ptr<telemetry::Sender> sender_;
  std::unique_ptr<telemetry::Pipeline> pipeline_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t delivered_ = 0;  // guarded by mu_
  std::jthread loop_;      // last: stopped first
};

// The collector's poll over the backlog, then Enqueue of its documents.
Figures Collect(const std::string& dir) {
  const std::string prefix = dir + "/brew";
  WriteBacklog(prefix);
  auto cp = telemetry::LoadCheckpoints(dir + "/state");
  if (!cp.ok()) std::abort();
  // The glob was read before, so the new file is read from its start.
  if (!(*cp)->SetMany({{qovi::tail::Tailer::GlobKey(prefix + "/var/log/nginx/*access*.log"), "1"}}).ok()) std::abort();
  qovi::testkit::StubRunner runner;
  runner.StubOutput({"ps", "-axo", "comm="}, "nginx\n");
  applogs::Collector::Options options;
  options.runner = &runner;
  options.env = applogs::Env{"darwin", {prefix}, dir + "/root"};
  applogs::Collector collector(cp->get(), [] { return std::string(kDevice); }, dir + "/data", options);
  Delivery delivery(dir);

  Figures f;
  const double start = CPUSeconds();
  int64_t docs = 0;
  // As the agent's events loop does: every part spooled as it comes.
  collector.PollInto([&](std::vector<telemetry::Doc>& part) {
    docs += static_cast<int64_t>(part.size());
    if (!delivery.pipeline().Enqueue(part).ok()) std::abort();
    return qovi::OkStatus();
  });
  f.lines = docs - 1;  // less the service-watch document
  f.delivered = delivery.WaitDelivered(docs);
  f.cpu_seconds = CPUSeconds() - start;
  return f;
}

// The same lines from memory, turned into the same documents and enqueued.
Figures Straight(const std::string& dir) {
  const std::string path = WriteBacklog(dir + "/brew");
  std::vector<qovi::tail::Line> lines;
  {
    const std::string data = qovi::testkit::ReadAll(path);
    int64_t off = 0;
    for (std::string_view text : qovi::base::Split(data, "\n")) {
      if (!text.empty()) lines.push_back({path, std::string(text), "16777220:1234567@1767225600000000000", off});
      off += static_cast<int64_t>(text.size()) + 1;
    }
  }
  Delivery delivery(dir);

  Figures f;
  const double start = CPUSeconds();
  std::vector<telemetry::Doc> part;
  // The nginx module's parser, in parts of the collector's size, so both
  // modes parse and spool alike and differ by the tailing and collecting.
  applogs::AccessParser parser("qovi.nginx.access", qovi::sys::SystemClock(), "nginx");
  for (const qovi::tail::Line& line : lines) {
    for (telemetry::Doc& d : parser.Parse(line, kDevice)) {
      part.push_back(std::move(d));
      ++f.lines;
    }
    if (part.size() >= applogs::kPartDocs) {
      if (!delivery.pipeline().Enqueue(part).ok()) std::abort();
      part.clear();
    }
  }
  if (!delivery.pipeline().Enqueue(part).ok()) std::abort();
  f.delivered = delivery.WaitDelivered(f.lines);
  f.cpu_seconds = CPUSeconds() - start;
  return f;
}

// A collector over the nginx logs under prefix, whose access glob was read
// before, so that new files under it are read from their start.
std::unique_ptr<applogs::Collector> NginxCollector(const std::string& dir, const std::string& prefix,
                                                   qovi::testkit::StubRunner* runner,
                                                   std::unique_ptr<telemetry::Checkpoints>* cp) {
  auto loaded = telemetry::LoadCheckpoints(dir + "/state");
  if (!loaded.ok()) std::abort();
  *cp = std::move(loaded).value();
  if (!(*cp)->SetMany({{qovi::tail::Tailer::GlobKey(prefix + "/var/log/nginx/*access*.log"), "1"}}).ok()) std::abort();
  runner->StubOutput({"ps", "-axo", "comm="}, "nginx\n");
  applogs::Collector::Options options;
  options.runner = runner;
  options.env = applogs::Env{"darwin", {prefix}, dir + "/root"};
  return std::make_unique<applogs::Collector>(cp->get(), [] { return std::string(kDevice); }, dir + "/data",
                                              options);
}

void WriteFileOrDie(const std::string& path, const std::string& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(data.data(), 1, data.size(), f) != data.size()) std::abort();
  std::fclose(f);
}

// One poll whose documents are counted and dropped part by part.
Figures PollCounting(applogs::Collector& collector) {
  Figures f;
  const double start = CPUSeconds();
  collector.PollInto([&](std::vector<telemetry::Doc>& part) {
    f.lines += static_cast<int64_t>(part.size());
    part.clear();
    return qovi::OkStatus();
  });
  f.cpu_seconds = CPUSeconds() - start;
  f.after_rss = ResidentBytes();
  f.delivered = f.lines;
  return f;
}

// 8 MiB of 2-byte lines ("x\n") in a new access log.
Figures ShortLines(const std::string& dir) {
  const std::string prefix = dir + "/brew";
  std::filesystem::create_directories(prefix + "/var/log/nginx");
  std::string data;
  data.reserve(kBacklogBytes);
  while (static_cast<int64_t>(data.size()) < kBacklogBytes) data += "x\n";
  WriteFileOrDie(prefix + "/var/log/nginx/access.log", data);
  std::string().swap(data);
  qovi::testkit::StubRunner runner;
  std::unique_ptr<telemetry::Checkpoints> cp;
  auto collector = NginxCollector(dir, prefix, &runner, &cp);
  return PollCounting(*collector);
}

// 400 new access logs, each an unfinished 300 KiB line.
Figures HeldLines(const std::string& dir) {
  const std::string prefix = dir + "/brew";
  std::filesystem::create_directories(prefix + "/var/log/nginx");
  const std::string data(300 << 10, 'x');
  for (int i = 0; i < 400; ++i) {
    WriteFileOrDie(prefix + "/var/log/nginx/site" + std::to_string(1000 + i) + ".access.log", data);
  }
  qovi::testkit::StubRunner runner;
  std::unique_ptr<telemetry::Checkpoints> cp;
  auto collector = NginxCollector(dir, prefix, &runner, &cp);
  Figures f = PollCounting(*collector);
  // The polls a backlog of unfinished lines takes to be listed through.
  for (int i = 0; i < 20; ++i) {
    Figures more = PollCounting(*collector);
    f.cpu_seconds += more.cpu_seconds;
    f.after_rss = more.after_rss;
  }
  return f;
}

// Runs one mode in a child process and reads its figures back.
Figures InChild(Figures (*mode)(const std::string&)) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    qovi::bench::BenchDir dir;
    Figures f = mode(dir.path);
    f.peak_rss = PeakRSSBytes();
    if (::write(fds[1], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) ::_exit(1);
    ::_exit(0);
  }
  ::close(fds[1]);
  Figures f;
  if (::read(fds[0], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) std::abort();
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return f;
}

void Report(benchmark::State& state, Figures (*mode)(const std::string&)) {
  Figures f;
  for (auto _ : state) {
    f = InChild(mode);
    state.SetIterationTime(f.cpu_seconds);
  }
  if (f.delivered < f.lines) state.SkipWithError("not every line was delivered");
  state.counters["lines"] = static_cast<double>(f.lines);
  state.counters["cpu_us_per_line"] = f.cpu_seconds * 1e6 / static_cast<double>(std::max<int64_t>(f.lines, 1));
  state.counters["peak_rss_mib"] = static_cast<double>(f.peak_rss) / (1 << 20);
  state.counters["after_rss_mib"] = static_cast<double>(f.after_rss) / (1 << 20);
}

void BM_CollectBacklog(benchmark::State& state) { Report(state, Collect); }
void BM_EnqueueStraight(benchmark::State& state) { Report(state, Straight); }
void BM_ShortLines(benchmark::State& state) { Report(state, ShortLines); }
void BM_HeldLines(benchmark::State& state) { Report(state, HeldLines); }

BENCHMARK(BM_CollectBacklog)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EnqueueStraight)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShortLines)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeldLines)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qovi::bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double collect = reporter.Counter("BM_CollectBacklog/iterations:1/repeats:3/manual_time", "cpu_us_per_line");
  const double straight = reporter.Counter("BM_EnqueueStraight/iterations:1/repeats:3/manual_time", "cpu_us_per_line");
  const double rss = reporter.Counter("BM_CollectBacklog/iterations:1/repeats:3/manual_time", "peak_rss_mib");
  std::printf("\ntail+collect: %.2f us CPU per line; straight Enqueue: %.2f us; the collection adds %.2f us "
              "(target at most 3), ratio %.2f\n",
              collect, straight, collect - straight, straight > 0 ? collect / straight : 0.0);
  std::printf("peak resident memory while collecting: %.1f MiB (target under 48)\n", rss);
  const auto memory = [&reporter](const char* what, const char* name, const char* target) {
    const std::string run = std::string(name) + "/iterations:1/manual_time";
    std::printf("%s: peak resident %.1f MiB (%s), after the poll %.1f MiB\n", what,
                reporter.Counter(run, "peak_rss_mib"), target, reporter.Counter(run, "after_rss_mib"));
  };
  memory("8 MiB of 2-byte lines", "BM_ShortLines", "target under 64");
  memory("400 files with unfinished 300 KiB lines", "BM_HeldLines", "unfinished lines held within 8 MiB");
  return 0;
}

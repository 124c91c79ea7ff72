// Delivery end to end: Enqueue of batches of 100 documents of about 1 KiB
// (stamped, encoded, spooled with one fsync a call) through the delivery loop
// to a loopback fake service answering 200, in documents per second; the
// peak resident memory of the process while 100,000 documents are in flight
// (spooled while the service holds its first answer, then drained); and the
// raw gzip throughput of libdeflate against zlib at level 6 on the bytes of
// one full batch. The figures and their targets are printed at the end.
//
// Files go under $QOVI_BENCH_DIR (default /tmp): the fsync costs are those of
// that file system.
#include <benchmark/benchmark.h>

#include "bench/bench_agent.h"
#include "bench/bench_dir.h"
#include "bench/recording_reporter.h"
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/sys/gzip.h"
#include "internal/telemetry/pipeline.h"
#include "internal/testkit/fake_service.h"

namespace {

using qovi::base::Instant;
using qovi::telemetry::Doc;
using qovi::telemetry::HostFields;
using qovi::telemetry::Identity;
using qovi::telemetry::Pipeline;
using qovi::telemetry::Sender;
using qovi::telemetry::Spool;
using qovi::telemetry::Value;
using qovi::testkit::FakeAnswer;
using qovi::testkit::FakeRequest;
using qovi::testkit::FakeService;

constexpr int64_t kCap = 536870912;  // the agent's cap
constexpr int kDocsPerCall = 100;
constexpr int kInFlight = 100000;
// Distinct calls that the producers cycle through (copied before each
// Enqueue, which stamps in place).
constexpr int kTemplateCalls = 10;
constexpr char kPath[] = "/qovi-ingest";

using qovi::bench::BaseDir;
using qovi::bench::BenchDir;

using qovi::bench::BenchIdentity;
using qovi::bench::PeakRSSBytes;

// A log-line document like the web-server parsers make; stamped it encodes
// to about 1 KiB.
Doc MakeDoc(int i, const Instant& now) {
  Doc d = qovi::telemetry::New("event", "nginx.access", now);
  d.Set("event.category", Value(std::vector<std::string>{"web"}));
  d.Set("event.outcome", i % 17 == 0 ? "failure" : "success");
  d.Set("http.request.method", i % 5 == 0 ? "POST" : "GET");
  d.Set("http.response.status_code", i % 17 == 0 ? 502 : 200);
  d.Set("http.response.body.bytes", 1000 + i % 9000);
  d.Set("url.original",
        "/api/v2/shipments/" + std::to_string(100000 + i) + "/events?page=" + std::to_string(i % 50) + "&per_page=100");
  d.Set("source.ip", "192.168." + std::to_string(i % 256) + "." + std::to_string((i / 256) % 256));
  d.Set("log.file.path", "/usr/local/var/log/nginx/access.log");
  d.Set("log.offset", static_cast<int64_t>(i) * 231);
  d.Set("event.duration", static_cast<int64_t>(1000000 + (i * 7919) % 90000000));
  d.Set("message", "192.168." + std::to_string(i % 256) + "." + std::to_string((i / 256) % 256) +
                       " - - [01/Jan/2026:00:00:00 +0000] \"GET /api/v2/shipments/" + std::to_string(100000 + i) +
                       "/events HTTP/1.1\" 200 4312 \"-\" \"curl/8.4.0\"");
  return d;
}

std::vector<std::vector<Doc>> MakeCalls(int calls) {
  const Instant now = Instant::SystemNow();
  std::vector<std::vector<Doc>> out(static_cast<size_t>(calls));
  for (int c = 0; c < calls; ++c) {
    for (int i = 0; i < kDocsPerCall; ++i) out[static_cast<size_t>(c)].push_back(MakeDoc(c * kDocsPerCall + i, now));
  }
  return out;
}

// A pipeline over a fresh spool with its delivery loop running, delivering to
// a fake service that counts the lines it takes and keeps no request (so
// that the service's own records do not weigh on the memory measured).
class Rig {
 public:
  explicit Rig(bool hold_first, bool start_loop = true) {
    auto counting = [this](const FakeRequest& req) {
      int64_t n = std::count(req.decoded_body.begin(), req.decoded_body.end(), '\n');
      {
        std::lock_guard lock(mu_);
        delivered_ += n;
        bytes_ += static_cast<int64_t>(req.decoded_body.size());
      }
      cv_.notify_all();
      return FakeAnswer::Status(200);
    };
    service_.KeepRequests(false);
    if (hold_first) {
      service_.Script("POST", kPath, [counting](const FakeRequest& req) {
        FakeAnswer a = counting(req);
        a.block = true;
        return a;
      });
    }
    service_.SetDefault("POST", kPath, counting);
    auto sp = qovi::telemetry::OpenSpool(dir_.path + "/spool", kCap);
    if (!sp.ok()) std::abort();
    spool_ = std::move(sp).value();
    sender_ = std::make_unique<Sender>(
        service_.BaseURL() + kPath, [] { return std::string("token"); }, "2.6.1");
    qovi::telemetry::PipelineOptions options;
    options.log = [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); };
    pipeline_ = qovi::telemetry::NewPipeline(
        spool_.get(), sender_.get(), [] { return BenchIdentity(); }, std::move(options));
    if (start_loop) Start();
  }
  ~Rig() {
    service_.ReleaseBlocked();
    loop_.request_stop();
    if (loop_.joinable()) loop_.join();
  }

  void Start() {
    loop_ = std::jthread([this](std::stop_token stop) {
      pipeline_->Run(stop);
      struct timespec ts {};
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      loop_cpu_seconds_ = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    });
  }
  // Stops the delivery loop; the CPU time it used in all.
  double StopLoop() {
    service_.ReleaseBlocked();
    loop_.request_stop();
    if (loop_.joinable()) loop_.join();
    return loop_cpu_seconds_;
  }

  Pipeline& pipeline() { return *pipeline_; }
  FakeService& service() { return service_; }

  // Waits until the service has taken n lines in all (or a minute passes).
  bool WaitDelivered(int64_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return delivered_ >= n; });
  }
  int64_t delivered_bytes() {
    std::lock_guard lock(mu_);
    return bytes_;
  }

 private:
  BenchDir dir_;
  FakeService service_;
  std::unique_ptr<Spool> spool_;
  std::unique_ptr<Sender> sender_;
  std::unique_ptr<Pipeline> pipeline_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t delivered_ = 0;        // guarded by mu_
  int64_t bytes_ = 0;            // guarded by mu_
  double loop_cpu_seconds_ = 0;  // written by the loop's thread before it ends
  std::jthread loop_;            // last: stopped first
};

int64_t g_baseline_rss = 0;
int64_t g_inflight_rss = 0;

// 100,000 documents spooled while the service holds the first batch, then
// drained; the process's peak resident memory over the whole run.
void BM_InFlightPeakRSS(benchmark::State& state) {
  for (auto _ : state) {
    const std::vector<std::vector<Doc>> templates = MakeCalls(kTemplateCalls);
    g_baseline_rss = PeakRSSBytes();
    Rig rig(/*hold_first=*/true);
    for (int c = 0; c < kInFlight / kDocsPerCall; ++c) {
      std::vector<Doc> docs = templates[static_cast<size_t>(c % kTemplateCalls)];
      if (!rig.pipeline().Enqueue(docs).ok()) {
        state.SkipWithError("enqueue failed");
        return;
      }
    }
    state.counters["pending_MiB"] = static_cast<double>(rig.pipeline().Stats().pending_bytes) / (1 << 20);
    rig.service().ReleaseBlocked();
    if (!rig.WaitDelivered(kInFlight)) {
      state.SkipWithError("not everything was delivered");
      return;
    }
    g_inflight_rss = PeakRSSBytes();
  }
  state.counters["baseline_rss_MiB"] = static_cast<double>(g_baseline_rss) / (1 << 20);
  state.counters["peak_rss_MiB"] = static_cast<double>(g_inflight_rss) / (1 << 20);
}

// Throughput from Enqueue to the service: each iteration enqueues 100,000
// documents in calls of 100, from one producer or from three at once (the
// agent's three collection loops), while the loop delivers; it ends when the
// service has taken the last of them.
void BM_EndToEnd(benchmark::State& state) {
  const int total_calls = static_cast<int>(state.range(0)) / kDocsPerCall;
  const int producers = static_cast<int>(state.range(1));
  const std::vector<std::vector<Doc>> templates = MakeCalls(kTemplateCalls);
  Rig rig(/*hold_first=*/false);
  int64_t target = 0;
  int64_t docs = 0;
  std::atomic<bool> failed{false};
  for (auto _ : state) {
    // The documents are built before the clock starts: what is measured is
    // Enqueue and delivery, not the collectors' work of making documents.
    state.PauseTiming();
    std::vector<std::vector<Doc>> calls;
    calls.reserve(static_cast<size_t>(total_calls));
    for (int c = 0; c < total_calls; ++c) calls.push_back(templates[static_cast<size_t>(c % kTemplateCalls)]);
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    {
      std::vector<std::jthread> threads;
      for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
          for (int c = p; c < total_calls; c += producers) {
            if (!rig.pipeline().Enqueue(calls[static_cast<size_t>(c)]).ok()) failed = true;
          }
        });
      }
    }
    if (failed) {
      state.SkipWithError("enqueue failed");
      return;
    }
    target += static_cast<int64_t>(total_calls) * kDocsPerCall;
    if (!rig.WaitDelivered(target)) {
      state.SkipWithError("not everything was delivered");
      return;
    }
    auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    docs += static_cast<int64_t>(total_calls) * kDocsPerCall;
  }
  state.SetItemsProcessed(docs);
  state.SetBytesProcessed(rig.delivered_bytes());
  state.counters["line_bytes"] = static_cast<double>(rig.delivered_bytes()) / static_cast<double>(docs);
}

// The two halves apart. Enqueue alone: stamping, encoding and one append
// with its fsync per call of 100 documents (built before the clock runs).
void BM_EnqueueOnly(benchmark::State& state) {
  const std::vector<std::vector<Doc>> templates = MakeCalls(kTemplateCalls);
  Rig rig(/*hold_first=*/false, /*start_loop=*/false);
  int64_t docs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Doc> batch = templates[static_cast<size_t>(docs / kDocsPerCall % kTemplateCalls)];
    state.ResumeTiming();
    if (!rig.pipeline().Enqueue(batch).ok()) {
      state.SkipWithError("enqueue failed");
      return;
    }
    docs += kDocsPerCall;
    if (docs % 100000 == 0) {
      state.PauseTiming();
      (void)rig.pipeline().Purge();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(docs);
}

// The delivery loop alone: 100,000 documents spooled beforehand.
void BM_DeliverOnly(benchmark::State& state) {
  const std::vector<std::vector<Doc>> templates = MakeCalls(kTemplateCalls);
  int64_t docs = 0;
  double loop_cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto rig = std::make_unique<Rig>(/*hold_first=*/false, /*start_loop=*/false);
    for (int c = 0; c < kInFlight / kDocsPerCall; ++c) {
      std::vector<Doc> batch = templates[static_cast<size_t>(c % kTemplateCalls)];
      if (!rig->pipeline().Enqueue(batch).ok()) std::abort();
    }
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    rig->Start();
    if (!rig->WaitDelivered(kInFlight)) {
      state.SkipWithError("not everything was delivered");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    docs += kInFlight;
    state.PauseTiming();
    loop_cpu += rig->StopLoop();
    rig.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(docs);
  // The delivery loop's own work (reading, joining, compressing, sending),
  // without the fake service's.
  state.counters["loop_cpu_us_per_doc"] = loop_cpu * 1e6 / static_cast<double>(docs);
}

// The NDJSON body of one full batch (5000 stamped documents).
const std::string& BatchBytes() {
  static const std::string bytes = [] {
    std::string out;
    const Identity id = BenchIdentity();
    const Instant now = Instant::SystemNow();
    for (int i = 0; i < 5000; ++i) {
      Doc d = MakeDoc(i, now);
      qovi::telemetry::Stamp(d, now, id);
      if (!d.EncodeCompact(&out).ok()) std::abort();
      out += '\n';
    }
    return out;
  }();
  return bytes;
}

// One compressor at level 6 over the bytes of a full batch.
void GzipLevel6(benchmark::State& state, qovi::Result<std::string> (*compress)(std::string_view, int)) {
  const std::string& data = BatchBytes();
  size_t out_size = 0;
  for (auto _ : state) {
    auto gz = compress(data, 6);
    if (!gz.ok()) {
      state.SkipWithError("compression failed");
      return;
    }
    out_size = gz->size();
    benchmark::DoNotOptimize(gz);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
  state.counters["ratio"] = static_cast<double>(data.size()) / static_cast<double>(out_size);
}

void BM_GzipLibdeflate6(benchmark::State& state) { GzipLevel6(state, qovi::sys::GzipCompress); }
void BM_GzipZlib6(benchmark::State& state) { GzipLevel6(state, qovi::sys::ZlibGzipCompress); }

// What the fake service spends on each batch before answering: the zlib
// gunzip of the body.
void BM_GunzipZlib(benchmark::State& state) {
  const std::string& data = BatchBytes();
  auto gz = qovi::sys::GzipCompress(data, 6);
  if (!gz.ok()) {
    state.SkipWithError("compression failed");
    return;
  }
  for (auto _ : state) {
    auto plain = qovi::sys::GzipDecompress(*gz, size_t{1} << 30);
    if (!plain.ok()) {
      state.SkipWithError("decompression failed");
      return;
    }
    benchmark::DoNotOptimize(plain);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}

// Registered first: ru_maxrss is the process's peak so far.
BENCHMARK(BM_InFlightPeakRSS)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EndToEnd)
    ->ArgNames({"docs", "producers"})
    ->Args({kInFlight, 1})
    ->Args({kInFlight, 3})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EnqueueOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DeliverOnly)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GzipLibdeflate6)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GzipZlib6)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GunzipZlib)->Unit(benchmark::kMillisecond)->UseRealTime();

using qovi::bench::RecordingReporter;

}  // namespace

int main(int argc, char** argv) {
  qovi::sys::InitHttp();
  benchmark::Initialize(&argc, argv);
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nspool directory base: %s\n", BaseDir().c_str());
  for (int producers : {1, 3}) {
    double ms =
        reporter.Time("BM_EndToEnd/docs:100000/producers:" + std::to_string(producers) + "/iterations:5/manual_time");
    if (ms > 0) {
      std::printf("end to end, %d producer%s: %.0f documents/s of %.0f bytes (target >= 100000)\n", producers,
                  producers == 1 ? "" : "s", kInFlight / (ms / 1000.0),
                  reporter.Counter(
                      "BM_EndToEnd/docs:100000/producers:" + std::to_string(producers) + "/iterations:5/manual_time",
                      "line_bytes"));
    }
  }
  double enqueue_us = reporter.Time("BM_EnqueueOnly/real_time");
  if (enqueue_us > 0) std::printf("Enqueue alone: %.0f documents/s\n", kDocsPerCall / (enqueue_us / 1e6));
  double deliver_ms = reporter.Time("BM_DeliverOnly/iterations:3/manual_time");
  if (deliver_ms > 0) {
    double cpu = reporter.Counter("BM_DeliverOnly/iterations:3/manual_time", "loop_cpu_us_per_doc");
    std::printf("delivery alone: %.0f documents/s; the loop's own CPU %.2f us a document (%.0f documents/s)\n",
                kInFlight / (deliver_ms / 1000.0), cpu, cpu > 0 ? 1e6 / cpu : 0.0);
  }
  double deflate = reporter.Time("BM_GzipLibdeflate6/real_time");
  double zlib = reporter.Time("BM_GzipZlib6/real_time");
  if (deflate > 0 && zlib > 0) {
    double mib = static_cast<double>(BatchBytes().size()) / (1 << 20);
    std::printf("gzip level 6 on a %.1f MiB batch: libdeflate %.0f MiB/s, zlib %.0f MiB/s: %.2fx (target >= 1.6)\n",
                mib, mib / (deflate / 1000.0), mib / (zlib / 1000.0), zlib / deflate);
  }
  if (g_inflight_rss > 0) {
    std::printf("peak resident memory with %d documents in flight: %.1f MiB (target < 64; %.1f MiB before)\n",
                kInFlight, static_cast<double>(g_inflight_rss) / (1 << 20),
                static_cast<double>(g_baseline_rss) / (1 << 20));
  }
  benchmark::Shutdown();
  return 0;
}

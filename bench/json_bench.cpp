// Telemetry documents: the compact encoder against nlohmann::json's dump()
// on the same data (a typical nginx access-log document of about 1.5 KiB,
// stamped), and the heap that one such document holds, measured with a
// counting global operator new/delete.
#include <benchmark/benchmark.h>

#include "bench/counting_heap.h"
#include "bench/recording_reporter.h"

#include <cstdio>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/telemetry/doc/doc.h"

namespace {

using qovi::telemetry::Doc;
using qovi::telemetry::MapEntry;
using qovi::telemetry::Value;

// One access-log line as the web-server parser and the stamping leave it.
Doc NginxDoc(int i, bool with_original) {
  // The index i moves the timestamp by one second and the body bytes by one per document, so
  // documents built one after another are not identical.
  Doc d = qovi::telemetry::New("event", "nginx.access",
                               qovi::base::Instant::FromUnix(1767225600 + i, 123000000, 3600));
  d.Set("source.ip", "203.0.113.45");
  d.Set("source.port", 52814);
  d.Set("url.original", "/api/v1/items?page=2&sort=desc");
  d.Set("url.path", "/api/v1/items");
  d.Set("url.query", "page=2&sort=desc");
  d.Set("http.request.method", "GET");
  d.Set("http.response.status_code", 200);
  d.Set("http.response.body.bytes", 5123 + i);
  d.Set("http.version", "1.1");
  d.Set("user_agent.original",
        "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/120.0.0.0 Safari/537.36");
  // Only the encoding benchmarks pass true; BM_BuildDoc and PrintDocumentHeap build the shorter
  // document without the original line and the fields derived from it.
  if (with_original) {
    d.Set("event.original",
          "203.0.113.45 - - [01/Jan/2026:01:00:00 +0100] \"GET /api/v1/items?page=2&sort=desc "
          "HTTP/1.1\" 200 5123 \"https://app.example.com/items\" \"Mozilla/5.0 (Macintosh; Intel "
          "Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
          "Safari/537.36\"");
    d.Set("event.category", std::vector<std::string>{"web"});
    d.Set("event.type", std::vector<std::string>{"access"});
    d.Set("event.outcome", "success");
    d.Set("http.request.referrer", "https://app.example.com/items");
    d.Set("log.file.path", "/usr/local/var/log/nginx/access.log");
  }
  // Stamped fields.
  d.Set("ecs.version", "9.5.0");
  d.Set("agent.type", "qovi");
  d.Set("agent.id", "5f0c6a7e-3b1d-4c2a-9e8f-1a2b3c4d5e6f");
  d.Set("agent.version", "2.6.1");
  d.Set("qovi.device_id", "5f0c6a7e-3b1d-4c2a-9e8f-1a2b3c4d5e6f");
  d.Set("organization.id", "64f1c2b3a4d5e6f708192a3b");
  d.Set("organization.name", "Example Org");
  d.Set("event.created", "2026-01-01T00:00:01.234567891Z");
  d.Set("host.hostname", "mbp-anna.local");
  d.Set("host.name", "mbp-anna.local");
  d.Set("host.id", "A1B2C3D4-E5F6-7A8B-9C0D-E1F2A3B4C5D6");
  d.Set("host.architecture", "arm64");
  d.Set("host.ip", std::vector<std::string>{"192.168.1.23", "fe80::1c2b:3d4e:5f60:7182"});
  d.Set("host.mac", std::vector<std::string>{"a4:83:e7:12:34:56"});
  d.Set("host.os.type", "macos");
  d.Set("host.os.family", "macos");
  d.Set("host.os.platform", "macos");
  d.Set("host.os.name", "macOS");
  d.Set("host.os.version", "14.2.1");
  d.Set("host.os.build", "23C71");
  d.Set("host.os.kernel", "23.2.0");
  // The compact encoding of every field set so far is the text handed to EventID, so event.id must
  // stay the last Set: a field moved below it would be left out of that text.
  std::string json;
  (void)d.EncodeCompact(&json);
  d.Set("event.id", qovi::telemetry::EventID("5f0c6a7e-3b1d-4c2a-9e8f-1a2b3c4d5e6f",
                                             "nginx.access", json));
  return d;
}

// Walks a Value recursively into an equal nlohmann::json tree, so that dump() is timed on the same
// data as EncodeCompact; lists keep their order, and in a map a repeated key would keep only its
// last value, since o[key] overwrites.
nlohmann::json ToNlohmann(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return nullptr;
    case Value::Kind::kText:
      return std::string(v.text());
    case Value::Kind::kInt:
      return v.int_value();
    case Value::Kind::kUint:
      return v.uint_value();
    case Value::Kind::kDouble:
      return v.double_value();
    case Value::Kind::kBool:
      return v.bool_value();
    case Value::Kind::kList: {
      nlohmann::json a = nlohmann::json::array();
      for (const Value& item : v.list()) a.push_back(ToNlohmann(item));
      return a;
    }
    case Value::Kind::kMap: {
      nlohmann::json o = nlohmann::json::object();
      for (const MapEntry& e : v.members()) o[std::string(e.key())] = ToNlohmann(e.value());
      return o;
    }
  }
  // Reached only for a kind outside the listed cases.
  return nullptr;
}

// The document is built once outside the loop, so only encoding is timed, including the allocation
// of a fresh output string on each iteration; the size of the last output gives both the bytes
// counter and the bytes processed.
void BM_EncodeCompact(benchmark::State& state) {
  const Doc d = NginxDoc(0, true);
  size_t size = 0;
  for (auto _ : state) {
    std::string out;
    if (!d.EncodeCompact(&out).ok()) state.SkipWithError("encoding failed");
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(size);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

void BM_NlohmannDump(benchmark::State& state) {
  // The conversion happens before the loop, so its cost is not charged to dump().
  const nlohmann::json j = ToNlohmann(NginxDoc(0, true).AsValue());
  size_t size = 0;
  for (auto _ : state) {
    std::string out = j.dump();
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(size);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

// Times only building, with i advancing each iteration so no two documents are built from the same
// values.
void BM_BuildDoc(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    Doc d = NginxDoc(i++, false);
    benchmark::DoNotOptimize(d);
  }
}

BENCHMARK(BM_EncodeCompact);
BENCHMARK(BM_NlohmannDump);
BENCHMARK(BM_BuildDoc);

using qovi::bench::g_allocations;
using qovi::bench::g_live_bytes;
using qovi::bench::g_live_footprint;
using qovi::bench::RecordingReporter;

void PrintDocumentHeap() {
  // Keys are interned once for the process: build one document first so that
  // the table is not charged to the documents measured.
  { Doc warm = NginxDoc(0, false); }
  constexpr int kDocs = 1000;
  std::vector<Doc> docs;
  // Reserving before the baseline is taken keeps the vector's own buffer out of the per-document
  // figures; push_back then only moves each document in.
  docs.reserve(kDocs);
  int64_t bytes0 = g_live_bytes.load(), foot0 = g_live_footprint.load();
  int64_t allocs0 = g_allocations.load();
  for (int i = 0; i < kDocs; ++i) docs.push_back(NginxDoc(i, false));
  // Dividing these differences by kDocs gives the per-document heap: bytes counts what was
  // requested and foot adds malloc's rounding. For example, a difference of 2,048,000 bytes prints
  // as 2048 bytes per document.
  int64_t bytes = g_live_bytes.load() - bytes0;
  int64_t foot = g_live_footprint.load() - foot0;
  std::string json;
  (void)docs[0].EncodeCompact(&json);
  // Only maps are descended, so a list such as host.ip counts as one field, not one per element.
  int leaves = 0;
  std::function<void(const Value&)> count = [&](const Value& v) {
    if (v.is_map()) {
      for (const MapEntry& e : v.members()) count(e.value());
    } else {
      ++leaves;
    }
  };
  count(docs[0].AsValue());
  std::printf("\nnginx access document: %d fields, %zu bytes of JSON\n", leaves, json.size());
  // The allocation count divides every allocation made since allocs0, so it includes what building
  // each document allocated and then freed, not only what it still holds.
  std::printf("heap per document: %lld bytes requested, about %lld with malloc's rounding, "
              "%.1f allocations made while building it (target <= 2048)\n",
              static_cast<long long>(bytes / kDocs), static_cast<long long>(foot / kDocs),
              static_cast<double>(g_allocations.load() - allocs0) / kDocs);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  PrintDocumentHeap();
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The ratio is printed only when both times are positive, so a run that filters out either
  // benchmark prints no comparison; below 1.0 means EncodeCompact is faster than dump().
  double ours = reporter.Time("BM_EncodeCompact"), theirs = reporter.Time("BM_NlohmannDump");
  if (ours > 0 && theirs > 0) {
    std::printf("\nEncodeCompact takes %.3fx the time of nlohmann dump() (target <= 1.0)\n",
                ours / theirs);
  }
  benchmark::Shutdown();
  return 0;
}

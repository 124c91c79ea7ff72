/*
 * Tests the sampler that turns snapshots into telemetry documents, and the helpers it is built
 * from (cpuDocs, memoryDoc, processDocs, round, ratio, delta, fillETA and addPoint). Most tests
 * drive a Sampler through Rig, which hands it prepared snapshots and a fake clock. Each test picks
 * documents out by dataset with Find and reads fields with Num, whose NaN for a missing value
 * fails every equality check. Rates need two samples with time between them, so those tests call
 * Sample twice and move the clock and the timestamp forward together.
 */
#include "internal/sysmetrics/sampler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "internal/testkit/documents.h"
#include "internal/testkit/fake_clock.h"

namespace qovi::sysmetrics {
namespace {

using namespace std::chrono_literals;

// The dataset name of each document in output order, so one comparison checks which documents came
// out and in what order.
std::vector<std::string> Datasets(const std::vector<telemetry::Doc>& docs) {
  std::vector<std::string> out;
  for (const telemetry::Doc& d : docs) out.push_back(d.String("event.dataset"));
  return out;
}

// Returns the nth match counting from 0: the post-decrement reaches 0 only on that match, so nth =
// 1 skips the first document of the dataset.
const telemetry::Doc* Find(const std::vector<telemetry::Doc>& docs, std::string_view dataset, int nth = 0) {
  for (const telemetry::Doc& d : docs) {
    if (d.String("event.dataset") == dataset && nth-- == 0) return &d;
  }
  return nullptr;
}

// The value at a path as a number; NaN when absent, so a missing field
// never passes for 0.
double Num(const telemetry::Doc& d, std::string_view path) {
  const telemetry::Value* v = d.Get(path);
  if (v == nullptr) return std::nan("");
  switch (v->kind()) {
    case telemetry::Value::Kind::kInt: return static_cast<double>(v->int_value());
    case telemetry::Value::Kind::kUint: return static_cast<double>(v->uint_value());
    case telemetry::Value::Kind::kDouble: return v->double_value();
    // A string, a boolean or any other kind is no number either, so it also gives NaN.
    default: return std::nan("");
  }
}

// True only when the value is stored as a signed or unsigned integer, so a count written as a
// double fails even when its number is whole.
bool IsInteger(const telemetry::Doc& d, std::string_view path) {
  const telemetry::Value* v = d.Get(path);
  return v != nullptr && (v->kind() == telemetry::Value::Kind::kInt || v->kind() == telemetry::Value::Kind::kUint);
}

// Any field of the document whose path holds one of the needles.
bool HasFieldLike(const telemetry::Doc& d, const std::vector<std::string>& needles) {
  // Searches the encoded JSON text, so a needle matches inside any key or string value; a test
  // that wants one exact key puts the quotes into the needle, as "\"files\"" does below.
  const std::string json = testkit::EncodeDoc(d);
  for (const std::string& n : needles) {
    if (json.find(n) != std::string::npos) return true;
  }
  return false;
}

// A fixed sample time; its encoded form is the @timestamp in the expected JSON below.
const base::Instant kNow = base::Instant::FromUnix(1767225600);

// A whole machine: every part of the snapshot filled.
Snapshot Machine() {
  // Every value is a power of two or an exact fraction, so the derived shares below compare
  // exactly.
  Snapshot s;
  s.cores = 4;
  s.cpu_pct = CPUPct{12.5, 6.25, 81.25};
  s.load = std::array<double, 3>{2.0, 1.0, 0.52};
  s.mem = MemInfo{17179869184, 1073741824, 4294967296, 2147483648, 2147483648, 1610612736, true};
  s.filesystems = {FSInfo{"/", "/dev/disk3s1", "apfs", 1000000, 400000, 300000, 1000, 250, false}};
  s.disks = {DiskCounters{"disk0", 100, 200, 4096000, 8192000, 50, 400}};
  s.nics = {NICCounters{"en0", 1000000, 500000, 1000, 500, 10, 5, 2, "A8-66-7F-DD-EE-FF"}};
  // The launchd command line ends in a blank, so trimming is visible, and WindowServer has the
  // higher CPU share, so it should be listed first.
  s.procs = {ProcInfo{1, 0, "launchd", "/sbin/launchd", "/sbin/launchd ", "root", "sleeping", 0.5, 40960},
             ProcInfo{88, 1, "WindowServer", "/System/WindowServer", "/System/WindowServer -daemon", "_windowserver",
                      "running", 250.0, 1073741824}};
  s.proc_states = {{"running", 1}, {"sleeping", 1}};
  s.sockets = SocketSummary{3, 10, 2, 1, 16, 7};
  return s;
}

// A sampler over a queue of snapshots (the last one repeats).
struct Rig {
  // clock and snaps are declared before sampler so they exist when it is built: the sampler gets
  // &clock and a lambda that reads snaps through this.
  testkit::FakeClock clock;
  std::deque<Snapshot> snaps;
  Sampler sampler{[this](std::stop_token) {
                    // Copies the front and pops it only while another follows, so a test that
                    // stores one snapshot gets it on every Sample; the stop token is ignored.
                    Snapshot s = snaps.front();
                    if (snaps.size() > 1) snaps.pop_front();
                    return s;
                  },
                  &clock};
};

TEST(SamplerTest, FirstSampleHasEveryDocumentButNoRates) {
  Rig r;
  r.snaps = {Machine()};
  std::vector<telemetry::Doc> docs = r.sampler.Sample(kNow);
  // One process document per process, both after the process summary.
  EXPECT_EQ(Datasets(docs), (std::vector<std::string>{
                                "qovi.system.cpu", "qovi.system.load", "qovi.system.memory", "qovi.system.filesystem",
                                "qovi.system.diskio", "qovi.system.network", "qovi.system.process_summary",
                                "qovi.system.process", "qovi.system.process", "qovi.system.socket_summary"}));
  for (const telemetry::Doc& d : docs) {
    // No rate or await field can exist yet, because there is no earlier sample to take a
    // difference from.
    EXPECT_FALSE(HasFieldLike(d, {"_per_sec", "await_ms", "error_ratio"})) << testkit::EncodeDoc(d);
  }

  // norm.pct is the plain fraction and pct is that fraction times the cores: idle 81.25 gives
  // 0.8125 and 0.8125 × 4 = 3.25; total is 100 − 81.25, so 0.1875 and 0.75. iowait and steal are
  // written as 0.
  EXPECT_EQ(testkit::EncodeDoc(docs[0]),
            R"({"@timestamp":"2026-01-01T00:00:00Z","event":{"dataset":"qovi.system.cpu","kind":"metric",)"
            R"("module":"qovi"},"system":{"cpu":{"cores":4,"idle":{"norm":{"pct":0.8125},"pct":3.25},)"
            R"("iowait":{"norm":{"pct":0},"pct":0},"steal":{"norm":{"pct":0},"pct":0},)"
            R"("system":{"norm":{"pct":0.0625},"pct":0.25},"total":{"norm":{"pct":0.1875},"pct":0.75},)"
            R"("user":{"norm":{"pct":0.125},"pct":0.5}}}})");
  // norm divides each load by the 4 cores: 2 gives 0.5, 1 gives 0.25 and 0.52 gives 0.13.
  EXPECT_EQ(testkit::EncodeDoc(docs[1]),
            R"({"@timestamp":"2026-01-01T00:00:00Z","event":{"dataset":"qovi.system.load","kind":"metric",)"
            R"("module":"qovi"},"system":{"load":{"1":2,"15":0.52,"5":1,"cores":4,)"
            R"("norm":{"1":0.5,"15":0.13,"5":0.25}}}})");
  // tcp count is tcp_total 16 and udp count is udp_total 7; the four TCP states map one to one.
  EXPECT_EQ(testkit::EncodeDoc(docs[9]),
            R"({"@timestamp":"2026-01-01T00:00:00Z","event":{"dataset":"qovi.system.socket_summary",)"
            R"("kind":"metric","module":"qovi"},"system":{"socket":{"summary":{"tcp":{"all":{"close_wait":1,)"
            R"("count":16,"established":10,"listening":3,"time_wait":2}},"udp":{"all":{"count":7}}}}}})");

  const telemetry::Doc& mem = docs[2];
  // used is total − free, 16 GiB − 1 GiB = 15 GiB, so 0.9375; actual used is total − available, 12
  // GiB, so 0.75; swap used is 2 GiB − 1.5 GiB = 512 MiB, a quarter of the swap.
  EXPECT_EQ(Num(mem, "system.memory.total"), 17179869184.0);
  EXPECT_EQ(Num(mem, "system.memory.used.bytes"), 16106127360.0);
  EXPECT_EQ(Num(mem, "system.memory.used.pct"), 0.9375);
  EXPECT_EQ(Num(mem, "system.memory.actual.free"), 4294967296.0);
  EXPECT_EQ(Num(mem, "system.memory.actual.used.bytes"), 12884901888.0);
  EXPECT_EQ(Num(mem, "system.memory.actual.used.pct"), 0.75);
  EXPECT_EQ(Num(mem, "system.memory.cached"), 2147483648.0);
  EXPECT_EQ(Num(mem, "system.memory.swap.used.bytes"), 536870912.0);
  EXPECT_EQ(Num(mem, "system.memory.swap.used.pct"), 0.25);
  EXPECT_TRUE(IsInteger(mem, "system.memory.used.bytes"));

  const telemetry::Doc& fs = docs[3];
  EXPECT_EQ(fs.String("system.filesystem.mount_point"), "/");
  EXPECT_EQ(fs.String("system.filesystem.device_name"), "/dev/disk3s1");
  EXPECT_EQ(fs.String("system.filesystem.type"), "apfs");
  // used is 1000000 − 400000 = 600000, and its share is of used plus available, 600000 / 900000,
  // rounded to four places; the inode share is 250 free of 1000.
  EXPECT_EQ(Num(fs, "system.filesystem.used.bytes"), 600000.0);
  EXPECT_EQ(Num(fs, "system.filesystem.used.pct"), round(4, 600000.0 / 900000.0));
  EXPECT_EQ(Num(fs, "system.filesystem.files"), 1000.0);
  EXPECT_EQ(Num(fs, "system.filesystem.free_files"), 250.0);
  EXPECT_EQ(Num(fs, "qovi.filesystem.inodes.free.pct"), 0.25);
  ASSERT_NE(fs.Get("qovi.filesystem.read_only"), nullptr);
  EXPECT_FALSE(fs.Get("qovi.filesystem.read_only")->bool_value());
  // One sample gives no history, so there is no fill estimate.
  EXPECT_FALSE(fs.Has("qovi.filesystem.fill_eta_seconds"));

  // The busier process first; a parent pid of 0 is left out; the command
  // line is trimmed; the CPU share is not divided by the cores.
  const telemetry::Doc& busy = docs[7];
  EXPECT_EQ(Num(busy, "process.pid"), 88);
  EXPECT_EQ(Num(busy, "process.parent.pid"), 1);
  // 250 percent becomes 2.5 whatever the core count; rss 1 GiB of 16 GiB gives 0.0625.
  EXPECT_EQ(Num(busy, "system.process.cpu.total.norm.pct"), 2.5);
  EXPECT_EQ(Num(busy, "system.process.memory.rss.pct"), 0.0625);
  EXPECT_EQ(busy.String("user.name"), "_windowserver");
  EXPECT_EQ(busy.String("system.process.state"), "running");
  const telemetry::Doc& launchd = docs[8];
  EXPECT_FALSE(launchd.Has("process.parent.pid"));
  EXPECT_EQ(launchd.String("process.command_line"), "/sbin/launchd");
  EXPECT_EQ(launchd.String("process.name"), "launchd");
  EXPECT_EQ(launchd.String("process.executable"), "/sbin/launchd");

  const telemetry::Doc& summary = docs[6];
  EXPECT_EQ(Num(summary, "system.process.summary.running"), 1);
  EXPECT_EQ(Num(summary, "system.process.summary.sleeping"), 1);
  // Here 2 is both the number of processes and the sum of the proc_states counts.
  EXPECT_EQ(Num(summary, "system.process.summary.total"), 2);
}

TEST(SamplerTest, RoundingAndRatios) {
  // Rounds half away from zero at the given number of decimals: 0.25 to one place is 0.3, −0.25 is
  // −0.3 and 2.5 to none is 3.
  EXPECT_EQ(round(1, 0.25), 0.3);
  EXPECT_EQ(round(1, -0.25), -0.3);
  EXPECT_EQ(round(0, 2.5), 3);
  EXPECT_EQ(round(4, 0.12344), 0.1234);
  EXPECT_EQ(round(4, 0.12345678), 0.1235);
  // ratio gives 0 for a zero or negative denominator instead of dividing.
  EXPECT_EQ(ratio(1, 0), 0);
  EXPECT_EQ(ratio(1, -2), 0);
  EXPECT_EQ(ratio(1, 4), 0.25);
  // delta(a, b) is a − b, or 0 when b is the larger, so a counter that went down gives no negative
  // rate: 7 − 5 = 2, while 5 and 7 give 0.
  EXPECT_EQ(delta(5, 7), 0u);
  EXPECT_EQ(delta(7, 5), 2u);
}

TEST(SamplerTest, CPUEdges) {
  struct Case {
    std::string name;
    int64_t cores;
    CPUPct cpu;
    double cores_field, total_norm, load_norm_1;
  };
  // A core count of 0 is treated as one core: cores is written as 1, a load of 2 stays 2 when
  // normalised, and total is (100 − 80) / 100 = 0.2. An idle above 100 gives a total of 0, not a
  // negative one.
  const Case cases[] = {
      {"no core count", 0, {10, 10, 80}, 1, 0.2, 2.0},
      {"all idle", 2, {0, 0, 100}, 2, 0, 1.0},
      {"idle above 100", 2, {0, 0, 100.5}, 2, 0, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot s;
    s.cores = c.cores;
    s.cpu_pct = c.cpu;
    s.load = std::array<double, 3>{2, 2, 2};
    std::vector<telemetry::Doc> docs;
    // cpuDocs appends to docs: the CPU document first, then the load one.
    cpuDocs(s, kNow, &docs);
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(Num(docs[0], "system.cpu.cores"), c.cores_field);
    EXPECT_EQ(Num(docs[0], "system.cpu.total.norm.pct"), c.total_norm);
    EXPECT_EQ(Num(docs[1], "system.load.norm.1"), c.load_norm_1);
    EXPECT_EQ(Num(docs[1], "system.load.cores"), c.cores_field);
  }

  // Load without CPU: neither document; CPU without load: only the CPU one.
  Snapshot s;
  s.load = std::array<double, 3>{1, 1, 1};
  std::vector<telemetry::Doc> docs;
  cpuDocs(s, kNow, &docs);
  EXPECT_TRUE(docs.empty());
  s.load.reset();
  s.cpu_pct = CPUPct{1, 1, 98};
  // docs is still empty from the call above, so the comparison sees only this call's output.
  cpuDocs(s, kNow, &docs);
  EXPECT_EQ(Datasets(docs), std::vector<std::string>{"qovi.system.cpu"});
}

TEST(SamplerTest, MemoryEdges) {
  // "vm_stat" gave nothing, the size is known: a document with nothing free.
  Snapshot s;
  // An empty text with a known memory size still gives a valid reading, with nothing free or
  // available.
  s.mem = parseVMStat("", 8589934592);
  std::optional<telemetry::Doc> empty = memoryDoc(s, kNow);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(Num(*empty, "system.memory.free"), 0);
  EXPECT_EQ(Num(*empty, "system.memory.actual.free"), 0);
  // With nothing free, used is the whole total, so both shares are 1.
  EXPECT_EQ(Num(*empty, "system.memory.used.pct"), 1);
  EXPECT_EQ(Num(*empty, "system.memory.actual.used.pct"), 1);
  // Nothing cached, no swap: only the swap total, at 0.
  EXPECT_FALSE(empty->Has("system.memory.cached"));
  EXPECT_EQ(Num(*empty, "system.memory.swap.total"), 0);
  EXPECT_FALSE(empty->Has("system.memory.swap.free"));
  EXPECT_FALSE(empty->Has("system.memory.swap.used"));

  // More free than total memory: used is 0, not a wrapped counter.
  s.mem = MemInfo{4096, 8192, 4096, 0, 1024, 2048, true};
  std::optional<telemetry::Doc> over = memoryDoc(s, kNow);
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(Num(*over, "system.memory.used.bytes"), 0);
  EXPECT_EQ(Num(*over, "system.memory.used.pct"), 0);
  EXPECT_EQ(Num(*over, "system.memory.swap.used.bytes"), 0);
  EXPECT_EQ(Num(*over, "system.memory.swap.used.pct"), 0);

  // No valid reading: no document, and the failure is counted.
  Rig r;
  r.snaps = {Snapshot{}};
  // The counter is compared before and after, so the check holds whatever earlier tests added to
  // it.
  const int64_t before = CollectorErrors();
  std::vector<telemetry::Doc> docs = r.sampler.Sample(kNow);
  EXPECT_EQ(CollectorErrors(), before + 1);
  // The socket summary is still made, from the zero counts of the empty snapshot.
  EXPECT_EQ(Datasets(docs), std::vector<std::string>{"qovi.system.socket_summary"});
}

TEST(SamplerTest, RatesBetweenTwoSamples) {
  Rig r;
  Snapshot first = Machine();
  Snapshot second = Machine();
  // disk0 moves by 60 reads, 30 writes, 6144000 bytes read, 600000 bytes written, 120 ms reading
  // and 30 ms writing; disk4 is new.
  second.disks = {DiskCounters{"disk0", 160, 230, 4096000 + 6144000, 8192000 + 600000, 50 + 120, 400 + 30},
                  DiskCounters{"disk4", 1, 1, 1, 1, 1, 1}};
  // en0 gains 600000 bytes, 300 packets and 3 errors in, and 6 drops out; its bytes out fall from
  // 500000 to 400000.
  second.nics = {NICCounters{"en0", 1000000 + 600000, 400000, 1000 + 300, 500, 10 + 3, 5, 2 + 6, "A8-66-7F-DD-EE-FF"}};
  r.snaps = {first, second};
  r.sampler.Sample(kNow);
  // The clock and the timestamp both move 60 s, so each rate below is a delta divided by 60.
  r.clock.Advance(60s);
  std::vector<telemetry::Doc> docs = r.sampler.Sample(kNow.AddSeconds(60));

  const telemetry::Doc* disk = Find(docs, "qovi.system.diskio");
  ASSERT_NE(disk, nullptr);
  // 6144000 / 60 = 102400 and 600000 / 60 = 10000 bytes a second; 60 reads / 60 = 1 and 30 writes
  // / 60 = 0.5 operations a second.
  EXPECT_EQ(Num(*disk, "qovi.diskio.read.bytes_per_sec"), 102400);
  EXPECT_EQ(Num(*disk, "qovi.diskio.write.bytes_per_sec"), 10000);
  EXPECT_EQ(Num(*disk, "qovi.diskio.read.ops_per_sec"), 1);
  EXPECT_EQ(Num(*disk, "qovi.diskio.write.ops_per_sec"), 0.5);
  // await is the time delta per operation: 120 ms over 60 reads is 2 ms, 30 ms over 30 writes is 1
  // ms.
  EXPECT_EQ(Num(*disk, "qovi.diskio.read.await_ms"), 2);
  EXPECT_EQ(Num(*disk, "qovi.diskio.write.await_ms"), 1);
  // A disk seen for the first time has no rates.
  const telemetry::Doc* fresh = Find(docs, "qovi.system.diskio", 1);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->String("system.diskio.name"), "disk4");
  EXPECT_FALSE(HasFieldLike(*fresh, {"_per_sec", "await_ms"}));

  const telemetry::Doc* nic = Find(docs, "qovi.system.network");
  ASSERT_NE(nic, nullptr);
  EXPECT_EQ(nic->String("qovi.network.mac"), "A8-66-7F-DD-EE-FF");
  // 300 packets, 3 errors and 6 drops over 60 s give 5, 0.05 and 0.1 a second; error_ratio is
  // errors per packet, 3 / 300 = 0.01.
  EXPECT_EQ(Num(*nic, "qovi.network.in.bytes_per_sec"), 10000);
  EXPECT_EQ(Num(*nic, "qovi.network.out.bytes_per_sec"), 0);  // the counter went down
  EXPECT_EQ(Num(*nic, "qovi.network.in.packets_per_sec"), 5);
  EXPECT_EQ(Num(*nic, "qovi.network.out.packets_per_sec"), 0);
  EXPECT_EQ(Num(*nic, "qovi.network.in.errors_per_sec"), 0.05);
  EXPECT_EQ(Num(*nic, "qovi.network.out.errors_per_sec"), 0);
  EXPECT_EQ(Num(*nic, "qovi.network.in.dropped_per_sec"), 0);
  EXPECT_EQ(Num(*nic, "qovi.network.out.dropped_per_sec"), 0.1);
  EXPECT_EQ(Num(*nic, "qovi.network.in.error_ratio"), 0.01);
  EXPECT_FALSE(nic->Has("qovi.network.out.error_ratio"));  // no packets out
  // The dropped fields are the cumulative counters, not deltas: there is no inbound drop counter,
  // so 0, and 8 outbound.
  EXPECT_EQ(Num(*nic, "system.network.in.dropped"), 0);
  EXPECT_EQ(Num(*nic, "system.network.out.dropped"), 8);

  // No time between two samples: no rates.
  std::vector<telemetry::Doc> again = r.sampler.Sample(kNow.AddSeconds(60));
  EXPECT_FALSE(HasFieldLike(*Find(again, "qovi.system.diskio"), {"_per_sec"}));
}

// minutes + 1 points one minute apart whose avail ends at last and is per_minute higher for each
// minute before: Falling(2, 10, 5) gives 20, 15, 10. A negative per_minute makes a rising series.
std::deque<Point> Falling(int minutes, double last, double per_minute) {
  std::deque<Point> points;
  for (int i = 0; i <= minutes; ++i) {
    points.push_back(Point{std::chrono::minutes(i), last + per_minute * (minutes - i), 0});
  }
  return points;
}

TEST(FillETATest, Estimates) {
  struct Case {
    std::string name;
    std::deque<Point> points;
    std::optional<int64_t> want;
  };
  // 3600 left, falling 60 a minute, which is 1 a second, gives 3600 s. The empty cases show an
  // estimate needs more than two points spanning at least 30 minutes and a falling trend; at 0
  // left it is 0.
  const Case cases[] = {
      {"falling 60 bytes a minute for 30 minutes", Falling(30, 3600, 60), 3600},
      {"only 29 minutes", Falling(29, 3600, 60), std::nullopt},
      {"two points", {Point{0s, 100, 0}, Point{3600s, 50, 0}}, std::nullopt},
      {"three points 29 minutes apart",
       {Point{0min, 300, 0}, Point{15min, 200, 0}, Point{29min, 100, 0}},
       std::nullopt},
      {"steady", Falling(30, 3600, 0), std::nullopt},
      {"growing", Falling(30, 3600, -60), std::nullopt},
      {"already full", Falling(30, 0, 60), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // fillETA reads whichever Point member it is given, here avail.
    EXPECT_EQ(fillETA(c.points, &Point::avail), c.want);
  }
  // All points at one instant: no slope.
  std::deque<Point> same(3, Point{0s, 10, 0});
  EXPECT_EQ(fillETA(same, &Point::avail), std::nullopt);
}

TEST(FillETATest, SixHourWindow) {
  std::deque<Point> h;
  // addPoint drops points from the front that are more than six hours older than the newest one; a
  // point exactly six hours old stays.
  addPoint(&h, Point{0s, 1, 0});
  addPoint(&h, Point{1s, 2, 0});
  addPoint(&h, Point{21600s, 3, 0});  // the first point is exactly six hours old
  EXPECT_EQ(h.size(), 3u);
  addPoint(&h, Point{21601s, 4, 0});  // now it is older, the second is not
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h.front().avail, 2);
}

TEST(SamplerTest, FilesystemHistoryAndEstimates) {
  Rig r;
  // One file system of fixed size; avail is passed as two of its fields, which the estimates below
  // read.
  auto disk = [](uint64_t avail, uint64_t free_files, uint64_t files) {
    Snapshot s;
    s.filesystems = {FSInfo{"/Volumes/Data", "", "", 10000000, avail, avail, files, free_files, false}};
    return s;
  };
  std::vector<telemetry::Doc> docs;
  // 31 samples a minute apart: the space falls 600 and the free inodes 60 each minute.
  for (int i = 0; i <= 30; ++i) {
    r.snaps = {disk(5000000 - 600 * static_cast<uint64_t>(i), 100000 - 60 * static_cast<uint64_t>(i), 200000)};
    docs = r.sampler.Sample(kNow.AddSeconds(60 * i));
    r.clock.Advance(60s);
  }
  const telemetry::Doc* fs = Find(docs, "qovi.system.filesystem");
  ASSERT_NE(fs, nullptr);
  EXPECT_FALSE(fs->Has("system.filesystem.device_name"));  // empty texts are left out
  EXPECT_FALSE(fs->Has("system.filesystem.type"));
  // 600 bytes and 60 inodes a minute: 4982000 bytes and 98200 inodes left.
  EXPECT_EQ(Num(*fs, "qovi.filesystem.fill_eta_seconds"), 498200);
  EXPECT_EQ(Num(*fs, "qovi.filesystem.inode_eta_seconds"), 98200);
  EXPECT_TRUE(IsInteger(*fs, "qovi.filesystem.fill_eta_seconds"));

  // One sample without the file system forgets its history.
  r.snaps = {Snapshot{}};
  // The file system is absent from this sample.
  r.sampler.Sample(kNow.AddSeconds(60 * 31));
  r.clock.Advance(60s);
  r.snaps = {disk(10, 10, 0)};
  // One point after the gap is too little history for an estimate.
  docs = r.sampler.Sample(kNow.AddSeconds(60 * 32));
  fs = Find(docs, "qovi.system.filesystem");
  ASSERT_NE(fs, nullptr);
  EXPECT_FALSE(fs->Has("qovi.filesystem.fill_eta_seconds"));
  // No inodes: no inode fields.
  EXPECT_FALSE(HasFieldLike(*fs, {"\"files\"", "free_files", "inode"}));

  // A file system with no size is skipped.
  Snapshot zero;
  zero.filesystems = {FSInfo{"/dev", "devfs", "devfs", 0, 0, 0, 0, 0, false}};
  r.snaps = {zero};
  EXPECT_EQ(Find(r.sampler.Sample(kNow), "qovi.system.filesystem"), nullptr);
}

TEST(SamplerTest, AtMostFortyProcesses) {
  Snapshot s;
  // 1 GiB of memory, so every rss share can be computed.
  s.mem = MemInfo{1 << 30, 0, 0, 0, 0, 0, true};
  // 500 processes: CPU rises with the pid, memory falls with it, so the two
  // top-20 lists do not overlap.
  for (int64_t pid = 1; pid <= 500; ++pid) {
    // pid p has CPU p / 10 and rss (501 − p) × 4096 bytes, so pid 500 is the busiest and pid 1 the
    // largest.
    s.procs.push_back(ProcInfo{pid, 1, "p", "/bin/p", "/bin/p", "u", "sleeping", static_cast<double>(pid) / 10,
                               static_cast<uint64_t>(501 - pid) * 4096});
  }
  s.proc_states = {{"sleeping", 500}};
  std::vector<telemetry::Doc> docs;
  processDocs(s, kNow, &docs);
  // One summary, then 20 processes by CPU and 20 by memory.
  ASSERT_EQ(docs.size(), 41u);
  EXPECT_EQ(Num(docs[0], "system.process.summary.total"), 500);
  EXPECT_EQ(Num(docs[1], "process.pid"), 500);   // busiest first
  // The CPU list runs from pid 500 down to 481, and the memory list from pid 1 up to 20.
  EXPECT_EQ(Num(docs[20], "process.pid"), 481);  // 20th by CPU
  EXPECT_EQ(Num(docs[21], "process.pid"), 1);    // then the largest
  EXPECT_EQ(Num(docs[40], "process.pid"), 20);

  // A process at the top of both lists is listed once, in its CPU place;
  // with fewer than 20 every process appears exactly once.
  Snapshot few;
  // By CPU the order is 7 (90), 9 (50), 8 (10); by memory it is 7, 8, 9, all of them already
  // listed, so none is added.
  few.procs = {ProcInfo{7, 1, "a", "a", "a", "u", "running", 90, 900},
               ProcInfo{8, 1, "b", "b", "b", "u", "running", 10, 100},
               ProcInfo{9, 1, "c", "c", "c", "u", "running", 50, 50}};
  docs.clear();
  processDocs(few, kNow, &docs);
  std::vector<double> pids;
  for (const telemetry::Doc& d : docs) pids.push_back(Num(d, "process.pid"));
  // With proc_states empty, these three pids are all the documents: a summary here would read as
  // NaN and fail the comparison.
  EXPECT_EQ(pids, (std::vector<double>{7, 9, 8}));
  EXPECT_FALSE(docs[0].Has("system.process.memory.rss.pct"));  // no memory total
}

}  // namespace
}  // namespace qovi::sysmetrics

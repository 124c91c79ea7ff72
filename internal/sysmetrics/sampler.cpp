/*
 * Turns each collected Snapshot into metric documents. Sample takes the lock, reads the monotonic
 * clock, runs the collector, and measures dt against the previous snapshot's reading. It then
 * calls the document builders in a fixed order (CPU and load, memory, file systems, disks,
 * networks, processes, sockets) and finally keeps the snapshot as prev_ for the next call's rates.
 * The builders other than filesystemDocs are free functions over the snapshot. filesystemDocs also
 * feeds history_, the per-mount free-space series that fillETA fits a line to. Every counter
 * difference goes through delta, so a counter that went down gives 0 rather than a wrapped value.
 */
#include "internal/sysmetrics/sampler.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/base/strings.h"

namespace qovi::sysmetrics {
namespace {

// Incremented by SampleLocked whenever a snapshot's memory reading is invalid, and read by
// CollectorErrors; the count is shared by every Sampler in the process.
std::atomic<int64_t> failed_readings{0};

// The order must match the fractions array in cpuDocs, which is indexed alongside it.
constexpr const char* kCPUStates[] = {"user", "system", "idle", "iowait", "steal", "total"};

double Seconds(sys::Duration d) { return std::chrono::duration<double>(d).count(); }

telemetry::Doc Metric(const char* dataset, const base::Instant& now) { return telemetry::New("metric", dataset, now); }

// Reserves the exact joined length so the appends do not reallocate.
std::string Path(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string p;
  p.reserve(a.size() + b.size() + c.size());
  p.append(a).append(b).append(c);
  return p;
}

// The previous snapshot's counters by name (a later entry of the same name
// wins); empty on the first sample.
template <class Counters>
std::unordered_map<std::string_view, const Counters*> ByName(const Snapshot* prev,
                                                             std::vector<Counters> Snapshot::*list) {
  // Keys view the names inside prev and values point into its vector, so the map is only usable
  // while that snapshot stays unchanged.
  std::unordered_map<std::string_view, const Counters*> by_name;
  if (prev != nullptr) {
    for (const Counters& c : prev->*list) by_name[c.name] = &c;
  }
  return by_name;
}

// How fast a counter grew, per second; 0 when it went down.
double Rate(uint64_t now_value, uint64_t then_value, double dt) {
  // dt must be positive; callers check dt > 0 first. A counter going from 5000 to 15000 over 2 s
  // gives 5000 per second.
  return static_cast<double>(delta(now_value, then_value)) / dt;
}

}  // namespace

// The argument order is the reverse of RoundHalfAway's.
double round(int n, double x) { return base::RoundHalfAway(x, n); }

// Guards against a zero or negative denominator: ratio(3, 0) is 0, not infinity.
double ratio(double a, double b) { return b <= 0 ? 0 : a / b; }

// A counter that reset from 250 to 100 gives 0 instead of wrapping to nearly 2^64.
uint64_t delta(uint64_t current, uint64_t previous) { return current < previous ? 0 : current - previous; }

void addPoint(std::deque<Point>* history, Point p) {
  const sys::MonoTime now = p.t;
  history->push_back(p);
  // Pruning from the front assumes points arrive in time order; the new point is never dropped,
  // because its own age is 0.
  while (!history->empty() && now - history->front().t > std::chrono::seconds(kHistorySeconds)) {
    history->pop_front();
  }
}

std::optional<int64_t> fillETA(const std::deque<Point>& points, double Point::*value) {
  if (points.size() < 3) return std::nullopt;
  const sys::MonoTime t0 = points.front().t;
  if (Seconds(points.back().t - t0) < 1800) return std::nullopt;
  // A least-squares line with x measured in seconds since the first point; using offsets instead
  // of raw clock readings keeps the sums small.
  double sx = 0, sy = 0, sxy = 0, sxx = 0;
  for (const Point& p : points) {
    const double x = Seconds(p.t - t0);
    const double y = p.*value;
    sx += x;
    sy += y;
    sxy += x * y;
    sxx += x * x;
  }
  const double n = static_cast<double>(points.size());
  const double d = n * sxx - sx * sx;
  if (d == 0) return std::nullopt;
  // For avail 3000, 2000 and 1000 at 0, 900 and 1800 s, the slope is −5400000 / 4860000 ≈ −1.111
  // per second.
  const double slope = (n * sxy - sx * sy) / d;
  // Written as a negation so that a NaN slope is rejected too.
  if (!(slope < 0)) return std::nullopt;
  // Measured from the last point's actual value, not from the fitted line: in the example, 1000 /
  // 1.111 = 900 s.
  const double eta = -(points.back().*value) / slope;
  // Rejects NaN, infinity, and the negative result of a last value below zero.
  if (!(eta >= 0) || std::isinf(eta)) return std::nullopt;
  return base::SaturatingInt64(eta);
}

void cpuDocs(const Snapshot& snap, const base::Instant& now, std::vector<telemetry::Doc>* docs) {
  // Without a CPU reading, the load document is skipped as well.
  if (!snap.cpu_pct) return;
  // A core count below 1 is treated as 1, so the multiplications and divisions below stay
  // meaningful.
  const int64_t cores = snap.cores < 1 ? 1 : snap.cores;
  const double c = static_cast<double>(cores);
  const double idle = snap.cpu_pct->idle / 100;
  // iowait and steal are always 0 here, so the total busy share is 1 − idle, clamped at 0.
  const double total = std::max(0.0, 1 - idle - 0);
  const double fractions[] = {snap.cpu_pct->user / 100, snap.cpu_pct->system / 100, idle, 0, 0, total};
  telemetry::Doc d = Metric("qovi.system.cpu", now);
  d.Set("system.cpu.cores", cores);
  for (size_t i = 0; i < std::size(kCPUStates); ++i) {
    d.Set(Path("system.cpu.", kCPUStates[i], ".norm.pct"), round(4, fractions[i]));
    // norm.pct is a share of the whole machine and pct is that share times the cores: 25% user on
    // 4 cores gives 0.25 and 1.0.
    d.Set(Path("system.cpu.", kCPUStates[i], ".pct"), round(4, c * fractions[i]));
  }
  docs->push_back(std::move(d));
  if (!snap.load) return;
  telemetry::Doc l = Metric("qovi.system.load", now);
  constexpr const char* kPeriods[] = {"1", "5", "15"};
  for (size_t i = 0; i < 3; ++i) {
    l.Set(Path("system.load.", kPeriods[i]), round(2, (*snap.load)[i]));
    // Load per core: 6.0 on 4 cores gives 1.5.
    l.Set(Path("system.load.norm.", kPeriods[i]), round(3, (*snap.load)[i] / c));
  }
  l.Set("system.load.cores", cores);
  docs->push_back(std::move(l));
}

std::optional<telemetry::Doc> memoryDoc(const Snapshot& snap, const base::Instant& now) {
  const MemInfo& m = snap.mem;
  if (!m.ok) return std::nullopt;
  telemetry::Doc d = Metric("qovi.system.memory", now);
  // A tool may report more free than total memory: used is then 0, not a
  // wrapped-around counter.
  const uint64_t used = delta(m.total, m.free);
  // Built from available rather than free: with 16 GiB total and 12 GiB available, this is 4 GiB,
  // or 0.25.
  const uint64_t actual_used = delta(m.total, m.available);
  const double total = static_cast<double>(m.total);
  d.Set("system.memory.total", m.total);
  d.Set("system.memory.free", m.free);
  d.Set("system.memory.used.bytes", used);
  d.Set("system.memory.used.pct", round(4, ratio(static_cast<double>(used), total)));
  d.Set("system.memory.actual.free", m.available);
  d.Set("system.memory.actual.used.bytes", actual_used);
  d.Set("system.memory.actual.used.pct", round(4, ratio(static_cast<double>(actual_used), total)));
  if (m.cached != 0) d.Set("system.memory.cached", m.cached);
  d.Set("system.memory.swap.total", m.swap_total);
  // The swap details are emitted only when swap exists; swap.total is always set, even when it is
  // 0.
  if (m.swap_total != 0) {
    const uint64_t swap_used = delta(m.swap_total, m.swap_free);
    d.Set("system.memory.swap.free", m.swap_free);
    d.Set("system.memory.swap.used.bytes", swap_used);
    d.Set("system.memory.swap.used.pct",
          round(4, ratio(static_cast<double>(swap_used), static_cast<double>(m.swap_total))));
  }
  return d;
}

void diskDocs(const Snapshot& snap, const Snapshot* prev, double dt, const base::Instant& now,
              std::vector<telemetry::Doc>* docs) {
  // Empty on the first sample, so only the raw counters are emitted then.
  const auto before = ByName(prev, &Snapshot::disks);
  for (const DiskCounters& c : snap.disks) {
    telemetry::Doc d = Metric("qovi.system.diskio", now);
    d.Set("system.diskio.name", c.name);
    d.Set("system.diskio.read.count", c.reads);
    d.Set("system.diskio.write.count", c.writes);
    d.Set("system.diskio.read.bytes", c.read_bytes);
    d.Set("system.diskio.write.bytes", c.write_bytes);
    d.Set("system.diskio.read.time", c.read_time_ms);
    d.Set("system.diskio.write.time", c.write_time_ms);
    const auto p = before.find(c.name);
    // Rates need the same disk name in the previous snapshot and a positive gap; a renamed or new
    // disk shows only its counters.
    if (p != before.end() && dt > 0) {
      const DiskCounters& o = *p->second;
      const double dr = static_cast<double>(delta(c.reads, o.reads));
      const double dw = static_cast<double>(delta(c.writes, o.writes));
      d.Set("qovi.diskio.read.bytes_per_sec", round(1, Rate(c.read_bytes, o.read_bytes, dt)));
      d.Set("qovi.diskio.write.bytes_per_sec", round(1, Rate(c.write_bytes, o.write_bytes, dt)));
      d.Set("qovi.diskio.read.ops_per_sec", round(2, dr / dt));
      d.Set("qovi.diskio.write.ops_per_sec", round(2, dw / dt));
      if (dr > 0) {
        // Milliseconds per operation over the interval: 30 ms of read time over 10 reads gives
        // 3.0.
        d.Set("qovi.diskio.read.await_ms", round(2, static_cast<double>(delta(c.read_time_ms, o.read_time_ms)) / dr));
      }
      if (dw > 0) {
        d.Set("qovi.diskio.write.await_ms",
              round(2, static_cast<double>(delta(c.write_time_ms, o.write_time_ms)) / dw));
      }
    }
    docs->push_back(std::move(d));
  }
}

void networkDocs(const Snapshot& snap, const Snapshot* prev, double dt, const base::Instant& now,
                 std::vector<telemetry::Doc>* docs) {
  // As in diskDocs, interfaces are matched to the previous snapshot by name.
  const auto before = ByName(prev, &Snapshot::nics);
  for (const NICCounters& c : snap.nics) {
    telemetry::Doc d = Metric("qovi.system.network", now);
    d.Set("system.network.name", c.name);
    d.Set("system.network.in.bytes", c.in_bytes);
    d.Set("system.network.out.bytes", c.out_bytes);
    d.Set("system.network.in.packets", c.in_packets);
    d.Set("system.network.out.packets", c.out_packets);
    d.Set("system.network.in.errors", c.in_errors);
    d.Set("system.network.out.errors", c.out_errors);
    // Inbound drops are not parsed, so they are always reported as 0.
    d.Set("system.network.in.dropped", 0);
    d.Set("system.network.out.dropped", c.out_dropped);
    d.Set("qovi.network.mac", c.mac);
    const auto p = before.find(c.name);
    if (p != before.end() && dt > 0) {
      const NICCounters& o = *p->second;
      const double din = static_cast<double>(delta(c.in_packets, o.in_packets));
      const double dout = static_cast<double>(delta(c.out_packets, o.out_packets));
      d.Set("qovi.network.in.bytes_per_sec", round(1, Rate(c.in_bytes, o.in_bytes, dt)));
      d.Set("qovi.network.out.bytes_per_sec", round(1, Rate(c.out_bytes, o.out_bytes, dt)));
      d.Set("qovi.network.in.packets_per_sec", round(2, din / dt));
      d.Set("qovi.network.out.packets_per_sec", round(2, dout / dt));
      d.Set("qovi.network.in.errors_per_sec", round(3, Rate(c.in_errors, o.in_errors, dt)));
      d.Set("qovi.network.out.errors_per_sec", round(3, Rate(c.out_errors, o.out_errors, dt)));
      d.Set("qovi.network.in.dropped_per_sec", 0.0);
      d.Set("qovi.network.out.dropped_per_sec", round(3, Rate(c.out_dropped, o.out_dropped, dt)));
      if (din > 0) {
        // Errors per packet over the interval: 2 errors over 400 packets gives 0.005; omitted when
        // no packets moved.
        d.Set("qovi.network.in.error_ratio", round(5, static_cast<double>(delta(c.in_errors, o.in_errors)) / din));
      }
      if (dout > 0) {
        d.Set("qovi.network.out.error_ratio",
              round(5, static_cast<double>(delta(c.out_errors, o.out_errors)) / dout));
      }
    }
    docs->push_back(std::move(d));
  }
}

void processDocs(const Snapshot& snap, const base::Instant& now, std::vector<telemetry::Doc>* docs) {
  if (!snap.proc_states.empty()) {
    telemetry::Doc s = Metric("qovi.system.process_summary", now);
    int64_t total = 0;
    for (const auto& [state, count] : snap.proc_states) {
      s.Set(Path("system.process.summary.", state), count);
      total += count;
    }
    // The sum of all state counts, so it equals the number of processes that were counted by
    // state.
    s.Set("system.process.summary.total", total);
    docs->push_back(std::move(s));
  }
  if (snap.procs.empty()) return;

  // Sorted views, heaviest first; the process list itself is not copied.
  std::vector<const ProcInfo*> by_cpu, by_rss;
  by_cpu.reserve(snap.procs.size());
  for (const ProcInfo& p : snap.procs) by_cpu.push_back(&p);
  by_rss = by_cpu;
  // Only the first top entries of each view are ordered; ties come out in an unspecified order.
  const size_t top = std::min(kTopProcesses, by_cpu.size());
  std::partial_sort(by_cpu.begin(), by_cpu.begin() + static_cast<ptrdiff_t>(top), by_cpu.end(),
                    [](const ProcInfo* a, const ProcInfo* b) { return a->cpu_pct > b->cpu_pct; });
  std::partial_sort(by_rss.begin(), by_rss.begin() + static_cast<ptrdiff_t>(top), by_rss.end(),
                    [](const ProcInfo* a, const ProcInfo* b) { return a->rss_bytes > b->rss_bytes; });
  std::vector<const ProcInfo*> selected(by_cpu.begin(), by_cpu.begin() + static_cast<ptrdiff_t>(top));
  std::unordered_set<int64_t> pids;
  for (const ProcInfo* p : selected) pids.insert(p->pid);
  // The memory-heavy processes are added after the CPU-heavy ones and deduplicated by pid, so
  // between top and 2 × top documents result.
  for (size_t i = 0; i < top; ++i) {
    if (pids.insert(by_rss[i]->pid).second) selected.push_back(by_rss[i]);
  }

  const double total = static_cast<double>(snap.mem.total);
  for (const ProcInfo* p : selected) {
    telemetry::Doc d = Metric("qovi.system.process", now);
    d.Set("process.pid", p->pid);
    if (p->ppid > 0) d.Set("process.parent.pid", p->ppid);
    d.Set("process.name", p->name);
    d.Set("process.executable", p->executable);
    // The command line is trimmed of surrounding blanks before it is reported.
    d.Set("process.command_line", base::TrimSpace(p->cmdline));
    d.Set("user.name", p->user);
    d.Set("system.process.state", p->state);
    // A process busy on two cores has a share of 2: not divided by the
    // number of cores.
    d.Set("system.process.cpu.total.norm.pct", round(4, p->cpu_pct / 100));
    d.Set("system.process.memory.rss.bytes", p->rss_bytes);
    // With total memory unknown (0), the percentage is left out rather than reported as 0.
    if (snap.mem.total != 0) {
      d.Set("system.process.memory.rss.pct", round(4, ratio(static_cast<double>(p->rss_bytes), total)));
    }
    docs->push_back(std::move(d));
  }
}

telemetry::Doc socketAndKernelDocs(const Snapshot& snap, const base::Instant& now) {
  telemetry::Doc d = Metric("qovi.system.socket_summary", now);
  // The socket document is always emitted, with zero counts when nothing was parsed.
  d.Set("system.socket.summary.tcp.all.count", snap.sockets.tcp_total);
  d.Set("system.socket.summary.tcp.all.listening", snap.sockets.listening);
  d.Set("system.socket.summary.tcp.all.established", snap.sockets.established);
  d.Set("system.socket.summary.tcp.all.time_wait", snap.sockets.time_wait);
  d.Set("system.socket.summary.tcp.all.close_wait", snap.sockets.close_wait);
  d.Set("system.socket.summary.udp.all.count", snap.sockets.udp_total);
  return d;
}

// clock is stored but not owned, and it is read on every sample, so it must stay valid for as long
// as the sampler exists.
Sampler::Sampler(Collect collect, sys::Clock* clock) : collect_(std::move(collect)), clock_(clock) {}

std::unique_ptr<Sampler> New(SnapshotSources sources, sys::Clock* clock) {
  // The sources are moved into the closure, and every sample calls collectSnapshot with them.
  return std::make_unique<Sampler>(
      [sources = std::move(sources)](std::stop_token stop) { return collectSnapshot(sources, std::move(stop)); }, clock);
}

// Reads the process-wide atomic count without taking any sampler's lock.
int64_t CollectorErrors() { return failed_readings.load(); }

std::vector<telemetry::Doc> Sampler::Sample(const base::Instant& now, std::stop_token stop) {
  // The lock covers the tool runs too, so concurrent calls run one after another and prev_ and
  // history_ advance in call order.
  std::lock_guard<std::mutex> lock(mu_);
  return SampleLocked(now, std::move(stop));
}

std::vector<telemetry::Doc> Sampler::SampleLocked(const base::Instant& now, std::stop_token stop) {
  // The monotonic reading of the sample's instant, taken before the tools
  // run as the instant was.
  const sys::MonoTime mono = clock_->Monotonic();
  Snapshot snap = collect_(std::move(stop));
  if (!snap.mem.ok) failed_readings.fetch_add(1);
  // On the first sample dt is 0, and the rate branches in diskDocs and networkDocs are skipped.
  const double dt = prev_ ? Seconds(mono - prev_at_) : 0;
  const Snapshot* prev = prev_ ? &*prev_ : nullptr;

  std::vector<telemetry::Doc> docs;
  // Sized for the one-off documents plus one per file system, disk and interface, and up to 2 ×
  // kTopProcesses process documents.
  docs.reserve(8 + snap.filesystems.size() + snap.disks.size() + snap.nics.size() + 2 * kTopProcesses);
  cpuDocs(snap, now, &docs);
  if (std::optional<telemetry::Doc> m = memoryDoc(snap, now)) docs.push_back(std::move(*m));
  filesystemDocs(snap, now, mono, &docs);
  diskDocs(snap, prev, dt, now, &docs);
  networkDocs(snap, prev, dt, now, &docs);
  processDocs(snap, now, &docs);
  docs.push_back(socketAndKernelDocs(snap, now));

  // Replaced only after every document is built, because ByName's pointers point into the previous
  // snapshot.
  prev_ = std::move(snap);
  prev_at_ = mono;
  return docs;
}

void Sampler::filesystemDocs(const Snapshot& snap, const base::Instant& now, sys::MonoTime mono,
                             std::vector<telemetry::Doc>* docs) {
  // Views into this snapshot's mount names, used only within this call.
  std::set<std::string_view> seen;
  for (const FSInfo& fs : snap.filesystems) {
    // A file system reporting a total of 0 gets no document and, since it is not marked as seen,
    // loses any history it had.
    if (fs.total == 0) continue;
    seen.insert(fs.mount);
    // operator[] starts an empty history the first time a mount appears.
    std::deque<Point>& history = history_[fs.mount];
    addPoint(&history, Point{mono, static_cast<double>(fs.avail), static_cast<double>(fs.free_files)});

    // A file system may report more free than total blocks: used is then 0.
    const uint64_t used = delta(fs.total, fs.free);
    telemetry::Doc d = Metric("qovi.system.filesystem", now);
    d.Set("system.filesystem.mount_point", fs.mount);
    d.Set("system.filesystem.device_name", fs.device);
    d.Set("system.filesystem.type", fs.fs_type);
    d.Set("system.filesystem.total", fs.total);
    d.Set("system.filesystem.free", fs.free);
    d.Set("system.filesystem.available", fs.avail);
    d.Set("system.filesystem.used.bytes", used);
    d.Set("system.filesystem.used.pct",
          round(4, ratio(static_cast<double>(used), static_cast<double>(used) + static_cast<double>(fs.avail))));
    if (fs.files != 0) {
      d.Set("system.filesystem.files", fs.files);
      d.Set("system.filesystem.free_files", fs.free_files);
      d.Set("qovi.filesystem.inodes.free.pct",
            round(4, ratio(static_cast<double>(fs.free_files), static_cast<double>(fs.files))));
    }
    d.Set("qovi.filesystem.read_only", fs.read_only);
    if (std::optional<int64_t> eta = fillETA(history, &Point::avail)) d.Set("qovi.filesystem.fill_eta_seconds", *eta);
    // Free inodes are always recorded in the history, but their ETA is only reported when the file
    // system reports an inode count.
    if (fs.files != 0) {
      if (std::optional<int64_t> eta = fillETA(history, &Point::free_inodes)) {
        d.Set("qovi.filesystem.inode_eta_seconds", *eta);
      }
    }
    docs->push_back(std::move(d));
  }
  for (auto it = history_.begin(); it != history_.end();) {
    // Drops the history of every mount missing from this snapshot, so a mount absent for a single
    // sample starts its history over.
    it = seen.count(it->first) != 0 ? std::next(it) : history_.erase(it);
  }
}

}  // namespace qovi::sysmetrics

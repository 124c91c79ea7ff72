// The system-metrics sampler: turns one Snapshot of the machine into the
// agent's metric documents (CPU and load, memory, file systems with
// fill-time estimates, disks and network interfaces with rates, a process
// summary with the heaviest processes, a socket summary). It keeps the
// previous snapshot, so that cumulative counters become rates, and six hours
// of free space per file system, from which it estimates when each will be
// full.
//
// One Sampler lives for one collection run. Thread-safe: Sample holds the
// sampler's lock for the whole call, tool runs included. CollectorErrors
// reads a process-wide atomic count and takes no lock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/base/instant.h"
#include "internal/sys/clock.h"
#include "internal/sysmetrics/snapshot.h"
#include "internal/telemetry/doc/doc.h"

namespace qovi::sysmetrics {

// How far back a file system's free-space history reaches.
inline constexpr int64_t kHistorySeconds = 21600;
// At most this many processes by CPU, and as many by memory, are reported.
inline constexpr size_t kTopProcesses = 20;

// One sample of a file system's free space. t is a monotonic reading.
struct Point {
  sys::MonoTime t{};
  double avail = 0;
  double free_inodes = 0;
};

class Sampler {
 public:
  using Collect = std::function<Snapshot(std::stop_token stop)>;

  // collect takes the snapshot; clock gives the monotonic readings that
  // rates and histories are measured with (the instant given to Sample is
  // the documents' time).
  Sampler(Collect collect, sys::Clock* clock);

  // Takes one snapshot and returns its documents in order: CPU, load,
  // memory, file systems, disks, network interfaces, process summary and
  // processes, sockets. Never fails; a stop request ends the tools' runs
  // (what they would have given is left out).
  std::vector<telemetry::Doc> Sample(const base::Instant& now, std::stop_token stop = {});

 private:
  std::vector<telemetry::Doc> SampleLocked(const base::Instant& now, std::stop_token stop);
  void filesystemDocs(const Snapshot& snap, const base::Instant& now, sys::MonoTime mono,
                      std::vector<telemetry::Doc>* docs);

  const Collect collect_;
  sys::Clock* const clock_;

  std::mutex mu_;
  std::optional<Snapshot> prev_;                       // guarded by mu_
  sys::MonoTime prev_at_{};                            // guarded by mu_
  std::map<std::string, std::deque<Point>> history_;  // guarded by mu_; mount point → oldest first
};

// A sampler over the machine's own tools and mounts.
std::unique_ptr<Sampler> New(SnapshotSources sources = {}, sys::Clock* clock = &sys::SystemClock());

// Samples whose memory reading was not valid, since the process started.
int64_t CollectorErrors();

// x rounded to n decimals, halves away from zero.
double round(int n, double x);
// a / b, or 0 when b is not above 0.
double ratio(double a, double b);
// current - previous, or 0 when the counter went down.
uint64_t delta(uint64_t current, uint64_t previous);
// Appends p to a file system's history and drops the points more than six
// hours older than it (a point exactly six hours old stays).
void addPoint(std::deque<Point>* history, Point p);
// Seconds until the fitted line of the points' value (through the last
// point) reaches zero; nullopt with fewer than 3 points, less than 1800 s
// of history, or free space steady or growing.
std::optional<int64_t> fillETA(const std::deque<Point>& points, double Point::*value);

// The documents of one snapshot, given the previous one (or none) and the
// seconds between them; the pure core of Sample without the histories.
void cpuDocs(const Snapshot& snap, const base::Instant& now, std::vector<telemetry::Doc>* docs);
std::optional<telemetry::Doc> memoryDoc(const Snapshot& snap, const base::Instant& now);
void diskDocs(const Snapshot& snap, const Snapshot* prev, double dt, const base::Instant& now,
              std::vector<telemetry::Doc>* docs);
void networkDocs(const Snapshot& snap, const Snapshot* prev, double dt, const base::Instant& now,
                 std::vector<telemetry::Doc>* docs);
void processDocs(const Snapshot& snap, const base::Instant& now, std::vector<telemetry::Doc>* docs);
telemetry::Doc socketAndKernelDocs(const Snapshot& snap, const base::Instant& now);

}  // namespace qovi::sysmetrics

// One reading of the machine, the Snapshot, taken from the operating
// system's own tools and its list of mounted file systems. collectSnapshot
// fills one from scratch on every call: it keeps no state, makes no
// documents and never fails (a tool that gives no usable text leaves its
// part empty or zero). The sampler turns the difference between two
// snapshots into documents.
//
// Every parser is a pure function of a tool's whole output. The patterns
// are compiled once and only read afterwards, so everything here may be
// called from any thread; collectSnapshot runs its tools one after another
// on the calling thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <tuple>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "internal/base/pattern.h"

#include "internal/sys/command.h"
#include "internal/sysmetrics/mounts.h"

namespace qovi::sysmetrics {

// CPU use of the last interval in percent (0 to 100), as "top" prints it.
struct CPUPct {
  double user = 0;
  double system = 0;
  double idle = 0;
};

// Memory and swap, in bytes. ok: the reading is valid (total is not 0).
struct MemInfo {
  uint64_t total = 0;
  uint64_t free = 0;
  uint64_t available = 0;
  uint64_t cached = 0;
  uint64_t swap_total = 0;
  uint64_t swap_free = 0;
  bool ok = false;
};

// Cumulative counters of one disk; the times are total milliseconds spent.
struct DiskCounters {
  std::string name;
  uint64_t reads = 0;
  uint64_t writes = 0;
  uint64_t read_bytes = 0;
  uint64_t write_bytes = 0;
  uint64_t read_time_ms = 0;
  uint64_t write_time_ms = 0;
};

// Cumulative counters of one network interface; mac is empty when it has
// no hardware address.
struct NICCounters {
  std::string name;
  uint64_t in_bytes = 0;
  uint64_t out_bytes = 0;
  uint64_t in_packets = 0;
  uint64_t out_packets = 0;
  uint64_t in_errors = 0;
  uint64_t out_errors = 0;
  uint64_t out_dropped = 0;
  std::string mac;
};

// One process. cpu_pct is as "ps" prints it: above 100 for a process busy
// on several cores.
struct ProcInfo {
  int64_t pid = 0;
  int64_t ppid = 0;
  std::string name;
  std::string executable;
  std::string cmdline;
  std::string user;
  std::string state;
  double cpu_pct = 0;
  uint64_t rss_bytes = 0;
};

struct SocketSummary {
  int64_t listening = 0;
  int64_t established = 0;
  int64_t time_wait = 0;
  int64_t close_wait = 0;
  int64_t tcp_total = 0;
  int64_t udp_total = 0;
};

struct Snapshot {
  int64_t cores = 0;  // logical CPUs; 0 when unknown
  std::optional<CPUPct> cpu_pct;
  std::optional<std::array<double, 3>> load;  // 1, 5 and 15 minutes
  MemInfo mem;
  std::vector<FSInfo> filesystems;  // in the order the system lists them
  std::vector<DiskCounters> disks;
  std::vector<NICCounters> nics;
  std::vector<ProcInfo> procs;
  std::map<std::string, int64_t> proc_states;  // state name → processes in it
  SocketSummary sockets;
};

// How long one tool may run before it is killed and counts as having
// printed nothing. The tools print at once ("top" takes its one second of
// sampling), so a tool still running after this is stuck.
inline constexpr std::chrono::milliseconds kToolTimeout = std::chrono::seconds(10);

// What a snapshot is read through. The defaults are the real ones.
struct SnapshotSources {
  sys::CommandRunner* runner = &sys::RealRunner();
  MountLister mounts = SystemMounts;
  std::chrono::milliseconds timeout = kToolTimeout;
};

// A stop request ends the tool running and makes the rest print nothing.
Snapshot collectSnapshot(const SnapshotSources& sources = {}, std::stop_token stop = {});

// The program's standard output, or empty text when it cannot be started,
// exits with a status other than 0, runs past the time limit, is stopped or
// prints more than the runner keeps (what it printed is then discarded).
std::string run(const SnapshotSources& sources, const std::vector<std::string>& argv, std::stop_token stop);

// The patterns of the readers, each compiled once, on first use.
const RE2& topCPURe();
const RE2& swapusageRe();
const RE2& pageSizeRe();
const RE2& ioregStatsRe();
const RE2& ioregPairRe();
const RE2& ioregMediaRe();
// The time-synchronisation and session readers' (sessions.h).
const RE2& sntpRe();
const RE2& hostnameRe();
// Every pattern, by name, for the test that they compile.
base::PatternList allPatterns();

// The parsers, each of one tool's whole output.
std::optional<CPUPct> parseTopCPU(std::string_view out);
std::optional<std::array<double, 3>> parseLoadavg(std::string_view out);
// Memory without swap; total is the physical memory size in bytes.
MemInfo parseVMStat(std::string_view out, uint64_t total);
// Swap total and free, in bytes; (0, 0) when the text does not say.
std::pair<uint64_t, uint64_t> parseSwapusage(std::string_view out);
std::vector<DiskCounters> parseIoregDisks(std::string_view out);
std::vector<NICCounters> parseNetstatIbnd(std::string_view out);
std::vector<ProcInfo> parsePS(std::string_view out, std::map<std::string, int64_t>* states);
// The TCP counts of *sockets.
void parseNetstatStates(std::string_view out, SocketSummary* sockets);
int64_t countNetstatUDP(std::string_view out);

// The name of a process state from the first letter of the "ps" state
// column; "unknown" for any other letter or an empty column.
std::string_view darwinStateName(std::string_view state);

// The text with white space trimmed read as an unsigned decimal 64-bit
// integer / a 64-bit real; 0 when it is not one.
uint64_t atou(std::string_view s);
double atof(std::string_view s);

}  // namespace qovi::sysmetrics

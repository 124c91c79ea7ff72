// The parsers of the snapshot's tools. Each is a pure function of one
// tool's whole output; a line it cannot read is skipped and a field that is
// not a number reads as 0.
#include <re2/re2.h>

#include <algorithm>
#include <unordered_set>

#include "internal/base/pattern.h"
#include "internal/base/strings.h"
#include "internal/sysmetrics/snapshot.h"

namespace qovi::sysmetrics {

// Built-in patterns (base/pattern.h): a byte of invalid UTF-8 in a device or
// interface name does not stop a match.
const RE2& topCPURe() {
  // Built once on the first call and never freed, so the returned reference stays valid for the
  // whole process. The three groups are the user, sys and idle percentages as decimal text.
  static const RE2* const p =
      base::CompileBuiltinPattern(R"re(CPU usage:\s*([\d.]+)% user,\s*([\d.]+)% sys,\s*([\d.]+)% idle)re");
  return *p;
}
const RE2& swapusageRe() {
  // Each amount is captured with its unit letter; an amount in any unit other than M or G makes
  // the whole pattern fail, and parseSwapusage then returns zeros.
  static const RE2* const p =
      base::CompileBuiltinPattern(R"re(total = ([\d.]+)([MG])\s+used = ([\d.]+)([MG])\s+free = ([\d.]+)([MG]))re");
  return *p;
}
const RE2& pageSizeRe() {
  static const RE2* const p = base::CompileBuiltinPattern(R"re(page size of (\d+) bytes)re");
  return *p;
}
const RE2& ioregStatsRe() {
  // Captures everything between the braces of a "Statistics" dictionary; [^}]* stops at the first
  // closing brace, so a nested dictionary would cut the capture short.
  static const RE2* const p = base::CompileBuiltinPattern(R"re("Statistics" = \{([^}]*)\})re");
  return *p;
}
const RE2& ioregPairRe() {
  // A quoted key, an equals sign with no blanks around it, and a run of digits; a negative or
  // decimal value does not match.
  static const RE2* const p = base::CompileBuiltinPattern(R"re("([^"]+)"=(\d+))re");
  return *p;
}
const RE2& ioregMediaRe() {
  // The lazy group takes the shortest name that is followed by " Media" and then the IOMedia class
  // tag on the same line.
  static const RE2* const p = base::CompileBuiltinPattern(R"re(\+-o (.+?) Media\s+<class IOMedia)re");
  return *p;
}

const RE2& sntpRe() {
  // Anchored at the start of the text: a signed decimal, a "+/-" error term that is not captured,
  // and the next blank-free token.
  static const RE2* const p = base::CompileBuiltinPattern(R"re(^([+-][\d.]+) \+/- [\d.]+ (\S+))re");
  return *p;
}
const RE2& hostnameRe() {
  // The whole string must match: a letter or digit first, then only letters, digits, dots and
  // hyphens; an empty string never matches.
  static const RE2* const p = base::CompileBuiltinPattern(R"re(^[A-Za-z0-9][A-Za-z0-9.-]*$)re");
  return *p;
}

base::PatternList allPatterns() {
  // Calling this compiles all eight patterns, since each accessor builds its pattern on first use.
  return {{"topCPURe", &topCPURe()},         {"swapusageRe", &swapusageRe()},
          {"pageSizeRe", &pageSizeRe()},     {"ioregStatsRe", &ioregStatsRe()},
          {"ioregPairRe", &ioregPairRe()},   {"ioregMediaRe", &ioregMediaRe()},
          {"sntpRe", &sntpRe()},             {"hostnameRe", &hostnameRe()}};
}

// Blanks around the number are trimmed first, so " 12 " reads as 12.
uint64_t atou(std::string_view s) { return base::ParseUint(base::TrimSpace(s)).value_or(0); }

double atof(std::string_view s) { return base::ParseFloat(base::TrimSpace(s)).value_or(0); }

std::string_view darwinStateName(std::string_view state) {
  // Only the first letter counts, so "Ss" becomes "sleeping" and "R+" becomes "running".
  if (state.empty()) return "unknown";
  switch (state[0]) {
    case 'I': return "idle";
    case 'R': return "running";
    case 'S': return "sleeping";
    case 'T': return "stopped";
    case 'U': return "disk_sleep";
    case 'Z': return "zombie";
    default: return "unknown";
  }
}

std::optional<CPUPct> parseTopCPU(std::string_view out) {
  // Two samples: the first covers the time since boot, the second the one
  // second between them, which is the one wanted.
  re2::StringPiece input(out.data(), out.size());
  std::string user, system, idle;
  std::optional<CPUPct> last;
  // FindAndConsume moves input past each match, so the loop visits every CPU line in order and
  // keeps only the last; with no match the result stays nullopt.
  while (RE2::FindAndConsume(&input, topCPURe(), &user, &system, &idle)) {
    last = CPUPct{atof(user), atof(system), atof(idle)};
  }
  return last;
}

std::optional<std::array<double, 3>> parseLoadavg(std::string_view out) {
  // Outer blanks and braces are stripped before splitting, so "{ 1.52 1.71 1.80 }" gives 1.52,
  // 1.71 and 1.80; fields past the third are ignored.
  const std::vector<std::string_view> f = base::Fields(base::Trim(base::TrimSpace(out), "{}"));
  if (f.size() < 3) return std::nullopt;
  return std::array<double, 3>{atof(f[0]), atof(f[1]), atof(f[2])};
}

MemInfo parseVMStat(std::string_view out, uint64_t total) {
  // Used when the output has no page-size header.
  uint64_t page = 4096;
  std::string size;
  if (RE2::PartialMatch(re2::StringPiece(out.data(), out.size()), pageSizeRe(), &size)) page = atou(size);
  uint64_t free = 0, inactive = 0, speculative = 0, purgeable = 0;
  for (std::string_view line : base::Split(out, "\n")) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    // Only "Pages <name>:" lines are read; the name is whatever follows the six characters of
    // "Pages ".
    if (!key.starts_with("Pages ")) continue;
    const std::string_view name = key.substr(6);
    // The trailing period is dropped, so "Pages free:   12345." reads 12345.
    const uint64_t value = atou(base::TrimSuffix(base::TrimSpace(line.substr(colon + 1)), "."));
    if (name == "free") free = value;
    else if (name == "inactive") inactive = value;
    else if (name == "speculative") speculative = value;
    else if (name == "purgeable") purgeable = value;
  }
  MemInfo m;
  m.total = total;
  m.free = page * free;
  // With 4096-byte pages and free 100, inactive 200, speculative 50, purgeable 10, this is 4096 ×
  // 360 = 1474560 bytes, capped at total.
  m.available = std::min(total, page * (free + inactive + speculative + purgeable));
  m.cached = page * (inactive + purgeable);
  // Validity rests only on the caller's total; the swap fields are left for the caller to fill.
  m.ok = total != 0;
  return m;
}

std::pair<uint64_t, uint64_t> parseSwapusage(std::string_view out) {
  std::string total, total_unit, used, used_unit, free, free_unit;
  if (!RE2::PartialMatch(re2::StringPiece(out.data(), out.size()), swapusageRe(), &total, &total_unit, &used,
                         &used_unit, &free, &free_unit)) {
    return {0, 0};
  }
  auto bytes = [](const std::string& value, const std::string& unit) {
    // "2048.00M" becomes 2048 × 1048576 = 2147483648 bytes; the product goes through
    // SaturatingInt64 before the unsigned cast.
    const double scale = unit == "G" ? 1073741824.0 : 1048576.0;
    return static_cast<uint64_t>(base::SaturatingInt64(atof(value) * scale));
  };
  return {bytes(total, total_unit), bytes(free, free_unit)};
}

std::vector<DiskCounters> parseIoregDisks(std::string_view out) {
  std::vector<DiskCounters> disks;
  // A statistics line parks its counters here until the next IOMedia line names them.
  std::optional<DiskCounters> pending;
  for (std::string_view line : base::Split(out, "\n")) {
    const re2::StringPiece piece(line.data(), line.size());
    std::string stats;
    if (RE2::PartialMatch(piece, ioregStatsRe(), &stats)) {
      DiskCounters d;
      re2::StringPiece pairs(stats);
      std::string name, number;
      while (RE2::FindAndConsume(&pairs, ioregPairRe(), &name, &number)) {
        const uint64_t v = atou(number);
        if (name == "Operations (Read)") d.reads = v;
        else if (name == "Operations (Write)") d.writes = v;
        else if (name == "Bytes (Read)") d.read_bytes = v;
        else if (name == "Bytes (Write)") d.write_bytes = v;
        else if (name == "Total Time (Read)") d.read_time_ms = v / 1000000;
        else if (name == "Total Time (Write)") d.write_time_ms = v / 1000000;
      }
      // An idle driver, or one that never did anything, is no disk.
      if (d.reads == 0 && d.writes == 0) {
        // This also discards any counters still waiting from an earlier statistics line, as does a
        // second non-idle statistics line replacing them.
        pending.reset();
      } else {
        pending = std::move(d);
      }
      continue;
    }
    std::string media;
    // Media lines seen while nothing is pending are ignored.
    if (pending && RE2::PartialMatch(piece, ioregMediaRe(), &media)) {
      pending->name = std::string(base::TrimSpace(media));
      disks.push_back(std::move(*pending));
      pending.reset();
    }
  }
  if (pending) {
    // Counters left unnamed at the end are named from the list's size, so with two disks already
    // found they become "disk2".
    pending->name = "disk" + std::to_string(disks.size());
    disks.push_back(std::move(*pending));
  }
  return disks;
}

std::vector<NICCounters> parseNetstatIbnd(std::string_view out) {
  std::vector<NICCounters> nics;
  // Names already used; a name is reserved as soon as its first link line passes the filters, even
  // if that line is then dropped for having too few counters.
  std::unordered_set<std::string> taken;
  for (std::string_view line : base::Split(out, "\n")) {
    const std::vector<std::string_view> f = base::Fields(line);
    if (f.size() < 10) continue;
    size_t link = 0;
    while (link < f.size() && !f[link].starts_with("<Link#")) ++link;
    if (link == f.size()) continue;
    const std::string name(f[0]);
    // Only an interface's first link line counts; "*" marks one that is down.
    if (name == "lo0" || name.ends_with("*") || !taken.insert(name).second) continue;
    NICCounters n;
    n.name = name;
    size_t first = link + 1;
    // A field with exactly five colons after the link column is a MAC address: "a4:83:e7:00:11:22"
    // becomes "A4-83-E7-00-11-22" and the counters start one field later.
    if (first < f.size() && std::count(f[first].begin(), f[first].end(), ':') == 5) {
      std::string mac = base::ToUpper(f[first]);
      std::replace(mac.begin(), mac.end(), ':', '-');
      n.mac = std::move(mac);
      ++first;
    }
    // The fields left after the link column and the optional MAC; the first six are read in the
    // order in, errors, bytes, then out, errors, bytes.
    const size_t counters = f.size() - std::min(first, f.size());
    if (counters < 6) continue;
    n.in_packets = atou(f[first]);
    n.in_errors = atou(f[first + 1]);
    n.in_bytes = atou(f[first + 2]);
    n.out_packets = atou(f[first + 3]);
    n.out_errors = atou(f[first + 4]);
    n.out_bytes = atou(f[first + 5]);
    // The field at offset 6 is skipped, and the one at offset 7 is read only when present.
    if (counters >= 8) n.out_dropped = atou(f[first + 7]);
    // An interface that moved no bytes either way is left out.
    if (n.in_bytes == 0 && n.out_bytes == 0) continue;
    nics.push_back(std::move(n));
  }
  return nics;
}

// states must not be null; counts are added to what it already holds, not reset. The header line
// fails the integer pid check and is skipped.
std::vector<ProcInfo> parsePS(std::string_view out, std::map<std::string, int64_t>* states) {
  std::vector<ProcInfo> procs;
  procs.reserve(static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) + 1);
  for (std::string_view line : base::Split(out, "\n")) {
    const std::vector<std::string_view> f = base::Fields(line);
    if (f.size() < 7) continue;
    const std::optional<int64_t> pid = base::ParseInt(f[0]);
    if (!pid.has_value()) continue;
    ProcInfo& p = procs.emplace_back();
    p.pid = *pid;
    p.ppid = base::ParseInt(f[1]).value_or(0);
    p.user = std::string(f[2]);
    p.cpu_pct = atof(f[3]);
    // The RSS column is scaled by 1024, so 2048 becomes 2097152 bytes.
    p.rss_bytes = atou(f[4]) * 1024;
    p.state = std::string(darwinStateName(f[5]));
    ++(*states)[p.state];
    // Only the first word of the command, so a path containing blanks is cut at the first blank.
    p.executable = std::string(f[6]);
    const size_t slash = f[6].rfind('/');
    p.name = std::string(slash == std::string_view::npos ? f[6] : f[6].substr(slash + 1));
    // The command and its arguments, joined by single blanks.
    size_t size = f.size() - 7;
    for (size_t i = 6; i < f.size(); ++i) size += f[i].size();
    p.cmdline.reserve(size);
    for (size_t i = 6; i < f.size(); ++i) {
      if (i > 6) p.cmdline.push_back(' ');
      p.cmdline.append(f[i]);
    }
  }
  return procs;
}

void parseNetstatStates(std::string_view out, SocketSummary* sockets) {
  for (std::string_view line : base::Split(out, "\n")) {
    const std::vector<std::string_view> f = base::Fields(line);
    // Counts are added onto the summary's existing values; only lines whose first field starts
    // with "tcp" and that have a sixth column are counted.
    if (f.size() < 6 || !f[0].starts_with("tcp")) continue;
    ++sockets->tcp_total;
    const std::string_view state = f[5];
    if (state == "LISTEN") ++sockets->listening;
    else if (state == "ESTABLISHED") ++sockets->established;
    else if (state == "TIME_WAIT") ++sockets->time_wait;
    else if (state == "CLOSE_WAIT") ++sockets->close_wait;
  }
}

int64_t countNetstatUDP(std::string_view out) {
  int64_t n = 0;
  for (std::string_view line : base::Split(out, "\n")) {
    // Any line starting with "udp" counts, whatever follows the prefix.
    if (line.starts_with("udp")) ++n;
  }
  return n;
}

}  // namespace qovi::sysmetrics

/*
 * Builds the machine report on macOS by running system tools, parsing their text and writing the
 * result as one JSON object. Each reader runs its tool through Tool or the runner with a time
 * limit and the caller's stop token, then hands the output to a parser that tests can also feed
 * recorded text directly. Collect calls the first readers one after another on the calling thread.
 * It then starts five tasks that each write a different Payload member, joins them, and only then
 * takes the report time. Encode walks the Payload in a fixed key order.
 */
#include "internal/metrics/report.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <tuple>
#include <unordered_set>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/metrics/posture.h"
#include "internal/metrics/software.h"
#include "internal/metrics/uptime.h"
#include "internal/base/time_layout.h"
#include "internal/sys/task.h"

namespace qovi::metrics {
namespace {

// The report's tools run with a time limit; a run past it printed nothing.
std::optional<std::string> Tool(const ReaderEnv& env, std::stop_token stop, const std::vector<std::string>& argv,
                                std::chrono::milliseconds timeout = kReportToolTimeout) {
  // The stop token is moved into the run options, so each call needs its own copy; callers pass it
  // by value. A non-zero exit also comes back as nullopt, as the CPU test's exit-1 case shows.
  return env.runner->Output(argv, {.timeout = timeout, .stop = std::move(stop)});
}

// Text that is not an integer, empty text included, counts as 0, so a missing or garbled field
// makes its figure zero instead of failing the reader.
int64_t IntOr0(std::string_view s) { return base::ParseInt(s).value_or(0); }

// Rounds half away from zero to the given number of decimals; 15.79 at one place gives 15.8.
double Round(double v, int places) { return base::RoundHalfAway(v, places); }

// The string members of a log line; any other kind reads as empty.
std::string Text(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Converts to UTC before formatting, so every instant ends in Z. The nanosecond fraction drops its
// trailing zeros: 120000000 ns prints as .12 in the encode test.
void WriteInstant(base::JsonWriter& w, const base::Instant& t) { w.String(t.UTC().RFC3339Nano()); }

}  // namespace

// Adjacent raw literals join into one predicate that is passed to log show as a single argument. A
// test pins its length, so an edit here must update that check as well.
const char kSecurityLogPredicate[] =
    R"(subsystem == "com.apple.security" OR subsystem == "com.apple.securityd" OR )"
    R"(subsystem == "com.apple.authorization" OR eventMessage CONTAINS "authentication" OR )"
    R"(eventMessage CONTAINS "sudo" OR eventMessage CONTAINS "Invalid user" OR )"
    R"(eventMessage CONTAINS "Failed password")";

const std::unordered_set<std::string_view>& pseudoFilesystems() {
  // Allocated once and never freed, so the returned reference stays valid even during static
  // destruction. Entries are matched exactly against df's first column.
  static const auto* const set = new std::unordered_set<std::string_view>{
      "tmpfs",  "devtmpfs", "overlay",  "squashfs", "proc",   "sysfs",     "devfs",
      "autofs", "cgroup",   "cgroup2",  "pstore",   "efivarfs", "bpf",     "tracefs",
      "debugfs", "hugetlbfs", "mqueue", "fusectl",  "fuse.gvfsd-fuse"};
  return *set;
}

// ---- operating system, CPU, memory -------------------------------------------

std::pair<std::string, std::string> osInfoDarwin(const ReaderEnv& env, std::stop_token stop) {
  auto value = [&](const char* key) {
    // A failed run reads as empty text, and surrounding whitespace and newlines are trimmed, so "
    // 14.4.1\n" becomes "14.4.1".
    return std::string(base::TrimSpace(Tool(env, stop, {"sw_vers", key}).value_or("")));
  };
  // The name is read into a local first, so its tool runs before the version's.
  std::string name = value("-productName");
  return {std::move(name), value("-productVersion")};
}

std::optional<double> parseTopIdle(std::string_view top) {
  std::string_view cpu_line;
  bool found = false;
  // Every line is checked and the last "CPU usage:" line wins. The text must begin the line, so a
  // line with a leading space is ignored.
  for (std::string_view line : base::Split(top, "\n")) {
    if (line.starts_with("CPU usage:")) {
      cpu_line = line;
      found = true;
    }
  }
  if (!found) return std::nullopt;
  const size_t idle = cpu_line.find("% idle");
  if (idle == std::string_view::npos) return std::nullopt;
  // Everything before "% idle" is kept and commas become spaces, so the last field is the idle
  // figure. "CPU usage: 10.52% user, 5.26% sys, 84.21% idle" leaves "84.21"; a non-number there,
  // such as "x", gives nothing.
  std::string before(cpu_line.substr(0, idle));
  std::replace(before.begin(), before.end(), ',', ' ');
  const std::vector<std::string_view> words = base::Fields(before);
  if (words.empty()) return std::nullopt;
  return base::ParseFloat(words.back());
}

CPUInfo cpuDarwin(const ReaderEnv& env, std::stop_token stop) {
  CPUInfo cpu;
  // Two samples are taken one second apart, and parseTopIdle reads the last one.
  std::optional<std::string> out = Tool(env, stop, {"top", "-l", "2", "-n", "0", "-s", "1"});
  if (!out.has_value()) return cpu;
  // Usage is the complement of idle, so 84.21% idle gives 15.8. With no idle figure the usage
  // stays 0.
  if (std::optional<double> idle = parseTopIdle(*out)) cpu.usage_pct = Round(100 - *idle, 1);
  return cpu;
}

MemoryInfo parseMemory(std::string_view memsize, std::optional<std::string_view> vm_stat) {
  MemoryInfo m;
  // hw.memsize is in bytes. Unreadable or empty text gives a 0 MB total, and integer division
  // drops any partial mebibyte.
  const int64_t bytes = IntOr0(base::TrimSpace(memsize));
  m.total_mb = bytes / 1048576;
  if (!vm_stat.has_value()) return m;
  // 4096 is used unless vm_stat states a page size. Text such as "many" after "of" sets the page
  // size to 0, which makes available 0 and usage 100%.
  uint64_t page = 4096;
  uint64_t free = 0, inactive = 0, speculative = 0, purgeable = 0;
  for (std::string_view line : base::Split(*vm_stat, "\n")) {
    if (base::Contains(line, "page size of")) {
      const std::vector<std::string_view> words = base::Fields(line);
      // The word after the last "of" on the line wins; in "(page size of 16384 bytes)" that is
      // 16384.
      for (size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] == "of") page = static_cast<uint64_t>(IntOr0(words[i + 1]));
      }
      continue;
    }
    const size_t colon = line.find(':');
    // Only lines of the form "Pages <name>: <count>." count. The name loses its "Pages " prefix
    // and the value its trailing dot, and names other than the four below are ignored.
    if (!line.starts_with("Pages ") || colon == std::string_view::npos) continue;
    const std::string_view name = base::TrimPrefix(base::TrimSpace(line.substr(0, colon)), "Pages ");
    const uint64_t value =
        static_cast<uint64_t>(IntOr0(base::TrimSuffix(base::TrimSpace(line.substr(colon + 1)), ".")));
    if (name == "free") free = value;
    else if (name == "inactive") inactive = value;
    else if (name == "speculative") speculative = value;
    else if (name == "purgeable") purgeable = value;
  }
  // Free, inactive, speculative and purgeable pages count as available. With 16 KiB pages and
  // 1000+2000+0+64 pages, 3064*16384 bytes is 47.875 MiB, kept as 47. A 1024 MB total then gives
  // used 977 and 95.4%.
  m.available_mb = static_cast<int64_t>(page * (free + inactive + speculative + purgeable) / 1048576);
  // Clamped at 0, because the available pages can exceed the stated total. For example, 1000 free
  // 4 KiB pages against a 1 MB total give available 3 and used 0.
  m.used_mb = std::max<int64_t>(0, m.total_mb - m.available_mb);
  // Skipped for a zero total, which would divide by zero; the percentage then stays 0.
  if (m.total_mb >= 1) {
    m.usage_pct = Round(static_cast<double>(m.used_mb) / static_cast<double>(m.total_mb) * 100, 1);
  }
  return m;
}

MemoryInfo memoryDarwin(const ReaderEnv& env, std::stop_token stop) {
  const std::string memsize = Tool(env, stop, {"sysctl", "-n", "hw.memsize"}).value_or("");
  const std::optional<std::string> vm_stat = Tool(env, stop, {"vm_stat"});
  // A failed vm_stat stays distinct from empty output. Nullopt skips the page arithmetic, while
  // empty text would count zero available pages and report everything as used.
  if (!vm_stat.has_value()) return parseMemory(memsize, std::nullopt);
  return parseMemory(memsize, *vm_stat);
}

// ---- disks -------------------------------------------------------------------

std::vector<DfLine> parseDf(std::string_view df) {
  std::vector<DfLine> disks;
  const std::vector<std::string_view> lines = base::Split(df, "\n");
  // Starts at 1 to skip the header row. Whitespace fields are taken by position: device,
  // 1024-blocks total, used, available, and the mount as the sixth field.
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string_view> w = base::Fields(lines[i]);
    if (w.size() < 6) continue;
    const std::string_view device = w[0], mount = w[5];
    const double total = static_cast<double>(IntOr0(w[1]));
    const double used = static_cast<double>(IntOr0(w[2]));
    const double avail = static_cast<double>(IntOr0(w[3]));
    if (device.starts_with("/dev/loop") || pseudoFilesystems().count(device) != 0) continue;
    // Every mount under /System/Volumes/ is dropped, including the Data volume's own
    // subdirectories, except /System/Volumes/Data itself.
    if (mount.starts_with("/System/Volumes/") && mount != "/System/Volumes/Data") continue;
    if (base::Contains(mount, "/CoreSimulator/") || base::Contains(mount, "/Developer/")) continue;
    // Zero-sized entries are dropped here, before the percentage divides by the total.
    if (total == 0) continue;
    DiskInfo d;
    d.mount = std::string(mount);
    // Sizes are in KiB, so two divisions by 1024 give GiB. For example, 1048576 KiB is 1 and
    // 524288 KiB is 0.5, and 524288 used of 1048576 is 50%.
    d.total_gb = Round(total / 1024 / 1024, 2);
    d.used_gb = Round(used / 1024 / 1024, 2);
    d.available_gb = Round(avail / 1024 / 1024, 2);
    d.usage_pct = Round(used / total * 100, 1);
    disks.push_back(DfLine{std::string(device), std::move(d)});
  }
  return disks;
}

std::optional<std::string> parseSmartVerdict(std::string_view out) {
  const std::string lower = base::ToLower(out);
  // Matches on the lowercased text in this order, so "PASSED" or the SAS wording "OK" gives "ok"
  // before "failed" is looked for. Text with neither, such as an "Unavailable" support line, gives
  // no verdict.
  if (base::Contains(lower, "passed") || base::Contains(lower, "ok")) return "ok";
  if (base::Contains(lower, "failed")) return "failed";
  return std::nullopt;
}

std::optional<std::string> smartStatus(const ReportSources& sources, const std::string& device,
                                       std::stop_token stop) {
  // The device comes from "df", whose first column is whatever a mount says
  // it was mounted from: only device nodes are asked about, and never text
  // that smartctl would take for an option.
  if (!device.starts_with("/dev/")) return std::nullopt;
  // Without smartctl on the search path nothing is run, so every disk keeps no verdict.
  if (!sources.on_path("smartctl")) return std::nullopt;
  const sys::CommandResult r =
      sources.readers.runner->Run({"smartctl", "-H", device}, {.timeout = kReportToolTimeout, .stop = std::move(stop)});
  // smartctl's exit status is a bit mask: bits 0 to 2 say the command, the
  // device or the SMART query failed; the higher bits report what the query
  // found (bit 3: the disk is failing) over a valid report.
  if (r.exit_code < 0 || (r.exit_code & 0x7) != 0) return std::nullopt;
  return parseSmartVerdict(r.out);
}

std::vector<DiskInfo> disksDf(const ReportSources& sources, std::stop_token stop) {
  std::optional<std::string> out = Tool(sources.readers, stop, {"df", "-k", "-P"});
  // The plain listing is tried once when the -P run fails. With neither answering, the report has
  // no disks.
  if (!out.has_value()) out = Tool(sources.readers, stop, {"df", "-k"});
  if (!out.has_value()) return {};
  std::vector<DiskInfo> disks;
  for (DfLine& line : parseDf(*out)) {
    // Each kept disk costs one smartctl run, in listing order, with the same stop token. The
    // device string is used only for that query and is not reported.
    line.disk.smart_status = smartStatus(sources, line.device, stop);
    disks.push_back(std::move(line.disk));
  }
  return disks;
}

// ---- network -----------------------------------------------------------------

std::vector<NetworkInfo> parseNetstatIb(std::string_view netstat) {
  std::vector<NetworkInfo> nics;
  std::unordered_set<std::string> seen;
  for (std::string_view line : base::Split(netstat, "\n")) {
    const std::vector<std::string_view> w = base::Fields(line);
    // Rows with fewer than nine fields, the header among them, are skipped before the link field
    // is searched for.
    if (w.size() < 9) continue;
    size_t link = 0;
    while (link < w.size() && !w[link].starts_with("<Link#")) ++link;
    if (link == w.size()) continue;
    const std::string name(w[0]);
    // lo0 and names ending in "*" are dropped before they enter seen. Every other name is marked
    // seen here, before its counters are checked, so only an interface's first row is considered,
    // even when that row is too short and is dropped.
    if (name == "lo0" || name.ends_with("*") || !seen.insert(name).second) continue;
    NetworkInfo n;
    n.interface = name;
    // A hardware address after the link field moves the counters one on.
    const bool mac = link + 1 < w.size() && base::Contains(w[link + 1], ":");
    // With an address field, Ibytes sits four fields past the link field and Obytes seven. In "en2
    // 1500 <Link#6> a8:66:... 1 0 500 1 0 900 0" link is 2, giving 500 and 900. The row must reach
    // one field beyond Obytes, or both counters stay 0.
    const size_t in = link + (mac ? 4 : 3), out = link + (mac ? 7 : 6), last = link + (mac ? 8 : 7);
    if (last < w.size()) {
      n.bytes_in = IntOr0(w[in]);
      n.bytes_out = IntOr0(w[out]);
    }
    // An interface with no traffic in either direction is left out; a single direction at zero is
    // kept.
    if (n.bytes_in == 0 && n.bytes_out == 0) continue;
    nics.push_back(std::move(n));
  }
  return nics;
}

std::vector<NetworkInfo> networkDarwin(const ReaderEnv& env, std::stop_token stop) {
  std::optional<std::string> out = Tool(env, stop, {"netstat", "-ib"});
  if (!out.has_value()) return {};
  return parseNetstatIb(*out);
}

// ---- security log ------------------------------------------------------------

std::string macOSLogLevel(std::string_view message_type) {
  // Matches are exact and case-sensitive; "Default", an empty type and "error" all fall through to
  // "Warning".
  if (message_type == "Info" || message_type == "Debug") return "Information";
  if (message_type == "Error") return "Error";
  if (message_type == "Fault") return "Critical";
  return "Warning";
}

std::optional<base::Instant> parseLogTimestamp(std::string_view s) {
  using F = base::LayoutField;
  // "2006-01-02 15:04:05.999999999-0700" (an offset of "+0000" among them),
  // then "2006-01-02T15:04:05.999999999Z"; a fraction is optional in both.
  static constexpr base::LayoutChunk kOffset[] = {
      {F::kLongYear}, {F::kLiteral, "-"}, {F::kZeroMonth}, {F::kLiteral, "-"}, {F::kZeroDay},
      {F::kLiteral, " "}, {F::kHour}, {F::kLiteral, ":"}, {F::kZeroMinute}, {F::kLiteral, ":"},
      {F::kZeroSecond}, {F::kNumZone}};
  static constexpr base::LayoutChunk kUTC[] = {
      {F::kLongYear}, {F::kLiteral, "-"}, {F::kZeroMonth}, {F::kLiteral, "-"}, {F::kZeroDay},
      {F::kLiteral, "T"}, {F::kHour}, {F::kLiteral, ":"}, {F::kZeroMinute}, {F::kLiteral, ":"},
      {F::kZeroSecond}, {F::kLiteral, "Z"}};
  // The offset layout is tried first, then the Z layout, and a match is converted to UTC, so
  // "09:48:53-0800" becomes 17:48:53Z. The two layouts don't mix: a T with +0000, or a space with
  // Z, matches neither.
  for (base::TimeLayout layout : {base::TimeLayout(kOffset), base::TimeLayout(kUTC)}) {
    if (std::optional<base::Instant> t = base::ParseLayout(layout, s)) return t->UTC();
  }
  return std::nullopt;
}

std::optional<EventLogEntry> parseLogLine(std::string_view line) {
  const std::string_view trimmed = base::TrimSpace(line);
  // Lines that are not JSON objects, such as blank lines or arrays, are rejected before any
  // parsing.
  if (!trimmed.starts_with("{")) return std::nullopt;
  // Invalid UTF-8 is repaired first. Parsing without exceptions turns broken JSON into a discarded
  // value, which the object check rejects.
  const nlohmann::json object = nlohmann::json::parse(base::SanitizeUtf8(trimmed), nullptr, false);
  if (!object.is_object()) return std::nullopt;
  EventLogEntry e;
  // An unreadable timestamp keeps the entry with the zero instant. A numeric processID reads as an
  // empty pid, since Text takes only strings.
  e.timestamp = parseLogTimestamp(Text(object, "timestamp")).value_or(base::Instant());
  e.level = macOSLogLevel(Text(object, "messageType"));
  e.channel = Text(object, "subsystem");
  e.category = Text(object, "category");
  e.description = Text(object, "eventMessage");
  e.process = Text(object, "processImagePath");
  e.pid = Text(object, "processID");
  return e;
}

std::vector<EventLogEntry> parseLogShow(std::string_view ndjson) {
  std::vector<EventLogEntry> entries;
  for (std::string_view line : base::Split(ndjson, "\n")) {
    // The limit is checked before each line is parsed, so at most kReportEventLimit entries are
    // kept and later lines are not read. Of 101 valid lines, the last is dropped.
    if (entries.size() >= kReportEventLimit) break;
    if (std::optional<EventLogEntry> e = parseLogLine(line)) entries.push_back(std::move(*e));
  }
  return entries;
}

std::vector<EventLogEntry> eventsDarwin(const ReaderEnv& env, std::stop_token stop) {
  // Read as the tool prints it and ended after the 100th entry: five busy
  // minutes of the log can pass any cap on the whole output, and only the
  // first entries go into the report.
  std::vector<EventLogEntry> entries;
  // RunLines hands over each line as it arrives. The callback returns false after the hundredth
  // entry, which ends the read; the large-log test shows this leaves an ok status and stops the
  // tool before it finishes.
  const Status status = env.runner->RunLines(
      {"log", "show", "--last", "5m", "--style", "ndjson", "--predicate", kSecurityLogPredicate},
      {.timeout = kLogShowTimeout, .stop = std::move(stop)}, [&entries](std::string_view line) {
        if (std::optional<EventLogEntry> e = parseLogLine(line)) entries.push_back(std::move(*e));
        return entries.size() < kReportEventLimit;
      });
  // A status that is not ok discards even the entries already parsed.
  if (!status.ok()) return {};
  return entries;
}

// ---- the report --------------------------------------------------------------

Payload Collect(const config::Config& record, const ReportSources& sources, std::stop_token stop) {
  const ReaderEnv& env = sources.readers;
  Payload p;
  p.device_id = record.device_id;
  p.company_id = record.org_id;
  p.agent_version = config::Version();
  // A host with no name gives an empty hostname.
  p.hostname = sources.host->HostName().value_or("");
  // These readers share one stop token. Once a stop is requested, each later tool prints nothing,
  // so its part stays zero or empty.
  std::tie(p.os_name, p.os_version) = osInfoDarwin(env, stop);
  const UptimeInfo uptime = uptimeDarwin(env, stop);
  p.uptime_seconds = uptime.seconds;
  p.last_reboot = uptime.boot_time;
  p.cpu = cpuDarwin(env, stop);
  p.memory = memoryDarwin(env, stop);
  p.disks = disksDf(sources, stop);
  p.network = networkDarwin(env, stop);

  // Five tasks at once, each filling its own part; all are awaited. A task
  // that fails leaves its part empty.
  ReaderTasks tasks(env, stop);
  // Each lambda captures p by reference and writes a member that no other task touches. Join below
  // must run before p is read or returned.
  tasks.Start("metrics: software updates", [&](std::stop_token s) { p.patch = patchDarwin(env, s); });
  tasks.Start("metrics: firewall", [&](std::stop_token s) { p.firewall = firewallDarwin(env, s); });
  // The antivirus reader takes no stop token, so this task ignores the one it is given.
  tasks.Start("metrics: antivirus", [&](std::stop_token) { p.antivirus = antivirusDarwin(env); });
  tasks.Start("metrics: software",
              [&](std::stop_token s) { p.installed_software = softwareDarwin(env, kReportSoftwareLimit, s); });
  tasks.Start("metrics: security log", [&](std::stop_token s) { p.event_logs = eventsDarwin(env, s); });
  tasks.Join();
  // The time is taken after every task has finished, so it marks the end of collection.
  p.timestamp = env.clock->Now().UTC();
  return p;
}

Result<std::string> Payload::Encode() const {
  std::string out;
  base::JsonWriter w(&out);
  // Keys are written in a fixed order that the encode test pins. A new field must be placed here
  // and added to that expected text.
  w.BeginObject();
  w.Key("device_id");
  w.String(device_id);
  w.Key("company_id");
  w.String(company_id);
  w.Key("timestamp");
  WriteInstant(w, timestamp);
  w.Key("agent_version");
  w.String(agent_version);
  w.Key("hostname");
  w.String(hostname);
  w.Key("os_name");
  w.String(os_name);
  w.Key("os_version");
  w.String(os_version);

  w.Key("cpu");
  w.BeginObject();
  w.Key("usage_pct");
  w.Double(cpu.usage_pct);
  if (cpu.temperature_c.has_value()) {
    w.Key("temperature_c");
    w.Double(*cpu.temperature_c);
  }
  w.EndObject();

  w.Key("memory");
  w.BeginObject();
  w.Key("total_mb");
  w.Int(memory.total_mb);
  w.Key("used_mb");
  w.Int(memory.used_mb);
  w.Key("available_mb");
  w.Int(memory.available_mb);
  w.Key("usage_pct");
  w.Double(memory.usage_pct);
  w.EndObject();

  w.Key("disks");
  // Empty lists are written as null rather than [], here and for network, software and event logs.
  if (disks.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const DiskInfo& d : disks) {
      w.BeginObject();
      w.Key("mount");
      w.String(d.mount);
      w.Key("total_gb");
      w.Double(d.total_gb);
      w.Key("used_gb");
      w.Double(d.used_gb);
      w.Key("available_gb");
      w.Double(d.available_gb);
      w.Key("usage_pct");
      w.Double(d.usage_pct);
      // A missing verdict omits the key instead of writing null.
      if (d.smart_status.has_value()) {
        w.Key("smart_status");
        w.String(*d.smart_status);
      }
      w.EndObject();
    }
    w.EndArray();
  }

  w.Key("network");
  if (network.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const NetworkInfo& n : network) {
      w.BeginObject();
      w.Key("interface");
      w.String(n.interface);
      w.Key("bytes_in");
      w.Int(n.bytes_in);
      w.Key("bytes_out");
      w.Int(n.bytes_out);
      w.EndObject();
    }
    w.EndArray();
  }

  w.Key("uptime_seconds");
  w.Int(uptime_seconds);
  w.Key("last_reboot");
  // A boot time that was never read still prints, as the zero instant, rather than being left out.
  WriteInstant(w, last_reboot);

  if (patch.has_value()) {
    w.Key("patch");
    w.BeginObject();
    w.Key("last_date");
    w.String(patch->last_date);
    w.Key("missing_critical_count");
    w.Int(patch->missing_critical_count);
    w.EndObject();
  }
  if (firewall.has_value()) {
    w.Key("firewall");
    w.BeginObject();
    w.Key("enabled");
    w.Bool(firewall->enabled);
    w.Key("provider");
    w.String(firewall->provider);
    w.EndObject();
  }
  if (antivirus.has_value()) {
    w.Key("antivirus");
    w.BeginObject();
    w.Key("installed");
    w.Bool(antivirus->installed);
    w.Key("name");
    w.String(antivirus->name);
    w.Key("enabled");
    w.Bool(antivirus->enabled);
    w.Key("real_time");
    w.Bool(antivirus->real_time);
    w.Key("defs_date");
    w.String(antivirus->defs_date);
    w.EndObject();
  }

  w.Key("installed_software");
  if (installed_software.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const SoftwareInfo& s : installed_software) {
      w.BeginObject();
      w.Key("name");
      w.String(s.name);
      w.Key("version");
      w.String(s.version);
      // Empty vendor and install date are omitted, while name and version are always written, even
      // when empty.
      if (!s.vendor.empty()) {
        w.Key("vendor");
        w.String(s.vendor);
      }
      if (!s.install_date.empty()) {
        w.Key("install_date");
        w.String(s.install_date);
      }
      w.EndObject();
    }
    w.EndArray();
  }

  w.Key("event_logs");
  if (event_logs.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const EventLogEntry& e : event_logs) {
      w.BeginObject();
      if (e.event_id != 0) {
        w.Key("event_id");
        w.Int(e.event_id);
      }
      w.Key("channel");
      w.String(e.channel);
      w.Key("level");
      w.String(e.level);
      w.Key("category");
      w.String(e.category);
      w.Key("timestamp");
      WriteInstant(w, e.timestamp);
      w.Key("description");
      w.String(e.description);
      w.Key("data");
      // pid and process are nested under data, and an empty pid is still written.
      w.BeginObject();
      w.Key("pid");
      w.String(e.pid);
      w.Key("process");
      w.String(e.process);
      w.EndObject();
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  // Checked once after the whole object is written; any value the writer rejected turns the result
  // into this error.
  if (!w.ok()) return Wrap("marshalling payload", Error("json: unsupported value"));
  return out;
}

}  // namespace qovi::metrics

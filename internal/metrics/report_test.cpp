/*
 * Tests the macOS report's readers, parsers, encoder and Collect against a stub runner, a fake
 * clock and a fake host, mostly with recorded tool outputs from testdata. Each Env routes every
 * tool run to the stub, treats no file path as existing, and finds on the search path only what
 * on_path lists. Reader tests stub exact argument vectors, so a changed command line makes a stub
 * miss. One test runs a shell script through the real runner to show the log read ends early.
 * Another uses a thread and a stop source to check that a stop ends hanging tools.
 */
#include "internal/metrics/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/testkit/fake_clock.h"
#include "internal/testkit/scoped_env.h"
#include "internal/testkit/temp_dir.h"
#include "internal/testkit/fake_host.h"
#include "internal/testkit/stub_runner.h"
#include "internal/testkit/testdata.h"
#include "internal/testkit/wait.h"

namespace qovi::metrics {
namespace {

using testkit::StubAnswer;
using testkit::StubRunner;

std::string Testdata(const std::string& name) { return testkit::ReadTestdata(__FILE__, name); }

// These vectors must match the readers' commands exactly for the stubs to answer.
const std::vector<std::string> kTop = {"top", "-l", "2", "-n", "0", "-s", "1"};
const std::vector<std::string> kMemsize = {"sysctl", "-n", "hw.memsize"};
const std::vector<std::string> kDfP = {"df", "-k", "-P"};
const std::vector<std::string> kDf = {"df", "-k"};

// A runner, a clock and a search path; each test stubs what it needs.
struct Env {
  StubRunner runner;
  testkit::FakeClock clock;
  testkit::FakeHost host;
  std::set<std::string> on_path;
  // The readers' file check always answers false. on_path is read through the this capture at call
  // time, so a test can change it after Env is built. An Env must not be copied or moved, since
  // the lambda would still point at the old object.
  ReportSources sources{ReaderEnv{&runner, &clock, [](const std::string&) { return false; }}, &host,
                        [this](const std::string& name) { return on_path.count(name) != 0; }};
};

TEST(ReportCPUTest, UsageFromTheLastSample) {
  Env e;
  e.runner.StubOutput(kTop,
                      "Processes: 625 total\nCPU usage: 5.00% user, 5.00% sys, 90.00% idle \n"
                      "Processes: 626 total\nCPU usage: 10.52% user, 5.26% sys, 84.21% idle \n");
  // The first sample says 90% idle and the second 84.21%; 15.8 shows that the last sample is used.
  EXPECT_EQ(cpuDarwin(e.sources.readers).usage_pct, 15.8);
  e.runner.StubOutput(kTop, Testdata("report-2026-05-26-top-l1.txt"));
  EXPECT_EQ(cpuDarwin(e.sources.readers).usage_pct, 41.4);
  // The top run must carry a time limit.
  ASSERT_TRUE(e.runner.Calls().back().options.timeout.has_value());

  // No usable line, or no tool: 0.
  for (const StubAnswer& answer : {StubAnswer::Output("CPU usage: 5.00% user\n"),
                                   StubAnswer::Output(" CPU usage: 1% user, 1% sys, 98% idle\n"),
                                   StubAnswer::Output("CPU usage: 1% user, 1% sys, x% idle\n"),
                                   StubAnswer::Exit(1, "CPU usage: 1% user, 1% sys, 50% idle\n"),
                                   StubAnswer::NotFound("top")}) {
    SCOPED_TRACE(answer.out);
    e.runner.Stub(kTop, answer);
    EXPECT_EQ(cpuDarwin(e.sources.readers).usage_pct, 0);
  }
  // cpuDarwin never sets a temperature.
  EXPECT_FALSE(cpuDarwin(e.sources.readers).temperature_c.has_value());
}

TEST(ReportMemoryTest, TotalUsedAvailable) {
  struct Case {
    std::string name;
    std::string memsize;
    std::optional<std::string> vm_stat;
    MemoryInfo want;
  };
  // Each case lists total, used, available and percentage. With 16 KiB pages, 3064 available pages
  // are 47.875 MiB, kept as 47. An empty memory size gives total 0 yet still counts 256 free 4 KiB
  // pages as 1 MB available. A page size that is no number counts as 0 and makes everything used.
  const Case cases[] = {
      {"16 KiB pages", "1073741824\n",
       "Mach Virtual Memory Statistics: (page size of 16384 bytes)\nPages free: 1000.\nPages inactive: 2000.\n"
       "Pages speculative: 0.\nPages purgeable: 64.\n",
       MemoryInfo{1024, 977, 47, 95.4}},
      {"recorded", Testdata("ohai-hw.memsize.txt"), Testdata("ansible-14.4.1-m1pro-vm_stat.txt"),
       MemoryInfo{16384, 4590, 11794, 28.0}},
      {"no vm_stat", "17179869184", std::nullopt, MemoryInfo{16384, 0, 0, 0}},
      {"more free than total", "1048576", "Pages free: 1000.\n", MemoryInfo{1, 0, 3, 0}},
      {"no memory size", "", "Pages free: 256.\n", MemoryInfo{0, 0, 1, 0}},
      {"page size that is no number", "1073741824", "(page size of many bytes)\nPages free: 1000.\n",
       MemoryInfo{1024, 1024, 0, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> vm;
    if (c.vm_stat) vm = *c.vm_stat;
    const MemoryInfo m = parseMemory(c.memsize, vm);
    EXPECT_EQ(m.total_mb, c.want.total_mb);
    EXPECT_EQ(m.used_mb, c.want.used_mb);
    EXPECT_EQ(m.available_mb, c.want.available_mb);
    EXPECT_EQ(m.usage_pct, c.want.usage_pct);
  }

  Env e;
  // 2147483648 bytes is 2048 MB, and 262144 free pages at the default 4096 bytes are 1024 MB, so
  // half is used.
  e.runner.StubOutput(kMemsize, "2147483648\n");
  e.runner.StubOutput({"vm_stat"}, "Pages free: 262144.\n");
  const MemoryInfo m = memoryDarwin(e.sources.readers);
  EXPECT_EQ(m.total_mb, 2048);
  EXPECT_EQ(m.available_mb, 1024);
  EXPECT_EQ(m.usage_pct, 50);
}

TEST(ReportDisksTest, DfListingWithItsFilters) {
  std::vector<DfLine> lines = parseDf(Testdata("jc-10.14.6-df-kP.txt"));
  std::vector<std::string> mounts, devices;
  for (const DfLine& l : lines) {
    mounts.push_back(l.disk.mount);
    devices.push_back(l.device);
  }
  // devfs is a pseudo file system and the automounter maps have no size.
  EXPECT_EQ(mounts, (std::vector<std::string>{
                        "/", "/private/var/vm", "/Volumes/InstallESD",
                        "/Volumes/com.apple.TimeMachine.localsnapshots/Backups.backupdb/kbrazil-mac/2019-11-29-075900/"
                        "Macintosh",
                        "/Volumes/brazil"}));
  // Devices are kept next to mounts, including a network share's source that is not under /dev.
  EXPECT_EQ(devices[0], "/dev/disk1s1");
  EXPECT_EQ(devices[4], "//brazil@MyCloudEX2Ultra._afpovertcp._tcp.local/brazil");
  const DiskInfo& root = lines[0].disk;
  EXPECT_EQ(root.total_gb, 465.63);
  EXPECT_EQ(root.used_gb, 144.1);
  EXPECT_EQ(root.available_gb, 314.86);
  EXPECT_EQ(root.usage_pct, 30.9);

  // Only the root and the Data volume survive. The VM volume, Data's subdirectory, the simulator
  // volume, the loop and tmpfs devices, the zero-sized disk and the short line are each dropped by
  // a different rule.
  const std::string system =
      "Filesystem 1024-blocks Used Available Capacity Mounted on\n"
      "/dev/disk3s1s1 1048576 524288 524288 50% /\n"
      "/dev/disk3s6 1048576 1 1048575 1% /System/Volumes/VM\n"
      "/dev/disk3s5 1048576 524288 524288 50% /System/Volumes/Data\n"
      "/dev/disk3s2 1048576 1 1048575 1% /System/Volumes/Data/home\n"
      "/dev/disk5s1 1048576 1 1048575 1% /Library/Developer/CoreSimulator/Volumes/iOS_21A342\n"
      "/dev/loop0 1048576 1 1048575 1% /snap/core\n"
      "tmpfs 1048576 1 1048575 1% /run\n"
      "/dev/disk9 0 0 0 100% /Volumes/empty\n"
      "short line\n";
  lines = parseDf(system);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].disk.mount, "/");
  // 1048576 KiB is 1 GiB and 524288 KiB is 0.5 GiB, half of the total.
  EXPECT_EQ(lines[0].disk.total_gb, 1);
  EXPECT_EQ(lines[0].disk.used_gb, 0.5);
  EXPECT_EQ(lines[0].disk.usage_pct, 50);
  EXPECT_EQ(lines[1].disk.mount, "/System/Volumes/Data");
}

TEST(ReportDisksTest, FallsBackToPlainKilobytesAndAsksSmartctlOnlyAboutDevices) {
  Env e;
  // The portable listing fails, so the plain listing is read next.
  e.runner.StubExit(kDfP, 1);
  // The listing without -P has the inode columns too; it is read with the
  // same positions.
  e.runner.StubOutput(kDf, Testdata("jc-10.11.6-df.txt"));
  std::vector<DiskInfo> disks = disksDf(e.sources);
  ASSERT_EQ(disks.size(), 3u);
  EXPECT_EQ(disks[0].total_gb, 931.25);
  // smartctl is not on the search path: no verdicts, and it is never run.
  for (const DiskInfo& d : disks) EXPECT_FALSE(d.smart_status.has_value());
  // Exactly the two df runs happen and no smartctl run, since smartctl is not on the search path.
  EXPECT_EQ(e.runner.Argvs(), (std::vector<std::vector<std::string>>{kDfP, kDf}));

  e.on_path = {"smartctl"};
  e.runner.ClearCalls();
  // Only the /dev/ source is queried. A source that looks like an option and a network share are
  // listed as disks but never passed to smartctl.
  e.runner.StubOutput(kDfP,
                      "Filesystem 1024-blocks Used Available Capacity Mounted on\n"
                      "/dev/disk1s1 1048576 524288 524288 50% /\n"
                      "-d 1048576 524288 524288 50% /Volumes/odd\n"
                      "//me@nas/share 1048576 524288 524288 50% /Volumes/share\n");
  e.runner.StubOutput({"smartctl", "-H", "/dev/disk1s1"}, Testdata("smartmontools176-a-macbookair2017-excerpt.txt"));
  disks = disksDf(e.sources);
  ASSERT_EQ(disks.size(), 3u);
  EXPECT_EQ(disks[0].smart_status, "ok");
  EXPECT_FALSE(disks[1].smart_status.has_value());
  EXPECT_FALSE(disks[2].smart_status.has_value());
  EXPECT_EQ(e.runner.Argvs(),
            (std::vector<std::vector<std::string>>{kDfP, {"smartctl", "-H", "/dev/disk1s1"}}));
  // The smartctl run carries a time limit too.
  ASSERT_TRUE(e.runner.Calls()[1].options.timeout.has_value());

  e.runner.StubExit(kDfP, 1);
  e.runner.StubExit(kDf, 1);
  // With both listings failing, there are no disks.
  EXPECT_TRUE(disksDf(e.sources).empty());
}

TEST(ReportDisksTest, SmartctlVerdictAndExitStatus) {
  const std::string passed = Testdata("smartmontools176-a-macbookair2017-excerpt.txt");
  std::string failing = passed;
  // The failing text has its PASSED verdict replaced, so the parser finds "failed" in it.
  failing.replace(failing.find("PASSED"), 6, "FAILED!");
  failing += "Drive failure expected in less than 24 hours. SAVE ALL DATA.\n";
  struct Case {
    std::string name;
    StubAnswer answer;
    std::optional<std::string> want;
  };
  // Exit 40 is bits 3 and 5 with no low bit, so its report is read. Exit 12 includes bit 2, so its
  // report is discarded. Timed-out and killed runs give no verdict even with passing text.
  const Case cases[] = {
      {"exit 0, passed", StubAnswer::Output(passed), "ok"},
      {"SAS wording", StubAnswer::Output("SMART Health Status: OK\n"), "ok"},
      // Bit 3: the disk is failing; the report is valid and says so.
      {"exit 8, failing", StubAnswer::Exit(8, failing), "failed"},
      // Bits above 2 describe the disk, not the run.
      {"exit 64, passed", StubAnswer::Exit(64, passed), "ok"},
      {"exit 8 and 32", StubAnswer::Exit(40, failing), "failed"},
      // Bits 0 to 2: the command line, the device or the query failed.
      {"exit 4", StubAnswer::Exit(4, failing), std::nullopt},
      {"exit 2", StubAnswer::Exit(2, passed), std::nullopt},
      {"exit 12", StubAnswer::Exit(12, failing), std::nullopt},
      {"no verdict", StubAnswer::Output("SMART support is: Unavailable\n"), std::nullopt},
      {"timed out", StubAnswer::TimedOut(passed), std::nullopt},
      {"killed", StubAnswer::Signal(9, passed), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Env per case keeps one case's stub from answering another.
    Env e;
    e.on_path = {"smartctl"};
    e.runner.Stub({"smartctl", "-H", "/dev/disk0"}, c.answer);
    EXPECT_EQ(smartStatus(e.sources, "/dev/disk0"), c.want);
  }
}

TEST(ReportNetworkTest, FirstRowOfEachInterface) {
  std::vector<NetworkInfo> en0 = parseNetstatIb(Testdata("gopsutil-ibdnW-en0.txt"));
  ASSERT_EQ(en0.size(), 1u);
  EXPECT_EQ(en0[0].interface, "en0");
  EXPECT_EQ(en0[0].bytes_in, 7295722068);
  EXPECT_EQ(en0[0].bytes_out, 379533492);

  // The recorded listing repeats one tunnel interface over several rows, and only its first row is
  // kept. A zero outgoing count does not drop it, because bytes in are non-zero.
  std::vector<NetworkInfo> utun = parseNetstatIb(Testdata("gopsutil-ibdnW-utun-repeated.txt"));
  ASSERT_EQ(utun.size(), 1u);
  EXPECT_EQ(utun[0].interface, "utun8");
  EXPECT_EQ(utun[0].bytes_in, 27175);
  EXPECT_EQ(utun[0].bytes_out, 0);

  // en5* is dropped for its star. Both en1 rows go, because the short first one marks the name
  // seen. Only en2 remains, with 500 and 900.
  std::vector<NetworkInfo> rows = parseNetstatIb(
      "Name  Mtu   Network       Address            Ipkts Ierrs     Ibytes    Opkts Oerrs     Obytes  Coll\n"
      "en5*  1500  <Link#9>    a8:66:7f:00:00:01        1     0        100        1     0        200     0\n"
      // Too short for its counters: 0 both ways, left out, but seen.
      "en1   1500  <Link#5>    a8:66:7f:00:00:02        1     0        100        1     0        200\n"
      "en1   1500  <Link#5>    a8:66:7f:00:00:02        1     0        100        1     0        200     0\n"
      "en2   1500  <Link#6>    a8:66:7f:00:00:03        1     0        500        1     0        900     0\n");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].interface, "en2");
  EXPECT_EQ(rows[0].bytes_in, 500);
  EXPECT_EQ(rows[0].bytes_out, 900);

  Env e;
  e.runner.StubOutput({"netstat", "-ib"}, Testdata("gopsutil-ibdnW-en0.txt"));
  EXPECT_EQ(networkDarwin(e.sources.readers).size(), 1u);
}

TEST(ReportEventsTest, RecordedUnifiedLogLines) {
  std::vector<EventLogEntry> entries = parseLogShow(Testdata("sentinel-bigsur-logstream-ndjson.ndjson"));
  ASSERT_EQ(entries.size(), 3u);
  const EventLogEntry& e = entries[0];
  EXPECT_EQ(e.channel, "com.apple.coredata");
  EXPECT_EQ(e.category, "error");
  EXPECT_EQ(e.level, "Error");
  EXPECT_EQ(e.process, "/usr/libexec/routined");
  // The recorded processID is a JSON number, and only strings are read.
  EXPECT_EQ(e.pid, "");  // a number, not a text
  // The -0800 offset is added to give the UTC time.
  EXPECT_EQ(e.timestamp.RFC3339Nano(), "2021-01-28T17:48:53.963884Z");
  EXPECT_EQ(e.description.substr(0, 40), "error: XPC: synchronousRemoteObjectProxy");
  // The recorded "Default" type falls through to Warning, and the second entry has no string
  // subsystem.
  EXPECT_EQ(entries[1].level, "Warning");  // "Default"
  EXPECT_EQ(entries[1].channel, "");
  EXPECT_EQ(entries[1].process, "/kernel");
}

TEST(ReportEventsTest, LevelsTimestampsAndTheLimit) {
  // Level mapping is case-sensitive, so lowercase "error" is not "Error".
  for (const auto& [type, level] : std::vector<std::pair<std::string, std::string>>{
           {"Info", "Information"}, {"Debug", "Information"}, {"Error", "Error"}, {"Fault", "Critical"},
           {"Default", "Warning"}, {"", "Warning"}, {"error", "Warning"}}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(macOSLogLevel(type), level);
  }

  struct Case {
    std::string text, want;  // want "" for no timestamp
  };
  // Accepted: either offset sign, no fraction, an unpadded hour (9:48:53+0130 becomes 08:18:53
  // UTC), and a fraction longer than nine digits cut to nanoseconds. Rejected: a T with an offset,
  // a space with Z, no zone, a day past the month's end, hour 24, and a space before the offset.
  for (const Case& c : std::vector<Case>{
           {"2021-01-28 09:48:53.963884-0800", "2021-01-28T17:48:53.963884Z"},
           {"2021-01-28 09:48:53-0800", "2021-01-28T17:48:53Z"},
           {"2021-01-28 09:48:53.5+0000", "2021-01-28T09:48:53.5Z"},
           {"2021-01-28 9:48:53+0130", "2021-01-28T08:18:53Z"},
           {"2021-01-28T09:48:53.123456789123Z", "2021-01-28T09:48:53.123456789Z"},
           {"2021-01-28T09:48:53Z", "2021-01-28T09:48:53Z"},
           {"2021-01-28T09:48:53+0000", ""},
           {"2021-01-28 09:48:53Z", ""},
           {"2021-01-28 09:48:53", ""},
           {"2021-02-29 09:48:53+0000", ""},
           {"2021-01-28 24:00:00+0000", ""},
           {"2021-01-28 09:48:53 -0800", ""},
           {"yesterday", ""},
       }) {
    SCOPED_TRACE(c.text);
    std::optional<base::Instant> t = parseLogTimestamp(c.text);
    EXPECT_EQ(t.has_value() ? t->RFC3339Nano() : "", c.want);
  }

  // Four unusable lines come first (plain text, an array, broken JSON and blanks), each skipped
  // without counting.
  std::string lines = "not json\n[1,2]\n{broken\n  \n";
  for (int i = 0; i < 101; ++i) {
    lines += R"(  {"timestamp":"bad","messageType":"Fault","subsystem":"com.apple.securityd","processID":")" +
             std::to_string(i) + "\"}\n";
  }
  // 101 valid entries follow and the limit keeps 100. The junk lines before them add no entries,
  // so index 99 has pid 99.
  std::vector<EventLogEntry> entries = parseLogShow(lines);
  ASSERT_EQ(entries.size(), 100u);
  EXPECT_EQ(entries[99].pid, "99");
  EXPECT_EQ(entries[0].level, "Critical");
  // The "bad" timestamp keeps the entry, with the zero instant.
  EXPECT_TRUE(entries[0].timestamp.IsZero());

  // Pins the predicate's length, so an edit to the predicate shows up here as well as in the log
  // stubs.
  EXPECT_EQ(std::string_view(kSecurityLogPredicate).size(), 270u);
  Env e;
  e.runner.StubOutput({"log", "show", "--last", "5m", "--style", "ndjson", "--predicate", kSecurityLogPredicate},
                      Testdata("sentinel-bigsur-logstream-ndjson.ndjson"));
  EXPECT_EQ(eventsDarwin(e.sources.readers).size(), 3u);
}

TEST(ReportEventsTest, ALargeLogKeepsItsFirst100Entries) {
  // A stand-in "log" printing 60,000 entries (about 20 MiB, past any cap on
  // a tool's whole output), then noting that it got to its end.
  testkit::TempDir dir;
  // The script writes this file only after printing every line, so its absence shows the run was
  // ended early.
  const std::string done = dir.Join("finished");
  // The script checks its first six arguments and exits 2 when they differ. It prints 60,000 Error
  // entries, each with a 200-character message, its index and a numeric processID.
  dir.WriteFile("bin/log",
                "#!/bin/sh\n"
                "[ \"$1 $2 $3 $4 $5 $6\" = 'show --last 5m --style ndjson --predicate' ] || exit 2\n"
                "i=0\n"
                "while [ $i -lt 60000 ]; do\n"
                "  printf '{\"timestamp\":\"2021-01-28 09:48:53.963884-0800\",\"messageType\":\"Error\","
                "\"subsystem\":\"com.apple.securityd\",\"category\":\"security_exception\",\"eventMessage\":\"%s %d\","
                "\"processImagePath\":\"/usr/libexec/securityd\",\"processID\":%d}\\n' "
                "\"" + std::string(200, 'm') + "\" $i $i\n"
                "  i=$((i+1))\n"
                "done\n"
                "echo > '" + done + "'\n",
                0755);
  // The script's directory comes first on PATH, so the real runner finds the script as "log"; the
  // previous PATH returns when this scope ends.
  testkit::ScopedEnv path("PATH", dir.Join("bin") + ":/usr/bin:/bin");
  // A default ReaderEnv with only the real runner set, so the run goes through real process
  // handling instead of the stub.
  ReaderEnv env;
  env.runner = &sys::RealRunner();
  std::vector<EventLogEntry> entries = eventsDarwin(env);
  ASSERT_EQ(entries.size(), 100u);
  const std::string message(200, 'm');
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    // Entries keep the tool's order, so entry n carries index n.
    EXPECT_EQ(entries[i].description, message + " " + std::to_string(i));
    EXPECT_EQ(entries[i].level, "Error");
    EXPECT_EQ(entries[i].channel, "com.apple.securityd");
    EXPECT_EQ(entries[i].pid, "");  // a number, not a text
  }
  // The -0800 timestamp on every line reads as 17:48:53.963884 UTC.
  EXPECT_EQ(entries[0].timestamp.UTC().RFC3339Nano(), "2021-01-28T17:48:53.963884Z");
  EXPECT_FALSE(std::filesystem::exists(done)) << "the tool ran to its end";
}

TEST(ReportTest, EncodedInDeclaredOrderWithNulls) {
  Payload p;
  p.device_id = "asset-0001";
  p.company_id = "acme-7";
  // 120000000 ns prints as .12, with trailing zeros dropped.
  p.timestamp = base::Instant::FromUnix(1767225600, 120000000);
  p.agent_version = "2.6.1";
  p.hostname = "mac<1>&";
  p.os_name = "macOS";
  p.os_version = "13.3";
  p.cpu.usage_pct = 15.8;
  p.memory = MemoryInfo{16384, 4590, 11794, 28};
  // With nothing else set, empty lists are null and the unread boot time is the zero instant. The
  // absent posture records are left out, and a whole percentage such as 28 prints without a
  // fraction.
  EXPECT_EQ(p.Encode().value(),
            R"({"device_id":"asset-0001","company_id":"acme-7","timestamp":"2026-01-01T00:00:00.12Z",)"
            R"("agent_version":"2.6.1","hostname":"mac\u003c1\u003e\u0026","os_name":"macOS","os_version":"13.3",)"
            R"("cpu":{"usage_pct":15.8},"memory":{"total_mb":16384,"used_mb":4590,"available_mb":11794,)"
            R"("usage_pct":28},"disks":null,"network":null,"uptime_seconds":0,)"
            R"("last_reboot":"0001-01-01T00:00:00Z","installed_software":null,"event_logs":null})");

  // The second disk has no SMART verdict, so its smart_status key is omitted.
  p.disks = {DiskInfo{"/", 465.63, 144.1, 314.86, 30.9, "ok"}, DiskInfo{"/Volumes/X", 1, 0.5, 0.5, 50, std::nullopt}};
  p.network = {NetworkInfo{"en0", 7295722068, 379533492}};
  p.uptime_seconds = 3600;
  p.last_reboot = base::Instant::FromUnix(1767222000);
  p.patch = PatchInfo{"2024-03-07", 3};
  p.firewall = FirewallInfo{true, "macOS Application Firewall"};
  p.antivirus = AntivirusInfo{true, "SentinelOne", true, true, ""};
  // The second application's empty vendor and install date are omitted from its object.
  p.installed_software = {SoftwareInfo{"Safari", "17.4", "apple", "2024-03-07"}, SoftwareInfo{"Tool", "1", "", ""}};
  EventLogEntry e;
  e.channel = "com.apple.securityd";
  e.level = "Error";
  e.category = "auth";
  e.timestamp = base::Instant::FromUnix(1767228600);
  e.description = "sudo: auth";
  // An empty pid is still written under data, while the unset event_id is left out.
  e.pid = "";
  e.process = "/usr/bin/sudo";
  p.event_logs = {e};
  EXPECT_EQ(p.Encode().value(),
            R"({"device_id":"asset-0001","company_id":"acme-7","timestamp":"2026-01-01T00:00:00.12Z",)"
            R"("agent_version":"2.6.1","hostname":"mac\u003c1\u003e\u0026","os_name":"macOS","os_version":"13.3",)"
            R"("cpu":{"usage_pct":15.8},"memory":{"total_mb":16384,"used_mb":4590,"available_mb":11794,)"
            R"("usage_pct":28},"disks":[{"mount":"/","total_gb":465.63,"used_gb":144.1,"available_gb":314.86,)"
            R"("usage_pct":30.9,"smart_status":"ok"},{"mount":"/Volumes/X","total_gb":1,"used_gb":0.5,)"
            R"("available_gb":0.5,"usage_pct":50}],"network":[{"interface":"en0","bytes_in":7295722068,)"
            R"("bytes_out":379533492}],"uptime_seconds":3600,"last_reboot":"2025-12-31T23:00:00Z",)"
            R"("patch":{"last_date":"2024-03-07","missing_critical_count":3},)"
            R"("firewall":{"enabled":true,"provider":"macOS Application Firewall"},)"
            R"("antivirus":{"installed":true,"name":"SentinelOne","enabled":true,"real_time":true,"defs_date":""},)"
            R"("installed_software":[{"name":"Safari","version":"17.4","vendor":"apple","install_date":"2024-03-07"},)"
            R"({"name":"Tool","version":"1"}],"event_logs":[{"channel":"com.apple.securityd","level":"Error",)"
            R"("category":"auth","timestamp":"2026-01-01T00:50:00Z","description":"sudo: auth",)"
            R"("data":{"pid":"","process":"/usr/bin/sudo"}}]})");
}

TEST(ReportTest, CollectReadsEveryPart) {
  Env e;
  e.host.hostname = "build-mac";
  // A boot time of 1711644864 against this clock's 1711648464 gives the 3600 seconds of uptime
  // checked below.
  e.clock.SetNow(base::Instant::FromUnix(1711648464, 500000000));
  e.runner.StubOutput({"sw_vers", "-productName"}, "macOS\n");
  // The version's leading space and newline are trimmed away.
  e.runner.StubOutput({"sw_vers", "-productVersion"}, " 14.4.1\n");
  e.runner.StubOutput({"sysctl", "-n", "kern.boottime"}, "{ sec = 1711644864, usec = 393940 } Thu Mar 28 2024\n");
  e.runner.StubOutput(kTop, Testdata("report-2026-05-26-top-l1.txt"));
  e.runner.StubOutput(kMemsize, Testdata("ohai-hw.memsize.txt"));
  e.runner.StubOutput({"vm_stat"}, Testdata("ansible-14.4.1-m1pro-vm_stat.txt"));
  e.runner.StubOutput(kDfP, Testdata("jc-10.14.6-df-kP.txt"));
  e.runner.StubOutput({"netstat", "-ib"}, Testdata("gopsutil-ibdnW-en0.txt"));
  e.runner.StubOutput({"defaults", "read", "/Library/Preferences/com.apple.alf", "globalstate"}, "1\n");
  e.runner.StubOutput({"system_profiler", "SPApplicationsDataType", "-json"},
                      Testdata("sysinv-SPApplicationsDataType-2apps.json"));
  e.runner.StubOutput({"log", "show", "--last", "5m", "--style", "ndjson", "--predicate", kSecurityLogPredicate},
                      Testdata("sentinel-bigsur-logstream-ndjson.ndjson"));
  config::Config record;
  record.device_id = "asset-0001";
  record.org_id = "acme-7";

  // Among the posture tools, only the firewall's defaults read is stubbed, and the test expects no
  // patch or antivirus record.
  Payload p = Collect(record, e.sources);
  EXPECT_EQ(p.device_id, "asset-0001");
  EXPECT_EQ(p.company_id, "acme-7");
  EXPECT_EQ(p.agent_version, "2.6.1");
  EXPECT_EQ(p.hostname, "build-mac");
  EXPECT_EQ(p.os_name, "macOS");
  EXPECT_EQ(p.os_version, "14.4.1");
  EXPECT_EQ(p.uptime_seconds, 3600);
  EXPECT_EQ(p.last_reboot.RFC3339Nano(), "2024-03-28T16:54:24Z");
  EXPECT_EQ(p.timestamp.RFC3339Nano(), "2024-03-28T17:54:24.5Z");
  EXPECT_EQ(p.cpu.usage_pct, 41.4);
  EXPECT_EQ(p.memory.total_mb, 16384);
  // Five disks, as in the parse test of the same listing; smartctl is not on the search path here,
  // so none is queried.
  EXPECT_EQ(p.disks.size(), 5u);
  EXPECT_EQ(p.network.size(), 1u);
  EXPECT_FALSE(p.patch.has_value());
  ASSERT_TRUE(p.firewall.has_value());
  EXPECT_TRUE(p.firewall->enabled);
  EXPECT_FALSE(p.antivirus.has_value());
  EXPECT_EQ(p.installed_software.size(), 2u);
  EXPECT_EQ(p.event_logs.size(), 3u);

  // Nothing answers: zero, empty or absent, never a failure.
  Env none;
  // No stub answers and no host name is set, yet Collect still returns a report that encodes.
  Payload empty = Collect(config::Config(), none.sources);
  EXPECT_EQ(empty.os_name, "");
  EXPECT_TRUE(empty.last_reboot.IsZero());
  EXPECT_TRUE(empty.disks.empty());
  EXPECT_FALSE(empty.firewall.has_value());
  EXPECT_TRUE(empty.Encode().ok());
}

TEST(ReportTest, AStopEndsTheToolsOfEveryTask) {
  Env e;
  e.runner.StubOutput({"sw_vers", "-productName"}, "macOS\n");
  const std::vector<std::string> firewall = {"defaults", "read", "/Library/Preferences/com.apple.alf", "globalstate"};
  e.runner.StubOutput(firewall, "1\n");
  const std::vector<std::string> history = {"softwareupdate", "--history"};
  const std::vector<std::string> profiler = {"system_profiler", "SPApplicationsDataType", "-json"};
  const std::vector<std::string> log = {"log",        "show", "--last", "5m", "--style", "ndjson",
                                        "--predicate", kSecurityLogPredicate};
  // These three tools never answer until stopped, and each is the tool of a different task.
  for (const auto& argv : {history, profiler, log}) e.runner.Stub(argv, StubAnswer::Hang());

  std::stop_source stop;
  Payload p;
  // Collect runs on its own thread, so the test can request the stop while the tasks wait.
  std::thread collect([&] { p = Collect(config::Config(), e.sources, stop.get_token()); });
  // The firewall is read; three tasks wait on their tools and the stop ends
  // them all.
  auto asked = [&] {
    for (const auto& argv : {firewall, history, profiler, log}) {
      if (e.runner.CallCount(argv) != 1) return false;
    }
    return true;
  };
  (void)testkit::WaitUntil(asked, std::chrono::seconds(10), std::chrono::milliseconds(5));
  stop.request_stop();
  collect.join();
  EXPECT_EQ(p.os_name, "macOS");  // read before the stop
  ASSERT_TRUE(p.firewall.has_value());
  // The stopped tasks leave patch, software and log entries empty, while the firewall task
  // finished before the stop.
  EXPECT_FALSE(p.patch.has_value());
  EXPECT_TRUE(p.installed_software.empty());
  EXPECT_TRUE(p.event_logs.empty());
  EXPECT_TRUE(p.Encode().ok());

  // A report begun after the stop waits on none of the hanging tools.
  Payload stopped = Collect(config::Config(), e.sources, stop.get_token());
  EXPECT_EQ(stopped.os_name, "");
  EXPECT_TRUE(stopped.event_logs.empty());
}

}  // namespace
}  // namespace qovi::metrics

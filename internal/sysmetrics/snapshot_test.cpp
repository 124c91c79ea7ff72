/*
 * Tests each parser against recorded tool output and small hand-written texts, then
 * collectSnapshot as a whole. One test stubs every tool to check the order, arguments, time limit
 * and stop token of each call. Another has no tools at all, and a third runs real scripts that
 * hang, print without end or fail. Testdata reads a recorded file found from this source's path.
 */
#include "internal/sysmetrics/snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/testkit/stub_runner.h"
#include "internal/testkit/temp_dir.h"
#include "internal/testkit/testdata.h"

namespace qovi::sysmetrics {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using testkit::StubAnswer;
using testkit::StubRunner;

std::string Testdata(const std::string& name) { return testkit::ReadTestdata(__FILE__, name); }

TEST(PatternsTest, EveryPatternCompiles) {
  // ok() is false when a pattern failed to compile, and error() says why.
  for (const auto& [name, re] : allPatterns()) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(re->ok()) << re->error();
  }
}

TEST(TopTest, TheLastCPULineCounts) {
  // One recorded sample.
  std::optional<CPUPct> one = parseTopCPU(Testdata("report-2026-05-26-top-l1.txt"));
  ASSERT_TRUE(one.has_value());
  EXPECT_DOUBLE_EQ(one->user, 25.0);
  EXPECT_DOUBLE_EQ(one->system, 16.42);
  EXPECT_DOUBLE_EQ(one->idle, 58.57);

  // Two samples: the first covers the time since boot, the second is read.
  const std::string two = Testdata("report-2026-05-26-top-l1.txt") +
                          "Processes: 626 total, 3 running, 623 sleeping, 2840 threads \n"
                          "CPU usage: 10.52% user, 5.26% sys, 84.21% idle \n";
  std::optional<CPUPct> second = parseTopCPU(two);
  ASSERT_TRUE(second.has_value());
  EXPECT_DOUBLE_EQ(second->user, 10.52);
  EXPECT_DOUBLE_EQ(second->system, 5.26);
  EXPECT_DOUBLE_EQ(second->idle, 84.21);

  // Without a CPU usage line there is no reading.
  EXPECT_FALSE(parseTopCPU("").has_value());
  EXPECT_FALSE(parseTopCPU("Load Avg: 2.60, 3.11, 3.21\n").has_value());
}

TEST(LoadTest, ThreeNumbersWithOrWithoutBraces) {
  struct Case {
    std::string name, text;
    std::optional<std::array<double, 3>> want;
  };
  // Braces and a line end are optional; fewer than three numbers gives nullopt, while three fields
  // that are no numbers are each read as 0.
  const Case cases[] = {
      {"recorded", Testdata("facter-vm.loadavg.txt"), std::array<double, 3>{0.00, 0.03, 0.03}},
      {"braces and a line end", "{ 1.52 2.10 3.75 }\n", std::array<double, 3>{1.52, 2.10, 3.75}},
      {"no braces", "0.5 0.25 0.125", std::array<double, 3>{0.5, 0.25, 0.125}},
      {"two numbers", "{ 1.52 2.10 }", std::nullopt},
      {"empty", "", std::nullopt},
      {"words read as 0", "{ a b c }", std::array<double, 3>{0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseLoadavg(c.text), c.want);
  }
}

TEST(VMStatTest, PageSizeAndCounters) {
  // 16 KiB pages on Apple silicon: free 6472, inactive 710941, speculative
  // 18210, purgeable 19224.
  const uint64_t memsize = 34359738368;
  MemInfo m = parseVMStat(Testdata("ansible-14.4.1-m1pro-vm_stat.txt"), memsize);
  EXPECT_TRUE(m.ok);
  EXPECT_EQ(m.total, memsize);
  // free is the free pages; available adds the inactive, speculative and purgeable pages; cached
  // is inactive plus purgeable; each is multiplied by the 16384-byte page size given in the
  // header.
  EXPECT_EQ(m.free, 16384ull * 6472);
  EXPECT_EQ(m.available, 16384ull * (6472 + 710941 + 18210 + 19224));
  EXPECT_EQ(m.cached, 16384ull * (710941 + 19224));
  // vm_stat says nothing about swap, so swap stays 0.
  EXPECT_EQ(m.swap_total, 0u);

  // 4 KiB pages, stated in the header.
  MemInfo old = parseVMStat(Testdata("gopsutil-2015-vm_stat.txt"), memsize);
  MemInfo facter = parseVMStat(Testdata("facter-10.15-vm_stat.txt"), memsize);
  EXPECT_GT(old.free, 0u);
  EXPECT_EQ(old.free % 4096, 0u);
  EXPECT_GT(facter.cached, 0u);

  // Without the header the page is 4096 bytes; a trailing full stop is part
  // of the number's line, not of the number; a later line wins.
  MemInfo bare = parseVMStat("Pages free: 10.\nPages inactive: 5\nPages free: 20.\nFile-backed pages: 99.\n", 1 << 30);
  EXPECT_EQ(bare.free, 20u * 4096);
  EXPECT_EQ(bare.available, 25u * 4096);
  EXPECT_EQ(bare.cached, 5u * 4096);

  // More reclaimable pages than memory: available is capped at the total.
  MemInfo capped = parseVMStat("Mach Virtual Memory Statistics: (page size of 4096 bytes)\nPages free: 1000.\n", 4096);
  // 1000 pages of 4096 bytes exceed the 4096-byte total, so available stops at the total.
  EXPECT_EQ(capped.available, 4096u);

  // Nothing printed: zero counts, and without a memory size no valid reading.
  MemInfo none = parseVMStat("", 8589934592);
  // Validity depends on the memory size, not on the text.
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.free, 0u);
  EXPECT_EQ(none.available, 0u);
  // A size of 0 makes the reading invalid even with a full text.
  EXPECT_FALSE(parseVMStat(Testdata("facter-10.15-vm_stat.txt"), 0).ok);
}

TEST(SwapTest, MegabytesAndGigabytes) {
  struct Case {
    std::string name, text;
    uint64_t total, free;
  };
  // M is 2^20 bytes and G is 2^30, so 2.50G is 2.5 × 1073741824 = 2684354560; units may differ
  // within one line.
  const Case cases[] = {
      {"recorded", Testdata("facter-vm.swapusage.txt"), 3072ull << 20, 1729363968},
      {"M", "total = 2048.00M  used = 1024.00M  free = 1024.00M  (encrypted)", 2147483648, 1073741824},
      {"G", "total = 2.50G  used = 0.50G  free = 2.00G  (encrypted)", 2684354560, 2147483648},
      {"mixed units", "total = 1.00G  used = 512.00M  free = 512.00M", 1073741824, 536870912},
      {"no swap", "total = 0.00M  used = 0.00M  free = 0.00M  (encrypted)", 0, 0},
      {"nothing", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseSwapusage(c.text), std::make_pair(c.total, c.free));
  }
}

TEST(IoregTest, DriversWithStatisticsAndTheirMedia) {
  std::vector<DiskCounters> disks = parseIoregDisks(Testdata("ioreg-IOBlockStorageDriver.txt"));
  ASSERT_EQ(disks.size(), 3u);
  EXPECT_EQ(disks[0].name, "APPLE SSD AP0512Q");
  EXPECT_EQ(disks[0].reads, 727131u);
  EXPECT_EQ(disks[0].writes, 1093227u);
  EXPECT_EQ(disks[0].read_bytes, 21870362624u);
  EXPECT_EQ(disks[0].write_bytes, 21129678848u);
  EXPECT_EQ(disks[0].read_time_ms, 353420u);  // nanoseconds, remainder dropped
  EXPECT_EQ(disks[0].write_time_ms, 128491u);
  // The idle card reader is no disk, and its media line names nothing.
  EXPECT_EQ(disks[1].name, "Samsung Portable SSD T7");
  EXPECT_EQ(disks[1].write_time_ms, 0u);
  // The last driver has no media line: named after the disks before it.
  EXPECT_EQ(disks[2].name, "disk2");
  EXPECT_EQ(disks[2].reads, 1u);

  // Two statistics lines without a media line between them: only the second
  // disk is kept; a later pair of the same name wins; a missing pair is 0.
  std::vector<DiskCounters> two = parseIoregDisks(
      R"io(  |   "Statistics" = {"Operations (Read)"=5,"Operations (Write)"=6}
  |   "Statistics" = {"Operations (Read)"=7,"Operations (Read)"=8,"Bytes (Read)"=9}
  +-o Disk B Media  <class IOMedia, id 0x1>
)io");
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].name, "Disk B");
  EXPECT_EQ(two[0].reads, 8u);
  EXPECT_EQ(two[0].writes, 0u);
  EXPECT_EQ(two[0].read_bytes, 9u);

  // Empty text gives no disks.
  EXPECT_TRUE(parseIoregDisks("").empty());
}

TEST(NetstatTest, FirstLinkLineOfEachInterfaceThatIsUp) {
  std::vector<NICCounters> en0 = parseNetstatIbnd(Testdata("gopsutil-ibdnW-en0.txt"));
  ASSERT_EQ(en0.size(), 1u);  // lo0 and the down gif0*, stf0* are skipped
  EXPECT_EQ(en0[0].name, "en0");
  EXPECT_EQ(en0[0].mac, "A8-66-7F-DD-EE-FF");
  EXPECT_EQ(en0[0].in_packets, 5708989u);
  EXPECT_EQ(en0[0].in_errors, 0u);
  EXPECT_EQ(en0[0].in_bytes, 7295722068u);
  EXPECT_EQ(en0[0].out_packets, 3494252u);
  EXPECT_EQ(en0[0].out_errors, 0u);
  EXPECT_EQ(en0[0].out_bytes, 379533492u);
  EXPECT_EQ(en0[0].out_dropped, 230u);

  // Listed on five link lines: the first counts; no hardware address.
  std::vector<NICCounters> utun = parseNetstatIbnd(Testdata("gopsutil-ibdnW-utun-repeated.txt"));
  ASSERT_EQ(utun.size(), 1u);
  EXPECT_EQ(utun[0].name, "utun8");
  EXPECT_EQ(utun[0].mac, "");
  EXPECT_EQ(utun[0].in_packets, 286u);
  EXPECT_EQ(utun[0].in_bytes, 27175u);
  EXPECT_EQ(utun[0].out_bytes, 0u);

  const std::string lines =
      // No bytes either way: left out.
      "en1   1500  <Link#5>    a0:99:9b:00:00:01        0     0          0        0     0          0     0   0\n"
      // Too few counters after the link field: nothing, but the name is taken.
      "en2   1500  x  y  <Link#6>  a0:99:9b:00:00:02  1 0 100 1 0\n"
      "en2   1500  <Link#6>    a0:99:9b:00:00:02        1     0        100        1     0        200     0   0\n"
      // No address after the link field; no Drop column.
      "bridge0 1500 <Link#7>  10 1 1000 20 2 2000 0\n"
      // Lower-case hex is raised; no zero padding is added.
      "en3   1500  <Link#8>    a:b:c:d:e:f   3     0        300        4     0        400     0   7\n"
      "en3   1500  fe80::1%en3 fe80:8::1     3     -        300        4     -        400     -   -\n";
  std::vector<NICCounters> nics = parseNetstatIbnd(lines);
  // Only bridge0 and en3 remain: en1 has no traffic, en2's short first line takes its name so its
  // full second line is not read, and the fe80 line of en3 is no link line.
  ASSERT_EQ(nics.size(), 2u);
  EXPECT_EQ(nics[0].name, "bridge0");
  EXPECT_EQ(nics[0].mac, "");
  EXPECT_EQ(nics[0].in_packets, 10u);  // counters start after the link field
  EXPECT_EQ(nics[0].in_errors, 1u);
  EXPECT_EQ(nics[0].in_bytes, 1000u);
  EXPECT_EQ(nics[0].out_packets, 20u);
  EXPECT_EQ(nics[0].out_errors, 2u);
  EXPECT_EQ(nics[0].out_bytes, 2000u);
  EXPECT_EQ(nics[0].out_dropped, 0u);
  EXPECT_EQ(nics[1].name, "en3");
  // Colons become dashes as well as the letters being raised.
  EXPECT_EQ(nics[1].mac, "A-B-C-D-E-F");
  EXPECT_EQ(nics[1].in_bytes, 300u);
  EXPECT_EQ(nics[1].out_dropped, 7u);
}

TEST(PSTest, RecordedProcessList) {
  std::map<std::string, int64_t> states;
  std::vector<ProcInfo> procs = parsePS(Testdata("jc-10.14.6-ps-axo.txt"), &states);
  ASSERT_EQ(procs.size(), 377u);
  // The state map counts processes per state name across all lines kept.
  EXPECT_THAT(states, ElementsAre(Pair("running", 1), Pair("sleeping", 375), Pair("zombie", 1)));

  const ProcInfo& first = procs[0];
  EXPECT_EQ(first.pid, 1046);
  EXPECT_EQ(first.ppid, 1041);
  EXPECT_EQ(first.user, "kbrazil");
  EXPECT_DOUBLE_EQ(first.cpu_pct, 3.7);
  // rss is read in KiB, so it is multiplied by 1024.
  EXPECT_EQ(first.rss_bytes, 498788u * 1024);
  EXPECT_EQ(first.state, "sleeping");
  EXPECT_EQ(first.executable, "com.docker.hyperkit");
  EXPECT_EQ(first.name, "com.docker.hyperkit");

  // A command path with a blank: the executable ends at the blank.
  const ProcInfo& sublime = procs[3];
  EXPECT_EQ(sublime.pid, 633);
  EXPECT_EQ(sublime.executable, "/Applications/Sublime");
  EXPECT_EQ(sublime.name, "Sublime");
  EXPECT_EQ(sublime.cmdline, "/Applications/Sublime Text.app/Contents/MacOS/plugin_host 560 --auto-shell-env");
}

TEST(PSTest, LinesAndStates) {
  std::map<std::string, int64_t> states;
  // The header, whose pid is no number, and the six-field line without a command are skipped,
  // leaving pids 13 to 17.
  std::vector<ProcInfo> procs = parsePS(
      "  PID  PPID USER %CPU RSS STAT COMMAND\n"                 // header: pid is no number
      "   12     1 root  0.0  100 Ss\n"                         // six fields
      "   13    -1 root 150.5 200 Xs /usr/bin/odd   a    b  \n"  // unknown letter, runs of blanks
      "   14     x root  abc  zz  Z  /bin/zombie\n"             // fields that are no numbers
      "   15     1 root  0.0  300 U  /sbin/wait\n"
      "   16     1 root  0.0  300 I  /sbin/idle\n"
      "   17     1 root  0.0  300 T  /sbin/stopped\n",
      &states);
  ASSERT_EQ(procs.size(), 5u);
  EXPECT_EQ(procs[0].pid, 13);
  EXPECT_EQ(procs[0].ppid, -1);
  EXPECT_DOUBLE_EQ(procs[0].cpu_pct, 150.5);
  EXPECT_EQ(procs[0].state, "unknown");
  // Runs of blanks inside the command collapse to one and trailing blanks go; the name is the last
  // path part of the executable.
  EXPECT_EQ(procs[0].cmdline, "/usr/bin/odd a b");
  EXPECT_EQ(procs[0].name, "odd");
  // Fields that are no numbers read as 0, and the line is still kept.
  EXPECT_EQ(procs[1].ppid, 0);
  EXPECT_EQ(procs[1].cpu_pct, 0);
  EXPECT_EQ(procs[1].rss_bytes, 0u);
  EXPECT_EQ(procs[1].state, "zombie");
  EXPECT_THAT(states, ElementsAre(Pair("disk_sleep", 1), Pair("idle", 1), Pair("stopped", 1), Pair("unknown", 1),
                                  Pair("zombie", 1)));

  struct Case {
    std::string column, name;
  };
  // Only the first letter counts, and case matters: "Ss+" is sleeping while "s" is unknown.
  for (const Case& c : std::vector<Case>{{"S", "sleeping"}, {"Ss+", "sleeping"}, {"R+", "running"}, {"Z", "zombie"},
                                         {"U", "disk_sleep"}, {"I", "idle"}, {"T", "stopped"}, {"s", "unknown"},
                                         {"?", "unknown"}, {"", "unknown"}}) {
    SCOPED_TRACE(c.column);
    EXPECT_EQ(darwinStateName(c.column), c.name);
  }
}

TEST(SocketsTest, TCPStatesAndUDPLines) {
  SocketSummary jc;
  parseNetstatStates(Testdata("jc-10.14.6-netstat.txt"), &jc);
  EXPECT_EQ(jc.tcp_total, 53);
  EXPECT_EQ(jc.established, 47);
  EXPECT_EQ(jc.close_wait, 5);
  EXPECT_EQ(jc.time_wait, 1);
  EXPECT_EQ(jc.listening, 0);
  EXPECT_EQ(countNetstatUDP(Testdata("jc-10.14.6-netstat.txt")), 104);

  SocketSummary verbose;
  parseNetstatStates(Testdata("nodenetstat26-v-n-p-tcp-mojave.txt"), &verbose);
  EXPECT_EQ(verbose.tcp_total, 7);
  EXPECT_EQ(verbose.established, 5);
  EXPECT_EQ(verbose.close_wait, 2);

  SocketSummary s;
  parseNetstatStates(
      "tcp46      0      0  *.22                   *.*                    LISTEN     \n"
      "tcp4       0      0  127.0.0.1.631          *.*                    listen\n"  // states are exact
      "tcp6       0      0  ::1.631                *.*\n"                           // five fields
      "udp4       0      0  *.137                  *.*\n",
      &s);
  // Both tcp lines with a state count toward the total, but only the exact "LISTEN" counts as
  // listening; the five-field tcp6 line and the udp line count for nothing.
  EXPECT_EQ(s.tcp_total, 2);
  EXPECT_EQ(s.listening, 1);
  // Only lines that begin with "udp" count, so the indented udp6 line and the header are skipped,
  // leaving 2.
  EXPECT_EQ(countNetstatUDP("udp4 0 0 *.137 *.*\n udp6 indented\nProto\nudp46 0 0 *.5353 *.*"), 2);
}

TEST(NumbersTest, AtouAndAtof) {
  // atou gives 0 for a sign, trailing text or anything above 2^64 − 1; atof accepts a sign and
  // surrounding blanks but gives 0 for a malformed number or NaN.
  EXPECT_EQ(atou(" 42\n"), 42u);
  EXPECT_EQ(atou("-1"), 0u);
  EXPECT_EQ(atou("4x"), 0u);
  EXPECT_EQ(atou("18446744073709551615"), 18446744073709551615u);
  EXPECT_EQ(atou("18446744073709551616"), 0u);
  EXPECT_DOUBLE_EQ(atof("+0.012"), 0.012);
  EXPECT_DOUBLE_EQ(atof(" -3.5 "), -3.5);
  EXPECT_EQ(atof("1.2.3"), 0);
  EXPECT_EQ(atof("NaN"), 0);
}

// The tools in the order they run, with their exact arguments.
const std::vector<std::vector<std::string>> kTools = {
    {"sysctl", "-n", "hw.ncpu"},
    {"top", "-l", "2", "-n", "0", "-s", "1"},
    {"sysctl", "-n", "vm.loadavg"},
    {"sysctl", "-n", "hw.memsize"},
    {"vm_stat"},
    {"sysctl", "-n", "vm.swapusage"},
    {"ioreg", "-c", "IOBlockStorageDriver", "-r", "-w", "0"},
    {"netstat", "-ibnd"},
    {"ps", "-axo", "pid=,ppid=,user=,%cpu=,rss=,state=,args="},
    {"netstat", "-anp", "tcp"},
    {"netstat", "-anp", "udp"},
};

TEST(CollectTest, EveryToolInOrderWithATimeLimit) {
  StubRunner runner;
  runner.StubOutput(kTools[0], "8\n");
  runner.StubOutput(kTools[1], Testdata("report-2026-05-26-top-l1.txt"));
  runner.StubOutput(kTools[2], Testdata("facter-vm.loadavg.txt"));
  runner.StubOutput(kTools[3], Testdata("ohai-hw.memsize.txt"));
  runner.StubOutput(kTools[4], Testdata("facter-10.15-vm_stat.txt"));
  runner.StubOutput(kTools[5], Testdata("facter-vm.swapusage.txt"));
  runner.StubOutput(kTools[6], Testdata("ioreg-IOBlockStorageDriver.txt"));
  runner.StubOutput(kTools[7], Testdata("gopsutil-ibdnW-en0.txt"));
  runner.StubOutput(kTools[8], Testdata("jc-10.14.6-ps-axo.txt"));
  runner.StubOutput(kTools[9], Testdata("jc-10.14.6-netstat.txt"));
  // A tool that prints and then fails contributes nothing.
  runner.StubExit(kTools[10], 1, Testdata("jc-10.14.6-netstat.txt"));
  int listed = 0;
  std::stop_source stop;
  // The mount lister counts its calls; exactly one is expected.
  SnapshotSources sources{&runner, [&] {
                            ++listed;
                            // 4096-byte blocks × 100 blocks give the total of 409600 checked
                            // below.
                            MountEntry root{"/", "/dev/disk1s1", "apfs", kMountLocal, 4096, 100, 40, 30, 0, 0};
                            return std::vector<MountEntry>{root};
                          },
                          std::chrono::milliseconds(1500)};

  Snapshot s = collectSnapshot(sources, stop.get_token());
  // Argvs records each call's argument vector, so this checks both the order and the exact
  // arguments.
  EXPECT_EQ(runner.Argvs(), kTools);
  for (const testkit::StubCall& call : runner.Calls()) {
    ASSERT_TRUE(call.options.timeout.has_value());
    EXPECT_EQ(*call.options.timeout, std::chrono::milliseconds(1500));
    // Every call gets the sources' 1500 ms limit and the caller's stop token.
    EXPECT_TRUE(call.options.stop == stop.get_token());
  }
  EXPECT_EQ(listed, 1);
  EXPECT_EQ(s.cores, 8);
  ASSERT_TRUE(s.cpu_pct.has_value());
  EXPECT_DOUBLE_EQ(s.cpu_pct->idle, 58.57);
  ASSERT_TRUE(s.load.has_value());
  EXPECT_TRUE(s.mem.ok);
  EXPECT_EQ(s.mem.total, 17179869184u);
  EXPECT_EQ(s.mem.swap_total, 3072ull << 20);
  ASSERT_EQ(s.filesystems.size(), 1u);
  EXPECT_EQ(s.filesystems[0].total, 409600u);
  EXPECT_EQ(s.disks.size(), 3u);
  EXPECT_EQ(s.nics.size(), 1u);
  EXPECT_EQ(s.procs.size(), 377u);
  EXPECT_EQ(s.sockets.tcp_total, 53);
  // The udp tool exited 1, so its printed lines are discarded and udp_total stays 0.
  EXPECT_EQ(s.sockets.udp_total, 0);
}

TEST(CollectTest, NothingAnswersNothingFails) {
  StubRunner runner;  // every tool missing
  SnapshotSources sources{&runner, [] { return std::vector<MountEntry>{}; }};
  Snapshot s = collectSnapshot(sources);
  EXPECT_EQ(s.cores, 0);
  EXPECT_FALSE(s.cpu_pct.has_value());
  EXPECT_FALSE(s.load.has_value());
  // Without hw.memsize the total is 0, so the memory reading is not valid.
  EXPECT_FALSE(s.mem.ok);
  EXPECT_EQ(s.mem.available, 0u);
  EXPECT_TRUE(s.filesystems.empty());
  EXPECT_TRUE(s.disks.empty());
  EXPECT_TRUE(s.nics.empty());
  EXPECT_TRUE(s.procs.empty());
  EXPECT_TRUE(s.proc_states.empty());
  EXPECT_EQ(s.sockets.tcp_total, 0);

  // A tool past its time limit counts as having printed nothing.
  runner.Stub(kTools[1], StubAnswer::TimedOut("CPU usage: 1.0% user, 1.0% sys, 98.0% idle\n"));
  EXPECT_FALSE(collectSnapshot(sources).cpu_pct.has_value());
}

// The real runner, for programs in one directory: the tools are run from
// there by their full path, with every bound of a real run.
class DirRunner final : public sys::CommandRunner {
 public:
  explicit DirRunner(std::string dir) : dir_(std::move(dir)) {}
  sys::CommandResult Run(const std::vector<std::string>& argv, const sys::CommandOptions& options) override {
    // argv must not be empty: its first element is replaced by the path inside dir_.
    std::vector<std::string> in_dir = argv;
    in_dir[0] = dir_ + "/" + argv[0];
    return sys::RealRunner().Run(in_dir, options);
  }

 private:
  std::string dir_;
};

TEST(CollectTest, AToolThatHangsOrNeverStopsPrintingCostsOnlyItsOwnPart) {
  testkit::TempDir dir;
  // sysctl answers only the core count and the memory size and exits 1 for anything else; vm_stat
  // and ioreg are absent from the directory and fail to start.
  dir.WriteFile("sysctl",
                "#!/bin/sh\ncase \"$*\" in\n  \"-n hw.ncpu\") echo 8 ;;\n  \"-n hw.memsize\") echo 17179869184 ;;\n"
                "  *) exit 1 ;;\nesac\n",
                0755);
  dir.WriteFile("top", "#!/bin/sh\nexec sleep 60\n", 0755);
  dir.WriteFile("ps", "#!/bin/sh\nexec yes 'one more line without end'\n", 0755);
  dir.WriteFile("netstat", "#!/bin/sh\n[ \"$*\" = \"-anp tcp\" ] || exit 1\necho 'tcp4 0 0 *.22 *.* LISTEN'\n", 0755);
  DirRunner runner(dir.path());
  // A 500 ms limit stops the hanging top long before its 60 seconds.
  SnapshotSources sources{&runner, [] { return std::vector<MountEntry>{}; }, std::chrono::milliseconds(500)};

  Snapshot s = collectSnapshot(sources);
  EXPECT_EQ(s.cores, 8);
  EXPECT_FALSE(s.cpu_pct.has_value());  // killed at its limit
  EXPECT_TRUE(s.procs.empty());         // killed at the output cap (or its limit)
  EXPECT_TRUE(s.proc_states.empty());
  // The reading is valid because hw.memsize answered, even though vm_stat could not run.
  EXPECT_TRUE(s.mem.ok);
  // netstat answers only "-anp tcp", with one listening socket.
  EXPECT_EQ(s.sockets.tcp_total, 1);
  EXPECT_EQ(s.sockets.listening, 1);

  // Once the run is stopped, no tool is started at all.
  std::stop_source stop;
  stop.request_stop();
  Snapshot stopped = collectSnapshot(sources, stop.get_token());
  // The core count and the TCP total, both answered above, are zero here, so neither sysctl nor
  // netstat ran.
  EXPECT_EQ(stopped.cores, 0);
  EXPECT_EQ(stopped.sockets.tcp_total, 0);
}

}  // namespace
}  // namespace qovi::sysmetrics

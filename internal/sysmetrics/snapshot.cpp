/*
 * Runs the system tools one after another and fills a Snapshot from their parsed output. run gives
 * each call the sources' time limit and stop token and turns any failure into empty text, which
 * each parser reads as nothing.
 */
#include "internal/sysmetrics/snapshot.h"

namespace qovi::sysmetrics {

std::string run(const SnapshotSources& sources, const std::vector<std::string>& argv, std::stop_token stop) {
  return sources.runner->Output(argv, {.timeout = sources.timeout, .stop = std::move(stop)}).value_or("");
}

Snapshot collectSnapshot(const SnapshotSources& sources, std::stop_token stop) {
  auto run = [&](const std::vector<std::string>& argv) { return sysmetrics::run(sources, argv, stop); };
  Snapshot s;
  s.cores = static_cast<int64_t>(atou(run({"sysctl", "-n", "hw.ncpu"})));
  // Two samples a second apart, no process rows: the second sample is the
  // CPU use of that second.
  s.cpu_pct = parseTopCPU(run({"top", "-l", "2", "-n", "0", "-s", "1"}));
  s.load = parseLoadavg(run({"sysctl", "-n", "vm.loadavg"}));
  // Read before vm_stat because parseVMStat needs the physical size as its total.
  const uint64_t memsize = atou(run({"sysctl", "-n", "hw.memsize"}));
  s.mem = parseVMStat(run({"vm_stat"}), memsize);
  // parseVMStat leaves swap at zero, so this must come after it or the swap pair would be
  // overwritten.
  std::tie(s.mem.swap_total, s.mem.swap_free) = parseSwapusage(run({"sysctl", "-n", "vm.swapusage"}));
  // The mount lister is optional; without one, filesystems stays empty.
  if (sources.mounts) s.filesystems = darwinFilesystems(sources.mounts());
  s.disks = parseIoregDisks(run({"ioreg", "-c", "IOBlockStorageDriver", "-r", "-w", "0"}));
  s.nics = parseNetstatIbnd(run({"netstat", "-ibnd"}));
  s.procs = parsePS(run({"ps", "-axo", "pid=,ppid=,user=,%cpu=,rss=,state=,args="}), &s.proc_states);
  parseNetstatStates(run({"netstat", "-anp", "tcp"}), &s.sockets);
  s.sockets.udp_total = countNetstatUDP(run({"netstat", "-anp", "udp"}));
  return s;
}

}  // namespace qovi::sysmetrics

#include "internal/sysmetrics/snapshot.h"

namespace qovi::sysmetrics {

std::string run(const SnapshotSources& sources, const std::vector<std::string>& argv) {
  sys::CommandOptions options;
  options.timeout = sources.timeout;
  return sources.runner->Output(argv, options).value_or("");
}

Snapshot collectSnapshot(const SnapshotSources& sources) {
  Snapshot s;
  s.cores = static_cast<int64_t>(atou(run(sources, {"sysctl", "-n", "hw.ncpu"})));
  // Two samples a second apart, no process rows: the second sample is the
  // CPU use of that second.
  s.cpu_pct = parseTopCPU(run(sources, {"top", "-l", "2", "-n", "0", "-s", "1"}));
  s.load = parseLoadavg(run(sources, {"sysctl", "-n", "vm.loadavg"}));
  const uint64_t memsize = atou(run(sources, {"sysctl", "-n", "hw.memsize"}));
  s.mem = parseVMStat(run(sources, {"vm_stat"}), memsize);
  std::tie(s.mem.swap_total, s.mem.swap_free) = parseSwapusage(run(sources, {"sysctl", "-n", "vm.swapusage"}));
  if (sources.mounts) s.filesystems = darwinFilesystems(sources.mounts());
  s.disks = parseIoregDisks(run(sources, {"ioreg", "-c", "IOBlockStorageDriver", "-r", "-w", "0"}));
  s.nics = parseNetstatIbnd(run(sources, {"netstat", "-ibnd"}));
  s.procs = parsePS(run(sources, {"ps", "-axo", "pid=,ppid=,user=,%cpu=,rss=,state=,args="}), &s.proc_states);
  parseNetstatStates(run(sources, {"netstat", "-anp", "tcp"}), &s.sockets);
  s.sockets.udp_total = countNetstatUDP(run(sources, {"netstat", "-anp", "udp"}));
  return s;
}

}  // namespace qovi::sysmetrics

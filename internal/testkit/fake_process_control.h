// A ProcessControl of made-up processes, for tests of the legacy clean-up:
// each process has its user IDs and a behaviour after SIGTERM; every signal
// sent (probes included) is recorded. Thread-safe.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/result.h"
#include "internal/sys/process_control.h"

namespace qovi::testkit {

class FakeProcessControl final : public sys::ProcessControl {
 public:
  struct Process {
    sys::ProcessUids uids;
    // Probes that still find the process after SIGTERM; -1: it ignores
    // SIGTERM and only SIGKILL ends it.
    int probes_after_term = 0;
    // Signals from us are refused with EPERM.
    bool permitted = true;
    bool terminated = false;  // set by SIGTERM
    // Whose the pid is once SIGTERM was sent (a pid reused by another
    // process); unset: the same.
    std::optional<sys::ProcessUids> uids_after_term;
  };

  void Add(pid_t pid, uid_t uid, int probes_after_term = 0) {
    Add(pid, Process{sys::ProcessUids{uid, uid}, probes_after_term});
  }
  void Add(pid_t pid, Process process) {
    std::lock_guard<std::mutex> lock(mu_);
    processes_[pid] = process;
  }
  bool Exists(pid_t pid) const {
    std::lock_guard<std::mutex> lock(mu_);
    return processes_.count(pid) != 0;
  }
  // Every (pid, signal) in order.
  std::vector<std::pair<pid_t, int>> Sent() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }
  // The signals other than probes.
  std::vector<std::pair<pid_t, int>> SentSignals() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::pair<pid_t, int>> out;
    for (const auto& s : sent_) {
      if (s.second != 0) out.push_back(s);
    }
    return out;
  }
  // Uids queries, in order.
  std::vector<pid_t> Asked() const {
    std::lock_guard<std::mutex> lock(mu_);
    return asked_;
  }

  Status Signal(pid_t pid, int signo) override {
    std::lock_guard<std::mutex> lock(mu_);
    sent_.emplace_back(pid, signo);
    auto it = processes_.find(pid);
    if (it == processes_.end()) return Error::FromErrno("kill " + std::to_string(pid), ESRCH);
    Process& p = it->second;
    if (!p.permitted) return Error::FromErrno("kill " + std::to_string(pid), EPERM);
    if (signo == SIGKILL) {
      processes_.erase(it);
    } else if (signo == SIGTERM) {
      p.terminated = true;
    } else if (signo == 0 && p.terminated) {
      if (p.probes_after_term == 0) {
        processes_.erase(it);
        return Error::FromErrno("kill " + std::to_string(pid), ESRCH);
      }
      if (p.probes_after_term > 0) --p.probes_after_term;
    }
    return OkStatus();
  }

  std::optional<sys::ProcessUids> Uids(pid_t pid) override {
    std::lock_guard<std::mutex> lock(mu_);
    asked_.push_back(pid);
    auto it = processes_.find(pid);
    if (it == processes_.end()) return std::nullopt;
    const Process& p = it->second;
    if (p.terminated && p.uids_after_term) return p.uids_after_term;
    return p.uids;
  }

 private:
  mutable std::mutex mu_;
  std::map<pid_t, Process> processes_;       // guarded by mu_
  std::vector<std::pair<pid_t, int>> sent_;  // guarded by mu_
  std::vector<pid_t> asked_;                 // guarded by mu_
};

}  // namespace qovi::testkit

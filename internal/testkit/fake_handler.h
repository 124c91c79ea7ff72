// An ipc::Handler for tests of the control socket and of its callers: it
// answers from what the test sets and records every call by name, in order:
// "About", "Status", "Disconnect", "ImportLegacy", "SetPaused true" /
// "SetPaused false", and "Register <org_id> <pin>" followed by
// "Register done" once the registration returns. A registration can be held
// until the test lets it go. Thread-safe.
//
// Header only, like the interface it implements: a test that includes it
// links qovi::ipc already.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/ipc/handler.h"
#include "internal/ipc/messages.h"
#include "internal/testkit/wait.h"

namespace qovi::testkit {

class FakeHandler final : public ipc::Handler {
 public:
  ipc::AboutResponse About() override {
    std::lock_guard lock(mu_);
    calls_.push_back("About");
    return about_;
  }
  // A disconnect that succeeds leaves the agent unregistered.
  qovi::Status Disconnect() override {
    std::lock_guard lock(mu_);
    calls_.push_back("Disconnect");
    NoteStateChangeLocked();
    if (result_.ok()) status_.registered = false;
    return result_;
  }
  qovi::Status ImportLegacy(const ipc::LegacyConfig& legacy, std::stop_token) override {
    std::lock_guard lock(mu_);
    calls_.push_back("ImportLegacy");
    imported_ = legacy;
    NoteStateChangeLocked();
    return result_;
  }
  Result<ipc::RegisterResult> Register(const std::string& org_id, const std::string& pin,
                                       const ipc::ProgressFunc& progress, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    calls_.push_back("Register " + org_id + " " + pin);
    NoteStateChangeLocked();
    registering_ = true;
    cv_.notify_all();
    if (hold_register_) {
      cv_.wait(lock, stop, [&] { return !hold_register_; });
    }
    std::vector<ipc::RegisterProgress> steps = progress_;
    lock.unlock();
    for (const auto& p : steps) {
      if (progress) progress(p);
    }
    lock.lock();
    registering_ = false;
    calls_.push_back("Register done");
    cv_.notify_all();
    if (!result_.ok()) return result_.error();
    return register_result_;
  }
  qovi::Status SetPaused(bool paused) override {
    std::lock_guard lock(mu_);
    calls_.push_back(paused ? "SetPaused true" : "SetPaused false");
    NoteStateChangeLocked();
    return result_;
  }
  ipc::StatusResponse Status() override {
    std::lock_guard lock(mu_);
    calls_.push_back("Status");
    return status_;
  }

  void set_about(ipc::AboutResponse a) {
    std::lock_guard lock(mu_);
    about_ = std::move(a);
  }
  void set_status(ipc::StatusResponse s) {
    std::lock_guard lock(mu_);
    status_ = std::move(s);
  }
  // What Disconnect, ImportLegacy, Register and SetPaused answer (ok at
  // first).
  void set_result(qovi::Status s) {
    std::lock_guard lock(mu_);
    result_ = std::move(s);
  }
  // What Register answers while the result above is ok, after sending these
  // progress records.
  void set_register(Result<ipc::RegisterResult> r, std::vector<ipc::RegisterProgress> progress) {
    std::lock_guard lock(mu_);
    register_result_ = std::move(r);
    progress_ = std::move(progress);
  }
  void set_register(ipc::RegisterResult r, std::vector<ipc::RegisterProgress> progress) {
    set_register(Result<ipc::RegisterResult>(std::move(r)), std::move(progress));
  }
  // Holds the next registrations before their progress until
  // ReleaseRegister (or the server's stop).
  void HoldRegister() {
    std::lock_guard lock(mu_);
    hold_register_ = true;
  }
  void ReleaseRegister() {
    std::lock_guard lock(mu_);
    hold_register_ = false;
    cv_.notify_all();
  }
  // Waits until a registration has started / the last call recorded is a
  // registration's end; false when patience runs out first.
  bool WaitRegistering() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return registering_; });
  }
  bool WaitRegisterDone() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return !calls_.empty() && calls_.back() == "Register done"; });
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The calls that change the agent's state, each once: every call but
  // "About", "Status" and "Register done".
  std::vector<std::string> changes() {
    std::lock_guard lock(mu_);
    std::vector<std::string> r;
    for (const auto& c : calls_) {
      if (c != "About" && c != "Status" && c != "Register done") r.push_back(c);
    }
    return r;
  }
  // The record of the last ImportLegacy call, if any.
  std::optional<ipc::LegacyConfig> imported() {
    std::lock_guard lock(mu_);
    return imported_;
  }
  // True when a state-changing call started while a registration ran.
  bool overlapped() {
    std::lock_guard lock(mu_);
    return overlapped_;
  }

 private:
  void NoteStateChangeLocked() {
    if (registering_) overlapped_ = true;
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  ipc::AboutResponse about_;                                             // guarded by mu_
  ipc::StatusResponse status_;                                           // guarded by mu_
  qovi::Status result_;                                                  // guarded by mu_
  Result<ipc::RegisterResult> register_result_ = ipc::RegisterResult{};  // guarded by mu_
  std::vector<ipc::RegisterProgress> progress_;                          // guarded by mu_
  std::optional<ipc::LegacyConfig> imported_;                           // guarded by mu_
  std::vector<std::string> calls_;                                       // guarded by mu_
  bool hold_register_ = false;                                           // guarded by mu_
  bool registering_ = false;                                             // guarded by mu_
  bool overlapped_ = false;                                              // guarded by mu_
};

}  // namespace qovi::testkit

// Fakes for the window's tests: a scripted agent behind Deps::call, a
// recording administrator prompt, a window that counts redraw requests, and
// a shaper with fixed-width glyphs. Tests only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/instant.h"
#include "internal/base/result.h"
#include "internal/gui/app.h"
#include "internal/gui/layout.h"
#include "internal/ipc/client.h"
#include "internal/ipc/messages.h"
#include "internal/testkit/wait.h"

namespace qovi::gui::testing {

using testkit::kPatience;

// A gate that fakes wait at while it is held.
class Gate {
 public:
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !held_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

// The agent as the window reaches it: answers "status" with the current
// status (or fails as a service that is down) and "register" with scripted
// progress, optionally held until released.
class FakeAgent {
 public:
  void SetUp(bool up) {
    std::lock_guard lock(mu_);
    up_ = up;
  }
  void SetStatus(ipc::StatusResponse s) {
    std::lock_guard lock(mu_);
    status_ = std::move(s);
  }
  void SetInstalled(bool installed) {
    std::lock_guard lock(mu_);
    installed_ = installed;
  }
  // What "register" does: the progress records it sends, then its outcome
  // (an error text, or none for success with the result record).
  void ScriptRegister(std::vector<ipc::RegisterProgress> progress, std::string error,
                      ipc::RegisterResult result = {}) {
    std::lock_guard lock(mu_);
    progress_ = std::move(progress);
    register_error_ = std::move(error);
    register_result_ = std::move(result);
  }
  // Holds "register" after its progress until Release.
  void HoldRegister() { gate_.Hold(); }
  void Release() { gate_.Release(); }

  ipc::CallResult Call(std::string_view method, const std::optional<std::string>& params,
                       const ipc::ProgressFunc& progress) {
    std::unique_lock lock(mu_);
    calls_.push_back(std::string(method) + (params ? " " + *params : ""));
    cv_.notify_all();
    if (!up_) return ipc::CallResult{{}, ipc::ErrServiceNotRunning()};
    if (method == "status") return ipc::CallResult{ipc::OkResponse(ipc::ToJson(status_)), OkStatus()};
    if (method == "register") {
      std::vector<ipc::RegisterProgress> steps = progress_;
      lock.unlock();
      for (const auto& p : steps) {
        if (progress) progress(p);
      }
      lock.lock();
      ++registers_running_;
      cv_.notify_all();
      lock.unlock();
      gate_.Pass();
      lock.lock();
      --registers_running_;
      cv_.notify_all();
      if (!register_error_.empty()) {
        return ipc::CallResult{ipc::FailResponse(register_error_), Error(register_error_)};
      }
      return ipc::CallResult{ipc::OkResponse(ipc::ToJson(register_result_)), OkStatus()};
    }
    return ipc::CallResult{ipc::FailResponse("unknown method"), Error("unknown method")};
  }

  service::ServiceState Query() {
    std::lock_guard lock(mu_);
    ++queries_;
    return service::ServiceState{installed_, false, "/Library/Qovi/bin/qovi"};
  }

  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int Queries() const {
    std::lock_guard lock(mu_);
    return queries_;
  }
  // Waits until a call of this method (with its parameters, if given) is
  // recorded, or a register call is being held.
  bool WaitForCall(const std::string& call) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] {
      for (const auto& c : calls_) {
        if (c == call) return true;
      }
      return false;
    });
  }
  // Waits until n calls have been recorded.
  bool WaitForCalls(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return calls_.size() >= n; });
  }
  bool WaitForHeldRegister() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return registers_running_ > 0; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Gate gate_;
  bool up_ = true;
  bool installed_ = false;
  int registers_running_ = 0;
  int queries_ = 0;
  ipc::StatusResponse status_;
  std::vector<ipc::RegisterProgress> progress_;
  std::string register_error_;
  ipc::RegisterResult register_result_;
  std::vector<std::string> calls_;
};

// The administrator prompt: records each run and answers from a script,
// optionally held until released.
class FakePrompt {
 public:
  struct Run {
    std::string program;
    std::vector<std::string> words;
  };
  void Fail(std::string text) {
    std::lock_guard lock(mu_);
    fail_ = std::move(text);
  }
  void Hold() { gate_.Hold(); }
  void Release() { gate_.Release(); }
  Result<std::string> Elevate(const std::string& program, const std::vector<std::string>& words) {
    {
      std::lock_guard lock(mu_);
      runs_.push_back(Run{program, words});
    }
    cv_.notify_all();
    gate_.Pass();
    std::lock_guard lock(mu_);
    if (!fail_.empty()) return Error(fail_);
    return std::string("ok");
  }
  std::vector<Run> Runs() const {
    std::lock_guard lock(mu_);
    return runs_;
  }
  bool WaitForRuns(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return runs_.size() >= n; });
  }

 private:
  Gate gate_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string fail_;
  std::vector<Run> runs_;
};

// Deps whose agent is the fake, whose prompt succeeds at once and whose
// migration does nothing.
inline Deps FakeDeps(FakeAgent& agent, sys::Clock* clock) {
  Deps d;
  d.call = [&agent](std::string_view m, std::optional<std::string> p, const ipc::ProgressFunc& f) {
    return agent.Call(m, p, f);
  };
  d.query = [&agent] { return agent.Query(); };
  d.migrate_legacy = [] {};
  d.run_elevated = [](const std::string&, const std::vector<std::string>&) -> Result<std::string> {
    return std::string();
  };
  d.executable = "/nowhere/qovi-gui";
  d.clock = clock;
  return d;
}

class CountingWindow : public Window {
 public:
  void Invalidate() override {
    {
      std::lock_guard lock(mu_);
      ++count_;
    }
    cv_.notify_all();
  }
  int count() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  // Waits until at least n redraws have been asked for.
  bool WaitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return count_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Registered statuses with names as people have them, for the pictures of
// the screens and the tests that check how they are laid out.
inline ipc::StatusResponse ConnectedStatus(const base::Instant& now) {
  ipc::StatusResponse s;
  s.registered = true;
  s.connected = true;
  s.org_id = "acme-corp";
  s.org_name = "Acme Corporation";
  s.device_id = "5f0c2a9e-3b1d-4c8e-9a27-6d4e1b0f7c31";
  s.device_name = "Finance-MacBook-Pro";
  s.version = "2.5.0";
  s.last_sync = now.AddSeconds(-4 * 60 - 12).Local();
  s.last_delivered = now.AddSeconds(-20).Local();
  s.registered_at = now.AddSeconds(-86400 * 40).Local();
  return s;
}
// A Greek organisation with a Cyrillic device name.
inline ipc::StatusResponse GreekStatus(const base::Instant& now) {
  ipc::StatusResponse s = ConnectedStatus(now);
  s.org_id = "elliniki-pliroforiki";
  s.org_name = "\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ae \u03a0\u03bb\u03b7\u03c1\u03bf\u03c6\u03bf\u03c1\u03b9\u03ba\u03ae "
               "\u0391\u0395";
  s.device_name = "\u0411\u0443\u0445\u0433\u0430\u043b\u0442\u0435\u0440\u0438\u044f-Mac";
  s.version = "2.6.1";
  return s;
}
// A device name too long for its row, and an organisation name that wraps
// after its hyphens.
inline ipc::StatusResponse LongNamesStatus(const base::Instant& now) {
  ipc::StatusResponse s = ConnectedStatus(now);
  s.org_id = "northwind-holdings-eur";
  s.org_name = "Northwind Holdings-Europe-Treasury / Operations";
  s.device_name = "Finance-MacBook-Pro-of-Alexandra-Konstantinou";
  s.version = "2.6.1";
  return s;
}
// Everything the connected screen can show at once: a three-line
// organisation name, a two-line device name and the update button (a notice
// comes on top from a failed action).
inline ipc::StatusResponse CrowdedStatus(const base::Instant& now) {
  ipc::StatusResponse s = ConnectedStatus(now);
  s.org_id = "fondation-recherche-sante-publique";
  s.org_name = "Fondation internationale pour la recherche et l'innovation en sant\u00e9 publique";
  s.device_name = "Direction-Financi\u00e8re-MacBook-Pro-16-pouces";
  s.version = "2.5.0";
  return s;
}

// Every character is half an em wide; a line is 1.25 em high and holds
// every glyph.
class FixedShaper : public Shaper {
 public:
  float LineHeight(const Font&, float px) const override { return px * 1.25f; }
  float Width(const Font&, float px, std::string_view text) const override {
    return static_cast<float>(RuneCount(text)) * px * 0.5f;
  }
  GlyphBox Glyphs(const Font&, float px) const override { return GlyphBox{0, px * 1.25f}; }
};

}  // namespace qovi::gui::testing

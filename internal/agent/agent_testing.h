// Helpers for the agent's tests: a peer that reaches the collection run's
// private start and stop, fake collectors that record when each reader ran
// (on the fake clock), a fake ingest client, thread-safe message sinks, a
// gate to hold a pass in progress, and a fixture that runs an Agent on a
// temporary root with a manual fake clock. Tests only.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/agent/agent.h"
#include "internal/agent/collectors.h"
#include "internal/base/strings.h"
#include "internal/config/config.h"
#include "internal/events/events.h"
#include "internal/events/source.h"
#include "internal/health/check.h"
#include "internal/sys/command.h"
#include "internal/sys/fs.h"
#include "internal/sys/gzip.h"
#include "internal/sys/http/http.h"
#include "internal/telemetry/doc/doc.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/fake_host.h"
#include "internal/testkit/scripted_http.h"
#include "internal/testkit/temp_dir.h"
#include "internal/testkit/wait.h"

namespace qovi::agent {

using testkit::kPatience;
using testkit::WaitUntil;

class AgentTestPeer {
 public:
  static std::mutex& mu(Agent& a) { return a.mu_; }
  static void StartLocked(Agent& a) { a.startCollectionLocked(); }
  static void StopLocked(Agent& a, std::unique_lock<std::mutex>& lock) { a.stopCollectionLocked(lock); }
  static bool HasRunLocked(Agent& a) { return a.coll_ != nullptr; }
  static bool HasRun(Agent& a) {
    std::lock_guard<std::mutex> lock(a.mu_);
    return a.coll_ != nullptr;
  }
};

// Collects whole messages from several threads; waits for a text to appear.
class Sink {
 public:
  Writer writer() {
    return [this](std::string_view text) {
      std::lock_guard<std::mutex> lock(mu_);
      text_ += text;
      cv_.notify_all();
    };
  }
  std::string text() const {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  bool WaitFor(const std::string& needle) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return text_.find(needle) != std::string::npos; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string text_;
};

// Holds whoever calls Pass() until Open(); tells the test when someone is
// held.
class Gate {
 public:
  void Pass() {
    std::unique_lock<std::mutex> lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitEntered(int n = 1) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return entered_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

// The ingest endpoint: answers every request with one status (set_status)
// and shows what the requests carried.
class FakeIngest final : public testkit::ScriptedHttpClient {
 public:
  // The document lines of every request (decompressed), in order.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const sys::HttpRequest& request : requests()) {
      Result<std::string> body = sys::GzipDecompress(request.body, size_t{64} << 20);
      if (!body.ok()) continue;
      for (std::string_view line : base::Split(*body, "\n")) {
        if (!line.empty()) out.emplace_back(line);
      }
    }
    return out;
  }
  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    for (const sys::HttpRequest& request : requests()) out.push_back(request.url);
    return out;
  }
  // The Authorization headers sent.
  std::vector<std::string> auth() const {
    std::vector<std::string> out;
    for (const sys::HttpRequest& request : requests()) {
      for (const auto& [name, value] : request.headers) {
        if (name == "Authorization") out.push_back(value);
      }
    }
    return out;
  }
  // The delivered documents, parsed.
  std::vector<nlohmann::json> docs() const {
    std::vector<nlohmann::json> out;
    for (const std::string& l : lines()) out.push_back(nlohmann::json::parse(l));
    return out;
  }
  std::vector<nlohmann::json> docs(const std::string& dataset) const {
    std::vector<nlohmann::json> out;
    for (nlohmann::json& d : docs()) {
      if (d["event"]["dataset"] == dataset) out.push_back(std::move(d));
    }
    return out;
  }
};

// Collectors that record the monotonic instant (in whole seconds since the
// fixture's start) of every reader call and give small fixed documents.
class FakeCollectors final : public Collectors {
 public:
  FakeCollectors(testkit::FakeClock* clock, sys::MonoTime start) : clock_(clock), start_(start) {}

  // What the readers give; set before the agent runs.
  bool users_readable = true;
  int64_t collector_errors = 3;
  std::vector<health::Check> checks;
  // Make the events loop's source: false makes NewEventSource return the
  // platform composition instead, over a machine without the security-event
  // logger.
  bool fake_source = true;
  // With the fake source: compose it, as the platform does, with a log
  // source whose every poll is held until ReleaseLogs (or, so that a failing
  // test still ends, for the patience).
  bool held_logs = false;
  // Sample and poll documents carry a NaN, which cannot be encoded.
  bool poison = false;
  // Called inside a pass (on the loop's thread), e.g. to hold it or to let
  // time pass.
  std::function<void()> on_posture;
  std::function<void()> on_report;
  std::function<void(events::DeviceIDFunc&)> on_poll;
  // The outcome of each legacy report; nullopt sends nothing.
  std::function<std::optional<qovi::Status>()> report_result = [] { return std::optional<qovi::Status>(OkStatus()); };

  std::vector<int64_t> calls(const std::string& what) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = calls_.find(what);
    return it == calls_.end() ? std::vector<int64_t>{} : it->second;
  }
  int count(const std::string& what) const { return static_cast<int>(calls(what).size()); }
  // Waits until `what` has been recorded n times.
  bool WaitCount(const std::string& what, int n) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] {
      auto it = calls_.find(what);
      return it != calls_.end() && static_cast<int>(it->second.size()) >= n;
    });
  }
  // The records that the legacy reports were built from.
  std::vector<config::Config> reported() const {
    std::lock_guard<std::mutex> lock(mu_);
    return reported_;
  }
  void ReleaseLogs() {
    std::lock_guard<std::mutex> lock(mu_);
    logs_released_ = true;
    cv_.notify_all();
  }
  void set_checks(std::vector<health::Check> c) {
    std::lock_guard<std::mutex> lock(mu_);
    checks = std::move(c);
  }

  // "name" tells the refreshes apart: "gen-1" for the first reading.
  telemetry::HostFields Fields(std::stop_token) override {
    Record("fields");
    telemetry::HostFields f;
    f.emplace("hostname", telemetry::Value("test-mac"));
    f.emplace("name", telemetry::Value("gen-" + std::to_string(count("fields"))));
    f.emplace("os.name", telemetry::Value("macOS"));
    return f;
  }
  int64_t CollectorErrors() override { return collector_errors; }
  std::unique_ptr<Sampler> NewSampler() override {
    Record("sampler");
    return std::make_unique<FakeSampler>(this);
  }
  metrics::UptimeInfo Uptime(std::stop_token) override {
    return metrics::UptimeInfo{7200, base::Instant::FromUnix(1767218400)};
  }
  std::optional<telemetry::Doc> UsersDoc(const base::Instant& now, std::stop_token) override {
    if (!users_readable) return std::nullopt;
    return telemetry::New("state", "qovi.test.users", now);
  }
  PostureInfo Posture(std::stop_token) override {
    Record("posture");
    if (on_posture) on_posture();
    PostureInfo p;
    p.firewall = metrics::FirewallInfo{true, "macOS Application Firewall"};
    return p;
  }
  std::optional<metrics::EncryptionInfo> DiskEncryption(std::stop_token) override {
    return metrics::EncryptionInfo{true, "FileVault", "/"};
  }
  std::optional<telemetry::Doc> TimeSyncDoc(const base::Instant& now, std::stop_token) override {
    return telemetry::New("state", "qovi.test.timesync", now);
  }
  std::vector<metrics::DriveHealth> DrivesHealth(std::stop_token) override {
    return {{"/dev/disk0", "APPLE SSD", "ok"}, {"/dev/disk2", "", "failing"}};
  }
  std::unique_ptr<InventoryTracker> NewTracker(const std::string& state_dir) override {
    Record("tracker");
    EXPECT_EQ(state_dir.substr(state_dir.size() - 6), "/state");
    return std::make_unique<FakeTracker>(this);
  }
  std::optional<qovi::Status> SendLegacyReport(const config::Config& record, std::stop_token) override {
    Record("report_begin");
    {
      std::lock_guard<std::mutex> lock(mu_);
      reported_.push_back(record);
    }
    if (on_report) on_report();
    std::optional<qovi::Status> result = report_result();
    Record("report");
    return result;
  }
  std::unique_ptr<events::Source> NewEventSource(telemetry::Checkpoints* checkpoints,
                                                 events::DeviceIDFunc device_id,
                                                 const std::string& data_dir) override {
    Record("source");
    if (!fake_source) {
      PlatformEventEnv env;
      env.security.look_path = [](std::string_view name) -> Result<std::string> { return sys::NotFoundError(name); };
      return NewPlatformEventSource(checkpoints, std::move(device_id), data_dir, std::move(env));
    }
    if (!held_logs) return std::make_unique<FakeSource>(this, std::move(device_id));
    std::vector<std::unique_ptr<events::Source>> members;
    members.push_back(std::make_unique<FakeSource>(this, device_id));
    members.push_back(std::make_unique<HeldLogSource>(this));
    return std::make_unique<events::Multi>(std::move(members));
  }

 private:
  class FakeSampler final : public Sampler {
   public:
    explicit FakeSampler(FakeCollectors* c) : c_(c) {}
    // The telemetry loop has returned.
    ~FakeSampler() override { c_->Record("sampler_end"); }
    std::vector<telemetry::Doc> Sample(const base::Instant& now, std::stop_token) override {
      c_->Record("sample");
      std::vector<telemetry::Doc> docs;
      docs.push_back(telemetry::New("metric", "qovi.test.cpu", now));
      docs.push_back(telemetry::New("metric", "qovi.test.memory", now));
      if (c_->poison) docs.back().Set("qovi.test.bad", std::numeric_limits<double>::quiet_NaN());
      return docs;
    }

   private:
    FakeCollectors* c_;
  };
  class FakeTracker final : public InventoryTracker {
   public:
    explicit FakeTracker(FakeCollectors* c) : c_(c) {}
    std::vector<telemetry::Doc> Run(const base::Instant& now, std::stop_token) override {
      c_->Record("inventory");
      std::vector<telemetry::Doc> docs;
      docs.push_back(telemetry::New("state", "qovi.test.inventory", now));
      return docs;
    }

   private:
    FakeCollectors* c_;
  };
  class FakeSource final : public events::Source {
   public:
    FakeSource(FakeCollectors* c, events::DeviceIDFunc device_id) : c_(c), device_id_(std::move(device_id)) {}
    void Close() override { c_->Record("close"); }
    std::vector<health::Check> Health() override {
      c_->Record("health");
      std::lock_guard<std::mutex> lock(c_->mu_);
      return c_->checks;
    }
    std::vector<telemetry::Doc> Poll() override {
      c_->Record("poll");
      if (c_->on_poll) c_->on_poll(device_id_);
      std::vector<telemetry::Doc> docs;
      telemetry::Doc d = telemetry::New("event", "qovi.test.event", c_->clock_->Now());
      d.Set("qovi.test.device", device_id_());
      if (c_->poison) d.Set("qovi.test.bad", std::numeric_limits<double>::quiet_NaN());
      docs.push_back(std::move(d));
      return docs;
    }

   private:
    FakeCollectors* c_;
    events::DeviceIDFunc device_id_;
  };

  class HeldLogSource final : public events::Source {
   public:
    explicit HeldLogSource(FakeCollectors* c) : c_(c) {}
    void Close() override { c_->Record("log_close"); }
    std::vector<health::Check> Health() override {
      c_->Record("log_health");
      return {health::Check{"test.logs", "Test logs", true, ""}};
    }
    std::vector<telemetry::Doc> Poll() override {
      c_->Record("log_poll");
      {
        std::unique_lock<std::mutex> lock(c_->mu_);
        c_->cv_.wait_for(lock, kPatience, [&] { return c_->logs_released_; });
      }
      std::vector<telemetry::Doc> docs;
      docs.push_back(telemetry::New("event", "qovi.test.log", c_->clock_->Now()));
      return docs;
    }

   private:
    FakeCollectors* c_;
  };

  void Record(const std::string& what) {
    const int64_t at = std::chrono::duration_cast<std::chrono::seconds>(clock_->Monotonic() - start_).count();
    std::lock_guard<std::mutex> lock(mu_);
    calls_[what].push_back(at);
    cv_.notify_all();
  }

  testkit::FakeClock* clock_;
  const sys::MonoTime start_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::vector<int64_t>> calls_;  // guarded by mu_
  bool logs_released_ = false;                         // guarded by mu_
  std::vector<config::Config> reported_;               // guarded by mu_
};

// A registered record as enrolment leaves it.
inline config::Config RegisteredRecord() {
  config::Config c;
  c.registered = true;
  c.org_id = "org-1";
  c.org_name = "Acme Corp";
  c.device_id = "dev-1";
  c.device_name = "test-mac";
  c.access_token = "tok-1";
  c.registered_at = base::Instant::FromUnix(1760000000);
  c.last_sync = base::Instant::FromUnix(1760000000);
  c.collectors_running = true;
  c.server = std::string(config::BaseURL());
  return c;
}

// An Agent on a temporary root, run on its own thread with a manual fake
// clock. The host is root unless a test changes it before NewAgent.
class AgentFixture : public ::testing::Test {
 protected:
  AgentFixture() : start_(clock_.Monotonic()) {
    host_.euid = 0;
    host_.uid = 0;
    host_.home = dir_.Join("home/tester");
    host_.hostname = "test-mac";
    collectors_ = std::make_shared<FakeCollectors>(&clock_, start_);
    ingest_ = std::make_shared<FakeIngest>();
  }
  ~AgentFixture() override { StopAgent(); }

  config::Layout layout() const { return config::Layout(host_, dir_.path()); }

  Options MakeOptions() {
    Options o;
    o.layout = layout();
    o.clock = &clock_;
    o.http = ingest_;
    o.collectors = collectors_;
    o.out = out_.writer();
    o.err = err_.writer();
    o.check_device = [this](const std::string& token, const std::string& device_id,
                            std::stop_token) -> Result<bool> {
      std::lock_guard<std::mutex> lock(check_mu_);
      checked_.emplace_back(token, device_id);
      if (check_answers_.empty()) return Error("no answer scripted");
      Result<bool> r = check_answers_.front();
      if (check_answers_.size() > 1) check_answers_.erase(check_answers_.begin());
      return r;
    };
    o.enrol = [this](const std::string& org_id, const std::string& pin, const registration::Notify& notify,
                     std::stop_token stop) -> Result<config::Config> {
      {
        std::lock_guard<std::mutex> lock(check_mu_);
        enrolments_.emplace_back(org_id, pin);
      }
      return enrol_(org_id, pin, notify, stop);
    };
    return o;
  }

  void WriteRecord(const config::Config& c) { ASSERT_TRUE(c.Save(layout()).ok()); }
  config::Config ReadRecord() {
    Result<config::Config> c = config::Load(layout());
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? c.value() : config::Config{};
  }
  std::string DataDir() const { return dir_.path() + "/Library/Application Support/Qovi"; }
  std::string StateDir() const { return DataDir() + "/state"; }

  void NewAgent() {
    Result<std::unique_ptr<Agent>> a = Agent::New(MakeOptions());
    ASSERT_TRUE(a.ok()) << a.error().message();
    agent_ = std::move(a).value();
  }

  // New and Run on a thread; returns once the running line is out and
  // `sleepers` threads sleep on the clock (every first pass done).
  void StartAgent(size_t sleepers) {
    if (!agent_) NewAgent();
    ASSERT_TRUE(agent_);
    runner_ = std::jthread([this](std::stop_token stop) {
      qovi::Status st = agent_->Run(stop);
      std::lock_guard<std::mutex> lock(check_mu_);
      run_result_ = std::move(st);
    });
    ASSERT_TRUE(out_.WaitFor(" running (state: "));
    Settle(sleepers);
  }

  void StopAgent() {
    if (!runner_.joinable()) return;
    runner_.request_stop();
    runner_.join();
    std::lock_guard<std::mutex> lock(check_mu_);
    ASSERT_TRUE(run_result_.has_value());
    EXPECT_TRUE(run_result_->ok()) << run_result_->error().message();
  }

  void Settle(size_t sleepers) { ASSERT_TRUE(clock_.WaitForSleepers(sleepers, kPatience)) << clock_.Sleepers(); }

  // Moves the clock to start + t, deadline by deadline, letting every
  // woken thread finish and sleep again before the next step.
  void AdvanceTo(std::chrono::seconds t, size_t sleepers) {
    const sys::MonoTime target = start_ + t;
    for (;;) {
      std::optional<sys::MonoTime> next = clock_.NextDeadline();
      if (!next || *next > target) break;
      clock_.AdvanceToNextDeadline();
      Settle(sleepers);
    }
    if (clock_.Monotonic() < target) {
      clock_.Advance(target - clock_.Monotonic());
      Settle(sleepers);
    }
  }

  int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(const_cast<testkit::FakeClock&>(clock_).Monotonic() -
                                                            start_)
        .count();
  }

  testkit::TempDir dir_;
  testkit::FakeHost host_;
  testkit::FakeClock clock_;
  const sys::MonoTime start_;
  std::shared_ptr<FakeCollectors> collectors_;
  std::shared_ptr<FakeIngest> ingest_;
  Sink out_;
  Sink err_;

  std::mutex check_mu_;
  std::vector<Result<bool>> check_answers_;                       // guarded by check_mu_
  std::vector<std::pair<std::string, std::string>> checked_;      // guarded by check_mu_
  std::vector<std::pair<std::string, std::string>> enrolments_;   // guarded by check_mu_
  EnrolFunc enrol_ = [](const std::string&, const std::string&, const registration::Notify&,
                        std::stop_token) -> Result<config::Config> { return Error("no enrolment scripted"); };
  std::optional<qovi::Status> run_result_;                       // guarded by check_mu_

  std::unique_ptr<Agent> agent_;
  std::jthread runner_;
};

}  // namespace qovi::agent

// The agent daemon: loads the agent record, opens the spool, runs the
// delivery loop, serves the control socket and, while the device is
// registered and not paused, keeps one collection run of three loops (legacy
// report, telemetry, events) that are started and stopped together (the
// events loop polls each further member of its source, the log collector,
// on a task of its own that it joins). It also
// answers the control requests (status, about, register, disconnect,
// pause/resume, legacy import), confirms a stored registration against the
// build's server, and adopts at start the registration that a per-user
// installation of an earlier version left behind.
//
// Thread-safe: the control operations run on the control server's
// connection threads, the loops on their own threads, Run on the caller's.
//
// Locks, in this order (the control server's lock comes before both):
//   ops_  the operations lock: held for the whole of Register, Disconnect,
//         SetPaused and ImportLegacy, network requests and saves included,
//         and for the final step of the server confirmation.
//   mu_   the state lock: the record, the host fields, the health gaps, the
//         collection run and the process stop token. Held for short steps
//         only (the legacy loop saves the record holding it); stopping a
//         collection run releases it while the loops drain.
//   spool_mu_ what failed to spool; taken alone, for short steps.
// Never take ops_ while holding mu_. The loops take mu_ only, never ops_,
// so a stopper holding ops_ can wait for them.
//
// Every thread the agent starts is a sys::Task (an exception that escapes its
// body is one "qovi: <task>: <what>" line, and the daemon goes on) that it
// joins: the loops when their run stops, the delivery loop, the confirmation
// task and the control server's threads before Run returns. The loops pass
// their run's stop token down to every tool they run, so stopping a run
// (pause and disconnect do so holding ops_) ends a hung tool at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/agent/collectors.h"
#include "internal/base/instant.h"
#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/health/check.h"
#include "internal/ipc/handler.h"
#include "internal/ipc/messages.h"
#include "internal/registration/registration.h"
#include "internal/sys/clock.h"
#include "internal/sys/command.h"
#include "internal/sys/http/http.h"
#include "internal/sys/task.h"
#include "internal/telemetry/pipeline.h"
#include "internal/telemetry/sender.h"
#include "internal/telemetry/spool.h"

namespace qovi::agent {

// The spool's byte cap.
inline constexpr int64_t kSpoolCap = 536870912;
// Schedules of the collection loops.
inline constexpr sys::Duration kLegacyReportPeriod = std::chrono::seconds(600);
inline constexpr sys::Duration kSamplePeriod = std::chrono::seconds(60);
inline constexpr sys::Duration kFirstPostureDelay = std::chrono::seconds(30);
inline constexpr sys::Duration kPostureDelay = std::chrono::seconds(900);
inline constexpr sys::Duration kFirstInventoryDelay = std::chrono::seconds(120);
inline constexpr sys::Duration kInventoryDelay = std::chrono::seconds(3600);
inline constexpr sys::Duration kHostFieldsPeriod = std::chrono::seconds(3600);
inline constexpr sys::Duration kPollPeriod = std::chrono::seconds(30);
inline constexpr sys::Duration kHealthPeriod = std::chrono::seconds(900);
// The wait between two failed server confirmations.
inline constexpr sys::Duration kConfirmRetryInterval = std::chrono::seconds(300);

// The operating system and platform that the control answers name.
inline constexpr char kStatusOS[] = "macOS (amd64)";
inline constexpr char kStatusPlatform[] = "darwin";

// The health check of a spool that refused appends, and its gap.
health::Check spoolCheck(const std::string& error);

// Whether the server still knows the device: true known, false unknown;
// errors as api::Client::CheckDevice gives them (api::ErrTokenRefused for a
// refused token). A stop request should cut the request short.
using CheckDeviceFunc = std::function<Result<bool>(const std::string& access_token, const std::string& device_id,
                                                   std::stop_token stop)>;
// Enrolment: a new registered record, or the enrolment's error.
using EnrolFunc = std::function<Result<config::Config>(const std::string& org_id, const std::string& pin,
                                                      const registration::Notify& notify, std::stop_token stop)>;
// Where the agent's messages go: each call is one whole message.
using Writer = sys::LogSink;

// What the agent reaches the world through. The defaults are the real ones.
struct Options {
  // Paths (and, through its host, the privilege and the home directory).
  // The host, the clock, the runner and the collectors must outlive the
  // agent.
  config::Layout layout = config::Layout();
  // Every wait, every instant.
  sys::Clock* clock = &sys::SystemClock();
  // The programs that enrolment (and the host readers) run.
  sys::CommandRunner* runner = &sys::RealRunner();
  // The ingest sender's HTTP client; null: the sender makes its own.
  std::shared_ptr<sys::HttpClient> http;
  // The service's base URL: the ingest endpoint, the server that a
  // confirmed registration records, the default device check's and
  // enrolment's server.
  std::string base_url = config::BaseURL();
  // Empty: a fresh api::Client for base_url (20 s per request) and its
  // CheckDevice.
  CheckDeviceFunc check_device;
  // Empty: registration::RunRegistration against base_url with this
  // layout, runner and clock.
  EnrolFunc enrol;
  // Null: the base Collectors, which read nothing of the machine (the
  // agent command gives the collectors of this build).
  std::shared_ptr<Collectors> collectors;
  // Empty: standard output / standard error.
  Writer out;
  Writer err;
};

// The per-user record files of earlier versions, under the layout's root:
// every "/Users/*/.qovi/config.json" in name order of the user directories
// (names starting with a dot included), then "/var/root/.qovi/config.json"
// when it exists. A directory that cannot be listed contributes nothing.
std::vector<std::string> legacyConfigPaths(const config::Layout& layout);

class AgentTestPeer;

class Agent final : public ipc::Handler {
 public:
  // Loads the record ("loading config: %w" when it cannot be read or
  // parsed); when running as root with an unregistered record, adopts the
  // newest registration of a per-user installation of an earlier version.
  static Result<std::unique_ptr<Agent>> New(Options options = {});

  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  ~Agent() override;

  // Opens the spool, starts the delivery loop and the control server, prints
  // the running line, starts the collection run and the server confirmation
  // as the record asks, and waits until stop is requested; then stops
  // everything it started, closes the spool and returns. Once per Agent.
  // Errors: the spool's (unchanged), "starting IPC server: %w".
  qovi::Status Run(std::stop_token stop);

  // The control operations (ipc::Handler).
  ipc::AboutResponse About() override;
  qovi::Status Disconnect() override;
  qovi::Status ImportLegacy(const ipc::LegacyConfig& legacy, std::stop_token stop) override;
  Result<ipc::RegisterResult> Register(const std::string& org_id, const std::string& pin,
                                       const ipc::ProgressFunc& progress, std::stop_token stop) override;
  qovi::Status SetPaused(bool paused) override;
  ipc::StatusResponse Status() override;

 private:
  friend class AgentTestPeer;
  struct CollectionRun;

  Agent(Options options, config::Config cfg);

  // The sender's token function and the pipeline's identity function.
  std::string token();
  telemetry::Identity identity();
  std::string deviceID();

  // Caller holds mu_. Starts a run unless one exists (or Run has not begun,
  // or the process is stopping).
  void startCollectionLocked();
  // Caller holds mu_ through `lock`. Ends the current run, if any: releases
  // mu_ while the loops finish their passes, and returns with it held again.
  void stopCollectionLocked(std::unique_lock<std::mutex>& lock);

  void runLegacyMetrics(std::stop_token stop);
  void runTelemetry(std::stop_token stop);
  void runEvents(std::stop_token stop);

  void legacyPass(std::stop_token stop);
  void samplePass(Sampler* sampler, int64_t* prev_dropped, std::stop_token stop);
  void posturePass(std::stop_token stop);
  void inventoryPass(InventoryTracker* tracker, std::stop_token stop);
  void hostFieldsPass(std::stop_token stop);
  void pollPass(events::Source& source, std::stop_token stop);
  // Reports the checks of every member of the events loop's source.
  void healthPass(const std::vector<health::Check>& checks);
  // The heartbeat of a sample pass; *prev_dropped belongs to the run's
  // telemetry loop.
  telemetry::Doc heartbeat(const base::Instant& now, int64_t* prev_dropped);
  // Spools the documents of one pass of the `what` loop; a failure is
  // printed (once while it repeats) and returned.
  qovi::Status enqueue(std::vector<telemetry::Doc>& docs, std::string_view what);

  // Caller holds ops_ and, through `lock`, mu_.
  qovi::Status clearRegistrationLocked(std::unique_lock<std::mutex>& lock);
  qovi::Status adopt(const std::string& server, const std::string& org_id, const std::string& org_name,
                     const std::string& device_id, const std::string& access_token,
                     const base::Instant& registered_at);
  void confirmServer(std::stop_token stop);
  void importLegacyFromDisk();

  void printOut(std::string_view text);
  void printErr(std::string_view text);

  const Options options_;
  const config::Layout& layout_;
  sys::Clock* const clock_;
  const std::shared_ptr<Collectors> collectors_;
  const CheckDeviceFunc check_device_;
  const EnrolFunc enrol_;

  std::mutex ops_;  // the operations lock
  std::mutex mu_;   // the state lock
  config::Config cfg_;                                      // guarded by mu_
  std::shared_ptr<const telemetry::HostFields> host_fields_;  // guarded by mu_
  std::vector<std::string> health_gaps_;                    // guarded by mu_
  std::unique_ptr<CollectionRun> coll_;                     // guarded by mu_
  // The process stop token; absent until Run begins.
  std::optional<std::stop_token> ctx_;  // guarded by mu_
  telemetry::Pipeline* pipeline_ = nullptr;  // guarded by mu_; set once by Run

  // Taken alone, never with mu_ or ops_. The failure text each loop printed
  // last (cleared by an append that works), and the last failure to spool
  // that no spooled health document has carried yet.
  std::mutex spool_mu_;
  std::map<std::string, std::string, std::less<>> spool_printed_;  // guarded by spool_mu_
  std::string spool_failure_;                                      // guarded by spool_mu_

  // Owned here, used by the pipeline and the delivery loop; made by Run.
  std::unique_ptr<telemetry::Spool> spool_;
  std::unique_ptr<telemetry::Sender> sender_;
  std::unique_ptr<telemetry::Pipeline> pipeline_owner_;
};

}  // namespace qovi::agent

// The control operations of the agent: the Handler methods, the shared steps
// of disconnection and adoption, the server confirmation and the adoption of
// a per-user registration of an earlier version at start.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/api/api.h"
#include "internal/base/strings.h"
#include "internal/config/build.h"
#include "internal/health/health.h"
#include "internal/sys/fs.h"

namespace qovi::agent {
namespace {

// This caps the bytes read from each legacy config file; a larger file is passed over like an
// unreadable one.
constexpr size_t kMaxLegacyConfigBytes = 1 << 20;

// Uses lstat, so a symlink counts as existing even when its target is missing, and a FIFO counts
// too; the later read decides whether either is usable.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// Copies the record, the health gaps and the pipeline pointer under mu_, then asks the pipeline
// for its figures outside the lock. With no pipeline, every pipeline figure keeps its default.
ipc::StatusResponse Agent::Status() {
  config::Config record;
  std::vector<std::string> gaps;
  telemetry::Pipeline* pipeline;
  {
    std::lock_guard<std::mutex> lock(mu_);
    record = cfg_;
    gaps = health_gaps_;
    pipeline = pipeline_;
  }
  telemetry::PipelineStats stats;
  if (pipeline != nullptr) stats = pipeline->Stats();

  ipc::StatusResponse r;
  r.registered = record.registered;
  // Connected is derived: the record is registered and not paused.
  r.connected = record.registered && !record.paused;
  r.paused = record.paused;
  r.org_id = record.org_id;
  r.org_name = record.org_name;
  r.device_id = record.device_id;
  r.device_name = record.device_name;
  r.os = kStatusOS;
  r.platform = kStatusPlatform;
  r.version = config::Version();
  // This is a fixed list; it is not read from the collectors.
  r.collectors = {"metrics", "inventory", "events"};
  r.events_today = record.events_today;
  r.last_sync = record.last_sync;
  r.registered_at = record.registered_at;
  r.spool_bytes = stats.pending_bytes;
  r.dropped = stats.dropped;
  r.last_delivered = stats.last_success;
  // While the spool refuses appends, nothing collected is kept: that comes
  // before a delivery failure, and shows among the gaps until it clears.
  r.last_error = stats.spool_error.empty() ? stats.last_error : stats.spool_error;
  if (!stats.spool_error.empty()) {
    // The spool error goes through the same health::Gaps formatting as the other checks and is
    // appended after the gaps already copied.
    for (std::string& gap : health::Gaps({spoolCheck(stats.spool_error)})) gaps.push_back(std::move(gap));
  }
  r.health = std::move(gaps);
  return r;
}

ipc::AboutResponse Agent::About() {
  config::Config record;
  {
    std::lock_guard<std::mutex> lock(mu_);
    record = cfg_;
  }
  ipc::AboutResponse r;
  r.org_id = record.org_id;
  r.org_name = record.org_name;
  r.device_id = record.device_id;
  r.device_name = record.device_name;
  r.version = config::Version();
  r.os = kStatusOS;
  r.platform = kStatusPlatform;
  r.registered_at = record.registered_at;
  return r;
}

// Holds ops_ for the whole enrolment, so other control operations queue behind it. It takes mu_
// only for the brief check and the final swap, so Status and About still answer in the meantime.
Result<ipc::RegisterResult> Agent::Register(const std::string& org_id, const std::string& pin,
                                            const ipc::ProgressFunc& progress, std::stop_token stop) {
  std::lock_guard<std::mutex> ops(ops_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A registered agent is refused before any enrolment call, so it never contacts the service
    // here.
    if (cfg_.registered) {
      return Error(fmt::format("already registered to {}; disconnect first", base::Quote(cfg_.org_name)));
    }
  }

  // Each notification becomes one progress line: the first step that is not
  // complete, or the last one once all are.
  registration::Notify notify;
  if (progress) {
    // Captures progress by reference, which works because notify is used only during the enrol_
    // call below. Example: step 0 has just completed and step 1 is pending, so ReportedStep gives
    // 1 and the line reads step 1 of 4, status pending.
    notify = [&progress](const std::vector<registration::StepInfo>& steps) {
      // An empty step list yields no progress line.
      if (steps.empty()) return;
      const size_t i = registration::ReportedStep(steps);
      ipc::RegisterProgress p;
      p.step = static_cast<int64_t>(i);
      p.total = static_cast<int64_t>(steps.size());
      p.step_name = steps[i].name;
      p.status = std::string(registration::StatusWord(steps[i].status));
      p.detail = steps[i].detail;
      progress(p);
    };
  }

  Result<config::Config> enrolled = enrol_(org_id, pin, notify, std::move(stop));
  if (!enrolled.ok()) return enrolled.error();
  const config::Config& record = enrolled.value();
  // The save comes before the in-memory swap, so a failed save leaves cfg_ unregistered and starts
  // no collection.
  if (qovi::Status saved = record.Save(layout_); !saved.ok()) return Wrap("saving registration", saved.error());
  (void)config::RestrictToAdmins(layout_.Path());

  {
    std::lock_guard<std::mutex> lock(mu_);
    // The swap and the start share one hold of mu_, so Status never sees the new record before the
    // start has been attempted.
    cfg_ = record;
    startCollectionLocked();
  }
  return ipc::RegisterResult{record.org_id, record.org_name, record.device_id};
}

qovi::Status Agent::Disconnect() {
  std::lock_guard<std::mutex> ops(ops_);
  std::unique_lock<std::mutex> lock(mu_);
  // This check runs under mu_ together with the clearing, so of two disconnects the second finds
  // the record already cleared.
  if (!cfg_.registered) return Error("not registered");
  return clearRegistrationLocked(lock);
}

// Needs mu_ held through lock; every caller shown also holds ops_. Collection stops and the spool
// is purged before the save, so a failed save keeps the registered record but leaves no run. The
// purge's result is ignored.
qovi::Status Agent::clearRegistrationLocked(std::unique_lock<std::mutex>& lock) {
  stopCollectionLocked(lock);
  if (pipeline_ != nullptr) (void)pipeline_->Purge();
  // The device ID stays, so that a later enrolment can reuse it.
  config::Config fresh;
  fresh.device_id = cfg_.device_id;
  // cfg_ is replaced only after the save succeeds.
  if (qovi::Status saved = fresh.Save(layout_); !saved.ok()) return Wrap("saving config", saved.error());
  cfg_ = std::move(fresh);
  return OkStatus();
}

qovi::Status Agent::SetPaused(bool paused) {
  std::lock_guard<std::mutex> ops(ops_);
  std::unique_lock<std::mutex> lock(mu_);
  if (!cfg_.registered) return Error("not registered");
  // The flag changes in memory before the save. If saving fails, the flag stays changed and the
  // start or stop below is skipped, so the run stays as it was.
  cfg_.paused = paused;
  QOVI_RETURN_IF_ERROR(cfg_.Save(layout_));
  // Setting the same state again still saves. Resuming a running agent depends on
  // startCollectionLocked not starting a second run.
  if (paused) {
    stopCollectionLocked(lock);
  } else {
    startCollectionLocked();
  }
  return OkStatus();
}

// Refusals come in a fixed order: an existing registration, then a missing device ID, access token
// or organisation ID, and only then one server check. The first two kinds never reach the server,
// and the organisation name may be empty.
qovi::Status Agent::ImportLegacy(const ipc::LegacyConfig& legacy, std::stop_token stop) {
  std::lock_guard<std::mutex> ops(ops_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (cfg_.registered) return Error("already registered");
  }
  if (legacy.device_id.empty() || legacy.access_token.empty() || legacy.org_id.empty()) {
    return Error("incomplete legacy registration");
  }
  // ops_ stays held across this network check, so no other control operation can register in the
  // meantime.
  Result<bool> known = check_device_(legacy.access_token, legacy.device_id, std::move(stop));
  if (!known.ok()) return Wrap("checking device with " + config::ServiceDisplayName(), known.error());
  if (!known.value()) {
    return Error("this device is no longer registered on " + config::ServiceDisplayName() + "; register again");
  }
  // The device was just confirmed on options_.base_url, so that URL is recorded as its server and
  // Run has nothing to confirm.
  return adopt(options_.base_url, legacy.org_id, legacy.org_name, legacy.device_id, legacy.access_token,
               legacy.registered_at);
}

// Builds a complete registered record from the given fields, with fresh counters, the host's
// device name and last_sync from the clock. It saves the record without holding mu_, then installs
// it under mu_ and tries to start collection.
qovi::Status Agent::adopt(const std::string& server, const std::string& org_id, const std::string& org_name,
                          const std::string& device_id, const std::string& access_token,
                          const base::Instant& registered_at) {
  config::Config record;
  record.registered = true;
  record.org_id = org_id;
  record.org_name = org_name;
  record.device_id = device_id;
  record.device_name = config::DeviceName(layout_.host());
  record.access_token = access_token;
  record.registered_at = registered_at;
  record.paused = false;
  record.events_today = 0;
  record.last_sync = clock_->Now().Local();
  record.collectors_running = true;
  record.server = server;
  // If the save fails, nothing in memory changes.
  QOVI_RETURN_IF_ERROR(record.Save(layout_));
  (void)config::RestrictToAdmins(layout_.Path());

  std::lock_guard<std::mutex> lock(mu_);
  cfg_ = std::move(record);
  // Before Run there is no process stop token and this starts nothing.
  startCollectionLocked();
  return OkStatus();
}

// Loops until the registration is confirmed on options_.base_url, cleared, changed or shut down.
// Each pass snapshots cfg_ and checks the device with no lock held. A transport error is printed,
// followed by a wait of kConfirmRetryInterval and a retry. A yes records base_url as the server; a
// no or a refused token clears the registration.
void Agent::confirmServer(std::stop_token stop) {
  const std::string& base_url = options_.base_url;
  for (;;) {
    config::Config asked;
    {
      std::lock_guard<std::mutex> lock(mu_);
      asked = cfg_;
    }
    // A disconnect made during the retry wait ends the loop here on the next pass.
    if (!asked.registered || asked.server == base_url) return;

    Result<bool> known = check_device_(asked.access_token, asked.device_id, stop);
    // A check that shutdown cut short proves nothing either way.
    if (stop.stop_requested()) return;
    // Is matches a refusal even inside a wrapping error, so a wrapped refusal also leads to
    // clearing.
    const bool refused = !known.ok() && known.error().Is(api::kErrTokenRefused);
    if (!known.ok() && !refused) {
      printErr(fmt::format("qovi: checking the registration with {}: {} (retrying)\n", base_url,
                           known.error().message()));
      if (clock_->SleepFor(kConfirmRetryInterval, stop) == sys::WakeReason::kStopped) return;
      continue;
    }

    // The locks are taken in the same order as in the control operations, ops_ then mu_, so this
    // waits for any operation in flight.
    std::lock_guard<std::mutex> ops(ops_);
    std::unique_lock<std::mutex> lock(mu_);
    // Act only on the registration that was asked about.
    if (!cfg_.registered || cfg_.access_token != asked.access_token) return;
    if (known.ok() && known.value()) {
      cfg_.server = base_url;
      // cfg_.server is already updated in memory; a failed save is only reported, and the file
      // keeps the old server.
      if (qovi::Status saved = cfg_.Save(layout_); !saved.ok()) {
        printErr(fmt::format("qovi: saving config: {}\n", saved.error().message()));
      }
    } else {
      printErr(fmt::format(
          "qovi: this device was registered with another Harlox server ({} does not know it); register it again\n",
          base_url));
      if (qovi::Status cleared = clearRegistrationLocked(lock); !cleared.ok()) {
        printErr(fmt::format("qovi: {}\n", cleared.error().message()));
      }
    }
    return;
  }
}

// Lists the legacy config paths that exist: one candidate per entry under the Users directory,
// sorted byte-wise by name so dot names come first, then the root user's path last. An iteration
// error simply ends the listing, and a plain file entry drops out at the Exists test.
std::vector<std::string> legacyConfigPaths(const config::Layout& layout) {
  std::vector<std::string> paths;
  const std::string users = layout.SystemPath("/Users");
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(users, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // For an entry named x, this is Users/x/.qovi/config.json under the layout's system root.
    std::string path = users + "/" + name + "/.qovi/config.json";
    if (Exists(path)) paths.push_back(std::move(path));
  }
  std::string root = layout.SystemPath("/var/root/.qovi/config.json");
  if (Exists(root)) paths.push_back(std::move(root));
  return paths;
}

// Runs when the agent starts. It keeps each listed file that decodes to a registered record with a
// token, adopts the newest, then renames every usable file to .migrated, the adopted one included.
// Files that fail to read or decode are left untouched.
void Agent::importLegacyFromDisk() {
  struct Usable {
    std::string path;
    config::Config record;
  };
  std::vector<Usable> usable;
  for (const std::string& path : legacyConfigPaths(layout_)) {
    // These directories belong to other users: a symlink, a FIFO or a huge
    // file is passed over like an unreadable one.
    Result<std::string> data = sys::ReadFileSafely(path, kMaxLegacyConfigBytes);
    if (!data.ok()) continue;
    Result<config::Config> record = config::DecodeConfig(data.value());
    if (!record.ok()) continue;
    // A record that is unregistered or has no token is not usable; it is neither adopted nor
    // renamed.
    if (!record->registered || record->access_token.empty()) continue;
    usable.push_back(Usable{path, std::move(record).value()});
  }
  if (usable.empty()) return;

  // Latest registration first; of equal times, the first in path order.
  std::stable_sort(usable.begin(), usable.end(), [](const Usable& a, const Usable& b) {
    return a.record.registered_at > b.record.registered_at;
  });
  // Example: usable records registered at times 1, 3 and 2, in path order, sort to 3, 2, 1, so the
  // second path's record is adopted.
  const config::Config& chosen = usable.front().record;
  // No server: Run then confirms the device with the build's server.
  if (qovi::Status adopted = adopt("", chosen.org_id, chosen.org_name, chosen.device_id, chosen.access_token,
                                   chosen.registered_at);
      !adopted.ok()) {
    printErr(fmt::format("qovi: importing previous registration: {}\n", adopted.error().message()));
    return;
  }
  // Renaming happens only after adopt succeeds, so a failure leaves every file for the next start;
  // rename failures are ignored.
  for (const Usable& u : usable) {
    (void)std::rename(u.path.c_str(), (u.path + ".migrated").c_str());
  }
  printOut(fmt::format("qovi: adopted the previous registration to {}\n", base::Quote(chosen.org_name)));
}

}  // namespace qovi::agent

// The host collectors that a collection run calls, behind one bundle so that
// the agent can be built and tested before (and without) the readers of the
// machine: the system-metrics sampler, uptime, logged-in users, posture, disk
// encryption, time synchronisation, drive health, the inventory tracker, the
// host identity fields, the legacy machine report and the event source.
//
// Collectors only read and build; they never touch the spool. Every call
// that may run a tool takes the stop token of its loop (the collection run's,
// or the process's for the first host fields): a stop request ends the
// tool at once, so stopping a run never waits for a hung tool. The base class
// is the bundle of a build without host readers: every reader answers "no
// record" (uptime and posture with their empty records, so their documents
// carry no readings), there is no sampler, no tracker and no legacy report,
// and the event source is the platform composition of
// NewPlatformEventSource. A build with readers derives from it and overrides
// what it has.
//
// Thread contract: within one collection run the legacy loop calls
// SendLegacyReport, the telemetry loop the readers, Fields and the sampler
// and tracker it made, and the events loop NewEventSource and the source it
// made; Run of Agent calls Fields once before any run exists. Different
// methods may therefore be called concurrently from different threads, one
// method never from two at once. Per-run objects (sampler, tracker, source)
// are used by the one loop that made them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/base/instant.h"
#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/events/source.h"
#include "internal/macevents/collector.h"
#include "internal/metrics/records.h"
#include "internal/telemetry/checkpoints/checkpoints.h"
#include "internal/telemetry/doc/doc.h"
#include "internal/telemetry/pipeline.h"

namespace qovi::agent {

// The system-metrics sampler of one collection run: its rates and histories
// start afresh with each run.
class Sampler {
 public:
  virtual ~Sampler() = default;
  // The documents of one sample, in the sampler's order. Never fails.
  virtual std::vector<telemetry::Doc> Sample(const base::Instant& now, std::stop_token stop) = 0;
};

// The inventory of one collection run: collects the installed software and
// the operating system's facts and compares them with the state it keeps in
// the state directory.
class InventoryTracker {
 public:
  virtual ~InventoryTracker() = default;
  // Collect, then the tracker's run over the snapshot: change documents
  // first, then full-inventory documents; saves the tracker's state.
  virtual std::vector<telemetry::Doc> Run(const base::Instant& now, std::stop_token stop) = 0;
};

using metrics::PostureInfo;

// What the members of the platform's event source reach the machine
// through; the defaults are the real ones.
struct PlatformEventEnv {
  macevents::Options security;
};

// The agent's event source for one collection run: the security-event
// collector followed by the application-log collector (which reads its
// custom sources from data_dir): a poll of the whole yields security events
// first; the agent polls each member on its own task.
// The checkpoint store outlives the source.
std::unique_ptr<events::Source> NewPlatformEventSource(telemetry::Checkpoints* checkpoints,
                                                       events::DeviceIDFunc device_id, const std::string& data_dir,
                                                       PlatformEventEnv env = {});

class Collectors {
 public:
  virtual ~Collectors() = default;

  // The host identity fields, a new map on every call. Never fails.
  virtual telemetry::HostFields Fields(std::stop_token stop);

  // Failed readings of the system-metrics sampler (process-wide).
  virtual int64_t CollectorErrors();

  // A new sampler for one run; null when the build has none.
  virtual std::unique_ptr<Sampler> NewSampler();

  // Seconds since boot and the boot instant; zero and the zero instant when
  // they could not be read.
  virtual metrics::UptimeInfo Uptime(std::stop_token stop);

  // The logged-in users document; nullopt when the sessions could not be
  // read.
  virtual std::optional<telemetry::Doc> UsersDoc(const base::Instant& now, std::stop_token stop);

  // The posture records, each absent when its reader had no answer.
  virtual PostureInfo Posture(std::stop_token stop);
  // The disk encryption record, or nullopt.
  virtual std::optional<metrics::EncryptionInfo> DiskEncryption(std::stop_token stop);

  // The time-synchronisation document; nullopt when the build has no reader.
  virtual std::optional<telemetry::Doc> TimeSyncDoc(const base::Instant& now, std::stop_token stop);

  // One record per drive, in the order of the disk listing.
  virtual std::vector<metrics::DriveHealth> DrivesHealth(std::stop_token stop);

  // A new inventory tracker over the state directory for one run; null when
  // the build has none.
  virtual std::unique_ptr<InventoryTracker> NewTracker(const std::string& state_dir);

  // Builds the legacy machine report from the record and posts it with the
  // record's access token. nullopt when the build has no report (nothing was
  // sent, so nothing is counted); otherwise the outcome of the post.
  virtual std::optional<Status> SendLegacyReport(const config::Config& record, std::stop_token stop);

  // The event source of one run over its checkpoint store (which outlives
  // the source), a function giving the current device ID and the data
  // directory (where the custom log sources are).
  virtual std::unique_ptr<events::Source> NewEventSource(telemetry::Checkpoints* checkpoints,
                                                         events::DeviceIDFunc device_id,
                                                         const std::string& data_dir);
};

}  // namespace qovi::agent

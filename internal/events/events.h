// Composition of the platform's event sources. One caller at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/events/source.h"
#include "internal/macevents/collector.h"
#include "internal/telemetry/checkpoints.h"

namespace qovi::events {

// An ordered list of sources that is itself a source: Poll and Health
// concatenate the members' results in list order (PollInto hands on each
// member's parts in turn), Close closes each in order. Members lists them,
// for a caller that polls each on a task of its own.
class Multi final : public Source {
 public:
  explicit Multi(std::vector<std::unique_ptr<Source>> members) : members_(std::move(members)) {}
  void Close() override;
  std::vector<health::Check> Health() override;
  std::vector<telemetry::Doc> Poll() override;
  void PollInto(const DocSink& sink, std::stop_token stop = {}) override;
  std::vector<Source*> Members() override;
  size_t size() const { return members_.size(); }

 private:
  std::vector<std::unique_ptr<Source>> members_;
};

using DeviceIDFunc = std::function<std::string()>;

// What the members reach the machine through; the defaults are the real ones.
struct Env {
  macevents::Options security;
};

// The agent's event source for one collection run: the security-event
// collector followed by the application-log collector (which reads its
// custom sources from data_dir): a poll of the whole yields security events
// first; the agent polls each member on its own task.
// The checkpoint store outlives the source.
std::unique_ptr<Source> New(telemetry::Checkpoints* checkpoints, DeviceIDFunc device_id,
                            const std::string& data_dir, Env env = {});

}  // namespace qovi::events

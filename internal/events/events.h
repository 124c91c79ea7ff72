// A composition of event sources that is itself one. One caller at a time.
#pragma once

#include <memory>
#include <vector>

#include "internal/events/source.h"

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

}  // namespace qovi::events

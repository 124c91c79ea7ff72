// The event-source interface: a collector that is polled for the documents
// gathered since its last poll and asked for its self-checks. It lives in a
// target of its own so that the collectors and the package composing them
// can both depend on it.
//
// A source is used by one task at a time (the events loop of a collection
// run), which closes it when the run ends.
#pragma once

#include <vector>

#include "internal/health/check.h"
#include "internal/telemetry/doc.h"

namespace qovi::events {

class Source {
 public:
  virtual ~Source() = default;
  // Stops the source and releases what it holds (child processes, tasks).
  virtual void Close() = 0;
  virtual std::vector<health::Check> Health() = 0;
  virtual std::vector<telemetry::Doc> Poll() = 0;
};

}  // namespace qovi::events

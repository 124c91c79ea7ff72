// The event-source interface: a collector that is polled for the documents
// gathered since its last poll and asked for its self-checks. It sits below
// the collectors that implement it; what composes them (the agent) sits
// above both.
//
// A source is used by one task at a time (the events loop of a collection
// run), which closes it when the run ends; each member of a composition
// (Members) may be used by a task of its own, and the composition is closed
// once they are done.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/health/check.h"
#include "internal/telemetry/doc/doc.h"

namespace qovi::events {

// Gives the current device ID, from which the sources make their documents'
// event IDs.
using DeviceIDFunc = std::function<std::string()>;

// Receives the documents of a poll a part at a time, in order; it may move
// them out of the part. Its error says the part was not kept (the spool
// refused it): a source that can read its documents again does so later.
using DocSink = std::function<Status(std::vector<telemetry::Doc>& part)>;

class Source {
 public:
  virtual ~Source() = default;
  // Stops the source and releases what it holds (child processes, tasks).
  virtual void Close() = 0;
  virtual std::vector<health::Check> Health() = 0;
  virtual std::vector<telemetry::Doc> Poll() = 0;
  // The documents that Poll would return, handed to sink in parts as they
  // are made, so that a source reading a large backlog never holds all of
  // it at once. The default hands Poll's list as one part (none when empty).
  // A stop request ends the poll between parts: a collection run that is
  // being stopped is not held up by the rest of a large backlog, which waits
  // where it was (a log's positions are committed only for parts handed on).
  // Every override keeps this default.
  virtual void PollInto(const DocSink& sink, std::stop_token stop = {}) {
    (void)stop;
    std::vector<telemetry::Doc> docs = Poll();
    if (!docs.empty()) (void)sink(docs);
  }
  // The sources this one is composed of, in order: itself unless it is a
  // composition. They live as long as it does.
  virtual std::vector<Source*> Members() { return {this}; }
};

}  // namespace qovi::events

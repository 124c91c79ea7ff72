// The stamping and delivery pipeline: joins collection to delivery.
//
// Enqueue stamps every document with the agent's identity and the common
// fields, encodes each as one JSON line and appends them to the disk spool
// with one durable write. Run, the delivery loop, takes batches from the
// spool, posts them with the Sender and commits, splits, discards or retries
// them by the answer. The agent builds one pipeline per process and runs the
// loop for the life of the process.
//
// Thread-safe. Enqueue may run from several tasks at once and takes no lock of
// its own (the spool serialises the appends); Run is the one task that calls
// Next, Commit and Send. mu_ guards only the counters and is never held while
// calling the spool, the sender or the log function.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/instant.h"
#include "internal/base/result.h"
#include "internal/sys/clock.h"
#include "internal/sys/task.h"
#include "internal/telemetry/doc/doc.h"
#include "internal/telemetry/sender.h"
#include "internal/telemetry/spool.h"

namespace qovi::telemetry {

// The agent's identity, supplied afresh at every Enqueue.
struct Identity {
  std::string device_id;  // empty while unregistered
  std::string org_id;
  std::string org_name;
  std::string agent_version;
  // Shared with the agent, which only ever replaces the whole map; may be null.
  std::shared_ptr<const HostFields> host;
};

inline constexpr char kECSVersion[] = "9.5.0";

// Stamps the document in place and returns it: "ecs.version", "agent.type",
// then the identity fields that are not empty (replacing what the document
// held), "event.created" (now, UTC) and each host field unless the document
// already has something at that path, and last "event.id" unless the
// document has one: EventID of the device ID, the document's "event.dataset"
// and its compact JSON as stamped so far.
Doc& Stamp(Doc& doc, const base::Instant& now, const Identity& identity);

struct PipelineStats {
  int64_t pending_bytes = 0;   // the spool's
  int64_t dropped = 0;         // the spool's
  int64_t rejected = 0;        // documents discarded as malformed or too large
  int64_t send_errors = 0;     // failed sends, credential refusals included
  base::Instant last_success;  // zero before the first delivery
  std::string last_error;      // cleared by a delivery
  std::string spool_error;     // the last append's error; cleared by an append that works
};

// The code of Enqueue's error for a document that cannot be encoded: that
// call fails whenever it is made again, unlike a spool that refuses appends.
extern const ErrorCode kErrUnencodable;

// Limits and waits of the delivery loop.
inline constexpr size_t kBatchLines = 5000;
inline constexpr size_t kBatchBytes = 4194304;
inline constexpr sys::Duration kInitialBackoff = std::chrono::seconds(1);
inline constexpr sys::Duration kMaxBackoff = std::chrono::seconds(300);
inline constexpr sys::Duration kCredentialsWait = std::chrono::seconds(300);
inline constexpr sys::Duration kIdleWait = std::chrono::seconds(10);

// A uniform random duration in [0, n).
using JitterFunc = std::function<sys::Duration(sys::Duration)>;

// What the loop does after a send: how long to wait before the next attempt
// and the backoff to keep.
struct RetryPlan {
  sys::Duration wait{0};
  sys::Duration backoff{0};
};

// Pure back-off arithmetic. Delivered and rejected batches wait nothing and
// reset the backoff to 1 s; refused credentials wait 300 s; a retry with a
// positive Retry-After waits exactly that; any other retry waits the backoff
// plus jitter(backoff) (kept in [0, backoff)) and doubles the backoff up to
// 300 s. Only the last case changes the backoff upward.
RetryPlan planRetry(SendOutcome outcome, sys::Duration retry_after, sys::Duration backoff, const JitterFunc& jitter);

struct PipelineOptions {
  sys::Clock* clock = &sys::SystemClock();
  JitterFunc jitter = base::RandomDuration;
  // Receives each complete message line ("qovi: ...\n"); standard error when
  // empty.
  sys::LogSink log;
};

class Pipeline {
 public:
  using IdentityFunc = std::function<Identity()>;

  // spool and sender must outlive the pipeline.
  Pipeline(Spool* spool, Sender* sender, IdentityFunc ident, PipelineOptions options = {});
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Stamps the documents in place (one identity call and one instant for the
  // whole call), encodes them and appends them with one spool Append, then
  // wakes the delivery loop. An empty list does nothing. A document that
  // cannot be encoded fails the call with "encoding document: ..." before
  // anything is spooled (the documents stamped so far stay stamped), with
  // the code kErrUnencodable; the spool's error is returned unchanged, and
  // shows in Stats until an append works again.
  Status Enqueue(std::vector<Doc>& docs);
  Status Enqueue(std::vector<Doc>&& docs) { return Enqueue(docs); }

  // The delivery loop; returns when stop is requested.
  void Run(std::stop_token stop);

  // The spool's figures, then the counters.
  PipelineStats Stats();

  // Empties the spool; the counters stay.
  Status Purge();

 private:
  // Sends one batch, splitting it in halves (recursively) on "too large"; a
  // single document refused as too large is rejected. Never returns kTooLarge.
  // The lines are [first, first + count) of the batch.
  SendResult deliver(std::stop_token stop, const BatchLines& lines, size_t first, size_t count);
  // Counts a failed send and reports its text when it differs from the last.
  void recordError(const Status& error);
  // Sleeps for d; false when stop was requested. With wake, an Enqueue ends
  // the wait early.
  bool wait(std::stop_token stop, sys::Duration d, bool wake);
  void Log(const std::string& line);

  Spool* const spool_;
  Sender* const sender_;
  const IdentityFunc ident_;
  sys::Clock* const clock_;
  const JitterFunc jitter_;
  const sys::LogSink log_;
  sys::Wakeup notify_;

  std::mutex mu_;
  int64_t rejected_ = 0;        // guarded by mu_
  int64_t send_errors_ = 0;     // guarded by mu_
  base::Instant last_success_;  // guarded by mu_
  std::string last_err_;        // guarded by mu_
  std::string spool_err_;       // guarded by mu_
};

// Gives back the buffer that Enqueue keeps for the calling thread from one
// call to the next: a loop that enqueues a large poll in parts calls it after
// the last part, so that the last part's lines do not stay with it until its
// next large poll.
void ReleaseEnqueueBuffer();

// A new pipeline on the heap (it can be neither copied nor moved).
std::unique_ptr<Pipeline> NewPipeline(Spool* spool, Sender* sender, Pipeline::IdentityFunc ident,
                                      PipelineOptions options = {});

}  // namespace qovi::telemetry

#include "internal/telemetry/pipeline.h"

#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "internal/sys/http/http.h"
#include "internal/sys/memory.h"
#include "internal/telemetry/doc/stamp_encoding.h"

namespace qovi::telemetry {
namespace {

// now + d without overflow: a Retry-After may name a wait of centuries.
sys::MonoTime DeadlineAfter(sys::MonoTime now, sys::Duration d) {
  int64_t out;
  if (__builtin_add_overflow(now.count(), d.count(), &out)) {
    return d.count() > 0 ? sys::MonoTime::max() : sys::MonoTime::min();
  }
  return sys::MonoTime(out);
}


// An encoding buffer larger than this is kept by its thread only while the
// calls keep needing a good part of it.
constexpr size_t kKeptEncodeBuffer = 64 << 10;

// What a stamp writes that is the same for every document of one Enqueue,
// worked out once per call: the top-level members it writes ("agent", "ecs",
// "host", "organization", "qovi") as built by the stamp's own steps on an
// empty document, each shared, so that a document with nothing under the key
// takes it whole for the cost of a count, and its encoding with it.
struct StampPlan {
  Value created;
  std::vector<std::pair<std::string, const Value*>> host;  // "host." + key, value
  std::vector<std::pair<Path, Value>> whole;               // in key order
};

const Path kEventCreated("event.created"), kEventID("event.id");

// The identity fields under the top-level key `top` (all of them when it is
// empty), each replacing what the document holds. Set ignores empty texts:
// an empty identity field leaves what the document held.
void SetIdentityFields(Doc& doc, const Identity& identity, std::string_view top) {
  const std::pair<std::string_view, std::string_view> fields[] = {
      {"ecs.version", kECSVersion},
      {"agent.type", "qovi"},
      {"agent.id", identity.device_id},
      {"agent.version", identity.agent_version},
      {"qovi.device_id", identity.device_id},
      {"organization.id", identity.org_id},
      {"organization.name", identity.org_name},
  };
  for (const auto& [path, value] : fields) {
    if (top.empty() || path.substr(0, path.find('.')) == top) doc.Set(path, value);
  }
}

// Each host field the document has nothing at.
void SetHostFields(Doc& doc, const StampPlan& plan) {
  for (const auto& [path, value] : plan.host) {
    if (!doc.Has(path)) doc.Set(path, *value);
  }
}

StampPlan PlanStamp(const base::Instant& now, const Identity& identity) {
  StampPlan plan;
  plan.created = Value::Shared(now.UTC().RFC3339Nano());
  if (identity.host != nullptr) {
    plan.host.reserve(identity.host->size());
    for (const auto& [key, value] : *identity.host) plan.host.emplace_back("host." + key, &value);
  }
  Doc fresh;
  SetIdentityFields(fresh, identity, {});
  SetHostFields(fresh, plan);
  plan.whole.reserve(fresh.members().size());
  for (const MapEntry& m : fresh.members()) plan.whole.emplace_back(Path(m.key()), Value::Shared(m.value()));
  return plan;
}

// Everything of the stamp but the event.id.
void ApplyStampFields(Doc& doc, const StampPlan& plan, const Identity& identity) {
  // Where the document has a member of its own, the stamp's fields are set
  // in it one by one.
  const uint64_t kept = doc.SetEachIfAbsent(plan.whole);
  for (size_t i = 0; i < plan.whole.size(); ++i) {
    if ((kept >> i & 1) == 0) continue;
    const std::string_view key = plan.whole[i].first.text();
    if (key == "host") {
      SetHostFields(doc, plan);
    } else {
      SetIdentityFields(doc, identity, key);
    }
  }
  doc.SetIfAbsent(kEventCreated, plan.created);
}

// Log lines and security events come with an id of their own that stays the
// same however often the line is read; everything else is identified by its
// whole stamped content.
void SetEventID(Doc& doc, const Identity& identity) {
  if (!doc.Has(kEventID)) {
    std::string json;
    if (!doc.EncodeCompact(&json).ok()) json.clear();
    doc.Set("event.id", EventID(identity.device_id, doc.String("event.dataset"), json));
  }
}

void ApplyStamp(Doc& doc, const StampPlan& plan, const Identity& identity) {
  ApplyStampFields(doc, plan, identity);
  SetEventID(doc, identity);
}

// Stamps the document and appends its line to *line. The content that the
// id is taken from is the line less the id, so the id is spliced into those
// bytes rather than the document encoded twice (json is scratch space kept
// from one document to the next).
Status StampAndEncode(Doc& doc, const StampPlan& plan, const Identity& identity, std::string& json,
                      std::string* line) {
  ApplyStampFields(doc, plan, identity);
  std::optional<MemberSlot> slot;
  if (doc.Has(kEventID)) return EncodeCompactNotingEventID(doc, line, &slot);
  json.clear();
  if (EncodeCompactNotingEventID(doc, &json, &slot).ok() && slot.has_value()) {
    std::string id = EventID(identity.device_id, doc.String("event.dataset"), json);
    doc.Set(kEventID, id);
    line->append(json, 0, slot->offset);
    if (slot->after_member) line->push_back(',');
    line->append("\"id\":\"");
    line->append(id);
    line->push_back('"');
    if (!slot->after_member && slot->before_member) line->push_back(',');
    line->append(json, slot->offset, std::string::npos);
    return OkStatus();
  }
  SetEventID(doc, identity);
  return doc.EncodeCompact(line);
}

}  // namespace

// Enqueue's lines, kept by each calling thread between its calls.
thread_local std::string enqueue_buffer;

void ReleaseEnqueueBuffer() { std::string().swap(enqueue_buffer); }

Doc& Stamp(Doc& doc, const base::Instant& now, const Identity& identity) {
  ApplyStamp(doc, PlanStamp(now, identity), identity);
  return doc;
}

RetryPlan planRetry(SendOutcome outcome, sys::Duration retry_after, sys::Duration backoff, const JitterFunc& jitter) {
  switch (outcome) {
    case SendOutcome::kDelivered:
    case SendOutcome::kRejected:
      return RetryPlan{sys::Duration(0), kInitialBackoff};
    case SendOutcome::kCredentials:
      return RetryPlan{kCredentialsWait, backoff};
    case SendOutcome::kRetry:
    case SendOutcome::kTooLarge:
      break;
  }
  if (retry_after > sys::Duration(0)) return RetryPlan{retry_after, backoff};
  sys::Duration extra(0);
  if (jitter && backoff > sys::Duration(0)) {
    extra = jitter(backoff);
    if (extra < sys::Duration(0)) extra = sys::Duration(0);
    if (extra >= backoff) extra = backoff - sys::Duration(1);
  }
  sys::Duration next = backoff * 2;
  if (next > kMaxBackoff || next <= sys::Duration(0)) next = kMaxBackoff;
  return RetryPlan{backoff + extra, next};
}

Pipeline::Pipeline(Spool* spool, Sender* sender, IdentityFunc ident, PipelineOptions options)
    : spool_(spool),
      sender_(sender),
      ident_(std::move(ident)),
      clock_(options.clock != nullptr ? options.clock : &sys::SystemClock()),
      jitter_(options.jitter ? std::move(options.jitter) : JitterFunc(base::RandomDuration)),
      log_(options.log ? std::move(options.log) : sys::StderrSink()) {}

std::unique_ptr<Pipeline> NewPipeline(Spool* spool, Sender* sender, Pipeline::IdentityFunc ident,
                                      PipelineOptions options) {
  return std::make_unique<Pipeline>(spool, sender, std::move(ident), std::move(options));
}

const ErrorCode kErrUnencodable{"unencodable"};

Status Pipeline::Enqueue(std::vector<Doc>& docs) {
  if (docs.empty()) return OkStatus();
  const Identity identity = ident_ ? ident_() : Identity{};
  const StampPlan plan = PlanStamp(clock_->Now(), identity);
  // The lines go straight into the one buffer that the spool writes. A busy
  // collection loop makes calls of much the same size, so its thread keeps
  // the buffer from one call to the next: grown afresh each time it would be
  // copied on every doubling, and at that size malloc hands it back to the
  // system each time. A call needing far less gives a large one back.
  std::string& joined = enqueue_buffer;
  joined.clear();
  struct Trim {
    ~Trim() {
      std::string& kept = enqueue_buffer;
      if (kept.capacity() > kKeptEncodeBuffer && kept.size() < kept.capacity() / 4) std::string().swap(kept);
    }
  } trim;
  std::string scratch;
  for (Doc& doc : docs) {
    if (Status st = StampAndEncode(doc, plan, identity, scratch, &joined); !st.ok()) {
      return Error("encoding document: " + st.error().message(), &kErrUnencodable);
    }
    joined.push_back('\n');
  }
  Status appended = spool_->AppendJoined(joined);
  {
    std::lock_guard lock(mu_);
    if (appended.ok()) {
      spool_err_.clear();
    } else {
      spool_err_ = appended.error().message();
    }
  }
  QOVI_RETURN_IF_ERROR(std::move(appended));
  notify_.Notify();
  return OkStatus();
}

void Pipeline::Run(std::stop_token stop) {
  sys::Duration backoff = kInitialBackoff;
  // One buffer for every batch while there is work; given back while idle,
  // so that a quiet agent does not hold a batch's worth of memory.
  Batch batch;
  // Bytes sent since the loop was last idle: a run of full batches leaves
  // their pages (the batch's, the compressed body's, the request's) with the
  // allocator, handed back once the spool is drained.
  size_t sent = 0;
  while (!stop.stop_requested()) {
    spool_->Next(kBatchLines, kBatchBytes, &batch);
    if (batch.lines.empty()) {
      batch.lines.Release();
      if (sent > sys::kTrimAfterBytes) {
        ReleaseThreadBlocks();
        sys::TrimAllocator();
      }
      sent = 0;
      if (!wait(stop, kIdleWait, /*wake=*/true)) return;
      continue;
    }
    sent += batch.lines.Bytes().size();
    SendResult result = deliver(stop, batch.lines, 0, batch.lines.size());
    switch (result.outcome) {
      case SendOutcome::kDelivered: {
        // A failed cursor save only means the batch may be delivered again
        // after a restart, with the same event ids.
        (void)spool_->Commit(batch);
        const base::Instant now = clock_->Now();
        {
          std::lock_guard lock(mu_);
          last_success_ = now;
          last_err_.clear();
        }
        backoff = kInitialBackoff;
        break;
      }
      case SendOutcome::kRejected:
        (void)spool_->Commit(batch);
        backoff = kInitialBackoff;
        break;
      case SendOutcome::kCredentials:
      case SendOutcome::kRetry:
      case SendOutcome::kTooLarge: {
        // A send that the stop itself cut off failed at nothing: the batch
        // stays in the spool and goes again at the next start.
        if (!result.error.ok() && result.error.error().Is(sys::kErrCanceled)) return;
        recordError(result.error);
        RetryPlan plan = planRetry(result.outcome, result.retry_after, backoff, jitter_);
        backoff = plan.backoff;
        if (!wait(stop, plan.wait, /*wake=*/false)) return;
        break;
      }
    }
  }
}

SendResult Pipeline::deliver(std::stop_token stop, const BatchLines& lines, size_t first, size_t count) {
  SendResult result = sender_->SendJoined(stop, lines.Bytes(first, count));
  if (result.outcome == SendOutcome::kRejected) {
    {
      std::lock_guard lock(mu_);
      rejected_ += static_cast<int64_t>(count);
    }
    Log("qovi: discarded " + std::to_string(count) +
        " documents: " + (result.error.ok() ? std::string() : result.error.error().message()) + "\n");
    return result;
  }
  if (result.outcome != SendOutcome::kTooLarge) return result;
  if (count <= 1) {
    // One document the server will never take: discarded quietly, the
    // count shows it.
    std::lock_guard lock(mu_);
    rejected_ += static_cast<int64_t>(count);
    result.outcome = SendOutcome::kRejected;
    return result;
  }
  const size_t half = count / 2;
  SendResult first_half = deliver(stop, lines, first, half);
  if (first_half.outcome != SendOutcome::kDelivered && first_half.outcome != SendOutcome::kRejected) {
    return first_half;
  }
  return deliver(stop, lines, first + half, count - half);
}

void Pipeline::recordError(const Status& error) {
  std::string report;
  {
    std::lock_guard lock(mu_);
    ++send_errors_;
    if (!error.ok() && error.error().message() != last_err_) {
      last_err_ = error.error().message();
      report = "qovi: telemetry delivery: " + last_err_ + "\n";
    }
  }
  if (!report.empty()) Log(report);
}

bool Pipeline::wait(std::stop_token stop, sys::Duration d, bool wake) {
  sys::MonoTime deadline = DeadlineAfter(clock_->Monotonic(), d);
  return clock_->SleepUntil(deadline, stop, wake ? &notify_ : nullptr) != sys::WakeReason::kStopped;
}

void Pipeline::Log(const std::string& line) { log_(line); }

PipelineStats Pipeline::Stats() {
  SpoolStats spool = spool_->Stats();
  PipelineStats out;
  out.pending_bytes = spool.pending_bytes;
  out.dropped = spool.dropped;
  std::lock_guard lock(mu_);
  out.rejected = rejected_;
  out.send_errors = send_errors_;
  out.last_success = last_success_;
  out.last_error = last_err_;
  out.spool_error = spool_err_;
  return out;
}

Status Pipeline::Purge() { return spool_->Purge(); }

}  // namespace qovi::telemetry

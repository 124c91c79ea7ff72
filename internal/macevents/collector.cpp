#include "internal/macevents/collector.h"

#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "internal/base/strings.h"

namespace qovi::macevents {

std::vector<std::string> LoggerArgv(std::string_view program) {
  return {std::string(program), "exec",          "authentication",      "sudo",       "su",
          "login_login",        "openssh_login", "btm_launch_item_add", "tcc_modify", "xp_malware_detected"};
}

namespace {

Options WithDefaults(Options o) {
  if (!o.err) o.err = sys::StderrSink();
  return o;
}

}  // namespace

Collector::Collector(events::DeviceIDFunc device_id, Options options)
    : device_id_(std::move(device_id)), options_(WithDefaults(std::move(options))) {}

Collector::~Collector() { Close(); }

void Collector::start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (started_) return;
  started_ = true;
  // Looked up once: without the tool there is nothing to supervise for the
  // life of this collector.
  if (!options_.look_path(options_.program).ok()) {
    last_err_ = kNotFound;
    return;
  }
  // Closed already: nothing to supervise. (The task's token takes the stop
  // request over only once its thread runs, too late to keep a first child
  // from starting.)
  if (stop_.stop_requested()) return;
  Result<sys::Task> task = sys::Task::Start(
      "eslogger", [this](std::stop_token stop) { supervise(std::move(stop)); }, options_.err, stop_.get_token());
  if (!task.ok()) {
    last_err_ = task.error().message();
    return;
  }
  supervisor_ = std::move(task).value();
}

void Collector::supervise(std::stop_token stop) {
  sys::Duration delay = kFirstRestartDelay;
  while (!stop.stop_requested()) {
    if (!runOnce(stop, delay)) return;
    if (options_.clock->SleepFor(delay, stop) == sys::WakeReason::kStopped) return;
    if (delay < kRestartDelayCap) delay *= 2;
  }
}

bool Collector::runOnce(std::stop_token stop, sys::Duration& delay) {
  sys::ProcessOptions how;
  how.stderr_mode = sys::StderrMode::kKeep;
  how.initial_buffer = kInitialLineBuffer;
  how.max_line = kMaxLine;
  how.max_stderr = kStopTextBytes;
  Result<std::unique_ptr<sys::Process>> started = options_.launcher->Start(LoggerArgv(options_.program), how);
  if (!started.ok()) {
    if (started.error().Is(sys::kErrPipe)) {
      // No output to read at all: supervision ends for this collector.
      setErr(started.error().message());
      return false;
    }
    setErr("starting eslogger: " + started.error().message());
    return true;
  }
  std::shared_ptr<sys::Process> child = std::move(started).value();
  {
    std::lock_guard<std::mutex> lock(mu_);
    cmd_ = child;
    cmd_running_ = true;
    cmd_stop_killed_ = false;
    // Close may have looked for a child before this one was stored: the
    // child would then run unseen and Close would wait for it for good.
    if (stop.stop_requested()) {
      child->Kill();
      cmd_stop_killed_ = true;
    }
  }

  std::string line;
  bool first = true;
  sys::ReadOutcome outcome;
  while ((outcome = child->ReadLine(line, stop)) == sys::ReadOutcome::kLine) {
    if (first) {
      first = false;
      setErr("");
      delay = kFirstRestartDelay;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (lines_.size() >= kBufferLimit || line.size() > kBufferBytes - buffered_bytes_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
    } else {
      buffered_bytes_ += line.size();
      lines_.push_back(std::move(line));
    }
  }
  // Reading can end while the child still runs (a line past the limit, a
  // failed read, a stop request); a child blocked writing to the pipe that
  // is no longer read would never end by itself, so end it before waiting.
  if (outcome != sys::ReadOutcome::kEnd) child->Kill();
  const Status waited = child->Wait();
  bool stop_killed = outcome == sys::ReadOutcome::kStopped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Reaped: never signalled again (its pid may be another process's now).
    cmd_running_ = false;
    stop_killed = stop_killed || cmd_stop_killed_;
  }
  // What the stop itself ended ("signal: killed") is no failure of the
  // logger's: nothing to record or report.
  if (stop_killed) return true;

  std::string text(base::TrimSpace(child->Stderr()));
  if (outcome == sys::ReadOutcome::kTooLong) {
    text = fmt::format("output line longer than {} bytes", kMaxLine) + (text.empty() ? "" : "; " + text);
  } else if (text.empty() && !waited.ok()) {
    text = waited.error().message();
  }
  if (!text.empty()) {
    setErr("eslogger stopped: " + text);
    options_.err(fmt::format("qovi: eslogger: {}\n", text));
  }
  return true;
}

void Collector::setErr(std::string text) {
  std::lock_guard<std::mutex> lock(mu_);
  last_err_ = std::move(text);
}

void Collector::Close() {
  stop_.request_stop();
  sys::Task supervisor;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (cmd_ != nullptr && cmd_running_) {
      cmd_->Kill();
      cmd_stop_killed_ = true;
    }
    supervisor = std::move(supervisor_);
  }
  supervisor.Join();
}

std::vector<telemetry::Doc> Collector::Poll() {
  std::vector<telemetry::Doc> docs;
  PollInto([&docs](std::vector<telemetry::Doc>& part) {
    if (docs.empty()) {
      docs = std::move(part);
    } else {
      docs.insert(docs.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
    return OkStatus();
  });
  return docs;
}

void Collector::PollInto(const events::DocSink& sink, std::stop_token stop) {
  start();
  size_t left;
  {
    std::lock_guard<std::mutex> lock(mu_);
    left = lines_.size();
  }
  if (left == 0) return;
  const std::string device_id = device_id_();
  std::vector<std::string> taken;
  std::vector<telemetry::Doc> part;
  while (left > 0 && !stop.stop_requested()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      size_t bytes = 0;
      while (left > 0 && taken.size() < kPartLines && (taken.empty() || bytes + lines_.front().size() <= kPartBytes)) {
        bytes += lines_.front().size();
        taken.push_back(std::move(lines_.front()));
        lines_.pop_front();
        --left;
      }
      buffered_bytes_ -= bytes;
    }
    for (std::string& line : taken) {
      if (std::optional<telemetry::Doc> doc = ParseLine(line, device_id, options_.parse)) part.push_back(std::move(*doc));
      std::string().swap(line);  // a long line's memory goes back at once
    }
    taken.clear();
    // A part the sink could not keep is lost: its lines left the buffer,
    // and the logger never writes them again.
    if (!part.empty()) (void)sink(part);
    part.clear();
  }
}

std::vector<health::Check> Collector::Health() {
  start();
  std::string err;
  {
    std::lock_guard<std::mutex> lock(mu_);
    err = last_err_;
  }
  std::string detail;
  if (base::Contains(err, "macOS 13")) {
    detail = err;
  } else if (base::Contains(err, "NOT_PRIVILEGED")) {
    detail = kNotRootHint;
  } else if (!err.empty()) {
    detail = std::string(kFullDiskAccessHint) + "; last error: " + err;
  } else {
    detail = kFullDiskAccessHint;
  }
  std::vector<health::Check> checks;
  checks.push_back({"macos.eslogger", "Endpoint Security (eslogger)", err.empty(), std::move(detail)});
  if (const int64_t dropped = dropped_.load(std::memory_order_relaxed); dropped > 0) {
    checks.push_back({"macos.eslogger_buffer", "eslogger buffer", false,
                      fmt::format("{} events dropped because the buffer was full", dropped)});
  }
  return checks;
}

std::unique_ptr<Collector> NewCollector(events::DeviceIDFunc device_id, Options options) {
  return std::make_unique<Collector>(std::move(device_id), std::move(options));
}

}  // namespace qovi::macevents

// The security-event collector: the endpoint-security logger ("eslogger")
// run as a supervised child subscribed to nine event types, its JSON lines
// kept in a bounded buffer, and each poll turning the buffered lines into
// "qovi.macos.esf" documents. The logger is restarted with a growing delay
// whenever it ends; health reports a missing tool, a missing privilege or
// Full Disk Access, and lines dropped because the buffer was full.
//
// One collector per collection run. Thread contract: one caller (the events
// loop) calls Poll, Health and Close; the collector's own supervisor task
// ("eslogger"), started by the first Poll or Health and joined by Close, runs
// the logger.
//
// A logger that ends on its own is reported ("qovi: eslogger: ..."); one that
// Close ended is not: that is the stop, not a failure.
//
// Locks: mu_ only (the user-name cache's lock is taken by Poll after mu_ is
// released, never while holding it). Close signals the child holding mu_;
// the supervisor stores each child under mu_ and kills it at once when the
// stop request came first, so Close can never miss a child.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/events/source.h"
#include "internal/health/check.h"
#include "internal/macevents/parse.h"
#include "internal/sys/clock.h"
#include "internal/sys/command.h"
#include "internal/sys/process.h"
#include "internal/sys/task.h"
#include "internal/telemetry/doc/doc.h"

namespace qovi::macevents {

// The program, found through the search path, and its arguments.
inline constexpr char kProgram[] = "eslogger";
std::vector<std::string> LoggerArgv(std::string_view program = kProgram);

// Lines kept between two polls, and their bytes: a line arriving when the
// buffer holds kBufferLimit lines, or that would take it past kBufferBytes,
// is dropped and counted. The bytes bound what any local user can make the
// agent hold: an exec line carries the argument list, which may be
// megabytes; 64 MiB is ample for 50,000 ordinary events.
inline constexpr size_t kBufferLimit = 50000;
inline constexpr size_t kBufferBytes = 64 * 1024 * 1024;
// A poll takes the buffer and hands its documents on a part at a time: at
// most this many lines, or this many bytes of lines (at least one line).
inline constexpr size_t kPartLines = 1000;
inline constexpr size_t kPartBytes = 4 * 1024 * 1024;
// Only the last this many bytes of the logger's stderr are kept: the stop
// text, printed and shown in health, is what it said last.
inline constexpr size_t kStopTextBytes = 4 * 1024;
// The reader's first buffer, and the longest line (its line feed counted).
inline constexpr size_t kInitialLineBuffer = 256 * 1024;
inline constexpr size_t kMaxLine = 8 * 1024 * 1024;
// The wait before each restart: 5 s, doubled after each wait while below
// 300 s (5, 10, ..., 160, then 320 s each time); back to 5 s once a run
// delivers its first line.
inline constexpr sys::Duration kFirstRestartDelay = std::chrono::seconds(5);
inline constexpr sys::Duration kRestartDelayCap = std::chrono::seconds(300);

// The health texts.
inline constexpr char kNotFound[] = "eslogger not found (macOS 13 or later is required)";
inline constexpr char kNotRootHint[] =
    "the agent is not running as root; install it as a service (Install service in Qovi Agent, or sudo qovi "
    "service install)";
inline constexpr char kFullDiskAccessHint[] =
    "grant Full Disk Access to the Qovi agent (System Settings > Privacy & Security > Full Disk Access, or the "
    "qovi-fda.mobileconfig MDM profile)";

struct Options {
  // Starts the logger. Must outlive the collector, as must the clock.
  sys::ProcessLauncher* launcher = &sys::RealLauncher();
  // The program run; a name is searched in $PATH (by look_path at the first
  // start, and by the launcher at each start).
  std::string program = kProgram;
  std::function<Result<std::string>(std::string_view)> look_path = sys::LookPath;
  // The restart waits.
  sys::Clock* clock = &sys::SystemClock();
  // User names and the instant of lines without a readable time.
  ParseEnv parse;
  // Where the "qovi: eslogger: ..." lines go; empty: standard error.
  sys::LogSink err;
};

class CollectorTestPeer;

class Collector final : public events::Source {
 public:
  Collector(events::DeviceIDFunc device_id, Options options = {});
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;
  // Closes the collector.
  ~Collector() override;

  // Stops the supervisor, kills the running logger and waits for the
  // supervisor to end (at once: no restart wait outlasts it).
  void Close() override;
  // "macos.eslogger", and "macos.eslogger_buffer" once lines were dropped.
  std::vector<health::Check> Health() override;
  // The documents of every line buffered since the last poll, in order.
  std::vector<telemetry::Doc> Poll() override;
  // The same, handed to sink a part at a time (kPartLines, kPartBytes), each
  // part's lines taken from the buffer only when it is parsed: a poll holds
  // one part besides the buffer, and the logger's lines keep coming
  // meanwhile. Lines buffered after the poll began wait for the next one, and
  // so do those left when a stop request ends the poll between parts.
  void PollInto(const events::DocSink& sink, std::stop_token stop = {}) override;

 private:
  friend class CollectorTestPeer;

  void start();
  // The supervisor's loop and one run of the logger; false when supervision
  // must end for good.
  void supervise(std::stop_token stop);
  bool runOnce(std::stop_token stop, sys::Duration& delay);
  void setErr(std::string text);

  const events::DeviceIDFunc device_id_;
  const Options options_;
  std::stop_source stop_;  // requested once, by Close

  std::mutex mu_;
  std::deque<std::string> lines_;        // guarded by mu_
  size_t buffered_bytes_ = 0;            // guarded by mu_; of lines_
  std::string last_err_;                 // guarded by mu_; empty: healthy
  bool started_ = false;                 // guarded by mu_
  std::shared_ptr<sys::Process> cmd_;    // guarded by mu_; the latest child, kept after it ends
  bool cmd_running_ = false;             // guarded by mu_; cmd_ not yet waited for
  bool cmd_stop_killed_ = false;         // guarded by mu_; cmd_ was killed by Close
  sys::Task supervisor_;                 // guarded by mu_; taken and joined by Close
  std::atomic<int64_t> dropped_{0};      // never reset
};

std::unique_ptr<Collector> NewCollector(events::DeviceIDFunc device_id, Options options = {});

}  // namespace qovi::macevents

// The bodies of the administrator's commands: status, register, pause and
// resume, disconnect, the service command, the check that the service runs
// (installing it first when run as root), the hint shown when it does not,
// the comparison of agent versions, and the migration of a registration that
// a per-user installation of an earlier version left behind.
//
// Both programs call them: `qovi` from its command tree (command_tree.h),
// `qovi-gui` for its command words and its start-up migration. Every body
// talks to the running agent only through the control-socket client, one
// request per connection, and returns failures as errors that the caller
// prints. Results go to Env::out, warnings to Env::err.
//
// One caller at a time per Env; everything runs on the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <streambuf>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/ipc/client.h"
#include "internal/ipc/messages.h"
#include "internal/service/service.h"
#include "internal/sys/clock.h"

namespace qovi::cli {

// The terminal colours of every coloured line.
inline constexpr std::string_view kGrey = "\033[90m";
inline constexpr std::string_view kGreen = "\033[32m";
inline constexpr std::string_view kYellow = "\033[33m";
inline constexpr std::string_view kBold = "\033[1m";
inline constexpr std::string_view kReset = "\033[0m";
// Clears the whole line and returns to its start; moves one line up.
inline constexpr std::string_view kClearLine = "\033[2K\r";
inline constexpr std::string_view kLineUp = "\033[1A";

// The installed program's path and the data directory, as the texts name them.
inline constexpr std::string_view kInstalledBinary = service::kBinaryPath;
inline constexpr std::string_view kDataDir = config::kSystemDir;

// How long a freshly installed service gets to answer, and the pause between
// two attempts.
inline constexpr sys::Duration kServiceStartTimeout = std::chrono::seconds(20);
inline constexpr sys::Duration kServicePollInterval = std::chrono::milliseconds(500);

// The service installer as the commands reach it.
struct ServiceControl {
  std::function<Status()> install;
  std::function<Status()> uninstall;
  std::function<service::ServiceState()> query;
};

// Turns off the echo of standard input while a secret is typed. Returns the
// function that restores the terminal, or an empty function when standard
// input is not a terminal (nothing to hide, nothing to restore).
using HideInput = std::function<std::function<void()>()>;

// Everything a command body reaches the world through. ProcessEnv() gives
// the real ones; tests give streams, a temporary layout and fakes.
struct Env {
  std::ostream& out;
  std::ostream& err;
  std::istream& in;
  // Privilege, home directory and the root of the fixed system paths; the
  // control-socket client dials through it.
  config::Layout layout;
  ServiceControl service;
  // Stops and removes the current user's legacy per-user agent.
  std::function<Status()> remove_legacy;
  sys::Clock& clock;
  // The program's name as invoked (its first argument); nullopt when it was
  // started without one.
  std::optional<std::string> program;
  HideInput hide_input;
  std::chrono::milliseconds dial_timeout = ipc::Client::kDialTimeout;
  // Writes what `out` still holds and tells whether everything written to it
  // reached its file; empty: out's own state tells.
  std::function<Status()> finish_output;

  ipc::Client client() const { return ipc::Client(layout, dial_timeout); }
};

// Output to a file descriptor, buffered and written with write(2), that
// keeps the first failure: a command whose output was lost (a full disk, a
// closed terminal) must not report success. One thread at a time.
class FdOutput final : public std::streambuf {
 public:
  explicit FdOutput(int fd, std::string name);
  ~FdOutput() override;
  FdOutput(const FdOutput&) = delete;
  FdOutput& operator=(const FdOutput&) = delete;

  // Writes what is buffered; then OK, or the first failure of any write
  // ("write <name>: <errno text>").
  Status Finish();

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  bool Drain();

  int fd_;
  std::string name_;
  int errno_ = 0;
  char buf_[8192];
};

// The process's own streams (standard output through an FdOutput, which
// std::cout then writes through too), layout, installer, clock and
// terminal, with the program name given.
Env ProcessEnv(std::optional<std::string> program);

// Echo control of the terminal on descriptor fd (termios): echo off, the
// line feed still echoed, so the screen keeps its lines. While the echo is
// off, an interrupt, quit, hang-up or terminate signal puts the terminal
// back before the process dies of it.
HideInput TerminalHideInput(int fd);

// --- Administrative commands --------------------------------------------

// "pause" (true) and "resume" (false).
Status RunPause(const Env& env, bool paused);
// "disconnect".
Status RunDisconnect(const Env& env);
// "service" with "status" (or ""), "install" or "uninstall".
Status RunService(const Env& env, std::string_view action);
// What to do when the service cannot be reached.
std::string ServiceMissingHint(const Env& env);
// "sudo <program> service install", the program name quoted for a shell when
// it holds a space or a quote.
std::string InstallCommand(const Env& env);

// 1 when a is newer than b, -1 when older, 0 when equal or when either does
// not parse ("2.6" equals "2.6.0", "v2.6.1" equals "2.6.1").
int compareVersions(std::string_view a, std::string_view b);
// Dot-separated non-negative integers after one optional leading "v";
// nullopt when that is not what v holds.
std::optional<std::vector<int64_t>> parseVersion(std::string_view v);
// This program is newer than the running service.
bool ServiceOutdated(std::string_view service_version);

// Makes sure the service answers (installing it when root) and gives its
// status (all zero when the answer carried none).
Result<ipc::StatusResponse> ensureService(const Env& env);
// Polls "status" until the service answers or the timeout has passed.
Status waitForService(const Env& env, sys::Duration timeout);

// Carries a registration of an earlier per-user installation over to the
// system daemon. Never fails; prints only when not quiet.
void MigrateLegacy(const Env& env, bool quiet);

// --- Status and register ---------------------------------------------------

// "status": the status table, or the not-running row and the hint.
Status RunStatus(const Env& env);
// "register": the interactive enrolment with progress lines.
Status RunRegister(const Env& env, const std::string& org, const std::string& pin, bool quiet);

// "just now", "%ds ago", "%dm ago", "%dh ago", "%dd ago".
std::string formatDuration(sys::Duration elapsed);
// Prints the prompt, reads one line of input and returns it trimmed.
std::string promptInput(const Env& env, std::string_view prompt);
// One progress record of an enrolment as a terminal line; last_step is the
// step of the previous record (-1 before the first).
void printProgress(const Env& env, const ipc::RegisterProgress& progress, int64_t& last_step);

}  // namespace qovi::cli

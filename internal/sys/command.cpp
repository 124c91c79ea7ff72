#include "internal/sys/command.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stop_token>
#include <utility>

#include "internal/base/strings.h"
#include "internal/sys/process.h"
#include "internal/sys/socket.h"

namespace qovi::sys {

std::optional<std::string> CommandRunner::Output(const std::vector<std::string>& argv,
                                                 const CommandOptions& options) {
  CommandResult r = Run(argv, options);
  if (!r.status.ok()) {
    return std::nullopt;
  }
  return std::move(r.out);
}

Status CommandRunner::RunLines(const std::vector<std::string>& argv, const CommandOptions& options,
                               const std::function<bool(std::string_view line)>& on_line) {
  CommandResult r = Run(argv, options);
  if (!r.status.ok()) {
    return r.status;
  }
  std::string_view out = r.out;
  while (!out.empty()) {
    const size_t nl = out.find('\n');
    const std::string_view line = out.substr(0, nl);
    out.remove_prefix(nl == std::string_view::npos ? out.size() : nl + 1);
    if (!on_line(line)) {
      break;
    }
  }
  return OkStatus();
}

// ---- failure texts ----

Error NotFoundError(std::string_view name) {
  return Error("exec: " + base::Quote(name) + ": executable file not found in $PATH", nullptr, ENOENT);
}

Error ExitStatusError(int code) { return Error("exit status " + std::to_string(code)); }

namespace {

// The names a run's status gives the signals ("signal: hangup"), keyed by
// the platform's numbers; a signal without one is "signal N".
struct SignalName {
  int signo;
  const char* name;
};
constexpr std::array kSignalNames = {
    SignalName{SIGHUP, "hangup"},
    SignalName{SIGINT, "interrupt"},
    SignalName{SIGQUIT, "quit"},
    SignalName{SIGILL, "illegal instruction"},
    SignalName{SIGTRAP, "trace/breakpoint trap"},
    SignalName{SIGABRT, "aborted"},
    SignalName{SIGBUS, "bus error"},
    SignalName{SIGFPE, "floating point exception"},
    SignalName{SIGKILL, "killed"},
    SignalName{SIGUSR1, "user defined signal 1"},
    SignalName{SIGSEGV, "segmentation fault"},
    SignalName{SIGUSR2, "user defined signal 2"},
    SignalName{SIGPIPE, "broken pipe"},
    SignalName{SIGALRM, "alarm clock"},
    SignalName{SIGTERM, "terminated"},
    SignalName{SIGCHLD, "child exited"},
    SignalName{SIGCONT, "continued"},
    SignalName{SIGSTOP, "stopped (signal)"},
    SignalName{SIGTSTP, "stopped"},
    SignalName{SIGTTIN, "stopped (tty input)"},
    SignalName{SIGTTOU, "stopped (tty output)"},
    SignalName{SIGURG, "urgent I/O condition"},
    SignalName{SIGXCPU, "CPU time limit exceeded"},
    SignalName{SIGXFSZ, "file size limit exceeded"},
    SignalName{SIGVTALRM, "virtual timer expired"},
    SignalName{SIGPROF, "profiling timer expired"},
    SignalName{SIGWINCH, "window changed"},
    SignalName{SIGIO, "I/O possible"},
    SignalName{SIGSYS, "bad system call"},
};

std::string SignalText(int signo) {
  for (const SignalName& s : kSignalNames) {
    if (s.signo == signo) {
      return s.name;
    }
  }
  return "signal " + std::to_string(signo);
}

}  // namespace

Error SignalError(int signo) { return Error("signal: " + SignalText(signo)); }

Error TimedOutError(std::chrono::milliseconds timeout) {
  // The limit as text at millisecond precision: below a second in "ms",
  // else hours and minutes once a larger unit is present, then seconds with
  // their fraction's significant digits: "500ms", "1.5s", "1m30s", "2h0m0s".
  long long ms = timeout.count();
  std::string text;
  if (ms < 0) {
    text = "-";
    ms = -ms;
  }
  if (ms < 1000) {
    text += std::to_string(ms) + "ms";
  } else {
    long long h = ms / 3600000;
    long long m = ms / 60000 % 60;
    long long s = ms / 1000 % 60;
    long long frac = ms % 1000;
    if (h > 0) {
      text += std::to_string(h) + "h";
    }
    if (h > 0 || m > 0) {
      text += std::to_string(m) + "m";
    }
    text += std::to_string(s);
    if (frac != 0) {
      std::string digits = std::to_string(frac + 1000).substr(1);  // three digits
      while (digits.back() == '0') {
        digits.pop_back();
      }
      text += "." + digits;
    }
    text += "s";
  }
  return Error("timed out after " + text);
}

Error StoppedError() { return Error("stopped"); }

Error OutputTooLargeError(size_t limit) { return Error("output larger than " + std::to_string(limit) + " bytes"); }

Status StatusFromWait(int wait_status, int* exit_code) {
  *exit_code = -1;
  if (WIFEXITED(wait_status)) {
    *exit_code = WEXITSTATUS(wait_status);
    if (*exit_code == 0) {
      return OkStatus();
    }
    return ExitStatusError(*exit_code);
  }
  if (WIFSIGNALED(wait_status)) {
    Error e = SignalError(WTERMSIG(wait_status));
#ifdef WCOREDUMP
    if (WCOREDUMP(wait_status)) {
      return Error(e.message() + " (core dumped)");
    }
#endif
    return e;
  }
  return Error("unknown wait status " + std::to_string(wait_status));
}

// ---- PATH resolution ----

namespace {

// 0 when path is something the caller may execute, else the errno.
int CheckExecutable(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    return errno;
  }
  if (S_ISDIR(st.st_mode)) {
    return EISDIR;
  }
  if (faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) {
    return errno;
  }
  return 0;
}

}  // namespace

Result<std::string> LookPath(std::string_view name) {
  std::string file(name);
  if (file.find('/') != std::string::npos) {
    int err = CheckExecutable(file);
    if (err == 0) {
      return file;
    }
    const char* op = (err == EISDIR || err == EACCES || err == EPERM) ? nullptr : "stat ";
    std::string cause = op ? op + file + ": " + ErrnoText(err) : ErrnoText(err);
    return Error("exec: " + base::Quote(name) + ": " + cause, nullptr, err);
  }
  if (file.empty()) {
    return NotFoundError(name);
  }
  const char* env = std::getenv("PATH");
  // An unset or empty PATH has no entries at all; otherwise every ":" parts
  // two entries, and an empty one means the current directory.
  if (env == nullptr || *env == '\0') {
    return NotFoundError(name);
  }
  for (std::string_view entry : base::Split(env, ":")) {
    std::string dir = entry.empty() ? std::string(".") : std::string(entry);
    std::string candidate = dir + "/" + file;
    if (CheckExecutable(candidate) != 0) {
      continue;
    }
    if (dir[0] != '/') {
      return Error("exec: " + base::Quote(name) +
                   ": cannot run executable found relative to current directory");
    }
    return candidate;
  }
  return NotFoundError(name);
}

// ---- the runner ----

namespace {

using SteadyClock = std::chrono::steady_clock;

// Milliseconds for poll() until deadline, rounded up so that a wait never
// ends just before it.
int PollTimeout(const SteadyClock::time_point& deadline) {
  auto left = deadline - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) {
    return 0;
  }
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 60000 ? 60000 : static_cast<int>(ms);
}

bool Expired(const SteadyClock::time_point& deadline) { return SteadyClock::now() >= deadline; }

// Reads what is there into *dst; false at end of output or on a read error.
bool ReadSome(int fd, std::string* dst) {
  constexpr size_t kChunk = 64 * 1024;
  for (;;) {
    size_t old = dst->size();
    dst->resize(old + kChunk);
    ssize_t n = read(fd, dst->data() + old, kChunk);
    dst->resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n > 0) {
      return true;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    return false;
  }
}

// Why a run's wait ended before the child was reaped.
enum class Cut { kNone, kTimedOut, kStopped, kTooLarge, kEnough };

using LineFunc = std::function<bool(std::string_view line)>;

// What handing on the lines came to.
enum class Handed { kMore, kEnough, kTooLarge };

// Hands on the whole lines at the front of *out and removes them (with the
// rest too, at end of output); kEnough once on_line has had enough. A line
// longer than the cap on output (its "\n" counted) is not handed on: the run
// is cut there, whether it came in one read or in several.
Handed HandLines(std::string* out, bool at_end, size_t max_output, const LineFunc& on_line) {
  size_t begin = 0;
  Handed handed = Handed::kMore;
  for (;;) {
    const size_t nl = out->find('\n', begin);
    if (nl == std::string::npos) {
      break;
    }
    if (nl - begin >= max_output) {
      handed = Handed::kTooLarge;
      break;
    }
    const bool more = on_line(std::string_view(*out).substr(begin, nl - begin));
    begin = nl + 1;
    if (!more) {
      handed = Handed::kEnough;
      break;
    }
  }
  if (handed == Handed::kMore && at_end && begin < out->size()) {
    if (out->size() - begin > max_output) {
      handed = Handed::kTooLarge;
    } else {
      handed = on_line(std::string_view(*out).substr(begin)) ? Handed::kMore : Handed::kEnough;
      begin = out->size();
    }
  }
  out->erase(0, begin);
  return handed;
}

// A self-pipe that a stop request wakes, so that a poll() on the child's
// output also returns for it. Inert for a token that can never be stopped.
class StopPipe {
 public:
  explicit StopPipe(const std::stop_token& stop) {
    if (!stop.stop_possible()) return;
    Result<WakePipe> pipe = WakePipe::Open();
    // Without the pipe the run still ends at its time limit.
    if (!pipe.ok()) return;
    pipe_ = std::move(pipe).value();
    callback_.emplace(stop, Poke{&pipe_});
  }
  // -1 when there is none (poll() then skips it).
  int fd() const { return pipe_.valid() ? pipe_.read_fd() : -1; }

 private:
  struct Poke {
    const WakePipe* pipe;
    void operator()() const { pipe->Wake(); }
  };
  WakePipe pipe_;
  // Declared last: unregistered before the pipe closes.
  std::optional<std::stop_callback<Poke>> callback_;
};

// Drains stdout and stderr together, so that neither pipe fills while the
// other is read, until both end, the deadline passes, the stop token is
// triggered or the output passes its cap. With on_line, stdout's lines go
// there as they come and only a line not yet ended is held (kEnough once
// on_line has had enough), and stderr is read but not kept.
Cut Drain(SpawnedChild& child, const SteadyClock::time_point& deadline, const CommandOptions& options,
          const StopPipe& stop_pipe, std::string* out, std::string* err, const LineFunc* on_line) {
  for (;;) {
    if (options.stop.stop_requested()) {
      return Cut::kStopped;
    }
    if (out->size() + err->size() > options.max_output) {
      return Cut::kTooLarge;
    }
    pollfd fds[3];
    std::string* dst[3];
    int which[3];
    nfds_t n = 0;
    if (child.out.valid()) {
      fds[n] = {child.out.get(), POLLIN, 0};
      dst[n] = out;
      which[n++] = 1;
    }
    if (child.err.valid()) {
      fds[n] = {child.err.get(), POLLIN, 0};
      dst[n] = err;
      which[n++] = 2;
    }
    if (n == 0) {
      return Cut::kNone;
    }
    const nfds_t outputs = n;
    fds[n++] = {stop_pipe.fd(), POLLIN, 0};
    int ready = poll(fds, n, PollTimeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Nothing sensible is left to wait on; treat the output as ended.
      child.CloseOut();
      child.CloseErr();
      return Cut::kNone;
    }
    if (ready == 0) {
      if (Expired(deadline)) {
        return Cut::kTimedOut;
      }
      continue;
    }
    for (nfds_t i = 0; i < outputs; ++i) {
      if (fds[i].revents == 0) {
        continue;
      }
      const bool more = ReadSome(fds[i].fd, dst[i]);
      if (!more) {
        which[i] == 1 ? child.CloseOut() : child.CloseErr();
      }
      if (on_line == nullptr) {
        continue;
      }
      if (which[i] == 2 && options.stderr_mode == StderrMode::kKeep) {
        err->clear();
      } else {
        const Handed handed = HandLines(out, !child.out.valid(), options.max_output, *on_line);
        if (handed == Handed::kEnough) return Cut::kEnough;
        if (handed == Handed::kTooLarge) return Cut::kTooLarge;
      }
    }
  }
}

pid_t WaitPid(pid_t pid, int* status, int flags) {
  for (;;) {
    pid_t r = waitpid(pid, status, flags);
    if (r >= 0 || errno != EINTR) {
      return r;
    }
  }
}

// The output ended, but the child may live on with its stdout closed: the
// limits still hold while it is waited for. No portable call waits for a
// child with a time-out, so poll its state, backing off (to 20 ms at most,
// which is also how late a stop request may be seen here).
Cut WaitExit(pid_t pid, const SteadyClock::time_point& deadline, const std::stop_token& stop, int* wait_status,
             pid_t* reaped) {
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    *reaped = WaitPid(pid, wait_status, WNOHANG);
    if (*reaped != 0) {
      return Cut::kNone;
    }
    if (stop.stop_requested()) {
      return Cut::kStopped;
    }
    if (PollTimeout(deadline) == 0) {
      return Cut::kTimedOut;
    }
    auto left = deadline - SteadyClock::now();
    auto nap = std::min<SteadyClock::duration>(pause, left);
    timespec ts{};
    ts.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(nap).count();
    ts.tv_nsec = (std::chrono::duration_cast<std::chrono::nanoseconds>(nap) - std::chrono::seconds(ts.tv_sec)).count();
    nanosleep(&ts, nullptr);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
}

class PosixRunner final : public CommandRunner {
 public:
  CommandResult Run(const std::vector<std::string>& argv, const CommandOptions& options) override {
    return Exec(argv, options, nullptr);
  }
  Status RunLines(const std::vector<std::string>& argv, const CommandOptions& options,
                  const LineFunc& on_line) override {
    return Exec(argv, options, &on_line).status;
  }

 private:
  static CommandResult Exec(const std::vector<std::string>& argv, const CommandOptions& options,
                            const LineFunc* on_line);
};

CommandResult PosixRunner::Exec(const std::vector<std::string>& argv, const CommandOptions& options,
                                const LineFunc* on_line) {
  CommandResult result;
  if (options.stop.stop_requested()) {
    result.status = StoppedError();
    return result;
  }
  const SteadyClock::time_point deadline = SteadyClock::now() + options.limit();
  // Before the child exists: a stop request from now on wakes the drain.
  const StopPipe stop_pipe(options.stop);
  Result<SpawnedChild> spawned = SpawnChild(argv, options.stderr_mode);
  if (!spawned.ok()) {
    result.status = std::move(spawned).error();
    return result;
  }
  SpawnedChild child = std::move(spawned).value();

  Cut cut = Drain(child, deadline, options, stop_pipe, &result.out, &result.err, on_line);
  child.CloseOut();
  child.CloseErr();

  int wait_status = 0;
  pid_t reaped = 0;
  if (cut == Cut::kNone && on_line != nullptr) {
    // A last line without its "\n" (the pipe ended with it unread).
    const Handed handed = HandLines(&result.out, true, options.max_output, *on_line);
    if (handed == Handed::kEnough) cut = Cut::kEnough;
    if (handed == Handed::kTooLarge) cut = Cut::kTooLarge;
  }
  if (cut == Cut::kNone) {
    cut = WaitExit(child.pid, deadline, options.stop, &wait_status, &reaped);
  }
  if (cut != Cut::kNone) {
    // Not reaped yet, so the pid (and the group it leads) is still ours. The
    // whole group goes: a grandchild holding stdout would outlive the child.
    kill(-child.pid, SIGKILL);
  }
  if (reaped == 0) {
    reaped = WaitPid(child.pid, &wait_status, 0);
  }
  if (reaped < 0) {
    result.status = Error::FromErrno("wait", errno);
    return result;
  }
  result.status = StatusFromWait(wait_status, &result.exit_code);
  switch (cut) {
    case Cut::kNone:
      break;
    case Cut::kTimedOut:
      result.status = TimedOutError(options.limit());
      break;
    case Cut::kStopped:
      result.status = StoppedError();
      break;
    case Cut::kTooLarge:
      result.status = OutputTooLargeError(options.max_output);
      result.out.clear();
      result.err.clear();
      break;
    case Cut::kEnough:
      // Killed because it had printed what was asked for: not a failure.
      result.status = OkStatus();
      break;
  }
  return result;
}

}  // namespace

CommandRunner& RealRunner() {
  static PosixRunner runner;
  return runner;
}

}  // namespace qovi::sys

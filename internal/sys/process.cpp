#include "internal/sys/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/sys/socket.h"

extern char** environ;

namespace qovi::sys {

const ErrorCode kErrPipe{"pipe"};

namespace {

// Stderr is read a block at a time: a child that floods it costs one wake-up
// per block.
constexpr size_t kStderrBlock = 64 * 1024;
// After the child ended, at most this much more of stderr is read.
constexpr size_t kStderrAfterEnd = 1024 * 1024;
// How long a killed child may take to end before Wait gives up on it.
constexpr std::chrono::milliseconds kKillWait{1000};
// The longest pause between two looks for the child's end.
constexpr int kEndPollMs = 50;

Error PipeError(int err) {
  Error e = Error::FromErrno("pipe", err);
  return Error(e.message(), &kErrPipe, err);
}

// Moves fd above 2, so that wiring a child's 0, 1 and 2 never overwrites
// another of its pipe ends (possible when the parent runs with a standard
// descriptor closed).
int KeepAboveStd(int fd) {
  if (fd > 2) {
    return fd;
  }
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  close(fd);
  errno = saved;
  return moved;
}

// Both ends close-on-exec from birth: children are spawned from several
// threads at once, and a write end leaked into another child keeps its
// reader from ever seeing the end of output.
Status MakePipe(Fd* read_end, Fd* write_end) {
  int fds[2];
#if defined(__APPLE__)
  // No pipe2 here; POSIX_SPAWN_CLOEXEC_DEFAULT covers the window before
  // FD_CLOEXEC is set, for children spawned through SpawnChild.
  if (pipe(fds) != 0) {
    return PipeError(errno);
  }
  for (int fd : fds) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
#else
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return PipeError(errno);
  }
#endif
  for (int& fd : fds) {
    fd = KeepAboveStd(fd);
  }
  const int err = errno;
  *read_end = Fd(fds[0]);
  *write_end = Fd(fds[1]);
  if (!read_end->valid() || !write_end->valid()) {
    read_end->Close();
    write_end->Close();
    return PipeError(err);
  }
  return OkStatus();
}

pid_t WaitPid(pid_t pid, int* status, int flags) {
  for (;;) {
    pid_t r = waitpid(pid, status, flags);
    if (r >= 0 || errno != EINTR) {
      return r;
    }
  }
}

}  // namespace

Result<SpawnedChild> SpawnChild(const std::vector<std::string>& argv, StderrMode stderr_mode) {
  if (argv.empty()) {
    return Error("exec: no command");
  }
  std::string path = argv[0];
  if (path.find('/') == std::string::npos) {
    Result<std::string> found = LookPath(path);
    if (!found.ok()) {
      return std::move(found).error();
    }
    path = std::move(found).value();
  }

  Fd out_r, out_w, err_r, err_w;
  QOVI_RETURN_IF_ERROR(MakePipe(&out_r, &out_w));
  if (stderr_mode == StderrMode::kKeep) {
    QOVI_RETURN_IF_ERROR(MakePipe(&err_r, &err_w));
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc != 0) {
    return Error::FromErrno("fork/exec " + path, rc);
  }
  rc = posix_spawnattr_init(&attr);
  if (rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return Error::FromErrno("fork/exec " + path, rc);
  }

  auto check = [&rc](int r) {
    if (rc == 0) {
      rc = r;
    }
  };
  check(posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0));
  check(posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1));
  switch (stderr_mode) {
    case StderrMode::kDiscard:
      check(posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0));
      break;
    case StderrMode::kMerge:
      // One pipe behind both descriptors keeps the order in which the child
      // wrote them.
      check(posix_spawn_file_actions_adddup2(&actions, out_w.get(), 2));
      break;
    case StderrMode::kKeep:
      check(posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2));
      break;
  }

  // The child starts with an empty signal mask and every catchable signal at
  // its default, whatever this process blocks or ignores (ignored
  // dispositions survive exec), and leads a process group of its own so that
  // a time-out or Kill can take its descendants with it.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP;
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  sigset_t mask;
  sigemptyset(&mask);
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  check(posix_spawnattr_setflags(&attr, flags));
  check(posix_spawnattr_setsigmask(&attr, &mask));
  check(posix_spawnattr_setsigdefault(&attr, &defaults));
  check(posix_spawnattr_setpgroup(&attr, 0));

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const std::string& a : argv) {
    cargv.push_back(const_cast<char*>(a.c_str()));
  }
  cargv.push_back(nullptr);

  pid_t pid = -1;
  if (rc == 0) {
    rc = posix_spawnp(&pid, path.c_str(), &actions, &attr, cargv.data(), environ);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return Error::FromErrno("fork/exec " + path, rc);
  }

  SpawnedChild child;
  child.pid = pid;
  child.out = std::move(out_r);
  child.err = std::move(err_r);
  return child;
}

// ---- Process ----

ReadOutcome Process::ReadLines(const std::function<void(std::string_view)>& on_line, std::stop_token stop) {
  std::string line;
  for (;;) {
    ReadOutcome outcome = ReadLine(line, stop);
    if (outcome != ReadOutcome::kLine) {
      return outcome;
    }
    on_line(line);
  }
}

namespace {

// Lock order: mu_ only. mu_ makes "reaped" and "signal the pid" exclusive, so
// that Kill never reaches a pid that the system may have handed to another
// process.
class PosixProcess final : public Process {
 public:
  PosixProcess(SpawnedChild child, WakePipe wake, const ProcessOptions& options)
      : child_(std::move(child)),
        wake_(std::move(wake)),
        max_line_(std::max<size_t>(options.max_line, 1)),
        max_stderr_(options.max_stderr),
        buf_(std::clamp<size_t>(options.initial_buffer, 1, max_line_)) {}

  ~PosixProcess() override {
    if (!waited_) {
      Kill();
      (void)Wait();
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (!reaped_) {
      // A child that outlived the bounded wait after its kill: reaped if it
      // has died since, else left (it can do no more than stay a zombie).
      int status = 0;
      (void)WaitPid(child_.pid, &status, WNOHANG);
    }
  }

  ReadOutcome ReadLine(std::string& line, std::stop_token stop) override;
  void Kill() override;
  Status Wait() override;
  int ExitCode() const override { return exit_code_; }
  std::string Stderr() const override { return stderr_; }

 private:
  ReadOutcome Finish(ReadOutcome outcome) {
    final_ = outcome;
    return outcome;
  }
  void TakeLine(std::string& line, size_t end) {
    size_t len = end - begin_;
    if (len > 0 && buf_[begin_ + len - 1] == '\r') {
      --len;
    }
    line.assign(buf_.data() + begin_, len);
  }
  // Reads one block of stderr, keeping only the last max_stderr_ bytes of
  // all it read; 0 once it ended (the pipe is then closed).
  size_t ReadStderr() {
    if (err_chunk_.empty()) err_chunk_.resize(kStderrBlock);
    for (;;) {
      ssize_t n = read(child_.err.get(), err_chunk_.data(), err_chunk_.size());
      if (n > 0) {
        KeepStderrTail(std::string_view(err_chunk_.data(), static_cast<size_t>(n)));
        return static_cast<size_t>(n);
      }
      if (n < 0 && errno == EINTR) {
        continue;
      }
      child_.CloseErr();
      return 0;
    }
  }
  void KeepStderrTail(std::string_view got) {
    if (got.size() >= max_stderr_) {
      stderr_.assign(got.substr(got.size() - max_stderr_));
      return;
    }
    stderr_.append(got);
    if (stderr_.size() > max_stderr_) {
      stderr_.erase(0, stderr_.size() - max_stderr_);
    }
  }
  // Reads what stderr holds right now, up to limit bytes: after the child
  // ended, only a descendant can write more, and it may never stop.
  void DrainStderrNow(size_t limit) {
    size_t taken = 0;
    while (child_.err.valid() && taken < limit) {
      pollfd fd = {child_.err.get(), POLLIN, 0};
      int ready = poll(&fd, 1, 0);
      if (ready < 0 && errno == EINTR) {
        continue;
      }
      if (ready <= 0) {
        return;
      }
      taken += ReadStderr();
    }
  }
  // Whether the child has ended (it stays unreaped); also when it is not
  // ours to wait for (SIGCHLD ignored), which the reap then reports.
  bool Ended() const {
    for (;;) {
      siginfo_t info;
      std::memset(&info, 0, sizeof info);
      if (waitid(P_PID, static_cast<id_t>(child_.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
        return info.si_pid == child_.pid;
      }
      if (errno != EINTR) {
        return true;
      }
    }
  }

  SpawnedChild child_;  // pid fixed; pipes used by the owner thread only
  const WakePipe wake_;  // Kill and stop requests cut a poll short
  const size_t max_line_;
  const size_t max_stderr_;

  std::mutex mu_;
  bool reaped_ = false;  // guarded by mu_
  std::atomic<bool> killed_{false};

  // Owner thread only.
  std::vector<char> buf_;  // bytes [begin_, end_) not yet handed out
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t scan_ = 0;  // no "\n" in [begin_, scan_)
  bool eof_ = false;
  ReadOutcome final_ = ReadOutcome::kLine;  // kLine while reading goes on
  std::string stderr_;
  std::vector<char> err_chunk_;  // one read of stderr
  bool waited_ = false;
  Status status_;
  int exit_code_ = -1;
};

ReadOutcome PosixProcess::ReadLine(std::string& line, std::stop_token stop) {
  if (final_ != ReadOutcome::kLine) {
    return final_;
  }
  for (;;) {
    if (stop.stop_requested()) {
      return ReadOutcome::kStopped;
    }
    if (killed_.load()) {
      return Finish(ReadOutcome::kEnd);
    }
    if (const void* nl = std::memchr(buf_.data() + scan_, '\n', end_ - scan_)) {
      size_t at = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data());
      TakeLine(line, at);
      begin_ = scan_ = at + 1;
      return ReadOutcome::kLine;
    }
    scan_ = end_;
    if (eof_) {
      if (begin_ < end_) {
        TakeLine(line, end_);
        begin_ = scan_ = end_;
        return ReadOutcome::kLine;
      }
      return Finish(ReadOutcome::kEnd);
    }
    if (end_ - begin_ >= max_line_) {
      return Finish(ReadOutcome::kTooLong);
    }
    if (end_ == buf_.size()) {
      if (begin_ > 0) {
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        scan_ -= begin_;
        begin_ = 0;
      } else {
        buf_.resize(std::min(buf_.size() * 2, max_line_));
      }
    }
    if (!child_.out.valid()) {
      return Finish(ReadOutcome::kEnd);
    }

    std::stop_callback wake_on_stop(stop, [this] { wake_.Wake(); });
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {wake_.read_fd(), POLLIN, 0};
    fds[n++] = {child_.out.get(), POLLIN, 0};
    if (child_.err.valid()) {
      fds[n++] = {child_.err.get(), POLLIN, 0};
    }
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Finish(ReadOutcome::kFailed);
    }
    if (fds[0].revents != 0) {
      wake_.Drain();
    }
    if (n == 3 && fds[2].revents != 0) {
      ReadStderr();
    }
    if (fds[1].revents != 0) {
      ssize_t got = read(child_.out.get(), buf_.data() + end_, buf_.size() - end_);
      if (got > 0) {
        end_ += static_cast<size_t>(got);
      } else if (got == 0) {
        eof_ = true;
      } else if (errno != EINTR) {
        return Finish(ReadOutcome::kFailed);
      }
    }
  }
}

void PosixProcess::Kill() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!reaped_) {
      // The group takes its descendants; the child itself may have left the
      // group (setpgid), and until it is reaped its pid is still its own.
      kill(-child_.pid, SIGKILL);
      kill(child_.pid, SIGKILL);
    }
    killed_.store(true);
  }
  wake_.Wake();
}

Status PosixProcess::Wait() {
  if (waited_) {
    return status_;
  }
  if (final_ == ReadOutcome::kLine) {
    final_ = ReadOutcome::kEnd;
  }
  child_.CloseOut();
  // Until the child ends, stderr is read (a child blocked writing to it
  // would never end) and the end looked for between reads, never by a
  // blocking wait: a descendant may hold stderr open for good, and after a
  // Kill the wait is bounded, as a child stuck in the kernel may not die.
  bool ended = false;
  int slice_ms = 1;
  std::optional<std::chrono::steady_clock::time_point> give_up;
  for (;;) {
    if (Ended()) {
      ended = true;
      break;
    }
    if (killed_.load()) {
      const auto now = std::chrono::steady_clock::now();
      if (!give_up.has_value()) {
        give_up = now + kKillWait;
      } else if (now >= *give_up) {
        break;
      }
    }
    pollfd fds[2] = {{wake_.read_fd(), POLLIN, 0}, {child_.err.get(), POLLIN, 0}};
    const nfds_t n = child_.err.valid() ? 2 : 1;
    const int ready = poll(fds, n, slice_ms);
    slice_ms = std::min(slice_ms * 2, kEndPollMs);
    if (ready <= 0) {
      continue;
    }
    if (fds[0].revents != 0) {
      wake_.Drain();
    }
    if (n == 2 && fds[1].revents != 0) {
      ReadStderr();
    }
  }
  if (ended) {
    DrainStderrNow(kStderrAfterEnd);
  }

  int wait_status = 0;
  pid_t reaped = -1;
  int wait_errno = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ended) {
      // Stderr still open after the child ended: a descendant holds it. Its
      // group goes too, while the unreaped child still holds the group's id.
      if (child_.err.valid()) {
        kill(-child_.pid, SIGKILL);
      }
      reaped = WaitPid(child_.pid, &wait_status, 0);
      wait_errno = errno;
      // Reaped, or not ours to wait for (SIGCHLD ignored): either way never
      // signalled again.
      reaped_ = true;
    }
  }
  child_.CloseErr();
  waited_ = true;
  if (!ended) {
    // Left unreaped: its pid stays its own, so a later Kill is still safe.
    status_ = Error("process " + std::to_string(child_.pid) + " did not end within " +
                    std::to_string(kKillWait.count()) + " ms of being killed");
  } else if (reaped < 0) {
    status_ = Error::FromErrno("wait", wait_errno);
  } else {
    status_ = StatusFromWait(wait_status, &exit_code_);
  }
  return status_;
}

class PosixLauncher final : public ProcessLauncher {
 public:
  Result<std::unique_ptr<Process>> Start(const std::vector<std::string>& argv,
                                         const ProcessOptions& options) override {
    Result<WakePipe> wake = WakePipe::Open();
    if (!wake.ok()) {
      return PipeError(wake.error().sys_errno());
    }
    Result<SpawnedChild> child = SpawnChild(argv, options.stderr_mode);
    if (!child.ok()) {
      return std::move(child).error();
    }
    return std::unique_ptr<Process>(
        std::make_unique<PosixProcess>(std::move(child).value(), std::move(wake).value(), options));
  }
};

}  // namespace

ProcessLauncher& RealLauncher() {
  static PosixLauncher launcher;
  return launcher;
}

}  // namespace qovi::sys

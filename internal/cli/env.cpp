#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>
#include <utility>
#include <vector>

#include "internal/cli/cli.h"
#include "internal/daemon/daemon.h"
#include "internal/service/service.h"

namespace qovi::cli {

namespace {

// The terminal settings to put back should a signal end the process while
// the echo is off. Written before the handlers are installed and read only
// by them; one prompt at a time.
int g_terminal_fd = -1;
termios g_terminal_saved{};
volatile sig_atomic_t g_terminal_hidden = 0;

// The signals that end a process at a prompt: Ctrl-C, Ctrl-\, a terminal
// that goes away, and kill.
constexpr int kEndingSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

extern "C" void RestoreTerminalAndDie(int sig) {
  if (g_terminal_hidden) ::tcsetattr(g_terminal_fd, TCSANOW, &g_terminal_saved);
  // Then die of the signal as usual: it is delivered again, to the default
  // action, once this handler returns.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

HideInput TerminalHideInput(int fd) {
  return [fd]() -> std::function<void()> {
    if (::isatty(fd) != 1) return {};
    termios saved{};
    if (::tcgetattr(fd, &saved) != 0) return {};
    termios quiet = saved;
    // The line feed that ends the input is still echoed, so the cursor moves
    // to the next line exactly as it would after a visible answer.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;

    // The handlers go in before the echo goes off, and come out after it is
    // back on, so that no signal in between leaves the terminal silent. A
    // signal the process was started ignoring stays ignored.
    g_terminal_fd = fd;
    g_terminal_saved = saved;
    g_terminal_hidden = 1;
    struct Previous {
      int sig;
      struct sigaction action;
      bool replaced;
    };
    auto previous = std::make_shared<std::vector<Previous>>();
    for (int sig : kEndingSignals) {
      Previous p{sig, {}, false};
      if (::sigaction(sig, nullptr, &p.action) == 0 && p.action.sa_handler != SIG_IGN) {
        struct sigaction restore_and_die {};
        restore_and_die.sa_handler = RestoreTerminalAndDie;
        sigemptyset(&restore_and_die.sa_mask);
        for (int other : kEndingSignals) sigaddset(&restore_and_die.sa_mask, other);
        p.replaced = ::sigaction(sig, &restore_and_die, nullptr) == 0;
      }
      previous->push_back(p);
    }
    auto put_back = [fd, saved, previous] {
      ::tcsetattr(fd, TCSANOW, &saved);
      g_terminal_hidden = 0;
      for (const Previous& p : *previous) {
        if (p.replaced) ::sigaction(p.sig, &p.action, nullptr);
      }
    };
    // TCSANOW: input typed ahead must not be thrown away.
    if (::tcsetattr(fd, TCSANOW, &quiet) != 0) {
      put_back();
      return {};
    }
    return put_back;
  };
}

FdOutput::FdOutput(int fd, std::string name) : fd_(fd), name_(std::move(name)) {
  setp(buf_, buf_ + sizeof buf_);
}

FdOutput::~FdOutput() { (void)Drain(); }

bool FdOutput::Drain() {
  const char* p = pbase();
  size_t left = static_cast<size_t>(pptr() - pbase());
  setp(buf_, buf_ + sizeof buf_);
  // After a failure the rest is dropped: the exit status reports it.
  while (errno_ == 0 && left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A descriptor inherited in non-blocking mode: wait until it drains.
      pollfd pfd{fd_, POLLOUT, 0};
      if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) errno_ = errno;
    } else {
      errno_ = n < 0 ? errno : EIO;
    }
  }
  return errno_ == 0;
}

FdOutput::int_type FdOutput::overflow(int_type c) {
  if (!Drain()) return traits_type::eof();
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

std::streamsize FdOutput::xsputn(const char* s, std::streamsize n) {
  std::streamsize done = 0;
  while (done < n) {
    if (pptr() == epptr() && !Drain()) return done;
    const std::streamsize room = std::min<std::streamsize>(epptr() - pptr(), n - done);
    std::memcpy(pptr(), s + done, static_cast<size_t>(room));
    pbump(static_cast<int>(room));
    done += room;
  }
  return done;
}

int FdOutput::sync() { return Drain() ? 0 : -1; }

Status FdOutput::Finish() {
  if (!Drain()) return Error::FromErrno("write " + name_, errno_);
  return OkStatus();
}

Env ProcessEnv(std::optional<std::string> program) {
  // Never destroyed: std::cout is flushed after every static is gone.
  static FdOutput* const stdout_buffer = new FdOutput(STDOUT_FILENO, "standard output");
  std::cout.rdbuf(stdout_buffer);
  return Env{
      .out = std::cout,
      .err = std::cerr,
      .in = std::cin,
      .layout = config::Layout(),
      .service =
          ServiceControl{
              .install = [] { return service::Install(); },
              .uninstall = [] { return service::Uninstall(); },
              .query = [] { return service::Query(); },
          },
      .remove_legacy = [] { return daemon::RemoveLegacy(); },
      .clock = sys::SystemClock(),
      .program = std::move(program),
      .hide_input = TerminalHideInput(STDIN_FILENO),
      .finish_output = [] { return stdout_buffer->Finish(); },
  };
}

}  // namespace qovi::cli

#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <utility>

#include "internal/cli/cli.h"
#include "internal/daemon/daemon.h"
#include "internal/service/service.h"

namespace qovi::cli {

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
    // TCSANOW: input typed ahead must not be thrown away.
    if (::tcsetattr(fd, TCSANOW, &quiet) != 0) return {};
    return [fd, saved] { ::tcsetattr(fd, TCSANOW, &saved); };
  };
}

Env ProcessEnv(std::optional<std::string> program) {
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
  };
}

}  // namespace qovi::cli

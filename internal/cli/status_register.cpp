/*
 * Prints the device's status and runs its registration, both through calls to the background
 * service on env.client(), writing to env.out and reading answers from env.in. RunStatus asks for
 * "status" and renders a table of labels padded to 13 columns, using formatDuration for ages.
 * RunRegister makes sure the service runs and gathers the organization ID and PIN from flags or
 * prompts. It then calls "register" and redraws one progress line per step through printProgress.
 * Both first call MigrateLegacy, so anything it prints comes first, and output is flushed after
 * each block so it shows before a call that may wait.
 */
#include <istream>
#include <ostream>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/cli/cli.h"

namespace qovi::cli {
namespace {

// The time elapsed since an instant, on the wall clock.
std::string Since(const Env& env, const base::Instant& then) {
  // Wraps the nanosecond count from NanosSince in a chrono duration so formatDuration can put it
  // in a bucket.
  return formatDuration(std::chrono::nanoseconds(env.clock.Now().NanosSince(then)));
}

}  // namespace

// Picks the unit by threshold and truncates rather than rounds: 59.9 seconds gives "59s ago", 3599
// seconds gives "59m ago", and 172799 seconds is 47 hours, so 47 / 24 gives "1d ago". Anything
// under a second, negative durations included, is "just now".
std::string formatDuration(sys::Duration elapsed) {
  using std::chrono::duration_cast;
  if (elapsed < std::chrono::seconds(1)) return "just now";
  if (elapsed < std::chrono::minutes(1)) {
    return fmt::format("{}s ago", duration_cast<std::chrono::seconds>(elapsed).count());
  }
  if (elapsed < std::chrono::hours(1)) {
    return fmt::format("{}m ago", duration_cast<std::chrono::minutes>(elapsed).count());
  }
  const int64_t hours = duration_cast<std::chrono::hours>(elapsed).count();
  if (hours < 24) return fmt::format("{}h ago", hours);
  return fmt::format("{}d ago", hours / 24);
}

Status RunStatus(const Env& env) {
  MigrateLegacy(env, false);
  std::ostream& out = env.out;
  out << fmt::format("{}harlox · Qovi Agent {}{}\n", kGrey, config::Version(), kReset);
  out.flush();

  auto res = env.client().Call("status");
  if (!res.status.ok()) {
    // Only a missing service becomes a printed result; any other failure is handed back, after the
    // header has already been written.
    if (!res.status.error().Is(ipc::kErrServiceNotRunning)) return std::move(res.status).error();
    out << fmt::format("{:<13}{}●{} service not running\n", "Status", kGrey, kReset);
    out << fmt::format("\n{}\n", ServiceMissingHint(env));
    out.flush();
    return OkStatus();
  }
  ipc::StatusResponse st;
  // An answer that does not decode is replaced by a default response, which then reads as not
  // registered rather than as an error.
  if (!res.response.Decode(&st).ok()) st = ipc::StatusResponse{};

  if (!st.registered) {
    out << fmt::format("{:<13}{}●{} not registered\n", "Status", kGrey, kReset);
    out << fmt::format("\nRun {}qovi register{} to connect this device.\n", kYellow, kReset);
    out.flush();
    return OkStatus();
  }

  // Paused shows a yellow dot and "paused"; otherwise the dot is green and the word is
  // "connected".
  out << fmt::format("{:<13}{}●{} {}{}{}\n", "Status", st.paused ? kYellow : kGreen, kReset, kBold,
                     st.paused ? "paused" : "connected", kReset);
  out << fmt::format("{:<13}{} {}({}){}\n", "Organization", st.org_name, kGrey, st.org_id, kReset);
  out << fmt::format("{:<13}{}\n", "Device", st.device_name);
  out << fmt::format("{:<13}{}\n", "OS", st.os);
  out << fmt::format("{:<13}{}\n", "Agent", st.version);
  // The row appears only when ServiceOutdated accepts the reported version; the tests show no row
  // for empty or unparsable versions.
  if (ServiceOutdated(st.version)) {
    out << fmt::format("{:<13}{}this qovi is {}; update the service with: {}{}\n", "Update", kYellow,
                       config::Version(), InstallCommand(env), kReset);
  }
  // A zero instant marks an event that has not happened, printed as "never".
  out << fmt::format("{:<13}{}\n", "Last sync", st.last_sync.IsZero() ? "never" : Since(env, st.last_sync));
  // Spooled bytes are shown in whole KB by integer division, so 2047 bytes reads "1 KB".
  out << fmt::format("{:<13}{} ({} KB waiting, {} dropped)\n", "Telemetry",
                     st.last_delivered.IsZero() ? "never" : Since(env, st.last_delivered), st.spool_bytes / 1024,
                     st.dropped);
  if (!st.last_error.empty()) {
    out << fmt::format("{:<13}{}{}{}\n", "Last error", kYellow, st.last_error, kReset);
  }
  // Each health gap gets a Coverage row of its own, in the order received.
  for (const std::string& gap : st.health) {
    out << fmt::format("{:<13}{}{}{}\n", "Coverage", kYellow, gap, kReset);
  }
  out.flush();
  return OkStatus();
}

// At end of input getline leaves line empty, so the answer is "" and callers see a missing value;
// surrounding whitespace is trimmed.
std::string promptInput(const Env& env, std::string_view prompt) {
  env.out << prompt;
  env.out.flush();
  std::string line;
  std::getline(env.in, line);
  return std::string(base::TrimSpace(line));
}

namespace {

// The PIN prompt: the PIN is read with the terminal's echo off.
std::string promptSecret(const Env& env, std::string_view prompt) {
  // Put back on every way out, an exception included.
  struct Restore {
    // fn is the restorer that hide_input returned; it stays empty when the environment has no
    // hide_input, and the destructor then does nothing.
    std::function<void()> fn;
    ~Restore() {
      if (fn) fn();
    }
  } restore{env.hide_input ? env.hide_input() : std::function<void()>()};
  // The restorer runs when restore leaves scope, after the line has been read.
  return promptInput(env, prompt);
}

}  // namespace

// last_step holds the step of the previous call, -1 before the first. A line that is not complete
// is left without a newline so the next update overwrites it after kClearLine; a complete line
// ends in a newline and stays, with its detail in grey. Pending and in_progress entries look
// alike.
void printProgress(const Env& env, const ipc::RegisterProgress& progress, int64_t& last_step) {
  std::ostream& out = env.out;
  // A change of step writes one more kClearLine before the usual one; the first call, with
  // last_step at -1, does not.
  if (progress.step != last_step && last_step >= 0) out << kClearLine;
  if (progress.status == "complete") {
    std::string detail;
    if (!progress.detail.empty()) detail = fmt::format("  {}({}){}", kGrey, progress.detail, kReset);
    out << fmt::format("{}{}✓{} {}{}\n", kClearLine, kGreen, kReset, progress.step_name, detail);
  } else {
    out << fmt::format("{}{}⟳{} {}…", kClearLine, kYellow, kReset, progress.step_name);
  }
  out.flush();
  last_step = progress.step;
}

// Flag values are used as given, untrimmed; only prompted answers are trimmed. quiet drops the
// header, notice and progress but still prompts for whatever is missing.
Status RunRegister(const Env& env, const std::string& org_flag, const std::string& pin_flag, bool quiet) {
  MigrateLegacy(env, quiet);
  auto status = ensureService(env);
  if (!status.ok()) return std::move(status).error();
  std::ostream& out = env.out;
  // Already being registered is reported and counted as success, even when quiet.
  if (status->registered) {
    out << fmt::format("{}Already registered to \"{}\".{}\n", kGrey, status->org_name, kReset);
    out.flush();
    return OkStatus();
  }
  if (!quiet) {
    out << fmt::format("{}harlox · Qovi Agent {} ({}){}\n\n", kGrey, config::Version(), config::OSInfo(), kReset);
    out << fmt::format(
        "{}Connecting sends this computer's performance metrics, inventory, security events\nand server logs to "
        "your organization's Harlox space. Command lines and web\naddresses can contain personal data.{}\n\n",
        kGrey, kReset);
    out.flush();
  }
  std::string org = org_flag;
  std::string pin = pin_flag;
  if (org.empty()) org = promptInput(env, "Organization ID: ");
  if (pin.empty()) {
    pin = promptSecret(env, "PIN code: ");
    if (!quiet) {
      // After the hidden answer, kLineUp and kClearLine rewrite the prompt line with a fixed mask,
      // so neither the PIN nor its length shows.
      out << fmt::format("{}{}PIN code: {}••••{}\n", kLineUp, kClearLine, kBold, kReset);
      out.flush();
    }
  }
  // Checked after prompting and before any call, so blank answers never reach the service.
  if (org.empty() || pin.empty()) return Error("organization ID and PIN code are required");
  if (!quiet) {
    out << "\n";
    out.flush();
  }

  int64_t last_step = -1;
  ipc::ProgressFunc on_progress;
  if (!quiet) {
    // The callback captures last_step by reference so printProgress carries it from call to call;
    // in quiet mode on_progress stays empty.
    on_progress = [&](const ipc::RegisterProgress& p) { printProgress(env, p, last_step); };
  }
  auto res = env.client().Call("register", ipc::RegisterRequest{.org_id = org, .pin = pin}, on_progress);
  if (!res.status.ok()) {
    if (!quiet) {
      // A failing call can leave the last progress line unterminated, so it is cleared before the
      // error is returned.
      out << kClearLine;
      out.flush();
    }
    return std::move(res.status).error();
  }
  ipc::RegisterResult result;
  if (!res.response.Decode(&result).ok()) result = ipc::RegisterResult{};
  if (!quiet) {
    // A final completed line follows the service's own steps, then the summary with the
    // organization name from the decoded result, which is empty if decoding failed.
    out << fmt::format("{}{}✓{} Collecting telemetry\n", kClearLine, kGreen, kReset);
    out << fmt::format("\n{}Device registered to {}\"{}\"{}. The Qovi service is reporting.{}\n", kBold, kGreen,
                       result.org_name, "\033[0m\033[1m", kReset);
    out.flush();
  }
  return OkStatus();
}

}  // namespace qovi::cli

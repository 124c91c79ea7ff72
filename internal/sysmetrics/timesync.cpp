/*
 * Reads whether the system keeps network time and which server it names, both through systemsetup,
 * then asks sntp for the clock's offset from that server and turns what was learned into a
 * telemetry document. ReadTimeSync runs the three commands in order, because the server named by
 * the second is the one the sntp query uses. parseSntp extracts the offset and source from sntp's
 * text.
 */
#include "internal/sysmetrics/timesync.h"

#include <re2/re2.h>

#include <cmath>

#include "internal/base/strings.h"
#include "internal/sysmetrics/snapshot.h"

namespace qovi::sysmetrics {

// Each line is trimmed before matching, and the first matching line wins. With no match, found
// stays false and the offset stays 0.
SntpResult parseSntp(std::string_view text) {
  for (std::string_view line : base::Split(text, "\n")) {
    const std::string trimmed(base::TrimSpace(line));
    std::string offset, source;
    if (RE2::PartialMatch(trimmed, sntpRe(), &offset, &source)) {
      // The offset's sign is part of the number.
      return SntpResult{source, true, atof(offset)};
    }
  }
  return {};
}

TimeSync ReadTimeSync(sys::CommandRunner& runner, std::stop_token stop) {
  TimeSync t;
  if (std::optional<std::string> out = runner.Output({"systemsetup", "-getusingnetworktime"}, {.stop = stop})) {
    const std::string_view answer = base::TrimSpace(*out);
    // Only an answer with this prefix sets synced. "Network Time: Off" gives false; any other text
    // leaves synced absent.
    if (answer.starts_with("Network Time:")) t.synced = answer.ends_with("On");
  }
  std::string server = kDefaultTimeServer;
  if (std::optional<std::string> out = runner.Output({"systemsetup", "-getnetworktimeserver"}, {.stop = stop})) {
    const std::string_view answer = base::TrimSpace(*out);
    // The server is the trimmed text after the first colon. An answer with no colon, or with only
    // spaces after it, keeps the default server.
    if (const size_t colon = answer.find(':'); colon != std::string_view::npos) {
      const std::string_view named = base::TrimSpace(answer.substr(colon + 1));
      if (!named.empty()) server = std::string(named);
    }
  }
  // sntp's standard error is merged with its output, so a result line printed there is parsed too.
  const sys::CommandOptions merged{.stderr_mode = sys::StderrMode::kMerge, .stop = stop};
  // The server is queried even when synced is false or unknown.
  if (std::optional<std::string> out = runner.Output({"sntp", "-t", "3", server}, merged)) {
    if (SntpResult r = parseSntp(*out); r.found) {
      t.offset = r.offset;
      t.time_source = r.source;
    }
  }
  return t;
}

telemetry::Doc TimeSync::Doc(const base::Instant& now) const {
  telemetry::Doc d = telemetry::New("metric", "qovi.system.time", now);
  // Fields without a value are left out rather than written as defaults.
  if (synced.has_value()) d.Set("qovi.time.synced", *synced);
  if (offset.has_value()) {
    d.Set("qovi.time.offset_seconds", *offset);
    d.Set("qovi.time.offset_abs_seconds", std::fabs(*offset));
  }
  d.Set("qovi.time.source", time_source);
  return d;
}

}  // namespace qovi::sysmetrics

// The mapping of one endpoint-security logger line (one JSON object, as
// eslogger writes it) to a "qovi.macos.esf" event document. Pure apart from
// the user-name cache and the clock that stands in for a missing time.
// Thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "internal/macevents/user_names.h"
#include "internal/sys/clock.h"
#include "internal/telemetry/doc/doc.h"

namespace qovi::macevents {

struct ParseEnv {
  // The user names of "process.user.name".
  UserNames* user_names = &ProcessUserNames();
  // The instant of a line whose "time" cannot be read.
  sys::Clock* clock = &sys::SystemClock();
};

// The document of one line, or nullopt when the line is not a JSON object or
// its "event" is not an object with exactly one member (the event type).
// Bytes that are not UTF-8 become U+FFFD; fields that are missing or of
// another type only leave their own fields out.
std::optional<telemetry::Doc> ParseLine(std::string_view line, std::string_view device_id,
                                        const ParseEnv& env = {});

}  // namespace qovi::macevents

// The drive-health reader: the SMART status of every physical disk.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/pattern.h"
#include "internal/metrics/readers.h"
#include "internal/metrics/records.h"

namespace qovi::metrics {

// One record per physical disk that reports a SMART status, in the order of
// the disk listing.
std::vector<DriveHealth> DrivesHealth(const ReaderEnv& env = {}, std::stop_token stop = {});

// ---- For tests. ----
// Trimmed and lower-cased; "ok", "passed" and "verified" are "ok", empty is
// "unknown".
std::string normaliseSmart(std::string_view text);
// The reader's patterns, by name, for the test that they compile.
base::PatternList allPatterns();

}  // namespace qovi::metrics

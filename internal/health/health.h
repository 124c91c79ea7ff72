// The health document and coverage gaps built from a list of self-checks.
// Pure functions.
#pragma once

#include <string>
#include <vector>

#include "internal/base/instant.h"
#include "internal/health/check.h"
#include "internal/telemetry/doc/doc.h"

namespace qovi::health {

// A "qovi.telemetry.health" document: one boolean per check under
// "qovi.telemetry.checks.<id>", the number of failing checks and their names.
telemetry::Doc Doc(const std::vector<Check>& checks, const base::Instant& now);

// Each failing check, in order, as "<name>" or "<name>: <detail>".
std::vector<std::string> Gaps(const std::vector<Check>& checks);

}  // namespace qovi::health

// The uptime reader: the boot instant from the kernel, and the seconds since.
#pragma once

#include <stop_token>

#include "internal/metrics/readers.h"
#include "internal/metrics/records.h"

namespace qovi::metrics {

UptimeInfo Uptime(const ReaderEnv& env = {}, std::stop_token stop = {});
// The macOS reader behind it; the legacy report calls it too.
UptimeInfo uptimeDarwin(const ReaderEnv& env, std::stop_token stop = {});

}  // namespace qovi::metrics

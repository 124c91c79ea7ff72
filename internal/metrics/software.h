// The installed-software reader: the applications the system profiler lists.
#pragma once

#include <cstddef>
#include <stop_token>
#include <vector>

#include "internal/metrics/readers.h"
#include "internal/metrics/records.h"

namespace qovi::metrics {

// Every installed application.
std::vector<SoftwareInfo> AllSoftware(const ReaderEnv& env = {}, std::stop_token stop = {});
// At most limit applications (0: no limit); the legacy report keeps 500.
std::vector<SoftwareInfo> softwareDarwin(const ReaderEnv& env, size_t limit, std::stop_token stop = {});

}  // namespace qovi::metrics

// What the delivery benchmarks share: the identity they stamp documents with
// (a typical Mac's host fields) and the process's peak resident memory.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/telemetry/pipeline.h"

namespace qovi::bench {

inline telemetry::Identity BenchIdentity() {
  auto host = std::make_shared<telemetry::HostFields>();
  (*host)["hostname"] = "Build-Mac-042";
  (*host)["name"] = "build-mac-042";
  (*host)["id"] = "6A1E2C4B-93D7-4F0A-8E21-5B7C9D3F1A22";
  (*host)["architecture"] = "x86_64";
  (*host)["ip"] = telemetry::Value(std::vector<std::string>{"10.20.30.42", "fd00:20:30::42"});
  (*host)["mac"] = telemetry::Value(std::vector<std::string>{"3C-22-FB-11-22-33"});
  (*host)["os.type"] = "macos";
  (*host)["os.family"] = "darwin";
  (*host)["os.platform"] = "darwin";
  (*host)["os.name"] = "macOS";
  (*host)["os.version"] = "14.5";
  (*host)["os.build"] = "23F79";
  (*host)["os.kernel"] = "23.5.0";
  return telemetry::Identity{"f3b9a2c4-1d2e-4f5a-9b8c-7d6e5f4a3b2c", "org-7731", "Harbour Logistics", "2.6.1", host};
}

inline int64_t PeakRSSBytes() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<int64_t>(ru.ru_maxrss) * 1024;  // KiB on Linux
}

}  // namespace qovi::bench

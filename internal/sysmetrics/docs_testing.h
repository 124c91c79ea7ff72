// What the document readers' tests share: the recorded tool outputs in
// testdata/ and the head every metric document
// starts with. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "internal/base/instant.h"
#include "internal/telemetry/doc/doc.h"
#include "internal/testkit/documents.h"
#include "internal/testkit/testdata.h"

namespace qovi::sysmetrics {

inline std::string Testdata(const std::string& name) { return testkit::ReadTestdata(__FILE__, name); }

inline const base::Instant kNow = base::Instant::FromUnix(1767225600);
inline constexpr char kBase[] =
    R"("@timestamp":"2026-01-01T00:00:00Z","event":{"dataset":"%s","kind":"metric","module":"qovi"})";

inline std::string Head(const std::string& dataset) {
  std::string s = kBase;
  s.replace(s.find("%s"), 2, dataset);
  return s;
}

}  // namespace qovi::sysmetrics

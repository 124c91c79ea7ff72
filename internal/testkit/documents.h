// A document's compact JSON encoding for assertions; a document that cannot
// be encoded fails the test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "internal/telemetry/doc/doc.h"

namespace qovi::testkit {

inline std::string EncodeDoc(const telemetry::Doc& d) {
  std::string out;
  EXPECT_TRUE(d.EncodeCompact(&out).ok());
  return out;
}

}  // namespace qovi::testkit

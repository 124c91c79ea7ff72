// What the readers' tests share: a stub runner, a fake clock and a set of
// paths that exist, and the recorded tool outputs in testdata/. Tests only.
#pragma once

#include <set>
#include <string>

#include "internal/metrics/readers.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/stub_runner.h"
#include "internal/testkit/testdata.h"

namespace qovi::metrics {

inline std::string Testdata(const std::string& name) { return testkit::ReadTestdata(__FILE__, name); }

// A runner and nothing on disk; each test stubs what it needs.
struct Env {
  testkit::StubRunner runner;
  testkit::FakeClock clock;
  std::set<std::string> paths;
  ReaderEnv env{&runner, &clock, [this](const std::string& p) { return paths.count(p) != 0; }};
};

}  // namespace qovi::metrics

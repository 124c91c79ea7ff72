/*
 * Tests for the hardware probes, run against a StubRunner that answers each exact argv with a
 * stubbed output, exit status, signal, timeout or missing program. The DetectType cases pin the
 * 20-byte threshold and show that a failed run counts as no output, even when it printed. The
 * GetSerial cases cover the profiler's time limit, label matching, trimming, which line wins, and
 * failures. A last test checks that the service endpoints are built from the base URL.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/api/api.h"
#include "internal/testkit/stub_runner.h"
#include "internal/testkit/testdata.h"

namespace qovi::api {
namespace {

using testkit::StubAnswer;
using testkit::StubRunner;

// The exact argv each probe must run: stubs are matched on it, and an unmatched argv answers as a
// missing program.
const std::vector<std::string> kIoreg = {"ioreg", "-r", "-c", "AppleSmartBattery"};
const std::vector<std::string> kProfiler = {"system_profiler", "SPHardwareDataType"};

// Reads a fixture stored beside this test's source file.
std::string Testdata(const std::string& name) { return testkit::ReadTestdata(__FILE__, name); }

TEST(DetectType, RealBatteryNodeIsALaptop) {
  StubRunner runner;
  runner.StubOutput(kIoreg, Testdata("whatcable95-applesmartbattery-m2max-excerpt.txt"));
  EXPECT_EQ(DetectType(runner), "laptop");
  // DetectType must run ioreg exactly once, with these arguments and no other command.
  EXPECT_EQ(runner.Argvs(), std::vector<std::vector<std::string>>{kIoreg});
}

// The size test is strictly greater than 20, so 20 bytes is a desktop and 21 a laptop; a non-zero
// exit or a signal gives desktop even after 200 bytes of output.
TEST(DetectType, OutputsAndFailures) {
  struct Case {
    std::string name;
    StubAnswer answer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nothing printed", StubAnswer::Output(""), "desktop"},
      {"20 bytes", StubAnswer::Output(std::string(20, 'x')), "desktop"},
      {"21 bytes", StubAnswer::Output(std::string(21, 'x')), "laptop"},
      {"not installed", StubAnswer::NotFound("ioreg"), "desktop"},
      {"failed after printing", StubAnswer::Exit(1, std::string(200, 'x')), "desktop"},
      {"killed", StubAnswer::Signal(9, std::string(200, 'x')), "desktop"},
  };
  for (const Case& tc : cases) {
    // All cases share one loop, so the trace names the failing case.
    SCOPED_TRACE(tc.name);
    // A fresh runner for each case, so one case's stub cannot answer another.
    StubRunner runner;
    runner.Stub(kIoreg, tc.answer);
    EXPECT_EQ(DetectType(runner), tc.want);
  }
  // A runner with no stub at all answers as a missing program.
  StubRunner empty;
  EXPECT_EQ(DetectType(empty), "desktop");
}

TEST(GetSerial, RunsTheProfilerWithItsTimeLimit) {
  StubRunner runner;
  runner.StubOutput(kProfiler, "      Serial Number (system): C02XK0AAJGH6\n");
  EXPECT_EQ(GetSerial(runner), "C02XK0AAJGH6");
  std::vector<testkit::StubCall> calls = runner.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, kProfiler);
  // 30000 ms is the time limit that kSystemProfilerTimeout is held to here.
  EXPECT_EQ(calls[0].options.timeout, std::chrono::milliseconds(30000));
}

// The first line that contains the exact, case-sensitive "Serial Number" and a colon decides the
// result: "empty value" yields "" without reaching X5, and the value is split at the first colon
// only, so "AB:CD:12" stays whole.
TEST(GetSerial, Outputs) {
  // SPHardwareDataType's text form: an indented "label: value" list.
  const std::string overview =
      "Hardware:\n"
      "\n"
      "    Hardware Overview:\n"
      "\n"
      "      Model Name: MacBook Pro\n"
      "      Model Identifier: Mac14,6\n"
      "      Chip: Apple M2 Max\n"
      "      Serial Number (system): \tFVFXC2ABQ6LR  \n"
      "      Hardware UUID: 00000000-0000-0000-0000-000000000000\n"
      "      Provisioning UDID: 00006021-000000000000001E\n";
  struct Case {
    std::string name;
    StubAnswer answer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"overview", StubAnswer::Output(overview), "FVFXC2ABQ6LR"},
      {"colon inside the number", StubAnswer::Output("Serial Number (system): AB:CD:12\n"), "AB:CD:12"},
      {"line without colon passed over",
       StubAnswer::Output("Serial Number unavailable\nSerial Number (system): X1\nSerial Number: X2\n"), "X1"},
      {"carriage returns trimmed", StubAnswer::Output("Serial Number (system): X3\r\n"), "X3"},
      {"no final newline", StubAnswer::Output("Serial Number: X4"), "X4"},
      {"empty value", StubAnswer::Output("Serial Number (system):   \nSerial Number: X5\n"), ""},
      {"no serial line", StubAnswer::Output("Hardware:\n    Model Name: Mac mini\n"), ""},
      {"label in another case", StubAnswer::Output("serial number: X6\n"), ""},
      {"nothing printed", StubAnswer::Output(""), ""},
      {"failed", StubAnswer::Exit(1, "Serial Number (system): X7\n"), ""},
      {"timed out", StubAnswer::TimedOut("Serial Number (system): X8\n"), ""},
      {"not installed", StubAnswer::NotFound("system_profiler"), ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    StubRunner runner;
    runner.Stub(kProfiler, tc.answer);
    EXPECT_EQ(GetSerial(runner), tc.want);
  }
}

// Both endpoints are the base URL with a fixed path appended, and New() takes the same base URL.
TEST(Settings, EndpointsDeriveFromTheBaseURL) {
  EXPECT_EQ(IngestURL(), BaseURL().append("/qovi-ingest"));
  EXPECT_EQ(MetricsURL(), BaseURL().append("/qovi-metrics"));
  EXPECT_FALSE(BaseURL().empty());
  EXPECT_FALSE(ServiceDisplayName().empty());
  EXPECT_EQ(New().base_url(), BaseURL());
}

}  // namespace
}  // namespace qovi::api

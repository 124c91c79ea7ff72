/*
 * Stubs the system profiler's output and checks how the software reader maps entries to records
 * and applies its limit. It also checks that malformed output, an unrelated top-level object and a
 * timed-out run each give an empty list.
 */
#include "internal/metrics/software.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/metrics/readers_testing.h"

namespace qovi::metrics {
namespace {

using testkit::StubAnswer;

const std::vector<std::string> kProfiler = {"system_profiler", "SPApplicationsDataType", "-json"};

TEST(SoftwareTest, ApplicationsFromTheSystemProfiler) {
  Env e;
  e.runner.StubOutput(kProfiler, Testdata("sysinv-SPApplicationsDataType-2apps.json"));
  std::vector<SoftwareInfo> apps = AllSoftware(e.env);
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0].name, "App Store");
  EXPECT_EQ(apps[0].version, "3.0");
  EXPECT_EQ(apps[0].vendor, "apple");
  EXPECT_EQ(apps[0].install_date, "2026-08-13");
  EXPECT_EQ(apps[1].name, "Python");
  EXPECT_EQ(apps[1].vendor, "identified_developer");
  ASSERT_EQ(e.runner.Calls().size(), 1u);
  // The profiler runs once, with the 30-second limit the reader sets.
  EXPECT_EQ(*e.runner.Calls()[0].options.timeout, std::chrono::seconds(30));
}

TEST(SoftwareTest, EntriesLimitsAndBadShapes) {
  Env e;
  // No name: skipped, not counted. Keys match without regard to case; a
  // short lastModified gives no date; null members are empty.
  e.runner.StubOutput(kProfiler, R"({"SPApplicationsDataType":[
      {"version":"1"},
      {"_NAME":"A","Version":"2","lastmodified":"2023-05-01T10:00:00Z"},
      {"_name":"B","lastModified":"2023-05","obtained_from":null},
      null,
      {"_name":"C"}]})");
  // The nameless first entry and the null entry are dropped, leaving A, B and C.
  std::vector<SoftwareInfo> all = softwareDarwin(e.env, 0);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].name, "A");
  EXPECT_EQ(all[0].version, "2");
  EXPECT_EQ(all[0].install_date, "2023-05-01");
  EXPECT_EQ(all[1].name, "B");
  // B's lastModified has seven characters, under the ten a date needs, and its null obtained_from
  // reads as empty.
  EXPECT_EQ(all[1].install_date, "");
  EXPECT_EQ(all[1].vendor, "");
  std::vector<SoftwareInfo> two = softwareDarwin(e.env, 2);
  ASSERT_EQ(two.size(), 2u);
  // The nameless entry does not use up a slot, so the second kept record is B.
  EXPECT_EQ(two[1].name, "B");

  // Each fails: text that is not JSON, the list key holding an object, a top-level array, a number
  // where a string belongs, and a bare number as an entry.
  for (const char* bad : {"not json", R"({"SPApplicationsDataType":{}})", R"([])",
                          R"({"SPApplicationsDataType":[{"_name":"A","version":3}]})",
                          R"({"SPApplicationsDataType":[1]})"}) {
    SCOPED_TRACE(bad);
    e.runner.StubOutput(kProfiler, bad);
    EXPECT_TRUE(softwareDarwin(e.env, 0).empty());
  }
  e.runner.StubOutput(kProfiler, R"({"other":1})");
  EXPECT_TRUE(softwareDarwin(e.env, 0).empty());
  e.runner.Stub(kProfiler, StubAnswer::TimedOut());
  EXPECT_TRUE(softwareDarwin(e.env, 0).empty());
}

}  // namespace
}  // namespace qovi::metrics

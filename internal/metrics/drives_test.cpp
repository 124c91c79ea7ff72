#include "internal/metrics/drives.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/metrics/readers_testing.h"

namespace qovi::metrics {
namespace {

using testkit::StubAnswer;

TEST(DrivesTest, EveryPatternCompiles) {
  for (const auto& [name, re] : allPatterns()) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(re->ok()) << re->error();
  }
}

TEST(DrivesTest, SmartStatusOfEachPhysicalDisk) {
  EXPECT_EQ(normaliseSmart(" Verified "), "ok");
  EXPECT_EQ(normaliseSmart("PASSED"), "ok");
  EXPECT_EQ(normaliseSmart("Ok"), "ok");
  EXPECT_EQ(normaliseSmart("Not Supported"), "not supported");
  EXPECT_EQ(normaliseSmart("  "), "unknown");
  EXPECT_EQ(normaliseSmart("Failing"), "failing");

  Env e;
  EXPECT_TRUE(DrivesHealth(e.env).empty());
  e.runner.StubOutput({"diskutil", "list", "physical"}, Testdata("refindplus93-list-two-physical.txt"));
  // disk0: a recorded info page (SMART "Not Supported", with a model);
  // disk1: a status line and no model; no info for a third is asked.
  e.runner.StubOutput({"diskutil", "info", "/dev/disk0"}, Testdata("drivelist88-info-elcapitan-hfs.txt"));
  e.runner.StubOutput({"diskutil", "info", "/dev/disk1"},
                      "   Device Identifier:        disk1\n   SMART Status:             Verified\n");
  std::vector<DriveHealth> drives = DrivesHealth(e.env);
  ASSERT_EQ(drives.size(), 2u);
  EXPECT_EQ(drives[0].device, "/dev/disk0");
  EXPECT_EQ(drives[0].model, "WDC WD5000LPVX-22V0TT0");
  EXPECT_EQ(drives[0].status, "not supported");
  EXPECT_EQ(drives[1].device, "/dev/disk1");
  EXPECT_EQ(drives[1].model, "");
  EXPECT_EQ(drives[1].status, "ok");

  // One disk's info page, read as a table: what it gives, or no drive.
  struct Case {
    const char* name;
    std::optional<std::string> info;  // none: the tool fails
    std::optional<std::pair<std::string, std::string>> drive;  // status, model
  };
  const Case cases[] = {
      // An empty status or model line is read within its line: the status
      // is "unknown" and the model empty, never the next line's text.
      {"empty status and model lines", "   Device / Media Name:\n   SMART Status:\n   Disk Size:                1 GB\n",
       std::pair{"unknown", ""}},
      {"blanks, a tab and a carriage return after the status",
       "   SMART Status:   \t\r\n   Device / Media Name:   X\n", std::pair{"unknown", "X"}},
      // Bytes that are not UTF-8 are matched like any other.
      {"a model byte that is not UTF-8", "   Device / Media Name:      ST\xE9 500\n   SMART Status:             Verified\n",
       std::pair{"ok", "ST\xE9 500"}},
      {"a status byte that is not UTF-8", "   SMART Status:             Fail\xFFing\n   Device / Media Name:      X\n",
       std::pair{"fail\xffing", "X"}},
      {"a recorded page with one byte changed", [] {
         std::string page = Testdata("drivelist88-info-elcapitan-hfs.txt");
         page.replace(page.find("WDC"), 3, "W\xC3\x28");
         return page;
       }(),
       std::pair{"not supported", "W\xC3\x28 WD5000LPVX-22V0TT0"}},
      // A disk whose info has no SMART line, or cannot be read, is left out.
      {"no SMART line", "   Device Identifier:        disk0\n", std::nullopt},
      {"the tool fails", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env one;
    one.runner.StubOutput({"diskutil", "list", "physical"}, "/dev/disk0 (internal, physical):\n");
    if (c.info.has_value()) {
      one.runner.StubOutput({"diskutil", "info", "/dev/disk0"}, *c.info);
    } else {
      one.runner.Stub({"diskutil", "info", "/dev/disk0"}, StubAnswer::Exit(1));
    }
    std::vector<DriveHealth> got = DrivesHealth(one.env);
    if (!c.drive.has_value()) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].device, "/dev/disk0");
    EXPECT_EQ(got[0].status, c.drive->first);
    EXPECT_EQ(got[0].model, c.drive->second);
  }
}

}  // namespace
}  // namespace qovi::metrics

#include "internal/metrics/drives.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/metrics/readers_testing.h"

namespace qovi::metrics {
namespace {

using testkit::StubAnswer;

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

  // An empty status or model line is read within its line: the status is
  // "unknown" and the model empty, never the next line's text.
  e.runner.StubOutput({"diskutil", "info", "/dev/disk0"},
                      "   Device / Media Name:\n   SMART Status:\n   Disk Size:                1 GB\n");
  e.runner.StubOutput({"diskutil", "info", "/dev/disk1"}, "   SMART Status:   \t\r\n   Device / Media Name:   X\n");
  drives = DrivesHealth(e.env);
  ASSERT_EQ(drives.size(), 2u);
  EXPECT_EQ(drives[0].status, "unknown");
  EXPECT_EQ(drives[0].model, "");
  EXPECT_EQ(drives[1].status, "unknown");
  EXPECT_EQ(drives[1].model, "X");

  // A disk whose info has no SMART line, or cannot be read, is left out.
  e.runner.StubOutput({"diskutil", "info", "/dev/disk0"}, "   Device Identifier:        disk0\n");
  e.runner.Stub({"diskutil", "info", "/dev/disk1"}, StubAnswer::Exit(1));
  EXPECT_TRUE(DrivesHealth(e.env).empty());
}

}  // namespace
}  // namespace qovi::metrics

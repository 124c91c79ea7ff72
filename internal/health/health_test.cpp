/*
 * Checks the health document's encoded form and its gap lines for a mixed list, then how repeated
 * ids and an all-passing list are handled.
 */
#include "internal/health/health.h"

#include <gtest/gtest.h>

#include "internal/testkit/documents.h"

namespace qovi::health {
namespace {

const base::Instant kNow = base::Instant::FromUnix(1765000000);

TEST(HealthTest, SecondOfThreeFailingWithDetail) {
  std::vector<Check> checks = {
      {"nginx.access", "nginx access log", true, ""},
      {"redis.log", "Redis log", false, "logfile is empty"},
      {"es", "Endpoint security", true, "running"},
  };
  // Dotted ids nest, so "nginx.access" becomes checks.nginx.access. Missing lists only the failing
  // check's name, without its detail, while Gaps adds the detail.
  EXPECT_EQ(testkit::EncodeDoc(Doc(checks, kNow)),
            R"({"@timestamp":"2025-12-06T05:46:40Z","event":{"dataset":"qovi.telemetry.health",)"
            R"("kind":"state","module":"qovi"},"qovi":{"telemetry":{"checks":{"es":true,)"
            R"("nginx":{"access":true},"redis":{"log":false}},"gaps":1,"missing":["Redis log"]}}})");
  EXPECT_EQ(Gaps(checks), std::vector<std::string>{"Redis log: logfile is empty"});
}

TEST(HealthTest, AllPassingAndRepeatedIds) {
  // The failing first "a" still counts as a gap, although the passing second "a" overwrites the
  // field, so the field reads true while gaps is 1.
  std::vector<Check> checks = {{"a", "A", false, ""}, {"a", "A again", true, ""}};
  telemetry::Doc d = Doc(checks, kNow);
  ASSERT_NE(d.Get("qovi.telemetry.checks.a"), nullptr);
  EXPECT_TRUE(d.Get("qovi.telemetry.checks.a")->bool_value());  // the last value wins
  EXPECT_EQ(d.Get("qovi.telemetry.gaps")->int_value(), 1);
  EXPECT_EQ(Gaps(checks), std::vector<std::string>{"A"});

  telemetry::Doc none = Doc({{"x", "X", true, ""}}, kNow);
  EXPECT_EQ(none.Get("qovi.telemetry.gaps")->int_value(), 0);
  // With no failing check, the missing list is left out rather than written empty.
  EXPECT_FALSE(none.Has("qovi.telemetry.missing"));
  EXPECT_TRUE(Gaps({}).empty());
}

}  // namespace
}  // namespace qovi::health

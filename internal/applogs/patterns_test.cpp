#include "internal/applogs/patterns.h"

#include <gtest/gtest.h>

#include "internal/applogs/custom_parser.h"
#include "internal/applogs/mysql_parser.h"
#include "internal/applogs/postgresql_parser.h"
#include "internal/applogs/redis_parser.h"
#include "internal/applogs/web_parser.h"

namespace qovi::applogs {
namespace {

// Each family's set stops the program when one of its patterns does not
// compile: making every set here is the check that each compiles.
TEST(PatternsTest, EveryFamilysPatternsCompile) {
  EXPECT_TRUE(mysqlPatterns().own_prefix.ok());
  EXPECT_TRUE(postgresPatterns().pg_line.ok());
  EXPECT_TRUE(redisPatterns().redis_line.ok());
  EXPECT_TRUE(webPatterns().access.ok());
  EXPECT_TRUE(customPatterns().syslog.ok());
}

}  // namespace
}  // namespace qovi::applogs

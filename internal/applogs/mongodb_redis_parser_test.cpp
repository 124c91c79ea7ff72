/*
 * Checks the MongoDB log, MongoDB audit and Redis parsers line by line against expected timestamps
 * and fields. The fixture fixes the time zone and the clock, so lines without a readable time get
 * the clock's time and Redis's zone-less local times convert to UTC predictably. Each case pairs
 * an input line with the flattened fields that Fields reports.
 */
#include <gtest/gtest.h>

#include "internal/applogs/mongodb_parser.h"
#include "internal/applogs/parser_testing.h"
#include "internal/applogs/redis_parser.h"
#include "internal/testkit/scoped_tz.h"

namespace qovi::applogs {
namespace {

using telemetry::Doc;

class MongoRedisTest : public ::testing::Test {
 protected:
  // Berlin is UTC+1 in December and UTC+2 in July, which is why Redis lines at 03:05 local read
  // 02:05Z and 01:05Z.
  testkit::ScopedTz tz_{"Europe/Berlin"};
  // Its time, 2026-01-01T00:00:00Z in the expectations, is what lines with no readable time are
  // stamped with.
  testkit::FakeClock clock_;
};

TEST_F(MongoRedisTest, MongoLog) {
  MongoParser p(clock_);
  // The cases cover a $date with an offset converted to UTC, nested attr objects flattened up to a
  // depth beyond which the rest stays JSON text, arrays kept as JSON text, a fractional duration,
  // an unreadable date, mistyped members that are dropped, a bracketed IPv6 remote, and a non-JSON
  // line kept raw with its invalid byte replaced.
  const struct {
    const char* line;
    const char* timestamp;
    const char* fields;
  } cases[] = {
      {R"({"t":{"$date":"2026-03-01T10:00:00.123+01:00"},"s":"I","c":"NETWORK","id":22943,"ctx":"listener","msg":"Connection accepted","attr":{"remote":"10.0.0.9:50422","uuid":{"uuid":{"$uuid":"0f1e","deep":{"k":1}}},"connectionId":12,"connectionCount":1}})",
       "2026-03-01T09:00:00.123Z",
       R"({"event":{"code":"22943"},"log":{"level":"info"},"message":"Connection accepted",)"
       R"("mongodb":{"attr":{"connectionCount":1,"connectionId":12,"remote":"10.0.0.9:50422","uuid":{"uuid":{"$uuid":"0f1e","deep":"{\"k\":1}"}}},"component":"NETWORK","context":"listener"},)"
       R"("source":{"address":"10.0.0.9:50422","ip":"10.0.0.9"}})"},
      {R"({"t":"2026-03-01T10:00:00Z","s":"D2","c":"COMMAND","id":51803,"ctx":"conn12","msg":"Slow query","attr":{"durationMillis":7,"ns":"shop.items","planSummary":["COLLSCAN"]}})",
       "2026-03-01T10:00:00Z",
       R"({"event":{"code":"51803","duration":7000000},"log":{"level":"debug"},"message":"Slow query",)"
       R"("mongodb":{"attr":{"durationMillis":7,"ns":"shop.items","planSummary":"[\"COLLSCAN\"]"},"component":"COMMAND","context":"conn12"}})"},
      // Milliseconds in doubles are rounded: 8.2 ms is 8199999.999999999 ns.
      {R"({"t":"2026-03-01T10:00:00Z","s":"I","msg":"Slow query","attr":{"durationMillis":8.2}})", "2026-03-01T10:00:00Z",
       R"({"event":{"duration":8200000},"log":{"level":"info"},"message":"Slow query","mongodb":{"attr":{"durationMillis":8.2}}})"},
      // A "$date" that "@timestamp" cannot hold is unreadable.
      {R"({"t":{"$date":"9999-12-31T23:30:00-01:00"},"s":"I","msg":"m"})", "2026-01-01T00:00:00Z",
       R"({"log":{"level":"info"},"message":"m"})"},
      {R"({"t":5,"s":"X","msg":"m","attr":[1,2],"id":"7"})", "2026-01-01T00:00:00Z", R"({"message":"m"})"},
      {R"({"s":"E","attr":{"error":"AuthenticationFailed: bad","remote":"[::1]:27017"}})", "2026-01-01T00:00:00Z",
       R"({"error":{"message":"AuthenticationFailed: bad"},"log":{"level":"error"},"mongodb":{"attr":{"error":"AuthenticationFailed: bad",)"
       R"("remote":"[::1]:27017"}},"source":{"address":"[::1]:27017","ip":"::1"}})"},
      {"not json \xff", "2026-01-01T00:00:00Z", "{\"message\":\"not json \\ufffd\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Every line, read or not, yields exactly one document in the log dataset.
    std::vector<Doc> docs = p.Parse(OneLine(c.line), kDevice);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].String("event.dataset"), "qovi.mongodb.log");
    EXPECT_EQ(docs[0].String("@timestamp"), c.timestamp);
    EXPECT_EQ(Fields(docs[0]), c.fields);
  }
}

// A failed authenticate with result 18 gets failure, the authentication category and the first
// user; result 0 is success; a missing result sets no outcome; an empty users array adds no user.
TEST_F(MongoRedisTest, MongoAudit) {
  MongoAuditParser p(clock_);
  const struct {
    const char* line;
    const char* fields;  // nullptr: no document
  } cases[] = {
      {R"({"atype":"authenticate","ts":{"$date":"2026-03-01T10:00:00.000Z"},"local":{"ip":"127.0.0.1","port":27017},"remote":{"ip":"10.0.0.9","port":50422},"users":[{"user":"admin","db":"admin"}],"roles":[],"param":{"user":"admin","db":"admin","mechanism":"SCRAM-SHA-256"},"result":18})",
       R"({"error":{"code":"18"},"event":{"action":"authenticate","category":["authentication"],"outcome":"failure"},"message":"authenticate",)"
       R"("mongodb":{"audit":{"param":{"db":"admin","mechanism":"SCRAM-SHA-256","user":"admin"}}},"source":{"ip":"10.0.0.9","port":50422},)"
       R"("user":{"domain":"admin","name":"admin"}})"},
      {R"({"atype":"createCollection","result":0,"users":[]})",
       R"({"event":{"action":"createCollection","outcome":"success"},"message":"createCollection"})"},
      {R"({"atype":"dropDatabase"})", R"({"event":{"action":"dropDatabase"},"message":"dropDatabase"})"},
      {"not json", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<Doc> docs = p.Parse(OneLine(c.line), kDevice);
    if (c.fields == nullptr) {
      EXPECT_TRUE(docs.empty());
      continue;
    }
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].String("event.dataset"), "qovi.mongodb.audit");
    EXPECT_EQ(Fields(docs[0]), c.fields);
  }
}

// Redis lines carry a pid, a role letter, a local time and a level mark. M is master, S is replica
// and Q sets no role; *, # and - give notice, warning and verbose. A line without the pid prefix
// is kept whole as its message, at the clock's time.
TEST_F(MongoRedisTest, RedisLines) {
  RedisParser p(clock_);
  const struct {
    const char* line;
    const char* timestamp;
    const char* fields;
  } cases[] = {
      {"6297:M 16 Dec 2026 03:05:52.214 * Ready to accept connections", "2026-12-16T02:05:52.214Z",
       R"({"log":{"level":"notice"},"message":"Ready to accept connections","process":{"pid":6297},"redis":{"log":{"role":"master"}}})"},
      {"6335:S 6 Jul 2026 03:05:58.662 # Error condition on socket for SYNC: Connection refused", "2026-07-06T01:05:58.662Z",
       R"({"log":{"level":"warning"},"message":"Error condition on socket for SYNC: Connection refused","process":{"pid":6335},"redis":{"log":{"role":"replica"}}})"},
      {"6369:Q 16 Dec 2026 03:05:55.967 - Fork CoW", "2026-12-16T02:05:55.967Z",
       R"({"log":{"level":"verbose"},"message":"Fork CoW","process":{"pid":6369}})"},
      {"16 Dec 2026 03:05:55.967 * no pid", "2026-01-01T00:00:00Z", R"({"message":"16 Dec 2026 03:05:55.967 * no pid"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<Doc> docs = p.Parse(OneLine(c.line), kDevice);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].String("event.dataset"), "qovi.redis.log");
    EXPECT_EQ(docs[0].String("@timestamp"), c.timestamp);
    EXPECT_EQ(Fields(docs[0]), c.fields);
  }
}

// Logs written by Redis 7.0 from Debian, a master and its replica.
TEST_F(MongoRedisTest, RecordedRedisLogs) {
  RedisParser p(clock_);
  for (const char* name : {"redis.log", "redis_replica.log"}) {
    SCOPED_TRACE(name);
    // Every line of both recorded files must yield a role and a level; the message is printed to
    // show which line failed.
    for (const Doc& d : ParseAll(p, LinesOf(testkit::ReadTestdata(__FILE__, name)))) {
      EXPECT_TRUE(d.Has("redis.log.role")) << d.String("message");
      EXPECT_TRUE(d.Has("log.level")) << d.String("message");
    }
  }
}

}  // namespace
}  // namespace qovi::applogs

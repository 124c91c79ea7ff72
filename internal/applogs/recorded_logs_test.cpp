// The logs that real servers from Debian wrote, read end to end by the
// collector where the servers' option files put them.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "internal/applogs/collector.h"
#include "internal/base/strings.h"
#include "internal/testkit/documents.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/scoped_tz.h"
#include "internal/testkit/stub_runner.h"
#include "internal/testkit/temp_dir.h"
#include "internal/testkit/testdata.h"

namespace qovi::applogs {
namespace {

// A document as the golden file holds it: compact JSON without "event.id"
// (its file part changes with each run) and with "log.file.path" below the
// temporary root.
std::string Golden(const telemetry::Doc& d, const std::string& root) {
  telemetry::Doc out;
  for (const telemetry::MapEntry& e : d.members()) {
    if (e.key() == "event") {
      for (const telemetry::MapEntry& ev : e.value().members()) {
        if (ev.key() != "id") out.Set("event." + std::string(ev.key()), ev.value());
      }
    } else if (e.key() == "log") {
      for (const telemetry::MapEntry& l : e.value().members()) {
        if (l.key() == "file") {
          out.Set("log.file.path", base::TrimPrefix(d.String("log.file.path"), root));
        } else {
          out.Set("log." + std::string(l.key()), l.value());
        }
      }
    } else {
      out.SetMember(e.key(), e.value());
    }
  }
  return testkit::EncodeDoc(out);
}

// MariaDB 10.11, PostgreSQL 15 (stderr, csvlog and jsonlog at once) and
// Redis 7.0 from Debian, during normal work, failed logins, errors, a
// deadlock, slow statements, a rotation of every log and a restart of every
// server (the recordings in testdata). The collector finds the files through
// the servers' option files and reads them as the servers wrote them: first
// what the servers wrote before the rotation, then, once the files were
// moved aside, the new files. Every record of that output becomes a
// structured document; the documents, field by field, are those written
// down in testdata/recorded_docs.ndjson.
TEST(RecordedServerLogsTest, EveryRecordStructuredWithEveryFieldRight) {
  testkit::ScopedTz tz("UTC");
  testkit::TempDir dir;
  // Now: the tailer reads a file that appears from its start only when it
  // is new. The recordings are older, so a time of reading shows.
  testkit::FakeClock clock(base::Instant::SystemNow());
  const std::string now = clock.Now().UTC().RFC3339Nano();
  testkit::StubRunner runner;
  runner.StubOutput({"ps", "-axo", "comm="}, "");
  auto cp = telemetry::LoadCheckpoints(dir.Join("state"));
  ASSERT_TRUE(cp.ok());
  const std::string db = dir.MakeDir("db");
  dir.WriteFile("opt/homebrew/etc/my.cnf", "[mysqld]\nlog_error = " + db + "/error.log\ngeneral_log = ON\n"
                                           "general_log_file = " + db + "/general.log\nslow_query_log = ON\n"
                                           "slow_query_log_file = " + db + "/slow.log\n");
  dir.WriteFile("opt/homebrew/var/postgresql@16/postgresql.conf", "logging_collector = on\n");
  const std::string pg = "opt/homebrew/var/postgresql@16/log/";
  Collector::Options o;
  o.clock = &clock;
  o.runner = &runner;
  o.env = Env{"darwin", {dir.Join("opt/homebrew"), dir.Join("usr/local")}, dir.path()};
  Collector c(cp->get(), [] { return std::string("device-1"); }, dir.MakeDir("data"), o);
  EXPECT_TRUE(c.Poll().empty());

  auto fixture = [](const char* name) { return testkit::ReadTestdata(__FILE__, name); };
  std::vector<telemetry::Doc> docs;
  auto poll = [&] {
    for (telemetry::Doc& d : c.Poll()) docs.push_back(std::move(d));
  };
  dir.WriteFile("db/error.log", fixture("mariadb_error_run.log"));
  dir.WriteFile("db/general.log", fixture("mariadb_general_run.log"));
  dir.WriteFile("db/slow.log", fixture("mariadb_slow_run.log"));
  dir.WriteFile(pg + "postgresql-171428.log", fixture("postgresql_run.log"));
  dir.WriteFile(pg + "postgresql-171428.csv", fixture("postgresql_run.csv"));
  dir.WriteFile(pg + "postgresql-171428.json", fixture("postgresql_run.json"));
  dir.WriteFile("usr/local/var/log/redis.log", fixture("redis_run.log"));
  poll();
  for (const char* log : {"db/error.log", "db/general.log", "db/slow.log", "usr/local/var/log/redis.log"}) {
    ASSERT_EQ(std::rename(dir.Join(log).c_str(), (dir.Join(log) + ".1").c_str()), 0) << log;
  }
  dir.WriteFile("db/error.log", fixture("mariadb_error_restart.log"));
  dir.WriteFile("db/general.log", fixture("mariadb_general_restart.log"));
  dir.WriteFile(pg + "postgresql-171446.log", fixture("postgresql_restart.log"));
  dir.WriteFile("usr/local/var/log/redis.log", fixture("redis_restart.log"));
  poll();

  std::vector<std::string> got;
  for (const telemetry::Doc& d : docs) {
    std::string g = Golden(d, dir.path());
    // The banners' time of reading is written as "now".
    if (d.String("@timestamp") == now) g.replace(g.find(now), now.size(), "now");
    SCOPED_TRACE(g);
    // Structured: more than the line as "message".
    EXPECT_TRUE(d.Has("log.level") || d.Has("event.action") || d.Has("process.name") || d.Has("mysql.slowlog.query"));
    // Of its own time: only the banners, which carry none, are of the time
    // of reading.
    if (d.String("event.action") != "banner") {
      EXPECT_NE(d.String("@timestamp"), now);
    }
    got.push_back(g);
  }
  const std::string golden = fixture("recorded_docs.ndjson");
  std::vector<std::string> want;
  for (std::string_view l : base::Split(base::TrimSuffix(golden, "\n"), "\n")) want.emplace_back(l);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << "document " << i;
}

}  // namespace
}  // namespace qovi::applogs

/*
 * Drives the MySQL and MariaDB log parsers line by line through the shared testing helpers and
 * checks the documents they emit: "@timestamp", "event.id", dataset and the flattened field JSON.
 * Each test builds its parser on the fixture's fake clock with the zone fixed to Europe/Berlin, so
 * local stamps shift by one hour in winter and two in summer, and lines with no readable time take
 * the clock's reading. The error and slow parsers hold an entry open per file path until a later
 * entry, a flush or a line or byte bound closes it, so the order of Parse and Flush calls decides
 * what comes out and when. The general parser carries each file's last time to the lines under it.
 * Recorded server logs from testdata check that real output is read into fields rather than left
 * raw.
 */
#include "internal/applogs/mysql_parser.h"

#include <gtest/gtest.h>

#include <limits>

#include "internal/applogs/logdoc.h"
#include "internal/applogs/parser_testing.h"
#include "internal/testkit/scoped_tz.h"

namespace qovi::applogs {
namespace {

using telemetry::Doc;

// Shared by every TEST_F here; each test gets a fresh zone guard and a fresh clock.
class MySQLParserTest : public ::testing::Test {
 protected:
  // Holds the process zone at Europe/Berlin for the test's lifetime, so "2026-12-16  3:03:40"
  // reads as 02:03:40Z (UTC+1) and "2026-07-16 13:03:40" as 11:03:40Z (UTC+2).
  testkit::ScopedTz tz_{"Europe/Berlin"};
  // Its reading is the time of reading for lines without a usable time; the expectations show it
  // as 2026-01-01T00:00:00Z until Advance moves it.
  testkit::FakeClock clock_;
};

// One line per case, each expected to give exactly one document; the cases cover ISO stamps with a
// zone or Z, local stamps with one- or two-digit hours, the audit and start-script prefixes, the
// start banner, and times outside what "@timestamp" can hold.
TEST_F(MySQLParserTest, ErrorLogForms) {
  MySQLErrorParser p(clock_);
  const struct {
    // Raw input line, without its newline.
    const char* line;
    // Expected "@timestamp" in UTC; the clock's 2026-01-01T00:00:00Z marks a time that could not
    // be read.
    const char* timestamp;
    // Expected JSON of the document's remaining fields as rendered by Fields.
    const char* fields;
  } cases[] = {
      {"2026-03-01T10:20:30.123456Z 0 [Warning] [MY-010068] [Server] CA certificate ca.pem is self signed.",
       "2026-03-01T10:20:30.123456Z",
       R"({"error":{"code":"MY-010068"},"log":{"level":"warning"},"message":"CA certificate ca.pem is self signed.","mysql":{"subsystem":"Server","thread_id":0}})"},
      {"2026-03-01T10:20:30+02:00 12 [ERROR] Can't open file",
       "2026-03-01T08:20:30Z", R"({"log":{"level":"error"},"message":"Can't open file","mysql":{"thread_id":12}})"},
      // Two blanks before a one-digit hour, local time (CET in winter, CEST
      // in summer).
      {"2026-12-16  3:03:40 0 [Note] InnoDB: Using AVX512 instructions", "2026-12-16T02:03:40Z",
       R"({"log":{"level":"note"},"message":"InnoDB: Using AVX512 instructions","mysql":{"thread_id":0}})"},
      {"2026-07-16 13:03:40 5 [Warning] Access denied for user 'app'@'127.0.0.1'", "2026-07-16T11:03:40Z",
       R"({"log":{"level":"warning"},"message":"Access denied for user 'app'@'127.0.0.1'","mysql":{"thread_id":5}})"},
      // A day past the month's end reads at the time of reading.
      {"2026-02-30 13:03:40 5 [Note] x", "2026-01-01T00:00:00Z",
       R"({"log":{"level":"note"},"message":"x","mysql":{"thread_id":5}})"},
      // The start banner.
      {"Version: '10.11.19-MariaDB-0+deb12u1-log'  socket: '/run/mysqld/mysqld.sock'  port: 3306  Debian 12",
       "2026-01-01T00:00:00Z",
       R"({"event":{"action":"banner"},"message":"Version: '10.11.19-MariaDB-0+deb12u1-log'  socket: '/run/mysqld/mysqld.sock'  port: 3306  Debian 12",)"
       R"("mysql":{"socket":"/run/mysqld/mysqld.sock"},"server":{"port":3306},"service":{"version":"10.11.19-MariaDB-0+deb12u1-log"}})"},
      // The audit plug-in's notes carry a date of their own.
      {"261216  3:04:04 server_audit: STOPPED", "2026-12-16T02:04:04Z",
       R"({"log":{"logger":"server_audit"},"message":"STOPPED"})"},
      // No entry is open: a line of its own.
      {"*** (1) TRANSACTION:", "2026-01-01T00:00:00Z", R"({"message":"*** (1) TRANSACTION:"})"},
      // The start script's notes, in local time.
      {"261216 17:14:36 mysqld_safe mysqld from pid file /tmp/i22a-rec/my/mysqld.pid ended", "2026-12-16T16:14:36Z",
       R"({"message":"mysqld from pid file /tmp/i22a-rec/my/mysqld.pid ended","process":{"name":"mysqld_safe"}})"},
      // A time that "@timestamp" cannot hold (year -1 in UTC) is unreadable.
      {"0000-01-01T00:30:00+01:00 0 [Note] x", "2026-01-01T00:00:00Z",
       R"({"log":{"level":"note"},"message":"x","mysql":{"thread_id":0}})"},
      {"9999-12-31T23:59:59.5Z 0 [Note] x", "9999-12-31T23:59:59.5Z",
       R"({"log":{"level":"note"},"message":"x","mysql":{"thread_id":0}})"},
  };
  // E.g. "2026-03-01T10:20:30+02:00" comes out as "2026-03-01T08:20:30Z", while
  // "0000-01-01T00:30:00+01:00" lands at 23:30 of year -1 in UTC and falls to the clock's time;
  // "9999-12-31T23:59:59.5Z" is kept with its fraction.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<Doc> docs = ParseOne(p, OneLine(c.line));
    // ASSERT ends the whole test on a count mismatch, so docs[0] is never read from an empty
    // vector.
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].String("@timestamp"), c.timestamp);
    EXPECT_EQ(docs[0].String("event.dataset"), "qovi.mysql.error");
    EXPECT_EQ(Fields(docs[0]), c.fields);
  }
  // A line of only blanks yields nothing, not even a raw document.
  EXPECT_TRUE(ParseOne(p, OneLine("   ")).empty());
}

// The lines that begin no entry continue the open one; it is handed out by
// the next entry of its file or by the flush at the end of the poll.
TEST_F(MySQLParserTest, ErrorLogEntriesGoOnOverLines) {
  MySQLErrorParser p(clock_);
  // Path and offset are passed through so that "event.id" can be checked against the offset of the
  // line that opened an entry.
  auto parse = [&](const char* text, const char* path = "/e", int64_t offset = 0) {
    return p.Parse(OneLine(text, path, offset), kDevice);
  };
  // Opens an entry for "/e" at offset 100; nothing is emitted while it stays open.
  EXPECT_TRUE(parse("2026-12-16  3:04:15 6 [Note] InnoDB: ", "/e", 100).empty());
  // Appended to the entry open for "/e", since path "/e" is the default.
  EXPECT_TRUE(parse("*** (1) TRANSACTION:").empty());
  // Opens a separate entry for "/f"; the entry for "/e" is untouched.
  EXPECT_TRUE(parse("2026-12-16  3:04:16 0 [Note] other file", "/f").empty());
  EXPECT_TRUE(parse("update items set name='t1' where id=3").empty());
  // A new entry for "/e" displaces the open one, which is emitted now.
  std::vector<Doc> docs = parse("2026-12-16  3:04:15 6 [Note] InnoDB: *** WE ROLL BACK TRANSACTION (1)");
  ASSERT_EQ(docs.size(), 1u);
  // The emitted entry's id is built from offset 100 of the line that opened it, not from offset 0
  // of this line.
  EXPECT_EQ(docs[0].String("event.id"), telemetry::EventID(kDevice, "file:/e", "1:2@3:100"));
  // Continuations are joined with '\n', and the trailing blank after "InnoDB:" on the opening line
  // is kept.
  EXPECT_EQ(Fields(docs[0]), R"({"log":{"level":"note"},"message":"InnoDB: \n*** (1) TRANSACTION:\n)"
                             R"(update items set name='t1' where id=3","mysql":{"thread_id":6}})");
  // The flush hands out both entries still open, the newer "/e" entry and the "/f" one.
  docs = p.Flush(kDevice);
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].String("message"), "InnoDB: *** WE ROLL BACK TRANSACTION (1)");
  EXPECT_EQ(docs[1].String("message"), "other file");
  // The first flush emptied every open entry, so a second one has nothing to give.
  EXPECT_TRUE(p.Flush(kDevice).empty());
  // After the flush the continuation finds no entry.
  docs = parse("RECORD LOCKS space id 5");
  // With no entry open, the continuation text becomes a raw document instead of being dropped.
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_TRUE(IsRaw(docs[0]));

  // An entry that never ends is handed out at 10,000 lines.
  EXPECT_TRUE(parse("2026-12-16  3:04:15 6 [ERROR] mysqld got signal 11 ;").empty());
  // The opening line plus these 9,999 "stack" lines make 10,000, which reaches the line bound, so
  // exactly one document comes out during the loop.
  size_t emitted = 0;
  for (int i = 1; i < 10000; ++i) emitted += parse("stack").size();
  EXPECT_EQ(emitted, 1u);
  // The bound closed the entry, so the flush finds nothing left.
  EXPECT_TRUE(p.Flush(kDevice).empty());
}

// A line with a prefix of its own is no continuation: the start script's
// note after "Shutdown complete", another program's message inside an open
// deadlock report.
TEST_F(MySQLParserTest, ErrorLogLinesWithTheirOwnPrefixStayThemselves) {
  MySQLErrorParser p(clock_);
  // The blank line between entries neither extends the shutdown entry nor yields a document, as
  // the first message shows.
  std::vector<Doc> docs = ParseAll(p, LinesOf("2026-12-16 17:14:35 0 [Note] /usr/sbin/mariadbd: Shutdown complete\n"
                                              "\n"
                                              "261216 17:14:36 mysqld_safe mysqld from pid file "
                                              "/tmp/i22a-rec/my/mysqld.pid ended\n"
                                              "2026-12-16 17:14:32 10 [Note] InnoDB: \n"
                                              "*** (2) TRANSACTION:\n"
                                              "Status: NOT_KILLED\n"
                                              "2026-12-16 17:14:3 is no time\n"
                                              "mariadbd: Out of memory (Needed 65536 bytes)\n"));
  // Shutdown entry, start-script note, deadlock entry with three continuations, and the
  // out-of-memory line.
  ASSERT_EQ(docs.size(), 4u);
  EXPECT_EQ(docs[0].String("message"), "/usr/sbin/mariadbd: Shutdown complete");
  EXPECT_EQ(Fields(docs[1]),
            R"({"message":"mysqld from pid file /tmp/i22a-rec/my/mysqld.pid ended","process":{"name":"mysqld_safe"}})");
  // 17:14:36 local winter time is UTC+1, hence 16:14:36Z.
  EXPECT_EQ(docs[1].String("@timestamp"), "2026-12-16T16:14:36Z");
  // A body line in capitals and a line that only looks like a time go on.
  EXPECT_EQ(docs[2].String("message"), "InnoDB: \n*** (2) TRANSACTION:\nStatus: NOT_KILLED\n2026-12-16 17:14:3 is no time");
  // The "mariadbd:" prefix closes the open deadlock entry rather than extending it, and as an
  // unrecognised line it is left raw.
  EXPECT_TRUE(IsRaw(docs[3]));
  EXPECT_EQ(docs[3].String("message"), "mariadbd: Out of memory (Needed 65536 bytes)");
}

// The audit plug-in ran two notes into one line: each is a document, the
// second identified by its own offset in the file.
TEST_F(MySQLParserTest, AuditNotesRunTogether) {
  MySQLErrorParser p(clock_);
  // The second note starts at byte 107 of the line: 30 bytes of date, time and "server_audit: "
  // plus 77 bytes of the first note's text.
  std::vector<Doc> docs = ParseOne(
      p, OneLine("261216  3:03:41 server_audit: Query cache is enabled with the TABLE events. Some table reads can "
                 "be veiled.261216  3:03:42 server_audit: logging started to the file /var/log/mysql/audit.log.",
                 "/e", 1000));
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].String("message"), "Query cache is enabled with the TABLE events. Some table reads can be veiled.");
  // The first note keeps the line's own offset, 1000.
  EXPECT_EQ(docs[0].String("event.id"), telemetry::EventID(kDevice, "file:/e", "1:2@3:1000"));
  EXPECT_EQ(docs[1].String("message"), "logging started to the file /var/log/mysql/audit.log.");
  // 3:03:42 local in December is 02:03:42Z.
  EXPECT_EQ(docs[1].String("@timestamp"), "2026-12-16T02:03:42Z");
  // 1000 plus the 107 bytes before the second note's date gives 1107.
  EXPECT_EQ(docs[1].String("event.id"), telemetry::EventID(kDevice, "file:/e", "1:2@3:1107"));
}

TEST_F(MySQLParserTest, SlowLogEntry) {
  // Each line is fed on its own so the test can see that no document appears before the
  // statement's closing ';'.
  MySQLSlowParser p(clock_);
  const char* lines[] = {
      "# Time: 2026-03-01T10:00:00.000000Z",
      "# User@Host: app[app] @  [10.0.0.5]  Id:    12",
      "# Query_time: 2.5  Lock_time: 0.000123 Rows_sent: 3  Rows_examined: 1000",
      "use shop;",
      "SET timestamp=1772359200;",
      "SELECT * FROM items WHERE name LIKE '%a%';",
  };
  std::vector<Doc> docs;
  for (size_t i = 0; i < std::size(lines); ++i) {
    // Offsets step by 100 per line; the entry's id takes offset 0 from its "# Time" header line.
    std::vector<Doc> got = p.Parse(OneLine(lines[i], "/var/mysql/slow.log", static_cast<int64_t>(i) * 100), kDevice);
    // Only the last line, the statement ending in ';', may emit the entry.
    if (i + 1 < std::size(lines)) {
      EXPECT_TRUE(got.empty()) << i;
    }
    for (Doc& d : got) docs.push_back(std::move(d));
  }
  ASSERT_EQ(docs.size(), 1u);
  // Here the "# Time" value and the SET timestamp agree, so either source gives 10:00:00Z.
  EXPECT_EQ(docs[0].String("@timestamp"), "2026-03-01T10:00:00Z");
  EXPECT_EQ(docs[0].String("event.id"), telemetry::EventID(kDevice, "file:/var/mysql/slow.log", "1:2@3:0"));
  // Query_time 2.5 s becomes 2,500,000,000 ns; the SET timestamp line is left out of both message
  // and query, while "use shop;" stays in.
  EXPECT_EQ(Fields(docs[0]),
            R"({"event":{"duration":2500000000},"message":"use shop;\nSELECT * FROM items WHERE name LIKE '%a%';",)"
            R"("mysql":{"slowlog":{"lock_time":{"sec":0.000123},"query":"use shop;\nSELECT * FROM items WHERE name LIKE '%a%';",)"
            R"("rows_examined":1000,"rows_sent":3}},"source":{"ip":"10.0.0.5"},"user":{"name":"app"}})");
}

// A query time in doubles is rounded to the nanosecond; a statement time
// that "@timestamp" cannot hold is unreadable.
TEST_F(MySQLParserTest, SlowLogNumbersAtTheirLimits) {
  // Each case is a full slow entry whose "# Time" header reads 16:14:31Z, so a different
  // "@timestamp" shows that the SET timestamp line decides it.
  MySQLSlowParser p(clock_);
  const struct {
    const char* query_time;
    const char* timestamp_line;
    int64_t duration;
    const char* timestamp;
  } cases[] = {
      {"1.011089", "SET timestamp=1797441271;", 1011089000, "2026-12-16T17:14:31Z"},
      {"0.000398", "SET timestamp=253402300799;", 398000, "9999-12-31T23:59:59Z"},
      {"0.5", "SET timestamp=253402300800;", 500000000, "2026-01-01T00:00:00Z"},
      {"99999999999", "SET timestamp=9223372036854775807;", std::numeric_limits<int64_t>::max(),
       "2026-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query_time);
    std::vector<Doc> docs = ParseAll(p, LinesOf(std::string("# Time: 261216 17:14:31\n"
                                                            "# User@Host: root[root] @ localhost []\n"
                                                            "# Thread_id: 10  Schema: shop  QC_hit: No\n"
                                                            "# Query_time: ") +
                                                c.query_time +
                                                "  Lock_time: 0.000000  Rows_sent: 1  Rows_examined: 0\n"
                                                "# Rows_affected: 0  Bytes_sent: 65\n" +
                                                c.timestamp_line + "\nselect sleep(1);\n"));
    ASSERT_EQ(docs.size(), 1u);
    // Get returns a pointer to the field; it is read without a null check since each entry here
    // carries Query_time.
    EXPECT_EQ(docs[0].Get("event.duration")->int_value(), c.duration);
    EXPECT_EQ(docs[0].String("@timestamp"), c.timestamp);
  }
}

TEST_F(MySQLParserTest, SlowLogEntryBoundaries) {
  // Lines of two files, "/a" by default and "/b", are interleaved to show that each path keeps its
  // own entry.
  MySQLSlowParser p(clock_);
  auto parse = [&](const char* text, const char* path = "/a") { return p.Parse(OneLine(text, path), kDevice); };
  // A statement line before any header is dropped.
  EXPECT_TRUE(parse("SELECT 1;").empty());
  // A second user line before any statement drops the first entry.
  EXPECT_TRUE(parse("# User@Host: one[one] @ localhost []").empty());
  // No document: the "one" entry, with no statement yet, is replaced and discarded.
  EXPECT_TRUE(parse("# User@Host: two[two] @ localhost []").empty());
  // No ';' yet, so the statement stays open in the "two" entry.
  EXPECT_TRUE(parse("SELECT").empty());
  // Another file's lines are kept apart.
  EXPECT_TRUE(parse("# Time: 261216  3:04:18", "/b").empty());
  EXPECT_TRUE(parse("# User@Host: three[three] @ localhost []", "/b").empty());
  // A header after an unterminated statement emits it.
  std::vector<Doc> docs = parse("# Time: 261216  3:04:19");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].String("user.name"), "two");
  EXPECT_EQ(docs[0].String("message"), "SELECT");
  // That entry had no time header, so it takes the clock's time.
  EXPECT_EQ(docs[0].String("@timestamp"), "2026-01-01T00:00:00Z");
  // The ';' closes "/b"'s entry, which kept its own user through the "/a" lines.
  docs = parse("SELECT 2;", "/b");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].String("user.name"), "three");
}

TEST_F(MySQLParserTest, SlowLogEntryThatNeverEndsIsBounded) {
  MySQLSlowParser p(clock_);
  // Opens an entry with no statement yet; every following "x" line extends it.
  EXPECT_TRUE(p.Parse(OneLine("# User@Host: a[a] @ localhost []"), kDevice).empty());
  std::vector<Doc> docs;
  for (int i = 1; i < 10000; ++i) {
    for (Doc& d : p.Parse(OneLine("x"), kDevice)) docs.push_back(std::move(d));
  }
  // The user line plus 9,999 "x" lines reach the 10,000-line bound, which emits the entry once.
  ASSERT_EQ(docs.size(), 1u);
  // 9,999 one-byte lines joined by 9,998 newlines give 19,997 bytes.
  EXPECT_EQ(docs[0].String("message").size(), 9999u * 2 - 1);
  // What follows is outside any entry.
  EXPECT_TRUE(p.Parse(OneLine("y;"), kDevice).empty());

  // A second parser checks the byte bound apart from the line bound.
  MySQLSlowParser bytes(clock_);
  EXPECT_TRUE(bytes.Parse(OneLine("# User@Host: a[a] @ localhost []"), kDevice).empty());
  // 600 << 10 is 614,400 bytes, still under the byte bound, so the entry is held.
  EXPECT_TRUE(bytes.Parse(OneLine(std::string(600 << 10, 'a')), kDevice).empty());
  // The second 614,400 bytes push the message past the byte bound, so the entry is emitted without
  // any ';'.
  EXPECT_EQ(bytes.Parse(OneLine(std::string(600 << 10, 'b')), kDevice).size(), 1u);
}

TEST_F(MySQLParserTest, AuditRecords) {
  MariaDBAuditParser p(clock_);
  const struct {
    const char* line;
    // nullptr means the line must give no document at all.
    const char* fields;  // nullptr: no document
  } cases[] = {
      {"20261216 03:03:50,db1,bob,10.0.0.7:80,5,0,FAILED_CONNECT,,,1045",
       R"({"error":{"code":"1045"},"event":{"action":"failed_connect","category":["authentication"],"outcome":"failure"},)"
       R"("mariadb":{"audit":{"connection_id":"5","query_id":"0"}},"message":"FAILED_CONNECT",)"
       R"("source":{"address":"10.0.0.7","ip":"10.0.0.7"},"user":{"name":"bob"}})"},
      {"20261216 03:04:13,db1,app,127.0.0.1,4,5,QUERY,shop,'select * from items where name=\\'a,b\\'',0",
       R"({"event":{"action":"query","outcome":"success"},"mariadb":{"audit":{"connection_id":"4","database":"shop",)"
       R"("object":"select * from items where name=\\'a,b\\'","query_id":"5"}},)"
       R"("message":"select * from items where name=\\'a,b\\'","source":{"address":"127.0.0.1","ip":"127.0.0.1"},"user":{"name":"app"}})"},
      // Table events have no return code, and are no failures.
      {"20261216 03:04:13,db1,app,[::1]:3306,4,6,WRITE,shop,items,",
       R"({"event":{"action":"write"},"mariadb":{"audit":{"connection_id":"4","database":"shop","object":"items","query_id":"6"}},)"
       R"("message":"items","source":{"address":"::1","ip":"::1"},"user":{"name":"app"}})"},
      {"20261216 03:03:50,db1,root,localhost,3,0,CONNECT,,,0",
       R"({"event":{"action":"connect","category":["authentication"],"outcome":"success"},)"
       R"("mariadb":{"audit":{"connection_id":"3","query_id":"0"}},"message":"CONNECT","source":{"address":"localhost"},"user":{"name":"root"}})"},
      {"20261216 03:03:50,db1,root,localhost,3,0,CONNECT,,0", nullptr},
      {"20261216 03:03:50,db1,root,localhost,3,0,CONNECT,x,y", nullptr},
      {"2026-12-16 03:03:50,db1,root,localhost,3,0,CONNECT,,,0", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<Doc> docs = p.Parse(OneLine(c.line), kDevice);
    if (c.fields == nullptr) {
      EXPECT_TRUE(docs.empty());
      continue;
    }
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].String("event.dataset"), "qovi.mariadb.audit");
    EXPECT_EQ(Fields(docs[0]), c.fields);
  }
  // 03:03:50 local in December is 02:03:50Z.
  EXPECT_EQ(p.Parse(OneLine("20261216 03:03:50,db1,root,localhost,3,0,CONNECT,,,0"), kDevice)[0].String("@timestamp"),
            "2026-12-16T02:03:50Z");
}

TEST_F(MySQLParserTest, GeneralLogLines) {
  // Cases for single general-log lines: a time in ISO or local form, lines with no time, a Quit
  // with no argument, the column header, and a line with too many tab fields.
  const struct {
    const char* line;
    const char* timestamp;
    const char* fields;
  } cases[] = {
      {"2026-03-01T10:00:00.5Z\t   12 Connect\tbob@10.0.0.7 on shop using TCP/IP", "2026-03-01T10:00:00.5Z",
       R"({"event":{"action":"connect","category":["authentication"]},"message":"bob@10.0.0.7 on shop using TCP/IP",)"
       R"("mysql":{"thread_id":12},"source":{"ip":"10.0.0.7"},"user":{"name":"bob"}})"},
      {"261216  3:03:50\t     3 Connect\troot@localhost on  using Socket", "2026-12-16T02:03:50Z",
       R"({"event":{"action":"connect","category":["authentication"]},"message":"root@localhost on  using Socket",)"
       R"("mysql":{"thread_id":3},"user":{"name":"root"}})"},
      {"\t\t     3 Query\tcreate database shop", "2026-01-01T00:00:00Z",
       R"({"event":{"action":"query"},"message":"create database shop","mysql":{"thread_id":3}})"},
      {"\t\t     8 Init DB\tshop\textra", "2026-01-01T00:00:00Z",
       R"({"event":{"action":"init_db"},"message":"shop\textra","mysql":{"thread_id":8}})"},
      {"\t\t     3 Quit\t", "2026-01-01T00:00:00Z", R"({"event":{"action":"quit"},"mysql":{"thread_id":3}})"},
      {"Time\t\t    Id Command\tArgument", "2026-01-01T00:00:00Z", R"({"message":"Time\t\t    Id Command\tArgument"})"},
      {"a\tb\tc\t12 Query\tx", "2026-01-01T00:00:00Z", R"({"message":"a\tb\tc\t12 Query\tx"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Each the first line of its file.
    MySQLGeneralParser p(clock_);
    std::vector<Doc> docs = ParseOne(p, OneLine(c.line));
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].String("@timestamp"), c.timestamp);
    EXPECT_EQ(Fields(docs[0]), c.fields);
  }
}

// The banner written at start and at each flush of the logs is one document;
// a statement's second line goes on its entry.
TEST_F(MySQLParserTest, GeneralLogBannerAndStatementLines) {
  MySQLGeneralParser p(clock_);
  // The banner line, the "Tcp port" line and the column header are joined into one banner
  // document; "select" and "  2" form one statement.
  std::vector<Doc> docs = ParseAll(p, LinesOf("/usr/sbin/mariadbd, Version: 10.11.19-MariaDB-0+deb12u1-log (Debian 12). "
                                              "started with:\n"
                                              "Tcp port: 3306  Unix socket: /run/mysqld/mysqld.sock\n"
                                              "Time\t\t    Id Command\tArgument\n"
                                              "\t\t     8 Query\tselect\n"
                                              "  2\n"
                                              "\t\t     8 Quit\t\n"));
  // Banner, the two-line statement, and the Quit.
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(Fields(docs[0]),
            R"({"event":{"action":"banner"},"message":"/usr/sbin/mariadbd, Version: 10.11.19-MariaDB-0+deb12u1-log )"
            R"((Debian 12). started with:\nTcp port: 3306  Unix socket: /run/mysqld/mysqld.sock\nTime\t\t    Id Command\tArgument",)"
            R"("mysql":{"socket":"/run/mysqld/mysqld.sock"},"process":{"name":"mariadbd"},"server":{"port":3306},)"
            R"("service":{"version":"10.11.19-MariaDB-0+deb12u1-log"}})");
  EXPECT_EQ(docs[1].String("message"), "select\n  2");
  EXPECT_EQ(docs[2].String("event.action"), "quit");
}

// The server writes the time on the first line of each second: the lines
// under it are of that second, per file; a file that has shown no time yet
// (after the agent restarts) gives the time of reading.
TEST_F(MySQLParserTest, GeneralLogLinesTakeTheLastTimeOfTheirFile) {
  // One parser across all steps, since the carried time lives in the parser per path.
  MySQLGeneralParser p(clock_);
  auto parse = [&](const char* text, const char* path) { return ParseOne(p, OneLine(text, path)); };
  // No time has been seen for this file yet, so the clock's time is used.
  std::vector<Doc> docs = parse("\t\t    12 Quit\t", "/db/general.log");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].String("@timestamp"), "2026-01-01T00:00:00Z");
  // 17:14:51 local is 16:14:51Z, and it becomes "/db/general.log"'s carried time.
  docs = parse("261216 17:14:51\t     3 Connect\troot@localhost on  using Socket", "/db/general.log");
  EXPECT_EQ(docs[0].String("@timestamp"), "2026-12-16T16:14:51Z");
  // The clock now reads 01:00:00Z, so a fallback to the clock can be told apart from a carried
  // time.
  clock_.Advance(std::chrono::hours(1));
  const struct {
    const char* line;
    const char* path;
    const char* timestamp;
  } cases[] = {
      {"\t\t     3 Query\tselect 1", "/db/general.log", "2026-12-16T16:14:51Z"},
      {"\t\t     3 Quit\t", "/db/general.log", "2026-12-16T16:14:51Z"},
      // Another file has its own.
      {"\t\t     4 Query\tselect 2", "/db/other.log", "2026-01-01T01:00:00Z"},
      {"2026-03-01T10:00:00.5Z\t   12 Connect\tbob@10.0.0.7 on shop using TCP/IP", "/db/other.log",
       "2026-03-01T10:00:00.5Z"},
      {"\t\t    12 Quit\t", "/db/other.log", "2026-03-01T10:00:00.5Z"},
      {"261216 17:14:52\t     4 Quit\t", "/db/general.log", "2026-12-16T16:14:52Z"},
      {"\t\t     5 Connect\troot@localhost on shop using Socket", "/db/general.log", "2026-12-16T16:14:52Z"},
      // An unreadable time is not carried.
      {"261316 17:14:53\t     5 Quit\t", "/db/general.log", "2026-01-01T01:00:00Z"},
      {"\t\t     6 Connect\troot@localhost on  using Socket", "/db/general.log", "2026-12-16T16:14:52Z"},
  };
  // Trace: "/db/other.log" has no time until its ISO line, then carries 10:00:00.5Z; month 13 in
  // "261316" is unreadable, takes the clock, and leaves 16:14:52Z carried.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    docs = parse(c.line, c.path);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].String("@timestamp"), c.timestamp);
  }
  // The agent restarted: a new parser knows no time yet.
  MySQLGeneralParser after(clock_);
  docs = ParseOne(after, OneLine("\t\t     6 Quit\t", "/db/general.log"));
  EXPECT_EQ(docs[0].String("@timestamp"), "2026-01-01T01:00:00Z");
}

// Only a statement goes on over lines; a line after a Quit, or one with a
// prefix of its own after a statement, is a document of its own.
TEST_F(MySQLParserTest, GeneralLogLinesThatContinueNothing) {
  MySQLGeneralParser p(clock_);
  // Trace: the three-line statement, the Quit, "stray text" as raw, "select 1", the "mariadbd:"
  // line, "shop", and "more" as raw after the Init DB.
  std::vector<Doc> docs = ParseAll(p, LinesOf("261216 17:14:31\t     9 Query\tselect\n"
                                              "  id,\n"
                                              "where id = 1\n"
                                              "\t\t     9 Quit\t\n"
                                              "stray text\n"
                                              "\t\t    10 Query\tselect 1\n"
                                              "mariadbd: Got an error reading communication packets\n"
                                              "\t\t    10 Init DB\tshop\n"
                                              "more\n",
                                              "/db/general.log"));
  // Seven documents: of the nine lines only the two statement continuations are folded into an
  // entry.
  ASSERT_EQ(docs.size(), 7u);
  EXPECT_EQ(docs[0].String("message"), "select\n  id,\nwhere id = 1");
  EXPECT_EQ(Fields(docs[1]), R"({"event":{"action":"quit"},"mysql":{"thread_id":9}})");
  EXPECT_TRUE(IsRaw(docs[2]));
  EXPECT_EQ(docs[2].String("message"), "stray text");
  EXPECT_EQ(docs[3].String("message"), "select 1");
  EXPECT_EQ(docs[4].String("message"), "mariadbd: Got an error reading communication packets");
  EXPECT_EQ(docs[5].String("message"), "shop");
  EXPECT_EQ(docs[6].String("message"), "more");
  EXPECT_TRUE(IsRaw(docs[6]));
  // Raw documents take the time of reading, the others their file's.
  EXPECT_EQ(docs[1].String("@timestamp"), "2026-12-16T16:14:31Z");
  EXPECT_EQ(docs[2].String("@timestamp"), "2026-01-01T00:00:00Z");
  EXPECT_EQ(docs[6].String("@timestamp"), "2026-01-01T00:00:00Z");
}

// validIP trims blanks and brackets, maps an IPv4-mapped IPv6 address to dotted form, prints IPv6
// in lower-case compressed form, and returns an empty string for host names, zone suffixes,
// leading-zero octets and empty input.
TEST(ValidIPTest, CanonicalAddressesOnly) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"[::ffff:10.1.2.3]", "10.1.2.3"}, {" 10.0.0.5 ", "10.0.0.5"}, {"2001:DB8:0:0::1", "2001:db8::1"},
      {"[[::1]]", "::1"},                {"db.example.com", ""},     {"fe80::1%en0", ""},
      {"010.0.0.1", ""},                 {"", ""},                   {"::FFFF:10.0.0.1", "10.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(validIP(c.text), c.want);
  }
}

// Logs written by MariaDB 10.11 from Debian: every line of normal work is
// read into fields; the lines that the formats do not cover are named.
TEST_F(MySQLParserTest, RecordedMariaDBLogs) {
  {
    MySQLErrorParser p(clock_);
    // Reads the recording kept beside this source file.
    const std::vector<tail::Line> lines = LinesOf(testkit::ReadTestdata(__FILE__, "mariadb_error.log"));
    std::vector<Doc> docs = ParseAll(p, lines);
    // No line of the error recording may be left raw.
    for (const Doc& d : docs) EXPECT_FALSE(IsRaw(d)) << d.String("message");
    // The deadlock report's body is in the messages of its entries; the
    // audit plug-in's two notes on one line are two documents.
    EXPECT_EQ(docs.size(), lines.size() - 9 + 1);
    // Collects only messages that span lines, which must be exactly the two deadlock entries.
    std::vector<std::string> multi;
    for (const Doc& d : docs) {
      if (d.String("message").find('\n') != std::string::npos) multi.push_back(d.String("message"));
    }
    EXPECT_EQ(multi, (std::vector<std::string>{
                         "InnoDB: \n*** (1) TRANSACTION:\nTRANSACTION 28, ACTIVE 1 sec starting index read\n"
                         "mysql tables in use 1, locked 1\n"
                         "LOCK WAIT 3 lock struct(s), heap size 1128, 2 row lock(s), undo log entries 1\n"
                         "MariaDB thread id 6, OS thread handle 140647966164672, query id 15 localhost root Updating\n"
                         "update items set name='t1' where id=3",
                         "InnoDB: *** WAITING FOR THIS LOCK TO BE GRANTED:\nRECORD LOCKS space id 5 page no 3 n bits 320 "
                         "index PRIMARY of table `shop`.`items` trx id 28 lock_mode X locks rec but not gap waiting\n"
                         "Record lock, heap no 6 PHYSICAL RECORD: n_fields 4; compact format; info bits 0\n"
                         " 0: len 4; hex 80000003; asc     ;;"}));
  }
  {
    MySQLSlowParser p(clock_);
    std::vector<Doc> docs = ParseAll(p, LinesOf(testkit::ReadTestdata(__FILE__, "mariadb_slow.log")));
    // Nine slow entries are in the recording.
    ASSERT_EQ(docs.size(), 9u);
    for (const Doc& d : docs) {
      SCOPED_TRACE(d.String("message"));
      EXPECT_TRUE(d.Has("event.duration"));
      EXPECT_TRUE(d.Has("user.name"));
      // Each entry carries a time of its own, so none falls to the clock's time.
      EXPECT_NE(d.String("@timestamp"), "2026-01-01T00:00:00Z");
      // The SET timestamp line is never part of a message.
      EXPECT_EQ(d.String("message").find("SET timestamp"), std::string::npos);
    }
  }
  {
    MySQLGeneralParser p(clock_);
    std::vector<Doc> docs = ParseAll(p, LinesOf(testkit::ReadTestdata(__FILE__, "mariadb_general.log")));
    size_t banners = 0;
    for (const Doc& d : docs) {
      EXPECT_FALSE(IsRaw(d)) << d.String("message");
      if (d.String("event.action") == "banner") {
        ++banners;
        // Every banner in the recording names the same port.
        EXPECT_EQ(d.Get("server.port")->int_value(), 18773);
      }
    }
    // The banner at start and at two flushes of the logs.
    EXPECT_EQ(banners, 3u);
  }
  {
    MariaDBAuditParser p(clock_);
    const std::vector<tail::Line> lines = LinesOf(testkit::ReadTestdata(__FILE__, "mariadb_audit.log"));
    std::vector<Doc> docs = ParseAll(p, lines);
    // One audit document per line, with no line dropped or split.
    ASSERT_EQ(docs.size(), lines.size());
    for (const Doc& d : docs) {
      const std::string action = d.String("event.action");
      // Table events carry no return code, so they get no outcome; every other action does.
      if (action == "read" || action == "write" || action == "create") {
        EXPECT_FALSE(d.Has("event.outcome")) << action;
      } else {
        EXPECT_TRUE(d.Has("event.outcome")) << action;
      }
    }
  }
}

TEST_F(MySQLParserTest, InterchangeableParsersStandForEachOther) {
  // Two error parsers on the same clock count as the same; an error parser and a general one do
  // not.
  MySQLErrorParser a(clock_), b(clock_);
  MySQLGeneralParser g(clock_);
  EXPECT_TRUE(a.SameAs(b));
  EXPECT_FALSE(a.SameAs(g));
  // The general parser keeps each file's last time.
  MySQLGeneralParser g2(clock_);
  EXPECT_TRUE(g.SameAs(g));
  // Two general parsers differ, even when both are new, because each holds its own per-file times.
  EXPECT_FALSE(g.SameAs(g2));
  MySQLSlowParser s1(clock_), s2(clock_);
  EXPECT_TRUE(s1.SameAs(s1));
  // Slow parsers likewise match only themselves.
  EXPECT_FALSE(s1.SameAs(s2));
}

}  // namespace
}  // namespace qovi::applogs

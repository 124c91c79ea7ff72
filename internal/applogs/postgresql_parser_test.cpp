/*
 * Tests the PostgreSQL parsers of the header against the plain-text, JSON and CSV log forms: the
 * reading of timestamps in and outside the local zone, the fields drawn from a line's prefix and
 * message, the holding of an open entry until the next record or an unknown line hands it out, and
 * CSV records spanning lines until their quotes balance. Each test builds its parsers on a fake
 * clock, so an unreadable time falls back to that clock's now. The last test runs recorded logs
 * through all three forms.
 */
#include "internal/applogs/postgresql_parser.h"

#include <gtest/gtest.h>

#include "internal/applogs/parser_testing.h"
#include "internal/testkit/scoped_tz.h"

namespace qovi::applogs {
namespace {

using telemetry::Doc;

// Each test of this fixture reads local times as in Europe/Berlin and takes `now` from a fake
// clock.
class PostgresParserTest : public ::testing::Test {
 protected:
  testkit::ScopedTz tz_{"Europe/Berlin"};
  testkit::FakeClock clock_;
};

TEST_F(PostgresParserTest, TimeForms) {
  const base::Instant now = clock_.Now();
  // Each case pairs a PostgreSQL timestamp with its expected UTC reading, or with the fake clock's
  // now when the text is unreadable.
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"2026-12-16 03:01:20.006 UTC", "2026-12-16T03:01:20.006Z"},
      // The local zone's abbreviations in and out of season.
      {"2026-12-16 04:01:55.187 CET", "2026-12-16T03:01:55.187Z"},
      {"2026-07-16 04:01:55 CEST", "2026-07-16T02:01:55Z"},
      {"2026-07-16 04:01:55.5 CEST", "2026-07-16T02:01:55.5Z"},
      // A common abbreviation the local zone does not use takes its fixed
      // offset; any other reads as UTC.
      {"2026-07-16 04:01:55.187 EST", "2026-07-16T09:01:55.187Z"},
      {"2026-07-16 04:01:55 AEST", "2026-07-15T18:01:55Z"},
      {"2026-07-16 04:01:55.187 XYZT", "2026-07-16T04:01:55.187Z"},
      {"2026-07-16 04:01:55.187 -05", "2026-07-16T09:01:55.187Z"},
      {"2026-07-16 4:01:55 +03", "2026-07-16T01:01:55Z"},
      {"2026-07-16 04:01:55.18 CEST", "2026-07-16T02:01:55.18Z"},
      {"2026-02-30 04:01:55 UTC", "2026-01-01T00:00:00Z"},
      {"", "2026-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Worked cases: "04:01:55.187 CET" in Berlin is one hour ahead of UTC, so it reads
    // 03:01:55.187Z; EST is fixed at minus five, so 04:01 becomes 09:01Z; AEST at plus ten moves
    // 04:01 back to 18:01 on the day before; XYZT is unknown and reads as UTC; and the impossible
    // date 02-30, like the empty text, gives now.
    EXPECT_EQ(parsePGTime(c.text, now).UTC().RFC3339Nano(), c.want);
  }
}

// log_timezone need not be the computer's zone: a line written in "CET" on
// a computer in UTC, in the stderr, csvlog and jsonlog forms alike. The
// local zone's own abbreviations come first; the common unambiguous ones
// take their fixed offsets; the rest read as UTC.
TEST(PostgresZoneTest, AbbreviationsOfOtherZones) {
  testkit::FakeClock clock;
  // Each case sets the process zone, appends an abbreviation to one stamp, and expects the same
  // instant from all three log forms.
  const struct {
    const char* tz;
    const char* zone;
    const char* want;
  } cases[] = {
      {"UTC", "CET", "2026-12-16T03:01:55.187Z"},
      {"UTC", "CEST", "2026-12-16T02:01:55.187Z"},
      {"UTC", "UTC", "2026-12-16T04:01:55.187Z"},
      {"UTC", "GMT", "2026-12-16T04:01:55.187Z"},
      {"UTC", "MSK", "2026-12-16T01:01:55.187Z"},
      {"UTC", "PST", "2026-12-16T12:01:55.187Z"},
      {"UTC", "AKDT", "2026-12-16T12:01:55.187Z"},
      {"UTC", "HST", "2026-12-16T14:01:55.187Z"},
      {"UTC", "JST", "2026-12-15T19:01:55.187Z"},
      {"UTC", "ACST", "2026-12-15T18:31:55.187Z"},
      {"UTC", "NZDT", "2026-12-15T15:01:55.187Z"},
      {"UTC", "IST", "2026-12-16T04:01:55.187Z"},
      {"Europe/Berlin", "CET", "2026-12-16T03:01:55.187Z"},
      {"Europe/Berlin", "EET", "2026-12-16T02:01:55.187Z"},
      {"Europe/Berlin", "EDT", "2026-12-16T08:01:55.187Z"},
      {"Europe/Berlin", "IST", "2026-12-16T04:01:55.187Z"},
      // The local zone's own reading wins over the table's.
      {"America/Chicago", "CST", "2026-12-16T10:01:55.187Z"},
      {"Asia/Kolkata", "IST", "2026-12-15T22:31:55.187Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.zone);
    testkit::ScopedTz tz(c.tz);
    const std::string stamp = std::string("2026-12-16 04:01:55.187 ") + c.zone;
    PostgresParser plain(clock);
    // The plain-text line is held as the open entry, so Parse returns nothing and Flush hands it
    // out; both results are merged before counting.
    std::vector<Doc> docs = plain.Parse(OneLine(stamp + " [2254] LOG:  checkpoint starting: time"), kDevice);
    for (Doc& d : plain.Flush(kDevice)) docs.push_back(std::move(d));
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].String("@timestamp"), c.want) << "stderr";
    // A JSON line is a record of its own and comes back from Parse at once, with no Flush.
    docs = plain.Parse(OneLine(R"({"timestamp":")" + stamp + R"(","message":"m"})"), kDevice);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].String("@timestamp"), c.want) << "jsonlog";
    PostgresCSVParser csv(clock);
    // The stamp is written twice, as the log time and as the session start, and the record's
    // quotes balance on this one line, so the CSV parser returns it at once.
    docs = csv.Parse(OneLine(stamp + R"(,"postgres","shop",2254,"[local]",6b21ff27.8ce,1,"idle",)" + stamp +
                             R"(,3/8,0,LOG,00000,"m",,,,,,,,,"psql","client backend",,0)"),
                     kDevice);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].String("@timestamp"), c.want) << "csvlog";
  }
}

TEST_F(PostgresParserTest, PlainLines) {
  PostgresParser p(clock_);
  // Each case pairs a line with the compact JSON of its fields, apart from the dataset, which is
  // checked on its own.
  const struct {
    const char* line;
    const char* fields;
  } cases[] = {
      {"2026-12-16 03:01:20.006 UTC [1407] LOG:  starting PostgreSQL 15.18",
       R"({"log":{"level":"log"},"message":"starting PostgreSQL 15.18","process":{"pid":1407}})"},
      {"2026-12-16 04:01:57.937 CET [2230]: user=postgres,db=shop,app=my:app,client=::1 LOG:  duration: 3.595 ms  statement: select 4",
       R"({"event":{"duration":3595000},"log":{"level":"log"},"message":"duration: 3.595 ms  statement: select 4",)"
       R"("postgresql":{"application_name":"my:app","database":"shop"},"process":{"pid":2230},"source":{"ip":"::1"},"user":{"name":"postgres"}})"},
      {"2026-12-16 04:01:56.723 CET [2219]: user=[unknown],db=[unknown],app=[unknown],client=::1 LOG:  connection received: host=::1 port=56340",
       R"({"log":{"level":"log"},"message":"connection received: host=::1 port=56340","process":{"pid":2219},"source":{"ip":"::1"}})"},
      {"2026-12-16 03:01:28.162 UTC [1658] [unknown]@[unknown] LOG:  connection received: host=127.0.0.1 port=39608",
       R"({"log":{"level":"log"},"message":"connection received: host=127.0.0.1 port=39608","process":{"pid":1658},"source":{"ip":"127.0.0.1"}})"},
      {"2026-12-16 03:01:34.450 UTC [1776] postgres@postgres FATAL:  password authentication failed for user \"postgres\"",
       R"({"event":{"category":["authentication"],"outcome":"failure"},"log":{"level":"fatal"},)"
       R"("message":"password authentication failed for user \"postgres\"","postgresql":{"database":"postgres"},"process":{"pid":1776},"user":{"name":"postgres"}})"},
      {"\tline', 'it''s'", R"({"message":"\tline', 'it''s'"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<Doc> docs = ParseOne(p, OneLine(c.line));
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].String("event.dataset"), "qovi.postgresql.log");
    EXPECT_EQ(Fields(docs[0]), c.fields);
  }
}

// A tab-indented line goes on the open entry's message, without its tab,
// and what the whole message tells is read; the next record of the file, or
// a line of no known form, first hands the entry out.
TEST_F(PostgresParserTest, ContinuationLines) {
  PostgresParser p(clock_);
  // Every line comes from the same file, so continuation is tracked per file; the offset given to
  // each line is the one the event id takes.
  auto parse = [&](const char* text, int64_t offset) { return p.Parse(OneLine(text, "/pg/a.log", offset), kDevice); };
  // The DETAIL line opens an entry, so nothing is returned yet.
  EXPECT_TRUE(parse("2026-12-16 03:01:36.970 UTC [1824] bob@shop DETAIL:  Role \"bob\" does not exist.", 10).empty());
  EXPECT_TRUE(parse("\tand password authentication failed for user \"bob\"", 90).empty());
  // The JSON record first hands out the open entry and then comes itself, which makes two
  // documents in file order.
  std::vector<Doc> docs = parse("{\"message\":\"m\"}", 150);
  ASSERT_EQ(docs.size(), 2u);
  // The id is built from the offset of the entry's first line, 10, not from the offset of the
  // continuation line.
  EXPECT_EQ(docs[0].String("event.id"), telemetry::EventID(kDevice, "file:/pg/a.log", "1:2@3:10"));
  // The authentication failure is found only in the continuation line, which shows that the fields
  // are read from the joined message.
  EXPECT_EQ(Fields(docs[0]), R"({"event":{"category":["authentication"],"outcome":"failure"},"log":{"level":"detail"},)"
                             R"("message":"Role \"bob\" does not exist.\nand password authentication failed for user \"bob\"",)"
                             R"("postgresql":{"database":"shop"},"process":{"pid":1824},"user":{"name":"bob"}})");
  EXPECT_EQ(docs[1].String("message"), "m");
  EXPECT_TRUE(parse("2026-12-16 03:01:37.000 UTC [1824] LOG:  x", 200).empty());
  // A line of no known form hands out the held "x" entry and then comes itself as a raw document;
  // nothing is left open for Flush.
  docs = parse("pg_ctl: another server might be running", 250);
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].String("message"), "x");
  EXPECT_TRUE(IsRaw(docs[1]));
  EXPECT_TRUE(p.Flush(kDevice).empty());
}

TEST_F(PostgresParserTest, JsonLines) {
  PostgresParser p(clock_);
  std::vector<Doc> docs = p.Parse(
      OneLine(R"( {"timestamp":"2026-12-16 04:02:00.342 CET","user":"postgres","dbname":"shop","pid":2276.9,)"
              R"("remote_host":"::1","remote_port":56356,"error_severity":"FATAL","state_code":"28P01",)"
              R"("message":"password authentication failed for user \"postgres\"","detail":"d","backend_type":"client backend"})"),
      kDevice);
  // A pid of 2276.9 is kept as 2276, and the leading space before the brace does not stop the JSON
  // reading; remote_port is not among the fields.
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].String("@timestamp"), "2026-12-16T03:02:00.342Z");
  EXPECT_EQ(Fields(docs[0]),
            R"({"error":{"code":"28P01"},"event":{"category":["authentication"],"outcome":"failure"},"log":{"level":"fatal"},)"
            R"("message":"password authentication failed for user \"postgres\"","postgresql":{"backend_type":"client backend",)"
            R"("database":"shop","detail":"d"},"process":{"pid":2276},"source":{"ip":"::1"},"user":{"name":"postgres"}})");
  // Text that is not valid JSON falls back to a document whose only field is the whole line as its
  // message.
  docs = p.Parse(OneLine("{not json"), kDevice);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(Fields(docs[0]), R"({"message":"{not json"})");
}

TEST_F(PostgresParserTest, CSVRecordsAcrossLines) {
  PostgresCSVParser p(clock_);
  const std::string first =
      R"(2026-12-16 04:01:59.379 CET,"postgres","shop",2254,"127.0.0.1:39282",6b21ff27.8ce,4,"SELECT",2026-12-16 04:01:59 CET,3/8,0,ERROR,22P02,"invalid input syntax for type integer: ""abc""",,,,,,"select * from)";
  // The statement field opens a quote that this line does not close, so the record is held for the
  // file and Parse returns nothing.
  EXPECT_TRUE(p.Parse(OneLine(first, "/pg/a.csv", 100), kDevice).empty());
  // This line closes the quote; the joined record carries the first line's offset, 100, and its
  // statement keeps the line break.
  std::vector<Doc> docs = p.Parse(OneLine(R"(items where id = 'abc'",32,,"psql","client backend",,0)", "/pg/a.csv", 300), kDevice);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].String("event.id"), telemetry::EventID(kDevice, "file:/pg/a.csv", "1:2@3:100"));
  EXPECT_EQ(docs[0].String("@timestamp"), "2026-12-16T03:01:59.379Z");
  EXPECT_EQ(Fields(docs[0]),
            R"({"error":{"code":"22P02"},"log":{"level":"error"},"message":"invalid input syntax for type integer: \"abc\"",)"
            R"("postgresql":{"application_name":"psql","backend_type":"client backend","database":"shop","statement":"select * from\nitems where id = 'abc'"},)"
            R"("process":{"pid":2254},"source":{"ip":"127.0.0.1"},"user":{"name":"postgres"}})");

  // PostgreSQL writes an IPv6 client without brackets: the port is after
  // the last colon.
  const struct {
    const char* from;
    const char* ip;  // "": no "source.ip"
  } clients[] = {
      {"::1:43976", "::1"}, {"127.0.0.1:41372", "127.0.0.1"}, {"[::1]:43976", "::1"},
      {"2001:db8::7:5432", "2001:db8::7"}, {"[local]", ""}, {"db.example:5432", ""}, {"::1]:5", ""},
  };
  for (const auto& c : clients) {
    SCOPED_TRACE(c.from);
    docs = p.Parse(OneLine(std::string(R"(2026-12-16 17:14:33.891 UTC,"app","shop",22062,")") + c.from +
                           R"(",6b22c6f9.562e,2,"authentication",2026-12-16 17:14:33 UTC,3/6,0,FATAL,28P01,)"
                           R"("password authentication failed for user ""app""","Connection matched pg_hba.conf line 93: )"
                           R"(""host    all             all             ::1/128                 scram-sha-256""",,,,,,,,"","client backend",,0)"),
                   kDevice);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].String("source.ip"), c.ip);
    EXPECT_EQ(docs[0].String("event.outcome"), "failure");
  }

  // Thirteen fields: the raw document of the record's first line.
  docs = p.Parse(OneLine("a,b,c,d,e,f,g,h,i,j,k,l,m"), kDevice);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(Fields(docs[0]), R"({"message":"a,b,c,d,e,f,g,h,i,j,k,l,m"})");

  // An unbalanced quote is held until the record reaches 1 MiB.
  EXPECT_TRUE(p.Parse(OneLine("x,\"open", "/pg/b.csv"), kDevice).empty());
  const std::string filler(64 << 10, 'f');
  size_t n = 0;
  while (docs = p.Parse(OneLine(filler, "/pg/b.csv"), kDevice), docs.empty()) ++n;
  EXPECT_EQ(n, 15u);
  EXPECT_EQ(Fields(docs[0]), R"({"message":"x,\"open"})");
}

// A record over many lines is complete at the line that balances its
// quotes, wherever the quotes before it lay.
TEST_F(PostgresParserTest, ACSVRecordOfManyLinesEndsAtItsClosingQuote) {
  // This test checks that the running quote count, not a recount of the whole text, decides when a
  // record ends.
  PostgresCSVParser p(clock_);
  const std::string head =
      R"(2026-12-16 04:01:59.379 CET,"postgres","shop",2254,"127.0.0.1:39282",6b21ff27.8ce,4,"SELECT",2026-12-16 04:01:59 CET,3/8,0,LOG,00000,"statement: select)";
  EXPECT_TRUE(p.Parse(OneLine(head, "/pg/a.csv"), kDevice).empty());
  std::string statement = "statement: select";
  for (int i = 0; i < 1000; ++i) {
    // The odd lines hold four quotes, two doubled pairs, so they leave the count odd and the
    // record open; the statement gets them undoubled.
    const std::string line = i % 2 == 0 ? "x" : R"(""q"" ""r"")";
    statement += "\n" + std::string(i % 2 == 0 ? "x" : R"("q" "r")");
    EXPECT_TRUE(p.Parse(OneLine(line, "/pg/a.csv"), kDevice).empty()) << i;
  }
  // The one quote after "end" closes the message field; the record's 1002 lines all come back as
  // one document.
  const std::vector<Doc> docs = p.Parse(OneLine(R"(end",,,,,,,,,"psql","client backend",,0)", "/pg/a.csv"), kDevice);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].String("message"), statement + "\nend");
  EXPECT_EQ(docs[0].String("postgresql.application_name"), "psql");
}

TEST(ReadCSVRecordTest, QuotingRules) {
  using V = std::vector<std::string>;
  // Doubled quotes inside a quoted field give a single quote, and an empty pair of quotes gives an
  // empty field.
  EXPECT_EQ(readCSVRecord("a,\"b,c\",\"d\"\"e\",,\"\""), (V{"a", "b,c", "d\"e", "", ""}));
  // A line break inside quotes stays in the field, and reading stops at the first unquoted line
  // break.
  EXPECT_EQ(readCSVRecord("\"x\ny\",z\nnext,record"), (V{"x\ny", "z"}));
  // A quote inside an unquoted field, text after a closing quote, and a quote that never closes
  // all give nullopt.
  EXPECT_EQ(readCSVRecord("a\"b,c"), std::nullopt);
  EXPECT_EQ(readCSVRecord("\"a\"b,c"), std::nullopt);
  EXPECT_EQ(readCSVRecord("\"open"), std::nullopt);
}

// Logs written by PostgreSQL 15 from Debian with the default prefix, with a
// key=value prefix in Europe/Berlin, and as CSV and JSON.
TEST_F(PostgresParserTest, RecordedLogs) {
  PostgresParser p(clock_);
  // Collects every message with a line break, so that it can be checked that continuation lines
  // were joined across both files.
  std::vector<std::string> multi;
  for (const char* name : {"postgresql_default.log", "postgresql_kv.log"}) {
    SCOPED_TRACE(name);
    // One parser reads both files in turn; no document may be raw, and each must carry the pid
    // from the line prefix.
    for (const Doc& d : ParseAll(p, LinesOf(testkit::ReadTestdata(__FILE__, name)))) {
      EXPECT_FALSE(IsRaw(d)) << d.String("message");
      EXPECT_TRUE(d.Has("process.pid"));
      if (d.String("message").find('\n') != std::string::npos) multi.push_back(d.String("message"));
    }
  }
  // Messages of several lines are whole, as the CSV log has them.
  EXPECT_EQ(multi, (std::vector<std::string>{
                       "duration: 4.332 ms  statement: select 'multi\nline', 'it''s'",
                       "Role \"nobody_user\" does not exist.\nConnection matched pg_hba.conf line 87: \"host    all   "
                       "          all             127.0.0.1/32            scram-sha-256\"",
                       "select * from\nitems where id = 'abc'"}));
  std::vector<Doc> json = ParseAll(p, LinesOf(testkit::ReadTestdata(__FILE__, "postgresql.json")));
  // Each of the fifty JSON records comes out structured, and none falls back to the fake clock's
  // now.
  ASSERT_EQ(json.size(), 50u);
  for (const Doc& d : json) {
    EXPECT_FALSE(IsRaw(d));
    EXPECT_NE(d.String("@timestamp"), "2026-01-01T00:00:00Z");
  }
  PostgresCSVParser csv(clock_);
  std::vector<Doc> records = ParseAll(csv, LinesOf(testkit::ReadTestdata(__FILE__, "postgresql.csv")));
  // Records may span lines, so only a lower bound on their number is asserted.
  ASSERT_GE(records.size(), 50u);
  for (const Doc& d : records) {
    EXPECT_FALSE(IsRaw(d)) << d.String("message");
    EXPECT_TRUE(d.Has("log.level"));
  }
}

}  // namespace
}  // namespace qovi::applogs

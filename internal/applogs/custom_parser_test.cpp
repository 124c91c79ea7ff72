/*
 * Checks the custom log parsers against fixed inputs. parseAnyTime and parseSyslogTime turn time
 * texts into instants, GenericParser turns one line of each format into one document, and
 * multilineParser buffers lines into events that later Flush calls release. The fixture pins the
 * local zone and the clock, so zone-less forms read as Berlin time and a line with no readable
 * time takes the clock's instant as "@timestamp".
 */
#include "internal/applogs/custom_parser.h"

#include <gtest/gtest.h>

#include "internal/applogs/parser_testing.h"
#include "internal/applogs/web_parser.h"
#include "internal/testkit/scoped_tz.h"

namespace qovi::applogs {
namespace {

using telemetry::Doc;

class CustomParserTest : public ::testing::Test {
 protected:
  // Berlin is one hour ahead of UTC in March and two in July, which is why the same local 10:00
  // reads as 09:00Z in the March cases and 08:00Z in the July ones.
  testkit::ScopedTz tz_{"Europe/Berlin"};
  testkit::FakeClock clock_{base::Instant::FromUnix(1784541600)};  // 2026-07-20T10:00:00Z
};

TEST_F(CustomParserTest, TimeForms) {
  const base::Instant now = clock_.Now();
  const struct {
    const char* text;
    const char* want;  // empty: unreadable
  } cases[] = {
      {"2026-03-01T10:00:00+01:00", "2026-03-01T09:00:00Z"},
      {"2026-03-01 10:00:00.250", "2026-03-01T09:00:00.25Z"},
      {"2026-03-01 10:00:00,250", "2026-03-01T09:00:00.25Z"},
      {"2026-07-01 10:00:00", "2026-07-01T08:00:00Z"},
      {"2026-07-01 10:00:00.123456", "2026-07-01T08:00:00.123456Z"},
      {"2026-07-01T10:00:00.500", "2026-07-01T08:00:00.5Z"},
      {"2026-07-01T10:00:00", "2026-07-01T08:00:00Z"},
      {"01/Jul/2026:10:00:00 -0700", "2026-07-01T17:00:00Z"},
      {"Jul  3 10:00:00", "2026-07-03T08:00:00Z"},
      {"yesterday", ""},
      // Past what "@timestamp" holds.
      {"9999-12-31T23:30:00-01:00", ""},
      {"0000-01-01 00:30:00", ""},
      {"0000-01-01T00:30:00Z", "0000-01-01T00:30:00Z"},
  };
  // The two year-0000 cases differ only in zone: a local time in a zone east of UTC moves 00:30
  // back before year 0000 and is refused, while the same time given in UTC stays inside the range.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // now supplies the missing year of the syslog form, so "Jul  3 10:00:00" becomes 2026-07-03 at
    // 10:00 Berlin summer time, which is 08:00Z.
    std::optional<base::Instant> t = parseAnyTime(c.text, now);
    // An unreadable text compares as the empty string, matching the cases whose want is empty.
    EXPECT_EQ(t ? t->UTC().RFC3339Nano() : "", c.want);
  }
}

TEST_F(CustomParserTest, SyslogYear) {
  // A late-December line read in early January belongs to the year before.
  const base::Instant jan = base::Instant::FromUnix(1767268800);  // 2026-01-01T12:00:00Z
  // jan is 13:00 local on 1 January, so 23:59 on 31 December in the current year would lie almost
  // a year ahead; the line is placed in 2025 instead.
  EXPECT_EQ(parseSyslogTime("Dec 31 23:59:00", jan)->UTC().RFC3339(), "2025-12-31T22:59:00Z");
  // Times a little after now, even a day ahead, stay in the current year.
  EXPECT_EQ(parseSyslogTime("Jan  1 13:30:00", jan)->UTC().RFC3339(), "2026-01-01T12:30:00Z");
  EXPECT_EQ(parseSyslogTime("Jan 2 12:59:59", jan)->UTC().RFC3339(), "2026-01-02T11:59:59Z");
  EXPECT_FALSE(parseSyslogTime("Foo 2 12:59:59", jan).has_value());
  // "Feb 29" in a year without one is 1 March, by the year rule; in a leap
  // year it is itself, and a day no year has still fails.
  EXPECT_EQ(parseSyslogTime("Feb 29 10:00:00", clock_.Now())->UTC().RFC3339(), "2026-03-01T09:00:00Z");
  const base::Instant leap = base::Instant::FromUnix(1846065600);  // 2028-07-01T12:00:00Z
  EXPECT_EQ(parseSyslogTime("Feb 29 10:00:00", leap)->UTC().RFC3339(), "2028-02-29T09:00:00Z");
  const base::Instant jan2029 = base::Instant::FromUnix(1861963200);  // 2029-01-01T12:00:00Z
  // Read on 1 January 2029, the line is placed in the year before, 2028, where 29 February exists.
  EXPECT_EQ(parseSyslogTime("Feb 29 10:00:00", jan2029)->UTC().RFC3339(), "2028-02-29T09:00:00Z");
  EXPECT_FALSE(parseSyslogTime("Feb 30 10:00:00", jan).has_value());
}

TEST_F(CustomParserTest, Formats) {
  // The named groups feed the document: level goes to "log.level" in lower case, user lands under
  // "custom.rx", and message becomes "message".
  auto regex = std::make_shared<RE2>(R"(^(?P<timestamp>\S+ \S+) \[(?P<level>\w+)\] (?P<user>\w+): (?P<message>.*)$)");
  // Only the regex parser is given a pattern; the empty format reads a line as plain text.
  GenericParser json("app", "json", "qovi.custom.app", nullptr, clock_);
  GenericParser syslog("sys", "syslog", "qovi.custom.sys", nullptr, clock_);
  GenericParser rx("rx", "regex", "qovi.custom.rx", regex, clock_);
  GenericParser plain("p", "", "qovi.custom.p", nullptr, clock_);
  const struct {
    Parser* parser;
    const char* line;
    const char* timestamp;
    const char* fields;
  } cases[] = {
      {&json, R"({"message":5,"msg":"hello","level":"warn","n":{"a.b":1}})", "2026-07-20T10:00:00Z",
       R"({"custom":{"app":{"level":"warn","message":5,"msg":"hello","n":{"a_b":1}}},"event":{"original":"{\"message\":5,\"msg\":\"hello\",\"level\":\"warn\",\"n\":{\"a.b\":1}}"},"message":"hello"})"},
      {&json, R"({"log":""})", "2026-07-20T10:00:00Z",
       R"({"event":{"original":"{\"log\":\"\"}"},"message":"{\"log\":\"\"}"})"},
      {&json, "[1,2]", "2026-07-20T10:00:00Z", R"({"message":"[1,2]"})"},

      {&syslog, "Jul 20 11:59:01 mac sshd[812]: Accepted publickey for anna", "2026-07-20T09:59:01Z",
       R"({"event":{"original":"Jul 20 11:59:01 mac sshd[812]: Accepted publickey for anna"},"message":"Accepted publickey for anna","process":{"name":"sshd","pid":812}})"},
      {&syslog, "not syslog", "2026-07-20T10:00:00Z", R"({"message":"not syslog"})"},
      {&rx, "2026-07-01 10:00:00 [WARN] bob: disk low", "2026-07-01T08:00:00Z",
       R"({"custom":{"rx":{"user":"bob"}},"event":{"original":"2026-07-01 10:00:00 [WARN] bob: disk low"},"log":{"level":"warn"},"message":"disk low"})"},
      {&rx, "someday later [INFO] bob: x", "2026-07-20T10:00:00Z",
       R"({"custom":{"rx":{"user":"bob"}},"event":{"original":"someday later [INFO] bob: x"},"log":{"level":"info"},"message":"x"})"},
      {&plain, "any \xff text", "2026-07-20T10:00:00Z", "{\"message\":\"any \\ufffd text\"}"},
  };
  // In the first JSON case "msg" gives the message although "message" is also present, as a
  // number, and every member is still copied under "custom.app" with "a.b" renamed "a_b". A JSON
  // array or a failed syslog match falls back to the whole line, the clock's time and no
  // "event.original".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<Doc> docs = c.parser->Parse(OneLine(c.line), kDevice);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].String("@timestamp"), c.timestamp);
    EXPECT_EQ(Fields(docs[0]), c.fields);
  }
  // A line of only space and tab yields no document.
  EXPECT_TRUE(plain.Parse(OneLine(" \t"), kDevice).empty());
  // A JSON line is whole: what follows a NUL byte is not left unread.
  std::vector<Doc> docs = json.Parse(OneLine(std::string("{\"message\":\"m\"}\0more", 20)), kDevice);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(Fields(docs[0]), R"({"message":"{\"message\":\"m\"}\u0000more"})");
  // Parsers built from the same arguments are SameAs each other; a different name or format is
  // not.
  EXPECT_TRUE(json.SameAs(GenericParser("app", "json", "qovi.custom.app", nullptr, clock_)));
  EXPECT_FALSE(json.SameAs(syslog));
}

TEST_F(CustomParserTest, MultilineEvents) {
  // The inner regex reads the time and message of an event's first line, while the start pattern
  // "^\d{4}-" decides which lines begin an event.
  auto regex = std::make_shared<RE2>(R"(^(?P<timestamp>\S+ \S+) (?P<message>.*)$)");
  auto inner = std::make_shared<GenericParser>("j", "regex", "qovi.custom.j", regex, clock_);
  multilineParser p(std::make_shared<RE2>(R"(^\d{4}-)"), inner);
  // Parse buffers lines per file path and returns nothing while the event may still grow.
  EXPECT_TRUE(p.Parse(OneLine("2026-07-01 10:00:00 Exception: boom", "/a", 10), kDevice).empty());
  EXPECT_TRUE(p.Parse(OneLine("  at f()", "/a", 50), kDevice).empty());
  EXPECT_TRUE(p.Parse(OneLine("  at g()", "/a", 60), kDevice).empty());
  // Continuation lines before any start line form an event of their own.
  EXPECT_TRUE(p.Parse(OneLine("orphan", "/b"), kDevice).empty());
  // Lines arrived in this poll: nothing is due yet.
  EXPECT_TRUE(p.Flush(kDevice).empty());
  // The second Flush releases both buffered events, the /a event and the /b orphan, in an order
  // the test does not rely on.
  std::vector<Doc> docs = p.Flush(kDevice);
  ASSERT_EQ(docs.size(), 2u);
  const Doc& a = docs[0].String("log.file.path") == "/a" ? docs[0] : docs[1];
  EXPECT_EQ(a.String("message"), "Exception: boom\n  at f()\n  at g()");
  EXPECT_EQ(a.String("event.original"), "2026-07-01 10:00:00 Exception: boom\n  at f()\n  at g()");
  // The event's id uses the key of its first line, the one at offset 10.
  EXPECT_EQ(a.String("event.id"), telemetry::EventID(kDevice, "file:/a", "1:2@3:10"));

  // 600 continuation lines: an event of 500 lines, then one that begins with
  // the 500th continuation line.
  EXPECT_TRUE(p.Parse(OneLine("2026-07-01 10:00:00 start", "/c"), kDevice).empty());
  docs.clear();
  for (int i = 1; i <= 600; ++i) {
    for (Doc& d : p.Parse(OneLine("cont " + std::to_string(i), "/c"), kDevice)) docs.push_back(std::move(d));
  }
  // Only the capped event comes out during Parse; the 101 lines from "cont 500" on stay buffered
  // until two flushes have passed.
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_TRUE(docs[0].String("message").ends_with("\ncont 499"));
  (void)p.Flush(kDevice);
  docs = p.Flush(kDevice);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_TRUE(docs[0].String("message").starts_with("cont 500\n"));
}

}  // namespace
}  // namespace qovi::applogs

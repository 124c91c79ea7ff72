// Every parser on lines no server writes: the recorded lines with NUL bytes,
// bytes that are not UTF-8 and cuts put in, and a few hostile shapes. A
// parser never fails on them, every document it makes encodes, and each
// carries the parser's service.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/applogs/custom_parser.h"
#include "internal/applogs/mongodb_parser.h"
#include "internal/applogs/mysql_parser.h"
#include "internal/applogs/parser_testing.h"
#include "internal/applogs/postgresql_parser.h"
#include "internal/applogs/redis_parser.h"
#include "internal/applogs/web_parser.h"
#include "internal/testkit/documents.h"
#include "internal/testkit/fake_clock.h"

namespace qovi::applogs {
namespace {

using telemetry::Doc;

// Variants of text: a NUL byte, a 0xFF byte and a lone UTF-8 lead byte put
// in at a few places, one byte replaced by each, and the text cut short.
std::vector<std::string> Variants(const std::string& text) {
  std::vector<std::string> out;
  const size_t n = text.size();
  for (size_t at : {size_t{0}, n / 3, n - n / 4, n}) {
    for (std::string_view bad : {std::string_view("\0", 1), std::string_view("\xff"), std::string_view("\xc3")}) {
      std::string s = text;
      s.insert(std::min(at, s.size()), bad);
      out.push_back(s);
      if (at < n) {
        s = text;
        s.replace(at, 1, bad);
        out.push_back(s);
      }
    }
    out.push_back(text.substr(0, at));
  }
  return out;
}

const char* const kHostile[] = {
    "\xff\xfe\xfd",
    "\"\"\"\\\\\\",
    "{\"a\":{\"b\":{\"c\":{\"d\":[1,{\"e\":null}]}}}, \"t\":{\"$date\":7}}",
    "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[",
    "2026-12-16  3:04:15 6 [Note] \xff\xff\x00",
    "1.2.3.4 - - [99/Zzz/9999:99:99:99 +9999] \"\\\" 999 99999999999999999999999 \"\\\"\" \"x\" 9e999",
    "20261216 03:03:50,\xff,,,,,,,,,,,,,",
    "a,\"b\n\"\"c\",d",
};

// Every parser, made with the given service, and the recorded log it reads.
using MakeParser = std::function<std::shared_ptr<Parser>(const std::string& service)>;
std::vector<std::pair<std::string, MakeParser>> EveryParser(sys::Clock& clock) {
  auto regex = std::make_shared<const RE2>("(?P<timestamp>\\S+) (?P<level>\\w+) (?P<message>.*)");
  return {
      {"mariadb_error.log", [&clock](const std::string& s) { return std::make_shared<MySQLErrorParser>(clock, s); }},
      {"mariadb_slow.log", [&clock](const std::string& s) { return std::make_shared<MySQLSlowParser>(clock, s); }},
      {"mariadb_general.log",
       [&clock](const std::string& s) { return std::make_shared<MySQLGeneralParser>(clock, s); }},
      {"mariadb_audit.log", [&clock](const std::string& s) { return std::make_shared<MariaDBAuditParser>(clock, s); }},
      {"postgresql_kv.log", [&clock](const std::string& s) { return std::make_shared<PostgresParser>(clock, s); }},
      {"postgresql.json", [&clock](const std::string& s) { return std::make_shared<PostgresParser>(clock, s); }},
      {"postgresql.csv", [&clock](const std::string& s) { return std::make_shared<PostgresCSVParser>(clock, s); }},
      {"postgresql.json", [&clock](const std::string& s) { return std::make_shared<MongoParser>(clock, s); }},
      {"postgresql.json", [&clock](const std::string& s) { return std::make_shared<MongoAuditParser>(clock, s); }},
      {"redis.log", [&clock](const std::string& s) { return std::make_shared<RedisParser>(clock, s); }},
      {"nginx_vhost_access.log",
       [&clock](const std::string& s) { return std::make_shared<AccessParser>("qovi.nginx.access", clock, s); }},
      {"nginx_error.log", [&clock](const std::string& s) { return std::make_shared<NginxErrorParser>(clock, s); }},
      {"apache_error_log", [&clock](const std::string& s) { return std::make_shared<ApacheErrorParser>(clock, s); }},
      {"nginx_access.log",
       [&clock](const std::string& s) { return std::make_shared<W3CParser>("qovi.custom.w", clock, s); }},
      {"redis.log",
       [&clock](const std::string& s) {
         return std::make_shared<GenericParser>("s", "syslog", "qovi.custom.s", nullptr, clock, s);
       }},
      {"postgresql.json",
       [&clock](const std::string& s) {
         return std::make_shared<GenericParser>("j", "json", "qovi.custom.j", nullptr, clock, s);
       }},
      {"mariadb_error.log",
       [&clock, regex](const std::string& s) {
         return std::make_shared<GenericParser>("r", "regex", "qovi.custom.r", regex, clock, s);
       }},
      {"mariadb_error.log",
       [&clock](const std::string& s) {
         return std::make_shared<multilineParser>(
             std::make_shared<const RE2>("^\\d"),
             std::make_shared<GenericParser>("m", "", "qovi.custom.m", nullptr, clock, s));
       }},
  };
}

// The lines a parser is given: a W3C header, then the first 30 recorded
// lines of the fixture in every variant, then the hostile lines.
std::vector<tail::Line> LinesFor(const std::string& fixture) {
  // The W3C parser takes its names from here rather than from the file.
  std::vector<tail::Line> lines = {OneLine("#Fields: date time c-ip cs-method cs-uri-stem sc-status", "/var/log/x")};
  int64_t offset = 1;
  const std::vector<tail::Line> recorded = LinesOf(testkit::ReadTestdata(__FILE__, fixture), "/var/log/x");
  for (size_t k = 0; k < recorded.size() && k < 30; ++k) {
    for (std::string& v : Variants(recorded[k].text)) lines.push_back(OneLine(std::move(v), "/var/log/x", offset++));
  }
  for (const char* h : kHostile) lines.push_back(OneLine(h, "/var/log/x", offset++));
  lines.push_back(OneLine(std::string("a\0b", 3), "/var/log/x", offset++));
  return lines;
}

TEST(AnyBytesTest, ParsersNeverFailAndTheirDocumentsEncode) {
  testkit::FakeClock clock;
  const auto parsers = EveryParser(clock);
  for (size_t i = 0; i < parsers.size(); ++i) {
    const auto& [fixture, make] = parsers[i];
    std::shared_ptr<Parser> p = make("");
    SCOPED_TRACE(fixture + " #" + std::to_string(i));
    for (const Doc& d : ParseAll(*p, LinesFor(fixture))) {
      std::string out;
      EXPECT_TRUE(d.EncodeCompact(&out).ok()) << d.String("message");
    }
  }
}

// A parser made with a service marks each of its documents with it, and
// they are otherwise those of a parser made without: as if "service.type"
// were set on them last. A service longer than a short text is held apart.
TEST(AnyBytesTest, ParsersMarkEveryDocumentWithTheirService) {
  testkit::FakeClock clock;
  const auto parsers = EveryParser(clock);
  for (const std::string service : {"web", "a_custom_source_name"}) {
    for (size_t i = 0; i < parsers.size(); ++i) {
      const auto& [fixture, make] = parsers[i];
      SCOPED_TRACE(fixture + " #" + std::to_string(i) + " " + service);
      const std::vector<tail::Line> lines = LinesFor(fixture);
      std::shared_ptr<Parser> plain = make(""), marked = make(service);
      EXPECT_EQ(marked->service(), service);
      const std::vector<Doc> want = ParseAll(*plain, lines), got = ParseAll(*marked, lines);
      ASSERT_EQ(got.size(), want.size());
      ASSERT_FALSE(got.empty());
      for (size_t k = 0; k < got.size(); ++k) {
        Doc w = want[k];
        w.Set("service.type", service);
        EXPECT_EQ(testkit::EncodeDoc(got[k]), testkit::EncodeDoc(w));
      }
    }
  }
}

}  // namespace
}  // namespace qovi::applogs

// Every parser on lines no server writes: the recorded lines with NUL bytes,
// bytes that are not UTF-8 and cuts put in, and a few hostile shapes. A
// parser never fails on them, and every document it makes encodes.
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

TEST(AnyBytesTest, ParsersNeverFailAndTheirDocumentsEncode) {
  testkit::FakeClock clock;
  auto regex = std::make_shared<const RE2>("(?P<timestamp>\\S+) (?P<level>\\w+) (?P<message>.*)");
  std::vector<std::pair<std::string, std::function<std::shared_ptr<Parser>()>>> parsers = {
      {"mariadb_error.log", [&] { return std::make_shared<MySQLErrorParser>(clock); }},
      {"mariadb_slow.log", [&] { return std::make_shared<MySQLSlowParser>(clock); }},
      {"mariadb_general.log", [&] { return std::make_shared<MySQLGeneralParser>(clock); }},
      {"mariadb_audit.log", [&] { return std::make_shared<MariaDBAuditParser>(clock); }},
      {"postgresql_kv.log", [&] { return std::make_shared<PostgresParser>(clock); }},
      {"postgresql.json", [&] { return std::make_shared<PostgresParser>(clock); }},
      {"postgresql.csv", [&] { return std::make_shared<PostgresCSVParser>(clock); }},
      {"postgresql.json", [&] { return std::make_shared<MongoParser>(clock); }},
      {"postgresql.json", [&] { return std::make_shared<MongoAuditParser>(clock); }},
      {"redis.log", [&] { return std::make_shared<RedisParser>(clock); }},
      {"nginx_vhost_access.log", [&] { return std::make_shared<AccessParser>("qovi.nginx.access", clock); }},
      {"nginx_error.log", [&] { return std::make_shared<NginxErrorParser>(clock); }},
      {"apache_error_log", [&] { return std::make_shared<ApacheErrorParser>(clock); }},
      {"nginx_access.log", [&] { return std::make_shared<W3CParser>("qovi.custom.w", clock); }},
      {"redis.log", [&] { return std::make_shared<GenericParser>("s", "syslog", "qovi.custom.s", nullptr, clock); }},
      {"postgresql.json", [&] { return std::make_shared<GenericParser>("j", "json", "qovi.custom.j", nullptr, clock); }},
      {"mariadb_error.log", [&] { return std::make_shared<GenericParser>("r", "regex", "qovi.custom.r", regex, clock); }},
      {"mariadb_error.log",
       [&] {
         return std::make_shared<multilineParser>(std::make_shared<const RE2>("^\\d"),
                                                  std::make_shared<GenericParser>("m", "", "qovi.custom.m", nullptr, clock));
       }},
  };
  for (size_t i = 0; i < parsers.size(); ++i) {
    const auto& [fixture, make] = parsers[i];
    std::shared_ptr<Parser> p = make();
    SCOPED_TRACE(fixture + " #" + std::to_string(i));
    // The W3C parser takes its names from here rather than from the file.
    std::vector<tail::Line> lines = {OneLine("#Fields: date time c-ip cs-method cs-uri-stem sc-status", "/var/log/x")};
    int64_t offset = 1;
    const std::vector<tail::Line> recorded = LinesOf(testkit::ReadTestdata(__FILE__, fixture), "/var/log/x");
    for (size_t k = 0; k < recorded.size() && k < 30; ++k) {
      for (std::string& v : Variants(recorded[k].text)) lines.push_back(OneLine(std::move(v), "/var/log/x", offset++));
    }
    for (const char* h : kHostile) lines.push_back(OneLine(h, "/var/log/x", offset++));
    lines.push_back(OneLine(std::string("a\0b", 3), "/var/log/x", offset++));
    for (const Doc& d : ParseAll(*p, lines)) {
      std::string out;
      EXPECT_TRUE(d.EncodeCompact(&out).ok()) << d.String("message");
    }
  }
}

}  // namespace
}  // namespace qovi::applogs

/*
 * Tests the shared log-document helpers: the identity fields of newDoc, rawDoc's blank-line rule,
 * atoi and the duration converters at their limits, decodeObject's whole-line and depth rules, and
 * flattenScalars' two levels of nesting. The deep-JSON test also runs several parsers on a small
 * stack. It shows that a line at the decoder's depth limit is read without recursion per level,
 * and that one level more falls back to the raw line.
 */
#include "internal/applogs/logdoc.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

#include "internal/applogs/custom_parser.h"
#include "internal/applogs/mongodb_parser.h"
#include "internal/applogs/postgresql_parser.h"
#include "internal/testkit/documents.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/small_stack.h"

namespace qovi::applogs {
namespace {

using telemetry::Doc;

tail::Line MakeLine(std::string text) {
  // This file_id and offset make the key "1:2@3:40" that the expected ids use.
  return tail::Line{.path = "/var/log/x.log", .text = std::move(text), .file_id = "1:2@3", .offset = 40};
}

TEST(NewDocTest, CarriesTheLineIdentity) {
  const base::Instant t = base::Instant::FromUnix(1767225600, 500000000, 3600);
  Doc d = newDoc("qovi.mysql.error", "", MakeLine("x"), "dev-1", t);
  // An empty service leaves no "service" object, and the instant is written in UTC with its half
  // second as ".5".
  EXPECT_EQ(testkit::EncodeDoc(d), "{\"@timestamp\":\"2026-01-01T00:00:00.5Z\",\"event\":{\"dataset\":\"qovi.mysql.error\","
                     "\"id\":\"" + telemetry::EventID("dev-1", "file:/var/log/x.log", "1:2@3:40") +
                         "\",\"kind\":\"event\",\"module\":\"qovi\"},\"log\":{\"file\":{\"path\":\"/var/log/x.log\"}}}");
}

TEST(RawDocTest, KeepsTheWholeLineAndDropsBlankOnes) {
  const base::Instant now = base::Instant::FromUnix(1767225600);
  std::vector<Doc> docs = rawDoc("qovi.redis.log", "", MakeLine("  odd line \t"), "dev", now);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].String("message"), "  odd line \t");
  EXPECT_EQ(docs[0].String("@timestamp"), "2026-01-01T00:00:00Z");
  // "\xc2\xa0" is the UTF-8 no-break space; it counts as blank like space and tab.
  EXPECT_TRUE(rawDoc("qovi.redis.log", "", MakeLine(" \t\xc2\xa0"), "dev", now).empty());
  EXPECT_TRUE(rawDoc("qovi.redis.log", "", MakeLine(""), "dev", now).empty());
}

// Nothing is trimmed, so " 1" reads as 0; one past either bound saturates to that bound.
TEST(AtoiTest, ReadsDecimalsAndSaturates) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const struct {
    const char* text;
    int64_t want;
  } cases[] = {
      {"12", 12},
      {"+7", 7},
      {"-42", -42},
      {"007", 7},
      {"", 0},
      {"-", 0},
      {" 1", 0},
      {"1x", 0},
      {"1.5", 0},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"99999999999999999999999", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(atoi(c.text), c.want);
  }
}

TEST(DurationTest, SecondsAndMillisecondsToNanoseconds) {
  EXPECT_EQ(secondsToNanos("2.5"), 2500000000);
  EXPECT_EQ(secondsToNanos("0.000123"), 123000);
  EXPECT_EQ(millisToNanos("12.5"), 12500000);
  // 1e30 milliseconds times 1e6 lies far above int64, so the result saturates.
  EXPECT_EQ(millisToNanos("1e30"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(secondsToNanos("1.2.3"), std::nullopt);
  EXPECT_EQ(secondsToNanos(""), std::nullopt);
  EXPECT_EQ(secondsToNanos("nan"), std::nullopt);
  // Rounded, not truncated: the products are a hair below the whole value.
  EXPECT_EQ(secondsToNanos("1.011089"), 1011089000);
  // 0.1 ns rounds to 0, and 0.5 ns rounds away from zero to 1.
  EXPECT_EQ(millisToNanos("0.0000001"), 0);
  EXPECT_EQ(millisToNanos("0.0000005"), 1);
  EXPECT_EQ(roundNanos(-1.5), -2);
  EXPECT_EQ(roundNanos(1e19), std::numeric_limits<int64_t>::max());
  // Whole counts of a unit saturate instead of wrapping.
  EXPECT_EQ(unitsToNanos(4467, 1000), 4467000);
  EXPECT_EQ(unitsToNanos(-15, 1000000), -15000000);
  // 9223372036854776 times 1000 is 193 past the maximum, so it saturates rather than wraps.
  EXPECT_EQ(unitsToNanos(9223372036854776, 1000), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(unitsToNanos(-9223372036855, 1000000), std::numeric_limits<int64_t>::min());
}

TEST(DecodeObjectTest, OnlyObjectsAndInvalidUtf8Replaced) {
  EXPECT_FALSE(decodeObject("[1]").has_value());
  EXPECT_FALSE(decodeObject("{\"a\":").has_value());
  EXPECT_FALSE(decodeObject("").has_value());
  std::optional<base::OrderedJson> v = decodeObject("{\"a\":\"x\xff\"}");
  ASSERT_TRUE(v.has_value());
  // The byte \xff is replaced by the UTF-8 of U+FFFD, EF BF BD.
  EXPECT_EQ(*jsonString(*v, "a"), "x\xef\xbf\xbd");
  EXPECT_EQ(jsonString(*v, "b"), nullptr);
  // A line is whole: a NUL byte and more text after the object is no JSON.
  EXPECT_FALSE(decodeObject(std::string("{\"message\":\"m\"}\0more", 20)).has_value());
  EXPECT_FALSE(decodeObject(std::string("{\"message\":\"m\"}\0", 16)).has_value());
  EXPECT_TRUE(decodeObject("{\"message\":\"m\\u0000\"}").has_value());
  // Nesting deeper than the 10,000 levels a line may hold.
  EXPECT_FALSE(decodeObject("{\"a\":" + std::string(10002, '[') + std::string(10002, ']') + "}").has_value());
  EXPECT_TRUE(decodeObject("{\"a\":" + std::string(9999, '[') + std::string(9999, ']') + "}").has_value());
  EXPECT_FALSE(decodeObject("{\"a\":" + std::string(10000, '[') + std::string(10000, ']') + "}").has_value());
}

// levels objects nested in each other, each with the one member "k", the
// innermost holding 1.
std::string NestedK(int levels) {
  // NestedK(2) is {"k":{"k":1}}.
  std::string s;
  for (int i = 0; i < levels; ++i) s += "{\"k\":";
  s += '1';
  return s + std::string(static_cast<size_t>(levels), '}');
}

// A JSON line nested as deep as the decoder reads has its deep part written
// back as JSON text; one level deeper it is not read at all and its parser
// keeps it as the line's text. Neither recurses once per level: the parsers
// run on a thread with the stack a macOS daemon's secondary threads get.
TEST(DeepJsonTest, WrittenBackToTheDecodersDepthThenKeptAsText) {
  testkit::FakeClock clock(base::Instant::FromUnix(1767225600));
  const int kMax = base::kPeerMaxDepth;
  struct Case {
    const char* name;
    std::shared_ptr<Parser> parser;
    std::string line;
    const char* field;      // the field that holds the deep part as text
    std::string text;       // its value
    const char* message;    // "message", when it is not the whole line
  };
  // At the limit, attr's value is the first of kMax-1 objects. Flattening from "mongodb.attr"
  // recurses through the next two, so "mongodb.attr.k.k.k" holds the fourth object onward as text,
  // kMax-4 levels. The custom parser flattens the line itself, so its "k.k.k" starts one object
  // earlier, at kMax-3.
  const Case cases[] = {
      {"mongodb at the limit", std::make_shared<MongoParser>(clock),
       R"({"msg":"m","attr":)" + NestedK(kMax - 1) + "}", "mongodb.attr.k.k.k", NestedK(kMax - 4), "m"},
      {"mongodb one deeper", std::make_shared<MongoParser>(clock), R"({"msg":"m","attr":)" + NestedK(kMax) + "}",
       nullptr, "", nullptr},
      {"mongodb audit at the limit", std::make_shared<MongoAuditParser>(clock),
       R"({"atype":"a","param":)" + NestedK(kMax - 1) + "}", "mongodb.audit.param.k.k.k", NestedK(kMax - 4), "a"},
      {"custom json at the limit",
       std::make_shared<GenericParser>("app", "json", "qovi.custom.app", nullptr, clock),
       R"({"msg":"m","k":)" + NestedK(kMax - 1) + "}", "custom.app.k.k.k", NestedK(kMax - 3), "m"},
      {"custom json one deeper", std::make_shared<GenericParser>("app", "json", "qovi.custom.app", nullptr, clock),
       R"({"msg":"m","k":)" + NestedK(kMax) + "}", nullptr, "", nullptr},
      {"postgresql json one deeper", std::make_shared<PostgresParser>(clock),
       R"({"message":"m","x":)" + NestedK(kMax) + "}", nullptr, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Doc> docs;
    // RunOnStack runs the parse on a stack of kSecondaryThreadStack size, where recursion once per
    // level would not fit.
    testkit::RunOnStack(testkit::kSecondaryThreadStack, [&] { docs = c.parser->Parse(MakeLine(c.line), "dev"); });
    ASSERT_EQ(docs.size(), 1u);
    if (c.field != nullptr) {
      EXPECT_EQ(docs[0].String(c.field), c.text);
      EXPECT_EQ(docs[0].String("message"), c.message);
    } else {
      // An undecodable line stays whole as the message, with no parser-specific fields.
      EXPECT_EQ(docs[0].String("message"), c.line);
      EXPECT_FALSE(docs[0].Has("mongodb"));
      EXPECT_FALSE(docs[0].Has("custom"));
    }
  }
}

TEST(FlattenScalarsTest, TwoLevelsOfNestingThenJsonText) {
  std::optional<base::OrderedJson> attr = decodeObject(
      R"({"a.b":"x","empty":"","n":7,"f":0.25,"big":1e21,"t":true,"nil":null,)"
      R"("list":[1,"<s>",{"z":1,"a":2}],)"
      R"("l1":{"s":"y","l2":{"s":"z","l3":{"k":"deep","b":[]}}}})");
  ASSERT_TRUE(attr.has_value());
  Doc d;
  flattenScalars(&d, "mongodb.attr", *attr, 0);
  // "empty" and "nil" are absent and 1e21 is written as "1e+21". The list becomes text with its
  // object keys sorted and "<" and ">" escaped. l3, at the third level, stays text.
  EXPECT_EQ(testkit::EncodeDoc(d),
            "{\"mongodb\":{\"attr\":{\"a_b\":\"x\",\"big\":1e+21,\"f\":0.25,"
            "\"l1\":{\"l2\":{\"l3\":\"{\\\"b\\\":[],\\\"k\\\":\\\"deep\\\"}\",\"s\":\"z\"},\"s\":\"y\"},"
            "\"list\":\"[1,\\\"\\\\u003cs\\\\u003e\\\",{\\\"a\\\":2,\\\"z\\\":1}]\",\"n\":7,\"t\":true}}}");
}

}  // namespace
}  // namespace qovi::applogs

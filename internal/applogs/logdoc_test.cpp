#include "internal/applogs/logdoc.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "internal/testkit/documents.h"

namespace qovi::applogs {
namespace {

using telemetry::Doc;

tail::Line MakeLine(std::string text) {
  return tail::Line{.path = "/var/log/x.log", .text = std::move(text), .file_id = "1:2@3", .offset = 40};
}

TEST(NewDocTest, CarriesTheLineIdentity) {
  const base::Instant t = base::Instant::FromUnix(1767225600, 500000000, 3600);
  Doc d = newDoc("qovi.mysql.error", MakeLine("x"), "dev-1", t);
  EXPECT_EQ(testkit::EncodeDoc(d), "{\"@timestamp\":\"2026-01-01T00:00:00.5Z\",\"event\":{\"dataset\":\"qovi.mysql.error\","
                     "\"id\":\"" + telemetry::EventID("dev-1", "file:/var/log/x.log", "1:2@3:40") +
                         "\",\"kind\":\"event\",\"module\":\"qovi\"},\"log\":{\"file\":{\"path\":\"/var/log/x.log\"}}}");
}

TEST(RawDocTest, KeepsTheWholeLineAndDropsBlankOnes) {
  const base::Instant now = base::Instant::FromUnix(1767225600);
  std::vector<Doc> docs = rawDoc("qovi.redis.log", MakeLine("  odd line \t"), "dev", now);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].String("message"), "  odd line \t");
  EXPECT_EQ(docs[0].String("@timestamp"), "2026-01-01T00:00:00Z");
  EXPECT_TRUE(rawDoc("qovi.redis.log", MakeLine(" \t\xc2\xa0"), "dev", now).empty());
  EXPECT_TRUE(rawDoc("qovi.redis.log", MakeLine(""), "dev", now).empty());
}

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
  EXPECT_EQ(millisToNanos("1e30"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(secondsToNanos("1.2.3"), std::nullopt);
  EXPECT_EQ(secondsToNanos(""), std::nullopt);
  EXPECT_EQ(secondsToNanos("nan"), std::nullopt);
  // Rounded, not truncated: the products are a hair below the whole value.
  EXPECT_EQ(secondsToNanos("1.011089"), 1011089000);
  EXPECT_EQ(millisToNanos("0.0000001"), 0);
  EXPECT_EQ(millisToNanos("0.0000005"), 1);
  EXPECT_EQ(roundNanos(-1.5), -2);
  EXPECT_EQ(roundNanos(1e19), std::numeric_limits<int64_t>::max());
  // Whole counts of a unit saturate instead of wrapping.
  EXPECT_EQ(unitsToNanos(4467, 1000), 4467000);
  EXPECT_EQ(unitsToNanos(-15, 1000000), -15000000);
  EXPECT_EQ(unitsToNanos(9223372036854776, 1000), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(unitsToNanos(-9223372036855, 1000000), std::numeric_limits<int64_t>::min());
}

TEST(DecodeObjectTest, OnlyObjectsAndInvalidUtf8Replaced) {
  EXPECT_FALSE(decodeObject("[1]").has_value());
  EXPECT_FALSE(decodeObject("{\"a\":").has_value());
  EXPECT_FALSE(decodeObject("").has_value());
  std::optional<base::OrderedJson> v = decodeObject("{\"a\":\"x\xff\"}");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*jsonString(*v, "a"), "x\xef\xbf\xbd");
  EXPECT_EQ(jsonString(*v, "b"), nullptr);
  // A line is whole: a NUL byte and more text after the object is no JSON.
  EXPECT_FALSE(decodeObject(std::string("{\"message\":\"m\"}\0more", 20)).has_value());
  EXPECT_FALSE(decodeObject(std::string("{\"message\":\"m\"}\0", 16)).has_value());
  EXPECT_TRUE(decodeObject("{\"message\":\"m\\u0000\"}").has_value());
  // Nesting deeper than the original's decoder allows.
  EXPECT_FALSE(decodeObject("{\"a\":" + std::string(10002, '[') + std::string(10002, ']') + "}").has_value());
}

TEST(FlattenScalarsTest, TwoLevelsOfNestingThenJsonText) {
  std::optional<base::OrderedJson> attr = decodeObject(
      R"({"a.b":"x","empty":"","n":7,"f":0.25,"big":1e21,"t":true,"nil":null,)"
      R"("list":[1,"<s>",{"z":1,"a":2}],)"
      R"("l1":{"s":"y","l2":{"s":"z","l3":{"k":"deep","b":[]}}}})");
  ASSERT_TRUE(attr.has_value());
  Doc d;
  flattenScalars(&d, "mongodb.attr", *attr, 0);
  EXPECT_EQ(testkit::EncodeDoc(d),
            "{\"mongodb\":{\"attr\":{\"a_b\":\"x\",\"big\":1e+21,\"f\":0.25,"
            "\"l1\":{\"l2\":{\"l3\":\"{\\\"b\\\":[],\\\"k\\\":\\\"deep\\\"}\",\"s\":\"z\"},\"s\":\"y\"},"
            "\"list\":\"[1,\\\"\\\\u003cs\\\\u003e\\\",{\\\"a\\\":2,\\\"z\\\":1}]\",\"n\":7,\"t\":true}}}");
}

}  // namespace
}  // namespace qovi::applogs

/*
 * Exercises the table-driven records with three types: Inner nested in Outer, Outer covering every
 * field kind and both ways of omitting a member, and Lenient with rules that skip wrong types and
 * fold ASCII letters only. ReadOuter parses with float literals kept, which Outer's int64 errors
 * need. The tests check the written order and omissions, a write-read round trip, nested records
 * read over what they already hold, the error texts with their paths, and the lenient rules.
 */
#include "internal/base/json_record.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qovi::base {
namespace {

struct Inner {
  std::string name;
  int64_t count = 0;
};

struct Outer {
  std::string id;
  bool on = false;
  int64_t n = 0;
  Instant at;
  std::vector<std::string> tags;
  std::string raw;
  std::string note;  // written only with a nonzero n
  Inner inner;
  std::optional<Inner> maybe;
  std::vector<Inner> items;
};

// The same record read under other rules.
struct Lenient {
  std::string segment;
  int64_t n = 0;
};

}  // namespace

template <>
struct JsonRecord<Inner> {
  using R = Inner;
  static constexpr std::string_view kName = "Inner";
  static constexpr std::string_view kType = "rec.Inner";
  static constexpr JsonRecordRules kRules{};
  static inline const JsonMember<R> kMembers[] = {{"name", &R::name}, {"count", &R::count}};
};

template <>
struct JsonRecord<Outer> {
  using R = Outer;
  static constexpr std::string_view kName = "Outer";
  static constexpr std::string_view kType = "rec.Outer";
  static constexpr JsonRecordRules kRules{.number_in_int_errors = true, .time_errors = JsonTimeErrors::kGo};
  // Drives note's omit_if: note is left out whenever n is zero, and written, even when empty,
  // whenever n is nonzero.
  static bool NoCount(const R& r) { return r.n == 0; }
  static inline const JsonMember<R> kMembers[] = {
      {"id", &R::id},
      {"on", &R::on},
      {"n", &R::n, JsonOmit::kWhenEmpty},
      {"at", &R::at},
      {"tags", &R::tags, JsonOmit::kWhenEmpty},
      {"raw", JsonRaw<R>{&R::raw}, JsonOmit::kWhenEmpty},
      {"note", &R::note, JsonOmit::kNever, &NoCount},
      {"inner", JsonNested<&R::inner>()},
      {"maybe", JsonNested<&R::maybe>(), JsonOmit::kWhenEmpty},
      {"items", JsonNested<&R::items>(), JsonOmit::kWhenEmpty},
  };
};

template <>
struct JsonRecord<Lenient> {
  using R = Lenient;
  static constexpr std::string_view kName = "Lenient";
  static constexpr std::string_view kType = "Lenient";
  // Plain wording, member names without path, wrong types skipped and ASCII-only folding: every
  // corner Outer keeps at its default.
  static constexpr JsonRecordRules kRules{.wording = TypeErrorWording::kPlain,
                                          .full_paths = false,
                                          .skip_wrong_types = true,
                                          .ascii_fold_only = true};
  static inline const JsonMember<R> kMembers[] = {{"segment", &R::segment}, {"n", &R::n}};
};

namespace {

Result<Outer> ReadOuter(std::string_view text) {
  // Without keep_float_literals, the int64 errors below could not show "1.50" with its trailing
  // zero.
  Result<OrderedJson> v = ParseJson(text, {.target = JsonTarget::kRecord, .keep_float_literals = true});
  if (!v.ok()) return std::move(v).error();
  Outer out;
  QOVI_RETURN_IF_ERROR(ReadJsonRecord(*v, &out));
  return out;
}

TEST(JsonRecordTest, WritesMembersInTableOrderLeavingOutTheEmptyOnes) {
  Outer empty;
  // n, tags, raw, maybe and items are empty and left out, and note goes because n is zero; inner
  // is a plain record, which is never empty, and the zero instant is written as year 1.
  EXPECT_EQ(EncodeJsonRecord(empty),
            R"({"id":"","on":false,"at":"0001-01-01T00:00:00Z","inner":{"name":"","count":0}})");

  Outer full;
  full.id = "a<b";
  full.on = true;
  full.n = -3;
  // 1700000000 is 2023-11-14T22:13:20Z; an offset of 3600 seconds gives 23:13:20+01:00, and the 5
  // nanoseconds give .000000005.
  full.at = Instant::FromUnix(1700000000, 5, 3600);
  full.tags = {"x", "y"};
  full.raw = R"({"k":[1]})";
  full.note = "";
  full.inner = {"i", 2};
  // An optional record is omitted only when absent, so a present one with zero count is still
  // written.
  full.maybe = Inner{"m", 0};
  full.items = {{"p", 1}, {"q", 2}};
  EXPECT_EQ(EncodeJsonRecord(full),
            R"({"id":"a\u003cb","on":true,"n":-3,"at":"2023-11-14T23:13:20.000000005+01:00","tags":["x","y"],)"
            R"("raw":{"k":[1]},"note":"","inner":{"name":"i","count":2},"maybe":{"name":"m","count":0},)"
            R"("items":[{"name":"p","count":1},{"name":"q","count":2}]})");
  EXPECT_EQ(EncodeJsonRecord(Inner{"i", 2}, 2), "{\n  \"name\": \"i\",\n  \"count\": 2\n}");

  // Reading the written text back and writing it again must give the same text.
  Result<Outer> back = ReadOuter(EncodeJsonRecord(full));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(EncodeJsonRecord(*back), EncodeJsonRecord(full));
}

TEST(JsonRecordTest, NestedRecordsReadOverWhatTheyHold) {
  // "INNER" and "inner" both name member inner; the second reads over the first, keeping name "a"
  // and adding count 4. A null list element reads as a fresh record with an empty name.
  Result<Outer> got = ReadOuter(
      R"({"INNER":{"name":"a"},"inner":{"count":4},"maybe":{"count":1},"items":[{"name":"p"},null]})");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->inner.name, "a");
  EXPECT_EQ(got->inner.count, 4);
  ASSERT_TRUE(got->maybe.has_value());
  EXPECT_EQ(got->maybe->count, 1);
  ASSERT_EQ(got->items.size(), 2u);
  EXPECT_EQ(got->items[0].name, "p");
  EXPECT_EQ(got->items[1].name, "");

  // A later null resets maybe and empties items; null for the plain record inner leaves it as it
  // was.
  Result<Outer> cleared = ReadOuter(R"({"maybe":{"count":1},"maybe":null,"items":null,"inner":null})");
  ASSERT_TRUE(cleared.ok());
  EXPECT_FALSE(cleared->maybe.has_value());
  EXPECT_TRUE(cleared->items.empty());
}

TEST(JsonRecordTest, ErrorsNameTheInnermostRecordAndThePath) {
  // Errors inside a nested record name that record (Inner) with the path from Outer ("inner.name",
  // "items.count"); a list element's type error names the list member and the element type.
  struct Case {
    std::string json, error;
  } cases[] = {
      {"[]", "json: cannot unmarshal array into Go value of type rec.Outer"},
      {R"({"id":1})", "json: cannot unmarshal number into Go struct field Outer.id of type string"},
      {R"({"n":1.50})", "json: cannot unmarshal number 1.50 into Go struct field Outer.n of type int64"},
      {R"({"n":1e400})", "json: cannot unmarshal number 1e400 into Go struct field Outer.n of type int64"},
      {R"({"n":18446744073709551615})",
       "json: cannot unmarshal number 18446744073709551615 into Go struct field Outer.n of type int64"},
      {R"({"n":"1"})", "json: cannot unmarshal string into Go struct field Outer.n of type int64"},
      {R"({"at":1})", "Time.UnmarshalJSON: input is not a JSON string"},
      {R"({"at":"now"})", R"(parsing time "now" as "2006-01-02T15:04:05Z07:00": not an RFC 3339 time)"},
      {R"({"tags":[1]})", "json: cannot unmarshal number into Go struct field Outer.tags of type string"},
      {R"({"inner":[]})", "json: cannot unmarshal array into Go struct field Outer.inner of type rec.Inner"},
      {R"({"inner":{"name":true}})", "json: cannot unmarshal bool into Go struct field Inner.inner.name of type string"},
      {R"({"maybe":"x"})", "json: cannot unmarshal string into Go struct field Outer.maybe of type rec.Inner"},
      {R"({"items":{}})", "json: cannot unmarshal object into Go struct field Outer.items of type []rec.Inner"},
      {R"({"items":[7]})", "json: cannot unmarshal number into Go struct field Outer.items of type rec.Inner"},
      {R"({"items":[{"count":"2"}]})",
       "json: cannot unmarshal string into Go struct field Inner.items.count of type int64"},
      // The first error in document order is the one reported.
      {R"({"on":0,"id":1})", "json: cannot unmarshal number into Go struct field Outer.on of type bool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Result<Outer> got = ReadOuter(c.json);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(JsonRecordTest, RulesOfALenientRecord) {
  struct Case {
    std::string json;
    std::string segment;
    int64_t n;
  } cases[] = {
      {R"({"SEGMENT":"a","N":2})", "a", 2},
      {R"({"segment":1,"n":2})", "", 2},
      {R"({"segment":"a","n":2.5})", "a", 0},
      {"{\"\xC5\xBF" "egment\":\"a\"}", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Result<OrderedJson> v = ParseJson(c.json, {.target = JsonTarget::kRecord});
    ASSERT_TRUE(v.ok());
    Lenient got;
    ASSERT_TRUE(ReadJsonRecord(*v, &got).ok());
    EXPECT_EQ(got.segment, c.segment);
    EXPECT_EQ(got.n, c.n);
  }
  // skip_wrong_types covers only members, so an array in place of the whole record still fails;
  // plain wording drops "json: " and "Go".
  Result<OrderedJson> list = ParseJson("[1]", {.target = JsonTarget::kRecord});
  ASSERT_TRUE(list.ok());
  Lenient got;
  Status st = ReadJsonRecord(*list, &got);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "cannot unmarshal array into value of type Lenient");
}

}  // namespace
}  // namespace qovi::base

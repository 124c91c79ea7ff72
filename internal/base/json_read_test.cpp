/*
 * Tests for the JSON reading rules declared in json_read.h, which are checked through their
 * observable results. Parse errors are compared word for word. Other tests check how kAnyValue and
 * kRecord parses differ on repeated keys and on numbers beyond a double's range, and how keys
 * fold. The rest cover how type errors are worded and how the scalar, list and object readers
 * leave their outputs on null, on success and on failure. Valid inputs go through the Parsed
 * helper; the record-corner cases are handed to the shared checker from json_read_testing.h.
 */
#include "internal/base/json_read.h"
#include "internal/base/json_read_testing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qovi::base {
namespace {

// Record parsing with no depth limit and without keeping float literals, since the other options
// keep their defaults.
constexpr JsonParseOptions kRecord{.target = JsonTarget::kRecord};

// Parses with the default options (kAnyValue, no depth limit). A failure is recorded as a
// non-fatal test failure and null is returned, so the test carries on and its own expectations
// then fail.
OrderedJson Parsed(std::string_view text) {
  Result<OrderedJson> v = ParseJson(text);
  EXPECT_TRUE(v.ok()) << v.error().message();
  return v.ok() ? *v : OrderedJson();
}

TEST(JsonKindTest, NamesEveryKind) {
  struct Case {
    std::string json;
    std::string_view want;
  };
  // Negative and fractional numbers are all the one kind "number"; the six kinds are the only
  // names JsonKind gives.
  const Case cases[] = {
      {"null", "null"},     {"true", "bool"},    {"1", "number"},    {"-1", "number"},
      {"1.5", "number"},    {"\"x\"", "string"}, {"[]", "array"},    {"{}", "object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(JsonKind(Parsed(c.json)), c.want);
  }
}

// Only a complete bracketed tag and the space after it are removed. Text without a tag, or with an
// unclosed bracket, and the empty string come back unchanged.
TEST(JsonExceptionTextTest, DropsOnlyTheTag) {
  EXPECT_EQ(JsonExceptionText("[json.exception.parse_error.101] parse error at line 1"),
            "parse error at line 1");
  EXPECT_EQ(JsonExceptionText("[json.exception.out_of_range.406] number overflow parsing '1e999'"),
            "number overflow parsing '1e999'");
  EXPECT_EQ(JsonExceptionText("std::bad_alloc"), "std::bad_alloc");
  EXPECT_EQ(JsonExceptionText("[no closing bracket"), "[no closing bracket");
  EXPECT_EQ(JsonExceptionText(""), "");
}

TEST(ParseJsonTest, Errors) {
  struct Case {
    std::string text;
    JsonParseOptions options;
    std::string want;
  };
  // Three nested arrays: with max_depth 2 the third array opens at depth 2, which is the limit, so
  // it fails.
  const std::string deep3 = "[[[1]]]";
  // Whitespace-only text and text cut off inside a value share the end-of-input message. The
  // byte-order mark is reported by its first byte, as the character U+00EF written in UTF-8. In
  // kRecord, a malformed or truncated number is still an error even though an overflowing
  // well-formed one would be kept, and the depth limit still applies. The NUL cases build their
  // strings with an explicit length (15+1+4 = 20 bytes) so that the NUL and what follows it are
  // part of the text.
  const Case cases[] = {
      {"", {}, "unexpected end of JSON input"},
      {" \n\t", {}, "unexpected end of JSON input"},
      // A text that breaks off inside a value.
      {"{\"a\":", {}, "unexpected end of JSON input"},
      {"{\"a\":\"tr", {}, "unexpected end of JSON input"},
      {"[1,", {}, "unexpected end of JSON input"},
      {"1 2", {},
       "parse error at line 1, column 3: syntax error while parsing value - unexpected number literal; "
       "expected end of input"},
      {"1e999", {}, "number overflow parsing '1e999'"},
      {deep3, {.max_depth = 2}, "exceeded max depth"},
      {"\xEF\xBB\xBF{}", {}, "invalid character '\xC3\xAF' looking for beginning of value"},
      {"\xEF\xBB\xBF", {}, "invalid character '\xC3\xAF' looking for beginning of value"},
      // Only a well-formed number is kept as a big one: a malformed one is
      // refused as before.
      {"[1e999.5]", kRecord, "number overflow parsing '1e999'"},
      {"[1.2.3]", kRecord,
       "parse error at line 1, column 5: syntax error while parsing array - invalid literal; last read: "
       "'1.2.'; expected ']'"},
      {"{\"a\":1e999", kRecord, "unexpected end of JSON input"},
      // nlohmann stops at a NUL byte outside a string, as at the end of the
      // input: the text would pass without what follows it.
      {std::string("{\"message\":\"m\"}\0more", 20), {}, "invalid character '\\x00' after top-level value"},
      {std::string("[1] \0", 5), {}, "invalid character '\\x00' after top-level value"},
      {"[[[1e999]]]", {.max_depth = 2, .target = JsonTarget::kRecord}, "exceeded max depth"},
  };
  // ASSERT ends the test at the first text that unexpectedly parses, before error() would be read
  // from a success.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<OrderedJson> v = ParseJson(c.text, c.options);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message(), c.want);
  }
}

TEST(ParseJsonTest, ValuesSanitisedInDocumentOrder) {
  // The 0xFF byte is invalid UTF-8 and comes back as U+FFFD (EF BF BD). Member order stays b then
  // a, and the surrounding whitespace is accepted. max_depth 3 admits the object (depth 0) and the
  // arrays at depths 1 and 2.
  Result<OrderedJson> v = ParseJson(" {\"b\":\"x\xff\",\"a\":[[1]]} ", {.max_depth = 3});
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v->dump(), "{\"b\":\"x\xEF\xBF\xBD\",\"a\":[[1]]}");
}

// Of equal keys the later value is kept in the earlier one's place, in
// objects narrow and wide, and a repeated container replaces the first
// whole.
TEST(ParseJsonTest, ValuesKeepTheLastOfEqualKeysInTheFirstPlace) {
  // In the second case the repeated "a" replaces {"x":1} with {"z":3} whole, with no merging.
  // Duplicates inside nested objects, including those within arrays, are removed too.
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"a":1,"b":2,"a":3,"a":4})", R"({"a":4,"b":2})"},
      {R"({"a":{"x":1},"b":[{"y":1,"y":2}],"a":{"z":2,"z":3}})", R"({"a":{"z":3},"b":[{"y":2}]})"},
      {R"({"k":1,"k":2})", R"({"k":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<OrderedJson> v = ParseJson(c.text);
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(v->dump(), c.want);
  }
  // Wider than is searched member by member: the keys are sorted.
  std::string wide = "{", want = "{";
  // For i = 0..29 the keys are k0..k29 with values i; for i = 30..39 the keys k0..k9 repeat with
  // values 30..39. So the expected value of k0..k9 is i+30, and k10..k29 keep i.
  for (int i = 0; i < 40; ++i) {
    wide += "\"k" + std::to_string(i % 30) + "\":" + std::to_string(i) + ",";
    if (i < 30) want += "\"k" + std::to_string(i) + "\":" + std::to_string(i < 10 ? i + 30 : i) + ",";
  }
  // A final k3 makes 41 members, with k3 repeated a third time; its value "last" must land in k3's
  // first place.
  wide += R"("k3":"last"})";
  // Swaps the trailing comma for the closing brace.
  want.back() = '}';
  // Exactly 7 characters; the leading quote keeps the search from matching inside "k13".
  want.replace(want.find(R"("k3":33)"), 7, R"("k3":"last")");
  Result<OrderedJson> v = ParseJson(wide);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v->dump(), want);
  // A record keeps them all.
  Result<OrderedJson> rec = ParseJson(wide, {.target = JsonTarget::kRecord});
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  EXPECT_EQ(rec->size(), 41u);
}

TEST(ParseJsonTest, RecordsKeepEveryMemberAndBigNumbers) {
  // "a" and "A" are different keys to a kAnyValue parse, because there equality is exact, so only
  // the two exact "a" keys collapse.
  const std::string text = R"({"a":1,"b":{"x":-1e999},"A":2,"a":[3,1E+400],"c":1e-400})";
  Result<OrderedJson> any = ParseJson(R"({"a":1,"A":2,"a":3})");
  ASSERT_TRUE(any.ok()) << any.error().message();
  EXPECT_EQ(any->dump(), R"({"a":3,"A":2})");

  // In the record, -1e999 and 1E+400 are beyond a double's range and are kept as literals. 1e-400
  // is within range, underflows to zero and dumps as 0.0.
  Result<OrderedJson> rec = ParseJson(text, kRecord);
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  std::vector<std::string> keys;
  for (const auto& [key, value] : rec->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "A", "a", "c"}));
  // kAsRead writes the kept literals exactly as read, including the capital E and the plus sign.
  EXPECT_EQ(DumpJson(*rec), R"({"a":1,"b":{"x":-1e999},"A":2,"a":[3,1E+400],"c":0.0})");

  // The first member is the ordinary number 1, which has no kept literal.
  EXPECT_EQ(JsonBigNumber(rec->items().begin().value()), std::nullopt);
  const OrderedJson& inner = (*rec)["b"]["x"];
  EXPECT_EQ(JsonBigNumber(inner), "-1e999");
  EXPECT_EQ(JsonKind(inner), "number");

  // The first-value reader keeps big numbers in kRecord as well and never reads the second value.
  Result<OrderedJson> first = ParseFirstJson(R"({"n":1e999} {"n":1e999})", kRecord);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(DumpJson(*first), R"({"n":1e999})");
}

TEST(ParseFirstJsonTest, ReadsOnlyTheFirstValue) {
  Result<OrderedJson> v = ParseFirstJson("{\"a\":1} trailing junk");
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v->dump(), "{\"a\":1}");

  // Nor what follows a NUL byte.
  Result<OrderedJson> nul = ParseFirstJson(std::string("{\"a\":1}\0junk", 12));
  ASSERT_TRUE(nul.ok()) << nul.error().message();
  EXPECT_EQ(nul->dump(), "{\"a\":1}");

  // Blank text is reported as "EOF" here, not with ParseJson's end-of-input message.
  Result<OrderedJson> blank = ParseFirstJson("  \n");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().message(), "EOF");

  Result<OrderedJson> bad = ParseFirstJson("{\"a\":}");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "parse error at line 1, column 6: syntax error while parsing value - unexpected '}'; "
            "expected '[', '{', or a literal");
}

TEST(JsonKeyMatchesTest, Folding) {
  struct Case {
    std::string key;
    std::string_view name;
    bool want;
  };
  // Long s folds only onto "s" and the Kelvin sign only onto "k". The dotted and dotless i's and é
  // do not fold onto ASCII letters. Punctuation and length must match exactly, and a truncated
  // UTF-8 sequence never matches.
  const Case cases[] = {
      {"org_id", "org_id", true},
      {"ORG_ID", "org_id", true},
      {"Org_Id", "ORG_ID", true},
      {"acce\xC5\xBFstoken", "accessToken", true},  // U+017F, long s
      {"\xE2\x84\xAA" "ey", "key", true},           // U+212A, Kelvin sign
      {"\xC5\xBF", "k", false},
      {"\xC4\xB0" "d", "id", false},  // U+0130, dotted capital I
      {"\xC4\xB1" "d", "id", false},  // U+0131, dotless small i
      {"\xC3\xA9", "e", false},
      {"org-id", "org_id", false},
      {"org_ids", "org_id", false},
      {"org_i", "org_id", false},
      {"", "", true},
      {"\xC4", "i", false},  // a cut sequence
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " ~ " + std::string(c.name));
    EXPECT_EQ(JsonKeyMatches(c.key, c.name), c.want);
  }
}

// The record corners through the reading every record reader builds on.
TEST(ReadJsonObjectTest, RecordCorners) {
  // The checker is given the member's name, a reader that parses as a record and reads that one
  // string member, and the two error wordings it should produce for a given value kind.
  testing::ExpectReadsRecordCornersAlike({
      .member = "org_id",
      .read = [](std::string_view text) -> Result<std::string> {
        Result<OrderedJson> v = ParseJson(text, kRecord);
        if (!v.ok()) return std::move(v).error();
        std::string out;
        // An empty place makes the object-level failure a value error of type Rec, while the
        // member's own place gives field errors under Rec.org_id.
        Status st = ReadJsonObject(*v, {}, "Rec", {"org_id"}, [&](std::string_view, const OrderedJson& value) {
          return ReadJsonString(value, {"Rec", "org_id"}, &out);
        });
        if (!st.ok()) return std::move(st).error();
        return out;
      },
      .type_error =
          [](std::string_view kind) {
            return "json: cannot unmarshal " + std::string(kind) + " into Go struct field Rec.org_id of type string";
          },
      .value_error =
          [](std::string_view kind) {
            return "json: cannot unmarshal " + std::string(kind) + " into Go value of type Rec";
          },
  });
}

TEST(JsonTypeErrorTest, Wordings) {
  // `what` may carry the value's text after its kind, and the path is used as given.
  EXPECT_EQ(JsonFieldTypeError("number 1.5", "Config", "events_today", "int64").message(),
            "json: cannot unmarshal number 1.5 into Go struct field Config.events_today of type int64");
  EXPECT_EQ(JsonFieldTypeError("string", "Request", "method", "bool", TypeErrorWording::kPlain).message(),
            "cannot unmarshal string into Request.method of type bool");
  EXPECT_EQ(JsonValueTypeError("array", "config.Config").message(),
            "json: cannot unmarshal array into Go value of type config.Config");
  EXPECT_EQ(JsonValueTypeError("array", "Request", TypeErrorWording::kPlain).message(),
            "cannot unmarshal array into value of type Request");

  const OrderedJson obj = OrderedJson::object();
  // With no record in the place, the value wording is used, whatever the path.
  EXPECT_EQ(JsonTypeError(obj, {"Organisation", "organisation._id"}, "string").message(),
            "json: cannot unmarshal object into Go struct field Organisation.organisation._id of type string");
  EXPECT_EQ(JsonTypeError(obj, {}, "[]api.assetCreated").message(),
            "json: cannot unmarshal object into Go value of type []api.assetCreated");
  // Only the wording is set, so the record is empty and the plain value form applies.
  EXPECT_EQ(JsonTypeError(obj, {.wording = TypeErrorWording::kPlain}, "Response").message(),
            "cannot unmarshal object into value of type Response");
}

TEST(ReadJsonScalarTest, Table) {
  const JsonPlace place{"Rec", "f"};
  struct Case {
    std::string json;
    // "keep" is the preset sentinel, so it means the string reader did not write.
    std::string want_string;  // "" with an error: not read
    std::string string_error;
    std::string bool_error;
    std::string int_error;
  };
  auto err = [](std::string_view kind, std::string_view type) {
    return "json: cannot unmarshal " + std::string(kind) + " into Go struct field Rec.f of type " +
           std::string(type);
  };
  // -9223372036854775808 is INT64_MIN and reads. One past INT64_MAX fails, and 1.0 and 1e2 fail
  // despite their integral values because they are not integer literals.
  const Case cases[] = {
      {"null", "keep", "", "", ""},
      {"\"x\"", "x", "", err("string", "bool"), err("string", "int64")},
      {"true", "keep", err("bool", "string"), "", err("bool", "int64")},
      {"7", "keep", err("number", "string"), err("number", "bool"), ""},
      {"-9223372036854775808", "keep", err("number", "string"), err("number", "bool"), ""},
      {"9223372036854775808", "keep", err("number", "string"), err("number", "bool"), err("number", "int64")},
      {"1.0", "keep", err("number", "string"), err("number", "bool"), err("number", "int64")},
      {"1e2", "keep", err("number", "string"), err("number", "bool"), err("number", "int64")},
      {"[]", "keep", err("array", "string"), err("array", "bool"), err("array", "int64")},
      {"{}", "keep", err("object", "string"), err("object", "bool"), err("object", "int64")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const OrderedJson v = Parsed(c.json);

    // Each output is preset to a sentinel so that a read that must leave it untouched can be seen.
    std::string s = "keep";
    Status st = ReadJsonString(v, place, &s);
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.string_error);
    EXPECT_EQ(s, c.want_string);

    bool b = false;
    st = ReadJsonBool(v, place, &b);
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.bool_error);
    // b starts false, and only "true" may set it; null and every failure leave it false.
    EXPECT_EQ(b, c.json == "true");

    int64_t i = 42;
    st = ReadJsonInt64(v, place, &i);
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.int_error);
    // A successful integer read round-trips to the same text, which covers both "7" and the
    // minimum.
    if (c.int_error.empty() && c.json != "null") {
      EXPECT_EQ(std::to_string(i), c.json);
    } else {
      EXPECT_EQ(i, 42);
    }
  }
}

TEST(ReadJsonStringsTest, NullEmptiesAndElementsAreChecked) {
  // Plain wording, so the messages lack the "json:" and "Go struct field" parts.
  const JsonPlace place{"Rec", "list", TypeErrorWording::kPlain};
  std::vector<std::string> out = {"old"};
  ASSERT_TRUE(ReadJsonStrings(Parsed("[\"a\",null,\"b\"]"), place, &out).ok());
  // The null element becomes an empty string, and the list replaces the old contents.
  EXPECT_EQ(out, (std::vector<std::string>{"a", "", "b"}));

  ASSERT_TRUE(ReadJsonStrings(Parsed("null"), place, &out).ok());
  EXPECT_TRUE(out.empty());

  out = {"old"};
  // The second element's failure is worded with the element type, string.
  Status st = ReadJsonStrings(Parsed("[\"a\",1]"), place, &out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "cannot unmarshal number into Rec.list of type string");
  EXPECT_EQ(out, std::vector<std::string>{"old"});  // untouched by a failed read

  // A non-array value is worded with the list type, []string.
  st = ReadJsonStrings(Parsed("\"a\""), place, &out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "cannot unmarshal string into Rec.list of type []string");
}

TEST(ReadJsonObjectTest, MatchesNamesInDocumentOrder) {
  // Later keys naming the same member win; unknown members are passed over.
  const OrderedJson v = Parsed(R"({"ID":"1","other":true,"Name":"n","id":"2"})");
  std::vector<std::string> seen;
  Status st = ReadJsonObject(v, {}, "Rec", {"id", "name"}, [&](std::string_view name, const OrderedJson& value) {
    seen.push_back(std::string(name) + "=" + value.get<std::string>());
    return OkStatus();
  });
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"id=1", "name=n", "id=2"}));

  // An entry that does not convert to string_view is matched by its `name` field. Calls follow
  // document order, so B's tag 2 comes first.
  struct Entry {
    std::string_view name;
    int tag;
  };
  const Entry entries[] = {{"a", 1}, {"b", 2}};
  std::vector<int> tags;
  st = ReadJsonObject(Parsed(R"({"B":0,"A":0})"), {}, "Rec", std::span<const Entry>(entries),
                      [&](const Entry& e, const OrderedJson&) {
                        tags.push_back(e.tag);
                        return OkStatus();
                      });
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(tags, (std::vector<int>{2, 1}));
}

TEST(ReadJsonObjectTest, NullKindsAndErrors) {
  int calls = 0;
  auto count = [&](std::string_view, const OrderedJson&) {
    ++calls;
    return OkStatus();
  };
  // Null reads as an object with no members, so the callback is never called.
  ASSERT_TRUE(ReadJsonObject(Parsed("null"), {}, "Rec", {"a"}, count).ok());
  EXPECT_EQ(calls, 0);

  // The error names Rec as the field's type under the caller's place Outer.inner.
  Status st = ReadJsonObject(Parsed("[]"), {"Outer", "inner"}, "Rec", {"a"}, count);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "json: cannot unmarshal array into Go struct field Outer.inner of type Rec");

  // The first failing member ends the walk.
  st = ReadJsonObject(Parsed(R"({"a":1,"A":2})"), {}, "Rec", {"a"}, [&](std::string_view, const OrderedJson& v) {
    ++calls;
    return Status(Error("bad " + v.dump()));
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "bad 1");
  EXPECT_EQ(calls, 1);
}

TEST(ReadJsonListTest, FreshItemsAndErrors) {
  // The null element reads as an object with no members, so its fresh item stays 0. The earlier
  // {9} is replaced.
  const OrderedJson v = Parsed("[{\"n\":1},null,{\"n\":3}]");
  std::vector<int64_t> out = {9};
  auto read_one = [](const OrderedJson& e, int64_t* item) {
    return ReadJsonObject(e, {}, "Item", {"n"}, [item](std::string_view, const OrderedJson& n) {
      return ReadJsonInt64(n, {"Item", "n"}, item);
    });
  };
  ASSERT_TRUE(ReadJsonList(v, {}, "[]Item", &out, read_one).ok());
  EXPECT_EQ(out, (std::vector<int64_t>{1, 0, 3}));

  // A non-array at the top-level place gives the value wording with the list type.
  Status st = ReadJsonList(Parsed("{}"), {}, "[]Item", &out, read_one);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "json: cannot unmarshal object into Go value of type []Item");
}

}  // namespace
}  // namespace qovi::base

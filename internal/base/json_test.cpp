/*
 * Tests for the JSON text helpers: quoting strings, with each invalid UTF-8 byte replaced on its
 * own; writing numbers in their shortest form that reads back exactly; JsonWriter's compact and
 * indented output, including Raw re-emission; and the UTF-8 check and repair functions. Most tests
 * are tables checked in a loop, with SCOPED_TRACE naming the failing case. The compact and
 * indented tests share one document built by WriteSample, so both check the same shape. The writer
 * tests check the text and ok() together, because a failed value leaves a null in place and marks
 * the writer instead of stopping output.
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <cstdint>
#include <limits>
#include <string>

namespace qovi::base {
namespace {

// One input and its expected output, shared by the string, Raw and SanitizeUtf8 tables.
struct TextCase {
  std::string in;
  std::string want;
};

// Appends to an empty string, so the result is exactly the quoted form of s with its surrounding
// quotes.
std::string Quoted(std::string_view s) {
  std::string out;
  AppendJsonString(&out, s);
  return out;
}

TEST(AppendJsonStringTest, Escapes) {
  // The expectations fix the escaping rules: quote, backslash and control bytes are escaped, and
  // so are '<', '>', '&', U+2028 and U+2029. '/', 0x7f and valid multibyte characters are copied
  // unchanged.
  const TextCase cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"line\nfeed\rreturn\ttab", R"("line\nfeed\rreturn\ttab")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"h\u00e9llo \u2713 \U0001F600 \u65e5\u672c", "\"h\u00e9llo \u2713 \U0001F600 \u65e5\u672c\""},
      // The replacement character itself is valid and stays as it is.
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quoted(c.in), c.want);
  }
}

TEST(AppendJsonStringTest, InvalidUtf8BecomesOneReplacementPerByte) {
  const TextCase cases[] = {
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\x80", R"("\ufffd")"},
      // A sequence cut short: the lead byte and the continuation byte each.
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xe2\x82" "x", R"("\ufffd\ufffdx")"},
      // Overlong forms, surrogates and code points past U+10FFFF.
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xf5", R"("\ufffd")"},
      // Valid neighbours are kept.
      {"\xc3\xa9\xff\xc3\xa9", "\"\xc3\xa9\\ufffd\xc3\xa9\""},
      {"\xf0\x9f\x98\x80\xf0\x9f\x98", "\"\xf0\x9f\x98\x80\\ufffd\\ufffd\\ufffd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quoted(c.in), c.want);
  }
}

// Plain runs are skipped many bytes at a time: every byte that needs care
// is found wherever it falls in a long text, first or last or between.
TEST(AppendJsonStringTest, EscapesAnywhereInLongTexts) {
  // Every kind of byte the escaper treats specially, plus ordinary punctuation close to them in
  // value, which must pass through unchanged.
  const TextCase specials[] = {
      {"\"", R"(\")"},   {"\\", R"(\\)"},      {"<", R"(\u003c)"}, {">", R"(\u003e)"},
      {"&", R"(\u0026)"}, {"\n", R"(\n)"},        {std::string(1, '\x1f'), R"(\u001f)"},
      {"\x7f", "\x7f"},  {"\xc3\xa9", "\xc3\xa9"}, {"\xff", R"(\ufffd)"},
      // Bytes next to those escaped, which stay as they are.
      {" ", " "}, {"$", "$"}, {"'", "'"}, {"=", "="}, {"?", "?"}, {"~", "~"}, {"]", "]"},
  };
  const std::string plain = "0123456789abcdefghijklmnopqrstuvwxyz0123456789";  // 46 bytes
  for (const TextCase& c : specials) {
    // at runs from 0 to 46, so the special text is tried at the start, at the end and at every
    // position between.
    for (size_t at = 0; at <= plain.size(); ++at) {
      SCOPED_TRACE(c.want + " at " + std::to_string(at));
      const std::string in = plain.substr(0, at) + c.in + plain.substr(at);
      EXPECT_EQ(Quoted(in), "\"" + plain.substr(0, at) + c.want + plain.substr(at) + "\"");
      // The buffer is sized by JsonStringBound for the input length. WriteJsonString returns the
      // end of what it wrote, and that output must match the appending form byte for byte.
      std::string buf(JsonStringBound(in.size()), '\0');
      buf.resize(static_cast<size_t>(WriteJsonString(buf.data(), in) - buf.data()));
      EXPECT_EQ(buf, Quoted(in));
    }
  }
}

// The quoted text is added after what out already holds; out is not cleared.
TEST(AppendJsonStringTest, Appends) {
  std::string out = "prefix:";
  AppendJsonString(&out, "x");
  EXPECT_EQ(out, R"(prefix:"x")");
}

TEST(AppendJsonNumberTest, ShortestRoundTripForms) {
  struct Case {
    double v;
    std::string want;
  };
  // From these cases: plain decimal from 1e-6 up to below 1e21, exponent form outside that range,
  // with an explicit '+' and no leading zeros. For example 1e21 gives "1e+21" and 9.99e-7 gives
  // "9.99e-7". 0.1 + 0.2 needs 17 digits to read back.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {80, "80"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {3.14, "3.14"},
      {12345.678, "12345.678"},
      {123456789, "123456789"},
      {9007199254740992.0, "9007199254740992"},
      {1e20, "100000000000000000000"},
      // Shortest digits padded with zeros, not the exact binary value.
      {1.2345678901234568e20, "123456789012345680000"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.000001, "0.000001"},
      {0.000001234, "0.000001234"},
      {-0.000001, "-0.000001"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {9.99e-7, "9.99e-7"},
      {1e-10, "1e-10"},
      {1.25e-100, "1.25e-100"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    EXPECT_TRUE(AppendJsonNumber(&out, c.v));
    EXPECT_EQ(out, c.want);
  }
}

TEST(AppendJsonNumberTest, EveryFiniteDoubleReadsBack) {
  // A fixed seed makes every run check the same values.
  std::mt19937_64 gen(20260101);
  int checked = 0;
  while (checked < 200000) {
    // Random 64-bit patterns reinterpreted as doubles reach subnormals and extreme exponents.
    // Non-finite patterns are skipped without counting, so exactly 200000 finite values are
    // checked.
    const uint64_t bits = gen();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    ++checked;
    std::string out;
    ASSERT_TRUE(AppendJsonNumber(&out, v));
    double back = 0;
    // from_chars must use the whole text and give back the identical double.
    const auto r = std::from_chars(out.data(), out.data() + out.size(), back);
    ASSERT_EQ(r.ptr, out.data() + out.size()) << out;
    ASSERT_EQ(back, v) << out;
    // No ".0" before the exponent and no leading zero in the exponent, whatever its sign.
    ASSERT_EQ(out.find(".0e"), std::string::npos) << out;
    ASSERT_EQ(out.find("e+0"), std::string::npos) << out;
    ASSERT_EQ(out.find("e-0"), std::string::npos) << out;
  }
}

TEST(AppendJsonNumberTest, NonFiniteAppendsNothing) {
  // For NaN and both infinities the call returns false and leaves the existing text as it was.
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(v);
    std::string out = "x";
    EXPECT_FALSE(AppendJsonNumber(&out, v));
    EXPECT_EQ(out, "x");
  }
}

// A document with every kind of value, nested and empty containers.
void WriteSample(JsonWriter& w) {
  w.BeginObject();
  w.Key("a");
  w.Int(1);
  w.Key("b");
  w.BeginArray();
  w.Bool(true);
  w.Null();
  w.BeginArray();
  w.EndArray();
  w.BeginObject();
  w.EndObject();
  w.EndArray();
  w.Key("c");
  w.BeginObject();
  w.EndObject();
  w.Key("d");
  w.BeginArray();
  w.EndArray();
  w.Key("e");
  w.BeginObject();
  // A key holding '<' shows that keys are escaped like string values.
  w.Key("f<");
  w.String("g");
  w.Key("n");
  w.Double(0.5);
  w.EndObject();
  w.Key("u");
  // The extremes of both integer types must appear in full digits.
  w.Uint(std::numeric_limits<uint64_t>::max());
  w.Key("i");
  w.Int(std::numeric_limits<int64_t>::min());
  w.Key("ok");
  w.Bool(false);
  w.EndObject();
}

TEST(JsonWriterTest, Compact) {
  std::string out;
  // With no indent argument there is no whitespace at all between tokens.
  JsonWriter w(&out);
  WriteSample(w);
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(out,
            R"({"a":1,"b":[true,null,[],{}],"c":{},"d":[],"e":{"f\u003c":"g","n":0.5},)"
            R"("u":18446744073709551615,"i":-9223372036854775808,"ok":false})");
}

TEST(JsonWriterTest, TwoSpaceIndent) {
  std::string out;
  // With indent 2 each member goes on its own line and a key is followed by ": ". Empty containers
  // stay "{}" or "[]" on one line, and no newline follows the last brace.
  JsonWriter w(&out, 2);
  WriteSample(w);
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(out,
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    true,\n"
            "    null,\n"
            "    [],\n"
            "    {}\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": [],\n"
            "  \"e\": {\n"
            "    \"f\\u003c\": \"g\",\n"
            "    \"n\": 0.5\n"
            "  },\n"
            "  \"u\": 18446744073709551615,\n"
            "  \"i\": -9223372036854775808,\n"
            "  \"ok\": false\n"
            "}");
}

TEST(JsonWriterTest, TopLevelValues) {
  struct Case {
    int indent;
    void (*write)(JsonWriter&);
    std::string want;
  };
  // A scalar can be the whole document, and indentation adds nothing around a top-level value.
  const Case cases[] = {
      {0, [](JsonWriter& w) {
         w.BeginObject();
         w.EndObject();
       }, "{}"},
      {2, [](JsonWriter& w) {
         w.BeginObject();
         w.EndObject();
       }, "{}"},
      {2, [](JsonWriter& w) {
         w.BeginArray();
         w.EndArray();
       }, "[]"},
      {2, [](JsonWriter& w) { w.String("s"); }, R"("s")"},
      {2, [](JsonWriter& w) { w.Double(1e21); }, "1e+21"},
      {2,
       [](JsonWriter& w) {
         w.BeginArray();
         w.BeginArray();
         w.Int(1);
         w.EndArray();
         w.EndArray();
       },
       "[\n  [\n    1\n  ]\n]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    JsonWriter w(&out, c.indent);
    c.write(w);
    EXPECT_TRUE(w.ok());
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWriterTest, NonFiniteDoubleMarksNotOk) {
  // A non-finite Double writes null and marks the writer not ok. The next key and value are still
  // written.
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(v);
    std::string out;
    JsonWriter w(&out);
    w.BeginObject();
    w.Key("v");
    w.Double(v);
    w.Key("w");
    w.Int(2);
    w.EndObject();
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(out, R"({"v":null,"w":2})");
  }
}

TEST(JsonWriterTest, ClosingWhatIsNotOpenMarksNotOk) {
  std::string out;
  JsonWriter w(&out);
  // Closing when nothing is open fails for both kinds of container.
  w.EndObject();
  EXPECT_FALSE(w.ok());
  std::string out2;
  JsonWriter w2(&out2);
  w2.EndArray();
  EXPECT_FALSE(w2.ok());
}

TEST(JsonWriterTest, AppendsToExistingText) {
  // The writer appends to text that is already there, without adding a separator.
  std::string out = "line1\n";
  JsonWriter w(&out);
  w.BeginArray();
  w.String("x");
  w.EndArray();
  EXPECT_EQ(out, "line1\n[\"x\"]");
}

TEST(JsonWriterTest, RawIsCompactedAndEscaped) {
  // Raw parses its input and writes it again. Whitespace is dropped and numbers keep their written
  // form ("2.5e3", "-0"). Escapes already in the input stay as written, a raw U+2028 and invalid
  // bytes are escaped, and empty input writes null while the writer stays ok.
  const TextCase cases[] = {
      {R"({"x": [1, 2.5e3, -0], "y" : "<&>", "z":{ }, "w": [ ]})",
       R"({"k":{"x":[1,2.5e3,-0],"y":"\u003c\u0026\u003e","z":{},"w":[]}})"},
      {" \t\r\n true \n", R"({"k":true})"},
      {R"("a\u0041\n\"\\\/")", R"({"k":"a\u0041\n\"\\\/"})"},
      {"\"\xe2\x80\xa8\xff\"", R"({"k":"\u2028\ufffd"})"},
      {"null", R"({"k":null})"},
      {"", R"({"k":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    JsonWriter w(&out);
    w.BeginObject();
    w.Key("k");
    w.Raw(c.in);
    w.EndObject();
    EXPECT_TRUE(w.ok());
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWriterTest, RawIsReindented) {
  std::string out;
  // Raw text is re-indented to the depth where it is inserted, and empty containers in it collapse
  // to "[]" or "{}".
  JsonWriter w(&out, 2);
  w.BeginObject();
  w.Key("data");
  w.Raw(R"({"a":[1,{"b":2}],"c":{},"d":[]})");
  w.Key("list");
  w.BeginArray();
  w.Raw("[ ]");
  w.Raw(R"(["x"])");
  w.EndArray();
  w.EndObject();
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(out,
            "{\n"
            "  \"data\": {\n"
            "    \"a\": [\n"
            "      1,\n"
            "      {\n"
            "        \"b\": 2\n"
            "      }\n"
            "    ],\n"
            "    \"c\": {},\n"
            "    \"d\": []\n"
            "  },\n"
            "  \"list\": [\n"
            "    [],\n"
            "    [\n"
            "      \"x\"\n"
            "    ]\n"
            "  ]\n"
            "}");
}

TEST(JsonWriterTest, RawThatIsNotJsonMarksNotOk) {
  // Each case writes null in place of the value and marks the writer not ok. The cases include a
  // lone blank (unlike the empty string), trailing commas, leading zeros, two top-level values and
  // nesting 10001 deep.
  const std::string cases[] = {
      " ",
      "{",
      "{\"x\":",
      "{\"x\" 1}",
      "{x:1}",
      "[1,]",
      "[1 2]",
      "{\"a\":1,}",
      "[1]]",
      "1 2",
      "01",
      "-",
      "1.",
      ".5",
      "1e",
      "+1",
      "tru",
      "nul",
      "\"abc",
      "\"a\nb\"",
      "\"\\x\"",
      "\"\\u12g4\"",
      "{\"a\":1}\n{\"b\":2}",
      std::string(10001, '[') + std::string(10001, ']'),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.substr(0, 40));
    std::string out;
    JsonWriter w(&out);
    w.BeginObject();
    w.Key("k");
    w.Raw(c);
    w.EndObject();
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(out, R"({"k":null})");
  }
}

TEST(JsonWriterTest, RawAllowsDeepButBoundedNesting) {
  std::string out;
  JsonWriter w(&out);
  // 10000 levels pass, so the nesting limit lies between this depth and the 10001 refused above.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  w.Raw(deep);
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(out, deep);
}

TEST(SanitizeUtf8Test, ReplacesEachInvalidByte) {
  // Each invalid byte becomes U+FFFD as the three bytes EF BF BD, valid text is unchanged, and the
  // result must always pass ValidUtf8.
  const TextCase cases[] = {
      {"", ""},
      {"plain ascii that is longer than eight bytes", "plain ascii that is longer than eight bytes"},
      {"h\u00e9llo \U0001F600", "h\u00e9llo \U0001F600"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"ok\xc0\xafok", "ok\xef\xbf\xbd\xef\xbf\xbdok"},
      {"12345678\xf4\x90\x80\x80", "12345678\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SanitizeUtf8(c.in), c.want);
    EXPECT_TRUE(ValidUtf8(SanitizeUtf8(c.in)));
  }
}

TEST(ValidUtf8Test, Table) {
  struct Case {
    std::string in;
    bool want;
  };
  // Boundary cases: the lowest and highest code point of each sequence length, overlong forms, the
  // surrogate range, code points past U+10FFFF, a cut-short sequence and a lone continuation byte
  // after eight ASCII bytes. An embedded NUL byte is valid.
  const Case cases[] = {
      {"", true},
      {"abcdefghijklmnopqrstuvwxyz", true},
      {std::string("nul\0byte", 8), true},
      {"\xc2\x80", true},
      {"\xdf\xbf", true},
      {"\xe0\xa0\x80", true},
      {"\xed\x9f\xbf", true},   // U+D7FF, last before the surrogates
      {"\xee\x80\x80", true},   // U+E000
      {"\xf0\x90\x80\x80", true},
      {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
      {"\xc1\xbf", false},
      {"\xe0\x9f\xbf", false},
      {"\xed\xa0\x80", false},
      {"\xf0\x8f\xbf\xbf", false},
      {"\xf4\x90\x80\x80", false},
      {"abcdefgh\x80", false},
      {"\xe2\x82", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(ValidUtf8(c.in), c.want);
  }
}

}  // namespace
}  // namespace qovi::base

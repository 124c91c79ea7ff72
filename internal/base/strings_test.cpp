/*
 * Table-driven GoogleTest cases that fix the exact behaviour of the qovi::base text and number
 * helpers: splitting, joining, trimming, ASCII case handling, quoting, rune printability, strict
 * integer and float parsing, plain-decimal formatting, saturating conversion and half-away
 * rounding. Each test walks a constant array of inputs and expected results. A SCOPED_TRACE names
 * the row under test, so a failure points at its input while the remaining rows still run. Results
 * that are string_views are compared by content, and they point into the case's own std::string,
 * which lives as long as the table.
 */
#include "internal/base/strings.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace qovi::base {
namespace {

using Views = std::vector<std::string_view>;

TEST(FieldsTest, Table) {
  struct Case {
    // Held as std::string rather than a view, so the views Fields and FirstFields return point
    // into storage that outlives the checks.
    std::string in;
    Views want;
  };
  // U+200B stays inside its field because it is not in the White_Space set Fields splits on.
  // Invalid bytes are likewise ordinary content.
  const Case cases[] = {
      {"", {}},
      {" \t\n\v\f\r ", {}},
      {"a", {"a"}},
      {"  a  b\tc\n", {"a", "b", "c"}},
      {"PID   TTY  TIME", {"PID", "TTY", "TIME"}},
      // Unicode white space separates too.
      {"a\u00a0b\u0085c\u2003d\u3000e\u2028f", {"a", "b", "c", "d", "e", "f"}},
      // Other non-ASCII text and invalid bytes are field content.
      {"h\u00e9 \xff\xfe x\u200by", {"h\u00e9", "\xff\xfe", "x\u200by"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Fields(c.in), c.want);
    // The first three, as the list has them.
    std::string_view first[3];
    // FirstFields fills at most the three slots and reports how many it used, so the expected list
    // is clamped with min(3, size): "PID   TTY  TIME" gives 3, "" gives 0.
    const size_t n = FirstFields(c.in, first);
    EXPECT_EQ(Views(first, first + n), Views(c.want.begin(), c.want.begin() + std::min<size_t>(3, c.want.size())));
  }
}

TEST(SplitTest, Table) {
  struct Case {
    std::string s;
    std::string sep;
    // Negative n means no limit, 0 yields no fields, and a positive n caps the count with the
    // remainder left in the last field: n = 2 on "a,b,c" gives "a" and "b,c".
    int n;
    Views want;
  };
  // An empty s with a real separator gives one empty field, but with an empty separator it gives
  // none, since there is no sequence to split after. The invalid byte after é is split off as a
  // sequence of its own.
  const Case cases[] = {
      {"a,b,c", ",", -1, {"a", "b", "c"}},
      {"a,,b", ",", -1, {"a", "", "b"}},
      {",a,", ",", -1, {"", "a", ""}},
      {"", ",", -1, {""}},
      {"abc", ",", -1, {"abc"}},
      {"a::b::c", "::", -1, {"a", "b", "c"}},
      {"a,b,c", ",", 2, {"a", "b,c"}},
      {"a,b,c", ",", 1, {"a,b,c"}},
      {"a,b,c", ",", 5, {"a", "b", "c"}},
      {"a,b,c", ",", 0, {}},
      {"h\u00e9\xff", "", -1, {"h", "\u00e9", "\xff"}},
      {"abc", "", 2, {"a", "bc"}},
      {"", "", -1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s + " / " + c.sep + " / " + std::to_string(c.n));
    EXPECT_EQ(Split(c.s, c.sep, c.n), c.want);
  }
}

TEST(JoinTest, Table) {
  // An empty list joins to an empty string, and empty parts still get a separator on each side.
  EXPECT_EQ(Join({}, ","), "");
  EXPECT_EQ(Join({"a"}, ","), "a");
  EXPECT_EQ(Join({"a", "", "b"}, ", "), "a, , b");
}

TEST(TrimTest, Table) {
  struct Case {
    // A plain function pointer lets one table drive all five trimmers, since they share the
    // (string_view, string_view) signature.
    std::string_view (*fn)(std::string_view, std::string_view);
    const char* name;
    std::string s;
    std::string arg;
    std::string want;
  };
  // Trim reads cutset as a set of runes, not as a string: "abcba" with cutset "ab" loses every a
  // and b at both ends and leaves "c". TrimPrefix, by contrast, removes a single occurrence, so
  // "aaa" keeps "aa". Multi-byte cutset runes are matched whole.
  const Case cases[] = {
      {Trim, "Trim", "xxhixx", "x", "hi"},
      {Trim, "Trim", "  \t", " \t", ""},
      {Trim, "Trim", "abcba", "ab", "c"},
      {Trim, "Trim", "abc", "", "abc"},
      {Trim, "Trim", "\u00e9\u00e9a\u00e9", "\u00e9", "a"},
      {Trim, "Trim", "\u00e9a\u00e8", "\u00e8\u00e9", "a"},
      {TrimLeft, "TrimLeft", "--a--", "-", "a--"},
      {TrimLeft, "TrimLeft", "---", "-", ""},
      {TrimRight, "TrimRight", "--a--", "-", "--a"},
      {TrimRight, "TrimRight", "a\n\r\n", "\r\n", "a"},
      {TrimRight, "TrimRight", "a\u00e9\u00e9", "\u00e9", "a"},
      // A cutset rune must not match part of another rune.
      {TrimRight, "TrimRight", "a\u00e9", "\u00c3", "a\u00e9"},
      {TrimPrefix, "TrimPrefix", "prefix-rest", "prefix-", "rest"},
      {TrimPrefix, "TrimPrefix", "prefix-rest", "rest", "prefix-rest"},
      {TrimPrefix, "TrimPrefix", "aaa", "a", "aa"},
      {TrimSuffix, "TrimSuffix", "file.json.tmp", ".tmp", "file.json"},
      {TrimSuffix, "TrimSuffix", "file.json", ".tmp", "file.json"},
      {TrimSuffix, "TrimSuffix", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "(" + c.s + ", " + c.arg + ")");
    EXPECT_EQ(c.fn(c.s, c.arg), c.want);
  }
}

TEST(TrimSpaceTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Only White_Space runes such as U+00A0, U+2003 and U+0085 are removed. Invalid bytes at the
  // ends and a trailing é are kept.
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a b  ", "a b"},
      {"\n42\n", "42"},
      {"\u00a0x\u2003", "x"},
      {"\u0085x\u0085", "x"},
      {"\xffx\xff", "\xffx\xff"},
      {"x\u00e9", "x\u00e9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(CaseTest, AsciiOnly) {
  // Only A–Z and a–z change case; É and é pass through unchanged in both directions.
  EXPECT_EQ(ToLower("Hello, WORLD 1\u00c9"), "hello, world 1\u00c9");
  EXPECT_EQ(ToUpper("Hello, world 1\u00e9"), "HELLO, WORLD 1\u00e9");
  struct Case {
    std::string a, b;
    bool want;
  };
  // The bracket and backtick pairs differ only in the 0x20 bit that separates ASCII upper and
  // lower case, yet they are not letters, so EqualFold must report them unequal.
  const Case cases[] = {
      {"Content-Type", "content-type", true}, {"GZIP", "gzip", true}, {"", "", true},
      {"abc", "abd", false},                  {"abc", "ab", false},   {"[", "{", false},
      {"@", "`", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(EqualFold(c.a, c.b), c.want);
  }
  EXPECT_TRUE(Contains("haystack", "st"));
  // An empty needle is found in any string.
  EXPECT_TRUE(Contains("haystack", ""));
  EXPECT_FALSE(Contains("haystack", "needle"));
}

TEST(QuoteTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  // ASCII controls other than the seven with letter escapes, and DEL, come out as \xNN, as does
  // each byte of an invalid or cut-off sequence. That is why the "x" after a truncated sequence
  // stays plain. U+FFFD prints as itself, while U+FFFE is escaped. Runes above U+FFFF use \U with
  // eight lower-case hex digits.
  const Case cases[] = {
      {"", R"("")"},
      {"abc def", R"("abc def")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00", 1), R"("\x00")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"<&>'`", R"("<&>'`")"},
      // Invalid bytes one by one.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xe2\x82" "x", R"("\xe2\x82x")"},
      // Printable runes as they are.
      {"h\u00e9llo \u65e5\u672c \U0001F600 \u00bd", "\"h\u00e9llo \u65e5\u672c \U0001F600 \u00bd\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      // Non-printable runes escaped.
      {"\u0085", R"("\u0085")"},
      {"\u009f", R"("\u009f")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u200b", R"("\u200b")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u3000", R"("\u3000")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},
      {"\u0378", R"("\u0378")"},
      {"\xef\xbf\xbe", R"("\ufffe")"},
      {"\U000E0001", R"("\U000e0001")"},
      {"\U000F0000", R"("\U000f0000")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(IsPrintTest, Table) {
  struct Case {
    char32_t r;
    bool want;
  };
  // U+00A0 is a space other than the ASCII one, so it is not printable, while U+00A1 is.
  // Surrogates, private use, the unassigned U+0378, U+FFFF and anything past U+10FFFF are
  // rejected. Assigned runes in the higher planes, such as U+1F600 and U+20000, count as
  // printable.
  const Case cases[] = {
      {U' ', true},      {U'a', true},      {U'~', true},      {0x00, false},     {0x1f, false},
      {0x7f, false},     {0x80, false},     {0xa0, false},     {0xa1, true},      {0xe9, true},
      {0x0378, false},   {0x05d0, true},    {0x200b, false},   {0x2028, false},   {0x20ac, true},
      {0xd800, false},   {0xe000, false},   {0xfeff, false},   {0xfffd, true},    {0xffff, false},
      {0x1f600, true},   {0x20000, true},   {0xe0100, true},   {0x10ffff, false}, {0x110000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.r));
    EXPECT_EQ(IsPrint(c.r), c.want);
  }
}

TEST(ParseIntTest, Table) {
  struct Case {
    std::string in;
    std::optional<int64_t> want;
  };
  // Out-of-range values fail rather than wrap: both int64 limits parse, and one past either limit
  // gives nullopt. Leading zeros are allowed and "-0" gives 0, but only one sign character is
  // accepted.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+5", 5},
      {"-17", -17},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"-+1", std::nullopt},
      {"--1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1a", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseInt(c.in), c.want);
  }
}

TEST(ParseUintTest, Table) {
  struct Case {
    std::string in;
    std::optional<uint64_t> want;
  };
  // No sign is allowed at all, so even "+1" and "-0" fail. 2^64 is the first value rejected for
  // size.
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"", std::nullopt},
      {"1 ", std::nullopt},
      {"x1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseUint(c.in), c.want);
  }
}

TEST(ParseFloatTest, Table) {
  struct Case {
    std::string in;
    std::optional<double> want;
  };
  // Overflow is refused, but underflow is not: "1e-400" reads as 0, and "4.9e-324" rounds to the
  // smallest subnormal, 5e-324. Hex forms, infinity and NaN spellings, bare signs, a lone dot and
  // an exponent without digits all fail.
  const Case cases[] = {
      {"0", 0.0},
      {"1.5", 1.5},
      {"-2", -2.0},
      {"+3.25", 3.25},
      {".5", 0.5},
      {"5.", 5.0},
      {"-.5", -0.5},
      {"1e3", 1000.0},
      {"1E-3", 0.001},
      {"2.5e+2", 250.0},
      {"007.50", 7.5},
      {"0.1", 0.1},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"4.9e-324", 5e-324},
      // An underflow reads as zero; only an overflow is out of range.
      {"1e-400", 0.0},
      {"1e400", std::nullopt},
      {"-1e400", std::nullopt},
      {"1.8e308", std::nullopt},
      {"inf", std::nullopt},
      {"-Inf", std::nullopt},
      {"+infinity", std::nullopt},
      {"nan", std::nullopt},
      {"NaN", std::nullopt},
      {"0x1p3", std::nullopt},
      {"0X10", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {".", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"1.5 ", std::nullopt},
      {" 1.5", std::nullopt},
      {"1,5", std::nullopt},
      {"++1", std::nullopt},
      {"+-1", std::nullopt},
      {"1_000", std::nullopt},
      {"1.2.3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseFloat(c.in), c.want);
  }
  // EXPECT_EQ counts -0.0 and 0.0 as equal, so signbit checks that the sign survives on "-0" and
  // on a negative underflow. The ASSERT guards the dereference that follows.
  ASSERT_TRUE(ParseFloat("-0").has_value());
  EXPECT_TRUE(std::signbit(*ParseFloat("-0")));
  ASSERT_TRUE(ParseFloat("-1e-400").has_value());
  EXPECT_TRUE(std::signbit(*ParseFloat("-1e-400")));
}

TEST(FormatDecimalTest, Table) {
  struct Case {
    double in;
    const char* want;
  };
  // -0.0 keeps its sign as "-0". Both 1e21 and 1e-7 are written with every zero spelt out instead
  // of an exponent.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {291, "291"},
      {-42, "-42"},
      {0.5, "0.5"},
      {1.0 / 3, "0.3333333333333333"},
      {1e-7, "0.0000001"},  // never an exponent, however small
      {123.456e-10, "0.0000000123456"},
      {1e21, "1000000000000000000000"},
      // Beyond 2^53 the shortest digits are padded with zeros, not printed
      // exactly (1152921500312443151 reads back as ...3136).
      {1152921500312443151.0, "1152921500312443100"},
      {4294967295, "4294967295"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDecimal(c.in), c.want);
  }
}

TEST(SaturatingInt64Test, Table) {
  struct Case {
    double in;
    int64_t want;
  };
  // Conversion truncates toward zero, so 1.9 and -1.9 give 1 and -1. 2^63 is one past INT64_MAX
  // and saturates, while -2^63 equals INT64_MIN and converts exactly.
  const Case cases[] = {
      {0.0, 0},
      {1.9, 1},
      {-1.9, -1},
      {1e18, 1000000000000000000},
      {9223372036854774784.0, 9223372036854774784},  // the largest double below 2^63
      {9223372036854775808.0, INT64_MAX},
      {1e19, INT64_MAX},
      {-9223372036854775808.0, INT64_MIN},
      {-1e19, INT64_MIN},
      {std::numeric_limits<double>::infinity(), INT64_MAX},
      {-std::numeric_limits<double>::infinity(), INT64_MIN},
      {std::nan(""), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SaturatingInt64(c.in), c.want);
  }
}

TEST(RoundHalfAwayTest, Table) {
  struct Case {
    double v;
    int places;
    double want;
  };
  // Results are compared exactly, so each expected literal must be the very double the rounding
  // yields. 0.125 × 100 is exactly 12.5, which rounds away to 13 and gives 0.13. 2.675 × 100 comes
  // out at 267.5 and rounds up to 2.68, while the 1.005 row falls just below the half.
  const Case cases[] = {
      {2.5, 0, 3.0},
      {-2.5, 0, -3.0},
      {0.5, 0, 1.0},
      {-0.5, 0, -1.0},
      {2.4999, 0, 2.0},
      {0.125, 2, 0.13},
      {-0.125, 2, -0.13},
      {2.675, 2, 2.68},
      {1.005, 2, 1.0},  // 1.005 × 100 is 100.49999999999999
      {12.3456, 2, 12.35},
      {1234.5678, 3, 1234.568},
      {0.33333, 4, 0.3333},
      {0.123456789, 4, 0.1235},
      {45.0, 4, 45.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.v) + " @" + std::to_string(c.places));
    // EXPECT_EQ on doubles needs bit-equal results, not ones merely within a tolerance.
    EXPECT_EQ(RoundHalfAway(c.v, c.places), c.want);
  }
}

}  // namespace
}  // namespace qovi::base

// The corners in which every reader of the system's records reads JSON
// alike, as one table that the tests of each reader run it through: the
// record reading of json_read itself, the service client's answers, the
// control socket's messages and the agent record. Tests only.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "internal/base/result.h"

namespace qovi::base::testing {

// One reader under test, decoding a record that has the string member
// `member` (lower-case ASCII, with an "i" in it).
struct RecordReader {
  std::string member;
  // The member's value after decoding text, that record's object (after a
  // byte-order mark where the case has one), or the decoding error.
  std::function<Result<std::string>(std::string_view text)> read;
  // The reader's error for a value of `kind` in the member.
  std::function<std::string(std::string_view kind)> type_error;
};

namespace internal {

inline std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// "{m}" is the member's name, "{M}" the name in upper case, "{İ}" and "{ı}"
// the name with each "i" as U+0130 and U+0131.
inline std::string Spell(std::string text, const std::string& member) {
  std::string upper = member;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  text = ReplaceAll(text, "{m}", member);
  text = ReplaceAll(text, "{M}", upper);
  text = ReplaceAll(text, "{\xC4\xB0}", ReplaceAll(member, "i", "\xC4\xB0"));
  return ReplaceAll(text, "{\xC4\xB1}", ReplaceAll(member, "i", "\xC4\xB1"));
}

}  // namespace internal

inline void ExpectReadsRecordCornersAlike(const RecordReader& reader) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string name;
    std::string text;
    std::string want;              // the member's value, when the read succeeds
    std::string error;             // else the whole error
    std::string_view type_error;   // or the reader's type error for this kind
  };
  const std::string kBigInteger = "1" + std::string(400, '0');
  const Case cases[] = {
      // A UTF-16 surrogate escape that is not half of a pair reads as U+FFFD.
      {"lone high surrogate", R"({"{m}":"Acme \ud83d Ltd"})", "Acme " + std::string(kReplacement) + " Ltd"},
      {"lone low surrogate", R"({"{m}":"\ude00x"})", std::string(kReplacement) + "x"},
      {"high surrogate before another escape", R"({"{m}":"\ud83d\u0041"})", std::string(kReplacement) + "A"},
      {"two high surrogates and a low one", R"({"{m}":"\ud83d\ud83d\ude00"})",
       std::string(kReplacement) + "\xF0\x9F\x98\x80"},
      {"a pair", R"({"{m}":"\uD83D\uDE00"})", "\xF0\x9F\x98\x80"},
      {"an escaped backslash before u", R"({"{m}":"\\ud83d"})", R"(\ud83d)"},
      {"lone surrogate in an ignored key", R"({"x\udfff":"no","{m}":"v"})", "v"},
      // A number beyond a double's range matters only to a member that reads it.
      {"big number in an ignored member", R"({"other":1e400,"{m}":"v"})", "v"},
      {"big numbers deep in an ignored member", R"({"other":[-1e999,{"n":1E+309}],"{m}":"v","after":2})", "v"},
      {"big integer in an ignored member", R"({"other":)" + kBigInteger + R"(,"{m}":"v"})", "v"},
      {"underflow in an ignored member", R"({"other":1e-400,"{m}":"v"})", "v"},
      {"big number in the member", R"({"{m}":1e400})", "", "", "number"},
      // Not white space: the first character of no value.
      {"byte-order mark", "\xEF\xBB\xBF" R"({"{m}":"v"})", "",
       "invalid character '\xC3\xAF' looking for beginning of value"},
      // Of several keys naming the member, the last one read wins.
      {"upper case last", R"({"{m}":"a","{M}":"b"})", "b"},
      {"upper case first", R"({"{M}":"a","{m}":"b"})", "b"},
      {"a key repeated around another spelling", R"({"{m}":"a","{M}":"b","{m}":"c"})", "c"},
      {"another key repeated around it", R"({"{M}":"a","{m}":"b","{M}":"c"})", "c"},
      {"null last", R"({"{m}":"a","{M}":null})", "a"},
      // Simple case folding: the Turkish i letters name no ASCII member.
      {"dotted capital I", "{\"{\xC4\xB0}\":\"v\"}", ""},
      {"dotless small i", "{\"{\xC4\xB1}\":\"v\"}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = reader.read(internal::Spell(c.text, reader.member));
    std::string want_error = c.error;
    if (!c.type_error.empty()) want_error = reader.type_error(c.type_error);
    if (want_error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error().message(), want_error);
    }
  }
}

}  // namespace qovi::base::testing

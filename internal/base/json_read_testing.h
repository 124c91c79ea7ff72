// The corners in which every reader of the system's records reads JSON
// alike, as one table that the tests of each reader run it through: the
// record reading of json_read itself, the service client's answers, the
// control socket's messages, the agent record, a tail position and the
// spool's cursor. Tests only.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/result.h"

namespace qovi::base::testing {

// Where one reader's record keeps a reading of its own on a corner, kept on
// purpose (its file or peer has always been read so); the table expects
// that reading from it.
struct RecordDifferences {
  // The text is parsed as any value: of equal keys, the later value takes
  // the first one's place.
  bool equal_keys_merge = false;
  // A number beyond a double's range anywhere fails the parse.
  bool big_numbers_fail = false;
  // A surrogate escape that is not half of a pair fails the parse.
  bool lone_surrogates_fail = false;
  // A leading byte-order mark is passed over.
  bool byte_order_mark_skipped = false;
  // A member of the wrong type is passed over.
  bool wrong_types_skipped = false;
  // Member names fold ASCII letters only.
  bool ascii_fold_only = false;
  // Nesting deeper than this many levels fails with "exceeded max depth";
  // 0: no bound.
  int max_depth = 0;
};

// One reader under test, decoding a record that has the string member
// `member` (lower-case ASCII).
struct RecordReader {
  std::string member;
  // The member's value after decoding text, that record's object (after a
  // byte-order mark where the case has one), or the decoding error.
  std::function<Result<std::string>(std::string_view text)> read;
  // The reader's error for a value of `kind` in the member.
  std::function<std::string(std::string_view kind)> type_error;
  // The reader's error for a value of `kind` in place of the record.
  std::function<std::string(std::string_view kind)> value_error;
  RecordDifferences differs;
  // False for a reader whose failures carry no text of their own: only
  // that the read fails is checked.
  bool error_texts = true;
};

namespace internal {

inline std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// "{m}" is the member's name, "{M}" the name in upper case, "{İ}" and "{ı}"
// the name with each "i" as U+0130 and U+0131, "{ſ}" with each "s" as
// U+017F and "{K}" with each "k" as U+212A.
inline std::string Spell(std::string text, const std::string& member) {
  std::string upper = member;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  text = ReplaceAll(text, "{m}", member);
  text = ReplaceAll(text, "{M}", upper);
  text = ReplaceAll(text, "{\xC4\xB0}", ReplaceAll(member, "i", "\xC4\xB0"));
  text = ReplaceAll(text, "{\xC5\xBF}", ReplaceAll(member, "s", "\xC5\xBF"));
  text = ReplaceAll(text, "{\xE2\x84\xAA}", ReplaceAll(member, "k", "\xE2\x84\xAA"));
  return ReplaceAll(text, "{\xC4\xB1}", ReplaceAll(member, "i", "\xC4\xB1"));
}

// How a read comes out.
struct Outcome {
  std::string want{};             // the member's value, when the read succeeds
  std::string error{};            // else the whole error
  std::string_view type_error{};  // or the reader's type error for this kind
  std::string_view value_error{}; // or the reader's value error for this kind
  std::string error_prefix{};     // or an error that starts so
  bool fails = false;             // or a failure whatever its text

  bool Failure() const {
    return fails || !error.empty() || !type_error.empty() || !value_error.empty() || !error_prefix.empty();
  }
};

inline Outcome Value(std::string want) { return {.want = std::move(want)}; }
inline Outcome Fails() { return {.fails = true}; }

}  // namespace internal

inline void ExpectReadsRecordCornersAlike(const RecordReader& reader) {
  using internal::Fails;
  using internal::Outcome;
  using internal::Value;
  const RecordDifferences& d = reader.differs;
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  const std::string r(kReplacement);
  struct Case {
    std::string name;
    std::string text;
    Outcome outcome;
  };
  const std::string kBigInteger = "1" + std::string(400, '0');
  // A lone surrogate, and a number beyond a double's range, as the reader's
  // parse takes them.
  auto surrogate = [&](Outcome o) { return d.lone_surrogates_fail ? Fails() : o; };
  auto big = [&](Outcome o) { return d.big_numbers_fail ? Fails() : o; };
  auto wrong_type = [&](std::string_view kind) {
    return d.wrong_types_skipped ? Value("") : Outcome{.type_error = kind};
  };
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  std::vector<Case> cases = {
      // A UTF-16 surrogate escape that is not half of a pair reads as U+FFFD.
      {"lone high surrogate", R"({"{m}":"Acme \ud83d Ltd"})", surrogate(Value("Acme " + r + " Ltd"))},
      {"lone low surrogate", R"({"{m}":"\ude00x"})", surrogate(Value(r + "x"))},
      {"high surrogate before another escape", R"({"{m}":"\ud83d\u0041"})", surrogate(Value(r + "A"))},
      {"two high surrogates and a low one", R"({"{m}":"\ud83d\ud83d\ude00"})",
       surrogate(Value(r + "\xF0\x9F\x98\x80"))},
      {"a pair", R"({"{m}":"\uD83D\uDE00"})", Value("\xF0\x9F\x98\x80")},
      {"an escaped backslash before u", R"({"{m}":"\\ud83d"})", Value(R"(\ud83d)")},
      {"lone surrogate in an ignored key", R"({"x\udfff":"no","{m}":"v"})", surrogate(Value("v"))},
      // A number beyond a double's range matters only to a member that reads it.
      {"big number in an ignored member", R"({"other":1e400,"{m}":"v"})", big(Value("v"))},
      {"big numbers deep in an ignored member", R"({"other":[-1e999,{"n":1E+309}],"{m}":"v","after":2})",
       big(Value("v"))},
      {"big integer in an ignored member", R"({"other":)" + kBigInteger + R"(,"{m}":"v"})", big(Value("v"))},
      {"underflow in an ignored member", R"({"other":1e-400,"{m}":"v"})", Value("v")},
      {"big number in the member", R"({"{m}":1e400})", big(wrong_type("number"))},
      // Not white space: the first character of no value.
      {"byte-order mark", "\xEF\xBB\xBF" R"({"{m}":"v"})",
       d.byte_order_mark_skipped ? Value("v")
                                 : Outcome{.error = "invalid character '\xC3\xAF' looking for beginning of value"}},
      // Member names match without regard to case; of several keys naming
      // the member, the last one read wins.
      {"upper case", R"({"{M}":"v"})", Value("v")},
      {"upper case last", R"({"{m}":"a","{M}":"b"})", Value("b")},
      {"upper case first", R"({"{M}":"a","{m}":"b"})", Value("b")},
      {"a key repeated around another spelling", R"({"{m}":"a","{M}":"b","{m}":"c"})",
       Value(d.equal_keys_merge ? "b" : "c")},
      {"another key repeated around it", R"({"{M}":"a","{m}":"b","{M}":"c"})",
       Value(d.equal_keys_merge ? "b" : "c")},
      // Null changes nothing.
      {"null", R"({"{m}":null})", Value("")},
      {"null last", R"({"{m}":"a","{M}":null})", Value("a")},
      // Unknown members are passed over, whatever they hold.
      {"unknown members of any shape", R"({"other":{"a":[1,{"{m}":"no"}],"b":null},"list":[[]],"{m}":"v"})",
       Value("v")},
      // A member of the wrong type fails the whole decode.
      {"bool in the member", R"({"{m}":true,"other":1})", wrong_type("bool")},
      {"number in the member", R"({"{m}":5})", wrong_type("number")},
      {"array in the member", R"({"{m}":["v"]})", wrong_type("array")},
      {"object in the member", R"({"{m}":{"v":1}})", wrong_type("object")},
      {"an array for the record", "[]", Outcome{.value_error = "array"}},
      {"a text for the record", R"("v")", Outcome{.value_error = "string"}},
      // Invalid UTF-8 in a text reads as U+FFFD.
      {"invalid UTF-8", "{\"{m}\":\"a\xFF" "b\"}", Value("a" + r + "b")},
      // Syntax errors fail, wherever they are.
      {"trailing data", R"({"{m}":"v"} x)", Outcome{.error_prefix = "parse error"}},
      {"unfinished", R"({"{m}":"v")", Outcome{.error = "unexpected end of JSON input"}},
      // Nesting is read without recursion, up to the reader's bound.
      {"deep nesting in an ignored member", R"({"other":)" + nested(500) + R"(,"{m}":"v"})", Value("v")},
      {"deeper nesting in an ignored member", R"({"other":)" + nested(1000) + R"(,"{m}":"v"})",
       d.max_depth > 0 && d.max_depth <= 1000 ? Outcome{.error = "exceeded max depth"} : Value("v")},
  };
  // Simple case folding, for the letters the member has: the Turkish i
  // letters name no ASCII member; U+017F and U+212A fold onto "s" and "k".
  if (reader.member.find('i') != std::string::npos) {
    cases.push_back({"dotted capital I", "{\"{\xC4\xB0}\":\"v\"}", Value("")});
    cases.push_back({"dotless small i", "{\"{\xC4\xB1}\":\"v\"}", Value("")});
  }
  if (reader.member.find('s') != std::string::npos) {
    cases.push_back({"long s", "{\"{\xC5\xBF}\":\"v\"}", Value(d.ascii_fold_only ? "" : "v")});
  }
  if (reader.member.find('k') != std::string::npos) {
    cases.push_back({"Kelvin sign", "{\"{\xE2\x84\xAA}\":\"v\"}", Value(d.ascii_fold_only ? "" : "v")});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = reader.read(internal::Spell(c.text, reader.member));
    const Outcome& o = c.outcome;
    if (!o.Failure()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, o.want);
      continue;
    }
    ASSERT_FALSE(got.ok()) << *got;
    if (!reader.error_texts || o.fails) continue;
    const std::string& message = got.error().message();
    if (!o.error_prefix.empty()) {
      EXPECT_EQ(message.rfind(o.error_prefix, 0), 0u) << message;
    } else if (!o.type_error.empty()) {
      EXPECT_EQ(message, reader.type_error(o.type_error));
    } else if (!o.value_error.empty()) {
      EXPECT_EQ(message, reader.value_error(o.value_error));
    } else {
      EXPECT_EQ(message, o.error);
    }
  }
}

}  // namespace qovi::base::testing

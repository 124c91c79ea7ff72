// Built-in regular expressions, in one form. A built-in pattern is ASCII and
// compiled for Latin-1: every byte is one character, so a tool's output or a
// log line holding bytes that are not valid UTF-8 still matches (under UTF-8
// ".", "\S" and "[^...]" match no such byte, and a field would be lost),
// and on valid UTF-8 the spans are the same as under UTF-8. Patterns that
// users write are not built in and stay UTF-8.
//
// Each package compiles its patterns once, on first use or at start, and
// lists them by name for its test that every one compiles. Compiled
// patterns are read-only: safe to share between threads.
//
// Header-only: a package that includes it links qovi::re2.
#pragma once

#include <re2/re2.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qovi::base {

// The options of every built-in pattern. A pattern that does not compile is
// reported by the test that lists it, not logged.
inline RE2::Options BuiltinPatternOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

// A built-in pattern compiled with BuiltinPatternOptions and never freed, so
// that a thread still matching at exit does not meet a destroyed pattern.
inline const RE2* CompileBuiltinPattern(std::string_view pattern) {
  return new RE2(re2::StringPiece(pattern.data(), pattern.size()), BuiltinPatternOptions());
}

// A package's built-in patterns by name, for the test that each compiles.
using PatternList = std::vector<std::pair<std::string, const RE2*>>;

}  // namespace qovi::base

// What the log parsers' built-in patterns share: how they are compiled and
// checked, and how a match is read. Each family's patterns are compiled once,
// on first use, and read-only afterwards, so they are safe to share between
// threads.
//
// Built-in patterns are ASCII and compiled for Latin-1: every byte is one
// character, so a line holding bytes that are not valid UTF-8 still matches
// (as if each such byte were U+FFFD), and on valid UTF-8 the spans are the
// same as under UTF-8.
#pragma once

#include <re2/re2.h>

#include <array>
#include <initializer_list>
#include <string_view>

namespace qovi::applogs {

// The options every built-in pattern is compiled with: Latin-1.
RE2::Options builtinOptions();

// Each family's patterns sit beside its parser, in a struct made once, on
// first use, whose constructor ends with this check: a built-in pattern that
// does not compile is a fault of the program, which stops.
void requireCompiled(std::initializer_list<const RE2*> patterns);

// The groups of one match: [0] the whole match, then each group in order;
// a group that took no part is empty. Patterns have at most 11 groups.
using Groups = std::array<std::string_view, 12>;

// Whether re matches anywhere in text (anchors in the pattern decide the
// rest), filling *groups.
bool Find(const RE2& re, std::string_view text, Groups* groups);

// Starting at *pos: the next match of re in text, with *pos moved past it
// (past one more byte after an empty match).
bool FindNext(const RE2& re, std::string_view text, size_t* pos, Groups* groups);

}  // namespace qovi::applogs

// Text and number helpers with the exact rules the system's formats rely on.
// Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

namespace qovi::base {

// Splits around runs of white space (space, \t, \n, \v, \f, \r, U+0085,
// U+00A0 and the other runes of Unicode's White_Space property);
// no empty fields at either end.
std::vector<std::string_view> Fields(std::string_view s);
// The first fields of s, as many as out holds, as Fields gives them, without
// a list; returns how many it found.
size_t FirstFields(std::string_view s, std::span<std::string_view> out);

// Splits at every occurrence of sep ("a,,b" gives "a", "", "b"; an empty s
// gives one empty field). n > 0 gives at most n fields, the last holding the
// rest; n == 0 gives none. An empty sep splits after each UTF-8 sequence.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep, int n = -1);

std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// Removes leading and trailing white space (as Fields defines it).
std::string_view TrimSpace(std::string_view s);
// Removes every leading / trailing character that is in cutset.
std::string_view Trim(std::string_view s, std::string_view cutset);
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);
// Removes one prefix / suffix when present.
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);

std::string ToLower(std::string_view s);  // ASCII
std::string ToUpper(std::string_view s);  // ASCII
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
bool Contains(std::string_view s, std::string_view sub);

// A double-quoted string with backslash escapes (\a \b \f \n \r \t
// \v \\ \", \xNN for invalid bytes, \uNNNN / \UNNNNNNNN for non-printable
// runes; printable non-ASCII runes kept as they are).
std::string Quote(std::string_view s);

// Whether a rune prints as itself: letters, marks, numbers, punctuation,
// symbols and the ASCII space (Unicode 14.0 categories); no other space, no
// control or format character.
bool IsPrint(char32_t r);

// Strict decimal integers: an optional sign ("+" or "-"), then digits only;
// no blanks, no junk, no overflow (out of range does not parse).
std::optional<int64_t> ParseInt(std::string_view s);
// Digits only, no sign.
std::optional<uint64_t> ParseUint(std::string_view s);
// A decimal floating-point number: optional sign, digits with an optional
// fraction and exponent (".5", "5.", "1e3"); no blanks or junk. Infinities,
// NaN and values out of range do not parse, so no reader produces them.
std::optional<double> ParseFloat(std::string_view s);

// v in plain decimal with the fewest digits that read back to it, never in
// exponent form: "291", "0.5", "0.0000001", "1152921500312443100" (the
// shortest digits, padded with zeros). NaN and infinities are written "NaN",
// "+Inf" and "-Inf".
void AppendDecimal(std::string* out, double v);
std::string FormatDecimal(double v);

// Double to int64, truncating toward zero and saturating at the int64 range;
// NaN gives 0. (A plain cast of an out-of-range double is undefined.)
int64_t SaturatingInt64(double v);

// Rounds to the nearest integer with halves away from zero, or to the given
// number of decimal places: round(v × 10^places) / 10^places.
double RoundHalfAway(double v, int places = 0);

}  // namespace qovi::base

#include "internal/base/strings.h"

#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>

#include "internal/base/utf8.h"

namespace qovi::base {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

bool IsAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// White space beyond ASCII: U+0085, U+00A0 and the other runes of Unicode's
// White_Space property.
bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Length of the white space rune at the start of s, 0 when s starts with
// something else.
size_t UnicodeSpaceAt(std::string_view s, size_t i) {
  char32_t r;
  const size_t len = DecodeUtf8(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i, &r);
  return len != 0 && IsUnicodeSpace(r) ? len : 0;
}

// Most text is ASCII: that test stays in the caller's loop.
inline size_t SpaceAt(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return IsAsciiSpace(b) ? 1 : 0;
  return UnicodeSpaceAt(s, i);
}

// Length of the white space rune that ends s[0, end), 0 when there is none.
size_t SpaceBefore(std::string_view s, size_t end) {
  const unsigned char last = static_cast<unsigned char>(s[end - 1]);
  if (last < 0x80) return IsAsciiSpace(last) ? 1 : 0;
  char32_t r;
  const size_t len = DecodeLastUtf8(s.substr(0, end), &r);
  return len != 0 && IsUnicodeSpace(r) ? len : 0;
}

// Decodes the rune at s[i]: a byte that starts no valid sequence is U+FFFD
// of length 1.
char32_t RuneAt(std::string_view s, size_t i, size_t* len) {
  char32_t r;
  *len = DecodeUtf8(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i, &r);
  if (*len == 0) {
    *len = 1;
    return 0xFFFD;
  }
  return r;
}

bool InCutset(std::string_view cutset, char32_t r) {
  for (size_t i = 0; i < cutset.size();) {
    size_t len;
    if (RuneAt(cutset, i, &len) == r) return true;
    i += len;
  }
  return false;
}

bool AsciiOnly(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

namespace {

// Calls take(field) for each field of s in order while it returns true.
template <class Take>
void EachField(std::string_view s, Take take) {
  size_t i = 0;
  while (i < s.size()) {
    size_t sp;
    while (i < s.size() && (sp = SpaceAt(s, i)) != 0) i += sp;
    if (i == s.size()) break;
    const size_t start = i;
    while (i < s.size() && SpaceAt(s, i) == 0) ++i;
    if (!take(s.substr(start, i - start))) return;
  }
}

}  // namespace

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  EachField(s, [&out](std::string_view f) {
    out.push_back(f);
    return true;
  });
  return out;
}

size_t FirstFields(std::string_view s, std::span<std::string_view> out) {
  size_t n = 0;
  if (out.empty()) return 0;
  EachField(s, [&](std::string_view f) {
    out[n++] = f;
    return n < out.size();
  });
  return n;
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string_view> out;
  if (n == 0) return out;
  if (sep.empty()) {
    // An empty separator splits into single UTF-8 sequences (a byte that
    // starts no valid sequence alone).
    size_t i = 0;
    while (i < s.size()) {
      if (n > 0 && out.size() == static_cast<size_t>(n) - 1) {
        out.push_back(s.substr(i));
        return out;
      }
      size_t len;
      RuneAt(s, i, &len);
      out.push_back(s.substr(i, len));
      i += len;
    }
    return out;
  }
  size_t start = 0;
  while (n < 0 || out.size() + 1 < static_cast<size_t>(n)) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  out.push_back(s.substr(start));
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  if (parts.empty()) return out;
  size_t size = sep.size() * (parts.size() - 1);
  for (const std::string& p : parts) size += p.size();
  out.reserve(size);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  size_t sp;
  while (start < s.size() && (sp = SpaceAt(s, start)) != 0) start += sp;
  size_t end = s.size();
  while (end > start && (sp = SpaceBefore(s, end)) != 0) end -= sp;
  return s.substr(start, end - start);
}

std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  if (cutset.empty()) return s;
  if (AsciiOnly(cutset)) {
    const size_t start = s.find_first_not_of(cutset);
    return start == std::string_view::npos ? std::string_view() : s.substr(start);
  }
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    if (!InCutset(cutset, RuneAt(s, i, &len))) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  if (cutset.empty()) return s;
  if (AsciiOnly(cutset)) {
    const size_t last = s.find_last_not_of(cutset);
    return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
  }
  size_t end = s.size();
  while (end > 0) {
    char32_t r;
    size_t len = DecodeLastUtf8(s.substr(0, end), &r);
    if (len == 0) {
      len = 1;
      r = 0xFFFD;
    }
    if (!InCutset(cutset, r)) break;
    end -= len;
  }
  return s.substr(0, end);
}

std::string_view Trim(std::string_view s, std::string_view cutset) { return TrimRight(TrimLeft(s, cutset), cutset); }

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix) ? s.substr(0, s.size() - suffix.size()) : s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + ('a' - 'A'));
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + ('a' - 'A'));
    if (x != y) return false;
  }
  return true;
}

bool Contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    const size_t len = DecodeUtf8(p + i, s.size() - i, &r);
    if (len == 0) {
      out.append("\\x");
      out.push_back(kLowerHex[p[i] >> 4]);
      out.push_back(kLowerHex[p[i] & 0xF]);
      ++i;
      continue;
    }
    i += len;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrint(r)) {
      out.append(reinterpret_cast<const char*>(p + i - len), len);
      continue;
    }
    switch (r) {
      case '\a':
        out.append("\\a");
        continue;
      case '\b':
        out.append("\\b");
        continue;
      case '\f':
        out.append("\\f");
        continue;
      case '\n':
        out.append("\\n");
        continue;
      case '\r':
        out.append("\\r");
        continue;
      case '\t':
        out.append("\\t");
        continue;
      case '\v':
        out.append("\\v");
        continue;
      default:
        break;
    }
    if (r < ' ' || r == 0x7F) {
      out.append("\\x");
      out.push_back(kLowerHex[r >> 4]);
      out.push_back(kLowerHex[r & 0xF]);
    } else if (r < 0x10000) {
      out.append("\\u");
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kLowerHex[(r >> shift) & 0xF]);
    } else {
      out.append("\\U");
      for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kLowerHex[(r >> shift) & 0xF]);
    }
  }
  out.push_back('"');
  return out;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  // from_chars takes "-" but not "+"; one sign, followed by a digit.
  size_t first = 0;
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
  } else if (!s.empty() && s[0] == '-') {
    first = 1;
  }
  if (s.size() <= first || s[first] < '0' || s[first] > '9') return std::nullopt;
  int64_t v;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> ParseUint(std::string_view s) {
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  uint64_t v;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> ParseFloat(std::string_view s) {
  size_t first = 0;
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
  } else if (!s.empty() && s[0] == '-') {
    first = 1;
  }
  // A digit or a point must come first: that keeps out "inf", "nan", a second
  // sign and hexadecimal forms.
  if (s.size() <= first) return std::nullopt;
  const char c = s[first];
  if (!((c >= '0' && c <= '9') || c == '.')) return std::nullopt;
  if (c == '0' && s.size() > first + 1 && (s[first + 1] == 'x' || s[first + 1] == 'X')) return std::nullopt;
  double v;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ptr != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves v alone then. An underflow reads as zero (or the
    // nearest subnormal) and only an overflow is refused; strtod tells the
    // two apart, in the C locale so that the decimal point is ".".
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    const std::string copy(s);
    errno = 0;
    v = strtod_l(copy.c_str(), nullptr, c_locale);
    if (std::isinf(v) || std::fabs(v) >= 1) return std::nullopt;
    return v;
  }
  if (ec != std::errc() || !std::isfinite(v)) return std::nullopt;
  return v;
}

void AppendDecimal(std::string* out, double v) {
  if (!std::isfinite(v)) {
    out->append(std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"));
    return;
  }
  // The shortest digits that read back to v, from the scientific form, laid
  // out by hand: the fixed form of to_chars prints large integral values
  // with all their exact digits ("123456789012345677877" for 1.2345678901234568e20)
  // where the shortest digits padded with zeros are wanted.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  size_t i = 0;
  if (sci[0] == '-') {
    out->push_back('-');
    i = 1;
  }
  const size_t e = sci.find('e');
  char digits[24];
  size_t nd = 0;
  for (size_t k = i; k < e; ++k) {
    if (sci[k] != '.') digits[nd++] = sci[k];
  }
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  // Digits before the decimal point.
  const int point = exp + 1;
  if (point <= 0) {
    out->append("0.");
    out->append(static_cast<size_t>(-point), '0');
    out->append(digits, nd);
  } else if (static_cast<size_t>(point) >= nd) {
    out->append(digits, nd);
    out->append(static_cast<size_t>(point) - nd, '0');
  } else {
    out->append(digits, static_cast<size_t>(point));
    out->push_back('.');
    out->append(digits + point, nd - static_cast<size_t>(point));
  }
}

std::string FormatDecimal(double v) {
  std::string out;
  AppendDecimal(&out, v);
  return out;
}

int64_t SaturatingInt64(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is exactly representable; every double below it truncates into range.
  if (v >= 9223372036854775808.0) return INT64_MAX;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(v);
}

double RoundHalfAway(double v, int places) {
  if (places == 0) return std::round(v);
  // Powers of ten from a table, exact up to 1e22 (each is a double without
  // rounding); std::pow only past them.
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const double p = places > 0 && places <= 22 ? kPow10[places] : std::pow(10.0, places);
  return std::round(v * p) / p;
}

}  // namespace qovi::base

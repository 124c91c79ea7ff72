// UTF-8 decoding by RFC 3629 (no overlong forms, no surrogates, nothing
// above U+10FFFF), shared by the JSON writer and the
// text helpers. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qovi::base {

// Decodes the sequence at p (n > 0 bytes available) into *r and returns its
// length, or returns 0 when the byte at p starts no valid sequence (each such
// byte counts as one invalid rune).
inline size_t DecodeUtf8(const unsigned char* p, size_t n, char32_t* r) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) {
    *r = b0;
    return 1;
  }
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return 0;
    *r = (char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return 0;
    *r = (char32_t(b0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return 0;
    *r = (char32_t(b0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
         (p[3] & 0x3F);
    return 4;
  }
  return 0;
}

// Decodes the last rune of s (not empty): its length, 0 when the last byte
// ends no valid sequence (then that byte alone counts as one invalid rune).
inline size_t DecodeLastUtf8(std::string_view s, char32_t* r) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  if (p[n - 1] < 0x80) {
    *r = p[n - 1];
    return 1;
  }
  // Back up over at most three continuation bytes to a lead byte.
  size_t start = n - 1;
  const size_t lim = n >= 4 ? n - 4 : 0;
  while (start > lim && (p[start] & 0xC0) == 0x80) --start;
  const size_t len = DecodeUtf8(p + start, n - start, r);
  return start + len == n ? len : 0;
}

// Index of the first byte of s that starts no valid sequence; s.size() when
// s is valid UTF-8.
size_t FirstInvalidUtf8(std::string_view s);

// Appends the UTF-8 encoding of r (a valid code point).
void AppendUtf8(std::string* out, char32_t r);

}  // namespace qovi::base

/*
 * Finds the first byte that begins no valid UTF-8 sequence, and encodes code points as UTF-8,
 * building on DecodeUtf8 from the header.
 */
#include "internal/base/utf8.h"

#include <cstdint>
#include <cstring>

namespace qovi::base {

size_t FirstInvalidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Most text is ASCII: step over it eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      // Each byte of an ASCII word has its top bit clear, so any set bit in the mask stops the
      // fast path at that word; memcpy reads the word without needing alignment.
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i == n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    char32_t r;
    const size_t len = DecodeUtf8(p + i, n - i, &r);
    // i is the offset of the lead byte that failed to decode, not the offset of the bad
    // continuation byte.
    if (len == 0) return i;
    i += len;
  }
  return n;
}

// Nothing here checks r. The limits 0x80, 0x800 and 0x10000 select one to four bytes; for example,
// U+00E9 becomes 0xC3 0xA9.
void AppendUtf8(std::string* out, char32_t r) {
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace qovi::base

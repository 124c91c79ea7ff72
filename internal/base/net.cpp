/*
 * Reads IPv4 and IPv6 text into byte vectors, prints addresses back in a shortened form,
 * classifies loopback and link-local addresses, and splits host:port text. ParseIP picks the
 * family by whether the text holds a colon, and ParseIPv6 hands a dotted tail to ParseIPv4 to fill
 * the last four bytes. To4 unwraps IPv4-mapped addresses, so IsLoopback, IsLinkLocalUnicast and
 * IPText treat ::ffff:a.b.c.d like the plain IPv4 address. CanonicalIP returns dotted text that is
 * already in printed form unchanged, and otherwise parses and prints. All functions work only on
 * their arguments; there is no shared state.
 */
#include "internal/base/net.h"

namespace qovi::base {
namespace {

// Indexed by nibble value, so IPText always prints hex in lower case.
constexpr char kHex[] = "0123456789abcdef";

// -1 marks a non-hex character, so one call both tests and converts.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four dotted decimal parts into out[0..3]; false for anything else.
bool ParseIPv4(std::string_view s, uint8_t* out) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return false;
      s.remove_prefix(1);
    }
    size_t n = 0;
    int value = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
      // A fourth digit is refused before it is added, so "2555" fails and value stays small.
      if (n == 3) return false;
      value = value * 10 + (s[n] - '0');
      ++n;
    }
    // A leading zero could be read as octal by other tools: refused.
    if (n == 0 || value > 255 || (n > 1 && s[0] == '0')) return false;
    out[part] = static_cast<uint8_t>(value);
    s.remove_prefix(n);
  }
  // Any trailing text fails, such as "1.2.3.4." or a trailing blank. When called for an IPv6 tail,
  // s is the rest of the text, so the tail must end the address.
  return s.empty();
}

bool ParseIPv6(std::string_view s, uint8_t* out) {
  // Bytes written after this index are shifted right at the end to make room for the zeros that
  // "::" stands for.
  int ellipsis = -1;  // byte index where "::" stands
  if (s.starts_with("::")) {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) {
      for (int i = 0; i < 16; ++i) out[i] = 0;
      return true;
    }
  }
  int i = 0;
  // Each group is one to four hex digits, stored as two bytes with the high byte first.
  while (i < 16) {
    size_t n = 0;
    int value = 0;
    while (n < s.size() && HexValue(s[n]) >= 0) {
      if (n == 4) return false;
      value = value * 16 + HexValue(s[n]);
      ++n;
    }
    // An empty group fails, as in ":1", where the first character is a single colon.
    if (n == 0) return false;
    // An IPv4 tail fills the last four bytes.
    if (n < s.size() && s[n] == '.') {
      if (ellipsis < 0 && i != 12) return false;
      if (i + 4 > 16) return false;
      if (!ParseIPv4(s, out + i)) return false;
      s = {};
      i += 4;
      break;
    }
    out[i] = static_cast<uint8_t>(value >> 8);
    out[i + 1] = static_cast<uint8_t>(value);
    i += 2;
    s.remove_prefix(n);
    if (s.empty()) break;
    // A group must be followed by ':' and something after it, so "1:" fails.
    if (s.front() != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s.front() == ':') {
      // Only one "::" is allowed: "1::2::3" fails.
      if (ellipsis >= 0) return false;
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // Text left over after 16 bytes, as in "1:2:3:4:5:6:7:8:9", fails.
  if (!s.empty()) return false;
  if (i < 16) {
    if (ellipsis < 0) return false;
    const int n = 16 - i;
    // For "2001:db8::1": ellipsis is 4 and i is 6, so n is 10. out[4..5] moves to out[14..15] and
    // out[4..13] is zeroed. The copy runs from the end so no byte is overwritten before it has
    // moved.
    for (int j = i - 1; j >= ellipsis; --j) out[j + n] = out[j];
    for (int j = ellipsis + n - 1; j >= ellipsis; --j) out[j] = 0;
  } else if (ellipsis >= 0) {
    // "::" must stand for at least one group.
    return false;
  }
  return true;
}

}  // namespace

std::optional<IPAddress> ParseIP(std::string_view text) {
  IPAddress ip;
  // The bytes are sized before parsing because the parsers write through a raw pointer into them.
  if (text.find(':') == std::string_view::npos) {
    ip.bytes.resize(4);
    if (!ParseIPv4(text, ip.bytes.data())) return std::nullopt;
    return ip;
  }
  ip.bytes.resize(16);
  if (!ParseIPv6(text, ip.bytes.data())) return std::nullopt;
  return ip;
}

bool IsIP(std::string_view text) { return ParseIP(text).has_value(); }

std::vector<uint8_t> To4(const IPAddress& ip) {
  if (ip.bytes.size() == 4) return ip.bytes;
  if (ip.bytes.size() != 16) return {};
  for (size_t i = 0; i < 10; ++i) {
    if (ip.bytes[i] != 0) return {};
  }
  if (ip.bytes[10] != 0xff || ip.bytes[11] != 0xff) return {};
  return {ip.bytes.begin() + 12, ip.bytes.end()};
}

bool IsLoopback(const IPAddress& ip) {
  if (std::vector<uint8_t> v4 = To4(ip); !v4.empty()) return v4[0] == 127;
  if (ip.bytes.size() != 16) return false;
  for (size_t i = 0; i < 15; ++i) {
    if (ip.bytes[i] != 0) return false;
  }
  return ip.bytes[15] == 1;
}

bool IsLinkLocalUnicast(const IPAddress& ip) {
  if (std::vector<uint8_t> v4 = To4(ip); !v4.empty()) return v4[0] == 169 && v4[1] == 254;
  // The top two bits of the second byte must be 10, so fe80 through febf match and fec0 does not.
  return ip.bytes.size() == 16 && ip.bytes[0] == 0xfe && (ip.bytes[1] & 0xc0) == 0x80;
}

std::string IPText(const IPAddress& ip) {
  if (std::vector<uint8_t> v4 = To4(ip); !v4.empty()) {
    return std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." + std::to_string(v4[2]) + "." +
           std::to_string(v4[3]);
  }
  if (ip.bytes.size() != 16) return "?";
  uint16_t words[8];
  // The 16 bytes become eight 16-bit words, high byte first.
  for (size_t i = 0; i < 8; ++i) words[i] = static_cast<uint16_t>(ip.bytes[2 * i] << 8 | ip.bytes[2 * i + 1]);
  // The longest run of two or more zero words (the first of equal ones)
  // becomes "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    // Strict '>' keeps the first of equal runs, and a length of at least 2 leaves a single zero
    // word printed as "0". For 1:0:0:2:0:0:3:4, best is 1.
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    // No ':' is added right after "::" or at the start, so "2001:db8" plus "::" plus "42" joins
    // with no doubled colon.
    if (!out.empty() && out.back() != ':') out.push_back(':');
    const uint16_t w = words[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int nibble = (w >> shift) & 0xF;
      // Leading zero nibbles are skipped, but the last nibble is always printed, so a zero word
      // prints "0".
      if (nibble == 0 && !started && shift > 0) continue;
      started = true;
      out.push_back(kHex[nibble]);
    }
  }
  return out;
}

namespace {

// Whether text is an IPv4 address already in its printed form: four
// decimal parts of at most 255 without leading zeros. Most addresses in
// logs are, and need no parsing and printing again.
bool IsPrintedIPv4(std::string_view text) {
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    const size_t start = i;
    int value = 0;
    while (i < text.size() && i - start < 3 && text[i] >= '0' && text[i] <= '9') value = value * 10 + (text[i++] - '0');
    const size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
  }
  return i == text.size();
}

}  // namespace

std::optional<std::string> CanonicalIP(std::string_view text) {
  // IPText of such text would give the same string, so it is returned without parsing.
  if (IsPrintedIPv4(text)) return std::string(text);
  std::optional<IPAddress> ip = ParseIP(text);
  if (!ip.has_value()) return std::nullopt;
  return IPText(*ip);
}

std::optional<HostPort> SplitHostPort(std::string_view name) {
  // The last colon separates the port. Text with no colon does not split, and since there is a
  // colon, name is not empty below.
  const size_t colon = name.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  HostPort out;
  size_t j = 0, k = 0;
  if (name[0] == '[') {
    const size_t end = name.find(']');
    // "]" must be followed by the last colon: "[::1]", "[::1]x:80" and
    // "[::1]:80:90" do not split.
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    out.host = name.substr(1, end - 1);
    // j and k mark where to look for stray brackets: after the opening '[', and after the closing
    // ']'.
    j = 1;
    k = end + 1;
  } else {
    out.host = name.substr(0, colon);
    // An unbracketed host holding a colon, as in "::1:80", does not split.
    if (out.host.find(':') != std::string_view::npos) return std::nullopt;
  }
  // These reject brackets anywhere else, as in "a[b:80", "ab]:80", "[a]:8]0" and "[a[b]:80".
  if (name.find('[', j) != std::string_view::npos) return std::nullopt;
  if (name.find(']', k) != std::string_view::npos) return std::nullopt;
  // Everything after the last colon, possibly empty and not checked.
  out.port = name.substr(colon + 1);
  return out;
}

}  // namespace qovi::base

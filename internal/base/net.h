// Network addresses as text: IP parsing and printing, and host:port
// splitting, by the rules written at each function (tools' output and log
// lines are read by them). Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qovi::base {

// An IP address: 4 bytes for IPv4, 16 for IPv6 (an IPv4 address may also be
// held in its IPv4-mapped IPv6 form). Any other length is no address.
struct IPAddress {
  std::vector<uint8_t> bytes;

  friend bool operator==(const IPAddress&, const IPAddress&) = default;
};

// Dotted IPv4 ("192.0.2.1": four decimal parts up to 255, no leading zeros)
// as 4 bytes, or IPv6 ("2001:db8::1", "::ffff:192.0.2.1") as 16. Zones
// ("fe80::1%en0"), brackets, blanks and anything else do not parse.
std::optional<IPAddress> ParseIP(std::string_view text);

// Whether text is an IP address as ParseIP reads it.
bool IsIP(std::string_view text);

// The usual text: dotted decimal for IPv4 and for an IPv6 address that maps
// one, else the shortened IPv6 form (lower case, the longest run of two or
// more zero groups as "::"; "::102:304" for IPv4-compatible addresses).
// "?" for a length that is no address.
std::string IPText(const IPAddress& ip);

// The canonical text of an address given as text, or nullopt when it is
// none: "::FFFF:10.0.0.1" gives "10.0.0.1".
std::optional<std::string> CanonicalIP(std::string_view text);

// The four bytes of an IPv4 address, or of an IPv6 address that maps one
// (::ffff:a.b.c.d); empty for any other.
std::vector<uint8_t> To4(const IPAddress& ip);

// 127.0.0.0/8 and ::1.
bool IsLoopback(const IPAddress& ip);
// 169.254.0.0/16 and fe80::/10.
bool IsLinkLocalUnicast(const IPAddress& ip);

// "host:port" or "[host]:port" split in two: the last colon parts a plain host from its port, and a plain host holding a colon
// must be bracketed; no port, a missing "]", text between "]" and ":" and
// stray brackets do not split. The port is not checked.
struct HostPort {
  std::string_view host;
  std::string_view port;
};
std::optional<HostPort> SplitHostPort(std::string_view name);

}  // namespace qovi::base

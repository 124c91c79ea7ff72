#include "internal/hostinfo/hostinfo.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#ifdef __APPLE__
#include <net/if_dl.h>
#else
#include <linux/if_packet.h>
#endif

#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "internal/base/strings.h"

namespace qovi::hostinfo {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

const RE2& PlatformUUIDPattern() {
  static const RE2* const pattern = new RE2(R"re("IOPlatformUUID" = "([^"]+)")re");
  return *pattern;
}

// The four bytes of an IPv4 address, or of an IPv6 address that maps one
// (::ffff:a.b.c.d); empty for any other.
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

// 169.254.0.0/16 and fe80::/10.
bool IsLinkLocalUnicast(const IPAddress& ip) {
  if (std::vector<uint8_t> v4 = To4(ip); !v4.empty()) return v4[0] == 169 && v4[1] == 254;
  return ip.bytes.size() == 16 && ip.bytes[0] == 0xfe && (ip.bytes[1] & 0xc0) == 0x80;
}

std::string HardwareText(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back('-');
    out.push_back(kHexUpper[bytes[i] >> 4]);
    out.push_back(kHexUpper[bytes[i] & 0xF]);
  }
  return out;
}

IPAddress FromSockaddr(const struct sockaddr* sa) {
  IPAddress ip;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(sa);
    const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
    ip.bytes.assign(b, b + 4);
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(sa);
    const auto* b = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
    ip.bytes.assign(b, b + 16);
  }
  return ip;
}

// The link-level address an entry of getifaddrs carries, if it is one.
std::optional<std::vector<uint8_t>> HardwareOf(const struct sockaddr* sa) {
#ifdef __APPLE__
  if (sa->sa_family != AF_LINK) return std::nullopt;
  const auto* dl = reinterpret_cast<const struct sockaddr_dl*>(sa);
  const auto* b = reinterpret_cast<const uint8_t*>(LLADDR(dl));
  return std::vector<uint8_t>(b, b + dl->sdl_alen);
#else
  if (sa->sa_family != AF_PACKET) return std::nullopt;
  const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(sa);
  const size_t n = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
  return std::vector<uint8_t>(ll->sll_addr, ll->sll_addr + n);
#endif
}

}  // namespace

std::optional<std::vector<Interface>> SystemInterfaces() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<Interface> out;
  for (const struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const Interface& i) { return i.name == a->ifa_name; });
    if (it == out.end()) {
      out.push_back(Interface{a->ifa_name, (a->ifa_flags & IFF_UP) != 0, (a->ifa_flags & IFF_LOOPBACK) != 0, {}, {}});
      it = out.end() - 1;
    }
    if (a->ifa_addr == nullptr) continue;
    if (std::optional<std::vector<uint8_t>> hw = HardwareOf(a->ifa_addr)) {
      it->hardware = std::move(*hw);
    } else if (a->ifa_addr->sa_family == AF_INET || a->ifa_addr->sa_family == AF_INET6) {
      it->addresses.push_back(FromSockaddr(a->ifa_addr));
    }
  }
  ::freeifaddrs(list);
  return out;
}

std::string IPText(const IPAddress& ip) {
  if (std::vector<uint8_t> v4 = To4(ip); !v4.empty()) {
    return std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." + std::to_string(v4[2]) + "." +
           std::to_string(v4[3]);
  }
  if (ip.bytes.size() != 16) return "?";
  uint16_t words[8];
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
    if (!out.empty() && out.back() != ':') out.push_back(':');
    const uint16_t w = words[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int nibble = (w >> shift) & 0xF;
      if (nibble == 0 && !started && shift > 0) continue;
      started = true;
      out.push_back(kHex[nibble]);
    }
  }
  return out;
}

Addresses addresses(const InterfaceLister& interfaces) {
  Addresses out;
  std::optional<std::vector<Interface>> list = interfaces ? interfaces() : std::nullopt;
  if (!list.has_value()) return out;
  std::set<std::string> seen_mac;
  for (const Interface& i : *list) {
    if (!i.up || i.loopback) continue;
    if (!i.hardware.empty()) {
      std::string mac = HardwareText(i.hardware);
      if (seen_mac.insert(mac).second) out.mac.push_back(std::move(mac));
    }
    for (const IPAddress& ip : i.addresses) {
      if (ip.bytes.size() != 4 && ip.bytes.size() != 16) continue;
      if (IsLoopback(ip) || IsLinkLocalUnicast(ip)) continue;
      out.ip.push_back(IPText(ip));
    }
  }
  std::sort(out.ip.begin(), out.ip.end());
  std::sort(out.mac.begin(), out.mac.end());
  return out;
}

std::string run(sys::CommandRunner& runner, const std::vector<std::string>& argv) {
  std::optional<std::string> out = runner.Output(argv);
  if (!out.has_value()) return "";
  return std::string(base::TrimSpace(*out));
}

std::string machineID(sys::CommandRunner& runner) {
  const std::string out = run(runner, {"ioreg", "-rd1", "-c", "IOPlatformExpertDevice"});
  std::string uuid;
  if (!RE2::PartialMatch(out, PlatformUUIDPattern(), &uuid)) return "";
  return uuid;
}

std::string domainOf(std::string_view name) {
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos) return "";
  const std::string lower = base::ToLower(name);
  if (lower.ends_with(".local")) return "";
  return lower.substr(dot + 1);
}

std::vector<std::pair<std::string, std::string>> osFields(sys::CommandRunner& runner) {
  std::vector<std::pair<std::string, std::string>> out = {
      {"type", "macos"},
      {"family", "darwin"},
      {"platform", "darwin"},
  };
  out.emplace_back("name", run(runner, {"sw_vers", "-productName"}));
  out.emplace_back("version", run(runner, {"sw_vers", "-productVersion"}));
  out.emplace_back("build", run(runner, {"sw_vers", "-buildVersion"}));
  out.emplace_back("kernel", run(runner, {"uname", "-r"}));
  return out;
}

telemetry::HostFields Fields(const Sources& sources) {
  telemetry::HostFields fields;
  const std::string hostname = sources.host->HostName().value_or("");
  fields["hostname"] = telemetry::Value(hostname);
  // ASCII lower case: macOS host names are ASCII in practice, and a
  // non-ASCII byte is kept as it is rather than guessed at.
  fields["name"] = telemetry::Value(base::ToLower(hostname));
  if (std::string id = machineID(*sources.runner); !id.empty()) fields["id"] = telemetry::Value(id);
  fields["architecture"] = telemetry::Value("x86_64");
  Addresses addrs = addresses(sources.interfaces);
  if (!addrs.ip.empty()) fields["ip"] = telemetry::Value(addrs.ip);
  if (!addrs.mac.empty()) fields["mac"] = telemetry::Value(addrs.mac);
  // The host name is read again for the domain, as a separate fact.
  if (std::optional<std::string> again = sources.host->HostName()) {
    if (std::string domain = domainOf(*again); !domain.empty()) fields["domain"] = telemetry::Value(domain);
  }
  for (auto& [key, value] : osFields(*sources.runner)) {
    if (!value.empty()) fields["os." + key] = telemetry::Value(value);
  }
  return fields;
}

}  // namespace qovi::hostinfo

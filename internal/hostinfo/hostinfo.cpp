/*
 * Gathers the host's identity fields: the host name, the hardware UUID parsed from ioreg output,
 * network addresses from getifaddrs, and sw_vers and uname output. Fields calls each reader
 * through the Sources it is given, so tests can replace the host, the command runner and the
 * interface lister. SystemInterfaces is the default lister, and addresses filters, formats and
 * sorts what any lister returns. The stop token goes to every command run. No reader reports
 * failure: an unread fact comes back empty or absent and is skipped, except the two host name
 * keys.
 */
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

#include "internal/base/pattern.h"
#include "internal/base/strings.h"

namespace qovi::hostinfo {
namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

// A built-in pattern (base/pattern.h).
const RE2& PlatformUUIDPattern() {
  // The static pointer is initialised once, on first use. The capture group takes the quoted value
  // after "IOPlatformUUID" =.
  static const RE2* const pattern = base::CompileBuiltinPattern(R"re("IOPlatformUUID" = "([^"]+)")re");
  return *pattern;
}

// Two upper-case hex digits per byte, joined by hyphens: {0x0a, 0xff, 0x01} gives "0A-FF-01", and
// an empty vector gives empty text.
std::string HardwareText(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back('-');
    out.push_back(kHexUpper[bytes[i] >> 4]);
    out.push_back(kHexUpper[bytes[i] & 0xF]);
  }
  return out;
}

// Copies the 4 or 16 address bytes in network order. Any other family leaves the bytes empty.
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
  // sdl_alen is the link address length, so an entry with no link address yields an empty vector,
  // not nullopt.
  return std::vector<uint8_t>(b, b + dl->sdl_alen);
#else
  if (sa->sa_family != AF_PACKET) return std::nullopt;
  const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(sa);
  // Caps sll_halen at the size of sll_addr, so a larger reported length cannot read past the
  // array.
  const size_t n = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
  return std::vector<uint8_t>(ll->sll_addr, ll->sll_addr + n);
#endif
}

}  // namespace

std::optional<std::vector<Interface>> SystemInterfaces() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<Interface> out;
  // getifaddrs gives one entry per address, so several entries share a name; they are merged into
  // one Interface per name, in first-seen order. Names are copied into std::string, so nothing
  // points into the list after it is freed.
  for (const struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const Interface& i) { return i.name == a->ifa_name; });
    if (it == out.end()) {
      // The up and loopback flags come from the first entry seen for that name.
      out.push_back(Interface{a->ifa_name, (a->ifa_flags & IFF_UP) != 0, (a->ifa_flags & IFF_LOOPBACK) != 0, {}, {}});
      it = out.end() - 1;
    }
    // An entry with no address still records its interface, which is why this test follows the
    // push.
    if (a->ifa_addr == nullptr) continue;
    // A later link-level entry for the same name replaces the hardware address.
    if (std::optional<std::vector<uint8_t>> hw = HardwareOf(a->ifa_addr)) {
      it->hardware = std::move(*hw);
    } else if (a->ifa_addr->sa_family == AF_INET || a->ifa_addr->sa_family == AF_INET6) {
      it->addresses.push_back(FromSockaddr(a->ifa_addr));
    }
  }
  ::freeifaddrs(list);
  return out;
}

Addresses addresses(const InterfaceLister& interfaces) {
  Addresses out;
  // An empty lister, or one returning nullopt, yields two empty lists rather than a failure.
  std::optional<std::vector<Interface>> list = interfaces ? interfaces() : std::nullopt;
  if (!list.has_value()) return out;
  // A MAC shared by two interfaces is listed once; IP addresses are not deduplicated.
  std::set<std::string> seen_mac;
  for (const Interface& i : *list) {
    if (!i.up || i.loopback) continue;
    if (!i.hardware.empty()) {
      std::string mac = HardwareText(i.hardware);
      if (seen_mac.insert(mac).second) out.mac.push_back(std::move(mac));
    }
    for (const IPAddress& ip : i.addresses) {
      // Only 4- or 16-byte addresses are formatted; a lister other than SystemInterfaces may
      // supply other lengths.
      if (ip.bytes.size() != 4 && ip.bytes.size() != 16) continue;
      if (base::IsLoopback(ip) || base::IsLinkLocalUnicast(ip)) continue;
      out.ip.push_back(base::IPText(ip));
    }
  }
  std::sort(out.ip.begin(), out.ip.end());
  std::sort(out.mac.begin(), out.mac.end());
  return out;
}

base::PatternList allPatterns() { return {{"PlatformUUIDPattern", &PlatformUUIDPattern()}}; }

std::string machineID(sys::CommandRunner& runner, std::stop_token stop) {
  // A failed run gives nullopt, which becomes empty text; the match then fails and the result is
  // empty.
  const std::string out = runner.Output({"ioreg", "-rd1", "-c", "IOPlatformExpertDevice"}, {.stop = stop}).value_or("");
  std::string uuid;
  if (!RE2::PartialMatch(out, PlatformUUIDPattern(), &uuid)) return "";
  return uuid;
}

std::string domainOf(std::string_view name) {
  // The dot is found in the original name and the suffix taken from the lowered copy.
  // "Build-Mac.Corp.Example" gives "corp.example", "Mac.LOCAL" gives empty, and "host." gives
  // empty.
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos) return "";
  const std::string lower = base::ToLower(name);
  if (lower.ends_with(".local")) return "";
  return lower.substr(dot + 1);
}

std::vector<std::pair<std::string, std::string>> osFields(sys::CommandRunner& runner, std::stop_token stop) {
  // A tool's output trimmed of white space; empty when it printed nothing.
  auto trimmed = [&](const std::vector<std::string>& argv) {
    return std::string(base::TrimSpace(runner.Output(argv, {.stop = stop}).value_or("")));
  };
  // The first three values are fixed; the other four come from tools and are empty when a tool
  // fails or prints only white space.
  std::vector<std::pair<std::string, std::string>> out = {
      {"type", "macos"},
      {"family", "darwin"},
      {"platform", "darwin"},
  };
  out.emplace_back("name", trimmed({"sw_vers", "-productName"}));
  out.emplace_back("version", trimmed({"sw_vers", "-productVersion"}));
  out.emplace_back("build", trimmed({"sw_vers", "-buildVersion"}));
  out.emplace_back("kernel", trimmed({"uname", "-r"}));
  return out;
}

telemetry::HostFields Fields(const Sources& sources, std::stop_token stop) {
  telemetry::HostFields fields;
  // A failed read gives empty text, yet both hostname and name are still set.
  const std::string hostname = sources.host->HostName().value_or("");
  fields["hostname"] = telemetry::Value(hostname);
  // ASCII lower case: macOS host names are ASCII in practice, and a
  // non-ASCII byte is kept as it is rather than guessed at.
  fields["name"] = telemetry::Value(base::ToLower(hostname));
  if (std::string id = machineID(*sources.runner, stop); !id.empty()) fields["id"] = telemetry::Value(id);
  // A fixed value, not read from the machine.
  fields["architecture"] = telemetry::Value("x86_64");
  Addresses addrs = addresses(sources.interfaces);
  if (!addrs.ip.empty()) fields["ip"] = telemetry::Value(addrs.ip);
  if (!addrs.mac.empty()) fields["mac"] = telemetry::Value(addrs.mac);
  // The host name is read again for the domain, as a separate fact.
  if (std::optional<std::string> again = sources.host->HostName()) {
    // Without a second successful read, or with an empty domain, the domain key is absent.
    if (std::string domain = domainOf(*again); !domain.empty()) fields["domain"] = telemetry::Value(domain);
  }
  for (auto& [key, value] : osFields(*sources.runner, stop)) {
    // Keys come out as "os.name", "os.kernel" and so on. An empty value is not written, while the
    // three fixed values always are.
    if (!value.empty()) fields["os." + key] = telemetry::Value(value);
  }
  return fields;
}

}  // namespace qovi::hostinfo

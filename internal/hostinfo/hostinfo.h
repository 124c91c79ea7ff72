// The facts that identify the computer: host name, hardware UUID,
// architecture, network addresses, domain and operating system, as one flat
// map that stamping writes into every document under "host.". Keys such as
// "os.kernel" are one key with a dot inside, which makes the stamped field
// nest ("host.os.kernel").
//
// Nothing is cached: every call lists the interfaces, reads the host name and
// runs its tools afresh, each bound to the caller's stop token. Nothing fails either: a fact that cannot be read is
// left out (the host name's two keys then hold empty text).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/net.h"
#include "internal/base/pattern.h"
#include "internal/sys/command.h"
#include "internal/sys/host.h"
#include "internal/telemetry/doc/doc.h"

namespace qovi::hostinfo {

using base::IPAddress;

// One network interface, as the system lists it.
struct Interface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<uint8_t> hardware;  // empty when it has no hardware address
  std::vector<IPAddress> addresses;
};

// The interfaces of the machine; nullopt when they cannot be listed.
using InterfaceLister = std::function<std::optional<std::vector<Interface>>()>;

// The system's interfaces, through getifaddrs.
std::optional<std::vector<Interface>> SystemInterfaces();

// What the facts are read from. The defaults are the real ones.
struct Sources {
  const sys::Host* host = &sys::RealHost();
  sys::CommandRunner* runner = &sys::RealRunner();
  InterfaceLister interfaces = SystemInterfaces;
};

// The identity map: hostname, name, id, architecture, ip, mac, domain and
// the seven "os." facts (see the .cpp for which are always there).
telemetry::HostFields Fields(const Sources& sources = {}, std::stop_token stop = {});

// ---- For tests. ----
// The IP addresses and hardware addresses of the interfaces that are up and
// not loopback, each list sorted.
struct Addresses {
  std::vector<std::string> ip;
  std::vector<std::string> mac;
};
Addresses addresses(const InterfaceLister& interfaces);

// The hardware UUID from the platform expert device, or empty.
std::string machineID(sys::CommandRunner& runner, std::stop_token stop = {});

// The domain of a host name: empty without a dot or for a ".local" name,
// else what follows the first dot, in lower case.
std::string domainOf(std::string_view name);

// "type", "family", "platform", "name", "version", "build", "kernel": the
// operating system's facts, empty where they could not be read.
std::vector<std::pair<std::string, std::string>> osFields(sys::CommandRunner& runner, std::stop_token stop = {});

// The readers' patterns, by name, for the test that they compile.
base::PatternList allPatterns();

}  // namespace qovi::hostinfo

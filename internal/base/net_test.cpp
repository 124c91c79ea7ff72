/*
 * Table tests for the address functions. Each text is parsed and checked against IsIP, the byte
 * count, IPText and CanonicalIP, so CanonicalIP's shortcut for printed IPv4 must agree with
 * parsing and printing. Addresses built from bytes check IPText's choice of zero run, and further
 * tables cover To4 with the loopback and link-local checks, and SplitHostPort's accepted and
 * refused forms.
 */
#include "internal/base/net.h"

#include <gtest/gtest.h>

#include <string>

namespace qovi::base {
namespace {

TEST(NetTest, ParseAndPrintIP) {
  struct Case {
    std::string text;
    std::string want;  // IPText of the parsed address; "" for does not parse
    // Left at 0 for texts that must not parse, where it is not checked.
    size_t bytes = 0;
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1", 4},
      {"0.0.0.0", "0.0.0.0", 4},
      {"255.255.255.255", "255.255.255.255", 4},
      {"256.0.0.1", ""},
      {"01.2.3.4", ""},
      {"10.1.2.30", "10.1.2.30", 4},
      {"1.2.3.04", ""},
      {"1.2.3.256", ""},
      {"1.2.3.2555", ""},
      {"1.2.3.4.", ""},
      {"1.2.3", ""},
      {"1.2.3.4.5", ""},
      {"1.2.3.4 ", ""},
      {" 1.2.3.4", ""},
      {"1..3.4", ""},
      {"", ""},
      {"::", "::", 16},
      {"::1", "::1", 16},
      {"2001:DB8::1", "2001:db8::1", 16},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", 16},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1", 16},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 16},
      {"2001:db8:1:1:1:1:1:0", "2001:db8:1:1:1:1:1:0", 16},
      {"fe80::", "fe80::", 16},
      // IPv4-mapped prints as IPv4; IPv4-compatible does not.
      {"::ffff:10.0.0.1", "10.0.0.1", 16},
      {"::FFFF:0a00:0001", "10.0.0.1", 16},
      {"::1.2.3.4", "::102:304", 16},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", 16},
      {"1:2:3:4:5:1.2.3.4", ""},
      {"::ffff:01.2.3.4", ""},
      {"fe80::1%en0", ""},
      {"[::1]", ""},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"1:2:3:4:5:6:7::8", ""},
      {"1::2::3", ""},
      {"12345::1", ""},
      {"1:", ""},
      {":1", ""},
      {"::g", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    std::optional<IPAddress> ip = ParseIP(c.text);
    // IsIP must agree with ParseIP, and text that does not parse must have no canonical form.
    EXPECT_EQ(IsIP(c.text), !c.want.empty());
    if (c.want.empty()) {
      EXPECT_FALSE(ip.has_value());
      EXPECT_EQ(CanonicalIP(c.text), std::nullopt);
      continue;
    }
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(ip->bytes.size(), c.bytes);
    EXPECT_EQ(IPText(*ip), c.want);
    EXPECT_EQ(CanonicalIP(c.text), c.want);
  }
  // A length other than 4 or 16 prints "?".
  EXPECT_EQ(IPText(IPAddress{{1, 2, 3}}), "?");
}

IPAddress V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return IPAddress{{a, b, c, d}}; }
// Eight 16-bit groups as 16 bytes.
IPAddress V6(const std::vector<uint16_t>& groups) {
  std::vector<uint8_t> bytes;
  // Each group is stored high byte first, matching ParseIP's layout.
  for (uint16_t g : groups) bytes.insert(bytes.end(), {static_cast<uint8_t>(g >> 8), static_cast<uint8_t>(g)});
  return IPAddress{bytes};
}

TEST(NetTest, IPTextOfAddressBytes) {
  const std::pair<IPAddress, std::string> cases[] = {
      {V4(10, 20, 30, 42), "10.20.30.42"},
      {V6({0, 0, 0, 0, 0, 0xffff, 0x0a14, 0x1e2a}), "10.20.30.42"},  // maps an IPv4 address
      {V6({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {V6({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
      {V6({0xfe80, 0, 0, 0, 0, 0, 0, 0}), "fe80::"},
      {V6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 0x42}), "2001:db8::42"},
      {V6({0x2001, 0, 0, 1, 0, 0, 0, 1}), "2001:0:0:1::1"},  // the longest run
      {V6({1, 0, 0, 2, 0, 0, 3, 4}), "1::2:0:0:3:4"},        // the first of equal runs
      {V6({1, 0, 2, 3, 4, 5, 6, 7}), "1:0:2:3:4:5:6:7"},     // one zero word stays
      {V6({0, 0, 0, 0, 0, 0, 0x102, 0x304}), "::102:304"},
      {V6({0xfd00, 0x20, 0x30, 0, 0, 0, 0, 0x42}), "fd00:20:30::42"},
  };
  for (const auto& [ip, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(IPText(ip), want);
  }
}

TEST(NetTest, AddressClasses) {
  struct Case {
    std::string text;
    bool v4, loopback, link_local;
  };
  // v4 means To4 gives four bytes, which holds for dotted text and the mapped form, not for ::1.
  const Case cases[] = {
      {"127.0.0.1", true, true, false},       {"127.255.0.9", true, true, false},
      {"::ffff:127.0.0.1", true, true, false}, {"::1", false, true, false},
      {"::2", false, false, false},           {"169.254.3.4", true, false, true},
      {"fe80::1", false, false, true},        {"febf::1", false, false, true},
      {"fec0::1", false, false, false},       {"10.1.2.3", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<IPAddress> ip = ParseIP(c.text);
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(To4(*ip).size(), c.v4 ? 4u : 0u);
    EXPECT_EQ(IsLoopback(*ip), c.loopback);
    EXPECT_EQ(IsLinkLocalUnicast(*ip), c.link_local);
  }
  // The mapped form unwraps to the last four bytes.
  EXPECT_EQ(To4(*ParseIP("::ffff:10.0.0.1")), (std::vector<uint8_t>{10, 0, 0, 1}));
}

TEST(NetTest, SplitHostPort) {
  struct Case {
    std::string name;
    bool ok;
    std::string host, port;
  };
  const Case cases[] = {
      {"127.0.0.1:80", true, "127.0.0.1", "80"},
      {"*:5353", true, "*", "5353"},
      {"[::1]:443", true, "::1", "443"},
      {"[fe80::1%en0]:22", true, "fe80::1%en0", "22"},
      {"host:", true, "host", ""},
      {":80", true, "", "80"},
      {"[]:80", true, "", "80"},
      {"host:http", true, "host", "http"},
      {"host", false},
      {"", false},
      {"::1:80", false},
      {"[::1]", false},
      {"[::1]80", false},
      {"[::1]:80:90", false},
      {"[::1:80", false},
      {"a[b:80", false},
      {"ab]:80", false},
      {"[a]:8]0", false},
      {"[a[b]:80", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.name + "\"");
    std::optional<HostPort> got = SplitHostPort(c.name);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

}  // namespace
}  // namespace qovi::base

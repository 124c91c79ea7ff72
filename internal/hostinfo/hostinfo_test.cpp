/*
 * Tests how host facts are gathered from a stubbed command runner, a fake host and hand-built
 * interface lists. It covers deriving a domain from a host name, the IP and hardware address lists
 * of interfaces that are up, the platform UUID read from ioreg output, and the whole field map
 * with the commands it runs. Fields is given a Sources of host, runner and interface lister. The
 * stubbed runner records each call, so the order of tools can be checked. One test reads the real
 * interfaces of the machine running it.
 */
#include "internal/hostinfo/hostinfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/telemetry/pipeline.h"
#include "internal/testkit/fake_host.h"
#include "internal/testkit/stub_runner.h"

namespace qovi::hostinfo {
namespace {

using ::testing::ElementsAre;
using testkit::FakeHost;
using testkit::StubAnswer;
using testkit::StubRunner;

// The exact argv the code is expected to run; only an answer stubbed under this vector reaches
// machineID.
const std::vector<std::string> kIoreg = {"ioreg", "-rd1", "-c", "IOPlatformExpertDevice"};

// The shape of "ioreg -rd1 -c IOPlatformExpertDevice" on an Intel Mac, cut
// to the properties around the UUID.
constexpr char kIoregOutput[] =
    "+-o MacBookPro16,1  <class IOPlatformExpertDevice, id 0x100000110, registered, matched, active, busy 0 "
    "(189 ms), retain 36>\n"
    "    {\n"
    "      \"IOPolledInterface\" = \"AppleSMCPolledInterface is not serializable\"\n"
    "      \"IOPlatformSerialNumber\" = \"C02ZK0XXMD6T\"\n"
    "      \"IOPlatformUUID\" = \"6A1E2C4B-93D7-4F0A-8E21-5B7C9D3F1A22\"\n"
    "      \"model\" = <\"MacBookPro16,1\">\n"
    "    }\n";

// Builds a four-byte IPv4 address from its dotted parts.
IPAddress V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return IPAddress{{a, b, c, d}}; }
// Builds a sixteen-byte IPv6 address from eight 16-bit words, high byte first: 0xfe80 becomes 0xfe
// then 0x80, so V6({0,0,0,0,0,0,0,1}) is ::1.
IPAddress V6(std::vector<uint16_t> words) {
  IPAddress ip;
  for (uint16_t w : words) {
    ip.bytes.push_back(static_cast<uint8_t>(w >> 8));
    ip.bytes.push_back(static_cast<uint8_t>(w));
  }
  return ip;
}

// The domain is what follows the first label, lower-cased; a single label, a trailing dot or a
// name under .local (even a.b.local) gives an empty domain.
TEST(HostInfoTest, DomainOf) {
  const std::pair<std::string, std::string> cases[] = {
      {"build-mac", ""},
      {"Build-Mac.local", ""},
      {"BUILD-MAC.LOCAL", ""},
      {"build-mac.", ""},
      {"Build-Mac.Corp.Example.COM", "corp.example.com"},
      {"mac.localdomain", "localdomain"},
      {"a.b.local", ""},
  };
  for (const auto& [name, want] : cases) {
    // All cases share one EXPECT, so the trace names the host name that failed.
    SCOPED_TRACE(name);
    EXPECT_EQ(domainOf(name), want);
  }
}

// Six interfaces, one per case the address lists must handle: loopback, up with mixed addresses,
// down, a bridge repeating a hardware address, a tunnel without one, and one with a hardware
// address but no IP. Going by en1 being down and lo0 being loopback, the two flags after the name
// read as up, then loopback.
std::vector<Interface> Machine() {
  return {
      {"lo0", true, true, {}, {V4(127, 0, 0, 1), V6({0, 0, 0, 0, 0, 0, 0, 1})}},
      {"en0",
       true,
       false,
       {0x3c, 0x22, 0xfb, 0x0a, 0x0b, 0x0c},
       {V6({0xfe80, 0, 0, 0, 0x1c2b, 0x3d4e, 0x5f60, 0x7182}), V4(10, 20, 30, 42),
        V6({0xfd00, 0x20, 0x30, 0, 0, 0, 0, 0x42}), V4(169, 254, 12, 7)}},
      // Down: nothing of it counts.
      {"en1", false, false, {0x3c, 0x22, 0xfb, 0x11, 0x22, 0x33}, {V4(192, 168, 1, 9)}},
      // A bridge over en0 shows the same hardware address again.
      {"bridge0", true, false, {0x3c, 0x22, 0xfb, 0x0a, 0x0b, 0x0c}, {V4(10, 20, 30, 42)}},
      // A tunnel has addresses but no hardware address.
      {"utun3", true, false, {}, {V6({0xfd7a, 0x115c, 0xa1e0, 0, 0, 0, 0, 0x5})}},
      {"awdl0", true, false, {0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, {}},
  };
}

TEST(HostInfoTest, AddressesOfTheInterfacesThatAreUp) {
  Addresses got = addresses([] { return Machine(); });
  // IP texts are not de-duplicated; hardware addresses are.
  EXPECT_THAT(got.ip, ElementsAre("10.20.30.42", "10.20.30.42", "fd00:20:30::42", "fd7a:115c:a1e0::5"));
  EXPECT_THAT(got.mac, ElementsAre("02-00-00-00-00-01", "3C-22-FB-0A-0B-0C"));

  // A lister that returns no value gives two empty lists rather than an error.
  Addresses none = addresses([] { return std::optional<std::vector<Interface>>(); });
  EXPECT_TRUE(none.ip.empty());
  EXPECT_TRUE(none.mac.empty());
}

// machineID returns the quoted IOPlatformUUID value. An empty value, a non-zero exit and a missing
// ioreg each give the empty string.
TEST(HostInfoTest, MachineIDFromThePlatformExpertDevice) {
  StubRunner runner;
  runner.StubOutput(kIoreg, kIoregOutput);
  EXPECT_EQ(machineID(runner), "6A1E2C4B-93D7-4F0A-8E21-5B7C9D3F1A22");

  runner.StubOutput(kIoreg, "+-o Mac  <class IOPlatformExpertDevice>\n    {\n      \"IOPlatformUUID\" = \"\"\n    }\n");
  EXPECT_EQ(machineID(runner), "");
  // Exit 1 with the full sample output still yields nothing, so the exit status decides before the
  // text is read.
  runner.Stub(kIoreg, StubAnswer::Exit(1, kIoregOutput));
  EXPECT_EQ(machineID(runner), "");
  runner.Stub(kIoreg, StubAnswer::NotFound("ioreg"));
  EXPECT_EQ(machineID(runner), "");

  // A byte that is not UTF-8 is read like any other.
  runner.StubOutput(kIoreg, "    {\n      \"IOPlatformUUID\" = \"6A1E\xFF-93D7\"\n    }\n");
  EXPECT_EQ(machineID(runner), "6A1E\xFF-93D7");
}

// Each named pattern from allPatterns must compile; on failure the message shows that pattern's
// error text.
TEST(HostInfoTest, EveryPatternCompiles) {
  for (const auto& [name, re] : allPatterns()) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(re->ok()) << re->error();
  }
}

// sw_vers asked for one key at a time prints only its value (the values
// here are those of a recorded macOS 13.3 "sw_vers").
void StubOS(StubRunner& runner) {
  // Each stubbed answer ends in a newline the fields must not keep, and uname's leading spaces
  // must be trimmed, giving os.kernel 22.4.0.
  runner.StubOutput({"sw_vers", "-productName"}, "macOS\n");
  runner.StubOutput({"sw_vers", "-productVersion"}, "13.3\n");
  runner.StubOutput({"sw_vers", "-buildVersion"}, "22E252\n");
  runner.StubOutput({"uname", "-r"}, "  22.4.0\n");
}

// Returns the field's text, or the marker <absent>, so a missing key is told apart from an empty
// text.
std::string Text(const telemetry::HostFields& f, const std::string& key) {
  auto it = f.find(key);
  return it == f.end() ? "<absent>" : std::string(it->second.text());
}

TEST(HostInfoTest, FieldsOfAWholeMachine) {
  FakeHost host;
  host.hostname = "Build-Mac-042.Corp.Example.com";
  StubRunner runner;
  runner.StubOutput(kIoreg, kIoregOutput);
  StubOS(runner);
  // The interface lister returns Machine(), so ip and mac must match the lists traced in the
  // addresses test.
  telemetry::HostFields f = Fields(Sources{&host, &runner, [] { return Machine(); }});

  std::vector<std::string> keys;
  for (const auto& [k, v] : f) keys.push_back(k);
  // Keys come out sorted, and every fact is present because every tool answered.
  EXPECT_THAT(keys, ElementsAre("architecture", "domain", "hostname", "id", "ip", "mac", "name", "os.build",
                                "os.family", "os.kernel", "os.name", "os.platform", "os.type", "os.version"));
  // name is the host name lower-cased and domain is derived from it as in DomainOf. architecture
  // and the os type, family and platform values appear here and also in the test where no tool
  // answers.
  const std::pair<std::string, std::string> texts[] = {
      {"hostname", "Build-Mac-042.Corp.Example.com"},
      {"name", "build-mac-042.corp.example.com"},
      {"domain", "corp.example.com"},
      {"id", "6A1E2C4B-93D7-4F0A-8E21-5B7C9D3F1A22"},
      {"architecture", "x86_64"},
      {"os.type", "macos"},
      {"os.family", "darwin"},
      {"os.platform", "darwin"},
      {"os.name", "macOS"},
      {"os.version", "13.3"},
      {"os.build", "22E252"},
      {"os.kernel", "22.4.0"},
  };
  for (const auto& [key, want] : texts) EXPECT_EQ(Text(f, key), want) << key;
  std::string ip;
  // ip and mac are lists, so they are compared as encoded JSON arrays.
  ASSERT_TRUE(f.at("ip").EncodeJson(&ip).ok());
  EXPECT_EQ(ip, R"(["10.20.30.42","10.20.30.42","fd00:20:30::42","fd7a:115c:a1e0::5"])");
  std::string mac;
  ASSERT_TRUE(f.at("mac").EncodeJson(&mac).ok());
  EXPECT_EQ(mac, R"(["02-00-00-00-00-01","3C-22-FB-0A-0B-0C"])");

  // Five tools, in the order the facts are read.
  std::vector<std::vector<std::string>> argvs;
  // Every runner call is recorded. Exactly five are expected: ioreg, the three sw_vers keys in
  // turn, then uname.
  for (const auto& call : runner.Calls()) argvs.push_back(call.argv);
  EXPECT_THAT(argvs, ElementsAre(kIoreg, std::vector<std::string>{"sw_vers", "-productName"},
                                 std::vector<std::string>{"sw_vers", "-productVersion"},
                                 std::vector<std::string>{"sw_vers", "-buildVersion"},
                                 std::vector<std::string>{"uname", "-r"}));
}

TEST(HostInfoTest, FieldsLeaveOutWhatCannotBeRead) {
  FakeHost host;  // no host name
  StubRunner runner;  // every tool missing
  telemetry::HostFields f =
      Fields(Sources{&host, &runner, [] { return std::optional<std::vector<Interface>>(); }});
  std::vector<std::string> keys;
  for (const auto& [k, v] : f) keys.push_back(k);
  // With no host name and no tool answering, only the keys not read from tools remain; hostname
  // and name are still present as empty texts.
  EXPECT_THAT(keys, ElementsAre("architecture", "hostname", "name", "os.family", "os.platform", "os.type"));
  EXPECT_EQ(Text(f, "hostname"), "");
  EXPECT_EQ(Text(f, "name"), "");

  // Stamped, the empty host name adds nothing.
  telemetry::Doc doc;
  doc.Set("event.dataset", "qovi.test");
  telemetry::Identity identity{"dev-1", "", "", "2.6.1", std::make_shared<telemetry::HostFields>(f)};
  telemetry::Stamp(doc, base::Instant::FromUnix(1767225600), identity);
  std::string host_json;
  ASSERT_TRUE(doc.Get("host")->EncodeJson(&host_json).ok());
  // Stamp drops the empty hostname and name, so the host object holds only architecture and the
  // nested os fields.
  EXPECT_EQ(host_json, R"({"architecture":"x86_64","os":{"family":"darwin","platform":"darwin","type":"macos"}})");
}

// The machine running the tests: whatever it has, the lists are sorted and
// hold no loopback address.
TEST(HostInfoTest, SystemInterfacesAreListed) {
  // The real interfaces of this machine; at least one loopback interface must be listed.
  std::optional<std::vector<Interface>> list = SystemInterfaces();
  ASSERT_TRUE(list.has_value());
  bool loopback = false;
  for (const Interface& i : *list) loopback = loopback || i.loopback;
  EXPECT_TRUE(loopback) << "no loopback interface listed";
  Addresses got = addresses(SystemInterfaces);
  EXPECT_TRUE(std::is_sorted(got.ip.begin(), got.ip.end()));
  for (const std::string& ip : got.ip) {
    EXPECT_NE(ip, "127.0.0.1");
    EXPECT_NE(ip, "::1");
  }
}

}  // namespace
}  // namespace qovi::hostinfo

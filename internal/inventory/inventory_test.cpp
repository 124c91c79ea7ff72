/*
 * Tests the inventory parsers against recorded and hand-written tool output, the fingerprint, the
 * Tracker across runs that share one state file in a temporary directory, and Collect with stubbed
 * tools and sources. Between runs the tracker tests build a fresh Tracker from the directory, so
 * what they check passes through inventory.json. Documents are checked by encoding them and
 * parsing the JSON back.
 */
#include "internal/inventory/inventory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/testkit/documents.h"
#include "internal/testkit/stub_runner.h"
#include "internal/testkit/temp_dir.h"
#include "internal/testkit/testdata.h"

namespace qovi::inventory {
namespace {

using testkit::ReadAll;
using ::testing::ElementsAre;
using nlohmann::json;
using testkit::StubRunner;

// Reads a recorded listing from the testdata kept next to this file.
std::string Testdata(const std::string& name) { return testkit::ReadTestdata(__FILE__, name); }

std::vector<std::string> Keys(const std::vector<Item>& items) {
  std::vector<std::string> keys;
  for (const Item& i : items) keys.push_back(i.key);
  return keys;
}

// Parses the encoded document, so a nested field such as event.dataset reads as
// ["event"]["dataset"].
json Json(const telemetry::Doc& d) { return json::parse(testkit::EncodeDoc(d)); }

TEST(ParseTest, RecordedListings) {
  std::vector<Item> services = parseLaunchctlList(Testdata("lunchy7-list-elcapitan-excerpt.txt"));
  // Services keep the file's order, and the header line is not an item.
  ASSERT_GE(services.size(), 7u);
  EXPECT_EQ(services[0].key, "com.apple.CoreAuthentication.daemon");
  EXPECT_EQ(services[3].key, "com.apple.Finder");
  EXPECT_EQ(services[3].fields.at("service.type").text(), "launchd");

  // IDs 1 to 499 and negative ones are left out; root (0) stays.
  std::vector<Item> users = parseDsclUsers(Testdata("nix11075-list-users-uniqueid-excerpt.txt"), {"root"});
  ASSERT_FALSE(users.empty());
  EXPECT_EQ(users[0].key, "root");
  EXPECT_EQ(users[0].fields.at("user.id").text(), "0");
  EXPECT_TRUE(users[0].fields.at("qovi.user.admin").bool_value());
  for (const Item& u : users) {
    const int64_t id = std::stoll(std::string(u.fields.at("user.id").text()));
    EXPECT_TRUE(id == 0 || id > 499) << u.key;
  }

  // The recorded lsof lines came through grep, without the header line: the
  // first is taken for it. Service names instead of port numbers read as 0.
  std::vector<Item> ports = parseLsofListen(Testdata("nextstrain561-n-i5000-grep-listen.txt"), "tcp");
  EXPECT_THAT(Keys(ports), ElementsAre("tcp/:::0/ControlCe"));
}

TEST(ParseTest, GroupMembershipAndUsers) {
  // The names come back as a set, so they are sorted.
  EXPECT_EQ(parseGroupMembership("GroupMembership: root alice\n"), (std::set<std::string>{"alice", "root"}));
  EXPECT_TRUE(parseGroupMembership("No such key: GroupMembership\n").empty());
  // Only alice passes: bob has three columns, the IDs of _www and nobody are ruled out, and
  // carol's ID is not a number.
  std::vector<Item> users = parseDsclUsers("alice 501\nbob 502 extra\n_www 70\nnobody -2\ncarol x\n", {"alice"});
  ASSERT_THAT(Keys(users), ElementsAre("alice"));
  EXPECT_TRUE(users[0].fields.at("qovi.user.admin").bool_value());
}

TEST(ParseTest, ListeningSockets) {
  const std::string out =
      "COMMAND   PID USER   FD   TYPE             DEVICE SIZE/OFF NODE NAME\n"
      "nginx     101 root    6u  IPv4 0x1111111111111111      0t0  TCP *:80 (LISTEN)\n"
      "nginx     102 root    6u  IPv4 0x1111111111111112      0t0  TCP *:80 (LISTEN)\n"
      "nginx     101 root    7u  IPv6 0x1111111111111113      0t0  TCP *:80 (LISTEN)\n"
      "postgres  200 pg      5u  IPv6 0x2222222222222222      0t0  TCP [::1]:5432 (LISTEN)\n"
      "postgres  200 pg      6u  IPv4 0x2222222222222223      0t0  TCP 127.0.0.1:5432 (LISTEN)\n"
      "ssh       300 me      3u  IPv4 0x3333333333333333      0t0  TCP 10.0.0.5:50000->10.0.0.9:22 (ESTABLISHED)\n"
      "odd       400 me      3u  IPv6 0x4444444444444444      0t0  TCP fe80::1:80 (LISTEN)\n"
      "short line\n";
  std::vector<Item> tcp = parseLsofListen(out, "tcp");
  // Traced: pid 102 repeats the IPv4 *:80 key and is dropped. The IPv6 wildcard gives ::, so that
  // key has three colons. The connected ssh line, the unbracketed fe80::1:80 that is not split,
  // and the short line all give nothing.
  EXPECT_THAT(Keys(tcp), ElementsAre("tcp/0.0.0.0:80/nginx", "tcp/:::80/nginx", "tcp/::1:5432/postgres",
                                     "tcp/127.0.0.1:5432/postgres"));
  EXPECT_EQ(tcp[0].fields.at("process.pid").int_value(), 101);  // the first of the workers
  EXPECT_EQ(tcp[0].fields.at("server.port").int_value(), 80);

  std::vector<Item> udp = parseLsofListen(
      "COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME\n"
      "mDNSResp 190 _mdns 8u IPv4 0x5 0t0 UDP *:* \n"
      "mDNSResp 190 _mdns 9u IPv6 0x6 0t0 UDP *:*\n"
      "x         -  me    3u IPv4 0x7 0t0 UDP 10.0.0.5:5353\n",
      "udp");
  // *:* reads as port 0, and x's pid - is not a number, so x has no process.pid.
  EXPECT_THAT(Keys(udp), ElementsAre("udp/0.0.0.0:0/mDNSResp", "udp/:::0/mDNSResp", "udp/10.0.0.5:5353/x"));
  EXPECT_EQ(udp[2].fields.count("process.pid"), 0u);
}

TEST(ItemTest, FingerprintCoversTheFieldsOnly) {
  Item a = portItem("tcp", "0.0.0.0", 80, "nginx", 101);
  Item b = a;
  b.kind = "other";
  b.key = "other";
  EXPECT_EQ(a.fingerprint(), b.fingerprint());
  EXPECT_EQ(a.fingerprint().size(), 16u);
  // The fingerprint is lower-case hex.
  EXPECT_EQ(a.fingerprint().find_first_not_of("0123456789abcdef"), std::string::npos);
  b.fields["process.pid"] = telemetry::Value(int64_t{102});
  EXPECT_NE(a.fingerprint(), b.fingerprint());
}

Item App(const std::string& name, const std::string& version) {
  Item i{"package", name, {}};
  i.fields["package.name"] = telemetry::Value(name);
  i.fields["package.version"] = telemetry::Value(version);
  return i;
}

Item User(const std::string& name, bool admin) {
  Item i{"user", name, {}};
  i.fields["user.name"] = telemetry::Value(name);
  i.fields["user.id"] = telemetry::Value("501");
  i.fields["qovi.user.admin"] = telemetry::Value(admin);
  return i;
}

TEST(TrackerTest, FirstRunReportsTheWholeInventoryThenChangesOnly) {
  testkit::TempDir dir;
  const base::Instant t0 = base::Instant::FromUnix(1767225600);
  // One item in each of three kinds. With no state file, the first run returns one state document
  // per item and no changes.
  Snapshot first = {{"package", {App("Safari", "17.0")}},
                    {"user", {User("alice", true)}},
                    {"port", {portItem("tcp", "0.0.0.0", 443, "nginx", 7)}}};
  {
    Tracker t = NewTracker(dir.path());
    std::vector<telemetry::Doc> docs = t.Run(first, t0);
    ASSERT_EQ(docs.size(), 3u);  // no change documents, one per item
    std::set<std::string> datasets;
    for (const auto& d : docs) datasets.insert(Json(d)["event"]["dataset"]);
    EXPECT_EQ(datasets, (std::set<std::string>{"qovi.inventory.package", "qovi.inventory.port", "qovi.inventory.user"}));
  }
  // The state is saved inside Run, so the file is complete once the first run returns.
  json state = json::parse(ReadAll(dir.Join("inventory.json")));
  EXPECT_EQ(state["last_full"], "2026-01-01T00:00:00Z");
  // Stored fields keep integers as JSON numbers, with keys sorted.
  EXPECT_EQ(state["fields"]["port"]["tcp/0.0.0.0:443/nginx"],
            R"({"network.transport":"tcp","process.name":"nginx","process.pid":7,"server.ip":"0.0.0.0","server.port":443})");

  // An hour later, from the file: a new application, an updated one, a user
  // who left the admin group and a closed port; no full inventory.
  Tracker t = NewTracker(dir.path());
  Snapshot second = {{"package", {App("Safari", "17.1"), App("Xcode", "15.0")}},
                     {"user", {User("alice", false)}},
                     {"port", {}}};
  // 3600 s is below 86400 s, so only change documents come back.
  std::vector<telemetry::Doc> docs = t.Run(second, t0.AddSeconds(3600));
  std::map<std::string, json> by_action;
  for (const auto& d : docs) {
    json j = Json(d);
    EXPECT_EQ(j["event"]["dataset"], "qovi.inventory.change");
    by_action[j["event"]["action"]] = j;
  }
  // Exactly four actions: the new package installed, the other updated, alice changed and the port
  // closed.
  ASSERT_EQ(by_action.size(), 4u);
  const json& installed = by_action["package-installed"];
  EXPECT_EQ(installed["event"]["category"], "package");
  EXPECT_EQ(installed["event"]["type"], "installation");
  EXPECT_EQ(installed["package"]["name"], "Xcode");
  EXPECT_EQ(installed["message"], "package-installed: Xcode");
  const json& updated = by_action["package-updated"];
  EXPECT_EQ(updated["event"]["type"], "change");
  EXPECT_EQ(updated["package"]["version"], "17.1");
  EXPECT_EQ(updated["qovi"]["change"]["previous"]["package"]["version"], "17.0");
  EXPECT_EQ(updated["qovi"]["change"]["previous"]["package"]["name"], "Safari");
  // The previous admin flag is true; alice's current item has it false.
  EXPECT_EQ(by_action["user-changed"]["qovi"]["change"]["previous"]["qovi"]["user"]["admin"], true);
  const json& closed = by_action["port-closed"];
  EXPECT_EQ(closed["event"]["type"], "deletion");
  // The closed port is described by its stored fields, read back from JSON.
  EXPECT_EQ(closed["server"]["port"], 443);
  EXPECT_EQ(closed["message"], "port-closed: tcp/0.0.0.0:443/nginx");

  // A kind that could not be listed keeps its state and says nothing; a day
  // after the last full report, the whole inventory comes again.
  Snapshot third = {{"package", {App("Safari", "17.1"), App("Xcode", "15.0")}}};
  // User and port are missing from third, so their state is kept and nothing is said about them;
  // the packages are unchanged.
  EXPECT_TRUE(t.Run(third, t0.AddSeconds(7200)).empty());
  // 86400 s after the last full report the report is due, since the comparison is >=. Only the two
  // packages come back because only that kind is in the snapshot.
  std::vector<telemetry::Doc> daily = t.Run(third, t0.AddSeconds(86400));
  ASSERT_EQ(daily.size(), 2u);
  EXPECT_EQ(Json(daily[0])["event"]["dataset"], "qovi.inventory.package");
  // The user listing stored by the second run is still there.
  EXPECT_EQ(json::parse(ReadAll(dir.Join("inventory.json")))["items"]["user"].size(), 1u);
}

TEST(TrackerTest, BrokenStateIsNoState) {
  testkit::TempDir dir;
  dir.WriteFile("inventory.json", "{not json");
  Tracker t = NewTracker(dir.path());
  // The unparsable file means no state, so this is a first run. The empty kernel list gives no
  // documents but is still stored.
  std::vector<telemetry::Doc> docs = t.Run({{"kernel", {}}}, base::Instant::FromUnix(1767225600));
  EXPECT_TRUE(docs.empty());
  json state = json::parse(ReadAll(dir.Join("inventory.json")));
  EXPECT_TRUE(state["items"].contains("kernel"));
}

TEST(CollectTest, ReadsEveryKind) {
  StubRunner runner;
  runner.StubOutput({"launchctl", "list"}, "PID\tStatus\tLabel\n-\t0\tcom.example.agent\n");
  runner.StubOutput({"dscl", ".", "-read", "/Groups/admin", "GroupMembership"}, "GroupMembership: root alice\n");
  runner.StubOutput({"dscl", ".", "-list", "/Users", "UniqueID"}, "alice 501\nroot 0\n");
  // lsof missing: the port kind is there, empty.
  Sources sources{&runner, [] { return std::vector<metrics::SoftwareInfo>{{"Safari", "17.0", "apple", ""}}; },
                  [] { return telemetry::HostFields{{"os.kernel", telemetry::Value("22.4.0")}}; }};
  Snapshot s = Collect(sources);
  std::vector<std::string> kinds;
  for (const auto& [k, v] : s) kinds.push_back(k);
  // Every kind is present; port is set even though lsof has no stubbed answer.
  EXPECT_THAT(kinds, ElementsAre("kernel", "package", "port", "service", "user"));
  EXPECT_EQ(s["kernel"][0].fields.at("host.os.kernel").text(), "22.4.0");
  EXPECT_EQ(s["package"][0].fields.at("qovi.package.vendor").text(), "apple");
  // An empty install date leaves package.installed out.
  EXPECT_EQ(s["package"][0].fields.count("package.installed"), 0u);
  EXPECT_TRUE(s["port"].empty());
  // Users keep the order of the dscl output.
  EXPECT_THAT(Keys(s["user"]), ElementsAre("alice", "root"));

  // Failing listings leave their kinds out; no application, no kernel.
  StubRunner none;
  // With no tool answering, no applications and no os.kernel, only the always-set port kind
  // remains.
  Snapshot empty = Collect(Sources{&none, [] { return std::vector<metrics::SoftwareInfo>{}; },
                                   [] { return telemetry::HostFields{}; }});
  kinds.clear();
  for (const auto& [k, v] : empty) kinds.push_back(k);
  EXPECT_THAT(kinds, ElementsAre("port"));
}

}  // namespace
}  // namespace qovi::inventory

/*
 * Tests HostCollectors over a stub command runner, a fake clock, a fake host and a fake HTTP
 * service. Each test builds its own Rig, so no stubs, scripted answers or error counts carry over
 * between tests. The first test checks that a sampler keeps its previous sample, so rates appear
 * from its second sample on, while each NewSampler starts without one. The second test checks the
 * legacy report's POST, with its headers and body, and how an error status is returned.
 */
#include "internal/agent/host_collectors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/testkit/fake_clock.h"
#include "internal/testkit/fake_host.h"
#include "internal/testkit/fake_service.h"
#include "internal/testkit/stub_runner.h"

namespace qovi::agent {
namespace {

const base::Instant kNow = base::Instant::FromUnix(1767225600);

struct Rig {
  testkit::StubRunner runner;
  testkit::FakeClock clock;
  testkit::FakeHost host;
  testkit::FakeService service;
  // The rig's collectors see no network interfaces, and every path check answers false. The legacy
  // report is posted to the fake service's "/qovi-metrics".
  HostCollectors collectors{
      hostinfo::Sources{&host, &runner, [] { return std::vector<hostinfo::Interface>{}; }},
      metrics::ReaderEnv{&runner, &clock, [](const std::string&) { return false; }},
      LegacyReport{metrics::SendOptions{service.BaseURL() + "/qovi-metrics", nullptr},
                   [](const std::string&) { return false; }}};
};

TEST(HostCollectorsTest, EachRunGetsAFreshSamplerOverTheMachinesTools) {
  Rig r;
  r.runner.StubOutput({"sysctl", "-n", "hw.ncpu"}, "4\n");
  // Only the CPU count, top and netstat are stubbed, so the memory reading fails on every sample.
  r.runner.StubOutput({"top", "-l", "2", "-n", "0", "-s", "1"}, "CPU usage: 1.0% user, 1.0% sys, 98.0% idle\n");
  r.runner.StubOutput({"netstat", "-ibnd"},
                      "en0 1500 <Link#4> a8:66:7f:dd:ee:ff 10 0 1000 5 0 500 0 0\n");
  std::unique_ptr<Sampler> sampler = r.collectors.NewSampler();
  ASSERT_NE(sampler, nullptr);
  // The network document of a sample (the file systems are this machine's).
  auto network = [](const std::vector<telemetry::Doc>& docs) -> const telemetry::Doc* {
    for (const telemetry::Doc& d : docs) {
      if (d.String("event.dataset") == "qovi.system.network") return &d;
    }
    return nullptr;
  };
  std::vector<std::string> datasets;
  // The sampler's first sample has no earlier counters, so the network document can hold totals
  // but no per-second rates.
  std::vector<telemetry::Doc> first = sampler->Sample(kNow, {});
  for (const telemetry::Doc& d : first) {
    if (d.String("event.dataset") != "qovi.system.filesystem") datasets.push_back(d.String("event.dataset"));
  }
  // No memory size: no memory document, and a failed reading counted.
  EXPECT_EQ(datasets, (std::vector<std::string>{"qovi.system.cpu", "qovi.system.network",
                                                "qovi.system.socket_summary"}));
  ASSERT_NE(network(first), nullptr);
  EXPECT_FALSE(network(first)->Has("qovi.network.in.bytes_per_sec"));
  const int64_t errors = r.collectors.CollectorErrors();
  // At least one failed reading is counted, because memory has no stub; the exact count is kept to
  // compare after the next two samples.
  EXPECT_GE(errors, 1);

  // A second run's sampler has no previous sample: no rates in its first.
  r.clock.Advance(std::chrono::seconds(60));
  // The same sampler now holds the first sample's counters 60 seconds back on the fake clock, so
  // the network rate is present.
  std::vector<telemetry::Doc> second = sampler->Sample(kNow.AddSeconds(60), {});
  ASSERT_NE(network(second), nullptr);
  EXPECT_TRUE(network(second)->Has("qovi.network.in.bytes_per_sec"));
  // A sampler from a second NewSampler call starts without history, even though the collectors
  // object is the same.
  std::vector<telemetry::Doc> fresh = r.collectors.NewSampler()->Sample(kNow.AddSeconds(60), {});
  ASSERT_NE(network(fresh), nullptr);
  EXPECT_FALSE(network(fresh)->Has("qovi.network.in.bytes_per_sec"));
  // The second sample and the fresh sampler's sample each fail the memory reading once, so the
  // count rises by exactly two.
  EXPECT_EQ(r.collectors.CollectorErrors(), errors + 2);
}

TEST(HostCollectorsTest, TheLegacyReportIsPostedWithTheRecordsToken) {
  Rig r;
  r.host.hostname = "mac-1";
  r.runner.StubOutput({"sw_vers", "-productName"}, "macOS\n");
  // Scripted answers are used in order: the first POST gets 204 and the second gets 500.
  r.service.Script("POST", "/qovi-metrics", testkit::FakeAnswer::Status(204));
  r.service.Script("POST", "/qovi-metrics", testkit::FakeAnswer::Status(500));
  config::Config record;
  record.device_id = "asset-0001";
  record.org_id = "acme-7";
  record.access_token = "tok-1";

  std::optional<Status> sent = r.collectors.SendLegacyReport(record, {});
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(sent->ok());
  std::vector<testkit::FakeRequest> requests = r.service.Requests();
  // The first call made exactly one request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer tok-1");
  // The body starts with device_id, then org_id under the name "company_id", then the timestamp.
  EXPECT_EQ(requests[0].body.rfind(R"({"device_id":"asset-0001","company_id":"acme-7","timestamp":)", 0), 0u)
      << requests[0].body;
  // Only the product name is stubbed for sw_vers, and the report carries an empty os_version.
  EXPECT_NE(requests[0].body.find(R"("hostname":"mac-1","os_name":"macOS","os_version":"")"), std::string::npos);

  // This second call meets the scripted 500, which comes back as a Status holding an error rather
  // than as nullopt.
  sent = r.collectors.SendLegacyReport(record, {});
  ASSERT_TRUE(sent.has_value());
  ASSERT_FALSE(sent->ok());
  EXPECT_EQ(sent->error().message(), "metrics endpoint returned 500");
}

}  // namespace
}  // namespace qovi::agent

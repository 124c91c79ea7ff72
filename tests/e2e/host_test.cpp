// The host collectors of a registered agent, run as an unprivileged user
// with the stand-in macOS tools: the system-metric documents of the sample
// pass, the legacy machine report on the metrics endpoint and what its
// answers do to the record, and an agent whose tools are all missing.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/sysmetrics/mounts.h"
#include "internal/testkit/temp_dir.h"
#include "internal/testkit/wait.h"
#include "tests/e2e/rig.h"

namespace qovi::e2e {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testkit::ReadAll;

// Every dataset the first test waits for one document of and checks the host identity on; the
// second test names its own subset instead.
const std::vector<std::string> kSystemDatasets = {
    "qovi.system.cpu",     "qovi.system.load",    "qovi.system.memory",           "qovi.system.filesystem",
    "qovi.system.diskio",  "qovi.system.network", "qovi.system.process_summary",  "qovi.system.process",
    "qovi.system.socket_summary"};

// Each test gets a fresh fixture, so a new Rig with its own directory, tools and service is built
// before the test and torn down after it.
class HostE2E : public ::testing::Test {
 protected:
  // The agent is returned even when the startup text never appears, so the test can still print
  // its output and the Running destructor still kills it; EXPECT only records the failure.
  std::unique_ptr<Running> StartAgent() {
    auto agent = rig_.Start({"_agent"});
    EXPECT_TRUE(agent->WaitForStdout("running (state: ")) << agent->Stdout() << agent->Stderr();
    return agent;
  }
  void Register() {
    // Exchange returns every line up to the one with done true, and only the last is judged. An
    // ASSERT here leaves only this helper, and the test carries on after it.
    auto lines = Exchange(rig_.SocketPath(), R"J({"method":"register","params":{"org_id":"acme-7","pin":"1234"}})J");
    ASSERT_FALSE(lines.empty());
    ASSERT_TRUE(json::parse(lines.back()).value("ok", false)) << lines.back();
  }
  // Requests answered by exactly one line, such as pause, go through here; a reply with any other
  // number of lines fails the helper.
  void Ask(const std::string& line) {
    auto lines = Exchange(rig_.SocketPath(), line);
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_TRUE(json::parse(lines[0]).value("ok", false)) << lines[0];
  }
  std::string Token() { return ReadAll(rig_.AgentDir() + "/admin.token"); }
  // Parsed with exceptions off, so an unreadable file gives a discarded value instead of a parse
  // exception.
  json Record() { return json::parse(ReadAll(rig_.AgentDir() + "/config.json"), nullptr, false); }

  // The delivered documents of a dataset.
  std::vector<json> Docs(const std::string& dataset) {
    // Every document received so far is scanned, so the repeated samples of one dataset all show
    // up and the result grows while the agent runs.
    std::vector<json> out;
    for (const std::string& line : rig_.org().Documents()) {
      json d = json::parse(line, nullptr, false);
      if (d.is_object() && d["event"].value("dataset", "") == dataset) out.push_back(std::move(d));
    }
    return out;
  }
  bool WaitForDataset(const std::string& dataset, std::chrono::milliseconds timeout = 30s) {
    // Matches the raw text of a delivered line, so only documents written without a space around
    // the colon count; one match is enough.
    return rig_.org().WaitForDocuments(1, "\"dataset\":\"" + dataset + "\"", timeout);
  }
  // The bodies of the reports that reached the metrics endpoint, however
  // they were answered.
  std::vector<testkit::FakeRequest> Reports() {
    // Every request on the metrics path counts, whatever the scripted answer was, so a refused
    // report is included too.
    std::vector<testkit::FakeRequest> out;
    for (testkit::FakeRequest& r : rig_.service().Requests()) {
      if (r.path == "/qovi-metrics") out.push_back(std::move(r));
    }
    return out;
  }
  bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s) {
    // Polls the condition every 20 ms until it holds or the timeout runs out, for state the agent
    // writes to disk rather than prints.
    return testkit::WaitUntil(condition, timeout, 20ms);
  }

  Rig rig_;
};

TEST_F(HostE2E, RegisteredAgentDeliversSystemMetricsAndTheMachineReport) {
  // The first report is taken with 204, the next one refused.
  rig_.service().Script("POST", "/qovi-metrics", testkit::FakeAnswer::Status(204));
  rig_.service().Script("POST", "/qovi-metrics", testkit::FakeAnswer::Status(401));
  // The answers are scripted before the agent starts, so its very first report meets the 204.
  auto agent = StartAgent();
  Register();

  // Whether this machine has a volume the stand-in mount list reports.
  const bool has_volume = !sysmetrics::darwinFilesystems(sysmetrics::SystemMounts()).empty();
  for (const std::string& dataset : kSystemDatasets) {
    SCOPED_TRACE(dataset);
    // The filesystem dataset is awaited only where a volume exists, so the test also passes on a
    // machine that has none.
    if (dataset == "qovi.system.filesystem" && !has_volume) continue;
    ASSERT_TRUE(WaitForDataset(dataset)) << agent->Stderr();
  }
  // Identity is checked on every document of every dataset, across all samples delivered so far,
  // not only the first.
  for (const std::string& dataset : kSystemDatasets) {
    for (const json& d : Docs(dataset)) {
      // Stamped with the host's identity, read from the stand-ins.
      ASSERT_EQ(d["host"]["id"], "6A1E2C4B-93D7-4F0A-8E21-5B7C9D3F1A22") << d.dump();
      EXPECT_EQ(d["host"]["os"]["name"], "macOS");
      EXPECT_EQ(d["qovi"]["device_id"], "asset-0001");
    }
  }
  // Each of these datasets has a document after the waits above, so front() has an element; the
  // values of the first sample are checked.
  const json cpu = Docs("qovi.system.cpu").front();
  EXPECT_EQ(cpu["system"]["cpu"]["cores"], 10);
  EXPECT_EQ(cpu["system"]["cpu"]["idle"]["norm"]["pct"], 0.8421);  // top's second sample
  // The two expected idle values agree with the 10 cores: 0.8421 × 10 = 8.421.
  EXPECT_EQ(cpu["system"]["cpu"]["idle"]["pct"], 8.421);
  const json memory = Docs("qovi.system.memory").front();
  EXPECT_EQ(memory["system"]["memory"]["total"], 34359738368);
  EXPECT_EQ(memory["system"]["memory"]["free"], 16384 * 6472);
  EXPECT_EQ(memory["system"]["memory"]["swap"]["total"], 3221225472);
  // A set, because several samples may have been delivered by now; order and repeats are ignored,
  // only the names matter.
  std::set<std::string> disks;
  for (const json& d : Docs("qovi.system.diskio")) disks.insert(d["system"]["diskio"]["name"].get<std::string>());
  EXPECT_EQ(disks, (std::set<std::string>{"APPLE SSD AP0512Q", "Samsung Portable SSD T7", "disk2"}));
  const json nic = Docs("qovi.system.network").front();
  EXPECT_EQ(nic["system"]["network"]["name"], "en0");
  EXPECT_EQ(nic["qovi"]["network"]["mac"], "A8-66-7F-DD-EE-FF");
  EXPECT_EQ(Docs("qovi.system.process_summary").front()["system"]["process"]["summary"]["total"], 377);
  // A range rather than an exact count, since Docs counts every process document delivered up to
  // this point.
  const size_t processes = Docs("qovi.system.process").size();
  EXPECT_GE(processes, 20u);
  EXPECT_LE(processes, 40u);
  const json sockets = Docs("qovi.system.socket_summary").front()["system"]["socket"]["summary"];
  EXPECT_EQ(sockets["tcp"]["all"]["count"], 53);
  EXPECT_EQ(sockets["udp"]["all"]["count"], 104);

  // The machine report, in its keys' order, with the token.
  ASSERT_TRUE(WaitFor([&] { return !Reports().empty(); })) << agent->Stderr();
  const testkit::FakeRequest report = Reports().front();
  EXPECT_EQ(report.method, "POST");
  EXPECT_EQ(report.Header("Content-Type"), "application/json");
  EXPECT_EQ(report.Header("Authorization"), "Bearer tok-acme-1");
  // Parsed as ordered_json so the keys come back in the order they were sent; plain json would
  // sort them and hide the order.
  const ordered_json body = ordered_json::parse(report.body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"device_id", "company_id", "timestamp", "agent_version", "hostname",
                                            "os_name", "os_version", "cpu", "memory", "disks", "network",
                                            "uptime_seconds", "last_reboot", "patch", "firewall",
                                            "installed_software", "event_logs"}));
  EXPECT_EQ(body["device_id"], "asset-0001");
  EXPECT_EQ(body["company_id"], "acme-7");
  EXPECT_EQ(body["agent_version"], "2.6.1");
  // Zero-filled and read with one byte to spare, so the name stays terminated even if gethostname
  // truncates it.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(body["hostname"], host);
  EXPECT_EQ(body["os_name"], "macOS");
  EXPECT_EQ(body["os_version"], "13.3");
  // Compared as dumped text, so key order, the set of keys and number formatting all have to match
  // exactly.
  EXPECT_EQ(body["cpu"].dump(), R"({"usage_pct":15.8})");
  EXPECT_EQ(body["memory"].dump(), R"({"total_mb":32768,"used_mb":20974,"available_mb":11794,"usage_pct":64})");
  EXPECT_EQ(body["disks"][0].dump(),
            R"({"mount":"/","total_gb":465.63,"used_gb":144.1,"available_gb":314.86,"usage_pct":30.9,)"
            R"("smart_status":"ok"})");
  ASSERT_EQ(body["disks"].size(), 5u);
  // Only the first disk carries a SMART status; the other four must not have the key at all.
  for (size_t i = 1; i < 5; ++i) EXPECT_FALSE(body["disks"][i].contains("smart_status")) << body["disks"][i];
  EXPECT_EQ(body["network"].dump(), R"([{"interface":"en0","bytes_in":7295722068,"bytes_out":379533492}])");
  EXPECT_GT(body["uptime_seconds"].get<int64_t>(), 0);
  EXPECT_EQ(body["last_reboot"], "2024-03-28T16:54:24Z");
  EXPECT_EQ(body["patch"].dump(), R"({"last_date":"2023-03-27","missing_critical_count":3})");
  EXPECT_EQ(body["firewall"].dump(), R"({"enabled":true,"provider":"macOS Application Firewall"})");
  EXPECT_EQ(body["installed_software"].size(), 2u);
  ASSERT_EQ(body["event_logs"].size(), 3u);
  // The description is spliced in from the report itself, so only the fields around it and their
  // order are checked, not its wording.
  EXPECT_EQ(body["event_logs"][0].dump(),
            std::string(R"({"channel":"com.apple.coredata","level":"Error","category":"error",)") +
                R"("timestamp":"2021-01-28T17:48:53.963884Z","description":)" +
                body["event_logs"][0]["description"].dump() +
                R"(,"data":{"pid":"","process":"/usr/libexec/routined"}})");

  // The 204 counts: one more event in the record, and the time of it.
  ASSERT_TRUE(WaitFor([&] { return Record().value("events_today", 0) == 1; })) << agent->Stderr();
  // Kept for comparison after the refused report below.
  const json counted = Record();
  EXPECT_NE(counted.value("last_sync", ""), "0001-01-01T00:00:00Z");

  // A new run reports at once: the 401 is printed and changes nothing.
  Ask(R"J({"method":"pause","params":{"paused":true},"admin_token":")J" + Token() + "\"}");
  Ask(R"J({"method":"pause","params":{"paused":false},"admin_token":")J" + Token() + "\"}");
  ASSERT_TRUE(agent->WaitForStderr("qovi: metrics send failed: metrics endpoint returned 401\n", 30s))
      << agent->Stderr();
  // Exactly two reports, the one answered 204 and the one answered 401, with no retry of the
  // refused one.
  EXPECT_EQ(Reports().size(), 2u);
  const json after = Record();
  EXPECT_EQ(after.value("events_today", 0), 1);
  // last_sync is still the 204's time, so the refused report leaves the record as it was.
  EXPECT_EQ(after.value("last_sync", ""), counted.value("last_sync", ""));

  agent->Signal(SIGTERM);
  // Wait gives the exit code, so 0 means the agent ended normally on SIGTERM instead of being
  // killed by it.
  EXPECT_EQ(agent->Wait(), 0);
}

TEST_F(HostE2E, WithoutTheToolsTheAgentDeliversWhatItCanAndLogsNoError) {
  // Every tool in the rig's bin directory is deleted before the start, and the agent's PATH is
  // that directory alone, so it finds none of them; the directory itself stays.
  for (const auto& entry : std::filesystem::directory_iterator(rig_.root() + "/bin")) {
    std::filesystem::remove_all(entry.path());
  }
  auto agent = StartAgent();
  Register();

  // The socket summary is in every sample, and the report still goes out.
  ASSERT_TRUE(WaitForDataset("qovi.system.socket_summary")) << agent->Stderr();
  ASSERT_TRUE(WaitForDataset("qovi.agent")) << agent->Stderr();
  // Here the report comes from the organisation's list of received reports instead of the raw
  // service requests.
  ASSERT_TRUE(rig_.org().WaitForMetricsReports(1, 30s)) << agent->Stderr();
  const ordered_json body = ordered_json::parse(rig_.org().MetricsReports().front());
  // Without tools, the fields checked here are empty strings or zeros rather than absent keys.
  EXPECT_EQ(body["os_name"], "");
  EXPECT_EQ(body["cpu"].dump(), R"({"usage_pct":0})");
  EXPECT_EQ(body["memory"].dump(), R"({"total_mb":0,"used_mb":0,"available_mb":0,"usage_pct":0})");
  for (const char* list : {"disks", "network", "installed_software", "event_logs"}) {
    // The list fields are null, not empty arrays.
    EXPECT_TRUE(body[list].is_null()) << list;
  }
  // These sections, by contrast, are left out of the body entirely.
  for (const char* absent : {"patch", "firewall", "antivirus"}) EXPECT_FALSE(body.contains(absent)) << absent;
  EXPECT_EQ(body["last_reboot"], "0001-01-01T00:00:00Z");
  // The report still counts, raising events_today to 1.
  ASSERT_TRUE(WaitFor([&] { return Record().value("events_today", 0) == 1; }));

  // None of the tool-backed datasets appears, yet no error is printed for them.
  for (const char* dataset : {"qovi.system.cpu", "qovi.system.load", "qovi.system.memory", "qovi.system.diskio",
                              "qovi.system.network", "qovi.system.process_summary", "qovi.system.process"}) {
    EXPECT_TRUE(Docs(dataset).empty()) << dataset;
  }
  const json sockets = Docs("qovi.system.socket_summary").front()["system"]["socket"]["summary"];
  // The socket summary arrives with a zero TCP count.
  EXPECT_EQ(sockets["tcp"]["all"]["count"], 0);

  // Judged before the shutdown, which may cut a delivery short (and say so).
  EXPECT_EQ(agent->Stderr().find("qovi:"), std::string::npos) << agent->Stderr();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
}

}  // namespace
}  // namespace qovi::e2e

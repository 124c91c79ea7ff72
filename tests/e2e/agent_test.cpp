// The agent daemon, run as an unprivileged user: start-up, the control
// socket, registration, delivery, pause and disconnect, shutdown.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/testkit/temp_dir.h"
#include "internal/testkit/wait.h"
#include "internal/base/strings.h"
#include "internal/telemetry/doc/doc.h"
#include "tests/e2e/rig.h"

namespace qovi::e2e {
namespace {

using testkit::ReadAll;
using nlohmann::json;

// Picks the reply's last line, parses it and returns its "data" member. The result is null when
// there are no lines or when that line has no "data".
json Data(const std::vector<std::string>& lines) {
  if (lines.empty()) return json();
  json last = json::parse(lines.back());
  return last.value("data", json());
}

class AgentE2E : public ::testing::Test {
 protected:
  // Waits for the banner that names the state directory; if it never comes, both streams are
  // printed.
  std::unique_ptr<Running> StartAgent() {
    auto agent = rig_.Start({"_agent"});
    EXPECT_TRUE(agent->WaitForStdout("Qovi Agent 2.6.1 running (state: " + rig_.AgentDir() + ")\n"))
        << agent->Stdout() << agent->Stderr();
    return agent;
  }
  // Returns the reply lines for one request on the control socket.
  std::vector<std::string> Ask(const std::string& line) { return Exchange(rig_.SocketPath(), line); }
  // The token file's raw contents; the tests use them unchanged in admin_token.
  std::string Token() { return ReadAll(rig_.AgentDir() + "/admin.token"); }

  Rig rig_;
};

TEST_F(AgentE2E, UnregisteredAgentServesStatusAndAboutAndSendsWithoutToken) {
  // A document left in the spool by an earlier run: the unregistered agent
  // delivers it with an empty bearer token and is refused.
  std::string spool = rig_.AgentDir() + "/state/spool";
  // Prepared before the agent starts, so that its first delivery finds this segment.
  std::filesystem::create_directories(spool);
  {
    std::ofstream seg(spool + "/seg-00000000000000000001.ndjson");
    seg << R"J({"event":{"dataset":"qovi.agent"},"n":1})J" << "\n";
  }
  User user = Unprivileged();
  // The agent runs as the unprivileged user, so each directory on the path and the segment are
  // handed to that user. chown to another uid needs privilege, so the test itself must run with
  // it.
  for (auto p : {rig_.AgentDir(), rig_.AgentDir() + "/state", spool, spool + "/seg-00000000000000000001.ndjson"}) {
    ASSERT_EQ(chown(p.c_str(), user.uid, user.gid), 0);
  }

  auto agent = StartAgent();
  EXPECT_EQ(FileMode(rig_.SocketPath()), 0600);
  EXPECT_EQ(FileMode(rig_.AgentDir() + "/admin.token"), 0600);
  // The token file holds 64 characters.
  EXPECT_EQ(Token().size(), 64u);

  json status = Data(Ask(R"J({"method":"status"})J"));
  json expected = json::parse(R"J({"registered":false,"connected":false,"paused":false,
      "os":"macOS (amd64)","platform":"darwin","version":"2.6.1",
      "collectors":["metrics","inventory","events"],"events_today":0,
      "last_sync":"0001-01-01T00:00:00Z","registered_at":"0001-01-01T00:00:00Z",
      "dropped":0,"last_delivered":"0001-01-01T00:00:00Z"})J");
  // How much is pending, and whether the first send has failed yet, depend
  // on timing: compare the rest exactly.
  expected["spool_bytes"] = status.value("spool_bytes", -1);
  // last_error is copied only when present, because it appears only after the first send has
  // failed.
  if (status.contains("last_error")) expected["last_error"] = status["last_error"];
  EXPECT_EQ(status, expected);

  json about = Data(Ask(R"J({"method":"about"})J"));
  EXPECT_EQ(about, json::parse(R"J({"org_id":"","org_name":"","device_id":"","device_name":"",
      "version":"2.6.1","os":"macOS (amd64)","platform":"darwin",
      "registered_at":"0001-01-01T00:00:00Z"})J"));

  // Only the request count is awaited; the matching request is then looked up by path among
  // everything the service has recorded.
  ASSERT_TRUE(rig_.org().WaitForIngestRequests(1, 20s));
  auto requests = rig_.service().Requests();
  auto ingest = std::find_if(requests.begin(), requests.end(),
                             [](const testkit::FakeRequest& r) { return r.path == "/qovi-ingest"; });
  ASSERT_NE(ingest, requests.end());
  // The header goes out as "Bearer " and an empty token (HTTP trims the blank).
  EXPECT_EQ(base::TrimSpace(ingest->Header("Authorization")), "Bearer");
  EXPECT_EQ(ingest->Header("X-Qovi-Agent-Version"), "2.6.1");
  // The body is the spooled line byte for byte, newline included.
  EXPECT_EQ(ingest->decoded_body, "{\"event\":{\"dataset\":\"qovi.agent\"},\"n\":1}\n");

  // Refused: the batch stays and the failure is reported once.
  ASSERT_TRUE(agent->WaitForStderr("qovi: telemetry delivery: server refused credentials (401)\n"));
  status = Data(Ask(R"J({"method":"status"})J"));
  EXPECT_EQ(status.value("last_error", ""), "server refused credentials (401)");
  EXPECT_GT(status.value("spool_bytes", 0), 0);
  EXPECT_EQ(rig_.org().IngestRequests(), 1u);  // the next try is 300 s away

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
  // -1 means nothing is at the path: a normal stop removes the socket.
  EXPECT_EQ(FileMode(rig_.SocketPath()), -1);
}

TEST_F(AgentE2E, RegisterPauseDisconnect) {
  auto agent = StartAgent();

  auto lines = Ask(R"J({"method":"register","params":{"org_id":"acme-7","pin":"1234"}})J");
  // Eight progress lines followed by the final result.
  ASSERT_EQ(lines.size(), 9u) << ::testing::PrintToString(lines);
  std::vector<std::pair<int, std::string>> steps;
  for (size_t i = 0; i < 8; ++i) {
    json l = json::parse(lines[i]);
    EXPECT_FALSE(l.value("done", true));
    EXPECT_EQ(l["progress"]["total"], 4);
    steps.emplace_back(l["progress"]["step"].get<int>(), l["progress"]["status"].get<std::string>());
  }
  // Step 0 starts in_progress; each of steps 1 to 3 goes pending and then in_progress; the last
  // line marks step 3 complete. The progress total stays 4 throughout.
  EXPECT_EQ(steps, (std::vector<std::pair<int, std::string>>{{0, "in_progress"}, {1, "pending"},
                                                             {1, "in_progress"}, {2, "pending"},
                                                             {2, "in_progress"}, {3, "pending"},
                                                             {3, "in_progress"}, {3, "complete"}}));
  json result = json::parse(lines[8]);
  EXPECT_EQ(result, json::parse(R"J({"ok":true,"done":true,"data":{"org_id":"acme-7","org_name":"Acme Corp","device_id":"asset-0001"}})J"));

  std::string cfg_path = rig_.AgentDir() + "/config.json";
  EXPECT_EQ(FileMode(cfg_path), 0600);
  json cfg = json::parse(ReadAll(cfg_path));
  EXPECT_EQ(cfg["org_id"], "acme-7");
  EXPECT_EQ(cfg["org_name"], "Acme Corp");
  EXPECT_EQ(cfg["device_id"], "asset-0001");
  EXPECT_EQ(cfg["registered"], true);

  // The collection run's first heartbeat reaches the ingest endpoint stamped
  // with the device and the organisation.
  ASSERT_TRUE(rig_.org().WaitForDocuments(1, "\"dataset\":\"qovi.agent\"", 30s)) << agent->Stderr();
  json heartbeat;
  for (auto& d : rig_.org().Documents()) {
    if (d.find("\"dataset\":\"qovi.agent\"") != std::string::npos) heartbeat = json::parse(d);
  }
  EXPECT_EQ(heartbeat["qovi"]["device_id"], "asset-0001");
  EXPECT_EQ(heartbeat["organization"]["id"], "acme-7");
  EXPECT_EQ(heartbeat["organization"]["name"], "Acme Corp");
  EXPECT_EQ(heartbeat["agent"]["version"], "2.6.1");
  EXPECT_EQ(heartbeat["ecs"]["version"], "9.5.0");
  // Only the length of the event id is checked, 40 characters.
  EXPECT_EQ(heartbeat["event"]["id"].get<std::string>().size(), 40u);
  // And with the host's identity, read from the stand-in tools.
  const json& host = heartbeat["host"];
  EXPECT_EQ(host["id"], "6A1E2C4B-93D7-4F0A-8E21-5B7C9D3F1A22") << heartbeat.dump();
  EXPECT_EQ(host["architecture"], "x86_64");
  EXPECT_EQ(host["os"], json::parse(R"({"build":"22E252","family":"darwin","kernel":"22.4.0","name":"macOS",)"
                                    R"("platform":"darwin","type":"macos","version":"13.3"})"));
  EXPECT_FALSE(host["hostname"].get<std::string>().empty());
  // The host name is the lowercased hostname.
  EXPECT_EQ(host["name"], qovi::base::ToLower(host["hostname"].get<std::string>()));

  const std::string rights =
      "this action requires administrator rights: run it with sudo (macOS/Linux) or from an elevated prompt (Windows)";
  // Both methods are refused with the same text when sent without admin_token.
  for (const char* method : {"pause", "disconnect"}) {
    SCOPED_TRACE(method);
    // pause carries a "paused" parameter; disconnect has none.
    std::string params = std::string(method) == "pause" ? R"J(,"params":{"paused":true})J" : "";
    auto answer = Ask(std::string(R"J({"method":")J") + method + "\"" + params + "}");
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(json::parse(answer[0]), (json{{"ok", false}, {"error", rights}, {"done", true}}));
  }

  auto paused = Ask(R"J({"method":"pause","params":{"paused":true},"admin_token":")J" + Token() + "\"}");
  ASSERT_EQ(paused.size(), 1u);
  EXPECT_EQ(json::parse(paused[0]), (json{{"ok", true}, {"done", true}}));
  json status = Data(Ask(R"J({"method":"status"})J"));
  EXPECT_TRUE(status["paused"]);
  // A paused agent reports itself as not connected.
  EXPECT_FALSE(status["connected"]);

  auto gone = Ask(R"J({"method":"disconnect","admin_token":")J" + Token() + "\"}");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(json::parse(gone[0]), (json{{"ok", true}, {"done", true}}));
  status = Data(Ask(R"J({"method":"status"})J"));
  EXPECT_FALSE(status["registered"]);
  EXPECT_EQ(status["spool_bytes"], 0);
  cfg = json::parse(ReadAll(cfg_path));
  EXPECT_EQ(cfg["registered"], false);
  EXPECT_EQ(cfg["device_id"], "asset-0001");  // kept for a later registration
  // org_id is dropped from the config, while device_id stays.
  EXPECT_FALSE(cfg.contains("org_id"));

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
}

TEST_F(AgentE2E, SecurityEventsReachTheIngestServiceAndAMissingLoggerShowsInTheStatus) {
  auto agent = StartAgent();
  auto registered = Ask(R"J({"method":"register","params":{"org_id":"acme-7","pin":"1234"}})J");
  ASSERT_FALSE(registered.empty());
  ASSERT_TRUE(json::parse(registered.back()).value("ok", false)) << registered.back();

  // The first poll starts the logger; what it writes goes out with the next
  // poll, 30 s later.
  const std::string esf = "\"dataset\":\"qovi.macos.esf\"";
  // 60 s leaves room for the first poll, which starts the logger, and the poll 30 s later, which
  // sends what it wrote.
  ASSERT_TRUE(rig_.org().WaitForDocuments(6, esf, 60s)) << agent->Stderr();
  std::vector<json> docs;
  for (const std::string& d : rig_.org().Documents()) {
    if (d.find(esf) != std::string::npos) docs.push_back(json::parse(d));
  }
  ASSERT_EQ(docs.size(), 6u);
  std::vector<std::string> actions;
  for (const json& d : docs) actions.push_back(d["event"]["action"]);
  EXPECT_EQ(actions, (std::vector<std::string>{"exec", "exec", "authentication", "openssh_login",
                                               "btm_launch_item_add", "xp_malware_detected"}));
  // The id is built from the device id, the source name "esf" and a key made of the sequence
  // number and the timestamp.
  EXPECT_EQ(docs[0]["event"]["id"], telemetry::EventID("asset-0001", "esf", "291:2023-07-24T12:12:25.692868256Z"));
  EXPECT_EQ(docs[0]["process"]["command_line"], "xpcproxy com.apple.bluetoothd");
  EXPECT_EQ(docs[0]["qovi"]["device_id"], "asset-0001");
  EXPECT_EQ(docs[0]["host"]["os"]["version"], "13.3");
  EXPECT_EQ(docs[3]["event"]["outcome"], "success");
  // With the logger present, health is empty.
  EXPECT_TRUE(Data(Ask(R"J({"method":"status"})J")).value("health", json::array()).empty());

  // Pausing ends the logger with its collection run.
  const std::string pid_text(base::TrimSpace(ReadAll(rig_.home() + "/eslogger.pid")));
  std::optional<int64_t> pid = base::ParseInt(pid_text);
  ASSERT_TRUE(pid.has_value()) << pid_text;
  auto paused = Ask(R"J({"method":"pause","params":{"paused":true},"admin_token":")J" + Token() + "\"}");
  ASSERT_EQ(paused.size(), 1u);
  // Signal 0 only checks that the pid exists; ESRCH right after the pause answer shows the logger
  // had already ended when pause replied.
  EXPECT_EQ(kill(static_cast<pid_t>(*pid), 0), -1);
  EXPECT_EQ(errno, ESRCH);

  // Without the tool, the next run's health says so.
  std::filesystem::remove(rig_.bin() + "/eslogger");
  auto resumed = Ask(R"J({"method":"pause","params":{"paused":false},"admin_token":")J" + Token() + "\"}");
  ASSERT_EQ(resumed.size(), 1u);
  const json missing = {"Endpoint Security (eslogger): eslogger not found (macOS 13 or later is required)"};
  json health;
  (void)testkit::WaitUntil(
      [&] {
        health = Data(Ask(R"J({"method":"status"})J")).value("health", json::array());
        return health == missing;
      },
      10s, 50ms);
  EXPECT_EQ(health, missing);

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
}

TEST_F(AgentE2E, ANormalStopSaysNothingOfTheLoggerOrTheBatchItEnded) {
  // The first batch is held by the service, so that it is in flight when
  // the stop comes; the logger runs by then too.
  testkit::FakeAnswer held = testkit::FakeAnswer::Status(200);
  // A blocked answer holds the POST open until ReleaseBlocked.
  held.block = true;
  rig_.service().Script("POST", "/qovi-ingest", held);
  auto agent = StartAgent();
  auto registered = Ask(R"J({"method":"register","params":{"org_id":"acme-7","pin":"1234"}})J");
  ASSERT_FALSE(registered.empty());
  ASSERT_TRUE(json::parse(registered.back()).value("ok", false)) << registered.back();
  auto in_flight = [&] {
    for (const testkit::FakeRequest& r : rig_.service().Requests()) {
      if (r.path == "/qovi-ingest") return true;
    }
    return false;
  };
  // The ingest request has reached the service but has no answer yet.
  ASSERT_TRUE(testkit::WaitUntil(in_flight, 30s, 50ms)) << agent->Stderr();
  ASSERT_TRUE(testkit::WaitUntil([&] { return std::filesystem::exists(rig_.home() + "/eslogger.pid"); }, 30s, 50ms))
      << agent->Stderr();
  // Only what the agent writes after this point is checked.
  const std::string before = agent->Stderr();

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
  // Released only after the agent has exited, so the agent never sees an answer to that batch.
  rig_.service().ReleaseBlocked();
  EXPECT_EQ(agent->Stderr().substr(before.size()), "");
  EXPECT_EQ(rig_.org().Documents().size(), 0u);  // the batch waits in the spool for the next start
}

// The process of the pid in the file is gone.
bool Gone(const std::string& pid_file) {
  // An empty pid file counts as not gone; a zombie counts as gone.
  const std::string pid(base::TrimSpace(ReadAll(pid_file)));
  return !pid.empty() && testkit::WaitUntilGone(pid);
}

TEST_F(AgentE2E, TerminateEndsTheAgentWhateverTheLoggerDoes) {
  // The programs' PATH holds only stand-ins: other tools by their paths.
  const std::string prelude =
      "#!/bin/sh\nprintf '%s\\n' \"$$\" > \"$HOME/eslogger.pid\"\n";
  const std::string su = R"({"event":{"su":{"success":true}},"global_seq_num":1})";
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> pid_files;
    bool await_lines;  // SIGTERM once the agent has read all it wrote (the buffer full)
  };
  // Each case misbehaves differently at shutdown: it joins another process group, leaves a child
  // holding stderr, fills the pipe with huge lines, or floods stderr.
  const Case cases[] = {
      {"leaves its process group",
       "exec /usr/bin/perl -e 'setpgrp(0, getpgrp(getppid())) or die; $| = 1; print qq(" + su + "\\n); sleep 86400'\n",
       {"eslogger.pid"}, false},
      {"a descendant keeps stderr",
       "/bin/sleep 86400 >/dev/null & printf '%s\\n' \"$!\" > \"$HOME/eslogger.pid2\"\necho '" + su +
           "'\nexec /bin/sleep 86400\n",
       {"eslogger.pid", "eslogger.pid2"}, false},
      // 200 exec lines of a megabyte each, more than the buffer holds.
      {"megabyte argument lists",
       "i=0\nwhile [ $i -lt 200 ]; do printf '%s' '{\"event\":{\"exec\":{\"args\":[\"'; "
       "/usr/bin/head -c 1048576 /dev/zero | /usr/bin/tr '\\0' a; printf '%s\\n' '\"]}},\"global_seq_num\":'$i'}'; i=$((i+1)); done\n"
       ": > \"$HOME/eslogger.wrote\"\nexec /bin/sleep 86400\n",
       {"eslogger.pid"}, true},
      {"floods stderr", "echo '" + su + "'\nexec /usr/bin/yes 'warning: flood' >&2\n", {"eslogger.pid"}, false},
  };
  bool registered = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Old pid files are removed so the waits below see only this run's.
    for (const std::string& f : c.pid_files) std::filesystem::remove(rig_.home() + "/" + f);
    {
      std::ofstream logger(rig_.bin() + "/eslogger", std::ios::trunc);
      logger << prelude << c.body;
    }
    std::filesystem::permissions(rig_.bin() + "/eslogger", std::filesystem::perms(0755));
    auto agent = StartAgent();
    // Registration happens only in the first iteration; later agents start again on the same state
    // directory.
    if (!registered) {
      auto lines = Ask(R"J({"method":"register","params":{"org_id":"acme-7","pin":"1234"}})J");
      ASSERT_FALSE(lines.empty());
      ASSERT_TRUE(json::parse(lines.back()).value("ok", false)) << lines.back();
      registered = true;
    }
    // The logger has started once its pid file is nonempty.
    ASSERT_TRUE(testkit::WaitUntil([&] { return !base::TrimSpace(ReadAll(rig_.home() + "/eslogger.pid")).empty(); },
                                   20s, 10ms));
    if (c.await_lines) {
      // The marker is written only after all 200 lines have been printed.
      ASSERT_TRUE(testkit::WaitUntil([&] { return std::filesystem::exists(rig_.home() + "/eslogger.wrote"); }, 60s,
                                     10ms))
          << agent->Stderr();
    }
    agent->Signal(SIGTERM);
    // Exit 0 within 2 s, whatever the logger is still doing.
    EXPECT_EQ(agent->Wait(2s), 0) << agent->Stderr().substr(0, 2000);
    for (const std::string& f : c.pid_files) EXPECT_TRUE(Gone(rig_.home() + "/" + f)) << f;
    // What the flood wrote is cut to its last 4 KiB before it is printed.
    EXPECT_LT(agent->Stderr().size(), 16u * 1024) << agent->Stderr().substr(0, 2000);
  }
}

TEST_F(AgentE2E, SecondStartRemovesStaleSocketAndTerminateCleansUp) {
  auto first = StartAgent();
  first->Signal(SIGKILL);  // leaves its socket file behind
  first->Wait();
  // After SIGKILL the socket file is still there.
  ASSERT_NE(FileMode(rig_.SocketPath()), -1);

  auto second = StartAgent();
  // Any reply to status shows that the second agent took over the socket path.
  EXPECT_FALSE(Data(Ask(R"J({"method":"status"})J")).is_null());
  second->Signal(SIGTERM);
  EXPECT_EQ(second->Wait(), 0);
  // After SIGTERM the socket is gone again.
  EXPECT_EQ(FileMode(rig_.SocketPath()), -1);
}

}  // namespace
}  // namespace qovi::e2e

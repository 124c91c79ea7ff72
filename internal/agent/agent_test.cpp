/*
 * Tests the agent daemon end to end, using a fake clock, fake collectors, a fake ingest server and
 * the real control socket. The areas covered are start-up and shutdown, starting and stopping one
 * collection run, the loop schedules in fake-clock seconds, the legacy report and its counter,
 * health passes, and a spool that refuses appends. A typical test writes the record into the
 * fixture's directory and starts the agent with the number of sleeping tasks to wait for. It then
 * moves the clock and reads the results: what reached the ingest server, the collectors' call log,
 * the printed text and the saved record. The helpers at the top turn schedules and delivered
 * documents into lists that compare directly.
 */
#include "internal/agent/agent.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/agent/agent_testing.h"
#include "internal/agent/host_collectors.h"
#include "internal/config/build.h"
#include "internal/ipc/client.h"
#include "internal/ipc/messages.h"
#include "internal/testkit/status_text.h"

namespace qovi::agent {
namespace {

using std::chrono::seconds;

// Builds the instants of a periodic schedule, with first and last both included: Every(0, 60, 180)
// gives {0, 60, 120, 180}. The result is empty when first is past last, and step must be positive
// or the loop never ends.
std::vector<int64_t> Every(int64_t first, int64_t step, int64_t last) {
  std::vector<int64_t> out;
  for (int64_t t = first; t <= last; t += step) out.push_back(t);
  return out;
}

// Reads each document's event.dataset in delivery order; every document is expected to carry it as
// a string.
std::vector<std::string> Datasets(const std::vector<nlohmann::json>& docs) {
  std::vector<std::string> out;
  for (const auto& d : docs) out.push_back(d["event"]["dataset"].get<std::string>());
  return out;
}

// The datasets of the n documents starting at the first one of `first`.
std::vector<std::string> RunOf(const std::vector<std::string>& datasets, const std::string& first, size_t n) {
  // Finds the first occurrence of `first` and copies up to n names from there, fewer near the end:
  // for {a, b, c} with first b and n 5, the result is {b, c}.
  for (size_t i = 0; i < datasets.size(); ++i) {
    if (datasets[i] != first) continue;
    return std::vector<std::string>(datasets.begin() + static_cast<std::ptrdiff_t>(i),
                                    datasets.begin() + static_cast<std::ptrdiff_t>(std::min(datasets.size(), i + n)));
  }
  // Empty when `first` never appears, so an EXPECT_EQ against a full list fails instead of
  // matching.
  return {};
}

class AgentRunTest : public AgentFixture {};

// ---- start-up and shutdown -------------------------------------------------

TEST_F(AgentRunTest, MissingRecordServesUnregisteredWithoutCollecting) {
  // The running line names the data directory; nothing goes to the error stream.
  StartAgent(1);  // the delivery loop alone sleeps
  EXPECT_EQ(out_.text(), "Qovi Agent " + config::Version() + " running (state: " + DataDir() + ")\n");
  EXPECT_EQ(err_.text(), "");

  // The status comes over the real control socket, so the control server is up even with no
  // record.
  ipc::CallResult call = ipc::Client(layout()).Call("status");
  ASSERT_TRUE(call.status.ok()) << call.status.error().message();
  ipc::StatusResponse status;
  ASSERT_TRUE(call.response.Decode(&status).ok());
  EXPECT_FALSE(status.registered);
  EXPECT_FALSE(status.connected);
  EXPECT_EQ(status.collectors, (std::vector<std::string>{"metrics", "inventory", "events"}));
  EXPECT_EQ(status.os, "macOS (amd64)");
  EXPECT_EQ(status.platform, "darwin");

  // With no record the agent is unregistered and starts no run, so none of the run's collectors
  // were made.
  EXPECT_FALSE(AgentTestPeer::HasRun(*agent_));
  EXPECT_EQ(collectors_->count("sampler"), 0);
  EXPECT_EQ(collectors_->count("source"), 0);
  EXPECT_EQ(collectors_->count("report"), 0);
  EXPECT_EQ(collectors_->calls("fields"), std::vector<int64_t>{0});  // read once at start
  // The spool directory exists because Run opens the spool before anything else.
  struct stat st;
  EXPECT_EQ(::stat((StateDir() + "/spool").c_str(), &st), 0);

  // The socket exists while Run runs and is removed by the time it returns.
  const std::string socket = DataDir() + "/qovi.sock";
  EXPECT_EQ(::lstat(socket.c_str(), &st), 0);
  StopAgent();
  EXPECT_NE(::lstat(socket.c_str(), &st), 0);
  // Nothing reached the ingest server.
  EXPECT_TRUE(ingest_->urls().empty());
}

// A paused record starts no run, but the delivery loop still sends what an earlier process left in
// the spool.
TEST_F(AgentRunTest, PausedRecordStartsNoRunButTheSpoolIsDelivered) {
  config::Config c = RegisteredRecord();
  c.paused = true;
  WriteRecord(c);
  // A segment left behind by an earlier process, read on the first delivery pass.
  dir_.WriteFile("Library/Application Support/Qovi/state/spool/seg-00000000000000000001.ndjson",
                 "{\"left\":\"over\"}\n", 0600);
  StartAgent(1);
  EXPECT_FALSE(AgentTestPeer::HasRun(*agent_));
  EXPECT_EQ(collectors_->count("sampler"), 0);
  EXPECT_EQ(ingest_->lines(), std::vector<std::string>{"{\"left\":\"over\"}"});
  EXPECT_EQ(ingest_->urls(), std::vector<std::string>{config::BaseURL() + "/qovi-ingest"});
  // The sender's token is the record's access token.
  EXPECT_EQ(ingest_->auth(), std::vector<std::string>{"Bearer tok-1"});
}

// A record that does not parse fails New, with the parse error wrapped as "loading config: %w".
TEST_F(AgentRunTest, UnreadableRecordStopsStartUp) {
  dir_.WriteFile("Library/Application Support/Qovi/config.json", "{", 0600);
  Result<std::unique_ptr<Agent>> a = Agent::New(MakeOptions());
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message(), "loading config: parsing config: unexpected end of JSON input");
}

// A plain file where the state directory should be makes the spool's open fail, so Run returns
// before printing the running line or reading host fields.
TEST_F(AgentRunTest, SpoolThatCannotBeOpenedEndsRunBeforeAnythingStarts) {
  dir_.WriteFile("Library/Application Support/Qovi/state", "not a directory", 0600);
  NewAgent();
  qovi::Status st = agent_->Run(std::stop_token());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("creating spool dir: ", 0), 0u) << st.error().message();
  EXPECT_EQ(out_.text(), "");
  EXPECT_EQ(collectors_->count("fields"), 0);
}

// A directory at the admin token's path makes the control server fail to start. Run must then stop
// the delivery loop it already started and must start no run.
TEST_F(AgentRunTest, ControlServerThatCannotStartEndsRun) {
  WriteRecord(RegisteredRecord());
  dir_.MakeDir("Library/Application Support/Qovi/admin.token", 0700);
  NewAgent();
  // Never stopped: Run must end by itself, delivery loop included.
  std::stop_source never;
  qovi::Status st = agent_->Run(never.get_token());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("starting IPC server: writing admin token: ", 0), 0u)
      << st.error().message();
  EXPECT_EQ(out_.text(), "");
  EXPECT_FALSE(AgentTestPeer::HasRun(*agent_));
  // No sleeper left means the delivery loop was stopped and joined.
  EXPECT_EQ(clock_.Sleepers(), 0u);
}

TEST_F(AgentRunTest, ShutdownStopsTheRunAndReturnsOk) {
  WriteRecord(RegisteredRecord());
  // Four sleepers: the delivery loop and the run's three loops.
  StartAgent(4);
  EXPECT_TRUE(AgentTestPeer::HasRun(*agent_));
  StopAgent();
  EXPECT_FALSE(AgentTestPeer::HasRun(*agent_));
  // One close and one sampler_end: the run's collectors were ended once, by the shutdown.
  EXPECT_EQ(collectors_->count("close"), 1);
  EXPECT_EQ(collectors_->count("sampler_end"), 1);
  EXPECT_EQ(clock_.Sleepers(), 0u);
  // Documents spooled and delivered while it ran carry the identity.
  std::vector<nlohmann::json> beats = ingest_->docs("qovi.agent");
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0]["agent"]["id"], "dev-1");
  EXPECT_EQ(beats[0]["organization"]["name"], "Acme Corp");
  EXPECT_EQ(beats[0]["agent"]["version"], config::Version());
  EXPECT_EQ(beats[0]["host"]["hostname"], "test-mac");
  EXPECT_EQ(beats[0]["host"]["os"]["name"], "macOS");
}

// ---- start and stop of a collection run ------------------------------------

TEST_F(AgentRunTest, StartingTwiceKeepsOneRun) {
  WriteRecord(RegisteredRecord());
  StartAgent(4);
  {
    // StartLocked requires mu_, so it is held here as the agent's own callers would hold it.
    std::lock_guard<std::mutex> lock(AgentTestPeer::mu(*agent_));
    ASSERT_TRUE(AgentTestPeer::HasRunLocked(*agent_));
    // A run already exists, so neither call makes new collectors.
    AgentTestPeer::StartLocked(*agent_);
    AgentTestPeer::StartLocked(*agent_);
  }
  Settle(4);
  EXPECT_EQ(collectors_->count("sampler"), 1);
  EXPECT_EQ(collectors_->count("tracker"), 1);
  EXPECT_EQ(collectors_->count("source"), 1);
  EXPECT_EQ(collectors_->count("report"), 1);

  std::unique_lock<std::mutex> lock(AgentTestPeer::mu(*agent_));
  // StopLocked lets go of mu_ while the loops drain and takes it back before returning.
  AgentTestPeer::StopLocked(*agent_, lock);
  EXPECT_TRUE(lock.owns_lock());
  EXPECT_FALSE(AgentTestPeer::HasRunLocked(*agent_));
  // All three loops have returned when the stop does.
  EXPECT_EQ(collectors_->count("close"), 1);
  EXPECT_EQ(collectors_->count("sampler_end"), 1);
  // A second stop finds no run and ends nothing more.
  AgentTestPeer::StopLocked(*agent_, lock);
  EXPECT_EQ(collectors_->count("close"), 1);
}

// With no run, the stop never releases mu_, so a second thread that tries to take it stays blocked
// until the test unlocks.
TEST_F(AgentRunTest, StopWithoutARunKeepsTheLock) {
  StartAgent(1);
  std::unique_lock<std::mutex> lock(AgentTestPeer::mu(*agent_));
  std::atomic<bool> trying{false};
  std::atomic<bool> got{false};
  std::jthread other([&] {
    trying = true;
    std::lock_guard<std::mutex> l(AgentTestPeer::mu(*agent_));
    got = true;
  });
  while (!trying) std::this_thread::yield();
  AgentTestPeer::StopLocked(*agent_, lock);
  EXPECT_TRUE(lock.owns_lock());
  EXPECT_FALSE(got.load());  // the lock was never let go
  lock.unlock();
  other.join();
  EXPECT_TRUE(got.load());
}

// A loop whose pass takes mu_ while a stopper waits must still get it. The stop releases mu_ while
// the loops drain; if it kept mu_, the disconnect would never return.
TEST_F(AgentRunTest, StoppingWhileALoopWaitsForTheStateLockDoesNotDeadlock) {
  WriteRecord(RegisteredRecord());
  Gate gate;
  std::atomic<int> polls{0};
  collectors_->on_poll = [&](events::DeviceIDFunc& device_id) {
    // Only the second poll, at 30 s, is held at the gate; the poll at start passes.
    if (++polls != 2) return;
    gate.Pass();
    // The loop's short use of the state lock, while the stopper waits.
    EXPECT_EQ(device_id(), "dev-1");
  };
  StartAgent(4);
  // Brings the events loop to its second poll, where the gate holds it.
  clock_.Advance(seconds(30));
  ASSERT_TRUE(gate.WaitEntered());
  // Disconnect stops the run while holding ops_, so it blocks until the held events loop returns.
  std::future<qovi::Status> disconnect = std::async(std::launch::async, [&] { return agent_->Disconnect(); });
  // The telemetry loop has seen the stop: the stopper is waiting for the
  // events loop, which is held at its poll.
  ASSERT_TRUE(collectors_->WaitCount("sampler_end", 1));
  // Still waiting, because the events loop is held at the gate.
  EXPECT_EQ(disconnect.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Opening the gate lets the poll take mu_ and finish, and then the stop completes.
  gate.Open();
  ASSERT_EQ(disconnect.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(disconnect.get().ok());
  EXPECT_EQ(collectors_->count("close"), 1);
}

TEST_F(AgentRunTest, PauseDuringALegacyReportReturnsAfterTheReport) {
  WriteRecord(RegisteredRecord());
  Gate gate;
  collectors_->on_report = [&] { gate.Pass(); };
  // Three sleepers: the delivery loop and the two loops not held by the report.
  StartAgent(3);  // the legacy loop is held in its first report
  ASSERT_TRUE(gate.WaitEntered());
  // The report count as seen right after SetPaused returns; it stays at -1 until then.
  std::atomic<int> reports_when_paused{-1};
  std::future<qovi::Status> pause = std::async(std::launch::async, [&] {
    qovi::Status st = agent_->SetPaused(true);
    reports_when_paused = collectors_->count("report");
    return st;
  });
  // The other two loops end first, while the pause still waits for the legacy loop.
  ASSERT_TRUE(collectors_->WaitCount("close", 1));
  ASSERT_TRUE(collectors_->WaitCount("sampler_end", 1));
  EXPECT_EQ(pause.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  gate.Open();
  ASSERT_EQ(pause.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(pause.get().ok());
  // Only the held report ran: after seeing the stop, the legacy loop started no second one.
  EXPECT_EQ(reports_when_paused.load(), 1);
  // The report that finished is counted in the paused record.
  config::Config saved = ReadRecord();
  EXPECT_TRUE(saved.paused);
  EXPECT_EQ(saved.events_today, 1);
  EXPECT_FALSE(AgentTestPeer::HasRun(*agent_));
}

// ---- schedules ---------------------------------------------------------------

// The tools of the host readers: "who" is a real child that sleeps far past
// any patience (and past the runner's own limit), every other tool is
// missing. Records how each run of "who" ended.
class HangingWho final : public sys::CommandRunner {
 public:
  // Runs a real "sleep 600" child in place of "who", with the caller's options, so the real
  // runner's handling of the stop token is what ends it. Every other tool fails as not found.
  sys::CommandResult Run(const std::vector<std::string>& argv, const sys::CommandOptions& options) override {
    if (argv.empty() || argv[0] != "who") {
      sys::CommandResult missing;
      missing.status = sys::NotFoundError(argv.empty() ? "" : argv[0]);
      return missing;
    }
    {
      std::lock_guard lock(mu_);
      ++started_;
      cv_.notify_all();
    }
    // "exec" makes the sleep replace the shell, so ending the child ends the sleep itself.
    sys::CommandResult r = sys::RealRunner().Run({"sh", "-c", "exec sleep 600"}, options);
    std::lock_guard lock(mu_);
    // Records how the run ended, as status text, for the test to compare.
    ended_.push_back(testkit::StatusText(r.status));
    cv_.notify_all();
    return r;
  }
  // True once any run of "who" has started; false if none starts within kPatience.
  bool WaitStarted() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return started_ > 0; });
  }
  std::vector<std::string> ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  // Shared between the telemetry loop's thread, which runs the tool, and the test thread.
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;                  // guarded by mu_
  std::vector<std::string> ended_;  // guarded by mu_
};

TEST_F(AgentRunTest, PauseAnswersAtOnceWhileAToolHangs) {
  WriteRecord(RegisteredRecord());
  HangingWho tools;
  Options o = MakeOptions();
  o.runner = &tools;
  // The collectors of this build read the host and metrics through the hanging runner; the
  // interface reader returns no value and the path check answers false for every path.
  o.collectors = std::make_shared<HostCollectors>(
      hostinfo::Sources{&host_, &tools, [] { return std::optional<std::vector<hostinfo::Interface>>(); }},
      metrics::ReaderEnv{&tools, &clock_, [](const std::string&) { return false; }});
  Result<std::unique_ptr<Agent>> a = Agent::New(std::move(o));
  ASSERT_TRUE(a.ok()) << a.error().message();
  agent_ = std::move(a).value();
  // The delivery, legacy and events loops sleep; the telemetry loop's first
  // pass hangs in "who".
  StartAgent(3);
  ASSERT_TRUE(tools.WaitStarted());

  // The pause stops the run holding the operations lock: it answers as soon
  // as the stop request has killed the tool, long before the tool's limit.
  ipc::Client client(layout());
  std::future<ipc::CallResult> pause =
      std::async(std::launch::async, [&] { return client.Call("pause", ipc::PauseRequest{true}); });
  // The pause must answer within kPatience, far sooner than the 600 s sleep, because stopping the
  // run stops the tool.
  ASSERT_EQ(pause.wait_for(kPatience), std::future_status::ready);
  ipc::CallResult paused = pause.get();
  EXPECT_TRUE(paused.status.ok()) << paused.status.error().message();
  // Exactly one run of "who" happened, and it ended as "stopped".
  EXPECT_EQ(tools.ended(), std::vector<std::string>{"stopped"});
  EXPECT_FALSE(AgentTestPeer::HasRun(*agent_));
  EXPECT_TRUE(ReadRecord().paused);
}

TEST_F(AgentRunTest, AnExceptionInALoopIsOneLineAndTheDaemonGoesOn) {
  WriteRecord(RegisteredRecord());
  // Every posture pass throws; only the telemetry loop's task ends.
  collectors_->on_posture = [] { throw std::runtime_error("posture reader failed"); };
  StartAgent(4);
  // The telemetry loop ends at its first posture pass; the others sleep on.
  AdvanceTo(seconds(30), 3);
  // The line is written as the loop ends, which may be after the others sleep.
  ASSERT_TRUE(err_.WaitFor("\n"));
  EXPECT_EQ(err_.text(), "qovi: telemetry: posture reader failed\n");
  AdvanceTo(seconds(60), 3);
  // The events loop keeps polling every 30 s after the telemetry loop has ended.
  EXPECT_EQ(collectors_->calls("poll"), (std::vector<int64_t>{0, 30, 60}));
  // The control server still answers.
  ipc::CallResult call = ipc::Client(layout()).Call("status");
  EXPECT_TRUE(call.status.ok()) << call.status.error().message();
}

TEST_F(AgentRunTest, TelemetrySchedule) {
  WriteRecord(RegisteredRecord());
  StartAgent(4);
  // Over 8000 s, samples run every 60 s from 0 and posture runs at 30 s and then every 900 s.
  // Inventory runs at 120 s and then every 3600 s, and host fields at start and then every 3600 s:
  // 0, 3600 and 7200.
  AdvanceTo(seconds(8000), 4);
  EXPECT_EQ(collectors_->calls("sample"), Every(0, 60, 8000));
  EXPECT_EQ(collectors_->calls("posture"), Every(30, 900, 8000));
  EXPECT_EQ(collectors_->calls("inventory"), Every(120, 3600, 8000));
  EXPECT_EQ(collectors_->calls("fields"), (std::vector<int64_t>{0, 3600, 7200}));
  // One sampler and one tracker for the whole run.
  EXPECT_EQ(collectors_->count("sampler"), 1);
  EXPECT_EQ(collectors_->count("tracker"), 1);
  EXPECT_EQ(err_.text(), "");
}

TEST_F(AgentRunTest, LongPassesDelayTheOthersAndReArmFromTheirEnd) {
  WriteRecord(RegisteredRecord());
  std::atomic<int> postures{0};
  // The first posture pass takes 100 s.
  collectors_->on_posture = [&] {
    // Advancing inside the first pass makes it end at 130 s.
    if (++postures == 1) clock_.Advance(seconds(100));
  };
  StartAgent(4);
  AdvanceTo(seconds(2100), 4);
  // Posture re-arms 900 s from the end of each pass: 30, then 130 + 900 = 1030, then 1030 + 900 =
  // 1930.
  EXPECT_EQ(collectors_->calls("posture"), (std::vector<int64_t>{30, 1030, 1930}));
  // The inventory timer came due during the long pass and ran after it.
  EXPECT_EQ(collectors_->calls("inventory"), std::vector<int64_t>{130});
  // The sample ticks missed during it ran once, then back on the grid.
  std::vector<int64_t> samples = collectors_->calls("sample");
  ASSERT_GE(samples.size(), 4u);
  // The ticks at 60 and 120 fell inside the long pass; one catch-up sample ran at 130, then 180
  // and 240 on the 60 s grid from start.
  EXPECT_EQ(std::vector<int64_t>(samples.begin(), samples.begin() + 4), (std::vector<int64_t>{0, 130, 180, 240}));
}

TEST_F(AgentRunTest, PassesHandTheirDocumentsToOneEnqueueInOrder) {
  WriteRecord(RegisteredRecord());
  StartAgent(4);
  // By 30 s the sample pass at 0 and the posture pass at 30 have run and been delivered.
  AdvanceTo(seconds(30), 4);
  const std::vector<std::string> datasets = Datasets(ingest_->docs());
  // One sample pass comes out in this order: the sampler's documents, uptime, users, and the
  // heartbeat last.
  EXPECT_EQ(RunOf(datasets, "qovi.test.cpu", 5),
            (std::vector<std::string>{"qovi.test.cpu", "qovi.test.memory", "qovi.system.uptime", "qovi.test.users",
                                      "qovi.agent"}));
  // The posture document comes first, then the other posture-pass documents, including one drive
  // document per drive.
  EXPECT_EQ(RunOf(datasets, "qovi.posture", 4),
            (std::vector<std::string>{"qovi.posture", "qovi.test.timesync", "qovi.system.drive",
                                      "qovi.system.drive"}));
  std::vector<nlohmann::json> posture = ingest_->docs("qovi.posture");
  ASSERT_EQ(posture.size(), 1u);
  EXPECT_EQ(posture[0]["qovi"]["posture"]["firewall"]["enabled"], true);
  EXPECT_EQ(posture[0]["qovi"]["posture"]["disk_encryption"]["provider"], "FileVault");
  EXPECT_FALSE(posture[0]["qovi"]["posture"].contains("patch"));
  // Every document of one pass has the pass's one instant.
  std::vector<nlohmann::json> docs = ingest_->docs();
  for (const auto& d : docs) {
    // Uptime belongs to the sample pass at 0 s.
    if (d["event"]["dataset"] == "qovi.system.uptime") {
      EXPECT_EQ(d["@timestamp"], "2026-01-01T00:00:00Z");
    }
    // Drive documents belong to the posture pass at 30 s.
    if (d["event"]["dataset"] == "qovi.system.drive") {
      EXPECT_EQ(d["@timestamp"], "2026-01-01T00:00:30Z");
    }
  }
}

TEST_F(AgentRunTest, UsersDocumentOnlyWhenSessionsWereRead) {
  WriteRecord(RegisteredRecord());
  collectors_->users_readable = false;
  StartAgent(4);
  const std::vector<std::string> datasets = Datasets(ingest_->docs());
  // Without readable sessions there is no users document, and the heartbeat follows uptime
  // directly.
  EXPECT_EQ(RunOf(datasets, "qovi.test.cpu", 4),
            (std::vector<std::string>{"qovi.test.cpu", "qovi.test.memory", "qovi.system.uptime", "qovi.agent"}));
}

TEST_F(AgentRunTest, HostFieldsRefreshReachesLaterDocuments) {
  WriteRecord(RegisteredRecord());
  StartAgent(4);
  AdvanceTo(seconds(3660), 4);
  std::vector<nlohmann::json> beats = ingest_->docs("qovi.agent");
  // 62 heartbeats, one per sample pass at 0, 60, …, 3660: 3660 / 60 + 1 = 62.
  ASSERT_EQ(beats.size(), 62u);
  EXPECT_EQ(beats.front()["host"]["name"], "gen-1");
  EXPECT_EQ(beats[59]["host"]["name"], "gen-1");  // 3540 s
  EXPECT_EQ(beats.back()["host"]["name"], "gen-2");  // 3660 s, after the refresh at 3600 s
}

TEST_F(AgentRunTest, EventsSchedule) {
  WriteRecord(RegisteredRecord());
  StartAgent(4);
  AdvanceTo(seconds(2000), 4);
  // Polls every 30 s from 0; health passes at 0, 900 and 1800.
  EXPECT_EQ(collectors_->calls("poll"), Every(0, 30, 2000));
  EXPECT_EQ(collectors_->calls("health"), (std::vector<int64_t>{0, 900, 1800}));
  EXPECT_EQ(collectors_->count("source"), 1);
  // Polled documents were spooled, built with the device-ID function.
  std::vector<nlohmann::json> events = ingest_->docs("qovi.test.event");
  // One event per poll: 67 polls from 0 to 1980 s.
  ASSERT_EQ(events.size(), Every(0, 30, 2000).size());
  EXPECT_EQ(events[0]["qovi"]["test"]["device"], "dev-1");
}

TEST_F(AgentRunTest, AHeldLogPollNeverHoldsBackTheSecurityEvents) {
  WriteRecord(RegisteredRecord());
  collectors_->held_logs = true;
  StartAgent(4);  // the log task is held in its first poll, not asleep
  ASSERT_TRUE(collectors_->WaitCount("log_poll", 1));
  // The security-event polls go on at 0, 30, 60 and 90 s while the log task is held.
  AdvanceTo(seconds(90), 4);
  EXPECT_EQ(collectors_->calls("poll"), (std::vector<int64_t>{0, 30, 60, 90}));
  EXPECT_EQ(ingest_->docs("qovi.test.event").size(), 4u);
  EXPECT_TRUE(ingest_->docs("qovi.test.log").empty());
  // The first health document waits for the log source's first checks.
  EXPECT_TRUE(ingest_->docs("qovi.telemetry.health").empty());

  // Once released, the log task finishes its first poll and reports its checks, and only then can
  // a health document go out.
  collectors_->ReleaseLogs();
  ASSERT_TRUE(collectors_->WaitCount("log_health", 1));
  // Five sleepers now, because the log task sleeps too.
  Settle(5);
  AdvanceTo(seconds(120), 5);
  EXPECT_EQ(collectors_->calls("poll"), (std::vector<int64_t>{0, 30, 60, 90, 120}));
  EXPECT_EQ(collectors_->calls("log_poll"), (std::vector<int64_t>{0, 90, 120}));
  EXPECT_EQ(ingest_->docs("qovi.test.log").size(), 3u);
  const std::vector<nlohmann::json> health = ingest_->docs("qovi.telemetry.health");
  ASSERT_EQ(health.size(), 1u);
  // The log source's check "test.logs" is nested under checks as test → logs.
  EXPECT_EQ(health[0]["qovi"]["telemetry"]["checks"]["test"]["logs"], true);

  StopAgent();
  // Stopping joins the log task, which closes its source once.
  EXPECT_EQ(collectors_->count("log_close"), 1);
}

TEST_F(AgentRunTest, LegacyReportSchedule) {
  WriteRecord(RegisteredRecord());
  StartAgent(4);
  AdvanceTo(seconds(2000), 4);
  // Reports at 0 s and then every 600 s.
  EXPECT_EQ(collectors_->calls("report"), (std::vector<int64_t>{0, 600, 1200, 1800}));
  std::vector<config::Config> reported = collectors_->reported();
  ASSERT_EQ(reported.size(), 4u);
  EXPECT_EQ(reported[0].access_token, "tok-1");
  // Each report receives the record with the count so far, so the fourth sees 3 and its success
  // saves 4.
  EXPECT_EQ(reported[3].events_today, 3);
  config::Config saved = ReadRecord();
  EXPECT_EQ(saved.events_today, 4);
  // last_sync is the instant of the last successful report, 1800 s after start.
  EXPECT_EQ(saved.last_sync, testkit::FakeClock::DefaultStart().AddSeconds(1800));
}

TEST_F(AgentRunTest, LegacyReportOutcomes) {
  struct Case {
    std::string name;
    std::optional<qovi::Status> result;
    int64_t events_today;
    std::string err;
  };
  // A sent report adds one to events_today and sets last_sync. A failed one prints one line and
  // changes neither. No report (nullopt) neither counts nor prints.
  const std::vector<Case> cases = {
      {"sent", OkStatus(), 1, ""},
      {"failed", qovi::Status(Error("posting report: status 502")), 0,
       "qovi: metrics send failed: posting report: status 502\n"},
      {"no report in this build", std::nullopt, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    testkit::FakeClock clock;
    // Each case gets its own directory, clock and collectors, so counts do not carry over between
    // cases.
    auto collectors = std::make_shared<FakeCollectors>(&clock, clock.Monotonic());
    collectors->report_result = [&] { return c.result; };
    Sink out, err;
    Options o = MakeOptions();
    o.layout = config::Layout(host_, dir.path());
    o.clock = &clock;
    o.collectors = collectors;
    o.out = out.writer();
    o.err = err.writer();
    config::Config rec = RegisteredRecord();
    ASSERT_TRUE(rec.Save(o.layout).ok());
    Result<std::unique_ptr<Agent>> a = Agent::New(o);
    ASSERT_TRUE(a.ok());
    {
      // Leaving the scope destroys the jthread, which requests stop and joins, so Run has returned
      // before the record is read.
      std::jthread run([&](std::stop_token stop) { EXPECT_TRUE(a.value()->Run(stop).ok()); });
      // Four sleepers mean the first legacy report has finished.
      ASSERT_TRUE(clock.WaitForSleepers(4, kPatience));
    }
    Result<config::Config> saved = config::Load(o.layout);
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->events_today, c.events_today);
    // last_sync equals the clock's now only in the sent case.
    EXPECT_EQ(saved->last_sync == clock.Now(), c.events_today == 1);
    EXPECT_EQ(err.text(), c.err);
  }
}

TEST_F(AgentRunTest, EventsTodayCountsSuccessfulReportsAcrossRestarts) {
  WriteRecord(RegisteredRecord());
  StartAgent(4);
  // Reports at 0 and 600 s: two successes.
  AdvanceTo(seconds(600), 4);
  StopAgent();
  EXPECT_EQ(ReadRecord().events_today, 2);

  // A new agent reads the saved count; its first report sees 2 and saves 3.
  agent_.reset();
  StartAgent(4);
  EXPECT_EQ(ReadRecord().events_today, 3);
  std::vector<config::Config> reported = collectors_->reported();
  ASSERT_EQ(reported.size(), 3u);
  EXPECT_EQ(reported[2].events_today, 2);
}

TEST_F(AgentRunTest, CheckpointStoreThatCannotBeOpenedEndsOnlyTheEventsLoop) {
  WriteRecord(RegisteredRecord());
  // A directory where the checkpoint file should be makes the events loop end before it makes a
  // source, with one printed line, while the other loops run on.
  dir_.MakeDir("Library/Application Support/Qovi/state/checkpoints.json", 0700);
  StartAgent(3);  // legacy, telemetry and delivery loops
  EXPECT_EQ(err_.text().rfind("qovi: checkpoints: reading checkpoints: ", 0), 0u) << err_.text();
  // No source was made.
  EXPECT_EQ(collectors_->count("source"), 0);
  AdvanceTo(seconds(600), 3);
  EXPECT_EQ(collectors_->calls("sample"), Every(0, 60, 600));
  EXPECT_EQ(collectors_->calls("report"), (std::vector<int64_t>{0, 600}));
  // The run still ends as a whole.
  ASSERT_TRUE(agent_->SetPaused(true).ok());
  EXPECT_FALSE(AgentTestPeer::HasRun(*agent_));
  EXPECT_EQ(collectors_->count("sampler_end"), 1);
}

TEST_F(AgentRunTest, HealthPassesSetTheGapsAndSpoolAHealthDocument) {
  WriteRecord(RegisteredRecord());
  // Three checks: one present, one missing with a reason, and one missing with an empty reason.
  collectors_->set_checks({{"log.alpha", "Alpha", true, ""},
                           {"log.beta", "Beta", false, "not readable"},
                           {"log.gamma", "Gamma", false, ""}});
  StartAgent(4);
  // Each gap reads "Name: reason", or the name alone when the reason is empty; present checks are
  // left out.
  EXPECT_EQ(agent_->Status().health, (std::vector<std::string>{"Beta: not readable", "Gamma"}));
  std::vector<nlohmann::json> health = ingest_->docs("qovi.telemetry.health");
  ASSERT_EQ(health.size(), 1u);
  // Dotted check IDs become nested keys, so log.beta is checks.log.beta.
  EXPECT_EQ(health[0]["qovi"]["telemetry"]["gaps"], 2);
  EXPECT_EQ(health[0]["qovi"]["telemetry"]["checks"]["log"]["beta"], false);
  EXPECT_EQ(health[0]["qovi"]["telemetry"]["missing"], (nlohmann::json{"Beta", "Gamma"}));

  // A pass with no checks at all empties the gaps and spools nothing.
  collectors_->set_checks({});
  AdvanceTo(seconds(900), 4);
  EXPECT_EQ(collectors_->calls("health"), (std::vector<int64_t>{0, 900}));
  EXPECT_TRUE(agent_->Status().health.empty());
  // Still only the first health document; an empty check list spooled none.
  EXPECT_EQ(ingest_->docs("qovi.telemetry.health").size(), 1u);
}

TEST_F(AgentRunTest, PlatformEventSourceReportsTheMissingSecurityEventLogger) {
  WriteRecord(RegisteredRecord());
  collectors_->fake_source = false;  // the log collector is polled on a fifth task
  StartAgent(5);
  AdvanceTo(seconds(60), 5);
  // The platform source's eslogger check fails, and its name and reason become the only gap.
  EXPECT_EQ(agent_->Status().health, (std::vector<std::string>{
                                         "Endpoint Security (eslogger): eslogger not found (macOS 13 or later is required)"}));
  std::vector<nlohmann::json> health = ingest_->docs("qovi.telemetry.health");
  ASSERT_EQ(health.size(), 1u);
  EXPECT_EQ(health[0]["qovi"]["telemetry"]["checks"]["macos"]["eslogger"], false);
  EXPECT_EQ(health[0]["qovi"]["telemetry"]["missing"], (nlohmann::json{"Endpoint Security (eslogger)"}));
  // No Endpoint Security events are delivered while eslogger is missing.
  EXPECT_TRUE(ingest_->docs("qovi.macos.esf").empty());
  EXPECT_EQ(collectors_->count("source"), 1);
}

// While it lives, no file of this process grows past a byte: every append
// to the spool fails as on a full disk. Lift it to write files of the test.
class FileSizeLimit {
 public:
  // Saves the current limit and ignores SIGXFSZ, so a write past the limit fails with an error
  // instead of ending the process.
  FileSizeLimit() {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);  // the write fails instead
  }
  ~FileSizeLimit() {
    Lift();
    ::signal(SIGXFSZ, old_handler_);
  }
  // Limits files to one byte, so any append that grows a spool segment fails.
  void Set() {
    struct rlimit rl = saved_;
    rl.rlim_cur = 1;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &rl), 0);
  }
  void Lift() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  struct rlimit saved_ {};
  sighandler_t old_handler_ = SIG_DFL;
};

TEST_F(AgentRunTest, ASpoolThatRefusesAppendsShowsItAndLosesNoLine) {
  WriteRecord(RegisteredRecord());
  collectors_->fake_source = false;  // the log collector is polled on a fifth task
  const std::string log = dir_.WriteFile("logs/app.log", "");
  // One custom plain-text source that reads the test log.
  dir_.WriteFile("Library/Application Support/Qovi/sources.json",
                 R"({"sources": [{"name": "app", "format": "plain", "paths": [")" + log + R"("]}]})");
  StartAgent(5);  // the first poll positions the log at its end

  FileSizeLimit full;
  int next = 0;
  const auto write = [&](int n) {
    std::string lines;
    for (int i = 0; i < n; ++i) lines += "line-" + std::to_string(next++) + "\n";
    testkit::AppendFile(log, lines);
  };
  std::string failure;
  // The polls at 30, 60 and 90 s each find 10 new lines but cannot spool them. The limit is lifted
  // before reading the status, so the test's own writes work.
  for (int poll = 1; poll <= 3; ++poll) {
    SCOPED_TRACE(poll);
    write(10);
    full.Set();
    AdvanceTo(seconds(30 * poll), 5);
    full.Lift();
    const ipc::StatusResponse st = agent_->Status();
    // The status shows the last spool failure and the matching "Telemetry spool" gap.
    EXPECT_TRUE(st.last_error.starts_with("writing spool: write ")) << st.last_error;
    EXPECT_NE(std::find(st.health.begin(), st.health.end(), "Telemetry spool: " + st.last_error), st.health.end());
    failure = st.last_error;
  }
  EXPECT_TRUE(ingest_->docs("qovi.custom.app").empty());

  // With appends working again, the poll at 120 s spools all 40 lines in order, so none of the 30
  // refused lines is lost.
  write(10);
  AdvanceTo(seconds(120), 5);
  std::vector<std::string> messages;
  for (const nlohmann::json& d : ingest_->docs("qovi.custom.app")) messages.push_back(d["message"]);
  std::vector<std::string> want;
  for (int i = 0; i < 40; ++i) want.push_back("line-" + std::to_string(i));
  EXPECT_EQ(messages, want);

  // The health document that went out once appends worked again says they
  // failed, with the error's text; the status no longer does.
  std::vector<nlohmann::json> health = ingest_->docs("qovi.telemetry.health");
  ASSERT_FALSE(health.empty());
  EXPECT_EQ(health.back()["qovi"]["telemetry"]["checks"]["agent"]["spool"], false);
  const nlohmann::json& missing = health.back()["qovi"]["telemetry"]["missing"];
  EXPECT_NE(std::find(missing.begin(), missing.end(), "Telemetry spool"), missing.end()) << missing.dump();
  const ipc::StatusResponse st = agent_->Status();
  EXPECT_EQ(st.last_error, "");
  for (const std::string& gap : st.health) EXPECT_FALSE(gap.starts_with("Telemetry spool")) << gap;

  // Each loop printed its failure once, not at every pass.
  const std::string err = err_.text();
  // Counts each occurrence of the needle in the error text, overlapping ones included.
  const auto count = [&err](const std::string& needle) {
    size_t n = 0;
    for (size_t at = err.find(needle); at != std::string::npos; at = err.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("qovi: spooling events: " + failure + "\n"), 1u) << err;
  // Only the telemetry loop's prefix is counted, since its failure text is not captured here.
  EXPECT_EQ(count("qovi: spooling telemetry: "), 1u) << err;
}

TEST_F(AgentRunTest, AFailedEnqueueLosesThePassAndTheLoopGoesOn) {
  WriteRecord(RegisteredRecord());
  // Poisoned documents carry a NaN that the encoder refuses, so the enqueue of the whole pass
  // fails.
  collectors_->poison = true;
  StartAgent(4);
  AdvanceTo(seconds(60), 4);
  const std::string err = err_.text();
  EXPECT_NE(err.find("qovi: spooling telemetry: encoding document: json: unsupported value: NaN\n"),
            std::string::npos) << err;
  EXPECT_NE(err.find("qovi: spooling events: encoding document: json: unsupported value: NaN\n"),
            std::string::npos) << err;
  // After each failed pass, the loops go on at their schedules.
  EXPECT_EQ(collectors_->calls("sample"), (std::vector<int64_t>{0, 60}));
  EXPECT_EQ(collectors_->calls("poll"), (std::vector<int64_t>{0, 30, 60}));
  // Nothing of those passes was spooled; the posture pass was.
  EXPECT_TRUE(ingest_->docs("qovi.agent").empty());
  EXPECT_TRUE(ingest_->docs("qovi.test.event").empty());
  EXPECT_EQ(ingest_->docs("qovi.posture").size(), 1u);
}

TEST_F(AgentRunTest, HeartbeatDroppedIntervalStartsAfreshWithEachRun) {
  WriteRecord(RegisteredRecord());
  // A cursor that records 7 documents already dropped.
  dir_.WriteFile("Library/Application Support/Qovi/state/spool/cursor.json",
                 R"({"segment":"","offset":0,"dropped":7})", 0600);
  StartAgent(4);
  AdvanceTo(seconds(60), 4);
  ASSERT_TRUE(agent_->SetPaused(true).ok());
  ASSERT_TRUE(agent_->SetPaused(false).ok());
  Settle(4);

  std::vector<nlohmann::json> beats = ingest_->docs("qovi.agent");
  ASSERT_EQ(beats.size(), 3u);
  // dropped_interval is the change since the run's previous heartbeat. It is 7 at a run's first
  // heartbeat, counted from 0, and 0 at the next. After pause and resume start a new run, it is 7
  // again.
  const std::vector<int64_t> intervals = {7, 0, 7};
  for (size_t i = 0; i < beats.size(); ++i) {
    SCOPED_TRACE(i);
    const nlohmann::json& a = beats[i]["qovi"]["agent"];
    EXPECT_EQ(a["spool"]["dropped"], 7);
    EXPECT_EQ(a["spool"]["dropped_interval"], intervals[i]);
    EXPECT_EQ(a["collector_errors"], 3);
  }
  // By the second heartbeat a batch had been delivered.
  EXPECT_TRUE(beats[1]["qovi"]["agent"].contains("last_success"));
  // The resume made a second sampler for the new run.
  EXPECT_EQ(collectors_->count("sampler"), 2);
}

}  // namespace
}  // namespace qovi::agent

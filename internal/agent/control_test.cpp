/*
 * Exercises the agent's control operations on an AgentFixture that supplies a fake clock, fake
 * collectors, a fake ingest endpoint, and scripted enrolment and device-check functions whose
 * calls it records. The tests cover Status and About, Register with its progress stream,
 * Disconnect, SetPaused and ImportLegacy. They also cover adoption of per-user legacy files when
 * an agent is created, and the server confirmation Run performs for a record naming another
 * server. Finally, they cover the ordering that ops_ imposes on calls arriving over the control
 * socket.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/agent/agent_testing.h"
#include "internal/api/api.h"
#include "internal/config/build.h"
#include "internal/ipc/client.h"
#include "internal/ipc/messages.h"
#include "internal/registration/registration.h"
#include "internal/testkit/fake_service.h"
#include "internal/testkit/stub_runner.h"

namespace qovi::agent {
namespace {

using std::chrono::seconds;
using testkit::Exists;

// Only the permission bits are kept; a path that cannot be stat'ed gives 0, which never equals an
// expected mode.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// An enrolment that notifies as the real one does on a device it already
// knows, and returns `record`.
EnrolFunc ScriptedEnrolment(config::Config record) {
  return [record](const std::string&, const std::string&, const registration::Notify& notify,
                  std::stop_token) -> Result<config::Config> {
    std::vector<registration::StepInfo> steps = registration::InitialSteps();
    // Notifies only when a callback was given, so a null notify is accepted.
    auto n = [&] {
      if (notify) notify(steps);
    };
    using S = registration::StepStatus;
    steps[0].status = S::kInProgress;
    n();
    steps[0].status = S::kComplete;
    n();
    steps[1].status = S::kInProgress;
    n();
    steps[1].status = S::kComplete;
    n();
    steps[2].status = S::kInProgress;
    n();
    steps[2].name = "Device already registered";
    steps[2].detail = record.device_id;
    steps[2].status = S::kComplete;
    n();
    steps[3].status = S::kInProgress;
    n();
    steps[3].status = S::kComplete;
    n();
    return record;
  };
}

// A complete legacy registration; the refusal cases clear one field at a time from it.
ipc::LegacyConfig Legacy() {
  ipc::LegacyConfig l;
  l.org_id = "org-old";
  l.org_name = "Old Org";
  l.device_id = "dev-old";
  l.access_token = "tok-old";
  l.registered_at = base::Instant::FromUnix(1700000000);
  return l;
}

class ControlTest : public AgentFixture {};

// ---- Status and About -------------------------------------------------------

TEST_F(ControlTest, StatusAndAboutReportTheRecordAndTheGaps) {
  config::Config c = RegisteredRecord();
  c.events_today = 12;
  WriteRecord(c);
  // One failed check, whose name and detail become the single health gap.
  collectors_->set_checks({{"es", "Endpoint security", false, "no Full Disk Access"}});
  // Seeds the spool cursor with five dropped documents, which Status then reports as dropped.
  dir_.WriteFile("Library/Application Support/Qovi/state/spool/cursor.json",
                 R"({"segment":"","offset":0,"dropped":5})", 0600);
  ingest_->set_status(503);  // keep the documents in the spool
  StartAgent(4);

  ipc::StatusResponse s = agent_->Status();
  EXPECT_TRUE(s.registered);
  EXPECT_TRUE(s.connected);
  EXPECT_FALSE(s.paused);
  EXPECT_EQ(s.org_id, "org-1");
  EXPECT_EQ(s.org_name, "Acme Corp");
  EXPECT_EQ(s.device_id, "dev-1");
  EXPECT_EQ(s.device_name, "test-mac");
  EXPECT_EQ(s.os, "macOS (amd64)");
  EXPECT_EQ(s.platform, "darwin");
  EXPECT_EQ(s.version, config::Version());
  EXPECT_EQ(s.collectors, (std::vector<std::string>{"metrics", "inventory", "events"}));
  EXPECT_EQ(s.events_today, 13);  // one report since the start
  EXPECT_EQ(s.registered_at, c.registered_at);
  EXPECT_GT(s.spool_bytes, 0);
  EXPECT_EQ(s.dropped, 5);
  EXPECT_TRUE(s.last_delivered.IsZero());
  // The delivery error shows because the spool itself has no error.
  EXPECT_EQ(s.last_error, "ingest endpoint returned 503");
  // A gap is rendered as the check's name, a colon, then its detail.
  EXPECT_EQ(s.health, std::vector<std::string>{"Endpoint security: no Full Disk Access"});

  ipc::AboutResponse a = agent_->About();
  EXPECT_EQ(a.org_id, "org-1");
  EXPECT_EQ(a.org_name, "Acme Corp");
  EXPECT_EQ(a.device_id, "dev-1");
  EXPECT_EQ(a.device_name, "test-mac");
  EXPECT_EQ(a.version, config::Version());
  EXPECT_EQ(a.os, "macOS (amd64)");
  EXPECT_EQ(a.platform, "darwin");
  EXPECT_EQ(a.registered_at, c.registered_at);
}

TEST_F(ControlTest, StatusBeforeRunHasNoPipelineFigures) {
  // An agent that has not run has no pipeline, so spool size and last delivery keep their zero
  // values.
  NewAgent();
  ipc::StatusResponse s = agent_->Status();
  EXPECT_FALSE(s.registered);
  EXPECT_EQ(s.spool_bytes, 0);
  EXPECT_TRUE(s.last_delivered.IsZero());
}

// ---- Register ----------------------------------------------------------------

TEST_F(ControlTest, RegisterOnARegisteredAgentFailsWithoutEnrolling) {
  config::Config c = RegisteredRecord();
  // The quotes in the name show that the error text escapes them.
  c.org_name = "Acme \"Corp\"";
  WriteRecord(c);
  NewAgent();
  Result<ipc::RegisterResult> r = agent_->Register("org-2", "1234", nullptr, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "already registered to \"Acme \\\"Corp\\\"\"; disconnect first");
  // No enrolment was attempted, so the refusal came first.
  EXPECT_TRUE(enrolments_.empty());
}

TEST_F(ControlTest, RegisterStreamsProgressSavesAndStartsCollecting) {
  config::Config enrolled = RegisteredRecord();
  enrolled.device_id = "dev-9";
  enrol_ = ScriptedEnrolment(enrolled);
  StartAgent(1);

  std::vector<ipc::RegisterProgress> progress;
  Result<ipc::RegisterResult> r =
      agent_->Register("acme", "1234", [&](const ipc::RegisterProgress& p) { progress.push_back(p); }, {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value(), (ipc::RegisterResult{"org-1", "Acme Corp", "dev-9"}));
  ASSERT_EQ(enrolments_.size(), 1u);
  EXPECT_EQ(enrolments_[0], (std::pair<std::string, std::string>{"acme", "1234"}));

  const std::string reached = "Reached " + config::ServiceDisplayName();
  const std::string detail3 = "syslog, auth, perf, inventory";
  // Trace: when step 0 starts, step 0 is reported in progress. Once it completes, the first
  // incomplete step is 1, still pending, and so on until all four complete and the last is
  // reported complete. Step 2's new name never appears, because once step 2 completes the line
  // reports step 3.
  const std::vector<ipc::RegisterProgress> want = {
      {0, 4, reached, "in_progress", ""},
      {1, 4, "PIN verified", "pending", ""},
      {1, 4, "PIN verified", "in_progress", ""},
      {2, 4, "Device identity issued", "pending", ""},
      {2, 4, "Device identity issued", "in_progress", ""},
      {3, 4, "Collectors started", "pending", detail3},
      {3, 4, "Collectors started", "in_progress", detail3},
      {3, 4, "Collectors started", "complete", detail3},
  };
  EXPECT_EQ(progress, want);

  EXPECT_EQ(ReadRecord(), enrolled);
  // The saved record has mode 0600.
  EXPECT_EQ(ModeOf(DataDir() + "/config.json"), 0600u);
  Settle(4);
  EXPECT_TRUE(AgentTestPeer::HasRun(*agent_));
  // A single sampler shows the collection run started once.
  EXPECT_EQ(collectors_->count("sampler"), 1);
  EXPECT_TRUE(agent_->Status().connected);
}

TEST_F(ControlTest, RegisterWithoutProgressFunctionDropsNotifications) {
  enrol_ = ScriptedEnrolment(RegisteredRecord());
  NewAgent();
  Result<ipc::RegisterResult> r = agent_->Register("acme", "1234", nullptr, {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Before Run there is no collection run to start.
  EXPECT_FALSE(AgentTestPeer::HasRun(*agent_));
  EXPECT_TRUE(agent_->Status().registered);
}

TEST_F(ControlTest, FailedEnrolmentLeavesTheRecordAlone) {
  enrol_ = [](const std::string&, const std::string&, const registration::Notify&,
              std::stop_token) -> Result<config::Config> {
    // The enrolment's own error is returned unchanged, with no prefix.
    return Error("authentication failed: authentication failed: invalid organisation or PIN");
  };
  StartAgent(1);
  Result<ipc::RegisterResult> r = agent_->Register("acme", "0000", nullptr, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "authentication failed: authentication failed: invalid organisation or PIN");
  // No config file is written when enrolment fails.
  EXPECT_FALSE(Exists(DataDir() + "/config.json"));
  EXPECT_FALSE(agent_->Status().registered);
  EXPECT_FALSE(AgentTestPeer::HasRun(*agent_));
}

TEST_F(ControlTest, RegistrationThatCannotBeSavedStaysUnregistered) {
  enrol_ = ScriptedEnrolment(RegisteredRecord());
  StartAgent(1);
  // A directory at the temporary file's path makes the save fail.
  dir_.MakeDir("Library/Application Support/Qovi/config.json.tmp", 0700);
  Result<ipc::RegisterResult> r = agent_->Register("acme", "1234", nullptr, {});
  ASSERT_FALSE(r.ok());
  // The error is wrapped as a registration save failure; the rest depends on the filesystem, so
  // only the prefix is checked.
  EXPECT_EQ(r.error().message().rfind("saving registration: writing config: ", 0), 0u) << r.error().message();
  EXPECT_FALSE(agent_->Status().registered);
  EXPECT_FALSE(AgentTestPeer::HasRun(*agent_));
}

TEST_F(ControlTest, RegisterWithTheDefaultEnrolmentAgainstAService) {
  testkit::FakeService service;
  // The fake service answers the login and the lookup of the stored device ID, so the default
  // enrolment reuses that device.
  service.SetDefault("POST", "/auth/login/qovi",
                     testkit::FakeAnswer::Json(
                         200, R"({"accessToken":"tok-new","organisation":{"_id":"org-9","name":"Nine","code":"N"}})"));
  service.SetDefault("GET", "/asset/dev-old", testkit::FakeAnswer::Json(200, R"({"_id":"dev-old"})"));
  testkit::StubRunner runner;
  config::Config old;
  old.device_id = "dev-old";
  // A record holding only a device ID, the same shape a disconnect leaves.
  WriteRecord(old);

  Options o = MakeOptions();
  o.base_url = service.BaseURL();
  // A null enrol makes Agent::New use its default enrolment against base_url.
  o.enrol = nullptr;
  o.runner = &runner;
  clock_.SetAutoAdvance(true);  // the enrolment's short pauses
  Result<std::unique_ptr<Agent>> a = Agent::New(o);
  ASSERT_TRUE(a.ok());
  std::vector<ipc::RegisterProgress> progress;
  Result<ipc::RegisterResult> r =
      a.value()->Register("nine", "4321", [&](const ipc::RegisterProgress& p) { progress.push_back(p); }, {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value(), (ipc::RegisterResult{"org-9", "Nine", "dev-old"}));
  EXPECT_EQ(progress.size(), 8u);
  config::Config saved = ReadRecord();
  EXPECT_EQ(saved.access_token, "tok-new");
  // The saved server is the one the enrolment ran against.
  EXPECT_EQ(saved.server, service.BaseURL());
  EXPECT_EQ(saved.device_name, "test-mac");
}

// ---- Disconnect --------------------------------------------------------------

TEST_F(ControlTest, DisconnectPurgesTheSpoolAndKeepsTheDeviceID) {
  WriteRecord(RegisteredRecord());
  dir_.WriteFile("Library/Application Support/Qovi/state/spool/cursor.json",
                 R"({"segment":"","offset":0,"dropped":7})", 0600);
  // A 401 keeps the report in the spool, so there is something to purge.
  ingest_->set_status(401);
  StartAgent(4);
  ASSERT_GT(agent_->Status().spool_bytes, 0);

  ASSERT_TRUE(agent_->Disconnect().ok());
  ipc::StatusResponse s = agent_->Status();
  EXPECT_FALSE(s.registered);
  EXPECT_EQ(s.device_id, "dev-1");
  // The purge emptied the spool.
  EXPECT_EQ(s.spool_bytes, 0);
  EXPECT_EQ(s.dropped, 7);
  EXPECT_FALSE(AgentTestPeer::HasRun(*agent_));
  // Stopping the run closed the collectors once.
  EXPECT_EQ(collectors_->count("close"), 1);

  config::Config fresh;
  fresh.device_id = "dev-1";
  // The saved record is the default record with only the device ID carried over.
  EXPECT_EQ(ReadRecord(), fresh);
}

TEST_F(ControlTest, DisconnectAndPauseNeedARegistration) {
  StartAgent(1);
  qovi::Status d = agent_->Disconnect();
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "not registered");
  for (bool paused : {true, false}) {
    SCOPED_TRACE(paused);
    qovi::Status p = agent_->SetPaused(paused);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), "not registered");
  }
  // The refusals wrote nothing.
  EXPECT_FALSE(Exists(DataDir() + "/config.json"));
}

TEST_F(ControlTest, DisconnectThatCannotSaveKeepsTheOldRecord) {
  WriteRecord(RegisteredRecord());
  StartAgent(4);
  dir_.MakeDir("Library/Application Support/Qovi/config.json.tmp", 0700);
  qovi::Status d = agent_->Disconnect();
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message().rfind("saving config: writing config: ", 0), 0u) << d.error().message();
  // The old record stays, but the run was stopped before the save was attempted.
  EXPECT_TRUE(agent_->Status().registered);
  EXPECT_FALSE(AgentTestPeer::HasRun(*agent_));
}

// ---- SetPaused ---------------------------------------------------------------

TEST_F(ControlTest, PauseAndResume) {
  WriteRecord(RegisteredRecord());
  StartAgent(4);

  ASSERT_TRUE(agent_->SetPaused(true).ok());
  EXPECT_TRUE(ReadRecord().paused);
  EXPECT_FALSE(AgentTestPeer::HasRun(*agent_));
  EXPECT_EQ(collectors_->count("close"), 1);
  ipc::StatusResponse s = agent_->Status();
  EXPECT_TRUE(s.paused);
  EXPECT_FALSE(s.connected);

  // Pausing a paused agent saves the record again.
  ASSERT_EQ(::unlink((DataDir() + "/config.json").c_str()), 0);
  ASSERT_TRUE(agent_->SetPaused(true).ok());
  EXPECT_TRUE(ReadRecord().paused);

  ASSERT_TRUE(agent_->SetPaused(false).ok());
  EXPECT_FALSE(ReadRecord().paused);
  Settle(4);
  EXPECT_TRUE(AgentTestPeer::HasRun(*agent_));
  // A second sampler: resuming started a new run.
  EXPECT_EQ(collectors_->count("sampler"), 2);

  // Resuming a running agent starts no second run.
  ASSERT_TRUE(agent_->SetPaused(false).ok());
  Settle(4);
  // Still two samplers, so no second run was started.
  EXPECT_EQ(collectors_->count("sampler"), 2);
  EXPECT_TRUE(agent_->Status().connected);
}

TEST_F(ControlTest, PauseThatCannotSaveKeepsTheFlagAndTheRun) {
  WriteRecord(RegisteredRecord());
  StartAgent(4);
  dir_.MakeDir("Library/Application Support/Qovi/config.json.tmp", 0700);
  qovi::Status p = agent_->SetPaused(true);
  ASSERT_FALSE(p.ok());
  // Unlike Register and Disconnect, this save error is returned without a prefix.
  EXPECT_EQ(p.error().message().rfind("writing config: ", 0), 0u) << p.error().message();
  EXPECT_TRUE(agent_->Status().paused);
  // The flag is set in memory while the run goes on.
  EXPECT_TRUE(AgentTestPeer::HasRun(*agent_));
}

// ---- ImportLegacy ------------------------------------------------------------

TEST_F(ControlTest, ImportLegacyRefusals) {
  const std::string name = config::ServiceDisplayName();
  struct Case {
    std::string name;
    bool registered;
    ipc::LegacyConfig legacy;
    // The answers are handed to the fake device check in order; checks is how many calls it should
    // receive.
    std::vector<Result<bool>> answers;
    std::string want;
    size_t checks;
  };
  // Builds a legacy record with one field cleared by the given function.
  auto without = [](void (*clear)(ipc::LegacyConfig&)) {
    ipc::LegacyConfig l = Legacy();
    clear(l);
    return l;
  };
  std::vector<Case> cases;
  // An existing record is refused before the device check, so the answer is never used.
  cases.push_back({"registered", true, Legacy(), {true}, "already registered", 0});
  cases.push_back({"no device", false, without([](ipc::LegacyConfig& l) { l.device_id.clear(); }), {true},
                   "incomplete legacy registration", 0});
  cases.push_back({"no token", false, without([](ipc::LegacyConfig& l) { l.access_token.clear(); }), {true},
                   "incomplete legacy registration", 0});
  cases.push_back({"no org", false, without([](ipc::LegacyConfig& l) { l.org_id.clear(); }), {true},
                   "incomplete legacy registration", 0});
  // A refused token comes back wrapped with the service's display name.
  cases.push_back({"token refused", false, Legacy(), {api::ErrTokenRefused()},
                   "checking device with " + name + ": the server refused the access token", 1});
  cases.push_back({"unknown device", false, Legacy(), {false},
                   "this device is no longer registered on " + name + "; register again", 1});
  cases.push_back({"other failure", false, Legacy(), {Error("unexpected status 500")},
                   "checking device with " + name + ": unexpected status 500", 1});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory and agent, so no record carries over between cases.
    testkit::TempDir dir;
    Options o = MakeOptions();
    o.layout = config::Layout(host_, dir.path());
    if (c.registered) {
      ASSERT_TRUE(RegisteredRecord().Save(o.layout).ok());
    }
    {
      // check_mu_ guards the answers and the list of checks that the fake device check shares with
      // the test.
      std::lock_guard<std::mutex> lock(check_mu_);
      check_answers_ = c.answers;
      checked_.clear();
    }
    Result<std::unique_ptr<Agent>> a = Agent::New(o);
    ASSERT_TRUE(a.ok());
    qovi::Status st = a.value()->ImportLegacy(c.legacy, {});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.want);
    std::lock_guard<std::mutex> lock(check_mu_);
    EXPECT_EQ(checked_.size(), c.checks);
    if (c.checks == 1 && checked_.size() == 1) {
      EXPECT_EQ(checked_[0], (std::pair<std::string, std::string>{"tok-old", "dev-old"}));
    }
    // A refusal leaves the registration state as it was.
    EXPECT_EQ(a.value()->Status().registered, c.registered);
  }
}

TEST_F(ControlTest, ImportLegacyAdoptsAKnownDeviceAndStartsCollecting) {
  check_answers_ = {true};
  StartAgent(1);
  ipc::LegacyConfig legacy = Legacy();
  legacy.org_name.clear();  // may be empty
  ASSERT_TRUE(agent_->ImportLegacy(legacy, {}).ok());

  config::Config want;
  want.registered = true;
  want.org_id = "org-old";
  want.device_id = "dev-old";
  want.device_name = "test-mac";
  want.access_token = "tok-old";
  want.registered_at = legacy.registered_at;
  // last_sync is the fake clock's time at adoption.
  want.last_sync = clock_.Now();
  want.collectors_running = true;
  // The recorded server is the options' base URL, which here equals the build's.
  want.server = config::BaseURL();
  EXPECT_EQ(ReadRecord(), want);
  EXPECT_EQ(ModeOf(DataDir() + "/config.json"), 0600u);
  Settle(4);
  EXPECT_TRUE(AgentTestPeer::HasRun(*agent_));
}

TEST_F(ControlTest, ImportLegacyWithTheDefaultDeviceCheck) {
  const std::string name = config::ServiceDisplayName();
  struct Case {
    int status;
    std::string want;  // "" for success
  };
  // Maps the lookup status to the ImportLegacy outcome: 200 means known, 404 unknown, 401 and 403
  // a refused token, and anything else an unexpected status.
  const std::vector<Case> cases = {
      {200, ""},
      {404, "this device is no longer registered on " + name + "; register again"},
      {401, "checking device with " + name + ": the server refused the access token"},
      {403, "checking device with " + name + ": the server refused the access token"},
      {500, "checking device with " + name + ": unexpected status 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    testkit::FakeService service;
    service.SetDefault("GET", "/asset/dev-old", testkit::FakeAnswer::Json(c.status, R"({"_id":"dev-old"})"));
    testkit::TempDir dir;
    Options o = MakeOptions();
    o.layout = config::Layout(host_, dir.path());
    o.base_url = service.BaseURL();
    // A null check_device makes the agent use its default check against base_url.
    o.check_device = nullptr;
    Result<std::unique_ptr<Agent>> a = Agent::New(o);
    ASSERT_TRUE(a.ok());
    qovi::Status st = a.value()->ImportLegacy(Legacy(), {});
    if (c.want.empty()) {
      ASSERT_TRUE(st.ok()) << st.error().message();
      EXPECT_EQ(a.value()->Status().device_id, "dev-old");
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.want);
    }
    std::vector<testkit::FakeRequest> requests = service.Requests();
    // Exactly one lookup is made, and it carries the legacy token as a bearer token.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Header("Authorization"), "Bearer tok-old");
  }
}

// ---- adoption at start -------------------------------------------------------

class AdoptionTest : public AgentFixture {
 protected:
  // Writes a registered legacy record whose IDs derive from org, with mode 0644. Optional padding
  // goes after the JSON to push the file past the size cap.
  std::string WriteLegacy(const std::string& rel, const std::string& org, const std::string& token,
                          int64_t registered_at, const std::string& padding = "") {
    config::Config c;
    c.registered = true;
    c.org_id = "id-" + org;
    c.org_name = org;
    c.device_id = "dev-" + org;
    c.access_token = token;
    c.registered_at = base::Instant::FromUnix(registered_at);
    return dir_.WriteFile(rel, config::EncodeConfig(c) + padding, 0644);
  }
};

TEST_F(AdoptionTest, AdoptsTheNewestUsableRegistrationAndPassesOverUnsafeFiles) {
  const std::string alice = WriteLegacy("Users/alice/.qovi/config.json", "Alice Org", "tok-a", 1704067200);
  const std::string bob = WriteLegacy("Users/bob/.qovi/config.json", "Bob Org", "tok-b", 1735689600);
  // Newer ones that must be passed over: a symlink, a FIFO, a huge file.
  const std::string elsewhere = WriteLegacy("elsewhere/config.json", "Link Org", "tok-l", 1780000000);
  dir_.MakeDir("Users/carol/.qovi");
  const std::string carol = dir_.Join("Users/carol/.qovi/config.json");
  ASSERT_EQ(::symlink(elsewhere.c_str(), carol.c_str()), 0);
  dir_.MakeDir("Users/dave/.qovi");
  const std::string dave = dir_.Join("Users/dave/.qovi/config.json");
  ASSERT_EQ(::mkfifo(dave.c_str(), 0644), 0);
  const std::string erin =
      WriteLegacy("Users/erin/.qovi/config.json", "Huge Org", "tok-h", 1780000000, std::string(1 << 20, ' '));
  // Not usable: unregistered, no token, not a record.
  config::Config unregistered;
  unregistered.device_id = "dev-f";
  const std::string frank = dir_.WriteFile("Users/frank/.qovi/config.json", config::EncodeConfig(unregistered));
  const std::string gina = WriteLegacy("Users/gina/.qovi/config.json", "Gina Org", "", 1780000000);
  // A dot-named user directory holding text that does not decode.
  const std::string shared = dir_.WriteFile("Users/.shared/.qovi/config.json", "{not json");
  const std::string root = WriteLegacy("var/root/.qovi/config.json", "Root Org", "tok-r", 1600000000);

  // In name order of the user directories (dot names included), the root
  // user's last.
  EXPECT_EQ(legacyConfigPaths(layout()),
            (std::vector<std::string>{shared, alice, bob, carol, dave, erin, frank, gina, root}));
  // Creating the agent runs the adoption: of the three usable records the newest is chosen, and
  // all three are renamed.
  NewAgent();
  // The adopted and the usable files no longer match.
  EXPECT_EQ(legacyConfigPaths(layout()), (std::vector<std::string>{shared, carol, dave, erin, frank, gina}));
  EXPECT_EQ(out_.text(), "qovi: adopted the previous registration to \"Bob Org\"\n");
  EXPECT_EQ(err_.text(), "");

  config::Config saved = ReadRecord();
  EXPECT_TRUE(saved.registered);
  EXPECT_EQ(saved.org_name, "Bob Org");
  EXPECT_EQ(saved.device_id, "dev-Bob Org");
  EXPECT_EQ(saved.access_token, "tok-b");
  EXPECT_EQ(saved.registered_at, base::Instant::FromUnix(1735689600));
  // Adoption records no server, and that is what later makes Run confirm.
  EXPECT_EQ(saved.server, "");
  EXPECT_EQ(saved.device_name, "test-mac");
  EXPECT_EQ(ModeOf(DataDir() + "/config.json"), 0600u);

  // Every usable file is marked; the others are left as they were.
  for (const std::string& p : {alice, bob, root}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(Exists(p));
    EXPECT_TRUE(Exists(p + ".migrated"));
  }
  for (const std::string& p : {carol, dave, erin, frank, gina, shared}) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(Exists(p));
    EXPECT_FALSE(Exists(p + ".migrated"));
  }
  EXPECT_FALSE(AgentTestPeer::HasRun(*agent_));  // Run starts it

  // With no server recorded, Run confirms the device with the build's.
  check_answers_ = {true};
  StartAgent(4);
  // The confirmation saves the build's server once the check says yes.
  ASSERT_TRUE(WaitUntil([&] { return ReadRecord().server == config::BaseURL(); }));
  StopAgent();
  ASSERT_EQ(checked_.size(), 1u);
  // The check used the adopted token and device ID.
  EXPECT_EQ(checked_[0], (std::pair<std::string, std::string>{"tok-b", "dev-Bob Org"}));
}

TEST_F(AdoptionTest, NoUsersDirectoryGivesNoPaths) {
  // With no Users directory, the root path is still checked.
  EXPECT_TRUE(legacyConfigPaths(layout()).empty());
  dir_.WriteFile("var/root/.qovi/config.json", "{}");
  EXPECT_EQ(legacyConfigPaths(layout()), std::vector<std::string>{dir_.Join("var/root/.qovi/config.json")});
  // A file among the user directories has no ".qovi" below it.
  dir_.WriteFile("Users/notes.txt", "x");
  // A file entry under Users adds no path.
  EXPECT_EQ(legacyConfigPaths(layout()).size(), 1u);
}

TEST_F(AdoptionTest, NothingUsableMeansNoOutput) {
  // Content that is not a usable record is neither adopted nor renamed.
  dir_.WriteFile("Users/alice/.qovi/config.json", "[]");
  NewAgent();
  EXPECT_EQ(out_.text(), "");
  EXPECT_EQ(err_.text(), "");
  EXPECT_FALSE(agent_->Status().registered);
  EXPECT_TRUE(Exists(dir_.Join("Users/alice/.qovi/config.json")));
}

TEST_F(AdoptionTest, OnlyRootWithoutARegistrationAdopts) {
  const std::string alice = WriteLegacy("Users/alice/.qovi/config.json", "Alice Org", "tok-a", 1704067200);
  {
    SCOPED_TRACE("unprivileged");
    // With a non-root effective user, nothing is adopted.
    host_.euid = 501;
    NewAgent();
    EXPECT_FALSE(agent_->Status().registered);
    agent_.reset();
    host_.euid = 0;
  }
  {
    SCOPED_TRACE("already registered");
    // An existing registration is kept, and the legacy file is ignored.
    WriteRecord(RegisteredRecord());
    NewAgent();
    EXPECT_EQ(agent_->Status().org_name, "Acme Corp");
  }
  EXPECT_TRUE(Exists(alice));
  EXPECT_EQ(out_.text(), "");
}

TEST_F(AdoptionTest, FailedAdoptionRenamesNothing) {
  const std::string alice = WriteLegacy("Users/alice/.qovi/config.json", "Alice Org", "tok-a", 1704067200);
  // The save fails here the same way, by putting a directory at the temporary file's path.
  dir_.MakeDir("Library/Application Support/Qovi/config.json.tmp", 0700);
  NewAgent();
  // The failure is printed with a prefix, and the legacy file is not renamed.
  EXPECT_EQ(err_.text().rfind("qovi: importing previous registration: writing config: ", 0), 0u) << err_.text();
  EXPECT_EQ(out_.text(), "");
  EXPECT_TRUE(Exists(alice));
  EXPECT_FALSE(agent_->Status().registered);
}

// ---- server confirmation -----------------------------------------------------

class ConfirmTest : public AgentFixture {
 protected:
  void SetUp() override {
    config::Config c = RegisteredRecord();
    // A server other than the build's makes Run start the confirmation.
    c.server = "https://old.example";
    WriteRecord(c);
  }
  std::string Base() const { return config::BaseURL(); }
};

TEST_F(ConfirmTest, RetriesEvery300SecondsUntilTheServerAnswers) {
  // The first check fails in transport; the second confirms the device.
  check_answers_ = {Error("dial tcp 10.0.0.1:443: connection refused"), true};
  StartAgent(5);  // the confirmation waits too
  EXPECT_EQ(err_.text(), "qovi: checking the registration with " + Base() +
                             ": dial tcp 10.0.0.1:443: connection refused (retrying)\n");
  bool waited = false;
  // The retry wait appears among the clock's sleeps.
  for (const auto& s : clock_.Sleeps()) waited = waited || s.duration == kConfirmRetryInterval;
  EXPECT_TRUE(waited);
  // One second short of the interval, the check has not been repeated.
  AdvanceTo(seconds(299), 5);
  EXPECT_EQ(checked_.size(), 1u);
  // At the interval the second check runs, and the build's server is saved.
  AdvanceTo(seconds(300), 4);
  ASSERT_TRUE(WaitUntil([&] { return ReadRecord().server == Base(); }));
  EXPECT_EQ(checked_.size(), 2u);
  config::Config saved = ReadRecord();
  EXPECT_TRUE(saved.registered);
  EXPECT_TRUE(AgentTestPeer::HasRun(*agent_));
}

TEST_F(ConfirmTest, UnknownDeviceOrRefusedTokenClearsTheRegistration) {
  // A wrapped refusal clears too, since the refusal is matched through the wrapping error.
  const std::vector<Result<bool>> answers = {false, api::ErrTokenRefused(), Wrap("checking", api::ErrTokenRefused())};
  for (const Result<bool>& answer : answers) {
    SCOPED_TRACE(answer.ok() ? "unknown" : answer.error().message());
    testkit::TempDir dir;
    // Each case gets its own clock, directory and output sinks, because Run is driven directly on
    // a thread.
    testkit::FakeClock clock;
    Sink out, err;
    Options o = MakeOptions();
    o.layout = config::Layout(host_, dir.path());
    o.clock = &clock;
    o.collectors = std::make_shared<FakeCollectors>(&clock, clock.Monotonic());
    o.out = out.writer();
    o.err = err.writer();
    config::Config c = RegisteredRecord();
    c.server = "https://old.example";
    ASSERT_TRUE(c.Save(o.layout).ok());
    {
      std::lock_guard<std::mutex> lock(check_mu_);
      check_answers_ = {answer};
    }
    Result<std::unique_ptr<Agent>> a = Agent::New(o);
    ASSERT_TRUE(a.ok());
    // The jthread hands its stop token to Run, and request_stop below ends it.
    std::jthread run([&](std::stop_token stop) { EXPECT_TRUE(a.value()->Run(stop).ok()); });
    ASSERT_TRUE(err.WaitFor("register it again\n"));
    EXPECT_EQ(err.text(), "qovi: this device was registered with another Harlox server (" + Base() +
                              " does not know it); register it again\n");
    // The message comes before the clearing, which shutdown waits for.
    run.request_stop();
    run.join();
    Result<config::Config> saved = config::Load(o.layout);
    ASSERT_TRUE(saved.ok());
    EXPECT_FALSE(saved->registered);
    // The cleared record keeps the device ID and drops the token.
    EXPECT_EQ(saved->device_id, "dev-1");
    EXPECT_TRUE(saved->access_token.empty());
    EXPECT_FALSE(a.value()->Status().registered);
    EXPECT_FALSE(AgentTestPeer::HasRun(*a.value()));
  }
}

TEST_F(ConfirmTest, DisconnectionDuringTheWaitEndsTheTaskWithoutClearing) {
  check_answers_ = {Error("timeout")};
  StartAgent(5);
  // The disconnect happens while the confirmation sleeps after its failed check.
  ASSERT_TRUE(agent_->Disconnect().ok());
  AdvanceTo(seconds(299), 2);  // delivery and confirmation
  // Reaching the interval wakes the confirmation, which finds no registration and returns without
  // a second check.
  clock_.Advance(seconds(1));
  StopAgent();
  EXPECT_EQ(checked_.size(), 1u);
  // The confirmation printed no mismatch message; the disconnect alone cleared the record.
  EXPECT_EQ(err_.text().find("another Harlox server"), std::string::npos);
  config::Config saved = ReadRecord();
  EXPECT_FALSE(saved.registered);
  EXPECT_EQ(saved.device_id, "dev-1");
}

TEST_F(ConfirmTest, NoConfirmationForTheBuildsOwnServer) {
  // RegisteredRecord's own server replaces the one SetUp wrote, so no check is made.
  WriteRecord(RegisteredRecord());
  StartAgent(4);
  EXPECT_TRUE(checked_.empty());
}

// ---- concurrency over the control socket -------------------------------------

TEST_F(ControlTest, StatusIsAnsweredWhileARegistrationIsInFlight) {
  // The gate holds the enrolment open, so the state in the middle of a registration can be
  // observed.
  Gate gate;
  config::Config enrolled = RegisteredRecord();
  enrol_ = [&](const std::string& org, const std::string& pin, const registration::Notify& notify,
               std::stop_token stop) -> Result<config::Config> {
    gate.Pass();
    return ScriptedEnrolment(enrolled)(org, pin, notify, stop);
  };
  StartAgent(1);
  const ipc::Client client(layout());

  std::future<ipc::CallResult> reg = std::async(std::launch::async, [&] {
    return client.Call("register", ipc::RegisterRequest{"acme", "1234"});
  });
  // The registration now holds ops_.
  ASSERT_TRUE(gate.WaitEntered());
  // The pause queues behind ops_ until the registration ends.
  std::future<ipc::CallResult> pause =
      std::async(std::launch::async, [&] { return client.Call("pause", ipc::PauseRequest{true}); });

  // Status and About answer while ops_ is held, because they take only mu_.
  for (const char* method : {"status", "about"}) {
    SCOPED_TRACE(method);
    ipc::CallResult r = client.Call(method);
    ASSERT_TRUE(r.status.ok()) << r.status.error().message();
  }
  ipc::StatusResponse s;
  ASSERT_TRUE(client.Call("status").response.Decode(&s).ok());
  // The enrolled record has not been swapped in yet.
  EXPECT_FALSE(s.registered);
  EXPECT_EQ(reg.wait_for(seconds(0)), std::future_status::timeout);
  EXPECT_EQ(pause.wait_for(seconds(0)), std::future_status::timeout);

  gate.Open();
  ipc::CallResult r = reg.get();
  ASSERT_TRUE(r.status.ok()) << r.status.error().message();
  ipc::RegisterResult result;
  ASSERT_TRUE(r.response.Decode(&result).ok());
  EXPECT_EQ(result.device_id, "dev-1");
  // The pause waited for the registration, so it found a registered agent.
  ipc::CallResult p = pause.get();
  ASSERT_TRUE(p.status.ok()) << p.status.error().message();
  EXPECT_TRUE(agent_->Status().paused);
  // The queued pause stopped the run that the registration started.
  EXPECT_FALSE(AgentTestPeer::HasRun(*agent_));
}

}  // namespace
}  // namespace qovi::agent

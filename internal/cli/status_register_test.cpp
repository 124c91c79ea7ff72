/*
 * Tests the status and register commands against the fake service and fake clock of CliFixture,
 * comparing the exact bytes written, color escapes included. Status tests either set a
 * StatusResponse on the fake agent or answer the socket with a canned JSON reply through
 * RecordingPeer. Register tests preload an enrolment result and a progress sequence in SetUp.
 * Stand-alone tests cover formatDuration, promptInput and printProgress. Tests that loop reset
 * out_ with str("") on each pass, since the fixture's streams keep what earlier passes wrote.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/cli/cli.h"
#include "internal/cli/cli_testing.h"

namespace qovi::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::CliFixture;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kVersion = config::Version();
// The first line RunStatus prints, before any table, hint or error.
const std::string kHeader = "\033[90mharlox · Qovi Agent " + kVersion + "\033[0m\n";

TEST(FormatDuration, Table) {
  // Rows sit on the edges of each bucket: a negative duration still reads "just now", 59.9 seconds
  // truncates to 59s, and 172799 seconds is 47 hours, which divides down to 1d.
  struct Case {
    sys::Duration d;
    std::string want;
  } cases[] = {
      {milliseconds(-5000), "just now"}, {milliseconds(0), "just now"},     {milliseconds(999), "just now"},
      {seconds(1), "1s ago"},            {milliseconds(59900), "59s ago"},  {seconds(60), "1m ago"},
      {seconds(3599), "59m ago"},        {seconds(3600), "1h ago"},         {seconds(86399), "23h ago"},
      {seconds(86400), "1d ago"},        {seconds(86400 * 9 + 3), "9d ago"}, {seconds(172799), "1d ago"},
  };
  for (const auto& c : cases) {
    // Both the expected text and the raw count go into the trace so a failing row can be told
    // apart.
    SCOPED_TRACE(c.want + " " + std::to_string(c.d.count()));
    EXPECT_EQ(formatDuration(c.d), c.want);
  }
}

class StatusTest : public CliFixture {};

TEST_F(StatusTest, ServiceNotRunningIsAResult) {
  // Whether or not the service is installed, status reports it as not running and prints the hint,
  // and installs_ stays 0, so status does not install it.
  for (bool installed : {false, true}) {
    SCOPED_TRACE(installed);
    out_.str("");
    service_state_.installed = installed;
    Env env = MakeEnv(false);
    ASSERT_TRUE(RunStatus(env).ok());
    EXPECT_EQ(out_.str(), kHeader + "Status       \033[90m●\033[0m service not running\n\n" +
                              ServiceMissingHint(env) + "\n");
  }
  EXPECT_EQ(installs_, 0);
}

TEST_F(StatusTest, Unregistered) {
  StartSystemAgent();
  ASSERT_TRUE(RunStatus(MakeEnv(false)).ok());
  EXPECT_EQ(out_.str(), kHeader +
                            "Status       \033[90m●\033[0m not registered\n\n"
                            "Run \033[33mqovi register\033[0m to connect this device.\n");
}

// Values chosen to hit the formatting rules: last_sync 90 seconds back reads "1m ago", 2047
// spooled bytes read "1 KB", last_delivered 5 seconds back reads "5s ago", and the version equals
// this binary's so no Update row appears.
ipc::StatusResponse Registered(const base::Instant& now) {
  return ipc::StatusResponse{
      .registered = true,
      .connected = true,
      .org_id = "org-123",
      .org_name = "Acme Corp",
      .device_id = "dev-1",
      .device_name = "mac-01",
      .os = "macOS (amd64)",
      .platform = "darwin",
      .version = config::Version(),
      .collectors = {"metrics", "inventory", "events"},
      .last_sync = now.AddSeconds(-90),
      .spool_bytes = 2047,
      .dropped = 3,
      .last_delivered = now.AddSeconds(-5),
  };
}

TEST_F(StatusTest, RegisteredTable) {
  ipc::StatusResponse st = Registered(clock_.Now());
  agent_.set_status(st);
  StartSystemAgent();
  ASSERT_TRUE(RunStatus(MakeEnv(false)).ok());
  // Labels are padded to 13 columns; Organization has 12 letters, so one space follows it.
  EXPECT_EQ(out_.str(), kHeader +
                            "Status       \033[32m●\033[0m \033[1mconnected\033[0m\n"
                            "Organization Acme Corp \033[90m(org-123)\033[0m\n"
                            "Device       mac-01\n"
                            "OS           macOS (amd64)\n"
                            "Agent        " + kVersion + "\n"
                            "Last sync    1m ago\n"
                            "Telemetry    5s ago (1 KB waiting, 3 dropped)\n");
}

// Zero instants print "never", 10240 spooled bytes read "10 KB", a version of 2.5.0 brings the
// Update row with the install command, and every health entry gets its own Coverage row.
TEST_F(StatusTest, PausedOutdatedWithErrorsAndGaps) {
  ipc::StatusResponse st = Registered(clock_.Now());
  st.paused = true;
  st.connected = false;
  st.version = "2.5.0";
  st.last_sync = base::Instant();
  st.last_delivered = base::Instant();
  st.spool_bytes = 10 * 1024;
  st.dropped = 0;
  st.last_error = "ingest answered 503";
  st.health = {"endpoint security: not permitted", "unified log"};
  agent_.set_status(st);
  StartSystemAgent();
  ASSERT_TRUE(RunStatus(MakeEnv(false)).ok());
  EXPECT_EQ(out_.str(), kHeader +
                            "Status       \033[33m●\033[0m \033[1mpaused\033[0m\n"
                            "Organization Acme Corp \033[90m(org-123)\033[0m\n"
                            "Device       mac-01\n"
                            "OS           macOS (amd64)\n"
                            "Agent        2.5.0\n"
                            "Update       \033[33mthis qovi is " + kVersion +
                            "; update the service with: sudo qovi service install\033[0m\n"
                            "Last sync    never\n"
                            "Telemetry    never (10 KB waiting, 0 dropped)\n"
                            "Last error   \033[33mingest answered 503\033[0m\n"
                            "Coverage     \033[33mendpoint security: not permitted\033[0m\n"
                            "Coverage     \033[33munified log\033[0m\n");
}

TEST_F(StatusTest, NoUpdateRowForAnUnparsableOrMissingVersion) {
  // Empty, non-numeric, partly numeric and "9.0" versions all leave the Update row out.
  for (const std::string version : {"", "dev", "2.6.x", "9.0"}) {
    SCOPED_TRACE(version);
    out_.str("");
    ipc::StatusResponse st = Registered(clock_.Now());
    st.version = version;
    agent_.set_status(st);
    StartSystemAgent();
    ASSERT_TRUE(RunStatus(MakeEnv(false)).ok());
    EXPECT_EQ(out_.str().find("Update"), std::string::npos) << out_.str();
    // Each pass starts its own agent, so this pass's agent is stopped before the next one begins.
    StopAgents();
  }
}

TEST_F(StatusTest, AnUndecodableAnswerShowsAnUnregisteredDevice) {
  // The reply's registered field is a string, not a boolean, so decoding fails and RunStatus falls
  // back to a default, unregistered response.
  testing::RecordingPeer peer(root_ + std::string(config::kSystemDir) + "/qovi.sock",
                              {{"status", R"({"ok":true,"data":{"registered":"yes"},"done":true})"}});
  ASSERT_TRUE(RunStatus(MakeEnv(false)).ok());
  EXPECT_EQ(out_.str(), kHeader +
                            "Status       \033[90m●\033[0m not registered\n\n"
                            "Run \033[33mqovi register\033[0m to connect this device.\n");
}

TEST_F(StatusTest, AnotherFailureIsReturned) {
  // A failure other than a missing service is returned with its message, and only the header was
  // printed before it.
  testing::RecordingPeer peer(root_ + std::string(config::kSystemDir) + "/qovi.sock",
                              {{"status", R"({"ok":false,"error":"boom","done":true})"}});
  Status st = RunStatus(MakeEnv(false));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "boom");
  EXPECT_EQ(out_.str(), kHeader);
}

TEST_F(StatusTest, MigratesLoudly) {
  StartSystemAgent();
  // A legacy registration on disk makes MigrateLegacy print its carried-over line, which must come
  // before the header.
  WriteLegacy([] {
    config::Config c;
    c.registered = true;
    c.org_id = "o";
    c.org_name = "Old Org";
    c.device_id = "d";
    c.access_token = "t";
    return c;
  }());
  ASSERT_TRUE(RunStatus(MakeEnv(false)).ok());
  EXPECT_THAT(out_.str(), ::testing::StartsWith(
                              "\033[90mCarried over the registration to \"Old Org\" from the previous version.\033[0m\n" +
                              kHeader));
}

// --- Register ------------------------------------------------------------

// What an enrolment reports, in order.
std::vector<ipc::RegisterProgress> EnrolmentProgress() {
  // Each step goes from pending to in_progress, and only the last entry is complete, so only it
  // gets a check mark and shows its detail.
  const std::string reached = "Reached " + config::ServiceDisplayName();
  const std::string detail = "syslog, auth, perf, inventory";
  return {
      {0, 4, reached, "in_progress", ""},
      {1, 4, "PIN verified", "pending", ""},
      {1, 4, "PIN verified", "in_progress", ""},
      {2, 4, "Device identity issued", "pending", ""},
      {2, 4, "Device identity issued", "in_progress", ""},
      {3, 4, "Collectors started", "pending", detail},
      {3, 4, "Collectors started", "in_progress", detail},
      {3, 4, "Collectors started", "complete", detail},
  };
}

// What printProgress writes for EnrolmentProgress: a doubled clear whenever the step number
// changes, a single clear within a step, and a newline only after the complete entry.
const std::string kProgressLines =
    "\033[2K\r\033[33m⟳\033[0m Reached Harlox…"
    "\033[2K\r\033[2K\r\033[33m⟳\033[0m PIN verified…"
    "\033[2K\r\033[33m⟳\033[0m PIN verified…"
    "\033[2K\r\033[2K\r\033[33m⟳\033[0m Device identity issued…"
    "\033[2K\r\033[33m⟳\033[0m Device identity issued…"
    "\033[2K\r\033[2K\r\033[33m⟳\033[0m Collectors started…"
    "\033[2K\r\033[33m⟳\033[0m Collectors started…"
    "\033[2K\r\033[32m✓\033[0m Collectors started  \033[90m(syslog, auth, perf, inventory)\033[0m\n";

// Printed unless quiet, between the header and the first prompt.
const std::string kNotice =
    "\033[90mConnecting sends this computer's performance metrics, inventory, security events\n"
    "and server logs to your organization's Harlox space. Command lines and web\n"
    "addresses can contain personal data.\033[0m\n\n";

class RegisterTest : public CliFixture {
 protected:
  // Every register test starts with a running agent that accepts the enrolment and streams
  // EnrolmentProgress.
  void SetUp() override {
    agent_.set_register(ipc::RegisterResult{.org_id = "org-9", .org_name = "Acme Corp", .device_id = "dev-9"},
                        EnrolmentProgress());
    StartSystemAgent();
  }
};

TEST_F(RegisterTest, InteractiveWithPipedAnswers) {
  // Answers with surrounding spaces, which are trimmed before being sent.
  in_.str("  acme-org \n 1234\n");
  ASSERT_TRUE(RunRegister(MakeEnv(false), "", "", false).ok());
  // The prompts run together without newlines because the answers come from the input stream, not
  // the terminal; the PIN line is then redrawn with the mask.
  EXPECT_EQ(out_.str(), "\033[90mharlox · Qovi Agent " + kVersion + " (" + config::OSInfo() + ")\033[0m\n\n" +
                            kNotice +
                            "Organization ID: PIN code: \033[1A\033[2K\rPIN code: \033[1m••••\033[0m\n"
                            "\n" +
                            kProgressLines +
                            "\033[2K\r\033[32m✓\033[0m Collecting telemetry\n"
                            "\n\033[1mDevice registered to \033[32m\"Acme Corp\"\033[0m\033[1m. The Qovi service "
                            "is reporting.\033[0m\n");
  // changes() records the requests the fake agent received: here one registration with the trimmed
  // values.
  EXPECT_THAT(agent_.changes(), ElementsAre("Register acme-org 1234"));
  // Only the PIN is read with the echo off, and the terminal is restored.
  EXPECT_EQ(hidden_, 1);
  EXPECT_EQ(restored_, 1);
}

TEST_F(RegisterTest, QuietWithFlagsPrintsNothing) {
  // With both flags given and quiet set, nothing is written to either stream.
  ASSERT_TRUE(RunRegister(MakeEnv(false), " org ", " 99 ", true).ok());
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "");
  // Flag values are sent untrimmed.
  EXPECT_THAT(agent_.changes(), ElementsAre("Register  org   99 "));
  EXPECT_EQ(hidden_, 0);
}

// quiet hides the header and progress, but the missing PIN is still asked for, with input hidden.
TEST_F(RegisterTest, QuietStillPromptsForWhatIsMissing) {
  in_.str("4321\n");
  ASSERT_TRUE(RunRegister(MakeEnv(false), "org", "", true).ok());
  EXPECT_EQ(out_.str(), "PIN code: ");
  EXPECT_THAT(agent_.changes(), ElementsAre("Register org 4321"));
  EXPECT_EQ(hidden_, 1);
}

TEST_F(RegisterTest, AlreadyRegistered) {
  // The status already shows a registration, so RunRegister stops before prompting or calling
  // register, in both modes.
  agent_.set_status({.registered = true, .org_name = "Acme Corp"});
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet);
    out_.str("");
    ASSERT_TRUE(RunRegister(MakeEnv(false), "org", "1", quiet).ok());
    EXPECT_EQ(out_.str(), "\033[90mAlready registered to \"Acme Corp\".\033[0m\n");
  }
  EXPECT_THAT(agent_.changes(), IsEmpty());
}

TEST_F(RegisterTest, EmptyAnswersFailBeforeAnythingIsSent) {
  struct Case {
    std::string input, org, pin;
  } cases[] = {{"\n\n", "", ""}, {"", "", ""}, {"   \n", "", "1234"}, {"\n", "org", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + "|" + c.org + "|" + c.pin);
    // clear() resets the end-of-file state left by the previous case; without it later reads would
    // fail at once.
    in_.clear();
    in_.str(c.input);
    Status st = RunRegister(MakeEnv(false), c.org, c.pin, true);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "organization ID and PIN code are required");
  }
  EXPECT_THAT(agent_.changes(), IsEmpty());
}

TEST_F(RegisterTest, ARefusalClearsThePendingLine) {
  // The refusal comes after two progress entries, so the second line is still pending when the
  // call fails.
  agent_.set_register(Error("the PIN code was not accepted"),
                      {{0, 4, "Reached Harlox", "in_progress", ""}, {1, 4, "PIN verified", "pending", ""}});
  Status st = RunRegister(MakeEnv(false), "org", "1", false);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "the PIN code was not accepted");
  // The trailing clear is the one RunRegister writes on failure, wiping the unfinished line.
  EXPECT_THAT(out_.str(), ::testing::EndsWith("\n\n\033[2K\r\033[33m⟳\033[0m Reached Harlox…"
                                              "\033[2K\r\033[2K\r\033[33m⟳\033[0m PIN verified…\033[2K\r"));
}

TEST_F(RegisterTest, UserWithoutServiceGetsTheHint) {
  // With no agent running, registration fails with the hint as its message and nothing is
  // installed.
  StopAgents();
  Status st = RunRegister(MakeEnv(false), "org", "1", true);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), ServiceMissingHint(MakeEnv(false)));
  EXPECT_EQ(installs_, 0);
}

TEST_F(RegisterTest, PromptsReadSuccessiveLines) {
  // The last line has no newline; getline still returns it, and the read after that returns "".
  in_.str("first\nsecond\nthird");
  Env env = MakeEnv(false);
  EXPECT_EQ(promptInput(env, "A: "), "first");
  EXPECT_EQ(promptInput(env, "B: "), "second");
  EXPECT_EQ(promptInput(env, "C: "), "third");
  EXPECT_EQ(promptInput(env, "D: "), "");
  EXPECT_EQ(out_.str(), "A: B: C: D: ");
}

TEST(PrintProgress, DetailOnlyOnCompleteLines) {
  std::ostringstream out, err;
  std::istringstream in;
  testkit::FakeHost host;
  testkit::FakeClock clock;
  // An Env without a client is enough, since printProgress only writes to out.
  Env env{.out = out, .err = err, .in = in, .layout = config::Layout(host), .clock = clock};
  int64_t last = -1;
  // A complete entry without detail gets no parentheses, and last takes its step.
  printProgress(env, {2, 4, "Device identity issued", "complete", ""}, last);
  EXPECT_EQ(last, 2);
  // The step is the same, so there is no extra clear, and the detail "x" is dropped because the
  // entry is not complete.
  printProgress(env, {2, 4, "Device identity issued", "in_progress", "x"}, last);
  EXPECT_EQ(out.str(),
            "\033[2K\r\033[32m✓\033[0m Device identity issued\n"
            "\033[2K\r\033[33m⟳\033[0m Device identity issued…");
}

}  // namespace
}  // namespace qovi::cli

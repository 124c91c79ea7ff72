/*
 * Checks the administrator command bodies end to end: version parsing and comparison, the install
 * command and missing-service hint texts, the service command's status, install and uninstall
 * paths, pause, resume and disconnect, the status check, and the carry-over of a legacy per-user
 * registration. Most tests run on CliFixture, which serves a fake agent over the real
 * control-socket server, counts calls to the fake installer and advances a fake clock on each
 * sleep. MakeEnv(true) acts as root and MakeEnv(false) as the ordinary user. The tests compare
 * whole output strings, colour codes included, so any change to a message text must be matched
 * here.
 */
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/cli/cli.h"
#include "internal/cli/cli_testing.h"
#include "internal/sys/fs.h"

namespace qovi::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::CliFixture;

// The program's own version. ServiceOutdated of it must be false, because a service of equal
// version is not older.
const std::string kVersion = config::Version();

// If either side fails to parse, compareVersions gives 0, whatever the other side holds. The rows
// that show this are "dev", "", "2.6.1-beta", "2..1", "2.-1", an upper-case "V", "vv2", a bare
// "v", a trailing dot and a component too large for int64. Missing trailing parts count as zero,
// so "2.6" equals "2.6.0". Parts compare as numbers, so "2.9" is older than "2.10". The "+3" row
// requires a leading plus sign to parse.
TEST(CompareVersions, Table) {
  struct Case {
    std::string a, b;
    int want;
  } cases[] = {
      {"2.6.1", "2.6", 1},      {"2.6", "2.6.0", 0},    {"2.9", "2.10", -1},   {"dev", "2.6.1", 0},
      {"", "", 0},              {"v2.6.1", "2.6.1", 0}, {"2.10", "2.9", 1},    {"2.6.1", "2.6.1", 0},
      {"2.6.1", "3", -1},       {"2.6.1-beta", "2.6", 0}, {"2..1", "2.1", 0},  {"2.-1", "2.0", 0},
      {"V2.6", "2.5", 0},       {"vv2", "1", 0},        {"v", "1", 0},         {"2.6.", "2.5", 0},
      {"+3", "2", 1},           {"1.99999999999999999999", "1.2", 0},          {"10", "9.9.9", 1},
  };
  // Each row runs under its own trace label, so a failing row can be told apart from the others.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(compareVersions(c.a, c.b), c.want);
  }
}

TEST(ParseVersion, Components) {
  // The single leading "v" is dropped, and a component with leading zeros still parses ("07"
  // becomes 7).
  EXPECT_EQ(parseVersion("v2.6.1"), (std::vector<int64_t>{2, 6, 1}));
  EXPECT_EQ(parseVersion("07.0"), (std::vector<int64_t>{7, 0}));
  // An empty string and any non-numeric component both give nullopt, never a partial list.
  EXPECT_EQ(parseVersion(""), std::nullopt);
  EXPECT_EQ(parseVersion("1.a"), std::nullopt);
}

// Only a version that parses and is older than this program counts as outdated. The empty string
// and "dev" compare as equal, so they never do. The rows assume this program's version lies
// between 2.6 and 2.7.
TEST(ServiceOutdated, OnlyAnOlderParsableVersion) {
  EXPECT_TRUE(ServiceOutdated("2.5.9"));
  EXPECT_TRUE(ServiceOutdated("2.6"));  // 2.6.1 is newer than 2.6
  EXPECT_FALSE(ServiceOutdated(kVersion));
  EXPECT_FALSE(ServiceOutdated("2.7"));
  EXPECT_FALSE(ServiceOutdated(""));
  EXPECT_FALSE(ServiceOutdated("dev"));
}

// Names the shared fixture for the administrator command tests.
class AdminTest : public CliFixture {};

// Plain paths pass through unquoted. A path with a space or a quote is wrapped in single quotes,
// and an embedded single quote becomes '\'' (close, escaped quote, reopen). Double quotes need no
// escape inside single quotes. With no program name, the command falls back to "qovi".
TEST_F(AdminTest, InstallCommandQuotesThePathForAShell) {
  struct Case {
    std::optional<std::string> program;
    std::string want;
  } cases[] = {
      {"qovi", "sudo qovi service install"},
      {"/usr/local/bin/qovi", "sudo /usr/local/bin/qovi service install"},
      {"./bin/qovi", "sudo ./bin/qovi service install"},
      {"/Volumes/Qovi Agent/qovi", "sudo '/Volumes/Qovi Agent/qovi' service install"},
      {"/tmp/it's/qovi", "sudo '/tmp/it'\\''s/qovi' service install"},
      {"/tmp/\"q\"/qovi", "sudo '/tmp/\"q\"/qovi' service install"},
      {std::nullopt, "sudo qovi service install"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program.value_or("<none>"));
    // MakeEnv copies program_ into the Env, so it must be set before MakeEnv is called.
    program_ = c.program;
    EXPECT_EQ(InstallCommand(MakeEnv(false)), c.want);
  }
}

// The hint text depends on whether the installer's query reports the service as installed. Not
// installed leads to install instructions. Installed but not answering points to the
// background-item setting first.
TEST_F(AdminTest, ServiceMissingHintTellsInstalledFromMissing) {
  Env env = MakeEnv(false);
  EXPECT_EQ(ServiceMissingHint(env),
            "The Qovi service is not running. Open Qovi Agent and click Install service, or run: sudo qovi "
            "service install");
  // The Env's query lambda reads service_state_ through the fixture, so changing it after env was
  // built still changes what the hint sees.
  service_state_.installed = true;
  EXPECT_EQ(ServiceMissingHint(env),
            "The Qovi service is installed but not running. In System Settings > General > Login Items & "
            "Extensions, turn on Qovi Agent under Allow in the Background, then run: sudo qovi service install");
}

// "status" and the empty action both print the installer's query as a three-row table, with labels
// padded to one column. out_ is cleared each round so each table is checked on its own.
TEST_F(AdminTest, ServiceStatusTable) {
  for (const std::string action : {"status", ""}) {
    SCOPED_TRACE(action);
    out_.str("");
    service_state_ = {.installed = true, .running = false, .binary = "/Library/Qovi/bin/qovi"};
    ASSERT_TRUE(RunService(MakeEnv(false), action).ok());
    EXPECT_EQ(out_.str(), "Installed  true\nRunning    false\nBinary     /Library/Qovi/bin/qovi\n");
  }
}

// The fake install starts the system agent, so the first status poll already answers. A single
// recorded "Status" call shows that polling stops at the first answer. The binary path in the
// message comes from the fixture's default service_state_.
TEST_F(AdminTest, ServiceInstallWaitsForTheServiceToAnswer) {
  ASSERT_TRUE(RunService(MakeEnv(true), "install").ok());
  EXPECT_EQ(installs_, 1);
  EXPECT_EQ(out_.str(), "Installing the Qovi service...\n\033[32m✓\033[0m Qovi service installed and running "
                        "(/Library/Qovi/bin/qovi)\n");
  EXPECT_THAT(agent_.calls(), ElementsAre("Status"));
}

// An installer failure is returned unchanged as the command's error. Only the progress line
// printed before the attempt reaches out_.
TEST_F(AdminTest, ServiceInstallFailureIsReturnedAfterTheFirstLine) {
  install_result_ = service::ErrNotPrivileged();
  Status st = RunService(MakeEnv(false), "install");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "administrator rights required: run with sudo (macOS/Linux) or from an elevated prompt (Windows)");
  EXPECT_EQ(out_.str(), "Installing the Qovi service...\n");
}

// With start_on_install_ false, the install succeeds but nothing listens on the socket, so every
// poll fails until the 20-second timeout. The fake clock advances on each sleep, so the test runs
// at once while still measuring the simulated span.
TEST_F(AdminTest, ServiceThatNeverAnswersTimesOutAfterTwentySeconds) {
  start_on_install_ = false;
  const auto start = clock_.Monotonic();
  Status st = RunService(MakeEnv(true), "install");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "the service was installed but did not start; check the service logs");
  EXPECT_EQ(clock_.Monotonic() - start, std::chrono::seconds(20));
  auto sleeps = clock_.SleepDurations();
  // A 20 s timeout polled every 500 ms gives 20000 / 500 = 40 sleeps, each of exactly the poll
  // interval.
  ASSERT_EQ(sleeps.size(), 40u);
  for (auto d : sleeps) EXPECT_EQ(d, std::chrono::milliseconds(500));
  EXPECT_EQ(out_.str(), "Installing the Qovi service...\n");
}

// A successful uninstall prints where the registration data stays. A failing one returns the
// installer's error verbatim and prints nothing.
TEST_F(AdminTest, ServiceUninstall) {
  ASSERT_TRUE(RunService(MakeEnv(true), "uninstall").ok());
  EXPECT_EQ(uninstalls_, 1);
  EXPECT_EQ(out_.str(), "Qovi service removed. Registration data stays in /Library/Application Support/Qovi.\n");

  // Clears the first round's output so the failure round can be checked for silence.
  out_.str("");
  uninstall_result_ = Error("removing /usr/local/bin/qovi: remove /usr/local/bin/qovi: permission denied");
  Status st = RunService(MakeEnv(true), "uninstall");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "removing /usr/local/bin/qovi: remove /usr/local/bin/qovi: permission denied");
  EXPECT_EQ(out_.str(), "");
}

// Actions match case-sensitively, so "Install" is rejected. The action is quoted in the message
// with its quote and newline escaped.
TEST_F(AdminTest, ServiceUnknownAction) {
  for (const auto& [action, want] : std::vector<std::pair<std::string, std::string>>{
           {"start", "unknown action \"start\" (use install, uninstall or status)"},
           {"Install", "unknown action \"Install\" (use install, uninstall or status)"},
           {"a\"b\n", "unknown action \"a\\\"b\\n\" (use install, uninstall or status)"},
       }) {
    SCOPED_TRACE(action);
    Status st = RunService(MakeEnv(true), action);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), want);
  }
  // A zero sum proves that neither installer call ran for any of the rejected actions.
  EXPECT_EQ(installs_ + uninstalls_, 0);
  EXPECT_EQ(out_.str(), "");
}

// A registered system agent is running, but the caller is the ordinary user. Both pause and resume
// are refused with the shared admin-required text, and the agent records no change.
TEST_F(AdminTest, PauseWithoutRightsFailsWithTheAdministratorText) {
  agent_.set_status({.registered = true});
  StartSystemAgent();
  for (bool paused : {true, false}) {
    SCOPED_TRACE(paused);
    Status st = RunPause(MakeEnv(false), paused);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), ipc::kAdminRequiredText);
  }
  EXPECT_EQ(out_.str(), "");
  EXPECT_THAT(agent_.changes(), IsEmpty());
}

// As root, each call sends one SetPaused change and prints one line, in call order.
TEST_F(AdminTest, PauseAndResumeAsRoot) {
  agent_.set_status({.registered = true});
  StartSystemAgent();
  ASSERT_TRUE(RunPause(MakeEnv(true), true).ok());
  ASSERT_TRUE(RunPause(MakeEnv(true), false).ok());
  EXPECT_EQ(out_.str(), "Collection paused.\nCollection resumed.\n");
  EXPECT_THAT(agent_.changes(), ElementsAre("SetPaused true", "SetPaused false"));
}

// No agent is running, so root's pause first installs the service. The fixture's install starts
// the agent, and then the pause goes through. Both outputs appear in that order.
TEST_F(AdminTest, PauseAsRootInstallsAMissingServiceFirst) {
  ASSERT_TRUE(RunPause(MakeEnv(true), true).ok());
  EXPECT_EQ(installs_, 1);
  EXPECT_EQ(out_.str(),
            "Installing the Qovi service...\n\033[32m✓\033[0m Qovi service installed and running "
            "(/Library/Qovi/bin/qovi)\nCollection paused.\n");
  EXPECT_THAT(agent_.changes(), ElementsAre("SetPaused true"));
}

// The ordinary user with no service gets the hint as the error, and no install is attempted.
TEST_F(AdminTest, PauseByAUserWithoutServiceGivesTheHint) {
  Status st = RunPause(MakeEnv(false), true);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), ServiceMissingHint(MakeEnv(false)));
  EXPECT_EQ(installs_, 0);
  EXPECT_EQ(out_.str(), "");
}

// A root caller whose HOME is a user's (sudo keeps it) falls back to that
// user's own agent: the system admin token must not travel there.
TEST_F(AdminTest, SystemTokenNeverReachesAPerUserSocket) {
  // Plants a 64-byte admin token in the system directory under the test root. Only the
  // RecordingPeer on the user's per-user socket listens; no system daemon runs.
  const std::string system_dir = root_ + std::string(config::kSystemDir);
  std::filesystem::create_directories(system_dir);
  ASSERT_TRUE(sys::WriteFileAtomic(system_dir + "/admin.token", std::string(64, 'a'), 0600).ok());
  // The peer answers "status" as registered and "pause" as done, and it records every request line
  // it receives.
  testing::RecordingPeer peer(home_ + "/.qovi/qovi.sock",
                              {{"status", R"({"ok":true,"data":{"registered":true},"done":true})"},
                               {"pause", R"({"ok":true,"done":true})"}});
  ASSERT_TRUE(RunPause(MakeEnv(true), true).ok());
  auto requests = peer.requests();
  // Exactly two requests reach the per-user socket. Neither may name the token field or carry the
  // token's value.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    SCOPED_TRACE(r);
    EXPECT_EQ(r.find("admin_token"), std::string::npos);
    EXPECT_EQ(r.find(std::string(64, 'a')), std::string::npos);
  }
}

// Disconnecting while unregistered is a no-op. It succeeds with a grey note and sends no change to
// the agent.
TEST_F(AdminTest, DisconnectUnregistered) {
  StartSystemAgent();
  ASSERT_TRUE(RunDisconnect(MakeEnv(true)).ok());
  EXPECT_EQ(out_.str(), "\033[90mNot registered. Nothing to disconnect.\033[0m\n");
  EXPECT_THAT(agent_.changes(), IsEmpty());
}

// The org name from the status is printed in quotes, and exactly one Disconnect change reaches the
// agent.
TEST_F(AdminTest, DisconnectRegisteredAsRoot) {
  agent_.set_status({.registered = true, .org_id = "org-1", .org_name = "Acme Corp"});
  StartSystemAgent();
  ASSERT_TRUE(RunDisconnect(MakeEnv(true)).ok());
  EXPECT_EQ(out_.str(),
            "\033[1mDisconnected from \033[90m\"Acme Corp\"\033[0m.\n"
            "\033[90mRun \033[33mqovi register\033[90m to reconnect.\033[0m\n");
  EXPECT_THAT(agent_.changes(), ElementsAre("Disconnect"));
}

// Without root, disconnect is refused with the admin-required text before any change is sent.
TEST_F(AdminTest, DisconnectWithoutRights) {
  agent_.set_status({.registered = true, .org_name = "Acme Corp"});
  StartSystemAgent();
  Status st = RunDisconnect(MakeEnv(false));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), ipc::kAdminRequiredText);
  EXPECT_EQ(out_.str(), "");
  EXPECT_THAT(agent_.changes(), IsEmpty());
}

// The ordinary user can check the service without installing it. The decoded status carries the
// agent's registered flag, org name and version.
TEST_F(AdminTest, EnsureServiceDecodesTheStatus) {
  agent_.set_status({.registered = true, .org_name = "Acme", .version = "2.6.0"});
  StartSystemAgent();
  auto st = ensureService(MakeEnv(false));
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_TRUE(st->registered);
  EXPECT_EQ(st->org_name, "Acme");
  EXPECT_EQ(st->version, "2.6.0");
}

// A status whose "registered" field is a string instead of a bool fails to decode. The error names
// the field.
TEST_F(AdminTest, EnsureServiceReturnsAnUndecodableStatus) {
  testing::RecordingPeer peer(root_ + std::string(config::kSystemDir) + "/qovi.sock",
                              {{"status", R"({"ok":true,"data":{"registered":"yes"},"done":true})"}});
  auto st = ensureService(MakeEnv(false));
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr("registered"));
}

// --- Legacy migration ---------------------------------------------------

config::Config RegisteredLegacy() {
  // A legacy record that counts as registered and fills every field the import carries. The fixed
  // Unix time lets the imported timestamp be compared exactly.
  config::Config cfg;
  cfg.registered = true;
  cfg.org_id = "org-legacy";
  cfg.org_name = "Legacy Org";
  cfg.device_id = "dev-7";
  cfg.access_token = "tok-secret";
  cfg.registered_at = base::Instant::FromUnix(1700000000);
  return cfg;
}

// Names the fixture for the legacy registration migration tests.
class MigrateTest : public CliFixture {};

// With no file at the legacy path, migration neither removes the legacy agent nor calls the
// service, and it stays silent.
TEST_F(MigrateTest, NoRecordDoesNothing) {
  StartSystemAgent();
  MigrateLegacy(MakeEnv(false), false);
  EXPECT_EQ(legacy_removals_, 0);
  EXPECT_THAT(agent_.calls(), IsEmpty());
  EXPECT_EQ(out_.str() + err_.str(), "");
}

// A record that does not parse as JSON is left in place and not renamed. The legacy agent is not
// removed either.
TEST_F(MigrateTest, UnparsableRecordStaysWhereItIs) {
  StartSystemAgent();
  std::filesystem::create_directories(home_ + "/.qovi");
  ASSERT_TRUE(sys::WriteFileAtomic(LegacyPath(), "{not json", 0600).ok());
  MigrateLegacy(MakeEnv(false), false);
  EXPECT_EQ(legacy_removals_, 0);
  EXPECT_TRUE(Exists(LegacyPath()));
  EXPECT_FALSE(Exists(LegacyPath() + ".migrated"));
  EXPECT_THAT(agent_.calls(), IsEmpty());
}

// Only a regular file at the legacy path counts as a record. The symlink points at a valid
// registered record, so following it would have led to an import. Each case removes its entry
// afterwards so the next case starts with an empty path.
TEST_F(MigrateTest, OnlyARegularFileIsARecord) {
  StartSystemAgent();
  std::filesystem::create_directories(home_ + "/.qovi");
  const std::string elsewhere = home_ + "/elsewhere.json";
  ASSERT_TRUE(sys::WriteFileAtomic(elsewhere, config::EncodeConfig(RegisteredLegacy()), 0600).ok());
  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      // A FIFO nobody writes to would block an ordinary open for ever.
      {"fifo", [&] { ASSERT_EQ(::mkfifo(LegacyPath().c_str(), 0600), 0); }},
      {"symlink", [&] { std::filesystem::create_symlink(elsewhere, LegacyPath()); }},
      {"directory", [&] { std::filesystem::create_directory(LegacyPath()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    MigrateLegacy(MakeEnv(false), false);
    EXPECT_EQ(legacy_removals_, 0);
    EXPECT_THAT(agent_.calls(), IsEmpty());
    EXPECT_FALSE(Exists(LegacyPath() + ".migrated"));
    std::filesystem::remove(LegacyPath());
  }
}

// A record that is not registered only triggers removal of the legacy agent. The file stays and
// the service is not called.
TEST_F(MigrateTest, UnregisteredRecordOnlyRemovesTheLegacyAgent) {
  StartSystemAgent();
  WriteLegacy(config::Config{});
  MigrateLegacy(MakeEnv(false), false);
  EXPECT_EQ(legacy_removals_, 1);
  EXPECT_TRUE(Exists(LegacyPath()));
  EXPECT_THAT(agent_.calls(), IsEmpty());
}

// Each round rewrites the record and deletes the previous ".migrated" file, so the import and the
// rename happen afresh. The imported fields must match the record, the moved file must keep its
// exact bytes, and the note is printed only when quiet is false.
TEST_F(MigrateTest, RegisteredRecordIsImportedAndMovedAside) {
  StartSystemAgent();
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet);
    out_.str("");
    WriteLegacy(RegisteredLegacy());
    std::filesystem::remove(LegacyPath() + ".migrated");
    MigrateLegacy(MakeEnv(false), quiet);
    auto imported = agent_.imported();
    ASSERT_TRUE(imported.has_value());
    EXPECT_EQ(*imported, (ipc::LegacyConfig{.org_id = "org-legacy",
                                            .org_name = "Legacy Org",
                                            .device_id = "dev-7",
                                            .access_token = "tok-secret",
                                            .registered_at = base::Instant::FromUnix(1700000000)}));
    EXPECT_FALSE(Exists(LegacyPath()));
    auto moved = sys::ReadFile(LegacyPath() + ".migrated");
    ASSERT_TRUE(moved.ok());
    EXPECT_EQ(*moved, config::EncodeConfig(RegisteredLegacy()));
    EXPECT_EQ(out_.str(), quiet ? "" : "\033[90mCarried over the registration to \"Legacy Org\" from the previous "
                                       "version.\033[0m\n");
  }
  EXPECT_EQ(err_.str(), "");
}

// The service's own registration takes precedence. No import is sent, but the legacy record is
// still moved aside, and nothing is printed.
TEST_F(MigrateTest, ARegisteredServiceWinsWithoutAnImport) {
  agent_.set_status({.registered = true, .org_name = "Current"});
  StartSystemAgent();
  WriteLegacy(RegisteredLegacy());
  MigrateLegacy(MakeEnv(false), false);
  EXPECT_THAT(agent_.changes(), IsEmpty());
  EXPECT_FALSE(Exists(LegacyPath()));
  EXPECT_TRUE(Exists(LegacyPath() + ".migrated"));
  EXPECT_EQ(out_.str() + err_.str(), "");
}

// With no service answering, the legacy agent is still removed. The record stays so a later run
// can carry it over.
TEST_F(MigrateTest, NoServiceKeepsTheRecordForLater) {
  WriteLegacy(RegisteredLegacy());
  MigrateLegacy(MakeEnv(false), false);
  EXPECT_EQ(legacy_removals_, 1);
  EXPECT_TRUE(Exists(LegacyPath()));
  EXPECT_EQ(out_.str() + err_.str(), "");
}

// When the agent refuses the import, the record stays unrenamed. The refusal is printed to err
// with the "qovi:" prefix only when quiet is false.
TEST_F(MigrateTest, RefusedImportKeepsTheRecord) {
  agent_.set_result(Error("this device is no longer registered on Harlox; register again"));
  StartSystemAgent();
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet);
    err_.str("");
    WriteLegacy(RegisteredLegacy());
    MigrateLegacy(MakeEnv(false), quiet);
    EXPECT_TRUE(Exists(LegacyPath()));
    EXPECT_FALSE(Exists(LegacyPath() + ".migrated"));
    EXPECT_EQ(err_.str(), quiet ? "" : "qovi: could not carry over the previous registration: this device is no "
                                       "longer registered on Harlox; register again\n");
  }
  EXPECT_EQ(out_.str(), "");
}

// The user's own agent keeps its live record at the legacy path: it must
// neither be handed its own record nor lose it to the ".migrated" suffix.
TEST_F(MigrateTest, TheUsersOwnAgentsRecordIsLeftAlone) {
  // Whether or not the per-user agent is registered, nothing is imported, renamed or printed. The
  // agent is stopped at the end of each round before the next one starts another.
  for (bool registered : {true, false}) {
    SCOPED_TRACE(registered);
    agent_.set_status({.registered = registered});
    StartUserAgent();
    WriteLegacy(RegisteredLegacy());
    MigrateLegacy(MakeEnv(false), false);
    EXPECT_TRUE(Exists(LegacyPath()));
    EXPECT_FALSE(Exists(LegacyPath() + ".migrated"));
    EXPECT_THAT(agent_.changes(), IsEmpty());
    EXPECT_EQ(out_.str() + err_.str(), "");
    StopAgents();
  }
}

// As root, the import goes to the system daemon, and the record is moved aside afterwards.
TEST_F(MigrateTest, RootMigratesIntoTheSystemDaemonOnly) {
  WriteLegacy(RegisteredLegacy());
  StartSystemAgent();
  MigrateLegacy(MakeEnv(true), true);
  EXPECT_THAT(agent_.changes(), ElementsAre("ImportLegacy"));
  EXPECT_TRUE(Exists(LegacyPath() + ".migrated"));
}

}  // namespace
}  // namespace qovi::cli

// The administrator's command line, run as an unprivileged user against the
// user's own agent ("qovi _agent") and the fake organisation: version, help
// and parser errors, status in every state, interactive and quiet
// registration, pause, resume, disconnect and the service command.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/config/build.h"
#include "internal/testkit/temp_dir.h"
#include "internal/testkit/wait.h"
#include "tests/e2e/rig.h"

namespace qovi::e2e {
namespace {

using nlohmann::json;

// The terminal sequences of the command line's output.
const std::string kGrey = "\033[90m";
const std::string kGreen = "\033[32m";
const std::string kYellow = "\033[33m";
const std::string kBold = "\033[1m";
const std::string kReset = "\033[0m";
// Erases the whole current line and returns the cursor to its start, so whatever follows is drawn
// over the pending step; every Working line and both trailers begin with it.
const std::string kClear = "\033[2K\r";

// Two different wordings: kAdminRequired is what pause, resume and disconnect print when the admin
// token cannot be read, while kNotPrivileged is what service install and uninstall print when run
// without root.
const std::string kAdminRequired =
    "this action requires administrator rights: run it with sudo (macOS/Linux) or from an elevated prompt (Windows)";
const std::string kNotPrivileged =
    "administrator rights required: run with sudo (macOS/Linux) or from an elevated prompt (Windows)";

// The build's own version; the tests expect the command line and the agent it talks to to report
// this same string.
std::string Version() { return config::Version(); }

// The first line of "status".
std::string StatusHeader() { return kGrey + "harlox · Qovi Agent " + Version() + kReset + "\n"; }

// The hint for a service that does not answer, for the program name as
// invoked (already quoted where it needs to be).
std::string MissingHint(const std::string& program) {
  // The program text is spliced in as given; NotRunningStatus passes it through ShellWord first,
  // while the error path of CommandsThatNeedTheService... passes the raw rig().program().
  return "The Qovi service is not running. Open Qovi Agent and click Install service, or run: sudo " + program +
         " service install";
}

// The name as a POSIX shell word, the way the install command quotes it.
std::string ShellWord(const std::string& name) {
  // Only a space, a single quote or a double quote triggers quoting; any other name is returned
  // unchanged.
  if (name.find_first_of(" '\"") == std::string::npos) return name;
  std::string quoted = "'";
  // Each single quote becomes '\'' (close the quoted word, an escaped quote, reopen), so "it's
  // here" turns into 'it'\''s here' once wrapped.
  for (char c : name) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string NotRunningStatus(const std::string& program) {
  // Header, the grey dot with "service not running", a blank line, then the install hint with the
  // program quoted for a shell.
  return StatusHeader() + "Status       " + kGrey + "●" + kReset + " service not running\n" + "\n" +
         MissingHint(ShellWord(program)) + "\n";
}

std::string NotRegisteredStatus() {
  // The grey dot marks a running but unregistered agent; the hint names the register command in
  // yellow.
  return StatusHeader() + "Status       " + kGrey + "●" + kReset + " not registered\n" + "\nRun " + kYellow +
         "qovi register" + kReset + " to connect this device.\n";
}

// The banner and the notice of an interactive registration.
std::string RegisterBanner() {
  // The platform suffix matches the output of "qovi version"; the two blank lines separate the
  // banner from the notice and the notice from the prompts.
  return kGrey + "harlox · Qovi Agent " + Version() + " (darwin/amd64)" + kReset + "\n\n" + kGrey +
         "Connecting sends this computer's performance metrics, inventory, security events\n"
         "and server logs to your organization's Harlox space. Command lines and web\n"
         "addresses can contain personal data." +
         kReset + "\n\n";
}

// The PIN line rewritten over the echoed PIN.
const std::string kMaskedPin = "\033[1A\033[2K\rPIN code: " + kBold + "••••" + kReset + "\n";

// No line feed at the end: the next step's kClear overwrites this line in place.
std::string Working(const std::string& step) { return kClear + kYellow + "⟳" + kReset + " " + step + "…"; }

// The progress of a successful enrolment as the service reports it: step 0
// in progress; then steps 1 to 3 each pending and in progress; step 3
// complete. A change of step first clears the pending line.
std::string EnrolmentProgress() {
  const std::string reached = "Reached " + config::ServiceDisplayName();
  // Traced: "Reached …" in progress; for each of the next three steps, a kClear that drops the
  // pending line, then the step shown twice (pending, then in progress); the final kClear replaces
  // the last one with a green check, the step name and the grey collector list, ended by a line
  // feed.
  return Working(reached) +                                                          //
         kClear + Working("PIN verified") + Working("PIN verified") +                //
         kClear + Working("Device identity issued") + Working("Device identity issued") +  //
         kClear + Working("Collectors started") + Working("Collectors started") +    //
         kClear + kGreen + "✓" + kReset + " Collectors started  " + kGrey + "(syslog, auth, perf, inventory)" +
         kReset + "\n";
}

std::string RegisteredTrailer() {
  // After the green organisation name, "\033[0m\033[1m" resets the colour and turns bold back on,
  // so the rest of the sentence stays bold until the closing kReset.
  return kClear + kGreen + "✓" + kReset + " Collecting telemetry\n" + "\n" + kBold + "Device registered to " +
         kGreen + "\"Acme Corp\"" + "\033[0m\033[1m" + ". The Qovi service is reporting." + kReset + "\n";
}

std::string AlreadyRegistered() { return kGrey + "Already registered to \"Acme Corp\"." + kReset + "\n"; }

// Splits on line feeds without keeping them. "a\nb\n" gives {"a","b"}, "a\nb" gives the same, ""
// gives nothing, and "\n" gives one empty line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));  // an unterminated last line
  return lines;
}

bool AllDigits(std::string_view s) {
  // An empty text is not a number, so "" cannot pass as a count in IsElapsed or ParseTelemetry.
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A text of the status table's elapsed-time form: "just now", "Ns ago"
// (1-59), "Nm ago" (1-59), "Nh ago" (1-23) or "Nd ago" (from 1).
bool IsElapsed(std::string_view s) {
  if (s == "just now") return true;
  constexpr std::string_view kAgo = " ago";
  // The shortest form is one digit, a unit letter and " ago" (6 characters, for example "5s ago");
  // anything shorter, or anything not ending in " ago", fails.
  if (s.size() < kAgo.size() + 2 || s.substr(s.size() - kAgo.size()) != kAgo) return false;
  // Everything before the unit letter: "12m ago" gives the number "12" and the unit 'm'.
  std::string_view number = s.substr(0, s.size() - kAgo.size() - 1);
  char unit = s[s.size() - kAgo.size() - 1];
  // A leading zero is refused, so "0s ago" and "05m ago" fail and each range starts at 1. Nine
  // digits at most keeps std::stol within a 32-bit long, so it cannot throw.
  if (!AllDigits(number) || number.size() > 9 || number[0] == '0') return false;
  long n = std::stol(std::string(number));
  // "59s ago" passes and "60s ago" fails; "23h ago" passes and "24h ago" fails; any day count
  // passes.
  switch (unit) {
    case 's':
    case 'm':
      return n < 60;
    case 'h':
      return n < 24;
    case 'd':
      return true;
    default:
      return false;
  }
}

// Matches "<text> (<n> KB waiting, <n> dropped)"; gives the pieces.
struct TelemetryRow {
  std::string when;
  std::string kb, dropped;
};
std::optional<TelemetryRow> ParseTelemetry(const std::string& rest) {
  // Expected shape: "2m ago (12 KB waiting, 0 dropped)" yields when "2m ago", kb "12" and dropped
  // "0".
  const std::string kOpen = " (", kWaiting = " KB waiting, ", kDropped = " dropped)";
  size_t open = rest.find(kOpen);
  size_t waiting = rest.find(kWaiting);
  // Each search finds the first match. The waiting text must come after the opening bracket, and
  // the row must end exactly with " dropped)".
  if (open == std::string::npos || waiting == std::string::npos || waiting < open ||
      rest.size() < kDropped.size() || rest.compare(rest.size() - kDropped.size(), kDropped.size(), kDropped) != 0) {
    return std::nullopt;
  }
  // The dropped count is what lies between the end of " KB waiting, " and the start of the closing
  // " dropped)".
  TelemetryRow row{rest.substr(0, open), rest.substr(open + kOpen.size(), waiting - open - kOpen.size()),
                   rest.substr(waiting + kWaiting.size(), rest.size() - kDropped.size() - waiting - kWaiting.size())};
  // Both counts must be bare digits, so "1.5" or an empty count rejects the row.
  if (!AllDigits(row.kb) || !AllDigits(row.dropped)) return std::nullopt;
  return row;
}

// Checks a registered agent's status table against the agent's own status
// record; the times, the waiting kilobytes and the optional error and
// coverage rows change while the agent runs and are checked by form.
void ExpectRegisteredTable(const std::string& out, bool paused, const json& status) {
  // On any failure below, the whole status output is printed with it.
  SCOPED_TRACE(out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  std::vector<std::string> lines = Lines(out);
  // The fixed rows run from the header to Telemetry; Last error and Coverage are optional and come
  // after them.
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ(lines[0] + "\n", StatusHeader());
  EXPECT_EQ(lines[1], "Status       " + (paused ? kYellow : kGreen) + "●" + kReset + " " + kBold +
                          (paused ? "paused" : "connected") + kReset);
  EXPECT_EQ(lines[2], "Organization Acme Corp " + kGrey + "(acme-7)" + kReset);
  // A field missing from the agent's record is expected to show as "?".
  EXPECT_EQ(lines[3], "Device       " + status.value("device_name", "?"));
  EXPECT_EQ(lines[4], "OS           " + status.value("os", "?"));
  // The agent runs this very build: no update row.
  EXPECT_EQ(lines[5], "Agent        " + Version());

  const std::string sync = "Last sync    ";
  ASSERT_EQ(lines[6].substr(0, sync.size()), sync);
  std::string when = lines[6].substr(sync.size());
  // "never" is allowed because the first sync may not have happened yet.
  EXPECT_TRUE(when == "never" || IsElapsed(when)) << when;

  const std::string telemetry = "Telemetry    ";
  ASSERT_EQ(lines[7].substr(0, telemetry.size()), telemetry);
  auto row = ParseTelemetry(lines[7].substr(telemetry.size()));
  ASSERT_TRUE(row.has_value()) << lines[7];
  EXPECT_TRUE(row->when == "never" || IsElapsed(row->when)) << row->when;
  // Unlike the waiting kilobytes, the dropped count must be exactly zero.
  EXPECT_EQ(row->dropped, "0");

  size_t i = 8;
  const std::string last_error = "Last error   " + kYellow;
  // rfind(prefix, 0) == 0 is a starts-with test; at most one Last error row, with yellow text of
  // its own, ended by a reset.
  if (i < lines.size() && lines[i].rfind(last_error, 0) == 0) {
    EXPECT_GT(lines[i].size(), last_error.size() + kReset.size());
    EXPECT_EQ(lines[i].substr(lines[i].size() - kReset.size()), kReset);
    ++i;
  }
  const std::string coverage = "Coverage     " + kYellow;
  // Every row after that must be a Coverage row; any other row fails the test.
  for (; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].substr(0, coverage.size()), coverage) << "unexpected row: " << lines[i];
    EXPECT_GE(lines[i].size(), coverage.size() + kReset.size());
    EXPECT_EQ(lines[i].substr(lines[i].size() - kReset.size()), kReset);
  }
}

// Parses the last reply line without exceptions; an empty reply, text that is not JSON, or a reply
// that is not an object gives null, otherwise the "data" member, or null if it is absent.
json Data(const std::vector<std::string>& lines) {
  if (lines.empty()) return json();
  json last = json::parse(lines.back(), nullptr, false);
  return last.is_object() ? last.value("data", json()) : json();
}

class CliE2E : public ::testing::Test {
 protected:
  // Each test starts with a rig of its own: its own home, agent directory and fake organisation.
  CliE2E() : rig_(std::make_unique<Rig>()) {}

  // A test that leaves its agent running still stops it here, and the clean exit is checked.
  ~CliE2E() override { StopAgent(); }

  Rig& rig() { return *rig_; }

  // A new home, agent directory and fake organisation.
  void FreshRig() {
    // The agent is stopped before its rig is dropped, since the agent runs within that rig.
    StopAgent();
    rig_.reset();
    rig_ = std::make_unique<Rig>();
  }

  void StartAgent() {
    agent_ = rig().Start({"_agent"});
    // Waits for the exact startup line, state directory included, so the socket is ready before
    // any command runs.
    ASSERT_TRUE(agent_->WaitForStdout("Qovi Agent " + Version() + " running (state: " + rig().AgentDir() + ")\n"))
        << agent_->Stdout() << agent_->Stderr();
  }

  void StopAgent() {
    // Safe to call twice; the reset keeps the destructor from signalling an agent that was already
    // stopped.
    if (!agent_) return;
    agent_->Signal(SIGTERM);
    EXPECT_EQ(agent_->Wait(), 0) << agent_->Stderr();
    agent_.reset();
  }

  Rig::Outcome Qovi(const std::vector<std::string>& args) { return rig().Run(args); }
  // The overload for tests that give the command something to read on standard input.
  Rig::Outcome Qovi(const std::vector<std::string>& args, std::string input) {
    return rig().Run(args, Rig::Invocation{.input = std::move(input)});
  }

  // Asks the agent directly over its socket, without going through the command line, so the tests
  // can check its state independently.
  json AgentStatus() { return Data(Exchange(rig().SocketPath(), R"J({"method":"status"})J")); }

  // Registers the running agent through the command line, quietly.
  void Register() {
    // Quiet flags: no prompts and no progress, so only the exit status and the agent's record are
    // checked.
    auto r = Qovi({"register", "--org", "acme-7", "--pin", "1234", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(AgentStatus().value("registered", false), true);
  }

  size_t LoginRequests() {
    size_t n = 0;
    // Counts login calls to the fake service; tests compare this to zero or one to show that a
    // refused command never reached the server.
    for (const auto& req : rig().service().Requests()) n += req.path == "/auth/login/qovi";
    return n;
  }

  // Tests make this file unreadable with chmod 0 to simulate a caller without administrator
  // rights.
  std::string TokenPath() { return rig().AgentDir() + "/admin.token"; }

  std::unique_ptr<Rig> rig_;
  std::unique_ptr<Running> agent_;
};

TEST_F(CliE2E, VersionPrintsTheVersionLine) {
  // Extra words after "version" are ignored rather than rejected.
  for (const auto& args : std::vector<std::vector<std::string>>{{"version"}, {"version", "extra", "words"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = Qovi(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Qovi Agent " + Version() + " (darwin/amd64)\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(CliE2E, NoCommandShowsTheHelpWithoutTheHiddenAgentCommand) {
  auto r = Qovi({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string name = config::ServiceDisplayName();
  EXPECT_EQ(r.out.rfind("Qovi Agent collects metrics, inventory and logs from this device and sends them to " +
                            name + ".\n",
                        0),
            0u)
      << r.out;
  for (const std::string& line : {
           "  disconnect  Disconnect this device from " + name + " (administrators)\n",
           std::string("  pause       Pause collection (administrators)\n"),
           "  register    Register this device with " + name + "\n",
           std::string("  resume      Resume collection (administrators)\n"),
           std::string("  service     Install, remove or inspect the Qovi system service (administrators)\n"),
           std::string("  status      Show agent status\n"),
           std::string("  version     Print agent version\n"),
       }) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n---\n" << r.out;
  }
  // The hidden command that runs the agent itself must not appear in the help.
  EXPECT_EQ(r.out.find("_agent"), std::string::npos) << r.out;

  auto reg = Qovi({"register", "--help"});
  EXPECT_EQ(reg.status, 0);
  for (const char* line : {"  --org <text>   Organization ID\n", "  --pin <text>   PIN code\n",
                           "  --quiet        Non-interactive mode (no progress output)\n"}) {
    EXPECT_NE(reg.out.find(line), std::string::npos) << line << "\n---\n" << reg.out;
  }
  auto service = Qovi({"service", "--help"});
  EXPECT_EQ(service.status, 0);
  EXPECT_NE(service.out.find("  qovi service [install|uninstall|status]"), std::string::npos) << service.out;
}

TEST_F(CliE2E, ParserAndCommandErrorsPrintTheErrorLineAndExitOne) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"frob"}, "Error: unknown command \"frob\"; \"qovi --help\" lists the commands\n"},
      {{"service", "install", "status"}, "Error: \"qovi service\" takes at most 1 argument, not 2\n"},
      {{"service", "a", "b", "c"}, "Error: \"qovi service\" takes at most 1 argument, not 3\n"},
      {{"register", "--bogus"}, "Error: unknown flag --bogus; \"qovi register --help\" lists the flags\n"},
      {{"register", "--org"}, "Error: flag --org needs a value\n"},
      {{"register", "-o", "acme-7"}, "Error: unknown flag -o; \"qovi register --help\" lists the flags\n"},
      {{"service", "frob"}, "Error: unknown action \"frob\" (use install, uninstall or status)\n"},
      {{"service", "install"}, "Error: " + kNotPrivileged + "\n"},
      {{"service", "uninstall"}, "Error: " + kNotPrivileged + "\n"},
  };
  // Every error exits with status 1 and gives only its error line on standard error.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = Qovi(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    // No usage text after a failure; only the install action says what it
    // is about to do before it is refused.
    const bool install = c.args == std::vector<std::string>{"service", "install"};
    EXPECT_EQ(r.out, install ? "Installing the Qovi service...\n" : "");
  }
}

TEST_F(CliE2E, ServiceStatusTable) {
  // No property list and no service manager on this machine.
  for (const auto& args : std::vector<std::vector<std::string>>{{"service"}, {"service", "status"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = Qovi(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Installed  false\nRunning    false\nBinary     /Library/Qovi/bin/qovi\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(CliE2E, StatusWithoutAgentPrintsNotRunningAndTheHint) {
  // The program as invoked goes into the install command, quoted for a
  // shell when it needs to be.
  namespace fs = std::filesystem;
  // The real program, plus links to it in directories whose names hold a space, a single quote and
  // a double quote.
  std::vector<std::string> programs = {rig().program()};
  for (const char* dir : {"my tools", "it's here", "say \"qovi\""}) {
    std::string link = rig().root() + "/" + dir + "/qovi";
    fs::create_directories(fs::path(link).parent_path());
    fs::create_symlink(rig().program(), link);
    programs.push_back(link);
  }
  for (const std::string& program : programs) {
    SCOPED_TRACE(program);
    auto r = rig().Run({"status"}, Rig::Invocation{.program = program});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, NotRunningStatus(program));
    EXPECT_EQ(r.err, "");
  }
  // A space alone needs only plain single quotes around the path.
  EXPECT_EQ(ShellWord(programs[1]), "'" + programs[1] + "'");
  EXPECT_EQ(ShellWord(programs[2]), "'" + rig().root() + "/it'\\''s here/qovi'");

  // A socket file left behind by a killed agent answers no more than none.
  StartAgent();
  // A SIGKILL gives the agent no chance to remove its socket file, which the next assertion shows
  // is still there.
  agent_->Signal(SIGKILL);
  agent_->Wait();
  agent_.reset();
  ASSERT_NE(FileMode(rig().SocketPath()), -1);
  auto r = Qovi({"status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, NotRunningStatus(rig().program()));
  EXPECT_EQ(r.err, "");
}

TEST_F(CliE2E, CommandsThatNeedTheServiceFailWithTheHintWithoutIt) {
  const std::vector<std::vector<std::string>> commands = {
      {"pause"}, {"resume"}, {"disconnect"}, {"register"}, {"register", "--org", "acme-7", "--pin", "1234", "--quiet"}};
  for (const auto& args : commands) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // Answers are ready on standard input, but the commands fail before prompting, so standard
    // output stays empty.
    auto r = Qovi(args, "acme-7\n1234\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + MissingHint(rig().program()) + "\n");
  }
  // None of these commands reached the server.
  EXPECT_EQ(LoginRequests(), 0u);
}

TEST_F(CliE2E, StatusOfUnregisteredAgent) {
  StartAgent();
  // An extra word after "status" is accepted.
  auto r = Qovi({"status", "extra"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, NotRegisteredStatus());
  EXPECT_EQ(r.err, "");
}

TEST_F(CliE2E, InteractiveRegisterShowsBannerPromptsMaskedPinAndProgress) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string prompts;
  } cases[] = {
      {"both prompts", {"register"}, "acme-7\n1234\n", "Organization ID: PIN code: " + kMaskedPin},
      {"answers trimmed", {"register"}, " \tacme-7  \n  1234 \r\n", "Organization ID: PIN code: " + kMaskedPin},
      {"last answer without line feed", {"register"}, "acme-7\n1234", "Organization ID: PIN code: " + kMaskedPin},
      {"organisation by flag", {"register", "--org", "acme-7"}, "1234\n", "PIN code: " + kMaskedPin},
      {"PIN by flag", {"register", "--pin=1234"}, "acme-7\n", "Organization ID: "},
      {"both by flag", {"register", "--org", "acme-7", "--pin", "1234"}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshRig();
    StartAgent();
    // With no input given (nullopt), the case has every answer on the command line, so nothing is
    // prompted.
    auto r = rig().Run(c.args, Rig::Invocation{.input = c.input});
    EXPECT_EQ(r.status, 0) << r.err;
    // Same frame in every case; only the prompts differ, and the masked PIN line appears only when
    // the PIN was typed at the prompt.
    EXPECT_EQ(r.out, RegisterBanner() + c.prompts + "\n" + EnrolmentProgress() + RegisteredTrailer());
    EXPECT_EQ(r.err, "");
    json status = AgentStatus();
    EXPECT_EQ(status.value("registered", false), true);
    EXPECT_EQ(status.value("org_id", ""), "acme-7");
    EXPECT_EQ(status.value("org_name", ""), "Acme Corp");
  }
}

TEST_F(CliE2E, ASignalAtThePinPromptLeavesTheTerminalEchoing) {
  StartAgent();
  struct Case {
    const char* name;
    int signal;  // 0: Ctrl-C typed
    int status;
  } cases[] = {{"Ctrl-C", 0, 128 + SIGINT}, {"terminate", SIGTERM, 128 + SIGTERM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs on a terminal of its own, so echo can be observed and signals delivered the way a user
    // would.
    auto terminal = rig().StartOnTerminal({"register", "--org", "acme-7"});
    ASSERT_TRUE(terminal->WaitFor("PIN code: ")) << terminal->Screen();
    // Echo is off while the PIN is being typed.
    EXPECT_FALSE(terminal->Echoes());
    if (c.signal == 0) {
      // Two digits, then the interrupt character; the terminal turns it into SIGINT for the
      // command.
      terminal->Type("12\x03");
    } else {
      terminal->Signal(c.signal);
    }
    EXPECT_EQ(terminal->Wait(), c.status) << terminal->Screen();
    // After the signal, echo is back on, and the digits typed never reached the screen.
    EXPECT_TRUE(terminal->Echoes());
    EXPECT_EQ(terminal->Screen().find("12"), std::string::npos) << "the PIN was echoed";
  }
  // Neither interrupted attempt registered the agent.
  EXPECT_EQ(AgentStatus().value("registered", true), false);
}

TEST_F(CliE2E, LostOutputIsAFailure) {
  StartAgent();
  for (const auto& args : std::vector<std::vector<std::string>>{{"version"}, {"status"}, {"completion", "bash"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // Every write to /dev/full fails with "no space left on device"; the command must report it
    // and exit with status 1.
    auto r = rig().Run(args, Rig::Invocation{.stdout_path = "/dev/full"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: write standard output: no space left on device\n");
  }
}

TEST_F(CliE2E, QuietRegisterPrintsOnlyPrompts) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string out;
  } cases[] = {
      {{"register", "--org", "acme-7", "--pin", "1234", "--quiet"}, std::nullopt, ""},
      {{"register", "--quiet", "--org=acme-7", "--pin=1234"}, std::nullopt, ""},
      {{"register", "--quiet"}, "acme-7\n1234\n", "Organization ID: PIN code: "},
      {{"register", "--quiet", "--pin", "1234"}, "acme-7\n", "Organization ID: "},
      {{"register", "--org", "acme-7", "--quiet"}, "1234\n", "PIN code: "},
  };
  // Quiet mode prints only the prompts it needs; no banner, no masked PIN line and no progress.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FreshRig();
    StartAgent();
    auto r = rig().Run(c.args, Rig::Invocation{.input = c.input});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    json status = AgentStatus();
    EXPECT_EQ(status.value("registered", false), true);
    EXPECT_EQ(status.value("org_name", ""), "Acme Corp");
  }
}

TEST_F(CliE2E, RegisterWithAnEmptyAnswerFailsBeforeSendingAnything) {
  StartAgent();
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string out;
  } cases[] = {
      {{"register"}, "", RegisterBanner() + "Organization ID: PIN code: " + kMaskedPin},
      {{"register"}, "acme-7\n", RegisterBanner() + "Organization ID: PIN code: " + kMaskedPin},
      {{"register"}, "\n1234\n", RegisterBanner() + "Organization ID: PIN code: " + kMaskedPin},
      {{"register"}, "  \n \t \n", RegisterBanner() + "Organization ID: PIN code: " + kMaskedPin},
      {{"register", "--pin", "1234"}, "\n", RegisterBanner() + "Organization ID: "},
      {{"register", "--quiet"}, "", "Organization ID: PIN code: "},
      {{"register", "--quiet", "--org", "acme-7"}, "", "PIN code: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " input " + ::testing::PrintToString(c.input));
    auto r = Qovi(c.args, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "Error: organization ID and PIN code are required\n");
  }
  // None of the empty answers led to a login call.
  EXPECT_EQ(LoginRequests(), 0u);
  EXPECT_EQ(AgentStatus().value("registered", true), false);
}

TEST_F(CliE2E, RegisterRefusedByTheServerShowsItsError) {
  StartAgent();
  // The fake organisation refuses this PIN.
  auto r = Qovi({"register", "--org", "acme-7", "--pin", "9999"});
  EXPECT_EQ(r.status, 1);
  // The pending first step is cleared before the error.
  EXPECT_EQ(r.out, RegisterBanner() + "\n" + Working("Reached " + config::ServiceDisplayName()) + kClear);
  // The error text, including its repeated prefix, is shown exactly as the service gave it.
  EXPECT_EQ(r.err, "Error: authentication failed: authentication failed: invalid organisation or PIN\n");

  auto quiet = Qovi({"register", "--org", "acme-7", "--pin", "9999", "--quiet"});
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "Error: authentication failed: authentication failed: invalid organisation or PIN\n");
  EXPECT_EQ(AgentStatus().value("registered", true), false);
}

TEST_F(CliE2E, RegisterWhenAlreadyRegisteredSaysSo) {
  StartAgent();
  // Exactly one login so far, the quiet registration itself.
  Register();
  ASSERT_EQ(LoginRequests(), 1u);
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
  } cases[] = {
      {{"register"}, std::nullopt},
      {{"register"}, "other\n9999\n"},
      {{"register", "--org", "other", "--pin", "9999", "--quiet"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = rig().Run(c.args, Rig::Invocation{.input = c.input});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, AlreadyRegistered());
    EXPECT_EQ(r.err, "");
  }
  // Still one login: none of the repeated commands sent anything, and the first organisation is
  // kept.
  EXPECT_EQ(LoginRequests(), 1u);
  EXPECT_EQ(AgentStatus().value("org_id", ""), "acme-7");
}

TEST_F(CliE2E, StatusOfRegisteredAndPausedAgent) {
  StartAgent();
  Register();

  auto r = Qovi({"status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The expected values come from the agent's own record, read right after the table.
  ExpectRegisteredTable(r.out, false, AgentStatus());

  auto paused = Qovi({"pause"});
  EXPECT_EQ(paused.status, 0);
  EXPECT_EQ(paused.out, "Collection paused.\n");
  EXPECT_EQ(paused.err, "");
  EXPECT_EQ(AgentStatus().value("paused", false), true);
  r = Qovi({"status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  ExpectRegisteredTable(r.out, true, AgentStatus());

  auto resumed = Qovi({"resume"});
  EXPECT_EQ(resumed.status, 0);
  EXPECT_EQ(resumed.out, "Collection resumed.\n");
  EXPECT_EQ(resumed.err, "");
  EXPECT_EQ(AgentStatus().value("paused", true), false);
  r = Qovi({"status"});
  EXPECT_EQ(r.status, 0);
  ExpectRegisteredTable(r.out, false, AgentStatus());
}

TEST_F(CliE2E, PauseAnswersAtOnceWhileAToolHangs) {
  // A "who" that never ends: the collection run's first pass hangs in it. It
  // leaves its process ID (kept by exec) in the home directory.
  const std::string who = rig().root() + "/bin/who";
  const std::string pid_file = rig().home() + "/who.pid";
  {
    std::ofstream script(who, std::ios::trunc);
    // The PID is written to a temporary file, then renamed, so a reader never sees a half-written
    // file; exec keeps that PID for the sleep.
    script << "#!/bin/sh\necho $$ > \"$HOME/who.pid.new\"\n/bin/mv \"$HOME/who.pid.new\" \"$HOME/who.pid\"\n"
              "exec /bin/sleep 600\n";
  }
  ASSERT_EQ(chmod(who.c_str(), 0755), 0);
  StartAgent();
  Register();
  (void)testkit::WaitUntil([&] { return std::filesystem::exists(pid_file); }, 30s);
  ASSERT_TRUE(std::filesystem::exists(pid_file)) << "the hanging tool never ran";
  const pid_t pid = std::stoi(testkit::ReadAll(pid_file));
  // Signal 0 only probes the process: it must exist before the pause.
  ASSERT_EQ(kill(pid, 0), 0);

  const auto begun = std::chrono::steady_clock::now();
  auto paused = Qovi({"pause"});
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_EQ(paused.status, 0) << paused.err;
  EXPECT_EQ(paused.out, "Collection paused.\n");
  // Far below the tool's own limit of 60 s: the stop request killed it.
  EXPECT_LT(took, 10s);
  // After the pause, the hanging tool is gone.
  EXPECT_NE(kill(pid, 0), 0);
  EXPECT_EQ(AgentStatus().value("paused", false), true);
}

TEST_F(CliE2E, AdministrativeCommandsWithoutTheAdminTokenAreRefused) {
  StartAgent();
  Register();
  // The owner of a mode-000 file cannot read it unless it is root.
  ASSERT_EQ(chmod(TokenPath().c_str(), 0), 0);
  // Each administrative command is refused without contacting the agent, and its state is
  // unchanged.
  for (const char* command : {"pause", "resume", "disconnect"}) {
    SCOPED_TRACE(command);
    auto r = Qovi({command});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + kAdminRequired + "\n");
  }
  json status = AgentStatus();
  EXPECT_EQ(status.value("registered", false), true);
  EXPECT_EQ(status.value("paused", true), false);
  // Restores the token's mode after the checks.
  ASSERT_EQ(chmod(TokenPath().c_str(), 0600), 0);
}

TEST_F(CliE2E, DisconnectWithTheAdminToken) {
  StartAgent();
  Register();

  auto r = Qovi({"disconnect"});
  EXPECT_EQ(r.status, 0);
  // The organisation name appears in the message; the hint to reconnect ends it.
  EXPECT_EQ(r.out, kBold + "Disconnected from " + kGrey + "\"Acme Corp\"" + kReset + ".\n" + kGrey + "Run " +
                       kYellow + "qovi register" + kGrey + " to reconnect." + kReset + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(AgentStatus().value("registered", true), false);

  // Nothing to disconnect needs no rights.
  const std::string nothing = kGrey + "Not registered. Nothing to disconnect." + kReset + "\n";
  r = Qovi({"disconnect"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, nothing);
  EXPECT_EQ(r.err, "");
  // With the token unreadable, a disconnect with nothing to do still succeeds.
  ASSERT_EQ(chmod(TokenPath().c_str(), 0), 0);
  r = Qovi({"disconnect"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, nothing);
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(chmod(TokenPath().c_str(), 0600), 0);

  r = Qovi({"status"});
  EXPECT_EQ(r.status, 0);
  // After the disconnect, status shows the unregistered table.
  EXPECT_EQ(r.out, NotRegisteredStatus());
}

TEST_F(CliE2E, TheUsersOwnAgentRecordIsNotTakenForALegacyOne) {
  // The user's own agent keeps its live record where an earlier per-user
  // installation kept its one: the commands that carry a legacy registration
  // over must leave it in place (only the system service takes one over).
  StartAgent();
  Register();
  const std::string record = rig().AgentDir() + "/config.json";
  ASSERT_NE(FileMode(record), -1);
  const std::vector<std::vector<std::string>> commands = {{"status"}, {"register"}, {"register", "--quiet"}};
  for (const auto& args : commands) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // Empty input: register answers "already registered" before any prompt.
    auto r = Qovi(args, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The record keeps its 0600 mode, and no ".migrated" copy appears next to it.
    EXPECT_EQ(FileMode(record), 0600);
    EXPECT_EQ(FileMode(record + ".migrated"), -1);
  }
  EXPECT_EQ(AgentStatus().value("registered", false), true);
}

}  // namespace
}  // namespace qovi::e2e

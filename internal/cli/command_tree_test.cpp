/*
 * Runs the real command tree through Main against the CLI test fixture and compares exact stdout
 * and stderr texts. It covers help screens, parse and argument-count failures, flags reaching the
 * register body, the hidden agent command, completion answers, and the exit code when output is
 * lost. TreeTest::Run clears both captured streams first, so each expectation sees only the output
 * of that one run. The last test drives FdOutput directly against /dev/full and a pipe.
 */
#include "internal/cli/command_tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/cli/cli_testing.h"

namespace qovi::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::CliFixture;

// The root help as the parser lays it out. Commands are sorted by name and padded to the longest
// name, "completion" and "help" are added by the parser although NewRootCommand never defines
// them, and the hidden "_agent" is left out.
const std::string kRootHelp =
    "Qovi Agent collects metrics, inventory and logs from this device and sends them to Harlox.\n"
    "\n"
    "Usage:\n"
    "  qovi <command>\n"
    "\n"
    "Commands:\n"
    "  completion  Print a completion script for bash, zsh or fish\n"
    "  disconnect  Disconnect this device from Harlox (administrators)\n"
    "  help        Show the help of a command\n"
    "  pause       Pause collection (administrators)\n"
    "  register    Register this device with Harlox\n"
    "  resume      Resume collection (administrators)\n"
    "  service     Install, remove or inspect the Qovi system service (administrators)\n"
    "  status      Show agent status\n"
    "  version     Print agent version\n"
    "\n"
    "Flags:\n"
    "  -h, --help   Show this help\n"
    "\n"
    "Run \"qovi help <command>\" for more about a command.\n";

class TreeTest : public CliFixture {
 protected:
  // Each call builds a fresh Env and tree. The agent callback counts its runs in agent_runs_ and
  // returns whatever agent_result_ holds at that moment, so a test can change the outcome between
  // runs.
  int Run(std::vector<std::string> args, bool admin = false) {
    out_.str("");
    err_.str("");
    Env env = MakeEnv(admin);
    return Main(env, args, [this]() -> Status {
      agent_runs_++;
      return agent_result_;
    });
  }

  int agent_runs_ = 0;
  Status agent_result_;
};

TEST_F(TreeTest, VersionLine) {
  EXPECT_EQ(Run({"version"}), 0);
  EXPECT_EQ(out_.str(), "Qovi Agent " + config::Version() + " (darwin/amd64)\n");
  // Words after a command without an argument rule are ignored.
  EXPECT_EQ(Run({"version", "extra", "words"}), 0);
  EXPECT_EQ(out_.str(), "Qovi Agent " + config::Version() + " (darwin/amd64)\n");
  EXPECT_EQ(err_.str(), "");
}

TEST_F(TreeTest, RootHelp) {
  // No words, the help command, and both help flags must all give the same root help with exit
  // code 0 and nothing on stderr.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"help"}, {"--help"}, {"-h"}}) {
    SCOPED_TRACE(args.empty() ? "<none>" : args[0]);
    EXPECT_EQ(Run(args), 0);
    EXPECT_EQ(out_.str(), kRootHelp);
    EXPECT_EQ(err_.str(), "");
  }
}

TEST_F(TreeTest, CommandHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"register", "--help"},
       "Register this device with Harlox\n\nUsage:\n  qovi register [flags]\n\nFlags:\n"
       "  --org <text>   Organization ID\n"
       "  --pin <text>   PIN code\n"
       "  --quiet        Non-interactive mode (no progress output)\n"
       "  -h, --help     Show this help\n"},
      {{"help", "status"}, "Show agent status\n\nUsage:\n  qovi status [flags]\n\nFlags:\n  -h, --help   Show this help\n"},
      {{"status", "-h"}, "Show agent status\n\nUsage:\n  qovi status [flags]\n\nFlags:\n  -h, --help   Show this help\n"},
      {{"service", "--help"},
       "Install, remove or inspect the Qovi system service (administrators)\n\nUsage:\n"
       "  qovi service [install|uninstall|status] [flags]\n\nFlags:\n  -h, --help   Show this help\n"},
  };
  // Each case reaches one command's help, by flag or through the help command. Flag names are
  // padded into one column so the descriptions line up, and the service usage line carries its
  // arguments text before "[flags]".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    EXPECT_EQ(Run(c.args), 0);
    EXPECT_EQ(out_.str(), c.want);
    EXPECT_EQ(err_.str(), "");
  }
}

TEST_F(TreeTest, Failures) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"nope"}, "Error: unknown command \"nope\"; \"qovi --help\" lists the commands\n"},
      {{"statu"}, "Error: unknown command \"statu\"; did you mean \"status\"?\n"},
      {{"service", "install", "now"}, "Error: \"qovi service\" takes at most 1 argument, not 2\n"},
      {{"register", "--bogus"}, "Error: unknown flag --bogus; \"qovi register --help\" lists the flags\n"},
      {{"register", "--org"}, "Error: flag --org needs a value\n"},
      {{"register", "--quiet=maybe"}, "Error: flag --quiet takes true or false, not \"maybe\"\n"},
      {{"status", "-x"}, "Error: unknown flag -x; \"qovi status --help\" lists the flags\n"},
  };
  // Every failure exits 1, writes nothing to stdout and exactly one "Error: " line to stderr. A
  // near miss like "statu" gets a suggestion, while "nope" gets a pointer to the root's --help.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    EXPECT_EQ(Run(c.args), 1);
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(err_.str(), c.err);
  }
  // None of the failed parses may have reached the fixture's agent_.
  EXPECT_THAT(agent_.calls(), IsEmpty());
}

TEST_F(TreeTest, ACommandFailurePrintsTheErrorLineOnly) {
  Run({"pause"});
  EXPECT_EQ(Run({"pause"}), 1);
  EXPECT_EQ(out_.str(), "");
  // The expected text is built from a non-admin Env, the same kind Run uses by default.
  EXPECT_EQ(err_.str(), "Error: " + ServiceMissingHint(MakeEnv(false)) + "\n");
}

TEST_F(TreeTest, ServiceWithoutAnArgumentShowsTheStatus) {
  EXPECT_EQ(Run({"service"}), 0);
  // The table reflects the fixture's environment, in which the service is neither installed nor
  // running.
  EXPECT_EQ(out_.str(), "Installed  false\nRunning    false\nBinary     /Library/Qovi/bin/qovi\n");
  // A word outside the three choices still fails with the command's own message, naming the
  // accepted actions.
  EXPECT_EQ(Run({"service", "bogus"}), 1);
  EXPECT_EQ(err_.str(), "Error: unknown action \"bogus\" (use install, uninstall or status)\n");
}

TEST_F(TreeTest, RegisterFlagsReachTheCommand) {
  agent_.set_register(ipc::RegisterResult{.org_name = "Acme"}, {});
  StartSystemAgent();
  // Both flag forms, "--org=o-1" and "--pin 77", reach the body. The bare "--quiet" sets the
  // boolean, and a quiet, successful register writes nothing to stdout.
  EXPECT_EQ(Run({"register", "--org=o-1", "--pin", "77", "--quiet"}), 0);
  EXPECT_EQ(out_.str(), "");
  // The last value of a flag counts; an empty one prompts, quietly.
  EXPECT_EQ(Run({"register", "--quiet=false", "--org", "a", "--org", "b", "--pin=", "--quiet=true"}), 1);
  // The empty --pin makes the body prompt. With nothing waiting on the input stream, the prompt is
  // all that reaches stdout and the run fails.
  EXPECT_EQ(out_.str(), "PIN code: ");
  EXPECT_EQ(err_.str(), "Error: organization ID and PIN code are required\n");
  in_.clear();
  in_.str("55\n");
  // With "55" waiting on input the prompt is answered and the last --org, "b", wins. The agent
  // thus records "Register b 55", and the failed run before it recorded nothing.
  EXPECT_EQ(Run({"register", "--org", "a", "--org", "b", "--quiet"}), 0);
  EXPECT_THAT(agent_.changes(), ElementsAre("Register o-1 77", "Register b 55"));
}

TEST_F(TreeTest, HiddenAgentCommand) {
  // The hidden command is still runnable by name, and each run calls the agent callback exactly
  // once.
  EXPECT_EQ(Run({"_agent"}), 0);
  EXPECT_EQ(agent_runs_, 1);
  agent_result_ = Error("loading config: parsing config: unexpected end of JSON input");
  // The agent's error reaches stderr unchanged behind "Error: ", and the exit code becomes 1.
  EXPECT_EQ(Run({"_agent"}), 1);
  EXPECT_EQ(err_.str(), "Error: loading config: parsing config: unexpected end of JSON input\n");
  EXPECT_EQ(agent_runs_, 2);
}

TEST_F(TreeTest, CompletionRequests) {
  // The candidates for an empty first word are every visible command as "name<TAB>description",
  // sorted by name, with "_agent" absent.
  const std::string commands =
      "completion\tPrint a completion script for bash, zsh or fish\n"
      "disconnect\tDisconnect this device from Harlox (administrators)\n"
      "help\tShow the help of a command\n"
      "pause\tPause collection (administrators)\n"
      "register\tRegister this device with Harlox\n"
      "resume\tResume collection (administrators)\n"
      "service\tInstall, remove or inspect the Qovi system service (administrators)\n"
      "status\tShow agent status\n"
      "version\tPrint agent version\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"__complete", ""}, commands},
      {{"__complete", "se"}, "service\tInstall, remove or inspect the Qovi system service (administrators)\n"},
      {{"__complete", "service", ""},
       "install\tInstall or reinstall the service and start it\nuninstall\tStop and remove the service\n"
       "status\tShow whether the service is installed and running\n"},
      {{"__complete", "service", "install", ""}, ""},
      {{"__complete", "register", "--"},
       "--org\tOrganization ID\n--pin\tPIN code\n--quiet\tNon-interactive mode (no progress output)\n"
       "--help\tShow this help\n"},
      {{"__complete", "register", "--org", ""}, ""},
      // Commands without arguments offer nothing, file names included.
      {{"__complete", "status", ""}, ""},
      {{"__complete", "_"}, ""},
  };
  // Every request exits 0 with an empty stderr. The trailing empty word asks for candidates after
  // a finished word. So "service" followed by "" lists its three actions, "--" lists the register
  // flags including the help flag, and an action already given, a text flag awaiting its value, or
  // an argumentless command yields nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args.back());
    EXPECT_EQ(Run(c.args), 0);
    EXPECT_EQ(out_.str(), c.out);
    EXPECT_EQ(err_.str(), "");
  }
}

TEST_F(TreeTest, LostOutputFailsTheCommand) {
  Env env = MakeEnv(false);
  // The hook reports a failed final write of stdout, so even a successful "version" must exit 1
  // with the hook's message.
  env.finish_output = [] { return Status(Error("write standard output: no space left on device")); };
  EXPECT_EQ(Main(env, {"version"}, nullptr), 1);
  EXPECT_EQ(err_.str(), "Error: write standard output: no space left on device\n");
}

TEST(FdOutput, KeepsTheFirstFailure) {
  // Writes to /dev/full fail with ENOSPC, so the very first flush already breaks the stream.
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  {
    FdOutput buffer(full, "standard output");
    std::ostream out(&buffer);
    out << "Qovi Agent\n";
    out.flush();
    EXPECT_FALSE(out.good());
    // Finish hands back the failure, labelled with the name given to the constructor.
    Status st = buffer.Finish();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "write standard output: no space left on device");
  }
  ::close(full);

  // Everything arrives, in order, however it was written.
  int fds[2];
  // The writer produces 3000 lines, 28,890 bytes in all: 10 lines of 7 bytes, 90 of 8, 900 of 9
  // and 2000 of 10. Together they must arrive byte for byte in the same order.
  ASSERT_EQ(::pipe(fds), 0);
  std::string want;
  {
    FdOutput buffer(fds[1], "standard output");
    std::ostream out(&buffer);
    for (int i = 0; i < 3000; ++i) {
      out << "line " << i << '\n';
      want += "line " + std::to_string(i) + "\n";
    }
    EXPECT_TRUE(buffer.Finish().ok());
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  // read returns 0 only once the write end has been closed above. That close, done before reading,
  // is what ends this loop.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace qovi::cli

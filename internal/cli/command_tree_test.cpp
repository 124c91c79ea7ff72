#include "internal/cli/command_tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/cli/cli_testing.h"

namespace qovi::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::CliFixture;

const std::string kRootHelp =
    "Qovi Agent collects metrics, inventory and logs from this device and sends them to Harlox.\n"
    "\n"
    "Usage:\n"
    "  qovi [command]\n"
    "\n"
    "Available Commands:\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  disconnect  Disconnect this device from Harlox (administrators)\n"
    "  help        Help about any command\n"
    "  pause       Pause collection (administrators)\n"
    "  register    Register this device with Harlox\n"
    "  resume      Resume collection (administrators)\n"
    "  service     Install, remove or inspect the Qovi system service (administrators)\n"
    "  status      Show agent status\n"
    "  version     Print agent version\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for qovi\n"
    "\n"
    "Use \"qovi [command] --help\" for more information about a command.\n";

const std::string kRootUsage = kRootHelp.substr(kRootHelp.find("Usage:"));

class TreeTest : public CliFixture {
 protected:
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
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"help"}, {"--help"}, {"-h"}, {"-h", "status"}}) {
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
       "  -h, --help         help for register\n"
       "      --org string   Organization ID\n"
       "      --pin string   PIN code\n"
       "      --quiet        Non-interactive mode (no progress output)\n"},
      {{"help", "status"}, "Show agent status\n\nUsage:\n  qovi status [flags]\n\nFlags:\n  -h, --help   help for status\n"},
      {{"status", "-h"}, "Show agent status\n\nUsage:\n  qovi status [flags]\n\nFlags:\n  -h, --help   help for status\n"},
      {{"service", "--help"},
       "Install, remove or inspect the Qovi system service (administrators)\n\nUsage:\n"
       "  qovi service [install|uninstall|status] [flags]\n\nFlags:\n  -h, --help   help for service\n"},
      {{"help", "help"},
       "Help provides help for any command in the application.\nSimply type qovi help [path to command] for full "
       "details.\n\nUsage:\n  qovi help [command] [flags]\n\nFlags:\n  -h, --help   help for help\n"},
      {{"completion"},
       "Generate the autocompletion script for qovi for the specified shell.\nSee each sub-command's help for "
       "details on how to use the generated script.\n\nUsage:\n  qovi completion [command]\n\nAvailable "
       "Commands:\n  bash        Generate the autocompletion script for bash\n  fish        Generate the "
       "autocompletion script for fish\n  powershell  Generate the autocompletion script for powershell\n  zsh  "
       "       Generate the autocompletion script for zsh\n\nFlags:\n  -h, --help   help for completion\n\nUse "
       "\"qovi completion [command] --help\" for more information about a command.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1 % c.args.size()]);
    EXPECT_EQ(Run(c.args), 0);
    EXPECT_EQ(out_.str(), c.want);
    EXPECT_EQ(err_.str(), "");
  }
}

TEST_F(TreeTest, BashCompletionHelpHasNoFlagsInItsUsageLine) {
  EXPECT_EQ(Run({"completion", "bash", "--help"}), 0);
  EXPECT_THAT(out_.str(), HasSubstr("\n\nUsage:\n  qovi completion bash\n\nFlags:\n"
                                    "  -h, --help              help for bash\n"
                                    "      --no-descriptions   disable completion descriptions\n"));
  EXPECT_THAT(out_.str(), StartsWith("Generate the autocompletion script for the bash shell.\n\nThis script "
                                     "depends on the 'bash-completion' package.\n"));
}

TEST_F(TreeTest, UnknownHelpTopicShowsTheUsageOnStandardError) {
  EXPECT_EQ(Run({"help", "nope"}), 0);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "Unknown help topic [`nope`]\n" + kRootUsage);
}

TEST_F(TreeTest, Failures) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"nope"}, "Error: unknown command \"nope\" for \"qovi\"\nRun 'qovi --help' for usage.\n"},
      {{"statu"},
       "Error: unknown command \"statu\" for \"qovi\"\n\nDid you mean this?\n\tstatus\n\nRun 'qovi --help' for "
       "usage.\n"},
      {{"--org", "x", "nope"}, "Error: unknown command \"nope\" for \"qovi\"\nRun 'qovi --help' for usage.\n"},
      {{"service", "install", "now"}, "Error: accepts at most 1 arg(s), received 2\n"},
      {{"register", "--bogus"}, "Error: unknown flag: --bogus\n"},
      {{"register", "--org"}, "Error: flag needs an argument: --org\n"},
      {{"register", "--quiet=maybe"},
       "Error: invalid argument \"maybe\" for \"--quiet\" flag: strconv.ParseBool: parsing \"maybe\": invalid "
       "syntax\n"},
      {{"status", "-x"}, "Error: unknown shorthand flag: 'x' in -x\n"},
      {{"status", "---x"}, "Error: bad flag syntax: ---x\n"},
      {{"-v"}, "Error: unknown shorthand flag: 'v' in -v\n"},
      {{"completion", "bash", "extra"},
       "Error: unknown command \"extra\" for \"qovi completion bash\"\n"},
      {{"__complete"}, "Error: requires at least 1 arg(s), only received 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    EXPECT_EQ(Run(c.args), 1);
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(err_.str(), c.err);
  }
  EXPECT_THAT(agent_.calls(), IsEmpty());
}

TEST_F(TreeTest, ACommandFailurePrintsTheErrorLineOnly) {
  Run({"pause"});
  EXPECT_EQ(Run({"pause"}), 1);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "Error: " + ServiceMissingHint(MakeEnv(false)) + "\n");
}

TEST_F(TreeTest, ServiceWithoutAnArgumentShowsTheStatus) {
  EXPECT_EQ(Run({"service"}), 0);
  EXPECT_EQ(out_.str(), "Installed  false\nRunning    false\nBinary     /Library/Qovi/bin/qovi\n");
  EXPECT_EQ(Run({"service", "bogus"}), 1);
  EXPECT_EQ(err_.str(), "Error: unknown action \"bogus\" (use install, uninstall or status)\n");
}

TEST_F(TreeTest, RegisterFlagsReachTheCommand) {
  agent_.set_register(ipc::RegisterResult{.org_name = "Acme"}, {});
  StartSystemAgent();
  EXPECT_EQ(Run({"register", "--org=o-1", "--pin", "77", "--quiet"}), 0);
  EXPECT_EQ(out_.str(), "");
  // The last value of a flag counts; an empty one prompts, quietly.
  EXPECT_EQ(Run({"register", "--quiet=false", "--org", "a", "--org", "b", "--pin=", "--quiet=t"}), 1);
  EXPECT_EQ(out_.str(), "PIN code: ");
  EXPECT_EQ(err_.str(), "Error: organization ID and PIN code are required\n");
  in_.clear();
  in_.str("55\n");
  EXPECT_EQ(Run({"register", "--org", "a", "--org", "b", "--quiet"}), 0);
  EXPECT_THAT(agent_.changes(), ElementsAre("Register o-1 77", "Register b 55"));
}

TEST_F(TreeTest, HiddenAgentCommand) {
  EXPECT_EQ(Run({"_agent"}), 0);
  EXPECT_EQ(agent_runs_, 1);
  agent_result_ = Error("loading config: parsing config: unexpected end of JSON input");
  EXPECT_EQ(Run({"_agent"}), 1);
  EXPECT_EQ(err_.str(), "Error: loading config: parsing config: unexpected end of JSON input\n");
  EXPECT_EQ(agent_runs_, 2);
}

TEST_F(TreeTest, CompletionRequests) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  } cases[] = {
      {{"__complete", "service", ""}, "install\nuninstall\nstatus\n:4\n",
       "Completion ended with directive: ShellCompDirectiveNoFileComp\n"},
      {{"__complete", "service", "un"}, "uninstall\n:4\n",
       "Completion ended with directive: ShellCompDirectiveNoFileComp\n"},
      {{"__complete", "service", "install", ""}, ":0\n",
       "Completion ended with directive: ShellCompDirectiveDefault\n"},
      {{"__complete", "s"},
       "service\tInstall, remove or inspect the Qovi system service (administrators)\nstatus\tShow agent "
       "status\n:4\n",
       "Completion ended with directive: ShellCompDirectiveNoFileComp\n"},
      {{"__completeNoDesc", "s"}, "service\nstatus\n:4\n",
       "Completion ended with directive: ShellCompDirectiveNoFileComp\n"},
      {{"__complete", "register", "--"},
       "--help\thelp for register\n--org\tOrganization ID\n--pin\tPIN code\n--quiet\tNon-interactive mode (no "
       "progress output)\n:4\n",
       "Completion ended with directive: ShellCompDirectiveNoFileComp\n"},
      {{"__complete", "register", "--org", ""}, ":0\n",
       "Completion ended with directive: ShellCompDirectiveDefault\n"},
      {{"__complete", "help", "ver"}, "version\tPrint agent version\n:4\n",
       "Completion ended with directive: ShellCompDirectiveNoFileComp\n"},
      {{"__complete", "completion", ""},
       "bash\tGenerate the autocompletion script for bash\nfish\tGenerate the autocompletion script for "
       "fish\npowershell\tGenerate the autocompletion script for powershell\nzsh\tGenerate the autocompletion "
       "script for zsh\n:4\n",
       "Completion ended with directive: ShellCompDirectiveNoFileComp\n"},
      {{"__complete", "nope", ""}, ":0\n",
       "[Error] Unable to find a command for arguments: [nope]\nCompletion ended with directive: "
       "ShellCompDirectiveDefault\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args.back());
    EXPECT_EQ(Run(c.args), 0);
    EXPECT_EQ(out_.str(), c.out);
    EXPECT_EQ(err_.str(), c.err);
  }
}

TEST_F(TreeTest, CompletionScripts) {
  struct Case {
    std::vector<std::string> args;
    std::string head;
    std::string request;
  } cases[] = {
      {{"completion", "bash"}, "# bash completion V2 for qovi", "requestComp=\"${words[0]} __complete "},
      {{"completion", "bash", "--no-descriptions"}, "# bash completion V2 for qovi",
       "requestComp=\"${words[0]} __completeNoDesc "},
      {{"completion", "zsh"}, "#compdef qovi\n\n# zsh completion for qovi", "__complete"},
      {{"completion", "fish"}, "# fish completion for qovi                                 -*- shell-script -*-\n",
       "__complete"},
      {{"completion", "powershell"}, "# powershell completion for qovi", "__complete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    EXPECT_EQ(Run(c.args), 0);
    EXPECT_THAT(out_.str(), StartsWith(c.head));
    EXPECT_THAT(out_.str(), HasSubstr(c.request));
    // Every verb of the template was expanded.
    EXPECT_EQ(out_.str().find("%["), std::string::npos);
    EXPECT_EQ(out_.str().find("%!"), std::string::npos);
  }
}

TEST(CompletionScripts, BashHeaderPadsTheName) {
  EXPECT_THAT(BashCompletion("qovi", true),
              StartsWith("# bash completion V2 for qovi                                 -*- shell-script -*-\n\n"
                         "__qovi_debug()\n"));
  EXPECT_THAT(BashCompletion("qovi", true), HasSubstr("    local shellCompDirectiveError=1\n"
                                                      "    local shellCompDirectiveNoSpace=2\n"
                                                      "    local shellCompDirectiveNoFileComp=4\n"
                                                      "    local shellCompDirectiveFilterFileExt=8\n"
                                                      "    local shellCompDirectiveFilterDirs=16\n"));
  EXPECT_THAT(FishCompletion("my-tool", true), HasSubstr("function __my_tool_debug"));
  EXPECT_THAT(FishCompletion("my-tool", true), HasSubstr("MY_TOOL_ACTIVE_HELP"));
}

}  // namespace
}  // namespace qovi::cli

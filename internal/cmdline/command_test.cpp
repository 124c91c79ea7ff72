/*
 * Drives the parser only through Execute, Complete and the script functions, on one fixture tree,
 * and checks exact help text, the values a run function sees, the error text on err, completion
 * candidates, the "__complete" answer format and the generated scripts. The fixture's run
 * functions append to runs_, so a test that expects no command to run checks runs_ is empty at its
 * end. Run clears both streams first, so each check sees only the output of its own call.
 */
#include "internal/cmdline/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace qovi::cmdline {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A small tree: "tool" with "get" (flags, free arguments), "set" (choices,
// at most one argument) and a hidden "_run".
class ToolTest : public ::testing::Test {
 protected:
  // The root has no run function, so naming no command shows its help.
  ToolTest() : root_(CommandDef{.name = "tool", .summary = "A tool", .description = "Tool does things."}) {
    root_.Add(CommandDef{
        .name = "get",
        .summary = "Get a thing",
        .flags = {{.name = "name", .help = "The name"}, {.name = "all", .help = "Every one", .boolean = true}},
        .run = [this](const Invocation& inv) -> Status {
          // Everything parsed goes into one string, so each case checks all of it with a single
          // ElementsAre; an unset text flag shows as "name=" and an unset boolean as "all=0".
          runs_.push_back("get name=" + inv.Text("name") + " all=" + (inv.Bool("all") ? "1" : "0") + " args=" +
                          std::to_string(inv.args().size()));
          return OkStatus();
        },
    });
    root_.Add(CommandDef{
        .name = "set",
        .arguments = "[on|off]",
        .summary = "Set a thing",
        .max_args = 1,
        .choices = {{"on", "Switch on"}, {"off", "Switch off"}},
        .run = [this](const Invocation& inv) -> Status {
          // This lets Failures check that an error from a command's own run function is printed
          // and returned like a parser error; it returns before recording, so runs_ stays empty.
          if (!inv.args().empty() && inv.args()[0] == "broken") return Error("it broke");
          runs_.push_back("set " + (inv.args().empty() ? std::string("-") : inv.args()[0]));
          return OkStatus();
        },
    });
    // Hidden: it still runs when named, but kRootHelp leaves it out and completing "_" offers
    // nothing.
    root_.Add(CommandDef{.name = "_run", .summary = "Hidden", .hidden = true, .run = [this](const Invocation&) {
                            runs_.push_back("_run");
                            return OkStatus();
                          }});
  }

  Status Run(const std::vector<std::string>& args) {
    out_.str("");
    err_.str("");
    return Execute(root_, args, out_, err_);
  }

  Command root_;
  std::vector<std::string> runs_;
  std::ostringstream out_, err_;
};

// "help" and "completion" appear although the fixture never adds them, because Execute adds the
// builtins; commands are listed in name order, "__complete" and "_run" not at all.
const char kRootHelp[] =
    "Tool does things.\n"
    "\n"
    "Usage:\n"
    "  tool <command>\n"
    "\n"
    "Commands:\n"
    "  completion  Print a completion script for bash, zsh or fish\n"
    "  get         Get a thing\n"
    "  help        Show the help of a command\n"
    "  set         Set a thing\n"
    "\n"
    "Flags:\n"
    "  -h, --help   Show this help\n"
    "\n"
    "Run \"tool help <command>\" for more about a command.\n";

TEST_F(ToolTest, Help) {
  // An empty argument list, the "help" command, "-h" and "--help" all give the same root help,
  // succeed and write nothing to err.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"help"}, {"-h"}, {"--help"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_TRUE(Run(args).ok());
    EXPECT_EQ(out_.str(), kRootHelp);
    EXPECT_EQ(err_.str(), "");
  }
  const std::string get_help =
      "Get a thing\n\nUsage:\n  tool get [flags]\n\nFlags:\n"
      "  --name <text>   The name\n"
      "  --all           Every one\n"
      "  -h, --help      Show this help\n";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"help", "get"}, {"get", "-h"}, {"get", "--name", "x", "--help"}, {"get", "--help=true"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_TRUE(Run(args).ok());
    EXPECT_EQ(out_.str(), get_help);
  }
  EXPECT_TRUE(Run({"set", "--help"}).ok());
  // The flag column is as wide as its longest entry plus three spaces: for get, "--name <text>"
  // has 13 characters, so "-h, --help" (10) is padded to 16; set has only the help flag, so 10 + 3
  // = 13.
  EXPECT_EQ(out_.str(), "Set a thing\n\nUsage:\n  tool set [on|off] [flags]\n\nFlags:\n  -h, --help   Show this help\n");
  // None of the help requests above ran a command.
  EXPECT_THAT(runs_, IsEmpty());
}

TEST_F(ToolTest, FlagsAndArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string run;
  } cases[] = {
      {{"get"}, "get name= all=0 args=0"},
      {{"get", "--name", "a", "--all"}, "get name=a all=1 args=0"},
      {{"get", "--name=a", "x", "--all=false", "y"}, "get name=a all=0 args=2"},
      // The last value counts; an empty one is a value.
      {{"get", "--name=a", "--name", "b"}, "get name=b all=0 args=0"},
      {{"get", "--name=", "--all=true"}, "get name= all=1 args=0"},
      // After "--" every word is an argument; a lone "-" is one too.
      {{"get", "--", "--all", "-"}, "get name= all=0 args=2"},
      {{"set"}, "set -"},
      {{"set", "on"}, "set on"},
      {{"_run"}, "_run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    runs_.clear();
    EXPECT_TRUE(Run(c.args).ok());
    // Exactly one command ran, once, with exactly these values.
    EXPECT_THAT(runs_, ElementsAre(c.run));
    EXPECT_EQ(err_.str(), "");
  }
}

// A near miss such as "gte" or "se" gets a suggestion while "frob" gets the hint to list commands;
// a flag before the command name is checked against the root's flags, so "--name" fails there.
TEST_F(ToolTest, Failures) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"frob"}, "unknown command \"frob\"; \"tool --help\" lists the commands"},
      {{"gte"}, "unknown command \"gte\"; did you mean \"get\"?"},
      {{"se"}, "unknown command \"se\"; did you mean \"set\"?"},
      {{"help", "frob"}, "unknown command \"frob\"; \"tool --help\" lists the commands"},
      {{"get", "--bogus"}, "unknown flag --bogus; \"tool get --help\" lists the flags"},
      {{"get", "-x"}, "unknown flag -x; \"tool get --help\" lists the flags"},
      {{"get", "---x"}, "unknown flag ---x; \"tool get --help\" lists the flags"},
      {{"--name", "a", "get"}, "unknown flag --name; \"tool --help\" lists the flags"},
      {{"get", "--name"}, "flag --name needs a value"},
      {{"get", "--all=yes"}, "flag --all takes true or false, not \"yes\""},
      {{"set", "on", "off"}, "\"tool set\" takes at most 1 argument, not 2"},
      {{"set", "broken"}, "it broke"},
      {{"completion", "tcsh"}, "unknown shell \"tcsh\"; choose bash, zsh or fish"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Status st = Run(c.args);
    // ASSERT rather than EXPECT because st.error() below must not be read from an ok status.
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.err);
    // The message is printed once, with the "Error: " prefix and a newline, and nothing goes to
    // out.
    EXPECT_EQ(err_.str(), "Error: " + c.err + "\n");
    EXPECT_EQ(out_.str(), "");
  }
  EXPECT_THAT(runs_, IsEmpty());
}

TEST_F(ToolTest, Completion) {
  // AddBuiltins is called here so that the builtin commands are in the tree Complete walks;
  // Execute adds them by itself.
  AddBuiltins(root_);
  using C = std::vector<Candidate>;
  // The expected command candidates are in name order, with "__complete" and "_run" left out as
  // hidden.
  const C commands = {{"completion", "Print a completion script for bash, zsh or fish"},
                      {"get", "Get a thing"},
                      {"help", "Show the help of a command"},
                      {"set", "Set a thing"}};
  struct Case {
    std::vector<std::string> words;
    C want;
  } cases[] = {
      {{}, commands},
      {{""}, commands},
      {{"s"}, {{"set", "Set a thing"}}},
      {{"_"}, {}},
      {{"frob", ""}, {}},
      {{"set", ""}, {{"on", "Switch on"}, {"off", "Switch off"}}},
      {{"set", "of"}, {{"off", "Switch off"}}},
      {{"set", "on", ""}, {}},
      {{"get", ""}, {}},
      {{"get", "-"}, {{"--name", "The name"}, {"--all", "Every one"}, {"--help", "Show this help"}}},
      {{"get", "--a"}, {{"--all", "Every one"}}},
      // Flags already given are not offered again; a text flag's value is
      // free text.
      {{"get", "--all", "--"}, {{"--name", "The name"}, {"--help", "Show this help"}}},
      {{"get", "--name=x", "--"}, {{"--all", "Every one"}, {"--help", "Show this help"}}},
      {{"get", "--name", ""}, {}},
      {{"get", "--name", "-"}, {}},
      {{"get", "--name", "x", "--a"}, {{"--all", "Every one"}}},
      {{"get", "--", "-"}, {}},
      {{"help", "g"}, {{"get", "Get a thing"}}},
      {{"completion", ""}, {{"bash", "Bourne-again shell"}, {"zsh", "Z shell"}, {"fish", "friendly interactive shell"}}},
  };
  // A case's last word is the one under the cursor; an empty list and {""} both mean an empty
  // current word and give the same answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    EXPECT_EQ(Complete(root_, c.words), c.want);
  }
}

TEST_F(ToolTest, CompletionAnswerIsOneCandidatePerLine) {
  // Each candidate becomes a "word<TAB>description" line, in the order Complete returns them.
  EXPECT_TRUE(Run({"__complete", "set", ""}).ok());
  EXPECT_EQ(out_.str(), "on\tSwitch on\noff\tSwitch off\n");
  // Flags are words to complete, not flags of the request.
  EXPECT_TRUE(Run({"__complete", "get", "--help", "--n"}).ok());
  EXPECT_EQ(out_.str(), "--name\tThe name\n");
  // An unknown command yields no lines and no error, so the shell offers nothing and reports
  // nothing.
  EXPECT_TRUE(Run({"__complete", "frob", ""}).ok());
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "");
}

TEST_F(ToolTest, CompletionScripts) {
  // Without a shell argument the command prints its help, whose usage line takes "bash|zsh|fish"
  // from the command's arguments text.
  EXPECT_TRUE(Run({"completion"}).ok());
  EXPECT_THAT(out_.str(), HasSubstr("  tool completion bash|zsh|fish [flags]\n"));
  EXPECT_THAT(out_.str(), HasSubstr("eval \"$(tool completion bash)\""));
  struct Case {
    std::string shell;
    std::string registration;
  } cases[] = {
      {"bash", "complete -F _tool_complete tool\n"},
      {"zsh", "  compdef _tool tool\n"},
      {"fish", "complete -c tool -f -a '(__tool_complete)'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    // Each script must register itself, call back through "__complete" and have no placeholder
    // left unfilled.
    EXPECT_TRUE(Run({"completion", c.shell}).ok());
    EXPECT_THAT(out_.str(), HasSubstr(c.registration));
    EXPECT_THAT(out_.str(), HasSubstr(" __complete "));
    EXPECT_THAT(out_.str(), Not(HasSubstr("@PROGRAM@")));
    EXPECT_THAT(out_.str(), Not(HasSubstr("@NAME@")));
  }
  // A name that cannot stand in a function name.
  EXPECT_THAT(BashScript("my-tool"), HasSubstr("_my_tool_complete() {"));
  // Only the function name has the dash turned into an underscore; the program name the script
  // registers keeps it.
  EXPECT_THAT(BashScript("my-tool"), HasSubstr("complete -F _my_tool_complete my-tool\n"));
}

}  // namespace
}  // namespace qovi::cmdline

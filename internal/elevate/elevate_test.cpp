/*
 * Tests how a program and its words become a single-quoted shell command, then an AppleScript "do
 * shell script … with administrator privileges" line, and how elevate::Run hands that line to
 * osascript. A table fixes the exact texts for awkward paths. A round trip strips the AppleScript
 * escape and runs the command in a real sh to show that every word arrives unchanged. Stub-runner
 * tests check the argv, the run options, the trimmed output and the error messages.
 */
#include "internal/elevate/elevate.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/sys/command.h"
#include "internal/testkit/stub_runner.h"

namespace qovi::elevate {
namespace {

// One row: the inputs and both exact texts they must produce.
struct QuoteCase {
  std::string program;
  std::vector<std::string> words;
  std::string command;  // what the shell receives
  std::string script;   // what osascript receives
};

TEST(ElevateTest, CommandAndScriptText) {
  const std::vector<QuoteCase> cases = {
      {"/Library/Qovi/bin/qovi", {"pause"}, "'/Library/Qovi/bin/qovi' 'pause'",
       "do shell script \"'/Library/Qovi/bin/qovi' 'pause'\" with administrator privileges"},
      {"/Applications/Qovi Agent.app/Contents/MacOS/qovi", {"service", "install"},
       "'/Applications/Qovi Agent.app/Contents/MacOS/qovi' 'service' 'install'",
       "do shell script \"'/Applications/Qovi Agent.app/Contents/MacOS/qovi' 'service' 'install'\" with "
       "administrator privileges"},
      {"/tmp/it's/qovi", {"resume"}, "'/tmp/it'\\''s/qovi' 'resume'",
       "do shell script \"'/tmp/it'\\\\''s/qovi' 'resume'\" with administrator privileges"},
      {"/tmp/a\"b\\c/qovi", {"disconnect"}, "'/tmp/a\"b\\c/qovi' 'disconnect'",
       "do shell script \"'/tmp/a\\\"b\\\\c/qovi' 'disconnect'\" with administrator privileges"},
      {"/tmp/$HOME/`id`/qovi", {"pause"}, "'/tmp/$HOME/`id`/qovi' 'pause'",
       "do shell script \"'/tmp/$HOME/`id`/qovi' 'pause'\" with administrator privileges"},
      {"", {}, "''", "do shell script \"''\" with administrator privileges"},
  };
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(shellCommand(c.program, c.words), c.command);
    EXPECT_EQ(adminScript(c.program, c.words), c.script);
  }
}

// Undoes the AppleScript string escape the way osascript reads the literal.
std::string AppleScriptUnescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out += s[i];
  }
  return out;
}

// Both layers of quoting survive a real shell: every word arrives unchanged,
// and nothing in it is expanded or run.
TEST(ElevateTest, WordsSurviveBothLayersInARealShell) {
  const std::string prefix = "do shell script \"";
  const std::string suffix = "\" with administrator privileges";
  // Covers spaces, quotes, backslashes, expansions, command substitution, a tab, a lone quote and
  // an empty word.
  const std::vector<std::string> words = {"a b",  "it's", "say \"hi\"", "back\\slash", "$HOME",
                                          "`id`", "$(id)", "tab\there", "'", "\\\"", ""};
  // printf '%s\n' followed by the words, through the same quoting.
  std::vector<std::string> argv_words = {"%s\n"};
  // printf reuses its format for each later argument, so each word comes out on a line of its own.
  argv_words.insert(argv_words.end(), words.begin(), words.end());
  std::string script = adminScript("printf", argv_words);
  ASSERT_EQ(script.rfind(prefix, 0), 0u);
  ASSERT_EQ(script.substr(script.size() - suffix.size()), suffix);
  std::string literal = script.substr(prefix.size(), script.size() - prefix.size() - suffix.size());
  // Inside the literal every double quote is escaped.
  for (size_t i = 0; i < literal.size(); ++i) {
    // The character after a backslash is skipped, so an escaped quote is not counted.
    if (literal[i] == '\\') {
      ++i;
      continue;
    }
    EXPECT_NE(literal[i], '"') << "unescaped double quote at " << i;
  }
  // Runs the unescaped command in sh directly, with no elevation, so the output shows what the
  // words became.
  sys::CommandResult r = sys::RealRunner().Run({"sh", "-c", AppleScriptUnescape(literal)});
  ASSERT_TRUE(r.status.ok()) << r.status.error().message();
  std::string want;
  // The empty word gives a bare newline.
  for (const std::string& w : words) want += w + "\n";
  EXPECT_EQ(r.out, want);
}

TEST(ElevateTest, RunSpawnsOsascriptWithTheScript) {
  testkit::StubRunner runner;
  const std::vector<std::string> argv = {
      "osascript", "-e", "do shell script \"'/Library/Qovi/bin/qovi' 'pause'\" with administrator privileges"};
  // The padded output comes back trimmed, as the expected value below shows.
  runner.Stub(argv, testkit::StubAnswer::Output("  Collection paused.\n"));
  Result<std::string> out = elevate::Run(runner, "/Library/Qovi/bin/qovi", {"pause"});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value(), "Collection paused.");
  ASSERT_EQ(runner.Calls().size(), 1u);
  EXPECT_EQ(runner.Calls()[0].argv, argv);
  EXPECT_EQ(runner.Calls()[0].options.stderr_mode, sys::StderrMode::kMerge);
  EXPECT_EQ(runner.Calls()[0].options.timeout, std::chrono::milliseconds(std::chrono::minutes(10)));
}

TEST(ElevateTest, RunFailuresCarryTheRunnersText) {
  testkit::StubRunner runner;
  runner.Stub({"osascript", "-e", adminScript("/x", {"resume"})},
              testkit::StubAnswer::Exit(1, "0:1: execution error: User canceled. (-128)\n"));
  Result<std::string> out = elevate::Run(runner, "/x", {"resume"});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "exit status 1");

  runner.Stub({"osascript", "-e", adminScript("/x", {"disconnect"})}, testkit::StubAnswer::TimedOut());
  Result<std::string> left_open = elevate::Run(runner, "/x", {"disconnect"});
  ASSERT_FALSE(left_open.ok());
  // The message gives the ten-minute limit as 10m0s.
  EXPECT_EQ(left_open.error().message(), "timed out after 10m0s");

  // An argv with no stub is answered as if the program could not be found.
  Result<std::string> missing = elevate::Run(runner, "/x", {"pause"});  // no stub: osascript is not installed
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "exec: \"osascript\": executable file not found in $PATH");
}

}  // namespace
}  // namespace qovi::elevate

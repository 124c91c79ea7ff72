// The completion scripts in the real shells: bash, zsh and fish load the
// script that "qovi completion <shell>" prints, as a user would, and
// complete command lines through it; zsh on a terminal, the others through
// their own completion entry points.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testkit/temp_dir.h"
#include "tests/e2e/rig.h"

namespace qovi::e2e {
namespace {

namespace fs = std::filesystem;

using Words = std::set<std::string>;

const Words kCommands = {"completion", "disconnect", "help", "pause", "register",
                         "resume", "service", "status", "version"};

struct Case {
  std::string line;  // typed before Tab
  Words want;
};

const Case kCases[] = {
    {"qovi ", kCommands},
    {"qovi se", {"service"}},
    {"qovi service ", {"install", "status", "uninstall"}},
    {"qovi register --", {"--help", "--org", "--pin", "--quiet"}},
    // No argument is a path: nothing, and no file names either.
    {"qovi status ", {}},
};

// The first tab-separated field of every non-empty line.
Words FirstFields(const std::string& text) {
  Words words;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    line = line.substr(0, line.find('\t'));
    if (!line.empty()) words.insert(line);
  }
  return words;
}

class CompletionE2E : public ::testing::Test {
 protected:
  CompletionE2E() {
    // The shells find `qovi` through PATH, as a user's would.
    bin_ = rig_.root() + "/bin";
    fs::copy_file(rig_.program(), bin_ + "/qovi");
  }

  // Runs a shell as the user; its PATH is set by the script.
  Rig::Outcome Shell(const std::string& shell, const std::vector<std::string>& args) {
    return rig_.Run(args, Rig::Invocation{.program = shell});
  }

  std::string Path() const { return bin_ + ":/usr/bin:/bin"; }

  Rig rig_;
  std::string bin_;
};

TEST_F(CompletionE2E, Bash) {
  // The function that the script registers for qovi, called as bash calls
  // it: COMP_WORDS up to the cursor, the current word last.
  const std::string script = "PATH=" + Path() + R"sh(
eval "$(qovi completion bash)"
registered=$(complete -p qovi) || exit 3
fn=${registered#*-F }; fn=${fn%% *}
read -ra COMP_WORDS <<< "$1"
case $1 in *" ") COMP_WORDS+=("") ;; esac
COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
COMP_LINE=$1
COMP_POINT=${#1}
"$fn" qovi "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '%s\n' "${COMPREPLY[@]}"
)sh";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    auto r = Shell("/bin/bash", {"--norc", "--noprofile", "-c", script, "bash", c.line});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(FirstFields(r.out), c.want) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(CompletionE2E, Fish) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    const std::string script = "set PATH " + bin_ + " /usr/bin /bin; qovi completion fish | source; "
                               "complete --do-complete '" + c.line + "'";
    auto r = Shell("/usr/bin/fish", {"--no-config", "-c", script});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(FirstFields(r.out), c.want) << r.out;
  }
}

TEST_F(CompletionE2E, Zsh) {
  // An interactive zsh on a terminal: compinit, the script as printed by
  // qovi, and compadd wrapped so that every match zsh is given is noted in
  // a file before zsh shows it.
  const std::string zdot = rig_.home() + "/zsh";
  const std::string noted = zdot + "/matches";
  fs::create_directories(zdot);
  {
    std::ofstream rc(zdot + "/.zshrc");
    rc << "PS1='ready> '\n"
          "autoload -Uz compinit && compinit -u -d " << zdot << "/.zcompdump\n"
          "source <(qovi completion zsh)\n"
          "compadd() {\n"
          "  local -a m\n"
          "  builtin compadd -O m \"$@\"\n"
          "  (( ${#m} )) && print -rl -- $m >> " << noted << "\n"
          "  builtin compadd \"$@\"\n"
          "}\n";
  }
  const User user = Unprivileged();
  for (auto& entry : fs::recursive_directory_iterator(zdot)) ASSERT_EQ(lchown(entry.path().c_str(), user.uid, user.gid), 0);
  ASSERT_EQ(lchown(zdot.c_str(), user.uid, user.gid), 0);

  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    fs::remove(noted);
    Terminal zsh({"/usr/bin/zsh", "-d", "-i"},
                 {"HOME=" + rig_.home(), "PATH=" + Path(), "ZDOTDIR=" + zdot, "TERM=xterm", "LANG=C"},
                 rig_.home());
    ASSERT_TRUE(zsh.WaitFor("ready> ")) << zsh.Screen();
    // Tab, then clear the line and print a word that the typed text does
    // not hold: once it shows, the completion has finished.
    zsh.Type(c.line + "\t");
    zsh.Type("\x15print 'DO''NE'\n");
    ASSERT_TRUE(zsh.WaitFor("DONE")) << zsh.Screen();
    zsh.Type("exit\n");
    EXPECT_EQ(zsh.Wait(), 0) << zsh.Screen();
    std::string matches;
    if (fs::exists(noted)) matches = testkit::ReadAll(noted);
    EXPECT_EQ(FirstFields(matches), c.want) << matches;
  }
}

}  // namespace
}  // namespace qovi::e2e

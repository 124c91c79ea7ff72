// A small command-line parser: a tree of commands found by their leading
// words, long flags after them ("--name value", "--name=value", a boolean
// flag alone), "-h"/"--help" on every command, and three commands that every
// tree with subcommands gets: "help [command]", "completion <shell>" (a
// completion script for bash, zsh or fish) and the hidden "__complete" that
// those scripts call for candidates.
//
// The completion protocol: the scripts run
//     <program> __complete <word>... <current>
// with the words typed after the program name up to the cursor, the last
// one being the word under the cursor (empty after a space). The answer is
// one candidate per line, "<word>" or "<word>\t<description>", already
// filtered by the current word; no line means nothing to offer. No command
// takes a path, so the scripts never fall back to file names.
//
// A tree is built once and executed once, on one thread.
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace qovi::cmdline {

// A long flag of a command. A text flag takes a value ("--org acme",
// "--org=acme"); a boolean one stands alone for true or takes "=true" or
// "=false". When a flag is given more than once, the last value counts.
struct FlagDef {
  std::string name;
  std::string help;
  bool boolean = false;
};

// A word offered for completion, with what it means (shown by zsh and fish).
struct Candidate {
  std::string word;
  std::string description;

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

class Invocation;

struct CommandDef {
  std::string name;
  // What the usage line shows after the command's path ("bash|zsh|fish").
  std::string arguments;
  // One line in the list of commands.
  std::string summary;
  // The opening of the command's help; empty: the summary.
  std::string description;
  // Left out of the lists of commands and of completion.
  bool hidden = false;
  // The most positional arguments it takes; nullopt: any, which the command
  // ignores.
  std::optional<size_t> max_args;
  // Offered for the first argument.
  std::vector<Candidate> choices;
  std::vector<FlagDef> flags;
  // Empty: the command only groups others and shows its help.
  std::function<Status(const Invocation&)> run;
};

// What a command runs with: its positional arguments and flag values.
class Invocation {
 public:
  const std::vector<std::string>& args() const { return args_; }
  // A text flag's value; "" when it was not given.
  const std::string& Text(std::string_view flag) const;
  // A boolean flag's value; false when it was not given.
  bool Bool(std::string_view flag) const;
  std::ostream& out() const { return *out_; }
  std::ostream& err() const { return *err_; }

 private:
  friend class Parser;

  std::vector<std::string> args_;
  std::map<std::string, std::string, std::less<>> text_;
  std::map<std::string, bool, std::less<>> bool_;
  bool help_ = false;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
};

class Command {
 public:
  explicit Command(CommandDef def);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Adds a subcommand and returns it.
  Command& Add(CommandDef def);

  const CommandDef& def() const { return def_; }
  const Command* parent() const { return parent_; }
  // Subcommands in name order.
  std::vector<const Command*> Children() const;
  // The subcommand of that name, hidden ones included; nullptr if none.
  const Command* Child(std::string_view name) const;
  // Listed in help and offered by completion.
  bool Visible() const { return !def_.hidden; }
  // "qovi service".
  std::string Path() const;
  // The help screen: description, usage line, commands, flags.
  std::string Help() const;

 private:
  CommandDef def_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
};

// Adds "help", "completion" and "__complete" to a root that has
// subcommands (once; Execute does it too).
void AddBuiltins(Command& root);

// Runs the command that args (the words after the program name) name:
// its help when asked ("-h", "--help", "help <command>") or when it only
// groups others; otherwise its run function with the parsed arguments. A
// failure, of the parser or of the command, is printed as "Error: <text>"
// on err and returned.
Status Execute(Command& root, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The completion candidates for the last of `words`, the word being typed,
// after the words before it (all after the program name; an empty list
// means an empty current word).
std::vector<Candidate> Complete(const Command& root, const std::vector<std::string>& words);

// The completion scripts for a program named `program`.
std::string BashScript(std::string_view program);
std::string ZshScript(std::string_view program);
std::string FishScript(std::string_view program);

}  // namespace qovi::cmdline

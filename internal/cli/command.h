// A command tree in the manner of the command-line parser that users of the
// agent's earlier versions know: commands found by their words, flags
// anywhere after them ("--name value", "--name=value", "-h"), a default
// "help" command and "-h"/"--help" on every command, a "completion" command
// that writes shell completion scripts backed by the hidden "__complete"
// command, argument-count rules, and the texts of all of it (help layout,
// "Error: " lines, "unknown command %q for %q", flag errors) as that parser
// words them. The flags' values are bound and stored through CLI11.
//
// A tree is built once and executed once, on one thread.
#pragma once

#include <deque>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/result.h"

namespace qovi::cli {

// What a completion answer tells the shell to do (bits).
enum CompDirective : int {
  kCompDefault = 0,
  kCompError = 1,
  kCompNoSpace = 2,
  kCompNoFileComp = 4,
  kCompFilterFileExt = 8,
  kCompFilterDirs = 16,
};

class Command;

// The positional arguments a command accepts; empty: the tree's default rule
// (a root with subcommands refuses words it does not know, every other
// command takes any).
using ArgsRule = std::function<Status(const Command& cmd, const std::vector<std::string>& args)>;
ArgsRule NoArgs();
ArgsRule MaximumNArgs(int n);
ArgsRule MinimumNArgs(int n);

// Candidates for the word being completed ("value\tdescription"), and the
// directive.
struct Completions {
  std::vector<std::string> values;
  int directive = kCompDefault;
};
using CompleteFunc =
    std::function<Completions(Command& cmd, const std::vector<std::string>& args, const std::string& to_complete)>;

struct CommandDef {
  // The usage line after the parent's path; its first word is the name.
  std::string use;
  std::vector<std::string> aliases;
  std::string short_help;
  std::string long_help;
  bool hidden = false;
  bool disable_flags_in_use_line = false;
  // The command reads its arguments, flags included, itself.
  bool disable_flag_parsing = false;
  ArgsRule args;
  // Completion candidates for the first argument.
  std::vector<std::string> valid_args;
  CompleteFunc valid_args_function;
  // Empty: not runnable (shows its help).
  std::function<Status(Command& cmd, const std::vector<std::string>& args)> run;
};

class Command {
 public:
  struct Flag {
    std::string name;
    char shorthand = 0;
    std::string usage;
    bool is_bool = false;
    std::string text;    // a text flag's value
    bool boolean = false;  // a boolean flag's value
    std::string default_text;
    bool default_bool = false;
    bool changed = false;
  };

  explicit Command(CommandDef def);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  Command* Add(std::unique_ptr<Command> child);
  // Detaches a child and hands it back.
  std::unique_ptr<Command> Remove(Command* child);

  void AddStringFlag(std::string name, std::string usage, std::string default_value = "");
  void AddBoolFlag(std::string name, std::string usage, bool default_value = false, char shorthand = 0);
  // The values after parsing ("" / false for a flag that does not exist).
  std::string GetString(std::string_view name) const;
  bool GetBool(std::string_view name) const;

  const CommandDef& def() const { return def_; }
  Command* parent() const { return parent_; }
  Command& Root();
  // Sorted by name.
  const std::vector<std::unique_ptr<Command>>& Commands();

  std::string Name() const;
  std::string CommandPath() const;
  std::string UseLine() const;
  bool Runnable() const { return static_cast<bool>(def_.run); }
  bool HasSubCommands() const { return !children_.empty(); }
  bool HasParent() const { return parent_ != nullptr; }
  bool IsAvailableCommand() const;
  bool HasAvailableSubCommands() const;
  bool IsAdditionalHelpTopicCommand() const;
  bool HasHelpSubCommands() const;
  // The name (or alias) the command was invoked by.
  const std::string& CalledAs() const { return called_as_; }

  // Texts of the help and usage screens.
  std::string HelpText();
  std::string UsageText();

  // The streams of the execution (those given to Execute on the root).
  std::ostream& Out();
  std::ostream& Err();

  Flag* FindFlag(std::string_view name);
  Flag* FindShorthand(char c);
  std::deque<Flag>& flags() { return flags_; }
  // Adds "-h, --help" unless the command has it.
  void InitDefaultHelpFlag();
  // Parses flags out of args; the rest are the positional arguments.
  Result<std::vector<std::string>> ParseFlags(const std::vector<std::string>& args);

 private:
  friend Status Execute(Command& root, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
  friend struct TreeOps;

  size_t NamePadding() const;
  void RecomputeLengths();
  std::string FlagUsages() const;
  bool HasAvailableFlags() const;

  CommandDef def_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  bool sorted_ = true;
  size_t max_name_len_ = 0;
  std::deque<Flag> flags_;
  Command* help_command_ = nullptr;  // the root's default "help"
  std::string called_as_;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
};

// Runs the command that args name, as the parser does: prints help where
// asked or when the command cannot run, prints "Error: <text>" (and, for a
// word that names no command, "Run '<path> --help' for usage.") on the error
// stream for a failure and returns it. Adds the default "help" and
// "completion" commands, and "__complete" when it is called.
Status Execute(Command& root, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The completion scripts ("completion" command), for the root's name.
std::string BashCompletion(std::string_view name, bool descriptions);
std::string ZshCompletion(std::string_view name, bool descriptions);
std::string FishCompletion(std::string_view name, bool descriptions);
std::string PowerShellCompletion(std::string_view name, bool descriptions);

}  // namespace qovi::cli

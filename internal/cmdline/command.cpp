/*
 * Builds a tree of commands, parses a command line against it, prints help and error messages, and
 * answers shell completion. Execute is the entry point: it adds the built-in help, completion and
 * __complete commands once, and lets FindCommand walk the leading words down to a subcommand.
 * Parser then turns the remaining words into an Invocation, and the command's run function is
 * called with the output streams attached. Errors from parsing, argument checks and run are
 * written to err as "Error: ..." lines and returned. Complete repeats the walk and the flag rules,
 * so its candidates follow what the parser accepts.
 */
#include "internal/cmdline/command.h"

#include <algorithm>
#include <ostream>
#include <set>
#include <utility>

#include "internal/base/strings.h"

namespace qovi::cmdline {
namespace {

// Every command accepts --help through this shared definition, which is never in a command's own
// flag list; FindFlag falls back to it and Help lists it last.
const FlagDef kHelpFlag{.name = "help", .help = "Show this help", .boolean = true};

// A function-local static, so Text can return a reference to an empty string that outlives the
// call.
const std::string& Empty() {
  static const std::string empty;
  return empty;
}

// The flag of that name, "help" included; nullptr if the command has none.
const FlagDef* FindFlag(const Command& cmd, std::string_view name) {
  for (const FlagDef& f : cmd.def().flags) {
    if (f.name == name) return &f;
  }
  // A command's own flag named help is found by the loop first, before this fallback.
  return name == kHelpFlag.name ? &kHelpFlag : nullptr;
}

const Command& RootOf(const Command& cmd) {
  const Command* c = &cmd;
  while (c->parent() != nullptr) c = c->parent();
  return *c;
}

std::string Pad(std::string s, size_t width) {
  // A string already as wide as width, or wider, is returned unchanged and never shortened.
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// How many single-character edits turn a into b.
size_t EditDistance(std::string_view a, std::string_view b) {
  // Levenshtein distance kept in one row: while row[j] is computed, diagonal holds the previous
  // row's value at column j-1. Example: "stauts" against "status" is 2, for two substitutions.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Suggests the visible child closest to word. A name that starts with word scores 1, others score
// their edit distance, and only a score of 2 or less is offered. The strict comparison keeps the
// first of equal scores in name order. An empty word is a prefix of every name, so it gets the
// first visible child.
Error UnknownCommand(const Command& cmd, const std::string& word) {
  std::string msg = "unknown command " + base::Quote(word);
  const Command* nearest = nullptr;
  size_t best = 3;  // more than two edits away is no typing slip
  for (const Command* child : cmd.Children()) {
    if (!child->Visible()) continue;
    const size_t d = child->def().name.starts_with(word) ? 1 : EditDistance(word, child->def().name);
    if (d < best) {
      best = d;
      nearest = child;
    }
  }
  if (nearest != nullptr) return Error(msg + "; did you mean " + base::Quote(nearest->def().name) + "?");
  return Error(msg + "; \"" + cmd.Path() + " --help\" lists the commands");
}

// The leading words that name subcommands, and the command they reach.
struct Found {
  const Command* cmd;
  size_t used;
};

// Stops at the first word that names no child of the current command, so words after a flag or
// argument never select a subcommand; limit lets Complete keep the word being typed out of the
// walk.
Found FindCommand(const Command& root, const std::vector<std::string>& words, size_t limit) {
  Found f{&root, 0};
  while (f.used < limit) {
    const Command* child = f.cmd->Child(words[f.used]);
    if (child == nullptr) break;
    f.cmd = child;
    ++f.used;
  }
  return f;
}

// Writes the message for the user and hands the same error back, so callers can report and return
// in one step.
Status Fail(std::ostream& err, Error e) {
  err << "Error: " << e.message() << "\n";
  err.flush();
  return e;
}

std::string Plural(size_t n, std::string_view word) {
  return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

// A description on one line, as the completion answer carries it.
std::string OneLine(std::string_view text) {
  std::string s(text);
  // Tabs and newlines would break the completion output, whose lines are a word, a tab and a
  // description.
  for (char& c : s) {
    if (c == '\n' || c == '\t' || c == '\r') c = ' ';
  }
  return s;
}

}  // namespace

// --- Invocation and parsing ------------------------------------------------

const std::string& Invocation::Text(std::string_view flag) const {
  // An unset text flag reads as an empty string.
  auto it = text_.find(flag);
  return it == text_.end() ? Empty() : it->second;
}

// An unset boolean flag reads as false.
bool Invocation::Bool(std::string_view flag) const {
  auto it = bool_.find(flag);
  return it != bool_.end() && it->second;
}

class Parser {
 public:
  // The words after the command's path: flags and positional arguments, in
  // any order; after "--" only positional ones.
  static Result<Invocation> Parse(const Command& cmd, const std::vector<std::string>& words, size_t from) {
    Invocation inv;
    bool flags_done = false;
    for (size_t i = from; i < words.size(); ++i) {
      const std::string& w = words[i];
      // A word is a flag only if it has at least two characters and starts with '-', so a lone "-"
      // is an argument; after "--" every word is one.
      if (flags_done || w.size() < 2 || w[0] != '-') {
        inv.args_.push_back(w);
        continue;
      }
      if (w == "--") {
        flags_done = true;
        continue;
      }
      if (w == "-h") {
        inv.help_ = true;
        continue;
      }
      // "--name=value" splits at the first '=', so the value may itself contain '='.
      std::string_view body = std::string_view(w).substr(2);
      std::optional<std::string> value;
      if (const size_t eq = body.find('='); eq != std::string_view::npos) {
        value = std::string(body.substr(eq + 1));
        body = body.substr(0, eq);
      }
      const FlagDef* flag = w[1] == '-' ? FindFlag(cmd, body) : nullptr;
      if (flag == nullptr) {
        // Single-dash words other than "-h" are never looked up and are reported as unknown.
        const std::string name = w[1] == '-' ? "--" + std::string(body) : w;
        return Error("unknown flag " + name + "; \"" + cmd.Path() + " --help\" lists the flags");
      }
      const std::string name = "--" + flag->name;
      if (flag->boolean) {
        bool on = true;
        if (value) {
          // A boolean flag given "=value" accepts only the exact words true and false, so
          // "--help=false" turns help off.
          if (*value != "true" && *value != "false") {
            return Error("flag " + name + " takes true or false, not " + base::Quote(*value));
          }
          on = *value == "true";
        }
        if (flag == &kHelpFlag) {
          inv.help_ = on;
        } else {
          inv.bool_[flag->name] = on;
        }
      } else {
        if (!value) {
          // A text flag at the end of the line is an error rather than an empty value; otherwise
          // the next word is taken whatever it holds, a leading dash included.
          if (i + 1 >= words.size()) return Error("flag " + name + " needs a value");
          value = words[++i];
        }
        // A repeated flag keeps its last value.
        inv.text_[flag->name] = std::move(*value);
      }
    }
    return inv;
  }

  // The words as they are, none taken for a flag.
  static Invocation Positional(const std::vector<std::string>& words, size_t from) {
    // Every word from from onward becomes an argument, dashes included.
    Invocation inv;
    // The cast turns the index into the iterator's signed difference type.
    inv.args_.assign(words.begin() + static_cast<std::ptrdiff_t>(from), words.end());
    return inv;
  }

  static bool Help(const Invocation& inv) { return inv.help_; }
  static void SetStreams(Invocation& inv, std::ostream& out, std::ostream& err) {
    inv.out_ = &out;
    inv.err_ = &err;
  }
};

// --- The tree ----------------------------------------------------------------

Command::Command(CommandDef def) : def_(std::move(def)) {}

// Children are held by unique_ptr, so the returned reference and each parent_ pointer stay valid
// as more children are added.
Command& Command::Add(CommandDef def) {
  children_.push_back(std::make_unique<Command>(std::move(def)));
  children_.back()->parent_ = this;
  return *children_.back();
}

// A sorted copy: the stored order stays as added, and stable_sort keeps same-named children in
// that order.
std::vector<const Command*> Command::Children() const {
  std::vector<const Command*> out;
  for (const auto& c : children_) out.push_back(c.get());
  std::stable_sort(out.begin(), out.end(),
                   [](const Command* a, const Command* b) { return a->def().name < b->def().name; });
  return out;
}

// Returns the first match in the order added.
const Command* Command::Child(std::string_view name) const {
  for (const auto& c : children_) {
    if (c->def().name == name) return c.get();
  }
  return nullptr;
}

std::string Command::Path() const {
  // Example: a child "service" of root "app" gives "app service".
  return parent_ == nullptr ? def_.name : parent_->Path() + " " + def_.name;
}

// Layout: the description, or the summary if there is none, then Usage, Commands (visible children
// only, names padded to the longest), Flags (text flags marked "<text>", help always last) and a
// closing hint when there are commands. A command without run gets no run line under Usage.
std::string Command::Help() const {
  std::string s(base::TrimSpace(def_.description.empty() ? def_.summary : def_.description));
  if (!s.empty()) s += "\n\n";

  std::vector<const Command*> listed;
  for (const Command* c : Children()) {
    if (c->Visible()) listed.push_back(c);
  }
  s += "Usage:\n";
  if (def_.run) {
    s += "  " + Path() + (def_.arguments.empty() ? "" : " " + def_.arguments) + " [flags]\n";
  }
  if (!listed.empty()) s += "  " + Path() + " <command>\n";

  if (!listed.empty()) {
    size_t width = 0;
    for (const Command* c : listed) width = std::max(width, c->def().name.size());
    s += "\nCommands:\n";
    for (const Command* c : listed) s += "  " + Pad(c->def().name, width) + "  " + c->def().summary + "\n";
  }

  std::vector<std::pair<std::string, std::string>> flags;
  for (const FlagDef& f : def_.flags) flags.emplace_back("--" + f.name + (f.boolean ? "" : " <text>"), f.help);
  flags.emplace_back("-h, --help", kHelpFlag.help);
  size_t width = 0;
  for (const auto& [left, help] : flags) width = std::max(width, left.size());
  s += "\nFlags:\n";
  for (const auto& [left, help] : flags) s += "  " + Pad(left, width) + "   " + help + "\n";

  if (!listed.empty()) {
    const Command& root = RootOf(*this);
    // Path without the root's name: for "app service" this is " service", which gives "Run "app
    // help service <command>"".
    const std::string below = Path().substr(root.def().name.size());
    s += "\nRun \"" + root.def().name + " help" + below + " <command>\" for more about a command.\n";
  }
  return s;
}

// --- Built-in commands and execution ---------------------------------------

void AddBuiltins(Command& root) {
  // Returns early for a root without children or one that already has help, so repeated Execute
  // calls add the built-ins only once.
  if (root.Children().empty() || root.Child("help") != nullptr) return;
  const std::string program = root.def().name;

  const std::string completion_summary = "Print a completion script for bash, zsh or fish";
  const std::string help_summary = "Show the help of a command";
  // Candidates for help's argument: the visible top-level commands plus help and completion, which
  // are added below and so are not children yet; __complete stays out.
  std::vector<Candidate> commands;
  for (const Command* c : root.Children()) {
    if (c->Visible()) commands.push_back({c->def().name, c->def().summary});
  }
  commands.push_back({"completion", completion_summary});
  commands.push_back({"help", help_summary});
  std::sort(commands.begin(), commands.end(),
            [](const Candidate& a, const Candidate& b) { return a.word < b.word; });

  // The built-ins keep this pointer to root, so root must outlive them.
  const Command* tree = &root;
  root.Add(CommandDef{
      .name = "help",
      .arguments = "[command]",
      .summary = help_summary,
      .choices = commands,
      .run = [tree](const Invocation& inv) -> Status {
        const Command* target = tree;
        // Each word steps one level deeper; the first word that names no child ends in an error
        // that Execute prints through Fail.
        for (const std::string& word : inv.args()) {
          const Command* child = target->Child(word);
          if (child == nullptr) return UnknownCommand(*target, word);
          target = child;
        }
        inv.out() << target->Help();
        return OkStatus();
      },
  });

  root.Add(CommandDef{
      .name = "completion",
      .arguments = "bash|zsh|fish",
      .summary = completion_summary,
      .description = "Prints a script that completes the commands, arguments and flags of " + program +
                     "\nin the shell named. To load it:\n\n"
                     "  bash  eval \"$(" + program + " completion bash)\"   in ~/.bash_profile or ~/.bashrc\n"
                     "  zsh   source <(" + program + " completion zsh)    in ~/.zshrc, after compinit\n"
                     "  fish  " + program + " completion fish > ~/.config/fish/completions/" + program + ".fish",
      .max_args = 1,
      .choices = {{"bash", "Bourne-again shell"}, {"zsh", "Z shell"}, {"fish", "friendly interactive shell"}},
      .run = [program, tree](const Invocation& inv) -> Status {
        // With no shell named, it prints its own help and succeeds.
        if (inv.args().empty()) {
          inv.out() << tree->Child("completion")->Help();
          return OkStatus();
        }
        const std::string& shell = inv.args()[0];
        if (shell == "bash") {
          inv.out() << BashScript(program);
        } else if (shell == "zsh") {
          inv.out() << ZshScript(program);
        } else if (shell == "fish") {
          inv.out() << FishScript(program);
        } else {
          return Error("unknown shell " + base::Quote(shell) + "; choose bash, zsh or fish");
        }
        return OkStatus();
      },
  });

  root.Add(CommandDef{
      .name = "__complete",
      .summary = "Print the completion candidates for a command line",
      .hidden = true,
      .run = [tree](const Invocation& inv) -> Status {
        // One line per candidate: the word, then a tab and the description when there is one.
        for (const Candidate& c : Complete(*tree, inv.args())) {
          inv.out() << OneLine(c.word);
          if (!c.description.empty()) inv.out() << "\t" << OneLine(c.description);
          inv.out() << "\n";
        }
        return OkStatus();
      },
  });
}

Status Execute(Command& root, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  AddBuiltins(root);
  const Found found = FindCommand(root, args, args.size());
  const Command& cmd = *found.cmd;
  // The completion request takes the words as typed, flags included.
  if (&cmd == root.Child("__complete")) {
    Invocation inv = Parser::Positional(args, found.used);
    Parser::SetStreams(inv, out, err);
    Status st = cmd.def().run(inv);
    out.flush();
    return st;
  }

  Result<Invocation> inv = Parser::Parse(cmd, args, found.used);
  if (!inv.ok()) return Fail(err, std::move(inv).error());
  Parser::SetStreams(*inv, out, err);
  // -h or --help anywhere after the command prints help instead of running, even when other
  // arguments were given.
  if (Parser::Help(*inv)) {
    out << cmd.Help();
    out.flush();
    return OkStatus();
  }
  // For a command without run, a leftover argument is taken as a mistyped subcommand, since
  // FindCommand stopped there; with no arguments the command's help is printed.
  if (!cmd.def().run) {
    if (!inv->args().empty()) return Fail(err, UnknownCommand(cmd, inv->args()[0]));
    out << cmd.Help();
    out.flush();
    return OkStatus();
  }
  // max_args is optional, and unset means no limit. Example: with a limit of 1, two arguments give
  // "takes at most 1 argument, not 2", and a limit of 0 gives "takes no arguments".
  if (cmd.def().max_args && inv->args().size() > *cmd.def().max_args) {
    const size_t max = *cmd.def().max_args;
    return Fail(err, Error("\"" + cmd.Path() + "\" takes " +
                           (max == 0 ? std::string("no arguments") : "at most " + Plural(max, "argument")) +
                           ", not " + std::to_string(inv->args().size())));
  }
  // Output is flushed before a failure goes to err, so the two streams show in order.
  Status st = cmd.def().run(*inv);
  out.flush();
  if (!st.ok()) return Fail(err, std::move(st).error());
  return st;
}

// --- Completion ----------------------------------------------------------------

std::vector<Candidate> Complete(const Command& root, const std::vector<std::string>& words_in) {
  // The last word is the one being typed, possibly empty; the words before it select the command
  // and the state.
  std::vector<std::string> words = words_in;
  // An empty line becomes a single empty current word, which every candidate matches.
  if (words.empty()) words.emplace_back();
  const std::string current = words.back();
  const Found found = FindCommand(root, words, words.size() - 1);
  const Command& cmd = *found.cmd;

  // What the words between the command and the current one already hold.
  size_t positional = 0;
  bool flags_done = false;
  std::set<std::string, std::less<>> given;
  // Walks the finished words after the command: counts positional ones, records long flags already
  // given, and skips the value word of a text flag written without '='. Single-dash words count as
  // neither.
  for (size_t i = found.used; i + 1 < words.size(); ++i) {
    const std::string& w = words[i];
    if (flags_done || w.size() < 2 || w[0] != '-') {
      ++positional;
    } else if (w == "--") {
      flags_done = true;
    } else if (w.starts_with("--")) {
      const std::string_view body = std::string_view(w).substr(2);
      const size_t eq = body.find('=');
      const std::string_view name = body.substr(0, eq);
      given.emplace(name);
      const FlagDef* flag = FindFlag(cmd, name);
      if (flag != nullptr && !flag->boolean && eq == std::string_view::npos) {
        // Its value is the next word, or the one being typed: free text.
        if (i + 2 >= words.size()) return {};
        ++i;
      }
    }
  }

  std::vector<Candidate> out;
  // Only long forms are offered, --help included, and flags already given are left out; for
  // example "--" offers every remaining flag.
  if (!flags_done && current.starts_with("-")) {
    std::vector<FlagDef> flags = cmd.def().flags;
    flags.push_back(kHelpFlag);
    for (const FlagDef& f : flags) {
      const std::string word = "--" + f.name;
      if (word.starts_with(current) && !given.contains(f.name)) out.push_back({word, f.help});
    }
    return out;
  }
  // Once an argument has been given, nothing more is suggested at this command, whatever max_args
  // allows.
  if (positional > 0) return out;
  bool has_commands = false;
  for (const Command* c : cmd.Children()) {
    if (!c->Visible()) continue;
    has_commands = true;
    if (c->def().name.starts_with(current)) out.push_back({c->def().name, c->def().summary});
  }
  // A command with visible children offers only those, even when none match; choices are used only
  // by commands without visible children, so "completion z" gives "zsh".
  if (has_commands) return out;
  for (const Candidate& c : cmd.def().choices) {
    if (c.word.starts_with(current)) out.push_back(c);
  }
  return out;
}

}  // namespace qovi::cmdline

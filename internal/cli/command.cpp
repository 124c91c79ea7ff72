/*
 * Builds a command tree with flag parsing, help and usage texts, and shell completion. Execute is
 * the entry point. It points the root at the output streams, adds a "help" command and a
 * "completion" command group, and adds the hidden completion-request command only when it is being
 * called. It then finds the command named by the leading non-flag words, parses that command's
 * flags, checks its positional arguments and runs it. A request for help travels back as an error
 * carrying kErrHelp, and Execute turns it into the command's help text and a success. Flag values
 * live in each Command's Flag records and are reset and refilled by every ParseFlags call, so
 * GetString and GetBool report the last parse.
 */
#include "internal/cli/command.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <ostream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "internal/base/strings.h"

namespace qovi::cli {
namespace {

// The narrowest column a command name gets in "Available Commands" and "Additional help topics".
constexpr size_t kMinNamePadding = 11;
// The hidden word that shell completion scripts call. The no-description spelling is registered as
// its alias, and the two are told apart through CalledAs.
constexpr std::string_view kCompleteCmd = "__complete";
constexpr std::string_view kCompleteNoDescCmd = "__completeNoDesc";

// Marks "help requested" through the flag parser.
const ErrorCode kErrHelp{"help requested"};

// substr clamps to the string's length, so a string shorter than the prefix simply compares
// unequal.
bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The unsigned char cast keeps std::isspace defined for bytes of 0x80 and above.
std::string TrimRightSpace(std::string_view s) {
  size_t end = s.size();
  while (end > 0 && std::isspace(static_cast<unsigned char>(s[end - 1]))) --end;
  return std::string(s.substr(0, end));
}

// Only pads; a string already at or past the width is returned whole.
std::string Rpad(std::string_view s, size_t width) {
  std::string r(s);
  if (r.size() < width) r.append(width - r.size(), ' ');
  return r;
}

// Go's %q of one byte taken as a rune: 'x', '\'', '\n', '\x01', 'é'.
std::string QuoteByte(unsigned char c) {
  // Both quote characters are handled first: the single quote needs escaping inside single quotes,
  // while the double quote needs none.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string utf8;
  // A byte of 0x80 or above is taken as the code point of the same value and written as two UTF-8
  // bytes. For example, 0xE9 gives 0xC0|3 = 0xC3 and 0x80|0x29 = 0xA9, which is "é". base::Quote's
  // outer double quotes are then swapped for single quotes.
  if (c < 0x80) {
    utf8.push_back(static_cast<char>(c));
  } else {
    utf8.push_back(static_cast<char>(0xC0 | (c >> 6)));
    utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  std::string q = base::Quote(utf8);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// Go's %#q of a list of words: each backquoted when it can be, else quoted.
std::string QuoteWords(const std::vector<std::string>& words) {
  // Example: the words a b and x`y give [`a b` "x`y"]. A word falls back to double quotes when it
  // holds a backquote, DEL or any control byte other than tab.
  std::string r = "[";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) r += ' ';
    const std::string& w = words[i];
    bool backquote = true;
    for (unsigned char c : w) {
      if (c == '`' || (c < 0x20 && c != '\t') || c == 0x7f) backquote = false;
    }
    // A byte-order mark or invalid UTF-8 cannot stand between backquotes.
    if (w.find("\xEF\xBB\xBF") != std::string::npos || base::Quote(w).find("\\x") != std::string::npos) {
      backquote = false;
    }
    r += backquote ? "`" + w + "`" : base::Quote(w);
  }
  return r + "]";
}

// Words joined by single spaces without quoting, as used in completion error messages.
std::string ListWords(const std::vector<std::string>& words) {
  return "[" + base::Join(words, " ") + "]";
}

// Go's strconv.ParseBool.
std::optional<bool> ParseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
  return std::nullopt;
}

// The edit distance of two names, ignoring case.
size_t Distance(std::string s, std::string t) {
  s = base::ToLower(s);
  t = base::ToLower(t);
  std::vector<std::vector<size_t>> d(s.size() + 1, std::vector<size_t>(t.size() + 1));
  for (size_t i = 0; i <= s.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= t.size(); ++j) d[0][j] = j;
  for (size_t j = 1; j <= t.size(); ++j) {
    for (size_t i = 1; i <= s.size(); ++i) {
      if (s[i - 1] == t[j - 1]) {
        d[i][j] = d[i - 1][j - 1];
      } else {
        d[i][j] = std::min({d[i - 1][j], d[i][j - 1], d[i - 1][j - 1]}) + 1;
      }
    }
  }
  return d[s.size()][t.size()];
}

// Names every set bit in a fixed order, joined by ", ", and names the default when no bit is set.
// Any value of 32 or more yields the error text instead, and the names already gathered are
// dropped.
std::string DirectiveText(int d) {
  std::vector<std::string> names;
  if (d & kCompError) names.push_back("ShellCompDirectiveError");
  if (d & kCompNoSpace) names.push_back("ShellCompDirectiveNoSpace");
  if (d & kCompNoFileComp) names.push_back("ShellCompDirectiveNoFileComp");
  if (d & kCompFilterFileExt) names.push_back("ShellCompDirectiveFilterFileExt");
  if (d & kCompFilterDirs) names.push_back("ShellCompDirectiveFilterDirs");
  if (names.empty()) names.push_back("ShellCompDirectiveDefault");
  if (d >= 32) return fmt::format("ERROR: unexpected ShellCompDirective value: {}", d);
  return base::Join(names, ", ");
}

}  // namespace

// The error names the first extra word and the command path, both quoted, e.g. unknown command "x"
// for "qovi completion bash".
ArgsRule NoArgs() {
  return [](const Command& cmd, const std::vector<std::string>& args) -> Status {
    if (!args.empty()) {
      return Error(fmt::format("unknown command {} for {}", base::Quote(args[0]), base::Quote(cmd.CommandPath())));
    }
    return OkStatus();
  };
}

// Counts positional words only, since flags are removed before a rule runs.
ArgsRule MaximumNArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Status {
    if (static_cast<int>(args.size()) > n) {
      return Error(fmt::format("accepts at most {} arg(s), received {}", n, args.size()));
    }
    return OkStatus();
  };
}

// Used by the completion-request command, which always receives at least the word being completed.
ArgsRule MinimumNArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Status {
    if (static_cast<int>(args.size()) < n) {
      return Error(fmt::format("requires at least {} arg(s), only received {}", n, args.size()));
    }
    return OkStatus();
  };
}

Command::Command(CommandDef def) : def_(std::move(def)) {}

// Takes ownership and links the child to this command. The returned pointer stays valid while the
// tree owns the child. Clearing sorted_ makes the next Commands() call re-sort. max_name_len_
// feeds the NamePadding of every child.
Command* Command::Add(std::unique_ptr<Command> child) {
  child->parent_ = this;
  Command* raw = child.get();
  children_.push_back(std::move(child));
  sorted_ = false;
  max_name_len_ = std::max(max_name_len_, raw->Name().size());
  return raw;
}

// Hands ownership back and unlinks the child, or returns nullptr when it is not a child here. The
// longest name is recomputed from scratch because the removed child may have been the longest.
// Erasing keeps the remaining order, so sorted_ stays valid.
std::unique_ptr<Command> Command::Remove(Command* child) {
  for (auto it = children_.begin(); it != children_.end(); ++it) {
    if (it->get() == child) {
      std::unique_ptr<Command> owned = std::move(*it);
      children_.erase(it);
      owned->parent_ = nullptr;
      RecomputeLengths();
      return owned;
    }
  }
  return nullptr;
}

void Command::RecomputeLengths() {
  max_name_len_ = 0;
  for (const auto& c : children_) max_name_len_ = std::max(max_name_len_, c->Name().size());
}

// text holds the current value and default_text the value that ParseFlags restores before each
// parse.
void Command::AddStringFlag(std::string name, std::string usage, std::string default_value) {
  Flag f;
  f.name = std::move(name);
  f.usage = std::move(usage);
  f.text = default_value;
  f.default_text = std::move(default_value);
  flags_.push_back(std::move(f));
}

// A shorthand of 0 means the flag has none; FindShorthand skips such flags.
void Command::AddBoolFlag(std::string name, std::string usage, bool default_value, char shorthand) {
  Flag f;
  f.name = std::move(name);
  f.shorthand = shorthand;
  f.usage = std::move(usage);
  f.is_bool = true;
  f.boolean = default_value;
  f.default_bool = default_value;
  flags_.push_back(std::move(f));
}

// Returns the first flag of that name. An unknown name gives "" here and false in GetBool, which
// cannot be told apart from a flag left at an empty or false value.
std::string Command::GetString(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return f.text;
  }
  return "";
}

bool Command::GetBool(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return f.boolean;
  }
  return false;
}

Command::Flag* Command::FindFlag(std::string_view name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Command::Flag* Command::FindShorthand(char c) {
  for (Flag& f : flags_) {
    // The non-zero check keeps a NUL character from matching every flag that lacks a shorthand.
    if (f.shorthand != 0 && f.shorthand == c) return &f;
  }
  return nullptr;
}

// Adding the help flag is idempotent, so several calls during one run add -h/--help only once. A
// command with an empty name still gets a readable usage text.
void Command::InitDefaultHelpFlag() {
  if (FindFlag("help")) return;
  const std::string name = Name();
  AddBoolFlag("help", "help for " + (name.empty() ? std::string("this command") : name), false, 'h');
}

// Walks the parent links up to the command that has none.
Command& Command::Root() { return parent_ ? parent_->Root() : *this; }

// Sorts children_ in place, by name and stably, on the first call after a change. Code that walks
// children_ directly sees insertion order until some call has sorted it.
const std::vector<std::unique_ptr<Command>>& Command::Commands() {
  if (!sorted_) {
    std::stable_sort(children_.begin(), children_.end(),
                     [](const auto& a, const auto& b) { return a->Name() < b->Name(); });
    sorted_ = true;
  }
  return children_;
}

// The first word of the use text, e.g. "help [command]" gives "help".
std::string Command::Name() const {
  const size_t sp = def_.use.find(' ');
  return sp == std::string::npos ? def_.use : def_.use.substr(0, sp);
}

// The names from the root down, joined by spaces, e.g. "qovi service install".
std::string Command::CommandPath() const {
  return parent_ ? parent_->CommandPath() + " " + Name() : Name();
}

bool Command::HasAvailableFlags() const {
  return !flags_.empty();
}

// Appends " [flags]" when the command has flags, unless the use text already shows it or the
// definition turns it off.
std::string Command::UseLine() const {
  std::string line = parent_ ? parent_->CommandPath() + " " + def_.use : def_.use;
  if (def_.disable_flags_in_use_line) return line;
  if (HasAvailableFlags() && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

// Hidden commands and the automatic help command are left out of listings. Anything else counts
// when it can run or leads to something that can.
bool Command::IsAvailableCommand() const {
  if (def_.hidden) return false;
  if (parent_ && parent_->help_command_ == this) return false;
  return Runnable() || HasAvailableSubCommands();
}

bool Command::HasAvailableSubCommands() const {
  for (const auto& c : children_) {
    if (c->IsAvailableCommand()) return true;
  }
  return false;
}

// True for a command that neither runs nor is hidden and whose children are all help topics too. A
// childless command that does not run therefore qualifies.
bool Command::IsAdditionalHelpTopicCommand() const {
  if (Runnable() || def_.hidden) return false;
  for (const auto& c : children_) {
    if (!c->IsAdditionalHelpTopicCommand()) return false;
  }
  return true;
}

bool Command::HasHelpSubCommands() const {
  for (const auto& c : children_) {
    if (c->IsAdditionalHelpTopicCommand()) return true;
  }
  return false;
}

// The parent's longest child name, but at least 11. A longest child name of "completion" (10) pads
// to 11; a 14-letter name pads every row to 14.
size_t Command::NamePadding() const {
  if (!parent_ || kMinNamePadding > parent_->max_name_len_) return kMinNamePadding;
  return parent_->max_name_len_;
}

// The root's stream once Execute has set it, and std::cout before that. Every command in the tree
// writes to the same place.
std::ostream& Command::Out() {
  Command& root = Root();
  return root.out_ ? *root.out_ : std::cout;
}

std::ostream& Command::Err() {
  Command& root = Root();
  return root.err_ ? *root.err_ : std::cerr;
}

// Lines are sorted by flag name and aligned to the longest head plus one. For example, heads "
// -h, --help" (12) and "      --org string" (18) give a width of 19. The help line then gets 1 + 7
// + 1 spaces before its usage, and the org line gets 3.
std::string Command::FlagUsages() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::stable_sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  struct Line {
    std::string head, usage;
  };
  std::vector<Line> lines;
  size_t maxlen = 0;
  for (const Flag* f : sorted) {
    Line line;
    line.head = f->shorthand ? fmt::format("  -{}, --{}", f->shorthand, f->name) : "      --" + f->name;
    if (!f->is_bool) line.head += " string";
    // The separator that the alignment replaces counts in the width.
    maxlen = std::max(maxlen, line.head.size() + 1);
    line.usage = f->usage;
    if (f->is_bool && f->default_bool) line.usage += " (default true)";
    // A string default is shown only when it is non-empty, and it is quoted.
    if (!f->is_bool && !f->default_text.empty()) line.usage += " (default " + base::Quote(f->default_text) + ")";
    lines.push_back(std::move(line));
  }
  std::string out;
  for (const Line& l : lines) {
    out += l.head + " " + std::string(maxlen - l.head.size(), ' ') + " " + l.usage + "\n";
  }
  return out;
}

// The sections come in this order: usage lines, aliases, available commands, flags, help topics,
// and the closing hint. The command list and the closing hint appear only when an available
// subcommand exists.
std::string Command::UsageText() {
  std::string s = "Usage:";
  if (Runnable()) s += "\n  " + UseLine();
  const bool subs = HasAvailableSubCommands();
  if (subs) s += "\n  " + CommandPath() + " [command]";
  if (!def_.aliases.empty()) {
    s += "\n\nAliases:\n  " + Name();
    for (const auto& a : def_.aliases) s += ", " + a;
  }
  if (subs) {
    s += "\n\nAvailable Commands:";
    for (const auto& c : Commands()) {
      // The help command is listed by name even though IsAvailableCommand excludes it.
      if (c->IsAvailableCommand() || c->Name() == "help") {
        s += "\n  " + Rpad(c->Name(), c->NamePadding()) + " " + c->def().short_help;
      }
    }
  }
  if (HasAvailableFlags()) s += "\n\nFlags:\n" + TrimRightSpace(FlagUsages());
  if (HasHelpSubCommands()) {
    s += "\n\nAdditional help topics:";
    size_t pad = kMinNamePadding;
    // The topic column is sized from every child's full path, not only the topics'.
    for (const auto& c : children_) pad = std::max(pad, c->CommandPath().size());
    for (const auto& c : Commands()) {
      if (c->IsAdditionalHelpTopicCommand()) s += "\n  " + Rpad(c->CommandPath(), pad) + " " + c->def().short_help;
    }
  }
  if (subs) s += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  return s + "\n";
}

// The long help is used when present, otherwise the short help. The usage text is added only for a
// command that runs or has subcommands.
std::string Command::HelpText() {
  std::string s;
  const std::string& text = def_.long_help.empty() ? def_.short_help : def_.long_help;
  if (!text.empty()) s += TrimRightSpace(text) + "\n\n";
  if (Runnable() || HasSubCommands()) s += UsageText();
  return s;
}

Result<std::vector<std::string>> Command::ParseFlags(const std::vector<std::string>& args) {
  // Flags are scanned by hand to apply the parser's rules and wording, then bound through CLI11.
  // changed is cleared first, so it reports only the flags named in this call.
  for (Flag& f : flags_) f.changed = false;
  // The scan follows the parser's rules and words its errors; the values are
  // then bound through CLI11 from canonical "--name=value" tokens.
  std::vector<std::string> positional;
  std::vector<std::string> bound;
  // Each value becomes a canonical token. Bool values are normalised to "--name=true" or
  // "--name=false". An empty string value goes as a bare "--name" followed by an empty token.
  auto set = [&](Flag& f, const std::string& value) -> Status {
    if (f.is_bool) {
      std::optional<bool> b = ParseBool(value);
      if (!b) {
        const std::string flag_name =
            f.shorthand ? fmt::format("-{}, --{}", f.shorthand, f.name) : "--" + f.name;
        return Error(fmt::format("invalid argument {} for {} flag: strconv.ParseBool: parsing {}: invalid syntax",
                                 base::Quote(value), base::Quote(flag_name), base::Quote(value)));
      }
      bound.push_back("--" + f.name + "=" + (*b ? "true" : "false"));
    } else if (value.empty()) {
      bound.push_back("--" + f.name);
      bound.push_back("");
    } else {
      bound.push_back("--" + f.name + "=" + value);
    }
    f.changed = true;
    return OkStatus();
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // Words that do not start with "-", and a lone "-", are positional.
    if (s.size() < 2 || s[0] != '-') {
      positional.push_back(s);
      continue;
    }
    if (s[1] == '-') {
      // A bare "--" ends flag parsing; every later word is positional, even one that starts with
      // "-".
      if (s.size() == 2) {
        positional.insert(positional.end(), args.begin() + static_cast<ptrdiff_t>(i) + 1, args.end());
        break;
      }
      std::string name = s.substr(2);
      // Rejects "---x" and "--=x".
      if (name[0] == '-' || name[0] == '=') return Error("bad flag syntax: " + s);
      std::optional<std::string> value;
      if (size_t eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      }
      Flag* f = FindFlag(name);
      if (!f) {
        // --help on a command that has no help flag still comes back as a help request rather than
        // an unknown flag.
        if (name == "help") return Error("help requested", &kErrHelp);
        return Error("unknown flag: --" + name);
      }
      // A bool flag without "=value" means true. A string flag takes the next word whatever it
      // looks like, so "--org --x" sets org to "--x".
      if (!value) {
        if (f->is_bool) {
          value = "true";
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          return Error("flag needs an argument: " + s);
        }
      }
      QOVI_RETURN_IF_ERROR(set(*f, *value));
      continue;
    }
    // The text after a single "-" is a run of shorthands. "-ab" sets bools a and b, "-ovalue" or
    // "-o=value" gives o the value "value", and a bare "-o" takes the next word.
    std::string shorthands = s.substr(1);
    while (!shorthands.empty()) {
      const char c = shorthands[0];
      Flag* f = FindShorthand(c);
      if (!f) {
        if (c == 'h') return Error("help requested", &kErrHelp);
        return Error(fmt::format("unknown shorthand flag: {} in -{}", QuoteByte(static_cast<unsigned char>(c)),
                                 shorthands));
      }
      std::string value;
      std::string rest;
      if (shorthands.size() > 2 && shorthands[1] == '=') {
        value = shorthands.substr(2);
      } else if (f->is_bool) {
        value = "true";
        // After a bool shorthand, the remaining characters are scanned as further shorthands.
        rest = shorthands.substr(1);
      } else if (shorthands.size() > 1) {
        value = shorthands.substr(1);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return Error(fmt::format("flag needs an argument: {} in -{}", QuoteByte(static_cast<unsigned char>(c)),
                                 shorthands));
      }
      QOVI_RETURN_IF_ERROR(set(*f, value));
      shorthands = std::move(rest);
    }
  }

  // Restoring the defaults before binding makes a flag not named in this call fall back to its
  // default, not to the previous parse's value.
  CLI::App app;
  app.set_help_flag();
  for (Flag& f : flags_) {
    if (f.is_bool) {
      f.boolean = f.default_bool;
      app.add_flag("--" + f.name, f.boolean);
    } else {
      f.text = f.default_text;
      // TakeLast makes a repeated flag keep its last value, e.g. "--org=a --org=b" leaves "b".
      app.add_option("--" + f.name, f.text)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    }
  }
  // CLI11's vector overload of parse consumes its arguments from the back, so the tokens are
  // reversed to be read in the order given. This also keeps a bare "--name" ahead of its empty
  // value.
  std::reverse(bound.begin(), bound.end());
  try {
    app.parse(bound);
  } catch (const CLI::ParseError& e) {
    // The CLI11 parse error text is returned as the error message.
    return Error(e.what());
  }
  return positional;
}

namespace {

// A bool flag takes no separate value word.
bool HasNoOptDefVal(Command& c, std::string_view name) {
  Command::Flag* f = c.FindFlag(name);
  return f && f->is_bool;
}

bool ShortHasNoOptDefVal(Command& c, std::string_view name) {
  if (name.empty()) return false;
  Command::Flag* f = c.FindShorthand(name[0]);
  return f && f->is_bool;
}

// The words of args that are not flags or flag values.
std::vector<std::string> StripFlags(const std::vector<std::string>& in, Command& c) {
  std::vector<std::string> commands;
  size_t i = 0;
  while (i < in.size()) {
    const std::string& s = in[i++];
    const size_t left = in.size() - i;
    if (s == "--") break;
    const bool long_with_value = HasPrefix(s, "--") && s.find('=') == std::string::npos &&
                                 !HasNoOptDefVal(c, std::string_view(s).substr(2));
    const bool short_with_value = HasPrefix(s, "-") && s.find('=') == std::string::npos && s.size() == 2 &&
                                  !ShortHasNoOptDefVal(c, std::string_view(s).substr(1));
    if (long_with_value || short_with_value) {
      if (left <= 1) break;
      ++i;
      continue;
    }
    if (!s.empty() && s[0] != '-') commands.push_back(s);
  }
  return commands;
}

// Removes only the first occurrence of the word, wherever it stands.
std::vector<std::string> ArgsMinusFirst(const std::vector<std::string>& args, const std::string& x) {
  std::vector<std::string> r = args;
  auto it = std::find(r.begin(), r.end(), x);
  if (it != r.end()) r.erase(it);
  return r;
}

// Accepts forms such as "-x", "-abc" and "--name"; a lone "-" and "--" are not flags.
bool IsFlagArg(std::string_view arg) {
  return (arg.size() >= 3 && arg[1] == '-') || (arg.size() >= 2 && arg[0] == '-' && arg[1] != '-');
}

}  // namespace

struct TreeOps {
  // Matches a child's name or one of its aliases, case-sensitively. The word used is stored in
  // called_as_, so CalledAs can tell an alias from the name.
  static Command* FindNext(Command& c, const std::string& next) {
    for (const auto& child : c.Commands()) {
      if (child->Name() == next) {
        child->called_as_ = next;
        return child.get();
      }
      for (const auto& alias : child->def().aliases) {
        if (alias == next) {
          child->called_as_ = next;
          return child.get();
        }
      }
    }
    return nullptr;
  }

  // Offers each available child within an edit distance of 2, or whose name starts with the typed
  // text, both ignoring case. The names are listed in sorted order. An empty result adds nothing
  // to the error.
  static std::string Suggestions(Command& c, const std::string& typed) {
    std::string s;
    std::vector<std::string> found;
    for (const auto& child : c.Commands()) {
      if (!child->IsAvailableCommand()) continue;
      const bool close = Distance(typed, child->Name()) <= 2;
      const bool prefix = HasPrefix(base::ToLower(child->Name()), base::ToLower(typed));
      if (close || prefix) found.push_back(child->Name());
    }
    if (found.empty()) return "";
    s = "\n\nDid you mean this?\n";
    for (const auto& f : found) s += "\t" + f + "\n";
    return s;
  }

  // Applies only to commands without an args rule. Only a root that has subcommands rejects
  // left-over words; other commands accept them.
  static Status LegacyArgs(Command& c, const std::vector<std::string>& args) {
    if (!c.HasSubCommands()) return OkStatus();
    if (!c.HasParent() && !args.empty()) {
      return Error(fmt::format("unknown command {} for {}{}", base::Quote(args[0]), base::Quote(c.CommandPath()),
                               Suggestions(c, args[0])));
    }
    return OkStatus();
  }

  struct Found {
    Command* cmd;
    std::vector<std::string> args;
    Status status;
  };

  // Descends one level per command word: strip flags, take the first word, and move into the child
  // of that name. The word is removed from the arguments each time. The walk stops at the first
  // word that names no child, and that word stays among the arguments. For example, ["service",
  // "install"] reaches install with no arguments left.
  static Found Find(Command& root, const std::vector<std::string>& args) {
    Command* c = &root;
    std::vector<std::string> inner = args;
    for (;;) {
      std::vector<std::string> words = StripFlags(inner, *c);
      if (words.empty()) break;
      Command* next = FindNext(*c, words[0]);
      if (!next) break;
      inner = ArgsMinusFirst(inner, words[0]);
      c = next;
    }
    // A command without an args rule is checked by the fallback rule, e.g. a mistyped first word
    // at the root returns an unknown-command error with suggestions.
    if (!c->def().args) return {c, inner, LegacyArgs(*c, StripFlags(inner, *c))};
    return {c, inner, OkStatus()};
  }

  static Status ValidateArgs(Command& c, const std::vector<std::string>& args) {
    if (!c.def().args) return OkStatus();
    return c.def().args(c, args);
  }

  // Runs the found command with its arguments; a request for help is
  // answered here.
  static Status RunCommand(Command& c, const std::vector<std::string>& args) {
    // The help flag must exist before parsing, so that -h and --help bind to it instead of
    // reaching the unknown-flag paths.
    c.InitDefaultHelpFlag();
    std::vector<std::string> positional = args;
    if (!c.def().disable_flag_parsing) {
      auto parsed = c.ParseFlags(args);
      if (!parsed.ok()) return std::move(parsed).error();
      positional = std::move(parsed).value();
      // A parsed --help ends the run with the help code, and Execute prints the help text.
      if (c.GetBool("help")) return Error("help requested", &kErrHelp);
    }
    // A command group that does not run answers with its help text instead of an error.
    if (!c.Runnable()) return Error("help requested", &kErrHelp);
    // The args rule sees only the positional words, since flags have already been removed.
    QOVI_RETURN_IF_ERROR(ValidateArgs(c, positional));
    return c.def().run(c, positional);
  }

  // The help command is added once and only to a root with subcommands. help_command_ marks it, so
  // IsAvailableCommand hides it from command lists.
  static void AddHelpCommand(Command& root) {
    if (!root.HasSubCommands() || root.help_command_) return;
    const std::string name = root.Name();
    CommandDef def{
        .use = "help [command]",
        .short_help = "Help about any command",
        .long_help = "Help provides help for any command in the application.\nSimply type " + name +
                     " help [path to command] for full details.",
        .valid_args_function =
            [](Command& c, const std::vector<std::string>& args, const std::string& to_complete) {
              Completions r;
              r.directive = kCompNoFileComp;
              // Finds the command named by the words already typed after "help", and offers its
              // visible subcommands, including the help command itself, that start with the typed
              // prefix.
              Found found = Find(c.Root(), args);
              if (!found.status.ok()) return r;
              Command* cmd = found.cmd ? found.cmd : &c.Root();
              for (const auto& sub : cmd->Commands()) {
                if (sub->IsAvailableCommand() || sub.get() == cmd->help_command_) {
                  if (HasPrefix(sub->Name(), to_complete)) {
                    r.values.push_back(sub->Name() + "\t" + sub->def().short_help);
                  }
                }
              }
              return r;
            },
        .run = [](Command& c, const std::vector<std::string>& args) -> Status {
          Found found = Find(c.Root(), args);
          // An unknown topic prints an error line and the root's usage to err, yet still succeeds.
          if (!found.cmd || !found.status.ok()) {
            c.Err() << "Unknown help topic " << QuoteWords(args) << "\n";
            c.Root().InitDefaultHelpFlag();
            c.Err() << c.Root().UsageText();
          } else {
            found.cmd->InitDefaultHelpFlag();
            c.Out() << found.cmd->HelpText();
          }
          return OkStatus();
        },
    };
    root.help_command_ = root.Add(std::make_unique<Command>(std::move(def)));
  }

  // Skipped when the root already has a child named "completion". Otherwise one subcommand per
  // shell is added, each with its own --no-descriptions flag.
  static void AddCompletionCommand(Command& root) {
    if (!root.HasSubCommands()) return;
    for (const auto& c : root.children_) {
      if (c->Name() == "completion") return;
    }
    const std::string name = root.Name();
    auto no_files = [](Command&, const std::vector<std::string>&, const std::string&) {
      return Completions{{}, kCompNoFileComp};
    };
    auto completion = std::make_unique<Command>(CommandDef{
        .use = "completion",
        .short_help = "Generate the autocompletion script for the specified shell",
        .long_help = "Generate the autocompletion script for " + name +
                     " for the specified shell.\nSee each sub-command's help for details on how to use the "
                     "generated script.\n",
        .args = NoArgs(),
        .valid_args_function = no_files,
    });
    struct Shell {
      std::string word;
      std::string long_help;
      bool flags_in_use_line;
      std::function<std::string(std::string_view, bool)> script;
    };
    // {0} is the root's name, and the doubled braces in "${{fpath[1]}}" print literal braces
    // through fmt.
    const std::vector<Shell> shells = {
        {"bash",
         fmt::format(
             "Generate the autocompletion script for the bash shell.\n\n"
             "This script depends on the 'bash-completion' package.\n"
             "If it is not installed already, you can install it via your OS's package manager.\n\n"
             "To load completions in your current shell session:\n\n"
             "\tsource <({0} completion bash)\n\n"
             "To load completions for every new session, execute once:\n\n"
             "#### Linux:\n\n"
             "\t{0} completion bash > /etc/bash_completion.d/{0}\n\n"
             "#### macOS:\n\n"
             "\t{0} completion bash > $(brew --prefix)/etc/bash_completion.d/{0}\n\n"
             "You will need to start a new shell for this setup to take effect.\n",
             name),
         false, BashCompletion},
        {"zsh",
         fmt::format(
             "Generate the autocompletion script for the zsh shell.\n\n"
             "If shell completion is not already enabled in your environment you will need\n"
             "to enable it.  You can execute the following once:\n\n"
             "\techo \"autoload -U compinit; compinit\" >> ~/.zshrc\n\n"
             "To load completions in your current shell session:\n\n"
             "\tsource <({0} completion zsh); compdef _{0} {0}\n\n"
             "To load completions for every new session, execute once:\n\n"
             "#### Linux:\n\n"
             "\t{0} completion zsh > \"${{fpath[1]}}/_{0}\"\n\n"
             "#### macOS:\n\n"
             "\t{0} completion zsh > $(brew --prefix)/share/zsh/site-functions/_{0}\n\n"
             "You will need to start a new shell for this setup to take effect.\n",
             name),
         true, ZshCompletion},
        {"fish",
         fmt::format("Generate the autocompletion script for the fish shell.\n\n"
                     "To load completions in your current shell session:\n\n"
                     "\t{0} completion fish | source\n\n"
                     "To load completions for every new session, execute once:\n\n"
                     "\t{0} completion fish > ~/.config/fish/completions/{0}.fish\n\n"
                     "You will need to start a new shell for this setup to take effect.\n",
                     name),
         true, FishCompletion},
        {"powershell",
         fmt::format("Generate the autocompletion script for powershell.\n\n"
                     "To load completions in your current shell session:\n\n"
                     "\t{0} completion powershell | Out-String | Invoke-Expression\n\n"
                     "To load completions for every new session, add the output of the above command\n"
                     "to your powershell profile.\n",
                     name),
         true, PowerShellCompletion},
    };
    for (const Shell& shell : shells) {
      // The script function is copied into each run lambda, because the shells vector is gone once
      // this function returns.
      auto script = shell.script;
      auto cmd = std::make_unique<Command>(CommandDef{
          .use = shell.word,
          .short_help = "Generate the autocompletion script for " + shell.word,
          .long_help = shell.long_help,
          .disable_flags_in_use_line = !shell.flags_in_use_line,
          .args = NoArgs(),
          .valid_args_function = no_files,
          .run = [script](Command& c, const std::vector<std::string>&) -> Status {
            // The script includes descriptions unless --no-descriptions was given.
            c.Out() << script(c.Root().Name(), !c.GetBool("no-descriptions"));
            c.Out().flush();
            return OkStatus();
          },
      });
      cmd->AddBoolFlag("no-descriptions", "disable completion descriptions");
      completion->Add(std::move(cmd));
    }
    root.Add(std::move(completion));
  }

  // Whether a word being completed is a flag's value, and which flag.
  struct FlagCompletion {
    Command::Flag* flag = nullptr;
    std::vector<std::string> args;
    std::string to_complete;
    Status status;
  };

  // Decides whether the word being completed is a flag's value. "--org=ac" completes "ac" for org,
  // and "-o=ac" takes the character just before "=" as the shorthand. A previous word "--org" or
  // "-o" without "=" makes the current word its value, and that previous word is dropped from the
  // arguments. A word starting with "-" but without "=" is a flag name being typed, not a value.
  static FlagCompletion CheckIfFlagCompletion(Command& c, const std::vector<std::string>& args,
                                              const std::string& last) {
    if (c.def().disable_flag_parsing) return {nullptr, args, last, OkStatus()};
    std::string flag_name;
    std::vector<std::string> trimmed = args;
    bool with_equal = false;
    std::string to_complete = last;
    if (!last.empty() && last[0] == '-') {
      const size_t eq = last.find('=');
      if (eq == std::string::npos) return {nullptr, args, last, OkStatus()};
      flag_name = HasPrefix(last.substr(0, eq), "--") ? last.substr(2, eq - 2) : last.substr(eq - 1, 1);
      to_complete = last.substr(eq + 1);
      with_equal = true;
    }
    if (flag_name.empty() && !args.empty()) {
      const std::string& prev = args.back();
      if (IsFlagArg(prev) && prev.find('=') == std::string::npos) {
        flag_name = HasPrefix(prev, "--") ? prev.substr(2) : prev.substr(prev.size() - 1);
        trimmed.pop_back();
      }
    }
    if (flag_name.empty()) return {nullptr, trimmed, to_complete, OkStatus()};
    Command::Flag* f = flag_name.size() == 1 ? c.FindShorthand(flag_name[0]) : c.FindFlag(flag_name);
    if (!f) {
      // An unknown flag is reported with kFlagCompError, so GetCompletions can ignore it after a
      // "--".
      return {nullptr, args, last,
              Error("Subcommand '" + c.Name() + "' does not support flag '" + flag_name + "'", &kFlagCompError)};
    }
    // A bool flag named by the previous word awaits no value, so the current word is completed as
    // usual.
    if (!with_equal && f->is_bool) return {nullptr, args, to_complete, OkStatus()};
    return {f, trimmed, to_complete, OkStatus()};
  }

  static inline const ErrorCode kFlagCompError{"flag completion"};

  struct CompletionResult {
    Command* cmd;
    std::vector<std::string> values;
    int directive;
    Status status;
  };

  // The last argument is the word being completed, possibly empty. The words before it name the
  // command, whose flags are then parsed.
  static CompletionResult GetCompletions(Command& complete_cmd, const std::vector<std::string>& args) {
    const std::string to_complete_in = args.back();
    const std::vector<std::string> trimmed(args.begin(), args.end() - 1);
    Command& root = complete_cmd.Root();
    Found found = Find(root, trimmed);
    if (!found.status.ok()) {
      return {&complete_cmd, {}, kCompDefault,
              Error("Unable to find a command for arguments: " + ListWords(trimmed))};
    }
    Command& c = *found.cmd;
    c.InitDefaultHelpFlag();
    FlagCompletion fc = CheckIfFlagCompletion(c, found.args, to_complete_in);
    std::vector<std::string> final_args = fc.args;
    const std::string& to_complete = fc.to_complete;

    // A "--" already typed ends flag completion.
    bool flag_completion = true;
    // If a "--" was already typed, appending another makes it one more positional word. For
    // example, ["--", "a"] parses to ["a"] but the probe gives ["a", "--"]. A longer probe
    // therefore turns flag completion off. The real parse runs second, so the flags' changed marks
    // reflect final_args.
    auto with_dash = final_args;
    with_dash.push_back("--");
    auto probe = c.ParseFlags(with_dash);
    auto parsed = c.ParseFlags(final_args);
    if (!parsed.ok()) {
      return {&c, {}, kCompDefault,
              Error("Error while parsing flags from args " + ListWords(final_args) + ": " + parsed.error().message())};
    }
    if (probe.ok() && probe->size() > parsed->size()) flag_completion = false;
    // An unknown-flag error is ignored only once flag completion has been turned off, since the
    // word is then no flag at all.
    if (!fc.status.ok() && !(fc.status.error().Is(kFlagCompError) && !flag_completion)) {
      return {&c, {}, kCompDefault, fc.status};
    }
    // A --help already given leaves nothing to complete.
    if (Command::Flag* help = c.FindFlag("help"); help && help->changed) return {&c, {}, kCompNoFileComp, OkStatus()};
    if (!c.def().disable_flag_parsing) final_args = *parsed;

    Completions out;
    // Flag names are offered for a word that starts with "-" and holds no "=". Only flags not yet
    // given are offered, in name order, each long and short form that starts with the typed text.
    // For example, "--o" offers "--org" with its usage after a tab.
    if (!fc.flag && !to_complete.empty() && to_complete[0] == '-' && to_complete.find('=') == std::string::npos &&
        flag_completion) {
      std::vector<Command::Flag*> sorted;
      for (Command::Flag& f : c.flags()) sorted.push_back(&f);
      std::stable_sort(sorted.begin(), sorted.end(),
                       [](const Command::Flag* a, const Command::Flag* b) { return a->name < b->name; });
      for (Command::Flag* f : sorted) {
        if (f->changed) continue;
        if (HasPrefix("--" + f->name, to_complete)) out.values.push_back("--" + f->name + "\t" + f->usage);
        if (f->shorthand && HasPrefix(std::string("-") + f->shorthand, to_complete)) {
          out.values.push_back(std::string("-") + f->shorthand + "\t" + f->usage);
        }
      }
      out.directive = kCompNoFileComp;
      if (out.values.size() == 1 && out.values[0].ends_with("=")) out.directive = kCompNoSpace;
      // With flag parsing disabled, the flag names are not returned; the command's completion
      // function still gets its turn below.
      if (!c.def().disable_flag_parsing) return {&c, out.values, out.directive, OkStatus()};
    } else {
      out.directive = kCompDefault;
      if (!fc.flag) {
        bool local_flag_set = false;
        for (const Command::Flag& f : c.flags()) local_flag_set = local_flag_set || f.changed;
        // Subcommand names are offered only before any positional word or flag has been given.
        if (final_args.empty() && !local_flag_set) {
          for (const auto& sub : c.Commands()) {
            if (sub->IsAvailableCommand() || sub.get() == c.help_command_) {
              if (HasPrefix(sub->Name(), to_complete)) {
                out.values.push_back(sub->Name() + "\t" + sub->def().short_help);
              }
              out.directive = kCompNoFileComp;
            }
          }
        }
        // A static list of valid arguments is offered only for the first positional word. It
        // returns at once, so a completion function is not consulted for such a command.
        if (!c.def().valid_args.empty()) {
          if (final_args.empty()) {
            for (const auto& v : c.def().valid_args) {
              if (HasPrefix(v, to_complete)) out.values.push_back(v);
            }
            out.directive = kCompNoFileComp;
          }
          return {&c, out.values, out.directive, OkStatus()};
        }
      }
    }
    // A command's own completion function appends its values, and its directive replaces the one
    // chosen above.
    if (!fc.flag && c.def().valid_args_function) {
      Completions more = c.def().valid_args_function(c, final_args, to_complete);
      out.values.insert(out.values.end(), more.values.begin(), more.values.end());
      out.directive = more.directive;
    }
    return {&c, out.values, out.directive, OkStatus()};
  }

  // Hidden from listings and exempt from flag parsing, so every word reaches GetCompletions
  // untouched. At least one word, the word being completed, is required.
  static std::unique_ptr<Command> NewCompleteCommand() {
    return std::make_unique<Command>(CommandDef{
        .use = std::string(kCompleteCmd) + " [command-line]",
        .aliases = {std::string(kCompleteNoDescCmd)},
        .short_help = "Request shell completion choices for the specified command-line",
        .long_help = std::string(kCompleteCmd) +
                     " is a special command that is used by the shell completion logic\nto request completion "
                     "choices for the specified command-line.",
        .hidden = true,
        .disable_flags_in_use_line = true,
        .disable_flag_parsing = true,
        .args = MinimumNArgs(1),
        .run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
          CompletionResult r = GetCompletions(cmd, args);
          if (!r.status.ok()) cmd.Err() << "[Error] " << r.status.error().message() << "\n";
          const bool no_desc = cmd.CalledAs() == kCompleteNoDescCmd;
          std::ostream& out = cmd.Out();
          // Each value is cut at its first newline, and at its tab too when called through the
          // no-description alias, then trimmed. The closing ":<directive>" line is what the shell
          // scripts read; the directive's names go to err.
          for (std::string comp : r.values) {
            if (no_desc) comp = comp.substr(0, comp.find('\t'));
            comp = comp.substr(0, comp.find('\n'));
            out << base::TrimSpace(comp) << "\n";
          }
          out << ":" << r.directive << "\n";
          out.flush();
          cmd.Err() << "Completion ended with directive: " << DirectiveText(r.directive) << "\n";
          return OkStatus();
        },
    });
  }
};

Status Execute(Command& root, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // The streams are stored on the root because Out and Err of every command look them up there.
  root.out_ = &out;
  root.err_ = &err;
  TreeOps::AddHelpCommand(root);
  TreeOps::AddCompletionCommand(root);

  // The completion request command exists only while it is being called, so
  // that it never changes how the rest of the tree is found.
  Command* complete = root.Add(TreeOps::NewCompleteCommand());
  // The first Find, made with the completion-request command in the tree, tells whether this run
  // calls it. If it does not, the command is taken out again, so it cannot affect how the rest of
  // the tree is found. parked then frees it when Execute returns.
  TreeOps::Found probe = TreeOps::Find(root, args);
  std::unique_ptr<Command> parked;
  if (!probe.status.ok() || probe.cmd->Name() != kCompleteCmd) parked = root.Remove(complete);

  // The real lookup, which runs on the tree without the completion-request command unless that is
  // the target.
  TreeOps::Found found = TreeOps::Find(root, args);
  if (!found.status.ok()) {
    // A lookup failure prints the error and a hint to run --help on the command reached so far.
    Command& c = found.cmd ? *found.cmd : root;
    err << "Error: " << found.status.error().message() << "\n";
    err << "Run '" << c.CommandPath() << " --help' for usage.\n";
    err.flush();
    return found.status;
  }
  Command& cmd = *found.cmd;
  // Only children get called_as_ from FindNext, so the root and any command not yet named fall
  // back to their own name.
  if (cmd.called_as_.empty()) cmd.called_as_ = cmd.Name();
  Status st = TreeOps::RunCommand(cmd, found.args);
  if (!st.ok()) {
    // A help request, whether from --help or from a command group without a run function, prints
    // the help text to out and counts as success.
    if (st.error().Is(kErrHelp)) {
      out << cmd.HelpText();
      out.flush();
      return OkStatus();
    }
    // The root silences the usage text on failures; only the error shows.
    err << "Error: " << st.error().message() << "\n";
    err.flush();
  }
  return st;
}

}  // namespace qovi::cli

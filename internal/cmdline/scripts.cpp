// The completion scripts. Each asks the program itself for candidates
// through "__complete" (see command.h) and hands them to the shell; none
// offers file names, since no argument of the program is a path.
#include <cctype>
#include <string>
#include <string_view>

#include "internal/cmdline/command.h"

namespace qovi::cmdline {
namespace {

// bash 3.2 (the one macOS ships) and later, with or without the
// bash-completion package: no mapfile, no compopt, no associative arrays.
// COMP_WORDS holds the words up to the cursor, the current one last (empty
// after a space); a here-string keeps the answer from being split or
// globbed.
constexpr std::string_view kBash = R"script(# Completion of @PROGRAM@'s commands, arguments and flags for bash 3.2 and
# later, with or without the bash-completion package. Load it with
#     eval "$(@PROGRAM@ completion bash)"
# in ~/.bash_profile or ~/.bashrc.

_@NAME@_complete() {
    local line
    COMPREPLY=()
    # Each answer line is a word, then a tab and its description: bash shows
    # only the words.
    while IFS= read -r line; do
        [ -n "$line" ] && COMPREPLY+=("${line%%$'\t'*}")
    done <<< "$("${COMP_WORDS[0]}" __complete "${COMP_WORDS[@]:1:COMP_CWORD}" 2>/dev/null)"
    return 0
}

complete -F _@NAME@_complete @PROGRAM@
)script";

// Works sourced (it registers itself with compdef) and as an autoloaded
// function file "_<program>" in $fpath (it then completes at once).
constexpr std::string_view kZsh = R"script(#compdef @PROGRAM@
# Completion of @PROGRAM@'s commands, arguments and flags for zsh. Load it with
#     source <(@PROGRAM@ completion zsh)
# in ~/.zshrc after compinit, or save it as _@PROGRAM@ in a directory of $fpath.

_@NAME@() {
  local line
  local -a candidates
  for line in "${(@f)$("${words[1]}" __complete "${(@)words[2,CURRENT]}" 2>/dev/null)}"; do
    [[ -n $line ]] || continue
    # _describe takes "word:description", a colon in the word escaped.
    if [[ $line == *$'\t'* ]]; then
      candidates+=("${${line%%$'\t'*}//:/\\:}:${line#*$'\t'}")
    else
      candidates+=("${line//:/\\:}")
    fi
  done
  _describe -t @NAME@-words '@PROGRAM@' candidates
}

if [[ ${zsh_eval_context[-1]} == loadautofunc ]]; then
  _@NAME@ "$@"
else
  compdef _@NAME@ @PROGRAM@
fi
)script";

// fish reads "word<TAB>description" lines itself. The current token is
// passed even when empty, so that the program knows a new word begins.
constexpr std::string_view kFish = R"script(# Completion of @PROGRAM@'s commands, arguments and flags for fish. Load it with
#     @PROGRAM@ completion fish | source
# or save it as ~/.config/fish/completions/@PROGRAM@.fish.

function __@NAME@_complete
    set -l words (commandline -opc)
    set -l program $words[1]
    set -e words[1]
    set -l current (commandline -ct)
    $program __complete $words "$current" 2>/dev/null
end

complete -c @PROGRAM@ -f -a '(__@NAME@_complete)'
)script";

// The program's name as part of a shell function's name.
std::string FunctionName(std::string_view program) {
  std::string name;
  for (char c : program) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

std::string Fill(std::string_view script, std::string_view program) {
  const std::string name = FunctionName(program);
  std::string out;
  for (size_t i = 0; i < script.size();) {
    if (script.substr(i).starts_with("@PROGRAM@")) {
      out += program;
      i += 9;
    } else if (script.substr(i).starts_with("@NAME@")) {
      out += name;
      i += 6;
    } else {
      out += script[i++];
    }
  }
  return out;
}

}  // namespace

std::string BashScript(std::string_view program) { return Fill(kBash, program); }
std::string ZshScript(std::string_view program) { return Fill(kZsh, program); }
std::string FishScript(std::string_view program) { return Fill(kFish, program); }

}  // namespace qovi::cmdline

/*
 * Builds the osascript script that runs a program as root. Each word is single-quoted for the
 * shell, and the whole command is then escaped for the AppleScript string that carries it. Run
 * hands that script to osascript as one argument and returns the trimmed, merged output.
 */
#include "internal/elevate/elevate.h"

#include "internal/base/strings.h"

namespace qovi::elevate {

std::string shellQuote(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // Closes the quote, adds an escaped quote and reopens: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string shellCommand(std::string_view program, const std::vector<std::string>& words) {
  std::string cmd = shellQuote(program);
  for (const std::string& w : words) {
    cmd += ' ';
    cmd += shellQuote(w);
  }
  return cmd;
}

std::string appleScriptEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Single quotes pass through unchanged here; a"b becomes a\"b and a\b becomes a\\b.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string adminScript(std::string_view program, const std::vector<std::string>& words) {
  return "do shell script \"" + appleScriptEscape(shellCommand(program, words)) + "\" with administrator privileges";
}

Result<std::string> Run(sys::CommandRunner& runner, std::string_view program, const std::vector<std::string>& words) {
  sys::CommandOptions options;
  options.stderr_mode = sys::StderrMode::kMerge;
  options.timeout = kPromptTimeout;
  sys::CommandResult r = runner.Run({"osascript", "-e", adminScript(program, words)}, options);
  if (!r.status.ok()) return r.status.error();
  return std::string(base::TrimSpace(r.out));
}

}  // namespace qovi::elevate

// Runs a command line with administrator rights through the system's
// administrator prompt: "osascript" runs "do shell script ... with
// administrator privileges", which asks the user for an administrator's
// password and then runs the command as root.
//
// The command is built from an argument vector: every word is quoted for a
// POSIX shell, and the whole command is escaped once more for the
// AppleScript string it travels in, so no path or word can change what runs.
// osascript itself is spawned through the command runner, never a shell.
//
// Pure functions and a Run that blocks until the prompt and the command have
// ended, or the time limit has passed. Thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/sys/command.h"

namespace qovi::elevate {

// How long a run may take. The prompt waits for a person, who may need a
// while to find an administrator's password, and the command may then
// install the service; but a prompt left open must not keep the window's
// action busy for ever: past the limit the prompt is killed and the action
// fails with "timed out after 10m0s". (Once the window is closed the process
// is gone and the prompt is the system's.)
inline constexpr std::chrono::minutes kPromptTimeout{10};

// One word quoted for a POSIX shell: 'text', each ' written as '\''.
std::string shellQuote(std::string_view word);

// The program and its words, each quoted, joined by single spaces.
std::string shellCommand(std::string_view program, const std::vector<std::string>& words);

// The text inside an AppleScript string literal: every backslash doubled,
// every double quote preceded by a backslash (one pass).
std::string appleScriptEscape(std::string_view text);

// do shell script "<escaped command>" with administrator privileges
std::string adminScript(std::string_view program, const std::vector<std::string>& words);

// Runs "osascript" "-e" adminScript(...) with standard output and standard
// error captured together, for at most kPromptTimeout. Returns the output
// with surrounding white space removed, or the run's error ("exit status 1"
// for a cancelled prompt or a failed command; the runner's not-found text
// when osascript is missing; its time-out text).
Result<std::string> Run(sys::CommandRunner& runner, std::string_view program, const std::vector<std::string>& words);

}  // namespace qovi::elevate

// The `qovi` program's command tree: "version", "register", "status",
// "pause", "resume", "disconnect", "service" and the hidden "_agent" that the
// service manager starts, wired to the command bodies of cli.h.
//
// One tree per process run; built and executed on one thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/cli/cli.h"
#include "internal/cmdline/command.h"

namespace qovi::cli {

// Runs the agent in the foreground until an interrupt or terminate signal;
// its error makes the program fail.
using AgentMain = std::function<Status()>;

// "Qovi Agent 2.6.1 (darwin/amd64)\n".
std::string VersionLine();

std::unique_ptr<cmdline::Command> NewRootCommand(const Env& env, AgentMain agent);

// Builds the tree, runs the command that args (the words after the program
// name) give and returns the exit status: 1 after a failure (the "Error: "
// line has been printed), else 0.
int Main(const Env& env, const std::vector<std::string>& args, AgentMain agent);

}  // namespace qovi::cli

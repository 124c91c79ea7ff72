// The qovi program: the administrator's command line and, under the hidden
// command "_agent", the agent daemon that the service manager starts.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/run_agent.h"
#include "internal/cli/command_tree.h"

int main(int argc, char** argv) {
  try {
    std::optional<std::string> program;
    if (argc > 0 && argv[0] != nullptr) program = argv[0];
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    qovi::cli::Env env = qovi::cli::ProcessEnv(std::move(program));
    return qovi::cli::Main(env, args, [] { return qovi::agent::RunAgentCommand(); });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qovi: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "qovi: unexpected failure\n");
  }
  return 1;
}

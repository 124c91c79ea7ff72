// The qovi-gui program: the desktop window, a few of the administrator's
// commands, and under the hidden word "_agent" the whole agent, so that a
// copy of this program can serve as the daemon.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/run_agent.h"
#include "internal/base/result.h"
#include "internal/base/strings.h"
#include "internal/cli/cli.h"
#include "internal/gui/app.h"
#include "internal/gui/window.h"

namespace {

// The command words, by the exact first word; there is no help text.
qovi::Status runCommand(const std::optional<std::string>& program, const std::vector<std::string>& words) {
  const std::string& word = words[0];
  qovi::cli::Env env = qovi::cli::ProcessEnv(program);
  if (word == "pause") return qovi::cli::RunPause(env, true);
  if (word == "resume") return qovi::cli::RunPause(env, false);
  if (word == "service") return qovi::cli::RunService(env, words.size() > 1 ? words[1] : "status");
  if (word == "disconnect") return qovi::cli::RunDisconnect(env);
  if (word == "_agent") return qovi::agent::RunAgentCommand();
  return qovi::Error("unknown command " + qovi::base::Quote(word));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::optional<std::string> program;
    if (argc > 0 && argv[0] != nullptr) program = argv[0];
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
    if (words.empty()) {
      qovi::gui::App app(qovi::gui::ProcessDeps());
      qovi::gui::Run(app);
    }
    qovi::Status st = runCommand(program, words);
    if (!st.ok()) {
      std::fprintf(stderr, "qovi-gui: %s\n", st.error().message().c_str());
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qovi-gui: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "qovi-gui: unexpected failure\n");
  }
  return 1;
}

#include "internal/cli/command_tree.h"

#include <ostream>
#include <utility>

#include <fmt/format.h>

#include "internal/config/build.h"

namespace qovi::cli {

std::string VersionLine() {
  // The product's words for the platform it is built for.
  return fmt::format("Qovi Agent {} ({}/{})\n", config::Version(), "darwin", "amd64");
}

std::unique_ptr<Command> NewRootCommand(const Env& env, AgentMain agent) {
  const std::string service_name = config::ServiceDisplayName();
  auto root = std::make_unique<Command>(CommandDef{
      .use = "qovi",
      .short_help = "Qovi Agent — operations and security telemetry",
      .long_help = "Qovi Agent collects metrics, inventory and logs from this device and sends them to " +
                   service_name + ".",
  });

  root->Add(std::make_unique<Command>(CommandDef{
      .use = "version",
      .short_help = "Print agent version",
      .run = [&env](Command&, const std::vector<std::string>&) -> Status {
        env.out << VersionLine();
        env.out.flush();
        return OkStatus();
      },
  }));

  Command* reg = root->Add(std::make_unique<Command>(CommandDef{
      .use = "register",
      .short_help = "Register this device with " + service_name,
      .run = [&env](Command& cmd, const std::vector<std::string>&) -> Status {
        return RunRegister(env, cmd.GetString("org"), cmd.GetString("pin"), cmd.GetBool("quiet"));
      },
  }));
  reg->AddStringFlag("org", "Organization ID");
  reg->AddStringFlag("pin", "PIN code");
  reg->AddBoolFlag("quiet", "Non-interactive mode (no progress output)");

  root->Add(std::make_unique<Command>(CommandDef{
      .use = "disconnect",
      .short_help = "Disconnect this device from " + service_name + " (administrators)",
      .run = [&env](Command&, const std::vector<std::string>&) { return RunDisconnect(env); },
  }));
  root->Add(std::make_unique<Command>(CommandDef{
      .use = "status",
      .short_help = "Show agent status",
      .run = [&env](Command&, const std::vector<std::string>&) { return RunStatus(env); },
  }));
  root->Add(std::make_unique<Command>(CommandDef{
      .use = "pause",
      .short_help = "Pause collection (administrators)",
      .run = [&env](Command&, const std::vector<std::string>&) { return RunPause(env, true); },
  }));
  root->Add(std::make_unique<Command>(CommandDef{
      .use = "resume",
      .short_help = "Resume collection (administrators)",
      .run = [&env](Command&, const std::vector<std::string>&) { return RunPause(env, false); },
  }));
  root->Add(std::make_unique<Command>(CommandDef{
      .use = "service [install|uninstall|status]",
      .short_help = "Install, remove or inspect the Qovi system service (administrators)",
      .args = MaximumNArgs(1),
      .valid_args = {"install", "uninstall", "status"},
      .run = [&env](Command&, const std::vector<std::string>& args) {
        return RunService(env, args.empty() ? std::string("status") : args[0]);
      },
  }));
  root->Add(std::make_unique<Command>(CommandDef{
      .use = "_agent",
      .hidden = true,
      .run = [agent = std::move(agent)](Command&, const std::vector<std::string>&) -> Status {
        if (!agent) return Error("the agent is not part of this program");
        return agent();
      },
  }));
  return root;
}

int Main(const Env& env, const std::vector<std::string>& args, AgentMain agent) {
  std::unique_ptr<Command> root = NewRootCommand(env, std::move(agent));
  Status st = Execute(*root, args, env.out, env.err);
  return st.ok() ? 0 : 1;
}

}  // namespace qovi::cli

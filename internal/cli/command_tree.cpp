/*
 * Builds the qovi command tree on the cmdline library and runs it once per process. NewRootCommand
 * describes each command as a CommandDef whose run callback passes the parsed flags and words to
 * the command bodies. Those callbacks capture env by reference, so the tree must not outlive the
 * Env it was built with. Main builds the tree, hands the words to cmdline::Execute, then checks
 * that the output really reached its destination before choosing the exit code.
 */
#include "internal/cli/command_tree.h"

#include <ostream>
#include <utility>

#include <fmt/format.h>

#include "internal/config/build.h"

namespace qovi::cli {

// Only the version comes from the build. The platform pair is fixed text, so every build prints
// the same "(darwin/amd64)" suffix followed by a newline.
std::string VersionLine() {
  // The product's words for the platform it is built for.
  return fmt::format("Qovi Agent {} ({}/{})\n", config::Version(), "darwin", "amd64");
}

std::unique_ptr<cmdline::Command> NewRootCommand(const Env& env, AgentMain agent) {
  using cmdline::CommandDef;
  using cmdline::Invocation;
  // The display name is fetched once and built into the root description and into the register and
  // disconnect summaries.
  const std::string service_name = config::ServiceDisplayName();
  auto root = std::make_unique<cmdline::Command>(CommandDef{
      .name = "qovi",
      .summary = "Qovi Agent — operations and security telemetry",
      .description = "Qovi Agent collects metrics, inventory and logs from this device and sends them to " +
                     service_name + ".",
  });

  root->Add(CommandDef{
      .name = "version",
      .summary = "Print agent version",
      .run = [&env](const Invocation&) -> Status {
        env.out << VersionLine();
        env.out.flush();
        return OkStatus();
      },
  });
  // The three flags come back by name through Text and Bool. The tests show that the last
  // occurrence of a repeated flag wins, and that an empty "--pin=" reaches the body as empty text.
  root->Add(CommandDef{
      .name = "register",
      .summary = "Register this device with " + service_name,
      .flags = {{.name = "org", .help = "Organization ID"},
                {.name = "pin", .help = "PIN code"},
                {.name = "quiet", .help = "Non-interactive mode (no progress output)", .boolean = true}},
      .run = [&env](const Invocation& inv) -> Status {
        return RunRegister(env, inv.Text("org"), inv.Text("pin"), inv.Bool("quiet"));
      },
  });
  root->Add(CommandDef{
      .name = "disconnect",
      .summary = "Disconnect this device from " + service_name + " (administrators)",
      .run = [&env](const Invocation&) { return RunDisconnect(env); },
  });
  root->Add(CommandDef{
      .name = "status",
      .summary = "Show agent status",
      .run = [&env](const Invocation&) { return RunStatus(env); },
  });
  root->Add(CommandDef{
      .name = "pause",
      .summary = "Pause collection (administrators)",
      .run = [&env](const Invocation&) { return RunPause(env, true); },
  });
  root->Add(CommandDef{
      .name = "resume",
      .summary = "Resume collection (administrators)",
      .run = [&env](const Invocation&) { return RunPause(env, false); },
  });
  root->Add(CommandDef{
      .name = "service",
      .arguments = "[install|uninstall|status]",
      .summary = "Install, remove or inspect the Qovi system service (administrators)",
      .max_args = 1,
      .choices = {{"install", "Install or reinstall the service and start it"},
                  {"uninstall", "Stop and remove the service"},
                  {"status", "Show whether the service is installed and running"}},
      .run = [&env](const Invocation& inv) {
        // max_args of 1 lets at most one word reach here; a second word fails in the parser. With
        // no word the status action runs, so "qovi service" behaves like "qovi service status".
        return RunService(env, inv.args().empty() ? std::string("status") : inv.args()[0]);
      },
  });
  root->Add(CommandDef{
      .name = "_agent",
      .summary = "Run the agent in the foreground",
      .hidden = true,
      .run = [agent = std::move(agent)](const Invocation&) -> Status {
        if (!agent) return Error("the agent is not part of this program");
        return agent();
      },
  });
  return root;
}

int Main(const Env& env, const std::vector<std::string>& args, AgentMain agent) {
  std::unique_ptr<cmdline::Command> root = NewRootCommand(env, std::move(agent));
  Status st = cmdline::Execute(*root, args, env.out, env.err);
  // Output that did not reach its file is a failure too, whatever the
  // command said.
  env.out.flush();
  // A finish_output hook, when set, decides alone; without one, only the stream's state counts. A
  // lost write makes the run exit 1 even when the command itself succeeded, and its own "Error: "
  // line is printed here.
  Status written = env.finish_output ? env.finish_output()
                   : env.out.good()  ? OkStatus()
                                     : Status(Error("writing output failed"));
  if (!written.ok()) {
    env.err << "Error: " << written.error().message() << "\n";
    env.err.flush();
    return 1;
  }
  // A command's own failure has already been reported by then, as the header states, so only the
  // code is left to choose.
  return st.ok() ? 0 : 1;
}

}  // namespace qovi::cli

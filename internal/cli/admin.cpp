/*
 * Admin commands of the CLI: pausing, disconnecting, and installing, removing or showing the
 * system service, plus taking over a legacy per-user registration. ensureService asks the daemon
 * for its status, installs the service when the daemon is missing and the process is privileged,
 * and then asks again. RunService's install waits until a status call succeeds. MigrateLegacy
 * reads and decodes the legacy record, hands a registered one to the system daemon through
 * CallSystemDaemon when the daemon has no registration, and then renames the file.
 */
#include <cstdio>
#include <ostream>
#include <utility>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/cli/cli.h"
#include "internal/ipc/line_io.h"
#include "internal/sys/fs.h"

namespace qovi::cli {
namespace {

// A legacy record is a small JSON object; anything far larger is not one.
// It lies in the user's home, where anything may stand in its place: it is
// read as the daemon reads it (no final link, no waiting on a FIFO, regular
// files only, capped).
constexpr size_t kLegacyRecordCap = 1 << 20;

// The program name when the process was started without any argument.
constexpr std::string_view kDefaultProgram = "qovi";

const char* BoolText(bool b) { return b ? "true" : "false"; }

// One request to the system daemon alone, on one connection. The legacy
// record of an ordinary user lives where that user's own agent keeps its
// live record, so only the system daemon may take it over: an agent that
// answers on the per-user socket is that very agent, and handing it its own
// record would end with the record moved aside. No admin token is sent: the
// migration's methods need none.
ipc::CallResult CallSystemDaemon(const Env& env, std::string_view method,
                                 std::optional<std::string> params = std::nullopt) {
  auto conn = env.client().Dial();
  if (!conn.ok()) return {ipc::Response{}, std::move(conn).error()};
  if (!conn->system_socket()) {
    return {ipc::Response{}, Error("the answering agent is not the system service")};
  }
  ipc::Request req;
  req.method = std::string(method);
  if (params) req.params = std::move(*params);
  std::string line = ipc::ToJson(req);
  line += '\n';
  if (auto st = ipc::WriteAll(conn->fd(), line); !st.ok()) {
    return {ipc::Response{}, Wrap("sending request", st.error())};
  }
  ipc::LineReader reader(conn->fd());
  // Lines without done set are skipped, so only the first done response ends the call.
  for (;;) {
    auto next = reader.Next();
    if (!next.ok()) return {ipc::Response{}, std::move(next).error()};
    if (!next->has_value()) return {ipc::Response{}, Error("connection closed without a response")};
    ipc::Response resp;
    if (auto st = ipc::DecodeJson(**next, &resp); !st.ok()) {
      return {ipc::Response{}, Wrap("invalid response", st.error())};
    }
    if (!resp.done) continue;
    // A failed response with an empty error text falls through to OkStatus, and the caller must
    // then check resp.ok.
    if (!resp.ok && !resp.error.empty()) {
      Error err(resp.error);
      return {std::move(resp), std::move(err)};
    }
    return {std::move(resp), OkStatus()};
  }
}

}  // namespace

// ensureService runs first, so a privileged pause may install the service before sending the
// request.
Status RunPause(const Env& env, bool paused) {
  auto status = ensureService(env);
  if (!status.ok()) return std::move(status).error();
  auto res = env.client().Call("pause", ipc::PauseRequest{.paused = paused});
  if (!res.status.ok()) return std::move(res.status).error();
  env.out << (paused ? "Collection paused.\n" : "Collection resumed.\n");
  env.out.flush();
  return OkStatus();
}

Status RunDisconnect(const Env& env) {
  // The quiet migration comes before the status query, so a legacy registration just imported is
  // the one that gets disconnected.
  MigrateLegacy(env, true);
  auto status = ensureService(env);
  if (!status.ok()) return std::move(status).error();
  if (status->registered) {
    auto res = env.client().Call("disconnect");
    if (!res.status.ok()) return std::move(res.status).error();
    env.out << fmt::format("{}Disconnected from {}\"{}\"{}.\n", kBold, kGrey, status->org_name, kReset);
    env.out << fmt::format("{}Run {}qovi register{} to reconnect.{}\n", kGrey, kYellow, kGrey, kReset);
  } else {
    env.out << fmt::format("{}Not registered. Nothing to disconnect.{}\n", kGrey, kReset);
  }
  env.out.flush();
  return OkStatus();
}

Status RunService(const Env& env, std::string_view action) {
  // An empty action means status. Each label is left-aligned in 11 columns.
  if (action == "status" || action.empty()) {
    service::ServiceState state = env.service.query();
    env.out << fmt::format("{:<11}{}\n{:<11}{}\n{:<11}{}\n", "Installed", BoolText(state.installed), "Running",
                           BoolText(state.running), "Binary", state.binary);
    env.out.flush();
    return OkStatus();
  }
  if (action == "install") {
    env.out << "Installing the Qovi service...\n";
    env.out.flush();
    QOVI_RETURN_IF_ERROR(env.service.install());
    // The install counts as done only once the new service answers a status call.
    QOVI_RETURN_IF_ERROR(waitForService(env, kServiceStartTimeout));
    env.out << fmt::format("{}✓{} Qovi service installed and running ({})\n", kGreen, kReset, kInstalledBinary);
    env.out.flush();
    return OkStatus();
  }
  if (action == "uninstall") {
    QOVI_RETURN_IF_ERROR(env.service.uninstall());
    env.out << "Qovi service removed. Registration data stays in " << kDataDir << ".\n";
    env.out.flush();
    return OkStatus();
  }
  return Error(fmt::format("unknown action {} (use install, uninstall or status)", base::Quote(action)));
}

// Polls status every kServicePollInterval, measured on the monotonic clock, until a call succeeds
// or the deadline passes.
Status waitForService(const Env& env, sys::Duration timeout) {
  const sys::MonoTime deadline = env.clock.Monotonic() + timeout;
  // Nothing cancels this wait but its deadline.
  std::stop_source never;
  while (env.clock.Monotonic() < deadline) {
    if (env.client().Call("status").status.ok()) return OkStatus();
    env.clock.SleepFor(kServicePollInterval, never.get_token());
  }
  return Error("the service was installed but did not start; check the service logs");
}

std::string ServiceMissingHint(const Env& env) {
  // An installed service that is not running gets the Login Items advice; a missing one gets the
  // advice to install it.
  if (env.service.query().installed) {
    return "The Qovi service is installed but not running. In System Settings > General > Login Items & "
           "Extensions, turn on Qovi Agent under Allow in the Background, then run: " +
           InstallCommand(env);
  }
  return "The Qovi service is not running. Open Qovi Agent and click Install service, or run: " +
         InstallCommand(env);
}

std::string InstallCommand(const Env& env) {
  std::string name = env.program.value_or(std::string(kDefaultProgram));
  // Quoting happens only when the name contains a space, a single quote or a double quote. Each
  // single quote becomes '\'' inside single quotes, so it's becomes 'it'\''s'.
  if (name.find_first_of(" '\"") != std::string::npos) {
    std::string quoted = "'";
    for (char c : name) {
      if (c == '\'') {
        quoted += "'\\''";
      } else {
        quoted += c;
      }
    }
    quoted += '\'';
    name = std::move(quoted);
  }
  return "sudo " + name + " service install";
}

// Strips one leading "v" and needs every dot-separated piece to parse as a non-negative integer,
// so "v1.2.10" gives {1, 2, 10}; an empty string, or a lone "v", gives nullopt.
std::optional<std::vector<int64_t>> parseVersion(std::string_view v) {
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::vector<int64_t> parts;
  for (std::string_view piece : base::Split(v, ".")) {
    std::optional<int64_t> n = base::ParseInt(piece);
    if (!n || *n < 0) return std::nullopt;
    parts.push_back(*n);
  }
  return parts;
}

int compareVersions(std::string_view a, std::string_view b) {
  auto pa = parseVersion(a);
  auto pb = parseVersion(b);
  if (!pa || !pb) return 0;
  // Missing components count as zero, so "1.2" equals "1.2.0". A version that does not parse makes
  // the result 0, the same as equal.
  const size_t n = std::max(pa->size(), pb->size());
  for (size_t i = 0; i < n; ++i) {
    const int64_t x = i < pa->size() ? (*pa)[i] : 0;
    const int64_t y = i < pb->size() ? (*pb)[i] : 0;
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

bool ServiceOutdated(std::string_view service_version) {
  // True only when this binary's version is strictly newer; a version of the service that does not
  // parse never counts as outdated.
  return compareVersions(config::Version(), service_version) == 1;
}

Result<ipc::StatusResponse> ensureService(const Env& env) {
  ipc::Client client = env.client();
  auto res = client.Call("status");
  // Only the not-running error leads to an install; any other failure, including one from the
  // second status call, is returned as it is.
  if (!res.status.ok() && res.status.error().Is(ipc::kErrServiceNotRunning)) {
    if (!env.layout.IsPrivileged()) return Error(ServiceMissingHint(env));
    QOVI_RETURN_IF_ERROR(RunService(env, "install"));
    res = client.Call("status");
  }
  if (!res.status.ok()) return std::move(res.status).error();
  ipc::StatusResponse status;
  QOVI_RETURN_IF_ERROR(res.response.Decode(&status));
  return status;
}

void MigrateLegacy(const Env& env, bool quiet) {
  const std::string path = env.layout.LegacyPath();
  auto data = sys::ReadFileSafely(path, kLegacyRecordCap);
  // A missing, unreadable or oversized file, or one that is not a regular file, ends the migration
  // quietly.
  if (!data.ok()) return;
  auto legacy = config::DecodeConfig(*data);
  if (!legacy.ok()) return;
  // The removal runs once the record decodes, before any check of registration, so it also happens
  // for unregistered records; its result is ignored.
  if (env.remove_legacy) (void)env.remove_legacy();
  if (!legacy->registered) return;

  auto status_res = CallSystemDaemon(env, "status");
  if (!status_res.status.ok()) return;
  ipc::StatusResponse status;
  // A status that does not decode counts as unregistered, so the import is still tried.
  if (!status_res.response.Decode(&status).ok()) status = ipc::StatusResponse{};

  // A daemon that is already registered skips the import and goes straight to the rename; a failed
  // import returns before the rename.
  if (!status.registered) {
    ipc::LegacyConfig lc{
        .org_id = legacy->org_id,
        .org_name = legacy->org_name,
        .device_id = legacy->device_id,
        .access_token = legacy->access_token,
        .registered_at = legacy->registered_at,
    };
    auto imported = CallSystemDaemon(env, "import_legacy", ipc::ToJson(lc));
    if (!imported.status.ok()) {
      if (!quiet) {
        env.err << "qovi: could not carry over the previous registration: " << imported.status.error().message()
                << "\n";
        env.err.flush();
      }
      return;
    }
    if (!quiet) {
      env.out << fmt::format("{}Carried over the registration to \"{}\" from the previous version.{}\n", kGrey,
                             legacy->org_name, kReset);
      env.out.flush();
    }
  }
  (void)std::rename(path.c_str(), (path + ".migrated").c_str());
}

}  // namespace qovi::cli

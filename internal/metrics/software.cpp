/*
 * Lists installed applications by running the system profiler with JSON output under a 30-second
 * limit and a stop token, parsing its applications list and dropping nameless entries.
 * ParseApplications turns any parse or shape error into no result, and softwareDarwin then returns
 * an empty list. So a failed run, bad JSON or one wrongly typed value gives nothing rather than a
 * partial list. AllSoftware is softwareDarwin with no limit.
 */
#include "internal/metrics/software.h"

#include <utility>

#include "internal/base/json_read.h"

namespace qovi::metrics {
namespace {

// The system profiler's time limit.
constexpr std::chrono::milliseconds kProfilerLimit{30000};

// The "SPApplicationsDataType" list, read strictly but for case: keys
// matched without regard to case, a value of the wrong kind anywhere fails
// the whole listing.
std::optional<std::vector<SoftwareInfo>> ParseApplications(const std::string& text) {
  Result<base::OrderedJson> root = base::ParseJson(text);
  if (!root.ok()) return std::nullopt;
  using Json = base::OrderedJson;
  std::vector<SoftwareInfo> apps;
  Status st = base::ReadJsonObject(*root, {}, "metrics.profilerOutput", {"SPApplicationsDataType"},
                                   [&](std::string_view, const Json& list) {
    return base::ReadJsonList(list, {}, "[]metrics.application", &apps, [](const Json& entry, SoftwareInfo* app) {
      std::string modified;
      Status read = base::ReadJsonObject(entry, {}, "metrics.application",
                                         {"_name", "version", "obtained_from", "lastModified"},
                                         [&](std::string_view name, const Json& value) {
        // Any key other than the first three can only be lastModified, so it lands in the local
        // modified string.
        std::string* field = name == "_name"          ? &app->name
                             : name == "version"       ? &app->version
                             : name == "obtained_from" ? &app->vendor
                                                       : &modified;
        return base::ReadJsonString(value, {}, field);
      });
      // Keeps the first ten characters, the date part: "2023-05-01T10:00:00Z" gives "2023-05-01",
      // while "2023-05" gives no date.
      app->install_date = modified.size() >= 10 ? modified.substr(0, 10) : std::string();
      return read;
    });
  });
  if (!st.ok()) return std::nullopt;
  return apps;
}

}  // namespace

std::vector<SoftwareInfo> softwareDarwin(const ReaderEnv& env, size_t limit, std::stop_token stop) {
  std::optional<std::string> out = env.runner->Output({"system_profiler", "SPApplicationsDataType", "-json"},
                                                      {.timeout = kProfilerLimit, .stop = stop});
  if (!out.has_value()) return {};
  std::optional<std::vector<SoftwareInfo>> apps = ParseApplications(*out);
  if (!apps.has_value()) return {};
  std::vector<SoftwareInfo> kept;
  for (SoftwareInfo& app : *apps) {
    if (app.name.empty()) continue;
    kept.push_back(std::move(app));
    // The limit counts kept entries only, so with limit 2 and a nameless first entry, the third
    // listed entry is still included.
    if (limit > 0 && kept.size() >= limit) break;
  }
  return kept;
}

std::vector<SoftwareInfo> AllSoftware(const ReaderEnv& env, std::stop_token stop) {
  return softwareDarwin(env, 0, std::move(stop));
}

}  // namespace qovi::metrics

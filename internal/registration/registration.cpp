/*
 * Turns a login into a config record while updating a four-step list: RunRegistration logs in and
 * pauses. It then either reuses a stored device ID the server confirms, or probes the machine,
 * looks up a category and manufacturer and creates an asset. Finally it pauses again and fills the
 * record. Every status change goes through one local lambda that edits the single list and hands
 * it to notify. ReportedStep and StatusWord read such a list back for progress reports.
 */
#include "internal/registration/registration.h"

#include <chrono>

#include "internal/base/strings.h"

namespace qovi::registration {
namespace {

using namespace std::chrono_literals;

// Short pauses between steps, so that a person watching the progress sees
// each one happen.
constexpr sys::Duration kPinPause = 200ms;
constexpr sys::Duration kCollectorsPause = 300ms;

// Compared with manufacturer texts both ignoring case and as a lower-case substring.
constexpr std::string_view kMaker = "Apple";

// Indexes into the list from InitialSteps and must follow its order.
enum Step : size_t { kReached = 0, kPin = 1, kIdentity = 2, kCollectors = 3 };

api::AssetRequest NewAsset(std::string name, std::string serial, std::string organisation, std::string category,
                           std::string sub_category, std::string manufacturer) {
  api::AssetRequest asset;
  asset.name = std::move(name);
  // Fixed text and stage sent with every new asset.
  asset.description = "Qovi Agent managed device";
  asset.serial = std::move(serial);
  asset.life_cycle_stage = "Procurement";
  asset.organisation = std::move(organisation);
  asset.category = std::move(category);
  asset.sub_category = std::move(sub_category);
  asset.manufacturer = std::move(manufacturer);
  return asset;
}

}  // namespace

std::vector<StepInfo> InitialSteps() {
  return {
      {"Reached " + api::ServiceDisplayName(), "", StepStatus::kPending},
      {"PIN verified", "", StepStatus::kPending},
      {"Device identity issued", "", StepStatus::kPending},
      {"Collectors started", "syslog, auth, perf, inventory", StepStatus::kPending},
  };
}

std::pair<std::string, std::string> findCategories(const api::Client& client, std::string_view token,
                                                   std::string_view device_type, std::stop_token stop) {
  // The detected type first, then every type in a fixed order (the detected
  // one is asked again where it recurs).
  for (std::string_view word : {device_type, std::string_view("laptop"), std::string_view("desktop"),
                                std::string_view("server")}) {
    Result<std::optional<api::AssetCategory>> found = client.FindCategory(token, word, stop);
    // A failed search and one that finds nothing are treated alike: the next word is tried.
    if (!found.ok() || !found->has_value()) continue;
    const api::AssetCategory& category = **found;
    // The sub-category is the first parent: ["parent-1","parent-2"] gives parent-1, and an empty
    // list gives "".
    return {category.id, category.parent.empty() ? std::string() : category.parent.front()};
  }
  return {};
}

std::string findManufacturer(const api::Client& client, std::string_view token, std::stop_token stop) {
  Result<std::vector<api::Manufacturer>> list = client.ListManufacturers(token, stop);
  if (!list.ok()) return "";
  const std::string maker = base::ToLower(kMaker);
  for (const api::Manufacturer& m : *list) {
    // The first entry in list order that matches wins, so "Pineapple Farms" ahead of "Apple" is
    // chosen by the substring test.
    if (base::EqualFold(m.text, kMaker) || base::Contains(base::ToLower(m.text), maker)) return m.id;
  }
  return "";
}

Result<config::Config> RunRegistration(const std::string& org_id, const std::string& pin, const Notify& notify,
                                       std::stop_token stop, const Environment& env) {
  std::vector<StepInfo> steps = InitialSteps();
  // Changes one status and hands the whole list, always the same object, to notify, which is
  // skipped when empty.
  auto set = [&](size_t step, StepStatus status) {
    steps[step].status = status;
    if (notify) notify(steps);
  };
  api::Client client(env.base_url, env.http);

  set(kReached, StepStatus::kInProgress);
  Result<api::LoginResponse> login = client.Login(org_id, pin, stop);
  if (!login.ok()) return Wrap("authentication failed", login.error());
  const std::string& token = login->access_token;
  const api::Organisation& org = login->organisation;
  set(kReached, StepStatus::kComplete);

  set(kPin, StepStatus::kInProgress);
  // The stop token cuts this pause short; the run goes on and still marks the step complete.
  env.clock->SleepFor(kPinPause, stop);
  set(kPin, StepStatus::kComplete);

  set(kIdentity, StepStatus::kInProgress);
  // An unreadable record is one without a device ID; a failed check (a
  // refused token included) is a device the server does not know.
  std::string stored_id;
  // A missing or unreadable record leaves stored_id empty, which skips the server check.
  if (Result<config::Config> stored = config::Load(env.layout); stored.ok()) stored_id = stored->device_id;
  std::string device_id;
  if (!stored_id.empty()) {
    Result<bool> known = client.CheckDevice(token, stored_id, stop);
    if (known.ok() && *known) device_id = stored_id;
  }
  if (!device_id.empty()) {
    // The step is renamed and given the ID only in this branch.
    steps[kIdentity].name = "Device already registered";
    steps[kIdentity].detail = device_id;
    set(kIdentity, StepStatus::kComplete);
  } else {
    // Asked to stop: no asset is created, and the probes (system_profiler
    // may take half a minute) are not run for nothing.
    if (stop.stop_requested()) return Error("registering device: context canceled");
    std::string device_type = api::DetectType(*env.runner);
    // Each lookup yields empty strings on failure, and creation goes ahead with whatever was
    // found.
    auto [category, sub_category] = findCategories(client, token, device_type, stop);
    std::string manufacturer = findManufacturer(client, token, stop);
    std::string serial = api::GetSerial(*env.runner);
    std::string name = config::DeviceName(env.layout.host());
    Result<std::string> created =
        client.CreateAsset(token,
                           NewAsset(std::move(name), std::move(serial), org.id, std::move(category),
                                    std::move(sub_category), std::move(manufacturer)),
                           stop);
    if (!created.ok()) return Wrap("registering device", created.error());
    device_id = std::move(created).value();
    // The ID is shown only from the completing notification on.
    steps[kIdentity].detail = device_id;
    set(kIdentity, StepStatus::kComplete);
  }

  set(kCollectors, StepStatus::kInProgress);
  env.clock->SleepFor(kCollectorsPause, stop);
  set(kCollectors, StepStatus::kComplete);

  config::Config cfg;
  cfg.registered = true;
  // Organisation fields come from the server's login answer, not from the typed organisation ID.
  cfg.org_id = org.id;
  cfg.org_name = org.name;
  cfg.device_id = std::move(device_id);
  cfg.device_name = config::DeviceName(env.layout.host());
  cfg.access_token = token;
  cfg.registered_at = env.clock->Now().Local();
  cfg.paused = false;
  cfg.events_today = 0;
  cfg.last_sync = env.clock->Now().Local();
  cfg.collectors_running = true;
  cfg.server = env.base_url;
  return cfg;
}

size_t ReportedStep(const std::vector<StepInfo>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].status != StepStatus::kComplete) return i;
  }
  // With every step complete the last is reported: four complete steps give 3, and an empty list
  // gives 0 rather than wrapping.
  return steps.empty() ? 0 : steps.size() - 1;
}

std::string_view StatusWord(StepStatus status) {
  switch (status) {
    case StepStatus::kInProgress:
      return "in_progress";
    case StepStatus::kComplete:
      return "complete";
    // Also catches values outside the enum, which read pending.
    default:
      return "pending";
  }
}

}  // namespace qovi::registration

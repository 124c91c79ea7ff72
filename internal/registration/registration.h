// Enrolment: turns an organisation ID and a PIN into a new, registered agent
// record. It logs in to the service, reuses the device ID of an earlier
// registration when the server still knows it and otherwise creates the
// computer as a new asset, reporting four steps through a notification
// function as it goes. It neither saves the record nor starts collection:
// the agent's Register does both.
//
// RunRegistration runs wholly on the caller's thread, notifications
// included, and takes no lock; the caller serialises enrolments and has made
// sure the agent is not registered.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/api.h"
#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/sys/clock.h"
#include "internal/sys/command.h"
#include "internal/sys/http/http.h"

namespace qovi::registration {

enum class StepStatus : int { kPending = 0, kInProgress = 1, kComplete = 2 };

struct StepInfo {
  std::string name;
  std::string detail;  // may be empty
  StepStatus status = StepStatus::kPending;

  friend bool operator==(const StepInfo&, const StepInfo&) = default;
};

// Called with the whole list of four steps after each change. The list is the
// same object every time and goes on changing after the call returns: a
// receiver that keeps anything copies it.
using Notify = std::function<void(const std::vector<StepInfo>& steps)>;

// What one enrolment reaches the world through. The defaults are the real
// service, programs, machine and clock.
struct Environment {
  // The service's base URL; it also becomes the new record's "server".
  std::string base_url = api::BaseURL();
  // Null: the run's client gets a new libcurl client.
  std::shared_ptr<sys::HttpClient> http;
  // Runs the local probes (ioreg, system_profiler).
  sys::CommandRunner* runner = &sys::RealRunner();
  // Where the stored record is read from; its host gives the device name.
  config::Layout layout = config::Layout();
  // The two pauses between steps and the record's instants.
  sys::Clock* clock = &sys::SystemClock();
};

// The step list at the start of every enrolment, all pending.
std::vector<StepInfo> InitialSteps();

// Logs in, finds or creates the device and returns the record to save.
// notify may be empty. A stop request cuts the pauses short and ends the
// run's requests; an asset already created is still returned.
// Errors: "authentication failed: %w" (the login's error), "registering
// device: %w" (the asset creation's error).
Result<config::Config> RunRegistration(const std::string& org_id, const std::string& pin, const Notify& notify,
                                       std::stop_token stop = {}, const Environment& env = {});

// The category and sub-category IDs for a device type: the first of the
// searches for the type, "laptop", "desktop" and "server" that finds a
// category decides; ("", "") when none does. Failed searches are passed over.
std::pair<std::string, std::string> findCategories(const api::Client& client, std::string_view token,
                                                   std::string_view device_type, std::stop_token stop = {});

// The ID of the first manufacturer whose text is the maker's name ignoring
// case, or holds it in lower case; "" when none does or the list fails.
std::string findManufacturer(const api::Client& client, std::string_view token, std::stop_token stop = {});

// For progress reports of a step list: the step to show (the first one not
// complete, else the last) and a status's word ("pending", "in_progress",
// "complete"; any other value reads "pending").
size_t ReportedStep(const std::vector<StepInfo>& steps);
std::string_view StatusWord(StepStatus status);

}  // namespace qovi::registration

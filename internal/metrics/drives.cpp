#include "internal/metrics/drives.h"

#include <re2/re2.h>

#include "internal/base/pattern.h"
#include "internal/base/strings.h"

namespace qovi::metrics {
namespace {

// Built-in patterns (base/pattern.h): under UTF-8 "." matches no byte of
// invalid UTF-8, so such a byte in a model name would empty the model and in
// a status line drop the drive.
//
// Each matches within one line: white space is blanks and tabs only, so an
// empty "SMART Status:" line is an empty status (read as "unknown"), not
// the text of the line after it.
const RE2& SmartPattern() {
  static const RE2* const p = base::CompileBuiltinPattern(R"((?m)^[ \t]*SMART Status:[ \t]*(.*?)[ \t\r]*$)");
  return *p;
}

const RE2& ModelPattern() {
  static const RE2* const p =
      base::CompileBuiltinPattern(R"((?m)^[ \t]*Device / Media Name:[ \t]*(.*?)[ \t\r]*$)");
  return *p;
}

}  // namespace

base::PatternList allPatterns() { return {{"SmartPattern", &SmartPattern()}, {"ModelPattern", &ModelPattern()}}; }

std::string normaliseSmart(std::string_view text) {
  std::string s = base::ToLower(base::TrimSpace(text));
  if (s.empty()) return "unknown";
  if (s == "ok" || s == "passed" || s == "verified") return "ok";
  return s;
}

std::vector<DriveHealth> DrivesHealth(const ReaderEnv& env, std::stop_token stop) {
  std::vector<DriveHealth> drives;
  std::optional<std::string> list = env.runner->Output({"diskutil", "list", "physical"}, {.stop = stop});
  if (!list.has_value()) return drives;
  for (std::string_view line : base::Split(*list, "\n")) {
    if (!line.starts_with("/dev/disk")) continue;
    const std::string device(base::Fields(line).front());
    std::optional<std::string> info = env.runner->Output({"diskutil", "info", device}, {.stop = stop});
    if (!info.has_value()) continue;
    std::string status;
    if (!RE2::PartialMatch(*info, SmartPattern(), &status)) continue;
    std::string model;
    if (!RE2::PartialMatch(*info, ModelPattern(), &model)) model.clear();
    drives.push_back(DriveHealth{device, model, normaliseSmart(status)});
  }
  return drives;
}

}  // namespace qovi::metrics

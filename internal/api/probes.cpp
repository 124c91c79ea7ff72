#include "internal/api/api.h"
#include "internal/base/strings.h"

namespace qovi::api {

std::string TypeFromBatteryOutput(const std::optional<std::string>& ioreg_output) {
  // A desktop's ioreg prints nothing (or a stray line) for the battery class;
  // any real battery node is far longer than this.
  constexpr size_t kMinBatteryOutput = 20;
  if (ioreg_output && ioreg_output->size() > kMinBatteryOutput) return "laptop";
  return "desktop";
}

std::string SerialFromHardwareOutput(std::string_view output) {
  for (std::string_view line : base::Split(output, "\n")) {
    if (!base::Contains(line, "Serial Number")) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    return std::string(base::TrimSpace(line.substr(colon + 1)));
  }
  return "";
}

std::string DetectType(sys::CommandRunner& runner) {
  return TypeFromBatteryOutput(runner.Output({"ioreg", "-r", "-c", "AppleSmartBattery"}));
}

std::string GetSerial(sys::CommandRunner& runner) {
  sys::CommandOptions options;
  options.timeout = kSystemProfilerTimeout;
  std::optional<std::string> out = runner.Output({"system_profiler", "SPHardwareDataType"}, options);
  if (!out) return "";
  return SerialFromHardwareOutput(*out);
}

}  // namespace qovi::api

// Which of SDL's video drivers may open the window. Without a display SDL
// falls back to its off-screen driver, and the window then runs where nobody
// can see it; so only the drivers that show a window to a person are
// offered, and without a display to name there is no window to make.
//
// Pure; thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "internal/base/result.h"

namespace qovi::gui {

struct VideoChoice {
  // The drivers for SDL to try, in order ("x11,wayland"); nullopt leaves the
  // choice to SDL (the platform has one, or the user named the driver).
  std::optional<std::string> drivers;
  // The display as a person knows it, for the error when it cannot be
  // opened ("the display \":0\"").
  std::string display;
};

// From the environment (getenv returns nullptr for an unset name). The
// error says why no window can be made.
Result<VideoChoice> ChooseVideo(const std::function<const char*(const char*)>& getenv);

}  // namespace qovi::gui

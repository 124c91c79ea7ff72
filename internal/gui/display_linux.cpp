#include <string>

#include "internal/base/strings.h"
#include "internal/gui/display.h"

namespace qovi::gui {

Result<VideoChoice> ChooseVideo(const std::function<const char*(const char*)>& getenv) {
  auto value = [&](const char* name) -> std::string {
    const char* v = getenv(name);
    return v == nullptr ? std::string() : std::string(v);
  };
  // A driver named by the user is theirs to choose, off-screen included.
  if (!value("SDL_VIDEODRIVER").empty()) return VideoChoice{std::nullopt, "the display"};
  const std::string x11 = value("DISPLAY"), wayland = value("WAYLAND_DISPLAY");
  // Wayland only where its display is named: its library otherwise prints
  // a complaint of its own about XDG_RUNTIME_DIR.
  VideoChoice c;
  if (!x11.empty()) {
    c.drivers = "x11";
    c.display = "the display " + base::Quote(x11);
  }
  if (!wayland.empty()) {
    c.drivers = c.drivers ? *c.drivers + ",wayland" : std::string("wayland");
    c.display += (c.display.empty() ? "" : " or ") + std::string("the Wayland display ") + base::Quote(wayland);
  }
  if (!c.drivers) return Error("no display to show the window on (DISPLAY is not set)");
  return c;
}

}  // namespace qovi::gui

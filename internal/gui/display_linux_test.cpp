#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/gui/display.h"

namespace qovi::gui {
namespace {

// Never SDL's off-screen driver unless the user names it: without a display
// the window cannot be made.
TEST(ChooseVideoTest, OnlyDriversThatShowTheWindow) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string drivers;  // "-": left to SDL; "!": the error
    std::string text;     // the display, or the error
  };
  const std::vector<Case> cases = {
      {{}, "!", "no display to show the window on (DISPLAY is not set)"},
      {{{"DISPLAY", ""}}, "!", "no display to show the window on (DISPLAY is not set)"},
      {{{"DISPLAY", ":99"}}, "x11", "the display \":99\""},
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, "wayland", "the Wayland display \"wayland-0\""},
      {{{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}}, "x11,wayland",
       "the display \":0\" or the Wayland display \"wayland-0\""},
      {{{"SDL_VIDEODRIVER", "offscreen"}}, "-", "the display"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<VideoChoice> got = ChooseVideo([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    if (c.drivers == "!") {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.text);
      continue;
    }
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value().drivers.value_or("-"), c.drivers);
    EXPECT_EQ(got.value().display, c.text);
  }
}

}  // namespace
}  // namespace qovi::gui

#include "internal/gui/display.h"

namespace qovi::gui {

// The desktop always has its one driver, which SDL chooses.
Result<VideoChoice> ChooseVideo(const std::function<const char*(const char*)>&) {
  return VideoChoice{std::nullopt, "the display"};
}

}  // namespace qovi::gui

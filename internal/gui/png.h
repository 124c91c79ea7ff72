// Writes pictures of the window as PNG files, for people to look at: the
// screenshots tool and the end-to-end test's pictures of a failed check.
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qovi::gui {

// An RGBA picture (8 bits a channel, rows from the top) as a PNG file;
// false when the file cannot be written.
bool WritePNG(const std::string& path, int width, int height, const std::vector<uint8_t>& rgba);

}  // namespace qovi::gui

/*
 * Encodes an RGBA buffer as a PNG in memory and then writes it in one go. Each row gets a leading
 * filter byte, the whole image is zlib-compressed into a single IDAT, and Chunk frames IHDR, IDAT
 * and IEND, each with a big-endian length and a CRC.
 */
#include "internal/gui/png.h"

#include <zlib.h>

#include <fstream>

namespace qovi::gui {

namespace {

// Appends most significant byte first, as PNG wants for lengths, sizes and CRCs; 300 gives 00 00
// 01 2C.
void Be32(std::string* s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s->push_back(static_cast<char>(v >> (i * 8)));
}

void Chunk(std::string* png, const char* type, const std::string& data) {
  Be32(png, static_cast<uint32_t>(data.size()));
  // The CRC covers the four type bytes and the data but not the length, so type and data are
  // joined before hashing.
  std::string body = std::string(type, 4) + data;
  png->append(body);
  Be32(png, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

}  // namespace

// No filtering; one IDAT chunk.
bool WritePNG(const std::string& path, int width, int height, const std::vector<uint8_t>& rgba) {
  const size_t row = static_cast<size_t>(width) * 4;
  // Rejects empty images and buffers shorter than width × 4 × height; bytes past that are ignored.
  if (width <= 0 || height <= 0 || rgba.size() < row * static_cast<size_t>(height)) return false;
  std::string raw;
  raw.reserve((row + 1) * static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) {
    // Filter type 0 (none) before each row, so a 2-pixel row takes 9 bytes.
    raw.push_back('\0');
    raw.append(reinterpret_cast<const char*>(rgba.data()) + static_cast<size_t>(y) * row, row);
  }
  // compressBound gives the worst case; compress2 lowers len to the real size, which the resize
  // then trims to.
  uLongf len = compressBound(static_cast<uLong>(raw.size()));
  std::string z(len, '\0');
  if (compress2(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 6) != Z_OK) {
    return false;
  }
  z.resize(len);
  std::string ihdr;
  Be32(&ihdr, static_cast<uint32_t>(width));
  Be32(&ihdr, static_cast<uint32_t>(height));
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter, no interlace
  std::string png = "\x89PNG\r\n\x1a\n";
  Chunk(&png, "IHDR", ihdr);
  Chunk(&png, "IDAT", z);
  Chunk(&png, "IEND", "");
  std::ofstream f(path, std::ios::binary);
  f.write(png.data(), static_cast<std::streamsize>(png.size()));
  // Reports a failure to open or write; the stream closes when f leaves scope.
  return f.good();
}

}  // namespace qovi::gui

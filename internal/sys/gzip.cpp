/*
 * Compresses and decompresses gzip streams held wholly in memory. GzipCompress checks the level
 * and compresses in one call with the calling thread's cached libdeflate compressor.
 * ZlibGzipCompress and GzipDecompress drive a zlib stream in a loop, feeding input in slices that
 * fit zlib's 32-bit counters, and a scope guard ends the stream on every return. GzipDecompress
 * resets after each member, so concatenated members join into one output, and checks each chunk
 * against the cap before keeping it.
 */
#include "internal/sys/gzip.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

namespace qovi::sys {
namespace {

constexpr int kDefaultLevel = 6;

// zlib counts its buffers in 32-bit units: larger inputs go in slices.
constexpr size_t kMaxSlice = UINT_MAX;

std::string LevelError(int level) { return "gzip: invalid compression level: " + std::to_string(level); }

// A compressor costs a few hundred kilobytes to set up; each thread that
// compresses keeps one for the level it used last.
struct CachedCompressor {
  libdeflate_compressor* compressor = nullptr;
  int level = -1;

  ~CachedCompressor() {
    if (compressor != nullptr) libdeflate_free_compressor(compressor);
  }

  // Reuses the compressor while the level matches and otherwise reallocates it. A failed
  // allocation sets level to -1, so the next call tries again. Levels 6, 6, 1 mean one allocation,
  // one reuse, then a free and a new allocation.
  libdeflate_compressor* For(int wanted) {
    if (compressor != nullptr && level == wanted) return compressor;
    if (compressor != nullptr) libdeflate_free_compressor(compressor);
    compressor = libdeflate_alloc_compressor(wanted);
    level = compressor != nullptr ? wanted : -1;
    return compressor;
  }
};

// Prefers zlib's own text, such as "incorrect header check", and uses the fallback when zlib set
// none.
std::string ZlibMessage(const z_stream& zs, const char* fallback) {
  return std::string("gzip: ") + (zs.msg != nullptr ? zs.msg : fallback);
}

}  // namespace

Result<std::string> GzipCompress(std::string_view data, int level) {
  if (level == -1) level = kDefaultLevel;
  if (level < 0 || level > 12) return Error(LevelError(level));
  // Each thread uses its own compressor without locking, and it is freed when the thread exits.
  thread_local CachedCompressor cache;
  libdeflate_compressor* c = cache.For(level);
  if (c == nullptr) return Error("gzip: cannot allocate a compressor");
  // The bound is above the input's size while the output is a fraction of
  // it: the buffer is not zero-filled, so only the pages written are ever
  // touched, and the result is copied out at its size.
  const size_t bound = libdeflate_gzip_compress_bound(c, data.size());
  auto buf = std::make_unique_for_overwrite<char[]>(bound);
  const size_t n = libdeflate_gzip_compress(c, data.data(), data.size(), buf.get(), bound);
  if (n == 0) return Error("gzip: compressed data does not fit its bound");
  return std::string(buf.get(), n);
}

Result<std::string> GzipDecompress(std::string_view data, size_t cap) {
  if (data.empty()) return Error("gzip: empty input");
  z_stream zs{};
  // 16 + MAX_WBITS accepts only a gzip wrapper, so zlib-wrapped data fails the header check.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Error(ZlibMessage(zs, "cannot initialise the decompressor"));
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};

  std::string out;
  char buf[64 * 1024];
  const auto* next = reinterpret_cast<const unsigned char*>(data.data());
  size_t left = data.size();
  for (;;) {
    if (zs.avail_in == 0 && left > 0) {
      size_t slice = std::min(left, kMaxSlice);
      zs.next_in = const_cast<unsigned char*>(next);
      zs.avail_in = static_cast<uInt>(slice);
      next += slice;
      left -= slice;
    }
    zs.next_out = reinterpret_cast<unsigned char*>(buf);
    zs.avail_out = sizeof buf;
    int ret = inflate(&zs, Z_NO_FLUSH);
    size_t produced = sizeof buf - zs.avail_out;
    // out never passes cap, because each chunk is checked before it is appended, so cap -
    // out.size() cannot wrap. With cap 10, a first chunk of 11 bytes fails before anything is
    // kept.
    if (produced > cap - out.size()) {
      return Error("gzip: decompressed data exceeds " + std::to_string(cap) + " bytes");
    }
    out.append(buf, produced);
    switch (ret) {
      case Z_STREAM_END:
        // At a member's end the call returns only if all input is used. Otherwise the reset makes
        // inflate read the rest as a new header, which is how trailing junk fails.
        if (zs.avail_in == 0 && left == 0) return out;
        // Another member follows.
        if (inflateReset(&zs) != Z_OK) return Error(ZlibMessage(zs, "cannot reset the decompressor"));
        break;
      case Z_OK:
        break;
      case Z_BUF_ERROR:
        // With all input consumed, no progress means the stream was cut short. Otherwise the next
        // pass brings a new slice or an empty output chunk.
        if (zs.avail_in == 0 && left == 0) return Error("gzip: unexpected end of data");
        break;
      case Z_NEED_DICT:
        return Error("gzip: stream needs a preset dictionary");
      default:
        return Error(ZlibMessage(zs, "invalid data"));
    }
  }
}

Result<std::string> ZlibGzipCompress(std::string_view data, int level) {
  if (level < -1 || level > 9) return Error(LevelError(level));
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error(ZlibMessage(zs, "cannot initialise the compressor"));
  }
  struct End {
    z_stream* zs;
    ~End() { deflateEnd(zs); }
  } end{&zs};

  // As for libdeflate: an output buffer that is not zero-filled, the result
  // copied out at its size.
  size_t cap = deflateBound(&zs, data.size());
  auto buf = std::make_unique_for_overwrite<char[]>(cap);
  size_t written = 0;
  const auto* next = reinterpret_cast<const unsigned char*>(data.data());
  size_t left = data.size();
  for (;;) {
    if (zs.avail_in == 0 && left > 0) {
      size_t slice = std::min(left, kMaxSlice);
      zs.next_in = const_cast<unsigned char*>(next);
      zs.avail_in = static_cast<uInt>(slice);
      next += slice;
      left -= slice;
    }
    // A full buffer grows by 64 KiB and keeps what is written, so deflate always has room.
    if (written == cap) {
      auto grown = std::make_unique_for_overwrite<char[]>(cap + 64 * 1024);
      std::memcpy(grown.get(), buf.get(), written);
      buf = std::move(grown);
      cap += 64 * 1024;
    }
    size_t room = std::min(cap - written, kMaxSlice);
    zs.next_out = reinterpret_cast<unsigned char*>(buf.get() + written);
    zs.avail_out = static_cast<uInt>(room);
    // Z_FINISH is passed only once the last slice has been handed over, and the loop keeps passing
    // it until Z_STREAM_END.
    int flush = (left == 0) ? Z_FINISH : Z_NO_FLUSH;
    int ret = deflate(&zs, flush);
    written += room - zs.avail_out;
    if (ret == Z_STREAM_END) break;
    if (ret != Z_OK && ret != Z_BUF_ERROR) return Error(ZlibMessage(zs, "compression failed"));
  }
  return std::string(buf.get(), written);
}

}  // namespace qovi::sys

// gzip streams (RFC 1952). GzipCompress is the delivery path's compressor
// (libdeflate, one compressor cached per thread); GzipDecompress reads any
// standard gzip stream with zlib, concatenated members included, up to a cap
// on the output; ZlibGzipCompress is zlib's compressor, kept to compare the
// two. Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace qovi::sys {

// level: 0 (stored) to 12; -1 is the default level, 6.
Result<std::string> GzipCompress(std::string_view data, int level = 6);

// Fails on anything that is not a complete gzip stream (garbage, a truncated
// stream, trailing bytes that start no further member) and when the output
// would pass cap bytes.
Result<std::string> GzipDecompress(std::string_view data, size_t cap);

// level: 0 to 9; -1 is zlib's default, 6.
Result<std::string> ZlibGzipCompress(std::string_view data, int level = 6);

}  // namespace qovi::sys

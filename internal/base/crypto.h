// Digests and random numbers: SHA-256, lower-case hexadecimal, the
// cryptographically secure random source (for secrets such as the admin
// token) and a plain random source (for retry jitter only).
//
// Everything here is thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace qovi::base {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest Sha256(std::span<const uint8_t> data);
Sha256Digest Sha256(std::string_view data);
// The digest of the parts one after another, without joining them first.
Sha256Digest Sha256(std::initializer_list<std::string_view> parts);

// Lower-case hexadecimal, two digits a byte.
std::string HexEncode(std::span<const uint8_t> bytes);
std::string HexEncode(std::string_view bytes);

// Fills buf from the operating system's secure random source (OpenSSL's
// RAND_bytes); fails only when that source does.
Status SecureRandomFill(std::span<uint8_t> buf);
// n bytes from the secure random source.
Result<std::vector<uint8_t>> SecureRandomBytes(size_t n);

// Plain pseudo-random numbers, not for secrets: a uniform value in [0, n);
// 0 when n <= 0.
int64_t RandomInt64n(int64_t n);
// A uniform duration in [0, n); zero when n <= 0.
std::chrono::nanoseconds RandomDuration(std::chrono::nanoseconds n);

}  // namespace qovi::base

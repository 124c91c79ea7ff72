#include "internal/base/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <random>

namespace qovi::base {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

std::string OpenSslErrorText() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// One generator per thread, seeded from the system: no lock on the retry
// path, and no two threads drawing the same sequence.
std::mt19937_64& ThreadGenerator() {
  thread_local std::mt19937_64 gen = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  return gen;
}

}  // namespace

namespace {

// The digest is fetched from the provider once: EVP_sha256() makes every
// EVP_Digest look it up again, which costs more than hashing a short text.
// Each thread keeps a context, so a digest allocates nothing.
const EVP_MD* Sha256Method() {
  static EVP_MD* const md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (m == nullptr) std::abort();
    return m;
  }();
  return md;
}

struct DigestContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Sha256Digest Sha256(std::initializer_list<std::string_view> parts) {
  thread_local DigestContext context;
  Sha256Digest digest{};
  unsigned int len = 0;
  // With the built-in SHA-256 these fail only on allocation failure, where
  // the process cannot go on anyway.
  EVP_MD_CTX* ctx = context.ctx;
  if (ctx == nullptr || EVP_DigestInit_ex2(ctx, Sha256Method(), nullptr) != 1) std::abort();
  for (std::string_view part : parts) {
    if (EVP_DigestUpdate(ctx, part.data(), part.size()) != 1) std::abort();
  }
  if (EVP_DigestFinal_ex(ctx, digest.data(), &len) != 1 || len != digest.size()) std::abort();
  return digest;
}

Sha256Digest Sha256(std::span<const uint8_t> data) {
  return Sha256({std::string_view(reinterpret_cast<const char*>(data.data()), data.size())});
}

Sha256Digest Sha256(std::string_view data) { return Sha256({data}); }

std::string HexEncode(std::span<const uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kLowerHex[bytes[i] >> 4];
    out[2 * i + 1] = kLowerHex[bytes[i] & 0xF];
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  return HexEncode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Status SecureRandomFill(std::span<uint8_t> buf) {
  // RAND_bytes takes an int count: fill large buffers in pieces.
  size_t done = 0;
  while (done < buf.size()) {
    const size_t chunk = std::min<size_t>(buf.size() - done, INT_MAX);
    if (RAND_bytes(buf.data() + done, static_cast<int>(chunk)) != 1) {
      return Error("reading random bytes: " + OpenSslErrorText());
    }
    done += chunk;
  }
  return OkStatus();
}

Result<std::vector<uint8_t>> SecureRandomBytes(size_t n) {
  std::vector<uint8_t> out(n);
  QOVI_RETURN_IF_ERROR(SecureRandomFill(out));
  return out;
}

int64_t RandomInt64n(int64_t n) {
  if (n <= 0) return 0;
  std::uniform_int_distribution<int64_t> dist(0, n - 1);
  return dist(ThreadGenerator());
}

std::chrono::nanoseconds RandomDuration(std::chrono::nanoseconds n) {
  return std::chrono::nanoseconds(RandomInt64n(n.count()));
}

}  // namespace qovi::base

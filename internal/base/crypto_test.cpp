/*
 * Checks the digest, hex and random helpers against fixed expectations. The SHA-256 cases are
 * fixed vectors compared in hex. Random output is checked by range, by two draws differing, and by
 * a multi-threaded run in which each thread's first draw must be distinct.
 */
#include "internal/base/crypto.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qovi::base {
namespace {

// Each case is checked three ways: the string overload against the expected hex, the byte-span
// overload against the string overload, and the parts overload at several split points.
TEST(Sha256Test, KnownDigests) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(2, '\0'), "96a296d224f285c67bee93c30f8a309157f0daa35dc5b87e410b78630a09cfc7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(HexEncode(Sha256(c.in)), c.want);
    const std::vector<uint8_t> bytes(c.in.begin(), c.in.end());
    EXPECT_EQ(Sha256(std::span<const uint8_t>(bytes)), Sha256(c.in));
    // In parts, split anywhere, the digest is that of the whole.
    const std::string_view in(c.in);
    // The cut steps by 7 up to the length, so cut 0 puts the whole input in the last part, and the
    // empty middle part shows that empty parts add nothing. For a three-byte input only cut 0
    // runs.
    for (size_t cut = 0; cut <= in.size(); cut += 7) {
      EXPECT_EQ(HexEncode(Sha256({in.substr(0, cut), std::string_view(), in.substr(cut)})), c.want);
    }
  }
}

TEST(HexEncodeTest, Table) {
  struct Case {
    std::vector<uint8_t> in;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{0x00}, "00"},
      {{0x0f, 0xf0, 0xab, 0xcd, 0xef, 0x12}, "0ff0abcdef12"},
      {{0xff, 0x80, 0x7f, 0x01}, "ff807f01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(HexEncode(c.in), c.want);
  }
  // Bytes above 0x7f can be negative as char; the string_view overload must still print them as
  // two digits.
  EXPECT_EQ(HexEncode(std::string_view("\x01\xfe", 2)), "01fe");
}

TEST(SecureRandomTest, Bytes) {
  Result<std::vector<uint8_t>> a = SecureRandomBytes(32);
  Result<std::vector<uint8_t>> b = SecureRandomBytes(32);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_NE(*a, std::vector<uint8_t>(32, 0));

  // Asking for zero bytes is a success with an empty vector, not an error.
  Result<std::vector<uint8_t>> none = SecureRandomBytes(0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  std::vector<uint8_t> buf(64, 0);
  ASSERT_TRUE(SecureRandomFill(buf).ok());
  EXPECT_NE(buf, std::vector<uint8_t>(64, 0));
}

TEST(RandomTest, Int64nStaysInRange) {
  for (int64_t n : {int64_t{0}, int64_t{-5}}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(RandomInt64n(n), 0);
  }
  // With n of 1 the only value in [0, 1) is 0.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(RandomInt64n(1), 0);
  // Every value of a small range turns up (a miss is a 0.75^2000 chance).
  std::set<int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    const int64_t v = RandomInt64n(4);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 4);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 4u);
  // A bound of INT64_MAX checks that the widest range stays in bounds.
  for (int i = 0; i < 1000; ++i) {
    const int64_t v = RandomInt64n(INT64_MAX);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, INT64_MAX);
  }
}

TEST(RandomTest, DurationStaysInRange) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(RandomDuration(nanoseconds(0)), nanoseconds(0));
  EXPECT_EQ(RandomDuration(nanoseconds(-1)), nanoseconds(0));
  const nanoseconds backoff = std::chrono::seconds(300);
  for (int i = 0; i < 1000; ++i) {
    const nanoseconds d = RandomDuration(backoff);
    ASSERT_GE(d, nanoseconds(0));
    ASSERT_LT(d, backoff);
  }
}

TEST(RandomTest, SafeFromSeveralThreads) {
  std::vector<std::jthread> threads;
  std::vector<int64_t> firsts(8);
  for (size_t t = 0; t < firsts.size(); ++t) {
    // An ASSERT failure here returns only from the lambda, so the thread stops drawing while the
    // test goes on.
    threads.emplace_back([&firsts, t] {
      firsts[t] = RandomInt64n(INT64_MAX);
      for (int i = 0; i < 1000; ++i) {
        const int64_t v = RandomInt64n(1000);
        ASSERT_GE(v, 0);
        ASSERT_LT(v, 1000);
      }
    });
  }
  // Destroying the jthreads joins them, so every entry of firsts is written before it is read
  // below.
  threads.clear();
  // Each thread draws its own sequence.
  EXPECT_EQ(std::set<int64_t>(firsts.begin(), firsts.end()).size(), firsts.size());
}

}  // namespace
}  // namespace qovi::base

/*
 * Tests the gzip helpers on inputs from empty to a megabyte of repetitive text and 300 KiB of
 * random bytes. It covers round trips at each level through both compressors, an independent zlib
 * decode of the output and concatenated members. It also checks each kind of malformed input with
 * its exact error, the decompression cap, level limits and concurrent compression through the
 * per-thread compressor cache.
 */
#include "internal/sys/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <thread>

namespace qovi::sys {
namespace {

// Repeats one ndjson line with a rising id, cut to exactly n bytes, so the text compresses well
// but not trivially.
std::string Text(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) {
    s += "{\"event\":{\"id\":\"" + std::to_string(i) + "\"},\"message\":\"line of a log\"}\n";
  }
  s.resize(n);
  return s;
}

std::string RandomBytes(size_t n) {
  // The fixed seed gives the same bytes on every run; such bytes barely compress, which covers the
  // case where compression gains nothing.
  std::mt19937 rng(42);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

// Decompresses one gzip stream with plain zlib, independent of the code
// under test.
std::string ZlibInflate(const std::string& gz) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[4096];
  int ret = Z_OK;
  // Loops while inflate makes progress. It expects a single member whose size fits zlib's 32-bit
  // counter, which holds for these inputs.
  while (ret == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    ret = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  EXPECT_EQ(ret, Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the stream";
  inflateEnd(&zs);
  return out;
}

struct Input {
  std::string name;
  std::string data;
};

std::vector<Input> Inputs() {
  return {
      {"empty", ""},
      {"one byte", "a"},
      {"NUL bytes", std::string("\0\0x\0", 4)},
      {"a megabyte of ndjson", Text(1 << 20)},
      {"random bytes", RandomBytes(300 * 1024)},
  };
}

TEST(GzipTest, RoundTripsAtEveryLevel) {
  for (const Input& in : Inputs()) {
    for (int level : {-1, 0, 1, 6, 9, 12}) {
      SCOPED_TRACE(in.name + " level " + std::to_string(level));
      Result<std::string> gz = GzipCompress(in.data, level);
      ASSERT_TRUE(gz.ok()) << gz.error().message();
      // The cap is exactly the input's size, so the round trip also shows there is no extra
      // output; for the empty input the cap is 0.
      Result<std::string> back = GzipDecompress(*gz, in.data.size());
      ASSERT_TRUE(back.ok()) << back.error().message();
      EXPECT_TRUE(*back == in.data);
    }
  }
}

TEST(GzipTest, OutputIsAStandardGzipStream) {
  for (const Input& in : Inputs()) {
    SCOPED_TRACE(in.name);
    Result<std::string> gz = GzipCompress(in.data);
    ASSERT_TRUE(gz.ok()) << gz.error().message();
    // RFC 1952 has a 10-byte header and an 8-byte trailer, so no stream is shorter than 18 bytes.
    ASSERT_GE(gz->size(), 18u);
    // The first two bytes are gzip's fixed identification and the third is the compression method.
    EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>((*gz)[1]), 0x8b);
    EXPECT_EQ((*gz)[2], 8) << "deflate";
    EXPECT_TRUE(ZlibInflate(*gz) == in.data);
  }
}

TEST(GzipTest, CompressesRepetitiveText) {
  std::string text = Text(1 << 20);
  Result<std::string> gz = GzipCompress(text);
  ASSERT_TRUE(gz.ok());
  EXPECT_LT(gz->size(), text.size() / 10);
}

TEST(GzipTest, ZlibCompressorRoundTrips) {
  for (const Input& in : Inputs()) {
    for (int level : {-1, 0, 1, 6, 9}) {
      SCOPED_TRACE(in.name + " level " + std::to_string(level));
      Result<std::string> gz = ZlibGzipCompress(in.data, level);
      ASSERT_TRUE(gz.ok()) << gz.error().message();
      EXPECT_TRUE(ZlibInflate(*gz) == in.data);
      Result<std::string> back = GzipDecompress(*gz, in.data.size());
      ASSERT_TRUE(back.ok()) << back.error().message();
      EXPECT_TRUE(*back == in.data);
    }
  }
}

TEST(GzipTest, DecompressesConcatenatedMembers) {
  Result<std::string> a = GzipCompress("first\n");
  Result<std::string> b = ZlibGzipCompress("second\n", 6);
  Result<std::string> c = GzipCompress("");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  // The members come from both compressors, with an empty one in between that must add nothing.
  Result<std::string> back = GzipDecompress(*a + *c + *b, 1000);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, "first\nsecond\n");
}

TEST(GzipTest, RejectsWhatIsNotACompleteStream) {
  std::string good = GzipCompress(Text(5000)).value();
  std::string bad_crc = good;
  // The trailer holds the CRC-32 and then the input size, 4 bytes each. size-8 flips a bit of the
  // CRC and size-1 a bit of the size.
  bad_crc[bad_crc.size() - 8] ^= 0x01;
  std::string bad_size = good;
  bad_size[bad_size.size() - 1] ^= 0x01;
  struct Case {
    std::string name;
    std::string data;
    std::string error;
  };
  // A truncated stream fails with "unexpected end" however much of it is present. Bytes after a
  // complete member are read as a new header and fail there.
  const Case cases[] = {
      {"garbage", "this is not gzip at all", "gzip: incorrect header check"},
      {"empty", "", "gzip: empty input"},
      {"header only", good.substr(0, 10), "gzip: unexpected end of data"},
      {"truncated trailer", good.substr(0, good.size() - 4), "gzip: unexpected end of data"},
      {"truncated data", good.substr(0, good.size() / 2), "gzip: unexpected end of data"},
      {"wrong checksum", bad_crc, "gzip: incorrect data check"},
      {"wrong length", bad_size, "gzip: incorrect length check"},
      {"garbage after the stream", good + "junk", "gzip: incorrect header check"},
      {"zlib stream without gzip header", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8),
       "gzip: incorrect header check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> out = GzipDecompress(c.data, 1 << 20);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), c.error);
  }
}

TEST(GzipTest, DecompressionStopsAtTheCap) {
  std::string text = Text(200 * 1024);
  std::string gz = GzipCompress(text).value();
  Result<std::string> exact = GzipDecompress(gz, text.size());
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->size(), text.size());
  // One byte under the output already fails, as do small and zero caps, and the message names the
  // cap.
  for (size_t cap : {text.size() - 1, size_t{10}, size_t{0}}) {
    SCOPED_TRACE(cap);
    Result<std::string> out = GzipDecompress(gz, cap);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), "gzip: decompressed data exceeds " + std::to_string(cap) + " bytes");
  }
}

TEST(GzipTest, RejectsInvalidLevels) {
  struct Case {
    int level;
    bool libdeflate;
  };
  // One value past each end of each range: libdeflate takes -1 to 12, zlib -1 to 9.
  for (Case c : {Case{13, true}, Case{-2, true}, Case{10, false}, Case{-2, false}}) {
    SCOPED_TRACE(std::to_string(c.level) + (c.libdeflate ? " libdeflate" : " zlib"));
    Result<std::string> out = c.libdeflate ? GzipCompress("x", c.level) : ZlibGzipCompress("x", c.level);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), "gzip: invalid compression level: " + std::to_string(c.level));
  }
}

TEST(GzipTest, CompressesFromSeveralThreadsAtOnce) {
  std::string text = Text(64 * 1024);
  // There is one counter per thread, so no two threads write the same int. The jthreads join when
  // their vector leaves the inner scope, before the counts are read.
  std::vector<int> wrong(8, 0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&text, &wrong, t] {
        for (int i = 0; i < 20; ++i) {
          // Alternating levels replaces the thread's cached compressor.
          Result<std::string> gz = GzipCompress(text, (t + i) % 2 == 0 ? 6 : 1);
          if (!gz.ok() || GzipDecompress(*gz, text.size()).value_or("") != text) ++wrong[t];
        }
      });
    }
  }
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace qovi::sys

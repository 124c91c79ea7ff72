// Recorded tool output kept beside a test, in the "testdata" directory next
// to its source file.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace qovi::testkit {

// The bytes of testdata/<name> beside test_file (pass __FILE__); a missing
// file fails the test and gives empty text.
inline std::string ReadTestdata(std::string_view test_file, std::string_view name) {
  const std::filesystem::path path = std::filesystem::path(test_file).parent_path() / "testdata" / name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace qovi::testkit

// A fresh directory for one benchmark, under $QOVI_BENCH_DIR (default /tmp,
// so the file system under test can be chosen), removed afterwards.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace qovi::bench {

inline std::string BaseDir() {
  const char* env = std::getenv("QOVI_BENCH_DIR");
  return env != nullptr && *env != '\0' ? env : "/tmp";
}

struct BenchDir {
  BenchDir() {
    std::string tmpl = BaseDir() + "/qovi-bench-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) std::abort();
    path = buf.data();
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

}  // namespace qovi::bench

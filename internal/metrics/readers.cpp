/*
 * Answers whether a path exists by whether stat on it succeeds.
 */
#include "internal/metrics/readers.h"

#include <sys/stat.h>

namespace qovi::metrics {

bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace qovi::metrics

// User names of the user IDs that security events carry, looked up once per
// ID in the system's user database and kept for the life of the process.
//
// Thread-safe. The cache's lock is held across a lookup, so one ID is never
// looked up twice; callers must not hold a lock that a lookup could wait for.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/sys/host.h"

namespace qovi::macevents {

class UserNames {
 public:
  // The host must outlive the cache.
  explicit UserNames(const sys::Host& host) : host_(host) {}
  UserNames(const UserNames&) = delete;
  UserNames& operator=(const UserNames&) = delete;

  // The name of the user whose ID is the decimal text uid; empty when there
  // is no such user or the text is no user ID. Failures are kept as well.
  std::string Name(std::string_view uid);

 private:
  const sys::Host& host_;
  std::mutex mu_;
  std::unordered_map<std::string, std::string> names_;  // guarded by mu_
};

// The process-wide cache over the real user database.
UserNames& ProcessUserNames();

}  // namespace qovi::macevents

/*
 * Resolves user-ID text to user names once per distinct text, under one mutex; ProcessUserNames
 * hands out one function-static cache over the real host.
 */
#include "internal/macevents/user_names.h"

#include <sys/types.h>

#include <limits>
#include <optional>

#include "internal/base/strings.h"

namespace qovi::macevents {

std::string UserNames::Name(std::string_view uid) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = names_.find(std::string(uid));
  if (it != names_.end()) return it->second;
  std::string name;
  const std::optional<uint64_t> id = base::ParseUint(uid);
  // Values past uid_t's range count as no user instead of being truncated by the cast.
  if (id.has_value() && *id <= std::numeric_limits<uid_t>::max()) {
    name = host_.UserName(static_cast<uid_t>(*id)).value_or("");
  }
  names_.emplace(std::string(uid), name);
  return name;
}

UserNames& ProcessUserNames() {
  static UserNames names(sys::RealHost());
  return names;
}

}  // namespace qovi::macevents

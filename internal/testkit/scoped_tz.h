// Sets the TZ environment variable (and tzset) for a scope, restoring the
// previous zone on the way out. Tests that use it must not run while other
// threads read the local zone.
#pragma once

#include <time.h>

#include "internal/testkit/scoped_env.h"

namespace qovi::testkit {

class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) : tz_("TZ", tz) { tzset(); }
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  struct Reload {
    ~Reload() { tzset(); }
  };
  Reload reload_;  // destroyed after tz_ has put the variable back
  ScopedEnv tz_;
};

}  // namespace qovi::testkit

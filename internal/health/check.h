// Self-checks that event sources report about themselves. Plain values.
#pragma once

#include <string>
#include <vector>

namespace qovi::health {

struct Check {
  std::string id;      // stable; becomes part of a field name
  std::string name;    // the subject of the check, for people
  bool ok = false;
  std::string detail;  // why it failed, or extra information; may be empty
};

}  // namespace qovi::health

/*
 * Replaces each run of the six ASCII white space characters with one space, keeping a leading or
 * trailing run as one space.
 */
#include "internal/applogs/logtime.h"

#include <string>

namespace qovi::applogs::logtime {

std::string CollapseSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_space = false;
  for (char c : text) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    if (space) {
      if (!in_space) out += ' ';
    } else {
      out += c;
    }
    in_space = space;
  }
  return out;
}

}  // namespace qovi::applogs::logtime

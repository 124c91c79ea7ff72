/*
 * Turns an org id into a display name: hyphens and underscores become spaces, and a lowercase
 * ASCII letter that starts a word is capitalized, so "acme-west_lab" gives "Acme West Lab".
 */
#include "internal/registration/display_name.h"

namespace qovi::registration {

std::string OrgDisplayName(std::string_view org_id) {
  if (org_id.empty()) return "Unknown Organization";
  std::string out;
  out.reserve(org_id.size());
  bool word_start = true;
  for (char c : org_id) {
    if (c == '-' || c == '_') {
      out += ' ';
      word_start = true;
      continue;
    }
    if (word_start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out += c;
    word_start = false;
  }
  return out;
}

}  // namespace qovi::registration

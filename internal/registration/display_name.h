// The readable organisation name that the desktop window shows for a typed
// organisation ID while a registration runs. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace qovi::registration {

// "Unknown Organization" for an empty ID; otherwise the ID byte for byte,
// "-" and "_" turned into spaces that start a new word, and an ASCII
// lower-case letter at a word's start turned upper-case. The result has as
// many bytes as the ID.
std::string OrgDisplayName(std::string_view org_id);

}  // namespace qovi::registration

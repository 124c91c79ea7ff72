/*
 * Checks OrgDisplayName against a table: "-" and "_" start new words, only an ASCII lower-case
 * letter at a word's start is raised, other bytes pass through, and the empty ID gives a fixed
 * phrase.
 */
#include "internal/registration/display_name.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace qovi::registration {
namespace {

TEST(OrgDisplayNameTest, Words) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Unknown Organization"},
      {"acme-corp", "Acme Corp"},
      {"my_org-eu", "My Org Eu"},
      {"ACME", "ACME"},
      {"3rd-party", "3rd Party"},
      {"acme corp", "Acme corp"},
      {"-acme", " Acme"},
      {"a--b", "A  B"},
      {"\xc3\xa9" "cole-x", "\xc3\xa9" "cole X"},
      {"_", " "},
  };
  for (const auto& [id, want] : cases) {
    SCOPED_TRACE(id);
    std::string got = OrgDisplayName(id);
    EXPECT_EQ(got, want);
    // The empty ID maps to a longer phrase, so only non-empty IDs must keep their byte count.
    if (!id.empty()) {
      EXPECT_EQ(got.size(), id.size());
    }
  }
}

}  // namespace
}  // namespace qovi::registration

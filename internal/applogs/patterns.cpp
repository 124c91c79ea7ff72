/*
 * Compiles and checks the built-in patterns and reads their matches. Find and FindNext both go
 * through MatchAt, which runs one unanchored RE2 match from a start offset and then rewrites all
 * twelve slots of Groups, so no view from an earlier match survives a successful one.
 */
#include "internal/applogs/patterns.h"

#include <cstdlib>

#include "internal/base/pattern.h"

namespace qovi::applogs {

RE2::Options builtinOptions() { return base::BuiltinPatternOptions(); }

void requireCompiled(std::initializer_list<const RE2*> patterns) {
  for (const RE2* re : patterns) {
    if (!re->ok()) std::abort();
  }
}

namespace {

bool MatchAt(const RE2& re, std::string_view text, size_t start, Groups* groups) {
  // Slot 0 is the whole match. A pattern with more than 11 groups is refused, and the groups are
  // left untouched.
  const int n = re.NumberOfCapturingGroups() + 1;
  re2::StringPiece found[12];
  if (n > 12 || !re.Match(re2::StringPiece(text.data(), text.size()), start, text.size(), RE2::UNANCHORED,
                          found, n)) {
    return false;
  }
  for (int i = 0; i < 12; ++i) {
    (*groups)[i] = i < n && found[i].data() != nullptr ? std::string_view(found[i].data(), found[i].size())
                                                     : std::string_view();
  }
  return true;
}

}  // namespace

bool Find(const RE2& re, std::string_view text, Groups* groups) { return MatchAt(re, text, 0, groups); }

bool FindNext(const RE2& re, std::string_view text, size_t* pos, Groups* groups) {
  if (*pos > text.size() || !MatchAt(re, text, *pos, groups)) return false;
  // The match's end is an offset into text. An empty match at 5 moves *pos to 6, so a loop always
  // advances. At the end of text *pos becomes size+1, which the check above then refuses.
  const size_t end = static_cast<size_t>((*groups)[0].data() - text.data()) + (*groups)[0].size();
  *pos = (*groups)[0].empty() ? end + 1 : end;
  return true;
}

}  // namespace qovi::applogs

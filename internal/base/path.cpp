#include "internal/base/path.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "internal/base/utf8.h"

namespace qovi::base {
namespace {

// One rune of s at i: its code point and length (an invalid byte is U+FFFD,
// one byte long).
size_t RuneAt(std::string_view s, size_t i, char32_t* r) {
  const size_t n = DecodeUtf8(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i, r);
  if (n == 0) {
    *r = 0xFFFD;
    return 1;
  }
  return n;
}

// A pattern split at its stars: the stars before the chunk, the chunk (up to
// the next "*" outside a class) and the rest.
struct Chunk {
  bool star = false;
  std::string_view text;
  std::string_view rest;
};

Chunk NextChunk(std::string_view pattern) {
  Chunk c;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    c.star = true;
  }
  bool in_class = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const char ch = pattern[i];
    if (ch == '\\') {
      if (i + 1 < pattern.size()) ++i;  // a trailing "\" is reported by MatchChunk
    } else if (ch == '[') {
      in_class = true;
    } else if (ch == ']') {
      in_class = false;
    } else if (ch == '*' && !in_class) {
      break;
    }
  }
  c.text = pattern.substr(0, i);
  c.rest = pattern.substr(i);
  return c;
}

// One end of a class range: a rune, possibly escaped. False when the class is
// malformed there (nothing left, a "-" or "]" where a rune belongs, an
// invalid byte, or the class ending right after it).
bool ClassRune(std::string_view* chunk, char32_t* r) {
  std::string_view c = *chunk;
  if (c.empty() || c[0] == '-' || c[0] == ']') return false;
  if (c[0] == '\\') {
    c.remove_prefix(1);
    if (c.empty()) return false;
  }
  const size_t n = DecodeUtf8(reinterpret_cast<const unsigned char*>(c.data()), c.size(), r);
  if (n == 0) return false;
  c.remove_prefix(n);
  if (c.empty()) return false;
  *chunk = c;
  return true;
}

enum class ChunkResult { kMatch, kNoMatch, kBad };

// Matches chunk (no "*" outside classes) against the start of s; on a match,
// *rest is what follows in s. The whole chunk is always scanned, so a
// malformed part is reported even after the match failed.
ChunkResult MatchChunk(std::string_view chunk, std::string_view s, std::string_view* rest) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) s.remove_prefix(RuneAt(s, 0, &r));
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool matched = false;
        for (int ranges = 0;; ++ranges) {
          if (!chunk.empty() && chunk[0] == ']' && ranges > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo, hi;
          if (!ClassRune(&chunk, &lo)) return ChunkResult::kBad;
          hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!ClassRune(&chunk, &hi)) return ChunkResult::kBad;
          }
          if (lo <= r && r <= hi) matched = true;
        }
        if (matched == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          char32_t r;
          s.remove_prefix(RuneAt(s, 0, &r));
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return ChunkResult::kBad;
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return ChunkResult::kNoMatch;
  *rest = s;
  return ChunkResult::kMatch;
}

// Appends dir's entries that match pattern, in name order.
void GlobDir(const std::string& dir, std::string_view pattern, std::vector<std::string>* out) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    if (GlobMatch(pattern, n).value_or(false)) out->push_back(JoinPath({dir, n}));
  }
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] is a prefix ".." cannot back over
  if (rooted) {
    out += '/';
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (any) joined += '/';
    joined += p;
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

std::string DirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

bool HasGlobMeta(std::string_view pattern) {
  return pattern.find_first_of("*?[\\") != std::string_view::npos;
}

std::optional<bool> GlobMatch(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    const Chunk c = NextChunk(pattern);
    pattern = c.rest;
    // A trailing star matches the rest of the name unless it holds a "/".
    if (c.star && c.text.empty()) return name.find('/') == std::string_view::npos;

    std::string_view rest;
    ChunkResult res = MatchChunk(c.text, name, &rest);
    // The last chunk must use up the name; an earlier one may leave some.
    if (res == ChunkResult::kMatch && (rest.empty() || !pattern.empty())) {
      name = rest;
      continue;
    }
    if (res == ChunkResult::kBad) return std::nullopt;
    bool advanced = false;
    if (c.star) {
      // The star swallows one more character at a time, never a "/".
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        res = MatchChunk(c.text, name.substr(i + 1), &rest);
        if (res == ChunkResult::kMatch) {
          if (pattern.empty() && !rest.empty()) continue;
          name = rest;
          advanced = true;
          break;
        }
        if (res == ChunkResult::kBad) return std::nullopt;
      }
    }
    if (advanced) continue;
    // No match; still report a malformed remainder.
    while (!pattern.empty()) {
      const Chunk more = NextChunk(pattern);
      pattern = more.rest;
      std::string_view ignored;
      if (MatchChunk(more.text, "", &ignored) == ChunkResult::kBad) return std::nullopt;
    }
    return false;
  }
  return name.empty();
}

std::vector<std::string> Glob(std::string_view pattern) {
  std::vector<std::string> out;
  if (!GlobMatch(pattern, "").has_value()) return out;
  if (!HasGlobMeta(pattern)) {
    struct stat st;
    const std::string p(pattern);
    if (::lstat(p.c_str(), &st) == 0) out.push_back(p);
    return out;
  }
  const size_t slash = pattern.rfind('/');
  std::string dir = slash == std::string_view::npos ? "" : std::string(pattern.substr(0, slash + 1));
  const std::string_view file = slash == std::string_view::npos ? pattern : pattern.substr(slash + 1);
  // The directory part without its one trailing separator ("" is ".").
  if (dir.empty()) {
    dir.assign(1, '.');  // not `= "."`: g++ 12 -O2 warns falsely of an overlapping copy
  } else if (dir != "/") {
    dir.pop_back();
  }
  if (!HasGlobMeta(dir)) {
    GlobDir(dir, file, &out);
    return out;
  }
  if (dir == pattern) return out;
  for (const std::string& d : Glob(dir)) GlobDir(d, file, &out);
  return out;
}

}  // namespace qovi::base

// Slash-separated paths and shell-style glob patterns, with the lexical rules
// the system's paths and the log collector's patterns are written against.
// Pure functions, except Glob, which lists directories. Thread-safe.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qovi::base {

// The shortest lexically equivalent path: repeated slashes folded, "."
// elements removed, ".." removed with the element before it (".." at the
// start of a rooted path is dropped), no trailing slash. An empty path is ".".
std::string CleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; "" when every
// element is empty.
std::string JoinPath(std::initializer_list<std::string_view> parts);

// Everything before the last element, cleaned ("." for a bare name, "/" for a
// rooted one): "/a/b/c" gives "/a/b".
std::string DirName(std::string_view path);

// Whether a pattern holds any of the glob metacharacters "*", "?", "[", "\".
bool HasGlobMeta(std::string_view pattern);

// Whether name matches the shell-style pattern as a whole: "*" any run of
// characters but "/" (a leading "." included), "?" one character but "/",
// "[...]" one character of a class of characters and ranges ("[^...]"
// negates), "\" makes the next character literal. Characters are UTF-8
// runes; a byte that is not valid UTF-8 is one rune of its own.
// nullopt when the pattern is malformed (an unclosed class, a range with a
// missing end, a trailing "\"); a malformed part after the point where the
// match already failed is still reported.
std::optional<bool> GlobMatch(std::string_view pattern, std::string_view name);

// The paths that match pattern, element by element: each directory level is
// listed and its names sorted in byte order; a pattern without
// metacharacters gives itself when lstat finds it. A malformed pattern,
// and directories that cannot be listed, give nothing.
std::vector<std::string> Glob(std::string_view pattern);

}  // namespace qovi::base

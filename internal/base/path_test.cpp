/*
 * Table-driven tests for the lexical path helpers (CleanPath, JoinPath, DirName) and for
 * GlobMatch, where each row pairs an input with its expected result. The Glob tests build a real
 * tree in a temporary directory and check which paths are listed and in what order. The
 * relative-pattern test changes the process working directory and restores it before checking
 * anything.
 */
#include "internal/base/path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/testkit/temp_dir.h"

namespace qovi::base {
namespace {

// --- CleanPath and JoinPath ---

TEST(CleanPathTest, Table) {
  // A ".." that reaches the start of a rooted path is dropped ("/../abc" gives "/abc"), while in a
  // relative path it is kept as a prefix that later ".." elements stack onto
  // ("abc/../../././../def" gives "../../def").
  const std::pair<const char*, const char*> cases[] = {
      // Already clean.
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      // Empty is the current directory.
      {"", "."},
      // Trailing slashes.
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"a/b/c/", "a/b/c"},
      {"./", "."},
      {"../", ".."},
      {"../../", "../.."},
      {"/abc/", "/abc"},
      // Repeated slashes.
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc//", "abc"},
      // "." elements.
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      // ".." elements.
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"..abc/..def", "..abc/..def"},
      {".abc/.def/...", ".abc/.def/..."},
      // Combinations.
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
  };
  for (const auto& [in, want] : cases) {
    // The trace names the input row, so a failing expectation shows which case broke.
    SCOPED_TRACE(in);
    EXPECT_EQ(CleanPath(in), want);
  }
}

TEST(JoinPathTest, Table) {
  struct Case {
    // Same type as JoinPath's parameter, so each row is passed straight in.
    std::initializer_list<std::string_view> parts;
    const char* want;
  };
  // An all-empty list returns "" before cleaning, not "."; {"a", "/b"} is first joined as "a//b",
  // and cleaning folds that to "a/b".
  const Case cases[] = {
      {{}, ""},
      {{""}, ""},
      {{"", ""}, ""},
      {{"a"}, "a"},
      {{"a", "b"}, "a/b"},
      {{"a", ""}, "a"},
      {{"", "b"}, "b"},
      {{"/", "a"}, "/a"},
      {{"/", ""}, "/"},
      {{"a/", "b"}, "a/b"},
      {{"a/", ""}, "a"},
      {{"", "/a"}, "/a"},
      {{"a", "/b"}, "a/b"},
      {{"/Library/Application Support/Qovi", "state", "spool"}, "/Library/Application Support/Qovi/state/spool"},
      {{"/a/b", "../c"}, "/a/c"},
      {{"/a", "..", "..", "b"}, "/b"},
      {{"a", ".", "b/"}, "a/b"},
  };
  for (const Case& c : cases) {
    // Rows are traced by their expected output, so rows that share one (such as the three giving
    // "") are told apart only by their order.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(JoinPath(c.parts), c.want);
  }
}

TEST(DirNameTest, Table) {
  // For "a/b/" the last slash is the trailing one, so "a/b/" is what gets cleaned, giving "a/b";
  // for "x/../y/z", "x/../y/" cleans to "y".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},          {"a", "."},      {"/", "/"},           {"/a", "/"},
      {"/a/b/c", "/a/b"}, {"a/b/", "a/b"}, {"/a//b", "/a"},      {"x/../y/z", "y"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(DirName(in), want);
  }
}

TEST(GlobMatchTest, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    std::optional<bool> want;  // nullopt: malformed pattern
  };
  const Case cases[] = {
      {"abc", "abc", true},
      {"*", "abc", true},
      {"*", "", true},
      {"*c", "abc", true},
      {"a*", "a", true},
      {"a*", "abc", true},
      {"a*", "ab/c", false},
      {"a*/b", "abc/b", true},
      {"a*/b", "a/c/b", false},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true},
      {"a*b?c*x", "abxbbxdbxebxczzy", false},
      // "*" and "?" match a leading dot, unlike a shell.
      {"*.log", ".hidden.log", true},
      {"?x", ".x", true},
      {"*access*.log", "access.log", true},
      {"*access*.log", "site-access-2026.log", true},
      {"*access*.log", "access.log.1", false},
      {"ab[c]", "abc", true},
      {"ab[b-d]", "abc", true},
      {"ab[e-g]", "abc", false},
      {"ab[^c]", "abc", false},
      {"ab[^b-d]", "abc", false},
      {"ab[^e-g]", "abc", true},
      {"a\\*b", "a*b", true},
      {"a\\*b", "ab", false},
      {"a?b", "a\u263ab", true},
      {"a[^a]b", "a\u263ab", true},
      {"a???b", "a\u263ab", false},
      {"a[^a][^a][^a]b", "a\u263ab", false},
      {"[a-\u03b6]", "\u03b1", true},
      {"*[a-\u03b6]", "A", false},
      {"a?b", "a/b", false},
      {"a*b", "a/b", false},
      {"[\\]a]", "]", true},
      {"[\\-]", "-", true},
      {"[x\\-]", "x", true},
      {"[x\\-]", "-", true},
      {"[x\\-]", "z", false},
      {"[\\-x]", "x", true},
      {"[\\-x]", "-", true},
      {"[\\-x]", "a", false},
      // An invalid byte is one rune of its own.
      {"a?b", "a\xff" "b", true},
      {"[]a]", "]", std::nullopt},
      {"[-]", "-", std::nullopt},
      {"[x-]", "x", std::nullopt},
      {"[x-]", "-", std::nullopt},
      {"[x-]", "z", std::nullopt},
      {"[-x]", "x", std::nullopt},
      {"[-x]", "-", std::nullopt},
      {"[-x]", "a", std::nullopt},
      {"\\", "a", std::nullopt},
      {"[a-b-c]", "a", std::nullopt},
      {"[", "a", std::nullopt},
      {"[^", "a", std::nullopt},
      {"[^bc", "a", std::nullopt},
      {"a[", "a", std::nullopt},
      {"a[", "ab", std::nullopt},
      {"a[", "x", std::nullopt},
      {"a/b[", "x", std::nullopt},
      {"*x", "xxx", true},
      {"*x[", "xxx", std::nullopt},
  };
  for (const Case& c : cases) {
    // The trace shows both pattern and name, since one pattern appears in several rows.
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
    EXPECT_EQ(GlobMatch(c.pattern, c.name), c.want);
  }
}

TEST(GlobTest, ListsEachLevelInNameOrder) {
  // The tree mixes names that must and must not match: a dot file, a rotated ".1" log, an empty
  // postgresql@15 directory, and a "postgres" directory that "postgresql*" does not cover.
  testkit::TempDir dir;
  dir.WriteFile("var/log/nginx/b-access.log", "");
  dir.WriteFile("var/log/nginx/a-access.log", "");
  dir.WriteFile("var/log/nginx/.access.log", "");
  dir.WriteFile("var/log/nginx/error.log", "");
  dir.WriteFile("var/log/nginx/access.log.1", "");
  dir.WriteFile("var/postgresql@14/postgresql.conf", "");
  dir.WriteFile("var/postgresql@16/postgresql.conf", "");
  dir.WriteFile("var/postgres/postgresql.conf", "");
  dir.MakeDir("var/postgresql@15");
  const std::string root = dir.path();

  // Byte order puts ".access.log" before "a-access.log"; "access.log.1" is left out because the
  // last chunk ".log" must use up the whole name.
  EXPECT_EQ(Glob(root + "/var/log/nginx/*access*.log"),
            (std::vector<std::string>{root + "/var/log/nginx/.access.log", root + "/var/log/nginx/a-access.log",
                                      root + "/var/log/nginx/b-access.log"}));
  EXPECT_EQ(Glob(root + "/var/postgresql*/postgresql.conf"),
            (std::vector<std::string>{root + "/var/postgresql@14/postgresql.conf",
                                      root + "/var/postgresql@16/postgresql.conf"}));
  // A directory part with repeated slashes still lists; the results are clean.
  EXPECT_EQ(Glob(root + "/var//postgres/*.conf"),
            (std::vector<std::string>{root + "/var/postgres/postgresql.conf"}));
  // No metacharacters: the pattern itself when it exists (also a dangling link).
  ASSERT_EQ(::symlink("/nonexistent", dir.Join("dangling").c_str()), 0);
  // lstat reports the link itself, so a link whose target is missing is still returned.
  EXPECT_EQ(Glob(root + "/dangling"), (std::vector<std::string>{root + "/dangling"}));
  EXPECT_TRUE(Glob(root + "/missing").empty());
  // "none*" matches no directory, so there is nothing to list below it.
  EXPECT_TRUE(Glob(root + "/var/none*/x").empty());
  // Malformed patterns list nothing.
  EXPECT_TRUE(Glob(root + "/var/log/nginx/[").empty());
  // The whole pattern is checked as malformed before any directory is read, so even the
  // metacharacter-free prefix lists nothing.
  EXPECT_TRUE(Glob(root + "/var/[/*.log").empty());
  // A file where a directory is expected lists nothing below it.
  EXPECT_TRUE(Glob(root + "/var/log/nginx/error.log/*").empty());
}

TEST(GlobTest, RelativePatterns) {
  testkit::TempDir dir;
  dir.WriteFile("a.cnf", "");
  dir.WriteFile("b.ini", "");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The working directory is process-wide; results are stored and the old directory restored
  // before the expectations run.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  const std::vector<std::string> got = Glob("*.cnf");
  const std::vector<std::string> dotted = Glob("./*.ini");
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(got, (std::vector<std::string>{"a.cnf"}));
  EXPECT_EQ(dotted, (std::vector<std::string>{"b.ini"}));
}

}  // namespace
}  // namespace qovi::base

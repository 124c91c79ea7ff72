/*
 * Tests the checkpoint store only through its public calls: each test opens a store in a fresh
 * temporary directory through Load, changes it with SetMany, and checks both the in-memory view
 * (Get, Keys) and the exact bytes and mode of the saved file. Loading the same directory a second
 * time checks that saved content reads back. The error cases put a file or directory where the
 * store expects something else, so that one chosen step fails, then match the whole error text.
 * The last test runs writers on several threads and counts the keys that survive.
 */
#include "internal/telemetry/checkpoints/checkpoints.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/testkit/temp_dir.h"

namespace qovi::telemetry {
namespace {

using testkit::Exists;
using testkit::ReadAll;

// A failed load is recorded as a test failure and gives nullptr, so a caller reaches a null store
// only after that failure is already reported.
std::unique_ptr<Checkpoints> Load(const std::string& dir) {
  auto r = LoadCheckpoints(dir);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? std::move(r).value() : nullptr;
}

TEST(CheckpointsTest, MissingFileIsEmptyAndFirstSaveCreatesIt) {
  testkit::TempDir tmp;
  const std::string dir = tmp.Join("state/deeper");
  auto cp = Load(dir);
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string file = dir + "/checkpoints.json";
  EXPECT_FALSE(Exists(file));
  EXPECT_EQ(cp->Get("tail:x"), "");
  EXPECT_TRUE(cp->Keys("").empty());

  ASSERT_TRUE(cp->SetMany({{"tail:/var/log/b", "2"}, {"tail:/var/log/a", "1"}}).ok());
  // The keys come out sorted although b was given before a; the text also shows the two-space
  // indent and no trailing newline.
  EXPECT_EQ(ReadAll(file), "{\n  \"tail:/var/log/a\": \"1\",\n  \"tail:/var/log/b\": \"2\"\n}");
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // After a successful save no ".tmp" sibling is left behind.
  EXPECT_FALSE(Exists(file + ".tmp"));
  EXPECT_EQ(cp->Get("tail:/var/log/a"), "1");

  // Read back by a new store.
  auto again = Load(dir);
  EXPECT_EQ(again->Get("tail:/var/log/b"), "2");
  EXPECT_EQ(again->Keys(""), (std::vector<std::string>{"tail:/var/log/a", "tail:/var/log/b"}));
}

TEST(CheckpointsTest, SetManyAppliesEveryChange) {
  testkit::TempDir tmp;
  auto cp = Load(tmp.path());
  const std::string file = tmp.Join("checkpoints.json");
  ASSERT_TRUE(cp->SetMany({{"a", "1"}, {"b", "2"}, {"c", "3"}}).ok());
  // An empty value deletes; others set or replace; deleting a missing key is
  // nothing.
  ASSERT_TRUE(cp->SetMany({{"a", ""}, {"b", "two"}, {"d", "<&>"}, {"zz", ""}}).ok());
  EXPECT_EQ(ReadAll(file),
            "{\n  \"b\": \"two\",\n  \"c\": \"3\",\n  \"d\": \"\\u003c\\u0026\\u003e\"\n}");
  EXPECT_EQ(cp->Get("a"), "");
  EXPECT_EQ(cp->Get("d"), "<&>");
  ASSERT_TRUE(cp->SetMany({{"b", ""}, {"c", ""}, {"d", ""}}).ok());
  // Once every key is deleted, the object is written as "{}" with no line breaks.
  EXPECT_EQ(ReadAll(file), "{}");
  // No changes still saves.
  ASSERT_EQ(::unlink(file.c_str()), 0);
  ASSERT_TRUE(cp->SetMany({}).ok());
  EXPECT_EQ(ReadAll(file), "{}");
}

TEST(CheckpointsTest, KeysByPrefix) {
  testkit::TempDir tmp;
  auto cp = Load(tmp.path());
  ASSERT_TRUE(cp->SetMany({{"tail:a", "1"},
                           {"tail:b", "2"},
                           {"tailglob:x", "3"},
                           {"watch:mysql", "4"},
                           {"tai", "5"}})
                  .ok());
  EXPECT_EQ(cp->Keys(""), (std::vector<std::string>{"tai", "tail:a", "tail:b", "tailglob:x",
                                                    "watch:mysql"}));
  EXPECT_EQ(cp->Keys("tail:"), (std::vector<std::string>{"tail:a", "tail:b"}));
  // "tailglob:x" matches the prefix "tail" but "tai" does not: the scan starts at the lower bound
  // of "tail" and stops at "watch:mysql", the first key without that prefix.
  EXPECT_EQ(cp->Keys("tail"), (std::vector<std::string>{"tail:a", "tail:b", "tailglob:x"}));
  EXPECT_EQ(cp->Keys("watch:"), std::vector<std::string>{"watch:mysql"});
  EXPECT_TRUE(cp->Keys("zzz").empty());
}

TEST(CheckpointsTest, FileContents) {
  struct Case {
    std::string name;
    std::string content;
    std::vector<std::pair<std::string, std::string>> want;
  };
  // A single member that is neither text nor null drops the whole content, as "a number value"
  // shows by losing "a" as well. The byte-order mark is not skipped, so that content counts as
  // unusable. Invalid UTF-8 and a lone surrogate both read back as U+FFFD.
  const std::vector<Case> cases = {
      {"texts", R"({"b":"2","a":"1"})", {{"a", "1"}, {"b", "2"}}},
      {"indented", "{\n  \"a\": \"1\"\n}", {{"a", "1"}}},
      {"empty file", "", {}},
      {"empty object", "{}", {}},
      {"a number value", R"({"a":"1","b":2})", {}},
      {"a nested object", R"({"a":{"b":"c"}})", {}},
      {"a list value", R"({"a":["x"]})", {}},
      {"a boolean value", R"({"a":true})", {}},
      {"null value kept empty", R"({"a":"1","b":null})", {{"a", "1"}, {"b", ""}}},
      {"lone surrogate escape", R"({"a":"x\udc00"})", {{"a", "x\xEF\xBF\xBD"}}},
      {"byte-order mark", "\xEF\xBB\xBF{\"a\":\"1\"}", {}},
      {"not an object", R"(["a"])", {}},
      {"a text", R"("a")", {}},
      {"null", "null", {}},
      {"broken", R"({"a":"1")", {}},
      {"invalid utf-8 replaced", "{\"a\":\"x\xff\"}", {{"a", "x\xEF\xBF\xBD"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir tmp;
    tmp.WriteFile("checkpoints.json", c.content, 0600);
    auto cp = Load(tmp.path());
    std::vector<std::pair<std::string, std::string>> got;
    for (const std::string& k : cp->Keys("")) got.emplace_back(k, cp->Get(k));
    EXPECT_EQ(got, c.want);
  }
}

TEST(CheckpointsTest, UnusableContentIsReplacedAtTheNextSave) {
  testkit::TempDir tmp;
  // The file starts at mode 0644 to show that the next save replaces it with a 0600 file.
  const std::string file = tmp.WriteFile("checkpoints.json", R"({"tail:a":12,"tail:b":"3"})", 0644);
  auto cp = Load(tmp.path());
  // "tail:b" is a valid text, but it is dropped because "tail:a" holds a number.
  EXPECT_EQ(cp->Get("tail:b"), "");
  ASSERT_TRUE(cp->SetMany({{"k", "v"}}).ok());
  EXPECT_EQ(ReadAll(file), "{\n  \"k\": \"v\"\n}");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CheckpointsTest, Errors) {
  testkit::TempDir tmp;
  const std::string file = tmp.WriteFile("file", "x");
  // Making the store directory below a regular file makes mkdir fail with "not a directory".
  auto r = LoadCheckpoints(file + "/sub");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "creating checkpoint dir: mkdir " + file + ": not a directory");

  // A file that cannot be read.
  tmp.MakeDir("unreadable/checkpoints.json", 0700);
  r = LoadCheckpoints(tmp.Join("unreadable"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "reading checkpoints: read " + tmp.Join("unreadable/checkpoints.json") +
                ": is a directory");

  // Writing the temporary file fails: wrapped.
  auto cp = Load(tmp.Join("w"));
  // A directory at the ".tmp" path makes opening the temporary file fail, so the error is wrapped
  // as a write failure.
  tmp.MakeDir("w/checkpoints.json.tmp", 0700);
  Status s = cp->SetMany({{"a", "1"}});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "writing checkpoints: open " + tmp.Join("w/checkpoints.json.tmp") +
                                     ": is a directory");
  EXPECT_EQ(cp->Get("a"), "1");  // kept in memory

  // The rename fails: returned as it is.
  auto cp2 = Load(tmp.Join("r"));
  // A file inside r/checkpoints.json makes that path a non-empty directory. The temporary file is
  // written, but the rename onto that path fails, and the error is returned unwrapped because its
  // text starts with "rename ".
  tmp.WriteFile("r/checkpoints.json/inside", "x");
  s = cp2->SetMany({{"b", "2"}});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "rename " + tmp.Join("r/checkpoints.json.tmp") + " " +
                                     tmp.Join("r/checkpoints.json") + ": is a directory");
  EXPECT_EQ(cp2->Get("b"), "2");
}

TEST(CheckpointsTest, ConcurrentWritersKeepAWholeMap) {
  testkit::TempDir tmp;
  auto cp = Load(tmp.path());
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  {
    // The jthreads join when this block ends, so the counts below see every write.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          (void)cp->SetMany({{"t" + std::to_string(t) + ":" + std::to_string(i), "v"}});
          (void)cp->Get("t0:0");
          (void)cp->Keys("t1:");
        }
      });
    }
  }
  // Each of the 4 threads writes 25 distinct keys, 100 in all. A reloaded store also finding 100
  // shows that the final save held the whole map.
  EXPECT_EQ(cp->Keys("").size(), static_cast<size_t>(kThreads * kRounds));
  auto again = Load(tmp.path());
  EXPECT_EQ(again->Keys("").size(), static_cast<size_t>(kThreads * kRounds));
}

}  // namespace
}  // namespace qovi::telemetry

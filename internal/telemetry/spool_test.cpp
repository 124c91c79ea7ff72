/*
 * Tests of the disk spool. Each test opens a spool on a fresh temporary directory with a fake
 * clock, so segment names are predictable. It then drives Append, Next, Commit, Purge and Close
 * and checks what lands on disk (segment names and bytes, the exact cursor.json text) along with
 * Stats. Helpers build segment names and cursor records in the form the spool writes them, and
 * write raw bytes behind the spool's back to plant partial lines, foreign files and odd cursors.
 * Child processes cover a write cut short by a file size limit and a kill in mid-append. Threads
 * cover concurrent appends, deliveries and purges.
 */
#include "internal/telemetry/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/json_read_testing.h"
#include "internal/sys/fs.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/status_text.h"
#include "internal/testkit/temp_dir.h"

namespace qovi::telemetry {
namespace {

using testkit::Exists;
using testkit::ListDir;
using testkit::ReadAll;

// A cap of 2^40 bytes, which no test comes near, so the cap never deletes a segment in tests that
// use it.
constexpr int64_t kNoCap = int64_t{1} << 40;
// A spool on clock_ names its first segment Name(kStartNanos), and after clock_.Advance of n
// seconds it uses Name(kStartNanos + n * 1000000000).
constexpr int64_t kStartNanos = 1767225600LL * 1000000000LL;  // the fake clock's start

// Keeps only the entries starting with "seg-", so cursor.json and other files drop out; names the
// spool itself ignores, such as "seg-other.ndjson", stay in.
std::vector<std::string> Segments(const std::string& dir) {
  std::vector<std::string> segs;
  for (const std::string& n : ListDir(dir)) {
    // rfind with position 0 can only match at the start, so this is a prefix test.
    if (n.rfind("seg-", 0) == 0) segs.push_back(n);
  }
  return segs;
}

// Appends bytes to a file directly, bypassing the spool: used to plant segments and cursor files
// the spool never wrote, or to extend a segment the spool has open.
void AppendRaw(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << data;
}

// Zero-pads the nanoseconds to 20 digits, as the spool names segments: Name(1) is
// "seg-00000000000000000001.ndjson", which sorts before every name taken from the fake clock.
std::string Name(int64_t nanos) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "seg-%020lld.ndjson", static_cast<long long>(nanos));
  return buf;
}

// The exact bytes expected in cursor.json: members in the order segment, offset, dropped, with no
// spaces, as WritesItsMembersInOrder fixes. The segment is pasted in unescaped, so it only suits
// names without quotes or backslashes.
std::string Cursor(const std::string& segment, int64_t offset, int64_t dropped) {
  return "{\"segment\":\"" + segment + "\",\"offset\":" + std::to_string(offset) +
         ",\"dropped\":" + std::to_string(dropped) + "}";
}

class SpoolTest : public ::testing::Test {
 protected:
  // EXPECT rather than ASSERT because an ASSERT cannot return a value; on failure the test carries
  // on with a null spool.
  std::unique_ptr<Spool> Open(int64_t max_bytes = kNoCap) {
    auto r = OpenSpool(dir_, max_bytes, &clock_);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? std::move(r).value() : nullptr;
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  testkit::TempDir tmp_;
  // tmp_ is declared before dir_, so it is built first and Join can use it. The directory two
  // levels down does not exist until OpenSpool creates it, which the mode check in the first test
  // relies on.
  std::string dir_ = tmp_.Join("state/spool");
  testkit::FakeClock clock_;
};

TEST_F(SpoolTest, FirstAppendCreatesOneSegmentAndNoCursor) {
  auto sp = Open();
  // Opening creates the directory but writes neither a segment nor cursor.json.
  EXPECT_TRUE(ListDir(dir_).empty());
  struct stat st;
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_TRUE(sp->Append({"a", "bc"}).ok());
  EXPECT_EQ(ListDir(dir_), std::vector<std::string>{"seg-01767225600000000000.ndjson"});
  const std::string seg = Path("seg-01767225600000000000.ndjson");
  EXPECT_EQ(ReadAll(seg), "a\nbc\n");
  ASSERT_EQ(::stat(seg.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Later appends go to the same segment.
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(sp->Append({"d"}).ok());
  EXPECT_EQ(ListDir(dir_), std::vector<std::string>{"seg-01767225600000000000.ndjson"});
  EXPECT_EQ(ReadAll(seg), "a\nbc\nd\n");
  // "a\n" + "bc\n" + "d\n" is 7 bytes; with no cursor saved yet, all of them are pending.
  EXPECT_EQ(sp->Stats().pending_bytes, 7);
}

TEST_F(SpoolTest, NextOnNothingIsEmpty) {
  auto sp = Open();
  Batch b = sp->Next(5000, 4194304);
  EXPECT_TRUE(b.lines.empty());
  // An empty batch carries no segment, which is what Commit treats as nothing to do.
  EXPECT_EQ(b.segment, "");

  ASSERT_TRUE(sp->Append({"one"}).ok());
  b = sp->Next(5000, 4194304);
  ASSERT_EQ(b.lines, std::vector<std::string>{"one"});
  ASSERT_TRUE(sp->Commit(b).ok());
  EXPECT_TRUE(sp->Next(5000, 4194304).lines.empty());
  // The open segment, fully read, stays.
  EXPECT_EQ(Segments(dir_).size(), 1u);
}

TEST_F(SpoolTest, BatchLimits) {
  struct Case {
    std::string name;
    size_t lines;
    size_t line_size;
    std::vector<size_t> batches;
  };
  const std::vector<Case> cases = {
      {"line limit", 5001, 10, {5000, 1}},
      // 1000-byte lines take 1001 bytes each: the 4191st reaches 4194304.
      {"byte limit passed by the line reaching it", 5000, 1000, {4191, 809}},
      // 1024 bytes a line: the 4096th reaches the limit exactly.
      {"byte limit reached exactly", 4097, 1023, {4096, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case, so each starts with no segments; clock_ never advances here, so
    // every case gets the same segment name in its own directory.
    testkit::TempDir tmp;
    auto r = OpenSpool(tmp.path(), kNoCap, &clock_);
    ASSERT_TRUE(r.ok());
    auto& sp = *r;
    std::vector<std::string> lines;
    for (size_t i = 0; i < c.lines; ++i) {
      std::string l = std::to_string(i);
      l.resize(c.line_size, 'x');
      lines.push_back(l);
    }
    // One Append, so one segment even when its bytes pass 4 MiB: the "byte limit passed" case
    // writes 5000 * 1001 = 5,005,000 bytes, and a segment is only closed after the write.
    ASSERT_TRUE(sp->Append(lines).ok());
    size_t next = 0;
    int64_t end = 0;
    for (size_t want : c.batches) {
      Batch b = sp->Next(5000, 4194304);
      ASSERT_EQ(b.lines.size(), want);
      // Checking both ends of each batch shows that no line is skipped or repeated where one batch
      // meets the next.
      EXPECT_EQ(b.lines.front(), lines[next]);
      EXPECT_EQ(b.lines.back(), lines[next + want - 1]);
      // Each line takes line_size + 1 bytes with its "\n", so b.end is a running total: in the
      // line limit case, 5000 * 11 = 55000 after the first batch.
      end += static_cast<int64_t>(want * (c.line_size + 1));
      EXPECT_EQ(b.end, end);
      next += want;
      ASSERT_TRUE(sp->Commit(b).ok());
    }
    EXPECT_TRUE(sp->Next(5000, 4194304).lines.empty());
  }
}

TEST_F(SpoolTest, IncompleteLastLineWaitsForItsEnd) {
  auto sp = Open();
  ASSERT_TRUE(sp->Append({"one"}).ok());
  const std::string seg = Path(Segments(dir_).at(0));
  // Writes "tw" with no "\n" onto the segment the spool still has open, the way a line looks while
  // it is only partly written.
  AppendRaw(seg, "tw");

  Batch b = sp->Next(5000, 4194304);
  EXPECT_EQ(b.lines, std::vector<std::string>{"one"});
  EXPECT_EQ(b.end, 4);
  ASSERT_TRUE(sp->Commit(b).ok());
  // Only the complete "one\n" is consumed, so the saved offset is 4 and not 6.
  EXPECT_EQ(ReadAll(Path("cursor.json")), Cursor(Segments(dir_).at(0), 4, 0));

  // Not returned, not consumed.
  b = sp->Next(5000, 4194304);
  EXPECT_TRUE(b.lines.empty());
  EXPECT_EQ(ReadAll(Path("cursor.json")), Cursor(Segments(dir_).at(0), 4, 0));

  // Append continues the same segment, so "o\n" completes the planted "tw" as "two\n".
  ASSERT_TRUE(sp->Append({"o", "three"}).ok());
  b = sp->Next(5000, 4194304);
  EXPECT_EQ(b.lines, (std::vector<std::string>{"two", "three"}));
  // "one\n" ends at 4, "two\n" at 8 and "three\n" at 14.
  EXPECT_EQ(b.end, 14);
}

TEST_F(SpoolTest, NewlineOnlyLinesAreConsumedNotReturned) {
  auto sp = Open();
  ASSERT_TRUE(sp->Append({"a", "", "b", ""}).ok());
  Batch b = sp->Next(5000, 4194304);
  EXPECT_EQ(b.lines, (std::vector<std::string>{"a", "b"}));
  // "a\n\nb\n\n" is 6 bytes; both "\n"-only lines are consumed, so the batch reaches the end.
  EXPECT_EQ(b.end, 6);
  // They count toward neither limit.
  b = sp->Next(1, 2);
  EXPECT_EQ(b.lines, std::vector<std::string>{"a"});
  EXPECT_EQ(b.end, 2);
  ASSERT_TRUE(sp->Commit(b).ok());
  b = sp->Next(1, 2);
  EXPECT_EQ(b.lines, std::vector<std::string>{"b"});
  // The "\n" at offset 2 is consumed ahead of "b", which fills 3 to 5. The last "\n" is left
  // because the limit of one line was already reached.
  EXPECT_EQ(b.end, 5);
  ASSERT_TRUE(sp->Commit(b).ok());
  b = sp->Next(5000, 4194304);
  EXPECT_TRUE(b.lines.empty());

  // A closed segment holding only empty lines is consumed and deleted.
  const std::string closed = Name(1);
  // Name(1) sorts before the open segment, so the spool takes it as an older, closed segment and
  // deletes it once read.
  AppendRaw(Path(closed), "\n\n\n");
  b = sp->Next(5000, 4194304);
  EXPECT_TRUE(b.lines.empty());
  EXPECT_FALSE(Exists(Path(closed)));
}

// Appends one call of four 1 MiB lines: a segment that closes at once.
std::vector<std::string> FourMiB(char c) {
  // Each line takes 1048577 bytes with its "\n", so the four total 4,194,308 and reach the 4194304
  // closing size in a single call.
  return std::vector<std::string>(4, std::string(1 << 20, c));
}

TEST_F(SpoolTest, CommitAtTheEndOfASegment) {
  auto sp = Open();
  ASSERT_TRUE(sp->Append(FourMiB('a')).ok());  // closed at its size limit
  const std::string first = Segments(dir_).at(0);

  // Still the most recently opened segment: reading or committing it whole
  // does not delete it.
  Batch b = sp->Next(5000, 8 << 20);
  ASSERT_EQ(b.lines.size(), 4u);
  EXPECT_EQ(b.segment, first);
  EXPECT_EQ(b.end, 4 * ((1 << 20) + 1));
  ASSERT_TRUE(sp->Commit(b).ok());
  EXPECT_TRUE(Exists(Path(first)));
  EXPECT_EQ(ReadAll(Path("cursor.json")), Cursor(first, b.end, 0));

  clock_.Advance(std::chrono::seconds(1));
  // The first segment was closed at its size limit, so this Append opens a second one, named by
  // the advanced clock.
  ASSERT_TRUE(sp->Append({"x", "y"}).ok());  // opens a new segment
  const std::string second = Segments(dir_).at(1);
  EXPECT_EQ(second, Name(kStartNanos + 1000000000));

  // Committing the end of a closed segment deletes it and empties the cursor.
  b = sp->Next(5000, 4194304);
  EXPECT_EQ(b.segment, second);  // first is fully read: deleted on the way
  EXPECT_FALSE(Exists(Path(first)));
  // Deleting the fully read first segment made Next save a reset cursor before it returned the
  // second segment's batch.
  EXPECT_EQ(ReadAll(Path("cursor.json")), Cursor("", 0, 0));
  ASSERT_TRUE(sp->Commit(b).ok());
  // The end of the open segment keeps it, with the cursor at its end.
  EXPECT_TRUE(Exists(Path(second)));
  // "x\ny\n" is 4 bytes, so the cursor rests at the end of the open segment instead of deleting
  // it.
  EXPECT_EQ(ReadAll(Path("cursor.json")), Cursor(second, 4, 0));
  EXPECT_EQ(sp->Stats().pending_bytes, 0);
}

TEST_F(SpoolTest, CommitDeletesAClosedSegmentItEnds) {
  auto sp = Open();
  ASSERT_TRUE(sp->Append(FourMiB('a')).ok());
  const std::string first = Segments(dir_).at(0);
  // This opens the second segment at the same clock time, so after it "first" is no longer the
  // segment open for appending.
  ASSERT_TRUE(sp->Append({"next"}).ok());
  Batch b = sp->Next(5000, 8 << 20);
  ASSERT_EQ(b.segment, first);
  ASSERT_TRUE(sp->Commit(b).ok());
  EXPECT_FALSE(Exists(Path(first)));
  EXPECT_EQ(ReadAll(Path("cursor.json")), Cursor("", 0, 0));
  EXPECT_EQ(sp->Next(5000, 4194304).lines, std::vector<std::string>{"next"});
}

TEST_F(SpoolTest, SegmentsCloseAtFourMiB) {
  auto sp = Open();
  std::string line(1 << 20, 'z');
  ASSERT_TRUE(sp->Append({line, line, line}).ok());
  // Three lines of 1048577 bytes plus one of 1048570 bytes total 4,194,301.
  ASSERT_TRUE(sp->Append({std::string((1 << 20) - 7, 'z')}).ok());  // 4 MiB - 3 bytes
  EXPECT_EQ(Segments(dir_).size(), 1u);
  // 4,194,301 + 3 bytes of "ab\n" make exactly 4194304, which is enough to close the segment.
  ASSERT_TRUE(sp->Append({"ab"}).ok());  // reaches 4194304 exactly: closed
  EXPECT_EQ(Segments(dir_).size(), 1u);
  ASSERT_TRUE(sp->Append({"c"}).ok());
  EXPECT_EQ(Segments(dir_).size(), 2u);
  EXPECT_EQ(ReadAll(Path(Segments(dir_).at(1))), "c\n");
}

TEST_F(SpoolTest, ReopenResumesAtTheCursor) {
  {
    auto sp = Open();
    ASSERT_TRUE(sp->Append({"a", "b", "c"}).ok());
    Batch b = sp->Next(2, 4194304);
    ASSERT_TRUE(sp->Commit(b).ok());
    ASSERT_TRUE(sp->Close().ok());
    // A second Close with no segment open still succeeds.
    ASSERT_TRUE(sp->Close().ok());
  }
  auto sp = Open();
  // Next(2, ...) committed "a\n" and "b\n" (offset 4); the reopened spool reads that cursor,
  // leaving "c\n", which is 2 bytes.
  EXPECT_EQ(sp->Stats().pending_bytes, 2);
  Batch b = sp->Next(5000, 4194304);
  EXPECT_EQ(b.lines, std::vector<std::string>{"c"});
  // No longer the segment open for appending: committing its end deletes it.
  ASSERT_TRUE(sp->Commit(b).ok());
  EXPECT_TRUE(Segments(dir_).empty());
  EXPECT_EQ(sp->Stats().pending_bytes, 0);
}

TEST_F(SpoolTest, SegmentNamesKeepCreationOrder) {
  // A name already taken is bumped by a nanosecond.
  {
    auto sp = Open();
    ASSERT_TRUE(sp->Append({"a"}).ok());
    ASSERT_TRUE(sp->Close().ok());
    ASSERT_TRUE(sp->Append({"b"}).ok());
    // Close then Append at an unchanged clock would reuse the first name, so the second segment
    // gets kStartNanos + 1.
    EXPECT_EQ(Segments(dir_), (std::vector<std::string>{Name(kStartNanos), Name(kStartNanos + 1)}));
  }
  // A clock that stepped back still names the new segment after the newest.
  testkit::TempDir tmp;
  const std::string dir = tmp.Join("spool");
  ASSERT_TRUE(sys::MkdirAll(dir, 0700).ok());
  AppendRaw(dir + "/" + Name(kStartNanos + 5000), "old\n");
  // This does not match the "seg-<20 digits>.ndjson" form, so it is neither a segment nor a name
  // to order after; it stays untouched.
  AppendRaw(dir + "/seg-other.ndjson", "");  // not a name of ours
  auto r = OpenSpool(dir, kNoCap, &clock_);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE((*r)->Append({"new"}).ok());
  // The expected order is plain string order, which puts "seg-other" after the digit names.
  EXPECT_EQ(Segments(dir), (std::vector<std::string>{Name(kStartNanos + 5000),
                                                     Name(kStartNanos + 5001),
                                                     "seg-other.ndjson"}));
  EXPECT_EQ(ReadAll(dir + "/" + Name(kStartNanos + 5001)), "new\n");
}

TEST_F(SpoolTest, OtherFilesAreIgnored) {
  ASSERT_TRUE(sys::MkdirAll(dir_, 0700).ok());
  AppendRaw(Path("notes.txt"), "x\n");
  AppendRaw(Path("seg-1.json"), "y\n");
  AppendRaw(Path("xseg-1.ndjson"), "z\n");
  auto sp = Open();
  EXPECT_EQ(sp->Stats().pending_bytes, 0);
  EXPECT_TRUE(sp->Next(5000, 4194304).lines.empty());
  // Nothing is deleted or added: not even cursor.json is written by opening, Stats or an empty
  // Next.
  EXPECT_EQ(ListDir(dir_).size(), 3u);
}

TEST_F(SpoolTest, CapDeletesOldestClosedSegments) {
  // Three closed segments and a cursor two lines into the oldest.
  {
    // Three closed segments of 4,194,308 bytes each, with distinct names because the clock
    // advances between them; the spool is destroyed without Close at the end of the block.
    auto sp = Open();
    ASSERT_TRUE(sp->Append(FourMiB('a')).ok());
    clock_.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(sp->Append(FourMiB('b')).ok());
    clock_.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(sp->Append(FourMiB('c')).ok());
    Batch b = sp->Next(2, 8 << 20);
    ASSERT_EQ(b.lines.size(), 2u);
    ASSERT_TRUE(sp->Commit(b).ok());
  }
  std::vector<std::string> segs = Segments(dir_);
  ASSERT_EQ(segs.size(), 3u);

  // 9 MiB: deleting the oldest is enough.
  {
    clock_.Advance(std::chrono::seconds(1));
    auto sp = Open(9 << 20);
    // The total is 3 * 4,194,308 + 2 = 12,582,926, over the 9,437,184-byte cap. Deleting the
    // oldest leaves 8,388,618, under it. Its 2 uncommitted lines count as dropped, and the cursor
    // that pointed into it is reset.
    ASSERT_TRUE(sp->Append({"x"}).ok());
    EXPECT_EQ(Segments(dir_), (std::vector<std::string>{segs[1], segs[2], Name(kStartNanos + 3000000000)}));
    EXPECT_EQ(ReadAll(Path("cursor.json")), Cursor("", 0, 2));
    EXPECT_EQ(sp->Stats().dropped, 2);
    ASSERT_TRUE(sp->Close().ok());
  }
  // A cap of one byte deletes every closed segment but stops at the open one.
  {
    clock_.Advance(std::chrono::seconds(1));
    auto sp = Open(1);
    // With the "x\n" segment closed, all three older segments go: 2 + 4 + 1 lines added to the 2
    // already dropped give 11. The open "y\n" is the 2 pending bytes.
    ASSERT_TRUE(sp->Append({"y"}).ok());
    EXPECT_EQ(Segments(dir_), std::vector<std::string>{Name(kStartNanos + 4000000000)});
    // Two segments of four lines and the closed "x\n" one.
    EXPECT_EQ(ReadAll(Path("cursor.json")), Cursor("", 0, 11));
    EXPECT_EQ(sp->Stats().dropped, 11);
    EXPECT_EQ(sp->Stats().pending_bytes, 2);
    // Over the cap with one segment: nothing more happens.
    ASSERT_TRUE(sp->Append({"z"}).ok());
    EXPECT_EQ(Segments(dir_).size(), 1u);
    EXPECT_EQ(sp->Stats().dropped, 11);
  }
}

TEST_F(SpoolTest, CapCountsUndeliveredLines) {
  struct Case {
    std::string name;
    std::string content;
    int64_t cursor_offset;  // -1: the cursor names another segment
    int64_t dropped;
  };
  const std::string huge(Spool::kMaxCountedLine, 'h');
  const std::vector<Case> cases = {
      {"complete lines", "a\nb\n", -1, 2},
      {"last line without end counts", "a\n\nb", -1, 3},
      {"from the cursor", "a\n\nb", 2, 2},
      {"cursor at the end", "a\nb\n", 4, 0},
      {"empty lines count", "\n\n", -1, 2},
      {"empty file", "", -1, 0},
      {"a line of 16 MiB ends the count", "x\n" + huge + "\ny\n", -1, 1},
      {"a shorter one does not", "x\n" + huge.substr(1) + "\ny\n", -1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir tmp;
    const std::string dir = tmp.Join("spool");
    ASSERT_TRUE(sys::MkdirAll(dir, 0700).ok());
    AppendRaw(dir + "/" + Name(1), c.content);
    AppendRaw(dir + "/" + Name(2), "other\n");
    if (c.cursor_offset >= 0) {
      AppendRaw(dir + "/cursor.json", Cursor(Name(1), c.cursor_offset, 5));
    } else {
      AppendRaw(dir + "/cursor.json", Cursor(Name(2), 0, 5));
    }
    // A cap of 0 is passed by any byte, so the first Append deletes every segment except the one
    // it opened.
    auto r = OpenSpool(dir, 0, &clock_);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE((*r)->Append({"new"}).ok());
    // Both old segments go; "other" adds its one line.
    EXPECT_EQ(Segments(dir), std::vector<std::string>{Name(kStartNanos)});
    EXPECT_EQ((*r)->Stats().dropped, 5 + c.dropped + 1);
    // The cursor's 5 dropped lines carry over, and the cursor, which named a deleted segment, is
    // reset.
    EXPECT_EQ(ReadAll(dir + "/cursor.json"), Cursor("", 0, 5 + c.dropped + 1));
  }
}

TEST_F(SpoolTest, CapPassesOverASegmentThatCannotBeDeleted) {
  ASSERT_TRUE(sys::MkdirAll(dir_, 0700).ok());
  // A directory under a segment's name: listed and sized, never deleted.
  const std::string stuck = Path(Name(1));
  // A directory can be listed and sized like a segment, but deleting it as a file fails; that is
  // how a segment that cannot be deleted is made here.
  ASSERT_EQ(::mkdir(stuck.c_str(), 0700), 0);
  AppendRaw(stuck + "/keep", "k");
  struct stat st;
  ASSERT_EQ(::stat(stuck.c_str(), &st), 0);
  const int64_t stuck_size = st.st_size;
  AppendRaw(Path(Name(2)), "a\nb\n");

  auto sp = Open(stuck_size + 5);
  // stuck + 6 is over stuck + 5. The cap passes over the directory and deletes Name(2), dropping
  // its 2 lines and leaving stuck + 2.
  ASSERT_TRUE(sp->Append({"c"}).ok());  // total stuck + 4 + 2
  EXPECT_EQ(Segments(dir_), (std::vector<std::string>{Name(1), Name(kStartNanos)}));
  EXPECT_EQ(sp->Stats().dropped, 2);
  ASSERT_TRUE(sp->Append({"d"}).ok());  // stuck + 4: within the cap
  // stuck + 6 again, but the only deletable candidate is the open segment, so nothing more is
  // dropped.
  ASSERT_TRUE(sp->Append({"e"}).ok());  // over it again; only the open one is left
  EXPECT_EQ(Segments(dir_), (std::vector<std::string>{Name(1), Name(kStartNanos)}));
  EXPECT_EQ(sp->Stats().dropped, 2);
  EXPECT_EQ(ReadAll(Path("cursor.json")), Cursor("", 0, 2));

  // Delivery goes past it too.
  Batch b = sp->Next(5000, 4194304);
  // Next reads past the directory, which it cannot read as a segment, to the open segment.
  EXPECT_EQ(b.lines, (std::vector<std::string>{"c", "d", "e"}));
}

TEST_F(SpoolTest, PurgeKeepsTheDroppedTotal) {
  ASSERT_TRUE(sys::MkdirAll(dir_, 0700).ok());
  // A cursor planted with 17 dropped lines, which the spool loads at open.
  AppendRaw(Path("cursor.json"), Cursor("", 0, 17));
  auto sp = Open();
  ASSERT_TRUE(sp->Append(FourMiB('a')).ok());
  ASSERT_TRUE(sp->Append({"b", "c"}).ok());
  ASSERT_TRUE(sp->Commit(sp->Next(1, 4194304)).ok());
  ASSERT_TRUE(sp->Purge().ok());
  // Purge deletes both segments and leaves no temporary cursor file behind.
  EXPECT_EQ(ListDir(dir_), std::vector<std::string>{"cursor.json"});
  EXPECT_EQ(ReadAll(Path("cursor.json")), Cursor("", 0, 17));
  SpoolStats s = sp->Stats();
  EXPECT_EQ(s.pending_bytes, 0);
  EXPECT_EQ(s.dropped, 17);
  EXPECT_TRUE(sp->Next(5000, 4194304).lines.empty());

  // Appending after a purge opens a new segment.
  ASSERT_TRUE(sp->Append({"d"}).ok());
  EXPECT_EQ(sp->Next(5000, 4194304).lines, std::vector<std::string>{"d"});
}

TEST_F(SpoolTest, CommitOfADeletedSegmentResetsTheCursor) {
  // Purged between Next and Commit.
  {
    auto sp = Open();
    ASSERT_TRUE(sp->Append({"aaaa", "bbbb"}).ok());
    Batch b = sp->Next(5000, 4194304);
    // "aaaa\n" + "bbbb\n" is 10 bytes.
    ASSERT_EQ(b.end, 10);
    ASSERT_TRUE(sp->Purge().ok());
    // The batch's segment is gone, so Commit resets the cursor instead of placing it at offset 10
    // in a missing file.
    ASSERT_TRUE(sp->Commit(b).ok());
    EXPECT_EQ(ReadAll(Path("cursor.json")), Cursor("", 0, 0));
    EXPECT_EQ(sp->Stats().pending_bytes, 0);
    ASSERT_TRUE(sp->Append({"c"}).ok());
    EXPECT_EQ(sp->Stats().pending_bytes, 2);
    EXPECT_EQ(sp->Next(5000, 4194304).lines, std::vector<std::string>{"c"});
  }
  // Deleted by the cap between Next and Commit.
  testkit::TempDir tmp;
  const std::string dir = tmp.Join("spool");
  ASSERT_TRUE(sys::MkdirAll(dir, 0700).ok());
  // 10 bytes, followed by a 4-byte segment.
  AppendRaw(dir + "/" + Name(1), "old1\nold2\n");
  AppendRaw(dir + "/" + Name(2), "mid\n");
  auto r = OpenSpool(dir, 6, &clock_);
  ASSERT_TRUE(r.ok());
  auto& sp = *r;
  Batch b = sp->Next(1, 4194304);
  ASSERT_EQ(b.lines, std::vector<std::string>{"old1"});
  // 10 + 4 + 4 = 18 is over 6. Deleting Name(1) drops its 2 lines, since nothing was committed,
  // and leaves 8. Deleting Name(2) drops 1 more and leaves 4.
  ASSERT_TRUE(sp->Append({"new"}).ok());  // the cap deletes both old segments
  ASSERT_EQ(Segments(dir), std::vector<std::string>{Name(kStartNanos)});
  ASSERT_TRUE(sp->Commit(b).ok());
  // The stale batch resets the cursor, but the 3 dropped lines stay.
  EXPECT_EQ(ReadAll(dir + "/cursor.json"), Cursor("", 0, 3));
  EXPECT_EQ(sp->Stats().pending_bytes, 4);
  EXPECT_EQ(sp->Next(5000, 4194304).lines, std::vector<std::string>{"new"});
}

TEST_F(SpoolTest, StatsCountsPendingBytes) {
  auto sp = Open();
  EXPECT_EQ(sp->Stats().pending_bytes, 0);
  ASSERT_TRUE(sp->Append({"12345", "678"}).ok());
  // "12345\n" + "678\n" is 10 bytes.
  EXPECT_EQ(sp->Stats().pending_bytes, 10);
  ASSERT_TRUE(sp->Commit(sp->Next(1, 4194304)).ok());
  // Committing "12345\n" moves the cursor to 6, leaving 4.
  EXPECT_EQ(sp->Stats().pending_bytes, 4);
  // A cursor past a segment that shrank never makes the total negative.
  ASSERT_TRUE(sp->Close().ok());
  // Cutting the segment to 2 bytes puts the cursor at 6, past its end; 2 - 6 = -4 is reported as
  // 0.
  ASSERT_EQ(::truncate(Path(Segments(dir_).at(0)).c_str(), 2), 0);
  EXPECT_EQ(sp->Stats().pending_bytes, 0);
}

TEST_F(SpoolTest, CursorFileIsReadLeniently) {
  struct Case {
    std::string name;
    std::string cursor;
    std::vector<std::string> next;
    int64_t pending;
    int64_t dropped;
  };
  const std::string seg = Name(1);
  const std::vector<Case> cases = {
      {"valid", Cursor(seg, 3, 7), {"cd", "ef"}, 6, 7},
      {"names in any case", "{\"SEGMENT\":\"" + seg + "\",\"Offset\":6,\"DROPPED\":2}", {"ef"}, 3, 2},
      {"offset of the wrong type", "{\"segment\":\"" + seg + "\",\"offset\":\"3\",\"dropped\":7}",
       {"ab", "cd", "ef"}, 9, 7},
      {"fractional offset", "{\"segment\":\"" + seg + "\",\"offset\":3.0,\"dropped\":1}",
       {"ab", "cd", "ef"}, 9, 1},
      {"segment of the wrong type", "{\"segment\":1,\"offset\":3,\"dropped\":4}", {"ab", "cd", "ef"}, 9, 4},
      {"null members", "{\"segment\":null,\"offset\":null,\"dropped\":null}", {"ab", "cd", "ef"}, 9, 0},
      {"not JSON", "{\"segment\":", {"ab", "cd", "ef"}, 9, 0},
      {"not an object", "[1,2]", {"ab", "cd", "ef"}, 9, 0},
      {"unknown members", "{\"x\":1,\"dropped\":3}", {"ab", "cd", "ef"}, 9, 3},
      {"empty", "", {"ab", "cd", "ef"}, 9, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir tmp;
    const std::string dir = tmp.Join("spool");
    ASSERT_TRUE(sys::MkdirAll(dir, 0700).ok());
    // 9 bytes in all, three lines of 3 bytes each.
    AppendRaw(dir + "/" + seg, "ab\ncd\nef\n");
    AppendRaw(dir + "/cursor.json", c.cursor);
    auto r = OpenSpool(dir, kNoCap, &clock_);
    ASSERT_TRUE(r.ok());
    SpoolStats s = (*r)->Stats();
    EXPECT_EQ(s.pending_bytes, c.pending);
    EXPECT_EQ(s.dropped, c.dropped);
    EXPECT_EQ((*r)->Next(5000, 4194304).lines, c.next);
  }
}

// The corners every reader of the system's records reads alike, in the
// cursor file's segment, with the corners the cursor has always been read
// with.
TEST(CursorFileTest, RecordCorners) {
  // The shared harness feeds corner-case records to this reader and to the system's other record
  // readers; the differs flags name the corners where this one parts from them.
  base::testing::ExpectReadsRecordCornersAlike({
      .member = "segment",
      .read = [](std::string_view text) -> Result<std::string> {
        CursorFile cursor;
        // A decode failure becomes an error; a success yields the segment member, which is what
        // the harness compares.
        if (!DecodeCursorFile(text, &cursor)) return Error("not read");
        return cursor.segment;
      },
      .differs = {.equal_keys_merge = true,
                  .big_numbers_fail = true,
                  .lone_surrogates_fail = true,
                  .byte_order_mark_skipped = true,
                  .wrong_types_skipped = true,
                  .ascii_fold_only = true},
      .error_texts = false,
  });
}

TEST(CursorFileTest, WritesItsMembersInOrder) {
  EXPECT_EQ(EncodeCursorFile({"seg-00000000000000000001.ndjson", 12, 3}),
            R"({"segment":"seg-00000000000000000001.ndjson","offset":12,"dropped":3})");
  // An empty cursor still writes all three members.
  EXPECT_EQ(EncodeCursorFile({}), R"({"segment":"","offset":0,"dropped":0})");
}

TEST_F(SpoolTest, Errors) {
  const std::string file = tmp_.WriteFile("file", "x");
  // The parent of the spool directory is a regular file, so creating the directory fails with "not
  // a directory".
  auto r = OpenSpool(file + "/spool", kNoCap, &clock_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "creating spool dir: mkdir " + file + ": not a directory");

  auto sp = Open();
  // Open wrote nothing yet, so the directory is empty and rmdir can remove it from under the
  // spool.
  ASSERT_EQ(::rmdir(dir_.c_str()), 0);
  Status s = sp->Append({"a"});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "opening spool segment: open " + dir_ + "/" + Name(kStartNanos) +
                                     ": no such file or directory");
  // Saving the cursor fails the same way.
  s = sp->Purge();
  ASSERT_FALSE(s.ok());
  // The cursor is written to "cursor.json.tmp" first, so that is the path in the error, and it
  // comes without a prefix.
  EXPECT_EQ(s.error().message(), "open " + dir_ + "/cursor.json.tmp: no such file or directory");
}

// Runs body in a child process and returns its exit status (-1 if it did
// not exit normally). The child writes its findings to fd.
template <class F>
int InChild(F body, int* read_fd) {
  // The child writes its findings into p[1]; the parent keeps p[0] and closes its copy of p[1], so
  // reading sees end of file once the child has exited.
  int p[2];
  if (::pipe(p) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    // _exit rather than exit, so the child skips atexit handlers and stdio flushes inherited from
    // the test runner.
    int code = body(p[1]);
    ::_exit(code);
  }
  ::close(p[1]);
  *read_fd = p[0];
  int status = 0;
  // The child is reaped before anything is read, so its findings must fit in the pipe's buffer.
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadFd(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// This runs in a child because the file size limit and the SIGXFSZ disposition apply to the whole
// process and would otherwise affect the test runner.
TEST_F(SpoolTest, FailedWriteLeavesNoPartialLine) {
  int fd = -1;
  int code = InChild(
      [&](int out) {
        ::signal(SIGXFSZ, SIG_IGN);
        auto r = OpenSpool(dir_, kNoCap, &clock_);
        if (!r.ok() || !(*r)->Append({"first"}).ok()) return 2;
        struct rlimit rl;
        ::getrlimit(RLIMIT_FSIZE, &rl);
        const rlim_t saved = rl.rlim_cur;
        rl.rlim_cur = 20;  // the next write gets 14 of its 101 bytes in
        if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) return 3;
        // "first\n" is 6 bytes, so the 101-byte line is cut short at 20, and Append must truncate
        // the file back to 6.
        Status s = (*r)->Append({std::string(100, 'x')});
        rl.rlim_cur = saved;
        ::setrlimit(RLIMIT_FSIZE, &rl);
        std::string msg = testkit::StatusText(s);
        (void)!::write(out, msg.data(), msg.size());
        if (!(*r)->Append({"second"}).ok()) return 4;
        return 0;
      },
      &fd);
  std::string msg = ReadFd(fd);
  ASSERT_EQ(code, 0);
  const std::string seg = dir_ + "/" + Name(kStartNanos);
  EXPECT_EQ(msg, "writing spool: write " + seg + ": file too large");
  // "second" lands right after "first\n", so none of the cut line survived.
  EXPECT_EQ(ReadAll(seg), "first\nsecond\n");
  auto sp = Open();
  EXPECT_EQ(sp->Next(5000, 4194304).lines, (std::vector<std::string>{"first", "second"}));
}

std::string TestLine(int batch, int line) {
  // Each line is 2000 bytes and wholly determined by the two numbers at its start, so a reader can
  // rebuild it and catch a torn or mixed line.
  std::string s = "b" + std::to_string(batch) + "-l" + std::to_string(line) + "-";
  s.resize(2000 - 4, static_cast<char>('a' + (batch + line) % 26));
  return s + "-end";
}

TEST_F(SpoolTest, KillDuringAppendsLosesNothingReported) {
  // 40 lines of 2001 bytes make 80,040 bytes an Append; the 150 reports awaited come to 12,006,000
  // bytes, which closes at least two 4 MiB segments.
  constexpr int kLinesPerBatch = 40;
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    // No fake clock: the child runs on the system clock, and the parent only reads what it wrote.
    auto r = OpenSpool(dir_, kNoCap);
    if (!r.ok()) ::_exit(2);
    for (int b = 0;; ++b) {
      std::vector<std::string> lines;
      for (int l = 0; l < kLinesPerBatch; ++l) lines.push_back(TestLine(b, l));
      if (!(*r)->Append(lines).ok()) ::_exit(3);
      // A batch is reported only after Append returned success, so every reported batch was
      // written and synced before the kill.
      if (::write(p[1], &b, sizeof b) != sizeof b) ::_exit(4);
    }
  }
  ::close(p[1]);
  // Let it run through a few segments, then kill it mid-flight.
  std::vector<int> reported;
  int b;
  while (reported.size() < 150 && ::read(p[0], &b, sizeof b) == sizeof b) reported.push_back(b);
  ASSERT_EQ(reported.size(), 150u);
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child that died any other way would mean the loop failed on its own, not that it was killed.
  ASSERT_TRUE(WIFSIGNALED(status));
  while (::read(p[0], &b, sizeof b) == sizeof b) reported.push_back(b);
  ::close(p[0]);

  auto sp = Open();
  std::set<std::pair<int, int>> seen;
  for (;;) {
    Batch batch = sp->Next(5000, 4194304);
    if (batch.lines.empty()) break;
    for (std::string_view view : batch.lines) {
      const std::string line(view);
      int bn = -1, ln = -1;
      ASSERT_EQ(std::sscanf(line.c_str(), "b%d-l%d-", &bn, &ln), 2) << line.substr(0, 40);
      // Lines of unreported batches may be missing, but any line that is delivered must be whole.
      ASSERT_EQ(line, TestLine(bn, ln)) << "torn line";
      seen.insert({bn, ln});
    }
    ASSERT_TRUE(sp->Commit(batch).ok());
  }
  for (int rb : reported) {
    for (int l = 0; l < kLinesPerBatch; ++l) {
      ASSERT_TRUE(seen.count({rb, l})) << "batch " << rb << " line " << l << " lost";
    }
  }
}

// Commit writes the cursor file after letting the spool's lock go, while
// purges save theirs under it: however the saves interleave, every call
// succeeds and the file left describes the spool as it is.
TEST_F(SpoolTest, CursorFileKeepsTheNewestCursorUnderConcurrentSaves) {
  auto sp = Open();
  std::atomic<bool> done{false};
  std::atomic<int> purges{0};
  std::jthread purger([&] {
    while (!done) {
      // Purging while the main thread commits makes Commit's unlocked cursor write race with
      // Purge's locked one.
      if (sp->Purge().ok()) ++purges;
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(sp->Append({"line-" + std::to_string(i), "more"}).ok());
    Batch b = sp->Next(1, 1 << 20);
    // A purge between Append and Next can leave nothing to read, and an empty batch has no segment
    // to commit.
    if (!b.segment.empty()) {
      ASSERT_TRUE(sp->Commit(b).ok());
    }
  }
  done = true;
  purger.join();
  EXPECT_GT(purges.load(), 0);

  // Whatever came last, the file describes the spool as it is: a segment it
  // names exists, and a spool opened afresh sees the same pending bytes.
  const SpoolStats before = sp->Stats();
  ASSERT_TRUE(sp->Close().ok());
  // Destroying the spool after Close leaves only what is on disk for the checks below.
  sp.reset();
  const std::string cursor = ReadAll(Path("cursor.json"));
  // parse throws on malformed text, so a torn cursor file fails the test.
  const auto record = nlohmann::json::parse(cursor);
  const std::string named = record.at("segment").get<std::string>();
  if (!named.empty()) {
    EXPECT_TRUE(Exists(Path(named))) << cursor;
  }
  auto again = Open();
  // A cursor that lagged behind a purge or a commit would make the fresh spool count different
  // pending bytes.
  EXPECT_EQ(again->Stats().pending_bytes, before.pending_bytes) << cursor;
  EXPECT_EQ(again->Stats().dropped, before.dropped);
}

TEST_F(SpoolTest, ConcurrentAppendsAndDelivery) {
  auto sp = Open();
  constexpr int kWriters = 4;
  constexpr int kCalls = 100;
  constexpr int kLines = 20;
  std::vector<std::jthread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int c = 0; c < kCalls; ++c) {
        std::vector<std::string> lines;
        for (int l = 0; l < kLines; ++l) {
          // Each line is unique by writer, call and line number, so a duplicate shows in the set
          // count below.
          lines.push_back("w" + std::to_string(w) + "-c" + std::to_string(c) + "-l" +
                          std::to_string(l) + std::string(500, 'p'));
        }
        if (!sp->Append(lines).ok()) ++failures;
      }
    });
  }
  std::multiset<std::string> got;
  // A deadline, so lost lines end the loop with a failure instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (got.size() < kWriters * kCalls * kLines && std::chrono::steady_clock::now() < deadline) {
    // Lines are 509 to 511 bytes with their "\n", so the 64 KiB limit ends a batch after about 129
    // lines, well before 300.
    Batch b = sp->Next(300, 64 << 10);
    for (std::string_view l : b.lines) got.emplace(l);
    if (!b.segment.empty()) {
      ASSERT_TRUE(sp->Commit(b).ok());
    }
    (void)sp->Stats();
  }
  // Destroying a jthread joins it, so every writer has finished before failures is read.
  writers.clear();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(got.size(), static_cast<size_t>(kWriters * kCalls * kLines));
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size()) << "duplicates";
  // After all 8000 lines are committed, nothing is pending.
  EXPECT_EQ(sp->Stats().pending_bytes, 0);
}

}  // namespace
}  // namespace qovi::telemetry

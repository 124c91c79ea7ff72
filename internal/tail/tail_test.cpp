#include "internal/tail/tail.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/json_read_testing.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/temp_dir.h"

namespace qovi::tail {
namespace {

using testkit::TempDir;

constexpr int64_t kBudget = 8 << 20;

// Sets a file's modification time to `ago` seconds before t.
void SetMTime(const std::string& path, const base::Instant& t, int64_t ago) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(t.UnixSeconds() - ago);
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

std::string IDOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "";
  return FileID(st);
}

std::vector<std::string> Texts(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const Line& l : lines) out.push_back(l.text);
  return out;
}

class TailerTest : public ::testing::Test {
 protected:
  TailerTest() : clock_(base::Instant::SystemNow()) {
    auto cp = telemetry::LoadCheckpoints(dir_.Join("state"));
    EXPECT_TRUE(cp.ok());
    cp_ = std::move(cp).value();
    logs_ = dir_.MakeDir("logs");
  }

  std::unique_ptr<Tailer> NewTailer(const std::string& glob) {
    return std::make_unique<Tailer>(glob, cp_.get(), &clock_);
  }
  std::string Glob() const { return logs_ + "/*.log"; }
  std::optional<Position> Stored(const std::string& path) { return DecodePosition(cp_->Get(Tailer::Key(path))); }
  // Marks the glob as read before, so new files are read from their start.
  void MarkRead() { ASSERT_TRUE(cp_->SetMany({{Tailer::GlobKey(Glob()), "1"}}).ok()); }

  TempDir dir_;
  testkit::FakeClock clock_;
  std::unique_ptr<telemetry::Checkpoints> cp_;
  std::string logs_;
};

TEST_F(TailerTest, FirstReadStartsAtTheEndAndMarksTheGlob) {
  const std::string a = dir_.WriteFile("logs/a.log", "old 1\nold 2\n");
  auto t = NewTailer(Glob());
  EXPECT_TRUE(t->Read(kBudget).empty());
  EXPECT_EQ(cp_->Get(Tailer::GlobKey(Glob())), "1");
  auto pos = Stored(a);
  ASSERT_TRUE(pos.has_value());
  EXPECT_EQ(pos->offset, 12);
  EXPECT_EQ(pos->id, IDOf(a));
  EXPECT_EQ(pos->first, clock_.Now().UnixNanos());

  testkit::AppendFile(a, "new\n");
  auto lines = t->Read(kBudget);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].path, a);
  EXPECT_EQ(lines[0].text, "new");
  EXPECT_EQ(lines[0].offset, 12);
  EXPECT_EQ(lines[0].file_id, pos->Incarnation());
  EXPECT_EQ(lines[0].Key(), pos->Incarnation() + ":12");
  // A new tailer over the same glob continues where this one stopped.
  testkit::AppendFile(a, "next\n");
  EXPECT_EQ(Texts(NewTailer(Glob())->Read(kBudget)), std::vector<std::string>{"next"});
}

TEST_F(TailerTest, LineEndsPartialLinesAndLongLines) {
  MarkRead();
  auto t = NewTailer(Glob());
  const std::string a = dir_.WriteFile("logs/a.log", "");
  EXPECT_TRUE(t->Read(kBudget).empty());

  const std::string long_line(300 * 1024, 'x');
  testkit::AppendFile(a, "crlf\r\n\n\ntwo cr\r\r\n" + long_line + "\nafter\npart");
  auto lines = t->Read(kBudget);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].text, "crlf");
  EXPECT_EQ(lines[0].offset, 0);
  EXPECT_EQ(lines[1].text, "two cr\r");  // empty lines yield nothing but count
  EXPECT_EQ(lines[1].offset, 8);
  EXPECT_EQ(lines[2].text.size(), kMaxLineBytes);
  EXPECT_EQ(lines[2].offset, 17);
  EXPECT_EQ(lines[3].text, "after");
  EXPECT_EQ(lines[3].offset, 17 + static_cast<int64_t>(long_line.size()) + 1);
  const int64_t part_at = lines[3].offset + 6;
  EXPECT_EQ(Stored(a)->offset, part_at);
  EXPECT_EQ(Stored(a)->mtime, 0);  // the partial line is left: not at the end

  EXPECT_TRUE(t->Read(kBudget).empty());
  testkit::AppendFile(a, "ial\r\n");
  lines = t->Read(kBudget);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "partial");
  EXPECT_EQ(lines[0].offset, part_at);
}

TEST_F(TailerTest, AnUnterminatedLineIsHeldNotReadAgain) {
  MarkRead();
  auto t = NewTailer(Glob());
  // The first line is longer than the head, so the change below is not
  // taken for a rewrite.
  const std::string done(300, 'd');
  const std::string a = dir_.WriteFile("logs/a.log", done + "\nfirst half");
  EXPECT_EQ(Texts(t->Read(kBudget)), std::vector<std::string>{done});
  EXPECT_TRUE(t->Read(kBudget).empty());
  // The held bytes are not read again: a change inside them that leaves the
  // size alone is not seen once the writer goes on.
  {
    const int fd = ::open(a.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "FIRST", 5, 301), 5);
    ::close(fd);
  }
  testkit::AppendFile(a, ", then");
  EXPECT_TRUE(t->Read(kBudget).empty());
  testkit::AppendFile(a, " the rest\r\nnext\n");
  auto lines = t->Read(kBudget);
  ASSERT_EQ(Texts(lines), (std::vector<std::string>{"first half, then the rest", "next"}));
  EXPECT_EQ(lines[0].offset, 301);
  EXPECT_EQ(lines[1].offset, 328);

  // A long line written in pieces is cut as it would be in one piece; a new
  // tailer (a restart) reads what is unfinished from its first byte.
  const std::string b = dir_.WriteFile("logs/b.log", "");
  EXPECT_TRUE(t->Read(kBudget).empty());
  testkit::AppendFile(b, std::string(200 * 1024, 'x'));
  EXPECT_TRUE(t->Read(kBudget).empty());
  testkit::AppendFile(b, std::string(100 * 1024, 'y'));
  EXPECT_TRUE(t->Read(kBudget).empty());
  testkit::AppendFile(b, "\npart");
  lines = t->Read(kBudget);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, std::string(200 * 1024, 'x') + std::string(kMaxLineBytes - 200 * 1024, 'y'));
  EXPECT_EQ(Stored(b)->offset, 300 * 1024 + 1);
  testkit::AppendFile(b, "ial\n");
  EXPECT_EQ(Texts(NewTailer(Glob())->Read(kBudget)), std::vector<std::string>{"partial"});

  // Rewritten in place to a shorter content: the held bytes go.
  const std::string c = dir_.WriteFile("logs/c.log", "");
  EXPECT_TRUE(t->Read(kBudget).empty());
  testkit::AppendFile(c, "abcdefgh");
  EXPECT_TRUE(t->Read(kBudget).empty());
  ASSERT_EQ(::truncate(c.c_str(), 3), 0);
  testkit::AppendFile(c, "XYZ\n");
  EXPECT_EQ(Texts(t->Read(kBudget)), std::vector<std::string>{"abcXYZ"});
}

TEST_F(TailerTest, LongLineEndingInCarriageReturnAtTheCut) {
  MarkRead();
  auto t = NewTailer(Glob());
  // A line one byte over the limit whose last byte is the "\r" keeps all of
  // its text; one two bytes over is cut.
  const std::string a = dir_.WriteFile("logs/a.log", std::string(kMaxLineBytes, 'a') + "\r\n" +
                                                         std::string(kMaxLineBytes + 1, 'b') + "\r\n");
  auto lines = t->Read(kBudget);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, std::string(kMaxLineBytes, 'a'));
  EXPECT_EQ(lines[1].text, std::string(kMaxLineBytes, 'b'));
  EXPECT_EQ(lines[1].offset, static_cast<int64_t>(kMaxLineBytes) + 2);
}

TEST_F(TailerTest, RenameRotationDrainsTheRotatedFileFirst) {
  const std::string a = dir_.WriteFile("logs/a.log", "one\n");
  auto t = NewTailer(Glob());
  ASSERT_TRUE(t->Read(kBudget).empty());
  testkit::AppendFile(a, "two\n");
  ASSERT_EQ(t->Read(kBudget).size(), 1u);
  const Position old = *Stored(a);

  testkit::AppendFile(a, "three\nfour\n");
  ASSERT_EQ(::rename(a.c_str(), (a + ".1").c_str()), 0);
  dir_.WriteFile("logs/a.log", "fresh\n");
  clock_.Advance(std::chrono::seconds(5));
  auto lines = t->Read(kBudget);
  ASSERT_EQ(Texts(lines), (std::vector<std::string>{"three", "four", "fresh"}));
  EXPECT_EQ(lines[0].path, a);
  EXPECT_EQ(lines[0].file_id, old.Incarnation());
  EXPECT_EQ(lines[0].offset, 8);
  EXPECT_EQ(lines[1].offset, 14);
  EXPECT_EQ(lines[2].path, a);
  EXPECT_EQ(lines[2].offset, 0);
  EXPECT_EQ(lines[2].file_id, IDOf(a) + "@" + std::to_string(clock_.Now().UnixNanos()));
  EXPECT_NE(lines[2].file_id, old.Incarnation());
  EXPECT_EQ(Stored(a)->offset, 6);
}

TEST_F(TailerTest, RotatedDrainCutShortByTheBudgetFinishesAtTheNextRead) {
  const std::string a = dir_.WriteFile("logs/a.log", "");
  auto t = NewTailer(Glob());
  ASSERT_TRUE(t->Read(kBudget).empty());
  const Position old = *Stored(a);

  // Ten 10-byte lines written just before the rotation.
  std::string backlog;
  for (int i = 0; i < 10; ++i) backlog += "line-" + std::to_string(1000 + i) + "\n";
  testkit::AppendFile(a, backlog);
  ASSERT_EQ(::rename(a.c_str(), (a + ".1").c_str()), 0);
  dir_.WriteFile("logs/a.log", "fresh\n");

  auto first = t->Read(35);  // four lines: the budget is tested before each one
  EXPECT_EQ(Texts(first), (std::vector<std::string>{"line-1000", "line-1001", "line-1002", "line-1003"}));
  // The new incarnation is known, and the rotated one's position kept.
  EXPECT_EQ(Stored(a)->id, IDOf(a));
  EXPECT_EQ(Stored(a)->offset, 0);
  EXPECT_EQ(Stored(a)->rotated_id, old.id);
  EXPECT_EQ(Stored(a)->rotated_offset, 40);

  auto second = t->Read(35);
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[0].text, "line-1004");
  EXPECT_EQ(second[0].offset, 40);
  EXPECT_EQ(second[0].file_id, old.Incarnation());

  auto third = t->Read(kBudget);
  EXPECT_EQ(Texts(third), (std::vector<std::string>{"line-1008", "line-1009", "fresh"}));
  EXPECT_EQ(third[2].offset, 0);
  EXPECT_EQ(Stored(a)->id, IDOf(a));
  EXPECT_TRUE(t->Read(kBudget).empty());
}

// Numbered lines "<prefix>-<i>\n" for i in [from, to).
std::string Numbered(const std::string& prefix, int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += prefix + "-" + std::to_string(i) + "\n";
  return out;
}

TEST_F(TailerTest, PartsAreBoundedByLinesAndReadFromTheCommittedPositions) {
  MarkRead();
  const std::string a = dir_.WriteFile("logs/a.log", "");
  auto t = NewTailer(Glob());
  ASSERT_TRUE(t->Read(kBudget).empty());
  testkit::AppendFile(a, Numbered("a", 0, 25));

  t->Begin();
  Part p1 = t->ReadPart(kBudget, 10);
  ASSERT_EQ(Texts(p1.lines).size(), 10u);
  EXPECT_EQ(p1.lines.front().text, "a-0");
  EXPECT_TRUE(p1.more);
  // Lines of one file share their path and incarnation.
  EXPECT_EQ(&p1.lines[0].path.str(), &p1.lines[9].path.str());
  EXPECT_EQ(&p1.lines[0].file_id.str(), &p1.lines[9].file_id.str());
  // Nothing is committed until the caller says so.
  EXPECT_EQ(Stored(a)->offset, 0);
  t->Commit(p1);
  EXPECT_EQ(Stored(a)->offset, 40);
  Part p2 = t->ReadPart(kBudget, 10);
  EXPECT_EQ(p2.lines.front().text, "a-10");
  EXPECT_EQ(p2.lines.front().offset, 40);
  // Not committed: the pass stops and the next one reads the part again.
  t->End(false);

  t->Begin();
  Part again = t->ReadPart(kBudget, 100);
  ASSERT_EQ(again.lines.size(), 15u);
  EXPECT_EQ(again.lines.front().text, "a-10");
  EXPECT_EQ(again.lines.front().Key(), p2.lines.front().Key());
  EXPECT_FALSE(again.more);
  t->Commit(again);
  t->End();
  EXPECT_EQ(Stored(a)->offset, 40 + 15 * 5);  // "a-10".."a-24": 15 lines of 5 bytes
}

TEST_F(TailerTest, TheMarkerIsReadOnceForTheWholePass) {
  // A glob seen for the first time whose first file has a backlog under a
  // position kept from before: the files after it are new to the glob and
  // are positioned at their end, however many parts the pass takes.
  const std::string a = dir_.WriteFile("logs/a.log", "");
  {
    auto other = NewTailer(a);
    ASSERT_TRUE(other->Read(kBudget).empty());
  }
  testkit::AppendFile(a, Numbered("a", 0, 30));
  const std::string b = dir_.WriteFile("logs/b.log", "old b\n");
  ASSERT_TRUE(cp_->Get(Tailer::GlobKey(Glob())).empty());

  auto t = NewTailer(Glob());
  t->Begin();
  std::vector<std::string> texts;
  for (;;) {
    Part p = t->ReadPart(kBudget, 7);
    for (const std::string& x : Texts(p.lines)) texts.push_back(x);
    t->Commit(p);
    if (!p.more) break;
  }
  t->End();
  EXPECT_EQ(texts.size(), 30u);
  EXPECT_EQ(texts.back(), "a-29");
  EXPECT_EQ(Stored(b)->offset, 6);  // at its end: "old b" is not read
  EXPECT_EQ(cp_->Get(Tailer::GlobKey(Glob())), "1");
  testkit::AppendFile(b, "new b\n");
  EXPECT_EQ(Texts(t->Read(kBudget)), std::vector<std::string>{"new b"});
}

TEST_F(TailerTest, LinesWrittenIntoTheRotatedFileAfterTheSwitchAreRead) {
  // A server writes into the rotated file until it reopens its log; the
  // rotated file is drained again at each read while it is there, the ".1"
  // of most rotators and the ".0" of newsyslog alike.
  for (const char* suffix : {".1", ".0"}) {
    SCOPED_TRACE(suffix);
    const std::string a = dir_.WriteFile("logs/a.log", "");
    const std::string rotated = a + suffix;
    auto t = NewTailer(Glob());
    MarkRead();
    ASSERT_TRUE(t->Read(kBudget).empty());
    testkit::AppendFile(a, Numbered("old", 0, 3));
    ASSERT_EQ(t->Read(kBudget).size(), 3u);
    const Position old = *Stored(a);

    testkit::AppendFile(a, Numbered("old", 3, 5));
    ASSERT_EQ(::rename(a.c_str(), rotated.c_str()), 0);
    dir_.WriteFile("logs/a.log", "new-0\n");
    std::vector<Line> lines = t->Read(kBudget);
    EXPECT_EQ(Texts(lines), (std::vector<std::string>{"old-3", "old-4", "new-0"}));

    // The server has not reopened yet: its next lines go to the rotated file.
    testkit::AppendFile(rotated, Numbered("old", 5, 8));
    testkit::AppendFile(a, "new-1\n");
    lines = t->Read(kBudget);
    ASSERT_EQ(Texts(lines), (std::vector<std::string>{"old-5", "old-6", "old-7", "new-1"}));
    EXPECT_EQ(lines[0].path, a);
    EXPECT_EQ(lines[0].file_id, old.Incarnation());
    EXPECT_EQ(lines[0].offset, 30);
    EXPECT_NE(lines[3].file_id, old.Incarnation());
    EXPECT_TRUE(t->Read(kBudget).empty());
    testkit::AppendFile(rotated, Numbered("old", 8, 9));
    EXPECT_EQ(Texts(t->Read(kBudget)), std::vector<std::string>{"old-8"});

    // Once the rotated file has moved on, its position goes.
    ASSERT_EQ(::rename(rotated.c_str(), (a + ".2").c_str()), 0);
    EXPECT_TRUE(t->Read(kBudget).empty());
    EXPECT_TRUE(Stored(a)->rotated_id.empty());
    // Another file under the rotated name is not the rotated incarnation.
    dir_.WriteFile(std::string("logs/a.log") + suffix, "other\n");
    EXPECT_TRUE(t->Read(kBudget).empty());
    std::remove((a + ".2").c_str());
    std::remove(rotated.c_str());
    std::remove(a.c_str());
    EXPECT_TRUE(t->Read(kBudget).empty());
  }
}

TEST_F(TailerTest, HeldLinesAreBoundedTogetherAndReadAgainWhenComplete) {
  MarkRead();
  HoldLimit hold(300 * 1024);
  auto t = std::make_unique<Tailer>(Glob(), cp_.get(), &clock_, Tailer::OpenFunc(), &hold);
  const std::string a = dir_.WriteFile("logs/a.log", "");
  const std::string b = dir_.WriteFile("logs/b.log", "");
  ASSERT_TRUE(t->Read(kBudget).empty());
  const std::string part_a(200 * 1024, 'a'), part_b(200 * 1024, 'b');
  testkit::AppendFile(a, part_a);
  testkit::AppendFile(b, part_b);
  int64_t consumed = -1;
  t->Begin();
  Part p = t->ReadPart(kBudget, 1000);
  t->Commit(p);
  t->End();
  EXPECT_TRUE(p.lines.empty());
  EXPECT_EQ(p.consumed, 0);
  // Read into unfinished lines: it counts against the budget.
  EXPECT_EQ(p.held_read, 400 * 1024);
  // a's text is held; b's would pass the bound, so only its place is kept.
  EXPECT_EQ(hold.held(), 200 * 1024);

  testkit::AppendFile(a, "A\n");
  testkit::AppendFile(b, "B\n");
  std::vector<Line> lines = t->Read(kBudget, &consumed);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, part_a + "A");
  EXPECT_EQ(lines[1].text, part_b + "B");
  EXPECT_EQ(lines[1].offset, 0);
  EXPECT_EQ(consumed, 2 * (200 * 1024 + 2));
  EXPECT_EQ(hold.held(), 0);

  // A line whose text was not held is scanned on as it grows, not read again.
  testkit::AppendFile(a, part_a);
  testkit::AppendFile(b, part_b);
  ASSERT_TRUE(t->Read(kBudget).empty());
  testkit::AppendFile(b, "more");
  t->Begin();
  p = t->ReadPart(kBudget, 1000);
  t->Commit(p);
  t->End();
  EXPECT_TRUE(p.lines.empty());
  EXPECT_EQ(p.held_read, 4);
  testkit::AppendFile(b, "\n");
  lines = t->Read(kBudget);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, part_b + "more");
  t.reset();
  EXPECT_EQ(hold.held(), 0);  // the tailer gives back what it held
}

TEST_F(TailerTest, TruncationAndRewriteStartANewIncarnation) {
  const std::string a = dir_.WriteFile("logs/a.log", "0123456789 first\n");
  auto t = NewTailer(Glob());
  ASSERT_TRUE(t->Read(kBudget).empty());
  const Position before = *Stored(a);

  // Truncated in place; a copy under ".1" has another identity and is not read.
  dir_.WriteFile("logs/a.log.1", "0123456789 first\nnot drained\n");
  ASSERT_EQ(::truncate(a.c_str(), 0), 0);
  testkit::AppendFile(a, "short\n");
  clock_.Advance(std::chrono::seconds(1));
  auto lines = t->Read(kBudget);
  EXPECT_EQ(Texts(lines), std::vector<std::string>{"short"});
  EXPECT_EQ(lines[0].offset, 0);
  EXPECT_EQ(Stored(a)->id, before.id);
  EXPECT_NE(Stored(a)->first, before.first);

  // Rewritten in place, at least as long as the old offset, other first bytes.
  const int64_t first_before = Stored(a)->first;
  clock_.Advance(std::chrono::seconds(1));
  {
    FILE* f = std::fopen(a.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fputs("SHORT\nmore\n", f);
    std::fclose(f);
  }
  lines = t->Read(kBudget);
  EXPECT_EQ(Texts(lines), (std::vector<std::string>{"SHORT", "more"}));
  EXPECT_NE(Stored(a)->first, first_before);
}

TEST_F(TailerTest, NewFilesUnderAGlobAlreadyRead) {
  auto t = NewTailer(Glob());
  ASSERT_TRUE(t->Read(kBudget).empty());  // marks the glob
  const base::Instant now = clock_.Now();
  const std::string recent = dir_.WriteFile("logs/recent.log", std::string(1 << 20, 'r').append("\n"));
  SetMTime(recent, now, 600);
  const std::string old = dir_.WriteFile("logs/old.log", "old\n");
  SetMTime(old, now, 2 * 3600);
  const std::string big = dir_.WriteFile("logs/big.log", std::string(17 << 20, 'b').append("\n"));
  SetMTime(big, now, 600);

  auto lines = t->Read(64 << 20);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].path, recent);
  EXPECT_EQ(lines[0].text.size(), kMaxLineBytes);
  EXPECT_EQ(Stored(old)->offset, 4);
  EXPECT_EQ(Stored(big)->offset, (17 << 20) + 1);
}

TEST_F(TailerTest, BudgetAcrossFiles) {
  MarkRead();
  auto t = NewTailer(Glob());
  std::string eighty;
  for (int i = 0; i < 8; ++i) eighty += "012345678\n";
  const std::string a = dir_.WriteFile("logs/a.log", eighty);
  const std::string b = dir_.WriteFile("logs/b.log", eighty);
  const std::string c = dir_.WriteFile("logs/c.log", eighty);

  auto lines = t->Read(100);
  int from_a = 0, from_b = 0;
  for (const Line& l : lines) {
    from_a += l.path == a;
    from_b += l.path == b;
    EXPECT_NE(l.path, c);
  }
  EXPECT_EQ(from_a, 8);
  EXPECT_EQ(from_b, 2);  // 20 bytes due: the line that crosses the mark is whole
  EXPECT_EQ(Stored(b)->offset, 20);
  EXPECT_FALSE(Stored(c).has_value());  // not touched

  lines = t->Read(kBudget);
  EXPECT_EQ(lines.size(), 6u + 8u);
}

TEST_F(TailerTest, UnchangedFilesCauseNoStoreWrite) {
  const std::string a = dir_.WriteFile("logs/a.log", "x\n");
  auto t = NewTailer(Glob());
  ASSERT_TRUE(t->Read(kBudget).empty());
  testkit::AppendFile(a, "y\n");
  ASSERT_EQ(t->Read(kBudget).size(), 1u);
  ASSERT_NE(Stored(a)->mtime, 0);

  ASSERT_EQ(::unlink(cp_->path().c_str()), 0);
  EXPECT_TRUE(t->Read(kBudget).empty());
  EXPECT_TRUE(t->Read(kBudget).empty());
  EXPECT_NE(::access(cp_->path().c_str(), F_OK), 0) << "the store was written";
}

TEST_F(TailerTest, ForgetsDeletedFilesOnly) {
  const std::string a = dir_.WriteFile("logs/a.log", "a\n");
  const std::string b = dir_.WriteFile("logs/b.log", "b\n");
  auto t = NewTailer(Glob());
  ASSERT_TRUE(t->Read(kBudget).empty());
  // A key whose file no longer matches the listing but still exists stays,
  // and so does a key of a path outside the glob.
  ASSERT_TRUE(cp_->SetMany({{Tailer::Key(logs_ + "/sub/c.log"), "{}"},
                            {Tailer::Key(logs_ + "/gone.txt"), "{}"}}).ok());
  ASSERT_EQ(::unlink(a.c_str()), 0);
  ASSERT_TRUE(t->Read(kBudget).empty());
  EXPECT_EQ(cp_->Get(Tailer::Key(a)), "");
  EXPECT_NE(cp_->Get(Tailer::Key(b)), "");
  EXPECT_NE(cp_->Get(Tailer::Key(logs_ + "/gone.txt")), "");
}

TEST_F(TailerTest, SkippedFilesAreNeitherReadNorForgotten) {
  MarkRead();
  auto t = NewTailer(Glob());
  const std::string a = dir_.WriteFile("logs/a.log", "a\n");
  const std::string b = dir_.WriteFile("logs/b.log", "b\n");
  ASSERT_TRUE(cp_->SetMany({{Tailer::Key(b), "{\"id\":\"x\",\"offset\":0,\"first\":1}"}}).ok());
  t->set_skip([&](const std::string& p) { return p == b; });
  EXPECT_EQ(Texts(t->Read(kBudget)), std::vector<std::string>{"a"});
  EXPECT_EQ(cp_->Get(Tailer::Key(b)), "{\"id\":\"x\",\"offset\":0,\"first\":1}");
}

TEST_F(TailerTest, SpecialFilesChangeNothingAndRootsLinksAreFollowed) {
  MarkRead();
  auto t = NewTailer(Glob());
  const std::string fifo = logs_ + "/fifo.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);  // nobody ever writes to it
  ASSERT_EQ(::symlink("/dev/zero", (logs_ + "/zero.log").c_str()), 0);
  const std::string target = dir_.WriteFile("secret", "secret\n");
  const std::string link = logs_ + "/link.log";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  dir_.MakeDir("logs/dir.log");
  const std::string a = dir_.WriteFile("logs/a.log", "a\n");

  // Root's link in root's directory is root's doing: read as its target.
  EXPECT_EQ(Texts(t->Read(kBudget)), (std::vector<std::string>{"a", "secret"}));
  EXPECT_THAT(cp_->Keys("tail:"), ::testing::UnorderedElementsAre(Tailer::Key(a), Tailer::Key(link)));
  EXPECT_EQ(Stored(link)->id, IDOf(target));
  ASSERT_EQ(t->skipped().size(), 1u);
  EXPECT_EQ(t->skipped()[0].path, logs_ + "/zero.log");
  EXPECT_EQ(t->skipped()[0].reason, "not a regular file");
}

// The log directory belongs to an ordinary user (a package manager's prefix),
// who tries to have root's files read through it.
TEST_F(TailerTest, AUsersLogDirectoryGivesNothingOfAnotherOwnersFiles) {
  constexpr uid_t kUser = 4242;
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(logs_.c_str(), kUser, kUser), 0);
  const std::string secret = dir_.WriteFile("root/secret.log", "root only\n", 0600);
  dir_.MakeDir("closed", 0700);
  dir_.WriteFile("closed/mongo.log", "behind a closed door\n", 0600);
  const std::string a = dir_.WriteFile("logs/a.log", "first\n");
  ASSERT_EQ(::chown(a.c_str(), kUser, kUser), 0);
  const std::string glob = logs_ + "/*.log";
  ASSERT_TRUE(cp_->SetMany({{Tailer::GlobKey(glob), "1"}, {Tailer::GlobKey(logs_ + "/*/*.log"), "1"}}).ok());
  auto t = NewTailer(glob);
  auto nested = NewTailer(logs_ + "/*/*.log");
  ASSERT_EQ(Texts(t->Read(kBudget)), std::vector<std::string>{"first"});
  const std::string position = cp_->Get(Tailer::Key(a));

  // A directory link to root's closed directory, a hard link to root's file,
  // and a hard link renamed over the file already tailed.
  ASSERT_EQ(::symlink(dir_.Join("closed").c_str(), (logs_ + "/mongodb").c_str()), 0);
  ASSERT_EQ(::lchown((logs_ + "/mongodb").c_str(), kUser, kUser), 0);
  ASSERT_EQ(::link(secret.c_str(), (logs_ + "/postgres-x.log").c_str()), 0);
  ASSERT_EQ(::link(secret.c_str(), (logs_ + "/tmp").c_str()), 0);
  ASSERT_EQ(::rename((logs_ + "/tmp").c_str(), a.c_str()), 0);

  EXPECT_THAT(Texts(t->Read(kBudget)), ::testing::IsEmpty());
  EXPECT_THAT(Texts(nested->Read(kBudget)), ::testing::IsEmpty());
  std::vector<std::string> skips;
  for (const Tailer* tl : {t.get(), nested.get()}) {
    for (const sys::Skipped& s : tl->skipped()) skips.push_back(s.path + ": " + s.reason);
  }
  EXPECT_THAT(skips, ::testing::ElementsAre(a + ": a hard link to a file of another owner",
                                            logs_ + "/postgres-x.log: a hard link to a file of another owner",
                                            logs_ + "/mongodb: a link to a directory"));
  // Nothing of them is remembered either: the tailed file keeps its place.
  EXPECT_EQ(cp_->Get(Tailer::Key(a)), position);
  EXPECT_EQ(cp_->Get(Tailer::Key(logs_ + "/postgres-x.log")), "");

  // The user's link to the user's own file is read.
  const std::string own = dir_.WriteFile("logs/own.txt", "own line\n");
  ASSERT_EQ(::chown(own.c_str(), kUser, kUser), 0);
  ASSERT_EQ(::symlink("own.txt", (logs_ + "/own.log").c_str()), 0);
  ASSERT_EQ(::lchown((logs_ + "/own.log").c_str(), kUser, kUser), 0);
  EXPECT_EQ(Texts(t->Read(kBudget)), std::vector<std::string>{"own line"});
}

// "2 of 3 lines came out twice": an open that fails for a moment must not
// make the file new.
TEST_F(TailerTest, AFailedOpenKeepsThePositionUnlessPermissionIsDenied) {
  sys::Places places;
  // Every descriptor in use: the limit lowered to the lowest free one.
  const auto starved = [&places](std::string_view path) -> Result<sys::Opened> {
    const int lowest = ::dup(0);
    ::close(lowest);
    struct rlimit old;
    ::getrlimit(RLIMIT_NOFILE, &old);
    struct rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(lowest);
    ::setrlimit(RLIMIT_NOFILE, &low);
    Result<sys::Opened> r = places.Open(path);
    ::setrlimit(RLIMIT_NOFILE, &old);
    return r;
  };
  const auto failing = [](int err) {
    return [err](std::string_view path) -> Result<sys::Opened> {
      return Error::FromErrno("open " + std::string(path), err);
    };
  };
  const struct {
    const char* name;
    Tailer::OpenFunc open;
    std::vector<std::string> after;
  } cases[] = {
      {"descriptors used up", starved, {"three"}},
      {"memory short", failing(ENOMEM), {"three"}},
      {"permission denied", failing(EACCES), {"one", "two", "three"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = dir_.WriteFile("logs/a.log", "one\ntwo\n");
    ASSERT_TRUE(cp_->SetMany({{Tailer::Key(log), ""}}).ok());
    MarkRead();
    bool fail = false;
    Tailer t(Glob(), cp_.get(), &clock_, [&](std::string_view path) {
      return fail ? c.open(path) : places.Open(path);
    });
    ASSERT_EQ(Texts(t.Read(kBudget)), (std::vector<std::string>{"one", "two"}));
    const std::string position = cp_->Get(Tailer::Key(log));
    testkit::AppendFile(log, "three\n");
    fail = true;
    EXPECT_THAT(Texts(t.Read(kBudget)), ::testing::IsEmpty());
    if (c.after.size() == 1) {
      EXPECT_EQ(cp_->Get(Tailer::Key(log)), position);
    }
    fail = false;
    EXPECT_EQ(Texts(t.Read(kBudget)), c.after);
    ::unlink(log.c_str());
  }
}

TEST(PositionTest, EncodeAndDecode) {
  Position p{"16777220:42", 100, 1767225600000000000, "0123456789abcdef", 256, 1767225600123456789};
  const std::string enc = EncodePosition(p);
  EXPECT_EQ(enc,
            "{\"id\":\"16777220:42\",\"offset\":100,\"first\":1767225600000000000,\"head\":\"0123456789abcdef\","
            "\"head_len\":256,\"mtime\":1767225600123456789}");
  auto back = DecodePosition(enc);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->head, p.head);
  EXPECT_EQ(back->mtime, p.mtime);
  EXPECT_EQ(EncodePosition(Position{"1:2", 0, 5}), "{\"id\":\"1:2\",\"offset\":0,\"first\":5}");

  const char* bad[] = {"", "x", "[]", "null", "{}", "{\"id\":\"\"}", "{\"id\":\"1:2\",\"offset\":\"3\"}",
                       "{\"id\":\"1:2\",\"offset\":1.5}", "{\"id\":7}"};
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    EXPECT_FALSE(DecodePosition(b).has_value());
  }
  Position r{"1:2", 0, 5};
  r.rotated_id = "1:1";
  r.rotated_offset = 70;
  r.rotated_first = 4;
  const std::string renc = EncodePosition(r);
  EXPECT_EQ(renc,
            "{\"id\":\"1:2\",\"offset\":0,\"first\":5,\"rotated_id\":\"1:1\",\"rotated_offset\":70,"
            "\"rotated_first\":4}");
  auto rback = DecodePosition(renc);
  ASSERT_TRUE(rback.has_value());
  EXPECT_EQ(rback->RotatedIncarnation(), "1:1@4");
  EXPECT_EQ(rback->rotated_offset, 70);
  auto folded = DecodePosition("{\"ID\":\"1:2\",\"Offset\":9,\"extra\":true}");
  ASSERT_TRUE(folded.has_value());
  EXPECT_EQ(folded->offset, 9);
}

// The corners every reader of the system's records reads alike, in the
// rotated identity of a position that has an identity of its own.
TEST(PositionTest, RecordCorners) {
  base::testing::ExpectReadsRecordCornersAlike({
      .member = "rotated_id",
      .read = [](std::string_view text) -> Result<std::string> {
        std::string with_id(text);
        if (size_t open = with_id.find('{'); open != std::string::npos) with_id.insert(open + 1, "\"id\":\"1:2\",");
        std::optional<Position> p = DecodePosition(with_id);
        if (!p) return Error("not a position");
        return p->rotated_id;
      },
      .differs = {.equal_keys_merge = true, .big_numbers_fail = true},
      .error_texts = false,
  });
}

TEST(FingerprintTest, FirstEightBytesOfTheDigest) {
  EXPECT_EQ(Fingerprint(""), "e3b0c44298fc1c14");
  EXPECT_EQ(Fingerprint("abc"), "ba7816bf8f01cfea");
}

}  // namespace
}  // namespace qovi::tail

/*
 * Checks Places against a temporary tree where root's files sit beside a directory chowned to an
 * ordinary uid, so each rule of the walk is tried on real stat records. The fixture builds that
 * tree for every test. Each test adds the links, hard links, FIFOs or world-writable directories
 * it needs, then checks Open through the one-string summary of OpenText and Glob through the lists
 * that Paths and Skips make. Chowning to another uid needs root, so the tests assume root. The
 * last test feeds CanAccess a hand-filled stat record, with no file behind it.
 */
#include "internal/sys/place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/testkit/temp_dir.h"

namespace qovi::sys {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The owner of the place: an ordinary user with no account, as an arbitrary
// id stands for one in a test.
constexpr uid_t kUser = 4242;
constexpr gid_t kUserGroup = 4242;

void Own(const std::string& path, uid_t uid, gid_t gid) {
  // lchown changes a symlink's own owner, not its target's; the walk judges a link by that owner,
  // its maker.
  ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
}

// What Open gives: the contents, or "refused: <reason>", or "errno <n>".
std::string OpenText(Places& places, const std::string& path) {
  Result<Opened> f = places.Open(path);
  // A refusal is told apart from a plain failure by its code, so errno is only shown for the
  // latter.
  if (!f.ok()) {
    if (f.error().Is(kRefused)) return "refused: " + f.error().message();
    return "errno " + std::to_string(f.error().sys_errno());
  }
  std::string out(4096, '\0');
  const ssize_t n = ::pread(f->fd.get(), out.data(), out.size(), 0);
  // A failed pread returns -1; clamping to 0 avoids resizing to a huge unsigned size.
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::vector<std::string> Paths(const Listing& l) {
  std::vector<std::string> out;
  for (const Listing::Match& m : l.matches) out.push_back(m.path);
  return out;
}

std::vector<std::string> Skips(const Listing& l) {
  std::vector<std::string> out;
  // Reasons are kept in walk order, so ElementsAre also checks the order of the skips.
  for (const Skipped& s : l.skipped) out.push_back(s.path + ": " + s.reason);
  return out;
}

// A temporary root: root's own files beside a place that an ordinary user
// owns (the package manager's prefix of a Mac). The test directory may be
// entered by anyone, as the way to a system file is.
class PlaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    place_ = dir_.MakeDir("place", 0755);
    // From here on "place" is kUser's: files root writes into it stay root's, which is what the
    // walk must catch.
    Own(place_, kUser, kUserGroup);
    secret_ = dir_.WriteFile("root/secret.log", "root only\n", 0600);
    // 0700 root's directory: kUser cannot enter it, though the file written inside is 0644.
    closed_ = dir_.MakeDir("closed", 0700);
    dir_.WriteFile("closed/open.log", "readable, behind a closed door\n", 0644);
    pub_ = dir_.WriteFile("pub/pub.log", "for everyone\n", 0644);
    own_ = dir_.WriteFile("place/own.log", "the owner's\n", 0600);
    Own(own_, kUser, kUserGroup);
  }

  // A link at `at` made by uid.
  void Link(const std::string& target, const std::string& at, uid_t uid) {
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
    Own(at, uid, uid);
  }

  testkit::TempDir dir_;
  Places places_;
  std::string place_, secret_, closed_, pub_, own_;
};

TEST_F(PlaceTest, FilesInAUsersPlaceAreReadOnlyWhenItsOwnerCould) {
  // The routes a user has to a file that is not the user's to read.
  ASSERT_EQ(::link(secret_.c_str(), (place_ + "/hard.log").c_str()), 0);
  // Root's files with one link each: the 0600 one kUser cannot read, so it is refused; the 0644
  // one is read.
  const std::string planted = dir_.WriteFile("place/planted.log", "root's, one link\n", 0600);
  const std::string shared = dir_.WriteFile("place/shared.log", "root's, world-readable\n", 0644);
  // Links made by kUser: the closed directory blocks the way to behind-door's 0644 target, so it
  // is refused like to-secret; to-own is relative and resolves inside place.
  Link(secret_, place_ + "/to-secret.log", kUser);
  Link(dir_.Join("closed/open.log"), place_ + "/behind-door.log", kUser);
  Link(pub_, place_ + "/to-pub.log", kUser);
  Link("own.log", place_ + "/to-own.log", kUser);
  // A link to a directory is refused under a user's place even when its target is root's.
  Link(dir_.Join("closed"), place_ + "/mongodb", kUser);
  Link("/dev/zero", place_ + "/zero.log", kUser);
  // A FIFO matching *.log; Open must refuse it without blocking.
  ASSERT_EQ(::mkfifo((place_ + "/fifo.log").c_str(), 0644), 0);

  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {own_, "the owner's\n"},
      {place_ + "/hard.log", "refused: a hard link to a file of another owner"},
      {planted, "refused: a file its place's owner cannot read"},
      {shared, "root's, world-readable\n"},
      {place_ + "/to-secret.log", "refused: a link to a file its maker cannot read"},
      {place_ + "/behind-door.log", "refused: a link to a file its maker cannot read"},
      {place_ + "/to-pub.log", "for everyone\n"},
      {place_ + "/to-own.log", "the owner's\n"},
      {place_ + "/mongodb/open.log", "refused: a link to a directory"},
      {place_ + "/zero.log", "refused: not a regular file"},
      {place_ + "/fifo.log", "refused: not a regular file"},
      {place_ + "/missing.log", "errno " + std::to_string(ENOENT)},
      {"place/own.log", "errno " + std::to_string(EINVAL)},
  };
  // The relative path in the last case gives EINVAL: Open takes only absolute paths.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(OpenText(places_, c.path), c.want);
  }
  // The file reached through a link is the link's target.
  Result<Opened> f = places_.Open(place_ + "/to-pub.log");
  ASSERT_TRUE(f.ok());
  struct stat pst;
  ASSERT_EQ(::stat(pub_.c_str(), &pst), 0);
  // Same inode: st describes the followed target, not the link.
  EXPECT_EQ(f->st.st_ino, pst.st_ino);
}

TEST_F(PlaceTest, RootsLinksInRootsPlacesAreFollowed) {
  // Debian's option file: a chain of root's links through alternatives.
  const std::string conf = dir_.WriteFile("etc/mysql/mariadb.cnf", "[mysqld]\n", 0644);
  dir_.MakeDir("etc/alternatives");
  // Two absolute links, both in root's directories, are followed one after the other.
  ASSERT_EQ(::symlink(conf.c_str(), dir_.Join("etc/alternatives/my.cnf").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.Join("etc/alternatives/my.cnf").c_str(), dir_.Join("etc/mysql/my.cnf").c_str()), 0);
  EXPECT_EQ(OpenText(places_, dir_.Join("etc/mysql/my.cnf")), "[mysqld]\n");
  // A relative link, through a linked directory, to root's 0600 file.
  ASSERT_EQ(::symlink("root", dir_.Join("rootdir").c_str()), 0);
  ASSERT_EQ(::symlink("../root/secret.log", dir_.Join("pub/secret.log").c_str()), 0);
  EXPECT_EQ(OpenText(places_, dir_.Join("rootdir/secret.log")), "root only\n");
  // A relative link with ".." resolves from its own directory and reaches root's 0600 file.
  EXPECT_EQ(OpenText(places_, dir_.Join("pub/secret.log")), "root only\n");
  // A loop ends.
  ASSERT_EQ(::symlink("b", dir_.Join("a").c_str()), 0);
  ASSERT_EQ(::symlink("a", dir_.Join("b").c_str()), 0);
  // a and b point at each other; the walk stops after 32 links.
  EXPECT_EQ(OpenText(places_, dir_.Join("a")), "refused: more than 32 links to follow");
}

TEST_F(PlaceTest, WhereAnyoneMayWriteOnlyWhatAnyoneCouldReadIsRead) {
  // 01777: anyone may write here, so the place's owner is anyone.
  const std::string tmp = dir_.MakeDir("tmp", 01777);
  const std::string mine = dir_.WriteFile("tmp/root.log", "root's own\n", 0600);
  ASSERT_EQ(::link(secret_.c_str(), (tmp + "/hard.log").c_str()), 0);
  // kUser's 0600 file is refused: not everyone could read it.
  const std::string users = dir_.WriteFile("tmp/user.log", "a user's\n", 0600);
  Own(users, kUser, kUserGroup);
  const std::string open = dir_.WriteFile("tmp/open.log", "a user's, for all\n", 0644);
  Own(open, kUser, kUserGroup);
  Link(secret_, tmp + "/to-secret.log", kUser);
  EXPECT_EQ(OpenText(places_, mine), "root's own\n");
  EXPECT_EQ(OpenText(places_, tmp + "/hard.log"), "refused: a hard link to a file of another owner");
  EXPECT_EQ(OpenText(places_, users), "refused: a file its place's owner cannot read");
  EXPECT_EQ(OpenText(places_, open), "a user's, for all\n");
  EXPECT_EQ(OpenText(places_, tmp + "/to-secret.log"), "refused: a link to a file its maker cannot read");
}

TEST_F(PlaceTest, GlobListsWhatOpenWouldReadAndNamesWhatItSkips) {
  dir_.MakeDir("place/nginx");
  Own(place_ + "/nginx", kUser, kUserGroup);
  const std::string access = dir_.WriteFile("place/nginx/access.log", "GET /\n", 0644);
  Own(access, kUser, kUserGroup);
  // The hard link to secret_ appears in skipped, not in matches.
  ASSERT_EQ(::link(secret_.c_str(), (place_ + "/nginx/hard.log").c_str()), 0);
  Link(dir_.Join("closed"), place_ + "/mongodb", kUser);
  Link(".", place_ + "/nginx/again", kUser);  // every level once more, without end
  // Root's 0700 directory inside kUser's place: kUser cannot enter it, so it is skipped.
  dir_.MakeDir("place/rootmade", 0700);
  // The FIFO matches *.log but appears nowhere: special files are passed over silently.
  ASSERT_EQ(::mkfifo((place_ + "/nginx/fifo.log").c_str(), 0644), 0);
  // A link to a file is listed under the link's own path.
  Link("access.log", place_ + "/nginx/linked.log", kUser);

  const Listing l = places_.Glob(place_ + "/*/*.log");
  EXPECT_THAT(Paths(l), ElementsAre(access, place_ + "/nginx/linked.log"));
  // nginx is descended before rootmade is reached, so its hard.log comes between the two top-level
  // skips.
  EXPECT_THAT(Skips(l), ElementsAre(place_ + "/mongodb: a link to a directory",
                                    place_ + "/nginx/hard.log: a hard link to a file of another owner",
                                    place_ + "/rootmade: a directory its place's owner cannot enter"));
  EXPECT_EQ(l.limit, "");
  // The link's match carries the target's identity.
  struct stat st;
  ASSERT_EQ(::stat(access.c_str(), &st), 0);
  // matches[1] is linked.log, whose st is access.log's.
  EXPECT_EQ(l.matches[1].st.st_ino, st.st_ino);

  const Listing deep = places_.Glob(place_ + "/nginx/*/*/*/access.log");
  EXPECT_THAT(Paths(deep), IsEmpty());
  // "again" matches the first "*" and is refused as a link to a directory, so the endless loop it
  // would make is never walked.
  EXPECT_THAT(Skips(deep), ElementsAre(place_ + "/nginx/again: a link to a directory"));
  // In root's own directories links are root's, and are followed.
  ASSERT_EQ(::symlink("pub", dir_.Join("pub-link").c_str()), 0);
  EXPECT_THAT(Paths(places_.Glob(dir_.Join("pub-link/*.log"))), ElementsAre(dir_.Join("pub-link/pub.log")));
}

TEST_F(PlaceTest, GlobStopsAtItsLimitsAndSaysWhy) {
  // Three-digit names (f100 to f129) make byte order the same as numeric order.
  for (int i = 0; i < 30; ++i) dir_.WriteFile("many/f" + std::to_string(100 + i) + ".log", "x\n");
  const Listing entries = places_.Glob(dir_.Join("many/*.log"), {.entries = 10, .files = 1000});
  // Past the entry limit nothing is listed, even the files already met.
  EXPECT_THAT(Paths(entries), IsEmpty());
  EXPECT_EQ(entries.limit, "more than 10 directory entries");
  const Listing files = places_.Glob(dir_.Join("many/*.log"), {.entries = 1000, .files = 5});
  EXPECT_EQ(Paths(files).size(), 5u);
  // With files = 5 the first five in byte order are kept: f100 to f104.
  EXPECT_EQ(Paths(files).back(), dir_.Join("many/f104.log"));
  EXPECT_EQ(files.limit, "more than 5 files");
  EXPECT_EQ(places_.Glob(dir_.Join("many/*.log")).matches.size(), 30u);
}

TEST_F(PlaceTest, AnEscapedPathMatchesOnlyItself) {
  const std::string star = dir_.WriteFile("lit/a*b.log", "star\n");
  dir_.WriteFile("lit/axb.log", "x\n");
  // "]" is left as is: without an opening "[" it is already literal.
  EXPECT_EQ(GlobEscape("/a*b/[c]?\\d"), "/a\\*b/\\[c]\\?\\\\d");
  EXPECT_THAT(Paths(places_.Glob(GlobEscape(star))), ElementsAre(star));
  // Unescaped, "*" also matches axb.log; '*' sorts before 'x', so the star file comes first.
  EXPECT_THAT(Paths(places_.Glob(dir_.Join("lit/a*b.log"))), ElementsAre(star, dir_.Join("lit/axb.log")));
  EXPECT_THAT(Paths(places_.Glob("relative/*.log")), IsEmpty());
  // An unclosed "[" makes the pattern malformed, so nothing is listed.
  EXPECT_THAT(Paths(places_.Glob(dir_.Join("lit/[a.log"))), IsEmpty());
}

TEST(PlacesAccessTest, ModeBitsDecideForOwnerGroupAndOthers) {
  Places places;
  // "nobody" has an account here, with its own group; 4242 has none.
  const uid_t nobody = 65534;
  const gid_t nogroup = 65534;
  struct stat st {};
  st.st_uid = kUser;
  // The owner has no account, while the group is nobody's, so group membership comes from nobody's
  // account.
  st.st_gid = nogroup;
  const struct {
    mode_t mode;
    uid_t uid;
    int want;
    bool can;
  } cases[] = {
      {0640, nobody, R_OK, true},    // by its group
      {0604, nobody, R_OK, false},   // the group's bits decide for a member, not others'
      {0600, kUser, R_OK, true},     // the owner
      {0066, kUser, R_OK, false},    // the owner's bits decide for the owner
      {0604, 4343, R_OK, true},      // others
      {0710, nobody, X_OK, true},
      {0700, nobody, X_OK, false},
      {0000, 0, R_OK, true},         // root
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.mode << " uid " << std::dec << c.uid);
    // S_IFREG makes the record a regular file; only the permission bits change between cases.
    st.st_mode = S_IFREG | c.mode;
    EXPECT_EQ(places.CanAccess(c.uid, st, c.want), c.can);
  }
}

}  // namespace
}  // namespace qovi::sys

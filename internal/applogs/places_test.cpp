// The collector over a package manager's prefix that an ordinary user owns:
// what the user's option files, links and hard links point at is read only
// when the user could read it, and the module's check says what was not.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/applogs/collector.h"
#include "internal/applogs/options.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/stub_runner.h"
#include "internal/testkit/temp_dir.h"

namespace qovi::applogs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Handing files to a uid other than the caller's with lchown needs privilege, so every Mine below
// fails unless the tests run with it.
constexpr uid_t kUser = 4242;

// Leaves out the collector's own documents of dataset "qovi.service.watch". The assertions then
// see only the messages read from log lines, in the order the poll returned them.
std::vector<std::string> Messages(const std::vector<telemetry::Doc>& docs) {
  std::vector<std::string> out;
  for (const telemetry::Doc& d : docs) {
    if (d.String("event.dataset") != "qovi.service.watch") out.push_back(d.String("message"));
  }
  return out;
}

// An absent check comes back as a marker string. A test can then expect that no check of an id
// exists by comparing text.
std::string Detail(const std::vector<health::Check>& checks, std::string_view id) {
  for (const health::Check& c : checks) {
    if (c.id == id) return (c.ok ? "ok: " : "failing: ") + c.detail;
  }
  return "<no check " + std::string(id) + ">";
}

// A temporary root: "/opt/homebrew" belongs to the user, "/usr/local" and
// everything else to root. Root's own logs are beside them.
class UsersPrefixTest : public ::testing::Test {
 protected:
  UsersPrefixTest() : clock_(base::Instant::SystemNow()) {
    // Opens the temporary root to every user. Only the places made below then decide what the user
    // could reach.
    EXPECT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    auto cp = telemetry::LoadCheckpoints(dir_.Join("state"));
    EXPECT_TRUE(cp.ok());
    cp_ = std::move(cp).value();
    data_ = dir_.MakeDir("data");
    user_ = dir_.MakeDir("opt/homebrew");
    Mine(user_);
    // The user owns the prefix itself and each directory on the way down to var/log/nginx.
    // Anything else made later stays root's.
    for (const char* d : {"/etc", "/var", "/var/log", "/var/log/nginx"}) Mine(dir_.MakeDir(std::string("opt/homebrew") + d));
    dir_.MakeDir("usr/local/etc");
    secret_ = dir_.WriteFile("root/secret.log", "root only\n", 0600);
    // A directory the user cannot enter, holding a file that is also closed.
    dir_.MakeDir("closed", 0700);
    dir_.WriteFile("closed/mongo.log", "behind a closed door\n", 0600);
    // The process listing comes back empty, so no module is found through a running process.
    // Discovery rests on the option files and paths alone.
    runner_.StubOutput({"ps", "-axo", "comm="}, "");
  }

  // lchown changes a link itself, not what it points at. Being an ASSERT in a void helper, a
  // failure only leaves Mine and the test goes on.
  void Mine(const std::string& path) { ASSERT_EQ(::lchown(path.c_str(), kUser, kUser), 0) << path; }
  std::string UserFile(const std::string& rel, std::string_view text) {
    // WriteFile takes a path relative to the temporary root, so the root and its slash are cut
    // from user_ first.
    const std::string p = dir_.WriteFile(user_.substr(dir_.path().size() + 1) + "/" + rel, text);
    Mine(p);
    return p;
  }
  void UserLink(const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
    Mine(at);
  }

  // The collector sees a darwin host whose package prefixes are the user's and root's usr/local,
  // rooted at the temporary directory, with a fixed device id.
  std::unique_ptr<Collector> NewCollector() {
    Collector::Options o;
    o.clock = &clock_;
    o.runner = &runner_;
    o.env = Env{"darwin", {user_, dir_.Join("usr/local")}, dir_.path()};
    return std::make_unique<Collector>(cp_.get(), [] { return std::string("device-1"); }, data_, o);
  }
  // Appends a line to each file, as their writers would.
  void Append(const std::vector<std::string>& files) {
    // Each line names its file by base name, so an expected message shows which file was read.
    for (const std::string& f : files) testkit::AppendFile(f, "appended to " + f.substr(f.rfind('/') + 1) + "\n");
  }

  // Declared first, so the temporary root is made before the other members and removed after them.
  testkit::TempDir dir_;
  testkit::FakeClock clock_;
  testkit::StubRunner runner_;
  std::unique_ptr<telemetry::Checkpoints> cp_;
  std::string data_, user_, secret_;
};

TEST_F(UsersPrefixTest, LogPathsInAUsersOptionFilesAreReadOnlyAsFarAsTheUserCould) {
  // World-readable and root's: the user could read it, so it is read though the user's my.cnf
  // names it.
  const std::string pub = dir_.WriteFile("pub/pub.log", "", 0644);
  const std::string mine = UserFile("var/log/mine.log", "");
  // The user's redis.conf names root's file; root's names root's own 0600
  // log, and a world-readable one is named through an include.
  UserFile("etc/redis.conf", "logfile " + secret_ + "\n");
  dir_.WriteFile("usr/local/etc/redis.conf", "logfile \"" + dir_.Join("root/server.log") + "\"\n");
  // Root's 0600 file is named by root's own option file, so it is read.
  const std::string server = dir_.WriteFile("root/server.log", "", 0600);
  UserFile("etc/mongod.conf", "systemLog:\n  destination: file\n  path: " + mine + "\n");
  UserFile("etc/my.cnf", "[mysqld]\nlog_error = " + pub + "\nslow_query_log_file = " + dir_.Join("closed/mongo.log") +
                             "\n");
  auto c = NewCollector();
  // Every named file is still empty, so the first poll reads nothing.
  EXPECT_THAT(Messages(c->Poll()), IsEmpty());
  Append({secret_, server, pub, mine, dir_.Join("closed/mongo.log")});
  EXPECT_THAT(Messages(c->Poll()), ElementsAre("appended to pub.log", "appended to mine.log", "appended to server.log"));

  const std::vector<health::Check> checks = c->Health();
  // Root's unreadable file is reported, not read, because a file of the user's names it.
  EXPECT_EQ(Detail(checks, "redis.log_files"), "failing: " + secret_ + ": not read: a file its place's owner cannot read");
  EXPECT_EQ(Detail(checks, "mysql.log_files"),
            "failing: " + dir_.Join("closed") + ": not read: a directory its place's owner cannot enter");
  // The mongod.conf path is the user's own file, so no mongodb.log_files check is made at all.
  EXPECT_EQ(Detail(checks, "mongodb.log_files"), "<no check mongodb.log_files>");
}

TEST_F(UsersPrefixTest, LinksAndHardLinksInAUsersLogDirectoryAreNamedNotRead) {
  const std::string error = UserFile("var/log/nginx/error.log", "");
  auto c = NewCollector();
  EXPECT_THAT(Messages(c->Poll()), IsEmpty());
  // The nginx directory under /usr/local becomes the user's link to root's
  // closed directory; a hard link to root's file joins the user's logs.
  dir_.MakeDir("usr/local/var/log");
  Mine(dir_.Join("usr/local/var/log"));
  // The user's link now stands where the nginx globs under /usr/local look.
  UserLink(dir_.Join("closed"), dir_.Join("usr/local/var/log/nginx"));
  // The hard link is made by root and shares the inode of root's 0600 file. Its name matches the
  // prefix's postgres*.log glob.
  ASSERT_EQ(::link(secret_.c_str(), (user_ + "/var/log/postgres-x.log").c_str()), 0);
  // A relative link of the user's, beside the user's own error.log.
  UserLink("error.log", user_ + "/var/log/nginx/mirror_error.log");
  testkit::AppendFile(error, "2026/12/16 10:00:00 [error] 7#0: *1 appended to error.log\n");
  Append({secret_, dir_.Join("closed/mongo.log")});
  clock_.Advance(std::chrono::seconds(301));  // a new discovery
  // Neither root's file nor the closed directory's log appears. The line appended to error.log is
  // expected twice.
  EXPECT_THAT(Messages(c->Poll()), ElementsAre("appended to error.log", "appended to error.log"));

  const std::vector<health::Check> checks = c->Health();
  EXPECT_EQ(Detail(checks, "nginx.log_files"),
            "failing: " + dir_.Join("usr/local/var/log/nginx") + ": not read: a link to a directory");
  EXPECT_EQ(Detail(checks, "postgresql.log_files"),
            "failing: " + user_ + "/var/log/postgres-x.log: not read: a hard link to a file of another owner");
}

TEST_F(UsersPrefixTest, AnOptionPathIsAPathAndPositionsNoGlobMatchesAreDropped) {
  const std::string deep = user_ + "/var/deep";
  Mine(dir_.MakeDir(deep.substr(dir_.path().size() + 1)));
  // Four user-owned links to the directory itself. They would let the glob below reach redis.log
  // through deep/a/b/c/d.
  for (const char* l : {"/a", "/b", "/c", "/d"}) UserLink(".", deep + l);
  UserFile("var/deep/redis.log", "");
  UserFile("var/log/nginx/access.log", "");
  const std::string glob = deep + "/*/*/*/*/redis.log";
  UserFile("etc/redis.conf", "logfile " + glob + "\n");
  // Left by a build that took the value for a pattern.
  ASSERT_TRUE(cp_->SetMany({{"tail:" + deep + "/a/b/c/d/redis.log", R"({"id":"1:2","offset":0,"first":1})"},
                            {"tail:" + user_ + "/var/log/nginx/access.log", R"({"id":"1:3","offset":0,"first":1})"}})
                  .ok());
  auto c = NewCollector();
  (void)c->Poll();
  // The option value is kept as an escaped path, so its asterisks match only themselves.
  EXPECT_THAT(c->Globs(), ::testing::Contains(sys::GlobEscape(glob)));
  // Only the checkpoint that a current glob still matches is left.
  EXPECT_THAT(cp_->Keys("tail:"), ElementsAre("tail:" + user_ + "/var/log/nginx/access.log"));
}

TEST_F(UsersPrefixTest, AnIncludeExplosionReadsEachFileOnceWithinItsBounds) {
  // Root's links to "." are followed, so the pattern spells the one file
  // 4^6 ways; the user's are not followed at all.
  const std::string inc = dir_.MakeDir("usr/local/etc/inc");
  // Root's links, which are followed. Six wildcards over four links and the directory's own a.conf
  // give thousands of spellings of one file.
  for (const char* l : {"/a", "/b", "/c", "/d"}) ASSERT_EQ(::symlink(".", (inc + l).c_str()), 0);
  dir_.WriteFile("usr/local/etc/inc/a.conf", "logfile /var/log/from-include.log\nloglevel debug\n");
  const std::string conf =
      dir_.WriteFile("usr/local/etc/redis.conf", "include " + inc + "/*/*/*/*/*/*/a.conf\nport 6380\n");
  OptionReads reads;
  const std::optional<OptionMap> o = readRedisConf(conf, &reads);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(optionValue(*o, "logfile"), "/var/log/from-include.log");
  EXPECT_EQ(optionValue(*o, "port"), "6380");
  // The listing stops at its bound and says so. Yet the one file was already found, and both its
  // options and the top file's were read.
  EXPECT_THAT(reads.notes(), ElementsAre(inc + "/*/*/*/*/*/*/a.conf: listing stopped: more than 1000 files"));

  Mine(dir_.MakeDir(user_.substr(dir_.path().size() + 1) + "/etc/inc"));
  // The user's links are refused outright. The include therefore reaches no file, and logfile
  // stays unset.
  for (const char* l : {"/a", "/b"}) UserLink(".", user_ + "/etc/inc" + l);
  UserFile("etc/inc/a.conf", "logfile /var/log/never.log\n");
  const std::string users = UserFile("etc/redis.conf", "include " + user_ + "/etc/inc/*/*/a.conf\n");
  OptionReads more;
  const std::optional<OptionMap> u = readRedisConf(users, &more);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(optionValue(*u, "logfile"), "");
  EXPECT_THAT(more.notes(), ElementsAre(user_ + "/etc/inc/a: not read: a link to a directory",
                                        user_ + "/etc/inc/b: not read: a link to a directory"));
}

TEST_F(UsersPrefixTest, OptionFilesAreBoundedInCountAndBytes) {
  std::string conf;
  for (int i = 0; i < 300; ++i) {
    // Names 1000 to 1299 keep listing order the same as numeric order. The file with index 255,
    // 1255.conf, is the first one past the bound of 256 files.
    const std::string name = "usr/local/etc/many/" + std::to_string(1000 + i) + ".conf";
    dir_.WriteFile(name, "k" + std::to_string(i) + " v\n");
  }
  const std::string top = dir_.WriteFile("usr/local/etc/redis.conf", "include " + dir_.Join("usr/local/etc/many/*.conf") + "\n");
  OptionReads reads;
  const std::optional<OptionMap> o = readRedisConf(top, &reads);
  ASSERT_TRUE(o.has_value());
  // The top file and 255 includes.
  EXPECT_EQ(o->size(), 255u);
  EXPECT_EQ(optionValue(*o, "k254"), "v");
  EXPECT_EQ(optionValue(*o, "k255"), "");
  // Each of the 45 refused files gets its own note.
  ASSERT_EQ(reads.notes().size(), 300u - 255u);
  EXPECT_EQ(reads.notes()[0],
            dir_.Join("usr/local/etc/many/1255.conf") + ": not read: more than 256 option files in one discovery");

  // 3 MiB and 2 MiB of padding: big alone fits under the 4 MiB bound. With big2 the total passes
  // it, so big2 is refused.
  const std::string big = dir_.WriteFile("usr/local/etc/big.cnf", "[mysqld]\n" + std::string(3 << 20, '#') + "\n");
  const std::string big2 = dir_.WriteFile("usr/local/etc/big2.cnf", "[mysqld]\n" + std::string(2 << 20, '#') + "\n");
  OptionReads bytes;
  ASSERT_TRUE(readMyCnf({big, big2}, &bytes).has_value());
  EXPECT_THAT(bytes.notes(), ElementsAre(big2 + ": not read: more than 4 MiB of option files in one discovery"));
}

TEST_F(UsersPrefixTest, AllowedLinksAreFollowed) {
  // Debian's option file, a chain of root's links.
  const std::string conf = dir_.WriteFile("etc/mysql/mariadb.cnf", "[mysqld]\nslow_query_log = ON\n");
  dir_.MakeDir("etc/alternatives");
  ASSERT_EQ(::symlink(conf.c_str(), dir_.Join("etc/alternatives/my.cnf").c_str()), 0);
  // etc/my.cnf points to etc/alternatives/my.cnf, which points to mariadb.cnf. All are root's
  // links, and following them is what makes the slow-query check pass.
  ASSERT_EQ(::symlink(dir_.Join("etc/alternatives/my.cnf").c_str(), dir_.Join("etc/my.cnf").c_str()), 0);
  // A custom source whose file is the user's link into a dotfile
  // repository, and another to root's file.
  const std::string home = dir_.MakeDir("home/u");
  Mine(home);
  Mine(dir_.MakeDir("home/u/dotfiles"));
  const std::string real = dir_.WriteFile("home/u/dotfiles/app.log", "");
  Mine(real);
  UserLink(real, home + "/app.log");
  UserLink(secret_, home + "/root.log");
  // A custom source whose glob covers both of the user's links in the home directory.
  dir_.WriteFile("data/sources.json",
                 R"({"sources": [{"name": "app", "format": "plain", "paths": [")" + home + R"(/*.log"]}]})");
  auto c = NewCollector();
  EXPECT_THAT(Messages(c->Poll()), IsEmpty());
  Append({real, secret_});
  // The user's link to the user's own file is followed. The link to root's closed file is not.
  EXPECT_THAT(Messages(c->Poll()), ElementsAre("appended to app.log"));
  const std::vector<health::Check> checks = c->Health();
  EXPECT_EQ(Detail(checks, "mysql.slow_query_log"), "ok: set slow_query_log=ON and long_query_time for slow-query "
                                                    "alerts (rule 85) (read from the option files; settings changed "
                                                    "only at runtime are not visible)");
  EXPECT_EQ(Detail(checks, "custom.app"),
            "failing: " + home + "/root.log: not read: a link to a file its maker cannot read");
}

}  // namespace
}  // namespace qovi::applogs

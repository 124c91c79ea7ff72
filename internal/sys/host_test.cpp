#include "internal/sys/host.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/testkit/fake_host.h"
#include "internal/testkit/scoped_env.h"

namespace qovi::sys {
namespace {

TEST(RealHostTest, UserIds) {
  EXPECT_EQ(RealHost().EffectiveUid(), ::geteuid());
  EXPECT_EQ(RealHost().RealUid(), ::getuid());
}

TEST(RealHostTest, UserNames) {
  // Every system has a root user, and no user database holds this ID.
  EXPECT_EQ(RealHost().UserName(0), "root");
  EXPECT_EQ(RealHost().UserName(4294967294u - 7), std::nullopt);
}

TEST(RealHostTest, HomeDirFromEnvironment) {
  testkit::ScopedEnv home("HOME");
  home.Set("/Users/alice");
  EXPECT_EQ(RealHost().HomeDir(), "/Users/alice");
  home.Set("");
  EXPECT_EQ(RealHost().HomeDir(), std::nullopt);
  home.Unset();
  EXPECT_EQ(RealHost().HomeDir(), std::nullopt);
}

TEST(RealHostTest, HostName) {
  char want[257] = {};
  ASSERT_EQ(::gethostname(want, 256), 0);
  EXPECT_EQ(RealHost().HostName(), std::string(want));
}

TEST(RealHostTest, ExecutablePathIsThisProgram) {
  auto path = RealHost().ExecutablePath();
  ASSERT_TRUE(path.ok()) << path.error().message();
  ASSERT_FALSE(path->empty());
  EXPECT_EQ((*path)[0], '/');
  EXPECT_EQ(path->substr(path->rfind('/') + 1), "sys_test");
  struct stat a, b;
  ASSERT_EQ(::stat(path->c_str(), &a), 0);
  ASSERT_EQ(::stat("/proc/self/exe", &b), 0);
  EXPECT_EQ(a.st_dev, b.st_dev);
  EXPECT_EQ(a.st_ino, b.st_ino);
}

TEST(FakeHostTest, AnswersItsFields) {
  testkit::FakeHost host;
  EXPECT_EQ(host.HomeDir(), std::nullopt);
  EXPECT_EQ(host.HostName(), std::nullopt);
  EXPECT_FALSE(host.ExecutablePath().ok());
  EXPECT_EQ(host.UserName(0), std::nullopt);

  host.users[501] = "bob";
  host.euid = 0;
  host.uid = 501;
  host.home = "/Users/bob";
  host.hostname = "bobs-mac";
  host.executable = std::string("/Applications/Qovi.app/Contents/MacOS/qovi-gui");
  const Host& h = host;
  EXPECT_EQ(h.EffectiveUid(), 0u);
  EXPECT_EQ(h.RealUid(), 501u);
  EXPECT_EQ(h.HomeDir(), "/Users/bob");
  EXPECT_EQ(h.HostName(), "bobs-mac");
  EXPECT_EQ(h.UserName(501), "bob");
  EXPECT_EQ(h.UserName(502), std::nullopt);
  ASSERT_TRUE(h.ExecutablePath().ok());
  EXPECT_EQ(h.ExecutablePath().value(), "/Applications/Qovi.app/Contents/MacOS/qovi-gui");
}

}  // namespace
}  // namespace qovi::sys

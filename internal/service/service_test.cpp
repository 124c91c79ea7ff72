/*
 * Tests for the launchd installer, run as real file operations under a temporary root. Free
 * functions are checked directly: the property list text, the bundle lookup, file identity and the
 * copy through a ".new" sibling. InstallerTest passes its own host, root, command runner, process
 * control, clock and output streams to the six-argument Installer constructor. The tests then
 * assert the files left on disk, their modes and inodes, the notes and warnings written, and the
 * exact ordered argv list of every program run. CleanupLegacyTest creates homes owned by other
 * uids, so it needs root and skips otherwise.
 */
#include "internal/service/service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "internal/testkit/fake_process_control.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/fake_host.h"
#include "internal/testkit/stub_runner.h"
#include "internal/testkit/temp_dir.h"

namespace qovi::service {
namespace {

using Argvs = std::vector<std::vector<std::string>>;
using Sent = std::vector<std::pair<pid_t, int>>;
using testkit::Exists;
using testkit::StubAnswer;

// The property list that Plist must produce byte for byte, and the text every successful install
// is expected to leave on disk. A change to Plist's key order, indentation or fixed paths has to
// be made here too.
const char kWantPlist[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "    <key>Label</key>\n"
    "    <string>com.harlox.qovi.daemon</string>\n"
    "    <key>ProgramArguments</key>\n"
    "    <array>\n"
    "        <string>/Library/Qovi/bin/qovi</string>\n"
    "        <string>_agent</string>\n"
    "    </array>\n"
    "    <key>AssociatedBundleIdentifiers</key>\n"
    "    <array>\n"
    "        <string>com.harlox.qovi</string>\n"
    "    </array>\n"
    "    <key>RunAtLoad</key>\n"
    "    <true/>\n"
    "    <key>KeepAlive</key>\n"
    "    <true/>\n"
    "    <key>StandardOutPath</key>\n"
    "    <string>/Library/Logs/Qovi/agent.log</string>\n"
    "    <key>StandardErrorPath</key>\n"
    "    <string>/Library/Logs/Qovi/agent.log</string>\n"
    "</dict>\n"
    "</plist>\n";

// The stubbed answer of the system bootout, exit status 3. Every install test succeeds while this
// call fails, which shows that Install ignores the result of bootout.
const char kBootout[] = "Boot-out failed: 3: No such process\n";

// lstat reads a symbolic link's own mode, not its target's. The 07777 mask drops the file type and
// keeps the permission, setuid, setgid and sticky bits. A missing path gives 0, which no expected
// mode equals.
mode_t Mode(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Follows links. Comparing the inode before and after a call tells a file replaced by rename (new
// inode) from one left alone (same inode). A missing path gives 0.
ino_t Inode(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// Binary mode, so the bytes compare exactly with no newline translation.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// readlink does not add a terminating NUL, so the returned length n sets the string's size. A path
// that is not a link, or is missing, gives "".
std::string ReadLink(const std::string& path) {
  char buf[4096];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// Restores the umask a test changes.
class Umask {
 public:
  // umask sets the new mask and returns the old one, which the destructor puts back. Tests set 077
  // so that a mode of 0755 can only come from an explicit chmod. Under 077, a file created with
  // 0755 would get 0700.
  explicit Umask(mode_t mask) : old_(umask(mask)) {}
  ~Umask() { umask(old_); }

 private:
  mode_t old_;
};

TEST(Plist, ExactText) { EXPECT_EQ(Plist(), kWantPlist); }

// Callers tell this error apart by its code through Is, not by its text, so both the text and the
// identity are pinned.
TEST(ErrNotPrivileged, TextAndIdentity) {
  const Error e = ErrNotPrivileged();
  EXPECT_EQ(
      e.message(),
      "administrator rights required: run with sudo (macOS/Linux) or from an elevated prompt (Windows)");
  EXPECT_TRUE(e.Is(kErrNotPrivileged));
}

// Only an exact, case-sensitive ".app" suffix with exactly Contents/MacOS below it counts. Trace
// "/x/.app/Contents/MacOS/qovi": DirOf gives ".../MacOS", then ".../Contents", then "/x/.app". The
// base names match, and "/x/.app" ends in ".app", so it counts even with nothing before the dot.
// For "qovi", DirOf gives "." twice, so the result is "".
TEST(EnclosingApp, Table) {
  struct Case {
    std::string exe;
    std::string want;
  };
  const Case cases[] = {
      {"/Applications/Qovi Agent.app/Contents/MacOS/qovi", "/Applications/Qovi Agent.app"},
      {"/Volumes/Qovi/Qovi Agent.app/Contents/MacOS/qovi-gui", "/Volumes/Qovi/Qovi Agent.app"},
      {"/x/.app/Contents/MacOS/qovi", "/x/.app"},
      {"/Applications/Qovi Agent.app/Contents/Resources/qovi", ""},
      {"/Applications/Qovi Agent.app/MacOS/qovi", ""},
      {"/Applications/Qovi Agent/Contents/MacOS/qovi", ""},
      {"/Applications/Qovi.APP/Contents/MacOS/qovi", ""},
      {"/Volumes/Qovi/bin/qovi", ""},
      {"/usr/local/bin/qovi", ""},
      {"qovi", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    EXPECT_EQ(enclosingApp(c.exe), c.want);
  }
}

// A hard link shares the inode, so it matches. stat follows the symbolic link, so "soft" matches
// too. Any path that stat cannot inspect gives false, even when both sides are the same missing
// path.
TEST(SameFile, Table) {
  testkit::TempDir tmp;
  const std::string a = tmp.WriteFile("a", "x");
  const std::string b = tmp.WriteFile("b", "x");
  const std::string hard = tmp.Join("hard");
  ASSERT_EQ(link(a.c_str(), hard.c_str()), 0);
  const std::string soft = tmp.Join("soft");
  ASSERT_EQ(symlink(a.c_str(), soft.c_str()), 0);
  struct Case {
    std::string x, y;
    bool want;
  };
  const Case cases[] = {
      {a, a, true},
      {a, hard, true},
      {soft, a, true},
      {a, b, false},
      {a, tmp.Join("missing"), false},
      {tmp.Join("missing"), tmp.Join("missing"), false},
      {"", a, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x + " " + c.y);
    EXPECT_EQ(sameFile(c.x, c.y), c.want);
  }
}

// With umask 077, only the explicit 0755 for the new directories and the chmod of the ".new" file
// can give 0755. The program directory and both created parents are checked.
TEST(CopyExecutable, InstallsThroughTheNewSibling) {
  testkit::TempDir tmp;
  Umask mask(077);
  const std::string src = tmp.WriteFile("src/qovi", "program bytes", 0700);
  const std::string dst = tmp.Join("Library/Qovi/bin/qovi");
  ASSERT_TRUE(copyExecutable(src, dst).ok());
  EXPECT_EQ(Read(dst), "program bytes");
  EXPECT_EQ(Mode(dst), 0755u);
  EXPECT_EQ(Mode(tmp.Join("Library/Qovi/bin")), 0755u);
  EXPECT_EQ(Mode(tmp.Join("Library/Qovi")), 0755u);
  EXPECT_FALSE(Exists(dst + ".new"));

  // Over an older program, with a ".new" file left by a failed attempt.
  const ino_t before = Inode(dst);
  tmp.WriteFile("src/qovi", "newer program", 0755);
  // A stale ".new" that is longer than the program and has mode 0600. O_TRUNC drops its extra
  // bytes, and the chmod resets its mode before the rename.
  tmp.WriteFile("Library/Qovi/bin/qovi.new", "stale and longer than the program", 0600);
  ASSERT_TRUE(copyExecutable(src, dst).ok());
  EXPECT_EQ(Read(dst), "newer program");
  EXPECT_EQ(Mode(dst), 0755u);
  // A different inode shows that dst was replaced by rename, not overwritten in place.
  EXPECT_NE(Inode(dst), before);
  EXPECT_FALSE(Exists(dst + ".new"));
}

TEST(CopyExecutable, SameFileIsLeftAlone) {
  testkit::TempDir tmp;
  const std::string dst = tmp.WriteFile("bin/qovi", "installed", 0755);
  const std::string link = tmp.Join("link");
  ASSERT_EQ(symlink(dst.c_str(), link.c_str()), 0);
  const ino_t before = Inode(dst);
  // The source is a link to dst itself. sameFile returns early, so there is no ".new", the inode
  // is the same and the content is unchanged.
  ASSERT_TRUE(copyExecutable(link, dst).ok());
  EXPECT_EQ(Inode(dst), before);
  EXPECT_EQ(Read(dst), "installed");
  EXPECT_FALSE(Exists(dst + ".new"));
}

TEST(CopyExecutable, Failures) {
  testkit::TempDir tmp;
  const std::string src = tmp.WriteFile("src/qovi", "program", 0755);

  // The source cannot be opened: nothing is left behind.
  const std::string dst = tmp.Join("bin/qovi");
  // Opening the source fails before the ".new" file is created, so nothing is left to clean. The
  // error text is the lower-case errno text.
  Status s = copyExecutable(tmp.Join("missing"), dst);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "open " + tmp.Join("missing") + ": no such file or directory");
  EXPECT_FALSE(Exists(dst + ".new"));

  // A source that reads as an error: the ".new" file is deleted.
  s = copyExecutable(tmp.path(), dst);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "read " + tmp.path() + ": is a directory");
  EXPECT_FALSE(Exists(dst + ".new"));

  // The directory cannot be made.
  tmp.WriteFile("file", "");
  // A regular file where a parent directory should be. The message names DirOf(dst) after
  // "creating", then the mkdir that actually failed.
  s = copyExecutable(src, tmp.Join("file/bin/qovi"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "creating " + tmp.Join("file/bin") + ": mkdir " + tmp.Join("file") + ": not a directory");

  // The rename fails: the ".new" file stays beside the old program.
  tmp.WriteFile("busy/qovi/inside", "x");
  const std::string busy = tmp.Join("busy/qovi");
  // A non-empty directory at dst makes rename fail with EISDIR. The ".new" file is not unlinked on
  // that path, so it remains, complete and already 0755.
  s = copyExecutable(src, busy);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "rename " + busy + ".new " + busy + ": is a directory");
  EXPECT_EQ(Read(busy + ".new"), "program");
  EXPECT_EQ(Mode(busy + ".new"), 0755u);
}

// Root in both uid and euid, so IsPrivileged passes. The root prefix starts as the temporary
// directory itself. Any program that is not stubbed exits 0 with no output. The system bootout is
// stubbed to fail.
class InstallerTest : public ::testing::Test {
 protected:
  InstallerTest() {
    host_.euid = 0;
    host_.uid = 0;
    root_ = tmp_.path();
    MakeMacRoot();
    exe_ = tmp_.WriteFile("build/qovi", "qovi program", 0755);
    host_.executable = exe_;
    clock_.SetAutoAdvance(true);
    // Anything not stubbed succeeds silently.
    runner_.SetFallback(
        [](const std::vector<std::string>&, const sys::CommandOptions&) { return StubAnswer::Output(""); });
    runner_.Stub({"launchctl", "bootout", "system/com.harlox.qovi.daemon"}, StubAnswer::Exit(3, kBootout));
  }

  // Each Make builds a new Installer over the current host_, root_ and runner, so changes to
  // host_.executable or root_ between calls apply. The overload lets a test pass its own
  // FakeProcessControl, such as one made fresh for each loop pass.
  Installer Make() { return Make(processes_); }
  Installer Make(sys::ProcessControl& processes) {
    return Installer(config::Layout(host_, root()), runner_, processes, clock_, out_, err_);
  }
  const std::string& root() const { return root_; }
  // What every Mac has and the installer does not create.
  void MakeMacRoot() { tmp_.MakeDir(root_.substr(tmp_.path().size()) + "/Library/LaunchDaemons", 0755); }
  // Writes the file at the system path `fixed` under the root.
  std::string WriteAt(std::string_view fixed, std::string_view content, mode_t mode = 0644) {
    // root_ minus the temporary directory's prefix turns the root-relative system path into the
    // path tmp_ expects.
    return tmp_.WriteFile(root_.substr(tmp_.path().size()) + std::string(fixed), content, mode);
  }
  // Plain concatenation of the root and the fixed path. These are the locations the assertions
  // expect the Installer to use.
  std::string At(std::string_view fixed) const { return root() + std::string(fixed); }
  std::string Binary() const { return At(kBinaryPath); }
  std::string PlistFile() const { return At(kPlistPath); }
  std::vector<std::string> BootstrapArgv() const { return {"launchctl", "bootstrap", "system", PlistFile()}; }
  static std::vector<std::string> Bootout() {
    return {"launchctl", "bootout", "system/com.harlox.qovi.daemon"};
  }

  // ditto as it behaves: the copy appears at the destination, parents made.
  void DittoCopies() {
    // Writes Contents/Info.plist under ditto's destination (argv[2]), so a later rename has
    // something to move. substr(root().size() + 1) strips root and its slash. With root "/t",
    // "/t/Applications/X.app.new" becomes "Applications/X.app.new". This only matches tmp_ while
    // root_ is the temporary directory itself.
    runner_.SetFallback([this](const std::vector<std::string>& argv, const sys::CommandOptions&) {
      if (argv.size() == 3 && argv[0] == "ditto")
        tmp_.WriteFile(argv[2].substr(root().size() + 1) + "/Contents/Info.plist", "copied");
      return StubAnswer::Output("");
    });
  }

  testkit::TempDir tmp_;
  // Reassigned per case in StopsAtTheFirstFailingStep, so each case starts from an untouched tree.
  std::string root_;
  std::string exe_;
  testkit::FakeHost host_;
  testkit::StubRunner runner_;
  testkit::FakeProcessControl processes_;
  testkit::FakeClock clock_;
  // Capture the Installer's notes (out) and warnings (err) for exact comparison.
  std::ostringstream out_;
  std::ostringstream err_;
};

// An effective uid of 501 with a real uid of 0 is refused, so privilege follows the effective uid.
// No command ran and no directory exists, so both calls stop before any step.
TEST_F(InstallerTest, NotPrivilegedDoesNothing) {
  host_.euid = 501;
  host_.uid = 0;
  Installer installer = Make();
  for (Status s : {installer.Install(), installer.Uninstall()}) {
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().Is(kErrNotPrivileged));
    EXPECT_EQ(s.error().message(), ErrNotPrivileged().message());
  }
  EXPECT_EQ(runner_.Argvs(), Argvs{});
  EXPECT_FALSE(Exists(At("/Library/Qovi")));
  EXPECT_FALSE(Exists(At("/Library/Logs")));
  EXPECT_FALSE(Exists(PlistFile()));
  EXPECT_FALSE(Exists(At("/usr")));
}

TEST_F(InstallerTest, FreshInstall) {
  Umask mask(077);
  ASSERT_TRUE(Make().Install().ok()) << err_.str();

  EXPECT_EQ(Read(Binary()), "qovi program");
  EXPECT_EQ(Mode(Binary()), 0755u);
  EXPECT_FALSE(Exists(Binary() + ".new"));
  EXPECT_EQ(Mode(At("/Library/Qovi/bin")), 0755u);
  EXPECT_EQ(Mode(At("/Library/Logs/Qovi")), 0755u);
  EXPECT_EQ(Mode(At("/Library/Logs")), 0755u);
  // The installer never creates the log file itself.
  EXPECT_FALSE(Exists(At("/Library/Logs/Qovi/agent.log")));  // launchd opens it
  EXPECT_EQ(Read(PlistFile()), kWantPlist);
  EXPECT_EQ(Mode(PlistFile()), 0644u);
  EXPECT_EQ(ReadLink(At("/usr/local/bin/qovi")), Binary());
  EXPECT_EQ(Mode(At("/usr/local/bin")), 0755u);

  // Only bootout and bootstrap run. The executable is not inside a .app, so no bundle steps run.
  // No Users directory exists, so no legacy bootouts run.
  EXPECT_EQ(runner_.Argvs(), (Argvs{Bootout(), BootstrapArgv()}));
  const std::vector<testkit::StubCall> calls = runner_.Calls();
  // Bootstrap merges standard error into its output, so ToolError can quote launchd's message.
  EXPECT_EQ(calls.back().options.stderr_mode, sys::StderrMode::kMerge);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "");
}

// Leftovers: a 0700 program, a half-written ".new", a world-writable plist and a regular file
// where the link goes. RemovePath clears that file before symlink. The plist is rewritten as 0644.
TEST_F(InstallerTest, ReinstallReplacesEverything) {
  tmp_.WriteFile("Library/Qovi/bin/qovi", "old program", 0700);
  tmp_.WriteFile("Library/Qovi/bin/qovi.new", "half a copy", 0600);
  tmp_.WriteFile("Library/LaunchDaemons/com.harlox.qovi.daemon.plist", "<old/>", 0666);
  tmp_.WriteFile("usr/local/bin/qovi", "a file in the way", 0755);
  ASSERT_TRUE(Make().Install().ok()) << err_.str();
  EXPECT_EQ(Read(Binary()), "qovi program");
  EXPECT_EQ(Mode(Binary()), 0755u);
  EXPECT_FALSE(Exists(Binary() + ".new"));
  EXPECT_EQ(Read(PlistFile()), kWantPlist);
  EXPECT_EQ(Mode(PlistFile()), 0644u);
  EXPECT_EQ(ReadLink(At("/usr/local/bin/qovi")), Binary());

  // And again, now over a link.
  runner_.ClearCalls();
  ASSERT_TRUE(Make().Install().ok()) << err_.str();
  EXPECT_EQ(ReadLink(At("/usr/local/bin/qovi")), Binary());
  EXPECT_EQ(runner_.Argvs(), (Argvs{Bootout(), BootstrapArgv()}));
}

// Run from the installed program, and from the command link after ResolveSymlinks turns it into
// the program's path. sameFile skips the copy, so the inode is unchanged. Bootout and bootstrap
// still run, so the daemon restarts.
TEST_F(InstallerTest, FromTheInstalledProgramRestartsWithoutCopying) {
  ASSERT_TRUE(Make().Install().ok());
  for (const std::string& exe : {Binary(), At("/usr/local/bin/qovi")}) {
    SCOPED_TRACE(exe);
    host_.executable = exe;
    runner_.ClearCalls();
    const ino_t before = Inode(Binary());
    ASSERT_TRUE(Make().Install().ok()) << err_.str();
    EXPECT_EQ(Inode(Binary()), before);
    EXPECT_EQ(Read(Binary()), "qovi program");
    EXPECT_EQ(runner_.Argvs(), (Argvs{Bootout(), BootstrapArgv()}));
  }
}

// realpath resolves the link, so the copy reads the real file and its content lands at the program
// path.
TEST_F(InstallerTest, ExecutableThroughASymlinkIsResolved) {
  const std::string link = tmp_.Join("build/qovi-link");
  ASSERT_EQ(symlink(exe_.c_str(), link.c_str()), 0);
  host_.executable = link;
  ASSERT_TRUE(Make().Install().ok());
  EXPECT_EQ(Read(Binary()), "qovi program");
  EXPECT_EQ(Mode(Binary()), 0755u);
}

// calls counts how many of bootout and bootstrap ran. Bootout runs before the copy, so only a
// failure of the executable's path gives 0.
TEST_F(InstallerTest, StopsAtTheFirstFailingStep) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::function<std::string()> error;
    size_t calls;  // how many of bootout, bootstrap ran
  };
  const std::vector<Case> cases = {
      {"executable path",
       [&] { host_.executable = Error("readlink /proc/self/exe: no such file or directory"); },
       [] { return std::string("readlink /proc/self/exe: no such file or directory"); }, 0},
      {"executable does not resolve", [&] { host_.executable = tmp_.Join("gone/qovi"); },
       [] { return std::string("installing binary: open : no such file or directory"); }, 1},
      {"program directory", [&] { WriteAt("/Library/Qovi", "not a directory"); },
       [&] {
         return "installing binary: creating " + At("/Library/Qovi/bin") + ": mkdir " + At("/Library/Qovi") +
                ": not a directory";
       },
       1},
      {"log directory", [&] { WriteAt("/Library/Logs", "not a directory"); },
       [&] { return "mkdir " + At("/Library/Logs") + ": not a directory"; }, 1},
      {"property list",
       [&] {
         // Removes the directory MakeMacRoot made so that a file can take its place.
         // WriteFileAtomic then fails on its ".tmp" sibling, which the expected message shows.
         ASSERT_EQ(rmdir(At("/Library/LaunchDaemons").c_str()), 0);
         WriteAt("/Library/LaunchDaemons", "not a directory");
       },
       [&] { return "writing " + PlistFile() + ": open " + PlistFile() + ".tmp: not a directory"; }, 1},
      {"bootstrap",
       [&] {
         // ToolError trims the trailing newline with TrimSpace but keeps the newline inside, as
         // the expected text shows.
         runner_.Stub(BootstrapArgv(),
                      StubAnswer::Exit(5,
                                       "Bootstrap failed: 5: Input/output error\nTry re-running the command "
                                       "as root for richer errors.\n"));
       },
       [] {
         return std::string(
             "launchctl bootstrap: exit status 5 (Bootstrap failed: 5: Input/output error\n"
             "Try re-running the command as root for richer errors.)");
       },
       2},
  };
  // n gives each case its own root. Bootstrap is stubbed to succeed again because an earlier case
  // stubbed it to fail.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root_ = tmp_.MakeDir("root" + std::to_string(n++));
    MakeMacRoot();
    host_.executable = exe_;
    runner_.ClearCalls();
    runner_.Stub(BootstrapArgv(), StubAnswer::Output(""));
    c.arrange();
    Status s = Make().Install();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.error());
    const Argvs all = {Bootout(), BootstrapArgv()};
    // The expected argv list is the first c.calls entries of bootout then bootstrap.
    EXPECT_EQ(runner_.Argvs(), Argvs(all.begin(), all.begin() + static_cast<ptrdiff_t>(c.calls)));
  }
}

TEST_F(InstallerTest, LinkFailureOnlyWarns) {
  // A file at usr/local makes the ignored MkdirAll fail and symlink fail with ENOTDIR. The outcome
  // is one warning, a successful install and bootstrap still running.
  tmp_.WriteFile("usr/local", "not a directory");
  ASSERT_TRUE(Make().Install().ok());
  const std::string link = At("/usr/local/bin/qovi");
  EXPECT_EQ(err_.str(), "qovi: warning: could not link " + link + ": symlink " + Binary() + " " + link +
                            ": not a directory\n");
  EXPECT_EQ(runner_.Argvs(), (Argvs{Bootout(), BootstrapArgv()}));
}

// The path contains "/AppTranslocation/", so it counts as a disk image. The bundle is copied
// through "<target>.new", the old target is removed, and the copy is renamed into place. The
// bundle steps run before bootout stops the daemon.
TEST_F(InstallerTest, TranslocatedBundleIsCopiedToApplicationsAndRegistered) {
  DittoCopies();
  const std::string bundle = tmp_.Join("private/var/folders/T/AppTranslocation/5F3A/d/Qovi Agent.app");
  const std::string exe =
      tmp_.WriteFile(bundle.substr(root().size() + 1) + "/Contents/MacOS/qovi", "bundled qovi", 0755);
  host_.executable = exe;
  tmp_.WriteFile("Applications/Qovi Agent.app/Contents/old", "old version");
  const std::string target = At("/Applications/Qovi Agent.app");

  ASSERT_TRUE(Make().Install().ok()) << err_.str();
  // The first note names DirOf of the resolved executable, the bundle's MacOS directory. The
  // second note comes from installApp.
  EXPECT_EQ(out_.str(), "Installing from " + bundle + "/Contents/MacOS; the agent will run from " + Binary() +
                            ".\nInstalled " + target + ".\n");
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(runner_.Argvs(), (Argvs{
                                 {"ditto", bundle, target + ".new"},
                                 {std::string(kLsregister), "-f", target},
                                 Bootout(),
                                 BootstrapArgv(),
                             }));
  EXPECT_EQ(runner_.Calls()[0].options.stderr_mode, sys::StderrMode::kMerge);
  EXPECT_EQ(runner_.Calls()[1].options.stderr_mode, sys::StderrMode::kMerge);
  EXPECT_EQ(Read(target + "/Contents/Info.plist"), "copied");
  EXPECT_FALSE(Exists(target + "/Contents/old"));
  EXPECT_FALSE(Exists(target + ".new"));
  // The daemon runs the program from the image, not from the copied bundle.
  EXPECT_EQ(Read(Binary()), "bundled qovi");
}

// A bundle outside a disk image is only registered in place. No ditto runs and no note is written.
TEST_F(InstallerTest, BundleOutsideADiskImageIsOnlyRegistered) {
  const std::string bundle = tmp_.Join("Applications/Qovi Agent.app");
  host_.executable = tmp_.WriteFile("Applications/Qovi Agent.app/Contents/MacOS/qovi", "bundled", 0755);
  ASSERT_TRUE(Make().Install().ok());
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(runner_.Argvs(), (Argvs{{std::string(kLsregister), "-f", bundle}, Bootout(), BootstrapArgv()}));
}

// The note is printed because the path is translocated. enclosingApp finds no bundle, so no ditto
// or lsregister runs.
TEST_F(InstallerTest, TranslocatedExecutableOutsideABundleSkipsTheBundleSteps) {
  const std::string exe = tmp_.WriteFile("private/var/AppTranslocation/5F3A/d/qovi", "loose", 0755);
  host_.executable = exe;
  ASSERT_TRUE(Make().Install().ok());
  EXPECT_EQ(out_.str(), "Installing from " + tmp_.Join("private/var/AppTranslocation/5F3A/d") +
                            "; the agent will run from " + Binary() + ".\n");
  EXPECT_EQ(runner_.Argvs(), (Argvs{Bootout(), BootstrapArgv()}));
}

// ditto fails after leaving part of a copy. RemoveAll deletes the ".new" tree, the failure becomes
// a warning, lsregister is skipped, and the install still copies the program and bootstraps.
TEST_F(InstallerTest, BundleFailuresOnlyWarn) {
  const std::string bundle = tmp_.Join("private/AppTranslocation/5F3A/d/Qovi Agent.app");
  host_.executable =
      tmp_.WriteFile(bundle.substr(root().size() + 1) + "/Contents/MacOS/qovi", "bundled", 0755);
  const std::string target = At("/Applications/Qovi Agent.app");
  runner_.SetFallback([&](const std::vector<std::string>& argv, const sys::CommandOptions&) {
    if (argv[0] == "ditto") {
      tmp_.WriteFile("Applications/Qovi Agent.app.new/partial", "x");
      return StubAnswer::Exit(1, "ditto: " + target + ".new/Contents/MacOS/qovi: No space left on device\n");
    }
    return StubAnswer::Output("");
  });
  ASSERT_TRUE(Make().Install().ok());
  EXPECT_EQ(err_.str(), "qovi: warning: copying Qovi Agent.app to /Applications: exit status 1 (ditto: " +
                            target + ".new/Contents/MacOS/qovi: No space left on device)\n");
  EXPECT_FALSE(Exists(target + ".new"));
  EXPECT_EQ(runner_.Argvs(), (Argvs{{"ditto", bundle, target + ".new"}, Bootout(), BootstrapArgv()}));
  EXPECT_EQ(Read(Binary()), "bundled");
}

TEST_F(InstallerTest, InstallAppFromAMountedImage) {
  DittoCopies();
  const std::string target = At("/Applications/Qovi Agent.app");
  // A "/Volumes/" path: BaseOf gives the bundle's name, which is placed under the root's
  // Applications directory.
  ASSERT_TRUE(Make().installApp("/Volumes/Qovi 2.6.1/Qovi Agent.app").ok());
  EXPECT_EQ(out_.str(), "Installed " + target + ".\n");
  EXPECT_EQ(runner_.Argvs(), (Argvs{{"ditto", "/Volumes/Qovi 2.6.1/Qovi Agent.app", target + ".new"},
                                    {std::string(kLsregister), "-f", target}}));
}

TEST_F(InstallerTest, InstallAppFailures) {
  const std::string target = At("/Applications/Qovi Agent.app");

  // ditto "succeeds" without a copy to rename.
  Status s = Make().installApp("/Volumes/Qovi/Qovi Agent.app");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "installing " + target + ": rename " + target + ".new " + target + ": no such file or directory");
  EXPECT_EQ(out_.str(), "");

  // Launch Services refuses.
  runner_.ClearCalls();
  // TrimSpace strips the leading spaces and the trailing newline from lsregister's output. The
  // path is not under /Volumes, so only lsregister runs.
  runner_.Stub({std::string(kLsregister), "-f", "/Applications/Other.app"},
               StubAnswer::Exit(1, "  lsregister: error -10811\n"));
  s = Make().installApp("/Applications/Other.app");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(
      s.error().message(),
      "registering /Applications/Other.app with Launch Services: exit status 1 (lsregister: error -10811)");
  EXPECT_EQ(runner_.Argvs(), (Argvs{{std::string(kLsregister), "-f", "/Applications/Other.app"}}));
}

TEST_F(InstallerTest, Uninstall) {
  ASSERT_TRUE(Make().Install().ok());
  // The agent's data directory must survive uninstalling.
  const std::string data = tmp_.WriteFile("Library/Application Support/Qovi/config.json", "{}", 0600);
  runner_.ClearCalls();
  ASSERT_TRUE(Make().Uninstall().ok());
  EXPECT_FALSE(Exists(PlistFile()));
  EXPECT_FALSE(Exists(At("/usr/local/bin/qovi")));
  EXPECT_FALSE(Exists(Binary()));
  EXPECT_EQ(Read(data), "{}");
  const Argvs want = {Bootout(), {"pkgutil", "--forget", "com.harlox.qovi.pkg"}};
  EXPECT_EQ(runner_.Argvs(), want);

  // Nothing installed: every deletion skipped.
  runner_.ClearCalls();
  // Every deletion hits NotFound and is skipped, so the same two commands run and the result is
  // OK.
  ASSERT_TRUE(Make().Uninstall().ok());
  EXPECT_EQ(runner_.Argvs(), want);
}

TEST_F(InstallerTest, UninstallStopsAtAFailedDeletion) {
  ASSERT_TRUE(Make().Install().ok());
  const std::string link = At("/usr/local/bin/qovi");
  ASSERT_EQ(unlink(link.c_str()), 0);
  // A non-empty directory at the link path makes RemovePath fail with an error other than
  // NotFound. Deletion order is plist, link, program, so the plist is gone, the program remains
  // and pkgutil never runs.
  tmp_.WriteFile("usr/local/bin/qovi/inside", "x");
  runner_.ClearCalls();
  Status s = Make().Uninstall();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "removing " + link + ": remove " + link + ": directory not empty");
  EXPECT_FALSE(Exists(PlistFile()));
  EXPECT_TRUE(Exists(Binary()));
  EXPECT_EQ(runner_.Argvs(), (Argvs{Bootout()}));
}

// running needs both a successful exit and "state = running" in the merged output. The words in a
// failed run do not count, but the words on standard error do, because stderr is merged. installed
// depends only on the plist.
TEST_F(InstallerTest, Query) {
  const std::vector<std::string> print = {"launchctl", "print", "system/com.harlox.qovi.daemon"};
  struct Case {
    std::string name;
    bool plist;
    StubAnswer answer;
    bool installed, running;
  };
  const Case cases[] = {
      {"nothing", false,
       StubAnswer::Exit(113, "Could not find service \"com.harlox.qovi.daemon\" in domain for system\n"),
       false, false},
      {"running", true,
       StubAnswer::Output("system/com.harlox.qovi.daemon = {\n\tactive count = 1\n\tstate = "
                          "running\n\n\tprogram = /Library/Qovi/bin/qovi\n}\n"),
       true, true},
      {"loaded, not running", true,
       StubAnswer::Output("system/com.harlox.qovi.daemon = {\n\tstate = not running\n}\n"), true, false},
      {"running without a property list", false, StubAnswer::Output("\tstate = running\n"), false, true},
      {"the words in a failure", true, StubAnswer::Exit(1, "state = running\n"), true, false},
      {"the words on standard error", true, StubAnswer::Output("", "\tstate = running\n"), true, true},
      {"launchctl missing", true, StubAnswer::NotFound("launchctl"), true, false},
  };
  // Query refuses no caller, so a non-root effective uid is used.
  host_.euid = 501;  // no root needed
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one root, so each one writes or removes the plist itself.
    if (c.plist) {
      tmp_.WriteFile("Library/LaunchDaemons/com.harlox.qovi.daemon.plist", kWantPlist);
    } else {
      unlink(PlistFile().c_str());
    }
    runner_.Stub(print, c.answer);
    runner_.ClearCalls();
    EXPECT_EQ(Make().Query(), (ServiceState{c.installed, c.running, Binary()}));
    ASSERT_EQ(runner_.Argvs(), Argvs{print});
    EXPECT_EQ(runner_.Calls()[0].options.stderr_mode, sys::StderrMode::kMerge);
    // The same answer without running anything.
    runner_.ClearCalls();
    EXPECT_EQ(Make().Installed(), c.installed);
    EXPECT_TRUE(runner_.Argvs().empty());
  }
}

// A Layout with no root prefix, so binary is the fixed path exactly, even with nothing installed.
TEST(QueryBinary, IsTheInstalledProgramPath) {
  testkit::FakeHost host;
  testkit::StubRunner runner;
  testkit::FakeProcessControl processes;
  testkit::FakeClock clock;
  std::ostringstream out;
  EXPECT_EQ(Installer(config::Layout(host), runner, processes, clock, out, out).Query(),
            (ServiceState{false, false, "/Library/Qovi/bin/qovi"}));
}

class CleanupLegacyTest : public InstallerTest {
 protected:
  void SetUp() override {
    // lchown to other users' uids needs root, so without it every test here is skipped.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give homes to other users";
    tmp_.MakeDir("Users");
  }

  // A home of uid, with files (relative to the home) of uid too.
  std::string Home(const std::string& name, uid_t uid, mode_t mode = 0750) {
    const std::string home = tmp_.MakeDir("Users/" + name, mode);
    Own(home, uid);
    return home;
  }
  std::string Put(const std::string& home, const std::string& rel, std::string_view content, uid_t uid) {
    const std::string path = tmp_.WriteFile(home.substr(root().size() + 1) + "/" + rel, content);
    // Walks from the file upward and chowns it and each directory between it and the home,
    // excluding the home itself. Home "/r/Users/a" with ".qovi/agent.pid" owns the pid file, then
    // ".qovi", then stops. lchown gives a link its own owner.
    for (std::string p = path; p != home; p = p.substr(0, p.rfind('/'))) Own(p, uid);
    return path;
  }
  static void Own(const std::string& path, uid_t uid) { ASSERT_EQ(lchown(path.c_str(), uid, 20), 0) << path; }
  // The legacy per-user target: "gui/", the uid, then the legacy label.
  static std::string Gui(uid_t uid) { return "gui/" + std::to_string(uid) + "/com.harlox.qovi.agent"; }
  static std::vector<std::string> Bootout(uid_t uid) { return {"launchctl", "bootout", Gui(uid)}; }

  // These must match the legacy file names the cleanup looks for.
  const std::string kPlistRel = "Library/LaunchAgents/com.harlox.qovi.agent.plist";
  const std::string kPidRel = ".qovi/agent.pid";
};

TEST_F(CleanupLegacyTest, EveryUsersAgentUnderTheRules) {
  // ana: a LaunchAgent and an agent that ignores SIGTERM.
  const std::string ana = Home("ana", 501);
  const std::string ana_plist = Put(ana, kPlistRel, "<plist/>", 501);
  const std::string ana_pid = ana + "/" + kPidRel;
  // bo: only a LaunchAgent.
  const std::string bo = Home("bo", 502);
  const std::string bo_plist = bo + "/" + kPlistRel;
  // Shared: root's, writable by all; whatever is there is left alone.
  const std::string shared = Home("Shared", 0, 01777);
  const std::string shared_plist = Put(shared, kPlistRel, "<plist/>", 503);
  const std::string shared_pid = Put(shared, kPidRel, "900", 503);
  // cy: the pid file is a link to a file of cy.
  const std::string cy = Home("cy", 503);
  const std::string cy_real = Put(cy, "real.pid", "901", 503);
  Put(cy, ".qovi/placeholder", "", 503);
  const std::string cy_pid = cy + "/" + kPidRel;
  ASSERT_EQ(symlink(cy_real.c_str(), cy_pid.c_str()), 0);
  Own(cy_pid, 503);
  // dee: the pid file, naming dee's own process, was put there by somebody
  // else.
  const std::string dee = Home("dee", 504);
  const std::string dee_pid = Put(dee, kPidRel, "904", 504);
  Own(dee_pid, 505);
  const std::string eve = Home("eve", 506);
  const std::string eve_pid = eve + "/" + kPidRel;
  // fay: not a number.
  const std::string fay = Home("fay", 507);
  const std::string fay_pid = fay + "/" + kPidRel;
  // Not homes.
  tmp_.WriteFile("Users/.localized", "");

  // eve's pid file names a process of root, of another user, or no single
  // process at all.
  for (const std::string& content : {std::string("903"), std::string("902"), std::string("0")}) {
    // Each pass uses a fresh process table and rewrites the files the previous pass deleted.
    SCOPED_TRACE(content);
    testkit::FakeProcessControl processes;
    processes.Add(812, 501, -1);
    processes.Add(900, 503, -1);
    processes.Add(901, 503, -1);
    processes.Add(902, 505, -1);
    processes.Add(903, 0, -1);
    processes.Add(904, 504, -1);
    Put(ana, kPlistRel, "<plist/>", 501);
    Put(ana, kPidRel, "812\n", 501);
    Put(bo, kPlistRel, "<plist/>", 502);
    Put(eve, kPidRel, content, 506);
    Put(fay, kPidRel, "garbage", 507);
    runner_.ClearCalls();

    Make(processes).CleanupLegacy();

    // "Shared" sorts before the lower-case names and is skipped.
    EXPECT_EQ(runner_.Argvs(), (Argvs{Bootout(501), Bootout(502)}));
    // Only the first home's process is signalled, SIGTERM and then SIGKILL, because its fixture
    // ignores SIGTERM.
    EXPECT_EQ(processes.SentSignals(), (Sent{{812, SIGTERM}, {812, SIGKILL}}));
    EXPECT_FALSE(Exists(ana_plist));
    EXPECT_FALSE(Exists(ana_pid));
    EXPECT_FALSE(Exists(bo_plist));
    EXPECT_TRUE(Exists(shared_plist));
    EXPECT_TRUE(Exists(shared_pid));
    EXPECT_TRUE(Exists(cy_pid));
    EXPECT_TRUE(Exists(cy_real));
    EXPECT_TRUE(Exists(dee_pid));
    // eve's pid file was read, so it is deleted even though its pid named nothing to stop.
    EXPECT_FALSE(Exists(eve_pid));  // read, nothing to stop: deleted
    // "garbage" fails ParsePID, but the file was readable, so killLegacyPID still deletes it.
    EXPECT_FALSE(Exists(fay_pid));
    // Processes named only by the shared home, a linked pid file or a pid file of the wrong owner
    // are untouched.
    for (pid_t pid : {900, 901, 902, 903, 904}) EXPECT_TRUE(processes.Exists(pid)) << pid;
  }
}

TEST_F(CleanupLegacyTest, AgentThatExitsIsNotKilled) {
  const std::string ana = Home("ana", 501);
  const std::string pid = Put(ana, kPidRel, "812", 501);
  // This process is set up to exit after SIGTERM, so no SIGKILL follows. The fake clock records
  // the sleeps the stop made while waiting.
  processes_.Add(812, 501, 3);
  Make().CleanupLegacy();
  EXPECT_EQ(processes_.SentSignals(), (Sent{{812, SIGTERM}}));
  EXPECT_EQ(clock_.SleepDurations().size(), 4u);
  EXPECT_FALSE(Exists(pid));
  // No plist exists in this home, so no bootout runs.
  EXPECT_EQ(runner_.Argvs(), Argvs{});
}

TEST_F(CleanupLegacyTest, OnlyTheHomeOwnersOwnPropertyListCounts) {
  const std::string ana = Home("ana", 501);
  const std::string plist = Put(ana, kPlistRel, "<plist/>", 501);
  // The plist lies in the home of 501 but belongs to 510, so it is not counted as that user's
  // agent.
  Own(plist, 510);
  Make().CleanupLegacy();
  EXPECT_EQ(runner_.Argvs(), Argvs{});
  EXPECT_TRUE(Exists(plist));
}

TEST_F(CleanupLegacyTest, NoLinkIsFollowedOnTheWay) {
  // Directories of root that the links below point into, each holding what
  // looks like a legacy agent of root.
  const std::string victim = tmp_.MakeDir("private/agents", 0755);
  const std::string root_plist = tmp_.WriteFile("private/agents/com.harlox.qovi.agent.plist", "<plist/>");
  const std::string root_pid = tmp_.WriteFile("private/agents/agent.pid", "812");
  tmp_.MakeDir("private/Library", 0755);
  // Even a link inside a root-owned tree is refused, so a home whose Library points here cannot
  // reach the agent files of root.
  ASSERT_EQ(symlink(victim.c_str(), (root() + "/private/Library/LaunchAgents").c_str()), 0);
  processes_.Add(812, 501, -1);

  // ana: LaunchAgents and .qovi are links.
  const std::string ana = Home("ana", 501);
  Put(ana, "Library/placeholder", "", 501);
  ASSERT_EQ(symlink(victim.c_str(), (ana + "/Library/LaunchAgents").c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), (ana + "/.qovi").c_str()), 0);
  // bo: Library is a link.
  const std::string bo = Home("bo", 502);
  ASSERT_EQ(symlink((root() + "/private/Library").c_str(), (bo + "/Library").c_str()), 0);
  // cy: the home itself is a link to a directory of cy.
  const std::string cy_real = tmp_.MakeDir("elsewhere/cy", 0750);
  Own(cy_real, 503);
  const std::string cy_plist = Put(cy_real, kPlistRel, "<plist/>", 503);
  // The home entry itself is a link. OpenDirNoFollow refuses it, so the real home's plist stays.
  ASSERT_EQ(symlink(cy_real.c_str(), (root() + "/Users/cy").c_str()), 0);
  // Each owns its own links.
  Own(ana + "/Library/LaunchAgents", 501);
  Own(ana + "/.qovi", 501);
  Own(bo + "/Library", 502);

  Make().CleanupLegacy();
  EXPECT_EQ(runner_.Argvs(), Argvs{});
  EXPECT_EQ(processes_.SentSignals(), Sent{});
  EXPECT_TRUE(Exists(root_plist));
  EXPECT_TRUE(Exists(root_pid));
  EXPECT_TRUE(Exists(cy_plist));
}

TEST_F(CleanupLegacyTest, InstallCleansUpBeforeStarting) {
  const std::string ana = Home("ana", 501);
  Put(ana, kPlistRel, "<plist/>", 501);
  ASSERT_TRUE(Make().Install().ok());
  // The system bootout comes first, then the legacy bootouts, then bootstrap. Legacy agents are
  // stopped before the new daemon starts.
  EXPECT_EQ(runner_.Argvs(), (Argvs{InstallerTest::Bootout(), Bootout(501), BootstrapArgv()}));
}

TEST_F(InstallerTest, CleanupWithoutUsersDoesNothing) {
  Make().CleanupLegacy();
  EXPECT_EQ(runner_.Argvs(), Argvs{});
  // A missing Users directory, or a file in its place, lists no homes, so nothing runs.
  tmp_.WriteFile("Users", "not a directory");
  Make().CleanupLegacy();
  EXPECT_EQ(runner_.Argvs(), Argvs{});
}

}  // namespace
}  // namespace qovi::service

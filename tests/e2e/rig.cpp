/*
 * Runs the program under test as the user nobody in its own directory so tests can drive and watch
 * it. The Rig constructor fills that directory with a home and copies of the bin tools and the
 * program, all owned by nobody, tries to enter a private network, then starts FakeService on the
 * build's loopback port with a FakeOrg over it. Start launches the program through setpriv and env
 * -i in its own process group; the returned Running collects stdout and stderr on two reader
 * threads that WaitFor and Wait block on. Terminal does likewise on a pseudo-terminal, and
 * Exchange sends one line over a Unix socket.
 */
#include "tests/e2e/rig.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "internal/config/build.h"

// The test process's environment goes to setpriv unchanged; env -i then clears it before the
// program starts.
extern char** environ;

namespace qovi::e2e {

namespace fs = std::filesystem;

// Looks up nobody on every call; on a system without that user every Rig, Start and Terminal
// throws.
User Unprivileged() {
  struct passwd* pw = getpwnam("nobody");
  if (pw == nullptr) throw std::runtime_error("no user nobody");
  return {pw->pw_uid, pw->pw_gid};
}

// Moves the calling thread, and what it starts afterwards, into a new network namespace, which
// needs privilege, so a non-root run gets false from unshare. The new namespace's loopback starts
// down, so its flags are read and IFF_UP set; a failure of either ioctl also gives false.
bool EnterPrivateNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return up;
}

// The port is whatever follows the last colon: a base URL of the loopback prefix followed by 8443
// gives 8443, and stoi stops at any slash after it. Any other base URL gives 0, which the Rig
// constructor refuses.
int BuildServicePort() {
  std::string url(config::BaseURL());
  auto colon = url.rfind(':');
  if (url.rfind("http://127.0.0.1:", 0) != 0 || colon == std::string::npos) return 0;
  return std::stoi(url.substr(colon + 1));
}

// If the stop pipe cannot be made, the whole process group is killed and reaped and both output
// pipes closed before throwing, since no destructor runs for an object that throws in its
// constructor.
Running::Running(pid_t pid, int out_fd, int err_fd) : pid_(pid) {
  if (pipe2(stop_, O_CLOEXEC) != 0) {
    kill(-pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    close(out_fd);
    close(err_fd);
    throw std::runtime_error("pipe");
  }
  out_reader_ = std::jthread([this, out_fd] { Read(out_fd, &out_); });
  err_reader_ = std::jthread([this, err_fd] { Read(err_fd, &err_); });
}

Running::~Running() {
  // However the test ends (a failed assertion included): the program and
  // everything in its process group are killed and the program reaped. The
  // readers are then told to stop, in case something that left the group
  // still holds the output.
  if (!reaped_) {
    kill(-pid_, SIGKILL);
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  // Closing the write end wakes both readers' poll on the read end, so they return even while
  // something outside the group holds the output pipes. Resetting each jthread then joins it, and
  // only after that is the read end closed.
  close(stop_[1]);
  out_reader_ = {};
  err_reader_ = {};
  close(stop_[0]);
}

// One call per stream, on its own thread, until end-of-file, a read error or the stop pipe. Each
// chunk is appended under mu_ and announced, so waiters see it. On leaving, the descriptor is
// closed and open_streams_ lowered, which Wait waits to reach zero.
void Running::Read(int fd, std::string* into) {
  char buf[8192];
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    int ready = poll(p, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    // Any event on the stop pipe ends the loop before reading, so output still pending in the pipe
    // at that moment is dropped.
    if (ready < 0 || p[1].revents != 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    {
      std::lock_guard lock(mu_);
      into->append(buf, static_cast<size_t>(n));
    }
    cv_.notify_all();
  }
  close(fd);
  {
    std::lock_guard lock(mu_);
    --open_streams_;
  }
  cv_.notify_all();
}

// The whole buffer is searched on every wake-up, so a needle split across two reads is still
// found; false when the timeout passes first.
bool Running::WaitFor(const std::string* buf, const std::string& needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return buf->find(needle) != std::string::npos; });
}

bool Running::WaitForStdout(const std::string& needle, std::chrono::milliseconds timeout) {
  return WaitFor(&out_, needle, timeout);
}
bool Running::WaitForStderr(const std::string& needle, std::chrono::milliseconds timeout) {
  return WaitFor(&err_, needle, timeout);
}

std::string Running::Stdout() const {
  std::lock_guard lock(mu_);
  return out_;
}
std::string Running::Stderr() const {
  std::lock_guard lock(mu_);
  return err_;
}

// Signals the program alone, not its process group, and does nothing once it has been reaped.
void Running::Signal(int sig) {
  if (!reaped_) kill(pid_, sig);
}

// Gives -1 on timeout without reaping, which leaves the kill to the destructor. A death by signal
// is reported as 128 plus its number: SIGKILL (9) gives 137.
int Running::Wait(std::chrono::milliseconds timeout) {
  if (reaped_) return status_;
  // The readers see end-of-file when the program (and anything holding its
  // output) has gone; then the exit status is there to take.
  {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return open_streams_ == 0; })) return -1;
  }
  int st = 0;
  while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return status_;
}

// The directory is handed to nobody first, so the program can write in it once it runs as that
// user.
Rig::Rig() {
  User user = Unprivileged();
  if (chown(dir_.path().c_str(), user.uid, user.gid) != 0 || chmod(dir_.path().c_str(), 0755) != 0) {
    throw std::runtime_error("cannot hand the rig's directory to the test user");
  }
  home_ = dir_.Join("h");
  bin_ = dir_.Join("bin");
  program_ = dir_.Join("qovi");
  fs::create_directories(home_);
  fs::copy(QOVI_E2E_STANDINS, bin_, fs::copy_options::recursive);
  fs::copy_file(QOVI_E2E_PROGRAM, program_);
  fs::permissions(program_, fs::perms(0755));
  for (auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    // lchown hands over a symbolic link among the copied tools itself, not the file it points to.
    if (lchown(entry.path().c_str(), user.uid, user.gid) != 0) {
      throw std::runtime_error("cannot hand " + entry.path().string() + " to the test user");
    }
  }
  chown(home_.c_str(), user.uid, user.gid);
  int port = BuildServicePort();
  // The program's service address comes from the build, so the service here has to listen on
  // exactly that port.
  if (port == 0) throw std::runtime_error("the build's API base URL is not a loopback address");
  // The port is the build's, and the rig's own network keeps it free: no
  // other program on the machine, and no other test, holds it there.
  if (!EnterPrivateNetwork()) {
    // Without the namespace the rig still runs and only warns.
    std::fprintf(stderr, "rig: no private network (not root?); port %d must be free on this machine\n", port);
  }
  // Started after the namespace switch, so its socket is in the private network when there is one.
  service_ = std::make_unique<testkit::FakeService>(port);
  org_ = std::make_unique<testkit::FakeOrg>(service_.get());
}

Rig::~Rig() = default;

std::unique_ptr<Running> Rig::Start(const std::vector<std::string>& args) { return Start(args, Invocation{}); }

// The program gets an empty environment except HOME, PATH set to the rig's bin directory alone,
// LANG=C and any Invocation extras after those; Invocation::program replaces the rig's copy of the
// program.
std::unique_ptr<Running> Rig::Start(const std::vector<std::string>& args, const Invocation& how) {
  User user = Unprivileged();
  // Killed when the test's thread ends, even by a crash that runs no
  // destructor (setpriv sets the signal after changing the user, which
  // clears it).
  std::vector<std::string> argv = {
      "setpriv", "--reuid=" + std::to_string(user.uid), "--regid=" + std::to_string(user.gid),
      "--clear-groups", "--pdeathsig=KILL", "--", "/usr/bin/env", "-i", "HOME=" + home_, "PATH=" + bin_, "LANG=C"};
  argv.insert(argv.end(), how.env.begin(), how.env.end());
  argv.push_back(how.program.empty() ? program_ : how.program);
  argv.insert(argv.end(), args.begin(), args.end());

  // The input is written whole into the pipe before the program starts and
  // the write end closed after: the program reads it and then end-of-file,
  // and the rig never blocks on (or is signalled by) a program that does not
  // read.
  int in[2] = {-1, -1};
  // The input must fit the pipe's capacity at once: with a capacity of 65536 bytes, a 70000-byte
  // input is refused with an exception before anything is spawned.
  if (how.input) {
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    int capacity = fcntl(in[1], F_GETPIPE_SZ);
    bool written = capacity > 0 && how.input->size() <= static_cast<size_t>(capacity);
    size_t done = 0;
    while (written && done < how.input->size()) {
      ssize_t n = write(in[1], how.input->data() + done, how.input->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) written = false;
      else done += static_cast<size_t>(n);
    }
    close(in[1]);
    if (!written) {
      close(in[0]);
      throw std::runtime_error("the program's input does not fit into a pipe");
    }
  }

  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (how.input) {
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (how.stdout_path.empty()) {
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  } else {
    // Opened without O_CREAT, so the file must exist already; Running's stdout reader then sees
    // only end-of-file.
    posix_spawn_file_actions_addopen(&fa, 1, how.stdout_path.c_str(), O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa, home_.c_str());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // A process group of its own, so that the program and what it starts are
  // killed together.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Process group 0 makes the child's own pid its group id, which kill(-pid) in Running relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "setpriv", &fa, &attr, cargv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's copies of the child's ends are closed; otherwise the readers would never see
  // end-of-file after the program exits.
  if (how.input) close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("cannot start setpriv");
  }
  return std::make_unique<Running>(pid, out[0], err[0]);
}

// Runs the rig's program directly with the same three variables; Invocation extras and input do
// not apply here.
std::unique_ptr<Terminal> Rig::StartOnTerminal(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {program_};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<Terminal>(argv, std::vector<std::string>{"HOME=" + home_, "PATH=" + bin_, "LANG=C"},
                                    home_);
}

// execv searches no PATH, so setpriv is named by its absolute path.
Terminal::Terminal(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& dir) {
  User user = Unprivileged();
  std::vector<std::string> full = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user.uid),
                                   "--regid=" + std::to_string(user.gid), "--clear-groups",
                                   "--pdeathsig=KILL", "--", "/usr/bin/env", "-i"};
  full.insert(full.end(), env.begin(), env.end());
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> cargv;
  for (auto& a : full) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  int slave = -1;
  if (openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
  // The user's programs open their terminal by name too (/dev/tty).
  if (fchown(slave, user.uid, user.gid) != 0) throw std::runtime_error("cannot hand the terminal to the test user");
  // Close-on-exec, so the program does not inherit the master side.
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  // In the child, login_tty makes the slave the controlling terminal and standard input, output
  // and error; any failure exits with 127.
  if (pid_ == 0) {
    // Only async-signal-safe calls from here to exec.
    if (login_tty(slave) != 0 || chdir(dir.c_str()) != 0) _exit(127);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  // The parent drops its slave, so the reader's EIO comes once the program and its children let go
  // of the terminal.
  close(slave);
  reader_ = std::jthread([this] { Read(); });
}

// Kills, then allows up to ten seconds for the reader to finish and the program to be reaped,
// before joining the reader and closing the master.
Terminal::~Terminal() {
  if (!reaped_) {
    kill(pid_, SIGKILL);
    Wait(10s);
  }
  reader_ = {};
  close(master_);
}

void Terminal::Read() {
  char buf[4096];
  for (;;) {
    ssize_t n = read(master_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // EIO once every holder of the terminal's other end has gone.
    if (n <= 0) break;
    {
      std::lock_guard lock(mu_);
      screen_.append(buf, static_cast<size_t>(n));
    }
    cv_.notify_all();
  }
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool Terminal::WaitFor(const std::string& needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return screen_.find(needle) != std::string::npos; });
}

// Writes until every key is sent; a failing write stops silently and leaves the rest unsent.
void Terminal::Type(const std::string& keys) {
  for (size_t done = 0; done < keys.size();) {
    ssize_t n = write(master_, keys.data() + done, keys.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string Terminal::Screen() const {
  std::lock_guard lock(mu_);
  return screen_;
}

// Reads the terminal settings through the master, so it shows whether echo is currently on.
bool Terminal::Echoes() const {
  termios t{};
  return tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

void Terminal::Signal(int sig) {
  if (!reaped_) kill(pid_, sig);
}

int Terminal::Wait(std::chrono::milliseconds timeout) {
  if (reaped_) return status_;
  {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return closed_; })) return -1;
  }
  int st = 0;
  while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return status_;
}

// A program still running at the timeout yields status -1 with its output so far, and is killed
// when r goes out of scope.
Rig::Outcome Rig::Run(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  auto r = Start(args);
  int status = r->Wait(timeout);
  return {status, r->Stdout(), r->Stderr()};
}

Rig::Outcome Rig::Run(const std::vector<std::string>& args, const Invocation& how, std::chrono::milliseconds timeout) {
  auto r = Start(args, how);
  int status = r->Wait(timeout);
  return {status, r->Stdout(), r->Stderr()};
}

}  // namespace qovi::e2e

#include <sys/socket.h>
#include <sys/un.h>

namespace qovi::e2e {

// Returns no lines if the socket, the path length, the connect or the send fails; the path must
// fit sun_path with its terminator. MSG_NOSIGNAL turns a closed peer into an error instead of
// SIGPIPE.
std::vector<std::string> Exchange(const std::string& path, const std::string& request_line,
                                  std::chrono::milliseconds timeout) {
  std::vector<std::string> lines;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return lines;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    close(fd);
    return lines;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return lines;
  }
  std::string out = request_line + "\n";
  if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
    close(fd);
    return lines;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string buf;
  for (;;) {
    // The remaining time is recomputed each round, so timeout bounds the whole exchange, not each
    // read.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char chunk[65536];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t nl;
    bool done = false;
    // Only complete lines are kept; a trailing fragment without a newline is never returned.
    // Reading stops after the chunk holding a line with "done":true.
    while ((nl = buf.find('\n')) != std::string::npos) {
      lines.push_back(buf.substr(0, nl));
      buf.erase(0, nl + 1);
      if (lines.back().find("\"done\":true") != std::string::npos) done = true;
    }
    if (done) break;
  }
  close(fd);
  return lines;
}

// lstat gives a link's own mode, not its target's. The mask keeps the permission, setuid, setgid
// and sticky bits, so a file with mode 0600 comes back as 384; a missing path gives -1.
int FileMode(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace qovi::e2e

// The end-to-end rig: runs the built programs as an unprivileged user with a
// temporary HOME, a PATH holding only stand-ins for the macOS tools, and the
// fake organisation on the loopback address the build was configured with.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/testkit/fake_org.h"
#include "internal/testkit/fake_service.h"
#include "internal/testkit/temp_dir.h"

namespace qovi::e2e {

using namespace std::chrono_literals;

// The user the programs run as.
struct User {
  uid_t uid;
  gid_t gid;
};
User Unprivileged();

// A running program with its output collected by reader threads. The
// program leads a process group of its own and dies with the thread that
// started it.
class Running {
 public:
  Running(pid_t pid, int out_fd, int err_fd);
  ~Running();  // kills the program's process group if it still runs, and reaps it

  pid_t pid() const { return pid_; }
  // Waits until stdout (or stderr) holds `needle`.
  bool WaitForStdout(const std::string& needle, std::chrono::milliseconds timeout = 10s);
  bool WaitForStderr(const std::string& needle, std::chrono::milliseconds timeout = 10s);
  std::string Stdout() const;
  std::string Stderr() const;
  void Signal(int sig);
  // Waits for the exit; returns the exit status, 128+signal, or -1 on time-out.
  int Wait(std::chrono::milliseconds timeout = 20s);

 private:
  void Read(int fd, std::string* into);
  bool WaitFor(const std::string* buf, const std::string& needle, std::chrono::milliseconds timeout);

  pid_t pid_;
  bool reaped_ = false;
  int status_ = -1;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;  // guarded by mu_
  int open_streams_ = 2;   // guarded by mu_
  int stop_[2] = {-1, -1};  // closing the write end stops the readers
  std::jthread out_reader_, err_reader_;
};

class Rig {
 public:
  Rig();
  ~Rig();

  const std::string& home() const { return home_; }
  std::string AgentDir() const { return home_ + "/.qovi"; }
  std::string SocketPath() const { return AgentDir() + "/qovi.sock"; }
  testkit::FakeService& service() { return *service_; }
  testkit::FakeOrg& org() { return *org_; }

  // The rig's own directory (the user may read it), and the copy of `qovi`.
  const std::string& root() const { return dir_.path(); }
  const std::string& program() const { return program_; }
  // The directory of stand-ins that is the programs' PATH.
  const std::string& bin() const { return bin_; }

  // How a program is started beyond its arguments.
  struct Invocation {
    // Fed to standard input, which then ends; nullopt: /dev/null. At most
    // what a pipe holds (64 KiB), so the writer never waits for the program.
    std::optional<std::string> input;
    // The path run and passed as the program's name; empty: program().
    std::string program;
    // Standard output goes to this file (opened for writing) instead of
    // being collected; empty: collected.
    std::string stdout_path;
    // Further environment entries ("NAME=value") beside HOME, PATH and LANG.
    std::vector<std::string> env;
  };

  // Starts `qovi` (the copy in the rig) with the arguments, as the user.
  std::unique_ptr<Running> Start(const std::vector<std::string>& args);
  std::unique_ptr<Running> Start(const std::vector<std::string>& args, const Invocation& how);
  // Starts `qovi` with the arguments, as the user, on a terminal of its own.
  std::unique_ptr<class Terminal> StartOnTerminal(const std::vector<std::string>& args);
  // Runs `qovi` to its end: {exit status, stdout, stderr}.
  struct Outcome {
    int status;
    std::string out, err;
  };
  Outcome Run(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 30s);
  Outcome Run(const std::vector<std::string>& args, const Invocation& how, std::chrono::milliseconds timeout = 30s);

 private:
  testkit::TempDir dir_;
  std::string home_, bin_, program_;
  std::unique_ptr<testkit::FakeService> service_;
  std::unique_ptr<testkit::FakeOrg> org_;
};

// The port of the build's API base URL (the rig's fake listens there).
int BuildServicePort();

// Moves the calling thread into a network namespace of its own with only a
// loopback interface, so that the build's fixed loopback port is free
// whatever else runs on the machine; the threads and programs it starts
// after this share it. Needs root (which the rig needs anyway); false when
// it could not be made, and the thread stays where it was.
bool EnterPrivateNetwork();

// A program on a pseudo-terminal that is its controlling terminal, as a
// person at a terminal runs it: what it prints is collected, keys typed go
// to it, and the terminal's settings can be read back after it has gone.
class Terminal {
 public:
  // Runs argv (argv[0] an absolute path) as the user, with exactly the
  // environment given, in dir.
  Terminal(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& dir);
  ~Terminal();  // kills the program if it still runs

  // Waits until the screen holds `needle`.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout = 10s);
  // Sends keys as typed ("\x03" is Ctrl-C).
  void Type(const std::string& keys);
  std::string Screen() const;
  // Whether the terminal echoes what is typed (its ECHO flag).
  bool Echoes() const;
  void Signal(int sig);
  // Waits for the exit; the exit status, 128+signal, or -1 on time-out.
  int Wait(std::chrono::milliseconds timeout = 20s);

 private:
  void Read();

  pid_t pid_ = -1;
  int master_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string screen_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
  std::jthread reader_;
};

}  // namespace qovi::e2e

namespace qovi::e2e {

// One request line over the control socket at `path`; the answer lines up to
// and including the one that carries "done" (empty when the socket cannot be
// reached).
std::vector<std::string> Exchange(const std::string& path, const std::string& request_line,
                                  std::chrono::milliseconds timeout = 60s);

// The file's mode bits, or -1.
int FileMode(const std::string& path);

}  // namespace qovi::e2e

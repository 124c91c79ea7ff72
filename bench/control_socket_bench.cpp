// The control server under a flood: what 1000 connection attempts from one
// user cost the daemon, in threads and resident memory, once the server has
// closed what is over that user's bound. The attempts come from a child
// process (as "nobody" when run as root, whose own connections are never
// bounded); the figures are those of this process, which runs the server.
//
// The socket goes under $QOVI_BENCH_DIR (default /tmp); its path must fit a
// socket address.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_dir.h"
#include "internal/config/config.h"
#include "internal/ipc/server.h"
#include "internal/sys/fd.h"
#include "internal/sys/socket.h"
#include "internal/testkit/fake_handler.h"
#include "internal/testkit/fake_host.h"

namespace {

using namespace qovi;

constexpr int kAttempts = 1000;
constexpr uid_t kNobody = 65534;

int Threads() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

double ResidentMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Forks the flooding child: it connects kAttempts times and keeps every
// connection, waits (up to a minute) until the server has closed all but
// the user's bound of them, writes one byte to `ready`, then waits for a
// byte on `go_on` before it exits.
pid_t Flood(const std::string& path, int ready, int go_on) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::geteuid() == 0 && (::setresgid(kNobody, kNobody, kNobody) != 0 ||
                           ::setresuid(kNobody, kNobody, kNobody) != 0)) {
    ::_exit(3);
  }
  std::vector<sys::Fd> conns;
  for (int i = 0; i < kAttempts; ++i) {
    auto fd = sys::DialUnix(path, std::chrono::seconds(2));
    if (fd.ok()) conns.push_back(std::move(fd).value());
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  const size_t kept = ipc::ServerOptions{}.max_per_user;
  for (;;) {
    size_t closed = 0;
    for (const sys::Fd& c : conns) {
      char b;
      closed += ::recv(c.get(), &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }
    if (closed + kept >= conns.size() || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  (void)sys::SendAll(ready, "r");
  char c;
  (void)!::read(go_on, &c, 1);
  ::_exit(0);
}

void BM_ThousandConnectionAttemptsFromOneUser(benchmark::State& state) {
  bench::BenchDir dir;
  ::chmod(dir.path.c_str(), 0755);  // the flooding user must reach the socket
  testkit::FakeHost host;
  host.euid = 0;
  host.home = dir.path + "/h";
  config::Layout layout(host, dir.path);
  testkit::FakeHandler handler;

  for (auto _ : state) {
    ipc::Server server(handler, layout);
    std::stop_source stop;
    if (Status st = server.Start(stop.get_token()); !st.ok()) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    const int threads_before = Threads();
    const double rss_before = ResidentMiB();

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    sys::Fd ours(pair[0]), theirs(pair[1]);
    pid_t child = Flood(layout.SocketPath(), theirs.get(), theirs.get());
    char c;
    (void)sys::RecvSome(ours.get(), std::span<char>(&c, 1), sys::DeadlineAfter(std::chrono::minutes(2)));
    state.counters["served"] = static_cast<double>(server.connections());
    state.counters["threads"] = Threads();
    state.counters["threads_added"] = Threads() - threads_before;
    state.counters["rss_mib"] = ResidentMiB();
    state.counters["rss_added_mib"] = ResidentMiB() - rss_before;

    (void)sys::SendAll(ours.get(), "q");
    ::waitpid(child, nullptr, 0);
  }
}
BENCHMARK(BM_ThousandConnectionAttemptsFromOneUser)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

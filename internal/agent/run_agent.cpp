#include "internal/agent/run_agent.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <thread>
#include <utility>

#include "internal/agent/host_collectors.h"
#include "internal/sys/http/http.h"
#include "internal/sys/memory.h"

namespace qovi::agent {

qovi::Status RunAgent(std::stop_token stop, const std::function<qovi::Status(std::stop_token)>& action) {
  return action(std::move(stop));
}

qovi::Status RunAgentCommand(Options options) {
  // libcurl's global state, and the allocator's, must be set up before any
  // thread exists.
  sys::InitHttp();
  sys::TuneAllocator();
  if (!options.collectors) {
    options.collectors = std::make_shared<HostCollectors>(
        hostinfo::Sources{&options.layout.host(), options.runner, hostinfo::SystemInterfaces},
        metrics::ReaderEnv{options.runner, options.clock, metrics::PathExists},
        LegacyReport{metrics::SendOptions{options.base_url + "/qovi-metrics", nullptr}, nullptr});
  }

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &stop_signals, &old_mask);

  // A signal whose disposition is "ignore" (a daemon started under nohup)
  // would be discarded on arrival instead of waiting for sigwait: take the
  // default disposition, which the block keeps from acting.
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  struct sigaction old_int = {};
  struct sigaction old_term = {};
  sigaction(SIGINT, &dfl, &old_int);
  sigaction(SIGTERM, &dfl, &old_term);
  ::signal(SIGPIPE, SIG_IGN);

  std::stop_source process;
  std::atomic<bool> done{false};
  std::jthread waiter([&process, &done, stop_signals] {
    for (;;) {
      int sig = 0;
      if (sigwait(&stop_signals, &sig) != 0) continue;
      if (done.load()) return;
      process.request_stop();
    }
  });

  qovi::Status result = RunAgent(process.get_token(), [&options](std::stop_token stop) -> qovi::Status {
    Result<std::unique_ptr<Agent>> agent = Agent::New(std::move(options));
    if (!agent.ok()) return agent.error();
    return agent.value()->Run(std::move(stop));
  });

  // Release the signal binding: wake the waiter with a signal of its own
  // set, join it, consume whatever arrived meanwhile, then restore.
  done.store(true);
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  const struct timespec zero = {0, 0};
  while (sigtimedwait(&stop_signals, nullptr, &zero) > 0) {
  }
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return result;
}

}  // namespace qovi::agent

// qovi-fake-service: the fake organisation on 127.0.0.1 for the demo. Prints
// every document it accepts, one JSON line each, until interrupted.
//
//   qovi-fake-service PORT [ORG_ID PIN]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "internal/testkit/fake_org.h"
#include "internal/testkit/fake_service.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: qovi-fake-service PORT [ORG_ID PIN]\n");
    return 2;
  }
  // Blocked before the service and organisation are made, so any thread they start inherits the
  // mask and the signals stay pending for the sigwait at the end.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  qovi::testkit::FakeOrgOptions options;
  if (argc == 4) {
    options.org_id = argv[2];
    options.pin = argv[3];
  }
  qovi::testkit::FakeService service(std::atoi(argv[1]));
  if (service.port() == 0) return 1;
  qovi::testkit::FakeOrg org(&service, options);
  std::mutex print_mu;
  org.OnDocument([&](const std::string& line) {
    // The lock keeps each document and its newline together if the callback runs on more than one
    // thread at once.
    std::lock_guard lock(print_mu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Flushed per line so a reader on a pipe sees each document as it arrives.
    std::fflush(stdout);
  });
  std::fprintf(stderr, "fake service on %s: organisation %s, PIN %s\n", service.BaseURL().c_str(),
               options.org_id.c_str(), options.pin.c_str());
  int sig = 0;
  // Returns on the first SIGINT or SIGTERM, and the program then ends with status 0.
  sigwait(&set, &sig);
  return 0;
}

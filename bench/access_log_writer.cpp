// A busy web server's access log, for the running-agent benches: appends
// the access lines of log_pipeline_bench's backlog (bench/access_lines.h),
// stamped with the time of writing, to a file at a steady rate, in small
// writes every 10 ms as a server's buffered log does, and prints how many
// lines it wrote.
//
//   access_log_writer PATH LINES_PER_SECOND SECONDS
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/access_lines.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: access_log_writer PATH LINES_PER_SECOND SECONDS\n");
    return 2;
  }
  const long rate = std::atol(argv[2]);
  const long seconds = std::atol(argv[3]);
  const int fd = ::open(argv[1], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const long total = rate * seconds;
  long written = 0;
  std::string chunk;
  for (long tick = 1; written < total; ++tick) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * tick));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    long due = static_cast<long>(elapsed * static_cast<double>(rate));
    if (due > total) due = total;
    if (due <= written) continue;
    char stamp[64];
    const time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%d/%b/%Y:%H:%M:%S %z", &local);
    chunk.clear();
    for (; written < due; ++written) qovi::bench::AppendAccessLine(chunk, written, stamp);
    for (size_t off = 0; off < chunk.size();) {
      const ssize_t w = ::write(fd, chunk.data() + off, chunk.size() - off);
      if (w < 0) {
        std::perror("write");
        return 1;
      }
      off += static_cast<size_t>(w);
    }
  }
  ::close(fd);
  std::printf("%ld\n", written);
  return 0;
}

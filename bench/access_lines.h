// nginx access lines in the combined format followed by $request_time, of
// the sizes and variety a busy site writes: the lines of log_pipeline_bench's
// backlog and of access_log_writer's log, so that the bench and the running
// agent read the same text.
#pragma once

#include <cstdio>
#include <string>

namespace qovi::bench {

// Appends line number i, with stamp (as nginx writes $time_local) as its
// time.
inline void AppendAccessLine(std::string& out, long i, const char* stamp) {
  static const char* const kAgents[] = {
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
      "Safari/537.36",
      "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 "
      "Mobile/15E148 Safari/604.1",
      "curl/8.4.0",
      "Go-http-client/1.1",
  };
  static const char* const kPaths[] = {"/api/v1/items?page=", "/static/app.", "/", "/api/v1/orders/", "/login"};
  char line[640];
  const int status = i % 23 == 0 ? 404 : i % 41 == 0 ? 502 : i % 7 == 0 ? 304 : 200;
  std::string target = kPaths[i % 5];
  if (i % 5 == 0) target += std::to_string(i % 40) + "&sort=desc";
  if (i % 5 == 1) target += std::to_string(i % 9000) + (i % 2 == 0 ? ".js" : ".css");
  if (i % 5 == 3) target += std::to_string(100000 + i);
  const int n = std::snprintf(line, sizeof line,
                              "%ld.%ld.%ld.%ld - %s [%s] \"%s %s HTTP/1.1\" %d %ld \"%s\" \"%s\" %ld.%03ld\n",
                              10 + i % 200, i % 256, (i / 256) % 256, 1 + i % 250, i % 13 == 0 ? "bob" : "-", stamp,
                              i % 9 == 0 ? "POST" : "GET", target.c_str(), status, 100 + (i * 7919) % 90000,
                              i % 3 == 0 ? "https://app.example.com/items" : "-", kAgents[i % 4], i % 3, (i * 37) % 1000);
  out.append(line, static_cast<size_t>(n));
}

}  // namespace qovi::bench

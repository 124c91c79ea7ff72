// Parse-only cost per line of each log parser: one typical line of each
// format, turned into its document (the tail, stamping, spooling and
// delivery around it are not measured here). Two benches grow one record
// from 1 KiB to 1 MiB, a CSV record over many lines and an access line with
// one long quoted field: their cost per byte stays flat.
//
// Everything runs twice: with TZ unset, as launchd starts the daemon, and
// with TZ set to the zone that /etc/localtime names; the parsers that read
// local times must cost the same either way (the C library would otherwise
// look at /etc/localtime for every line).
#include <benchmark/benchmark.h>

#include "bench/recording_reporter.h"

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "internal/applogs/custom_parser.h"
#include "internal/applogs/mongodb_parser.h"
#include "internal/applogs/mysql_parser.h"
#include "internal/applogs/postgresql_parser.h"
#include "internal/applogs/redis_parser.h"
#include "internal/applogs/web_parser.h"

namespace {

using namespace qovi::applogs;
namespace tail = qovi::tail;

// Every bench line shares this path, file_id and offset, so only the text differs between parsers.
// The second argument to Parse at the call sites is passed through unchanged.
tail::Line LineOf(std::string text) {
  return tail::Line{.path = "/usr/local/var/log/app.log", .text = std::move(text),
                    .file_id = "16777220:1234567@1767225600000000000", .offset = 123456};
}

// The Line is built once, outside the timed loop, so each iteration measures Parse alone.
// DoNotOptimize keeps the returned documents alive, so the compiler cannot drop the call.
void Run(benchmark::State& state, Parser& p, const std::string& text) {
  const tail::Line line = LineOf(text);
  for (auto _ : state) {
    auto docs = p.Parse(line, "5f0c6a7e-3b1d-4c2a-9e8f-1a2b3c4d5e6f");
    benchmark::DoNotOptimize(docs);
  }
}

void BM_NginxAccess(benchmark::State& state) {
  AccessParser p("qovi.nginx.access");
  Run(state, p,
      R"(203.0.113.45 - - [01/Jan/2026:01:00:00 +0100] "GET /api/v1/items?page=2&sort=desc HTTP/1.1" 200 5123 )"
      R"("https://app.example.com/items" "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 )"
      R"((KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36" 0.012)");
}
void BM_NginxError(benchmark::State& state) {
  NginxErrorParser p;
  Run(state, p,
      R"(2026/12/16 03:04:55 [error] 5050#5050: *3 open() "/srv/www/missing.png" failed (2: No such file or directory), client: 127.0.0.1, server: , request: "GET /missing.png HTTP/1.1", host: "127.0.0.1:18771")");
}
void BM_ApacheError(benchmark::State& state) {
  ApacheErrorParser p;
  Run(state, p,
      "[Wed Dec 16 03:05:40.204255 2026] [authz_core:error] [pid 5955:tid 6020] [client 127.0.0.1:39492] "
      "AH01630: client denied by server configuration: /srv/www/private/s.txt");
}
// Same parser as BM_ApacheError, but the line has no "[client ...]" field between the pid field
// and the message.
void BM_ApacheErrorNotice(benchmark::State& state) {
  ApacheErrorParser p;
  Run(state, p,
      "[Wed Dec 16 17:29:51.981966 2026] [mpm_event:notice] [pid 6259:tid 6259] AH00489: Apache/2.4.72 (Debian) "
      "configured -- resuming normal operations");
}
// Here a source location "mod_authz_core.c(815):" comes before the client field, which the plain
// error line does not have.
void BM_ApacheErrorDebug(benchmark::State& state) {
  ApacheErrorParser p;
  Run(state, p,
      "[Wed Dec 16 17:29:48.425725 2026] [authz_core:debug] [pid 6263:tid 6269] mod_authz_core.c(815): "
      "[client 127.0.0.1:46186] AH01626: authorization result of Require all granted: granted");
}
void BM_MySQLError(benchmark::State& state) {
  MySQLErrorParser p;
  // The hour is space-padded (" 3:04:14"), and the date is followed by two spaces.
  Run(state, p, "2026-12-16  3:04:14 5 [Warning] Access denied for user 'app'@'127.0.0.1' (using password: YES)");
}
void BM_MySQLGeneral(benchmark::State& state) {
  MySQLGeneralParser p;
  // A six-digit date, a space-padded time, then tab-separated thread id, command and argument.
  Run(state, p, "261216  3:03:50\t     4 Connect\tapp@127.0.0.1 on shop using TCP/IP");
}
void BM_MariaDBAudit(benchmark::State& state) {
  MariaDBAuditParser p;
  // The quoted query holds escaped quotes and a comma, so splitting the record on commas has to
  // respect the quoting.
  Run(state, p, "20261216 03:04:13,vm,app,127.0.0.1,4,5,QUERY,shop,'select * from items where name=\\'a,b\\'',0");
}
// One slow-log entry spans five lines fed in order to the same parser, which must carry state from
// one line to the next.
void BM_MySQLSlowEntry(benchmark::State& state) {
  MySQLSlowParser p;
  const char* lines[] = {"# Time: 261216  3:04:18", "# User@Host: app[app] @  [127.0.0.1]",
                         "# Query_time: 0.002334  Lock_time: 0.000987  Rows_sent: 1  Rows_examined: 3",
                         "SET timestamp=1797390258;", "select count(*) from items;"};
  // Unlike Run, each Line is built inside the timed loop here, so its construction counts in the
  // time.
  for (auto _ : state) {
    for (const char* l : lines) {
      auto docs = p.Parse(LineOf(l), "dev");
      benchmark::DoNotOptimize(docs);
    }
  }
  // Five lines per iteration, so items per second reads as slow-log lines per second.
  state.SetItemsProcessed(state.iterations() * 5);
}
void BM_PostgresPlain(benchmark::State& state) {
  PostgresParser p;
  Run(state, p,
      "2026-12-16 04:01:57.937 CET [2230]: user=postgres,db=shop,app=psql,client=::1 LOG:  duration: 3.595 ms  "
      "statement: select 4");
}
void BM_PostgresJSON(benchmark::State& state) {
  PostgresParser p;
  Run(state, p,
      R"({"timestamp":"2026-12-16 04:01:55.187 CET","pid":2175,"session_id":"6b21ff22.87f","line_num":1,"error_severity":"LOG","message":"duration: 3.595 ms  statement: select 4","backend_type":"client backend","query_id":0})");
}
void BM_PostgresCSV(benchmark::State& state) {
  PostgresCSVParser p;
  Run(state, p,
      R"(2026-12-16 04:01:59.379 CET,"postgres","shop",2254,"127.0.0.1:39282",6b21ff27.8ce,4,"SELECT",2026-12-16 04:01:59 CET,3/8,0,LOG,00000,"duration: 3.595 ms",,,,,,"select 1",,,"psql","client backend",,0)");
}
// A CSV record whose quoted message goes on over lines of 64 bytes, as
// PostgreSQL writes a long multi-line statement: every line but the last
// leaves the record open.
void BM_PostgresCSVLongRecord(benchmark::State& state) {
  // Lines are filled with 'x' up to the requested size, and total counts one extra byte per line
  // for its line break. Example: with 10 bytes left, a 10-byte line is added and total ends at
  // size + 1; with exactly 64 left, total ends at size.
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string head = R"(2026-12-16 04:01:59.379 CET,"postgres","shop",2254,"127.0.0.1:39282",6b21ff27.8ce,4,)"
                           R"("SELECT",2026-12-16 04:01:59 CET,3/8,0,LOG,00000,"statement: select)";
  const std::string end = R"(",,,,,,,,,"psql","client backend",,0)";
  std::vector<tail::Line> lines{LineOf(head)};
  size_t total = head.size() + end.size();
  while (total < size) {
    std::string l(std::min<size_t>(63, size - total), 'x');
    total += l.size() + 1;
    lines.push_back(LineOf(std::move(l)));
  }
  // The closing quote and the remaining fields go onto the last line. If size is no larger than
  // head plus end, that last line is the head itself and the record is a single line.
  lines.back().text += end;
  for (auto _ : state) {
    // A fresh parser per iteration makes every pass start with no record open; its construction is
    // inside the timed loop.
    PostgresCSVParser p;
    for (const tail::Line& l : lines) {
      auto docs = p.Parse(l, "dev");
      benchmark::DoNotOptimize(docs);
    }
  }
  // Bytes per second uses total, line breaks included, so results for different sizes compare per
  // byte.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
// An access line whose user agent is one long quoted field of escaped
// characters ("\a" pairs): each backslash is one step of the field's scan.
void BM_AccessLongQuotedField(benchmark::State& state) {
  // Each "\\a" adds two bytes, a backslash and 'a'. Every registered size is even, so the field
  // ends at exactly size bytes.
  const size_t size = static_cast<size_t>(state.range(0));
  std::string agent;
  while (agent.size() < size) agent += "\\a";
  AccessParser p("qovi.nginx.access");
  const std::string text = R"(203.0.113.45 - - [01/Jan/2026:01:00:00 +0100] "GET / HTTP/1.1" 200 5123 "-" ")" + agent + "\"";
  Run(state, p, text);
  // The count covers the whole line, not just the field, so the fixed prefix adds a small share at
  // 1 KiB.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
void BM_Mongo(benchmark::State& state) {
  MongoParser p;
  Run(state, p,
      R"({"t":{"$date":"2026-03-01T10:00:00.123+01:00"},"s":"I","c":"NETWORK","id":22943,"ctx":"listener","msg":"Connection accepted","attr":{"remote":"10.0.0.9:50422","connectionId":12,"connectionCount":1}})");
}
void BM_Redis(benchmark::State& state) {
  RedisParser p;
  Run(state, p, "6297:M 16 Dec 2026 03:05:52.214 * Ready to accept connections");
}
void BM_CustomSyslog(benchmark::State& state) {
  // A custom parser set to the syslog format; its fourth argument is null in this bench.
  GenericParser p("sys", "syslog", "qovi.custom.sys", nullptr);
  Run(state, p, "Jul 20 11:59:01 mac sshd[812]: Accepted publickey for anna from 10.0.0.5 port 50122");
}

BENCHMARK(BM_NginxAccess);
BENCHMARK(BM_NginxError);
BENCHMARK(BM_ApacheError);
BENCHMARK(BM_ApacheErrorNotice);
BENCHMARK(BM_ApacheErrorDebug);
BENCHMARK(BM_MySQLError);
BENCHMARK(BM_MySQLGeneral);
BENCHMARK(BM_MariaDBAudit);
BENCHMARK(BM_MySQLSlowEntry);
BENCHMARK(BM_PostgresPlain);
BENCHMARK(BM_PostgresJSON);
BENCHMARK(BM_PostgresCSV);
// A multiplier of 4 from 1<<10 to 1<<20 gives six sizes: 1, 4, 16, 64, 256 and 1024 KiB.
BENCHMARK(BM_PostgresCSVLongRecord)->RangeMultiplier(4)->Range(1 << 10, 1 << 20);
BENCHMARK(BM_AccessLongQuotedField)->RangeMultiplier(4)->Range(1 << 10, 1 << 20);
BENCHMARK(BM_Mongo);
BENCHMARK(BM_Redis);
BENCHMARK(BM_CustomSyslog);

// The zone that /etc/localtime names ("Europe/Berlin"), else "UTC".
std::string LocalZoneName() {
  char target[4096];
  // readlink does not add a NUL terminator, so the string is built from the returned length n.
  const ssize_t n = readlink("/etc/localtime", target, sizeof target - 1);
  // If /etc/localtime is not a symlink, or readlink fails, n is -1 and the zone falls back to UTC.
  if (n <= 0) return "UTC";
  const std::string path(target, static_cast<size_t>(n));
  const size_t at = path.find("zoneinfo/");
  // Adding 9 skips "zoneinfo/". For example, ".../zoneinfo/Asia/Tokyo" gives "Asia/Tokyo".
  return at == std::string::npos ? "UTC" : path.substr(at + 9);
}

}  // namespace

int main(int argc, char** argv) {
  // Initialize consumes the benchmark flags, so both passes below run the same filtered set.
  benchmark::Initialize(&argc, argv);
  unsetenv("TZ");
  // tzset must follow the change to TZ so the C library picks up the new setting before the
  // parsers run.
  tzset();
  std::printf("TZ unset\n");
  // Each pass gets its own reporter, so the two sets of times stay apart for the comparison table.
  qovi::bench::RecordingReporter unset;
  benchmark::RunSpecifiedBenchmarks(&unset);
  const std::string zone = LocalZoneName();
  // The third argument, 1, overwrites any TZ value that is already set.
  setenv("TZ", zone.c_str(), 1);
  tzset();
  std::printf("\nTZ=%s\n", zone.c_str());
  qovi::bench::RecordingReporter set;
  benchmark::RunSpecifiedBenchmarks(&set);
  std::printf("\n%-24s %14s %14s %7s  (target: TZ unset <= 1.2x TZ set)\n", "parser", "TZ unset ns", "TZ set ns",
              "ratio");
  // Only the fixed-name benches are compared. The long-record benches register one name per size
  // and are left out.
  for (const char* name : {"BM_NginxAccess", "BM_NginxError", "BM_ApacheError", "BM_ApacheErrorNotice",
                           "BM_ApacheErrorDebug", "BM_MySQLError", "BM_MySQLGeneral", "BM_MariaDBAudit",
                           "BM_MySQLSlowEntry", "BM_PostgresPlain", "BM_PostgresJSON", "BM_PostgresCSV", "BM_Mongo",
                           "BM_Redis", "BM_CustomSyslog"}) {
    // Time returns 0 for a name that did not run, for example when a filter excluded it.
    const double a = unset.Time(name), b = set.Time(name);
    // Such rows are skipped, so the table lists only benches measured in both passes.
    if (a <= 0 || b <= 0) continue;
    // A ratio above 1 means the TZ-unset pass was slower. For example, 120 ns against 100 ns
    // prints 1.20, which is the target's limit.
    std::printf("%-24s %14.0f %14.0f %7.2f\n", name, a, b, a / b);
  }
  benchmark::Shutdown();
  return 0;
}

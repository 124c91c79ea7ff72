// Parsers of web server logs: access logs in the combined or common format
// (with an optional virtual host and port in front and a request duration
// behind), the nginx and Apache error logs, and W3C extended logs.
//
// AccessParser counts the lines it reads for the health checks; W3CParser
// keeps each file's column names. Both are thread-safe (their lock guards
// only that state). The error-log parsers hold only their clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/applogs/logdoc.h"
#include "internal/applogs/module.h"
#include "internal/applogs/parser.h"
#include "internal/applogs/patterns.h"
#include "internal/sys/clock.h"

namespace qovi::applogs {

// The patterns of these logs.
struct WebPatterns {
  RE2 access;
  RE2 access_lenient;
  RE2 nginx_error;
  RE2 nginx_client;
  RE2 apache_error;
  RE2 apache_code;
  RE2 apache_message;

  WebPatterns();
};
const WebPatterns& webPatterns();

class AccessParser final : public Parser {
 public:
  explicit AccessParser(std::string dataset, sys::Clock& clock = sys::SystemClock(), std::string service = "")
      : Parser(ParserKind::Of<AccessParser>(), std::move(service)), dataset_(std::move(dataset)), clock_(&clock) {}
  std::vector<telemetry::Doc> Parse(const tail::Line& line, std::string_view device_id) override;

  // The lines of the last window that had readable lines, how many of them
  // carried a duration, the lines not read since the previous call, and the
  // files of which no line was read since then; starts a new window.
  AccessCounts stats();

  // The files a window keeps apart: past these, further files of the window
  // are not told (a custom source's parser is never asked, and its window
  // never ends).
  static constexpr size_t kMaxWindowFiles = 256;

 private:
  using FileMap = std::map<std::string, bool, std::less<>>;  // path: any line read
  void noteFileLocked(const std::string& path, bool read);

  const std::string dataset_;
  sys::Clock* clock_;
  std::mutex mu_;
  int64_t lines_ = 0;       // guarded by mu_
  int64_t with_dur_ = 0;    // guarded by mu_
  int64_t unparsed_ = 0;    // guarded by mu_
  int64_t last_lines_ = 0;  // guarded by mu_
  int64_t last_dur_ = 0;    // guarded by mu_
  FileMap files_;           // guarded by mu_; the files of this window
  // The entry of the file of the last line (lines come a file at a time).
  FileMap::iterator last_file_ = files_.end();  // guarded by mu_
};

class NginxErrorParser final : public InterchangeableParser<NginxErrorParser> {
 public:
  explicit NginxErrorParser(sys::Clock& clock = sys::SystemClock(), std::string service = "")
      : InterchangeableParser(clock, std::move(service)) {}
  std::vector<telemetry::Doc> Parse(const tail::Line& line, std::string_view device_id) override;
};

class ApacheErrorParser final : public InterchangeableParser<ApacheErrorParser> {
 public:
  explicit ApacheErrorParser(sys::Clock& clock = sys::SystemClock(), std::string service = "")
      : InterchangeableParser(clock, std::move(service)) {}
  std::vector<telemetry::Doc> Parse(const tail::Line& line, std::string_view device_id) override;
};

class W3CParser final : public Parser {
 public:
  explicit W3CParser(std::string dataset, sys::Clock& clock = sys::SystemClock(), std::string service = "")
      : Parser(ParserKind::Of<W3CParser>(), std::move(service)), dataset_(std::move(dataset)), clock_(&clock) {}
  std::vector<telemetry::Doc> Parse(const tail::Line& line, std::string_view device_id) override;

 private:
  const std::string dataset_;
  sys::Clock* clock_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>, std::less<>> fields_;  // guarded by mu_
};

// The module's reading of the parser's statistics for its health checks.
std::function<AccessCounts()> accessCounts(std::shared_ptr<AccessParser> parser);

std::shared_ptr<W3CParser> NewW3CParser(std::string dataset, sys::Clock& clock = sys::SystemClock(),
                                        std::string service = "");

// The fields of one access document, newDoc's first and "service.type"
// last: each is set at most once, and the document is built whole from them
// (telemetry::DocShape).
struct AccessFields {
  enum Field : size_t {
    kMessage = kNewDocFields,
    kUrlDomain,
    kServerPort,
    kSourceAddress,
    kSourceIP,
    kUserName,
    kMethod,
    kUrlOriginal,
    kUrlQuery,
    kUrlPath,
    kUrlExtension,
    kHttpVersion,
    kStatusCode,
    kCategory,
    kOutcome,
    kBodyBytes,
    kReferrer,
    kUserAgent,
    kDuration,
    kServiceType,
    kCount,
  };
  // The paths of kMessage and on, in Field order.
  static constexpr std::string_view kPaths[] = {
      "message",
      "url.domain",
      "server.port",
      "source.address",
      "source.ip",
      "user.name",
      "http.request.method",
      "url.original",
      "url.query",
      "url.path",
      "url.extension",
      "http.version",
      "http.response.status_code",
      "event.category",
      "event.outcome",
      "http.response.body.bytes",
      "http.request.referrer",
      "user_agent.original",
      "event.duration",
      kServiceTypePath,
  };
  static std::string_view PathOf(Field f) { return kPaths[f - kNewDocFields]; }

  telemetry::Value& operator[](Field f) { return values[f]; }
  // The document (null values and empty texts left out); the fields are
  // moved from.
  telemetry::Doc Build();

  telemetry::Value values[kCount];
};

// "url.original", "url.path", "url.query" and "url.extension" of a request
// target.
void splitTarget(telemetry::Doc* doc, std::string_view target);
void splitTarget(AccessFields* doc, std::string_view target);
// "http.response.status_code", "event.category" ["web"] and "event.outcome".
void setStatus(telemetry::Doc* doc, int64_t status);
void setStatus(AccessFields* doc, int64_t status);
// The column names of the file's last "#Fields:" line within its first
// `cap` bytes; empty when there is none or the file cannot be read.
// The file is opened without following a final link or blocking and read
// only when it is a regular file: a FIFO, a device or a huge sparse file
// under a watched path cannot hold up a poll.
inline constexpr size_t kW3CHeaderReadBytes = 16 << 20;
std::vector<std::string> readW3CFields(const std::string& path, size_t cap = kW3CHeaderReadBytes);

// A request line's method, target and protocol version. A target that
// holds a raw blank is logged as the client sent it ("GET /dir with
// space/f.txt HTTP/1.1", by nginx and Apache alike): the method is the first
// word, the version the last word when it begins with "HTTP/", and the target
// all that lies between. Fewer than two words: all empty.
struct RequestLine {
  std::string_view method;
  std::string_view target;
  std::string_view version;
};
RequestLine splitRequest(std::string_view request);

// What the access pattern matches in text, read without the regular
// expression engine: the same groups as a match of the pattern (a group that
// took no part is empty), or false when the pattern does not match. Access
// lines are the busiest lines the agent reads, and RE2's submatch search
// costs more than the rest of their parsing; the pattern stays the reference
// (the parser still asks it about a line read here as unmatched, and a test
// holds the two equal on many lines).
bool matchAccess(std::string_view text, Groups* groups);

}  // namespace qovi::applogs

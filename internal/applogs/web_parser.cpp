#include "internal/applogs/web_parser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "internal/applogs/logdoc.h"
#include "internal/applogs/logtime.h"
#include "internal/base/strings.h"
#include "internal/sys/fd.h"
#include "internal/sys/fs.h"

namespace qovi::applogs {

using telemetry::Doc;
using telemetry::Value;

static_assert(std::size(AccessFields::kPaths) == AccessFields::kCount - kNewDocFields);

WebPatterns::WebPatterns()
    : access(R"re(^(?:(\S+):(\d+) )?(\S+) \S+ (\S+) \[([^\]]+)\] "((?:[^"\\]|\\.)*)" (\d{3}) (\d+|-)(?: "((?:[^"\\]|\\.)*)" "((?:[^"\\]|\\.)*)")?(?:\s+(\S+))?)re",
             builtinOptions()),
      // What nginx writes that the format has no room for, and only that: a
      // user name with a blank (written as the client sent it), an empty host
      // before the port (a request without a Host). nginx's ident is always
      // "-", and a name does not begin with a lone "-": "h 10.0.0.1 - - [...]"
      // (a virtual host without its port) is not a user "- -".
      access_lenient(R"re(^(?:(\S*):(\d+) )?(\S+) - (-|(?:[^\s-]|-\S)\S*(?: +\S+)*?) \[([^\]]+)\] "((?:[^"\\]|\\.)*)" (\d{3}) (\d+|-)(?: "((?:[^"\\]|\\.)*)" "((?:[^"\\]|\\.)*)")?(?:\s+(\S+))?)re",
                     builtinOptions()),
      nginx_error(R"re(^(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) \[(\w+)\] (\d+)#\d+: (?:\*\d+ )?(.*)$)re", builtinOptions()),
      nginx_client(R"re(client: ([^,]+))re", builtinOptions()),
      apache_error(R"re(^\[([^\]]+)\] \[(?:([^:\]]+):)?(\w+)\] \[pid (\d+)(?::tid \d+)?\](?: \[client ([^\]]+)\])? (.*)$)re",
                   builtinOptions()),
      apache_code(R"re(^(AH\d{5}): )re", builtinOptions()),
      // What Apache writes between the pid and the message itself, each
      // part optional, in this order: the source location of a debug message
      // ("mod_authz_core.c(815): "), the text of an error status
      // ("(111)Connection refused: ", "(EAI 2)Name or service not known: ")
      // and the client ("[client 127.0.0.1:39492] "). Groups: 1 file, 2 line,
      // 3 error text before a client, 4 client, 5 error text without one,
      // 6 the message. A client is never taken from inside the message.
      apache_message(R"re(^(?:([\w.-]+)\((\d+)\): )?(?:(\([^)]*\)[^\[]*?: )?\[client ([^\]]+)\] |(\([^)]*\)[^:]*: ))?(.*)$)re",
                     builtinOptions()) {
  requireCompiled(
      {&access, &access_lenient, &nginx_error, &nginx_client, &apache_error, &apache_code, &apache_message});
}

const WebPatterns& webPatterns() {
  static const WebPatterns* const p = new WebPatterns;
  return *p;
}

telemetry::Doc AccessFields::Build() {
  static const telemetry::DocShape shape = [] {
    std::vector<std::string_view> paths(std::begin(kNewDocPaths), std::end(kNewDocPaths));
    paths.insert(paths.end(), std::begin(kPaths), std::end(kPaths));
    return telemetry::DocShape(paths);
  }();
  return shape.Build(values);
}

namespace {

// The helpers below write a field through put(field, value): into a
// document at the field's path, or into the access fields.
auto PutInto(Doc* doc) {
  return [doc](AccessFields::Field f, Value v) { doc->Set(AccessFields::PathOf(f), std::move(v)); };
}
auto PutInto(AccessFields* fields) {
  return [fields](AccessFields::Field f, Value v) { (*fields)[f] = std::move(v); };
}

template <class Put>
void SplitTargetWith(Put put, std::string_view target) {
  put(AccessFields::kUrlOriginal, target);
  std::string_view path = target;
  if (const size_t q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    put(AccessFields::kUrlQuery, target.substr(q + 1));
  }
  put(AccessFields::kUrlPath, path);
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    put(AccessFields::kUrlExtension, path.substr(dot + 1));
  }
}

template <class Put>
void SetStatusWith(Put put, int64_t status) {
  // Every access line has this list: one shared copy, not one each.
  static const Value kWeb = Value::Shared(std::vector<std::string>{"web"});
  put(AccessFields::kStatusCode, status);
  put(AccessFields::kCategory, kWeb);
  put(AccessFields::kOutcome, status < 400 ? "success" : "failure");
}

}  // namespace

void splitTarget(Doc* doc, std::string_view target) { SplitTargetWith(PutInto(doc), target); }
void splitTarget(AccessFields* doc, std::string_view target) { SplitTargetWith(PutInto(doc), target); }
void setStatus(Doc* doc, int64_t status) { SetStatusWith(PutInto(doc), status); }
void setStatus(AccessFields* doc, int64_t status) { SetStatusWith(PutInto(doc), status); }

namespace {

// RE2's \s: tab, line feed, form feed, carriage return and blank.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A cursor over the text; each step reads one element of the pattern at the
// cursor and moves past it, or fails and leaves the match to fail.
struct Scan {
  std::string_view t;
  size_t i = 0;

  bool Lit(char c) {
    if (i >= t.size() || t[i] != c) return false;
    ++i;
    return true;
  }
  // \S+ (greedy: the run cannot end before a non-blank).
  bool NonSpace(std::string_view* out) {
    const size_t start = i;
    while (i < t.size() && !IsSpace(t[i])) ++i;
    *out = t.substr(start, i - start);
    return i > start;
  }
  // ((?:[^"\\]|\\.)*)": up to the first quote that no backslash escapes
  // (a backslash escapes any character but a line feed), and past it.
  bool Quoted(std::string_view* out) {
    const size_t start = i;
    // To the next quote not escaped: the quote, then any backslash before
    // it, found with memchr (an agent string is a hundred bytes and more).
    // The quote is searched for again only once an escape has passed it,
    // so a field of many escapes is read in one pass.
    size_t quote = t.find('"', i);
    for (;;) {
      if (quote == std::string_view::npos) return false;
      const size_t bs = t.substr(0, quote).find('\\', i);
      if (bs == std::string_view::npos) {
        i = quote;
        break;
      }
      if (bs + 1 >= t.size() || t[bs + 1] == '\n') return false;
      i = bs + 2;
      if (i > quote) quote = t.find('"', i);
    }
    *out = t.substr(start, i - start);
    ++i;
    return true;
  }
};

// The pattern after its optional virtual host, from `at`: client, ident,
// user, time, request, status, bytes, then the optional referrer and agent
// and the optional duration.
bool matchAccessRest(std::string_view text, size_t at, Groups* g) {
  Scan s{text, at};
  std::string_view ident;
  if (!s.NonSpace(&(*g)[3]) || !s.Lit(' ') || !s.NonSpace(&ident) || !s.Lit(' ') || !s.NonSpace(&(*g)[4]) ||
      !s.Lit(' ') || !s.Lit('[')) {
    return false;
  }
  const size_t close = text.find(']', s.i);
  if (close == std::string_view::npos || close == s.i) return false;
  (*g)[5] = text.substr(s.i, close - s.i);
  s.i = close + 1;
  if (!s.Lit(' ') || !s.Lit('"') || !s.Quoted(&(*g)[6]) || !s.Lit(' ')) return false;
  if (s.i + 4 > text.size() || !IsDigit(text[s.i]) || !IsDigit(text[s.i + 1]) || !IsDigit(text[s.i + 2]) ||
      text[s.i + 3] != ' ') {
    return false;
  }
  (*g)[7] = text.substr(s.i, 3);
  s.i += 4;
  const size_t bytes = s.i;
  while (s.i < text.size() && IsDigit(text[s.i])) ++s.i;
  if (s.i == bytes && !s.Lit('-')) return false;
  (*g)[8] = text.substr(bytes, s.i - bytes);
  // (?: "referrer" "agent")?
  Scan q = s;
  std::string_view referrer, agent;
  if (q.Lit(' ') && q.Lit('"') && q.Quoted(&referrer) && q.Lit(' ') && q.Lit('"') && q.Quoted(&agent)) {
    (*g)[9] = referrer;
    (*g)[10] = agent;
    s = q;
  }
  // (?:\s+(\S+))?
  size_t j = s.i;
  while (j < text.size() && IsSpace(text[j])) ++j;
  if (j > s.i && j < text.size()) {
    s.i = j;
    s.NonSpace(&(*g)[11]);
  }
  (*g)[0] = text.substr(0, s.i);
  return true;
}

}  // namespace

RequestLine splitRequest(std::string_view request) {
  RequestLine out;
  std::string_view words[4];
  const size_t n = base::FirstFields(request, words);
  if (n < 2) return out;
  out.method = words[0];
  if (n == 2) {
    out.target = words[1];
    return out;
  }
  std::string_view last = words[n - 1];
  if (n == 4) last = base::Fields(request).back();  // rare: a target with blanks
  // The words from the second on up to `end`, with the blanks between
  // them as the client sent them.
  const auto from_second = [&](const char* end) {
    return base::TrimSpace(std::string_view(words[1].data(), static_cast<size_t>(end - words[1].data())));
  };
  if (!last.starts_with("HTTP/")) {
    out.target = from_second(last.data() + last.size());
    return out;
  }
  out.version = last;
  // The usual line: the target is the one word between.
  out.target = n == 3 ? words[1] : from_second(last.data());
  return out;
}

bool matchAccess(std::string_view text, Groups* groups) {
  // (?:(\S+):(\d+) )?: the first run of non-blanks ends in ":" and digits
  // after its last colon, and a blank follows; else the line has no virtual
  // host, and so also when the rest does not match after one.
  size_t end = 0;
  while (end < text.size() && !IsSpace(text[end])) ++end;
  const size_t colon = text.substr(0, end).rfind(':');
  if (colon != std::string_view::npos && colon > 0 && colon + 1 < end && end < text.size() && text[end] == ' ' &&
      std::all_of(text.begin() + static_cast<ptrdiff_t>(colon) + 1, text.begin() + static_cast<ptrdiff_t>(end),
                  IsDigit)) {
    Groups g{};
    g[1] = text.substr(0, colon);
    g[2] = text.substr(colon + 1, end - colon - 1);
    if (matchAccessRest(text, end + 1, &g)) {
      *groups = g;
      return true;
    }
  }
  Groups g{};
  if (!matchAccessRest(text, 0, &g)) return false;
  *groups = g;
  return true;
}

std::vector<Doc> AccessParser::Parse(const tail::Line& line, std::string_view device_id) {
  Groups g;
  // The lenient form only for what the format cannot read, so that every
  // line it reads keeps its reading.
  if (!matchAccess(line.text, &g) && !Find(webPatterns().access, line.text, &g) &&
      !Find(webPatterns().access_lenient, line.text, &g)) {
    std::lock_guard lock(mu_);
    ++unparsed_;
    noteFileLocked(line.path, false);
    return {};
  }
  const base::Instant t = logtime::UTC(logtime::kAccess, g[5]).value_or(clock_->Now());
  AccessFields f;
  newDocValues(dataset_, line, device_id, t, std::span<Value, kNewDocFields>(f.values, kNewDocFields));
  f[AccessFields::kMessage] = line.text;
  f[AccessFields::kServiceType] = service();
  if (!g[2].empty()) {  // a virtual host (empty only in the lenient form) and its port
    f[AccessFields::kUrlDomain] = g[1];
    if (std::optional<int64_t> port = base::ParseInt(g[2])) f[AccessFields::kServerPort] = *port;
  }
  f[AccessFields::kSourceAddress] = g[3];
  if (!g[3].empty()) f[AccessFields::kSourceIP] = validIP(g[3]);
  if (g[4] != "-") f[AccessFields::kUserName] = g[4];
  const RequestLine request = splitRequest(g[6]);
  if (!request.method.empty()) {
    f[AccessFields::kMethod] = request.method;
    splitTarget(&f, request.target);
  }
  if (!request.version.empty()) f[AccessFields::kHttpVersion] = base::TrimPrefix(request.version, "HTTP/");
  setStatus(&f, atoi(g[7]));
  if (std::optional<int64_t> bytes = base::ParseInt(g[8])) f[AccessFields::kBodyBytes] = *bytes;
  if (g[9] != "-") f[AccessFields::kReferrer] = g[9];
  if (g[10] != "-") f[AccessFields::kUserAgent] = g[10];
  bool has_duration = false;
  if (!g[11].empty()) {
    std::optional<int64_t> ns;
    if (g[11].find('.') == std::string_view::npos) {
      // Whole microseconds (Apache's %D).
      if (std::optional<int64_t> us = base::ParseInt(g[11])) ns = unitsToNanos(*us, 1000);
    } else {
      ns = secondsToNanos(g[11]);  // nginx's $request_time
    }
    if (ns) {
      f[AccessFields::kDuration] = *ns;
      has_duration = true;
    }
  }
  Doc doc = f.Build();
  std::lock_guard lock(mu_);
  ++lines_;
  if (has_duration) ++with_dur_;
  noteFileLocked(line.path, true);
  return one(std::move(doc));
}

void AccessParser::noteFileLocked(const std::string& path, bool read) {
  if (last_file_ == files_.end() || last_file_->first != path) {
    last_file_ = files_.find(path);
    if (last_file_ == files_.end()) {
      if (files_.size() >= kMaxWindowFiles) return;
      last_file_ = files_.emplace(path, false).first;
    }
  }
  last_file_->second = last_file_->second || read;
}

AccessCounts AccessParser::stats() {
  std::lock_guard lock(mu_);
  if (lines_ > 0) {
    last_lines_ = lines_;
    last_dur_ = with_dur_;
  }
  lines_ = with_dur_ = 0;
  const int64_t unparsed = unparsed_;
  unparsed_ = 0;
  AccessCounts out{last_lines_, last_dur_, unparsed, {}};
  for (const auto& [path, read] : files_) {
    if (!read) out.unread_files.push_back(path);
  }
  files_.clear();
  last_file_ = files_.end();
  return out;
}

std::function<AccessCounts()> accessCounts(std::shared_ptr<AccessParser> parser) {
  return [parser = std::move(parser)] { return parser->stats(); };
}

std::vector<Doc> NginxErrorParser::Parse(const tail::Line& line, std::string_view device_id) {
  const WebPatterns& p = webPatterns();
  Groups g;
  if (!Find(p.nginx_error, line.text, &g)) return {};
  Doc doc = newDoc("qovi.nginx.error", service(), line, device_id,
                   logtime::Local(logtime::kNginxError, g[1]).value_or(Now()));
  doc.Set("log.level", g[2]);
  if (std::optional<int64_t> pid = base::ParseInt(g[3])) doc.Set("process.pid", *pid);
  const std::string_view message = g[4];
  doc.Set("message", message);
  Groups c;
  if (Find(p.nginx_client, message, &c)) {
    const std::string_view client = base::TrimSpace(c[1]);
    if (!client.empty()) doc.Set("source.ip", validIP(client));
  }
  return one(std::move(doc));
}

std::vector<Doc> ApacheErrorParser::Parse(const tail::Line& line, std::string_view device_id) {
  const WebPatterns& p = webPatterns();
  Groups g;
  if (!Find(p.apache_error, line.text, &g)) return {};
  Doc doc = newDoc("qovi.apache.error", service(), line, device_id,
                   logtime::Local(logtime::kApacheError, g[1]).value_or(Now()));
  doc.Set("apache.error.module", g[2]);
  doc.Set("log.level", g[3]);
  if (std::optional<int64_t> pid = base::ParseInt(g[4])) doc.Set("process.pid", *pid);
  std::string_view client = g[5];
  std::string message(g[6]);
  std::string_view code_in = g[6];
  // Only a message that begins with a source location ("file.c(12): ") or
  // an error status ("(111)...") holds anything before its own text; the
  // pattern is not asked about the others.
  const std::string_view first_word = g[6].substr(0, g[6].find(' '));
  const bool prefixed = g[6].starts_with('(') || first_word.ends_with("):");
  Groups m;
  if (client.empty() && prefixed && Find(p.apache_message, g[6], &m)) {
    client = m[4];
    if (!m[1].empty()) {
      doc.Set("log.origin.file.name", m[1]);
      doc.Set("log.origin.file.line", atoi(m[2]));
    }
    // The error text stays the message's beginning; the code follows it.
    message.assign(m[3].empty() ? m[5] : m[3]);
    message += m[6];
    code_in = m[6];
  }
  if (!client.empty()) {
    // A port follows the address, also an IPv6 one written without brackets.
    std::string_view address = client;
    if (address.find(':', 1) != std::string_view::npos && !address.ends_with(']')) {
      address = address.substr(0, address.rfind(':'));
    }
    doc.Set("source.ip", validIP(address));
  }
  doc.Set("message", message);
  Groups code;
  if (Find(p.apache_code, code_in, &code)) doc.Set("error.code", code[1]);
  return one(std::move(doc));
}

std::vector<std::string> readW3CFields(const std::string& path, size_t cap) {
  constexpr size_t kMaxLine = 262144;
  std::vector<std::string> names;
  Result<sys::Fd> fd = sys::OpenRegularFile(path);
  if (!fd.ok()) return names;
  std::string buf;
  char chunk[65536];
  bool done = false;
  size_t total = 0;
  while (!done && total < cap) {
    const ssize_t n = sys::PreadRetrying(fd->get(), chunk, std::min(sizeof chunk, cap - total),
                                         static_cast<int64_t>(total));
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view l(buf.data() + start, nl - start);
      if (l.size() > kMaxLine) {
        done = true;
        break;
      }
      if (l.ends_with('\r')) l.remove_suffix(1);
      if (l.starts_with("#Fields:")) {
        names.clear();
        for (std::string_view f : base::Fields(l.substr(8))) names.emplace_back(f);
      }
    }
    buf.erase(0, start);
    if (buf.size() > kMaxLine) done = true;  // a longer line ends the reading
  }
  if (!done && buf.starts_with("#Fields:")) {
    names.clear();
    for (std::string_view f : base::Fields(std::string_view(buf).substr(8))) names.emplace_back(f);
  }
  return names;
}

std::vector<Doc> W3CParser::Parse(const tail::Line& line, std::string_view device_id) {
  std::string_view text = base::TrimPrefix(line.text, "\xEF\xBB\xBF");
  std::vector<std::string> names;
  {
    std::lock_guard lock(mu_);
    if (text.starts_with('#')) {
      if (text.starts_with("#Fields:")) {
        std::vector<std::string>& f = fields_[line.path];
        f.clear();
        for (std::string_view n : base::Fields(text.substr(8))) f.emplace_back(n);
      }
      return {};
    }
    auto it = fields_.find(line.path);
    if (it == fields_.end()) it = fields_.emplace(line.path, readW3CFields(line.path)).first;
    names = it->second;
  }
  const std::vector<std::string_view> values = base::Fields(text);
  if (names.empty() || values.size() != names.size()) return {};
  auto col = [&](std::string_view name) -> std::string_view {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return values[i] == "-" ? std::string_view() : values[i];
    }
    return {};
  };
  std::string when(col("date"));
  when += ' ';
  when += col("time");
  Doc doc = newDoc(dataset_, service(), line, device_id,
                   logtime::UTC(logtime::kDateTime, when).value_or(clock_->Now()));
  doc.Set("message", text);
  if (!col("c-ip").empty()) doc.Set("source.ip", validIP(col("c-ip")));
  doc.Set("user.name", col("cs-username"));
  doc.Set("http.request.method", col("cs-method"));
  if (!col("cs-uri-stem").empty()) {
    std::string target(col("cs-uri-stem"));
    if (!col("cs-uri-query").empty()) {
      target += '?';
      target += col("cs-uri-query");
    }
    splitTarget(&doc, target);
  }
  if (std::optional<int64_t> status = base::ParseInt(col("sc-status"))) setStatus(&doc, *status);
  if (std::optional<int64_t> ms = base::ParseInt(col("time-taken"))) {
    doc.Set("event.duration", unitsToNanos(*ms, 1000000));
  }
  if (std::optional<int64_t> b = base::ParseInt(col("sc-bytes"))) doc.Set("http.response.bytes", *b);
  if (std::optional<int64_t> b = base::ParseInt(col("cs-bytes"))) doc.Set("http.request.bytes", *b);
  std::string agent(col("cs(User-Agent)"));
  for (char& ch : agent) ch = ch == '+' ? ' ' : ch;
  doc.Set("user_agent.original", agent);
  doc.Set("http.request.referrer", col("cs(Referer)"));
  doc.Set("url.domain", col("cs-host"));
  if (!col("s-ip").empty()) doc.Set("server.ip", validIP(col("s-ip")));
  if (std::optional<int64_t> port = base::ParseInt(col("s-port"))) doc.Set("server.port", *port);
  doc.Set("iis.access.sub_status", col("sc-substatus"));
  doc.Set("iis.access.win32_status", col("sc-win32-status"));
  doc.Set("iis.access.site_name", col("s-sitename"));
  doc.Set("http.version", base::TrimPrefix(col("cs-version"), "HTTP/"));
  return one(std::move(doc));
}

std::shared_ptr<W3CParser> NewW3CParser(std::string dataset, sys::Clock& clock, std::string service) {
  return std::make_shared<W3CParser>(std::move(dataset), clock, std::move(service));
}

}  // namespace qovi::applogs

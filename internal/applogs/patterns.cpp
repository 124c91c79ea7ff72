#include "internal/applogs/patterns.h"

#include <cstdlib>

#include "internal/base/pattern.h"

namespace qovi::applogs {

namespace {

RE2::Options Latin1() { return base::BuiltinPatternOptions(); }

}  // namespace

// The PostgreSQL prefix group takes any text (the lazy match still stops at
// the first level keyword), so that prefixes holding colons, an IPv6 client
// ("client=::1") or an application name "a:b", still parse.
Patterns::Patterns()
    : mysql_error(R"re(^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d+)?(?:Z|[+-]\d{2}:\d{2})) (\d+) \[(\w+)\] (?:\[(MY-\d+)\] )?(?:\[(\w+)\] )?(.*)$)re",
                  Latin1()),
      mysql_error_old(R"re(^(\d{4}-\d{2}-\d{2}\s+\d{1,2}:\d{2}:\d{2}) (\d+) \[(\w+)\] (.*)$)re", Latin1()),
      slow_user_host(R"re(^# User@Host: (\S*?)\[[^\]]*\] @ (\S*) \[([^\]]*)\])re", Latin1()),
      slow_query_time(R"re(Query_time: ([\d.]+)\s+Lock_time: ([\d.]+)\s+Rows_sent: (\d+)\s+Rows_examined: (\d+))re",
                      Latin1()),
      slow_timestamp(R"re(^SET timestamp=(\d+);)re", Latin1()),
      mysql_general(R"re(^\s*(\d+)\s+([A-Za-z].*)$)re", Latin1()),
      // The error log's start banner, and the audit plug-in's notes in it
      // (searched for anywhere: one of them lacks its line end).
      mysql_banner(R"re(^Version: '([^']*)'\s+socket: '([^']*)'\s+port: (\d+))re", Latin1()),
      mysql_audit_note(R"re((\d{6}\s+\d{1,2}:\d{2}:\d{2}) server_audit: )re", Latin1()),
      // The general and slow logs' banner: "<program>, Version: <version>
      // (<comment>). started with:", then the port and socket line.
      general_banner(R"re(^(\S+), Version: (\S+) .*started with:$)re", Latin1()),
      general_banner_port(R"re(^Tcp port: (\d+)\s+Unix socket: (.*)$)re", Latin1()),
      // The start script's notes in the error log ("%y%m%d %H:%M:%S").
      mysqld_safe(R"re(^(\d{6}\s+\d{1,2}:\d{2}:\d{2}) mysqld_safe (.*)$)re", Latin1()),
      // A line that begins with a time or with a program's name and ":"
      // ("mariadbd: ", "/usr/bin/cp: ", "sshd[12]: ") is written by someone
      // on its own, never the rest of the entry before it. The name is in
      // lower case: the bodies of crash reports hold "Status: NOT_KILLED".
      own_prefix(R"re(^(?:\d{4}-\d{2}-\d{2}[ T]\s*\d{1,2}:\d{2}:\d{2}|\d{6}\s+\d{1,2}:\d{2}:\d{2}|/?(?:[\w.-]+/)*[a-z][\w.-]*(?:\[\d+\])?:(?:\s|$)))re",
                 Latin1()),
      pg_line(R"re(^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(?:\.\d+)? \S+) \[(\d+)\]:?(.*?)\s*\b(DEBUG[1-5]?|INFO|NOTICE|WARNING|ERROR|LOG|FATAL|PANIC|DETAIL|HINT|STATEMENT|CONTEXT|QUERY|LOCATION):\s+(.*)$)re",
              Latin1()),
      pg_duration(R"re(^duration: ([\d.]+) ms)re", Latin1()),
      pg_key_value(R"re(\b(user|db|app|client|host)=([^,\s]*))re", Latin1()),
      pg_user_at_db(R"re((\S*)@(\S*)\s*$)re", Latin1()),
      redis_line(R"re(^(\d+):([A-Z]) (\d{1,2} \w{3} \d{4} \d{2}:\d{2}:\d{2}\.\d{3}) ([.\-*#]) (.*)$)re", Latin1()),
      access(R"re(^(?:(\S+):(\d+) )?(\S+) \S+ (\S+) \[([^\]]+)\] "((?:[^"\\]|\\.)*)" (\d{3}) (\d+|-)(?: "((?:[^"\\]|\\.)*)" "((?:[^"\\]|\\.)*)")?(?:\s+(\S+))?)re",
             Latin1()),
      // What nginx writes that the format has no room for, and only that: a
      // user name with a blank (written as the client sent it), an empty host
      // before the port (a request without a Host). nginx's ident is always
      // "-", and a name does not begin with a lone "-": "h 10.0.0.1 - - [...]"
      // (a virtual host without its port) is not a user "- -".
      access_lenient(R"re(^(?:(\S*):(\d+) )?(\S+) - (-|(?:[^\s-]|-\S)\S*(?: +\S+)*?) \[([^\]]+)\] "((?:[^"\\]|\\.)*)" (\d{3}) (\d+|-)(?: "((?:[^"\\]|\\.)*)" "((?:[^"\\]|\\.)*)")?(?:\s+(\S+))?)re",
                     Latin1()),
      nginx_error(R"re(^(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) \[(\w+)\] (\d+)#\d+: (?:\*\d+ )?(.*)$)re", Latin1()),
      nginx_client(R"re(client: ([^,]+))re", Latin1()),
      apache_error(R"re(^\[([^\]]+)\] \[(?:([^:\]]+):)?(\w+)\] \[pid (\d+)(?::tid \d+)?\](?: \[client ([^\]]+)\])? (.*)$)re",
                   Latin1()),
      apache_code(R"re(^(AH\d{5}): )re", Latin1()),
      // What Apache writes between the pid and the message itself, each
      // part optional, in this order: the source location of a debug message
      // ("mod_authz_core.c(815): "), the text of an error status
      // ("(111)Connection refused: ", "(EAI 2)Name or service not known: ")
      // and the client ("[client 127.0.0.1:39492] "). Groups: 1 file, 2 line,
      // 3 error text before a client, 4 client, 5 error text without one,
      // 6 the message. A client is never taken from inside the message.
      apache_message(R"re(^(?:([\w.-]+)\((\d+)\): )?(?:(\([^)]*\)[^\[]*?: )?\[client ([^\]]+)\] |(\([^)]*\)[^:]*: ))?(.*)$)re",
                     Latin1()),
      syslog(R"re(^(\w{3}\s+\d+\s+\d\d:\d\d:\d\d|\d{4}-\d{2}-\d{2}T\S+)\s+(\S+)\s+([^:\[\s]+)(?:\[(\d+)\])?:\s?(.*)$)re",
             Latin1()),
      source_name(R"re(^[a-z0-9_]{1,40}$)re", Latin1()) {}

const Patterns& patterns() {
  static const Patterns* const p = [] {
    auto* made = new Patterns;
    for (const RE2* re : {&made->mysql_error, &made->mysql_error_old, &made->slow_user_host,
                          &made->slow_query_time, &made->slow_timestamp, &made->mysql_general, &made->mysql_banner,
                          &made->mysql_audit_note, &made->general_banner, &made->general_banner_port, &made->mysqld_safe, &made->own_prefix,
                          &made->pg_line, &made->pg_duration, &made->pg_key_value, &made->pg_user_at_db,
                          &made->redis_line, &made->access, &made->access_lenient, &made->nginx_error, &made->nginx_client,
                          &made->apache_error, &made->apache_code, &made->apache_message,
                          &made->syslog, &made->source_name}) {
      // A built-in pattern that does not compile is a fault of the program.
      if (!re->ok()) std::abort();
    }
    return made;
  }();
  return *p;
}

namespace {

bool MatchAt(const RE2& re, std::string_view text, size_t start, Groups* groups) {
  const int n = re.NumberOfCapturingGroups() + 1;
  re2::StringPiece found[12];
  if (n > 12 || !re.Match(re2::StringPiece(text.data(), text.size()), start, text.size(), RE2::UNANCHORED,
                          found, n)) {
    return false;
  }
  for (int i = 0; i < 12; ++i) {
    (*groups)[i] = i < n && found[i].data() != nullptr ? std::string_view(found[i].data(), found[i].size())
                                                     : std::string_view();
  }
  return true;
}

}  // namespace

bool Find(const RE2& re, std::string_view text, Groups* groups) { return MatchAt(re, text, 0, groups); }

bool FindNext(const RE2& re, std::string_view text, size_t* pos, Groups* groups) {
  if (*pos > text.size() || !MatchAt(re, text, *pos, groups)) return false;
  const size_t end = static_cast<size_t>((*groups)[0].data() - text.data()) + (*groups)[0].size();
  *pos = (*groups)[0].empty() ? end + 1 : end;
  return true;
}

}  // namespace qovi::applogs

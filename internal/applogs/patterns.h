// The log parsers' built-in patterns, compiled once (Patterns() is first
// called when the collector is made) and read-only afterwards, so they are
// safe to share between threads.
//
// Built-in patterns are ASCII and compiled for Latin-1: every byte is one
// character, so a line holding bytes that are not valid UTF-8 still matches
// (the original treats each such byte as U+FFFD), and on valid UTF-8 the
// spans are the same as under UTF-8.
#pragma once

#include <re2/re2.h>

#include <array>
#include <string_view>

namespace qovi::applogs {

struct Patterns {
  // MySQL and MariaDB.
  RE2 mysql_error;
  RE2 mysql_error_old;
  RE2 slow_user_host;
  RE2 slow_query_time;
  RE2 slow_timestamp;
  RE2 mysql_general;
  RE2 mysql_banner;
  RE2 mysql_audit_note;
  RE2 general_banner;
  RE2 general_banner_port;
  RE2 mysqld_safe;
  RE2 own_prefix;
  // PostgreSQL.
  RE2 pg_line;
  RE2 pg_duration;
  RE2 pg_key_value;
  RE2 pg_user_at_db;
  // Redis and Valkey.
  RE2 redis_line;
  // Web servers.
  RE2 access;
  RE2 access_lenient;
  RE2 nginx_error;
  RE2 nginx_client;
  RE2 apache_error;
  RE2 apache_code;
  RE2 apache_message;
  // Custom sources.
  RE2 syslog;
  RE2 source_name;

  Patterns();
};

const Patterns& patterns();

// The groups of one match: [0] the whole match, then each group in order;
// a group that took no part is empty. Patterns have at most 11 groups.
using Groups = std::array<std::string_view, 12>;

// Whether re matches anywhere in text (anchors in the pattern decide the
// rest), filling *groups.
bool Find(const RE2& re, std::string_view text, Groups* groups);

// Starting at *pos: the next match of re in text, with *pos moved past it
// (past one more byte after an empty match).
bool FindNext(const RE2& re, std::string_view text, size_t* pos, Groups* groups);

}  // namespace qovi::applogs

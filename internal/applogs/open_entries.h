#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/instant.h"
#include "internal/tail/line.h"
#include "internal/telemetry/doc/doc.h"

namespace qovi::applogs {

// The open entry of each file of a log whose entries may go on over the
// lines after their first: a deadlock report or a crash report in the MySQL
// error log, a statement of several lines in the general log, PostgreSQL's
// tab-indented continuation lines. The parser holds the document of an
// entry's first line here; the lines that continue it extend its message;
// the entry is handed back when the next entry of its file begins, when it
// reaches kMaxLines lines or kMaxBytes bytes of message, or by TakeAll,
// which the parser's Flush calls at the end of every poll. So nothing is held
// from one poll to the next: no entry waits for the next poll, and none is
// lost when collection stops. A continuation line of an entry whose start an
// earlier poll handed out finds no open entry, and its parser reads it as a
// line of its own.
//
// Thread-safe: its lock is taken inside each call, below the parser's.
class OpenEntries {
 public:
  static constexpr size_t kMaxLines = 10000;
  static constexpr size_t kMaxBytes = 1 << 20;

  struct Entry {
    telemetry::Doc doc;   // the document of the first line, without "message"
    std::string message;  // the message so far
    // What else the whole message tells, added when the entry closes.
    void (*finish)(telemetry::Doc* doc, std::string_view message) = nullptr;
    // False for an entry that nothing continues (a general-log Quit): the
    // line after it is a line of its own.
    bool takes_lines = true;
    size_t lines = 1;
  };

  // Opens entry for path; returns the entry it replaces.
  std::optional<Entry> Open(std::string_view path, Entry entry);
  // Appends "\n" and text to the message of path's open entry; false when
  // path has none, or one that takes no lines. An entry that reaches a bound is closed and put in *full.
  bool Extend(std::string_view path, std::string_view text, std::optional<Entry>* full);
  // Closes path's open entry, if any, and returns it.
  std::optional<Entry> Close(std::string_view path);
  // Closes every open entry; in path order.
  std::vector<Entry> TakeAll();

  // The document of a closed entry: its first line's, with the message and
  // what finish adds.
  static telemetry::Doc Finish(Entry entry);

  // The documents of one line. When it begins entries: those of the entries
  // that their opening closes. Otherwise, when it is a continuation line
  // (continues holds the text it adds) and its file has an open entry: none,
  // or that entry when it is full. Otherwise: the open entry, closed, then
  // rawDoc of the line at now, of the parser's dataset and service.
  std::vector<telemetry::Doc> Take(const tail::Line& line, std::vector<Entry> begun,
                                   std::optional<std::string_view> continues, std::string_view dataset,
                                   std::string_view service, std::string_view device_id, const base::Instant& now);
  // The documents of every open entry (a parser's Flush).
  std::vector<telemetry::Doc> FlushAll();

 private:
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> open_;  // guarded by mu_
};

}  // namespace qovi::applogs

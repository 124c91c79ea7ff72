// Helpers for the parser tests: lines of a recorded log as the tailer hands
// them out, documents as JSON, a fixed clock.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/applogs/parser.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/tail/line.h"
#include "internal/telemetry/doc/doc.h"
#include "internal/testkit/documents.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/testdata.h"

namespace qovi::applogs {

inline constexpr std::string_view kDevice = "dev-1";

// The non-empty lines of text, each with its offset, as one file's lines.
inline std::vector<tail::Line> LinesOf(std::string_view text, std::string path = "/var/log/app.log") {
  std::vector<tail::Line> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view t = text.substr(start, nl - start);
    if (t.ends_with('\r')) t.remove_suffix(1);
    if (!t.empty()) {
      out.push_back(tail::Line{.path = path, .text = std::string(t), .file_id = "1:2@3",
                               .offset = static_cast<int64_t>(start)});
    }
    start = nl + 1;
  }
  return out;
}

inline tail::Line OneLine(std::string text, std::string path = "/var/log/app.log", int64_t offset = 0) {
  return tail::Line{.path = std::move(path), .text = std::move(text), .file_id = "1:2@3", .offset = offset};
}

// The document's fields other than those every log document carries, as
// compact JSON: what the parser read from the line.
inline std::string Fields(telemetry::Doc d) {
  telemetry::Doc out;
  for (const telemetry::MapEntry& e : d.members()) {
    if (e.key() == "@timestamp") continue;
    if (e.key() == "log") {
      for (const telemetry::MapEntry& l : e.value().members()) {
        if (l.key() != "file") out.Set("log." + std::string(l.key()), l.value());
      }
      continue;
    }
    if (e.key() == "event") {
      for (const telemetry::MapEntry& ev : e.value().members()) {
        if (ev.key() == "id" || ev.key() == "kind" || ev.key() == "module" || ev.key() == "dataset") continue;
        out.Set("event." + std::string(ev.key()), ev.value());
      }
      continue;
    }
    out.SetMember(e.key(), e.value());
  }
  return testkit::EncodeDoc(out);
}

// Every line of a recorded log through one parser, as one poll reads them:
// a parser that holds entries is flushed at the end.
inline std::vector<telemetry::Doc> ParseAll(Parser& p, const std::vector<tail::Line>& lines) {
  std::vector<telemetry::Doc> out;
  for (const tail::Line& l : lines) {
    for (telemetry::Doc& d : p.Parse(l, kDevice)) out.push_back(std::move(d));
  }
  for (telemetry::Doc& d : p.Flush(kDevice)) out.push_back(std::move(d));
  return out;
}

// One line as a poll of its own.
inline std::vector<telemetry::Doc> ParseOne(Parser& p, tail::Line line) { return ParseAll(p, {std::move(line)}); }

// A raw document holds only the common fields and the message.
inline bool IsRaw(const telemetry::Doc& d) {
  return Fields(d) == "{\"message\":" + [&] {
    std::string m;
    base::JsonWriter w(&m);
    w.String(d.String("message"));
    return m;
  }() + "}";
}

}  // namespace qovi::applogs

/*
 * Reads the administrator's sources file into CustomSource values, checks each one, and turns a
 * checked source into a Module whose paths all share one parser. loadCustom reads the capped file,
 * decodes the JSON object, lets readSource fill each list entry, then runs checkSource on every
 * entry and returns the first failure. customParser compiles the patterns again without testing
 * them, so it depends on those checks having passed. customCacheKey gives the identity under which
 * a built module may be reused.
 */
#include "internal/applogs/custom.h"

#include <re2/re2.h>

#include <memory>

#include "internal/applogs/custom_parser.h"
#include "internal/applogs/web_parser.h"
#include "internal/base/json_read.h"
#include "internal/base/strings.h"
#include "internal/sys/fs.h"

namespace qovi::applogs {
namespace {

using base::OrderedJson;

constexpr base::TypeErrorWording kWording = base::TypeErrorWording::kPlain;

// Same rule as CustomPatterns::source_name: "app_2" passes, while "App" or a 41-character name
// fails.
bool validName(std::string_view name) {
  if (name.empty() || name.size() > 40) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// The empty format is accepted and reaches GenericParser, where no format branch runs, so only the
// raw line is kept as the message.
bool knownFormat(std::string_view f) {
  return f.empty() || f == "plain" || f == "json" || f == "syslog" || f == "regex" || f == "combined" || f == "w3c";
}

// RE2 does not log errors here; an invalid pattern still yields a non-null object whose ok() is
// false, which callers test or rely on checkSource having tested.
std::unique_ptr<RE2> compile(const std::string& pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  return std::make_unique<RE2>(pattern, options);
}

Status readSource(const OrderedJson& v, CustomSource* out) {
  // A null list entry leaves *out default-constructed, so its empty name then fails checkSource.
  if (v.is_null()) return OkStatus();
  return base::ReadJsonObject(
      v, {"CustomSource", "sources", kWording}, "CustomSource", {"name", "paths", "format", "pattern", "multiline"},
      [out](std::string_view name, const OrderedJson& value) -> Status {
        const std::string path = "sources." + std::string(name);
        const base::JsonPlace place{"CustomSource", path, kWording};
        if (name == "name") return base::ReadJsonString(value, place, &out->Name);
        if (name == "paths") return base::ReadJsonStrings(value, place, &out->Paths);
        if (name == "format") return base::ReadJsonString(value, place, &out->Format);
        if (name == "pattern") return base::ReadJsonString(value, place, &out->Pattern);
        // Reached for multiline, the one listed key not handled above.
        if (value.is_null()) return OkStatus();  // no rule: single-line events
        CustomSource::MultilineRule rule;
        Status st = base::ReadJsonObject(value, place, "struct { Start string }", {"start"},
                                         [&rule](std::string_view, const OrderedJson& start) {
                                           return base::ReadJsonString(
                                               start, {"CustomSource", "sources.multiline.start", kWording},
                                               &rule.Start);
                                         });
        // The rule is stored only when its object decoded, so a failed multiline leaves Multiline
        // unset.
        if (st.ok()) out->Multiline = rule;
        return st;
      });
}

// The first failing check of a source, in the order the file's reader
// applies them.
Status checkSource(const std::string& path, const CustomSource& s) {
  if (!validName(s.Name)) {
    return Error(path + ": source name " + base::Quote(s.Name) + " must be 1-40 characters a-z, 0-9 or _");
  }
  const std::string src = path + ": source " + base::Quote(s.Name);
  if (!knownFormat(s.Format)) return Error(src + ": unknown format " + base::Quote(s.Format));
  // Pattern is checked, and used, only for format regex.
  if (s.Format == "regex") {
    std::unique_ptr<RE2> re = compile(s.Pattern);
    if (!re->ok()) return Error(src + ": pattern: " + re->error());
    if (re->NamedCapturingGroups().empty()) {
      return Error(src + ": pattern needs named groups, e.g. (?P<message>.*)");
    }
  }
  // An empty start is refused because it would match every line, making each line its own event.
  if (s.Multiline && (s.Multiline->Start.empty() || !compile(s.Multiline->Start)->ok())) {
    return Error(src + ": multiline.start must be a regular expression");
  }
  return OkStatus();
}

// The parser of a source's format (one per source, shared by its paths),
// wrapped by the multi-line joiner when its events span lines; the source's
// name is the service of its documents. The source passed its checks, so
// its patterns compile.
std::shared_ptr<Parser> customParser(const CustomSource& source, const std::string& dataset, sys::Clock* clock) {
  std::shared_ptr<Parser> parser;
  // w3c and combined ignore Pattern; every other format goes to GenericParser, which gets a regex
  // only for regex.
  if (source.Format == "w3c") {
    parser = NewW3CParser(dataset, *clock, source.Name);
  } else if (source.Format == "combined") {
    parser = std::make_shared<AccessParser>(dataset, *clock, source.Name);
  } else {
    std::shared_ptr<const RE2> regex;
    if (source.Format == "regex") regex = compile(source.Pattern);
    parser = std::make_shared<GenericParser>(source.Name, source.Format, dataset, std::move(regex), *clock,
                                             source.Name);
  }
  if (source.Multiline) {
    parser = std::make_shared<multilineParser>(compile(source.Multiline->Start), std::move(parser));
  }
  return parser;
}

}  // namespace

Result<std::vector<CustomSource>> loadCustom(const std::string& path) {
  // A missing file means no custom sources; other read errors pass through without the path
  // prefix.
  Result<std::string> data = sys::ReadFileSafely(path, kSourcesFileCap);
  if (!data.ok()) {
    if (data.error().IsNotFound()) return std::vector<CustomSource>{};
    return std::move(data).error();
  }
  Result<OrderedJson> j = base::ParseJson(*data);
  if (!j.ok()) return Wrap(path, j.error());
  std::vector<CustomSource> sources;
  Status st = base::ReadJsonObject(*j, {"", "", kWording}, "applogs.customFile", {"sources"},
                                   [&sources](std::string_view, const OrderedJson& value) {
                                     return base::ReadJsonList(value, {"customFile", "sources", kWording},
                                                               "[]CustomSource", &sources, readSource);
                                   });
  if (!st.ok()) return Wrap(path, st.error());
  // All or none: a second entry with format "xml" fails the load even when the first entry is
  // valid.
  for (const CustomSource& s : sources) {
    if (Status c = checkSource(path, s); !c.ok()) return std::move(c).error();
  }
  return sources;
}

std::string customCacheKey(const CustomSource& source) {
  // Checked names and formats cannot contain '|', so the two separators delimit them; a change of
  // name, format, any path or path order gives a new key.
  std::string key = source.Name + "|" + source.Format + "|";
  for (size_t i = 0; i < source.Paths.size(); ++i) {
    if (i > 0) key += '\0';
    key += source.Paths[i];
  }
  return key;
}

Module customModule(const CustomSource& source, sys::Clock* clock) {
  // The parser is built once, so every path feeds the same parser state, including a multi-line
  // wrapper's per-file pending events.
  std::shared_ptr<Parser> parser = customParser(source, "qovi.custom." + source.Name, clock);
  Module m;
  m.id = source.Name;
  // The lambda ignores Env and holds its own copy of the paths plus the shared parser, so the
  // module does not depend on the CustomSource it came from.
  m.sources = [paths = source.Paths, parser](const Env&) {
    std::vector<LogSource> out;
    for (const std::string& p : paths) out.push_back({p, parser});
    return out;
  };
  return m;
}

}  // namespace qovi::applogs

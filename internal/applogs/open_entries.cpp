/*
 * Keeps at most one open multi-line entry per file path under a mutex and turns finished entries
 * into documents. Take is the per-line step: entries begun by a line replace the path's open entry
 * and hand out the one they displace; otherwise the line's continuation text extends the open
 * entry, which is closed once it reaches kMaxLines or kMaxBytes; any other line closes the path's
 * entry and becomes a raw document. FlushAll hands out everything still open.
 */
#include "internal/applogs/open_entries.h"

#include <utility>

#include "internal/applogs/logdoc.h"

namespace qovi::applogs {

using telemetry::Doc;

std::optional<OpenEntries::Entry> OpenEntries::Open(std::string_view path, Entry entry) {
  std::lock_guard lock(mu_);
  auto it = open_.find(path);
  if (it == open_.end()) {
    open_.emplace(std::string(path), std::move(entry));
    return std::nullopt;
  }
  // The displaced entry is returned so the caller can emit it before it is lost.
  std::optional<Entry> before(std::move(it->second));
  it->second = std::move(entry);
  return before;
}

bool OpenEntries::Extend(std::string_view path, std::string_view text, std::optional<Entry>* full) {
  std::lock_guard lock(mu_);
  auto it = open_.find(path);
  // An entry with takes_lines off refuses continuations, so the caller treats the line as not
  // continuing anything.
  if (it == open_.end() || !it->second.takes_lines) return false;
  Entry& e = it->second;
  e.message += '\n';
  e.message += text;
  // The entry is moved out and erased once full, so the next continuation finds no open entry.
  if (++e.lines >= kMaxLines || e.message.size() >= kMaxBytes) {
    full->emplace(std::move(e));
    open_.erase(it);
  }
  return true;
}

std::optional<OpenEntries::Entry> OpenEntries::Close(std::string_view path) {
  std::lock_guard lock(mu_);
  auto it = open_.find(path);
  if (it == open_.end()) return std::nullopt;
  std::optional<Entry> e(std::move(it->second));
  open_.erase(it);
  return e;
}

std::vector<OpenEntries::Entry> OpenEntries::TakeAll() {
  std::lock_guard lock(mu_);
  std::vector<Entry> out;
  out.reserve(open_.size());
  for (auto& [path, e] : open_) out.push_back(std::move(e));
  open_.clear();
  return out;
}

Doc OpenEntries::Finish(Entry entry) {
  Doc doc = std::move(entry.doc);
  // The joined message is set before finish runs, so finish sees the final text.
  doc.Set("message", entry.message);
  if (entry.finish != nullptr) entry.finish(&doc, entry.message);
  return doc;
}

std::vector<Doc> OpenEntries::Take(const tail::Line& line, std::vector<Entry> begun,
                                   std::optional<std::string_view> continues, std::string_view dataset,
                                   std::string_view service, std::string_view device_id,
                                   const base::Instant& now) {
  std::vector<Doc> out;
  if (!begun.empty()) {
    // When a line begins several entries, each displaces the one before it, so all but the last
    // are emitted now and the last stays open.
    for (Entry& e : begun) {
      if (std::optional<Entry> closed = Open(line.path.str(), std::move(e))) out.push_back(Finish(std::move(*closed)));
    }
    return out;
  }
  std::optional<Entry> closed;
  if (continues && Extend(line.path.str(), *continues, &closed)) {
    if (closed) out.push_back(Finish(std::move(*closed)));
    return out;
  }
  // A line that neither begins nor continues an entry first closes the path's open entry, so the
  // emitted entry comes before the raw document in the output.
  if (std::optional<Entry> open = Close(line.path.str())) out.push_back(Finish(std::move(*open)));
  for (Doc& d : rawDoc(dataset, service, line, device_id, now)) out.push_back(std::move(d));
  return out;
}

std::vector<Doc> OpenEntries::FlushAll() {
  std::vector<Doc> out;
  for (Entry& e : TakeAll()) out.push_back(Finish(std::move(e)));
  return out;
}

}  // namespace qovi::applogs

/*
 * Bounded option-file reading and the include walk behind the option readers. OptionReads::Read
 * opens a file through its sys::Places, checks the discovery's file and byte bounds, then reads
 * and counts it. IncludeWalk::Read passes the walk's read set and word into it, so files already
 * read and the narrowed word carry across includes.
 */
#include "internal/applogs/options.h"

#include "internal/applogs/option_files.h"
#include "internal/base/strings.h"
#include <sys/stat.h>

#include <algorithm>

#include "internal/sys/fd.h"

namespace qovi::applogs {

// Trims and lower-cases first, so " Yes " and "ON" count as on, while "onn" and "" do not.
bool isOn(std::string_view value) {
  const std::string v = base::ToLower(base::TrimSpace(value));
  return v == "1" || v == "on" || v == "yes" || v == "true" || v == "force" || v == "force_plus_permanent";
}

std::string optionValue(const OptionMap& options, const std::string& name) {
  auto it = options.find(name);
  return it == options.end() ? std::string() : it->second;
}

void OptionReads::Note(const std::string& path, std::string_view what, std::string_view why) {
  // Only the first note for a path is kept, even if later attempts fail for another reason.
  if (noted_.insert(path).second) notes_.push_back(path + ": " + std::string(what) + ": " + std::string(why));
}

std::optional<std::string> OptionReads::Read(const std::string& path, size_t cap, ReadInfo* info,
                                             const std::set<FileKey>* already, sys::Reader reader) {
  // A relative or empty path is never opened.
  if (path.empty() || path[0] != '/') return std::nullopt;
  Result<sys::Opened> f = places_.Open(path, reader);
  if (!f.ok()) {
    if (f.error().Is(sys::kRefused)) Note(path, "not read", f.error().message());
    return std::nullopt;
  }
  const FileKey key{f->st.st_dev, f->st.st_ino};
  // A file already read returns nullopt before the bounds are checked, so a repeat uses none of
  // them.
  if (already != nullptr && already->count(key) != 0) return std::nullopt;
  if (files_ >= kMaxOptionFiles) {
    Note(path, "not read", "more than " + std::to_string(kMaxOptionFiles) + " option files in one discovery");
    return std::nullopt;
  }
  const size_t left = kMaxOptionBytes - bytes_;
  // With cap 4 MiB and 3.5 MiB already read, left is 0.5 MiB: a 1 MiB file is noted as past the
  // discovery bound, while a 5 MiB file, over cap itself, is skipped without a note.
  if (f->st.st_size > static_cast<off_t>(std::min(cap, left))) {
    if (f->st.st_size <= static_cast<off_t>(cap)) {
      Note(path, "not read", "more than " + std::to_string(kMaxOptionBytes >> 20) + " MiB of option files in one discovery");
    }
    return std::nullopt;
  }
  // The size may grow between the stat and the read: read one byte past
  // what is allowed to see it.
  const size_t most = std::min(cap, left);
  // The extra byte lets a read that fills the buffer show the file grew since the stat.
  std::string out(static_cast<size_t>(f->st.st_size) + 1, '\0');
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (out.size() > most) break;
      out.resize(std::min(out.size() * 2, most + 1));
    }
    const ssize_t n = sys::PreadRetrying(f->fd.get(), out.data() + got, out.size() - got, static_cast<int64_t>(got));
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // A file that grew past the bound is dropped uncounted and unnoted.
  if (got > most) return std::nullopt;
  out.resize(got);
  ++files_;
  bytes_ += got;
  if (info != nullptr) *info = {key, sys::Reader::Both(reader, sys::Reader::Of(f->dir, f->st))};
  return out;
}

std::vector<std::string> OptionReads::Glob(const std::string& pattern, sys::Reader reader) {
  sys::Listing l = places_.Glob(pattern, {.entries = 10000, .files = kMaxIncludeMatches}, reader);
  for (const sys::Skipped& s : l.skipped) Note(s.path, "not read", s.reason);
  if (!l.limit.empty()) Note(pattern, "listing stopped", l.limit);
  std::vector<std::string> out;
  for (sys::Listing::Match& m : l.matches) out.push_back(std::move(m.path));
  return out;
}

std::vector<std::string_view> optionLines(std::string_view content) { return base::Split(content, "\n"); }

void IncludeWalk::Read(const std::string& path, int depth) {
  // Depth 0 is the top file, so a chain is read from level 0 through level 8.
  if (depth > kMaxIncludeDepth) return;
  ReadInfo info;
  // An include is read only as far as the word of what named it reaches.
  std::optional<std::string> content =
      reads_->Read(path, kOptionFileCap, &info, &read_, depth > 0 ? word_ : sys::Reader{});
  if (!content) return;
  // Only a file actually read is remembered, and the walk's word narrows to include its file's.
  read_.insert(info.key);
  word_ = sys::Reader::Both(word_, info.word);
  on_file_(*content, depth);
}

}  // namespace qovi::applogs

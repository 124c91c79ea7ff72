#include "internal/tail/tail.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/base/json_read.h"
#include "internal/base/path.h"
#include "internal/sys/fd.h"
#include "internal/sys/fs.h"

namespace qovi::tail {
namespace {

constexpr size_t kBufferBytes = 65536;
constexpr std::string_view kKeyPrefix = "tail:";
constexpr std::string_view kGlobKeyPrefix = "tailglob:";

int64_t MTimeNanos(const struct stat& st) {
#ifdef __APPLE__
  const struct timespec& ts = st.st_mtimespec;
#else
  const struct timespec& ts = st.st_mtim;
#endif
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

using sys::PreadRetrying;

// A failure to open that says the file is not ours to read: the position
// restarts, as for a file rewritten while it could not be read. Any other
// failure (descriptors or memory short, the file replaced between the
// listing and the open) is passing: the position stays for the next poll.
bool PermissionDenied(const Error& e) {
  return e.Is(sys::kRefused) || e.sys_errno() == EACCES || e.sys_errno() == EPERM;
}

std::string ReadHead(int fd) {
  if (fd < 0) return {};
  std::string head(kHeadBytes, '\0');
  size_t got = 0;
  while (got < kHeadBytes) {
    const ssize_t n = PreadRetrying(fd, head.data() + got, kHeadBytes - got, static_cast<int64_t>(got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  head.resize(got);
  return head;
}

// Appends the complete lines of fd from start, while fewer than budget bytes
// are consumed, as Lines of path and file_id; returns the bytes consumed. A
// last line without its "\n" is not consumed: with carry, what was read of
// it is kept there, and a later call from the same start of the same
// incarnation goes on after it instead of reading it again. The budget is
// tested before each line only, so a call may consume up to one line more.
int64_t ReadLines(int fd, int64_t start, int64_t budget, const std::string& path, const std::string& file_id,
                  std::vector<Line>* out, Partial* carry = nullptr) {
  if (fd < 0 || budget <= 0) return 0;
  std::vector<char> buf(kBufferBytes);
  size_t bpos = 0, bend = 0;
  int64_t next_read = start;
  int64_t consumed = 0;
  std::string text;        // the current line, at most kMaxLineBytes + 1 bytes of it
  int64_t line_bytes = 0;  // the whole current line so far, cut part included
  if (carry != nullptr) {
    if (carry->bytes > 0 && carry->file_id == file_id && carry->start == start) {
      text = std::move(carry->text);
      line_bytes = carry->bytes;
      next_read = start + line_bytes;
    }
    *carry = Partial();
  }
  while (consumed < budget) {
    bool complete = false;
    for (;;) {
      if (bpos == bend) {
        const ssize_t n = PreadRetrying(fd, buf.data(), buf.size(), next_read);
        if (n <= 0) break;  // end of file, or a failed read: the line is not complete
        bpos = 0;
        bend = static_cast<size_t>(n);
        next_read += n;
      }
      const char* begin = buf.data() + bpos;
      const char* nl = static_cast<const char*>(std::memchr(begin, '\n', bend - bpos));
      const size_t len = nl ? static_cast<size_t>(nl - begin) : bend - bpos;
      if (text.size() <= kMaxLineBytes) text.append(begin, std::min(len, kMaxLineBytes + 1 - text.size()));
      line_bytes += static_cast<int64_t>(len);
      bpos += len;
      if (nl) {
        ++bpos;
        ++line_bytes;
        complete = true;
        break;
      }
    }
    if (!complete) {
      if (carry != nullptr && line_bytes > 0) {
        *carry = Partial{file_id, start + consumed, line_bytes, 0, std::move(text)};
      }
      break;
    }
    // One "\r" before the "\n" goes; it is still in text when the line fits.
    if (line_bytes - 1 <= static_cast<int64_t>(kMaxLineBytes) + 1 && !text.empty() && text.back() == '\r') {
      text.pop_back();
    }
    if (text.size() > kMaxLineBytes) text.resize(kMaxLineBytes);
    if (!text.empty()) out->push_back(Line{path, text, file_id, start + consumed});
    consumed += line_bytes;
    text.clear();
    line_bytes = 0;
  }
  return consumed;
}

}  // namespace

std::string Position::Incarnation() const { return id + "@" + std::to_string(first); }

std::string FileID(const struct stat& st) {
  return std::to_string(static_cast<int32_t>(st.st_dev)) + ":" +
         std::to_string(static_cast<uint64_t>(st.st_ino));
}

std::string Fingerprint(std::string_view data) {
  const base::Sha256Digest d = base::Sha256(data);
  return base::HexEncode(std::span<const uint8_t>(d.data(), 8));
}

std::string EncodePosition(const Position& p) {
  std::string out = "{\"id\":";
  base::AppendJsonString(&out, p.id);
  out += ",\"offset\":" + std::to_string(p.offset);
  out += ",\"first\":" + std::to_string(p.first);
  if (!p.head.empty()) {
    out += ",\"head\":";
    base::AppendJsonString(&out, p.head);
  }
  if (p.head_len != 0) out += ",\"head_len\":" + std::to_string(p.head_len);
  if (p.mtime != 0) out += ",\"mtime\":" + std::to_string(p.mtime);
  out += '}';
  return out;
}

std::optional<Position> DecodePosition(std::string_view text) {
  Result<base::OrderedJson> j = base::ParseJson(text);
  if (!j.ok()) return std::nullopt;
  Position p;
  const Status st = base::ReadJsonObject(
      *j, {}, "tail.position", {"id", "offset", "first", "head", "head_len", "mtime"},
      [&p](std::string_view name, const base::OrderedJson& v) -> Status {
        const base::JsonPlace place{"position", name};
        if (name == "id") return base::ReadJsonString(v, place, &p.id);
        if (name == "offset") return base::ReadJsonInt64(v, place, &p.offset);
        if (name == "first") return base::ReadJsonInt64(v, place, &p.first);
        if (name == "head") return base::ReadJsonString(v, place, &p.head);
        if (name == "head_len") return base::ReadJsonInt64(v, place, &p.head_len);
        return base::ReadJsonInt64(v, place, &p.mtime);
      });
  if (!st.ok() || p.id.empty()) return std::nullopt;
  return p;
}

Tailer::Tailer(std::string glob, telemetry::Checkpoints* cp, sys::Clock* clock, OpenFunc open)
    : glob_(std::move(glob)), cp_(cp), clock_(clock), open_(std::move(open)) {
  if (!open_) open_ = [this](std::string_view path) { return places_.Open(path, reader_); };
}

std::string Tailer::Key(std::string_view path) { return std::string(kKeyPrefix) + std::string(path); }

std::string Tailer::GlobKey(std::string_view glob) { return std::string(kGlobKeyPrefix) + std::string(glob); }

std::vector<Line> Tailer::Read(int64_t budget, int64_t* consumed) {
  sys::Listing listing = places_.Glob(glob_, limits_, reader_);
  listed_ = listing.matches.size();
  skipped_ = std::move(listing.skipped);
  limit_ = std::move(listing.limit);
  std::vector<std::string> paths;
  paths.reserve(listing.matches.size());
  for (const sys::Listing::Match& m : listing.matches) paths.push_back(m.path);
  const std::string glob_key = GlobKey(glob_);
  const bool initialized = !cp_->Get(glob_key).empty();

  Updates updates;
  std::vector<Line> lines;
  int64_t left = budget;
  for (const sys::Listing::Match& m : listing.matches) {
    if (left <= 0) break;
    if (skip_ && skip_(m.path)) continue;
    left -= ReadFile(m.path, m.st, left, initialized, &updates, &lines);
  }

  // Forget files that are gone: matched by the glob, not listed, not there.
  for (const std::string& key : cp_->Keys(kKeyPrefix)) {
    const std::string path = key.substr(kKeyPrefix.size());
    if (!base::GlobMatch(glob_, path).value_or(false)) continue;
    if (std::binary_search(paths.begin(), paths.end(), path)) continue;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) updates[key] = "";
  }
  // A held line goes with its file.
  std::erase_if(partials_, [&paths](const auto& held) {
    return held.second.bytes == 0 || !std::binary_search(paths.begin(), paths.end(), held.first);
  });
  if (!initialized) updates[glob_key] = "1";
  // A failed write keeps the new values in memory; the next one retries.
  if (!updates.empty()) (void)cp_->SetMany(updates);
  if (consumed != nullptr) *consumed = budget - left;
  return lines;
}

int64_t Tailer::ReadFile(const std::string& path, const struct stat& st, int64_t budget, bool initialized,
                         Updates* updates, std::vector<Line>* out) {
  const std::string id = FileID(st);
  const int64_t size = st.st_size;
  const int64_t mtime = MTimeNanos(st);

  const std::string key = Key(path);
  const std::string stored = cp_->Get(key);
  const std::optional<Position> found = DecodePosition(stored);
  // Read to its end and untouched since: one stat, no open.
  if (found && found->id == id && found->offset == size && found->mtime == mtime) return 0;
  // Read up to an unterminated last line that is held, and untouched since:
  // the same, until its writer adds to it.
  Partial* held = nullptr;
  if (auto it = partials_.find(path); it != partials_.end()) held = &it->second;
  if (held != nullptr && found && found->id == id && held->file_id == found->Incarnation() &&
      held->start == found->offset && held->start + held->bytes == size && held->mtime == mtime) {
    return 0;
  }

  sys::Fd fd;
  if (Result<sys::Opened> opened = open_(path); opened.ok()) {
    // Replaced since the listing: the next poll looks again.
    if (!SameFile(opened->st, st)) return 0;
    fd = std::move(opened->fd);
  } else {
    if (!PermissionDenied(opened.error())) return 0;
    if (opened.error().Is(sys::kRefused)) skipped_.push_back({path, opened.error().message()});
  }
  const std::string head = ReadHead(fd.get());
  const int64_t now = clock_->Now().UnixNanos();

  int64_t drained = 0;
  Position pos;
  if (found) {
    const bool head_changed =
        found->head_len >= 1 && (static_cast<int64_t>(head.size()) < found->head_len ||
                                 Fingerprint(std::string_view(head).substr(0, found->head_len)) != found->head);
    const bool replaced = found->id != id || size < found->offset;
    if (replaced || head_changed) {
      // Rotated by rename: the rest of the old incarnation is in ".1".
      const std::string rotated = path + ".1";
      Result<sys::Opened> r = open_(rotated);
      if (r.ok() && FileID(r->st) == found->id && r->st.st_size > found->offset) {
        const struct stat& rst = r->st;
        sys::Fd rfd = std::move(r->fd);
        drained = ReadLines(rfd.get(), found->offset, budget, path, found->Incarnation(), out);
        const int64_t drained_to = found->offset + drained;
        if (drained >= budget && drained_to < rst.st_size) {
          // The budget ran out inside the rotated file: stay on the old
          // incarnation there and finish it at the next read, before the new
          // file is started, so a backlog at rotation is not lost.
          Position rest = *found;
          rest.offset = drained_to;
          rest.mtime = 0;
          std::string enc = EncodePosition(rest);
          if (enc != stored) (*updates)[key] = std::move(enc);
          return drained;
        }
      }
      pos.id = id;
      pos.first = now;
    } else {
      pos = *found;
    }
  } else {
    pos.id = id;
    pos.first = now;
    pos.offset = size;  // existing content is not read...
    // ...unless the file appeared under a glob already read, recently and small.
    if (initialized && now - mtime < kNewFileMaxAgeSeconds * 1000000000 && size <= kNewFileMaxBytes) {
      pos.offset = 0;
    }
  }

  pos.head = Fingerprint(head);
  pos.head_len = static_cast<int64_t>(head.size());
  // A file cut back into its held line holds other bytes there now.
  Partial carry;
  if (held != nullptr && held->start + held->bytes <= size) carry = std::move(*held);
  const int64_t consumed = ReadLines(fd.get(), pos.offset, budget - drained, path, pos.Incarnation(), out, &carry);
  if (carry.bytes > 0) {
    carry.mtime = mtime;
    partials_[path] = std::move(carry);
  } else if (held != nullptr) {
    held->bytes = 0;
  }
  pos.offset += consumed;
  pos.mtime = pos.offset == size ? mtime : 0;

  std::string enc = EncodePosition(pos);
  if (enc != stored) (*updates)[key] = std::move(enc);
  return drained + consumed;
}

}  // namespace qovi::tail

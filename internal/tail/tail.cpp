#include "internal/tail/tail.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/base/json_read.h"
#include "internal/base/json_record.h"
#include "internal/base/path.h"
#include "internal/sys/fd.h"
#include "internal/sys/fs.h"

// A position's members in the order it is written: the rotated
// incarnation's offset and first sighting only with its identity. Its text
// is parsed as any value: of equal keys the later value takes the first
// one's place, and a number beyond a double's range fails the text.
namespace qovi::base {

template <>
struct JsonRecord<tail::Position> {
  using R = tail::Position;
  static constexpr std::string_view kName = "position";
  static constexpr std::string_view kType = "tail.position";
  static constexpr JsonRecordRules kRules{};
  static bool NotRotated(const R& p) { return p.rotated_id.empty(); }
  static inline const JsonMember<R> kMembers[] = {
      {"id", &R::id},
      {"offset", &R::offset},
      {"first", &R::first},
      {"head", &R::head, JsonOmit::kWhenEmpty},
      {"head_len", &R::head_len, JsonOmit::kWhenEmpty},
      {"mtime", &R::mtime, JsonOmit::kWhenEmpty},
      {"rotated_id", &R::rotated_id, JsonOmit::kWhenEmpty},
      {"rotated_offset", &R::rotated_offset, JsonOmit::kNever, &NotRotated},
      {"rotated_first", &R::rotated_first, JsonOmit::kNever, &NotRotated},
  };
};

}  // namespace qovi::base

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

// What one ReadLines call did.
struct LinesRead {
  int64_t consumed = 0;   // bytes of complete lines, terminators included
  int64_t held_read = 0;  // bytes read into the unfinished last line by this call
  bool limited = false;   // the budget or the line limit stopped it
};

// Appends the complete lines of fd from start, while fewer than budget bytes
// are consumed and fewer than max_lines lines added, as Lines of path and
// file_id. A last line without its "\n" is not consumed: with carry, what was
// read of it is kept there (its text, or with dropped only how far it was
// scanned), and a later call from the same start of the same incarnation
// goes on after it instead of reading it again. The budget is tested before
// each line only, so a call may consume up to one line more.
LinesRead ReadLines(int fd, int64_t start, int64_t budget, size_t max_lines, const SharedText& path,
                    const SharedText& file_id, std::vector<Line>* out, Partial* carry = nullptr) {
  LinesRead r;
  if (fd < 0) return r;
  if (budget <= 0 || max_lines == 0) {
    r.limited = true;
    return r;
  }
  std::vector<char> buf(kBufferBytes);
  size_t bpos = 0, bend = 0;
  int64_t next_read = start;
  int64_t& consumed = r.consumed;
  std::string text;        // the current line, at most kMaxLineBytes + 1 bytes of it
  int64_t line_bytes = 0;  // the whole current line so far, cut part included
  int64_t carried = 0;     // of which an earlier call read this many
  bool scan_only = false;  // its first bytes were given up: find its end, then read it again
  if (carry != nullptr) {
    if (carry->bytes > 0 && carry->file_id == file_id.str() && carry->start == start) {
      text = std::move(carry->text);
      line_bytes = carried = carry->bytes;
      scan_only = carry->dropped;
      next_read = start + line_bytes;
    }
    *carry = Partial();
  }
  size_t added = 0;
  while (consumed < budget && added < max_lines) {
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
      if (!scan_only && text.size() <= kMaxLineBytes) {
        text.append(begin, std::min(len, kMaxLineBytes + 1 - text.size()));
      }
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
      r.held_read = line_bytes - carried;
      if (carry != nullptr && line_bytes > 0) {
        *carry = Partial{file_id.str(), start + consumed, line_bytes, 0, std::move(text), scan_only};
      }
      return r;
    }
    if (scan_only) {
      // Its end is there now: read the whole line again from its first byte.
      scan_only = false;
      r.held_read += line_bytes - carried;
      carried = 0;
      line_bytes = 0;
      text.clear();
      next_read = start + consumed;
      bpos = bend = 0;
      continue;
    }
    // One "\r" before the "\n" goes; it is still in text when the line fits.
    if (line_bytes - 1 <= static_cast<int64_t>(kMaxLineBytes) + 1 && !text.empty() && text.back() == '\r') {
      text.pop_back();
    }
    if (text.size() > kMaxLineBytes) text.resize(kMaxLineBytes);
    if (!text.empty()) {
      out->push_back(Line{path, std::move(text), file_id, start + consumed});
      ++added;
    }
    consumed += line_bytes;
    text = std::string();
    line_bytes = 0;
    carried = 0;
  }
  r.limited = true;
  return r;
}

}  // namespace

std::string Position::Incarnation() const { return id + "@" + std::to_string(first); }

std::string Position::RotatedIncarnation() const { return rotated_id + "@" + std::to_string(rotated_first); }

std::string FileID(const struct stat& st) {
  return std::to_string(static_cast<int32_t>(st.st_dev)) + ":" +
         std::to_string(static_cast<uint64_t>(st.st_ino));
}

std::string Fingerprint(std::string_view data) {
  const base::Sha256Digest d = base::Sha256(data);
  return base::HexEncode(std::span<const uint8_t>(d.data(), 8));
}

std::string EncodePosition(const Position& p) { return base::EncodeJsonRecord(p); }

std::optional<Position> DecodePosition(std::string_view text) {
  Result<base::OrderedJson> j = base::ParseJson(text);
  if (!j.ok()) return std::nullopt;
  Position p;
  if (!base::ReadJsonRecord(*j, &p).ok() || p.id.empty()) return std::nullopt;
  return p;
}

bool HoldLimit::Take(int64_t n) {
  int64_t held = held_.load(std::memory_order_relaxed);
  do {
    if (held + n > max_) return false;
  } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  return true;
}

Tailer::Tailer(std::string glob, telemetry::Checkpoints* cp, sys::Clock* clock, OpenFunc open, HoldLimit* hold)
    : glob_(std::move(glob)),
      cp_(cp),
      clock_(clock),
      own_hold_(hold == nullptr ? std::make_unique<HoldLimit>() : nullptr),
      hold_(hold == nullptr ? own_hold_.get() : hold),
      open_(std::move(open)) {
  if (!open_) open_ = [this](std::string_view path) { return places_.Open(path, reader_); };
}

Tailer::~Tailer() {
  for (auto& [path, held] : partials_) Release(&held);
}

std::string Tailer::Key(std::string_view path) { return std::string(kKeyPrefix) + std::string(path); }

std::string Tailer::GlobKey(std::string_view glob) { return std::string(kGlobKeyPrefix) + std::string(glob); }

void Tailer::Begin() {
  sys::Listing listing = places_.Glob(glob_, limits_, reader_);
  listed_ = listing.matches.size();
  skipped_ = std::move(listing.skipped);
  limit_ = std::move(listing.limit);
  matches_ = std::move(listing.matches);
  paths_.clear();
  paths_.reserve(matches_.size());
  for (const sys::Listing::Match& m : matches_) paths_.push_back(m.path);
  next_ = 0;
  initialized_ = !cp_->Get(GlobKey(glob_)).empty();
}

Part Tailer::ReadPart(int64_t budget, size_t max_lines) {
  Part part;
  int64_t left = budget;
  while (next_ < matches_.size() && left > 0 && part.lines.size() < max_lines) {
    const sys::Listing::Match& m = matches_[next_];
    if (skip_ && skip_(m.path)) {
      ++next_;
      continue;
    }
    // A file that grows while the pass reads it has passed its listed size
    // by what an earlier part took: its size now, or a position past the
    // listed size reads as a truncation and restarts the file.
    struct stat st = m.st;
    struct stat now;
    if (::lstat(m.path.c_str(), &now) == 0 && S_ISREG(now.st_mode) && SameFile(now, m.st)) st = now;
    const int64_t before = part.consumed + part.held_read;
    const bool limited = ReadFile(m.path, st, left, max_lines - part.lines.size(), &part);
    left -= part.consumed + part.held_read - before;
    if (limited) {
      part.more = true;
      return part;
    }
    ++next_;
  }
  part.more = next_ < matches_.size();
  return part;
}

void Tailer::Commit(Part& part) {
  // A failed write keeps the new values in memory; the next one retries.
  if (!part.updates.empty()) (void)cp_->SetMany(part.updates);
  part.updates.clear();
}

void Tailer::End(bool complete) {
  Updates updates;
  // Forget files that are gone: matched by the glob, not listed, not there.
  for (const std::string& key : cp_->Keys(kKeyPrefix)) {
    const std::string path = key.substr(kKeyPrefix.size());
    if (!base::GlobMatch(glob_, path).value_or(false)) continue;
    if (std::binary_search(paths_.begin(), paths_.end(), path)) continue;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) updates[key] = "";
  }
  // A held line goes with its file.
  for (auto it = partials_.begin(); it != partials_.end();) {
    if (it->second.bytes == 0 || !std::binary_search(paths_.begin(), paths_.end(), it->first)) {
      Release(&it->second);
      it = partials_.erase(it);
    } else {
      ++it;
    }
  }
  if (!initialized_ && complete) updates[GlobKey(glob_)] = "1";
  if (!updates.empty()) (void)cp_->SetMany(updates);
  matches_.clear();
  paths_.clear();
  next_ = 0;
}

std::vector<Line> Tailer::Read(int64_t budget, int64_t* consumed) {
  Begin();
  Part part = ReadPart(budget, std::numeric_limits<size_t>::max());
  Commit(part);
  End();
  if (consumed != nullptr) *consumed = part.consumed;
  return std::move(part.lines);
}

void Tailer::Hold(const std::string& path, Partial carry) {
  if (!carry.dropped) {
    carry.text.shrink_to_fit();
    if (!hold_->Take(static_cast<int64_t>(carry.text.size()))) {
      // Swapped, not assigned: assigning an empty text keeps the buffer.
      std::string().swap(carry.text);
      carry.dropped = true;
    }
  }
  partials_[path] = std::move(carry);
}

Partial Tailer::Release(Partial* held) {
  if (held->bytes > 0 && !held->dropped) hold_->Give(static_cast<int64_t>(held->text.size()));
  Partial out = std::move(*held);
  *held = Partial();
  return out;
}

Tailer::Drained Tailer::DrainRotated(const std::string& path, const SharedText& live, Position* pos, int64_t budget,
                                     size_t lines_left, Part* part) {
  // newsyslog names its first archive ".0", most rotators ".1".
  for (const char* suffix : {".1", ".0"}) {
    Result<sys::Opened> opened = open_(path + suffix);
    if (!opened.ok() || FileID(opened->st) != pos->rotated_id) continue;
    if (opened->st.st_size <= pos->rotated_offset) return {};
    const sys::Fd rfd = std::move(opened->fd);
    const LinesRead r =
        ReadLines(rfd.get(), pos->rotated_offset, budget, lines_left, live, pos->RotatedIncarnation(), &part->lines);
    pos->rotated_offset += r.consumed;
    part->consumed += r.consumed;
    return {r.consumed, r.limited};
  }
  // Moved on (compressed, renumbered or deleted): nothing more comes to it there.
  pos->rotated_id.clear();
  pos->rotated_offset = 0;
  pos->rotated_first = 0;
  return {};
}

bool Tailer::ReadFile(const std::string& path, const struct stat& st, int64_t budget, size_t lines_left,
                      Part* part) {
  const std::string id = FileID(st);
  const int64_t size = st.st_size;
  const int64_t mtime = MTimeNanos(st);

  const std::string key = Key(path);
  const std::string stored = cp_->Get(key);
  const std::optional<Position> found = DecodePosition(stored);
  const auto queue = [&](const Position& p) {
    std::string enc = EncodePosition(p);
    if (enc != stored) part->updates[key] = std::move(enc);
  };
  const SharedText live(path);
  const size_t lines_before = part->lines.size();
  const auto lines_now = [&] { return lines_left - (part->lines.size() - lines_before); };

  Position pos;
  int64_t drained = 0;
  if (found) {
    pos = *found;
    // The incarnation rotated away earlier, while its writer may still add
    // to it.
    if (!pos.rotated_id.empty()) {
      const Drained d = DrainRotated(path, live, &pos, budget, lines_left, part);
      drained = d.bytes;
      if (d.limited) {
        queue(pos);
        return true;
      }
    }
    // Read to its end and untouched since: one stat, no open.
    if (pos.id == id && pos.offset == size && pos.mtime == mtime) {
      queue(pos);
      return false;
    }
  }
  // Read up to an unterminated last line that is held, and untouched since:
  // the same, until its writer adds to it.
  Partial* held = nullptr;
  if (auto it = partials_.find(path); it != partials_.end()) held = &it->second;
  if (held != nullptr && found && pos.id == id && held->file_id == pos.Incarnation() && held->start == pos.offset &&
      held->start + held->bytes == size && held->mtime == mtime) {
    queue(pos);
    return false;
  }

  sys::Fd fd;
  if (Result<sys::Opened> opened = open_(path); opened.ok()) {
    // Replaced since the listing: the next poll looks again.
    if (!SameFile(opened->st, st)) {
      if (found) queue(pos);
      return false;
    }
    fd = std::move(opened->fd);
  } else {
    if (!PermissionDenied(opened.error())) {
      if (found) queue(pos);
      return false;
    }
    if (opened.error().Is(sys::kRefused)) skipped_.push_back({path, opened.error().message()});
  }
  const std::string head = ReadHead(fd.get());
  const int64_t now = clock_->Now().UnixNanos();

  if (found) {
    const bool head_changed =
        found->head_len >= 1 && (static_cast<int64_t>(head.size()) < found->head_len ||
                                 Fingerprint(std::string_view(head).substr(0, found->head_len)) != found->head);
    const bool replaced = found->id != id || size < found->offset;
    if (replaced || head_changed) {
      // Rotated by rename: the rest of the old incarnation is in ".1" (or
      // ".0"), and its writer may go on adding to it until it reopens its
      // log, so its position is kept and drained while the file is there.
      Position next;
      next.id = id;
      next.first = now;
      next.rotated_id = pos.id;
      next.rotated_offset = pos.offset;
      next.rotated_first = pos.first;
      const Drained d = DrainRotated(path, live, &next, budget - drained, lines_now(), part);
      drained += d.bytes;
      pos = std::move(next);
      if (d.limited) {
        // Finished at the next read, before the new file is started, so a
        // backlog at rotation is not lost.
        queue(pos);
        return true;
      }
    }
  } else {
    pos.id = id;
    pos.first = now;
    pos.offset = size;  // existing content is not read...
    // ...unless the file appeared under a glob already read, recently and small.
    if (initialized_ && now - mtime < kNewFileMaxAgeSeconds * 1000000000 && size <= kNewFileMaxBytes) {
      pos.offset = 0;
    }
  }

  pos.head = Fingerprint(head);
  pos.head_len = static_cast<int64_t>(head.size());
  // A file cut back into its held line holds other bytes there now.
  Partial carry;
  if (held != nullptr) {
    Partial taken = Release(held);
    if (taken.start + taken.bytes <= size) carry = std::move(taken);
  }
  const LinesRead r =
      ReadLines(fd.get(), pos.offset, budget - drained, lines_now(), live, SharedText(pos.Incarnation()), &part->lines,
                &carry);
  if (carry.bytes > 0) {
    carry.mtime = mtime;
    Hold(path, std::move(carry));
  }
  part->consumed += r.consumed;
  part->held_read += r.held_read;
  pos.offset += r.consumed;
  pos.mtime = pos.offset == size ? mtime : 0;
  queue(pos);
  return r.limited;
}

}  // namespace qovi::tail

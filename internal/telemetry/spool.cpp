#include "internal/telemetry/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>

#include "internal/base/json.h"
#include "internal/sys/fd.h"
#include "internal/sys/fs.h"

namespace qovi::telemetry {
namespace {

constexpr std::string_view kSegmentPrefix = "seg-";
constexpr std::string_view kSegmentSuffix = ".ndjson";
constexpr const char* kCursorFile = "cursor.json";
// Write buffers and read buffers that a huge call grew are given back
// beyond this.
constexpr size_t kKeepBuffer = 8 << 20;

bool IsSegmentName(std::string_view name) {
  return name.size() >= kSegmentPrefix.size() + kSegmentSuffix.size() &&
         name.substr(0, kSegmentPrefix.size()) == kSegmentPrefix &&
         name.substr(name.size() - kSegmentSuffix.size()) == kSegmentSuffix;
}

std::string SegmentName(int64_t nanos) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "seg-%020lld.ndjson", static_cast<long long>(nanos));
  return buf;
}

// The nanoseconds of a name this spool makes; -1 for any other segment name.
int64_t SegmentNanos(std::string_view name) {
  if (name.size() != kSegmentPrefix.size() + 20 + kSegmentSuffix.size()) return -1;
  int64_t v = 0;
  for (char c : name.substr(kSegmentPrefix.size(), 20)) {
    if (c < '0' || c > '9') return -1;
    if (v > (INT64_MAX - (c - '0')) / 10) return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

using sys::OpenRetrying;

using sys::PreadRetrying;

// 0 when all of data was written, else the errno of the failing write.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// A member of cursor.json read into an int64 field: an integer literal in
// range sets it; any other value (a fraction, a string, a number out of
// range) leaves the field as it was.
void DecodeInt64(const nlohmann::ordered_json& v, int64_t* out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    *out = v.get<int64_t>();
  } else if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    *out = static_cast<int64_t>(v.get<uint64_t>());
  }
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

Spool::Spool(std::string dir, int64_t max_bytes, sys::Clock* clock)
    : dir_(std::move(dir)), max_bytes_(max_bytes), clock_(clock) {}

Spool::~Spool() = default;

Result<std::unique_ptr<Spool>> OpenSpool(std::string dir, int64_t max_bytes, sys::Clock* clock) {
  dir = sys::CleanPath(dir);
  if (Status s = sys::MkdirAll(dir, 0700); !s.ok()) return Wrap("creating spool dir", s.error());
  std::unique_ptr<Spool> spool(new Spool(std::move(dir), max_bytes, clock));
  std::lock_guard lock(spool->mu_);
  spool->LoadCursorLocked();
  spool->ListLocked();
  return spool;
}

void Spool::LoadCursorLocked() {
  Result<std::string> data = sys::ReadFile(PathOf(kCursorFile), 1 << 20);
  if (!data.ok()) return;
  // Read leniently: members matched by name without regard to case, a
  // member of the wrong type skipped (the others still count), anything but
  // an object ignored.
  auto j = nlohmann::ordered_json::parse(base::SanitizeUtf8(*data), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return;
  int64_t dropped = 0;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    if (EqualFoldAscii(key, "segment")) {
      if (it->is_string()) cursor_.segment = it->get<std::string>();
    } else if (EqualFoldAscii(key, "offset")) {
      DecodeInt64(*it, &cursor_.offset);
    } else if (EqualFoldAscii(key, "dropped")) {
      DecodeInt64(*it, &dropped);
    }
  }
  dropped_ = dropped;
}

Status Spool::SaveCursorLocked() {
  const uint64_t save = ++saves_;
  return WriteCursor(save, CursorRecordLocked());
}

Status Spool::WriteCursor(uint64_t save, const std::string& record) {
  std::lock_guard lock(cursor_mu_);
  if (save <= cursor_written_) return OkStatus();
  cursor_written_ = save;
  // Not forced to disk: durability costs one fsync per append and no more.
  // A cursor lost or broken by a power cut restarts delivery at the oldest
  // segment, whose documents go again with the same ids; forcing it would
  // put a flush of the disk behind every delivered batch, which the appends
  // of the collection loops then queue behind.
  return sys::WriteFileAtomic(PathOf(kCursorFile), record, 0600, {.durable = false});
}

std::string Spool::CursorRecordLocked() {
  std::string out;
  base::JsonWriter w(&out);
  w.BeginObject();
  w.Key("segment");
  w.String(cursor_.segment);
  w.Key("offset");
  w.Int(cursor_.offset);
  w.Key("dropped");
  w.Int(dropped_);
  w.EndObject();
  return out;
}

std::vector<Spool::Segment> Spool::ListLocked() {
  std::vector<Segment> segs;
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) {
    known_total_ = 0;
    return segs;
  }
  int dfd = ::dirfd(d);
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!IsSegmentName(name)) continue;
    Segment seg;
    seg.name = std::string(name);
    struct stat st;
    if (::fstatat(dfd, e->d_name, &st, 0) == 0) {
      seg.size = st.st_size;
      seg.examined = true;
    }
    segs.push_back(std::move(seg));
  }
  ::closedir(d);
  std::sort(segs.begin(), segs.end(),
            [](const Segment& a, const Segment& b) { return a.name < b.name; });
  int64_t total = 0;
  for (const Segment& s : segs) {
    if (s.examined) total += s.size;
  }
  known_total_ = total;
  // Forget spent segments that are gone.
  std::erase_if(spent_, [&](const std::string& name) {
    return !std::binary_search(segs.begin(), segs.end(), Segment{name},
                               [](const Segment& a, const Segment& b) { return a.name < b.name; });
  });
  return segs;
}

bool Spool::DeleteSegmentLocked(const Segment& seg, bool spent_if_kept) {
  if (::unlink(PathOf(seg.name).c_str()) == 0 || errno == ENOENT) {
    if (seg.examined) known_total_ = std::max<int64_t>(0, known_total_ - seg.size);
    spent_.erase(seg.name);
    return true;
  }
  if (spent_if_kept) spent_.insert(seg.name);
  return false;
}

Status Spool::OpenSegmentLocked() {
  std::vector<Segment> segs = ListLocked();
  // Names must sort in creation order even when the wall clock steps back:
  // never name a segment at or before the newest one.
  int64_t newest = -1;
  for (const Segment& s : segs) newest = std::max(newest, SegmentNanos(s.name));
  int64_t nanos = std::max<int64_t>(0, clock_->Now().UnixNanos());
  if (nanos <= newest) nanos = newest + 1;
  for (int attempt = 0;; ++attempt, ++nanos) {
    std::string name = SegmentName(nanos);
    std::string path = PathOf(name);
    sys::Fd fd(OpenRetrying(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.valid()) {
      active_ = std::move(fd);
      act_name_ = std::move(name);
      active_size_ = 0;
      return OkStatus();
    }
    if (errno != EEXIST || attempt >= 1000) {
      return Wrap("opening spool segment", Error::FromErrno("open " + path, errno));
    }
  }
}

Status Spool::Append(const std::vector<std::string>& lines) {
  size_t total = 0;
  for (const std::string& l : lines) total += l.size() + 1;
  std::string joined;
  joined.reserve(total);
  for (const std::string& l : lines) {
    joined.append(l);
    joined.push_back('\n');
  }
  return AppendJoined(joined);
}

Status Spool::AppendJoined(std::string_view joined) {
  std::lock_guard lock(mu_);
  if (!active_.valid()) QOVI_RETURN_IF_ERROR(OpenSegmentLocked());

  // A failed write or sync may leave part of the call in the file; cut it
  // back so that the next append does not glue onto a torn line. A segment
  // that cannot be cut back is closed: its torn tail then stays an incomplete
  // last line, which is never delivered.
  const int64_t before = active_size_;
  auto cut_back = [&] {
    if (::ftruncate(active_.get(), static_cast<off_t>(before)) != 0) active_.Close();
  };
  if (int err = WriteAll(active_.get(), joined); err != 0) {
    cut_back();
    return Wrap("writing spool", Error::FromErrno("write " + PathOf(act_name_), err));
  }
  if (Status s = sys::SyncData(active_.get(), PathOf(act_name_)); !s.ok()) {
    cut_back();
    return Wrap("syncing spool", s.error());
  }
  known_total_ += static_cast<int64_t>(joined.size());
  active_size_ += static_cast<int64_t>(joined.size());

  struct stat st;
  if (::fstat(active_.get(), &st) == 0) {
    active_size_ = st.st_size;
    if (st.st_size >= kSegmentBytes) active_.Close();
  }
  EnforceCapLocked();
  return OkStatus();
}

int64_t Spool::CountLinesLocked(const std::string& name, int64_t from) {
  sys::Fd fd(OpenRetrying(PathOf(name).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid() || from < 0) return 0;
  // Counting needs no line in memory: only the length of the current one, so
  // that a line of 16 MiB or more ends the count as the line reader's limit
  // would.
  std::vector<char> buf(kCountBuffer);
  int64_t lines = 0;
  size_t current = 0;
  int64_t pos = from;
  for (;;) {
    ssize_t n = PreadRetrying(fd.get(), buf.data(), buf.size(), pos);
    if (n <= 0) {
      if (n == 0 && current > 0) ++lines;
      break;
    }
    pos += n;
    const char* p = buf.data();
    const char* stop = p + n;
    bool too_long = false;
    while (p < stop) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(stop - p)));
      if (nl == nullptr) {
        current += static_cast<size_t>(stop - p);
        break;
      }
      current += static_cast<size_t>(nl - p);
      if (current >= kMaxCountedLine) {
        too_long = true;
        break;
      }
      ++lines;
      current = 0;
      p = nl + 1;
    }
    if (too_long || current >= kMaxCountedLine) break;
  }
  return lines;
}

void Spool::EnforceCapLocked() {
  // Appends are the only growth, and they are counted in known_total_: while
  // it is within the cap the directory need not be listed.
  if (known_total_ <= max_bytes_) return;
  std::vector<Segment> segs = ListLocked();
  size_t remaining = segs.size();
  // Oldest first. A segment that cannot be deleted is passed over (tried
  // again at the next append) and its lines are not counted as dropped,
  // since they are still there to deliver.
  for (const Segment& seg : segs) {
    if (known_total_ <= max_bytes_ || remaining < 2) break;
    if (seg.name == act_name_ && active_.valid()) break;
    const bool named = cursor_.segment == seg.name;
    int64_t lines = spent_.count(seg.name) != 0
                        ? 0
                        : CountLinesLocked(seg.name, named ? cursor_.offset : 0);
    if (!DeleteSegmentLocked(seg, false)) continue;
    --remaining;
    dropped_ += lines;
    if (named) cursor_ = Cursor{};
    (void)SaveCursorLocked();
  }
}

BatchLines::BatchLines(const BatchLines& other)
    : cap_(other.bytes_), bytes_(other.bytes_), ends_(other.ends_) {
  if (cap_ > 0) {
    data_ = std::make_unique_for_overwrite<char[]>(cap_);
    std::memcpy(data_.get(), other.data_.get(), bytes_);
  }
}

BatchLines& BatchLines::operator=(const BatchLines& other) {
  if (this != &other) *this = BatchLines(other);
  return *this;
}

std::string_view BatchLines::Bytes(size_t first, size_t count) const {
  if (first >= size() || count == 0) return {};
  count = std::min(count, size() - first);
  const size_t from = first == 0 ? 0 : ends_[first - 1];
  return std::string_view(data_.get() + from, ends_[first + count - 1] - from);
}

void BatchLines::Release() {
  data_.reset();
  cap_ = 0;
  clear();
  std::vector<size_t>().swap(ends_);
}

bool operator==(const BatchLines& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

Batch Spool::Next(size_t max_lines, size_t max_bytes) {
  Batch batch;
  Next(max_lines, max_bytes, &batch);
  return batch;
}

void Spool::Next(size_t max_lines, size_t max_bytes, Batch* reuse) {
  std::lock_guard lock(mu_);
  Batch& batch = *reuse;
  BatchLines& out = batch.lines;
  out.clear();
  batch.segment.clear();
  batch.end = 0;
  // A buffer that a huge line grew is not kept for every later batch.
  if (out.cap_ > kKeepBuffer) out.Release();
  std::vector<Segment> segs = ListLocked();
  for (const Segment& seg : segs) {
    if (spent_.count(seg.name) != 0) {
      DeleteSegmentLocked(seg, true);
      continue;
    }
    const bool named = cursor_.segment == seg.name;
    const int64_t start = named ? std::max<int64_t>(0, cursor_.offset) : 0;
    sys::Fd fd(OpenRetrying(PathOf(seg.name).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) continue;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) continue;
    bool at_eof = true;
    if (start < st.st_size) {
      // The file is read straight into the batch's buffer, in as few reads as
      // the limits allow; kept lines are moved down only past a blank line.
      const size_t want = std::min<size_t>(static_cast<size_t>(st.st_size - start),
                                           std::min(max_bytes, kKeepBuffer) + kReadBuffer);
      if (out.cap_ < want) {
        out.data_.reset();
        out.cap_ = std::max(want, kReadBuffer);
        out.data_ = std::make_unique_for_overwrite<char[]>(out.cap_);
      }
      char* buf = out.data_.get();
      size_t kept = 0;  // bytes of kept lines at the front
      size_t line = 0;  // start of the first line not consumed
      size_t have = 0;  // bytes in the buffer
      size_t scan = 0;  // where the search for the next "\n" resumes
      int64_t read_pos = start;
      int64_t end = start;
      at_eof = false;
      for (;;) {
        if (out.ends_.size() >= max_lines || kept >= max_bytes) break;
        const char* nl = scan < have ? static_cast<const char*>(
                                           std::memchr(buf + scan, '\n', have - scan))
                                     : nullptr;
        if (nl == nullptr) {
          if (line > kept) {
            std::memmove(buf + kept, buf + line, have - line);
            have -= line - kept;
            line = kept;
          }
          if (have == out.cap_) {
            size_t cap = out.cap_ * 2;
            auto grown = std::make_unique_for_overwrite<char[]>(cap);
            std::memcpy(grown.get(), buf, have);
            out.data_ = std::move(grown);
            out.cap_ = cap;
            buf = out.data_.get();
          }
          scan = have;
          ssize_t n = PreadRetrying(fd.get(), buf + have, out.cap_ - have, read_pos);
          if (n < 0) break;  // a read error: no complete line remains
          if (n == 0) {
            at_eof = true;
            break;
          }
          have += static_cast<size_t>(n);
          read_pos += n;
          continue;
        }
        const size_t len = static_cast<size_t>(nl - (buf + line)) + 1;
        end += static_cast<int64_t>(len);
        if (len > 1) {
          if (line != kept) std::memmove(buf + kept, buf + line, len);
          kept += len;
          out.ends_.push_back(kept);
        }
        line += len;
        scan = line;
      }
      out.bytes_ = kept;
      fd.Close();
      if (!out.empty()) {
        batch.segment = seg.name;
        batch.end = end;
        return;
      }
    } else {
      fd.Close();
    }
    if (at_eof && seg.name != act_name_) {
      DeleteSegmentLocked(seg, true);
      if (named) {
        cursor_ = Cursor{};
        (void)SaveCursorLocked();
      }
    }
  }
}

Status Spool::Commit(const Batch& batch) {
  std::unique_lock lock(mu_);
  if (batch.segment.empty()) return OkStatus();
  cursor_ = Cursor{batch.segment, batch.end};
  struct stat st;
  if (::stat(PathOf(batch.segment).c_str(), &st) != 0) {
    // Deleted meanwhile (purged, or by the cap): a cursor naming it would
    // point into nothing.
    if (errno == ENOENT) cursor_ = Cursor{};
  } else if (spent_.count(batch.segment) != 0) {
    cursor_ = Cursor{};
  } else if (batch.end >= st.st_size && batch.segment != act_name_) {
    DeleteSegmentLocked(Segment{batch.segment, st.st_size, true}, true);
    cursor_ = Cursor{};
  }
  const uint64_t save = ++saves_;
  const std::string record = CursorRecordLocked();
  lock.unlock();
  return WriteCursor(save, record);
}

SpoolStats Spool::Stats() {
  std::lock_guard lock(mu_);
  std::vector<Segment> segs = ListLocked();
  int64_t pending = 0;
  for (const Segment& seg : segs) {
    if (!seg.examined || spent_.count(seg.name) != 0) continue;
    pending += seg.size;
    // Only a segment that exists has delivered bytes to take off.
    if (seg.name == cursor_.segment) pending -= std::clamp<int64_t>(cursor_.offset, 0, seg.size);
  }
  return SpoolStats{std::max<int64_t>(0, pending), dropped_};
}

Status Spool::Purge() {
  std::lock_guard lock(mu_);
  active_.Close();
  for (const Segment& seg : ListLocked()) DeleteSegmentLocked(seg, true);
  cursor_ = Cursor{};
  return SaveCursorLocked();
}

Status Spool::Close() {
  std::lock_guard lock(mu_);
  if (const int err = active_.Close(); err != 0) {
    return Error::FromErrno("close " + PathOf(act_name_), err);
  }
  return OkStatus();
}

}  // namespace qovi::telemetry

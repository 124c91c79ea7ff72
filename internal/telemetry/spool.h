// The disk spool: the agent's durable queue of encoded documents between
// collection and delivery.
//
// A directory of NDJSON segment files "seg-<20-digit Unix nanoseconds>.ndjson"
// (creation order is name order) and "cursor.json", the position just past the
// last committed line plus the lifetime count of undelivered lines that the
// byte cap deleted. Appends go to the newest segment, which is closed once it
// reaches 4 MiB; batches are read from the oldest; fully delivered segments
// are deleted; the cap deletes the oldest whole closed segments.
//
// Thread-safe: every operation holds one mutex for its whole duration, file
// input and output and fsync included, with one exception: Commit writes
// "cursor.json" after letting the mutex go, so that the appends of the
// collection loops do not wait on the cursor's fsync after every delivered
// batch. A second lock, taken after the first when both are held, orders
// the writes of "cursor.json" so that the newest cursor is the one on disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/sys/clock.h"
#include "internal/sys/fd.h"

namespace qovi::telemetry {

// The lines of a batch in one buffer, each kept line followed by its "\n":
// any run of consecutive lines is one run of bytes, which is what a request
// body (or half of one, when the service refuses it as too large) is made of.
// Lines are views into the buffer, valid until the batch is read into again.
class BatchLines {
 public:
  using value_type = std::string_view;
  using size_type = size_t;
  using difference_type = std::ptrdiff_t;
  using reference = std::string_view;
  using const_reference = std::string_view;

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    const_iterator() = default;
    std::string_view operator*() const { return (*lines_)[i_]; }
    std::string_view operator[](difference_type n) const { return (*lines_)[i_ + static_cast<size_t>(n)]; }
    const_iterator& operator++() { ++i_; return *this; }
    const_iterator operator++(int) { const_iterator t = *this; ++i_; return t; }
    const_iterator& operator--() { --i_; return *this; }
    const_iterator operator--(int) { const_iterator t = *this; --i_; return t; }
    const_iterator& operator+=(difference_type n) { i_ += static_cast<size_t>(n); return *this; }
    const_iterator& operator-=(difference_type n) { i_ -= static_cast<size_t>(n); return *this; }
    friend const_iterator operator+(const_iterator a, difference_type n) { return a += n; }
    friend const_iterator operator+(difference_type n, const_iterator a) { return a += n; }
    friend const_iterator operator-(const_iterator a, difference_type n) { return a -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.i_ == b.i_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.i_ <=> b.i_; }

   private:
    friend class BatchLines;
    const_iterator(const BatchLines* lines, size_t i) : lines_(lines), i_(i) {}
    const BatchLines* lines_ = nullptr;
    size_t i_ = 0;
  };
  using iterator = const_iterator;

  BatchLines() = default;
  BatchLines(const BatchLines& other);
  BatchLines& operator=(const BatchLines& other);
  BatchLines(BatchLines&&) noexcept = default;
  BatchLines& operator=(BatchLines&&) noexcept = default;

  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  // Line i without its "\n".
  std::string_view operator[](size_t i) const {
    const size_t from = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(data_.get() + from, ends_[i] - from - 1);
  }
  std::string_view front() const { return (*this)[0]; }
  std::string_view back() const { return (*this)[size() - 1]; }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }

  // Lines [first, first + count) with their "\n"s; count is cut to the lines
  // there are.
  std::string_view Bytes(size_t first, size_t count) const;
  // Every line with its "\n".
  std::string_view Bytes() const { return std::string_view(data_.get(), bytes_); }

  // Forgets the lines; the buffer stays for the next read.
  void clear() {
    ends_.clear();
    bytes_ = 0;
  }
  // Forgets the lines and gives the buffer back.
  void Release();
  size_t capacity() const { return cap_; }

  friend bool operator==(const BatchLines& a, const std::vector<std::string>& b);

 private:
  friend class Spool;

  // The buffer comes from malloc so that it grows with realloc: a large one
  // is mapped on its own and grows in place, where a copy would hold the old
  // and the new buffer's pages at once.
  struct Free {
    void operator()(char* p) const;
  };
  // A buffer of n bytes, or the old one grown to n, its first bytes kept.
  void Allocate(size_t n);
  void Grow(size_t n);

  std::unique_ptr<char[], Free> data_;
  size_t cap_ = 0;
  size_t bytes_ = 0;          // the kept lines' bytes, data_[0, bytes_)
  std::vector<size_t> ends_;  // offset just past each line's "\n"
};

// One unit of delivery: lines of one segment, in file order; end is the
// offset in that segment just past the last line consumed.
struct Batch {
  BatchLines lines;
  std::string segment;
  int64_t end = 0;
};

struct SpoolStats {
  int64_t pending_bytes = 0;
  int64_t dropped = 0;
};

class Spool {
 public:
  static constexpr int64_t kSegmentBytes = 4194304;
  static constexpr size_t kReadBuffer = 262144;
  static constexpr size_t kCountBuffer = 65536;
  static constexpr size_t kMaxCountedLine = 16777216;

  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  ~Spool();

  // Appends the lines (each followed by "\n") to the open segment, opening a
  // new one when none is open, with one write and one fsync however many
  // lines; then closes the segment at 4 MiB and enforces the cap. A failed
  // write or fsync cuts the segment back to its size before the call, so no
  // partial line is left for the next append to glue onto.
  // Errors: "opening spool segment: ...", "writing spool: ...",
  // "syncing spool: ...".
  Status Append(const std::vector<std::string>& lines);
  // Append of lines already joined: each line followed by its "\n".
  Status AppendJoined(std::string_view joined);

  // The next batch from the oldest segment that has a complete undelivered
  // line, at most max_lines lines and max_bytes bytes (the byte limit is
  // tested before each line, so one line may pass it); empty when there is
  // none. Lines that are only "\n" are consumed but not returned; an
  // incomplete last line is neither. Fully read closed segments are deleted
  // on the way.
  Batch Next(size_t max_lines, size_t max_bytes);
  // The same, read into *reuse (its lines are replaced) so that a loop of
  // reads keeps one buffer: a fresh one of several MiB costs a page fault per
  // page each time.
  void Next(size_t max_lines, size_t max_bytes, Batch* reuse);

  // Moves the cursor past the batch and saves it; a batch that ends at the
  // end of a closed segment deletes the segment. A batch whose segment no
  // longer exists (purged, or deleted by the cap) resets the cursor. A batch
  // without a segment (an empty one) changes nothing. The error is that of
  // saving the cursor.
  Status Commit(const Batch& batch);

  // Bytes not yet delivered (never negative) and the dropped-line total.
  SpoolStats Stats();

  // Closes the open segment, deletes every segment and resets the cursor,
  // keeping the dropped total; the error is that of saving the cursor.
  Status Purge();

  // Closes the open segment, if any; a later Append opens a new one.
  Status Close();

  const std::string& dir() const { return dir_; }

 private:
  friend Result<std::unique_ptr<Spool>> OpenSpool(std::string dir, int64_t max_bytes,
                                                  sys::Clock* clock);

  struct Cursor {
    std::string segment;
    int64_t offset = 0;
  };
  struct Segment {
    std::string name;
    int64_t size = 0;
    bool examined = false;  // its size could be read
  };

  Spool(std::string dir, int64_t max_bytes, sys::Clock* clock);

  std::string PathOf(const std::string& name) const { return dir_ + "/" + name; }
  // The segments in name order; refreshes known_total_.
  std::vector<Segment> ListLocked();
  Status OpenSegmentLocked();
  void EnforceCapLocked();
  // Deletes a segment; true when it is gone. One that cannot be deleted
  // after its lines were delivered or purged is remembered as spent so that
  // it is never delivered again.
  bool DeleteSegmentLocked(const Segment& seg, bool spent_if_kept);
  // Lines from offset `from` to the end of the segment.
  int64_t CountLinesLocked(const std::string& name, int64_t from);
  Status SaveCursorLocked();
  // The cursor record as saved, and the number of its save.
  std::string CursorRecordLocked();
  // Writes a cursor record unless a later save has written meanwhile.
  Status WriteCursor(uint64_t save, const std::string& record);
  void LoadCursorLocked();

  const std::string dir_;
  const int64_t max_bytes_;
  sys::Clock* const clock_;

  std::mutex mu_;
  sys::Fd active_;           // guarded by mu_; the segment open for appending
  std::string act_name_;     // guarded by mu_
  int64_t active_size_ = 0;  // guarded by mu_
  Cursor cursor_;            // guarded by mu_
  int64_t dropped_ = 0;      // guarded by mu_
  // Sum of the segment sizes as of the last listing plus what was appended
  // since: lets the cap check skip listing the directory while under the cap.
  int64_t known_total_ = 0;  // guarded by mu_
  // Delivered (or purged) segments that could not be deleted.
  std::set<std::string> spent_;  // guarded by mu_
  uint64_t saves_ = 0;           // guarded by mu_; cursor saves begun

  std::mutex cursor_mu_;
  uint64_t cursor_written_ = 0;  // guarded by cursor_mu_; the last save tried
};

// Opens the spool in dir (created with its parents, mode 0700; error
// "creating spool dir: ..."), reading "cursor.json" when it can be read and
// decoded. No segment is opened before the first Append. Segment names come
// from clock's wall time.
Result<std::unique_ptr<Spool>> OpenSpool(std::string dir, int64_t max_bytes,
                                         sys::Clock* clock = &sys::SystemClock());

// --- Exposed for tests ---

// What cursor.json holds.
struct CursorFile {
  std::string segment;
  int64_t offset = 0;
  int64_t dropped = 0;
};

// The bytes of cursor.json, and their reading over *cursor: false, with
// nothing changed, for a text that is not a JSON object.
std::string EncodeCursorFile(const CursorFile& cursor);
bool DecodeCursorFile(std::string_view text, CursorFile* cursor);

}  // namespace qovi::telemetry

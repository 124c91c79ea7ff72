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
// input and output and fsync included. The spool takes no other lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/sys/clock.h"

namespace qovi::telemetry {

// One unit of delivery: lines of one segment, in file order, without their
// "\n"; end is the offset in that segment just past the last line consumed.
struct Batch {
  std::vector<std::string> lines;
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

  // The next batch from the oldest segment that has a complete undelivered
  // line, at most max_lines lines and max_bytes bytes (the byte limit is
  // tested before each line, so one line may pass it); empty when there is
  // none. Lines that are only "\n" are consumed but not returned; an
  // incomplete last line is neither. Fully read closed segments are deleted
  // on the way.
  Batch Next(size_t max_lines, size_t max_bytes);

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
  void LoadCursorLocked();

  const std::string dir_;
  const int64_t max_bytes_;
  sys::Clock* const clock_;

  std::mutex mu_;
  int active_fd_ = -1;       // guarded by mu_; the segment open for appending
  std::string act_name_;     // guarded by mu_
  int64_t active_size_ = 0;  // guarded by mu_
  Cursor cursor_;            // guarded by mu_
  int64_t dropped_ = 0;      // guarded by mu_
  // Sum of the segment sizes as of the last listing plus what was appended
  // since: lets the cap check skip listing the directory while under the cap.
  int64_t known_total_ = 0;  // guarded by mu_
  // Delivered (or purged) segments that could not be deleted.
  std::set<std::string> spent_;  // guarded by mu_
  std::string write_buf_;        // guarded by mu_
  std::vector<char> read_buf_;   // guarded by mu_
};

// Opens the spool in dir (created with its parents, mode 0700; error
// "creating spool dir: ..."), reading "cursor.json" when it can be read and
// decoded. No segment is opened before the first Append. Segment names come
// from clock's wall time.
Result<std::unique_ptr<Spool>> OpenSpool(std::string dir, int64_t max_bytes,
                                         sys::Clock* clock = &sys::SystemClock());

}  // namespace qovi::telemetry

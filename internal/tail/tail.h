// The checkpointed file tailer: reads the new complete lines of every file
// that matches one glob, remembering in the checkpoint store how far each
// file was read, so reading resumes after a restart and a position follows
// its file through rotation to ".1" (or ".0", as newsyslog names its first
// archive), truncation and rewriting in place.
//
// Checkpoint keys: "tail:" + path holds a file's position (compact JSON:
// "id", "offset", "first", then "head", "head_len", "mtime" and the rotated
// incarnation's "rotated_id", "rotated_offset" and "rotated_first" when
// set); "tailglob:" + glob = "1" marks a glob read at least once, so files
// that appear under it later are read from their start.
//
// Reading is a pass over the glob in parts: Begin lists the files and reads
// the glob's marker once, each ReadPart reads up to a byte and a line limit
// and holds the positions it moved, and Commit writes them. The caller
// commits a part only once its documents are in the spool, so a part that
// could not be spooled is read again, with the same line keys, at the next
// pass, and a crash between the spooling and the commit reads it again too.
//
// A server keeps writing into the rotated file until it reopens its log: the
// rotated incarnation's position is kept beside the live one, and its file
// is drained again at every read while it is still found at ".1" or ".0"
// with its identity.
//
// Files are listed and opened by the rules for places other users own
// (sys::Places): a directory link below a user's place is not followed, a
// file link only to what its maker could read, no hard link to another
// owner's file; what is refused for that is named in skipped(). Only regular
// files are read, opened without blocking: a FIFO or a device is passed
// over. A listing reads at most its limits' entries and files.
//
// A file that cannot be opened for a moment (descriptors or memory short,
// replaced between the listing and the open) keeps its position and is
// tried again at the next read; only a permission error restarts it.
//
// A Tailer keeps its positions in the store, so a new one over the same glob
// continues where an earlier one stopped. In memory it keeps only the
// unterminated last line of each file as far as it was read, so a line that
// its writer has not finished is not read again at every poll (after a
// restart it is read once more from its first byte). What all the tailers
// sharing one HoldLimit hold is bounded together; past the bound a file keeps
// only where its unfinished line starts and how far it was scanned, and the
// line is read again once it completes. Bytes read into an unfinished line
// count against the read's budget. One caller at a time; the store locks
// itself.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/sys/clock.h"
#include "internal/sys/place.h"
#include "internal/tail/line.h"
#include "internal/telemetry/checkpoints/checkpoints.h"

namespace qovi::tail {

// Only this much of a line is kept; the rest up to its "\n" is skipped.
inline constexpr size_t kMaxLineBytes = 262144;
// The head whose fingerprint tells a rewritten file from an appended one.
inline constexpr size_t kHeadBytes = 256;
// A file that appears under a glob already read is read from its start when
// it changed within this long and is no larger than kNewFileMaxBytes.
inline constexpr int64_t kNewFileMaxAgeSeconds = 3600;
inline constexpr int64_t kNewFileMaxBytes = 16 << 20;
// What the unfinished last lines of all files may hold together.
inline constexpr int64_t kMaxHeldBytes = 8 << 20;

// The checkpoint record of one file.
struct Position {
  std::string id;         // identity of the incarnation being read
  int64_t offset = 0;     // first byte not yet read
  int64_t first = 0;      // Unix ns when the incarnation was first seen
  std::string head;       // fingerprint of the head at the last read
  int64_t head_len = 0;   // head bytes the fingerprint covers (0..256)
  int64_t mtime = 0;      // mtime (Unix ns) when the last read reached the end, else 0
  // The incarnation that was rotated away, while its file is still drained:
  // its identity (empty: none), the first byte of it not yet read, and when
  // it was first seen.
  std::string rotated_id;
  int64_t rotated_offset = 0;
  int64_t rotated_first = 0;

  // "<id>@<first>": the file_id of the lines read under this position.
  std::string Incarnation() const;
  std::string RotatedIncarnation() const;
};

// The unterminated last line of a file as far as a read took it.
struct Partial {
  std::string file_id;  // the incarnation it belongs to
  int64_t start = 0;    // offset of its first byte
  int64_t bytes = 0;    // bytes of it read so far; 0: nothing held
  int64_t mtime = 0;    // the file's mtime (Unix ns) when they were read
  std::string text;     // its first bytes, at most kMaxLineBytes + 1 of them
  bool dropped = false; // text given up to the hold limit: read it again
};

// The bound on what unfinished lines hold, shared by the tailers of one
// collector. Thread-safe.
class HoldLimit {
 public:
  explicit HoldLimit(int64_t max_bytes = kMaxHeldBytes) : max_(max_bytes) {}
  // Takes n bytes; false (taking nothing) when that would pass the bound.
  bool Take(int64_t n);
  void Give(int64_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
  int64_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  const int64_t max_;
  std::atomic<int64_t> held_{0};
};

// What one ReadPart read: its lines, and the checkpoint changes that Commit
// writes once the caller has put the lines' documents away.
struct Part {
  std::vector<Line> lines;
  std::map<std::string, std::string> updates;
  // Bytes consumed (cut and empty lines and terminators included) and read
  // into unfinished lines; together they are what the part cost the budget.
  int64_t consumed = 0;
  int64_t held_read = 0;
  // A limit stopped the part: the pass has more to read.
  bool more = false;
};

class Tailer {
 public:
  using SkipFunc = std::function<bool(const std::string& path)>;
  // Opens a listed file for reading; Places::Open unless a test says else.
  using OpenFunc = std::function<Result<sys::Opened>(std::string_view path)>;

  // The store, the clock and the hold limit outlive the tailer; without a
  // hold limit the tailer bounds what it holds by one of its own.
  Tailer(std::string glob, telemetry::Checkpoints* cp, sys::Clock* clock = &sys::SystemClock(), OpenFunc open = {},
         HoldLimit* hold = nullptr);
  ~Tailer();
  Tailer(const Tailer&) = delete;
  Tailer& operator=(const Tailer&) = delete;

  const std::string& glob() const { return glob_; }
  // A file for which skip returns true is not read by this tailer (another
  // tailer claimed it). May be replaced between reads.
  void set_skip(SkipFunc skip) { skip_ = std::move(skip); }

  // Starts a pass: lists the files (in path order) and reads the glob's
  // marker, both once for the whole pass.
  void Begin();
  // The next part of the pass: files in path order, within a file the rest
  // of the rotated file first, then the live file, each in file order, at
  // most max_lines lines and `budget` bytes (tested before each line, so a
  // part may pass it by less than one line). Reads from the committed
  // positions: commit a part before reading the next one. A file that
  // cannot be read contributes nothing.
  Part ReadPart(int64_t budget, size_t max_lines);
  // Writes a part's checkpoint changes (one store write, none when it has
  // none); a failed write keeps them in the store's memory.
  void Commit(Part& part);
  // Ends the pass: forgets the positions of files that are gone and sets the
  // glob's marker. A pass cut short by a part that was not committed ends
  // with complete = false, which leaves the marker unset when it was, so
  // that the files not yet positioned are still positioned at their end.
  void End(bool complete = true);

  // One whole pass of one part, committed: the lines read by this call. At
  // most `budget` bytes are consumed (plus less than one line); files past
  // that point are left for the next call. *consumed, when given, receives
  // the bytes consumed, which fall short of the budget only when every file
  // was read to its last complete line.
  std::vector<Line> Read(int64_t budget, int64_t* consumed = nullptr);

  // What the current (or last) pass's listing refused, and why it stopped
  // early (empty when it did not).
  const std::vector<sys::Skipped>& skipped() const { return skipped_; }
  const std::string& limit() const { return limit_; }
  void set_limits(sys::GlobLimits limits) { limits_ = limits; }
  // The files the current (or last) pass's listing gave.
  size_t listed() const { return listed_; }
  // On whose word the glob is read (a path named in a user's option file:
  // only as far as that user could read).
  void set_reader(sys::Reader reader) { reader_ = reader; }

  // The store key of a file's position, and of a glob's marker.
  static std::string Key(std::string_view path);
  static std::string GlobKey(std::string_view glob);

 private:
  using Updates = std::map<std::string, std::string>;

  // One file's lines into part; lines_left is what the part may still take.
  // Returns true when a limit stopped it inside the file.
  // st: the file as the listing saw it.
  bool ReadFile(const std::string& path, const struct stat& st, int64_t budget, size_t lines_left, Part* part);
  // Drains the rotated incarnation of pos into part from pos->rotated_offset,
  // or forgets it when its file is gone.
  struct Drained {
    int64_t bytes = 0;
    bool limited = false;
  };
  Drained DrainRotated(const std::string& path, const SharedText& live, Position* pos, int64_t budget,
                       size_t lines_left, Part* part);
  // Keeps an unfinished line, its text only while the hold limit allows.
  void Hold(const std::string& path, Partial carry);
  // Gives a held line's bytes back to the hold limit, and the line out.
  Partial Release(Partial* held);

  std::string glob_;
  telemetry::Checkpoints* cp_;
  sys::Clock* clock_;
  std::unique_ptr<HoldLimit> own_hold_;
  HoldLimit* hold_;
  SkipFunc skip_;
  sys::Places places_;
  OpenFunc open_;
  sys::GlobLimits limits_;
  sys::Reader reader_;
  size_t listed_ = 0;
  std::vector<sys::Skipped> skipped_;
  std::string limit_;
  std::map<std::string, Partial> partials_;  // by path; listed files only

  // The pass under way.
  std::vector<sys::Listing::Match> matches_;
  std::vector<std::string> paths_;  // theirs, in byte order
  size_t next_ = 0;           // the file the next part starts in
  bool initialized_ = false;  // the marker, as Begin read it
};

// --- Exposed for tests ---

// "<device as signed 32-bit>:<inode>".
std::string FileID(const struct stat& st);
// The first 8 bytes of SHA-256 of data, as 16 lower-case hex characters.
std::string Fingerprint(std::string_view data);
// The compact JSON of a position, and its reading (nullopt for anything that
// is not such a record, or whose id is empty).
std::string EncodePosition(const Position& p);
std::optional<Position> DecodePosition(std::string_view text);

}  // namespace qovi::tail

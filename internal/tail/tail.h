// The checkpointed file tailer: reads the new complete lines of every file
// that matches one glob, remembering in the checkpoint store how far each
// file was read, so reading resumes after a restart and a position follows
// its file through rotation to ".1", truncation and rewriting in place.
//
// Checkpoint keys: "tail:" + path holds a file's position (compact JSON:
// "id", "offset", "first", then "head", "head_len" and "mtime" when set);
// "tailglob:" + glob = "1" marks a glob read at least once, so files that
// appear under it later are read from their start. Positions are committed
// when lines are read, before the caller parses them.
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
// restart it is read once more from its first byte). One caller at a time;
// the store locks itself.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/sys/clock.h"
#include "internal/sys/place.h"
#include "internal/tail/line.h"
#include "internal/telemetry/checkpoints.h"

namespace qovi::tail {

// Only this much of a line is kept; the rest up to its "\n" is skipped.
inline constexpr size_t kMaxLineBytes = 262144;
// The head whose fingerprint tells a rewritten file from an appended one.
inline constexpr size_t kHeadBytes = 256;
// A file that appears under a glob already read is read from its start when
// it changed within this long and is no larger than kNewFileMaxBytes.
inline constexpr int64_t kNewFileMaxAgeSeconds = 3600;
inline constexpr int64_t kNewFileMaxBytes = 16 << 20;

// The checkpoint record of one file.
struct Position {
  std::string id;         // identity of the incarnation being read
  int64_t offset = 0;     // first byte not yet read
  int64_t first = 0;      // Unix ns when the incarnation was first seen
  std::string head;       // fingerprint of the head at the last read
  int64_t head_len = 0;   // head bytes the fingerprint covers (0..256)
  int64_t mtime = 0;      // mtime (Unix ns) when the last read reached the end, else 0

  // "<id>@<first>": the file_id of the lines read under this position.
  std::string Incarnation() const;
};

// The unterminated last line of a file as far as a read took it.
struct Partial {
  std::string file_id;  // the incarnation it belongs to
  int64_t start = 0;    // offset of its first byte
  int64_t bytes = 0;    // bytes of it read so far; 0: nothing held
  int64_t mtime = 0;    // the file's mtime (Unix ns) when they were read
  std::string text;     // its first bytes, at most kMaxLineBytes + 1 of them
};

class Tailer {
 public:
  using SkipFunc = std::function<bool(const std::string& path)>;
  // Opens a listed file for reading; Places::Open unless a test says else.
  using OpenFunc = std::function<Result<sys::Opened>(std::string_view path)>;

  // The store and the clock outlive the tailer.
  Tailer(std::string glob, telemetry::Checkpoints* cp, sys::Clock* clock = &sys::SystemClock(), OpenFunc open = {});

  const std::string& glob() const { return glob_; }
  // A file for which skip returns true is not read by this tailer (another
  // tailer claimed it). May be replaced between reads.
  void set_skip(SkipFunc skip) { skip_ = std::move(skip); }

  // The lines read by this call: files in path order, within a file the rest
  // of the rotated file first, then the live file, each in file order. At
  // most `budget` bytes are consumed (plus less than one line); files past
  // that point are left for the next call. Writes the store at most once,
  // and only when something changed. Reports no error: a file that cannot
  // be read contributes nothing. *consumed, when given, receives the bytes
  // consumed (cut and empty lines and terminators included), which fall
  // short of the budget only when every file was read to its last complete
  // line.
  std::vector<Line> Read(int64_t budget, int64_t* consumed = nullptr);

  // What the last Read's listing refused, and why it stopped early (empty
  // when it did not).
  const std::vector<sys::Skipped>& skipped() const { return skipped_; }
  const std::string& limit() const { return limit_; }
  void set_limits(sys::GlobLimits limits) { limits_ = limits; }
  // The files the last Read's listing gave.
  size_t listed() const { return listed_; }
  // On whose word the glob is read (a path named in a user's option file:
  // only as far as that user could read).
  void set_reader(sys::Reader reader) { reader_ = reader; }

  // The store key of a file's position, and of a glob's marker.
  static std::string Key(std::string_view path);
  static std::string GlobKey(std::string_view glob);

 private:
  using Updates = std::map<std::string, std::string>;

  // One file's lines into *out; returns the bytes consumed. st: the file
  // as the listing saw it.
  int64_t ReadFile(const std::string& path, const struct stat& st, int64_t budget, bool initialized,
                   Updates* updates, std::vector<Line>* out);

  std::string glob_;
  telemetry::Checkpoints* cp_;
  sys::Clock* clock_;
  SkipFunc skip_;
  sys::Places places_;
  OpenFunc open_;
  sys::GlobLimits limits_;
  sys::Reader reader_;
  size_t listed_ = 0;
  std::vector<sys::Skipped> skipped_;
  std::string limit_;
  std::map<std::string, Partial> partials_;  // by path; listed files only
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

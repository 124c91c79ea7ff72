// One complete line of a tailed log file, as the tailer hands it to the log
// parsers. Plain value.
#pragma once

#include <cstdint>
#include <string>

namespace qovi::tail {

struct Line {
  // The path of the file as its glob listed it; lines drained from a rotated
  // file carry the live file's path.
  std::string path;
  // The line without its "\n" and one "\r" before it, cut to 256 KiB. Never
  // empty.
  std::string text;
  // The incarnation of the file the line was read from: "<dev>:<ino>@<first
  // seen, Unix ns>".
  std::string file_id;
  // Byte offset of the line's first byte in that file.
  int64_t offset = 0;

  // "<file_id>:<offset>": one line of one incarnation, the same when the line
  // is read again. Log documents put it into their id.
  std::string Key() const { return file_id + ":" + std::to_string(offset); }
};

}  // namespace qovi::tail

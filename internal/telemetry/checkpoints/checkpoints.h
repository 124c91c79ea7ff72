// The checkpoint store: a small persistent map from text keys to text values
// ("checkpoints.json" in the state directory), where the log tailer keeps its
// read positions and the service watch its times.
//
// The file is one JSON object of texts, keys sorted, two-space indented,
// replaced atomically (sibling ".tmp", fsync, rename) by every SetMany.
//
// Thread-safe: one lock per store, held by every operation for its whole
// duration (SetMany holds it while writing and renaming the file, so
// concurrent writers are serialised and the file always holds a whole map).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace qovi::telemetry {

class Checkpoints {
 public:
  Checkpoints(const Checkpoints&) = delete;
  Checkpoints& operator=(const Checkpoints&) = delete;

  // The value under key; empty when absent.
  std::string Get(std::string_view key);

  // Applies every change (a non-empty value sets its key, an empty one
  // deletes it), then saves the whole map, also when there were no changes.
  // The changes stay applied in memory when the save fails.
  Status SetMany(const std::map<std::string, std::string>& changes);

  // Every key that begins with prefix (in key order).
  std::vector<std::string> Keys(std::string_view prefix);

  const std::string& path() const { return path_; }

 private:
  friend Result<std::unique_ptr<Checkpoints>> LoadCheckpoints(std::string dir);
  explicit Checkpoints(std::string path) : path_(std::move(path)) {}

  Status SaveLocked();

  const std::string path_;
  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> m_;  // guarded by mu_
};

// Opens the store in dir (created with its parents, mode 0700; error
// "creating checkpoint dir: ..."). A missing or empty file, or content that
// is not an object of texts, gives an empty store (overwritten at the next
// save); any other read failure is "reading checkpoints: ...".
Result<std::unique_ptr<Checkpoints>> LoadCheckpoints(std::string dir);

}  // namespace qovi::telemetry

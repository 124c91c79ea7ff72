// The road of a log line: internal/tail/tail.h reads it from its file;
// the parser of its glob (internal/applogs/parser.h, one file per family)
// turns it into whole documents (internal/applogs/logdoc.h,
// internal/telemetry/doc.h); this collector hands them, a part at a time,
// to its sink (events::DocSink, internal/events/source.h), which the agent
// points at internal/telemetry/pipeline.h: stamped, spooled, sent.
//
// The application-log event source: discovers log files from the built-in
// modules and the custom sources of "sources.json", tails every distinct
// glob with a checkpointed tailer and hands each line to the glob's parser,
// adds service-watch documents saying whether each application whose logs
// exist is running, and reports checks of the applications' log settings,
// their access-log format and duration, reading backlogs and the custom
// sources' state.
//
// Files are found and read by the rules for places other users own (see
// internal/sys/place.h): what a module's option files or globs led to and
// was refused, and where a listing stopped at its bounds, is named in the
// module's "<id>.log_files" check (a custom source's "custom.<name>").
// Discovery is bounded: one glob lists at most kGlobLimits, all globs
// together at most kMaxTailedFiles (Options::max_tailed_files) files per poll, and the option files of
// one discovery are bounded by OptionReads. A rebuild drops the read
// positions of files that no glob matches any more.
//
// It returns documents and checks and never touches the spool. Its only
// persistent state is in the checkpoint store: the tailers' "tail:" and
// "tailglob:" keys and the service watch's "watch:" keys.
//
// A poll reads each glob in parts and hands each part's documents to the
// sink; a part's read positions are committed only once the sink has taken
// them, so lines that the spool refused are read again (with the same
// event ids) at the next poll, and the poll reads nothing more meanwhile.
// The unfinished last lines that the tailers hold are bounded together.
//
// Thread-safe: Poll and Health hold the collector's lock for their whole run.
// Lock order: the collector's lock, then a parser's own, then the
// checkpoint store's; PollInto's sink (the pipeline, and so the spool's
// lock) also runs under the collector's.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/applogs/module.h"
#include "internal/applogs/option_files.h"
#include "internal/base/result.h"
#include "internal/events/source.h"
#include "internal/sys/clock.h"
#include "internal/sys/command.h"
#include "internal/tail/tail.h"
#include "internal/telemetry/checkpoints/checkpoints.h"

namespace qovi::applogs {

// Bytes one glob may read per poll, and the share of it that marks its
// module as lagging (90 %, rounded down).
inline constexpr int64_t kReadBudget = 8 << 20;
inline constexpr int64_t kBacklogMark = kReadBudget * 9 / 10;
// A glob's budget is read in parts of at most this many bytes and lines, and
// documents are handed on at most this many at a time, so a poll over a
// backlog holds one part of lines and documents, not the whole 8 MiB: a
// part of 1 MiB of 2-byte lines would be half a million documents. 500
// documents are about 1 MiB while they are built and half that encoded;
// each part costs one durable append.
inline constexpr int64_t kReadSlice = 1 << 20;
inline constexpr size_t kPartLines = 500;
inline constexpr size_t kPartDocs = 500;
// What one glob lists, and the files all globs together list per poll.
inline constexpr sys::GlobLimits kGlobLimits{.entries = 10000, .files = 1000};
inline constexpr size_t kMaxTailedFiles = 20000;
// A check's detail names this many files at most.
inline constexpr size_t kNotesShown = 10;

class Collector final : public events::Source {
 public:
  // The seams; the defaults are the real ones.
  struct Options {
    sys::Clock* clock = &sys::SystemClock();
    sys::CommandRunner* runner = &sys::RealRunner();
    std::optional<Env> env;  // defaultEnv() when unset
    // Files all globs together list per poll; past it globs are not extended.
    size_t max_tailed_files = kMaxTailedFiles;
  };

  // The store and the seams outlive the collector. Reads nothing yet.
  Collector(telemetry::Checkpoints* cp, events::DeviceIDFunc device_id, const std::string& data_dir,
            Options options);

  void Close() override {}
  std::vector<health::Check> Health() override;
  std::vector<telemetry::Doc> Poll() override;
  // Calls sink with the collector's lock held: the sink must not call back
  // into the collector. A part that the sink refuses ends the poll; it and
  // the rest are read again at the next one, as is what a stop request
  // leaves unread between parts.
  void PollInto(const events::DocSink& sink, std::stop_token stop = {}) override;

  // --- Exposed for tests ---
  // The globs of the current tailers, in claiming order.
  std::vector<std::string> Globs();

 private:
  struct Tailed {
    std::shared_ptr<tail::Tailer> t;
    std::shared_ptr<Parser> parser;
    const Module* mod;
  };

  void discoverLocked();
  std::vector<telemetry::Doc> watchDocsLocked(const base::Instant& now);
  std::vector<telemetry::Doc> watchDocsFrom(const std::map<std::string, int>& counts, const base::Instant& now,
                                            const std::vector<const Module*>& candidates);
  bool isActiveCustomLocked(const Module* m) const;
  // Drops the read positions of files that none of the globs matches.
  void dropUnmatchedLocked(const std::vector<std::string>& globs);
  // What was not read for a module, from the last discovery and poll.
  std::vector<std::string> notesLocked(const Module* m, const std::vector<std::string>& more = {});

  telemetry::Checkpoints* cp_;
  events::DeviceIDFunc device_id_;
  sys::Clock* clock_;
  sys::CommandRunner* runner_;
  const Env env_;
  const size_t max_files_;
  const std::string custom_path_;
  const std::vector<Module> builtin_;

  std::mutex mu_;
  tail::HoldLimit hold_;                         // shared by the tailers
  std::vector<Tailed> tailers_;                  // guarded by mu_
  std::optional<sys::MonoTime> last_discover_;   // guarded by mu_
  std::optional<sys::MonoTime> last_watch_;      // guarded by mu_
  std::set<const Module*> logged_;               // guarded by mu_
  std::set<std::string> lagging_;                // guarded by mu_; module ids
  std::map<std::string, Module> custom_;         // guarded by mu_; cache key to module
  std::optional<Error> custom_err_;              // guarded by mu_
  size_t custom_count_ = 0;                      // guarded by mu_
  // What the last discovery's option files and the last poll's listings
  // did not read, by module.
  std::map<const Module*, std::vector<std::string>> discovery_notes_;  // guarded by mu_
  std::map<const Module*, std::vector<std::string>> poll_notes_;       // guarded by mu_
  sys::Places places_;                                                 // guarded by mu_
};

// The collector of one collection run, with the real seams.
std::unique_ptr<Collector> NewCollector(telemetry::Checkpoints* cp, events::DeviceIDFunc device_id,
                                        const std::string& data_dir);

}  // namespace qovi::applogs

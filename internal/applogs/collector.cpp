/*
 * Finds log files for the built-in modules and the custom modules, tails them, parses each line
 * into documents and hands those documents to a sink in bounded parts. Discovery rebuilds the
 * tailer list at most every five minutes, and Health also runs it once if it has never run. A
 * tailer is kept across rebuilds when its glob and parser are unchanged. PollInto reads each
 * tailer within a byte budget, one part at a time, and commits the file positions only after the
 * sink accepts the part. After a complete poll it flushes the parsers and adds process-watch
 * documents. Every public method holds mu_, and the *Locked helpers assume it is already held.
 */
#include "internal/applogs/collector.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>

#include "internal/applogs/custom.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/telemetry/doc/doc.h"

namespace qovi::applogs {
namespace {

// PollInto reruns discovery every 300 s and emits watch documents at most every 60 s.
constexpr std::chrono::seconds kDiscoverEvery{300};
constexpr std::chrono::seconds kWatchEvery{60};
// A running application's "watch:" time is rewritten at most this often; a
// stopped one is reported for a week after it was last seen.
constexpr int64_t kWatchRewriteSeconds = 3600;
// 604800 s is seven days.
constexpr int64_t kWatchReportSeconds = 604800;
constexpr std::string_view kWatchPrefix = "watch:";

constexpr std::string_view kFormatAdvice =
    "use the default combined format (optionally with a trailing duration) or a custom source";

// The first files by name, and how many more there are.
std::string namedFiles(const std::vector<std::string>& files) {
  // With five files the result is "a, b, c and 2 more files".
  constexpr size_t kNamed = 3;
  std::string out;
  for (size_t i = 0; i < files.size() && i < kNamed; ++i) {
    if (i > 0) out += ", ";
    out += files[i];
  }
  if (files.size() > kNamed) out += " and " + std::to_string(files.size() - kNamed) + " more files";
  return out;
}

// With no previous time the action has never run, so it is due.
bool due(const std::optional<sys::MonoTime>& last, sys::MonoTime now, sys::Duration every) {
  return !last || now - *last >= every;
}

// The part of a glob before its first metacharacter: a path outside it
// cannot match.
std::string_view literalPrefix(std::string_view glob) {
  const size_t meta = glob.find_first_of("*?[\\");
  return meta == std::string_view::npos ? glob : glob.substr(0, meta);
}

// Joins at most kNotesShown notes with "; " and counts the rest, in the same way namedFiles does.
std::string notesDetail(const std::vector<std::string>& notes) {
  std::string out;
  for (size_t i = 0; i < notes.size() && i < kNotesShown; ++i) {
    if (i > 0) out += "; ";
    out += notes[i];
  }
  if (notes.size() > kNotesShown) out += "; and " + std::to_string(notes.size() - kNotesShown) + " more";
  return out;
}

}  // namespace

// Without options.env, defaultEnv() is used; custom sources are read from data_dir/sources.json at
// each discovery, while the built-in modules are fixed here.
Collector::Collector(telemetry::Checkpoints* cp, events::DeviceIDFunc device_id, const std::string& data_dir,
                     Options options)
    : cp_(cp),
      device_id_(std::move(device_id)),
      clock_(options.clock),
      runner_(options.runner),
      env_(options.env ? *options.env : defaultEnv()),
      max_files_(options.max_tailed_files),
      custom_path_(base::JoinPath({data_dir, "sources.json"})),
      builtin_(modules(options.clock)) {}

std::unique_ptr<Collector> NewCollector(telemetry::Checkpoints* cp, events::DeviceIDFunc device_id,
                                        const std::string& data_dir) {
  return std::make_unique<Collector>(cp, std::move(device_id), data_dir, Collector::Options{});
}

// Custom modules are cached in custom_ by customCacheKey, so an unchanged source keeps the same
// Module address, which logged_, the note maps and Tailed::mod all key on. If loading fails, only
// the built-in modules take part and the error is kept for Health.
void Collector::discoverLocked() {
  last_discover_ = clock_->Monotonic();

  std::vector<const Module*> mods;
  for (const Module& m : builtin_) mods.push_back(&m);
  Result<std::vector<CustomSource>> custom = loadCustom(custom_path_);
  custom_err_.reset();
  custom_count_ = 0;
  if (!custom.ok()) {
    custom_err_ = custom.error();
  } else {
    custom_count_ = custom->size();
    for (const CustomSource& s : *custom) {
      const std::string key = customCacheKey(s);
      auto it = custom_.find(key);
      if (it == custom_.end()) it = custom_.emplace(key, customModule(s, clock_)).first;
      mods.push_back(&it->second);
    }
  }

  // The old tailers are keyed by glob so that a glob surviving discovery keeps its tailer and its
  // read state; any tailer not taken back is released when previous goes out of scope.
  std::map<std::string, Tailed> previous;
  for (Tailed& td : tailers_) previous.emplace(td.t->glob(), std::move(td));
  tailers_.clear();
  logged_.clear();
  discovery_notes_.clear();
  OptionReads reads;
  Env env = env_;
  env.reads = &reads;
  std::set<std::string> seen;
  std::vector<std::string> earlier;
  for (const Module* mod : mods) {
    // Only the notes added while this module listed its sources are credited to it.
    const size_t noted = reads.notes().size();
    std::vector<LogSource> sources = mod->sources(env);
    for (size_t i = noted; i < reads.notes().size(); ++i) discovery_notes_[mod].push_back(reads.notes()[i]);
    for (LogSource& src : sources) {
      // Cleaning makes two spellings of one path count as the same glob.
      const std::string glob = base::CleanPath(src.glob);
      // The first module and source that name a glob claim it.
      if (!seen.insert(glob).second) continue;
      // logged_ records the modules with at least one existing file; it drives the watch documents
      // and the custom "no file matches" check.
      if (!places_.Glob(glob, kGlobLimits, src.reader).matches.empty()) logged_.insert(mod);
      std::shared_ptr<tail::Tailer> t;
      auto old = previous.find(glob);
      // A tailer is reused only when its parser is the same as before; otherwise a new tailer
      // starts for the glob.
      if (old != previous.end() && src.parser->SameAs(*old->second.parser)) {
        t = old->second.t;
      } else {
        t = std::make_shared<tail::Tailer>(glob, cp_, clock_, tail::Tailer::OpenFunc(), &hold_);
      }
      // A file that an earlier glob matches is that glob's tailer's.
      t->set_skip([earlier](const std::string& path) {
        for (const std::string& g : earlier) {
          if (base::GlobMatch(g, path).value_or(false)) return true;
        }
        return false;
      });
      t->set_reader(src.reader);
      earlier.push_back(glob);
      tailers_.push_back({std::move(t), std::move(src.parser), mod});
    }
  }
  // Without the custom sources' globs, their files' positions are not known
  // to be unwanted.
  if (!custom_err_) dropUnmatchedLocked(earlier);
}

// Each "tail:<path>" checkpoint whose path no current glob matches is set to an empty value, all
// in one SetMany; its result is ignored.
void Collector::dropUnmatchedLocked(const std::vector<std::string>& globs) {
  std::map<std::string, std::string> drop;
  constexpr std::string_view kPrefix = "tail:";
  for (const std::string& key : cp_->Keys(kPrefix)) {
    const std::string_view path = std::string_view(key).substr(kPrefix.size());
    bool matched = false;
    for (const std::string& g : globs) {
      if (path.starts_with(literalPrefix(g)) && base::GlobMatch(g, path).value_or(false)) {
        matched = true;
        break;
      }
    }
    if (!matched) drop[key] = "";
  }
  if (!drop.empty()) (void)cp_->SetMany(drop);
}

// Notes are taken from discovery, then from the poll, then from more, keeping the first copy of
// each; operator[] adds empty entries for m.
std::vector<std::string> Collector::notesLocked(const Module* m, const std::vector<std::string>& more) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::vector<std::string>* list :
       std::initializer_list<const std::vector<std::string>*>{&discovery_notes_[m], &poll_notes_[m], &more}) {
    for (const std::string& n : *list) {
      if (seen.insert(n).second) out.push_back(n);
    }
  }
  return out;
}

// The sink here always accepts, so nothing is refused: the first part is moved in whole and later
// parts are appended.
std::vector<telemetry::Doc> Collector::Poll() {
  std::vector<telemetry::Doc> out;
  PollInto([&out](std::vector<telemetry::Doc>& part) {
    if (out.empty()) {
      out = std::move(part);
    } else {
      out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
    return OkStatus();
  });
  return out;
}

void Collector::PollInto(const events::DocSink& sink, std::stop_token stop) {
  std::lock_guard lock(mu_);
  if (due(last_discover_, clock_->Monotonic(), kDiscoverEvery)) discoverLocked();
  const std::string device = device_id_();

  std::vector<telemetry::Doc> part;
  bool spooled = true;  // every part handed on so far was taken
  bool cut = false;     // a stop request ended the poll between parts
  // Once the sink refuses a part, spooled stays false, no later part is handed on, and the read
  // loops stop.
  const auto hand_on = [&] {
    if (part.empty() || !spooled) return;
    spooled = sink(part).ok();
    part.clear();  // the part's documents go before the next part is built
  };
  const auto add = [&](std::vector<telemetry::Doc> docs) {
    for (telemetry::Doc& d : docs) {
      part.push_back(std::move(d));
      if (part.size() >= kPartDocs) hand_on();
    }
  };

  std::set<std::string> lagging;
  poll_notes_.clear();
  // One file budget is shared by all tailers in order, and each glob lists at most the smaller of
  // its own limit and what is left.
  size_t files_left = max_files_;
  for (const Tailed& td : tailers_) {
    if (stop.stop_requested()) {
      cut = true;
      break;
    }
    std::vector<std::string>& notes = poll_notes_[td.mod];
    const std::string all = "more than " + std::to_string(max_files_) + " files tailed in all";
    if (files_left == 0) {
      notes.push_back(td.t->glob() + ": listing stopped: " + all);
      continue;
    }
    const size_t files = std::min(kGlobLimits.files, files_left);
    td.t->set_limits({kGlobLimits.entries, files});
    // The glob's budget a part at a time: a part's positions are committed
    // once its documents are handed on and taken, so a part that the spool
    // refused is read again, with the same keys, at the next poll.
    td.t->Begin();
    int64_t left = kReadBudget;
    int64_t bytes = 0;
    while (left > 0 && spooled && !cut) {
      tail::Part p = td.t->ReadPart(std::min(left, kReadSlice), kPartLines);
      // A part with no lines but with consumed or held bytes still counts as progress; a part with
      // neither ends the loop, so a tailer that reports more without advancing cannot spin.
      const bool progressed = !p.lines.empty() || p.consumed + p.held_read > 0;
      for (tail::Line& line : p.lines) {
        // The +1 counts the newline that was stripped from each line.
        bytes += static_cast<int64_t>(line.text.size()) + 1;
        add(td.parser->Parse(line, device));
        line = tail::Line();  // the line's memory goes as its documents come
      }
      p.lines = {};
      hand_on();
      if (!spooled) break;
      // Positions are committed only after the sink took the part's documents.
      td.t->Commit(p);
      if (p.more && stop.stop_requested()) cut = true;
      left -= p.consumed + p.held_read;
      if (!p.more || !progressed) break;
    }
    // End is told whether the glob's reading finished without a refusal or a stop.
    td.t->End(spooled && !cut);
    files_left -= std::min(files_left, td.t->listed());
    for (const sys::Skipped& s : td.t->skipped()) notes.push_back(s.path + ": not read: " + s.reason);
    if (!td.t->limit().empty()) {
      // Cut short by what the globs before it listed, not by its own count.
      const bool by_total = files < kGlobLimits.files && td.t->limit().ends_with(" files");
      notes.push_back(td.t->glob() + ": listing stopped: " + (by_total ? all : td.t->limit()));
    }
    // A module is lagging when one glob read at least kBacklogMark bytes in this poll.
    if (bytes >= kBacklogMark) lagging.insert(td.mod->id);
    // The rest waits for the next poll: the spool would refuse it too.
    if (!spooled || cut) break;
  }
  lagging_ = std::move(lagging);
  // Flushing and watch documents happen only in a poll that was neither refused nor stopped.
  if (!spooled || cut) return;

  // Each parser once, though it may serve several globs.
  std::set<const Parser*> flushed;
  for (const Tailed& td : tailers_) {
    if (flushed.insert(td.parser.get()).second) add(td.parser->Flush(device));
  }

  const sys::MonoTime mono = clock_->Monotonic();
  if (due(last_watch_, mono, kWatchEvery)) {
    last_watch_ = mono;
    for (telemetry::Doc& d : watchDocsLocked(clock_->Now())) {
      part.push_back(std::move(d));
      if (part.size() >= kPartDocs) hand_on();
    }
  }
  hand_on();
}

// A process list is taken only when some built-in module that has log files names processes; if
// the listing fails, no watch documents are produced.
std::vector<telemetry::Doc> Collector::watchDocsLocked(const base::Instant& now) {
  std::vector<const Module*> candidates;
  for (const Module& m : builtin_) {
    if (logged_.count(&m) != 0 && !m.procs.empty()) candidates.push_back(&m);
  }
  if (candidates.empty()) return {};  // no process list taken
  Result<std::map<std::string, int>> counts = processNames(*runner_);
  if (!counts.ok()) return {};
  return watchDocsFrom(*counts, now, candidates);
}

// The checkpoint holds the Unix second at which the module was last seen running. Example: now
// 10000 and last 5000: a running module is rewritten because 5000 > 3600, and a stopped one is
// still reported, with running false, because 5000 ≤ 604800. A stopped module with no record is
// skipped.
std::vector<telemetry::Doc> Collector::watchDocsFrom(const std::map<std::string, int>& counts,
                                                     const base::Instant& now,
                                                     const std::vector<const Module*>& candidates) {
  std::vector<telemetry::Doc> out;
  std::map<std::string, std::string> records;
  const int64_t now_s = now.UnixSeconds();
  for (const Module* m : candidates) {
    int64_t running = 0;
    for (const std::string& p : m->procs) {
      auto it = counts.find(p);
      if (it != counts.end()) running += it->second;
    }
    const std::string key = std::string(kWatchPrefix) + m->id;
    const int64_t last = base::ParseInt(cp_->Get(key)).value_or(0);
    if (running == 0 && (last == 0 || now_s - last > kWatchReportSeconds)) continue;
    if (running > 0 && now_s - last > kWatchRewriteSeconds) records[key] = std::to_string(now_s);
    telemetry::Doc d = telemetry::New("state", "qovi.service.watch", now);
    d.Set("service.type", m->id);
    d.Set("qovi.watch.name", m->id);
    d.Set("qovi.watch.running", running > 0);
    d.Set("qovi.watch.processes", running);
    d.Set("qovi.watch.expected", m->procs);
    out.push_back(std::move(d));
  }
  if (!records.empty()) (void)cp_->SetMany(records);
  return out;
}

// The cache can hold modules from earlier configurations; only those with a tailer from the last
// discovery count as active.
bool Collector::isActiveCustomLocked(const Module* m) const {
  for (const Tailed& td : tailers_) {
    if (td.mod == m) return true;
  }
  return false;
}

std::vector<health::Check> Collector::Health() {
  std::lock_guard lock(mu_);
  // Apart from this first run, Health reports the notes and lagging state left by the last
  // discovery and poll.
  if (!last_discover_) discoverLocked();
  std::vector<health::Check> out;
  for (const Module& m : builtin_) {
    // Fresh reads for each module, so the notes from inspect's option reads join that module's
    // notes.
    OptionReads reads;
    if (m.inspect) {
      Env env = env_;
      env.reads = &reads;
      Inspection in = m.inspect(env);
      if (in.applies) {
        for (health::Check& c : in.checks) out.push_back(std::move(c));
      }
    }
    if (m.access) {
      const AccessCounts c = m.access();
      if (c.lines > 0) {
        // The request-duration check passes when at least one access line carried a duration.
        out.push_back({m.id + ".request_time", m.id + " request duration", c.with_duration > 0, m.durationHint});
      }
      // Also when the module's other files read well: a file none of whose
      // lines was read is lost whole, and its name says which.
      if (c.lines == 0 && c.unparsed > 0) {
        out.push_back({m.id + ".log_format", m.id + " access log format", false,
                       "access log lines are not in the combined/common format; " + std::string(kFormatAdvice)});
      } else if (!c.unread_files.empty()) {
        out.push_back({m.id + ".log_format", m.id + " access log format", false,
                       "access log lines of " + namedFiles(c.unread_files) +
                           " are not in the combined/common format; " + std::string(kFormatAdvice)});
      }
    }
    if (lagging_.count(m.id) != 0) {
      out.push_back({m.id + ".backlog", m.id + " log backlog", false,
                     "more than " + std::to_string(kReadBudget >> 20) + " MB per 30 s; events are delayed"});
    }
    if (std::vector<std::string> notes = notesLocked(&m, reads.notes()); !notes.empty()) {
      out.push_back({m.id + ".log_files", m.id + " log files", false, notesDetail(notes)});
    }
  }
  // When the custom sources fail to load, that error is the only custom check.
  if (custom_err_) {
    out.push_back({"custom.sources", "Custom log sources", false, custom_err_->message()});
    return out;
  }
  if (custom_count_ > 0) out.push_back({"custom.sources", "Custom log sources", true, ""});
  for (const auto& [key, m] : custom_) {
    if (!isActiveCustomLocked(&m)) continue;
    const std::vector<std::string> notes = notesLocked(&m);
    const bool none = logged_.count(&m) == 0;
    // A custom source is reported only if it matched no file or has notes.
    if (!none && notes.empty()) continue;
    std::string detail = none ? "no file matches the configured paths" : "";
    if (!notes.empty()) detail += (detail.empty() ? "" : "; ") + notesDetail(notes);
    out.push_back({"custom." + m.id, "Custom source " + m.id, false, detail});
  }
  return out;
}

std::vector<std::string> Collector::Globs() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const Tailed& td : tailers_) out.push_back(td.t->glob());
  return out;
}

}  // namespace qovi::applogs

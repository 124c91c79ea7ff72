#include "internal/agent/agent.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "internal/agent/documents.h"
#include "internal/agent/schedule.h"
#include "internal/api/api.h"
#include "internal/config/build.h"
#include "internal/health/health.h"
#include "internal/ipc/server.h"
#include "internal/sys/fs.h"
#include "internal/sys/memory.h"

namespace qovi::agent {

// One collection run: the scope that stops it and its three loops, each a
// task whose token the scope's stop request triggers; destroying the run
// joins them (the tasks are destroyed before the scope).
struct Agent::CollectionRun {
  explicit CollectionRun(std::stop_token parent) : scope(std::move(parent)) {}
  sys::StopScope scope;
  std::vector<sys::Task> loops;
};

namespace {

Writer StdoutWriter() {
  return [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
}

Options WithDefaults(Options o) {
  if (!o.collectors) o.collectors = std::make_shared<Collectors>();
  if (!o.check_device) {
    o.check_device = [base_url = o.base_url](const std::string& token, const std::string& device_id,
                                             std::stop_token stop) -> Result<bool> {
      return api::Client(base_url).CheckDevice(token, device_id, std::move(stop));
    };
  }
  if (!o.enrol) {
    registration::Environment env;
    env.base_url = o.base_url;
    env.runner = o.runner;
    env.layout = o.layout;
    env.clock = o.clock;
    o.enrol = [env](const std::string& org_id, const std::string& pin, const registration::Notify& notify,
                    std::stop_token stop) {
      return registration::RunRegistration(org_id, pin, notify, std::move(stop), env);
    };
  }
  if (!o.out) o.out = StdoutWriter();
  if (!o.err) o.err = sys::StderrSink();
  return o;
}

}  // namespace

Agent::Agent(Options options, config::Config cfg)
    : options_(WithDefaults(std::move(options))),
      layout_(options_.layout),
      clock_(options_.clock),
      collectors_(options_.collectors),
      check_device_(options_.check_device),
      enrol_(options_.enrol),
      cfg_(std::move(cfg)) {}

Agent::~Agent() {
  std::unique_lock<std::mutex> lock(mu_);
  stopCollectionLocked(lock);
}

Result<std::unique_ptr<Agent>> Agent::New(Options options) {
  Result<config::Config> cfg = config::Load(options.layout);
  if (!cfg.ok()) return Wrap("loading config", cfg.error());
  std::unique_ptr<Agent> agent(new Agent(std::move(options), std::move(cfg).value()));
  // No other thread exists yet and Run has not begun, so an adoption here
  // starts no collection run: Run starts it.
  bool adopt_from_disk;
  {
    std::lock_guard<std::mutex> lock(agent->mu_);
    adopt_from_disk = agent->layout_.IsPrivileged() && !agent->cfg_.registered;
  }
  if (adopt_from_disk) agent->importLegacyFromDisk();
  return agent;
}

qovi::Status Agent::Run(std::stop_token stop) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ctx_ = stop;
  }

  Result<std::unique_ptr<telemetry::Spool>> spool =
      telemetry::OpenSpool(sys::JoinPath({layout_.StateDir(), "spool"}), kSpoolCap, clock_);
  if (!spool.ok()) return spool.error();
  spool_ = std::move(spool).value();

  {
    auto fields = std::make_shared<const telemetry::HostFields>(collectors_->Fields(stop));
    std::lock_guard<std::mutex> lock(mu_);
    host_fields_ = std::move(fields);
  }

  sender_ = std::make_unique<telemetry::Sender>(
      options_.base_url + "/qovi-ingest", [this] { return token(); }, config::Version(), options_.http, clock_);
  telemetry::PipelineOptions pipeline_options;
  pipeline_options.clock = clock_;
  pipeline_options.log = options_.err;
  pipeline_owner_ =
      telemetry::NewPipeline(spool_.get(), sender_.get(), [this] { return identity(); }, std::move(pipeline_options));
  {
    std::lock_guard<std::mutex> lock(mu_);
    pipeline_ = pipeline_owner_.get();
  }

  // The delivery loop runs for the whole process, registered or not. Its
  // own scope lets a failed start-up end it before returning.
  Result<sys::Task> delivery = sys::Task::Start(
      "telemetry delivery", [this](std::stop_token token) { pipeline_owner_->Run(std::move(token)); }, options_.err,
      stop);
  if (!delivery.ok()) {
    (void)spool_->Close();
    return delivery.error();
  }

  auto server = std::make_unique<ipc::Server>(*this, layout_);
  if (qovi::Status started = server->Start(stop); !started.ok()) {
    server.reset();
    delivery->RequestStop();
    delivery->Join();
    (void)spool_->Close();
    return Wrap("starting IPC server", started.error());
  }

  printOut(fmt::format("Qovi Agent {} running (state: {})\n", config::Version(), layout_.Dir()));

  // Under ops_ as well as mu_: a control operation that is stopping a run
  // releases mu_ while the loops drain, and must not find a run started
  // behind its back from the record it is about to replace.
  bool confirm;
  {
    std::lock_guard<std::mutex> ops(ops_);
    std::unique_lock<std::mutex> lock(mu_);
    if (cfg_.registered && !cfg_.paused) startCollectionLocked();
    confirm = cfg_.registered && cfg_.server != options_.base_url;
  }
  sys::Task confirmation;
  if (confirm) {
    Result<sys::Task> started = sys::Task::Start(
        "confirming the registration", [this](std::stop_token token) { confirmServer(std::move(token)); },
        options_.err, stop);
    if (started.ok()) {
      confirmation = std::move(started).value();
    } else {
      printErr(fmt::format("qovi: {}\n", started.error().message()));
    }
  }

  {
    // Not a timed wait: only the stop request ends it.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, stop, [] { return false; });
  }

  // The connections' handlers end first (a registration in flight is cut
  // short by the server's stop request), so no control operation can
  // outlive Run; then the run, whose start is refused from now on.
  server.reset();
  {
    std::unique_lock<std::mutex> lock(mu_);
    stopCollectionLocked(lock);
  }
  confirmation.Join();
  delivery->Join();
  (void)spool_->Close();
  return OkStatus();
}

std::string Agent::token() {
  std::lock_guard<std::mutex> lock(mu_);
  return cfg_.access_token;
}

telemetry::Identity Agent::identity() {
  std::lock_guard<std::mutex> lock(mu_);
  return telemetry::Identity{cfg_.device_id, cfg_.org_id, cfg_.org_name, config::Version(), host_fields_};
}

std::string Agent::deviceID() {
  std::lock_guard<std::mutex> lock(mu_);
  return cfg_.device_id;
}

void Agent::startCollectionLocked() {
  if (coll_ || !ctx_ || ctx_->stop_requested()) return;
  auto run = std::make_unique<CollectionRun>(*ctx_);
  const std::pair<const char*, void (Agent::*)(std::stop_token)> loops[] = {
      {"metrics", &Agent::runLegacyMetrics},
      {"telemetry", &Agent::runTelemetry},
      {"events", &Agent::runEvents},
  };
  for (const auto& [name, loop] : loops) {
    Result<sys::Task> task = sys::Task::Start(
        name, [this, loop](std::stop_token stop) { (this->*loop)(std::move(stop)); }, options_.err,
        run->scope.token());
    if (!task.ok()) {
      // What did start stays the run, so that stopping it joins it.
      printErr(fmt::format("qovi: starting collection: {}\n", task.error().message()));
      break;
    }
    run->loops.push_back(std::move(task).value());
  }
  coll_ = std::move(run);
}

void Agent::stopCollectionLocked(std::unique_lock<std::mutex>& lock) {
  if (!coll_) return;
  std::unique_ptr<CollectionRun> run = std::move(coll_);
  run->scope.RequestStop();
  // Every loop takes mu_ for short steps: waiting for them with it held
  // would never end.
  lock.unlock();
  run.reset();
  lock.lock();
}

// ---- the loops -------------------------------------------------------------

void Agent::runLegacyMetrics(std::stop_token stop) {
  legacyPass(stop);
  Ticker ticker(clock_->Monotonic(), kLegacyReportPeriod);
  while (clock_->SleepUntil(ticker.next(), stop) != sys::WakeReason::kStopped) {
    const sys::MonoTime now = clock_->Monotonic();
    if (!ticker.Due(now)) continue;
    ticker.Take(now);
    legacyPass(stop);
  }
}

void Agent::legacyPass(std::stop_token stop) {
  config::Config record;
  {
    std::lock_guard<std::mutex> lock(mu_);
    record = cfg_;
  }
  std::optional<qovi::Status> sent = collectors_->SendLegacyReport(record, std::move(stop));
  if (!sent) return;
  if (!sent->ok()) {
    printErr(fmt::format("qovi: metrics send failed: {}\n", sent->error().message()));
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  cfg_.last_sync = clock_->Now().Local();
  cfg_.events_today += 1;
  (void)cfg_.Save(layout_);
}

void Agent::runTelemetry(std::stop_token stop) {
  std::unique_ptr<Sampler> sampler = collectors_->NewSampler();
  std::unique_ptr<InventoryTracker> tracker = collectors_->NewTracker(layout_.StateDir());
  int64_t prev_dropped = 0;

  samplePass(sampler.get(), &prev_dropped, stop);
  const sys::MonoTime start = clock_->Monotonic();
  Ticker sample(start, kSamplePeriod);
  Timer posture(start, kFirstPostureDelay);
  Timer inventory(start, kFirstInventoryDelay);
  Ticker host(start, kHostFieldsPeriod);

  while (!stop.stop_requested()) {
    const sys::MonoTime next = Earliest({sample.next(), posture.next(), inventory.next(), host.next()});
    if (clock_->SleepUntil(next, stop) == sys::WakeReason::kStopped) return;
    // Every pass that is due runs, one after another; time spent in one
    // pass may make the next one due as well.
    if (sample.Due(clock_->Monotonic())) {
      sample.Take(clock_->Monotonic());
      samplePass(sampler.get(), &prev_dropped, stop);
      if (stop.stop_requested()) return;
    }
    if (posture.Due(clock_->Monotonic())) {
      posturePass(stop);
      posture.Rearm(clock_->Monotonic(), kPostureDelay);
      if (stop.stop_requested()) return;
    }
    if (inventory.Due(clock_->Monotonic())) {
      inventoryPass(tracker.get(), stop);
      inventory.Rearm(clock_->Monotonic(), kInventoryDelay);
      if (stop.stop_requested()) return;
    }
    if (host.Due(clock_->Monotonic())) {
      host.Take(clock_->Monotonic());
      hostFieldsPass(stop);
    }
  }
}

void Agent::samplePass(Sampler* sampler, int64_t* prev_dropped, std::stop_token stop) {
  const base::Instant now = clock_->Now();
  std::vector<telemetry::Doc> docs;
  if (sampler != nullptr) docs = sampler->Sample(now, stop);
  docs.push_back(uptimeDoc(*collectors_, now, stop));
  if (std::optional<telemetry::Doc> d = collectors_->UsersDoc(now, stop)) docs.push_back(std::move(*d));
  docs.push_back(heartbeat(now, prev_dropped));
  (void)enqueue(docs, "telemetry");
}

void Agent::posturePass(std::stop_token stop) {
  const base::Instant now = clock_->Now();
  std::vector<telemetry::Doc> docs;
  docs.push_back(postureDoc(*collectors_, now, stop));
  if (std::optional<telemetry::Doc> d = collectors_->TimeSyncDoc(now, stop)) docs.push_back(std::move(*d));
  for (telemetry::Doc& d : driveHealthDocs(*collectors_, now, stop)) docs.push_back(std::move(d));
  (void)enqueue(docs, "telemetry");
}

void Agent::inventoryPass(InventoryTracker* tracker, std::stop_token stop) {
  if (tracker == nullptr) return;
  std::vector<telemetry::Doc> docs = tracker->Run(clock_->Now(), std::move(stop));
  (void)enqueue(docs, "telemetry");
}

void Agent::hostFieldsPass(std::stop_token stop) {
  auto fields = std::make_shared<const telemetry::HostFields>(collectors_->Fields(std::move(stop)));
  std::lock_guard<std::mutex> lock(mu_);
  host_fields_ = std::move(fields);
}

telemetry::Doc Agent::heartbeat(const base::Instant& now, int64_t* prev_dropped) {
  const telemetry::PipelineStats stats = pipeline_owner_->Stats();
  const int64_t collector_errors = collectors_->CollectorErrors();
  telemetry::Doc doc = heartbeatDoc(stats.pending_bytes, stats.dropped, stats.rejected, stats.send_errors,
                                    stats.last_success, stats.dropped - *prev_dropped, collector_errors, now);
  *prev_dropped = stats.dropped;
  return doc;
}

qovi::Status Agent::enqueue(std::vector<telemetry::Doc>& docs, std::string_view what) {
  if (docs.empty()) return OkStatus();
  // pipeline_owner_ is set by Run before any loop can start.
  qovi::Status st = pipeline_owner_->Enqueue(docs);
  std::string report;
  {
    std::lock_guard<std::mutex> lock(spool_mu_);
    auto printed = spool_printed_.find(what);
    if (st.ok()) {
      if (printed != spool_printed_.end()) spool_printed_.erase(printed);
    } else {
      // A full disk fails every pass of every loop alike: each loop says so
      // once, and again when its failure changes or after it cleared.
      const std::string& text = st.error().message();
      if (printed == spool_printed_.end() || printed->second != text) {
        spool_printed_[std::string(what)] = text;
        report = fmt::format("qovi: spooling {}: {}\n", what, text);
      }
      if (!st.error().Is(telemetry::kErrUnencodable)) spool_failure_ = text;
    }
  }
  if (!report.empty()) printErr(report);
  return st;
}

void Agent::runEvents(std::stop_token stop) {
  Result<std::unique_ptr<telemetry::Checkpoints>> checkpoints = telemetry::LoadCheckpoints(layout_.StateDir());
  if (!checkpoints.ok()) {
    printErr(fmt::format("qovi: checkpoints: {}\n", checkpoints.error().message()));
    return;
  }
  std::unique_ptr<events::Source> source =
      collectors_->NewEventSource(checkpoints->get(), [this] { return deviceID(); }, layout_.Dir());
  if (source == nullptr) return;
  struct Closer {
    events::Source* source;
    ~Closer() { source->Close(); }
  } closer{source.get()};

  // Each further member of the composition (the log collector after the
  // security-event collector) is polled on its own task, so that a slow
  // discovery or a long backlog never holds back the first member's poll.
  // Such a member's checks are taken on its own task too, and the health
  // document uses the last of them; the first goes out once every member
  // has given its first checks.
  const std::vector<events::Source*> members = source->Members();
  events::Source& first = *members.front();
  struct Apart {
    events::Source* source;
    std::mutex mu;
    std::optional<std::vector<health::Check>> checks;  // guarded by mu
  };
  std::vector<std::unique_ptr<Apart>> apart;
  for (size_t i = 1; i < members.size(); ++i) apart.push_back(std::make_unique<Apart>(members[i]));
  sys::Wakeup woken;
  const auto recovered = [this] {
    bool failed;
    {
      std::lock_guard<std::mutex> lock(spool_mu_);
      failed = !spool_failure_.empty();
    }
    return failed && pipeline_owner_->Stats().spool_error.empty();
  };
  const auto all_checks = [&] {
    std::vector<health::Check> checks = first.Health();
    for (const auto& a : apart) {
      std::lock_guard<std::mutex> lock(a->mu);
      if (a->checks) checks.insert(checks.end(), a->checks->begin(), a->checks->end());
    }
    return checks;
  };
  const auto all_given = [&] {
    for (const auto& a : apart) {
      std::lock_guard<std::mutex> lock(a->mu);
      if (!a->checks) return false;
    }
    return true;
  };
  const sys::MonoTime start = clock_->Monotonic();
  // Destroyed (stopped and joined) before the closer closes the source.
  std::vector<sys::Task> tasks;
  for (const auto& a : apart) {
    Apart* member = a.get();
    Result<sys::Task> task = sys::Task::Start(
        "events",
        [this, member, &woken, &recovered, start](std::stop_token member_stop) {
          const auto take_checks = [&] {
            std::vector<health::Check> checks = member->source->Health();
            std::lock_guard<std::mutex> lock(member->mu);
            member->checks = std::move(checks);
          };
          pollPass(*member->source, member_stop);
          take_checks();
          woken.Notify();
          Ticker poll(start, kPollPeriod);
          Ticker health(start, kHealthPeriod);
          while (clock_->SleepUntil(Earliest({poll.next(), health.next()}), member_stop) != sys::WakeReason::kStopped) {
            if (poll.Due(clock_->Monotonic())) {
              poll.Take(clock_->Monotonic());
              pollPass(*member->source, member_stop);
              if (member_stop.stop_requested()) return;
              if (recovered()) woken.Notify();
            }
            if (health.Due(clock_->Monotonic())) {
              health.Take(clock_->Monotonic());
              take_checks();
            }
          }
        },
        options_.err, stop);
    if (!task.ok()) {
      printErr(fmt::format("qovi: starting collection: {}\n", task.error().message()));
      return;
    }
    tasks.push_back(std::move(task).value());
  }

  pollPass(first, stop);
  bool first_health = true;
  if (all_given()) {
    healthPass(all_checks());
    first_health = false;
  }
  // Once appends work again after failing, the health document that says
  // they failed goes out at once rather than at the next health pass.
  const auto report_recovery = [&] {
    if (!first_health && recovered()) healthPass(all_checks());
  };
  Ticker poll(start, kPollPeriod);
  Ticker health(start, kHealthPeriod);
  while (!stop.stop_requested()) {
    const sys::WakeReason why = clock_->SleepUntil(Earliest({poll.next(), health.next()}), stop, &woken);
    if (why == sys::WakeReason::kStopped) return;
    if (why == sys::WakeReason::kWoken) {
      if (first_health && all_given()) {
        healthPass(all_checks());
        first_health = false;
      } else {
        report_recovery();
      }
    }
    if (poll.Due(clock_->Monotonic())) {
      poll.Take(clock_->Monotonic());
      pollPass(first, stop);
      if (stop.stop_requested()) return;
      report_recovery();
    }
    if (health.Due(clock_->Monotonic())) {
      health.Take(clock_->Monotonic());
      healthPass(all_checks());
      first_health = false;
    }
  }
}

void Agent::pollPass(events::Source& source, std::stop_token stop) {
  // A backlog of log lines comes in bounded parts, each spooled before the
  // next is read.
  // What the poll held is measured while each part is still alive: a large
  // poll's pages are handed back once it is over (an agent that drained a
  // backlog would otherwise keep its peak size).
  const size_t before = sys::AllocatedBytes();
  size_t held = 0;
  source.PollInto([&](std::vector<telemetry::Doc>& part) -> qovi::Status {
    if (const size_t now = sys::AllocatedBytes(); now > before) held = std::max(held, now - before);
    qovi::Status st = enqueue(part, "events");
    // A document that cannot be encoded fails every time: its part is not
    // read again (the loss is on standard error).
    if (!st.ok() && st.error().Is(telemetry::kErrUnencodable)) return OkStatus();
    return st;
  }, stop);
  if (held > sys::kTrimAfterBytes) {
    telemetry::ReleaseEnqueueBuffer();
    telemetry::ReleaseThreadBlocks();
    sys::TrimAllocator();
  }
}

health::Check spoolCheck(const std::string& error) {
  return health::Check{"agent.spool", "Telemetry spool", false, error};
}

void Agent::healthPass(const std::vector<health::Check>& checks) {
  std::vector<std::string> gaps = health::Gaps(checks);
  {
    std::lock_guard<std::mutex> lock(mu_);
    health_gaps_ = std::move(gaps);
  }
  // Appends that failed since the last health document went out: the
  // document says so, from whichever loop they failed in (the status shows
  // it live).
  std::string failure;
  {
    std::lock_guard<std::mutex> lock(spool_mu_);
    failure = spool_failure_;
  }
  std::vector<health::Check> all = checks;
  if (!failure.empty()) all.push_back(spoolCheck(failure));
  if (all.empty()) return;
  std::vector<telemetry::Doc> docs;
  docs.push_back(health::Doc(all, clock_->Now()));
  if (enqueue(docs, "health").ok() && !failure.empty()) {
    std::lock_guard<std::mutex> lock(spool_mu_);
    if (spool_failure_ == failure) spool_failure_.clear();
  }
}

// ---- output ----------------------------------------------------------------

void Agent::printOut(std::string_view text) { options_.out(text); }
void Agent::printErr(std::string_view text) { options_.err(text); }

}  // namespace qovi::agent

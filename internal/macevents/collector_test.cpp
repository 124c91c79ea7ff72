/*
 * Tests the macOS eslogger collector, whose supervisor thread starts eslogger on the first Poll or
 * Health, buffers its output lines, restarts it after growing waits and turns the buffered lines
 * into documents when polled. Most tests drive it through a scripted fake launcher and a fake
 * clock. ObservingLauncher wraps the launcher so a test can read start times and wait for lines as
 * they are read, and CollectorTestPeer reads the collector's mutex-guarded buffer and supervisor.
 * A sleeper on the fake clock is the usual sign that a run is over, because the supervisor sleeps
 * only between runs. StandInTest runs real shell scripts in eslogger's place to check kills,
 * stderr trimming and line limits on real processes.
 */
#include "internal/macevents/collector.h"

#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "internal/base/strings.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/fake_host.h"
#include "internal/testkit/fake_process.h"
#include "internal/testkit/temp_dir.h"
#include "internal/testkit/wait.h"

namespace qovi::macevents {

// Reaches into a collector for what a test cannot bring about from outside.
class CollectorTestPeer {
 public:
  // The first step of Close alone: a Close that ran before the supervisor
  // stored the child it was starting, and so found none to kill.
  static void RequestStop(Collector& c) { c.stop_.request_stop(); }
  // Waits for a supervisor that ends by itself.
  static void JoinSupervisor(Collector& c) {
    // The task is moved out under the lock and joined after the lock is released, so a supervisor
    // that still needs mu_ while it winds down is not blocked by this join.
    sys::Task supervisor;
    {
      std::lock_guard<std::mutex> lock(c.mu_);
      supervisor = std::move(c.supervisor_);
    }
    supervisor.Join();
  }
  // The count of raw lines still held, read under the same mutex the supervisor takes when it
  // appends a line.
  static size_t Buffered(Collector& c) {
    std::lock_guard<std::mutex> lock(c.mu_);
    return c.lines_.size();
  }
};

namespace {

using namespace std::chrono_literals;
using sys::ReadOutcome;
using testkit::ProcessScript;
using Peer = CollectorTestPeer;

// One su event carrying the given global_seq_num; the tests expect the event id to be built from
// that number plus a colon, so Line(3) gives the id for "3:".
std::string Line(int seq) { return R"({"event":{"su":{"success":true}},"global_seq_num":)" + std::to_string(seq) + "}"; }

// A child that hands out its lines, leaves stderr_text on standard error, then exits with status.
ProcessScript Exits(std::string stderr_text, Status status, std::vector<std::string> lines = {}) {
  ProcessScript s;
  s.lines = std::move(lines);
  s.stderr_text = std::move(stderr_text);
  s.status = std::move(status);
  return s;
}

// A child that hands out its lines and then keeps running until it is killed, so a test can push
// more lines or exercise Close.
ProcessScript Runs(std::vector<std::string> lines = {}) {
  ProcessScript s;
  s.lines = std::move(lines);
  s.run_until_killed = true;
  return s;
}

// A launcher that notes the clock's time of every start, can act right after
// one, and tells a waiting test about each line its processes hand out.
class ObservingLauncher final : public sys::ProcessLauncher {
 public:
  // Both arguments are held by reference and must outlive the launcher.
  ObservingLauncher(sys::ProcessLauncher& inner, sys::Clock& clock) : inner_(inner), clock_(clock) {}

  // Runs on the supervisor's thread after every start attempt, failed ones too, and before the
  // child reaches the collector, which gives a test a window the collector has not yet seen.
  std::function<void()> after_start;  // set before the collector starts

  Result<std::unique_ptr<sys::Process>> Start(const std::vector<std::string>& argv,
                                              const sys::ProcessOptions& options) override {
    // The time is recorded even when the start fails, so starts() lists every attempt, including
    // the failed ones counted in the restart test.
    Result<std::unique_ptr<sys::Process>> started = inner_.Start(argv, options);
    {
      std::lock_guard<std::mutex> lock(mu_);
      starts_.push_back(clock_.Monotonic());
    }
    if (after_start) after_start();
    if (!started.ok()) return started;
    // The child is wrapped so that each line it hands out is counted and announced to
    // WaitForLines.
    return std::unique_ptr<sys::Process>(std::make_unique<Observed>(this, std::move(started).value()));
  }

  std::vector<sys::MonoTime> starts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return starts_;
  }
  // A line is counted when ReadLine returns it, just before the collector buffers it, which is why
  // tests also wait on Peer::Buffered.
  bool WaitForLines(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return lines_ >= n; });
  }

 private:
  // Forwards every call to the wrapped child and counts only the kLine outcomes; end-of-output,
  // too-long and stop outcomes pass through unchanged.
  class Observed final : public sys::Process {
   public:
    Observed(ObservingLauncher* owner, std::unique_ptr<sys::Process> inner)
        : owner_(owner), inner_(std::move(inner)) {}
    ReadOutcome ReadLine(std::string& line, std::stop_token stop) override {
      ReadOutcome o = inner_->ReadLine(line, std::move(stop));
      if (o == ReadOutcome::kLine) {
        std::lock_guard<std::mutex> lock(owner_->mu_);
        ++owner_->lines_;
        owner_->cv_.notify_all();
      }
      return o;
    }
    void Kill() override { inner_->Kill(); }
    Status Wait() override { return inner_->Wait(); }
    int ExitCode() const override { return inner_->ExitCode(); }
    std::string Stderr() const override { return inner_->Stderr(); }

   private:
    ObservingLauncher* owner_;
    std::unique_ptr<sys::Process> inner_;
  };

  sys::ProcessLauncher& inner_;
  sys::Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<sys::MonoTime> starts_;  // guarded by mu_
  size_t lines_ = 0;                   // guarded by mu_
};

class CollectorTest : public ::testing::Test {
 protected:
  // The err sink is called from the supervisor's thread, so it appends under mu_; look_path always
  // finds the tool, and the fake clock serves both the waits and the parsing.
  Options MakeOptions() {
    Options o;
    o.launcher = &observed_;
    o.look_path = [](std::string_view) -> Result<std::string> { return std::string("/usr/bin/eslogger"); };
    o.clock = &clock_;
    o.parse = ParseEnv{&names_, &clock_};
    o.err = [this](std::string_view text) {
      std::lock_guard<std::mutex> lock(mu_);
      err_ += text;
    };
    return o;
  }
  std::unique_ptr<Collector> Make() { return Make(MakeOptions()); }
  std::unique_ptr<Collector> Make(Options o) {
    // Every collector uses "dev-1" as its device id, which is why the expected event ids are all
    // built with "dev-1".
    return NewCollector([] { return std::string("dev-1"); }, std::move(o));
  }
  std::string err() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }
  static health::Check EsloggerCheck(bool ok, std::string detail) {
    return {"macos.eslogger", "Endpoint Security (eslogger)", ok, std::move(detail)};
  }
  static std::string LastError(std::string_view text) {
    // The detail that health shows for a failed run: the Full Disk Access hint followed by the
    // last error.
    return std::string(kFullDiskAccessHint) + "; last error: " + std::string(text);
  }
  // Seconds since the fake clock's start, of each start.
  static std::vector<int64_t> Seconds(const std::vector<sys::MonoTime>& at) {
    // Starts at the fake clock's default time and 5s after it give {0, 5}.
    std::vector<int64_t> s;
    for (sys::MonoTime t : at) {
      s.push_back(std::chrono::duration_cast<std::chrono::seconds>(t - testkit::FakeClock::kDefaultMonotonic).count());
    }
    return s;
  }

  testkit::FakeLauncher launcher_;
  testkit::FakeClock clock_;
  // Declared after launcher_ and clock_ because it holds references to both, and members are built
  // in declaration order.
  ObservingLauncher observed_{launcher_, clock_};
  testkit::FakeHost host_;
  // Holds a reference to host_, which is declared above it.
  UserNames names_{host_};
  std::mutex mu_;
  std::string err_;  // guarded by mu_
};

// Compares all four fields and prints the actual check, so a failure shows which field differs.
MATCHER_P(IsCheck, want, "") {
  *result_listener << "{" << arg.id << ", " << arg.name << ", " << arg.ok << ", " << arg.detail << "}";
  return arg.id == want.id && arg.name == want.name && arg.ok == want.ok && arg.detail == want.detail;
}

TEST_F(CollectorTest, NothingRunsBeforeTheFirstPollOrHealth) {
  // The collector is only created here, and Close comes before any Poll or Health, so no start is
  // expected.
  auto c = Make();
  EXPECT_EQ(launcher_.start_count(), 0u);
  c->Close();
  EXPECT_EQ(launcher_.start_count(), 0u);
}

TEST_F(CollectorTest, PollTurnsTheBufferedLinesIntoDocumentsInOrder) {
  // "not json" and the event that names two kinds give no document, so these five lines yield
  // three documents.
  launcher_.Add(Exits("", OkStatus(), {Line(1), "not json", Line(2), R"({"event":{"a":{},"b":{}}})", Line(3)}));
  auto c = Make();
  EXPECT_THAT(c->Health(), ::testing::ElementsAre(IsCheck(EsloggerCheck(true, kFullDiskAccessHint))));
  // The supervisor sleeps only after it has reaped the child, so one sleeper means the run has
  // ended and its lines are buffered.
  ASSERT_TRUE(clock_.WaitForSleepers(1));  // the run is over

  ASSERT_EQ(launcher_.StartArgvs().size(), 1u);
  EXPECT_EQ(launcher_.StartArgvs()[0],
            (std::vector<std::string>{"eslogger", "exec", "authentication", "sudo", "su", "login_login",
                                      "openssh_login", "btm_launch_item_add", "tcc_modify", "xp_malware_detected"}));
  const sys::ProcessOptions& how = launcher_.Children()[0]->options();
  EXPECT_EQ(how.stderr_mode, sys::StderrMode::kKeep);
  // The child reads with a 256 KiB initial buffer, allows lines up to 8 MiB and keeps 4096 bytes
  // of stderr.
  EXPECT_EQ(how.initial_buffer, 262144u);
  EXPECT_EQ(how.max_line, 8388608u);
  EXPECT_EQ(how.max_stderr, 4096u);

  std::vector<telemetry::Doc> docs = c->Poll();
  ASSERT_EQ(docs.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    // The three kept lines appear in order with ids "1:", "2:", "3:".
    EXPECT_EQ(docs[i].String("event.id"), telemetry::EventID("dev-1", "esf", std::to_string(i + 1) + ":"));
  }
  EXPECT_TRUE(c->Poll().empty());
  // A clean exit with nothing on standard error records nothing.
  EXPECT_THAT(c->Health(), ::testing::ElementsAre(IsCheck(EsloggerCheck(true, kFullDiskAccessHint))));
  EXPECT_EQ(err(), "");
  // A single 5s wait: the fake clock never advances, so the supervisor stays in its first restart
  // wait.
  EXPECT_EQ(clock_.SleepDurations(), (std::vector<sys::Duration>{5s}));
}

// A line of exactly `bytes` bytes, numbered by seq.
std::string LineOf(size_t bytes, int seq) {
  std::string head = R"({"event":{"exec":{"args":[")";
  std::string tail = R"("]}},"global_seq_num":)" + std::to_string(seq) + "}";
  // The head is 27 bytes and the tail 24 for a one-digit seq, so LineOf(200, 5) pads with 149 a's;
  // bytes must be at least the head plus the tail.
  return head + std::string(bytes - head.size() - tail.size(), 'a') + tail;
}

constexpr size_t kMiB = 1024 * 1024;

TEST_F(CollectorTest, TheBufferIsBoundedInBytesAndAPollComesInParts) {
#if defined(__SANITIZE_THREAD__)
  // 200 MiB of lines take minutes under the race detector, and the bounds
  // are no race: the other builds run this.
  GTEST_SKIP() << "too slow under ThreadSanitizer";
#endif
  // Each case pairs the line sizes the child writes with the expected part sizes and the count of
  // dropped lines.
  struct Case {
    const char* name;
    std::vector<size_t> sizes;         // the lines the logger writes
    std::vector<size_t> parts;         // documents in each part handed on
    int64_t dropped;
  };
  const Case cases[] = {
      // 64 lines of 1 MiB fill the buffer exactly; the next is dropped and so
      // is a small one after it; the poll hands on 4 MiB of lines at a time.
      {"megabyte lines", [] {
         // 66 lines of 1 MiB plus one of 100 bytes: the first 64 fill 64 MiB, and the next two and
         // the small one are dropped, 3 in all, leaving 16 parts of 4 MiB each.
         std::vector<size_t> v(66, kMiB);
         v.push_back(100);
         return v;
       }(),
       std::vector<size_t>(16, 4), 3},
      // A line longer than a part is a part of its own; one that would pass
      // 64 MiB is dropped while smaller ones that fit are still kept.
      {"long lines", [] {
         // The seven lines just under 8 MiB and the 4 MiB line are one part each; 5 MiB would pass
         // 64 MiB and is dropped; 100 bytes plus 4 MiB minus 200 share the last part.
         std::vector<size_t> v(7, 8 * kMiB - 1);
         v.insert(v.end(), {4 * kMiB, 5 * kMiB, 100, 4 * kMiB - 200});
         return v;
       }(),
       {1, 1, 1, 1, 1, 1, 1, 1, 2}, 1},
      // Small lines come a thousand at a time.
      {"small lines", std::vector<size_t>(2500, 200), {1000, 1000, 500}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    for (size_t i = 0; i < c.sizes.size(); ++i) lines.push_back(LineOf(c.sizes[i], static_cast<int>(i)));
    launcher_.Add(Exits("", OkStatus(), std::move(lines)));
    auto col = Make();
    (void)col->Health();
    ASSERT_TRUE(clock_.WaitForSleepers(1));  // the run is over
    std::vector<size_t> parts;
    std::vector<std::string> ids;
    // The callback receives each part as it is parsed, and its OkStatus lets the poll go on to the
    // next part.
    col->PollInto([&](std::vector<telemetry::Doc>& part) {
      parts.push_back(part.size());
      for (const telemetry::Doc& d : part) ids.push_back(d.String("event.id"));
      return OkStatus();
    });
    EXPECT_EQ(parts, c.parts);
    std::vector<std::string> want;
    for (size_t i = 0, bytes = 0; i < c.sizes.size(); ++i) {
      // Mirrors the buffer's admission rule: a line is kept only while the count stays under
      // kBufferLimit and the bytes within kBufferBytes, and a dropped line does not stop smaller
      // ones after it.
      if (want.size() >= kBufferLimit || bytes + c.sizes[i] > kBufferBytes) continue;
      bytes += c.sizes[i];
      want.push_back(telemetry::EventID("dev-1", "esf", std::to_string(i) + ":"));
    }
    EXPECT_EQ(ids, want);
    const std::vector<health::Check> checks = col->Health();
    if (c.dropped == 0) {
      EXPECT_EQ(checks.size(), 1u);
    } else {
      ASSERT_EQ(checks.size(), 2u);
      EXPECT_EQ(checks[1].detail, std::to_string(c.dropped) + " events dropped because the buffer was full");
    }
    EXPECT_EQ(Peer::Buffered(*col), 0u);
    col->Close();
    // Moves the shared fake clock past this case's pending restart wait before the next case waits
    // for a sleeper of its own.
    clock_.AdvanceToNextDeadline();
  }
}

TEST_F(CollectorTest, APollTakesOnlyWhatWasBufferedWhenItBegan) {
  launcher_.Add(Runs());
  auto c = Make();
  (void)c->Poll();
  ASSERT_TRUE(launcher_.WaitForStarts(1, 10s));
  std::shared_ptr<testkit::FakeChild> child = launcher_.Children().at(0);
  for (int i = 0; i < 1500; ++i) child->Push(Line(i));
  ASSERT_TRUE(observed_.WaitForLines(1500));
  // The observer sees a line just before the buffer takes it.
  ASSERT_TRUE(testkit::WaitUntil([&] { return Peer::Buffered(*c) == 1500u; }));
  // Lines that arrive while the poll runs wait for the next one.
  std::vector<size_t> parts;
  c->PollInto([&](std::vector<telemetry::Doc>& part) {
    parts.push_back(part.size());
    // This line arrives while the first part is handed on, so the expected parts stay {1000, 500}
    // and it waits for the next Poll.
    if (parts.size() == 1) child->Push(Line(1500));
    return OkStatus();
  });
  EXPECT_EQ(parts, (std::vector<size_t>{1000, 500}));
  ASSERT_TRUE(observed_.WaitForLines(1501));
  std::vector<telemetry::Doc> next = c->Poll();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].String("event.id"), telemetry::EventID("dev-1", "esf", "1500:"));
  c->Close();
}

TEST_F(CollectorTest, AStopRequestEndsAPollBetweenParts) {
  launcher_.Add(Runs());
  auto c = Make();
  (void)c->Poll();
  ASSERT_TRUE(launcher_.WaitForStarts(1, 10s));
  std::shared_ptr<testkit::FakeChild> child = launcher_.Children().at(0);
  for (int i = 0; i < 2500; ++i) child->Push(Line(i));
  ASSERT_TRUE(observed_.WaitForLines(2500));
  // The observer sees a line just before the buffer takes it.
  ASSERT_TRUE(testkit::WaitUntil([&] { return Peer::Buffered(*c) == 2500u; }));
  // The stop comes while the first part is handed on: the poll ends after
  // it, and the lines not yet parsed stay buffered, in order.
  std::stop_source stopping;
  std::vector<size_t> parts;
  c->PollInto(
      [&](std::vector<telemetry::Doc>& part) {
        parts.push_back(part.size());
        // Stopping during the first part ends the poll after that part; the 1500 lines not yet
        // parsed stay buffered, and the next Poll begins at "1000:".
        stopping.request_stop();
        return OkStatus();
      },
      stopping.get_token());
  EXPECT_EQ(parts, (std::vector<size_t>{1000}));
  EXPECT_EQ(Peer::Buffered(*c), 1500u);
  std::vector<telemetry::Doc> rest = c->Poll();
  ASSERT_EQ(rest.size(), 1500u);
  EXPECT_EQ(rest.front().String("event.id"), telemetry::EventID("dev-1", "esf", "1000:"));
  c->Close();
}

TEST_F(CollectorTest, RestartWaitsGrowToTheCapAndAFirstLineResetsThem) {
  // Eight runs that fail without output, then a ninth that writes one line before failing; the
  // line resets the restart wait.
  for (int i = 0; i < 8; ++i) launcher_.Add(Exits("", sys::ExitStatusError(1)));
  launcher_.Add(Exits("", sys::ExitStatusError(1), {Line(1)}));
  // Then the queue is empty: starts fail, and are retried the same way.
  auto c = Make();
  (void)c->Poll();
  // Each round waits for the nth sleep to begin and for the supervisor to be asleep in it, then
  // moves past its deadline, except after the eleventh.
  for (size_t n = 1; n <= 11; ++n) {
    ASSERT_TRUE(clock_.WaitForSleeps(n));
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    if (n < 11) {
      ASSERT_TRUE(clock_.AdvanceToNextDeadline());
    }
  }
  // Waits double from 5s to the 320s cap; after the ninth run's line they start again at 5s, and
  // the two failed starts from the empty queue continue with 10s and 20s.
  EXPECT_EQ(clock_.SleepDurations(),
            (std::vector<sys::Duration>{5s, 10s, 20s, 40s, 80s, 160s, 320s, 320s, 5s, 10s, 20s}));
  // Each start is the previous one plus its wait: 635 + 320 = 955, then 955 + 5 = 960 and 960 + 10
  // = 970.
  EXPECT_EQ(Seconds(observed_.starts()), (std::vector<int64_t>{0, 5, 15, 35, 75, 155, 315, 635, 955, 960, 970}));
  // Health shows the latest failure, a start that found no program, and not the earlier exit
  // status.
  EXPECT_THAT(c->Health()[0], IsCheck(EsloggerCheck(false, LastError("starting eslogger: exec: \"eslogger\": "
                                                                     "executable file not found in $PATH"))));
  // Failed starts are not printed; every stopped run is.
  std::string printed;
  // Nine runs ended with exit status 1 and each is printed once; the failed starts print nothing.
  for (int i = 0; i < 9; ++i) printed += "qovi: eslogger: exit status 1\n";
  EXPECT_EQ(err(), printed);
}

TEST_F(CollectorTest, StopTextsAndTheirHealth) {
  struct Case {
    std::string name;
    std::variant<ProcessScript, Error> run;
    health::Check want;
    std::string printed;
  };
  const std::string not_privileged = "Failed to create ES client: ES_NEW_CLIENT_RESULT_ERR_NOT_PRIVILEGED";
  const std::string not_permitted = "Failed to create ES client: ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED";
  // NOT_PRIVILEGED anywhere in stderr gives the root hint; otherwise trimmed stderr, or the exit
  // status when stderr is blank, follows "eslogger stopped: ", and a clean exit that says nothing
  // stays healthy.
  const Case cases[] = {
      {"not root", Exits("\n" + not_privileged + "\n", sys::ExitStatusError(1)),
       EsloggerCheck(false, kNotRootHint), "qovi: eslogger: " + not_privileged + "\n"},
      {"no full disk access", Exits(not_permitted + "\n", sys::ExitStatusError(1)),
       EsloggerCheck(false, LastError("eslogger stopped: " + not_permitted)),
       "qovi: eslogger: " + not_permitted + "\n"},
      {"standard error before the exit status", Exits("warning", sys::ExitStatusError(3)),
       EsloggerCheck(false, LastError("eslogger stopped: warning")), "qovi: eslogger: warning\n"},
      {"nothing but a status", Exits(" \n", sys::SignalError(SIGTERM)),
       EsloggerCheck(false, LastError("eslogger stopped: signal: terminated")),
       "qovi: eslogger: signal: terminated\n"},
      {"something said on a clean exit", Exits("bye", OkStatus()),
       EsloggerCheck(false, LastError("eslogger stopped: bye")), "qovi: eslogger: bye\n"},
      {"a clean exit", Exits("", OkStatus()), EsloggerCheck(true, kFullDiskAccessHint), ""},
      {"cannot start", Error("fork/exec /usr/bin/eslogger: permission denied"),
       EsloggerCheck(false, LastError("starting eslogger: fork/exec /usr/bin/eslogger: permission denied")), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case either runs a scripted child or makes the launcher's Start return the error.
    if (const auto* script = std::get_if<ProcessScript>(&c.run)) {
      launcher_.Add(*script);
    } else {
      launcher_.AddStartError(std::get<Error>(c.run));
    }
    {
      // The fixture is shared across cases, so err_ and the recorded sleeps are cleared, letting
      // WaitForSleeps(1) see only this case's restart wait.
      std::lock_guard<std::mutex> lock(mu_);
      err_.clear();
    }
    clock_.ClearSleeps();
    auto collector = Make();
    (void)collector->Poll();
    ASSERT_TRUE(clock_.WaitForSleeps(1));
    EXPECT_THAT(collector->Health(), ::testing::ElementsAre(IsCheck(c.want)));
    EXPECT_EQ(err(), c.printed);
    collector->Close();
  }
}

TEST_F(CollectorTest, TheFirstLineOfARunClearsTheError) {
  // The first run fails as not privileged; the second writes two lines and keeps running.
  launcher_.Add(Exits("ES_NEW_CLIENT_RESULT_ERR_NOT_PRIVILEGED", sys::ExitStatusError(1)));
  launcher_.Add(Runs({Line(1), Line(2)}));
  auto c = Make();
  (void)c->Health();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(c->Health()[0].detail, kNotRootHint);
  // Moves past the 5s restart wait so the second run starts.
  clock_.Advance(5s);
  // The second line is read once the first has been handled.
  ASSERT_TRUE(observed_.WaitForLines(2));
  EXPECT_THAT(c->Health(), ::testing::ElementsAre(IsCheck(EsloggerCheck(true, kFullDiskAccessHint))));
}

TEST_F(CollectorTest, WithoutTheToolNothingIsStartedAndHealthSaysWhy) {
  Options o = MakeOptions();
  // When look_path fails, nothing is started and nothing sleeps, and every Poll and Health gives
  // the same answer.
  o.look_path = [](std::string_view name) -> Result<std::string> { return sys::NotFoundError(name); };
  auto c = Make(o);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(c->Poll().empty());
    EXPECT_THAT(c->Health(),
                ::testing::ElementsAre(IsCheck(EsloggerCheck(false, "eslogger not found (macOS 13 or later is required)"))));
  }
  c->Close();
  EXPECT_EQ(launcher_.start_count(), 0u);
  EXPECT_TRUE(clock_.Sleeps().empty());
}

TEST_F(CollectorTest, NoPipeEndsSupervision) {
  // A start error marked with sys::kErrPipe ends the supervisor instead of scheduling a restart:
  // one start and no sleep.
  launcher_.AddStartError(Error("pipe: too many open files", &sys::kErrPipe, EMFILE));
  auto c = Make();
  (void)c->Health();
  // Joining on another thread turns a supervisor that keeps going into a failure after 10s instead
  // of a hang; Close then ends it.
  auto joined = std::async(std::launch::async, [&] { Peer::JoinSupervisor(*c); });
  if (joined.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the supervisor went on";
    c->Close();
  }
  EXPECT_EQ(launcher_.start_count(), 1u);
  EXPECT_TRUE(clock_.Sleeps().empty());
  EXPECT_THAT(c->Health(), ::testing::ElementsAre(IsCheck(EsloggerCheck(false, LastError("pipe: too many open files")))));
}

TEST_F(CollectorTest, CloseKillsTheRunningChildAndPollKeepsWhatWasRead) {
  launcher_.Add(Runs({Line(1), Line(2)}));
  auto c = Make();
  (void)c->Health();
  ASSERT_TRUE(observed_.WaitForLines(2));
  c->Close();
  ASSERT_EQ(launcher_.Children().size(), 1u);
  // Close both kills and reaps the running child.
  EXPECT_TRUE(launcher_.Children()[0]->killed());
  EXPECT_TRUE(launcher_.Children()[0]->waited());
  EXPECT_EQ(c->Poll().size(), 2u);
  // The stop's own kill is not a failure of the logger: nothing is said.
  EXPECT_EQ(err(), "");
  // The kill that Close sends is not a failure of the logger, so health stays as it was after the
  // lines were read.
  EXPECT_THAT(c->Health(), ::testing::ElementsAre(IsCheck(EsloggerCheck(true, kFullDiskAccessHint))));
  EXPECT_EQ(launcher_.start_count(), 1u);
  c->Close();  // again: nothing more happens
}

TEST_F(CollectorTest, CloseThatMissedTheNewChildStillEndsIt) {
  launcher_.Add(Runs());
  std::unique_ptr<Collector> c;
  // The stop arrives before the collector has stored the new child, so only the supervisor can
  // still kill it; c is assigned before Poll brings about the first start.
  observed_.after_start = [&c] { Peer::RequestStop(*c); };
  c = Make();
  (void)c->Poll();
  // The supervisor ends by itself once the child it started is killed.
  auto joined = std::async(std::launch::async, [&] { Peer::JoinSupervisor(*c); });
  if (joined.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the child runs on unseen";
    c->Close();
  }
  ASSERT_EQ(launcher_.Children().size(), 1u);
  EXPECT_TRUE(launcher_.Children()[0]->killed());
  c->Close();
}

TEST_F(CollectorTest, CloseNeverSignalsAChildAlreadyReaped) {
  // The child has already exited and the supervisor is sleeping, so Close has no process to signal
  // and kill_calls must stay zero.
  launcher_.Add(Exits("", sys::ExitStatusError(1)));
  auto c = Make();
  (void)c->Poll();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  c->Close();
  ASSERT_EQ(launcher_.Children().size(), 1u);
  EXPECT_EQ(launcher_.Children()[0]->kill_calls(), 0);
  // It ended on its own before the stop: that is still reported.
  EXPECT_EQ(err(), "qovi: eslogger: exit status 1\n");
}

TEST_F(CollectorTest, ALineOverTheLimitEndsTheRunningChildAndRestartsIt) {
  ProcessScript blocked = Runs({Line(1)});
  // After Line(1) the fake child reports a line over the limit while still running, so the
  // collector must kill it rather than wait for it to exit.
  blocked.end = ReadOutcome::kTooLong;
  launcher_.Add(blocked);
  launcher_.Add(Runs());
  auto c = Make();
  (void)c->Health();
  ASSERT_TRUE(clock_.WaitForSleepers(1)) << "the wait for the blocked child never ended";
  EXPECT_TRUE(launcher_.Children()[0]->killed());
  EXPECT_THAT(c->Health(), ::testing::ElementsAre(IsCheck(
                               EsloggerCheck(false, LastError("eslogger stopped: output line longer than 8388608 bytes")))));
  EXPECT_EQ(err(), "qovi: eslogger: output line longer than 8388608 bytes\n");
  // The line read before the overlong one stays buffered.
  EXPECT_EQ(c->Poll().size(), 1u);
  // After the 5s restart wait, a second start follows.
  clock_.Advance(5s);
  EXPECT_TRUE(launcher_.WaitForStarts(2, 10s));
}

TEST_F(CollectorTest, ACollectorClosedFirstStartsNothing) {
  launcher_.Add(Runs());
  auto c = Make();
  // Close before anything has started: later calls start nothing, and Health still returns one
  // check.
  c->Close();
  EXPECT_TRUE(c->Poll().empty());
  EXPECT_EQ(c->Health().size(), 1u);
  c.reset();  // joins the supervisor that Poll started
  EXPECT_EQ(launcher_.start_count(), 0u);
}

// Poll, Health and Close on the events loop's thread while the supervisor
// restarts children and buffers their lines.
TEST_F(CollectorTest, PollHealthAndCloseRaceTheSupervisor) {
  // Auto-advance lets every restart wait pass at once, so 40 runs cycle while this thread polls.
  clock_.SetAutoAdvance(true);
  constexpr int kRuns = 40, kLines = 50;
  int seq = 0;
  for (int r = 0; r < kRuns; ++r) {
    std::vector<std::string> lines;
    for (int i = 0; i < kLines; ++i) lines.push_back(Line(++seq));
    // Odd runs add NOT_PERMITTED to stderr, so the health detail keeps changing while it is being
    // read.
    launcher_.Add(Exits(r % 2 == 0 ? "" : "ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED", sys::ExitStatusError(1),
                        std::move(lines)));
  }
  auto c = Make();
  size_t docs = 0;
  std::vector<std::string> ids;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Polls until all 2000 documents arrive or 60s of real time pass.
  while (docs < kRuns * kLines && std::chrono::steady_clock::now() < deadline) {
    for (telemetry::Doc& d : c->Poll()) ids.push_back(d.String("event.id"));
    docs = ids.size();
    EXPECT_FALSE(c->Health().empty());
  }
  ASSERT_EQ(docs, size_t{kRuns * kLines});
  // Ids must run 1 to 2000 without a gap or a change of order across restarts.
  for (int i = 0; i < kRuns * kLines; ++i) {
    ASSERT_EQ(ids[i], telemetry::EventID("dev-1", "esf", std::to_string(i + 1) + ":")) << i;
  }
  c->Close();

  // A Close that lands in the middle of a run.
  clock_.SetAutoAdvance(false);
  launcher_.Add(Runs());
  // Counts from the first half, so the new child is found by its index.
  const size_t starts = launcher_.start_count();
  const size_t children = launcher_.Children().size();
  auto d = Make();
  (void)d->Poll();
  ASSERT_TRUE(launcher_.WaitForStarts(starts + 1, 10s));
  std::shared_ptr<testkit::FakeChild> child = launcher_.Children().at(children);
  // Pushes until it is stopped or the child is killed, so Close lands while lines are still
  // arriving.
  std::jthread writer([child](std::stop_token stop) {
    for (int i = 0; i < 20000 && !stop.stop_requested() && !child->killed(); ++i) child->Push(Line(i));
  });
  for (int i = 0; i < 20; ++i) {
    (void)d->Poll();
    (void)d->Health();
  }
  d->Close();
  writer.request_stop();
  EXPECT_TRUE(child->killed());
}

// ---- with stand-ins for eslogger, as real processes -------------------------

class StandInTest : public CollectorTest {
 protected:
  // An executable stand-in for eslogger: checks its arguments, then runs body.
  std::string StandIn(const std::string& body) {
    // The script exits 2 with a message unless it gets exactly the argument list the collector
    // passes; mode 0755 lets it run.
    return dir_.WriteFile("eslogger",
                          "#!/bin/sh\n"
                          "[ \"$*\" = \"exec authentication sudo su login_login openssh_login btm_launch_item_add "
                          "tcc_modify xp_malware_detected\" ] || { echo \"unexpected arguments: $*\" >&2; exit 2; }\n" +
                              body,
                          0755);
  }
  // The real launcher, wrapped by the observer, runs the script given as program and found by the
  // real LookPath.
  std::unique_ptr<Collector> MakeReal(const std::string& program) {
    Options o = MakeOptions();
    o.launcher = &launcher_real_;
    o.program = program;
    o.look_path = sys::LookPath;
    return Make(o);
  }
  // The stand-in's process (its pid written to "pid" before anything else)
  // no longer exists.
  void ExpectGone(const std::string& file = "pid") {
    SCOPED_TRACE(file);
    // The file may be empty when the script was killed before writing to it.
    std::string pid_text(base::TrimSpace(testkit::ReadAll(dir_.Join(file))));
    if (pid_text.empty()) return;  // ended before it got that far
    std::optional<int64_t> pid = base::ParseInt(pid_text);
    ASSERT_TRUE(pid.has_value()) << pid_text;
    // Waits until no process has that pid.
    EXPECT_TRUE(testkit::WaitUntilGone(pid_text))
        << "process " << pid_text << " is still there";
  }

  testkit::TempDir dir_;
  // Real processes, but starts are timed on the fake clock, so restart waits still follow the fake
  // clock.
  ObservingLauncher launcher_real_{sys::RealLauncher(), clock_};
};

TEST_F(StandInTest, RecordedEventsBecomeDocuments) {
  // The recorded events sit in testdata beside this source file.
  const std::string testdata = std::filesystem::path(__FILE__).parent_path() / "testdata";
  auto c = MakeReal(StandIn("cd '" + testdata + "' && cat xprules-exec-1.ndjson xprules-exec-dscl.ndjson "
                           "xprules-authentication-od-sshd.ndjson xprules-openssh_login-success.ndjson "
                           "xprules-btm_launch_item_add.ndjson xprules-xp_malware_detected.ndjson\n"));
  (void)c->Poll();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  std::vector<std::string> actions;
  for (const telemetry::Doc& d : c->Poll()) actions.push_back(d.String("event.action"));
  // Each of the six files gives one document, in the order cat writes them.
  EXPECT_EQ(actions, (std::vector<std::string>{"exec", "exec", "authentication", "openssh_login",
                                               "btm_launch_item_add", "xp_malware_detected"}));
  EXPECT_EQ(err(), "");
}

TEST_F(StandInTest, AFailingToolIsRestartedAfter5sThen15sAfterTheFirstStart) {
  const std::string text = "Failed to create ES client: ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED";
  auto c = MakeReal(StandIn("echo '" + text + "' >&2\nexit 1\n"));
  (void)c->Poll();
  for (size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(clock_.WaitForSleeps(n));
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    EXPECT_THAT(c->Health(), ::testing::ElementsAre(IsCheck(EsloggerCheck(false, LastError("eslogger stopped: " + text)))));
    if (n < 3) clock_.AdvanceToNextDeadline();
  }
  // The same 5s-then-10s growth as with the fake launcher, measured from the first start.
  EXPECT_EQ(Seconds(launcher_real_.starts()), (std::vector<int64_t>{0, 5, 15}));
  const std::string once = "qovi: eslogger: " + text + "\n";
  EXPECT_EQ(err(), once + once + once);
}

TEST_F(StandInTest, NotPrivilegedGivesTheRootHint) {
  auto c = MakeReal(StandIn("echo 'ES_NEW_CLIENT_RESULT_ERR_NOT_PRIVILEGED' >&2\nexit 1\n"));
  (void)c->Health();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_THAT(c->Health(), ::testing::ElementsAre(IsCheck(EsloggerCheck(false, kNotRootHint))));
}

TEST_F(StandInTest, TheLineAfterAFullBufferIsDroppedAndCounted) {
  // 50001 lines: the buffer holds 50000, and the last one is dropped and reported as a second
  // health check.
  auto c = MakeReal(StandIn("i=0\nwhile [ $i -lt 50001 ]; do echo '{\"event\":{\"su\":{}}}'; i=$((i+1)); done\n"));
  (void)c->Health();
  ASSERT_TRUE(clock_.WaitForSleepers(1, 60s));
  const health::Check buffer{"macos.eslogger_buffer", "eslogger buffer", false,
                             "1 events dropped because the buffer was full"};
  EXPECT_THAT(c->Health(), ::testing::ElementsAre(IsCheck(EsloggerCheck(true, kFullDiskAccessHint)), IsCheck(buffer)));
  EXPECT_EQ(Peer::Buffered(*c), 50000u);
}

TEST_F(StandInTest, CloseEndsTheRunningToolAtOnce) {
  // exec replaces the shell with sleep, so the pid written is the process Close has to end.
  auto c = MakeReal(StandIn("echo $$ > '" + dir_.Join("pid") + "'\necho '{\"event\":{\"su\":{}}}'\nexec sleep 1000\n"));
  (void)c->Health();
  ASSERT_TRUE(launcher_real_.WaitForLines(1));
  auto closed = std::async(std::launch::async, [&] { c->Close(); });
  // Close must end the sleeping tool within a second rather than wait for it.
  ASSERT_EQ(closed.wait_for(1s), std::future_status::ready);
  ASSERT_FALSE(base::TrimSpace(testkit::ReadAll(dir_.Join("pid"))).empty());
  ExpectGone();
  EXPECT_EQ(c->Poll().size(), 1u);
  EXPECT_EQ(err(), "");
}

TEST_F(StandInTest, CloseRightAfterTheStartEndsTheToolToo) {
  auto c = MakeReal(StandIn("echo $$ > '" + dir_.Join("pid") + "'\nexec sleep 1000\n"));
  (void)c->Poll();
  // Close races the first start, so at most one start happens, and whatever was started must be
  // gone.
  auto closed = std::async(std::launch::async, [&] { c->Close(); });
  ASSERT_EQ(closed.wait_for(1s), std::future_status::ready);
  ExpectGone();
  EXPECT_LE(launcher_real_.starts().size(), 1u);
}

TEST_F(StandInTest, ALineOverTheLimitWhileTheToolBlocksWriting) {
  // The tool ignores broken pipes and stays: only a kill ends it.
  auto c = MakeReal(StandIn("trap '' PIPE\nhead -c 9000000 /dev/zero | tr '\\0' x\nexec sleep 1000\n"));
  (void)c->Health();
  ASSERT_TRUE(clock_.WaitForSleepers(1, 30s)) << "the wait for the tool never ended";
  EXPECT_THAT(c->Health(), ::testing::ElementsAre(IsCheck(
                               EsloggerCheck(false, LastError("eslogger stopped: output line longer than 8388608 bytes")))));
  EXPECT_TRUE(c->Poll().empty());
}

TEST_F(StandInTest, CloseEndsMisbehavingToolsAtOnce) {
  const std::string pid = "echo $$ > '" + dir_.Join("pid") + "'\n";
  const std::string su = R"({"event":{"su":{}}})";
  // An exec line with a megabyte argument, as any local user can make.
  const std::string megabyte_exec =
      "while :; do printf '%s' '{\"event\":{\"exec\":{\"args\":[\"'; head -c 1048576 /dev/zero | tr '\\0' a; "
      "printf '%s\\n' '\"]}}}'; done\n";
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> pid_files;
  };
  const Case cases[] = {
      {"leaves its process group",
       pid + "exec perl -e 'setpgrp(0, getpgrp(getppid())) or die; $| = 1; print qq(" + su + "\\n); sleep 1000'\n",
       {"pid"}},
      {"a descendant keeps stderr", pid + "sleep 1000 >/dev/null & echo $! > '" + dir_.Join("pid2") + "'\necho '" + su +
                                        "'\nexec sleep 1000\n",
       {"pid", "pid2"}},
      {"megabyte argument lists", pid + megabyte_exec, {"pid"}},
      {"floods stderr", pid + "echo '" + su + "'\nexec yes 'warning: flood' >&2\n", {"pid"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& f : c.pid_files) std::filesystem::remove(dir_.Join(f));
    auto col = MakeReal(StandIn(c.body));
    size_t docs = 0;
    // Polls every 1ms, for up to 30s, until a document arrives, so the tool is running and
    // producing output before Close.
    ASSERT_TRUE(testkit::WaitUntil(
        [&] {
          docs += col->Poll().size();
          return docs >= 1;
        },
        30s, 1ms));
    auto closed = std::async(std::launch::async, [&] { col->Close(); });
    ASSERT_EQ(closed.wait_for(2s), std::future_status::ready);
    for (const std::string& f : c.pid_files) ExpectGone(f);
  }
  // The stop texts stay short: what the flood said last.
  const std::string printed = err();
  // Four cases each print at most a 4096-byte stderr tail plus a short prefix.
  EXPECT_LE(printed.size(), 4 * (4096 + 64)) << printed.substr(0, 200);
}

TEST_F(StandInTest, AFloodedStderrKeepsItsLast4KiB) {
  // About 10 MB of stderr and then a final line; only the last 4096 bytes are kept, so the text
  // ends with the final line, its newline trimmed.
  auto c = MakeReal(StandIn("yes 'warning: flood' | head -c 10000005 >&2\necho 'why it stopped' >&2\nexit 1\n"));
  (void)c->Health();
  ASSERT_TRUE(clock_.WaitForSleepers(1, 30s));
  const std::vector<health::Check> checks = c->Health();
  ASSERT_EQ(checks.size(), 1u);
  const std::string prefix = LastError("eslogger stopped: ");
  ASSERT_TRUE(checks[0].detail.starts_with(prefix)) << checks[0].detail.substr(0, 200);
  const std::string text = checks[0].detail.substr(prefix.size());
  EXPECT_LE(text.size(), 4096u);
  // More than 4000 bytes shows that the tail is kept rather than dropped.
  EXPECT_GT(text.size(), 4000u);
  EXPECT_TRUE(text.ends_with("warning: flood\nwhy it stopped")) << text.substr(text.size() - 40);
  EXPECT_EQ(err(), "qovi: eslogger: " + text + "\n");
}

TEST_F(StandInTest, ALoggerThatEndsWhileItsDescendantHoldsStderrIsRestarted) {
  // The logger ends; the helper it left holds stderr open. The run still
  // ends (the helper with it) and the next one follows the restart wait.
  auto c = MakeReal(StandIn("sleep 1000 >/dev/null & echo $! > '" + dir_.Join("pid2") +
                            "'\necho '{\"event\":{\"su\":{}}}'\necho 'lost the client' >&2\nexit 1\n"));
  (void)c->Health();
  ASSERT_TRUE(clock_.WaitForSleepers(1, 30s)) << "the run never ended";
  EXPECT_THAT(c->Health(), ::testing::ElementsAre(IsCheck(EsloggerCheck(false, LastError("eslogger stopped: lost the client")))));
  // The helper that held stderr open ended with the run.
  ExpectGone("pid2");
  EXPECT_EQ(c->Poll().size(), 1u);
}

TEST_F(StandInTest, PollHealthAndCloseRaceAToolThatNeverStops) {
  Options o = MakeOptions();
  // Real launcher and real clock: the tool never stops, so every Health must stay ok while the
  // lines keep coming.
  o.launcher = &sys::RealLauncher();
  o.program = StandIn("while :; do echo '{\"event\":{\"sudo\":{\"success\":false}}}'; done\n");
  o.look_path = sys::LookPath;
  o.clock = &sys::SystemClock();
  auto c = Make(o);
  size_t docs = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (docs < 1000 && std::chrono::steady_clock::now() < deadline) {
    docs += c->Poll().size();
    ASSERT_TRUE(c->Health()[0].ok);
  }
  EXPECT_GE(docs, 1000u);
  auto closed = std::async(std::launch::async, [&] { c->Close(); });
  // Close must end the endlessly writing tool within a second.
  ASSERT_EQ(closed.wait_for(1s), std::future_status::ready);
}

}  // namespace
}  // namespace qovi::macevents

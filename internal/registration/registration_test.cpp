/*
 * Runs RunRegistration against a scripted service, stubbed commands, a fake clock set to advance
 * and a temporary record directory, keeping a copy and the address of every list notified. The
 * fixture scripts a successful login, a laptop category, a manufacturer list that names the maker
 * and an asset answer of asset-9, and each test changes only what it checks. Tests compare status
 * letter sequences, the exact requests and asset body, and where a stop or failure ends the run. A
 * second fixture calls findCategories and findManufacturer directly against the service.
 */
#include "internal/registration/registration.h"
#include "internal/testkit/scoped_tz.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/testkit/fake_clock.h"
#include "internal/testkit/fake_host.h"
#include "internal/testkit/fake_service.h"
#include "internal/testkit/scripted_http.h"
#include "internal/testkit/stub_runner.h"
#include "internal/testkit/temp_dir.h"

namespace qovi::registration {
namespace {

using namespace std::chrono_literals;
using testkit::FakeAnswer;
using testkit::FakeRequest;

// The two probe commands as argument vectors; the stubs answer by them, and the new-device test
// expects exactly these calls in this order.
const std::vector<std::string> kIoreg = {"ioreg", "-r", "-c", "AppleSmartBattery"};
const std::vector<std::string> kProfiler = {"system_profiler", "SPHardwareDataType"};
// The first line of a battery node, enough to count as a battery.
const std::string kBatteryNode =
    "+-o AppleSmartBattery  <class AppleSmartBattery, id 0x100000aa7, registered, matched, active>\n";

// The organisation ID here differs from the typed "ACME-TYPED", so tests can tell that the record
// keeps the server's ID.
const std::string kLogin =
    R"({"accessToken":"tok-1","organisation":{"_id":"64a1org","name":"Acme Ltd","code":"ACME"}})";

// The statuses of the four steps as letters: P pending, I in progress, C
// complete.
std::string Letters(const std::vector<StepInfo>& steps) {
  std::string s;
  for (const StepInfo& step : steps) {
    // Anything neither complete nor in progress, an out-of-range value included, reads P.
    s += step.status == StepStatus::kComplete ? 'C' : step.status == StepStatus::kInProgress ? 'I' : 'P';
  }
  return s;
}

// Each step goes in progress and then complete, with one notification each, so four steps give
// eight; a run that fails or stops early gives a prefix of these.
const std::vector<std::string> kEightNotifications = {"IPPP", "CPPP", "CIPP", "CCPP",
                                                      "CCIP", "CCCP", "CCCI", "CCCC"};

// The real client, except that requests whose URL holds `fail` fail as a
// broken connection would.
std::shared_ptr<sys::HttpClient> FailingPaths(const std::string& fail) {
  // Wraps a real client, so only requests matching fail behave differently; the given text ends
  // the error messages the tests expect.
  auto client = std::make_shared<testkit::ScriptedHttpClient>(sys::NewHttpClient());
  client->FailWhere(fail, "Get", "connection reset by peer");
  return client;
}

class RegistrationTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so root_ and host_ exist before layout_ is made from
  // them.
  RegistrationTest() : layout_(host_, root_.path()) {
    host_.euid = 0;
    host_.hostname = "mac-1";
    // Sleeps move the clock on, which is how the record's instants come to lie 500 ms (200 + 300)
    // after the start.
    clock_.SetAutoAdvance(true);
    // Battery output makes the detected type laptop, which is why the first category search is for
    // laptop.
    runner_.StubOutput(kIoreg, kBatteryNode);
    runner_.StubOutput(kProfiler, "      Serial Number (system): C02XK0AAJGH6\n");
    svc_.Script("POST", "/auth/login/qovi", FakeAnswer::Json(200, kLogin));
    // One laptop category with two parents: the run takes cat-laptop, and the first parent,
    // parent-1, as sub-category.
    SetCategories({{"laptop", R"({"docs":[{"_id":"cat-laptop","parent":["parent-1","parent-2"]}]})"}});
    // Dell comes first, so the maker's entry is found only after passing over a non-match.
    svc_.SetDefault("GET", "/manufacturer",
                    FakeAnswer::Json(200, R"({"docs":[{"_id":"m-dell","text":"Dell"},{"_id":"m-apple","text":"Apple"}]})"));
    // The creation answer is a one-element array; its ID becomes the device ID.
    svc_.SetDefault("POST", "/asset", FakeAnswer::Json(201, R"([{"_id":"asset-9"}])"));
  }

  // Answers category searches by word; other words find nothing.
  void SetCategories(std::map<std::string, std::string> by_word) {
    // The map is captured by value, so the answers keep working after SetCategories returns; a
    // word missing from it gets an empty docs list.
    svc_.SetDefault("GET", "/asset-category", [by_word](const FakeRequest& r) {
      auto it = by_word.find(r.Query("$text"));
      return FakeAnswer::Json(200, it == by_word.end() ? R"({"docs":[]})" : it->second);
    });
  }

  // http_ is null unless a test sets it, and a null http gives the run's client a new one of its
  // own.
  Environment Env() {
    Environment env;
    env.base_url = svc_.BaseURL();
    env.http = http_;
    env.runner = &runner_;
    env.layout = layout_;
    env.clock = &clock_;
    return env;
  }

  void StoreDeviceID(const std::string& id) {
    config::Config stored;
    stored.device_id = id;
    // A fatal assertion here returns only from this helper, not from the calling test.
    ASSERT_TRUE(stored.Save(layout_).ok());
  }

  Result<config::Config> Run(std::stop_token stop = {}) {
    // Always the same typed ID and PIN, so request bodies can be compared exactly.
    return RunRegistration("ACME-TYPED", "123456", Recorder(), stop, Env());
  }

  Notify Recorder() {
    return [this](const std::vector<StepInfo>& steps) {
      // Copies the list, since the run goes on changing the same object after each call.
      snapshots_.push_back(steps);
      // Keeps the list's address; one address over a run shows that every call handed over the
      // same object.
      lists_.insert(&steps);
      // Lets a test act at a chosen moment, such as asking to stop at a given letter pattern.
      if (on_notify_) on_notify_(steps);
    };
  }

  std::vector<std::string> LetterSequence() const {
    std::vector<std::string> out;
    for (const auto& s : snapshots_) out.push_back(Letters(s));
    return out;
  }

  // "METHOD target" of every request the service got.
  std::vector<std::string> RequestLines() const {
    std::vector<std::string> out;
    for (const FakeRequest& r : svc_.Requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  std::optional<FakeRequest> FindRequest(const std::string& method, const std::string& path) const {
    for (const FakeRequest& r : svc_.Requests()) {
      if (r.method == method && r.path == path) return r;
    }
    return std::nullopt;
  }

  testkit::TempDir root_;
  testkit::FakeHost host_;
  config::Layout layout_;
  testkit::FakeService svc_;
  testkit::StubRunner runner_;
  testkit::FakeClock clock_;
  std::shared_ptr<sys::HttpClient> http_;
  std::vector<std::vector<StepInfo>> snapshots_;
  std::set<const std::vector<StepInfo>*> lists_;
  std::function<void(const std::vector<StepInfo>&)> on_notify_;
};

TEST(Steps, InitialList) {
  std::vector<StepInfo> want = {
      {"Reached " + config::ServiceDisplayName(), "", StepStatus::kPending},
      {"PIN verified", "", StepStatus::kPending},
      {"Device identity issued", "", StepStatus::kPending},
      {"Collectors started", "syslog, auth, perf, inventory", StepStatus::kPending},
  };
  EXPECT_EQ(InitialSteps(), want);
  EXPECT_EQ(static_cast<int>(StepStatus::kPending), 0);
  EXPECT_EQ(static_cast<int>(StepStatus::kInProgress), 1);
  EXPECT_EQ(static_cast<int>(StepStatus::kComplete), 2);
}

TEST_F(RegistrationTest, NewDeviceBecomesAnAsset) {
  // No stored record exists, so the run creates an asset without checking a device ID.
  Result<config::Config> got = Run();
  ASSERT_TRUE(got.ok()) << got.error().message();

  EXPECT_EQ(LetterSequence(), kEightNotifications);
  EXPECT_EQ(lists_.size(), 1u) << "every notification hands over the same list";
  const std::vector<StepInfo> final_steps = {
      {"Reached " + config::ServiceDisplayName(), "", StepStatus::kComplete},
      {"PIN verified", "", StepStatus::kComplete},
      {"Device identity issued", "asset-9", StepStatus::kComplete},
      {"Collectors started", "syslog, auth, perf, inventory", StepStatus::kComplete},
  };
  EXPECT_EQ(snapshots_.back(), final_steps);
  // The device ID appears when step 2 completes, not before.
  EXPECT_EQ(snapshots_[4][2].detail, "");
  EXPECT_EQ(snapshots_[5][2].detail, "asset-9");

  // One category search suffices because the detected type, laptop, finds a category at once.
  EXPECT_EQ(RequestLines(), (std::vector<std::string>{"POST /auth/login/qovi", "GET /asset-category?$text=laptop",
                                                      "GET /manufacturer", "POST /asset"}));
  std::optional<FakeRequest> login = FindRequest("POST", "/auth/login/qovi");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->body, R"({"organization_id":"ACME-TYPED","pin_code":"123456"})");
  std::optional<FakeRequest> asset = FindRequest("POST", "/asset");
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->Header("Authorization"), "Bearer tok-1");
  // subCategory is the first parent, and manufacturer is the second entry, the first that matches
  // the maker.
  EXPECT_EQ(asset->body,
            R"([{"name":"mac-1","description":"Qovi Agent managed device","serial":"C02XK0AAJGH6",)"
            R"("lifeCycleStage":"Procurement","organisation":"64a1org","category":"cat-laptop",)"
            R"("subCategory":"parent-1","manufacturer":"m-apple"}])");
  // Every request after login carries the token it returned.
  for (const FakeRequest& r : svc_.Requests()) {
    if (r.path != "/auth/login/qovi") {
      EXPECT_EQ(r.Header("Authorization"), "Bearer tok-1") << r.target;
    }
  }

  EXPECT_EQ(runner_.Argvs(), (std::vector<std::vector<std::string>>{kIoreg, kProfiler}));
  // The PIN pause, then the collectors pause, in that order.
  EXPECT_EQ(clock_.SleepDurations(), (std::vector<sys::Duration>{200ms, 300ms}));

  const config::Config& cfg = *got;
  EXPECT_TRUE(cfg.registered);
  EXPECT_EQ(cfg.org_id, "64a1org");  // the server's, not the typed one
  EXPECT_EQ(cfg.org_name, "Acme Ltd");
  EXPECT_EQ(cfg.device_id, "asset-9");
  EXPECT_EQ(cfg.device_name, "mac-1");
  EXPECT_EQ(cfg.access_token, "tok-1");
  EXPECT_EQ(cfg.registered_at, testkit::FakeClock::DefaultStart().AddNanos(500'000'000));
  EXPECT_EQ(cfg.last_sync, cfg.registered_at);
  EXPECT_FALSE(cfg.paused);
  EXPECT_EQ(cfg.events_today, 0);
  EXPECT_TRUE(cfg.collectors_running);
  EXPECT_EQ(cfg.server, svc_.BaseURL());

  // Nothing is saved: the stored record is the caller's business.
  Result<config::Config> stored = config::Load(layout_);
  ASSERT_TRUE(stored.ok());
  EXPECT_FALSE(stored->registered);
}

TEST_F(RegistrationTest, RecordTimesAreLocalTime) {
  // The lambda limits the time-zone change to the run; the record keeps the +02:00 offset after
  // the zone is restored.
  Result<config::Config> got = [&] {
    testkit::ScopedTz tz("UTC-2");  // two hours east of UTC
    return Run();
  }();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->registered_at.OffsetSeconds(), 7200);
  // The half second from the two pauses shows as .5, two hours ahead of the UTC instant.
  EXPECT_EQ(got->registered_at.RFC3339Nano(), "2026-01-01T02:00:00.5+02:00");
  EXPECT_EQ(got->last_sync.RFC3339Nano(), "2026-01-01T02:00:00.5+02:00");
}

TEST_F(RegistrationTest, KnownDeviceIDIsReused) {
  StoreDeviceID("dev-7");
  // The server confirms the stored ID with a 200.
  svc_.Script("GET", "/asset/dev-7", FakeAnswer::Json(200, R"({"_id":"dev-7"})"));

  Result<config::Config> got = Run();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->device_id, "dev-7");
  EXPECT_EQ(got->org_id, "64a1org");

  EXPECT_EQ(LetterSequence(), kEightNotifications);
  // While in progress the step keeps its first name and no detail; both change in the completing
  // notification.
  EXPECT_EQ(snapshots_[4][2], (StepInfo{"Device identity issued", "", StepStatus::kInProgress}));
  EXPECT_EQ(snapshots_[5][2], (StepInfo{"Device already registered", "dev-7", StepStatus::kComplete}));
  EXPECT_EQ(snapshots_.back()[2], (StepInfo{"Device already registered", "dev-7", StepStatus::kComplete}));

  // No category, manufacturer, serial or asset request.
  EXPECT_EQ(RequestLines(), (std::vector<std::string>{"POST /auth/login/qovi", "GET /asset/dev-7"}));
  EXPECT_EQ(FindRequest("GET", "/asset/dev-7")->Header("Authorization"), "Bearer tok-1");
  // No probe runs when the ID is reused.
  EXPECT_TRUE(runner_.Calls().empty());
}

TEST_F(RegistrationTest, DeviceTheServerDoesNotConfirmGetsANewAsset) {
  struct Case {
    std::string name;
    std::optional<FakeAnswer> check;  // nullopt: the check fails in transport
  };
  // Not-found, refused token, forbidden, server error and a broken connection all count as a
  // device the server does not know.
  const std::vector<Case> cases = {
      {"404", FakeAnswer::Json(404, R"({"message":"not found"})")},
      {"401", FakeAnswer::Status(401)},
      {"403", FakeAnswer::Status(403)},
      {"500", FakeAnswer::Status(500)},
      {"transport", std::nullopt},
  };
  StoreDeviceID("dev-7");
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    svc_.Clear();
    snapshots_.clear();
    if (tc.check) {
      // Reset so the run gets a new client of its own rather than one left by an earlier case.
      http_ = nullptr;
      svc_.SetDefault("GET", "/asset/dev-7", *tc.check);
    } else {
      // The check fails in the client and never reaches the service.
      http_ = FailingPaths("/asset/dev-7");
    }
    svc_.Script("POST", "/auth/login/qovi", FakeAnswer::Json(200, kLogin));
    Result<config::Config> got = Run();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->device_id, "asset-9");
    EXPECT_EQ(LetterSequence(), kEightNotifications);
    EXPECT_EQ(snapshots_.back()[2], (StepInfo{"Device identity issued", "asset-9", StepStatus::kComplete}));
    std::vector<std::string> want = {"POST /auth/login/qovi", "GET /asset/dev-7",
                                     "GET /asset-category?$text=laptop", "GET /manufacturer", "POST /asset"};
    // The failed check is missing from the service's log, so its line is removed from the expected
    // list.
    if (!tc.check) want.erase(want.begin() + 1);  // never reached the service
    EXPECT_EQ(RequestLines(), want);
  }
}

TEST_F(RegistrationTest, StoredRecordWithoutDeviceIDIsNotChecked) {
  struct Case {
    std::string name;
    std::optional<std::string> file;  // nullopt: no file
  };
  // A missing file, unparsable JSON, a mistyped field or an empty device ID all leave stored_id
  // empty, so no check request is sent.
  const std::vector<Case> cases = {
      {"no file", std::nullopt},
      {"unparsable", "{\"device_id\": \"dev-7\""},
      {"wrong type", R"({"device_id": 7})"},
      {"empty device ID", R"({"registered": false, "device_id": ""})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    testkit::TempDir root;
    // A fresh directory per case keeps an earlier case's file from being read.
    layout_ = config::Layout(host_, root.path());
    if (tc.file) root.WriteFile("Library/Application Support/Qovi/config.json", *tc.file, 0600);
    svc_.Clear();
    svc_.Script("POST", "/auth/login/qovi", FakeAnswer::Json(200, kLogin));
    Result<config::Config> got = Run();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->device_id, "asset-9");
    EXPECT_EQ(RequestLines(), (std::vector<std::string>{"POST /auth/login/qovi", "GET /asset-category?$text=laptop",
                                                        "GET /manufacturer", "POST /asset"}));
  }
}

TEST_F(RegistrationTest, LoginFailureEndsTheRunAfterOneNotification) {
  struct Case {
    std::string name;
    FakeAnswer answer;
    bool stopped;
    std::string error;
  };
  // Errors from the client keep their own prefix under RunRegistration's, hence the doubled
  // "authentication failed".
  const std::vector<Case> cases = {
      {"refused", FakeAnswer::Json(401, R"({"message":"Invalid PIN code"})"), false,
       "authentication failed: authentication failed: Invalid PIN code"},
      {"refused without message", FakeAnswer::Status(403), false,
       "authentication failed: authentication failed: status 403"},
      {"no token", FakeAnswer::Json(200, R"({"organisation":{"_id":"o"}})"), false,
       "authentication failed: no access token in response"},
      {"unparsable", FakeAnswer::Json(201, "[]"), false,
       "authentication failed: parsing login response: json: cannot unmarshal array into Go value of type "
       "api.LoginResponse"},
      {"cancelled", FakeAnswer::Json(200, kLogin), true,
       "authentication failed: reaching server: Post \"" + svc_.BaseURL() + "/auth/login/qovi\": context canceled"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    svc_.ClearScript();
    svc_.Clear();
    snapshots_.clear();
    svc_.Script("POST", "/auth/login/qovi", tc.answer);
    std::stop_source stop;
    if (tc.stopped) stop.request_stop();
    Result<config::Config> got = Run(stop.get_token());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), tc.error);
    // Only the first notification, login in progress, is sent before the run returns.
    EXPECT_EQ(LetterSequence(), std::vector<std::string>{"IPPP"});
    EXPECT_EQ(RequestLines().size(), tc.stopped ? 0u : 1u);
  }
  // Across all cases, no probe runs and no pause happens.
  EXPECT_TRUE(runner_.Calls().empty());
  EXPECT_TRUE(clock_.Sleeps().empty());
}

TEST_F(RegistrationTest, AssetCreationFailureLeavesStepTwoInProgress) {
  struct Case {
    FakeAnswer answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {FakeAnswer::Json(500, R"({"message":"quota exceeded"})"), "registering device: asset creation failed: quota exceeded"},
      {FakeAnswer::Status(502, "<html>"), "registering device: asset creation failed: status 502"},
      {FakeAnswer::Json(201, "[]"), "registering device: no asset ID in response"},
      {FakeAnswer::Json(201, R"({"_id":"a"})"),
       "registering device: parsing asset response: json: cannot unmarshal object into Go value of type "
       "[]api.assetCreated"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.error);
    snapshots_.clear();
    svc_.Script("POST", "/auth/login/qovi", FakeAnswer::Json(200, kLogin));
    // Login and a failing creation answer are scripted afresh for each case.
    svc_.Script("POST", "/asset", tc.answer);
    Result<config::Config> got = Run();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), tc.error);
    EXPECT_EQ(LetterSequence(), (std::vector<std::string>{"IPPP", "CPPP", "CIPP", "CCPP", "CCIP"}));
    // The step never completes and gets no detail.
    EXPECT_EQ(snapshots_.back()[2], (StepInfo{"Device identity issued", "", StepStatus::kInProgress}));
  }
  // The run saves nothing, so the stored record still has no device ID.
  EXPECT_TRUE(config::Load(layout_)->device_id.empty());
}

TEST_F(RegistrationTest, CreationTransportFailureIsWrappedTwice) {
  http_ = FailingPaths("/asset");
  Result<config::Config> got = Run();
  ASSERT_FALSE(got.ok());
  // The client's "creating asset" prefix sits under the run's "registering device".
  EXPECT_EQ(got.error().message(),
            "registering device: creating asset: Get \"" + svc_.BaseURL() + "/asset\": connection reset by peer");
}

TEST_F(RegistrationTest, AssetRecordLeavesOutWhatWasNotFound) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> categories;
    FakeAnswer manufacturers;
    testkit::StubAnswer profiler;
    std::optional<std::string> hostname;
    std::string body;
  };
  const FakeAnswer apple = FakeAnswer::Json(200, R"({"docs":[{"_id":"m-apple","text":"Apple"}]})");
  // Each case drops fields from the body: no parents drops subCategory, no category drops both
  // category fields, a failed or non-matching manufacturer list drops manufacturer, and no serial
  // drops serial.
  const std::vector<Case> cases = {
      {"category without parents", {{"laptop", R"({"docs":[{"_id":"cat-l","parent":[]}]})"}}, apple,
       testkit::StubAnswer::Output("Serial Number (system): S1\n"), "mac-1",
       R"([{"name":"mac-1","description":"Qovi Agent managed device","serial":"S1","lifeCycleStage":"Procurement",)"
       R"("organisation":"64a1org","category":"cat-l","manufacturer":"m-apple"}])"},
      {"no category", {}, apple, testkit::StubAnswer::Output("Serial Number (system): S1\n"), "mac-1",
       R"([{"name":"mac-1","description":"Qovi Agent managed device","serial":"S1","lifeCycleStage":"Procurement",)"
       R"("organisation":"64a1org","manufacturer":"m-apple"}])"},
      {"manufacturer list fails", {{"server", R"({"docs":[{"_id":"cat-s","parent":["p-s"]}]})"}},
       FakeAnswer::Status(500, "<html>"), testkit::StubAnswer::Output("Serial Number (system): S1\n"), "mac-1",
       R"([{"name":"mac-1","description":"Qovi Agent managed device","serial":"S1","lifeCycleStage":"Procurement",)"
       R"("organisation":"64a1org","category":"cat-s","subCategory":"p-s"}])"},
      {"no maker in the list", {}, FakeAnswer::Json(200, R"({"docs":[{"_id":"m-d","text":"Dell"}]})"),
       testkit::StubAnswer::Output("Serial Number (system): S1\n"), "mac-1",
       R"([{"name":"mac-1","description":"Qovi Agent managed device","serial":"S1","lifeCycleStage":"Procurement",)"
       R"("organisation":"64a1org"}])"},
      {"no serial, no host name", {}, apple, testkit::StubAnswer::NotFound("system_profiler"), std::nullopt,
       R"([{"name":"unknown","description":"Qovi Agent managed device","lifeCycleStage":"Procurement",)"
       R"("organisation":"64a1org","manufacturer":"m-apple"}])"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    svc_.Clear();
    svc_.Script("POST", "/auth/login/qovi", FakeAnswer::Json(200, kLogin));
    SetCategories(tc.categories);
    svc_.SetDefault("GET", "/manufacturer", tc.manufacturers);
    // A program that cannot be found gives no serial.
    runner_.Stub(kProfiler, tc.profiler);
    host_.hostname = tc.hostname;
    Result<config::Config> got = Run();
    ASSERT_TRUE(got.ok()) << got.error().message();
    std::optional<FakeRequest> asset = FindRequest("POST", "/asset");
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->body, tc.body);
    // With no host name the device is named "unknown" in both the body and the record.
    EXPECT_EQ(got->device_name, tc.hostname.value_or("unknown"));
  }
}

TEST_F(RegistrationTest, StopBeforeTheAssetIsCreatedEndsTheRun) {
  std::stop_source stop;
  // Stopping while step 1 is in progress cuts its pause short; the run then returns before any
  // probe or asset request.
  on_notify_ = [&](const std::vector<StepInfo>& steps) {
    if (Letters(steps) == "CIPP") stop.request_stop();
  };
  Result<config::Config> got = Run(stop.get_token());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "registering device: context canceled");
  // Step 1 still completes and step 2 starts before the stop check ends the run.
  EXPECT_EQ(LetterSequence(), (std::vector<std::string>{"IPPP", "CPPP", "CIPP", "CCPP", "CCIP"}));
  std::vector<testkit::FakeClock::Sleep> sleeps = clock_.Sleeps();
  ASSERT_EQ(sleeps.size(), 1u);
  // Only the PIN pause ran, and it woke because of the stop.
  EXPECT_EQ(sleeps[0].reason, sys::WakeReason::kStopped);
  EXPECT_EQ(RequestLines(), std::vector<std::string>{"POST /auth/login/qovi"});
  EXPECT_TRUE(runner_.Calls().empty());
}

TEST_F(RegistrationTest, StopAfterTheAssetIsCreatedStillReturnsIt) {
  std::stop_source stop;
  on_notify_ = [&](const std::vector<StepInfo>& steps) {
    // Stopping during the collectors pause cuts it short, but the asset exists and the run still
    // returns it.
    if (Letters(steps) == "CCCI") stop.request_stop();
  };
  Result<config::Config> got = Run(stop.get_token());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->device_id, "asset-9");
  EXPECT_EQ(LetterSequence(), kEightNotifications);
  EXPECT_EQ(clock_.Sleeps().back().reason, sys::WakeReason::kStopped);
}

TEST_F(RegistrationTest, RunsWithoutANotificationFunction) {
  // An empty notify is skipped by set, so the run completes normally.
  Result<config::Config> got = RunRegistration("ACME-TYPED", "123456", nullptr, {}, Env());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->device_id, "asset-9");
}

TEST_F(RegistrationTest, ProgressReportsOfASuccessfulRun) {
  ASSERT_TRUE(Run().ok());
  struct Report {
    size_t step;
    std::string status;
    std::string name;
    std::string detail;
    bool operator==(const Report&) const = default;
  };
  std::vector<Report> got;
  for (const auto& steps : snapshots_) {
    // Each snapshot reports its first unfinished step, or the last once all are done.
    size_t i = ReportedStep(steps);
    got.push_back({i, std::string(StatusWord(steps[i].status)), steps[i].name, steps[i].detail});
  }
  const std::string reached = "Reached " + config::ServiceDisplayName();
  const std::string collectors = "syslog, auth, perf, inventory";
  // After a step completes, the next pending step is reported, so each step shows pending before
  // in progress.
  const std::vector<Report> want = {
      {0, "in_progress", reached, ""},
      {1, "pending", "PIN verified", ""},
      {1, "in_progress", "PIN verified", ""},
      {2, "pending", "Device identity issued", ""},
      {2, "in_progress", "Device identity issued", ""},
      {3, "pending", "Collectors started", collectors},
      {3, "in_progress", "Collectors started", collectors},
      {3, "complete", "Collectors started", collectors},
  };
  EXPECT_EQ(got, want);
  // An out-of-range value falls to the default and reads pending.
  EXPECT_EQ(StatusWord(static_cast<StepStatus>(7)), "pending");
  // An empty list reports step 0 rather than wrapping to a huge index.
  EXPECT_EQ(ReportedStep({}), 0u);
}

// ---------------------------------------------------------------------------
// findCategories and findManufacturer

class LookupTest : public ::testing::Test {
 protected:
  testkit::FakeService svc_;
  api::Client client_{svc_.BaseURL()};

  std::vector<std::string> Words() const {
    std::vector<std::string> out;
    for (const FakeRequest& r : svc_.Requests()) {
      // Every lookup request must carry the token given to the call.
      EXPECT_EQ(r.Header("Authorization"), "Bearer tok");
      out.push_back(r.Query("$text"));
    }
    return out;
  }
};

// Each case checks both the result and which words were asked, in order.
TEST_F(LookupTest, CategoriesAreSearchedInOrderUntilOneIsFound) {
  struct Case {
    std::string name;
    std::string type;
    std::map<std::string, FakeAnswer> answers;  // by word; others find nothing
    std::vector<std::string> words;
    std::pair<std::string, std::string> want;
  };
  const FakeAnswer server = FakeAnswer::Json(200, R"({"docs":[{"_id":"c-srv","parent":["p-srv","p-x"]}]})");
  // The detected type is searched first and again in its place in the fixed order, so desktop is
  // asked twice.
  const std::vector<Case> cases = {
      {"desktop with only servers", "desktop", {{"server", server}}, {"desktop", "laptop", "desktop", "server"},
       {"c-srv", "p-srv"}},
      {"detected type decides", "laptop",
       {{"laptop", FakeAnswer::Json(200, R"({"docs":[{"_id":"c-lap","parent":["p-lap"]}]})")}, {"server", server}},
       {"laptop"}, {"c-lap", "p-lap"}},
      {"failed search moves on", "desktop",
       {{"desktop", FakeAnswer::Status(500, "<html>")},
        {"laptop", FakeAnswer::Json(200, R"({"docs":[{"_id":"c-lap"}]})")}},
       {"desktop", "laptop"}, {"c-lap", ""}},
      {"empty parent list", "desktop", {{"desktop", FakeAnswer::Json(200, R"({"docs":[{"_id":"c-d","parent":[]}]})")}},
       {"desktop"}, {"c-d", ""}},
      {"nothing anywhere", "laptop", {}, {"laptop", "laptop", "desktop", "server"}, {"", ""}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    svc_.ClearScript();
    svc_.Clear();
    // Captures this case's answers by value; unknown words find nothing.
    svc_.SetDefault("GET", "/asset-category", [answers = tc.answers](const FakeRequest& r) {
      auto it = answers.find(r.Query("$text"));
      return it == answers.end() ? FakeAnswer::Json(200, R"({"docs":[]})") : it->second;
    });
    EXPECT_EQ(findCategories(client_, "tok", tc.type), tc.want);
    EXPECT_EQ(Words(), tc.words);
  }
}

TEST_F(LookupTest, ManufacturerIsTheFirstThatNamesTheMaker) {
  struct Case {
    std::string name;
    FakeAnswer answer;
    std::string want;
  };
  // Matching is first in list order, so "Pineapple Farms", holding "apple" in lower case, wins
  // over a later exact "Apple"; "Appl" passes neither test.
  const std::vector<Case> cases = {
      {"exact", FakeAnswer::Json(200, R"({"docs":[{"_id":"m1","text":"Dell"},{"_id":"m2","text":"Apple"}]})"), "m2"},
      {"other case", FakeAnswer::Json(200, R"({"docs":[{"_id":"m1","text":"aPPLE"}]})"), "m1"},
      {"capitals with a legal suffix", FakeAnswer::Json(200, R"({"docs":[{"_id":"m1","text":"Lenovo"},{"_id":"m2","text":"APPLE INC."}]})"),
       "m2"},
      {"earlier longer word wins",
       FakeAnswer::Json(200, R"({"docs":[{"_id":"m1","text":"Pineapple Farms"},{"_id":"m2","text":"Apple"}]})"), "m1"},
      {"none", FakeAnswer::Json(200, R"({"docs":[{"_id":"m1","text":"Dell"},{"_id":"m2","text":"Appl"}]})"), ""},
      {"empty list", FakeAnswer::Json(200, R"({"docs":[]})"), ""},
      {"list fails", FakeAnswer::Status(500, "oops"), ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    svc_.ClearScript();
    // Scripted afresh for each case after clearing the previous script.
    svc_.Script("GET", "/manufacturer", tc.answer);
    EXPECT_EQ(findManufacturer(client_, "tok"), tc.want);
  }
}

}  // namespace
}  // namespace qovi::registration

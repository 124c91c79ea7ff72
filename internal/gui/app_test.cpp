#include "internal/gui/app.h"

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/gui/gui_testing.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/temp_dir.h"
#include "internal/testkit/wait.h"

namespace qovi::gui {
namespace {

using testing::CountingWindow;
using testing::FakeAgent;
using testing::FakePrompt;

ipc::StatusResponse Registered(bool paused = false) {
  ipc::StatusResponse s;
  s.registered = true;
  s.paused = paused;
  s.org_id = "acme-corp";
  s.org_name = "Acme Corp";
  s.version = "2.6.1";
  return s;
}

class AppTest : public ::testing::Test {
 protected:
  AppTest() {
    Deps d = testing::FakeDeps(agent_, &clock_);
    d.migrate_legacy = [this] { migrated_before_poll_ = agent_.Calls().empty(); };
    d.run_elevated = [this](const std::string& prog, const std::vector<std::string>& words) {
      return prompt_.Elevate(prog, words);
    };
    d.executable = dir_.Join("bundle/qovi-gui");
    d.installed_agent = dir_.Join("installed/qovi");
    d.clock = &clock_;
    dir_.WriteFile("bundle/qovi-gui", "", 0755);
    app_ = std::make_unique<App>(std::move(d));
  }
  ~AppTest() override {
    agent_.Release();
    prompt_.Release();
    app_.reset();
  }

  // Starts the window's poller and waits for its first poll.
  void StartAndPoll() {
    app_->Start(&window_);
    ASSERT_TRUE(window_.WaitFor(1));
  }
  // One more status poll, as the poller makes it.
  void Poll() { app_->refreshStatus(); }
  void Frame() { app_->handleEvents(); }
  // Waits for the redraw that ends a task, then runs a frame.
  void FrameAfterRedraws(int n) {
    ASSERT_TRUE(window_.WaitFor(n));
    Frame();
  }
  void TypePin(const std::string& digits) {
    for (size_t i = 0; i < digits.size(); ++i) app_->pinEditor(i).Edit(std::string(1, digits[i]));
  }

  testkit::TempDir dir_;
  testkit::FakeClock clock_;
  FakeAgent agent_;
  FakePrompt prompt_;
  CountingWindow window_;
  bool migrated_before_poll_ = false;
  std::unique_ptr<App> app_;
};

TEST_F(AppTest, FirstPollDecidesBetweenTheFormAndTheNoServiceScreen) {
  agent_.SetUp(false);
  agent_.SetInstalled(false);
  Frame();  // not yet polled: the form stays
  EXPECT_EQ(app_->current(), Screen::kRegister);
  EXPECT_FALSE(app_->snapshot().polled);
  StartAndPoll();
  EXPECT_TRUE(migrated_before_poll_);
  EXPECT_TRUE(app_->snapshot().polled);
  EXPECT_FALSE(app_->snapshot().service_up);
  EXPECT_FALSE(app_->installed());
  Frame();
  EXPECT_EQ(app_->current(), Screen::kNoService);

  agent_.SetInstalled(true);  // the property list is there, the daemon silent
  Poll();
  EXPECT_TRUE(app_->installed());
  EXPECT_EQ(app_->snapshot().status, ipc::StatusResponse{});
}

TEST_F(AppTest, PollerPollsEveryThreeSeconds) {
  StartAndPoll();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(clock_.Sleeps().back().duration, std::chrono::seconds(3));
  clock_.Advance(std::chrono::seconds(3));
  ASSERT_TRUE(window_.WaitFor(2));
  std::vector<std::string> calls = agent_.Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "status");
  EXPECT_EQ(calls[1], "status");
}

TEST_F(AppTest, ScreenFollowsTheStatus) {
  struct Case {
    Screen from;
    bool up;
    bool registered;
    Screen to;
  };
  const std::vector<Case> cases = {
      {Screen::kRegister, false, false, Screen::kNoService},
      {Screen::kRegister, true, true, Screen::kConnected},
      {Screen::kRegister, true, false, Screen::kRegister},
      {Screen::kNoService, true, true, Screen::kConnected},
      {Screen::kNoService, true, false, Screen::kRegister},
      {Screen::kConnected, false, true, Screen::kNoService},
      {Screen::kConnected, true, false, Screen::kRegister},
      {Screen::kConnected, true, true, Screen::kConnected},
      {Screen::kAbout, true, true, Screen::kAbout},
      {Screen::kAbout, false, false, Screen::kNoService},
      {Screen::kAbout, true, false, Screen::kRegister},
      {Screen::kRegistering, false, false, Screen::kRegistering},
      {Screen::kRegistering, true, true, Screen::kRegistering},
  };
  StartAndPoll();
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.from) * 100 + c.up * 10 + c.registered);
    agent_.SetUp(c.up);
    agent_.SetStatus(c.registered ? Registered() : ipc::StatusResponse{});
    Poll();
    app_->set_current(c.from);
    app_->syncScreen();
    EXPECT_EQ(app_->current(), c.to);
  }
}

TEST_F(AppTest, AboutStoppedServiceAndBackGoesToConnected) {
  agent_.SetStatus(Registered());
  StartAndPoll();
  Frame();
  ASSERT_EQ(app_->current(), Screen::kConnected);
  app_->aboutBtn().Click();
  Frame();
  EXPECT_EQ(app_->current(), Screen::kAbout);
  agent_.SetUp(false);
  Poll();
  Frame();
  EXPECT_EQ(app_->current(), Screen::kNoService);
  agent_.SetUp(true);
  Poll();
  Frame();
  EXPECT_EQ(app_->current(), Screen::kConnected);
}

TEST_F(AppTest, FormChecksSendNothing) {
  StartAndPoll();
  Frame();
  app_->connectBtn().Click();
  Frame();
  EXPECT_EQ(app_->errMsg(), "Organization ID is required");
  EXPECT_EQ(app_->current(), Screen::kRegister);

  app_->orgEditor().Edit("acme");
  TypePin("123");
  app_->connectBtn().Click();
  Frame();
  EXPECT_EQ(app_->errMsg(), "Enter all 4 PIN digits");
  EXPECT_EQ(app_->current(), Screen::kRegister);
  EXPECT_EQ(agent_.Calls(), std::vector<std::string>{"status"});
}

TEST_F(AppTest, RegistrationShowsStepsAndEndsConnected) {
  StartAndPoll();
  Frame();
  agent_.ScriptRegister({{0, 4, "connect", "in_progress", ""}, {0, 4, "connect", "complete", ""},
                         {1, 4, "verify", "complete", ""}},
                        "", ipc::RegisterResult{"acme", "Acme", "dev-1"});
  agent_.HoldRegister();
  app_->orgEditor().Edit("  acme ");  // not trimmed
  TypePin("1234");
  app_->connectBtn().Click();
  int redraws = window_.count();
  Frame();
  EXPECT_EQ(app_->current(), Screen::kRegistering);
  EXPECT_EQ(app_->regOrgID(), "  acme ");
  EXPECT_EQ(app_->errMsg(), "");
  ASSERT_TRUE(agent_.WaitForHeldRegister());
  EXPECT_TRUE(agent_.WaitForCall("register {\"org_id\":\"  acme \",\"pin\":\"1234\"}"));
  EXPECT_EQ(app_->regStep(), 2);
  EXPECT_GE(window_.count(), redraws + 3);  // one redraw per progress line

  // The status changing meanwhile does not leave the screen.
  agent_.SetUp(false);
  Poll();
  Frame();
  EXPECT_EQ(app_->current(), Screen::kRegistering);

  agent_.SetUp(true);  // still reports unregistered: the task's end decides
  redraws = window_.count();
  agent_.Release();
  FrameAfterRedraws(redraws + 1);
  EXPECT_EQ(app_->current(), Screen::kConnected);
  ASSERT_TRUE(app_->regResult().has_value());
  EXPECT_EQ(app_->regResult()->device_id, "dev-1");
}

TEST_F(AppTest, FailedRegistrationReturnsToTheFormWithItsError) {
  StartAndPoll();
  Frame();
  agent_.ScriptRegister({}, "login failed: invalid PIN");
  agent_.HoldRegister();
  app_->orgEditor().Edit("acme");
  TypePin("9999");
  app_->connectBtn().Click();
  Frame();
  EXPECT_EQ(app_->current(), Screen::kRegistering);
  EXPECT_EQ(app_->regStep(), 0);
  ASSERT_TRUE(agent_.WaitForHeldRegister());
  int redraws = window_.count();
  agent_.Release();
  FrameAfterRedraws(redraws + 1);
  EXPECT_EQ(app_->current(), Screen::kRegister);
  EXPECT_EQ(app_->errMsg(), "login failed: invalid PIN");
  EXPECT_EQ(app_->orgEditor().Text(), "acme");
  EXPECT_EQ(app_->getPin(), "9999");
}

TEST_F(AppTest, RegistrationWithTheServiceDownFailsAtOnce) {
  StartAndPoll();
  Frame();
  agent_.SetUp(false);
  app_->orgEditor().Edit("acme");
  TypePin("1234");
  int redraws = window_.count();
  app_->connectBtn().Click();
  // The task fails at once, maybe within the frame that started it: frames
  // run until one has handled its end, which shows the error on the form.
  ASSERT_TRUE(testkit::WaitUntil([&] {
    Frame();
    return app_->current() != Screen::kRegistering;
  }));
  EXPECT_EQ(app_->current(), Screen::kRegister);
  EXPECT_EQ(app_->errMsg(), "the Qovi service is not running");
  // Once the task's status poll is in, the next frame follows the dead service.
  FrameAfterRedraws(redraws + 1);
  EXPECT_EQ(app_->current(), Screen::kNoService);
}

TEST_F(AppTest, PinBoxesKeepOneDigitAndMoveTheFocusOn) {
  StartAndPoll();
  Editor& first = app_->pinEditor(0);
  first.Edit("a");
  Frame();
  EXPECT_EQ(first.Text(), "");
  EXPECT_FALSE(app_->pinEditor(1).FocusRequested());

  first.Edit("7");
  Frame();
  EXPECT_EQ(first.Text(), "7");
  EXPECT_TRUE(app_->pinEditor(1).FocusRequested());
  EXPECT_FALSE(first.Edit("78"));  // a full box takes nothing more
  EXPECT_EQ(first.Text(), "7");

  app_->pinEditor(3).Edit("5");
  Frame();
  EXPECT_EQ(app_->pinEditor(3).Text(), "5");
  for (size_t i = 0; i < 4; ++i) {
    if (i != 1) {
      EXPECT_FALSE(app_->pinEditor(i).FocusRequested()) << i;
    }
  }
  app_->pinEditor(3).Edit("");  // a cleared box keeps the focus: nothing moves
  Frame();
  EXPECT_FALSE(app_->pinEditor(2).FocusRequested());
  EXPECT_EQ(app_->getPin(), "7");
}

// A PIN pasted into a box fills it and the boxes after it with its digits;
// the focus goes on past the last one filled.
TEST_F(AppTest, PastedPinFillsTheBoxes) {
  StartAndPoll();
  struct Case {
    size_t box;
    std::string pasted;
    std::string pin;
    int focus;  // -1: nowhere asked
  };
  const std::vector<Case> cases = {
      {0, "1234", "1234", 3},
      {0, " 12-34\n", "1234", 3},
      {0, "12", "12", 2},
      {2, "1234", "12", 3},  // boxes 2 and 3; the rest dropped
      {0, "123456", "1234", 3},
      {0, "ab", "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pasted);
    for (size_t i = 0; i < 4; ++i) {
      app_->pinEditor(i).SetText("");
      app_->pinEditor(i).ClearFocusRequest();
    }
    EXPECT_FALSE(app_->pinEditor(c.box).Edit(c.pasted));  // more than the box holds
    Frame();
    EXPECT_EQ(app_->getPin(), c.pin);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(app_->pinEditor(i).FocusRequested(), static_cast<int>(i) == c.focus) << i;
  }
  // Pasted into a box that holds a digit, the pasted digits replace it.
  app_->pinEditor(0).SetText("9");
  app_->pinEditor(0).Edit("91234");
  Frame();
  EXPECT_EQ(app_->getPin(), "1234");
  // One more key in a full box is still refused and changes nothing.
  EXPECT_FALSE(app_->pinEditor(0).Edit("15"));
  Frame();
  EXPECT_EQ(app_->getPin(), "1234");
}

// The notice of an action belongs to its screen: it goes when the screen
// changes or another action starts. A failed registration's error is shown
// on the form it returns to.
TEST_F(AppTest, NoticesDoNotFollowTheUser) {
  agent_.SetStatus(Registered());
  StartAndPoll();
  Frame();
  prompt_.Fail("exit status 1");
  app_->pauseBtn().Click();
  int redraws = window_.count() + 1;  // the busy text's
  Frame();
  FrameAfterRedraws(redraws + 2);     // busy cleared, status polled
  ASSERT_EQ(app_->errMsg(), "exit status 1");
  app_->aboutBtn().Click();
  Frame();
  EXPECT_EQ(app_->errMsg(), "");

  app_->backBtn().Click();
  Frame();
  app_->pauseBtn().Click();
  redraws = window_.count() + 1;
  Frame();
  FrameAfterRedraws(redraws + 2);
  ASSERT_EQ(app_->errMsg(), "exit status 1");
  prompt_.Hold();
  app_->disconnBtn().Click();
  Frame();
  EXPECT_EQ(app_->errMsg(), "");  // while the next action runs
  EXPECT_EQ(app_->snapshot().busy, "Disconnecting\u2026");
  prompt_.Release();
}

// Back on the form after the device was disconnected, the PIN boxes are
// empty (the organisation ID stays); after a failed registration they keep
// what was typed.
TEST_F(AppTest, PinBoxesAreEmptyAfterADisconnect) {
  StartAndPoll();
  Frame();
  app_->orgEditor().Edit("acme");
  TypePin("1234");
  agent_.ScriptRegister({}, "");
  agent_.HoldRegister();
  app_->connectBtn().Click();
  Frame();
  ASSERT_EQ(app_->current(), Screen::kRegistering);
  ASSERT_TRUE(agent_.WaitForHeldRegister());
  agent_.SetStatus(Registered());  // as the agent reports once registered
  int redraws = window_.count();
  agent_.Release();
  FrameAfterRedraws(redraws + 1);  // the task's status poll, after its end
  ASSERT_EQ(app_->current(), Screen::kConnected);
  EXPECT_EQ(app_->getPin(), "1234");  // as the registration left them
  Frame();
  app_->aboutBtn().Click();
  Frame();
  agent_.SetStatus(ipc::StatusResponse{});  // disconnected
  Poll();
  Frame();
  EXPECT_EQ(app_->current(), Screen::kRegister);
  EXPECT_EQ(app_->getPin(), "");
  EXPECT_EQ(app_->orgEditor().Text(), "acme");
}

TEST_F(AppTest, AdministratorActionsAreBusyUntilTheirProgramEnds) {
  agent_.SetStatus(Registered());
  StartAndPoll();
  Frame();
  prompt_.Hold();
  app_->pauseBtn().Click();
  Frame();
  EXPECT_EQ(app_->snapshot().busy, "Pausing\u2026");
  ASSERT_TRUE(prompt_.WaitForRuns(1));
  // While busy the action buttons do nothing; About and Back still work.
  app_->pauseBtn().Click();
  app_->disconnBtn().Click();
  app_->installBtn().Click();
  app_->aboutBtn().Click();
  Frame();
  EXPECT_EQ(app_->current(), Screen::kAbout);
  app_->backBtn().Click();
  Frame();
  EXPECT_EQ(app_->current(), Screen::kConnected);
  EXPECT_FALSE(app_->HasPendingInput());
  prompt_.Fail("exit status 1");
  int redraws = window_.count();
  prompt_.Release();
  ASSERT_TRUE(window_.WaitFor(redraws + 2));  // busy cleared, status polled
  FrameAfterRedraws(redraws + 2);
  EXPECT_EQ(app_->snapshot().busy, "");
  EXPECT_EQ(app_->errMsg(), "exit status 1");
  ASSERT_EQ(prompt_.Runs().size(), 1u);
  // No installed agent and no qovi beside the desktop program: itself.
  EXPECT_EQ(prompt_.Runs()[0].program, dir_.Join("bundle/qovi-gui"));
  EXPECT_EQ(prompt_.Runs()[0].words, std::vector<std::string>{"pause"});

  // Paused: the same button resumes; a success clears the error.
  agent_.SetStatus(Registered(true));
  Poll();
  prompt_.Fail("");
  prompt_.Hold();
  app_->pauseBtn().Click();
  Frame();
  EXPECT_EQ(app_->snapshot().busy, "Resuming\u2026");
  ASSERT_TRUE(prompt_.WaitForRuns(2));
  redraws = window_.count();
  prompt_.Release();
  FrameAfterRedraws(redraws + 2);
  EXPECT_EQ(prompt_.Runs()[1].words, std::vector<std::string>{"resume"});
  EXPECT_EQ(app_->errMsg(), "");
}

TEST_F(AppTest, DisconnectAndInstallRunTheirPrograms) {
  agent_.SetStatus(Registered());
  StartAndPoll();
  Frame();
  dir_.WriteFile("bundle/qovi", "", 0755);
  dir_.WriteFile("installed/qovi", "", 0755);
  prompt_.Hold();
  app_->disconnBtn().Click();
  Frame();
  EXPECT_EQ(app_->snapshot().busy, kDisconnectingText);
  ASSERT_TRUE(prompt_.WaitForRuns(1));
  int redraws = window_.count();
  prompt_.Release();
  FrameAfterRedraws(redraws + 2);  // busy cleared, status polled
  EXPECT_EQ(app_->snapshot().busy, "");
  prompt_.Hold();
  app_->installBtn().Click();
  Frame();
  EXPECT_EQ(app_->snapshot().busy, "Installing the service\u2026");
  ASSERT_TRUE(prompt_.WaitForRuns(2));
  prompt_.Release();
  std::vector<FakePrompt::Run> runs = prompt_.Runs();
  EXPECT_EQ(runs[0].program, dir_.Join("installed/qovi"));
  EXPECT_EQ(runs[0].words, std::vector<std::string>{"disconnect"});
  EXPECT_EQ(runs[1].program, dir_.Join("bundle/qovi"));
  EXPECT_EQ(runs[1].words, (std::vector<std::string>{"service", "install"}));
}

TEST_F(AppTest, ProgramChoice) {
  const std::string exe = dir_.Join("bundle/qovi-gui");
  EXPECT_EQ(app_->installerExe(), exe);
  EXPECT_EQ(app_->adminExe(), exe);
  dir_.MakeDir("bundle/qovi");  // a directory is no program
  EXPECT_EQ(app_->installerExe(), exe);
  std::string target = dir_.WriteFile("elsewhere/qovi", "", 0755);
  ASSERT_EQ(::rmdir(dir_.Join("bundle/qovi").c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), dir_.Join("bundle/qovi").c_str()), 0);  // links are followed
  EXPECT_EQ(app_->installerExe(), dir_.Join("bundle/qovi"));
  EXPECT_EQ(app_->adminExe(), dir_.Join("bundle/qovi"));
  dir_.MakeDir("installed/qovi");  // any kind of file
  EXPECT_EQ(app_->adminExe(), dir_.Join("installed/qovi"));
}

}  // namespace
}  // namespace qovi::gui

// Headless frames: the real fonts, the real ImGui widgets and the App, with
// input injected into ImGui as a platform back-end would.
#include "internal/gui/window.h"

#include <imgui.h>

#include <cfloat>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/gui/gui_testing.h"
#include "internal/gui/screens.h"
#include "internal/testkit/fake_clock.h"

namespace qovi::gui {
namespace {

using testing::FakeAgent;

struct Input {
  enum Kind { kChar, kMouseMove, kMouseDown, kMouseUp } kind;
  unsigned int ch = 0;
  Pt at;
};

class HeadlessTest : public ::testing::Test {
 protected:
  HeadlessTest() {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(340, 520);
    io.DeltaTime = 1.0f / 60;
    fonts_ = std::make_unique<FontSet>(io.Fonts);
    view_ = std::make_unique<View>(fonts_.get());
    Deps d = testing::FakeDeps(agent_, &clock_);
    app_ = std::make_unique<App>(std::move(d));
    app_->refreshStatus();  // up and not registered: the form
  }
  ~HeadlessTest() override {
    agent_.Release();
    app_.reset();
    view_.reset();
    fonts_.reset();
    ImGui::DestroyContext();
  }

  void Frame() {
    ImGuiIO& io = ImGui::GetIO();
    if (fonts_->BakeMissing() || !io.Fonts->IsBuilt()) {
      unsigned char* px;
      int w, h;
      io.Fonts->GetTexDataAsAlpha8(&px, &w, &h);
    }
    ImGui::NewFrame();
    DrawFrame(*app_, *view_, ops_, *fonts_, Pt{340, 520}, Metric{});
    ImGui::Render();
  }
  void Feed(const Input& in) {
    ImGuiIO& io = ImGui::GetIO();
    switch (in.kind) {
      case Input::kChar:
        io.AddInputCharacter(in.ch);
        break;
      case Input::kMouseMove:
        io.MousePos = ImVec2(static_cast<float>(in.at.x), static_cast<float>(in.at.y));
        break;
      case Input::kMouseDown:
        io.MouseDown[0] = true;
        break;
      case Input::kMouseUp:
        io.MouseDown[0] = false;
        break;
    }
  }
  // Runs frames until the queued input is fed and the window has settled.
  void Drain() {
    for (int i = 0; i < 200 && !(pacer_.Empty() && Settled()); ++i) {
      pacer_.FeedFrame(Settled(), [](const Input& in) { return in.kind != Input::kMouseMove; },
                       [this](const Input& in) { Feed(in); });
      Frame();
    }
    Frame();
  }
  bool Settled() const { return !app_->HasPendingInput() && !view_->FocusPending(); }
  void Click(Pt at) {
    pacer_.Push({Input::kMouseMove, 0, at});
    pacer_.Push({Input::kMouseDown, 0, at});
    pacer_.Push({Input::kMouseUp, 0, at});
  }
  void Type(const std::string& ascii) {
    for (char c : ascii) pacer_.Push({Input::kChar, static_cast<unsigned char>(c), {}});
  }
  Pt CentreOf(Op::Kind kind, int nth) const {
    int n = 0;
    for (const Op& op : ops_.ops()) {
      if (op.kind == kind && n++ == nth) return Pt{(op.rect.min.x + op.rect.max.x) / 2, (op.rect.min.y + op.rect.max.y) / 2};
    }
    ADD_FAILURE() << "no such widget";
    return Pt{};
  }

  testkit::FakeClock clock_;
  FakeAgent agent_;
  std::unique_ptr<FontSet> fonts_;
  std::unique_ptr<View> view_;
  std::unique_ptr<App> app_;
  Ops ops_;
  InputPacer<Input> pacer_;
};

// Every screen fits the window with the real fonts: no text crosses the
// screen inset.
TEST_F(HeadlessTest, EveryScreenFitsTheWindow) {
  ipc::StatusResponse s;
  s.registered = true;
  s.org_name = "Acme Corporation International Holdings";
  s.org_id = "acme-corporation-international";
  s.device_id = "0123456789abcdef0123456789abcdef0123";
  s.device_name = "build-mac";
  s.version = "2.5.0";
  agent_.SetStatus(s);
  app_->refreshStatus();
  for (Screen screen : {Screen::kRegister, Screen::kNoService, Screen::kRegistering, Screen::kConnected, Screen::kAbout}) {
    SCOPED_TRACE(static_cast<int>(screen));
    app_->set_current(screen);
    // Drawn once to ask for its fonts and once with them.
    ops_.Reset();
    Ctx ctx{Constraints::Exact(Pt{340, 520}), Metric{}, &ops_, fonts_.get()};
    app_->layoutScreen(ctx);
    fonts_->BakeMissing();
    ops_.Reset();
    app_->layoutScreen(ctx);
    EXPECT_FALSE(fonts_->BakeMissing());
    int texts = 0;
    for (const Op& op : ops_.ops()) {
      if (op.kind != Op::Kind::kText) continue;
      ++texts;
      EXPECT_GE(op.rect.min.x, 20) << op.text;
      EXPECT_LE(op.rect.max.x, 320) << op.text;
      EXPECT_GE(op.rect.min.y, 20) << op.text;
      EXPECT_LE(op.rect.max.y, 500) << op.text;
    }
    EXPECT_GT(texts, 3);
  }
}

// Typed as fast as the platform delivers them, no digit is lost: each goes
// to ImGui only once the focus has moved to its box.
TEST_F(HeadlessTest, FastTypingFillsEveryPinBox) {
  Frame();
  Frame();
  Click(CentreOf(Op::Kind::kEditor, 1));
  Type("1a234");
  Drain();
  EXPECT_EQ(app_->getPin(), "1234");
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(app_->pinEditor(i).Text(), std::string(1, "1234"[i]));
}

// Without the pacing, ImGui hands both digits to the first box in one edit,
// which holds one character: the edit is refused and both are lost. This is
// what the pacer is for.
TEST_F(HeadlessTest, UnpacedTypingLosesKeys) {
  Frame();
  Frame();
  Click(CentreOf(Op::Kind::kEditor, 1));
  Drain();
  Type("12");
  while (!pacer_.Empty()) pacer_.FeedFrame(true, [](const Input&) { return false; }, [this](const Input& in) { Feed(in); });
  for (int i = 0; i < 5; ++i) Frame();
  EXPECT_EQ(app_->getPin(), "");
}

TEST_F(HeadlessTest, ClicksAndTypingDriveTheForm) {
  Frame();
  Frame();
  Click(CentreOf(Op::Kind::kEditor, 0));
  Type("acme-corp");
  Drain();
  EXPECT_EQ(app_->orgEditor().Text(), "acme-corp");
  Click(CentreOf(Op::Kind::kEditor, 1));
  Type("4321");
  Drain();
  agent_.HoldRegister();
  Click(CentreOf(Op::Kind::kButton, 0));
  Drain();
  EXPECT_EQ(app_->current(), Screen::kRegistering);
  EXPECT_TRUE(agent_.WaitForCall("register {\"org_id\":\"acme-corp\",\"pin\":\"4321\"}"));
}

// ImGui's SDL back-end takes the pointer from the platform's live state at
// the start of a frame; the pointer then may be far from where the click
// that the pacer feeds this frame happened. The fed events' state wins.
TEST(PacedPointerTest, TheFedEventsPlaceThePointerAndItsButtons) {
  ImGuiIO io;
  PacedPointer pointer;
  auto apply = [&] {
    io.MousePos = ImVec2(999, 999);  // what the back-end read live
    for (bool& down : io.MouseDown) down = false;
    pointer.Apply(io);
  };
  SDL_Event e{};

  apply();  // no pointer seen yet: outside the window
  EXPECT_EQ(io.MousePos.x, -FLT_MAX);

  e.type = SDL_MOUSEMOTION;
  e.motion.x = 40;
  e.motion.y = 60;
  pointer.Take(e);
  e = SDL_Event{};
  e.type = SDL_MOUSEBUTTONDOWN;
  e.button.button = SDL_BUTTON_LEFT;
  e.button.x = 41;
  e.button.y = 61;
  pointer.Take(e);
  apply();
  EXPECT_EQ(io.MousePos.x, 41);
  EXPECT_EQ(io.MousePos.y, 61);
  EXPECT_TRUE(io.MouseDown[0]);

  // Pressed and released between two frames: held for one frame, so the
  // click is seen, then up.
  e.type = SDL_MOUSEBUTTONUP;
  pointer.Take(e);
  e.type = SDL_MOUSEBUTTONDOWN;
  e.button.button = SDL_BUTTON_RIGHT;
  pointer.Take(e);
  e.type = SDL_MOUSEBUTTONUP;
  pointer.Take(e);
  apply();
  EXPECT_FALSE(io.MouseDown[0]);
  EXPECT_TRUE(io.MouseDown[1]);
  apply();
  EXPECT_FALSE(io.MouseDown[1]);
  EXPECT_EQ(io.MousePos.x, 41);

  // Leaving the window takes the pointer away, unless a button holds it.
  e = SDL_Event{};
  e.type = SDL_WINDOWEVENT;
  e.window.event = SDL_WINDOWEVENT_LEAVE;
  pointer.Take(e);
  apply();
  EXPECT_EQ(io.MousePos.x, -FLT_MAX);

  // The modifiers are those of the last fed key.
  e = SDL_Event{};
  e.type = SDL_KEYDOWN;
  e.key.keysym.mod = KMOD_LSHIFT;
  pointer.Take(e);
  apply();
  EXPECT_TRUE(io.KeyShift);
  EXPECT_FALSE(io.KeyCtrl);
  e.type = SDL_KEYUP;
  e.key.keysym.mod = KMOD_NONE;
  pointer.Take(e);
  apply();
  EXPECT_FALSE(io.KeyShift);
}

}  // namespace
}  // namespace qovi::gui

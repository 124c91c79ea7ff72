// Headless frames: the real fonts, the real ImGui widgets and the App, with
// input injected into ImGui as a platform back-end would.
#include "internal/gui/window.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/config/build.h"
#include "internal/gui/gui_testing.h"
#include "internal/gui/screens.h"
#include "internal/testkit/fake_clock.h"

namespace qovi::gui {
namespace {

using testing::FakeAgent;

struct Input {
  // kKeyDown and kKeyUp: an SDL key, which the window's view takes first
  // (with Shift when ch is 1); kCtrlV: Control-V as ImGui sees it.
  enum Kind { kChar, kMouseMove, kMouseDown, kMouseUp, kKeyDown, kKeyUp, kCtrlV } kind;
  unsigned int ch = 0;
  Pt at;
  SDL_Keycode key = 0;
};

// Where ImGui's key map puts "V".
constexpr int kKeyIndexV = 86;

class HeadlessTest : public ::testing::Test {
 protected:
  HeadlessTest() {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(340, 520);
    io.DeltaTime = 1.0f / 60;
    io.KeyMap[ImGuiKey_V] = kKeyIndexV;
    io.GetClipboardTextFn = [](void* user) { return static_cast<HeadlessTest*>(user)->clipboard_.c_str(); };
    io.ClipboardUserData = this;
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
    if (release_keys_ && !io.KeysDown[kKeyIndexV]) {
      io.KeyCtrl = false;
      release_keys_ = false;
    }
    if (fonts_->BakeMissing() || !io.Fonts->IsBuilt()) {
      unsigned char* px;
      int w, h;
      io.Fonts->GetTexDataAsAlpha8(&px, &w, &h);
    }
    ImGui::NewFrame();
    DrawFrame(*app_, *view_, ops_, *fonts_, Pt{340, 520}, Metric{});
    ImGui::Render();
    if (release_keys_) io.KeysDown[kKeyIndexV] = false;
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
      case Input::kKeyDown:
      case Input::kKeyUp:
        // Only the view's keys are used here (a released Space goes on to
        // ImGui, which has nothing to do with it).
        view_->Key(in.key, in.kind == Input::kKeyDown, in.ch == 1);
        break;
      case Input::kCtrlV:
        io.KeyCtrl = true;
        io.KeysDown[kKeyIndexV] = true;
        pacer_.Push({Input::kMouseMove, 0, {}});  // let go in the next frame
        release_keys_ = true;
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
  void Key(SDL_Keycode key, bool shift = false) {
    pacer_.Push({Input::kKeyDown, shift ? 1u : 0u, {}, key});
    pacer_.Push({Input::kKeyUp, shift ? 1u : 0u, {}, key});
  }
  // Lays the screen out with every font it needs baked.
  const std::vector<Op>& LayoutBaked(Screen screen) {
    app_->set_current(screen);
    for (int pass = 0; pass < 2; ++pass) {
      ops_.Reset();
      Ctx ctx{Constraints::Exact(Pt{340, 520}), Metric{}, &ops_, fonts_.get()};
      app_->layoutScreen(ctx);
      fonts_->BakeMissing();
    }
    return ops_.ops();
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
  std::string clipboard_;
  bool release_keys_ = false;
};

// The part of an operation's rectangle that shows: inside the scrolled part
// it is drawn in, if any. Empty when none of it shows.
std::vector<Rect> VisibleTexts(const std::vector<Op>& ops, std::vector<const Op*>* texts) {
  std::vector<Rect> out;
  const Rect* clip = nullptr;
  for (const Op& op : ops) {
    if (op.kind == Op::Kind::kBeginClip) clip = &op.rect;
    if (op.kind == Op::Kind::kEndClip) clip = nullptr;
    if (op.kind != Op::Kind::kText || op.rect.Dx() == 0) continue;
    Rect r = op.rect;
    if (clip != nullptr) {
      r.min.y = std::max(r.min.y, clip->min.y);
      r.max.y = std::min(r.max.y, clip->max.y);
      if (r.max.y <= r.min.y) continue;
    }
    out.push_back(r);
    texts->push_back(&op);
  }
  return out;
}

bool Overlap(const Rect& a, const Rect& b) {
  return a.min.x < b.max.x && b.min.x < a.max.x && a.min.y < b.max.y && b.min.y < a.max.y;
}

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

// Control-V with a PIN on the clipboard, in the first box: ImGui inserts it
// whole, more than the box holds, and the four boxes take its digits.
TEST_F(HeadlessTest, PastedPinFillsTheFourBoxes) {
  Frame();
  Frame();
  Click(CentreOf(Op::Kind::kEditor, 1));
  Drain();
  clipboard_ = "4711";
  pacer_.Push({Input::kCtrlV, 0, {}});
  Drain();
  EXPECT_EQ(app_->getPin(), "4711");
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(app_->pinEditor(i).Text(), std::string(1, "4711"[i]));
}

// Tab moves through the editors and then the button, Shift-Tab back;
// Return presses the focused button, and in an editor the form's main one.
TEST_F(HeadlessTest, TabReachesTheButtonAndReturnConnects) {
  Frame();
  Frame();
  Click(CentreOf(Op::Kind::kEditor, 0));
  Type("acme-corp");
  Key(SDLK_TAB);
  Type("1234");  // the focus moves on with each digit
  Drain();
  EXPECT_EQ(app_->getPin(), "1234");
  EXPECT_EQ(view_->FocusedButton(), nullptr);
  Key(SDLK_TAB);
  Drain();
  EXPECT_EQ(view_->FocusedButton(), &app_->connectBtn());
  Key(SDLK_TAB, true);  // back to the last box
  Drain();
  EXPECT_EQ(view_->FocusedButton(), nullptr);
  Key(SDLK_TAB);
  Key(SDLK_TAB);  // round to the first editor
  Drain();
  EXPECT_EQ(view_->FocusedButton(), nullptr);
  Type("acme-eu");  // the field's text is selected, as a field entered by Tab is: typing replaces it
  Drain();
  EXPECT_EQ(app_->orgEditor().Text(), "acme-eu");

  agent_.HoldRegister();
  Key(SDLK_RETURN);  // in the organisation field: "Connect device"
  Drain();
  EXPECT_EQ(app_->current(), Screen::kRegistering);
  EXPECT_TRUE(agent_.WaitForCall("register {\"org_id\":\"acme-eu\",\"pin\":\"1234\"}"));
}

TEST_F(HeadlessTest, ReturnOnTheFocusedButton) {
  Frame();
  Frame();
  app_->orgEditor().SetText("acme");
  for (size_t i = 0; i < 4; ++i) app_->pinEditor(i).SetText("5");
  Key(SDLK_TAB, true);  // from nowhere back to the last: the button
  Drain();
  ASSERT_EQ(view_->FocusedButton(), &app_->connectBtn());
  agent_.HoldRegister();
  Key(SDLK_SPACE);
  Drain();
  EXPECT_EQ(app_->current(), Screen::kRegistering);
}

// The editors are tall enough for their fonts' glyphs, which reach past
// the line (Go Mono's descenders by 1.5 px at 16 px).
TEST_F(HeadlessTest, EditorsHoldTheirGlyphs) {
  const std::vector<Op>& ops = LayoutBaked(Screen::kRegister);
  int editors = 0;
  for (const Op& op : ops) {
    if (op.kind != Op::Kind::kEditor) continue;
    ++editors;
    SCOPED_TRACE(editors);
    GlyphBox g = fonts_->Glyphs(op.font, op.px);
    EXPECT_GT(g.bottom, fonts_->LineHeight(op.font, op.px));  // the descenders do reach below the line
    EXPECT_GE(op.rect.min.y + op.text_top + g.top, op.rect.min.y);
    EXPECT_LE(op.rect.min.y + op.text_top + g.bottom, op.rect.max.y);
    EXPECT_FLOAT_EQ(op.text_top, (op.rect.Dy() - fonts_->LineHeight(op.font, op.px)) / 2);
  }
  EXPECT_EQ(editors, 5);
  // Each PIN box holds its editor with 8 px around it.
  std::vector<const Op*> borders;
  for (const Op& op : ops) {
    if (op.kind == Op::Kind::kStrokeRRect) borders.push_back(&op);
  }
  ASSERT_EQ(borders.size(), 4u);
  int i = 0;
  for (const Op& op : ops) {
    if (op.kind != Op::Kind::kEditor || op.editor == &app_->orgEditor()) continue;
    EXPECT_EQ(op.rect.min.y, borders[static_cast<size_t>(i)]->rect.min.y + 8);
    EXPECT_EQ(op.rect.max.y, borders[static_cast<size_t>(i)]->rect.max.y - 8);
    ++i;
  }
}

// Names as people have them: in Greek and Cyrillic (every character has a
// glyph, none is drawn as "?"), too long for their rows, with hyphens, and
// all at once. No text runs into another, and everything, the footer too,
// stays inside the screen's margins.
TEST_F(HeadlessTest, NamesAsPeopleHaveThem) {
  const base::Instant now = clock_.Now();
  struct Case {
    std::string name;
    ipc::StatusResponse status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"greek", testing::GreekStatus(now), ""},
      {"long", testing::LongNamesStatus(now), ""},
      {"crowded", testing::CrowdedStatus(now), "exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent_.SetStatus(c.status);
    app_->refreshStatus();
    for (Screen screen : {Screen::kConnected, Screen::kAbout}) {
      SCOPED_TRACE(static_cast<int>(screen));
      const std::vector<Op>& ops = LayoutBaked(screen);
      std::vector<const Op*> texts;
      std::vector<Rect> shown = VisibleTexts(ops, &texts);
      for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i]->text);
        EXPECT_GE(shown[i].min.x, 20);
        EXPECT_LE(shown[i].max.x, 320);
        EXPECT_GE(shown[i].min.y, 20);
        EXPECT_LE(shown[i].max.y, 500);
        for (size_t j = i + 1; j < texts.size(); ++j) EXPECT_FALSE(Overlap(shown[i], shown[j])) << texts[j]->text;
        ImFont* f = fonts_->Get(texts[i]->font, texts[i]->px).font;
        const std::string& t = texts[i]->text;
        for (size_t k = 0; k < t.size();) {
          unsigned int ch = 0;
          k += static_cast<size_t>(ImTextCharFromUtf8(&ch, t.c_str() + k, t.c_str() + t.size()));
          EXPECT_NE(f->FindGlyphNoFallback(static_cast<ImWchar>(ch)), nullptr) << "U+" << std::hex << ch;
        }
      }
      const std::string footer = "v" + config::Version();
      EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const Op* op) {
        return op->text == footer && op->rect.max.y <= 500;
      }));
    }
  }
  // The organisation name breaks after its hyphens.
  agent_.SetStatus(testing::LongNamesStatus(now));
  app_->refreshStatus();
  const std::vector<Op>& ops = LayoutBaked(Screen::kConnected);
  std::vector<std::string> org;
  for (const Op& op : ops) {
    if (op.kind == Op::Kind::kText && op.px == 20) org.push_back(op.text);
  }
  ASSERT_GE(org.size(), 2u);
  EXPECT_EQ(org[0].back(), '-') << org[0];
  EXPECT_EQ(org[0] + org[1] + (org.size() > 2 ? org[2] : ""), "Northwind Holdings-Europe-Treasury / Operations");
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

/*
 * Tests the window's screens by driving an App built on a fake agent and a fixed clock. Each frame
 * is laid out into a 340 × 520 context with a fixed-width shaper, and the test inspects the
 * recorded drawing ops: their texts, colours, fonts and rectangles. Layout refreshes the status
 * from the fake agent before every frame, so tests set the agent's status first and then force a
 * screen. Registration tests script and hold the fake registration to catch the registering screen
 * mid-way, then release it. StatusTextsTest calls the pure text helpers directly.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/config/build.h"
#include "internal/gui/app.h"
#include "internal/gui/gui_testing.h"
#include "internal/gui/screens.h"
#include "internal/testkit/fake_clock.h"

namespace qovi::gui {
namespace {

using testing::FakeAgent;

const base::Instant kNow = base::Instant::FromUnix(1767225600);  // 2026-01-01T00:00:00Z

class ScreensTest : public ::testing::Test {
 protected:
  ScreensTest() {
    // FakeDeps hands the agent and the clock to the App; both are members declared before app_, so
    // they exist before this body runs.
    Deps d = testing::FakeDeps(agent_, &clock_);
    app_ = std::make_unique<App>(std::move(d));
  }
  // A registration held by a failed check must not keep the App's tasks
  // (joined by its destructor) waiting.
  ~ScreensTest() override {
    // Release comes before reset: App's destructor joins its tasks, and a held register call would
    // never return otherwise.
    agent_.Release();
    app_.reset();
  }

  // Lays out the screen of the given status in the 340 x 520 window.
  const std::vector<Op>& Layout(Screen screen) {
    // Pulls the fake agent's current status, so a status set after the previous frame shows up;
    // set_current then forces the screen whatever the status would pick.
    app_->refreshStatus();
    app_->set_current(screen);
    // Only this frame's ops are kept; the returned reference is good until the next Layout call.
    ops_.Reset();
    // Default metric: every expected pixel value below equals its dp value, such as the 20 px
    // screen inset.
    Ctx ctx{Constraints::Exact(Pt{340, 520}), Metric{}, &ops_, &shaper_};
    app_->layoutScreen(ctx);
    return ops_.ops();
  }
  // Texts in drawing order, which is how the tests check a screen's contents and their order.
  static std::vector<std::string> Texts(const std::vector<Op>& ops) {
    std::vector<std::string> out;
    for (const Op& op : ops) {
      if (op.kind == Op::Kind::kText) out.push_back(op.text);
    }
    return out;
  }
  // Returns the first match or null, so callers that may miss check before dereferencing.
  static const Op* FindText(const std::vector<Op>& ops, const std::string& text) {
    for (const Op& op : ops) {
      if (op.kind == Op::Kind::kText && op.text == text) return &op;
    }
    return nullptr;
  }
  static std::vector<const Op*> OfKind(const std::vector<Op>& ops, Op::Kind kind) {
    std::vector<const Op*> out;
    for (const Op& op : ops) {
      if (op.kind == kind) out.push_back(&op);
    }
    return out;
  }
  // A registered status carrying every field the connected and about screens show; the sync is 5 s
  // before kNow and so reads "just now".
  ipc::StatusResponse Connected() {
    ipc::StatusResponse s;
    s.registered = true;
    s.org_id = "acme-corp";
    s.org_name = "Acme Corp";
    s.device_id = "0123456789abcdef0123456789abcdef0123";
    s.device_name = "build-mac";
    s.version = "2.6.1";
    s.last_sync = kNow.AddSeconds(-5);
    s.registered_at = base::Instant::FromCivil(2026, 3, 5, 23, 30, 0, 0, 3600);
    return s;
  }

  testkit::FakeClock clock_{kNow};
  FakeAgent agent_;
  testing::FixedShaper shaper_;
  Ops ops_;
  std::unique_ptr<App> app_;
};

TEST_F(ScreensTest, RegisterForm) {
  const std::vector<Op>& ops = Layout(Screen::kRegister);
  std::vector<std::string> texts = Texts(ops);
  ASSERT_GE(texts.size(), 8u);
  // Header texts first (name, tag, OS), then the title.
  EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 4),
            (std::vector<std::string>{"Qovi", "AGENT", "macOS", "Connect this device"}));
  EXPECT_EQ(texts.back(), "v" + config::Version());
  const Op* title = FindText(ops, "Connect this device");
  EXPECT_EQ(title->font.weight, Weight::kBold);
  EXPECT_EQ(title->px, 20);
  EXPECT_EQ(title->color, kColorText);
  EXPECT_EQ(title->rect.min.x, 20);
  const Op* label = FindText(ops, "Organization ID");
  EXPECT_EQ(label->font.weight, Weight::kMedium);
  EXPECT_EQ(label->color, kColorSecondary);
  EXPECT_EQ(label->px, 12);
  // The header: "macOS" at the right edge, the dot after "Qovi".
  const Op* macos = FindText(ops, "macOS");
  // 320 is the 340 px window less its 20 px inset.
  EXPECT_EQ(macos->rect.max.x, 320);
  EXPECT_EQ(macos->color, kColorMuted);
  std::vector<const Op*> dots = OfKind(ops, Op::Kind::kFillEllipse);
  ASSERT_EQ(dots.size(), 1u);
  EXPECT_EQ(dots[0]->color, kColorAccent);
  EXPECT_EQ(dots[0]->rect.Dx(), 5);
  // The dot starts 4 px after the header's name text.
  EXPECT_EQ(dots[0]->rect.min.x, FindText(ops, "Qovi")->rect.max.x + 4);

  std::vector<const Op*> editors = OfKind(ops, Op::Kind::kEditor);
  // One organisation editor, then the four PIN editors in order.
  ASSERT_EQ(editors.size(), 5u);
  EXPECT_EQ(editors[0]->editor, &app_->orgEditor());
  EXPECT_EQ(editors[0]->text, "your-org-id");
  EXPECT_EQ(editors[0]->font.face, Typeface::kMono);
  EXPECT_EQ(editors[0]->rect.Dx(), 300);
  EXPECT_EQ(editors[0]->hint_color, WithAlpha(kColorText, 187));
  EXPECT_EQ(editors[0]->select_color, WithAlpha(kColorAccent, 96));
  // Four equal boxes with 6 dp between them; the borders are 8 dp outside
  // the digit editors.
  std::vector<const Op*> borders = OfKind(ops, Op::Kind::kStrokeRRect);
  ASSERT_EQ(borders.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(editors[i + 1]->editor, &app_->pinEditor(i));
    EXPECT_EQ(editors[i + 1]->px, 18);
    // 282 px shared by four: 70.5 each, the rounding carried on.
    EXPECT_EQ(borders[i]->rect.Dx(), i % 2 == 0 ? 71 : 70);
    EXPECT_EQ(borders[i]->rect.min.x, i == 0 ? 20 : borders[i - 1]->rect.max.x + 6);
    EXPECT_EQ(editors[i + 1]->rect.min.x, borders[i]->rect.min.x + 8);
    EXPECT_EQ(borders[i]->radius, 9);
    EXPECT_FLOAT_EQ(borders[i]->width, 1.5f);
    EXPECT_EQ(borders[i]->color, kColorBorder);
  }
  std::vector<const Op*> buttons = OfKind(ops, Op::Kind::kButton);
  ASSERT_EQ(buttons.size(), 1u);
  EXPECT_EQ(buttons[0]->text, "Connect device");
  EXPECT_EQ(buttons[0]->clickable, &app_->connectBtn());
  EXPECT_EQ(buttons[0]->color, kColorAccent);
  EXPECT_EQ(buttons[0]->radius, 11);
  EXPECT_EQ(buttons[0]->rect.Dx(), 300);
  // The 20 dp space under the PIN row.
  EXPECT_EQ(buttons[0]->rect.min.y, borders[0]->rect.max.y + 20);
  const Op* footer = FindText(ops, "v" + config::Version());
  EXPECT_EQ(footer->rect.max.y, 500);
  // The footer is centred on x = 170, the middle of the window.
  EXPECT_EQ((footer->rect.min.x + footer->rect.max.x) / 2, 170);
  auto consent_it = std::find_if(texts.begin(), texts.end(),
                                 [](const std::string& t) { return t.rfind("Connecting sends this", 0) == 0; });
  ASSERT_NE(consent_it, texts.end()) << ::testing::PrintToString(texts);
  const Op* consent = FindText(ops, *consent_it);
  // The consent note starts 10 dp under the button.
  EXPECT_EQ(consent->rect.min.y, buttons[0]->rect.max.y + 10);
  EXPECT_EQ(consent->color, kColorMuted);
}

TEST_F(ScreensTest, RegisterFormErrorAndFilledPinBox) {
  // Only the second box gets a digit, so only its border should turn accent.
  app_->pinEditor(1).Edit("4");
  app_->connectBtn().Click();
  // The click is handled with no organisation ID, so the App records the error instead of starting
  // a registration.
  app_->handleEvents();  // empty organisation
  const std::vector<Op>& ops = Layout(Screen::kRegister);
  const Op* err = FindText(ops, "Organization ID is required");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->color, kColorError);
  EXPECT_EQ(err->px, 12);
  EXPECT_EQ((err->rect.min.x + err->rect.max.x) / 2, 170);
  std::vector<const Op*> texts;
  for (const Op& op : ops) {
    if (op.kind == Op::Kind::kText) texts.push_back(&op);
  }
  // 8 dp under the last line of the consent note.
  auto it = std::find(texts.begin(), texts.end(), err);
  ASSERT_NE(it, texts.begin());
  // In drawing order the text before the error is the consent note's last line.
  EXPECT_EQ(err->rect.min.y, (*(it - 1))->rect.max.y + 8);
  std::vector<const Op*> borders = OfKind(ops, Op::Kind::kStrokeRRect);
  EXPECT_EQ(borders[0]->color, kColorBorder);
  EXPECT_EQ(borders[1]->color, kColorAccent);
}

TEST_F(ScreensTest, RegisteringStepRows) {
  struct Case {
    int step;
    std::vector<std::string> texts;
  };
  const std::string reached = "Reached " + config::ServiceDisplayName();
  const std::string done = "  \u2713  ", current = "  \u27f3  ", pending = "  \u25cb  ";
  const std::vector<Case> cases = {
      {0, {current, reached + "\u2026", pending, "PIN verified", pending, "Issuing device identity", pending,
           "Starting collectors"}},
      {2, {done, reached, done, "PIN verified", current, "Issuing device identity\u2026", pending,
           "Starting collectors"}},
      {4, {done, reached, done, "PIN verified", done, "Issuing device identity", done, "Starting collectors"}},
  };
  // A leading space plus an underscore and hyphen: the org line must show the derived display name
  // and the raw ID unchanged.
  app_->orgEditor().Edit(" my_org-eu");
  for (size_t i = 0; i < 4; ++i) app_->pinEditor(i).Edit("1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    std::vector<ipc::RegisterProgress> progress;
    // A report that step c.step − 1 is complete moves the rows to c.step; step 0 sends no report.
    if (c.step > 0) progress.push_back(ipc::RegisterProgress{c.step - 1, 4, "step", "complete", ""});
    agent_.ScriptRegister(progress, "");
    // Keeps the fake registration from finishing, so the screen stays on registering while it is
    // laid out.
    agent_.HoldRegister();
    app_->set_current(Screen::kRegister);
    app_->connectBtn().Click();
    app_->handleEvents();
    // The click switches to registering at once, before the task reports anything.
    ASSERT_EQ(app_->current(), Screen::kRegistering);
    // Waits until the register call reaches the hold, so the App's task is mid-registration when
    // the frame is drawn.
    ASSERT_TRUE(agent_.WaitForHeldRegister());
    const std::vector<Op>& ops = Layout(Screen::kRegistering);
    std::vector<std::string> texts = Texts(ops);
    // 14 texts: three from the header, the title, the org line, four mark and label pairs, and the
    // bottom note.
    ASSERT_EQ(texts.size(), 14u) << ::testing::PrintToString(texts);
    EXPECT_EQ(texts[3], "Registering this device");
    EXPECT_EQ(texts[4], " my Org Eu \u00b7  my_org-eu");
    EXPECT_EQ(std::vector<std::string>(texts.begin() + 5, texts.begin() + 13), c.texts);
    EXPECT_EQ(texts[13], "Usually takes a few seconds");
    for (size_t row = 0; row < 4; ++row) {
      // Marks repeat across rows and FindText returns the first, which is enough because every
      // mark of one kind has the same colour.
      const Op* icon = FindText(ops, c.texts[row * 2]);
      const Op& label = *std::find_if(ops.begin(), ops.end(), [&](const Op& op) {
        return op.kind == Op::Kind::kText && op.text == c.texts[row * 2 + 1];
      });
      bool is_pending = static_cast<int>(row) > c.step;
      bool is_current = static_cast<int>(row) == c.step;
      EXPECT_EQ(icon->color, is_pending ? kColorBorder : kColorAccent);
      EXPECT_EQ(label.color, is_pending ? kColorMuted : kColorText);
      EXPECT_EQ(label.font.weight, is_current ? Weight::kMedium : Weight::kRegular);
      EXPECT_EQ(label.px, 14);
    }
    // The task ends by polling the status, after it has recorded its end:
    // the next frame leaves the screen, and a stale end can no longer land
    // on the next registration.
    const size_t calls = agent_.Calls().size();
    // Letting the registration finish; the task's closing status poll is the call waited for.
    agent_.Release();
    ASSERT_TRUE(agent_.WaitForCalls(calls + 1));
    EXPECT_EQ(agent_.Calls().back(), "status");
    app_->handleEvents();
    EXPECT_EQ(app_->current(), Screen::kConnected);
  }
  // No footer and no button on this screen.
  EXPECT_TRUE(OfKind(ops_.ops(), Op::Kind::kButton).empty());
}

TEST_F(ScreensTest, ConnectedScreen) {
  ipc::StatusResponse s = Connected();
  // 30 s ago is under a minute, hence "delivered just now".
  s.last_delivered = kNow.AddSeconds(-30);
  agent_.SetStatus(s);
  const std::vector<Op>& ops = Layout(Screen::kConnected);
  std::vector<std::string> texts = Texts(ops);
  EXPECT_EQ(texts, (std::vector<std::string>{"Connected", "About", "Acme Corp", "acme-corp", "Collecting telemetry",
                                             "delivered just now", "Device", "build-mac", "OS", "macOS (amd64)",
                                             "Last sync", "just now", "Pause collection", "Disconnect",
                                             "v" + config::Version()}));
  std::vector<const Op*> dots = OfKind(ops, Op::Kind::kFillEllipse);
  ASSERT_EQ(dots.size(), 1u);
  EXPECT_EQ(dots[0]->color, kColorAccent);
  EXPECT_EQ(dots[0]->rect.Dx(), 8);
  EXPECT_EQ(FindText(ops, "Connected")->color, kColorAccent);
  // The About text ends 12 px inside the column's right edge.
  EXPECT_EQ(FindText(ops, "About")->rect.max.x, 320 - 12);
  EXPECT_EQ(FindText(ops, "acme-corp")->font.face, Typeface::kMono);
  EXPECT_EQ(FindText(ops, "acme-corp")->rect.min.y, FindText(ops, "Acme Corp")->rect.max.y);
  EXPECT_EQ(FindText(ops, "build-mac")->rect.max.x, 320);
  EXPECT_EQ(FindText(ops, "build-mac")->font.weight, Weight::kMedium);
  // The delivery text sits inside the status card's 14 dp inset.
  EXPECT_EQ(FindText(ops, "delivered just now")->rect.max.x, 320 - 14);
  std::vector<const Op*> cards = OfKind(ops, Op::Kind::kFillRRect);
  // Only the status card is a filled rounded rectangle; the buttons record their own kButton ops.
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0]->rect.Dx(), 300);
  EXPECT_EQ(cards[0]->color, kColorSurface);
  std::vector<const Op*> buttons = OfKind(ops, Op::Kind::kButton);
  ASSERT_EQ(buttons.size(), 3u);
  // The first button is About, with no visible background.
  EXPECT_EQ(buttons[0]->color, kColorTransparent);
  EXPECT_EQ(buttons[0]->radius, 4);
  EXPECT_EQ(buttons[1]->clickable, &app_->pauseBtn());
  EXPECT_EQ(buttons[1]->color, kColorSurface);
  EXPECT_EQ(buttons[1]->radius, 10);
  EXPECT_EQ(buttons[2]->color, kColorDisconnectBg);
  EXPECT_EQ(FindText(ops, "Disconnect")->color, kColorError);
  EXPECT_EQ(buttons[2]->rect.min.y, buttons[1]->rect.max.y + 8);
}

// A value too long for its row wraps within what the label leaves, its
// lines at the right edge, and keeps its distance from the label.
TEST_F(ScreensTest, LongInformationValueKeepsAwayFromItsLabel) {
  ipc::StatusResponse s = Connected();
  s.device_name = "Finance-MacBook-Pro-of-Alexandra-Konstantinou";
  agent_.SetStatus(s);
  const std::vector<Op>& ops = Layout(Screen::kConnected);
  const Op* label = FindText(ops, "Device");
  ASSERT_NE(label, nullptr);
  std::vector<const Op*> lines;
  for (const Op& op : ops) {
    // Texts starting within 40 px below the label's top, other than the label itself, are the
    // value's lines.
    if (op.kind == Op::Kind::kText && op.rect.min.y >= label->rect.min.y && op.rect.min.y < label->rect.min.y + 40 &&
        &op != label) {
      lines.push_back(&op);
    }
  }
  // 7 px a character at 14 px: 300 less "Device" (42) and 12 px leaves
  // 246 px, 35 characters; broken after a hyphen.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]->text, "Finance-MacBook-Pro-of-Alexandra-");
  EXPECT_EQ(lines[1]->text, "Konstantinou");
  for (const Op* line : lines) {
    SCOPED_TRACE(line->text);
    EXPECT_EQ(line->rect.max.x, 320);
    EXPECT_GE(line->rect.min.x, label->rect.max.x + 12);
  }
  EXPECT_EQ(lines[0]->rect.min.y, label->rect.min.y);
  // The next row starts below the value's second line.
  EXPECT_EQ(FindText(ops, "OS")->rect.min.y, lines[1]->rect.max.y + 8);
}

// The step rows' marks are one width, whichever glyphs they are drawn
// with: every label starts at the same place.
TEST_F(ScreensTest, StepRowLabelsLineUp) {
  // Makes the pending mark narrower, so marks measured one by one would put labels at different
  // places.
  class NarrowCircle : public testing::FixedShaper {
   public:
    float Width(const Font& f, float px, std::string_view text) const override {
      float w = FixedShaper::Width(f, px, text);
      return text.find("\u25cb") != std::string_view::npos ? w - px * 0.3f : w;
    }
  } shaper;
  app_->orgEditor().Edit("acme");
  for (size_t i = 0; i < 4; ++i) app_->pinEditor(i).Edit("1");
  // Step 0 reported complete puts the current row at step 1, hence "PIN verified…".
  agent_.ScriptRegister({ipc::RegisterProgress{0, 4, "step", "complete", ""}}, "");
  agent_.HoldRegister();
  app_->connectBtn().Click();
  app_->handleEvents();
  ASSERT_TRUE(agent_.WaitForHeldRegister());
  ops_.Reset();
  Ctx ctx{Constraints::Exact(Pt{340, 520}), Metric{}, &ops_, &shaper};
  app_->layoutScreen(ctx);
  std::vector<int> starts;
  for (const std::string& label : {"Reached " + config::ServiceDisplayName(), std::string("PIN verified\u2026"),
                                   std::string("Issuing device identity"), std::string("Starting collectors")}) {
    const Op* op = FindText(ops_.ops(), label);
    ASSERT_NE(op, nullptr) << label;
    starts.push_back(op->rect.min.x);
  }
  EXPECT_EQ(starts, std::vector<int>(4, starts[0]));
  EXPECT_EQ(starts[0], 20 + 35);  // five characters of 7 px
}

// All the connected screen can show at once is taller than the window: the
// footer keeps its place at the bottom, and the column above it scrolls.
TEST_F(ScreensTest, CrowdedConnectedScreenKeepsItsFooter) {
  agent_.SetStatus(testing::CrowdedStatus(kNow));
  // The busy notice is added at the end of the column, making it taller than the window.
  app_->setBusy(std::string(kPausingText));
  const std::vector<Op>& ops = Layout(Screen::kConnected);
  const Op* footer = FindText(ops, "v" + config::Version());
  ASSERT_NE(footer, nullptr);
  EXPECT_EQ(footer->rect.max.y, 500);
  std::vector<const Op*> clips = OfKind(ops, Op::Kind::kBeginClip);
  ASSERT_EQ(clips.size(), 1u);
  // The clip runs from the inset corner down to 8 px above the footer.
  EXPECT_EQ(clips[0]->rect, (Rect{Pt{20, 20}, Pt{320, footer->rect.min.y - 8}}));
  EXPECT_GT(clips[0]->extent, clips[0]->rect.Dy());
  // The notice is the last of the column, past the clip until scrolled.
  const Op* notice = FindText(ops, std::string(kPausingText));
  ASSERT_NE(notice, nullptr);
  EXPECT_GT(notice->rect.max.y, clips[0]->rect.max.y);
  // An offset far past the overflow is clamped when next laid out, so the column's bottom meets
  // the clip's bottom.
  clips[0]->scroll->offset = 10000;
  const std::vector<Op>& scrolled = Layout(Screen::kConnected);
  EXPECT_EQ(FindText(scrolled, std::string(kPausingText))->rect.max.y, OfKind(scrolled, Op::Kind::kBeginClip)[0]->rect.max.y);
  EXPECT_EQ(FindText(scrolled, "v" + config::Version())->rect.max.y, 500);
}

TEST_F(ScreensTest, ConnectedPausedOutdatedAndBusy) {
  ipc::StatusResponse s = Connected();
  s.paused = true;
  // An older version than the build's own, so a fourth button offers the update.
  s.version = "2.5.0";
  agent_.SetStatus(s);
  app_->setBusy(std::string(kPausingText));
  const std::vector<Op>& ops = Layout(Screen::kConnected);
  EXPECT_EQ(FindText(ops, "Connected"), nullptr);
  EXPECT_EQ(FindText(ops, "Paused")->color, kColorSecondary);
  EXPECT_EQ(OfKind(ops, Op::Kind::kFillEllipse)[0]->color, kColorSecondary);
  EXPECT_NE(FindText(ops, "Resume collection"), nullptr);
  std::vector<const Op*> buttons = OfKind(ops, Op::Kind::kButton);
  ASSERT_EQ(buttons.size(), 4u);
  EXPECT_EQ(buttons[3]->text, "Update service to " + config::Version());
  EXPECT_EQ(buttons[3]->clickable, &app_->installBtn());
  EXPECT_EQ(buttons[3]->rect.min.y, buttons[2]->rect.max.y + 8);
  const Op* notice = FindText(ops, std::string(kPausingText));
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->color, kColorSecondary);
  EXPECT_EQ(notice->rect.min.y, buttons[3]->rect.max.y + 8);

  // Versions that are equal, older or unreadable offer no update.
  for (const std::string v : {"2.6.1", "2.7", "", "dev"}) {
    SCOPED_TRACE(v);
    s.version = v;
    agent_.SetStatus(s);
    EXPECT_EQ(OfKind(Layout(Screen::kConnected), Op::Kind::kButton).size(), 3u);
  }
}

TEST_F(ScreensTest, AboutScreen) {
  agent_.SetStatus(Connected());
  const std::vector<Op>& ops = Layout(Screen::kAbout);
  EXPECT_EQ(Texts(ops), (std::vector<std::string>{"Acme Corp", "Registered 5 Mar 2026", "ORGANIZATION ID", "acme-corp",
                                                  "Device ID", "01234567\u2026" "0123", "Agent",
                                                  "Qovi 2.6.1 \u00b7 macOS (amd64)", "Back", "v" + config::Version()}));
  const Op* org = FindText(ops, "acme-corp");
  EXPECT_EQ(org->font, (Font{Typeface::kMono, Weight::kMedium}));
  EXPECT_EQ(org->px, 16);
  // The card is as wide as its longer line and its insets, at the left edge.
  const Op* card = OfKind(ops, Op::Kind::kFillRRect)[0];
  const Op* caption = FindText(ops, "ORGANIZATION ID");
  EXPECT_EQ(card->rect.min.x, 20);
  // 28 is the card's 14 dp inset on each side.
  EXPECT_EQ(card->rect.Dx(), std::max(caption->rect.Dx(), org->rect.Dx()) + 28);
  EXPECT_EQ(OfKind(ops, Op::Kind::kButton)[0]->clickable, &app_->backBtn());
}

TEST_F(ScreensTest, NoServiceScreen) {
  // Unreachable and not installed gives the install offer; installed but not running gives the
  // restart one.
  agent_.SetUp(false);
  agent_.SetInstalled(false);
  std::vector<std::string> texts = Texts(Layout(Screen::kNoService));
  // Index 3 follows the three header texts.
  EXPECT_EQ(texts[3], "Service not running");
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Install service"), texts.end());
  agent_.SetInstalled(true);
  texts = Texts(Layout(Screen::kNoService));
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Restart service"), texts.end());
  EXPECT_EQ(texts[4].rfind("The Qovi service is installed but not", 0), 0u);
}

TEST_F(ScreensTest, ScreenOutsideTheFiveDrawsNothing) {
  // A value with no screen case is laid out as nothing at all.
  EXPECT_TRUE(Layout(static_cast<Screen>(7)).empty());
}

TEST(StatusTextsTest, DeliveredAndLastSync) {
  const base::Instant now = base::Instant::FromUnix(1767225600, 0, 0);
  struct Case {
    int64_t delivered_ago;  // seconds; -1: unset
    std::string error;
    std::string want;
  };
  const std::vector<Case> cases = {
      {30, "", "delivered just now"}, {-30 * 60 * 24, "", "delivered just now"}, {61, "", "delivered 23:58"},
      {-1, "HTTP 500", "waiting to deliver"}, {-1, "", "starting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ipc::StatusResponse s;
    s.last_error = c.error;
    if (c.delivered_ago != -1) s.last_delivered = now.AddSeconds(-c.delivered_ago);
    EXPECT_EQ(deliveredText(s, now), c.want);
  }
  // Times of day in the zone the instant carries.
  ipc::StatusResponse s;
  // An hour before midnight, at +02:05, is 01:05 local.
  s.last_delivered = now.AddSeconds(-3600).In(2 * 3600 + 5 * 60);
  EXPECT_EQ(deliveredText(s, now), "delivered 01:05");

  EXPECT_EQ(lastSyncText(base::Instant(), now), "never");
  EXPECT_EQ(lastSyncText(now.AddSeconds(-59), now), "just now");
  EXPECT_EQ(lastSyncText(now.AddSeconds(100), now), "just now");
  // 23:59:00 in UTC is 00:59:00 at +1 h.
  EXPECT_EQ(lastSyncText(now.AddSeconds(-60).In(3600), now), "00:59:00");
}

TEST(StatusTextsTest, RegisteredDateAndTruncatedIDs) {
  // A default Instant formats as the first day of year 1.
  EXPECT_EQ(registeredText(base::Instant()), "Registered 1 Jan 0001");
  EXPECT_EQ(registeredText(base::Instant::FromCivil(2026, 3, 5, 0, 30, 0, 0, 3600)), "Registered 5 Mar 2026");
  // 00:30 at +1 h is 23:30 on the 4th in UTC, so the date follows the instant's zone.
  EXPECT_EQ(registeredText(base::Instant::FromCivil(2026, 3, 5, 0, 30, 0, 0, 3600).UTC()), "Registered 4 Mar 2026");
  // Eleven characters are kept whole; a twelfth triggers the cut.
  EXPECT_EQ(truncateID("abcdefghijk"), "abcdefghijk");
  EXPECT_EQ(truncateID("abcdefghijkl"), "abcdefgh\u2026ijkl");
  EXPECT_EQ(truncateID("0123456789abcdef0123456789abcdef0123"), "01234567\u20260123");
  // Eleven two-byte characters are kept whole, so the length limit counts characters here, not
  // bytes.
  EXPECT_EQ(truncateID("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"),
            "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9");
}

}  // namespace
}  // namespace qovi::gui

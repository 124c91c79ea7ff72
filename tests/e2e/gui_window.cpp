// The desktop program in a real window under Xvfb, as an unprivileged user,
// against the user's own agent ("qovi _agent") and the fake organisation:
// the register form typed into key by key, the registering screen's steps,
// the connected screen, and a pause through the administrator prompt (a
// stand-in osascript that runs the command as the user); and the program's
// command words.
#include <imgui.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/gui/app.h"
#include "internal/gui/fonts.h"
#include "internal/gui/gui_testing.h"
#include "internal/gui/png.h"
#include "internal/gui/screens.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/wait.h"
#include "tests/e2e/rig.h"
#include "tests/e2e/x_display.h"

namespace qovi::e2e {
namespace {

using gui::Op;
using gui::Screen;

// Where the program draws its widgets, from its own layout and fonts.
class Oracle {
 public:
  Oracle() {
    ImGui::CreateContext();
    fonts_ = std::make_unique<gui::FontSet>(ImGui::GetIO().Fonts);
  }
  ~Oracle() {
    fonts_.reset();
    ImGui::DestroyContext();
  }
  std::vector<Op> Layout(Screen screen, const ipc::StatusResponse& status, std::string busy = "") {
    gui::testing::FakeAgent agent;
    agent.SetStatus(status);
    testkit::FakeClock clock;
    gui::App app(gui::testing::FakeDeps(agent, &clock));
    app.refreshStatus();
    app.setBusy(std::move(busy));
    app.set_current(screen);
    gui::Ops ops;
    for (int pass = 0; pass < 2; ++pass) {  // the second with every font baked
      ops.Reset();
      gui::Ctx ctx{gui::Constraints::Exact(gui::Pt{340, 520}), gui::Metric{}, &ops, fonts_.get()};
      app.layoutScreen(ctx);
      fonts_->BakeMissing();
    }
    return ops.ops();
  }

 private:
  std::unique_ptr<gui::FontSet> fonts_;
};

const Op& Nth(const std::vector<Op>& ops, Op::Kind kind, int nth) {
  for (const Op& op : ops) {
    if (op.kind == kind && nth-- == 0) return op;
  }
  throw std::runtime_error("no such widget");
}
const Op& TextOp(const std::vector<Op>& ops, std::string_view text) {
  for (const Op& op : ops) {
    if (op.kind == Op::Kind::kText && op.text == text) return op;
  }
  throw std::runtime_error("no such text");
}
gui::Pt Centre(const Op& op) { return {(op.rect.min.x + op.rect.max.x) / 2, (op.rect.min.y + op.rect.max.y) / 2}; }
Rgb ToRgb(gui::Color c) { return Rgb{c.r, c.g, c.b}; }
bool Near(Rgb a, Rgb b) { return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b) <= 24; }

class GuiE2E : public ::testing::Test {
 protected:
  GuiE2E() {
    User user = Unprivileged();
    gui_program_ = rig_.root() + "/qovi-gui";
    std::filesystem::copy_file(QOVI_E2E_GUI_PROGRAM, gui_program_);
    chmod(gui_program_.c_str(), 0755);
    if (chown(gui_program_.c_str(), user.uid, user.gid) != 0) throw std::runtime_error("chown");
  }
  // A prompt left open outlives the window's program, whose process group it
  // is not in: it ends here, by the process ID it wrote.
  ~GuiE2E() override {
    std::ifstream in(rig_.home() + "/osascript.pid");
    pid_t pid = 0;
    if (!(in >> pid) || pid <= 0) return;
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (args.find("/osascript") != std::string::npos) kill(pid, SIGKILL);
  }

  // When a check fails, the window's picture goes (as PNG) to the directory
  // that QOVI_E2E_PICTURES names, for a person to look at; without it,
  // nowhere, as the rig's directory goes with the test. The programs are
  // still running here; the fixture's end kills and reaps them.
  void TearDown() override {
    const char* dir = std::getenv("QOVI_E2E_PICTURES");
    if (!HasFailure() || x_ == nullptr || dir == nullptr || *dir == '\0') return;
    int w = 0, h = 0;
    std::vector<Rgb> px = x_->Capture(&w, &h);
    std::vector<uint8_t> rgba;
    rgba.reserve(px.size() * 4);
    for (const Rgb& p : px) rgba.insert(rgba.end(), {p.r, p.g, p.b, 0xFF});
    std::string path = std::string(dir) + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".png";
    if (gui::WritePNG(path, w, h, rgba)) std::fprintf(stderr, "the window's picture: %s\n", path.c_str());
  }

  // The pixel at p of the window now.
  Rgb Pixel(gui::Pt p) {
    int w = 0, h = 0;
    std::vector<Rgb> px = x_->Capture(&w, &h);
    if (p.x < 0 || p.y < 0 || p.x >= w || p.y >= h) return Rgb{};
    return px[static_cast<size_t>(p.y) * static_cast<size_t>(w) + static_cast<size_t>(p.x)];
  }
  // Whether some pixel of the rectangle is near the colour.
  bool AnyNear(const gui::Rect& r, Rgb c) {
    int w = 0, h = 0;
    std::vector<Rgb> px = x_->Capture(&w, &h);
    for (int y = std::max(r.min.y, 0); y < r.max.y && y < h; ++y) {
      for (int x = std::max(r.min.x, 0); x < r.max.x && x < w; ++x) {
        if (Near(px[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)], c)) return true;
      }
    }
    return false;
  }
  // Polls until the condition holds; false after the time-out. (Neither the
  // window's drawing nor the agent's state has an event that another
  // process could wait on.)
  template <class Pred>
  bool WaitUntil(Pred pred) {
    return testkit::WaitUntil(pred, testkit::kPatience, 50ms);
  }
  bool WaitForPixel(gui::Pt p, Rgb c) {
    return WaitUntil([&] { return Near(Pixel(p), c); });
  }
  bool WaitForNear(const gui::Rect& r, Rgb c) {
    return WaitUntil([&] { return AnyNear(r, c); });
  }
  // Every script the stand-in prompt was given, one a line.
  std::string Prompts() {
    std::ifstream log(rig_.home() + "/osascript.log");
    std::stringstream text;
    text << log.rdbuf();
    return text.str();
  }
  nlohmann::json AgentStatus() {
    std::vector<std::string> lines = Exchange(rig_.SocketPath(), R"({"method":"status"})", 5s);
    if (lines.empty()) return nlohmann::json::object();
    nlohmann::json r = nlohmann::json::parse(lines.back(), nullptr, false);
    return r.is_object() && r.contains("data") ? r["data"] : nlohmann::json::object();
  }
  template <class Pred>
  bool WaitForStatus(Pred pred) {
    return WaitUntil([&] { return pred(AgentStatus()); });
  }

  Rig rig_;
  std::string gui_program_;
  Oracle oracle_;
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<XDisplay> x_;
  // Gone before the display and the rig.
  std::unique_ptr<Running> agent_, window_;
};

TEST_F(GuiE2E, RegisterThenPauseThroughThePrompt) {
  agent_ = rig_.Start({"_agent"});
  ASSERT_TRUE(agent_->WaitForStdout("running", 30s)) << agent_->Stderr();
  xvfb_ = std::make_unique<Xvfb>();
  x_ = std::make_unique<XDisplay>(xvfb_->display());
  window_ = rig_.Start({}, Rig::Invocation{.program = gui_program_,
                                                .env = {"DISPLAY=:" + std::to_string(xvfb_->display()),
                                                        "LIBGL_ALWAYS_SOFTWARE=1"}});
  ASSERT_TRUE(x_->WaitForWindow("Qovi Agent", 60s)) << window_->Stderr();

  // The register form, once the first poll has found the agent unregistered.
  std::vector<Op> form = oracle_.Layout(Screen::kRegister, ipc::StatusResponse{});
  const Op& connect = Nth(form, Op::Kind::kButton, 0);
  const gui::Pt connect_bg{connect.rect.min.x + 4, Centre(connect).y};
  ASSERT_TRUE(WaitForPixel(connect_bg, ToRgb(gui::kColorAccent))) << window_->Stderr();

  gui::Pt org = Centre(Nth(form, Op::Kind::kEditor, 0));
  x_->Click(org.x, org.y);
  x_->Type("acme-7");
  gui::Pt pin = Centre(Nth(form, Op::Kind::kEditor, 1));
  x_->Click(pin.x, pin.y);
  x_->Type("1234");  // four keys at once: the focus must follow each digit
  // Every PIN box gets its digit: all four borders turn accent (a strip
  // across the left edge, which the anti-aliased stroke covers in part).
  for (int i = 0; i < 4; ++i) {
    const gui::Rect& box = Nth(form, Op::Kind::kStrokeRRect, i).rect;
    const int cy = Centre(Nth(form, Op::Kind::kStrokeRRect, i)).y;
    ASSERT_TRUE(WaitForNear(gui::Rect{{box.min.x, cy - 2}, {box.min.x + 3, cy + 3}}, ToRgb(gui::kColorAccent)))
        << "box " << i << ": " << window_->Stderr();
  }

  // Hold the enrolment at the manufacturer look-up, in its third step.
  testkit::FakeAnswer held =
      testkit::FakeAnswer::Json(200, R"({"docs":[{"_id":"man-1","text":"Dell"},{"_id":"man-2","text":"Apple"}]})");
  held.block = true;
  rig_.service().Script("GET", "/manufacturer", held);
  x_->Click(Centre(connect).x, Centre(connect).y);
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& r : rig_.service().Requests()) {
      if (r.path == "/manufacturer") return true;
    }
    return false;
  })) << window_->Stderr();
  // The registering screen: two steps finished, the third current (their
  // icons in the accent colour), the fourth pending; the form's button gone.
  std::vector<Op> registering = oracle_.Layout(Screen::kRegistering, ipc::StatusResponse{});
  std::vector<const Op*> icons;
  for (const Op& op : registering) {
    if (op.kind == Op::Kind::kText && op.rect.Dx() > 0 && op.text.rfind("  ", 0) == 0) icons.push_back(&op);
  }
  ASSERT_EQ(icons.size(), 4u);
  ASSERT_TRUE(WaitForPixel(connect_bg, ToRgb(gui::kColorBackground)));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(WaitForNear(icons[i]->rect, ToRgb(gui::kColorAccent))) << "step " << i;
  EXPECT_FALSE(AnyNear(icons[3]->rect, ToRgb(gui::kColorAccent)));
  EXPECT_TRUE(AnyNear(icons[3]->rect, ToRgb(gui::kColorBorder)));
  rig_.service().ReleaseBlocked();

  // Connected.
  ASSERT_TRUE(WaitForStatus([](const nlohmann::json& s) { return s.value("registered", false); }));
  ipc::StatusResponse status;
  ASSERT_TRUE(ipc::DecodeJson(AgentStatus().dump(), &status).ok());
  std::vector<Op> connected = oracle_.Layout(Screen::kConnected, status);
  const Op& dot = Nth(connected, Op::Kind::kFillEllipse, 0);
  ASSERT_TRUE(WaitForPixel(Centre(dot), ToRgb(gui::kColorAccent))) << window_->Stderr();
  const Op& disconnect = Nth(connected, Op::Kind::kButton, 2);
  EXPECT_TRUE(Near(Pixel({disconnect.rect.min.x + 4, Centre(disconnect).y}), ToRgb(gui::kColorDisconnectBg)));

  // Pause through the administrator prompt: the stand-in runs the qovi
  // program beside the desktop program.
  const Op& pause = Nth(connected, Op::Kind::kButton, 1);
  x_->Click(Centre(pause).x, Centre(pause).y);
  ASSERT_TRUE(WaitForStatus([](const nlohmann::json& s) { return s.value("paused", false); }));
  ASSERT_TRUE(WaitForPixel(Centre(dot), ToRgb(gui::kColorSecondary)));
  auto script = [&](const std::string& word) {
    return "do shell script \"'" + rig_.root() + "/qovi' '" + word + "'\" with administrator privileges\n";
  };
  EXPECT_EQ(Prompts(), script("pause"));

  // The prompt cancelled: the busy text gives way to the runner's text in
  // the error colour, on the notice line, and the agent stays paused.
  ipc::StatusResponse paused;
  ASSERT_TRUE(ipc::DecodeJson(AgentStatus().dump(), &paused).ok());
  std::vector<Op> resuming = oracle_.Layout(Screen::kConnected, paused, std::string(gui::kResumingText));
  const gui::Rect& text = TextOp(resuming, gui::kResumingText).rect;
  const gui::Rect notice{{20, text.min.y}, {320, text.max.y}};
  std::ofstream(rig_.home() + "/osascript.cancel").close();
  x_->Click(Centre(pause).x, Centre(pause).y);
  ASSERT_TRUE(WaitForNear(notice, ToRgb(gui::kColorError))) << window_->Stderr();
  EXPECT_EQ(Prompts(), script("pause") + script("resume"));
  EXPECT_TRUE(AgentStatus().value("paused", false));

  // A prompt left open: the notice shows the busy text, not the error; and
  // closing the window ends the program with status 0 at once, without
  // waiting for the prompt, which is still open.
  std::filesystem::remove(rig_.home() + "/osascript.cancel");
  ASSERT_EQ(mkfifo((rig_.home() + "/osascript.hold").c_str(), 0644), 0);
  x_->Click(Centre(pause).x, Centre(pause).y);
  pid_t prompt = 0;
  ASSERT_TRUE(WaitUntil([&] {
    std::ifstream in(rig_.home() + "/osascript.pid");
    std::string line;
    return std::getline(in, line) && !in.eof() && (prompt = std::stoi(line)) > 0;
  }));
  ASSERT_TRUE(WaitUntil([&] {
    return AnyNear(notice, ToRgb(gui::kColorSecondary)) && !AnyNear(notice, ToRgb(gui::kColorError));
  })) << window_->Stderr();
  x_->Close();
  EXPECT_EQ(window_->Wait(10s), 0) << window_->Stderr();
  EXPECT_EQ(kill(prompt, 0), 0) << "the prompt was ended with the window";
}

// The keyboard alone registers: the organisation typed, the PIN pasted
// into the first box (Control-V), and Return for "Connect device".
TEST_F(GuiE2E, PastedPinAndReturnRegister) {
  agent_ = rig_.Start({"_agent"});
  ASSERT_TRUE(agent_->WaitForStdout("running", 30s)) << agent_->Stderr();
  xvfb_ = std::make_unique<Xvfb>();
  x_ = std::make_unique<XDisplay>(xvfb_->display());
  window_ = rig_.Start({}, Rig::Invocation{.program = gui_program_,
                                                .env = {"DISPLAY=:" + std::to_string(xvfb_->display()),
                                                        "LIBGL_ALWAYS_SOFTWARE=1"}});
  ASSERT_TRUE(x_->WaitForWindow("Qovi Agent", 60s)) << window_->Stderr();
  std::vector<Op> form = oracle_.Layout(Screen::kRegister, ipc::StatusResponse{});
  const Op& connect = Nth(form, Op::Kind::kButton, 0);
  ASSERT_TRUE(WaitForPixel({connect.rect.min.x + 4, Centre(connect).y}, ToRgb(gui::kColorAccent)))
      << window_->Stderr();

  gui::Pt org = Centre(Nth(form, Op::Kind::kEditor, 0));
  x_->Click(org.x, org.y);
  x_->Type("acme-7");
  gui::Pt pin = Centre(Nth(form, Op::Kind::kEditor, 1));
  x_->Click(pin.x, pin.y);
  x_->SetClipboard("1234");
  x_->Key("v", true);
  for (int i = 0; i < 4; ++i) {
    const gui::Rect& box = Nth(form, Op::Kind::kStrokeRRect, i).rect;
    const int cy = Centre(Nth(form, Op::Kind::kStrokeRRect, i)).y;
    ASSERT_TRUE(WaitForNear(gui::Rect{{box.min.x, cy - 2}, {box.min.x + 3, cy + 3}}, ToRgb(gui::kColorAccent)))
        << "box " << i << ": " << window_->Stderr();
  }
  x_->Key("Return");
  ASSERT_TRUE(WaitForStatus([](const nlohmann::json& s) { return s.value("registered", false); })) << window_->Stderr();
  EXPECT_EQ(AgentStatus().value("org_id", ""), "acme-7");
  x_->Close();
  EXPECT_EQ(window_->Wait(10s), 0) << window_->Stderr();
}

// Without a display there is no window to make: the program says so and
// ends, as for a window that the platform cannot create, instead of running
// on where nobody sees it.
TEST_F(GuiE2E, NoDisplayIsAnErrorAndAnEnd) {
  Rig::Outcome none = rig_.Run({}, Rig::Invocation{.program = gui_program_}, 30s);
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "error: no display to show the window on (DISPLAY is not set)\n");

  // A display that nobody serves.
  Rig::Outcome nowhere = rig_.Run({}, Rig::Invocation{.program = gui_program_, .env = {"DISPLAY=:1999"}}, 30s);
  EXPECT_EQ(nowhere.status, 0);
  EXPECT_EQ(nowhere.out, "");
  EXPECT_EQ(nowhere.err.rfind("error: cannot open the display \":1999\": ", 0), 0u) << nowhere.err;
  EXPECT_EQ(std::count(nowhere.err.begin(), nowhere.err.end(), '\n'), 1) << nowhere.err;
}

// The desktop program's own command words, each as the agent program's
// command of the same name but without its parser.
TEST_F(GuiE2E, CommandWords) {
  const std::string not_privileged =
      "administrator rights required: run with sudo (macOS/Linux) or from an elevated prompt (Windows)";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {{"version"}, 1, "", "qovi-gui: unknown command \"version\"\n"},
      {{"register", "--org", "acme-7"}, 1, "", "qovi-gui: unknown command \"register\"\n"},
      {{"status"}, 1, "", "qovi-gui: unknown command \"status\"\n"},
      {{"--help"}, 1, "", "qovi-gui: unknown command \"--help\"\n"},
      {{"Pause"}, 1, "", "qovi-gui: unknown command \"Pause\"\n"},
      {{"say \"hi\"\\"}, 1, "", "qovi-gui: unknown command \"say \\\"hi\\\"\\\\\"\n"},
      {{"service"}, 0, "Installed  false\nRunning    false\nBinary     /Library/Qovi/bin/qovi\n", ""},
      {{"service", "status", "more", "words"}, 0, "Installed  false\nRunning    false\nBinary     /Library/Qovi/bin/qovi\n", ""},
      {{"service", "bogus", "more"}, 1, "", "qovi-gui: unknown action \"bogus\" (use install, uninstall or status)\n"},
      {{"service", "install"}, 1, "Installing the Qovi service...\n", "qovi-gui: " + not_privileged + "\n"},
      {{"service", "uninstall"}, 1, "", "qovi-gui: " + not_privileged + "\n"},
      // No agent answers yet.
      {{"pause"},
       1,
       "",
       "qovi-gui: The Qovi service is not running. Open Qovi Agent and click Install service, or run: sudo " +
           gui_program_ + " service install\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Rig::Outcome r = rig_.Run(c.args, Rig::Invocation{.program = gui_program_});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }

  // "_agent" runs the agent in this program, with the user's own files,
  // until it is interrupted.
  agent_ = rig_.Start({"_agent"}, Rig::Invocation{.program = gui_program_});
  ASSERT_TRUE(agent_->WaitForStdout("running (state: " + rig_.home() + "/.qovi)", 30s)) << agent_->Stderr();
  Rig::Outcome reg = rig_.Run({"register", "--org", "acme-7", "--pin", "1234", "--quiet"});
  ASSERT_EQ(reg.status, 0) << reg.err;
  const struct {
    std::string word, out;
    bool paused, registered;
  } steps[] = {
      {"pause", "Collection paused.\n", true, true},
      {"resume", "Collection resumed.\n", false, true},
      {"disconnect",
       "\033[1mDisconnected from \033[90m\"Acme Corp\"\033[0m.\n\033[90mRun \033[33mqovi register\033[90m to "
       "reconnect.\033[0m\n",
       false, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.word);
    Rig::Outcome r = rig_.Run({step.word}, Rig::Invocation{.program = gui_program_});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, step.out);
    EXPECT_EQ(r.err, "");
    nlohmann::json status = AgentStatus();
    EXPECT_EQ(status.value("paused", !step.paused), step.paused);
    EXPECT_EQ(status.value("registered", !step.registered), step.registered);
  }
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(30s), 0) << agent_->Stderr();
}

}  // namespace
}  // namespace qovi::e2e

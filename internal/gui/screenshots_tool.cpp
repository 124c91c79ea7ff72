// qovi-gui-screenshots DIR [--idle SECONDS]: draws each of the window's
// screens in a real window (from a scripted agent's answers) and writes one
// PNG of each into DIR: register, register-pin (the PIN half typed),
// register-typed (an organisation ID with descenders typed, the field
// focused), no-service, registering, connected, about, connected-greek (a
// Greek organisation, a Cyrillic device), connected-long (a long device
// name, an organisation that wraps after a hyphen), connected-crowded (all
// the connected screen can show, with the notice of a failed action) and
// register-again (the form after a disconnect: no notice, empty PIN). Fails
// when a picture cannot be written or is blank. With --idle, each screen
// is then left alone for SECONDS with the status polled every 3 s, and the
// CPU time the process spent is printed. A tool for people and CI to look
// at the screens; it needs a display (Xvfb will do).
#include <SDL.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/gui/app.h"
#include "internal/gui/gui_testing.h"
#include "internal/gui/png.h"
#include "internal/gui/window.h"
#include "internal/sys/clock.h"

namespace qovi::gui {
namespace {

struct Scene {
  std::string name;
  std::function<void(testing::FakeAgent&)> agent;
  // Runs once the window shows the first poll's screen.
  std::function<void(App&, SdlWindow&, testing::FakeAgent&)> act;
  // The administrator prompt fails, as when it is cancelled.
  bool prompt_fails = false;
};

void TypeText(SdlWindow& w, const std::string& text) {
  for (char c : text) {
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    e.text.text[0] = c;
    w.Push(e);
  }
}

// Pumps until the notice of a failed action shows (its task has ended).
bool WaitForNotice(App& app, SdlWindow& w) {
  const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
  while (app.errMsg().empty() || !app.snapshot().busy.empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    w.Pump(20);
  }
  return true;
}

double CpuSeconds(long* switches) {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  *switches = u.ru_nvcsw;
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The window left alone for a while: what the process spent, once the
// first poll after the scene has been shown.
void MeasureIdle(const std::string& name, App& app, SdlWindow& w, int seconds) {
  const uint64_t settled = SDL_GetTicks64() + 3000;
  while (SDL_GetTicks64() < settled) {
    if (!w.Step(settled)) return;
  }
  const bool focused = app.orgEditor().FocusRequested() || w.IdleWaitMs() >= 0;
  const int frames = w.frames(), presented = w.presented();
  long switches0 = 0, switches1 = 0;
  const double cpu0 = CpuSeconds(&switches0);
  const uint64_t deadline = SDL_GetTicks64() + static_cast<uint64_t>(seconds) * 1000;
  while (SDL_GetTicks64() < deadline) {
    if (!w.Step(deadline)) break;
  }
  const double cpu = CpuSeconds(&switches1) - cpu0;
  std::printf("idle %-18s %6.3f s CPU in %d s (%.3f %% of a core), %.1f wake-ups/s, %d frames laid out, %d drawn%s\n",
              name.c_str(), cpu, seconds, 100 * cpu / seconds, static_cast<double>(switches1 - switches0) / seconds,
              w.frames() - frames, w.presented() - presented, focused ? " (a field has the focus)" : "");
  std::fflush(stdout);
}

int Shoot(const std::string& dir, int idle_seconds) {
  const base::Instant now = sys::SystemClock().Now();
  auto connected = [](ipc::StatusResponse s) { return [s](testing::FakeAgent& a) { a.SetStatus(s); }; };
  auto fail_pause = [](App& app, SdlWindow& w, testing::FakeAgent&) {
    app.pauseBtn().Click();
    w.Pump(0);
    WaitForNotice(app, w);
  };
  std::vector<Scene> scenes = {
      {"register", [](testing::FakeAgent&) {}, nullptr},
      {"register-pin", [](testing::FakeAgent&) {},
       [](App& app, SdlWindow& w, testing::FakeAgent&) {
         app.orgEditor().SetText("acme-corp");
         app.pinEditor(0).Focus();
         TypeText(w, "12");
       }},
      {"register-typed", [](testing::FakeAgent&) {},
       [](App& app, SdlWindow& w, testing::FakeAgent&) {
         app.orgEditor().Focus();
         TypeText(w, "gypsum_quarry-jp");
       }},
      {"no-service", [](testing::FakeAgent& a) { a.SetUp(false); }, nullptr},
      {"registering",
       [](testing::FakeAgent& a) {
         a.ScriptRegister({ipc::RegisterProgress{0, 4, "connect", "complete", ""},
                           ipc::RegisterProgress{1, 4, "verify", "in_progress", ""}},
                          "");
         a.HoldRegister();
       },
       [](App& app, SdlWindow&, testing::FakeAgent&) {
         app.orgEditor().SetText("acme-corp");
         for (size_t i = 0; i < 4; ++i) app.pinEditor(i).SetText(std::string(1, "2468"[i]));
         app.connectBtn().Click();
       }},
      {"connected", connected(testing::ConnectedStatus(now)), nullptr},
      {"about", connected(testing::ConnectedStatus(now)),
       [](App& app, SdlWindow&, testing::FakeAgent&) { app.aboutBtn().Click(); }},
      {"connected-greek", connected(testing::GreekStatus(now)), nullptr},
      {"connected-long", connected(testing::LongNamesStatus(now)), nullptr},
      {"connected-crowded", connected(testing::CrowdedStatus(now)), fail_pause, true},
      // Connected with a PIN typed and a failed action's notice, then
      // disconnected.
      {"register-again", connected(testing::ConnectedStatus(now)),
       [fail_pause](App& app, SdlWindow& w, testing::FakeAgent& agent) {
         for (size_t i = 0; i < 4; ++i) app.pinEditor(i).SetText(std::string(1, "2468"[i]));
         fail_pause(app, w, agent);
         agent.SetStatus(ipc::StatusResponse{});
         app.refreshStatus();
       },
       true},
  };
  int failures = 0;
  for (const Scene& scene : scenes) {
    testing::FakeAgent agent;
    scene.agent(agent);
    Deps d = testing::FakeDeps(agent, &sys::SystemClock());
    d.executable = "/Applications/Qovi Agent.app/Contents/MacOS/qovi-gui";
    // Polled as the program does when idling is measured; else only by
    // the scene.
    d.poll_interval = idle_seconds > 0 ? std::chrono::seconds(3) : std::chrono::hours(1);
    if (scene.prompt_fails) {
      d.run_elevated = [](const std::string&, const std::vector<std::string>&) -> Result<std::string> {
        return Error("exit status 1");
      };
    }
    auto app = std::make_unique<App>(std::move(d));
    Result<std::unique_ptr<SdlWindow>> w = SdlWindow::Open(*app);
    if (!w.ok()) {
      std::fprintf(stderr, "qovi-gui-screenshots: %s\n", w.error().message().c_str());
      return 1;
    }
    SdlWindow& win = *w.value();
    app->refreshStatus();  // the first poll, before the window's own
    win.Pump(0);
    if (scene.act) scene.act(*app, win, agent);
    win.Pump(0);
    if (scene.name == "registering" && !agent.WaitForHeldRegister()) ++failures;
    for (int i = 0; i < 10; ++i) win.Pump(0);
    int pw = 0, ph = 0;
    std::vector<uint8_t> px = win.Capture(&pw, &ph);
    std::set<uint32_t> colours;
    for (size_t i = 0; i + 3 < px.size(); i += 4) {
      colours.insert(static_cast<uint32_t>(px[i]) << 16 | static_cast<uint32_t>(px[i + 1]) << 8 | px[i + 2]);
    }
    std::string path = dir + "/" + scene.name + ".png";
    if (pw == 0 || colours.size() < 8) {
      std::fprintf(stderr, "qovi-gui-screenshots: %s is blank (%zu colours)\n", scene.name.c_str(), colours.size());
      ++failures;
    }
    if (!WritePNG(path, pw, ph, px)) {
      std::fprintf(stderr, "qovi-gui-screenshots: cannot write %s\n", path.c_str());
      ++failures;
    } else {
      std::printf("%s (%dx%d, %zu colours)\n", path.c_str(), pw, ph, colours.size());
      std::fflush(stdout);
    }
    if (idle_seconds > 0) {
      app->Start(&win);  // the poller, every 3 s
      MeasureIdle(scene.name, *app, win, idle_seconds);
    }
    agent.Release();
    app.reset();  // its tasks end before the window goes
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace qovi::gui

int main(int argc, char** argv) {
  int idle = 0;
  if (argc == 4 && std::string(argv[2]) == "--idle") idle = std::atoi(argv[3]);
  if ((argc != 2 && argc != 4) || (argc == 4 && idle <= 0)) {
    std::fprintf(stderr, "usage: qovi-gui-screenshots DIR [--idle SECONDS]\n");
    return 2;
  }
  return qovi::gui::Shoot(argv[1], idle);
}

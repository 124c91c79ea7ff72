// qovi-gui-screenshots DIR: draws each of the window's screens in a real
// window (from a scripted agent's answers) and writes one PNG of each into
// DIR: register, register-pin (the PIN half typed), no-service,
// registering, connected and about. Fails when a picture cannot be written
// or is blank. A tool for people and CI to look at the screens; it needs a
// display (Xvfb will do).
#include <SDL.h>

#include <cstdio>
#include <fstream>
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
  std::function<void(App&, SdlWindow&)> act;
};

void TypeText(SdlWindow& w, const std::string& text) {
  for (char c : text) {
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    e.text.text[0] = c;
    w.Push(e);
  }
}

ipc::StatusResponse ConnectedStatus(base::Instant now) {
  ipc::StatusResponse s;
  s.registered = true;
  s.connected = true;
  s.org_id = "acme-corp";
  s.org_name = "Acme Corporation";
  s.device_id = "5f0c2a9e-3b1d-4c8e-9a27-6d4e1b0f7c31";
  s.device_name = "Finance-MacBook-Pro";
  s.version = "2.5.0";
  s.last_sync = now.AddSeconds(-4 * 60 - 12).Local();
  s.last_delivered = now.AddSeconds(-20).Local();
  s.registered_at = now.AddSeconds(-86400 * 40).Local();
  return s;
}

int Shoot(const std::string& dir) {
  const base::Instant now = sys::SystemClock().Now();
  std::vector<Scene> scenes = {
      {"register", [](testing::FakeAgent&) {}, nullptr},
      {"register-pin", [](testing::FakeAgent&) {},
       [](App& app, SdlWindow& w) {
         app.orgEditor().SetText("acme-corp");
         app.pinEditor(0).Focus();
         TypeText(w, "12");
       }},
      {"no-service", [](testing::FakeAgent& a) { a.SetUp(false); }, nullptr},
      {"registering",
       [](testing::FakeAgent& a) {
         a.ScriptRegister({ipc::RegisterProgress{0, 4, "connect", "complete", ""},
                           ipc::RegisterProgress{1, 4, "verify", "in_progress", ""}},
                          "");
         a.HoldRegister();
       },
       [](App& app, SdlWindow&) {
         app.orgEditor().SetText("acme-corp");
         for (size_t i = 0; i < 4; ++i) app.pinEditor(i).SetText(std::string(1, "2468"[i]));
         app.connectBtn().Click();
       }},
      {"connected", [now](testing::FakeAgent& a) { a.SetStatus(ConnectedStatus(now)); }, nullptr},
      {"about", [now](testing::FakeAgent& a) { a.SetStatus(ConnectedStatus(now)); },
       [](App& app, SdlWindow&) { app.aboutBtn().Click(); }},
  };
  int failures = 0;
  for (const Scene& scene : scenes) {
    testing::FakeAgent agent;
    scene.agent(agent);
    Deps d = testing::FakeDeps(agent, &sys::SystemClock());
    d.executable = "/Applications/Qovi Agent.app/Contents/MacOS/qovi-gui";
    d.poll_interval = std::chrono::hours(1);
    auto app = std::make_unique<App>(std::move(d));
    Result<std::unique_ptr<SdlWindow>> w = SdlWindow::Open(*app);
    if (!w.ok()) {
      std::fprintf(stderr, "qovi-gui-screenshots: %s\n", w.error().message().c_str());
      return 1;
    }
    SdlWindow& win = *w.value();
    app->refreshStatus();  // the first poll, before the window's own
    win.Pump(0);
    if (scene.act) scene.act(*app, win);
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
    }
    agent.Release();
    app.reset();  // its tasks end before the window goes
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace qovi::gui

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qovi-gui-screenshots DIR\n");
    return 2;
  }
  return qovi::gui::Shoot(argv[1]);
}

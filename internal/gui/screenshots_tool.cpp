// qovi-gui-screenshots DIR: draws each of the window's screens in a real
// window (from a scripted agent's answers) and writes one PNG of each into
// DIR: register, register-pin (the PIN half typed), no-service,
// registering, connected and about. Fails when a picture cannot be written
// or is blank. A tool for people and CI to look at the screens; it needs a
// display (Xvfb will do).
#include <SDL.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/gui/app.h"
#include "internal/gui/gui_testing.h"
#include "internal/gui/window.h"
#include "internal/sys/clock.h"

namespace qovi::gui {
namespace {

void Chunk(std::string* png, const char* type, const std::string& data) {
  auto be32 = [](std::string* s, uint32_t v) {
    for (int i = 3; i >= 0; --i) s->push_back(static_cast<char>(v >> (i * 8)));
  };
  be32(png, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  png->append(body);
  be32(png, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// An RGBA picture as PNG (8 bits a channel, no filtering).
bool WritePNG(const std::string& path, int w, int h, const std::vector<uint8_t>& rgba) {
  std::string raw;
  for (int y = 0; y < h; ++y) {
    raw.push_back('\0');
    raw.append(reinterpret_cast<const char*>(rgba.data()) + static_cast<size_t>(y) * w * 4, static_cast<size_t>(w) * 4);
  }
  uLongf len = compressBound(static_cast<uLong>(raw.size()));
  std::string z(len, '\0');
  if (compress2(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 6) != Z_OK) {
    return false;
  }
  z.resize(len);
  std::string ihdr;
  for (uint32_t v : {static_cast<uint32_t>(w), static_cast<uint32_t>(h)}) {
    for (int i = 3; i >= 0; --i) ihdr.push_back(static_cast<char>(v >> (i * 8)));
  }
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  std::string png = "\x89PNG\r\n\x1a\n";
  Chunk(&png, "IHDR", ihdr);
  Chunk(&png, "IDAT", z);
  Chunk(&png, "IEND", "");
  std::ofstream f(path, std::ios::binary);
  f.write(png.data(), static_cast<std::streamsize>(png.size()));
  return f.good();
}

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

// The desktop window on Dear ImGui, SDL2 and OpenGL 3: the view that
// submits a frame's recorded drawing operations to ImGui (buttons and
// editors become ImGui widgets bound to the App's clickables and editors)
// and keeps the keyboard focus, the pacing of input so that no key is lost,
// and the platform window with its event loop.
//
// ImGui takes at most one key, character or mouse button per frame without
// losing it, and moves the keyboard focus a frame or two after it is asked
// to; so input is handed over one such event per frame, and only once the
// App has handled the last one and the focus has settled.
//
// Everything here runs on the main thread, except SdlWindow::Invalidate,
// which any thread may call.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/gui/app.h"
#include "internal/gui/fonts.h"
#include "internal/gui/layout.h"

#include <SDL.h>

struct ImGuiIO;
struct ImDrawData;

namespace qovi::gui {

// Submits operations to the current ImGui frame, inside one window that
// covers the display, and keeps the keyboard focus among the frame's
// editors and buttons.
//
// ImGui's own Tab moves only between text fields, and Return only ends an
// edit; the window's keys are taken here first (Key): Tab and Shift-Tab move
// the focus through the editors and buttons in the order they are drawn,
// Return or Space presses the focused button, and Return elsewhere presses
// the screen's main button (a form's "Connect device"). A focused button is
// drawn with a ring around it.
class View {
 public:
  explicit View(const FontSet* fonts) : fonts_(fonts) {}
  void Submit(const Ops& ops);
  // An editor was asked to take the focus and has not got it yet.
  bool FocusPending() const { return focus_target_ != nullptr; }
  // A key pressed (down) or released; true when it is the window's and
  // must not reach ImGui.
  bool Key(SDL_Keycode key, bool down, bool shift);
  // The button that has the keyboard focus, if one has.
  const Clickable* FocusedButton() const { return focused_button_; }

 private:
  // An editor or a button of the last frame, where it was drawn.
  struct Focusable {
    Editor* editor = nullptr;
    Clickable* clickable = nullptr;
    Rect rect;
    ScrollState* scroll = nullptr;  // the scrolled part it is in, if any
    Rect viewport;                  // that part's place
  };
  void SubmitEditor(const Op& op);
  void MoveFocus(bool back);
  const FontSet* fonts_;
  const Editor* focus_target_ = nullptr;
  int focus_frames_ = 0;
  std::vector<Focusable> focusables_;  // of the last frame, in drawing order
  const Editor* active_editor_ = nullptr;  // the editor ImGui edits, if any
  Clickable* focused_button_ = nullptr;
  Clickable* main_button_ = nullptr;  // of the last frame
};

// One frame of the App: its input handling, the layout of its screen at the
// size in pixels, and the submission to ImGui.
void DrawFrame(App& app, View& view, Ops& ops, const Shaper& shaper, Pt size, Metric metric);

// Hands queued input over one discrete event per frame.
template <class Event>
class InputPacer {
 public:
  void Push(Event e) { queue_.push_back(std::move(e)); }
  bool Empty() const { return queue_.empty(); }
  // Feeds the events of the next frame: everything up to the next discrete
  // event, and that event too when the window has settled (a frame has
  // passed since the last one and nothing waits to be handled).
  template <class IsDiscrete, class Feed>
  void FeedFrame(bool settled, IsDiscrete is_discrete, Feed feed) {
    bool fed_discrete = false;
    while (!queue_.empty()) {
      if (is_discrete(queue_.front())) {
        if (fed_discrete || !settled) return;
        fed_discrete = true;
      }
      Event e = std::move(queue_.front());
      queue_.pop_front();
      feed(e);
    }
  }

 private:
  std::deque<Event> queue_;
};

// The pointer and the modifier keys as the events fed so far leave them.
// ImGui's SDL back-end reads the pointer's position and buttons, and the
// modifiers, from the platform's live state when a frame starts: where the
// pointer is now, not where it was when the click that this frame is fed
// happened. A click queued behind typed keys would land where the pointer
// went next. So the fed events' state replaces the live one in every frame.
class PacedPointer {
 public:
  // Takes a fed event (others are ignored).
  void Take(const SDL_Event& e);
  // Puts the state into ImGui's input, after the back-end's frame start and
  // before ImGui's own. A button pressed and released since the last frame
  // shows as held for this one, so the click is seen.
  void Apply(ImGuiIO& io);

 private:
  bool inside_ = false;  // the pointer is over the window
  float x_ = 0, y_ = 0;
  bool down_[3] = {false, false, false};
  bool pressed_[3] = {false, false, false};  // since the last frame
  uint16_t mod_ = 0;                         // SDL's KMOD_ bits
};

// The platform window: an SDL window with an OpenGL 3 context and the ImGui
// context drawing into it.
//
// Idle, it sleeps: it waits for an event (a redraw asked for by a task, the
// status poll every 3 s, input), and while an editor has the focus for the
// next turn of its caret's blink at the latest, and no longer. A frame whose
// picture is the one on the screen already is not drawn again.
class SdlWindow : public Window {
 public:
  // Opens the fixed-size window for the App. The error says why it cannot.
  static Result<std::unique_ptr<SdlWindow>> Open(App& app);
  ~SdlWindow() override;

  // Any thread.
  void Invalidate() override;

  // Waits for events (up to wait_ms; -1 for as long as it takes), then
  // feeds them and draws frames until the window has settled. False when
  // the window was closed.
  bool Pump(int wait_ms);
  // One turn of the event loop: Pump with the wait that the caret's blink
  // allows, but not past deadline_ms on SDL's clock (SDL_GetTicks64) when
  // one is given. False when the window was closed.
  bool Step(std::optional<uint64_t> deadline_ms = std::nullopt);
  // How long the loop may sleep: until the focused editor's caret turns on
  // or off, or -1 (no editor has the focus).
  int IdleWaitMs() const;
  // Queues an event as if the platform had sent it.
  void Push(const SDL_Event& e);
  // Draws a frame and returns its pixels, RGBA, rows from the top.
  std::vector<uint8_t> Capture(int* width, int* height);
  // Metric and size of the frames.
  Metric metric() const { return metric_; }
  // Frames laid out, and frames whose picture was put on the screen.
  int frames() const { return frames_; }
  int presented() const { return presented_; }

 private:
  explicit SdlWindow(App& app) : app_(app) {}
  bool Settled() const;
  void Frame();
  // Feeds one event to the view or to ImGui.
  void Feed(const SDL_Event& e);
  std::vector<uint8_t> ReadBackBuffer(int* width, int* height) const;

  App& app_;
  SDL_Window* window_ = nullptr;
  void* gl_ = nullptr;
  uint32_t redraw_event_ = 0;
  std::atomic<bool> redraw_pending_{false};
  std::unique_ptr<FontSet> fonts_;
  std::unique_ptr<View> view_;
  Ops ops_;
  Metric metric_;
  InputPacer<SDL_Event> pacer_;
  PacedPointer pointer_;
  int settle_frames_ = 0;  // frames drawn while not settled
  int frames_ = 0;
  int presented_ = 0;
  uint64_t shown_ = 0;     // a digest of the picture on the screen
  bool stale_ = true;      // the screen must be drawn again whatever it shows
  bool capture_ = false;
  std::vector<uint8_t> captured_;
  int captured_w_ = 0, captured_h_ = 0;
};

// A digest of a frame's draw lists: two frames with the same digest put the
// same picture on the screen.
uint64_t DrawDigest(const ImDrawData& d);

// Opens the window, starts the App's tasks and runs the event loop on the
// calling (main) thread. Closing the window ends the process with status 0;
// a window that cannot be opened prints "error: <why>" first.
[[noreturn]] void Run(App& app);

}  // namespace qovi::gui

// A client of an X display for the end-to-end tests: finds a top-level
// window by its title, reads its pixels, and moves the pointer, clicks and
// types through the X test extension, as a person at the keyboard would.
// One owner; not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qovi::e2e {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

class XDisplay {
 public:
  // Connects to ":<number>"; throws when it cannot.
  explicit XDisplay(int number);
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  // Waits for a top-level window with this title; false after the time-out.
  bool WaitForWindow(const std::string& title, std::chrono::milliseconds timeout);
  // The window's pixels, rows from the top; width and height set.
  std::vector<Rgb> Capture(int* width, int* height);
  // Clicks the left button at a point of the window.
  void Click(int x, int y);
  // Types ASCII text key by key, without pausing between keys.
  void Type(const std::string& text);
  // Presses and releases one key by its keysym name ("Return", "Tab", "v"),
  // with Control held when asked.
  void Key(const std::string& keysym, bool control = false);
  // Puts text on the clipboard: a client of its own owns the CLIPBOARD
  // selection and hands the text to whoever asks, until this ends.
  void SetClipboard(const std::string& text);
  // Asks the window to close, as its close button does.
  void Close();

 private:
  void* display_ = nullptr;
  unsigned long window_ = 0;
  std::string name_;
  std::unique_ptr<class ClipboardOwner> clipboard_;
};

// Xvfb on a display it picks for itself; stopped on destruction.
class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  int display() const { return display_; }

 private:
  int pid_ = -1;
  int display_ = -1;
};

}  // namespace qovi::e2e

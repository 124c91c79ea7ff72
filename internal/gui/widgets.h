// The window's widget state, kept apart from the toolkit that draws it: a
// clickable (clicks waiting to be taken) and a single-line text editor (its
// text, a length limit, change events waiting to be taken and a request for
// the keyboard focus). The drawing code feeds user input in (Click, Edit);
// the screen state machine takes it out once per frame (Clicked, Update).
//
// One caller at a time: the window task alone touches them.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace qovi::gui {

class Clickable {
 public:
  // A click made by the user.
  void Click() { ++pending_; }
  // Takes one waiting click; true when there was one.
  bool Clicked() {
    if (pending_ == 0) return false;
    --pending_;
    return true;
  }
  bool Pending() const { return pending_ > 0; }

 private:
  int pending_ = 0;
};

// Bytes of the UTF-8 sequence that starts at text[i]: 1 for an invalid or
// cut-short sequence.
size_t Utf8SeqLen(std::string_view text, size_t i);

// Characters of a text as the editor counts them: Unicode code points, an
// invalid byte counting as one.
size_t RuneCount(std::string_view text);

class Editor {
 public:
  // kChange: the text changed. kOverflow: an insertion of several
  // characters at once (a paste) was refused because the text would grow
  // past the limit; `text` is what was inserted.
  struct Event {
    enum class Kind { kChange, kOverflow };
    Kind kind = Kind::kChange;
    std::string text;
  };

  // max_len: the most characters the editor holds; 0 for no limit.
  explicit Editor(bool single_line = true, size_t max_len = 0) : single_line_(single_line), max_len_(max_len) {}

  const std::string& Text() const { return text_; }
  size_t Len() const { return RuneCount(text_); }
  // Replaces the text from the program; no change event.
  void SetText(std::string text) { text_ = std::move(text); }
  bool single_line() const { return single_line_; }
  size_t max_len() const { return max_len_; }

  // Takes the oldest waiting event; false when none waits.
  bool Update(Event* event);
  bool HasEvents() const { return !events_.empty(); }

  // Asks for the keyboard focus; the drawing code moves it on its next frame.
  void Focus() { focus_requested_ = true; }
  bool FocusRequested() const { return focus_requested_; }
  void ClearFocusRequest() { focus_requested_ = false; }

  // The user edited the text into `text`. An edit that would hold more than
  // max_len characters is refused whole, as an insertion into a full editor
  // is (one of several characters is queued as an overflow event); line
  // breaks of a single-line editor are dropped. Returns whether the edit was
  // taken (and a change event queued).
  bool Edit(std::string text);

 private:
  bool single_line_;
  size_t max_len_;
  std::string text_;
  std::deque<Event> events_;
  bool focus_requested_ = false;
};

}  // namespace qovi::gui

/*
 * Counts UTF-8 characters and lets the editor take or refuse user edits. Edit drops line breaks in
 * a single-line editor, refuses growth past max_len, and queues change or overflow events that
 * Update hands out oldest first.
 */
#include "internal/gui/widgets.h"

#include <utility>

namespace qovi::gui {

size_t Utf8SeqLen(std::string_view text, size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  // The lead byte sets the length: 0xC3 >> 5 is 0x6, so two bytes. A stray continuation byte such
  // as 0x80 counts as one.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (i + len > text.size()) return 1;
  for (size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
  }
  return len;
}

size_t RuneCount(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); i += Utf8SeqLen(text, i)) ++n;
  return n;
}

bool Editor::Update(Event* event) {
  if (events_.empty()) return false;
  *event = events_.front();
  events_.pop_front();
  return true;
}

bool Editor::Edit(std::string text) {
  if (single_line_) {
    std::string kept;
    kept.reserve(text.size());
    for (char c : text) {
      if (c != '\n' && c != '\r') kept += c;
    }
    text = std::move(kept);
  }
  if (text == text_) return false;
  // Only growth is refused. A shorter edit of a text already over the limit (set by SetText) is
  // taken.
  if (max_len_ > 0 && RuneCount(text) > max_len_ && RuneCount(text) > RuneCount(text_)) {
    // What was inserted: the new text less what it shares with the old at
    // either end.
    size_t prefix = 0;
    while (prefix < text.size() && prefix < text_.size() && text[prefix] == text_[prefix]) ++prefix;
    size_t suffix = 0;
    // Bounding the suffix by what the prefix left keeps the two ends from overlapping. For old
    // "ab" and new "abab", the prefix is 2, the suffix is 0, and the insertion is "ab".
    while (suffix < text.size() - prefix && suffix < text_.size() - prefix &&
           text[text.size() - 1 - suffix] == text_[text_.size() - 1 - suffix]) {
      ++suffix;
    }
    std::string inserted = text.substr(prefix, text.size() - prefix - suffix);
    // A single typed character past the limit is dropped without an event.
    if (RuneCount(inserted) > 1) events_.push_back(Event{Event::Kind::kOverflow, std::move(inserted)});
    return false;
  }
  text_ = std::move(text);
  events_.push_back(Event{Event::Kind::kChange, {}});
  return true;
}

}  // namespace qovi::gui

// A small immediate-mode layout layer over a list of drawing operations:
// constraints in, dimensions out, the way the screens of the desktop window
// are specified. Widgets are functions of a layout context; containers (flex
// rows and columns with rigid and weighted children, insets, stacks) lay
// their children out, then place what the children recorded at their
// offsets. What is recorded is plain data (filled and stroked rounded
// rectangles, filled ellipses, lines of text, buttons and editors with their
// rectangles), submitted to the toolkit once per frame by the window code and
// read directly by tests.
//
// Lengths are integer pixels; dp and sp turn into pixels through the
// context's metric. Text is measured through a Shaper, so layouts run without
// any toolkit. One caller at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/gui/widgets.h"

namespace qovi::gui {

struct Color {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const Color&, const Color&) = default;
};
// An opaque colour from 0xRRGGBB.
constexpr Color Rgb(uint32_t hex) {
  return Color{static_cast<uint8_t>(hex >> 16), static_cast<uint8_t>(hex >> 8), static_cast<uint8_t>(hex), 0xFF};
}
constexpr Color WithAlpha(Color c, uint8_t a) { return Color{c.r, c.g, c.b, a}; }

struct Pt {
  int x = 0, y = 0;
  friend bool operator==(const Pt&, const Pt&) = default;
};
struct Rect {
  Pt min, max;
  int Dx() const { return max.x - min.x; }
  int Dy() const { return max.y - min.y; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Constraints {
  Pt min, max;
  // p raised to min and lowered to max, per axis.
  Pt Constrain(Pt p) const;
  static Constraints Exact(Pt p) { return Constraints{p, p}; }
};

struct Dims {
  Pt size;
  int baseline = 0;
};

// Pixels per dp and per sp.
struct Metric {
  float px_per_dp = 1;
  float px_per_sp = 1;
  int Dp(float dp) const;
  float Sp(float sp) const { return sp * px_per_sp; }
};

enum class Typeface { kDefault, kMono };
enum class Weight { kRegular, kMedium, kBold };
struct Font {
  Typeface face = Typeface::kDefault;
  Weight weight = Weight::kRegular;
  friend bool operator==(const Font&, const Font&) = default;
};

// How far the glyphs of a font reach, in pixels from the top of a line of
// its text: top is negative when accents rise above the line, bottom past
// the line's height when descenders reach below it.
struct GlyphBox {
  float top = 0;
  float bottom = 0;
};

// Measures text. Sizes are em sizes in pixels.
class Shaper {
 public:
  virtual ~Shaper() = default;
  virtual float LineHeight(const Font& font, float px) const = 0;
  virtual float Width(const Font& font, float px, std::string_view text) const = 0;
  // The union of the boxes of every glyph the font draws.
  virtual GlyphBox Glyphs(const Font& font, float px) const = 0;
};

enum class TextAlign { kStart, kMiddle, kEnd };

// How far a scrolled part of a screen is moved up, in pixels; kept by its
// owner between frames and changed by the window code (the wheel, a focus
// moved onto a widget out of sight).
struct ScrollState {
  int offset = 0;
};

// One recorded drawing operation, in frame pixels. The operations between a
// kBeginClip and its kEndClip are drawn clipped to the kBeginClip's
// rectangle (and take no input outside it).
struct Op {
  enum class Kind { kFillRRect, kStrokeRRect, kFillEllipse, kText, kButton, kEditor, kBeginClip, kEndClip };
  Kind kind = Kind::kFillRRect;
  Rect rect;
  Color color;         // fill, stroke, text, or a button's background
  float radius = 0;    // corners, pixels
  float width = 0;     // stroke width, pixels
  std::string text;    // a line of text; an editor's hint
  Font font;           // text and editors
  float px = 0;        // em size of text and editors, pixels
  float text_top = 0;  // editors: from the box's top to its line of text, pixels
  Color hint_color;    // editors
  Color select_color;  // editors
  Clickable* clickable = nullptr;
  Editor* editor = nullptr;
  bool main = false;              // kButton: Return presses it
  ScrollState* scroll = nullptr;  // kBeginClip: the part's state
  int extent = 0;                 // kBeginClip: the height of everything in the part
};

// The operations of one frame, in drawing order.
class Ops {
 public:
  void Reset() { ops_.clear(); }
  void Add(Op op) { ops_.push_back(std::move(op)); }
  size_t size() const { return ops_.size(); }
  Op& operator[](size_t i) { return ops_[i]; }
  const std::vector<Op>& ops() const { return ops_; }
  // Takes the operations recorded from mark on out of the list.
  std::vector<Op> Cut(size_t mark);
  // Appends operations moved by offset.
  void Append(std::vector<Op> ops, Pt offset);

 private:
  std::vector<Op> ops_;
};

// What every widget gets: its constraints, the metric and where to record.
struct Ctx {
  Constraints cs;
  Metric metric;
  Ops* ops = nullptr;
  const Shaper* shaper = nullptr;

  int Dp(float dp) const { return metric.Dp(dp); }
  float Sp(float sp) const { return metric.Sp(sp); }
};

using Widget = std::function<Dims(Ctx&)>;

// Lays w out with the context's constraints replaced by cs; the operations
// it records stay in place.
Dims LayoutWith(Ctx& ctx, Constraints cs, const Widget& w);

// --- containers ----------------------------------------------------------

enum class Axis { kHorizontal, kVertical };
enum class Alignment { kStart, kMiddle, kEnd };

struct FlexChild {
  bool flexed = false;
  float weight = 0;
  Widget widget;
};
inline FlexChild Rigid(Widget w) { return FlexChild{false, 0, std::move(w)}; }
inline FlexChild Flexed(float weight, Widget w) { return FlexChild{true, weight, std::move(w)}; }

// A row or column: rigid children first take what they need of the main
// axis in turn, then weighted children share what is left by weight (each
// gets its share exactly). Children are placed one after another from the
// start, aligned on the cross axis. The size is the children's total raised
// to the minimum and lowered to the maximum.
struct Flex {
  Axis axis = Axis::kVertical;
  Alignment alignment = Alignment::kStart;
  Dims Layout(Ctx& ctx, const std::vector<FlexChild>& children) const;
};

// Space around a widget, in dp. The widget's maximum shrinks by the inset
// (its minimum only as far as needed to stay below the maximum).
struct Inset {
  float top = 0, right = 0, bottom = 0, left = 0;
  static Inset Uniform(float dp) { return Inset{dp, dp, dp, dp}; }
  Dims Layout(Ctx& ctx, const Widget& w) const;
};

// Layers aligned at the top-left. Stacked children are laid out first with
// no minimum; expanded children then get the largest stacked size as their
// minimum. The size is the largest size, constrained.
struct StackChild {
  bool expanded = false;
  Widget widget;
};
inline StackChild Stacked(Widget w) { return StackChild{false, std::move(w)}; }
inline StackChild Expanded(Widget w) { return StackChild{true, std::move(w)}; }
Dims Stack(Ctx& ctx, const std::vector<StackChild>& children);

// A widget centred in the minimum size (laid out without a minimum).
Dims Center(Ctx& ctx, const Widget& w);

// The widget in the place it is given (all of the minimum), moved up by the
// state's offset and clipped when it is taller (to the place less
// kScrollGapDp at its bottom, so that a cut-off line does not touch what
// follows); as it is when it fits, with the offset back at 0. A part that is taller shows a thin
// bar in colour bar_color beside its right edge (in the screen's margin)
// for how far it is scrolled. The offset is kept between 0 and the height
// that does not fit.
inline constexpr float kScrollGapDp = 8;
Dims Scrolled(Ctx& ctx, ScrollState* state, Color bar_color, const Widget& w);

// Empty space of the given size in dp.
Widget Space(float width_dp, float height_dp);
// Space of the given height in a column (or width in a row).
inline Widget VSpace(float dp) { return Space(0, dp); }
inline Widget HSpace(float dp) { return Space(dp, 0); }
// Takes all it is given: the minimum of its constraints.
Dims Fill(Ctx& ctx);

// --- leaves ----------------------------------------------------------------

// Lines of text wrapped at the width: where a line would grow past it, at
// the spaces before a word or after a "-" or "_" inside one, and between
// characters only when the part of a word up to such a mark is alone too
// wide. An empty text is one empty line; a line feed always breaks.
std::vector<std::string> WrapText(const Shaper& shaper, const Font& font, float px, std::string_view text,
                                  int max_width);

// A text label: wrapped at the maximum width, each line aligned within the
// label's width (its widest line raised to the minimum).
struct Label {
  float sp = 16;
  Color color;
  Font font;
  TextAlign align = TextAlign::kStart;
  Dims Layout(Ctx& ctx, std::string_view text) const;
};

// Primitives, recorded at the current origin.
void FillRRect(Ctx& ctx, Rect r, float radius_px, Color c);
void StrokeRRect(Ctx& ctx, Rect r, float radius_px, float width_px, Color c);
void FillEllipse(Ctx& ctx, Rect r, Color c);

// A clickable button: a rounded background as large as the label with its
// inset (raised to the minimum size), the label centred on it.
struct ButtonStyle {
  Color background;
  Color color;
  float corner_dp = 4;
  float text_sp = 14;
  Inset inset = Inset{10, 12, 10, 12};
  Font font;
  // The screen's main button, which Return presses when no button has the
  // keyboard focus.
  bool main = false;
};
Dims Button(Ctx& ctx, Clickable* clickable, std::string_view text, const ButtonStyle& style);

// A single-line text editor: tall enough for the whole glyph box of its
// font (one line high with the same space above and below), as wide as the
// minimum (or its text, when wider), up to the maximum.
struct EditorStyle {
  float sp = 16;
  Color color;
  Font font;
  std::string hint;
  Color hint_color;
  Color select_color;
};
Dims EditorBox(Ctx& ctx, Editor* editor, const EditorStyle& style);

}  // namespace qovi::gui

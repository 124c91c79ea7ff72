/*
 * Lays widgets out into one shared Ops list: a widget records its operations at its own origin,
 * and a container marks the list's size, lays a child out, cuts what the child recorded and
 * appends it again moved to the child's place once sizes are known. Flex, Inset, Stack, Center and
 * Scrolled work this way over LayoutWith, which changes only the constraints. Text is wrapped and
 * measured through the context's Shaper, and the leaves (labels, buttons, editors, primitives)
 * record plain Op records. Lengths stay integer pixels, with dp rounded to the nearest and text
 * measurements rounded up.
 */
#include "internal/gui/layout.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace qovi::gui {

namespace {

// Main-axis and cross-axis coordinates of a point.
int Main(Axis a, Pt p) { return a == Axis::kHorizontal ? p.x : p.y; }
int Cross(Axis a, Pt p) { return a == Axis::kHorizontal ? p.y : p.x; }
// Builds a point from main and cross coordinates, so the flex code is written once for rows and
// columns.
Pt FromAxes(Axis a, int main, int cross) { return a == Axis::kHorizontal ? Pt{main, cross} : Pt{cross, main}; }

// Rounds up, but forgives a tiny float excess: 12.00005 gives 12 rather than 13, while 12.2 gives
// 13.
int CeilPx(float v) { return static_cast<int>(std::ceil(v - 1e-4f)); }

}  // namespace

// The minimum is applied last, so when min exceeds max the result is min.
Pt Constraints::Constrain(Pt p) const {
  p.x = std::max(min.x, std::min(max.x, p.x));
  p.y = std::max(min.y, std::min(max.y, p.y));
  return p;
}

// Rounds to the nearest pixel, halves away from zero: 3 dp at 1.5 px per dp gives 4.5, then 5.
int Metric::Dp(float dp) const { return static_cast<int>(std::lround(dp * px_per_dp)); }

// Moves the operations from mark to the end out and shrinks the list back to mark; mark must not
// exceed size().
std::vector<Op> Ops::Cut(size_t mark) {
  std::vector<Op> out(std::make_move_iterator(ops_.begin() + static_cast<std::ptrdiff_t>(mark)),
                      std::make_move_iterator(ops_.end()));
  ops_.resize(mark);
  return out;
}

void Ops::Append(std::vector<Op> ops, Pt offset) {
  for (Op& op : ops) {
    op.rect.min.x += offset.x;
    op.rect.min.y += offset.y;
    op.rect.max.x += offset.x;
    op.rect.max.y += offset.y;
    ops_.push_back(std::move(op));
  }
}

// The context is copied so the new constraints do not leak back to the caller; the Ops pointer is
// shared, so the child records into the same list.
Dims LayoutWith(Ctx& ctx, Constraints cs, const Widget& w) {
  Ctx child = ctx;
  child.cs = cs;
  return w(child);
}

Dims Flex::Layout(Ctx& ctx, const std::vector<FlexChild>& children) const {
  const Constraints cs = ctx.cs;
  const int main_min = Main(axis, cs.min), main_max = Main(axis, cs.max);
  const int cross_min = Cross(axis, cs.min), cross_max = Cross(axis, cs.max);
  struct Laid {
    Dims dims;
    std::vector<Op> ops;
  };
  std::vector<Laid> laid(children.size());
  int size = 0;
  // What is left of the main axis for the children still to be laid out; it never goes below 0.
  int remaining = main_max;
  float total_weight = 0;
  // Lays child i out with main size between lo and hi and keeps its operations aside until its
  // position is known.
  auto lay = [&](size_t i, int lo, int hi) {
    size_t mark = ctx.ops->size();
    Constraints ccs{FromAxes(axis, lo, cross_min), FromAxes(axis, hi, cross_max)};
    laid[i].dims = LayoutWith(ctx, ccs, children[i].widget);
    laid[i].ops = ctx.ops->Cut(mark);
    int sz = Main(axis, laid[i].dims.size);
    size += sz;
    remaining = std::max(0, remaining - sz);
  };
  for (size_t i = 0; i < children.size(); ++i) {
    if (children[i].flexed) {
      total_weight += children[i].weight;
      continue;
    }
    // Each rigid child may take at most what the rigid children before it left, with no minimum.
    lay(i, 0, remaining);
  }
  // Shares are rounded with the rounding error carried on, so they add up
  // to what was left.
  float fraction = 0;
  // Flexed shares are taken from what the rigid children left, fixed here although remaining keeps
  // shrinking.
  const int flex_total = remaining;
  for (size_t i = 0; i < children.size(); ++i) {
    if (!children[i].flexed) continue;
    int flex_size = 0;
    if (remaining > 0 && total_weight > 0) {
      float child_size = static_cast<float>(flex_total) * children[i].weight / total_weight;
      // For 100 px and three weights of 1: 33.33 rounds to 33 (fraction 0.33), then 33.33+0.33
      // rounds to 34 (fraction −0.67), then 33.33−0.67 rounds to 33, which sums to 100.
      flex_size = static_cast<int>(child_size + fraction + 0.5f);
      fraction = child_size - static_cast<float>(flex_size);
      // No share exceeds what is still left, so flexed children never push past the maximum.
      flex_size = std::min(flex_size, remaining);
    }
    // A flexed child gets its share exactly; with nothing left or no weight it gets 0.
    lay(i, flex_size, flex_size);
  }
  // The cross size is the largest child's, at least the cross minimum.
  int max_cross = cross_min;
  for (const Laid& l : laid) max_cross = std::max(max_cross, Cross(axis, l.dims.size));
  int pos = 0;
  for (Laid& l : laid) {
    int cross = 0;
    int c = Cross(axis, l.dims.size);
    // Integer division puts an odd leftover pixel after the child.
    if (alignment == Alignment::kMiddle) cross = (max_cross - c) / 2;
    if (alignment == Alignment::kEnd) cross = max_cross - c;
    // Children are placed in their given order, although rigid ones were laid out first.
    ctx.ops->Append(std::move(l.ops), FromAxes(axis, pos, cross));
    pos += Main(axis, l.dims.size);
  }
  (void)main_min;
  Pt sz = cs.Constrain(FromAxes(axis, pos, max_cross));
  return Dims{sz, sz.y};
}

Dims Inset::Layout(Ctx& ctx, const Widget& w) const {
  int t = ctx.Dp(top), r = ctx.Dp(right), b = ctx.Dp(bottom), l = ctx.Dp(left);
  Constraints cs = ctx.cs;
  cs.max.x -= l + r;
  // When the left and right insets exceed the width, both are dropped: a 20 px maximum with 12 and
  // 12 leaves the child 0 wide and unshifted.
  if (cs.max.x < 0) {
    l = r = 0;
    cs.max.x = 0;
  }
  // The minimum is lowered only as far as needed to stay at or below the new maximum.
  cs.min.x = std::min(cs.min.x, cs.max.x);
  cs.max.y -= t + b;
  if (cs.max.y < 0) {
    t = b = 0;
    cs.max.y = 0;
  }
  cs.min.y = std::min(cs.min.y, cs.max.y);
  size_t mark = ctx.ops->size();
  Dims d = LayoutWith(ctx, cs, w);
  // The child's operations are shifted right by the left inset and down by the top inset.
  ctx.ops->Append(ctx.ops->Cut(mark), Pt{l, t});
  return Dims{Pt{d.size.x + l + r, d.size.y + t + b}, d.baseline + b};
}

Dims Stack(Ctx& ctx, const std::vector<StackChild>& children) {
  // Kept per child index, so drawing order follows the children's order whatever order they are
  // laid out in.
  std::vector<std::vector<Op>> ops(children.size());
  Pt max_sz;
  Constraints stacked{Pt{}, ctx.cs.max};
  for (size_t i = 0; i < children.size(); ++i) {
    if (children[i].expanded) continue;
    size_t mark = ctx.ops->size();
    Dims d = LayoutWith(ctx, stacked, children[i].widget);
    ops[i] = ctx.ops->Cut(mark);
    max_sz.x = std::max(max_sz.x, d.size.x);
    max_sz.y = std::max(max_sz.y, d.size.y);
  }
  Pt expanded_sz = max_sz;
  for (size_t i = 0; i < children.size(); ++i) {
    if (!children[i].expanded) continue;
    size_t mark = ctx.ops->size();
    // Expanded children get the largest stacked size as their minimum, so a background can cover
    // every stacked layer.
    Dims d = LayoutWith(ctx, Constraints{max_sz, ctx.cs.max}, children[i].widget);
    ops[i] = ctx.ops->Cut(mark);
    expanded_sz.x = std::max(expanded_sz.x, d.size.x);
    expanded_sz.y = std::max(expanded_sz.y, d.size.y);
  }
  // Every layer sits at the stack's origin.
  for (auto& o : ops) ctx.ops->Append(std::move(o), Pt{});
  Pt sz = ctx.cs.Constrain(expanded_sz);
  return Dims{sz, sz.y};
}

Dims Center(Ctx& ctx, const Widget& w) {
  Pt min = ctx.cs.min;
  size_t mark = ctx.ops->size();
  Dims d = LayoutWith(ctx, Constraints{Pt{}, ctx.cs.max}, w);
  std::vector<Op> ops = ctx.ops->Cut(mark);
  Pt sz{std::max(d.size.x, min.x), std::max(d.size.y, min.y)};
  // For a 100 px minimum and a 33 px child the offset is 33, so the odd pixel goes to the far
  // side.
  Pt at{(sz.x - d.size.x) / 2, (sz.y - d.size.y) / 2};
  ctx.ops->Append(std::move(ops), at);
  return Dims{sz, d.baseline + sz.y - d.size.y - at.y};
}

Dims Scrolled(Ctx& ctx, ScrollState* state, Color bar_color, const Widget& w) {
  const Pt place = ctx.cs.min;
  size_t mark = ctx.ops->size();
  // As tall as it wants to be.
  Dims d = LayoutWith(ctx, Constraints{Pt{ctx.cs.min.x, 0}, Pt{ctx.cs.max.x, std::numeric_limits<int>::max() / 4}}, w);
  std::vector<Op> ops = ctx.ops->Cut(mark);
  // Content that fits is drawn in place and the offset is reset, so a part that grows later starts
  // at the top.
  if (d.size.y <= place.y) {
    state->offset = 0;
    ctx.ops->Append(std::move(ops), Pt{});
    return Dims{place, place.y};
  }
  // Cut-off lines end a little above what follows the part.
  const Pt view{place.x, std::max(0, place.y - ctx.Dp(kScrollGapDp))};
  const int overflow = d.size.y - view.y;
  // The offset is kept so that the content's bottom can reach the view's bottom and no further.
  state->offset = std::clamp(state->offset, 0, overflow);
  Op begin;
  begin.kind = Op::Kind::kBeginClip;
  begin.rect = Rect{Pt{}, view};
  begin.scroll = state;
  // The window code reads the state and the whole height from the kBeginClip op to move the
  // offset.
  begin.extent = d.size.y;
  ctx.ops->Add(std::move(begin));
  ctx.ops->Append(std::move(ops), Pt{0, -state->offset});
  Op end;
  end.kind = Op::Kind::kEndClip;
  ctx.ops->Add(std::move(end));
  // The bar: the visible share of the part, where it is.
  const int gap = ctx.Dp(6), width = ctx.Dp(3);
  // The bar's top scales the offset to the view: a 200 px view over 400 px of content scrolled by
  // 100 puts it at 50, 100 high.
  const int top = static_cast<int>(std::lround(static_cast<double>(state->offset) * view.y / d.size.y));
  // The bar is never shorter than it is wide.
  const int height = std::max(width, static_cast<int>(std::lround(static_cast<double>(view.y) * view.y / d.size.y)));
  // Recorded after the kEndClip, at gap pixels beyond the place's width, so it is not clipped; its
  // bottom is held inside the view.
  FillRRect(ctx, Rect{Pt{place.x + gap, top}, Pt{place.x + gap + width, std::min(view.y, top + height)}},
            static_cast<float>(width) / 2, bar_color);
  // The part always takes exactly its place, however tall its content.
  return Dims{place, place.y};
}

Widget Space(float width_dp, float height_dp) {
  return [width_dp, height_dp](Ctx& ctx) {
    // The constraints are ignored; the size is converted from dp at layout time.
    Pt sz{ctx.Dp(width_dp), ctx.Dp(height_dp)};
    return Dims{sz, sz.y};
  };
}

Dims Fill(Ctx& ctx) { return Dims{ctx.cs.min, ctx.cs.min.y}; }

// --- text --------------------------------------------------------------------

namespace {

// Where a line may break: before the spaces in front of a word, and after a
// "-" or "_" inside a word (a name such as "holdings-eur" or "my_org" reads
// whole on each line). Spaces at a break are dropped; a hyphen stays at the
// end of its line.
void WrapParagraph(const Shaper& shaper, const Font& font, float px, std::string_view para, int max_width,
                   std::vector<std::string>* out) {
  // Widths are rounded up as Label rounds them, so a line that fits here also fits its label.
  auto width = [&](std::string_view t) { return CeilPx(shaper.Width(font, px, t)); };
  std::string line;
  size_t i = 0;
  while (i < para.size()) {
    // The next piece: the spaces in front of it, then its characters up to
    // the next space or up to and including a joining mark.
    size_t piece_start = i;
    while (i < para.size() && para[i] == ' ') ++i;
    // Start of the word after its leading spaces.
    size_t letters = i;
    while (i < para.size() && para[i] != ' ') {
      char c = para[i++];
      // A mark ends the piece only after at least one letter: "holdings-eur" gives "holdings-"
      // then "eur", but a leading "-" stays with its word.
      if ((c == '-' || c == '_') && i - 1 > letters) break;
    }
    std::string_view piece = para.substr(piece_start, i - piece_start);
    std::string_view word = para.substr(letters, i - letters);
    // The piece's leading spaces count while it still fits on the current line.
    if (width(line + std::string(piece)) <= max_width) {
      line += piece;
      continue;
    }
    if (!line.empty()) {
      out->push_back(line);
      line.clear();
      piece = word;  // spaces at a break are dropped
    }
    if (width(piece) <= max_width) {
      line = std::string(piece);
      continue;
    }
    // A piece wider than the line by itself: break it between characters.
    for (size_t k = 0; k < piece.size();) {
      size_t n = Utf8SeqLen(piece, k);
      std::string next = line + std::string(piece.substr(k, n));
      // A line's first character is always taken, even when alone too wide, so the loop always
      // advances.
      if (!line.empty() && width(next) > max_width) {
        out->push_back(line);
        line = std::string(piece.substr(k, n));
      } else {
        line = std::move(next);
      }
      k += n;
    }
  }
  // The last line is kept even when empty, so an empty paragraph yields one empty line.
  out->push_back(line);
}

}  // namespace

std::vector<std::string> WrapText(const Shaper& shaper, const Font& font, float px, std::string_view text,
                                  int max_width) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    // With no line feed left, substr with npos takes the rest; a trailing line feed yields a final
    // empty line.
    WrapParagraph(shaper, font, px, text.substr(start, nl == std::string_view::npos ? nl : nl - start), max_width,
                  &lines);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

Dims Label::Layout(Ctx& ctx, std::string_view text) const {
  const float px = ctx.Sp(sp);
  const int line_h = CeilPx(ctx.shaper->LineHeight(font, px));
  std::vector<std::string> lines = WrapText(*ctx.shaper, font, px, text, ctx.cs.max.x);
  std::vector<int> widths;
  int widest = 0;
  for (const std::string& l : lines) {
    widths.push_back(CeilPx(ctx.shaper->Width(font, px, l)));
    widest = std::max(widest, widths.back());
  }
  // The height may be cut to the maximum while every line is still recorded.
  Pt sz = ctx.cs.Constrain(Pt{widest, line_h * static_cast<int>(lines.size())});
  for (size_t i = 0; i < lines.size(); ++i) {
    // Empty lines record nothing but still take their line's height.
    if (lines[i].empty()) continue;
    int x = 0;
    // Alignment uses the label's constrained width, which the minimum may make wider than its
    // widest line.
    if (align == TextAlign::kMiddle) x = (sz.x - widths[i]) / 2;
    if (align == TextAlign::kEnd) x = sz.x - widths[i];
    int y = line_h * static_cast<int>(i);
    Op op;
    op.kind = Op::Kind::kText;
    op.rect = Rect{Pt{x, y}, Pt{x + widths[i], y + line_h}};
    op.color = color;
    op.text = lines[i];
    op.font = font;
    op.px = px;
    ctx.ops->Add(std::move(op));
  }
  return Dims{sz, sz.y};
}

// --- primitives ----------------------------------------------------------------

void FillRRect(Ctx& ctx, Rect r, float radius_px, Color c) {
  Op op;
  op.kind = Op::Kind::kFillRRect;
  op.rect = r;
  op.radius = radius_px;
  op.color = c;
  ctx.ops->Add(std::move(op));
}

void StrokeRRect(Ctx& ctx, Rect r, float radius_px, float width_px, Color c) {
  Op op;
  op.kind = Op::Kind::kStrokeRRect;
  op.rect = r;
  op.radius = radius_px;
  op.width = width_px;
  op.color = c;
  ctx.ops->Add(std::move(op));
}

void FillEllipse(Ctx& ctx, Rect r, Color c) {
  Op op;
  op.kind = Op::Kind::kFillEllipse;
  op.rect = r;
  op.color = c;
  ctx.ops->Add(std::move(op));
}

Dims Button(Ctx& ctx, Clickable* clickable, std::string_view text, const ButtonStyle& style) {
  const Pt min = ctx.cs.min;
  // The button's own operation comes first, so that its background lies
  // under the label; its rectangle is known once the label is laid out.
  size_t at = ctx.ops->size();
  // A placeholder keeps the button's slot before the label's operations.
  ctx.ops->Add(Op{});
  Dims d = Center(ctx, [&](Ctx& c) {
    return style.inset.Layout(c, [&](Ctx& c2) {
      return Label{style.text_sp, style.color, style.font, TextAlign::kMiddle}.Layout(c2, text);
    });
  });
  Pt sz = ctx.cs.Constrain(Pt{std::max(d.size.x, min.x), std::max(d.size.y, min.y)});
  // Taken by index after layout, since the label's operations may have reallocated the list.
  Op& op = (*ctx.ops)[at];
  op.kind = Op::Kind::kButton;
  op.rect = Rect{Pt{}, sz};
  op.color = style.background;
  op.radius = static_cast<float>(ctx.Dp(style.corner_dp));
  op.clickable = clickable;
  op.main = style.main;
  op.text = std::string(text);
  return Dims{sz, d.baseline};
}

Dims EditorBox(Ctx& ctx, Editor* editor, const EditorStyle& style) {
  const float px = ctx.Sp(style.sp);
  const float line = ctx.shaper->LineHeight(style.font, px);
  // The toolkit clips an editor's text to its box: the box holds the font's
  // whole glyph box (descenders and accents reach past the line's height),
  // the line centred in it.
  const GlyphBox glyphs = ctx.shaper->Glyphs(style.font, px);
  // The same pad above and below covers the farther of rising accents and falling descenders: a 20
  // px line with glyphs from −2 to 23 gives a pad of 3 and a 26 px box.
  const int pad = CeilPx(std::max({0.0f, -glyphs.top, glyphs.bottom - line}));
  const int height = CeilPx(line) + 2 * pad;
  // The hint is measured while the editor is empty.
  int text_w = CeilPx(ctx.shaper->Width(style.font, px, editor->Text().empty() ? style.hint : editor->Text()));
  Pt sz = ctx.cs.Constrain(Pt{text_w, height});
  Op op;
  op.kind = Op::Kind::kEditor;
  op.rect = Rect{Pt{}, sz};
  op.color = style.color;
  op.font = style.font;
  op.px = px;
  // Centres the line in the box as constrained, which may differ from the computed height.
  op.text_top = (static_cast<float>(sz.y) - line) / 2;
  op.text = style.hint;
  op.hint_color = style.hint_color;
  op.select_color = style.select_color;
  op.editor = editor;
  ctx.ops->Add(std::move(op));
  return Dims{sz, sz.y};
}

}  // namespace qovi::gui

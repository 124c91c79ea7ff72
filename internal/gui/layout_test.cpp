#include "internal/gui/layout.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/gui/gui_testing.h"
#include "internal/gui/screens.h"

namespace qovi::gui {
namespace {

// A box of a fixed size that records a fill of itself.
Widget Box(int w, int h, Color c = Rgb(0x112233)) {
  return [w, h, c](Ctx& ctx) {
    Pt sz = ctx.cs.Constrain(Pt{w, h});
    FillRRect(ctx, Rect{Pt{}, sz}, 0, c);
    return Dims{sz, sz.y};
  };
}

class LayoutTest : public ::testing::Test {
 protected:
  Ctx MakeCtx(Constraints cs, float scale = 1) {
    ops_.Reset();
    return Ctx{cs, Metric{scale, scale}, &ops_, &shaper_};
  }
  testing::FixedShaper shaper_;
  Ops ops_;
};

TEST_F(LayoutTest, FlexRigidThenWeightedInChildOrder) {
  Ctx ctx = MakeCtx(Constraints::Exact(Pt{300, 100}));
  Dims d = Flex{Axis::kHorizontal}.Layout(
      ctx, {Flexed(1, Box(0, 10, Rgb(1))), Rigid(Box(50, 20, Rgb(2))), Flexed(2, Box(0, 10, Rgb(3)))});
  EXPECT_EQ(d.size, (Pt{300, 100}));
  ASSERT_EQ(ops_.size(), 3u);
  // Drawn in child order even though the rigid child was laid out first.
  EXPECT_EQ(ops_[0].color, Rgb(1));
  EXPECT_EQ(ops_[0].rect, (Rect{Pt{0, 0}, Pt{83, 100}}));  // cross minimum 100 from the exact constraints
  EXPECT_EQ(ops_[1].rect, (Rect{Pt{83, 0}, Pt{133, 100}}));
  EXPECT_EQ(ops_[2].rect, (Rect{Pt{133, 0}, Pt{300, 100}}));
}

TEST_F(LayoutTest, FlexCrossAlignmentAndOverflow) {
  Ctx ctx = MakeCtx(Constraints{Pt{}, Pt{100, 100}});
  Dims d = Flex{Axis::kHorizontal, Alignment::kMiddle}.Layout(ctx, {Rigid(Box(30, 10)), Rigid(Box(30, 30)),
                                                                   Rigid(Box(80, 20))});
  EXPECT_EQ(d.size, (Pt{100, 30}));
  EXPECT_EQ(ops_[0].rect, (Rect{Pt{0, 10}, Pt{30, 20}}));
  // The last rigid child only gets what is left of the row.
  EXPECT_EQ(ops_[2].rect, (Rect{Pt{60, 5}, Pt{100, 25}}));
}

TEST_F(LayoutTest, InsetShrinksTheMaximumAndScalesWithTheMetric) {
  Ctx ctx = MakeCtx(Constraints::Exact(Pt{340, 520}), 2);
  Constraints seen;
  Dims d = Inset::Uniform(20).Layout(ctx, [&](Ctx& c) {
    seen = c.cs;
    return Box(10, 10)(c);
  });
  EXPECT_EQ(seen.max, (Pt{260, 440}));
  EXPECT_EQ(seen.min, (Pt{260, 440}));
  EXPECT_EQ(ops_[0].rect.min, (Pt{40, 40}));
  EXPECT_EQ(d.size, (Pt{340, 520}));
}

TEST_F(LayoutTest, BackgroundBoxIsAsLargeAsItsWidget) {
  Ctx ctx = MakeCtx(Constraints{Pt{300, 0}, Pt{300, 500}});
  Dims d = drawBgBox(ctx, kColorSurface, Box(120, 40), 11);
  EXPECT_EQ(d.size, (Pt{300, 40}));  // raised to the box's minimum
  ASSERT_EQ(ops_.size(), 2u);
  EXPECT_EQ(ops_[0].kind, Op::Kind::kFillRRect);  // behind the widget
  EXPECT_EQ(ops_[0].rect, (Rect{Pt{}, Pt{120, 40}}));
  EXPECT_EQ(ops_[0].radius, 11);
  EXPECT_EQ(ops_[0].color, kColorSurface);

  ctx = MakeCtx(Constraints{Pt{300, 0}, Pt{300, 500}});
  d = drawBgBox(ctx, kColorSurface, [](Ctx&) { return Dims{}; }, 11);
  EXPECT_EQ(d.size, (Pt{300, 0}));
  EXPECT_EQ(ops_[0].rect, (Rect{}));  // nothing visible
}

TEST_F(LayoutTest, WrapText) {
  struct Case {
    std::string text;
    int width;  // in characters of the fixed shaper at 10 px (5 px each)
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"", 10, {""}},
      {"one two three", 20, {"one two three"}},
      {"one two three", 7, {"one two", "three"}},
      {"one two three", 3, {"one", "two", "thr", "ee"}},
      {"a\nb", 10, {"a", "b"}},
      {"caf\xc3\xa9 \xc3\xa9t\xc3\xa9", 4, {"caf\xc3\xa9", "\xc3\xa9t\xc3\xa9"}},
      // After a "-" or "_" inside a word, the mark kept at the line's end;
      // inside a word only when its part up to such a mark is too wide.
      {"holdings-eur / operations", 12, {"holdings-eur", "/ operations"}},
      {"holdings-eur / operations", 10, {"holdings-", "eur /", "operations"}},
      {"my_org-eu", 4, {"my_", "org-", "eu"}},
      {"a--b", 2, {"a-", "-b"}},
      {"-acme", 3, {"-ac", "me"}},
      {"abcdefgh-ij", 3, {"abc", "def", "gh-", "ij"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(WrapText(shaper_, Font{}, 10, c.text, c.width * 5), c.lines);
  }
}

// Glyphs that reach above and below the line: Go Mono's descenders reach
// 1.5 px below its line at 16 px.
class OverhangShaper : public testing::FixedShaper {
 public:
  GlyphBox Glyphs(const Font&, float px) const override { return GlyphBox{-1, px * 1.25f + 1.5f}; }
};

TEST_F(LayoutTest, EditorHoldsTheWholeGlyphBox) {
  Editor e;
  Ctx ctx = MakeCtx(Constraints{Pt{300, 0}, Pt{300, 500}});
  EditorStyle style{16, kColorText, Font{Typeface::kMono, Weight::kRegular}, "hint"};
  Dims d = EditorBox(ctx, &e, style);
  EXPECT_EQ(d.size, (Pt{300, 20}));  // the line holds every glyph
  EXPECT_EQ(ops_[0].text_top, 0);
  OverhangShaper overhang;
  ctx.shaper = &overhang;
  ops_.Reset();
  d = EditorBox(ctx, &e, style);
  // 2 px of room above and below the 20 px line.
  EXPECT_EQ(d.size, (Pt{300, 24}));
  ASSERT_EQ(ops_.size(), 1u);
  EXPECT_EQ(ops_[0].rect, (Rect{Pt{}, Pt{300, 24}}));
  EXPECT_EQ(ops_[0].text_top, 2);
  EXPECT_EQ(ops_[0].text, "hint");
}

TEST_F(LayoutTest, ScrolledPartClipsAndMovesWhatDoesNotFit) {
  ScrollState state{30};
  // It fits: drawn as it is, scrolled back to the top.
  Ctx ctx = MakeCtx(Constraints::Exact(Pt{300, 100}));
  Dims d = Scrolled(ctx, &state, kColorBorder, Box(300, 60));
  EXPECT_EQ(d.size, (Pt{300, 100}));
  ASSERT_EQ(ops_.size(), 1u);
  EXPECT_EQ(ops_[0].rect, (Rect{Pt{}, Pt{300, 60}}));
  EXPECT_EQ(state.offset, 0);

  // 150 px in 100 less the 8 px gap: clipped to 92 px, moved up by the
  // offset, which stops at the 58 px that do not fit; a bar in the margin.
  for (int offset : {20, 500, -5}) {
    SCOPED_TRACE(offset);
    state.offset = offset;
    ctx = MakeCtx(Constraints::Exact(Pt{300, 100}));
    d = Scrolled(ctx, &state, kColorBorder, Box(300, 150));
    const int want = std::clamp(offset, 0, 58);
    EXPECT_EQ(state.offset, want);
    EXPECT_EQ(d.size, (Pt{300, 100}));
    ASSERT_EQ(ops_.size(), 4u);
    EXPECT_EQ(ops_[0].kind, Op::Kind::kBeginClip);
    EXPECT_EQ(ops_[0].rect, (Rect{Pt{}, Pt{300, 92}}));
    EXPECT_EQ(ops_[0].scroll, &state);
    EXPECT_EQ(ops_[0].extent, 150);
    EXPECT_EQ(ops_[1].rect, (Rect{Pt{0, -want}, Pt{300, 150 - want}}));
    EXPECT_EQ(ops_[2].kind, Op::Kind::kEndClip);
    EXPECT_EQ(ops_[3].kind, Op::Kind::kFillRRect);
    EXPECT_EQ(ops_[3].color, kColorBorder);
    EXPECT_EQ(ops_[3].rect.min.x, 306);
    EXPECT_EQ(ops_[3].rect.Dx(), 3);
    EXPECT_EQ(ops_[3].rect.min.y, static_cast<int>(std::lround(want * 92.0 / 150)));
    EXPECT_EQ(ops_[3].rect.Dy(), static_cast<int>(std::lround(92.0 * 92 / 150)));
  }
}

TEST_F(LayoutTest, CentredLabelLinesAcrossTheWidth) {
  Ctx ctx = MakeCtx(Constraints{Pt{100, 0}, Pt{100, 500}});
  Dims d = Label{10, kColorText, Font{}, TextAlign::kMiddle}.Layout(ctx, "aaaa bb");  // 35 px
  EXPECT_EQ(d.size, (Pt{100, 13}));
  ASSERT_EQ(ops_.size(), 1u);
  EXPECT_EQ(ops_[0].rect, (Rect{Pt{32, 0}, Pt{67, 13}}));
  EXPECT_EQ(ops_[0].text, "aaaa bb");
  EXPECT_EQ(ops_[0].px, 10);
}

TEST_F(LayoutTest, ButtonSpansItsMinimumWithTheLabelCentred) {
  Clickable c;
  Ctx ctx = MakeCtx(Constraints{Pt{300, 0}, Pt{300, 500}});
  Dims d = Button(ctx, &c, "Back", ButtonStyle{kColorAccent, kColorOnAccent, 11});
  // 14 px text: 17.5 -> 18 px line, 10 px above and below.
  EXPECT_EQ(d.size, (Pt{300, 38}));
  ASSERT_EQ(ops_.size(), 2u);
  EXPECT_EQ(ops_[0].kind, Op::Kind::kButton);
  EXPECT_EQ(ops_[0].clickable, &c);
  EXPECT_EQ(ops_[0].rect, (Rect{Pt{}, Pt{300, 38}}));
  EXPECT_EQ(ops_[1].kind, Op::Kind::kText);
  EXPECT_EQ(ops_[1].rect, (Rect{Pt{136, 10}, Pt{164, 28}}));
  EXPECT_EQ(ops_[1].color, kColorOnAccent);
}

}  // namespace
}  // namespace qovi::gui

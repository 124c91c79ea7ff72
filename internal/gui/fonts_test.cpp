#include "internal/gui/fonts.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qovi::gui {
namespace {

TEST(FontsTest, MetricsOfTheEmbeddedFaces) {
  for (Font f : {Font{}, Font{Typeface::kDefault, Weight::kMedium}, Font{Typeface::kDefault, Weight::kBold},
                 Font{Typeface::kMono, Weight::kRegular}, Font{Typeface::kMono, Weight::kBold}}) {
    std::optional<FontMetrics> m = ReadFontMetrics(EmbeddedFontFile(f));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->units_per_em, 2048);
    EXPECT_GT(m->ascender, 0);
    EXPECT_LT(m->descender, 0);
  }
  for (Font f : {Font{}, Font{Typeface::kDefault, Weight::kBold}, Font{Typeface::kMono, Weight::kRegular},
                 Font{Typeface::kMono, Weight::kBold}}) {
    ASSERT_TRUE(ReadFontMetrics(EmbeddedFallbackFont(f)).has_value());
  }
  std::string_view go = EmbeddedFontFile(Font{});
  EXPECT_FALSE(ReadFontMetrics(go.substr(0, 40)).has_value());  // table directory cut short
  EXPECT_FALSE(ReadFontMetrics("").has_value());
  EXPECT_FALSE(ReadFontMetrics(std::string(64, 'x')).has_value());
  EXPECT_FLOAT_EQ(HeightForEm(FontMetrics{2048, 1536, -512}, 16), 16);
  EXPECT_FLOAT_EQ(HeightForEm(FontMetrics{1000, 900, -300}, 10), 12);
}

class FontSetTest : public ::testing::Test {
 protected:
  FontSetTest() {
    ImGui::CreateContext();
    fonts_ = std::make_unique<FontSet>(ImGui::GetIO().Fonts);
  }
  ~FontSetTest() override {
    fonts_.reset();
    ImGui::DestroyContext();
  }
  std::unique_ptr<FontSet> fonts_;
};

// Text has the em size asked for, not ImGui's ascent-to-descent size.
TEST_F(FontSetTest, FontsAreSizedByTheirEm) {
  const Font regular;
  fonts_->Get(regular, 14);
  ASSERT_TRUE(fonts_->BakeMissing());
  EXPECT_FALSE(fonts_->BakeMissing());
  std::optional<FontMetrics> m = ReadFontMetrics(EmbeddedFontFile(regular));
  FontSet::Sized f = fonts_->Get(regular, 14);
  EXPECT_NEAR(f.height, HeightForEm(*m, 14), 0.01);
  EXPECT_NEAR(fonts_->LineHeight(regular, 14), f.height, 0.01);
  // A monospace face: every character one advance wide, 1229/2048 em for Go Mono.
  const Font mono{Typeface::kMono, Weight::kRegular};
  fonts_->Get(mono, 20);
  fonts_->BakeMissing();
  EXPECT_NEAR(fonts_->Width(mono, 20, "0000000000"), 10 * 20 * 1229.0 / 2048, 1.0);
  // Until a size is baked it is measured from the nearest one, scaled.
  float guess = fonts_->Width(mono, 40, "0000000000");
  EXPECT_NEAR(guess, 10 * 40 * 1229.0 / 2048, 2.0);
  EXPECT_TRUE(fonts_->BakeMissing());
}

TEST_F(FontSetTest, SymbolsOfTheStepRowsAreThere) {
  fonts_->Get(Font{}, 14);
  fonts_->BakeMissing();
  ImFont* f = fonts_->Get(Font{}, 14).font;
  for (ImWchar c : {0x2713, 0x27F3, 0x25CB, 0x2026, 0x00B7, 0x00E9}) {
    SCOPED_TRACE(c);
    EXPECT_NE(f->FindGlyphNoFallback(c), nullptr);
  }
  // The three marks come from one face, so they are one size: the white
  // circle as wide as the check mark (DejaVu draws both 0.838 em wide).
  EXPECT_FLOAT_EQ(f->FindGlyphNoFallback(0x25CB)->AdvanceX, f->FindGlyphNoFallback(0x2713)->AdvanceX);
}

// Names in Greek and Cyrillic, with the euro sign, draw in every face and
// weight: from the Go face where it has the letter, else from the DejaVu
// face of the same kind ("Ә" and "Ґ" are not in Go), never as "?".
TEST_F(FontSetTest, GreekCyrillicAndEuroHaveGlyphs) {
  const std::vector<Font> styles = {Font{}, Font{Typeface::kDefault, Weight::kMedium},
                                    Font{Typeface::kDefault, Weight::kBold}, Font{Typeface::kMono, Weight::kRegular},
                                    Font{Typeface::kMono, Weight::kBold}};
  for (const Font& style : styles) fonts_->Get(style, 14);
  fonts_->BakeMissing();
  const std::string text = "Ελληνική ΑΕ · Бухгал"
                           "терия Щц ӘҐ € 9,50 Șț";
  for (const Font& style : styles) {
    SCOPED_TRACE(static_cast<int>(style.face) * 10 + static_cast<int>(style.weight));
    ImFont* f = fonts_->Get(style, 14).font;
    for (size_t i = 0; i < text.size();) {
      unsigned int c = 0;
      i += static_cast<size_t>(ImTextCharFromUtf8(&c, text.c_str() + i, text.c_str() + text.size()));
      EXPECT_NE(f->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr) << "U+" << std::hex << c;
    }
    // A character neither face has is drawn as the fallback, "?".
    EXPECT_EQ(f->FindGlyphNoFallback(0x4E2D), nullptr);
    EXPECT_EQ(f->FindGlyph(0x4E2D)->Codepoint, static_cast<unsigned>('?'));
  }
}

}  // namespace
}  // namespace qovi::gui

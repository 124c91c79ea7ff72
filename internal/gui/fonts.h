// The embedded font set (the Go faces, with the DejaVu faces of the same
// kind and weight for the symbols and letters they lack) baked into Dear
// ImGui fonts at the pixel sizes the screens ask for, and the Shaper that
// measures text with them. Latin, Greek and Cyrillic text, the punctuation
// and the "€" are baked; a character neither face has draws as "?".
//
// ImGui sizes a font by its ascent-to-descent height; the screens give em
// sizes, so each font is baked at the height that makes its em the size
// asked for.
//
// One caller at a time: the window task, with the ImGui context current.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>

#include "internal/gui/layout.h"

struct ImFont;
struct ImFontAtlas;

namespace qovi::gui {

// What sizing needs of a TrueType font's tables.
struct FontMetrics {
  int units_per_em = 0;
  int ascender = 0;   // hhea
  int descender = 0;  // hhea, negative below the baseline
};
// nullopt when the data is not a font with these tables.
std::optional<FontMetrics> ReadFontMetrics(std::string_view ttf);
// The ascent-to-descent height in pixels whose em is em_px.
float HeightForEm(const FontMetrics& m, float em_px);

// The embedded file of a face and weight.
std::string_view EmbeddedFontFile(const Font& font);
// The embedded file that holds what the face of the font lacks: the step
// rows' marks and the letters of the baked scripts that Go does not have.
std::string_view EmbeddedFallbackFont(const Font& font);

class FontSet : public Shaper {
 public:
  explicit FontSet(ImFontAtlas* atlas);

  // The font of the style at px pixels per em and the height to draw it at;
  // the nearest baked one, scaled (and the style noted for baking), when it
  // is not baked yet.
  struct Sized {
    ImFont* font;
    float height;
  };
  Sized Get(const Font& font, float px) const;
  // Bakes the styles asked for since the last call; true when the atlas
  // changed and its texture must be made again.
  bool BakeMissing();

  float LineHeight(const Font& font, float px) const override;
  float Width(const Font& font, float px, std::string_view text) const override;
  // From the baked glyphs of the font (the fallback face's included).
  GlyphBox Glyphs(const Font& font, float px) const override;

 private:
  using Key = std::tuple<int, int, int>;  // face, weight, px * 4
  static Key KeyOf(const Font& font, float px);
  void Add(const Font& font, float px);

  ImFontAtlas* atlas_;
  struct Baked {
    ImFont* font;
    float em;
    // Measured from the glyphs once they are baked.
    mutable std::optional<GlyphBox> glyphs;
  };
  const Baked& Nearest(const Font& font, float px) const;
  std::map<Key, Baked> fonts_;
  mutable std::set<std::tuple<int, int, float>> missing_;
};

}  // namespace qovi::gui

#include "internal/gui/fonts.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace qovi::gui {

namespace fontdata {
extern const char kGoRegular[];
extern const size_t kGoRegularSize;
extern const char kGoMedium[];
extern const size_t kGoMediumSize;
extern const char kGoBold[];
extern const size_t kGoBoldSize;
extern const char kGoMono[];
extern const size_t kGoMonoSize;
extern const char kGoMonoBold[];
extern const size_t kGoMonoBoldSize;
extern const char kDejaVuSans[];
extern const size_t kDejaVuSansSize;
extern const char kDejaVuSansBold[];
extern const size_t kDejaVuSansBoldSize;
extern const char kDejaVuSansMono[];
extern const size_t kDejaVuSansMonoSize;
extern const char kDejaVuSansMonoBold[];
extern const size_t kDejaVuSansMonoBoldSize;
}  // namespace fontdata

namespace {

uint32_t U32(std::string_view d, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(d[at])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[at + 3]));
}
uint16_t U16(std::string_view d, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(d[at]) << 8 | static_cast<unsigned char>(d[at + 1]));
}

// What names and texts are written in: Latin (with the comma-below letters
// of Romanian), Greek, Cyrillic, the punctuation (dashes, quotes, the
// ellipsis; the middle dot is Latin-1) and the euro sign.
#define QOVI_TEXT_RANGES                                                                                 \
  0x0020, 0x017F, 0x0218, 0x021B, 0x0370, 0x03FF, 0x0400, 0x04FF, 0x2010, 0x2027, 0x2030, 0x203A, 0x20AC, \
      0x20AC
const ImWchar kTextRanges[] = {QOVI_TEXT_RANGES, 0};
// The fallback face fills in what the Go face lacks of the same ranges (a
// glyph the first face has is kept), and draws the step rows' marks: the
// white circle, the check mark and the clockwise gapped circle arrow, all
// three from one face so that they look alike.
const ImWchar kFallbackRanges[] = {QOVI_TEXT_RANGES, 0x25CB, 0x25CB, 0x2713, 0x2713, 0x27F3, 0x27F3, 0};
#undef QOVI_TEXT_RANGES

}  // namespace

std::optional<FontMetrics> ReadFontMetrics(std::string_view ttf) {
  if (ttf.size() < 12) return std::nullopt;
  const size_t tables = U16(ttf, 4);
  std::optional<size_t> head, hhea;
  for (size_t i = 0; i < tables; ++i) {
    size_t rec = 12 + i * 16;
    if (rec + 16 > ttf.size()) return std::nullopt;
    std::string_view tag = ttf.substr(rec, 4);
    size_t offset = U32(ttf, rec + 8), length = U32(ttf, rec + 12);
    if (offset > ttf.size() || length > ttf.size() - offset) return std::nullopt;
    if (tag == "head" && length >= 54) head = offset;
    if (tag == "hhea" && length >= 36) hhea = offset;
  }
  if (!head || !hhea) return std::nullopt;
  FontMetrics m;
  m.units_per_em = U16(ttf, *head + 18);
  m.ascender = static_cast<int16_t>(U16(ttf, *hhea + 4));
  m.descender = static_cast<int16_t>(U16(ttf, *hhea + 6));
  if (m.units_per_em == 0 || m.ascender - m.descender <= 0) return std::nullopt;
  return m;
}

float HeightForEm(const FontMetrics& m, float em_px) {
  return em_px * static_cast<float>(m.ascender - m.descender) / static_cast<float>(m.units_per_em);
}

std::string_view EmbeddedFontFile(const Font& font) {
  using namespace fontdata;
  if (font.face == Typeface::kMono) {
    // The monospace family has no medium weight: medium takes the regular.
    if (font.weight == Weight::kBold) return {kGoMonoBold, kGoMonoBoldSize};
    return {kGoMono, kGoMonoSize};
  }
  switch (font.weight) {
    case Weight::kMedium:
      return {kGoMedium, kGoMediumSize};
    case Weight::kBold:
      return {kGoBold, kGoBoldSize};
    case Weight::kRegular:
      break;
  }
  return {kGoRegular, kGoRegularSize};
}

std::string_view EmbeddedFallbackFont(const Font& font) {
  using namespace fontdata;
  const bool bold = font.weight == Weight::kBold;
  if (font.face == Typeface::kMono) {
    return bold ? std::string_view{kDejaVuSansMonoBold, kDejaVuSansMonoBoldSize}
                : std::string_view{kDejaVuSansMono, kDejaVuSansMonoSize};
  }
  return bold ? std::string_view{kDejaVuSansBold, kDejaVuSansBoldSize} : std::string_view{kDejaVuSans, kDejaVuSansSize};
}

FontSet::FontSet(ImFontAtlas* atlas) : atlas_(atlas) {
  // ImGui needs one font before the first frame: the theme's base text.
  Add(Font{}, 16);
}

FontSet::Key FontSet::KeyOf(const Font& font, float px) {
  return Key{static_cast<int>(font.face), static_cast<int>(font.weight), static_cast<int>(std::lround(px * 4))};
}

void FontSet::Add(const Font& font, float px) {
  Key key = KeyOf(font, px);
  if (fonts_.count(key) != 0) return;
  auto add = [&](std::string_view file, const ImWchar* ranges, bool merge) -> ImFont* {
    std::optional<FontMetrics> m = ReadFontMetrics(file);
    ImFontConfig cfg;
    cfg.FontDataOwnedByAtlas = false;  // static data
    cfg.MergeMode = merge;
    cfg.OversampleH = 2;
    cfg.OversampleV = 1;
    cfg.PixelSnapH = true;
    float height = m ? HeightForEm(*m, px) : px;
    return atlas_->AddFontFromMemoryTTF(const_cast<char*>(file.data()), static_cast<int>(file.size()), height, &cfg,
                                        ranges);
  };
  ImFont* f = add(EmbeddedFontFile(font), kTextRanges, false);
  add(EmbeddedFallbackFont(font), kFallbackRanges, true);
  fonts_[key] = Baked{f, px, std::nullopt};
}

const FontSet::Baked& FontSet::Nearest(const Font& font, float px) const {
  Key key = KeyOf(font, px);
  auto it = fonts_.find(key);
  if (it != fonts_.end()) return it->second;
  missing_.insert({static_cast<int>(font.face), static_cast<int>(font.weight), px});
  // Until it is baked: the same style at the nearest size, else any font.
  const Baked* best = &fonts_.begin()->second;
  int best_d = -1;
  for (const auto& [k, b] : fonts_) {
    if (std::get<0>(k) != std::get<0>(key) || std::get<1>(k) != std::get<1>(key)) continue;
    int d = std::abs(std::get<2>(k) - std::get<2>(key));
    if (best_d < 0 || d < best_d) {
      best_d = d;
      best = &b;
    }
  }
  return *best;
}

FontSet::Sized FontSet::Get(const Font& font, float px) const {
  const Baked& b = Nearest(font, px);
  return Sized{b.font, b.font->FontSize * px / b.em};
}

bool FontSet::BakeMissing() {
  if (missing_.empty()) return false;
  for (const auto& [face, weight, px] : missing_) Add(Font{static_cast<Typeface>(face), static_cast<Weight>(weight)}, px);
  missing_.clear();
  atlas_->Build();
  for (auto& [key, baked] : fonts_) baked.glyphs.reset();
  return true;
}

GlyphBox FontSet::Glyphs(const Font& font, float px) const {
  const Baked& b = Nearest(font, px);
  if (!b.glyphs && b.font->Glyphs.Size > 0) {
    // Glyph quads are in the baked size's pixels from the top of the line.
    GlyphBox box{0, b.font->FontSize};
    for (const ImFontGlyph& g : b.font->Glyphs) {
      if (g.Visible == 0) continue;
      box.top = std::min(box.top, g.Y0);
      box.bottom = std::max(box.bottom, g.Y1);
    }
    b.glyphs = box;
  }
  // Not baked yet: the line itself, until the next frame measures it.
  GlyphBox box = b.glyphs.value_or(GlyphBox{0, b.font->FontSize});
  const float scale = px / b.em;
  return GlyphBox{box.top * scale, box.bottom * scale};
}

float FontSet::LineHeight(const Font& font, float px) const { return Get(font, px).height; }

float FontSet::Width(const Font& font, float px, std::string_view text) const {
  Sized f = Get(font, px);
  return f.font->CalcTextSizeA(f.height, 1e9f, 0, text.data(), text.data() + text.size()).x;
}

}  // namespace qovi::gui

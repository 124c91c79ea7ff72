#include "internal/gui/fonts.h"

#include <imgui.h>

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

// Latin text, the punctuation the screens use (dashes, quotes, the
// ellipsis, the middle dot is Latin-1) and the white circle.
const ImWchar kTextRanges[] = {0x0020, 0x017F, 0x2010, 0x2027, 0x2030, 0x203A, 0x25CB, 0x25CB, 0};
// The check mark and the clockwise gapped circle arrow of the step rows.
const ImWchar kSymbolRanges[] = {0x2713, 0x2713, 0x27F3, 0x27F3, 0};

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

std::string_view EmbeddedSymbolFont() { return {fontdata::kDejaVuSans, fontdata::kDejaVuSansSize}; }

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
  if (font.face == Typeface::kDefault) add(EmbeddedSymbolFont(), kSymbolRanges, true);
  fonts_[key] = Baked{f, px};
}

FontSet::Sized FontSet::Get(const Font& font, float px) const {
  Key key = KeyOf(font, px);
  auto it = fonts_.find(key);
  if (it != fonts_.end()) return Sized{it->second.font, it->second.font->FontSize};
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
  return Sized{best->font, best->font->FontSize * px / best->em};
}

bool FontSet::BakeMissing() {
  if (missing_.empty()) return false;
  for (const auto& [face, weight, px] : missing_) Add(Font{static_cast<Typeface>(face), static_cast<Weight>(weight)}, px);
  missing_.clear();
  atlas_->Build();
  return true;
}

float FontSet::LineHeight(const Font& font, float px) const { return Get(font, px).height; }

float FontSet::Width(const Font& font, float px, std::string_view text) const {
  Sized f = Get(font, px);
  return f.font->CalcTextSizeA(f.height, 1e9f, 0, text.data(), text.data() + text.size()).x;
}

}  // namespace qovi::gui

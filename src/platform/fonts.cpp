/*
 * Assembles the fonts of a look and bakes them into an ImGui atlas. register_fonts starts from
 * default_font_set, copies the embedded files in and builds a list of keys per family.
 * FontBook::install walks those lists, makes one ImFont for each family and baked size, and
 * records it in baked_, from which font() picks the nearest. Key strings link the steps: install
 * looks each one up in the set, except the built-in font's, which ImGui supplies itself.
 */
#include "platform/fonts.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// The arrays generated from src/fonts/*.ttf (fonts/embed.cmake).
#define QDB_DECLARE_FONT(sym)          \
  extern const unsigned char sym[];    \
  extern const std::size_t sym##_size;
QDB_DECLARE_FONT(qdb_font_geist_mono)
QDB_DECLARE_FONT(qdb_font_geist_mono_bold)
QDB_DECLARE_FONT(qdb_font_silkscreen)
QDB_DECLARE_FONT(qdb_font_jetbrains_mono_extrabold)
QDB_DECLARE_FONT(qdb_font_symbols)
QDB_DECLARE_FONT(qdb_font_symbols_bold)
QDB_DECLARE_FONT(qdb_font_dejavu_sans)
#undef QDB_DECLARE_FONT

namespace qdb::app {
namespace {

// The length is held by address because its value is defined in another translation unit; an
// address is a link-time constant, so the table does not depend on the order of static
// initialisation.
struct Embedded {
  std::string_view key;
  const unsigned char* data;
  const std::size_t* size;
};

// In the order the fonts are registered.
const Embedded kEmbedded[] = {
    {"geist-mono", qdb_font_geist_mono, &qdb_font_geist_mono_size},
    {"geist-mono-bold", qdb_font_geist_mono_bold, &qdb_font_geist_mono_bold_size},
    {"silkscreen", qdb_font_silkscreen, &qdb_font_silkscreen_size},
    {"jetbrains-mono-extrabold", qdb_font_jetbrains_mono_extrabold, &qdb_font_jetbrains_mono_extrabold_size},
    {"symbols", qdb_font_symbols, &qdb_font_symbols_size},
    {"symbols-bold", qdb_font_symbols_bold, &qdb_font_symbols_bold_size},
};
// Kept out of kEmbedded because default_font_set already registers it; in the table,
// register_fonts would add it twice.
const Embedded kToolkitProportional = {"dejavu-sans", qdb_font_dejavu_sans, &qdb_font_dejavu_sans_size};

FontSet::Font copy_of(const Embedded& e) {
  return FontSet::Font{std::string(e.key), std::vector<unsigned char>(e.data, e.data + *e.size)};
}

// The characters baked from a main font: the scripts of text, punctuation,
// currency and letter-like symbols, the symbol blocks and the replacement
// character; a font contributes only the ones it has.
constexpr ImWchar kTextRanges[] = {0x0020, 0x024F, 0x0250, 0x036F, 0x0370, 0x03FF, 0x0400, 0x052F, 0x1E00, 0x1EFF,
                                   0x2000, 0x206F, 0x2070, 0x209F, 0x20A0, 0x20CF, 0x2100, 0x218F, 0x2190, 0x27FF,
                                   0xFFFD, 0xFFFD, 0};
// What a symbol font is merged over.
constexpr ImWchar kSymbolRanges[] = {0x2190, 0x27FF, 0};

bool is_symbol_font(std::string_view key) { return key == "symbols" || key == "symbols-bold"; }

constexpr float kMonoSizes[] = {10.5f, 12.5f, 13.0f};
constexpr float kClassicProportionalSizes[] = {14.0f};
constexpr float kBoldSizes[] = {9.5f, 10.0f, 10.5f, 11.0f, 11.5f, 12.0f, 12.5f, 13.5f, 15.0f, 16.0f};
constexpr float kTitleSizes[] = {14.0f, 15.0f};
constexpr float kWordmarkSizes[] = {17.0f};

}  // namespace

// The pointer goes into the fonts vector, so adding a font may invalidate it. Null for an unknown
// key.
const FontSet::Font* FontSet::find(std::string_view key) const {
  for (const auto& f : fonts) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

// The span views static data and stays valid for the whole run. The built-in font's key gives an
// empty span, as no bytes are embedded for it.
std::span<const unsigned char> embedded_font(std::string_view key) {
  for (const auto& e : kEmbedded) {
    if (e.key == key) return {e.data, *e.size};
  }
  if (key == kToolkitProportional.key) return {kToolkitProportional.data, *kToolkitProportional.size};
  return {};
}

FontSet default_font_set() {
  FontSet set;
  // Registered without bytes: install recognises the key and asks ImGui for the font.
  set.fonts.push_back(FontSet::Font{std::string(kToolkitMonospaceKey), {}});
  set.fonts.push_back(copy_of(kToolkitProportional));
  set.families[FontFamily::Monospace] = {std::string(kToolkitMonospaceKey)};
  set.families[FontFamily::Proportional] = {std::string(kToolkitProportionalKey), std::string(kToolkitMonospaceKey)};
  return set;
}

// "geist-mono-bold" with the fallback {"proggy-clean"} gives {"geist-mono-bold", "symbols-bold",
// "proggy-clean"}. Earlier keys win when a character is in several fonts.
std::vector<std::string> family_fonts(std::string_view key, const std::vector<std::string>& fallback) {
  std::vector<std::string> out;
  out.reserve(fallback.size() + 2);
  out.emplace_back(key);
  out.emplace_back(key.ends_with("bold") ? "symbols-bold" : "symbols");
  out.insert(out.end(), fallback.begin(), fallback.end());
  return out;
}

FontSet register_fonts(Look look) {
  FontSet set = default_font_set();
  // Both default lists are copied before the families below are overwritten, since they serve as
  // the fallbacks.
  const std::vector<std::string> proportional = set.families.at(FontFamily::Proportional);
  const std::vector<std::string> monospace = set.families.at(FontFamily::Monospace);
  for (const auto& e : kEmbedded) set.fonts.push_back(copy_of(e));

  auto mono = family_fonts("geist-mono", monospace);
  if (look == Look::Quarvel) {
    set.families[FontFamily::Proportional] = mono;
  } else {
    // The Classic list becomes dejavu-sans, symbols, proggy-clean, then geist-mono, symbols,
    // proggy-clean. install skips the repeats, so geist-mono is the only addition at the end.
    std::vector<std::string> prop = proportional;
    prop.insert(prop.begin() + 1, "symbols");
    prop.insert(prop.end(), mono.begin(), mono.end());
    set.families[FontFamily::Proportional] = std::move(prop);
  }
  set.families[FontFamily::Monospace] = std::move(mono);
  set.families[FontFamily::Bold] = family_fonts("geist-mono-bold", monospace);
  set.families[FontFamily::Title] = family_fonts("silkscreen", monospace);
  set.families[FontFamily::Wordmark] = family_fonts("jetbrains-mono-extrabold", monospace);
  return set;
}

// An empty span makes install bake nothing for the family; font() then redirects the proportional
// family to the monospace one.
std::span<const float> baked_sizes(FontFamily family, Look look) {
  switch (family) {
    case FontFamily::Monospace: return kMonoSizes;
    // In the Quarvel look the proportional family is the monospace one, and
    // shares its baked fonts.
    case FontFamily::Proportional: return look == Look::Classic ? std::span<const float>(kClassicProportionalSizes) : std::span<const float>();
    case FontFamily::Bold: return kBoldSizes;
    case FontFamily::Title: return kTitleSizes;
    case FontFamily::Wordmark: return kWordmarkSizes;
  }
  return {};
}

bool FontBook::install(ImFontAtlas& atlas, FontSet set, Look look, float scale) {
  // Clearing the atlas destroys its fonts, so the pointers in baked_ go with them. The set is
  // stored before any font is added, because the atlas is given pointers into its bytes.
  atlas.Clear();
  baked_.clear();
  set_ = std::move(set);
  // Written as a negation so that NaN, which fails every comparison, also falls back to 1.
  if (!(scale > 0.0f) || !std::isfinite(scale)) scale = 1.0f;

  // Null when the set lacks the key or holds no bytes for it; the loop below then goes on to the
  // next key.
  auto add_font = [&](const std::string& key, float pixels, bool merge) -> ImFont* {
    ImFontConfig cfg;
    cfg.SizePixels = pixels;
    cfg.MergeMode = merge;
    // Twice across is enough for positions between pixels; a framebuffer
    // that is already dense needs none.
    cfg.OversampleH = scale >= 2.0f ? 1 : 2;
    cfg.OversampleV = 1;
    std::snprintf(cfg.Name, sizeof cfg.Name, "%s %.1fpx", key.c_str(), static_cast<double>(pixels));
    if (key == kToolkitMonospaceKey) return atlas.AddFontDefault(&cfg);
    const FontSet::Font* f = set_.find(key);
    if (!f || f->bytes.empty()) return nullptr;
    if (key == "silkscreen") {
      // A pixel font: its strokes sit on whole pixels.
      cfg.OversampleH = 1;
      cfg.PixelSnapH = true;
    }
    cfg.FontDataOwnedByAtlas = false;  // the set keeps the bytes for the atlas
    // The atlas keeps this pointer until it is built, so the ranges must be static arrays.
    cfg.GlyphRanges = is_symbol_font(key) ? kSymbolRanges : kTextRanges;
    return atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(f->bytes.data()), static_cast<int>(f->bytes.size()),
                                      pixels, &cfg, cfg.GlyphRanges);
  };

  for (const auto& [family, keys] : set_.families) {
    for (float size : baked_sizes(family, look)) {
      ImFont* font = nullptr;
      std::vector<std::string_view> added;
      for (const auto& key : keys) {
        // A font listed twice in one family (the proportional list of the
        // Classic look repeats the fallbacks) adds nothing the second time.
        if (std::find(added.begin(), added.end(), key) != added.end()) continue;
        // ImGui merges into the font added last, so all keys of one family and size must be added
        // in one run. Merging starts once a base font exists; if the first key is missing, the
        // next one becomes the base. A size of 12.5 at scale 2 is rasterised at 25 pixels and
        // later drawn at a scale of 0.5.
        ImFont* f = add_font(key, size * scale, font != nullptr);
        if (!font) font = f;
        added.push_back(key);
      }
      if (!font) return false;
      // The size is recorded in points, without the scale, as font() compares it with sizes in
      // points.
      baked_.push_back(Baked{family, size, font});
    }
  }
  if (!atlas.Build()) return false;
  // Baked at the framebuffer's density, drawn in points.
  for (auto& b : baked_) b.font->Scale = 1.0f / scale;
  return true;
}

ImFont* FontBook::font(FontFamily family, float size) const {
  // The Quarvel look's proportional family is the monospace one.
  const bool has_own = std::any_of(baked_.begin(), baked_.end(), [&](const Baked& b) { return b.family == family; });
  // Only the proportional family is redirected; another family with nothing baked gives null.
  if (!has_own && family == FontFamily::Proportional) family = FontFamily::Monospace;
  const Baked* best = nullptr;
  for (const auto& b : baked_) {
    if (b.family != family) continue;
    if (!best) {
      best = &b;
      continue;
    }
    const float d = std::fabs(b.size - size);
    const float bd = std::fabs(best->size - size);
    // Bold at 13 lies 0.5 from both 12.5 and 13.5, and the tie goes to 13.5.
    if (d < bd || (d == bd && b.size > best->size)) best = &b;
  }
  return best ? best->font : nullptr;
}

}  // namespace qdb::app

/*
 * Tests how font families chain their fallbacks and which characters reach the fonts the interface
 * draws with. Expected glyph measurements come from building one embedded font alone in a private
 * atlas, then looking up the same character in the merged font baked for a look. Almost all
 * lookups bypass the fallback glyph, so a null result means the character is absent instead of
 * silently replaced. Baked fonts are reached through an ImGui harness, which stays in scope for as
 * long as its font pointers are used.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imgui_fixture.h"
#include "platform/fonts.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using Keys = std::vector<std::string>;

// A bare atlas holding one font: what the font alone has at that size.
class SingleFont {
 public:
  // The two iterators come from separate calls, so embedded_font must view the same storage each
  // time for a given key.
  SingleFont(std::string_view key, float pixels, const ImWchar* ranges) : bytes_(embedded_font(key).begin(), embedded_font(key).end()) {
    ImFontConfig cfg;
    // The bytes belong to the vector, so the atlas must not free them. The vector is declared
    // before the atlas and is therefore destroyed after it.
    cfg.FontDataOwnedByAtlas = false;
    // Glyph box widths depend on this setting as well as on the pixel size, which matters for the
    // exact width comparisons below.
    cfg.OversampleH = 2;
    font_ = atlas_.AddFontFromMemoryTTF(bytes_.data(), static_cast<int>(bytes_.size()), pixels, &cfg, ranges);
    // Glyphs can be looked up only once the atlas is built. The check is non-fatal because gtest's
    // ASSERT macros cannot be used in a constructor.
    EXPECT_TRUE(atlas_.Build());
  }
  ImFont* font() const { return font_; }

 private:
  std::vector<unsigned char> bytes_;
  ImFontAtlas atlas_;
  ImFont* font_ = nullptr;
};

// ImGui reads ranges as inclusive first and last pairs ended by a zero. It keeps the pointer until
// the build, so the arrays need static lifetime.
constexpr ImWchar kSymbolBlocks[] = {0x2190, 0x27FF, 0};
constexpr ImWchar kEverything[] = {0x0020, 0xFFFD, 0};
constexpr ImWchar kCycle = 0x21BB;    // ↻
constexpr ImWchar kDiamond = 0x25C8;  // ◈

TEST(Fonts, TheSymbolFontsCoverTheirBlocks) {
  SingleFont book("symbols", 13.0f, kSymbolBlocks);
  SingleFont bold("symbols-bold", 13.0f, kSymbolBlocks);
  // The range spans 1648 code points, so these totals count the glyphs the fonts really have, not
  // the characters requested.
  EXPECT_EQ(book.font()->Glyphs.Size, 840);
  EXPECT_EQ(bold.font()->Glyphs.Size, 841);
  EXPECT_EQ(book.font()->FindGlyphNoFallback(0x27BF), nullptr);
  EXPECT_NE(bold.font()->FindGlyphNoFallback(0x27BF), nullptr);
  EXPECT_NE(book.font()->FindGlyphNoFallback(0x27DC), nullptr);
  // No letters or digits.
  SingleFont whole("symbols", 13.0f, kEverything);
  // With the wide range requested, a null here shows that the font lacks the letter; the narrow
  // symbol range would have left it out anyway.
  EXPECT_EQ(whole.font()->FindGlyphNoFallback('A'), nullptr);
  EXPECT_EQ(whole.font()->FindGlyphNoFallback('0'), nullptr);
  // Geist Mono lacks what the symbol fonts stand in for.
  SingleFont geist("geist-mono", 13.0f, kEverything);
  for (ImWchar c : {kCycle, ImWchar(0x25BE), ImWchar(0x25B4), kDiamond, ImWchar(0x25A6)}) {
    EXPECT_EQ(geist.font()->FindGlyphNoFallback(c), nullptr) << std::hex << c;
  }
}

TEST(Fonts, FamiliesListTheirFontsInFallbackOrder) {
  const Keys toolkit_mono = {"proggy-clean"};
  // The symbol font follows the weight of the first font: the extra bold one takes symbols-bold,
  // silkscreen takes symbols. The toolkit's fonts go last, and an empty list adds nothing.
  EXPECT_EQ(family_fonts("jetbrains-mono-extrabold", toolkit_mono), (Keys{"jetbrains-mono-extrabold", "symbols-bold", "proggy-clean"}));
  EXPECT_EQ(family_fonts("silkscreen", {}), (Keys{"silkscreen", "symbols"}));

  const FontSet q = register_fonts(Look::Quarvel);
  const Keys mono = {"geist-mono", "symbols", "proggy-clean"};
  EXPECT_EQ(q.families.at(FontFamily::Monospace), mono);
  EXPECT_EQ(q.families.at(FontFamily::Proportional), mono);
  EXPECT_EQ(q.families.at(FontFamily::Bold), (Keys{"geist-mono-bold", "symbols-bold", "proggy-clean"}));
  EXPECT_EQ(q.families.at(FontFamily::Title), (Keys{"silkscreen", "symbols", "proggy-clean"}));
  EXPECT_EQ(q.families.at(FontFamily::Wordmark), (Keys{"jetbrains-mono-extrabold", "symbols-bold", "proggy-clean"}));
  const FontSet c = register_fonts(Look::Classic);
  // The body font's own chain is followed by the whole monospace chain, so symbols and
  // proggy-clean appear twice at this stage.
  EXPECT_EQ(c.families.at(FontFamily::Proportional),
            (Keys{"dejavu-sans", "symbols", "proggy-clean", "geist-mono", "symbols", "proggy-clean"}));
  // The toolkit's fonts stay registered, then the embedded ones in order.
  Keys keys;
  for (const auto& f : c.fonts) keys.push_back(f.key);
  EXPECT_EQ(keys, (Keys{"proggy-clean", "dejavu-sans", "geist-mono", "geist-mono-bold", "silkscreen",
                        "jetbrains-mono-extrabold", "symbols", "symbols-bold"}));
}

// The names of the fonts merged into one baked font, in order.
Keys merged(const ImFont* f) {
  Keys out;
  // ConfigData points at the first of ConfigDataCount consecutive entries, one for each source
  // merged into the font.
  for (int i = 0; i < f->ConfigDataCount; ++i) {
    std::string name = f->ConfigData[i].Name;
    // Keeps the text before the first space, so "symbols 13" would give "symbols". Without a
    // space, find returns npos and the whole name is kept.
    out.push_back(name.substr(0, name.find(' ')));
  }
  return out;
}

TEST(Fonts, TheBookBakesEachFamilyWithItsFallbacks) {
  for (Look look : {Look::Quarvel, Look::Classic}) {
    test::ImGuiHarness ui(look);
    const FontBook& book = ui.theme().fonts;
    const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    EXPECT_LE(atlas.TexWidth, 4096);
    EXPECT_LE(atlas.TexHeight, 4096);

    ImFont* bold = book.font(FontFamily::Bold, 12.0f);
    ImFont* mono = book.font(FontFamily::Monospace, 13.0f);
    ASSERT_NE(bold, nullptr);
    EXPECT_EQ(merged(bold), (Keys{"geist-mono-bold", "symbols-bold", "proggy-clean"}));
    // ↻ and ◈ come from the symbol font of the family's weight.
    SingleFont sym_bold("symbols-bold", 12.0f, kSymbolBlocks);
    // Each reference font is built at the pixel size of the font it is compared with, 12 for bold
    // and 13 for monospace, since advances and widths scale with size.
    SingleFont sym_book("symbols", 13.0f, kSymbolBlocks);
    for (ImWchar c : {kCycle, kDiamond}) {
      const ImFontGlyph* in_bold = bold->FindGlyphNoFallback(c);
      const ImFontGlyph* in_mono = mono->FindGlyphNoFallback(c);
      ASSERT_NE(in_bold, nullptr);
      ASSERT_NE(in_mono, nullptr);
      EXPECT_EQ(in_bold->AdvanceX, sym_bold.font()->FindGlyphNoFallback(c)->AdvanceX);
      // Comparing X1 - X0 checks the width of the glyph box without depending on its horizontal
      // offset.
      EXPECT_EQ(in_bold->X1 - in_bold->X0, sym_bold.font()->FindGlyphNoFallback(c)->X1 - sym_bold.font()->FindGlyphNoFallback(c)->X0);
      EXPECT_EQ(in_mono->X1 - in_mono->X0, sym_book.font()->FindGlyphNoFallback(c)->X1 - sym_book.font()->FindGlyphNoFallback(c)->X0);
    }
    // Letters stay Geist's: the first font wins.
    SingleFont geist("geist-mono", 13.0f, kEverything);
    EXPECT_EQ(mono->FindGlyphNoFallback('g')->AdvanceX, geist.font()->FindGlyphNoFallback('g')->AdvanceX);
    // A character none of the title's fonts has draws as the fallback glyph.
    ImFont* title = book.font(FontFamily::Title, 15.0f);
    EXPECT_EQ(title->FindGlyphNoFallback(0x4E2D), nullptr);
    EXPECT_NE(title->FindGlyph(0x4E2D), nullptr);

    ImFont* body = ImGui::GetIO().FontDefault;
    if (look == Look::Quarvel) {
      // Both families have the same chain in this look, so the pointers must be equal: one baked
      // font serves both.
      EXPECT_EQ(body, mono);
      EXPECT_EQ(book.font(FontFamily::Proportional, 13.0f), mono);
    } else {
      EXPECT_EQ(body, book.font(FontFamily::Proportional, 14.0f));
      // The six registered entries bake as four sources, because the second symbols and the second
      // proggy-clean are dropped.
      EXPECT_EQ(merged(body), (Keys{"dejavu-sans", "symbols", "proggy-clean", "geist-mono"}));
      EXPECT_NE(body, mono);
    }
  }
}

// The editor's own glyphs (the title cut, the unsaved dot, the close cross,
// the find arrows and the Enter sign) come from the baked ranges of every
// size the text families draw at, never from the fallback glyph.
TEST(Fonts, TheEditorsSymbolsAreBakedInEveryTextFamily) {
  const char32_t kSymbols[] = {U'\u2026', U'\u25CF', U'\u00D7', U'\u2191', U'\u2193', U'\u21B5'};
  for (Look look : {Look::Quarvel, Look::Classic}) {
    test::ImGuiHarness ui(look);
    const FontBook& book = ui.theme().fonts;
    for (FontFamily family : {FontFamily::Monospace, FontFamily::Proportional, FontFamily::Bold}) {
      std::vector<float> sizes(baked_sizes(family, look).begin(), baked_sizes(family, look).end());
      // Without a substitute size the loop below would run zero times and the family would pass
      // unchecked.
      if (sizes.empty()) sizes = {13.0f};  // the family shares another's fonts
      for (float size : sizes) {
        ImFont* font = book.font(family, size);
        ASSERT_NE(font, nullptr);
        for (char32_t c : kSymbols) {
          // The highest symbol listed is U+25CF, so the cast keeps every value even where ImWchar
          // has 16 bits.
          EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
              << std::hex << static_cast<unsigned>(c) << std::dec << " look " << static_cast<int>(look) << " family "
              << static_cast<int>(family) << " size " << size;
        }
      }
    }
  }
}

TEST(Fonts, TheNearestBakedSizeServesOthers) {
  test::ImGuiHarness ui;
  const FontBook& book = ui.theme().fonts;
  // Equal pointers mean both requests resolve to one baked font. 11.2 lies 0.2 from 11, and 100 is
  // beyond the largest size, so it gets the same font as 16.
  EXPECT_EQ(book.font(FontFamily::Bold, 11.2f), book.font(FontFamily::Bold, 11.0f));
  EXPECT_EQ(book.font(FontFamily::Bold, 100.0f), book.font(FontFamily::Bold, 16.0f));
  EXPECT_EQ(book.font(FontFamily::Title, 14.5f), book.font(FontFamily::Title, 15.0f));  // a tie takes the larger
  EXPECT_NE(book.font(FontFamily::Wordmark, 17.0f), nullptr);
}

}  // namespace
}  // namespace qdb::app

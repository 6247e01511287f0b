// fonts.h: the fonts the executable carries and the font set of a look: the
// fonts by key and the fallback list of each family (monospace, proportional,
// bold, title, wordmark), with the symbol fonts second in every family so
// arrows and shapes draw where the main font lacks them.
//
// FontBook bakes a set into Dear ImGui's atlas. ImGui 1.86 has neither
// families nor sizes chosen at draw time: each family is baked once per size
// the application draws, as one ImFont whose later fonts are merged over the
// earlier ones (the first font that has a character wins). A FontBook must
// outlive the atlas's use of its fonts: the atlas reads the set's bytes in
// place. GUI thread only.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "files/prefs.h"

namespace qdb::app {

enum class FontFamily : std::uint8_t { Monospace, Proportional, Bold, Title, Wordmark };

// The keys of the toolkit's default set: Dear ImGui's built-in font, and the
// proportional face the application brings for it (ImGui has none).
inline constexpr std::string_view kToolkitMonospaceKey = "proggy-clean";
inline constexpr std::string_view kToolkitProportionalKey = "dejavu-sans";

struct FontSet {
  struct Font {
    std::string key;
    std::vector<unsigned char> bytes;  // empty for ImGui's built-in font
  };
  std::vector<Font> fonts;  // in registration order
  std::map<FontFamily, std::vector<std::string>> families;

  const Font* find(std::string_view key) const;
};

// The bytes of an embedded font, empty for an unknown key.
std::span<const unsigned char> embedded_font(std::string_view key);

// The toolkit's default set: its monospace list ("proggy-clean") and its
// proportional list ("dejavu-sans", then "proggy-clean").
FontSet default_font_set();

// The main font, then "symbols-bold" when the key ends in "bold" (which
// covers "extrabold") or "symbols" otherwise, then the fallback list.
std::vector<std::string> family_fonts(std::string_view key, const std::vector<std::string>& fallback);

// The complete set of a look: the default set with the six embedded fonts
// registered (geist-mono, geist-mono-bold, silkscreen,
// jetbrains-mono-extrabold, symbols, symbols-bold) and the five families.
FontSet register_fonts(Look look);

// Sizes (points) baked for each family: every size the application's text
// styles and widgets draw at.
std::span<const float> baked_sizes(FontFamily family, Look look);

class FontBook {
 public:
  // Clears the atlas and adds every family of the set at each of its baked
  // sizes, rasterised at size x scale pixels for a framebuffer of that scale;
  // then builds the atlas. False when the atlas could not be built.
  bool install(ImFontAtlas& atlas, FontSet set, Look look, float scale);

  // The baked font of a family nearest to the size (the larger one on a
  // tie); draw it at the size asked for. Null before install.
  ImFont* font(FontFamily family, float size) const;
  const FontSet& set() const { return set_; }

 private:
  struct Baked {
    FontFamily family;
    float size;
    ImFont* font;
  };
  FontSet set_;
  std::vector<Baked> baked_;
};

}  // namespace qdb::app

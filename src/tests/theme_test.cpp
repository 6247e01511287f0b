/*
 * Checks the colour tables themselves, then how a look, a theme choice and the desktop's setting
 * together select the current palette and Dear ImGui style. The harness applies a theme through
 * set_theme, whose result says whether a repaint is wanted and whether fonts were rebuilt. The
 * rebuild count runs through the theme tests: a change between light and dark leaves it alone,
 * while a change of look adds one.
 */
#include <gtest/gtest.h>

#include <thread>

#include "imgui_fixture.h"
#include "platform/theme.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

// Turns 0xRRGGBB into an opaque Dear ImGui colour. With the default packing red is the lowest
// byte, so 0xc5f03a becomes 0xff3af0c5.
constexpr ImU32 rgb(std::uint32_t hex) { return IM_COL32((hex >> 16) & 0xFF, (hex >> 8) & 0xFF, hex & 0xFF, 0xFF); }

// The grid bytes as the tables give them: premultiplied by alpha.
std::array<unsigned, 4> premultiplied(ImU32 c) {
  // Takes the channels apart in the same order, red lowest and alpha highest.
  const unsigned r = c & 0xFF, g = (c >> 8) & 0xFF, b = (c >> 16) & 0xFF, a = c >> 24;
  // Adding 127 rounds to the nearest whole number: 255 at alpha 5 gives (1275 + 127) / 255 = 5, so
  // white at alpha 5 reads {5, 5, 5, 5}.
  auto pm = [a](unsigned v) { return (v * a + 127) / 255; };
  return {pm(r), pm(g), pm(b), a};
}

TEST(Palette, TheFourTablesHoldTheirColours) {
  struct Case {
    const Palette* p;
    ImU32 background, accent, accent_text, on_accent, danger;
    std::array<unsigned, 4> grid;
    std::uint8_t radius, classic, dark, offset;
  };
  const Case cases[] = {
      {&kQuarvelDark, rgb(0x10130e), rgb(0xc5f03a), rgb(0xc5f03a), rgb(0x2a1a0e), rgb(0xff5a4e), {5, 5, 5, 5}, 0, 0, 1, 1},
      {&kQuarvelLight, rgb(0xf3f5ec), rgb(0xc5f03a), rgb(0x4b6600), rgb(0x2a1a0e), rgb(0xb3261e), {0, 0, 0, 8}, 0, 0, 0, 1},
      {&kClassicDark, rgb(0x111827), rgb(0x00b7a8), rgb(0x14d5c5), rgb(0x04131a), rgb(0xff6b74), {18, 20, 23, 33}, 6, 1, 1, 0},
      {&kClassicLight, rgb(0xf5f7fa), rgb(0x007a70), rgb(0x007a70), rgb(0xffffff), rgb(0xcf3341), {10, 12, 15, 33}, 6, 1, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.p->brand, rgb(0xc5f03a));
    EXPECT_EQ(c.p->background, c.background);
    EXPECT_EQ(c.p->accent, c.accent);
    EXPECT_EQ(c.p->accent_text, c.accent_text);
    EXPECT_EQ(c.p->on_accent, c.on_accent);
    EXPECT_EQ(c.p->danger, c.danger);
    EXPECT_EQ(premultiplied(c.p->grid), c.grid);
    EXPECT_EQ(c.p->corner_radius, c.radius);
    EXPECT_EQ(c.p->classic, c.classic);
    EXPECT_EQ(c.p->dark, c.dark);
    EXPECT_EQ(c.p->offset_outline, c.offset);
    // The grid is the one translucent entry.
    const ImU32* colours = &c.p->brand;
    // Reads the palette as an array from brand on, so it relies on brand and the next 18 entries
    // being colours that lie side by side, with the grid outside them. A translucent colour added
    // among them fails here.
    for (int i = 0; i < 19; ++i) EXPECT_EQ(colours[i] >> 24, 0xFFu) << i;
    EXPECT_LT(c.p->grid >> 24, 0xFFu);
  }
  EXPECT_EQ(&palette_for(Look::Classic, false), &kClassicLight);
}

TEST(Theme, BeforeTheFirstFrameThePaletteIsQuarvelDark) {
  const Palette* seen = nullptr;
  // A new thread has drawn no frame, whereas earlier tests may have set a palette on this one. The
  // join comes before seen is read.
  std::thread([&] { seen = &current_palette(); }).join();
  EXPECT_EQ(seen, &kQuarvelDark);
}

TEST(Theme, TheDesktopSettingIsFollowedWithoutARebuild) {
  test::ImGuiHarness ui(Look::Quarvel, ThemeChoice::Dark);
  ASSERT_EQ(ui.theme().rebuilds, 1);
  ui.system().set(false);  // a light desktop
  auto u = ui.set_theme(Look::Quarvel, ThemeChoice::System);
  EXPECT_TRUE(u.repaint);
  EXPECT_FALSE(u.fonts_rebuilt);
  EXPECT_EQ(&current_palette(), &kQuarvelLight);
  EXPECT_EQ(ImGui::GetColorU32(ImGuiCol_WindowBg), kQuarvelLight.surface);

  ui.system().set(true);  // the desktop turns dark
  // The choice is still System and just the desktop's answer differs. The palette and style switch
  // within this call, which asks for no repaint, unlike the call above that changed the choice
  // from Dark.
  u = ui.set_theme(Look::Quarvel, ThemeChoice::System);
  EXPECT_FALSE(u.repaint);
  EXPECT_EQ(&current_palette(), &kQuarvelDark);
  EXPECT_EQ(ImGui::GetColorU32(ImGuiCol_WindowBg), kQuarvelDark.surface);

  ui.system().set(std::nullopt);  // no preference: dark
  ui.set_theme(Look::Quarvel, ThemeChoice::System);
  EXPECT_EQ(&current_palette(), &kQuarvelDark);

  ui.system().set(false);
  ui.set_theme(Look::Quarvel, ThemeChoice::Dark);  // dark wins over a light desktop
  EXPECT_EQ(&current_palette(), &kQuarvelDark);
  ui.set_theme(Look::Quarvel, ThemeChoice::Light);
  EXPECT_EQ(&current_palette(), &kQuarvelLight);
  EXPECT_EQ(ui.theme().rebuilds, 1);
}

TEST(Theme, ALookChangeRebuildsOnce) {
  test::ImGuiHarness ui(Look::Quarvel, ThemeChoice::Dark);
  EXPECT_EQ(ImGui::GetStyle().FrameRounding, 0.0f);
  auto u = ui.set_theme(Look::Classic, ThemeChoice::Dark);
  EXPECT_TRUE(u.fonts_rebuilt);
  EXPECT_EQ(ui.theme().rebuilds, 2);
  EXPECT_EQ(&current_palette(), &kClassicDark);
  EXPECT_EQ(current_palette().accent, rgb(0x00b7a8));
  const ImGuiStyle& s = ImGui::GetStyle();
  EXPECT_EQ(s.FrameRounding, 6.0f);
  EXPECT_EQ(s.WindowRounding, 6.0f);
  EXPECT_EQ(s.ItemSpacing.x, 8.0f);
  EXPECT_EQ(s.ItemSpacing.y, 6.0f);
  EXPECT_EQ(s.FramePadding.x, 12.0f);
  const TextFont body = text_style_font(TextStyle::Body, true);
  EXPECT_EQ(body.family, FontFamily::Proportional);
  EXPECT_EQ(body.size, 14.0f);
  // Setting the same look again must not rebuild, or the fonts would be built anew on repeated
  // calls.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(ui.set_theme(Look::Classic, ThemeChoice::Dark).fonts_rebuilt);
  EXPECT_EQ(ui.theme().rebuilds, 2);
  // The light style of the same look is ready too.
  ui.set_theme(Look::Classic, ThemeChoice::Light);
  EXPECT_EQ(ImGui::GetColorU32(ImGuiCol_Text), kClassicLight.text);
  EXPECT_EQ(ImGui::GetColorU32(ImGuiCol_FrameBg), kClassicLight.field);
  EXPECT_EQ(ui.theme().rebuilds, 2);
}

}  // namespace
}  // namespace qdb::app

// theme.h: the two looks (Quarvel, Classic), each in a dark and a light
// theme: the four palettes every widget paints from, the Dear ImGui styles
// built from them, and apply_theme, which the frame loop calls before each
// frame to keep fonts, style and palette in line with the preferences.
//
// Only a change of look rebuilds fonts and styles (the glyph atlas); a change
// of theme swaps one prebuilt ImGuiStyle for the other. ImGui forbids
// touching the atlas between NewFrame and Render, so apply_theme runs before
// NewFrame, and the memory of the look last built lives in ThemeState (kept
// for the run, never saved). The current palette is a per-thread pointer to
// one of four static tables; only the GUI thread draws, so only its pointer
// matters. GUI thread only, except SystemTheme implementations.
#pragma once

#include <cstdint>
#include <optional>

#include <imgui.h>

#include "files/prefs.h"
#include "platform/fonts.h"

namespace qdb::app {

// Colours are ImGui's packed 32-bit RGBA (IM_COL32). ImGui blends straight
// alpha, so the one translucent entry, `grid`, is kept unpremultiplied: its
// premultiplied bytes are those of the table it comes from (palette_test).
struct Palette {
  ImU32 brand;
  ImU32 background;
  ImU32 surface;
  ImU32 raised;
  ImU32 hover;
  ImU32 field;
  ImU32 border;
  ImU32 border_strong;
  ImU32 text;
  ImU32 text_muted;
  ImU32 text_faint;
  ImU32 accent;
  ImU32 accent_text;
  ImU32 accent_dim;
  ImU32 accent_soft;
  ImU32 on_accent;
  ImU32 danger;
  ImU32 warning;
  ImU32 info;
  ImU32 grid;
  std::uint8_t corner_radius;   // points
  std::uint8_t classic;         // 1 in the Classic tables: headings choose their font by it
  std::uint8_t dark;            // 1 in the dark tables
  std::uint8_t offset_outline;  // 1 in the Quarvel tables: enabled large accent buttons get one
};

extern const Palette kQuarvelDark;
extern const Palette kQuarvelLight;
extern const Palette kClassicDark;
extern const Palette kClassicLight;

const Palette& palette_for(Look look, bool dark);

// The palette in force on this thread; the Quarvel dark table until
// apply_theme chooses another.
const Palette& current_palette();

// The named text styles of the window and the (family, size) each draws in.
enum class TextStyle : std::uint8_t { Small, Body, Monospace, Button, Heading };
struct TextFont {
  FontFamily family;
  float size;
};
TextFont text_style_font(TextStyle style, bool classic);

// Spacing shared by the style and the application's own widgets.
inline constexpr float kInteractHeight = 26.0f;  // the minimum height of interactive widgets
inline const ImVec2 kItemSpacing = {8.0f, 6.0f};
inline const ImVec2 kButtonPadding = {12.0f, 6.0f};

// The desktop's light or dark preference, which may change at any moment;
// implementations are read from the GUI thread and fed from elsewhere.
class SystemTheme {
 public:
  virtual ~SystemTheme() = default;
  // True for dark, false for light, nothing when the desktop says neither.
  virtual std::optional<bool> dark() const = 0;
};

// The theme preference kept by the window: follow the desktop, or one theme.
enum class ThemePreference : std::uint8_t { System, Light, Dark };

// What apply_theme keeps between frames.
struct ThemeState {
  std::optional<Look> built_look;  // the look the fonts and styles were last built for
  ThemePreference preference = ThemePreference::System;
  std::optional<bool> applied_dark;  // the style last put in force
  ImGuiStyle styles[2];              // [0] light, [1] dark
  FontBook fonts;
  // Framebuffer pixels per point. A new value takes effect at the next
  // build; clearing built_look makes apply_theme build again.
  float font_scale = 1.0f;
  int rebuilds = 0;         // how many times the fonts were rebuilt (for tests)
};

// Installs the look's fonts (register_fonts, at the state's scale) and builds
// both ImGui styles from the look's palettes; the current style becomes the
// dark one. The caller re-uploads the font texture afterwards.
void build_style(ThemeState& theme, Look look);

struct ThemeUpdate {
  bool fonts_rebuilt = false;  // the font texture must be uploaded again
  bool repaint = false;        // another frame should follow
};

// Once per frame, before NewFrame: rebuilds when the look changed, follows
// the theme choice (System: the desktop's setting, dark when it reports
// none), puts the style of the theme in force and selects the palette.
ThemeUpdate apply_theme(ThemeState& theme, Look look, ThemeChoice choice, const SystemTheme& system);

// The installed fonts of this thread's theme (for the widgets); null before
// the first build_style.
const FontBook* current_fonts();

}  // namespace qdb::app

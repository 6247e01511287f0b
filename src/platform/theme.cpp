/*
 * Turns a look and a light-or-dark choice into the ImGui style, the fonts and the palette that
 * widgets read. build_style does the costly part, installing fonts and filling both prebuilt
 * styles; apply_theme calls it when the look differs from the one last built, then copies a style
 * only if the darkness changed. The results reach widgets through ImGui's current style and two
 * per-thread pointers. The font pointer aims into the caller's ThemeState, so that object must
 * outlive any drawing that uses it.
 */
#include "platform/theme.h"

#include <cmath>

namespace qdb::app {
namespace {

// Takes 0xRRGGBB and adds full opacity: 0xc5f03a gives red 0xC5, green 0xF0 and blue 0x3A.
// IM_COL32 places the channels, so the tables don't depend on ImGui's packing order.
constexpr ImU32 rgb(std::uint32_t hex) {
  return IM_COL32((hex >> 16) & 0xFF, (hex >> 8) & 0xFF, hex & 0xFF, 0xFF);
}

// A colour given premultiplied by its alpha, as ImGui's straight-alpha form.
constexpr ImU32 premultiplied(unsigned r, unsigned g, unsigned b, unsigned a) {
  // Adding half the divisor rounds to nearest, and zero alpha yields 0 instead of a division by
  // zero. Red 18 at alpha 33 becomes (4590 + 16) / 33 = 139. A channel must not exceed its alpha,
  // or the result passes 255 and spills into the neighbouring byte.
  auto straight = [a](unsigned c) { return a == 0 ? 0u : (c * 255u + a / 2u) / a; };
  return IM_COL32(straight(r), straight(g), straight(b), a);
}

// Points at a table from the start, so current_palette can dereference it before the first
// apply_theme.
thread_local const Palette* g_palette = &kQuarvelDark;
thread_local const FontBook* g_fonts = nullptr;

ImVec4 f4(ImU32 c) { return ImGui::ColorConvertU32ToFloat4(c); }

void style_from_palette(ImGuiStyle& s, const Palette& p) {
  // Starting from a fresh style discards whatever s held before. Colours and sizes not assigned
  // below keep ImGui's stock values for the dark or light theme.
  ImGuiStyle base;
  if (p.dark) {
    ImGui::StyleColorsDark(&base);
  } else {
    ImGui::StyleColorsLight(&base);
  }
  s = base;
  s.ItemSpacing = kItemSpacing;
  s.FramePadding = kButtonPadding;
  s.WindowBorderSize = 1.0f;
  s.ChildBorderSize = 1.0f;
  s.PopupBorderSize = 1.0f;
  s.FrameBorderSize = 1.0f;
  const float r = p.corner_radius;
  s.WindowRounding = s.ChildRounding = s.FrameRounding = s.PopupRounding = r;
  s.GrabRounding = s.TabRounding = s.ScrollbarRounding = r;

  ImVec4* c = s.Colors;
  c[ImGuiCol_Text] = f4(p.text);
  c[ImGuiCol_TextDisabled] = f4(p.text_faint);
  c[ImGuiCol_WindowBg] = f4(p.surface);
  // Fully transparent, so a child window shows the surface beneath it instead of painting a second
  // layer.
  c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_PopupBg] = f4(p.surface);
  c[ImGuiCol_Border] = f4(p.border);
  c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
  // Text fields sit on the extreme background; the other framed widgets
  // (check boxes, sliders) share it.
  c[ImGuiCol_FrameBg] = f4(p.field);
  c[ImGuiCol_FrameBgHovered] = f4(p.hover);
  c[ImGuiCol_FrameBgActive] = f4(p.accent_soft);
  c[ImGuiCol_TitleBg] = c[ImGuiCol_TitleBgActive] = c[ImGuiCol_TitleBgCollapsed] = f4(p.background);
  c[ImGuiCol_MenuBarBg] = f4(p.background);
  c[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_ScrollbarGrab] = f4(p.raised);
  c[ImGuiCol_ScrollbarGrabHovered] = f4(p.hover);
  c[ImGuiCol_ScrollbarGrabActive] = f4(p.accent_soft);
  c[ImGuiCol_CheckMark] = f4(p.text);
  c[ImGuiCol_SliderGrab] = f4(p.border_strong);
  c[ImGuiCol_SliderGrabActive] = f4(p.accent_text);
  // The widget states: inactive, hovered, active (pressed).
  c[ImGuiCol_Button] = f4(p.raised);
  c[ImGuiCol_ButtonHovered] = f4(p.hover);
  c[ImGuiCol_ButtonActive] = f4(p.accent_soft);
  c[ImGuiCol_Header] = f4(p.accent_soft);  // the selection
  c[ImGuiCol_HeaderHovered] = f4(p.hover);
  c[ImGuiCol_HeaderActive] = f4(p.accent_soft);
  c[ImGuiCol_Separator] = f4(p.border);
  c[ImGuiCol_SeparatorHovered] = f4(p.border_strong);
  c[ImGuiCol_SeparatorActive] = f4(p.accent_text);
  c[ImGuiCol_ResizeGrip] = f4(p.border);
  c[ImGuiCol_ResizeGripHovered] = f4(p.border_strong);
  c[ImGuiCol_ResizeGripActive] = f4(p.accent_text);
  // Focused and unfocused tabs share their colours, so a tab bar doesn't change when its window
  // loses focus.
  c[ImGuiCol_Tab] = c[ImGuiCol_TabUnfocused] = f4(p.raised);
  c[ImGuiCol_TabHovered] = f4(p.hover);
  c[ImGuiCol_TabActive] = c[ImGuiCol_TabUnfocusedActive] = f4(p.accent_soft);
  c[ImGuiCol_TableHeaderBg] = f4(p.raised);
  c[ImGuiCol_TableBorderStrong] = f4(p.border_strong);
  c[ImGuiCol_TableBorderLight] = f4(p.border);
  // Striped rows: tables drawn with ImGuiTableFlags_RowBg alternate with the
  // faint background.
  c[ImGuiCol_TableRowBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_TableRowBgAlt] = f4(p.raised);
  c[ImGuiCol_TextSelectedBg] = f4(p.accent_soft);
  c[ImGuiCol_DragDropTarget] = f4(p.accent_text);
  c[ImGuiCol_NavHighlight] = f4(p.accent_text);
}

}  // namespace

// brand, background, surface, raised, hover, field, border, border_strong,
// text, text_muted, text_faint, accent, accent_text, accent_dim, accent_soft,
// on_accent, danger, warning, info, grid; radius, classic, dark, offset outline.
const Palette kQuarvelDark = {
    rgb(0xc5f03a), rgb(0x10130e), rgb(0x171b13), rgb(0x1e2318), rgb(0x262c1f), rgb(0x070806), rgb(0x262b20),
    rgb(0x3a4230), rgb(0xe4e9d6), rgb(0x969e86), rgb(0x555c4a), rgb(0xc5f03a), rgb(0xc5f03a), rgb(0x4d5f16),
    rgb(0x4d5f16), rgb(0x2a1a0e), rgb(0xff5a4e), rgb(0xf2b84b), rgb(0x9cd8ff), premultiplied(5, 5, 5, 5),
    0, 0, 1, 1};
// The values are positional. A colour added to Palette needs its value at the same place in each
// of the four tables; otherwise the later colours shift by one and the code still compiles.
const Palette kQuarvelLight = {
    rgb(0xc5f03a), rgb(0xf3f5ec), rgb(0xfbfcf7), rgb(0xe8ebdf), rgb(0xdfe3d3), rgb(0xffffff), rgb(0xd3d8c6),
    rgb(0xaeb59c), rgb(0x13160e), rgb(0x555d48), rgb(0x8f967f), rgb(0xc5f03a), rgb(0x4b6600), rgb(0x4d5f16),
    rgb(0xdff29a), rgb(0x2a1a0e), rgb(0xb3261e), rgb(0x8a5a00), rgb(0x1d5f99), premultiplied(0, 0, 0, 8),
    0, 0, 0, 1};
const Palette kClassicDark = {
    rgb(0xc5f03a), rgb(0x111827), rgb(0x172033), rgb(0x1d293d), rgb(0x243249), rgb(0x0b1220), rgb(0x324158),
    rgb(0x46566f), rgb(0xe7edf6), rgb(0x91a0b7), rgb(0x65748a), rgb(0x00b7a8), rgb(0x14d5c5), rgb(0x00877c),
    rgb(0x0f4a4c), rgb(0x04131a), rgb(0xff6b74), rgb(0xf2b84b), rgb(0x4aa9ff), premultiplied(18, 20, 23, 33),
    6, 1, 1, 0};
const Palette kClassicLight = {
    rgb(0xc5f03a), rgb(0xf5f7fa), rgb(0xffffff), rgb(0xf8fafc), rgb(0xedf2f7), rgb(0xffffff), rgb(0xcbd5e1),
    rgb(0xa9b6c8), rgb(0x182336), rgb(0x5a687d), rgb(0x8a97aa), rgb(0x007a70), rgb(0x007a70), rgb(0x005c55),
    rgb(0xcdebe8), rgb(0xffffff), rgb(0xcf3341), rgb(0x8a5a00), rgb(0x1268b3), premultiplied(10, 12, 15, 33),
    6, 1, 0, 0};

// Returns a reference to a static table, so apply_theme may keep its address. Any look but Classic
// gets the Quarvel tables.
const Palette& palette_for(Look look, bool dark) {
  if (look == Look::Classic) return dark ? kClassicDark : kClassicLight;
  return dark ? kQuarvelDark : kQuarvelLight;
}

const Palette& current_palette() { return *g_palette; }

const FontBook* current_fonts() { return g_fonts; }

// The classic flag matters for Body alone. The return after the switch covers a value outside the
// enumeration and equals the non-Classic body font.
TextFont text_style_font(TextStyle style, bool classic) {
  switch (style) {
    case TextStyle::Small: return {FontFamily::Monospace, 10.5f};
    case TextStyle::Body: return classic ? TextFont{FontFamily::Proportional, 14.0f} : TextFont{FontFamily::Monospace, 13.0f};
    case TextStyle::Monospace: return {FontFamily::Monospace, 12.5f};
    case TextStyle::Button: return {FontFamily::Bold, 12.0f};
    case TextStyle::Heading: return {FontFamily::Bold, 15.0f};
  }
  return {FontFamily::Monospace, 13.0f};
}

// Needs a current ImGui context, because it writes to that context's IO and style.
void build_style(ThemeState& theme, Look look) {
  ImGuiIO& io = ImGui::GetIO();
  theme.fonts.install(*io.Fonts, register_fonts(look), look, theme.font_scale);
  ++theme.rebuilds;
  g_fonts = &theme.fonts;
  const bool classic = look == Look::Classic;
  const TextFont body = text_style_font(TextStyle::Body, classic);
  // Has to follow install, since it looks the body font up in the book just filled. Text drawn
  // without an explicit font then uses the look's body font.
  io.FontDefault = theme.fonts.font(body.family, body.size);
  // Dark first, then light, as the toolkit keeps one style for each.
  style_from_palette(theme.styles[1], palette_for(look, true));
  style_from_palette(theme.styles[0], palette_for(look, false));
  // The dark style goes in force whatever the user chose. Recording that in applied_dark lets
  // apply_theme see the mismatch and switch to light in the same call.
  ImGui::GetStyle() = theme.styles[1];
  theme.applied_dark = true;
  theme.built_look = look;
}

ThemeUpdate apply_theme(ThemeState& theme, Look look, ThemeChoice choice, const SystemTheme& system) {
  ThemeUpdate out;
  // An empty built_look compares unequal to any look, so the first call builds.
  if (theme.built_look != look) {
    build_style(theme, look);
    out.fonts_rebuilt = true;
    out.repaint = true;
  }
  const ThemePreference want = choice == ThemeChoice::Light  ? ThemePreference::Light
                               : choice == ThemeChoice::Dark ? ThemePreference::Dark
                                                             : ThemePreference::System;
  // Asks for another frame even when the visible theme stays the same, as when going from Dark to
  // System on a dark desktop. A change of the desktop's own setting doesn't pass through here;
  // PortalTheme wakes the window for that.
  if (theme.preference != want) {
    theme.preference = want;
    out.repaint = true;
  }
  bool dark = true;  // the fallback when the desktop reports no preference
  if (want == ThemePreference::Light) {
    dark = false;
  } else if (want == ThemePreference::System) {
    dark = system.dark().value_or(true);
  }
  if (theme.applied_dark != dark) {
    // Replaces the whole current style, so edits made directly to ImGui's style are lost at a
    // switch. Lasting ones belong in style_from_palette.
    ImGui::GetStyle() = theme.styles[dark ? 1 : 0];
    theme.applied_dark = dark;
  }
  // Set on each call, not just when the darkness changes: going from Quarvel dark to Classic dark
  // leaves applied_dark equal to dark but needs another table.
  g_palette = &palette_for(look, dark);
  g_fonts = &theme.fonts;
  return out;
}

}  // namespace qdb::app

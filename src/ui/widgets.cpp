/*
 * Draws the application's widgets on ImGui's internal window and draw-list calls: buttons, tiles,
 * fitted and wrapped text, framed boxes, bitmaps and a progress bar. The button variants fill in a
 * ButtonSpec and hand it to button(), while the hand-drawn tiles get their click area from tile()
 * and paint over it. Text travels as a TextRun, measured by text_run_size() and drawn by
 * draw_text_run() with the same choice of font and path, so layout and drawing agree. Buttons and
 * tiles also report their places to a per-thread recorder, which record_widgets() switches on and
 * take_drawn_widgets() empties.
 */
#include "ui/widgets.h"

#include <algorithm>
#include <cstring>
#include <climits>
#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <imgui_internal.h>

#include "platform/theme.h"

namespace qdb::app {
namespace {

constexpr float kCaptionSize = 11.0f;
constexpr float kCaptionSpacing = 1.6f;
constexpr float kGridStep = 28.0f;

// The shown part of a label: everything before "##".
std::string_view shown(std::string_view label) {
  // "Save##2" is shown as "Save"; a label without "##" is shown whole.
  const auto hash = label.find("##");
  return hash == std::string_view::npos ? label : label.substr(0, hash);
}

// Hashes the whole label, "##" part included, so "Save##1" and "Save##2" look alike yet have
// different IDs. The end pointer is passed because a string_view need not be null-terminated. The
// result also depends on the window's current ID stack.
ImGuiID id_of(std::string_view label) { return ImGui::GetID(label.data(), label.data() + label.size()); }

// Widgets noted since recording was last switched or the list was last taken, in drawing order.
struct Recorder {
  bool on = false;
  std::vector<DrawnWidget> drawn;
};

// Each thread has its own recorder, so recording must be switched on and read from the thread that
// draws the widgets.
Recorder& recorder() {
  static thread_local Recorder r;
  return r;
}

void record(std::string_view label, const ImRect& bb, bool enabled) {
  Recorder& r = recorder();
  if (!r.on) return;
  // A window the toolkit lays out hidden this frame to measure itself (a
  // popup on its first) is drawn elsewhere in the next: a click at this
  // place would miss. One merely scrolled out of sight skips its items and
  // keeps its places.
  const ImGuiWindow* w = ImGui::GetCurrentContext() ? ImGui::GetCurrentWindowRead() : nullptr;
  // Hidden without SkipItems marks the measuring pass. The root window is tested as well, so that
  // widgets in a child of a measuring popup are left out too.
  const auto measuring = [](const ImGuiWindow* v) { return v && v->Hidden && !v->SkipItems; };
  if (w && (measuring(w) || measuring(w->RootWindow))) return;
  r.drawn.push_back(DrawnWidget{std::string(label), bb.Min, bb.Max, enabled});
}

// Falls back to ImGui's current font when there is no font book or it has no font for this family
// and size, so callers get a font either way.
ImFont* font_of(const TextRun& run) {
  const FontBook* book = current_fonts();
  ImFont* f = book ? book->font(run.family, run.size) : nullptr;
  return f ? f : ImGui::GetFont();
}

// Walks the run's characters with their scaled glyphs; `each` gets the glyph's
// code point and x offset.
template <class F>
float walk_run(const TextRun& run, ImFont* font, F&& each) {
  // Glyph advances are stored for the font's own size; the scale brings them to the size the run
  // asks for.
  const float scale = run.size / font->FontSize;
  const char* p = run.text.data();
  const char* end = p + run.text.size();
  float x = 0.0f;
  bool first = true;
  while (p < end) {
    unsigned int c = 0;
    const int n = ImTextCharFromUtf8(&c, p, end);
    // Moves on by at least one byte, so a sequence that decodes to nothing cannot stall the loop.
    p += n > 0 ? n : 1;
    if (c == 0) break;
    // Spacing goes between characters and not after the last: three characters measure their
    // advances plus two spacings.
    if (!first) x += run.spacing;
    first = false;
    each(static_cast<ImWchar>(c), x);
    x += font->GetCharAdvance(static_cast<ImWchar>(c)) * scale;
  }
  return x;
}

// Multiplies the colour's alpha by the style's global alpha. BeginDisabled() lowers that alpha, so
// colours passed through here dim in disabled widgets without a case of their own.
ImU32 faded(ImU32 c) { return ImGui::GetColorU32(c); }

// One framed button, as every button variant sets it up.
struct ButtonSpec {
  TextRun text;
  ImU32 text_colour = 0;
  std::optional<ImU32> fill;          // none: the style's fill of the state
  std::optional<float> border_width;  // none: the style's 1-point outline of the state
  std::optional<ImU32> border_colour;
  ImVec2 min_size = {0.0f, 0.0f};
  // Drops the kInteractHeight minimum, leaving the height to the text, the padding and min_size.
  bool small = false;
  std::optional<float> rounding;  // none: the style's
  bool frame = true;
  bool frame_only_when_hovered = false;
  bool enabled = true;
  // A view, not a copy: the text must stay alive until button() returns.
  std::string_view tooltip;
  bool hand_cursor = false;
};

// Lays out, records, hit-tests and paints one button at the cursor. The label gives the ID, while
// the drawn text comes from spec.text, so the variants strip the "##" part themselves. The
// returned rectangle is filled in even when the button is clipped, but not when the window skips
// its items.
Response button(std::string_view label, const ButtonSpec& spec) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  Response out;
  if (window->SkipItems) return out;
  const Palette& p = current_palette();
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImGuiID id = id_of(label);

  const ImVec2 content = text_run_size(spec.text);
  const ImVec2 pad = kButtonPadding;
  ImVec2 size(std::max(content.x + pad.x * 2.0f, spec.min_size.x), std::max(content.y + pad.y * 2.0f, spec.min_size.y));
  if (!spec.small) size.y = std::max(size.y, kInteractHeight);

  const ImVec2 pos = window->DC.CursorPos;
  const ImRect bb(pos, ImVec2(pos.x + size.x, pos.y + size.y));
  out.min = bb.Min;
  out.max = bb.Max;

  // A button whose frame appears on hover has an icon for a label, so it is recorded under its
  // tooltip, the more readable name.
  record(spec.frame_only_when_hovered && !spec.tooltip.empty() ? spec.tooltip : shown(label), bb, spec.enabled);
  // Must enclose ItemAdd() and ButtonBehavior() for the item to ignore the mouse, and the drawing
  // for it to be dimmed. The matching EndDisabled() sits outside the ItemAdd() branch, so the pair
  // stays balanced when the button is clipped.
  if (!spec.enabled) ImGui::BeginDisabled();
  ImGui::ItemSize(bb, style.FramePadding.y);
  if (ImGui::ItemAdd(bb, id)) {
    bool hovered = false;
    bool held = false;
    out.clicked = ImGui::ButtonBehavior(bb, id, &hovered, &held);
    out.hovered = hovered;
    out.held = held;

    const bool show_frame = spec.frame && (!spec.frame_only_when_hovered || hovered || held);
    if (show_frame) {
      const float rounding = spec.rounding.value_or(style.FrameRounding);
      // Held wins over hovered, since a pressed button is usually both. A fill given in the spec
      // replaces all three state colours, so such a button does not change its fill under the
      // mouse.
      const ImU32 fill = spec.fill.value_or(held ? p.accent_soft : hovered ? p.hover : p.raised);
      const float border_width = spec.border_width.value_or(1.0f);
      const ImU32 border = spec.border_colour.value_or(held ? p.accent_text : hovered ? p.border_strong : p.border);
      ImDrawList* dl = window->DrawList;
      dl->AddRectFilled(bb.Min, bb.Max, faded(fill), rounding);
      if (border_width > 0.0f) dl->AddRect(bb.Min, bb.Max, faded(border), rounding, 0, border_width);
    }
    // Centred, then floored to whole coordinates so the glyphs stay sharp: a 41-wide text in a
    // 64-wide button at x = 100 starts at 111.5, drawn at 111.
    const ImVec2 text_pos(std::floor(bb.Min.x + (size.x - content.x) * 0.5f),
                          std::floor(bb.Min.y + (size.y - content.y) * 0.5f));
    draw_text_run(window->DrawList, text_pos, spec.text, spec.text_colour);

    if (hovered) {
      if (spec.hand_cursor) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
      // The text goes in as an argument with its length, so a percent sign in it is not read as a
      // format and no terminator is needed.
      if (!spec.tooltip.empty()) ImGui::SetTooltip("%.*s", static_cast<int>(spec.tooltip.size()), spec.tooltip.data());
    }
  }
  if (!spec.enabled) ImGui::EndDisabled();
  return out;
}

// An exact area that senses clicks, for the hand-drawn tiles.
Response tile(std::string_view label, ImVec2 size, ImRect& bb) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  Response out;
  const ImVec2 pos = window->DC.CursorPos;
  // Set before the early returns, so the caller has a valid rectangle even when nothing is to be
  // drawn.
  bb = ImRect(pos, ImVec2(pos.x + size.x, pos.y + size.y));
  out.min = bb.Min;
  out.max = bb.Max;
  if (window->SkipItems) return out;
  record(shown(label), bb, true);
  const ImGuiID id = id_of(label);
  ImGui::ItemSize(bb);
  if (!ImGui::ItemAdd(bb, id)) return out;
  out.clicked = ImGui::ButtonBehavior(bb, id, &out.hovered, &out.held);
  return out;
}

Response icon_tile(Bitmap icon, std::string_view label, std::string_view tooltip, ImVec2 size, bool selected,
                   bool has_selection) {
  const Palette& p = current_palette();
  ImRect bb;
  Response r = tile(label, size, bb);
  // tile() returns the same kind of Response whether or not items are skipped, so the window is
  // asked again before painting.
  if (ImGui::GetCurrentWindow()->SkipItems) return r;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImU32 icon_colour = p.text_muted;
  // Without has_selection the selected flag has no effect and the tile reacts to hovering alone.
  if (has_selection && selected) {
    dl->AddRectFilled(bb.Min, bb.Max, faded(p.raised));
    // A 2-wide line is centred on its coordinates, so moving it in by 1 makes it cover exactly the
    // tile's first two points.
    dl->AddLine(ImVec2(bb.Min.x + 1.0f, bb.Min.y), ImVec2(bb.Min.x + 1.0f, bb.Max.y), faded(p.accent_text), 2.0f);
    icon_colour = p.accent_text;
  } else if (r.hovered) {
    dl->AddRectFilled(bb.Min, bb.Max, faded(p.raised));
    icon_colour = p.text;
  }
  constexpr float kIcon = 14.0f;
  const ImVec2 c = bb.GetCenter();
  paint_bitmap(dl, ImVec2(c.x - kIcon / 2, c.y - kIcon / 2), ImVec2(c.x + kIcon / 2, c.y + kIcon / 2), icon,
               faded(icon_colour), faded(p.accent_text));
  if (r.hovered && !tooltip.empty()) ImGui::SetTooltip("%.*s", static_cast<int>(tooltip.size()), tooltip.data());
  return r;
}

}  // namespace

TextRun caption_text(std::string_view text) {
  return TextRun{std::string(text), FontFamily::Bold, kCaptionSize, kCaptionSpacing, std::nullopt};
}

TextRun heading_text(std::string_view text, float size) {
  const Palette& p = current_palette();
  // The classic palette has bold headings one point larger in place of the title font.
  if (p.classic) return TextRun{std::string(text), FontFamily::Bold, size + 1.0f, 0.0f, p.text};
  return TextRun{std::string(text), FontFamily::Title, size, 0.0f, p.text};
}

// A run without letter spacing or line breaks is measured and drawn by the
// font in one pass (one batch of glyphs, as ImGui's own text); the others
// glyph by glyph.
static bool plain_run(const TextRun& run) {
  return run.spacing == 0.0f && std::memchr(run.text.data(), '\n', run.text.size()) == nullptr;
}

// Returns the text unchanged if it fits, else a shortened copy ending in an ellipsis. When not
// even one character fits beside it, the ellipsis alone is returned, even if that is wider than
// the width.
std::string text_fitting(const TextRun& run, float width) {
  if (text_run_size(run).x <= width) return run.text;
  // The longest prefix, cut at a character's start, that fits with the
  // ellipsis: a prefix only widens as it grows, so it is found by halving.
  std::vector<std::size_t> starts;
  for (std::size_t i = 1; i < run.text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character; cutting before one would split it.
    if ((static_cast<unsigned char>(run.text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  TextRun cut = run;
  const auto fits = [&](std::size_t end) {
    cut.text = run.text.substr(0, end) + "\u2026";
    return text_run_size(cut).x <= width;
  };
  // For "abcd" the starts are 1, 2, 3. If "ab…" fits and "abc…" does not, the first probe at 2
  // sets lo to 2, the next at 3 sets hi to 2, and starts[1] = 2 gives "ab…".
  std::size_t lo = 0, hi = starts.size();  // starts[0, lo) fit; starts[hi, ...) do not
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (fits(starts[mid])) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo == 0 ? std::string("\u2026") : run.text.substr(0, starts[lo - 1]) + "\u2026";
}

// Splits at line breaks, fills lines word by word, then shortens whatever is still too wide. Empty
// paragraphs give empty lines, so empty text yields one line and "a\n" yields two.
std::vector<std::string> text_lines_fitting(const TextRun& run, float width) {
  std::vector<std::string> lines;
  TextRun probe = run;
  // Views run.text, not the probe's copy, because the probe's text is overwritten for each
  // measurement.
  const std::string_view text = run.text;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t stop = std::min(text.find('\n', start), text.size());
    std::string_view paragraph = text.substr(start, stop - start);
    if (paragraph.ends_with('\r')) paragraph.remove_suffix(1);
    std::string line;
    // Tells a line with no word yet from one that began with an empty word. Leading and doubled
    // spaces produce empty words, and this flag keeps those spaces in the line.
    bool begun = false;
    for (std::size_t pos = 0; pos <= paragraph.size();) {
      const std::size_t end = std::min(paragraph.find(' ', pos), paragraph.size());
      const std::string_view word = paragraph.substr(pos, end - pos);
      probe.text = begun ? fmt::format("{} {}", line, word) : std::string(word);
      // The first word is taken whatever its width, so each line makes progress. With room for
      // five equal characters, "aa bb cc" becomes "aa bb" and "cc".
      if (begun && text_run_size(probe).x > width) {
        lines.push_back(std::exchange(line, std::string(word)));
      } else {
        line = std::move(probe.text);
      }
      begun = true;
      pos = end + 1;
    }
    lines.push_back(std::move(line));
    // Steps over the line break. After the last paragraph this passes text.size() and ends the
    // loop.
    start = stop + 1;
  }
  for (std::string& l : lines) {
    probe.text = std::move(l);
    // Narrows just the lines made of a single word wider than the limit; the others already fit
    // and come back unchanged.
    l = text_fitting(probe, width);
  }
  return lines;
}

// Draws each fitted line as its own label, inside a group so that the caller sees one item. The
// negative wrap position also stops text_label() from calling back into this function.
void wrapped_label(const TextRun& run, float width) {
  ImGui::BeginGroup();
  // The lines fit already: a wrap position pushed around this call must
  // not break them again.
  ImGui::PushTextWrapPos(-1.0f);
  TextRun line = run;
  for (std::string& text : text_lines_fitting(run, width)) {
    line.text = std::move(text);
    text_label(line);
  }
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
}

// SameLine() returns to the previous item's line; its horizontal position is then replaced by x,
// measured in window coordinates.
void same_line_at(float x) {
  ImGui::SameLine();
  ImGui::SetCursorPosX(x);
}

// Runs the contents with the window's right edge moved to a screen coordinate, then restores it.
// Both rectangles are changed because ImGui takes the available width from one or the other.
void with_right_edge(float right, const std::function<void()>& contents) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  const float work = w->WorkRect.Max.x, region = w->ContentRegionRect.Max.x;
  w->WorkRect.Max.x = right;
  w->ContentRegionRect.Max.x = right;
  contents();
  w->WorkRect.Max.x = work;
  w->ContentRegionRect.Max.x = region;
}

// Refers to the last submitted item, so it must be called straight after that item. The pivot (0,
// 1) puts the tooltip's bottom left corner 4 points above the item, letting it grow upwards.
void tooltip_above(std::string_view text) {
  const ImVec2 min = ImGui::GetItemRectMin();
  ImGui::SetNextWindowPos(ImVec2(min.x, min.y - 4.0f), ImGuiCond_Always, ImVec2(0.0f, 1.0f));
  ImGui::BeginTooltip();
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::EndTooltip();
}

// The height is the run's size, whatever the text holds: a run counts as one line, and a line
// break in it is measured as a character. Splitting is left to text_lines_fitting().
ImVec2 text_run_size(const TextRun& run) {
  ImFont* font = font_of(run);
  if (plain_run(run)) {
    const char* b = run.text.data();
    return ImVec2(font->CalcTextSizeA(run.size, FLT_MAX, 0.0f, b, b + run.text.size()).x, run.size);
  }
  const float w = walk_run(run, font, [](ImWchar, float) {});
  return ImVec2(w, run.size);
}

void draw_text_run(ImDrawList* list, ImVec2 pos, const TextRun& run, ImU32 colour) {
  ImFont* font = font_of(run);
  // A colour set in the run takes precedence over the caller's, which serves as the default.
  const ImU32 col = faded(run.colour.value_or(colour));
  if (plain_run(run)) {
    const char* b = run.text.data();
    list->AddText(font, run.size, pos, col, b, b + run.text.size());
    return;
  }
  walk_run(run, font, [&](ImWchar c, float x) { font->RenderChar(list, run.size, ImVec2(pos.x + x, pos.y), col, c); });
}

void text_label(const TextRun& run) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return;
  const ImVec2 size = text_run_size(run);
  const ImVec2 pos = window->DC.CursorPos;
  // A negative wrap position means no wrapping. Otherwise the text is split when it is too wide or
  // has its own line breaks; the plain path below places a single line.
  if (window->DC.TextWrapPos >= 0.0f) {
    const float width = ImGui::CalcWrapWidthForPos(pos, window->DC.TextWrapPos);
    if (size.x > width || run.text.find('\n') != std::string::npos) {
      wrapped_label(run, width);
      return;
    }
  }
  const ImRect bb(pos, ImVec2(pos.x + size.x, pos.y + size.y));
  ImGui::ItemSize(bb);
  if (!ImGui::ItemAdd(bb, 0)) return;
  draw_text_run(window->DrawList, pos, run, current_palette().text);
}

static TextRun icon_glyph_run(std::string_view glyph) {
  const TextFont f = text_style_font(TextStyle::Button, current_palette().classic);
  return TextRun{std::string(shown(glyph)), f.family, f.size, 0.0f, std::nullopt};
}

// Matches the width button() gives an icon button, which sets no minimum size, so callers can
// reserve room before drawing it. A change to that padding must be made in both places.
float icon_button_width(std::string_view glyph) { return text_run_size(icon_glyph_run(glyph)).x + 2 * kButtonPadding.x; }

// The glyph doubles as the ID, so equal icons in one ID scope need different "##" endings.
Response icon_button(std::string_view glyph, std::string_view tooltip) {
  const Palette& p = current_palette();
  ButtonSpec s;
  s.text = icon_glyph_run(glyph);
  s.text_colour = p.text_muted;
  s.small = true;
  s.frame_only_when_hovered = true;
  s.tooltip = tooltip;
  s.hand_cursor = true;
  return button(glyph, s);
}

Response plain_button(std::string_view label, bool enabled) {
  const Palette& p = current_palette();
  ButtonSpec s;
  s.text = caption_text(shown(label)).sized(10.5f);
  s.text_colour = enabled ? p.text : p.text_faint;
  s.enabled = enabled;
  return button(label, s);
}

// The accent fill of enabled buttons, the raised one of disabled ones.
static ButtonSpec accent_spec(std::string_view label, bool enabled, float text_size, ImVec2 min_size) {
  const Palette& p = current_palette();
  ButtonSpec s;
  s.text = caption_text(shown(label)).sized(text_size);
  s.text_colour = enabled ? p.on_accent : p.text_muted;
  s.fill = enabled ? p.accent : p.raised;
  s.border_width = 0.0f;
  s.min_size = min_size;
  s.rounding = p.corner_radius;
  s.enabled = enabled;
  return s;
}

Response accent_button(std::string_view label, bool enabled) {
  return button(label, accent_spec(label, enabled, 10.5f, {64.0f, 0.0f}));
}

Response outline_button(std::string_view label, bool enabled) {
  const Palette& p = current_palette();
  ButtonSpec s;
  s.text = caption_text(shown(label));
  s.text_colour = enabled ? p.text : p.text_faint;
  s.fill = p.raised;
  s.border_width = 1.0f;
  s.border_colour = p.border;
  s.min_size = {0.0f, 30.0f};
  s.rounding = p.corner_radius;
  s.enabled = enabled;
  return button(label, s);
}

Response large_accent_button(std::string_view label, bool enabled) {
  const Palette& p = current_palette();
  Response r = button(label, accent_spec(label, enabled, 12.5f, {180.0f, 38.0f}));
  // Nothing is drawn if the window skips its items, as button() then leaves r.min and r.max unset.
  // The outline is the button's rectangle moved 3 points right and down, and takes no part in
  // layout or clicks.
  if (enabled && p.offset_outline && !ImGui::GetCurrentWindow()->SkipItems) {
    ImGui::GetWindowDrawList()->AddRect(ImVec2(r.min.x + 3.0f, r.min.y + 3.0f), ImVec2(r.max.x + 3.0f, r.max.y + 3.0f),
                                        faded(p.accent_dim), 0.0f, 0, 1.0f);
  }
  return r;
}

Response tab_label(std::string_view label, bool selected) {
  const Palette& p = current_palette();
  ButtonSpec s;
  s.text = caption_text(shown(label));
  s.text_colour = selected ? p.background : p.text_muted;
  // Full transparency, rather than no value, keeps button() from using its state fills on an
  // unselected tab.
  s.fill = selected ? p.text : IM_COL32(0, 0, 0, 0);
  s.border_width = 0.0f;
  s.min_size = {0.0f, 30.0f};
  s.rounding = p.corner_radius;
  return button(label, s);
}

Response copy_button(std::string_view label, bool enabled) {
  const Palette& p = current_palette();
  ButtonSpec s;
  const TextFont f = text_style_font(TextStyle::Button, p.classic);
  s.text = TextRun{std::string(shown(label)), f.family, f.size, 0.0f, std::nullopt};
  s.text_colour = enabled ? p.text : p.text_faint;
  s.small = true;
  s.enabled = enabled;
  return button(label, s);
}

// Draws '#' cells in the main colour and '@' cells in the second; other characters leave a gap.
// Rows may differ in length: the longest sets the width, and shorter ones end early.
void paint_bitmap(ImDrawList* list, ImVec2 min, ImVec2 max, Bitmap rows, ImU32 main, ImU32 second) {
  if (rows.empty()) return;
  std::size_t columns = 1;
  for (auto r : rows) columns = std::max(columns, r.size());
  const float n_rows = static_cast<float>(rows.size());
  const float n_cols = static_cast<float>(columns);
  // Whole-number cells keep the edges sharp. A 7 by 7 bitmap in a 14 by 14 box gets cells of 2;
  // with 16 columns 14 / 16 floors to 0, so the minimum of 1 applies and the picture runs past the
  // box.
  const float cell = std::max(1.0f, std::floor(std::min((max.x - min.x) / n_cols, (max.y - min.y) / n_rows)));
  const float cx = (min.x + max.x) * 0.5f;
  const float cy = (min.y + max.y) * 0.5f;
  // std::round rounds half away from zero.
  const float left = std::round(cx - n_cols * cell / 2.0f);
  const float top = std::round(cy - n_rows * cell / 2.0f);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      const char mark = rows[r][c];
      if (mark != '#' && mark != '@') continue;
      const ImVec2 a(left + static_cast<float>(c) * cell, top + static_cast<float>(r) * cell);
      list->AddRectFilled(a, ImVec2(a.x + cell, a.y + cell), mark == '#' ? main : second);
    }
  }
}

Response rail_button(Bitmap icon, std::string_view label, std::string_view tooltip, bool selected) {
  return icon_tile(icon, label, tooltip, ImVec2(44.0f, 44.0f), selected, true);
}

Response tile_button(Bitmap icon, std::string_view tooltip) {
  // The tooltip is also the label, so it gives the tile its ID and recorded name; tiles in one ID
  // scope need different tooltips.
  return icon_tile(icon, tooltip, tooltip, ImVec2(30.0f, 30.0f), false, false);
}

Response status_box(std::string_view label, const TextRun& value) {
  const Palette& p = current_palette();
  const TextRun caption = caption_text(shown(label)).sized(9.5f).coloured(p.text_muted);
  TextRun val = value;
  val.family = FontFamily::Bold;
  val.size = 13.5f;
  const ImVec2 ls = text_run_size(caption);
  const ImVec2 vs = text_run_size(val);
  ImRect bb;
  // The extra 32 is 16 on either side. The extra 17 is 7 above, 3 between caption and value, and 7
  // below, matching the positions drawn further down.
  Response r = tile(label, ImVec2(std::max(ls.x, vs.x) + 32.0f, ls.y + vs.y + 17.0f), bb);
  if (ImGui::GetCurrentWindow()->SkipItems) return r;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (r.hovered) dl->AddRectFilled(bb.Min, bb.Max, faded(p.raised));
  dl->AddLine(ImVec2(bb.Min.x + 0.5f, bb.Min.y), ImVec2(bb.Min.x + 0.5f, bb.Max.y), faded(p.border), 1.0f);
  dl->AddLine(ImVec2(bb.Max.x - 0.5f, bb.Min.y), ImVec2(bb.Max.x - 0.5f, bb.Max.y), faded(p.border), 1.0f);
  const ImVec2 at(bb.Min.x + 16.0f, bb.Min.y + 7.0f);
  draw_text_run(dl, at, caption, p.text_muted);
  draw_text_run(dl, ImVec2(at.x, at.y + ls.y + 3.0f), val, p.text);
  return r;
}

void progress_bar(ImVec2 size, float fraction, ImU32 colour) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return;
  const Palette& p = current_palette();
  const ImVec2 pos = window->DC.CursorPos;
  const ImRect bb(pos, ImVec2(pos.x + size.x, pos.y + size.y));
  ImGui::ItemSize(bb);
  if (!ImGui::ItemAdd(bb, 0)) return;
  ImDrawList* dl = window->DrawList;
  dl->AddRectFilled(bb.Min, bb.Max, faded(p.raised));
  dl->AddRect(bb.Min, bb.Max, faded(p.text_faint), 0.0f, 0, 1.0f);
  // std::clamp passes NaN through, so it is turned into an empty bar first.
  const float f = std::isnan(fraction) ? 0.0f : std::clamp(fraction, 0.0f, 1.0f);
  // The fill stays inside the 1-point outline on both sides: a bar 102 wide at 0.25 is filled for
  // 25.
  const float inner = (size.x - 2.0f) * f;
  if (inner > 0.0f) {
    dl->AddRectFilled(ImVec2(bb.Min.x + 1.0f, bb.Min.y + 1.0f), ImVec2(bb.Min.x + 1.0f + inner, bb.Max.y - 1.0f),
                      faded(colour));
  }
}

// Draws contents inside a box that grows to fit them and returns its screen rectangle. The margins
// are left, top, right and bottom, in that order.
ImRect framed(ImVec4 margins, ImU32 fill, ImU32 outline, float radius, float min_width,
              const std::function<void()>& contents) {
  // Content of unknown height: drawn on the upper channel first, the frame
  // on the lower one once the size is known.
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // A splitter of its own, rather than the draw list's built-in one, lets a framed() call inside
  // the contents split the same list again.
  ImDrawListSplitter split;
  split.Split(dl, 2);
  split.SetCurrentChannel(dl, 1);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(at.x + margins.x, at.y + margins.y));
  ImGui::BeginGroup();
  if (min_width > 0.0f) {
    // With at.x = 100, min_width 200 and a right margin of 10, the contents end at 290 and the box
    // at 300. Contents that go further widen the box.
    with_right_edge(at.x + min_width - margins.z, contents);
  } else {
    contents();
  }
  ImGui::EndGroup();
  // EndGroup() makes the group the last item, so this is the far corner of all the contents.
  const ImVec2 inner = ImGui::GetItemRectMax();
  const ImVec2 max(std::max(inner.x + margins.z, at.x + min_width), inner.y + margins.w);
  split.SetCurrentChannel(dl, 0);
  dl->AddRectFilled(at, max, fill, radius);
  dl->AddRect(at, max, outline, radius, 0, 1.0f);
  split.Merge(dl);
  // Goes back to the start and submits the whole box as one item, so that the layout advances past
  // the margins too and the caller can query the box as the last item.
  ImGui::SetCursorScreenPos(at);
  ImGui::Dummy(ImVec2(max.x - at.x, max.y - at.y));
  return ImRect(at, max);
}

void status_value_label(std::string_view text, ImU32 colour) {
  text_label(TextRun{std::string(text), FontFamily::Bold, 10.5f, 0.0f, colour});
}

void paint_grid(ImDrawList* list, ImVec2 min, ImVec2 max) {
  const ImU32 col = faded(current_palette().grid);
  // The first line lies on the near edge and the far edge is excluded: an area 60 wide gets lines
  // at 0, 28 and 56.
  for (float x = min.x; x < max.x; x += kGridStep) list->AddLine(ImVec2(x, min.y), ImVec2(x, max.y), col, 1.0f);
  for (float y = min.y; y < max.y; y += kGridStep) list->AddLine(ImVec2(min.x, y), ImVec2(max.x, y), col, 1.0f);
}

void record_widgets(bool on) {
  recorder().on = on;
  // Cleared when switching either way, so a new recording starts empty and widgets not yet taken
  // are dropped on stopping.
  recorder().drawn.clear();
}

bool recording_widgets() { return recorder().on; }

// Reads the last item's rectangle, so it must directly follow the widget it describes.
void record_last_item(std::string_view label, bool enabled) {
  record(label, ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()), enabled);
}

void record_area(std::string_view label, ImVec2 min, ImVec2 max) { record(label, ImRect(min, max), true); }

// Hands over the list and leaves an empty one; recording stays on or off as it was.
std::vector<DrawnWidget> take_drawn_widgets() { return std::exchange(recorder().drawn, {}); }

// Tells whether a form appears anew, by storing the frame it was last asked about. Last seen in
// frame 10, it gives false in frame 11 but true in 12, as a frame was missed. A second call in the
// same frame gives false, so ask once per frame and keep the answer.
bool form_first_frame(std::string_view id) {
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID key = id_of(id);
  const int now = ImGui::GetFrameCount();
  const int before = storage->GetInt(key, INT_MIN);
  storage->SetInt(key, now);
  return before == INT_MIN || before + 1 < now;
}

bool canvas_focus(ImGuiID id, bool pressed_here) {
  ImGuiStorage* storage = ImGui::GetStateStorage();
  // Tested first because a press on the canvas is also a mouse click in that frame, which would
  // otherwise clear the focus. The flag then persists across frames until a left click elsewhere.
  if (pressed_here) {
    storage->SetBool(id, true);
  } else if (ImGui::IsMouseClicked(0)) {
    storage->SetBool(id, false);
  }
  return storage->GetBool(id, false);
}

}  // namespace qdb::app

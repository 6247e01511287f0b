// widgets.h: the buttons, tabs, tiles, status boxes, headings and page grid
// that every view draws with, so one look runs through the application.
// Each reads the palette in force (current_palette()) and the installed fonts
// (current_fonts()) at the moment it draws; none keeps state of its own except
// the frame number form_first_frame keeps in the window's storage.
//
// Text runs carry a family, a size and extra letter spacing; ImGui has no
// letter spacing, so runs with spacing are laid out glyph by glyph. Labels
// follow ImGui's id rule: text after "##" is not shown and only tells
// widgets with the same caption apart. Buttons that may be disabled go
// through ImGui's disabled path: drawn faded, they never report a click.
// ImGui 1.86 has no accessibility layer, so tooltips are not also given as
// accessible labels.
// GUI thread only, between NewFrame and Render, inside a window.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "platform/fonts.h"

namespace qdb::app {

struct TextRun {
  std::string text;
  FontFamily family = FontFamily::Monospace;
  float size = 13.0f;
  float spacing = 0.0f;           // extra points between characters
  std::optional<ImU32> colour;    // none: the widget chooses

  TextRun sized(float s) const {
    TextRun r = *this;
    r.size = s;
    return r;
  }
  TextRun coloured(ImU32 c) const {
    TextRun r = *this;
    r.colour = c;
    return r;
  }
};

// Bold at 11 with 1.6 points between characters: the text of almost every
// button and header.
TextRun caption_text(std::string_view text);
// Empty-state headings: bold at size + 1 in the Classic look, the pixel title
// font at size in the Quarvel look; in Palette::text.
TextRun heading_text(std::string_view text, float size);

ImVec2 text_run_size(const TextRun& run);
// Draws the run with its top-left corner at pos, in its own colour or the
// one given; the current style alpha applies (disabled widgets fade).
void draw_text_run(ImDrawList* list, ImVec2 pos, const TextRun& run, ImU32 colour);
// The run as a label item in the layout. Inside PushTextWrapPos it wraps
// there as ImGui's own text does, keeping the text's line breaks (as
// wrapped_label); elsewhere it is one line as long as the run.
void text_label(const TextRun& run);
// The run's text as it fits in `width`: whole, or cut at a character and
// ended with "…".
std::string text_fitting(const TextRun& run, float width);
// The run's text broken between words into lines that fit in `width`; a
// word longer than the width is cut with "…". Line breaks in the text
// stay, and so do the spaces a line starts with.
std::vector<std::string> text_lines_fitting(const TextRun& run, float width);
// The run as label items, one a line, wrapped at `width`, in one group.
void wrapped_label(const TextRun& run, float width);
// Continues the line with the cursor at `x`, counted from the window's left
// as GetCursorPosX counts. ImGui's SameLine(x) counts from the left of the
// enclosing group or table cell instead, which put right-aligned controls
// in a card past its right edge.
void same_line_at(float x);
// Lays out `contents` as if the window's content region ended at the
// screen x `right`: the room it asks for, right-aligned controls and
// wrapped texts end there. Restored after.
void with_right_edge(float right, const std::function<void()>& contents);
// A hover text above the last item instead of beside the pointer, so it
// covers no control to the item's right or below it.
void tooltip_above(std::string_view text);

struct Response {
  bool clicked = false;
  bool hovered = false;
  bool held = false;
  ImVec2 min, max;  // the allocated rectangle
};

// The glyph button of the whole application ("↻", "×", "+", "›", "✎"...):
// the bare glyph at rest, its frame while hovered or pressed; pointing hand
// and tooltip while hovered.
Response icon_button(std::string_view glyph, std::string_view tooltip);
// The width icon_button(glyph, …) takes, from its glyph in the fonts in
// force (so at the current zoom).
float icon_button_width(std::string_view glyph);
Response plain_button(std::string_view label, bool enabled);
Response accent_button(std::string_view label, bool enabled);
Response outline_button(std::string_view label, bool enabled);
// 180 by 38; in the Quarvel look, while enabled, outlined again 3 points
// right and down in Palette::accent_dim.
Response large_accent_button(std::string_view label, bool enabled);
// A tab drawn inverted when selected; always enabled.
Response tab_label(std::string_view label, bool selected);
Response copy_button(std::string_view label, bool enabled = true);

// A character bitmap: rows top to bottom, "#" the main colour, "@" the second,
// anything else empty.
using Bitmap = std::span<const std::string_view>;
// Paints the bitmap centred in the rectangle, in whole-point square cells.
void paint_bitmap(ImDrawList* list, ImVec2 min, ImVec2 max, Bitmap rows, ImU32 main, ImU32 second);

// The rail's 44 by 44 tile, with an accent line at its left while selected.
Response rail_button(Bitmap icon, std::string_view label, std::string_view tooltip, bool selected);
// A 30 by 30 tile (the theme switch).
Response tile_button(Bitmap icon, std::string_view tooltip);
// One cell of the top bar's status strip: a caption label over a bold value.
Response status_box(std::string_view label, const TextRun& value);

// Draws `contents` inside the inner margins (left, top, right, bottom) and
// then, behind them, the frame their size asks for: the fill, a 1-point
// outline and the corner radius; the frame is at least `min_width` wide.
// With a `min_width`, the contents' room ends at the right margin, so what
// they align right or wrap keeps the frame's right edge in place.
// Leaves the cursor below the frame and returns its rectangle.
ImRect framed(ImVec4 margins, ImU32 fill, ImU32 outline, float radius, float min_width,
              const std::function<void()>& contents);

// A bar of the given size; the inner bar shows the fraction, clamped to 0..1.
void progress_bar(ImVec2 size, float fraction, ImU32 colour);
// The bold value at the right of the Server and MCP status rows.
void status_value_label(std::string_view text, ImU32 colour);
// The background grid: lines every 28 points from the top-left corner, each
// drawn while strictly inside the far edge.
void paint_grid(ImDrawList* list, ImVec2 min, ImVec2 max);

// Whether a canvas holds the keyboard: taken by a click or drag on it
// (pressed_here), lost to a click elsewhere. Kept in the window's storage
// under the canvas's id.
bool canvas_focus(ImGuiID id, bool pressed_here);
// The application's buttons, tabs and tiles drawn since the last clear,
// with their labels as shown (a glyph button by its tooltip), while
// recording is on: how tests and the window's test hook find a control.
struct DrawnWidget {
  std::string label;
  ImVec2 min, max;
  bool enabled = true;
};
void record_widgets(bool on);
// Whether recording is on: a caller that builds a costly label asks first.
bool recording_widgets();
// Records ImGui's last item under the label (for controls drawn with
// ImGui's own widgets).
void record_last_item(std::string_view label, bool enabled = true);
// Records a drawn area that is no item of its own (a line of a text view).
void record_area(std::string_view label, ImVec2 min, ImVec2 max);
std::vector<DrawnWidget> take_drawn_widgets();

// True on the first frame a form with this id is shown again, i.e. when it
// was not shown in the frame before. Kept in the current window's storage.
bool form_first_frame(std::string_view id);

}  // namespace qdb::app

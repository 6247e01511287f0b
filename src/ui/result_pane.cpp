/*
 * Draws the result area of a query tab with Dear ImGui, rebuilt each frame from the tab's outcome.
 * result_view puts down the row of view choices, then picks a body by the outcome's state and, for
 * a finished run, by the chosen view. The table and JSON bodies are laid out here; the other views
 * have their own functions. The tab is not changed: requests such as a new view or a copy go out
 * as messages in the Outbox. The JSON selection outlives a frame because Dear ImGui stores it
 * under an ID scoped by the tab's id.
 */
#include "ui/result_pane.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "platform/theme.h"
#include "shell/state.h"
#include "text/unicode.h"
#include "ui/export_menus.h"
#include "ui/graph_view.h"
#include "ui/plan_view.h"
#include "ui/schedule_view.h"
#include "ui/spatial_view.h"

namespace qdb::app {
namespace {

// Height of the header and of each table row. The row stride in table_view and the chip offsets in
// table_cell (4 to 20) depend on it, so they change together.
constexpr float kRowHeight = 24.0f;
constexpr float kCellFontSize = 12.0f;
// Widths are worked out anew on each frame that shows the table, so sampling bounds the cost. A
// longer value in row 51 does not widen its column; it is shortened to fit.
constexpr std::size_t kWidthRows = 50;
constexpr float kMinScrollArea = 260.0f;

// Falls back to the current Dear ImGui font when there is no font book or it has no face for this
// family and size, so callers need no null check.
ImFont* font_for(FontFamily family, float size) {
  const FontBook* book = current_fonts();
  ImFont* f = book ? book->font(family, size) : nullptr;
  return f ? f : ImGui::GetFont();
}

// column_widths measures this text, and table_rows draws, records and copies it, so the measure
// matches what is shown.
std::string cell_text(const ValueSummary& s) { return value_summary(s); }

// A row may hold fewer values than there are columns; a missing one reads as a default-constructed
// value. That value is static because a reference is returned, which otherwise points into the row
// and lives as long as it does.
const bolt::BoltValue& cell_at(const bolt::BoltValue::List& row, std::size_t i) {
  static const bolt::BoltValue kNull;
  return i < row.size() ? row[i] : kNull;
}

// The limit of the scrolling views: what is left below, less a margin, but
// never so small that a few rows do not fit.
float scroll_limit() { return std::max(ImGui::GetContentRegionAvail().y - 8.0f, kMinScrollArea); }

// The angle comes from the clock, so no state is stored: 6 radians a second is a little under one
// turn, and the arc spans 4.2 radians, about 240 degrees.
void spinner(float size, ImU32 colour) {
  // Taken before Dummy moves the cursor. Dummy reserves the square in the layout, which draw list
  // calls do not do.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(size, size));
  const float r = size * 0.35f;
  const ImVec2 c(at.x + size / 2, at.y + size / 2);
  const float t = static_cast<float>(ImGui::GetTime()) * 6.0f;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->PathArcTo(c, r, t, t + 4.2f, 24);
  dl->PathStroke(colour, 0, 2.0f);
}

// The shell's empty state, recorded under its title for the test hook.
void pane_empty(std::string_view title, std::string_view hint) {
  // The group makes one item of whatever empty_state draws, so that the whole of it is recorded
  // and not just its last piece.
  ImGui::BeginGroup();
  empty_state(title, hint);
  ImGui::EndGroup();
  record_last_item(fmt::format("empty:{}", title));
}

}  // namespace

void failure_panel(std::string_view text, Outbox& out) {
  const Palette& p = current_palette();
  const float width = ImGui::GetContentRegionAvail().x;
  framed(ImVec4(10, 10, 10, 10), p.raised, p.danger, p.corner_radius, width, [&] {
    text_label(TextRun{"Query failed", FontFamily::Bold, 11.0f, 0.0f, p.danger});
    ImGui::Dummy(ImVec2(1, 4.0f));
    // The width is asked for again inside the frame, since the one above was measured outside it.
    wrapped_label(plain_text(text, 12.0f, p.text, FontFamily::Proportional), ImGui::GetContentRegionAvail().x);
    record_last_item(fmt::format("failure:{}", text));
    // The text is a view, so the message takes its own string and does not depend on how long the
    // caller's buffer lives.
    if (plain_button("Copy error", true).clicked) out.push_back(msg::CopyToClipboard{std::string(text)});
  });
}

// The highlight follows tab.view, not the click: a click only queues SetResultView, so the
// highlight moves once that message has been applied. The top and height of the tab row are kept
// to centre the summary and the Export button on it.
void result_view_tabs(const QueryTab& tab, Outbox& out) {
  const Palette& p = current_palette();
  static constexpr std::pair<const char*, ResultView> kLabels[] = {
      {"Graph", ResultView::Graph},   {"Table", ResultView::Table},       {"JSON", ResultView::Json},
      {"Spatial", ResultView::Spatial}, {"Schedule", ResultView::Schedule}, {"Plan", ResultView::Plan}};
  // Neighbouring tabs touch, while the vertical spacing is kept. It is popped before the summary,
  // which uses the normal spacing.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, ImGui::GetStyle().ItemSpacing.y));
  const float row_top = ImGui::GetCursorPosY();
  for (const auto& [label, view] : kLabels) {
    if (tab_label(label, tab.view == view).clicked) out.push_back(msg::Explore{explore_msg::SetResultView{view}});
    ImGui::SameLine();
  }
  // Read while the last tab is still the last item; SameLine submits none.
  const float row_height = ImGui::GetItemRectSize().y;
  ImGui::PopStyleVar();
  if (tab.outcome.state == TabOutcome::State::Done && tab.outcome.done) {
    // Right to left: Export at the end, the summary before it.
    const std::string summary = result_summary(*tab.outcome.done);
    const TextRun summary_run = plain_text(summary, 11.0f, p.text_muted);
    const TextRun export_run{"Export", FontFamily::Bold, 10.5f, 0.0f, p.text};
    const ImGuiStyle& style = ImGui::GetStyle();
    const float export_w = text_run_size(export_run).x + style.FramePadding.x * 2;
    const float summary_w = text_run_size(summary_run).x;
    const float right = ImGui::GetWindowContentRegionMax().x;
    // With a right edge of 800, an Export button 50 wide and a summary 120 wide, the summary
    // starts at 800 - 50 - 8 - 120 = 622. In a narrow window the other bound wins: the summary
    // begins 8 after the tabs and may run past the right edge, but does not cover them.
    const float start = std::max(ImGui::GetCursorPosX() + 8.0f, right - export_w - 8.0f - summary_w);
    ImGui::SetCursorPosX(start);
    ImGui::SetCursorPosY(row_top + (row_height - text_run_size(summary_run).y) / 2);
    text_label(summary_run);
    record_last_item(fmt::format("summary:{}", summary));
    ImGui::SameLine(0.0f, 8.0f);
    ImGui::SetCursorPosY(row_top + (row_height - ImGui::GetFrameHeight()) / 2);
    if (plain_button("Export", true).clicked) ImGui::OpenPopup("result-export");
    // Submitted on each frame and not just on the click, as an open popup stays only while it is
    // submitted. It must share the ID scope of the OpenPopup call, or the names would not match.
    if (ImGui::BeginPopup("result-export")) {
      result_export_menu(out);
      ImGui::EndPopup();
    }
  }
  ImGui::NewLine();
  // The cursor's Y was set by hand above, which can leave the next line too high; this puts it at
  // least below the tab row.
  ImGui::SetCursorPosY(std::max(ImGui::GetCursorPosY(), row_top + row_height + ImGui::GetStyle().ItemSpacing.y));
}

void result_view(const QueryTab& tab, Outbox& out, const AppState* state) {
  const Palette& p = current_palette();
  // Scopes the IDs below, so that each tab keeps its own JSON selection. The cases leave with
  // break and not return, so that the PopID at the end runs.
  ImGui::PushID(static_cast<int>(tab.id));
  result_view_tabs(tab, out);
  ImGui::Dummy(ImVec2(1, 8.0f));
  switch (tab.outcome.state) {
    case TabOutcome::State::Idle:
      pane_empty("No results yet", "Run a query to see a graph, a table or JSON here.");
      break;
    case TabOutcome::State::Running:
      spinner(ImGui::GetFrameHeight(), p.text_muted);
      ImGui::SameLine();
      ImGui::AlignTextToFramePadding();
      text_label(plain_text("Running\u2026", 12.0f, p.text_muted, FontFamily::Proportional));
      break;
    case TabOutcome::State::Failed: failure_panel(tab.outcome.failure, out); break;
    case TabOutcome::State::Done: {
      // Done without a prepared result draws nothing under the tab row; result_view_tabs makes the
      // same test before it shows the summary.
      if (!tab.outcome.done) break;
      const PreparedResult& r = *tab.outcome.done;
      switch (tab.view) {
        case ResultView::Table: table_view(r, out); break;
        case ResultView::Json: json_view(r, out); break;
        case ResultView::Graph:
          if (state) {
            graph_result_view(*state, tab, out);
            break;
          }
          pane_empty("Graph", fmt::format("{} nodes and {} relationships; the Table view lists the rows.", r.graph_nodes,
                                           r.graph_rels));
          break;
        case ResultView::Spatial:
        {
          // A result without spatial values, or a call without app state, gets an empty set, so
          // spatial_pane is given references in either case. The schedule case below does the
          // same.
          static const SpatialViewStates kNone;
          static const SpatialRows kEmpty;
          spatial_pane(tab, r.spatial_values ? *r.spatial_values : kEmpty, state ? state->spatial_views : kNone, out);
        }
          break;
        case ResultView::Plan: plan_view(r); break;
        case ResultView::Schedule: {
          static const ScheduleViewStates kNone;
          static const ScheduleSet kEmpty;
          schedule_view(tab.id, tab.run_id, r.schedule ? *r.schedule : kEmpty, state ? state->schedule_views : kNone, out);
          break;
        }
      }
      break;
    }
  }
  ImGui::PopID();
}

// --- table

std::string truncate_chars(std::string_view text, std::size_t limit) {
  // Counts characters, not bytes. Otherwise limit - 1 characters are kept and the ellipsis is the
  // last: "abcdef" with limit 4 gives "abc…". The cut falls where decode_utf8 has stopped, so it
  // does not split a character. With limit 1 a longer text becomes the ellipsis alone.
  if (utf8_length(text) <= limit) return std::string(text);
  std::size_t at = 0;
  for (std::size_t n = 0; n + 1 < limit && at < text.size(); ++n) (void)decode_utf8(text, at);
  return std::string(text.substr(0, at)) + "\u2026";
}

std::size_t cell_char_limit(float width) {
  // The 16 is a margin of 8 on both sides. The narrowest column, 90, gives 74 / 7.3, so 10
  // characters; the widest, 380, gives 49. The max comes before the cast because converting a
  // negative float to size_t is undefined.
  return static_cast<std::size_t>(std::max((width - 16.0f) / 7.3f, 4.0f));
}

std::vector<float> column_widths(const std::vector<std::string>& columns, const std::vector<bolt::BoltValue::List>& rows) {
  std::vector<float> out;
  out.reserve(columns.size());
  const std::size_t sample = std::min(rows.size(), kWidthRows);
  for (std::size_t c = 0; c < columns.size(); ++c) {
    // A column "name" whose longest sampled cell has 20 characters gets max(6, 20) × 7.6 + 20 =
    // 172. cell_char_limit turns that into 156 / 7.3, so 21 characters, and the cell is shown
    // whole. Allowing more per character here than there is what makes this work.
    std::size_t longest = utf8_length(columns[c]) + 2;
    for (std::size_t r = 0; r < sample; ++r) {
      // A row shorter than the column list counts as one character here and is not read past its
      // end.
      const std::size_t n = c < rows[r].size() ? utf8_length(cell_text(summarize_value(rows[r][c]))) : 1;
      longest = std::max(longest, n);
    }
    out.push_back(std::clamp(static_cast<float>(longest) * 7.6f + 20.0f, 90.0f, 380.0f));
  }
  return out;
}

ImU32 stripe_colour(const Palette& p) {
  const float k = p.dark ? 1.4f : 0.97f;
  ImU32 out = 0;
  // Scales each byte of the packed colour, alpha included; the 0.5 rounds, as the cast cuts the
  // fraction. On a dark palette a channel of 32 becomes 45, on a light one 255 becomes 247. The
  // clamp keeps a bright channel from spilling into the next byte.
  for (int shift = 0; shift < 32; shift += 8) {
    const float ch = static_cast<float>((p.surface >> shift) & 0xFF) * k + 0.5f;
    out |= static_cast<ImU32>(std::clamp(ch, 0.0f, 255.0f)) << shift;
  }
  return out;
}

// Needs one width per column, as column_widths returns them; widths is indexed without a check.
void table_header(const std::vector<std::string>& columns, const std::vector<float>& widths) {
  const Palette& p = current_palette();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Header cells touch just as the cells in table_rows do; otherwise header and rows would drift
  // apart by one spacing per column.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, ImGui::GetStyle().ItemSpacing.y));
  ImFont* bold = font_for(FontFamily::Bold, 10.5f);
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ImVec2 end(at.x + widths[c], at.y + kRowHeight);
    ImGui::Dummy(ImVec2(widths[c], kRowHeight));
    dl->AddRectFilled(at, end, p.raised);
    dl->AddLine(ImVec2(at.x, end.y - 0.5f), ImVec2(end.x, end.y - 0.5f), p.border, 1.0f);
    // Not shortened: a long name runs on under the next header's fill.
    dl->AddText(bold, 10.5f, ImVec2(at.x + 8.0f, at.y + (kRowHeight - 10.5f) / 2), p.text_muted, columns[c].c_str());
    if (c + 1 < columns.size()) ImGui::SameLine();
  }
  ImGui::PopStyleVar();
}

// An invisible button takes the space and the mouse, and the cell is painted over it through the
// draw list. The text comes in whole and is cut here to the width. Afterwards table_rows reads
// that button as the last item.
Response table_cell(const ValueSummary& display, const std::string& text, float width, bool odd) {
  const Palette& p = current_palette();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 end(at.x + width, at.y + kRowHeight);
  ImGui::InvisibleButton("##cell", ImVec2(width, kRowHeight), ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight);
  Response r;
  r.hovered = ImGui::IsItemHovered();
  r.clicked = ImGui::IsItemClicked(ImGuiMouseButton_Left);
  r.min = at;
  r.max = end;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // cell_char_limit works from an average width, so text can still come out wider than the cell.
  // Passing true intersects this clip with the table's own, so a row scrolled half out of view
  // does not paint over the header.
  dl->PushClipRect(at, end, true);
  if (r.hovered) {
    dl->AddRectFilled(at, end, p.hover);
  } else if (odd) {
    dl->AddRectFilled(at, end, stripe_colour(p));
  }
  const std::size_t limit = cell_char_limit(width);
  const std::string shown = truncate_chars(text, limit);
  ImFont* mono = font_for(FontFamily::Monospace, kCellFontSize);
  const float text_y = at.y + (kRowHeight - kCellFontSize) / 2;
  // The form picks colour and shape: null is a faint sign whatever the text says, a node is a chip
  // striped in its label's colour, and text has the plain text colour. The last branch takes each
  // remaining form, so a newly added one is drawn in the accent colour without a change here.
  std::visit(
      [&](const auto& form) {
        using F = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<F, ValueSummary::Null>) {
          dl->AddText(mono, kCellFontSize, ImVec2(at.x + 8.0f, text_y), p.text_faint, "\u2205");
        } else if constexpr (std::is_same_v<F, ValueSummary::Node>) {
          // The chip is 16 high and centred in the row (4 + 16 + 4 = 24). Its text offset of (16 -
          // 12) / 2 puts the text 6 below the row's top, level with the other cells.
          const ImVec2 chip_min(at.x + 6.0f, at.y + 4.0f);
          const ImVec2 chip_max(end.x - 6.0f, at.y + 20.0f);
          dl->AddRectFilled(chip_min, chip_max, p.raised, p.corner_radius);
          const Rgba c = label_colour(form.label);
          dl->AddLine(ImVec2(chip_min.x + 1.0f, chip_min.y), ImVec2(chip_min.x + 1.0f, chip_max.y),
                      IM_COL32(c.r, c.g, c.b, c.a), 3.0f);
          dl->AddText(mono, kCellFontSize, ImVec2(chip_min.x + 8.0f, chip_min.y + (16.0f - kCellFontSize) / 2), p.text,
                      shown.c_str());
        } else if constexpr (std::is_same_v<F, ValueSummary::Text>) {
          dl->AddText(mono, kCellFontSize, ImVec2(at.x + 8.0f, text_y), p.text, shown.c_str());
        } else {
          dl->AddText(mono, kCellFontSize, ImVec2(at.x + 8.0f, text_y), p.accent_text, shown.c_str());
        }
      },
      display.form);
  dl->PopClipRect();
  // Shown only for text that was cut. It is passed through "%s" because a value may hold a percent
  // sign.
  if (r.hovered && utf8_length(text) > limit) ImGui::SetTooltip("%s", text.c_str());
  return r;
}

// Draws the half-open range first to last, as a clipper step gives it. Values are summarized here
// for each drawn cell on each frame; nothing is cached.
void table_rows(std::size_t first, std::size_t last, const std::vector<bolt::BoltValue::List>& rows,
                const std::vector<float>& widths, Outbox& out) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, ImGui::GetStyle().ItemSpacing.y));
  for (std::size_t r = first; r < last && r < rows.size(); ++r) {
    // By row index, so a row's cells keep their identity while scrolling.
    ImGui::PushID(static_cast<int>(r));
    for (std::size_t c = 0; c < widths.size(); ++c) {
      ImGui::PushID(static_cast<int>(c));
      const ValueSummary display = summarize_value(cell_at(rows[r], c));
      const std::string text = cell_text(display);
      const Response cell = table_cell(display, text, widths[c], r % 2 == 1);
      // Tested before the format, so the string is not built for each cell when nothing is
      // recording.
      if (recording_widgets()) record_last_item(fmt::format("cell:{}:{}:{}", r, c, text));
      // Copies the whole text, not the shortened one. It asks about the last item, so it must stay
      // between table_cell and the next cell.
      if (ImGui::IsItemClicked(ImGuiMouseButton_Right)) out.push_back(msg::CopyToClipboard{text});
      (void)cell;
      ImGui::PopID();
      if (c + 1 < widths.size()) ImGui::SameLine();
    }
    ImGui::PopID();
  }
  ImGui::PopStyleVar();
}

void table_view(const PreparedResult& result, Outbox& out) {
  const Palette& p = current_palette();
  const ClientResult& r = result.result;
  if (r.columns.empty()) {
    // A write says what it changed, as its summary counted it.
    const std::string changed = write_outcome_text(r.counters);
    pane_empty("Done", changed.empty() ? std::string("The statement ran and returned no columns.") : changed);
    return;
  }
  const std::vector<float> widths = column_widths(r.columns, r.rows);
  float total = 0;
  for (float w : widths) total += w;
  const float m = scroll_limit();
  const ImGuiStyle& style = ImGui::GetStyle();
  // Must equal the height a row really takes, as the clipper places rows by it. That is why
  // table_rows keeps the vertical spacing when it clears the horizontal one.
  const float row_h = kRowHeight + style.ItemSpacing.y;
  // With a spacing of 4, three rows need 3 × 28 = 84 and the body is just that high, while 1,000
  // rows would need 28,000 and get the limit. The floor of 1 matters for an empty result, since a
  // child height of 0 means all the space left.
  const float body_h = std::min(m, std::max(row_h * static_cast<float>(r.rows.size()), 1.0f));
  const float outer_w = std::min(std::max(total, 64.0f) + style.ScrollbarSize, ImGui::GetContentRegionAvail().x);
  const float outer_h = std::max(kRowHeight + style.ItemSpacing.y + body_h + style.ScrollbarSize + style.ItemSpacing.y, 64.0f);
  // The outer child scrolls sideways and carries the header and rows together; the inner one
  // scrolls down and leaves the header in place. EndChild is due for both whatever BeginChild
  // returns.
  ImGui::BeginChild("table-h", ImVec2(outer_w, outer_h), false, ImGuiWindowFlags_HorizontalScrollbar);
  table_header(r.columns, widths);
  ImGui::BeginChild("table-v", ImVec2(std::max(total, 64.0f) + style.ScrollbarSize, body_h), false,
                    ImGuiWindowFlags_None);
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(r.rows.size()), row_h);
  while (clipper.Step()) {
    table_rows(static_cast<std::size_t>(clipper.DisplayStart), static_cast<std::size_t>(clipper.DisplayEnd), r.rows,
               widths, out);
  }
  ImGui::EndChild();
  ImGui::EndChild();
  text_label(plain_text("Right-click a cell to copy it.", 10.5f, p.text_muted, FontFamily::Proportional));
}

// --- JSON

void json_header(Outbox& out, const PreparedResult& result) {
  const Palette& p = current_palette();
  // Takes json_text and not the shown text that json_text_view draws and selects from, so select
  // all and copy can give less than this button.
  if (plain_button("Copy JSON", true).clicked) out.push_back(msg::CopyToClipboard{result.json_text});
  if (result.json_cut()) {
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    text_label(plain_text("Showing the first 2 MB; Copy JSON copies everything.", 11.0f, p.text_muted, FontFamily::Proportional));
    record_last_item("json-cut-note");
  }
}

namespace {

// The byte offset of a character position within a line, clamped to it.
std::size_t byte_of(std::string_view line, std::size_t chars) {
  // Walks from the start, so the cost grows with chars. In "é1", 1 gives 2, as é takes two bytes,
  // and 9 gives 3, the line's length.
  std::size_t at = 0;
  for (std::size_t n = 0; n < chars && at < line.size(); ++n) (void)decode_utf8(line, at);
  return at;
}

// ch counts characters, not bytes, and line is compared first, so (2, 9) comes before (3, 0). A
// mouse position may have a ch beyond the end of its line; byte_of brings it back when text is
// copied.
struct TextPos {
  std::size_t line = 0, ch = 0;
  bool operator<(const TextPos& o) const { return line != o.line ? line < o.line : ch < o.ch; }
};

}  // namespace

std::string json_selection_text(const PreparedResult& result, std::size_t line_a, std::size_t char_a, std::size_t line_b,
                                std::size_t char_b) {
  if (result.json_lines.empty()) return {};
  TextPos a{line_a, char_a}, b{line_b, char_b};
  if (b < a) std::swap(a, b);
  const std::size_t last = result.json_lines.size() - 1;
  a.line = std::min(a.line, last);
  b.line = std::min(b.line, last);
  // json_lines holds the byte offset at which each line starts in the shown text, so both ends
  // become offsets into it and one substr spans all lines between.
  const std::string_view shown = result.json_shown_text();
  const std::size_t from = result.json_lines[a.line] + byte_of(result.json_line(a.line), a.ch);
  const std::size_t to = result.json_lines[b.line] + byte_of(result.json_line(b.line), b.ch);
  return std::string(shown.substr(from, to - from));
}

// Mouse and keys update the stored selection before the lines are drawn, so a drag shows in the
// same frame. The two ends are kept as four ints; a key not yet set reads as 0, which makes both
// ends equal and means no selection.
void json_text_view(const PreparedResult& result, float max_height, Outbox& out) {
  const Palette& p = current_palette();
  constexpr float kSize = 12.0f;
  ImFont* mono = font_for(FontFamily::Monospace, kSize);
  const float line_h = std::round(kSize * 1.35f);
  // One width serves for all characters: it turns x into a character index and back for the mouse,
  // the highlight and the scroll offset.
  const float advance = mono->CalcTextSizeA(kSize, FLT_MAX, 0.0f, "0").x;
  const std::size_t lines = result.json_lines.size();
  const ImGuiStyle& style = ImGui::GetStyle();
  const float pad = style.FramePadding.x;
  // A line is round(12 × 1.35) = 16 high, so one line of JSON still gets a box of 4 × 16 = 64 plus
  // padding, while a long text is held to max_height and scrolls.
  const float content_h = std::max(4.0f, static_cast<float>(lines)) * line_h + 2 * pad;
  const float height = std::min(max_height, content_h + style.ScrollbarSize);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, p.field);
  ImGui::BeginChild("json", ImVec2(0, height), true, ImGuiWindowFlags_HorizontalScrollbar);
  ImGui::PopStyleColor();
  ImGuiStorage* store = ImGui::GetStateStorage();
  const ImGuiID k_al = ImGui::GetID("sel-al"), k_ac = ImGui::GetID("sel-ac"), k_cl = ImGui::GetID("sel-cl"),
                k_cc = ImGui::GetID("sel-cc");
  // Without spacing the lines lie exactly line_h apart, which pos_at and the clipper both assume.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  // Taken inside the scrolled child, so it already moves with the scroll, and pos_at needs no
  // scroll offset.
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  // Only as wide as the widest line: a wider extent would bring up a
  // horizontal bar the text does not need.
  const float width = std::max(static_cast<float>(result.json_widest) * advance + 2 * pad, 1.0f);
  // The widest line's extent, so the horizontal bar covers it; the clipper
  // below reserves the height of the lines out of view.
  ImGui::Dummy(ImVec2(width, pad));
  const bool hovered = ImGui::IsWindowHovered();
  const ImVec2 mouse = ImGui::GetIO().MousePos;
  const auto pos_at = [&](ImVec2 m) {
    TextPos t;
    const float y = std::max(0.0f, m.y - origin.y - pad);
    t.line = std::min(lines == 0 ? 0 : lines - 1, static_cast<std::size_t>(y / line_h));
    const float x = std::max(0.0f, m.x - origin.x - pad);
    // Rounds to the nearest gap between characters: with an advance of 7, x = 10 gives 1 and x =
    // 11 gives 2.
    t.ch = static_cast<std::size_t>(std::lround(x / advance));
    return t;
  };
  // A press sets both ends to one point and so clears the old selection; a drag moves the second
  // end and leaves the first as the anchor. The drag asks for focus and not hover, so it goes on
  // when the mouse leaves the box.
  if (hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
    const TextPos t = pos_at(mouse);
    store->SetInt(k_al, static_cast<int>(t.line));
    store->SetInt(k_ac, static_cast<int>(t.ch));
    store->SetInt(k_cl, static_cast<int>(t.line));
    store->SetInt(k_cc, static_cast<int>(t.ch));
    ImGui::SetWindowFocus();
  } else if (ImGui::IsWindowFocused() && ImGui::IsMouseDragging(ImGuiMouseButton_Left)) {
    const TextPos t = pos_at(mouse);
    store->SetInt(k_cl, static_cast<int>(t.line));
    store->SetInt(k_cc, static_cast<int>(t.ch));
  }
  const ImGuiIO& io = ImGui::GetIO();
  if (ImGui::IsWindowFocused() && io.KeyCtrl) {
    const int key_a = ImGui::GetKeyIndex(ImGuiKey_A), key_c = ImGui::GetKeyIndex(ImGuiKey_C);
    if (key_a >= 0 && ImGui::IsKeyPressed(key_a) && lines > 0) {
      store->SetInt(k_al, 0);
      store->SetInt(k_ac, 0);
      store->SetInt(k_cl, static_cast<int>(lines - 1));
      store->SetInt(k_cc, static_cast<int>(utf8_length(result.json_line(lines - 1))));
    }
    if (key_c >= 0 && ImGui::IsKeyPressed(key_c)) {
      std::string text = json_selection_text(result, static_cast<std::size_t>(store->GetInt(k_al)),
                                             static_cast<std::size_t>(store->GetInt(k_ac)),
                                             static_cast<std::size_t>(store->GetInt(k_cl)),
                                             static_cast<std::size_t>(store->GetInt(k_cc)));
      if (!text.empty()) out.push_back(msg::CopyToClipboard{std::move(text)});
    }
  }
  TextPos sel_a{static_cast<std::size_t>(store->GetInt(k_al)), static_cast<std::size_t>(store->GetInt(k_ac))};
  TextPos sel_b{static_cast<std::size_t>(store->GetInt(k_cl)), static_cast<std::size_t>(store->GetInt(k_cc))};
  // Sorts these copies only. The stored ends keep the order of the drag, so the anchor is not lost
  // when the mouse moves back past it.
  if (sel_b < sel_a) std::swap(sel_a, sel_b);
  const bool selecting = sel_a < sel_b;

  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float scroll_x = ImGui::GetScrollX();
  const float view_w = ImGui::GetWindowWidth();
  // With an advance of 7, a view 700 wide and a scroll of 350 plus the padding, drawing starts at
  // character 50 and takes 102, however long the line is. The two extra cover characters cut by
  // the edges.
  const std::size_t first_ch = static_cast<std::size_t>(std::max(0.0f, (scroll_x - pad) / advance));
  const std::size_t shown_chars = static_cast<std::size_t>(view_w / advance) + 2;
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(lines), line_h);
  while (clipper.Step()) {
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
      const auto li = static_cast<std::size_t>(i);
      const std::string_view line = result.json_line(li);
      const float y = ImGui::GetCursorScreenPos().y;
      ImGui::Dummy(ImVec2(width, line_h));
      if (selecting && li >= sel_a.line && li <= sel_b.line) {
        const std::size_t from = li == sel_a.line ? sel_a.ch : 0;
        // One past the line's end marks the selected line break, so an empty line within the
        // selection is visible too.
        const std::size_t to = li == sel_b.line ? sel_b.ch : utf8_length(line) + 1;
        dl->AddRectFilled(ImVec2(origin.x + pad + static_cast<float>(from) * advance, y),
                          ImVec2(origin.x + pad + static_cast<float>(to) * advance, y + line_h), p.accent_soft);
      }
      // Only the characters in view of a long line are handed to the font.
      const std::size_t b0 = byte_of(line, first_ch);
      const std::size_t b1 = b0 + byte_of(line.substr(b0), shown_chars);
      const std::string_view part = line.substr(b0, b1 - b0);
      dl->AddText(mono, kSize, ImVec2(origin.x + pad + static_cast<float>(first_ch) * advance, y + (line_h - kSize) / 2),
                  p.text, part.data(), part.data() + part.size());
      if (recording_widgets()) {
        record_area(fmt::format("json:{}:{}", li, line), ImVec2(origin.x, y), ImVec2(origin.x + view_w, y + line_h));
      }
    }
  }
  ImGui::Dummy(ImVec2(width, pad));
  ImGui::PopStyleVar();
  ImGui::EndChild();
  // After EndChild the child itself is the last item, so the whole box is recorded.
  record_last_item("JSON text");
}

void json_view(const PreparedResult& result, Outbox& out) {
  json_header(out, result);
  // scroll_limit is asked after the header has been drawn, since it measures what is left below
  // the cursor.
  json_text_view(result, scroll_limit(), out);
}

}  // namespace qdb::app

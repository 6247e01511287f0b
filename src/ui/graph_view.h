// graph_view.h: the Graph view of the result pane: the toolbar above the
// canvas, the canvas (painting, gestures, the legend over it, the status
// line and the "graph-form" and "big-value" windows), and, in the
// information panel, the element panel with the inspector, its element
// buttons and the property editor. Each draws from the application state
// (read only) and asks for every change with a Message.
// GUI thread only, between NewFrame and Render, inside a window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "explore/explore.h"
#include "ui/window.h"

namespace qdb::app {

// --- toolbar and canvas
// "2D", "3D", the 3D depth, "Fit", "+ Node", "Save image" and the help line.
void graph_toolbar(const AppState& state, const QueryTab& tab, Outbox& out);
// "{:.0} %" of the depth × 100.
std::string depth_text(double depth);
// The canvas of the tab's graph with everything drawn over it.
void graph_canvas(const AppState& state, const QueryTab& tab, Outbox& out);
// Closes the canvas's windows when no canvas drew them this frame (another
// view or tab is shown): a modal left open unseen would take every click.
// Called once a frame after all views; the canvas opens them again.
void close_unseen_graph_windows();
// The toolbar, 6 points of space and the canvas.
void graph_result_view(const AppState& state, const QueryTab& tab, Outbox& out);

// Paints the graph of the entry (the 3D floor, relationships, nodes) with
// the canvas's top-left corner at `corner`.
void paint_graph(ImDrawList* dl, const GraphEntry& entry, const GraphPrefs& prefs, ImVec2 corner, const Palette& p);
// The graph of the entry alone as the PNG shows it, on a canvas of `size`
// with its top-left corner at (0, 0): the canvas's field and border and the
// graph, without the legend, the status line or anything around the canvas.
void paint_graph_image(ImDrawList* dl, const GraphEntry& entry, const GraphPrefs& prefs, ImVec2 size, const Palette& p);
// What a pointer drag that starts at `at` (canvas coordinates) does.
DragGesture drag_gesture_for(const Graph& graph, std::optional<std::pair<float, float>> at, bool link_modifier,
                             bool shift);
// The colour scaled byte by byte, alpha too: trunc(clamp(c·f + 0.5, 0, 255)).
ImU32 faded(ImU32 colour, float f);
// The fade of a relationship whose ends lie at these depths, and of a node.
float relationship_fade(const Graph& graph, float depth_a, float depth_b);
float node_fade(const Graph& graph, float depth);
// The status line's parts joined with " · ": the node cap, the graph's
// status text, the link hint; empty when none applies.
std::string graph_status_line(const GraphEntry& entry, bool link_active);

// --- legend
// "Legend", a row per label (the first 12) and "+{} more labels".
void legend(const std::vector<std::pair<std::string, std::size_t>>& counts, const Graph& graph,
            const GraphPrefs& prefs, Outbox& out);
void legend_row(std::string_view label, std::size_t count, const Graph& graph, const GraphPrefs& prefs, Outbox& out);
// "(no label)" for the empty label, else ":{}" with the label.
std::string legend_label_text(std::string_view label);
void graph_help_line(Dimension dimension);
std::string_view graph_help_text(Dimension dimension);

// --- the element panel
// The inspector of the current tab's selected element, when there is one;
// true when it took the information panel.
bool element_panel(const AppState& state, Outbox& out);
// The inspector's title ("{labels} #{id}", "[:{type}] #{id}") and
// subtitle (the caption, or "{} → {}" of the end nodes' captions).
std::pair<std::string, std::string> inspector_titles(const Graph& graph, const GraphPrefs& prefs, ElementRef element);
// What the "+ label" text sends once Enter ends it: none when it is blank.
std::optional<std::string> entered_label(std::string_view text);
// "Node" or "Relationship", the titles, the labels line, and the property
// cards with the element buttons, or the property editor.
void inspector(const AppState& state, const QueryTab& tab, const GraphEntry& entry, ElementRef element, Outbox& out);
void element_actions(ElementRef target, const GraphEntry& entry, std::uint64_t tab_id, Outbox& out);
void element_link_delete(ElementRef target, std::uint64_t tab_id, std::string_view title, std::string_view subtitle,
                         Outbox& out);
// The Delete form's words for the element.
std::string delete_name(ElementRef target, std::string_view title, std::string_view subtitle);

// --- property editor
// One frame of the editor; true when the user cancelled.
bool property_editor(const EditState& state, const ValueWindow& window, float max_height, Outbox& out);
// A small text button with a tooltip, recorded by its tooltip.
Response small_text_button(std::string_view text, std::string_view tooltip);
// The first 4 lines, at most 300 characters, and " …" when shorter than
// the text.
std::string value_preview(std::string_view text);
// "{} char{}" of the text's characters.
std::string char_count_text(std::string_view text);

// --- the "big-value" window and the "graph-form" dialog
// The window's content width for a display width W: 0.6 W within 420..1100.
float value_window_width(float display_width);
// The height of the scroll area around a text of `lines` lines for a
// display height H: as tall as the text area (16 rows at least), at most
// max(0.6 H, 240), so a small screen still shows 240 of text.
float value_window_scroll_height(float display_height, std::size_t lines);
// Draws the window's body; true when it asks to close.
bool value_window_body(const ValueWindow& window, const std::optional<EditState>& editor, Outbox& out);
// The body's parts: the title row (the name and "{} characters"); the
// "big-value-text" area, at least 16 rows, editable or read only (true when
// the text changed); the button row ("Done" and "Cancel" for an editor row,
// else "Close"; then "Copy"), which sets `close`.
void long_text_editor(std::string_view name, std::string_view text);
bool long_text_area(std::string& text, bool editable);
void long_text_editor(const ValueWindow& window, const std::optional<EditState>& editor, std::string_view text,
                      bool& close, Outbox& out);

// --- pickers: the entries of an open choice box; true when the bound value
// changed (the booleans' and the captions' are in window.h).
// The value kinds' picker over an editor row's kind.
bool value_type_picker(EditKind& kind);

struct GraphFormSubmission {
  std::variant<std::monostate, GraphEdit, std::string> result;  // an edit, or why the input is invalid
};
// The dialog's body over a copy of the form: text edits write into `form`.
void graph_form_view(GraphForm& form, GraphFormSubmission& submission, bool& close);
// The dialog's button row: the action (or "Working…" while busy, then
// disabled), which hands the prepared action to `submission`, and "Cancel",
// which sets `close`.
void graph_form_buttons(bool busy, std::string_view caption, const std::variant<GraphEdit, std::string>& prepared,
                        GraphFormSubmission& submission, bool& close);
// Carries out what the dialog reported (close, an invalid input, an edit).
void apply_graph_form_result(const GraphForm& form, const GraphFormSubmission& submission, bool close,
                             Outbox& out);
// The action the form's texts make, or the text of why they make none.
std::variant<GraphEdit, std::string> graph_form_action(const GraphForm& form);

}  // namespace qdb::app

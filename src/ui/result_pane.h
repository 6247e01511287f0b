// result_pane.h: the Result section of the Explore page: the view choice row
// with the summary, the empty, running and failed states, and the bodies of
// the Table and JSON views. Drawn every frame from the current tab and its
// prepared result (read only); every action is a Message in the outbox.
// The table lays out only the rows in view and the JSON view only the lines
// in view of its capped text, so a large result costs a frame no more than
// a small one. Selection in the JSON view lives in the toolkit's storage.
// GUI thread only, between NewFrame and Render, inside a window.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "bolt/packstream.h"
#include "explore/explore.h"
#include "explore/value_text.h"
#include "platform/theme.h"
#include "schedule/view_state.h"
#include "ui/window.h"

namespace qdb::app {

// The whole pane for the tab; the Graph view needs the state its graphs
// live in, the Schedule view the states it keeps per tab (none: a fresh
// state each frame).
void result_view(const QueryTab& tab, Outbox& out, const AppState* state = nullptr);
// "Graph", "Table", "JSON", "Spatial", "Schedule", "Plan"; then, when the
// tab is done, the Export menu and the summary at the row's right end.
void result_view_tabs(const QueryTab& tab, Outbox& out);
// "Query failed", the text whole, and "Copy error".
void failure_panel(std::string_view text, Outbox& out);

// --- the table
// Per column: max(name characters + 2, the longest cell text of the first
// 50 rows) × 7.6 + 20, within 90..380.
std::vector<float> column_widths(const std::vector<std::string>& columns, const std::vector<bolt::BoltValue::List>& rows);
// The text cut to `limit` characters, the last of them "…", when longer.
std::string truncate_chars(std::string_view text, std::size_t limit);
// How many characters a cell of the width shows: max((width − 16) / 7.3, 4).
std::size_t cell_char_limit(float width);
// The stripe of odd rows: the surface colour scaled for the palette.
ImU32 stripe_colour(const Palette& p);
void table_header(const std::vector<std::string>& columns, const std::vector<float>& widths);
void table_rows(std::size_t first, std::size_t last, const std::vector<bolt::BoltValue::List>& rows,
                const std::vector<float>& widths, Outbox& out);
Response table_cell(const ValueSummary& display, const std::string& text, float width, bool odd);
void table_view(const PreparedResult& result, Outbox& out);

// --- the JSON view
void json_header(Outbox& out, const PreparedResult& result);
void json_text_view(const PreparedResult& result, float max_height, Outbox& out);
void json_view(const PreparedResult& result, Outbox& out);
// The selected text of the JSON view's shown text between two positions
// (line, character), in either order: whole UTF-8 characters, so a
// character beyond U+FFFF is copied as it is.
std::string json_selection_text(const PreparedResult& result, std::size_t line_a, std::size_t char_a,
                                std::size_t line_b, std::size_t char_b);

}  // namespace qdb::app

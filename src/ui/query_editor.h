// query_editor.h: the Cypher editor of the Explore view, our own widget over
// TextBox: a line-number gutter, the text coloured by token kind and wrapped
// at the field's width, the bracket partner and find matches marked, and the
// completion popup. It changes no tab itself; every edit leaves as a
// SetQuery message.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "explore/cypher.h"
#include "explore/params.h"
#include "ui/window.h"
#include "ui/text_box.h"

namespace qdb::app {

struct QueryTab;

struct CompletionPopup {
  CompletionContext context;
  std::vector<CompletionItem> items;  // 1 to 12
  std::uint64_t tab = 0;
  std::size_t selected = 0;
  std::uint64_t run_id = 0;  // the tab's run when it opened: a run closes it
};

struct FindState {
  std::string needle;
  std::string replacement;
  std::size_t current = 0;
  bool match_case = false;
  bool focus_field = false;
};

struct HighlightRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  ImU32 background = 0;
};

// One piece of the coloured layout: bytes [start, end) of the text.
struct HighlightSection {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  ImU32 colour = 0;
  ImU32 background = 0;  // 0: none
  bool italic = false;
};

// The coloured layout description of a text, before it is laid out.
struct HighlightJob {
  std::vector<HighlightSection> sections;
  ImFont* font = nullptr;
  float size = 13.0f;
  float background_expand = 1.0f;
  float wrap_width = std::numeric_limits<float>::infinity();
  std::string_view overflow = "\u2026";
};

// The text split into token pieces, cut again at the ranges' edges; each
// piece in its token's colour, with the background of the last range that
// holds it. Offsets off a character boundary are dropped.
HighlightJob highlight_query(std::string_view text, const std::vector<HighlightRange>& ranges, ImFont* font);

// One laid-out row of the editor's text, in the text's own coordinates.
struct EditorRow {
  std::size_t first_char = 0;  // characters [first_char, end_char)
  std::size_t end_char = 0;
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;
  float top = 0.0f;
  float height = 0.0f;
  bool ends_line = true;  // false for a row a wrapped line continues on
};

// The text laid out for the field: the highlight job at the field's wrap
// width, and the rows it wraps into (monospace, so a row holds as many
// characters as the width has advances).
struct EditorLayout {
  HighlightJob job;
  std::vector<EditorRow> rows;
  float advance = 7.8f;
  float row_height = 16.0f;
  std::size_t columns = 0;  // characters per row; 0 never wraps
};
// The field's layout callback: `highlight_query` with the frame's ranges
// and the editor font, wrapped at `wrap_width`.
EditorLayout highlight_layouter(std::string_view text, float wrap_width, const std::vector<HighlightRange>& ranges);

// What the editor's text field leaves for the gutter after drawing.
struct TextFieldOutput {
  std::span<const EditorRow> rows;
  ImVec2 text_offset;            // screen position of the laid-out text's origin
  std::optional<ImRect> cursor;  // the cursor's rectangle in the text's coordinates
};
// The line numbers: one per text line on its first row, right-aligned at
// `right_x`; the cursor's line stronger while the editor has the focus.
void line_number_gutter(ImDrawList* painter, const TextFieldOutput& field, bool has_focus, float right_x);

struct EditorState {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> cursor;  // (tab id, byte offset)
  std::optional<double> flash_started;
  std::optional<CompletionPopup> popup;
  std::optional<FindState> find;
  // The tab whose next outside change of text is the editor's own edit (the
  // run bar's EXPLAIN and PROFILE rewrite the text): it is taken as one
  // undoable edit rather than a new text.
  std::optional<std::uint64_t> plan_rewrite;
  // Each tab's cursor, selection and undo history, and its scroll.
  struct Box {
    TextBox text;
    float scroll_y = 0.0f;
  };
  std::map<std::uint64_t, Box> boxes;
  // Each tab's parameters field.
  std::map<std::uint64_t, TextBox> params;
  // The find bar's two fields, shared by all tabs.
  TextBox find_text{true};
  TextBox replace_text{true};
};

// The editor's state between frames (GUI thread only).
EditorState& editor_state();

// Characters typed since the last frame, as GLFW's character callback gives
// them (32 bits, so characters above U+FFFF survive).
void push_typed_character(char32_t c);
void clear_typed_characters();
// The characters typed since the last frame, taken out of the queue: the
// field that has the keyboard focus types them.
std::u32string take_typed_characters();

// The gutter's width for a text: 7.8 points per digit of max(lines, 99),
// plus 14.
float line_number_gutter_width(std::string_view text);
// Lines as the gutter counts them: at least 1, one more after a final break.
std::size_t editor_line_count(std::string_view text);
// The colour of a token kind in the current palette.
ImU32 token_colour(EditorTokenKind kind);

// The find and replace bar over the tab's text, with the matches of the
// frame's start; returns true when it closed itself ("×" or Escape).
bool find_bar(FindState& find, EditorState& state, const std::vector<TextMatch>& matches, const QueryTab& tab,
              Outbox& out);

// A single-line field of our own over a TextBox (so characters above U+FFFF
// survive), `width` points wide, showing the hint while empty; a click in
// it or `take_focus` gives it the keyboard, Enter and Escape end it.
struct LineField {
  bool changed = false;
  bool focused = false;        // at the start of the frame
  bool enter_ended = false;    // Enter took the focus out
  bool escape = false;         // Escape pressed while focused
};
LineField line_field(const char* str_id, TextBox& box, const char* hint, float width, bool take_focus);

// The parameters panel of the tab: its status header and its field; edits
// leave as SetParams.
// The row above the parameters text: "Params", then the parse failure in
// the danger colour, "{n} set", or the hint for an empty map.
void params_header(const std::expected<ParamMap, std::string>& check);
void params_editor(const QueryTab& tab, EditorState& state, Outbox& out);

// One tab of the query tab strip: its title and its close square.
struct QueryTabResponse {
  Response tab;
  Response close;
  bool middle = false;  // the tab was clicked with the middle button
};
QueryTabResponse query_tab(std::string_view title, bool current);
// The close square's description: "Close {title}".
std::string close_button_info(std::string_view title);

// The inside of the completion popup: a row per item, the key help under
// them; the index of a clicked row.
std::optional<std::size_t> completion_list(const CompletionPopup& popup);

// One frame of the editor for the tab; `focus` asks for keyboard focus.
// Returns whether the editor had keyboard focus at the start of the frame;
// `escape_taken` is set when it used an Escape press.
bool query_editor_widget(const QueryTab& tab, const CompletionVocabulary& vocabulary, std::size_t rows,
                         EditorState& state, Outbox& out, bool focus, bool* escape_taken);

}  // namespace qdb::app

// query_editor.h: the Cypher editor of the Explore view, our own widget over
// TextBox: a line-number gutter, the text coloured by token kind, the
// bracket partner and find matches marked, and the completion popup. It
// changes no tab itself; every edit leaves as a SetQuery message.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <imgui.h>

#include "explore/cypher.h"
#include "ui/window.h"
#include "ui/text_box.h"

namespace qdb::app {

struct QueryTab;

struct CompletionPopup {
  CompletionContext context;
  std::vector<CompletionItem> items;  // 1 to 12
  std::uint64_t tab = 0;
  std::size_t selected = 0;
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

struct EditorState {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> cursor;  // (tab id, byte offset)
  std::optional<double> flash_started;
  std::optional<CompletionPopup> popup;
  std::optional<FindState> find;
  // Each tab's cursor, selection and undo history, and its scroll.
  struct Box {
    TextBox text;
    float scroll_y = 0.0f;
    float scroll_x = 0.0f;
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

// The parameters panel of the tab: its status header and its field; edits
// leave as SetParams.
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

// One frame of the editor for the tab; `focus` asks for keyboard focus.
// Returns whether the editor had keyboard focus at the start of the frame;
// `escape_taken` is set when it used an Escape press.
bool query_editor_widget(const QueryTab& tab, const CompletionSources& sources, std::size_t rows, EditorState& state,
                         Outbox& out, bool focus, bool* escape_taken);

}  // namespace qdb::app

// window.h: the window's chrome and pages, drawn every frame from the
// application state (read only), each control appending the Message it
// stands for to the frame's outbox: the top bar and rail, the log pane, the
// toasts, the dialogs, the central page area with the Server, MCP and
// Settings pages, and the information panel. Also the small operations
// they share (durations, the shortcut table, the desktop's opener).
// GUI thread only, between NewFrame and Render.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "schedule/view_state.h"
#include "shell/message.h"
#include "shell/toast.h"
#include "ui/widgets.h"

namespace qdb::app {

struct AppState;
struct Dashboard;
struct DashboardState;
struct DatabaseRow;
struct UserRow;
using Outbox = std::vector<Message>;

// A text run in a family, size and colour.
TextRun plain_text(std::string_view text, float size, ImU32 colour, FontFamily family = FontFamily::Proportional);

// --- durations and the opener
// "999 ns", "1 µs", "1.2 ms", "1.0 s".
std::string format_nanos(std::int64_t nanos);
// "999 ms", "1 s", "1 m 01 s", "1 h 00 m".
std::string duration_ms_text(std::uint64_t ms);
// Starts "xdg-open" with the absolute form of the path as its only
// argument, without waiting for it; nothing is left unreaped.
Fallible<> open_with_system(const std::string& path);

// --- shortcuts
struct Shortcut {
  std::string_view description;
  bool ctrl = false;
  bool shift = false;
  bool command = false;  // the platform's command key: Ctrl here
  int key = 0;  // the window system's key code (GLFW's), as ImGui 1.86 indexes KeysDown
  std::string_view key_name;
};
// The 13 global shortcuts, in the order the shortcut handling tries them.
std::span<const Shortcut> shortcut_table();
// "Ctrl+Shift+Tab", "F5".
std::string shortcut_text(const Shortcut& s);
// The chord of the record with the description.
std::string chord_of(std::string_view description);
// The 20 rows of the Keyboard section: chord text and description.
std::vector<std::pair<std::string, std::string>> keyboard_rows_list();
// Called by the window's GLFW key callback before Dear ImGui's: a press
// matching a row of the table, or Ctrl with Plus, Minus or 0, is kept for
// the next handle_shortcuts and withheld from every widget, as are its
// repeats; true when the event must not reach Dear ImGui. GUI thread only.
bool intercept_shortcut_key(int key, int action, int mods);
// The messages of the shortcuts taken since the last call: each row once,
// in table order, then the zoom steps.
void handle_shortcuts(const AppState& state, Outbox& out);

// --- chrome
extern const std::string_view kLogoIcon[7];
void top_bar(const AppState& state, Outbox& out);
void side_rail(const AppState& state, Outbox& out);
Response rail_icon(float size);

// --- log pane
bool log_filter_matches(const LogFilter& filter, const LogLine& line);
// The indices of the lines that pass the filter, oldest first, as the list
// draws them: kept between frames and brought up to date with the lines
// pushed since.
std::vector<std::size_t> log_matching_lines(const LogBuffer& log, const LogFilter& filter);
void log_pane(const AppState& state, Outbox& out);
void log_list(const AppState& state);
// "%H:%M:%S" of the local time, "—" when it cannot be shown.
std::string log_time_text(std::int64_t time_ms);

// --- toasts and dialogs
void toasts_area(const AppState& state, Outbox& out);
// One toast at a width of 340: its row of stripe, text, Undo and dismiss.
void toast_card(const Toast& toast, Outbox& out);
void toast_row(const Toast& toast, Outbox& out);
void confirm_quit_dialog(const AppState& state, Outbox& out);
void instance_dialogs(const AppState& state, Outbox& out);
// The dialog bodies the hosts above draw, one per open dialog.
void instance_form_body(const AppState& state, Outbox& out);
void switch_instance_body(const AppState& state, Outbox& out);
void delete_instance_body(const AppState& state, Outbox& out);
void quit_prompt(const AppState& state, Outbox& out);
void connection_dialog_body(const ExploreState& explore, Outbox& out);
// One field label of a form, on its own line.
void form_field_label(std::string_view text);
// One row of the connection grid: the label, then a 300-point field.
void form_grid_row(std::string_view label, const char* id, std::string& text, bool password, const char* hint);
// Starting, running or stopping: the local server is in use.
bool local_server_busy(const ServerStatus& status);
// "One instance runs at a time, so {current} stops first." and who is
// connected.
std::string switch_instance_text(std::string_view current, std::uint64_t clients);
std::string quit_prompt_text(std::uint64_t clients, std::uint16_t bolt_port);
// The selected instance cannot be deleted while its server is in use.
bool instance_delete_blocked(const AppState& state, const DeleteDialog& dialog);
// Not blocked, and the typed name equals the instance's byte for byte.
bool instance_delete_allowed(const AppState& state, const DeleteDialog& dialog);
// The local-instance form's action row: the action ("Working…" while busy)
// and "Cancel", both disabled while busy; `submit_now` submits as a press.
void instance_form_buttons(const InstanceForm& form, bool submit_now, Outbox& out);
// The window shown while the server stops at exit: 320 wide.
void stopping_window_body();
void app_dialogs(const AppState& state, Outbox& out);
// The action row of a schema dialog: the action ("Working…" while busy;
// enabled only for a statement, else its reason is the tooltip), then
// "Cancel", always enabled.
void schema_form_buttons(bool busy, std::string_view action, const std::expected<std::string, std::string>& preview,
                         Outbox& out);
// One row of a schema form's grid: the label, then a 280-point field bound to
// the text, showing the hint while empty.
void form_text_row(std::string_view label, const char* id, std::string& text, const char* hint);
void confirm_work_dialog(const AppState& state, Outbox& out);
// The window's own file chooser, while the state shows one.
void file_chooser_dialog(const AppState& state, Outbox& out);
// The schedule builder over the main window while the shell holds a working
// copy; drawn after the other dialogs (and after end_modals).
void schedule_builder_window(const AppState& state, Outbox& out);
// The builder's content, editing `model`; the buttons append
// WriteScheduleCall or KeepScheduleBuilder. `schema` may be null.
void schedule_builder_form(BuilderModel& model, const SchemaInfo* schema, Outbox& out);
// The height of the builder's two columns on a screen this high.
float builder_columns(float screen_height);
// The pick menu's entries, each the prefix and a name; a click puts the entry
// into `text` and returns true. The scroll form holds them at most 260 high.
bool schema_pick_list(std::string& text, std::span<const std::string> names, std::string_view prefix);
bool schema_pick_scroll(std::string& text, std::span<const std::string> names, std::string_view prefix);
// Ends the modals the dialog hosts left open; called once after the last.
void end_modals();
void stopping_notice();

// --- pages
void page_area(const AppState& state, Outbox& out);
void pages_sections(const AppState& state, Outbox& out);
template <class F>
void section_header(std::string_view number, std::string_view title, std::string_view subtitle, F&& content);
void section_card(std::string_view number, std::string_view title, std::string_view subtitle,
                  const std::function<void()>& content);
void target_strip(const AppState& state, Outbox& out);
// A title, its description and note on the left, wrapped to leave
// `controls_width` points free at the right for the controls drawn there.
void action_row(std::string_view title, std::string_view description, std::optional<std::string_view> note,
                float controls_width, const std::function<void()>& controls);
void transfers_list(const AppState& state);
// The databases of the server the dashboard reads: list, engine mode,
// create, and drop after the typed name.
void database_admin_section(const DashboardState& admin, Outbox& out);
void empty_state(std::string_view title, std::string_view text);
void muted_note(std::string_view text);
// "‹" while the information panel is closed: ToggleInfo.
void info_panel_reopen(const AppState& state, Outbox& out);
// A framed card (Palette::surface, a 1-point Palette::border_strong outline,
// Palette::corner_radius, margins of 10) around the contents.
void card_frame(const std::function<void()>& contents);
// The text laid out to the width, at least 18 points high.
void fixed_width_label(std::string_view text, float width);
// The label that follows the pointer while a row is dragged: wrapped to 80%
// of the dragged row's width.
void drag_ghost_label(std::string_view text, ImVec2 row_min, ImVec2 row_max);
// A single-line field across the available width showing the hint while
// empty; true when the text was edited.
bool entry_field(std::string& text, std::string_view hint);
// A caption and a 300-point drop-down in one row of a two-column table; the
// key chosen in this frame, if any. The shown text is the name of the first
// choice whose key is the current one, empty when none is.
template <class K>
std::optional<K> picker_row(std::string_view caption, std::string_view id,
                            std::span<const std::pair<K, std::string>> choices, const K& current);
// --- the choice pickers: the list bodies of the application's choice boxes,
// drawn while a box is open, one selectable entry per choice in a fixed
// order, the bound value's entry shown selected. A click on another entry
// stores its value and returns true; a click on the current one changes
// nothing (except where said).
// One entry per (value, label) row.
bool choice_list(std::uint32_t& bound, std::span<const std::pair<std::uint32_t, std::string>> rows);
// "Most work" (maxWork) ... "Idle time (soft)" (idle): a builder rule's kind key.
bool rule_kind_picker(std::string& kind);
// "String" 0 ... "Null (remove)" 6.
bool value_type_picker(std::uint8_t& kind);
bool bool_picker(bool& value);
// "Index" 0 ... "Point" 6.
bool index_kind_picker(std::uint8_t& kind);
bool similarity_picker(std::string& similarity);
// "Unique", "Required", "Node key", "Each unique", "Property type": every
// click stores a fresh kind, and "Property type" starts at "STRING".
bool constraint_kind_picker(ConstraintForm& form);
// The picker's label of a kind, empty for the kinds it does not offer.
std::string_view constraint_kind_label(ConstraintInfo::Kind kind);
bool property_type_picker(std::string& type);
// "TRACE" 0 ... "ERROR" 4.
bool log_level_picker(std::uint8_t& level);
bool spatial_group_picker(std::size_t& group, std::span<const std::string> labels);
bool schedule_picker(std::size_t& index, const ScheduleSet& set);
// "Resources" (only when some timeline is not a participant), "Participants",
// "All timelines".
bool timeline_group_picker(LaneGrouping& grouping, const Schedule& schedule);
bool bar_colour_picker(BarColouring& colour);
// The library's collections by name (their ids stored), then "New
// collection…" for the empty id.
bool collection_picker(std::string& collection_id, const Library& library);
bool engine_mode_picker(std::string& mode);
// "auto", then the keys: a click always sends SetLabelCaption for the label.
void caption_key_picker(std::string_view label, const std::optional<std::string>& caption_key,
                        std::span<const std::string> keys, Outbox& out);

void server_status_section(const AppState& state, Outbox& out);
// The five sections of a selected saved server (status, databases, running
// queries, users and roles, backups), drawn from what the dashboard read;
// nothing when no saved server is selected or it is not found.
void server_page_sections(const AppState& state, Outbox& out);
// The bodies of Activity and Users & roles, also on the local instance's page.
void activity_page(const AppState& state, Outbox& out);
void users_page(const AppState& state, Outbox& out);
// The outcome of the last batch with its dismiss button; nothing while none.
void admin_outcome_line(const DashboardState& admin, Outbox& out);
// The rows of the four-column database grid, and the create-database row;
// their actions are dropped while a batch runs.
void database_list_rows(const std::vector<DatabaseRow>& rows, bool busy, Outbox& out);
void new_database_row(const std::string& text, bool busy, Outbox& out);
// A running query on one line: white space runs collapsed, at most 160
// characters.
std::string running_query_text(std::string_view query);
// The dashboard's roles without PUBLIC, in order; none when they could not
// be read.
std::vector<std::string> assignable_roles(const Dashboard& dashboard);
// "suspended · must change password · home {}", the parts that apply.
std::string user_detail_text(const UserRow& user);
// "TLS, verified" (bolt+s://), "TLS, self-signed accepted" (bolt+ssc://),
// else "not encrypted".
std::string_view connection_security_text(std::string_view endpoint);
// The confirmation of a destructive batch and the new-user and set-password
// dialogs.
void user_dialogs(const AppState& state, Outbox& out);
void backup_restore_section(const AppState& state, Outbox& out);
// The reason a Backup & restore row is blocked (row 0, 1 or 2), or none.
std::optional<std::string> backup_row_reason(const AppState& state, int row);
void mcp_server_section(const AppState& state, Outbox& out);
void mcp_page(const AppState& state, Outbox& out);
void mcp_tools_section(const AppState& state, Outbox& out);
void mcp_audit_list(const AppState& state);
void settings_grid(const AppState& state, Outbox& out);
// The Look and Theme rows' tabs; a click sends its value, also when it is
// the current one.
void look_choices(const AppState& state, Outbox& out);
void theme_choices(const AppState& state, Outbox& out);
inline constexpr std::string_view kDocumentationUrl = "https://quarvel.com/docs/corvane";
// The audit table draws this many of the newest entries.
inline constexpr std::size_t kMcpAuditShown = 100;
void keyboard_grid();

// The three client configurations of the MCP page: the command line, the
// HTTP configuration and the standalone one.
struct McpClientConfig {
  std::string command;
  std::string http;
  std::string standalone;
};
McpClientConfig mcp_client_config(std::string_view endpoint, std::string_view bolt,
                                  const std::optional<std::string>& password);

// --- editor toolbar and run bar
// The status line of the query column (what the run bar shows beside Run).
std::string connection_status_text(const AppState& state);
// The override that disables Run, or none.
std::optional<std::string> status_override(const AppState& state);
void database_chooser(const AppState& state, Outbox& out);
// The toolbar's buttons, right to left: parameters, the schedule builder,
// clearing the editor and the snippet buttons of the tab's link.
void editor_toolbar(const AppState& state, Outbox& out);
// Run, Cancel, PROFILE and EXPLAIN with the status line; an Escape the
// editor took this frame does not cancel.
void run_bar(const AppState& state, Outbox& out, bool escape_taken = false);
// The name of the query target: the chosen connection's, or "{} on this
// computer" with the local instance's.
std::string instance_label(const AppState& state);
// What the title row of a tab shows: for a tab linked to a snippet that
// exists, its name, collection and description, with "● unsaved changes"
// while the tab's text or database differ; for a tab meant for a collection
// that exists, its title and "● not saved yet"; otherwise nothing.
struct TabTitleRow {
  bool shown = false;
  bool linked = false;
  std::string title;
  std::string collection;
  std::string description;
  std::string marker;
};
TabTitleRow tab_title_row(const Library& library, const QueryTab& tab);
// The current tab's title row at the top of the query section.
void query_tab_label(const AppState& state, Outbox& out);
// The Explore view's main area: the tab strip scrolling sideways and
// underlined across the width, then the sections "01" Query and "02"
// Result.
void query_tabs_strip(const AppState& state, Outbox& out);
// The query tabs: one per tab (a click selects it, a double click renames
// it inline), each with its close glyph, then "+" for a new tab.
void query_tabs(const AppState& state, Outbox& out);
// The current tab's editor, as many rows high as the kept editor height
// allows; serves the cursor and focus requests. True when Escape ended its
// editing in this frame.
bool query_editor(const AppState& state, Outbox& out);
// The 10-point grip under the editor: a drag sends the height that follows
// the pointer, a double click the default 140, and while it has the
// keyboard focus the up and down arrows 16 points less or more.
void editor_result_splitter(Outbox& out, float height);
// The query column: Ctrl+S, the tabs, the editor, the splitter, the
// parameters while shown, and the run bar with the status line.
void connection_status(const AppState& state, Outbox& out);

// --- the Explore sidebar
// The panel shown by the preferences: Servers (instances and connections),
// Snippets or Query history, under its heading.
void explore_sidebar(const AppState& state, Outbox& out);
// The Servers panel's "↻" and "+ Add" (a new instance or a connection).
void sidebar_header(Outbox& out);
// The inline rename field of a row or tab: takes the focus with the name
// selected in its first frame; an edit sends SetRenameText, Escape
// CancelRename, and Enter or leaving the field CommitRename.
void rename_field(const std::string& current, Outbox& out);

// --- information panel
bool info_panel_shown(const AppState& state);
void info_panel(const AppState& state, Outbox& out);

// --- the whole window
void draw_window(const AppState& state, Outbox& out);
// Whether the frame took an edge of input: a mouse button or key going down
// or up, a typed character or a turn of the wheel. A widget answers one
// with a change the window keeps for itself (the find bar closed by its ×,
// a field's text), which only the next frame draws, so the frame loop draws
// that frame before it sleeps. Between NewFrame and Render.
bool frame_took_input();

template <class F>
void section_header(std::string_view number, std::string_view title, std::string_view subtitle, F&& content) {
  section_card(number, title, subtitle, std::function<void()>(std::forward<F>(content)));
}

// The parts of picker_row that do not depend on the key type.
void picker_caption(std::string_view caption);
bool picker_begin(std::string_view id, std::string_view shown);
void picker_end();

template <class K>
std::optional<K> picker_row(std::string_view caption, std::string_view id,
                            std::span<const std::pair<K, std::string>> choices, const K& current) {
  std::string_view shown;
  for (const auto& [key, name] : choices) {
    if (key == current) {
      shown = name;
      break;
    }
  }
  picker_caption(caption);
  std::optional<K> chosen;
  if (picker_begin(id, shown)) {
    for (std::size_t i = 0; i < choices.size(); ++i) {
      ImGui::PushID(static_cast<int>(i));
      if (ImGui::Selectable(choices[i].second.c_str(), choices[i].first == current)) chosen = choices[i].first;
      ImGui::PopID();
    }
    picker_end();
  }
  return chosen;
}

}  // namespace qdb::app

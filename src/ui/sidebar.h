// sidebar.h: what the Explore sidebar is made of: the frame around a panel
// (title row, header controls, filter field, scroll area), the five kinds
// of row with their hover buttons and inline rename, the row menus, the
// database list, and the drag-and-drop reordering of the instance,
// connection, collection and snippet lists. Views only: every action is a
// Message appended to the frame's outbox, and nothing is kept between
// frames but what ImGui keeps (scroll offsets, the drag payload).
// GUI thread only, between NewFrame and Render.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "shell/message.h"
#include "ui/window.h"

namespace qdb::app {

struct AppState;
struct ExploreState;

// --- drag and drop
// A row's rectangle in screen points.
struct DropRect {
  float left = 0, top = 0, right = 0, bottom = 0;
};
struct DropTarget {
  RenameTarget key;
  std::size_t index = 0;  // in the stored list, shown or not
  DropRect rect;
};
// The drop targets of one list, built in the frame; consecutive targets
// touch (a new one raises the previous bottom to its top).
struct DropList {
  std::vector<DropTarget> targets;
  void add(RenameTarget key, std::size_t index, DropRect rect);
};
// Where a drop on the list would go, and the height of its insertion line.
struct DropPlan {
  std::size_t index = 0;
  float line_y = 0;
};
// The insertion point of a payload dragged over the list: none when the
// pointer is outside the zone (the targets from the first's top to the
// last's bottom, raised to `layout_bottom`, grown by `margin` up and down)
// or outside the clip rectangle (grown the same way), and none when the
// drop would leave the payload where it is.
std::optional<DropPlan> drop_plan(const DropList& list, float layout_bottom, DropRect clip, float margin,
                                  ImVec2 pointer, const RenameTarget& payload);

// The drag payload of a row: a type per kind of row, the row's ids as bytes.
const char* drag_payload_type(const RenameTarget& key);
std::string drag_payload_bytes(const RenameTarget& key);
// The row carried by ImGui's payload in flight, when it is one of ours.
std::optional<RenameTarget> payload_in_flight();

// After a row whose area is the drag source of `key`: the ghost while it is
// dragged, and its drop target.
void row_drag(DropList& list, ImRect row, const RenameTarget& key, std::string_view name, std::size_t index);
// After the list: the insertion line while a payload of the list's kind is
// over it, and on release the payload taken and its insertion index.
std::optional<std::pair<RenameTarget, std::size_t>> list_drop(const DropList& list, float margin);

// --- rows
enum class InstanceStatus : std::uint8_t { Stopped, Starting, Running, Stopping, Failed };
enum class ConnectionStatus : std::uint8_t { Idle, Connecting, Connected, Failed };

// What a row reports about its area (the row is one interactive area).
struct RowArea {
  bool clicked = false;         // a primary click (or keyboard activation)
  bool double_clicked = false;  // the second press of a double click
  bool contains_pointer = false;
  bool right_clicked = false;
  bool dragged = false;  // its payload is in flight
  ImRect rect;
};

struct ServerRowResult {
  RowArea area;
  bool delete_clicked = false;  // instance "×", connection "×" (remove)
  bool edit_clicked = false;
  bool start_stop_clicked = false;
};

struct InstanceRowInput {
  std::string_view name;
  std::string detail;
  InstanceStatus status = InstanceStatus::Stopped;
  bool selected = false;
  bool only_instance = false;
  bool running = false;
  bool start_stop_enabled = true;
  const RenameEdit* renaming = nullptr;
  std::string tooltip;
};
ServerRowResult instance_row(const InstanceRowInput& in, Outbox& out);

struct ConnectionRowInput {
  RenameTarget key;
  std::string_view name;
  std::string detail;
  ConnectionStatus status = ConnectionStatus::Idle;
  bool selected = false;
  const RenameEdit* renaming = nullptr;
  std::string tooltip;
};
ServerRowResult connection_row(const ConnectionRowInput& in, Outbox& out);

RowArea collection_row(const Collection& collection, bool selected, const RenameEdit* renaming, Outbox& out);
RowArea snippet_row(const Snippet& snippet, const Collection& collection, bool last_in_collection, bool selected,
                    int colour_state, const RenameEdit* renaming, Outbox& out);
RowArea history_row(const HistoryEntry& entry, std::size_t index, bool selected, int colour_state, Outbox& out);

// The 9 by 9 marker of a server row; the 20 by 20 tree guide of a snippet.
void status_marker(InstanceStatus status);
void status_marker(ConnectionStatus status);
void snippet_tree_guide(bool last);

// A query made one line: runs of white space become single spaces.
std::string one_line_query(std::string_view text);

// --- the frame and its parts
// The title, the header controls, the filter field, and the panel in its
// scroll area.
void sidebar_filter(const AppState& state, Outbox& out);
void sidebar_title_row(const AppState& state, Outbox& out);
// The one-line filter of a list: "×" (tooltip "Clear: {hint}") while the
// stored text is not empty, then the field across the rest of the row; an
// edit sends SetSidebarFilter.
void filter_field(const AppState& state, Panel kind, std::string_view hint, Outbox& out);
// The database list's filter row, `indent` points in.
void database_filter(float indent, const AppState& state, Outbox& out);
void database_list(const AppState& state, Outbox& out);

// --- row menus
// The context menu of a local instance. The list says which of its entries
// may be chosen; the two whose message depends on the server's state are
// handed back for the list to send, the others send their own.
struct InstanceMenuFlags {
  // In.
  bool start_stop_enabled = true;  // the instance can start, or its server can stop
  bool running = false;            // its server runs: the entry reads "Stop"
  bool delete_disabled = false;
  // Out.
  bool start_or_stop_chosen = false;
  bool delete_chosen = false;
};
// The flags the servers list passes for the instance at `index`: Start while
// it may start (not the selected one while its server stops), Stop while its
// server starts or runs, Delete… unless it is the only instance.
InstanceMenuFlags instance_menu_flags(const AppState& state, std::size_t index);
void instance_menu(std::string_view name, std::size_t position, std::size_t count, InstanceMenuFlags& flags,
                   Outbox& out);
void snippet_context_menu(Outbox& out, const SnippetLink& key, std::size_t position, std::size_t count,
                          std::span<const Collection> collections);
void move_to_menu(Outbox& out, const SnippetLink& key, std::span<const Collection* const> targets);
void database_context_menu(Outbox& out, std::string_view database);

}  // namespace qdb::app

// The Explore sidebar as far as the window's operations need it: the
// Servers panel lists the local instances and the saved connections (select,
// start and stop, edit, delete, rename in place, reorder by dragging, and
// the databases of the server in use), and the Snippets and History panels
// list their rows with the Undo-able deletions. Every control appends a
// message; nothing here changes the state.

#include <algorithm>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "platform/theme.h"
#include "shell/state.h"
#include "text/unicode.h"
#include "ui/snippet_dialogs.h"
#include "ui/window.h"

namespace qdb::app {
namespace {

constexpr int kKeyEscape = 256;
constexpr int kKeyF2 = 291;
constexpr const char* kInstancePayload = "qdb-instance";
// A row's own button yields to the buttons drawn over it.
constexpr ImGuiButtonFlags kOverlapped = static_cast<ImGuiButtonFlags>(ImGuiButtonFlags_AllowItemOverlap);
constexpr std::string_view kRowHint = "Drag to reorder \u00b7 F2 or double-click to rename \u00b7 right-click for more";

// What a row reports back to its panel.
struct RowClicks {
  bool clicked = false;         // a primary click on the row outside its buttons
  bool double_clicked = false;  // ... the second of a double click
  bool rename_key = false;      // F2 while the pointer is over the row
  bool button[3] = {};          // the hover buttons, rightmost first
  ImRect rect;
};

struct RowButton {
  std::string glyph;
  std::string tooltip;
  bool enabled = true;
  std::string disabled_tooltip;
};

// The 9-point marker of a server row: a square for an instance, a diamond
// for a connection; a spinner while it is on its way.
void status_marker(int state, bool diamond) {
  const Palette& p = current_palette();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(9.0f, 9.0f));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 c(at.x + 4.5f, at.y + 4.5f);
  // 0 stopped/idle, 1 busy, 2 running/connected, 3 failed.
  if (state == 1) {
    const float t = static_cast<float>(ImGui::GetTime()) * 6.0f;
    dl->PathArcTo(c, 5.0f, t, t + 4.2f, 12);
    dl->PathStroke(p.info, 0, 1.5f);
    return;
  }
  const ImU32 col = state == 2 ? p.accent_text : state == 3 ? p.danger : p.text_faint;
  if (diamond) {
    dl->AddQuadFilled(ImVec2(c.x, c.y - 4.5f), ImVec2(c.x + 4.5f, c.y), ImVec2(c.x, c.y + 4.5f), ImVec2(c.x - 4.5f, c.y),
                      col);
  } else {
    dl->AddRectFilled(ImVec2(at.x + 1.0f, at.y + 1.0f), ImVec2(at.x + 8.0f, at.y + 8.0f), col);
  }
}

// One instance or connection row: the marker, the name (or the rename
// field) and the detail text at the left; the hover buttons at the right.
// A row may be dragged by its whole area, carrying `drag_data` under the
// payload type `drag_type` (none: not draggable).
RowClicks server_row(std::string_view id, int marker, bool diamond, std::string_view name, std::string_view detail,
                     bool selected, const RenameEdit* renaming, std::span<const RowButton> buttons, std::string_view tip,
                     std::string_view label, const char* drag_type, std::string_view drag_data, Outbox& out) {
  const Palette& p = current_palette();
  RowClicks r;
  ImGui::PushID(std::string(id).c_str());
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  const ImVec2 size(width, 26.0f);
  r.rect = ImRect(at, ImVec2(at.x + size.x, at.y + size.y));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  // The whole row reacts to clicks; the buttons drawn over it take theirs.
  const bool pressed = ImGui::InvisibleButton("##row", size, kOverlapped);
  ImGui::SetItemAllowOverlap();
  record_last_item(label);
  if (drag_type && !renaming && ImGui::BeginDragDropSource()) {
    ImGui::SetDragDropPayload(drag_type, drag_data.data(), drag_data.size());
    text_label(plain_text(name, 12.0f, p.text));
    ImGui::EndDragDropSource();
  }
  // Still hovered while one of its own buttons is held, so the button stays.
  constexpr ImGuiHoveredFlags kOver =
      ImGuiHoveredFlags_AllowWhenOverlapped | ImGuiHoveredFlags_AllowWhenBlockedByActiveItem;
  const bool hovered_row = ImGui::IsItemHovered(kOver) && !ImGui::GetDragDropPayload();
  r.clicked = pressed;
  r.double_clicked = ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(0);
  r.rename_key = hovered_row && ImGui::IsKeyPressed(kKeyF2, false);
  if (ImGui::IsItemHovered() && !tip.empty()) ImGui::SetTooltip("%.*s", static_cast<int>(tip.size()), tip.data());
  const ImVec2 after = ImGui::GetCursorScreenPos();
  // The contents, over the row's area.
  ImGui::SetCursorScreenPos(ImVec2(at.x + 6.0f, at.y + 8.5f));
  status_marker(marker, diamond);
  ImGui::SameLine(0.0f, 6.0f);
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, at.y + 5.0f));
  float right = at.x + size.x - 6.0f;
  if (renaming) {
    ImGui::SetNextItemWidth(std::max(40.0f, right - ImGui::GetCursorScreenPos().x));
    rename_field(renaming->text, out);
  } else {
    text_label(plain_text(name, 12.0f, p.text, selected ? FontFamily::Bold : FontFamily::Proportional));
    ImGui::SameLine(0.0f, 6.0f);
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, at.y + 6.5f));
    text_label(plain_text(detail, 11.0f, p.text_muted));
    if (hovered_row || selected) {
      for (std::size_t i = 0; i < buttons.size() && i < 3; ++i) {
        right -= 20.0f;
        ImGui::SetCursorScreenPos(ImVec2(right, at.y + 4.0f));
        const RowButton& b = buttons[i];
        ImGui::BeginDisabled(!b.enabled);
        if (icon_button(b.glyph, b.tooltip).clicked) r.button[i] = true;
        ImGui::EndDisabled();
        if (!b.enabled && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
          ImGui::SetTooltip("%s", b.disabled_tooltip.c_str());
        }
      }
    }
  }
  // The frame behind: raised while hovered or selected, and the selection
  // bar at its left.
  dl->ChannelsSetCurrent(0);
  if (hovered_row || selected) dl->AddRectFilled(r.rect.Min, r.rect.Max, p.raised, p.corner_radius);
  if (selected) {
    dl->AddLine(ImVec2(r.rect.Min.x + 1.0f, r.rect.Min.y), ImVec2(r.rect.Min.x + 1.0f, r.rect.Max.y), p.accent_text, 2.0f);
  }
  dl->ChannelsMerge();
  ImGui::SetCursorScreenPos(after);
  ImGui::PopID();
  return r;
}

// A line under a server row: 26 points in, monospace at 11.
void row_note(std::string_view text, ImU32 colour) {
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + 26.0f);
  ImGui::PushTextWrapPos(0.0f);
  text_label(plain_text(text, 11.0f, colour, FontFamily::Monospace));
  ImGui::PopTextWrapPos();
}

void database_list(const AppState& st, Outbox& out) {
  const Palette& p = current_palette();
  const ExploreState& ex = st.explore;
  ImGui::Dummy(ImVec2(1.0f, 2.0f));
  if (ex.list_error) {
    row_note(fmt::format("Could not list databases: {}", *ex.list_error), p.danger);
    ImGui::Dummy(ImVec2(1.0f, 4.0f));
  } else if (ex.databases.empty()) {
    row_note("Connecting\u2026", p.text_faint);
    ImGui::Dummy(ImVec2(1.0f, 4.0f));
  }
  const auto effective = ex.effective_database();
  for (const DatabaseInfo& db : ex.databases) {
    const std::string& name = db.name;
    if (name == "system") continue;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + 26.0f);
    ImGui::PushID(name.c_str());
    ImGui::PushStyleColor(ImGuiCol_Text, p.text);
    if (ImGui::Selectable(name.c_str(), effective == name)) out.push_back(msg::Explore{explore_msg::SetDatabase{name}});
    ImGui::PopStyleColor();
    record_last_item(fmt::format("Database {}", name));
    ImGui::PopID();
  }
  ImGui::Dummy(ImVec2(1.0f, 6.0f));
}

const RenameEdit* renaming_of(const AppState& st, const RenameTarget& target) {
  return st.rename && st.rename->target == target ? &*st.rename : nullptr;
}

void servers_panel(const AppState& st, Outbox& out) {
  const Palette& p = current_palette();
  const ExploreState& ex = st.explore;
  const auto& list = st.instances.list;
  auto instance = [&](InstanceMsg m) { out.push_back(msg::InstanceMessage{std::move(m)}); };
  constexpr const char* kWords[] = {"STOPPED", "STARTING", "RUNNING", "STOPPING", "ERROR"};
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Instance& in = list[i];
    const bool is_selected = in.name == st.instances.selected;
    const bool active = is_selected && !ex.selected_server;
    const std::size_t state = is_selected ? st.server_status.state.index() : 0;
    const bool running = is_selected && st.server_status.is_starting_or_running();
    const bool stopping = is_selected && std::holds_alternative<ServerStatus::Stopping>(st.server_status.state);
    const int marker = state == 0 ? 0 : state == 2 ? 2 : state == 4 ? 3 : 1;
    const RowButton buttons[] = {
        {"\u00d7", fmt::format("Delete {}", in.name), list.size() >= 2, "Corvane needs one instance; make another first"},
        {"\u270e", fmt::format("Rename or delete {}", in.name), true, ""},
        {running ? "\u25a0" : "\u25b6", fmt::format("{} {}", running ? "Stop" : "Start", in.name), !stopping, ""},
    };
    const RenameTarget key{RenameTarget::Instance{in.name}};
    const std::string tip = fmt::format("{} \u00b7 127.0.0.1:{} \u00b7 {}\n\n{}", in.database, in.bolt_port, kWords[state],
                                        kRowHint);
    const RowClicks r = server_row(fmt::format("instance-{}", in.name), marker, false, in.name,
                                   fmt::format(":{}", in.bolt_port), active, renaming_of(st, key), buttons, tip,
                                   fmt::format("Instance {}", in.name), kInstancePayload, in.name, out);
    // Dragging an instance onto another row puts it in that row's place.
    if (ImGui::BeginDragDropTargetCustom(r.rect, ImGui::GetID(fmt::format("drop-{}", i).c_str()))) {
      if (const ImGuiPayload* payload = ImGui::AcceptDragDropPayload(kInstancePayload)) {
        std::string name(static_cast<const char*>(payload->Data), static_cast<std::size_t>(payload->DataSize));
        // Dropped on the lower half of a row: after it.
        const bool lower = ImGui::GetMousePos().y > (r.rect.Min.y + r.rect.Max.y) / 2;
        instance(instance_msg::Move{std::move(name), i + (lower ? 1 : 0)});
      }
      ImGui::EndDragDropTarget();
    }
    ImGui::Dummy(ImVec2(1.0f, 2.0f));
    if (r.button[0]) {
      instance(instance_msg::AskDelete{in.name});
    } else if (r.button[1]) {
      instance(instance_msg::OpenEdit{in.name});
    } else if (r.button[2]) {
      if (running) {
        out.push_back(msg::StopServer{});
      } else {
        instance(instance_msg::SelectAndStart{in.name});
      }
    } else if ((r.double_clicked || r.rename_key) && active) {
      out.push_back(msg::BeginRename{key});
    } else if (r.clicked && !active) {
      instance(instance_msg::Select{in.name});
    }
    if (is_selected) {
      if (const auto* e = std::get_if<ServerStatus::Error>(&st.server_status.state)) {
        row_note(e->message, p.danger);
        ImGui::Dummy(ImVec2(1.0f, 4.0f));
      }
    }
    if (active) {
      if (st.server_status.is_running()) {
        database_list(st, out);
      } else if (!std::holds_alternative<ServerStatus::Starting>(st.server_status.state)) {
        row_note("Start it to see its databases.", p.text_faint);
        ImGui::Dummy(ImVec2(1.0f, 4.0f));
      }
    }
  }
  for (const SavedConnection& c : ex.connections) {
    const bool active = ex.selected_server == c.id;
    const int marker = !active ? 0 : ex.list_error ? 3 : ex.server_description ? 2 : 1;
    const RowButton buttons[] = {{"\u00d7", fmt::format("Remove {}", c.name), true, ""},
                                 {"\u270e", fmt::format("Edit {}", c.name), true, ""}};
    const auto scheme = c.endpoint.find("://");
    const std::string detail = scheme == std::string::npos ? c.endpoint : c.endpoint.substr(scheme + 3);
    const RenameTarget key{RenameTarget::Connection{c.id}};
    const std::string tip = fmt::format("{} as {}\n\n{}", c.endpoint, c.user, kRowHint);
    const RowClicks r = server_row(fmt::format("connection-{}", c.id), marker, true, c.name, detail, active,
                                   renaming_of(st, key), buttons, tip, fmt::format("Connection {}", c.name), nullptr, {},
                                   out);
    ImGui::Dummy(ImVec2(1.0f, 2.0f));
    if (r.button[1]) {
      out.push_back(msg::Explore{explore_msg::OpenConnectionForm{c.id}});
    } else if (r.button[0]) {
      out.push_back(msg::Explore{explore_msg::DeleteConnection{c.id}});
    } else if (r.double_clicked || r.rename_key) {
      out.push_back(msg::BeginRename{key});
    } else if (r.clicked && !active) {
      out.push_back(msg::Explore{explore_msg::ChooseServer{c.id}});
    }
    if (active) database_list(st, out);
  }
  if (ex.connections.empty()) {
    ImGui::Dummy(ImVec2(1.0f, 8.0f));
    ImGui::PushTextWrapPos(0.0f);
    text_label(plain_text("+ Add connects Docker, remote or cloud servers.", 11.0f, p.text_faint, FontFamily::Monospace));
    ImGui::PopTextWrapPos();
  }
}

// A line of text that reacts to a click, with a "×" at its right while hovered.
struct ListRow {
  bool clicked = false;
  bool removed = false;
};
ListRow list_row(std::string_view id, std::string_view text, ImU32 colour, std::string_view remove_tip,
                 std::string_view label, std::string_view tip) {
  ListRow r;
  ImGui::PushID(std::string(id).c_str());
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  r.clicked = ImGui::InvisibleButton("##row", ImVec2(width, 20.0f), kOverlapped);
  ImGui::SetItemAllowOverlap();
  record_last_item(label);
  const bool hovered =
      ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenOverlapped | ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
  if (ImGui::IsItemHovered() && !tip.empty()) ImGui::SetTooltip("%.*s", static_cast<int>(tip.size()), tip.data());
  const ImVec2 after = ImGui::GetCursorScreenPos();
  ImGui::PushClipRect(at, ImVec2(at.x + width - 22.0f, at.y + 20.0f), true);
  draw_text_run(ImGui::GetWindowDrawList(), ImVec2(at.x + 4.0f, at.y + 3.0f), plain_text(text, 11.5f, colour), colour);
  ImGui::PopClipRect();
  if (hovered) {
    ImGui::SetCursorScreenPos(ImVec2(at.x + width - 20.0f, at.y + 1.0f));
    if (icon_button("\u00d7", remove_tip).clicked) r.removed = true;
  }
  ImGui::SetCursorScreenPos(after);
  ImGui::PopID();
  return r;
}

std::string one_line(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

void snippets_panel(const AppState& st, Outbox& out) {
  const Palette& p = current_palette();
  const auto& lib = st.explore.library;
  if (lib.collections.empty()) {
    text_label(plain_text("Save a query as a snippet to keep it here.", 11.5f, p.text_faint));
    return;
  }
  const auto& tab = st.explore.tab();
  for (std::size_t i = 0; i < lib.collections.size(); ++i) {
    const Collection& c = lib.collections[i];
    text_label(plain_text(fmt::format("{}  {}", c.name, c.snippets.size()), 12.0f, p.text, FontFamily::Bold));
    record_last_item(fmt::format("Collection {}", c.name));
    const std::string menu = fmt::format("collection-menu-{}", c.id);
    if (ImGui::IsItemClicked(ImGuiMouseButton_Right)) ImGui::OpenPopup(menu.c_str());
    if (ImGui::BeginPopup(menu.c_str())) {
      collection_menu(c, i, lib.collections.size(), out);
      ImGui::EndPopup();
    }
    for (const Snippet& s : c.snippets) {
      const bool current = tab.link && tab.link->collection_id == c.id && tab.link->snippet_id == s.id;
      const ListRow r = list_row(fmt::format("snippet-{}-{}", c.id, s.id), s.name, current ? p.accent_text : p.text,
                                 fmt::format("Delete snippet {} in {}", s.name, c.name),
                                 fmt::format("Snippet {} in {}", s.name, c.name), s.query);
      if (r.removed) {
        out.push_back(msg::Explore{explore_msg::RemoveSnippet{SnippetLink{c.id, s.id}}});
      } else if (r.clicked) {
        out.push_back(msg::Explore{explore_msg::OpenSnippet{SnippetLink{c.id, s.id}}});
      }
    }
    ImGui::Dummy(ImVec2(1.0f, 6.0f));
  }
}

void history_panel(const AppState& st, Outbox& out) {
  const Palette& p = current_palette();
  const auto& entries = st.explore.history.entries;
  if (entries.empty()) {
    text_label(plain_text("The queries you run appear here.", 11.5f, p.text_faint));
    return;
  }
  const auto order = st.explore.history.display_order();
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(order.size()));
  while (clipper.Step()) {
    for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
      const auto [stored, entry] = order[static_cast<std::size_t>(row)];
      const int i = static_cast<int>(stored);
      const HistoryEntry& e = *entry;
      const std::string line = one_line(e.query);
      const std::string tip = fmt::format("{}\n\n{} \u00b7 {}", e.query, log_time_text(e.at_ms),
                                          e.database.empty() ? "home" : e.database);
      const ListRow r = list_row(fmt::format("history-{}", i), line, p.text,
                                 fmt::format("Remove history entry {}", i + 1), fmt::format("Load from history: {}", line),
                                 tip);
      if (r.removed) {
        out.push_back(msg::Explore{explore_msg::RemoveHistoryEntry{static_cast<std::size_t>(i)}});
      } else if (r.clicked) {
        out.push_back(msg::Explore{explore_msg::OpenHistoryEntry{static_cast<std::size_t>(i)}});
      }
    }
  }
  clipper.End();
}

}  // namespace

void rename_field(const std::string& current, Outbox& out) {
  std::string text = current;
  // The first frame of a rename takes the focus with the whole name
  // selected, so typing replaces it.
  if (form_first_frame("rename-field")) ImGui::SetKeyboardFocusHere();
  const bool edited = ImGui::InputText("##rename", &text, ImGuiInputTextFlags_AutoSelectAll);
  record_last_item("Rename");
  if (ImGui::IsItemDeactivated()) {
    // Escape drops the edit; Enter or a click elsewhere keeps it.
    out.push_back(ImGui::IsKeyPressed(kKeyEscape, false) ? Message{msg::CancelRename{}} : Message{msg::CommitRename{}});
  } else if (edited) {
    out.push_back(msg::SetRenameText{std::move(text)});
  }
}

void sidebar_header(Outbox& out) {
  if (icon_button("\u21bb", "Refresh databases").clicked) out.push_back(msg::Explore{explore_msg::RefreshDatabases{}});
  ImGui::SameLine();
  if (plain_button("+ Add", true).clicked) ImGui::OpenPopup("add-server");
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("A new local instance, or a connection to another server");
  if (ImGui::BeginPopup("add-server")) {
    if (ImGui::MenuItem("New local instance\u2026")) out.push_back(msg::InstanceMessage{instance_msg::OpenNew{}});
    record_last_item("New local instance\u2026");
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Its own data folder and database");
    if (ImGui::MenuItem("Remote connection\u2026")) {
      out.push_back(msg::Explore{explore_msg::OpenConnectionForm{std::nullopt}});
    }
    record_last_item("Remote connection\u2026");
    ImGui::EndPopup();
  }
}

void explore_sidebar(const AppState& st, Outbox& out) {
  const Palette& p = current_palette();
  const char* titles[] = {"Servers", "Snippets", "Query history"};
  const Panel panel = st.prefs.panel;
  text_label(caption_text(titles[static_cast<int>(panel) % 3]).coloured(p.text));
  if (panel == Panel::Servers) {
    ImGui::SameLine();
    const float w = 20.0f + ImGui::GetStyle().ItemSpacing.x + text_run_size(caption_text("+ Add").sized(10.5f)).x + 24.0f;
    ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - w));
    sidebar_header(out);
  } else if (panel == Panel::Snippets) {
    ImGui::SameLine();
    const float w = text_run_size(caption_text("Import").sized(10.5f)).x + text_run_size(caption_text("+ New").sized(10.5f)).x +
                    ImGui::GetStyle().ItemSpacing.x + 48.0f;
    ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - w));
    snippets_header(out);
  }
  ImGui::Dummy(ImVec2(1.0f, 6.0f));
  ImGui::BeginChild("sidebar-body");
  switch (panel) {
    case Panel::Servers: servers_panel(st, out); break;
    case Panel::Snippets: snippets_panel(st, out); break;
    case Panel::History: history_panel(st, out); break;
  }
  ImGui::EndChild();
}

}  // namespace qdb::app

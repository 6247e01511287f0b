// The Explore sidebar: the frame around the panel shown, the Servers,
// Snippets and History panels, their rows (each one interactive area with
// the row's buttons drawn over it), the inline rename, the row menus and the
// reordering of rows by drag and drop. Every control appends a message;
// nothing here changes the state.

#include "ui/sidebar.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "explore/list_filter.h"
#include "platform/theme.h"
#include "shell/state.h"
#include "text/unicode.h"
#include "ui/query_editor.h"
#include "ui/snippet_dialogs.h"
#include "ui/text_box.h"
#include "ui/window.h"

namespace qdb::app {
namespace {

constexpr int kKeyF2 = 291;
// The row area is pressed on release, and once more on the press that makes
// a double click (whose release then counts for nothing); a drag never
// presses it.
constexpr ImGuiButtonFlags kRowFlags = static_cast<ImGuiButtonFlags>(
    ImGuiButtonFlags_AllowItemOverlap | ImGuiButtonFlags_PressedOnClickRelease | ImGuiButtonFlags_PressedOnDoubleClick);
constexpr std::string_view kServerHint =
    "Drag to reorder \u00b7 F2 or double-click to rename \u00b7 right-click for more";
constexpr std::string_view kCollectionHint =
    "Drag to reorder \u00b7 F2 or double-click to rename \u00b7 right-click for more";
constexpr std::string_view kSnippetHint = "Click to open \u00b7 drag to reorder \u00b7 F2 to rename \u00b7 right-click for more";
// The width of one row button. hover_buttons steps left by it and the rows subtract it from the
// space for their text, so both must use the same value or text would run under the buttons.
constexpr float kButtonSlot = 20.0f;

// Messages are appended in call order, and several callers below send two in a row where the
// second depends on the first.
void explore(Outbox& out, ExploreMsg m) { out.push_back(msg::Explore{std::move(m)}); }

// Each channel times the factor, rounded to the nearest byte.
ImU32 scaled(ImU32 c, float f, float add = 0.0f) {
  // The cast drops the fraction, so rounding comes from the add argument: 255 at 0.12 gives 30.6,
  // which becomes 30 with the default and 31 with an add of 0.5. Alpha is scaled with the colour
  // channels, so an opaque colour also turns translucent. The clamp keeps a large factor from
  // spilling into the neighbouring channel's bits.
  auto ch = [&](int shift) {
    const float v = static_cast<float>((c >> shift) & 0xFF) * f + add;
    return static_cast<ImU32>(std::clamp(v, 0.0f, 255.0f)) << shift;
  };
  return ch(IM_COL32_R_SHIFT) | ch(IM_COL32_G_SHIFT) | ch(IM_COL32_B_SHIFT) | ch(IM_COL32_A_SHIFT);
}

// A string_view need not end in a NUL, so its length is passed along. The fixed format also means
// that a percent sign in a query or description is shown as it is.
void tooltip_text(std::string_view text) { ImGui::SetTooltip("%.*s", static_cast<int>(text.size()), text.data()); }

// The row area: one invisible button over the whole row, which the row's
// own buttons overlap. Its id comes from the salt and the row's identity.
RowArea row_area(std::string_view salt, std::string_view identity, float height, std::string_view label,
                 const RenameTarget* drag) {
  // Two ids are pushed here and stay pushed on return. The caller draws the row's buttons and
  // rename field under them, so equal labels in different rows get different ids, and then calls
  // end_row_area exactly once.
  RowArea r;
  ImGui::PushID(std::string(salt).c_str());
  ImGui::PushID(std::string(identity).c_str());
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // ImGui asserts on an invisible button of zero size, which a sidebar squeezed to nothing would
  // ask for.
  const float width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  r.clicked = ImGui::InvisibleButton("##row", ImVec2(width, height), kRowFlags);
  // Items drawn later over this area can take the hover and the click from it; without this the
  // row would swallow presses meant for its buttons.
  ImGui::SetItemAllowOverlap();
  record_last_item(label);
  // The row's ids are the payload while it is dragged.
  if (drag && ImGui::BeginDragDropSource(ImGuiDragDropFlags_SourceNoPreviewTooltip)) {
    const std::string bytes = drag_payload_bytes(*drag);
    // ImGui copies the bytes into its own payload storage, so the local string may go out of scope
    // at once.
    ImGui::SetDragDropPayload(drag_payload_type(*drag), bytes.data(), bytes.size());
    ImGui::EndDragDropSource();
  }
  if (drag) {
    // Read back after the source block, so the row already counts as dragged on the frame the drag
    // starts. The comparison is by identity, which finds the same row again on later frames.
    const auto payload = payload_in_flight();
    r.dragged = payload && *payload == *drag;
  }
  r.rect = ImRect(at, ImVec2(at.x + width, at.y + height));
  // kRowFlags presses the area on the second press of a double click, so double_clicked implies
  // clicked. Callers that treat the two differently have to test double_clicked first.
  r.double_clicked = r.clicked && ImGui::IsMouseDoubleClicked(0);
  // A plain rectangle test, not the item's hover: it holds while the pointer is over one of the
  // row's buttons, while another row is the active item during a drag, and while a popup is open.
  // Dropping a snippet on a collection row depends on the drag case.
  r.contains_pointer = ImGui::IsMouseHoveringRect(r.rect.Min, r.rect.Max, true) && ImGui::IsWindowHovered(
      ImGuiHoveredFlags_AllowWhenBlockedByActiveItem | ImGuiHoveredFlags_AllowWhenBlockedByPopup);
  // IsItemHovered speaks of the last item, so this has to stay ahead of anything else the row
  // draws.
  r.right_clicked = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenOverlapped) && ImGui::IsMouseClicked(1);
  return r;
}
// Undoes the two PushID calls of row_area; an early return between the two would leave the id
// stack unbalanced.
void end_row_area() {
  ImGui::PopID();
  ImGui::PopID();
}

// Hovered: the pointer is in the row and no row is being dragged.
bool row_hovered(const RowArea& r) { return r.contains_pointer && !ImGui::GetDragDropPayload(); }

// A button over a row. With enabled false it is drawn disabled, and disabled_tooltip tells the
// user why when the pointer rests on it.
struct HoverButton {
  std::string glyph;
  std::string tooltip;
  bool enabled = true;
  std::string disabled_tooltip;
};

// The row's buttons from the right edge leftwards; which were clicked.
std::vector<bool> hover_buttons(std::span<const HoverButton> buttons, float right, float top) {
  // The result runs parallel to the input, and index 0 is the rightmost button. With right at 200,
  // buttons 0, 1 and 2 start at x 180, 160 and 140.
  std::vector<bool> clicked(buttons.size(), false);
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    right -= kButtonSlot;
    ImGui::SetCursorScreenPos(ImVec2(right, top));
    const HoverButton& b = buttons[i];
    ImGui::BeginDisabled(!b.enabled);
    if (icon_button(b.glyph, b.tooltip).clicked) clicked[i] = true;
    ImGui::EndDisabled();
    // A disabled item does not report hover by default, so the flag is needed for the explanation
    // to appear.
    if (!b.enabled && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) tooltip_text(b.disabled_tooltip);
  }
  return clicked;
}

// Splits the draw list so the row's frame lands behind its contents.
struct RowLayers {
  // Contents go to channel 1 first and the frame to channel 0 later; merging puts channel 0
  // underneath. The destructor merges on the way out of the row function. ImGui does not allow a
  // draw list to be split twice at once, so code inside a row must not split the same list again.
  ImDrawList* dl;
  explicit RowLayers(ImDrawList* list) : dl(list) {
    dl->ChannelsSplit(2);
    dl->ChannelsSetCurrent(1);
  }
  // There is no way back to the front channel, so call this once the row's contents are drawn.
  void behind() { dl->ChannelsSetCurrent(0); }
  ~RowLayers() { dl->ChannelsMerge(); }
};

// A dragged row: the panel colour at 70 % behind it.
void dragged_fill(ImDrawList* dl, const RowArea& r) {
  const Palette& p = current_palette();
  if (r.dragged) dl->AddRectFilled(r.rect.Min, r.rect.Max, scaled(p.surface, 0.7f, 0.5f), p.corner_radius);
}

void selection_bar(ImDrawList* dl, const ImRect& r) {
  dl->AddLine(ImVec2(r.Min.x + 1.0f, r.Min.y), ImVec2(r.Min.x + 1.0f, r.Max.y), current_palette().accent_text, 2.0f);
}

ImU32 name_colour(int state) {
  const Palette& p = current_palette();
  // State 1 gives the accent colour, 2 the danger colour, and other values the normal text colour.
  // The panels here pass 1 for the entry matching the current tab and 0 for the rest.
  return state == 1 ? p.accent_text : state == 2 ? p.danger : p.text;
}

void spinner(ImVec2 min, ImVec2 max) {
  // The angle comes straight from the clock, so no state is kept per spinner. At 6 radians a
  // second a turn takes about 1.05 s; the arc spans 4.2 radians, some 240 degrees, and the gap
  // makes the turning visible.
  const float t = static_cast<float>(ImGui::GetTime()) * 6.0f;
  const ImVec2 c((min.x + max.x) / 2, (min.y + max.y) / 2);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->PathArcTo(c, (max.x - min.x) / 2 - 1.0f, t, t + 4.2f, 12);
  dl->PathStroke(current_palette().info, 0, 1.5f);
}

// One instance or connection row: marker, name (or the rename field) and
// detail at the left, the buttons at the right.
template <class Marker>
ServerRowResult server_row(const RenameTarget& key, std::string_view identity, std::string_view label, std::string_view name,
                           const std::string& detail, bool selected, const RenameEdit* renaming,
                           std::span<const HoverButton> buttons, const std::string& tip, Marker&& marker, Outbox& out) {
  // row_area claims the full 26 points of layout first. The marker, texts and buttons are then
  // placed over it by absolute position, and the cursor returns to the saved spot at the end, so
  // the contents cannot shift the next row.
  const Palette& p = current_palette();
  ServerRowResult r;
  RowLayers layers(ImGui::GetWindowDrawList());
  // A row being renamed is not a drag source, so dragging the mouse in its text field selects text
  // instead of moving the row.
  r.area = row_area("server", identity, 26.0f, label, renaming ? nullptr : &key);
  const ImRect rect = r.area.rect;
  const bool hovered = row_hovered(r.area);
  // This must come before the marker is drawn, because the marker adds an item of its own and
  // IsItemHovered would then ask about that one.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenOverlapped) && !ImGui::GetDragDropPayload() && !tip.empty()) {
    tooltip_text(tip);
  }
  const ImVec2 after = ImGui::GetCursorScreenPos();
  // The marker is 9 high in a row of 26, so it starts (26 - 9) / 2 = 8.5 below the top, written
  // here as 3 + 5.5.
  ImGui::SetCursorScreenPos(ImVec2(rect.Min.x + 6.0f, rect.Min.y + 3.0f + 5.5f));
  marker();
  float x = rect.Min.x + 6.0f + 9.0f + 6.0f;
  const float right = rect.Max.x - 6.0f;
  if (renaming) {
    ImGui::SetCursorScreenPos(ImVec2(x, rect.Min.y + 3.0f));
    ImGui::SetNextItemWidth(std::max(40.0f, right - x));
    rename_field(renaming->text, out);
  } else {
    // The texts stop where the buttons begin.
    const bool buttons_shown = hovered || selected;
    // In a row from 0 to 300 the right limit is 294; three buttons move the end of the text to
    // 234. The space is given back when the row is neither hovered nor selected.
    const float text_right = buttons_shown ? right - kButtonSlot * static_cast<float>(buttons.size()) : right;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // In a very narrow sidebar text_right can fall left of x; the maximum then gives an empty clip
    // rectangle rather than an inverted one. The name and the detail share this clip, so a long
    // name pushes the detail out of sight.
    dl->PushClipRect(ImVec2(x, rect.Min.y), ImVec2(std::max(x, text_right), rect.Max.y), true);
    const TextRun n = plain_text(name, 12.0f, p.text, selected ? FontFamily::Bold : FontFamily::Proportional);
    const ImVec2 ns = text_run_size(n);
    draw_text_run(dl, ImVec2(x, std::floor(rect.Min.y + (26.0f - ns.y) / 2)), n, p.text);
    x += ns.x + 6.0f;
    const TextRun d = plain_text(detail, 11.0f, p.text_muted);
    const ImVec2 ds = text_run_size(d);
    draw_text_run(dl, ImVec2(x, std::floor(rect.Min.y + (26.0f - ds.y) / 2)), d, p.text_muted);
    dl->PopClipRect();
    if (buttons_shown) {
      const auto clicked = hover_buttons(buttons, right, rect.Min.y + 3.0f);
      // Meaning goes by position: 0 deletes, 1 edits, 2 starts or stops. Connection rows pass two
      // buttons, hence the size checks. Reordering the arrays in instance_row or connection_row
      // would silently swap these actions.
      if (!clicked.empty() && clicked[0]) r.delete_clicked = true;
      if (clicked.size() > 1 && clicked[1]) r.edit_clicked = true;
      if (clicked.size() > 2 && clicked[2]) r.start_stop_clicked = true;
    }
  }
  layers.behind();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (hovered || selected) dl->AddRectFilled(rect.Min, rect.Max, p.raised, p.corner_radius);
  dragged_fill(dl, r.area);
  if (selected) selection_bar(dl, rect);
  ImGui::SetCursorScreenPos(after);
  end_row_area();
  return r;
}

// A line under a server row: 26 points in, monospace at 11.
void row_note(std::string_view text, ImU32 colour) {
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + 26.0f);
  // Wrap position 0 wraps at the right edge of the window's content, so a long server error grows
  // downwards instead of being cut off.
  ImGui::PushTextWrapPos(0.0f);
  text_label(plain_text(text, 11.0f, colour, FontFamily::Monospace));
  ImGui::PopTextWrapPos();
}

// The result points into the state and is null unless exactly this row is being renamed. Use it
// within the frame; it does not outlive a change to the state.
const RenameEdit* renaming_of(const AppState& st, const RenameTarget& target) {
  return st.rename && st.rename->target == target ? &*st.rename : nullptr;
}

// Key repeat is off, so holding the key gives one press. The panels pair this with
// contains_pointer, which means F2 acts on the row under the pointer, not on a focused row.
bool f2_pressed() { return ImGui::IsKeyPressed(kKeyF2, false); }

// The clip rectangle of the scroll area the lists are drawn in.
DropRect clip_rect() {
  const ImRect c = ImGui::GetCurrentWindow()->ClipRect;
  return DropRect{c.Min.x, c.Min.y, c.Max.x, c.Max.y};
}

// A missing entry and one of nothing but white space both come back empty, which callers take as
// no filter. filter_field keeps the untrimmed text, so a trailing space stays in the field while
// the user types.
std::string filter_text(const AppState& st, Panel kind) {
  const auto it = st.sidebar_filters.find(kind);
  return it == st.sidebar_filters.end() ? std::string() : std::string(trim_white_space(it->second));
}

void connection_menu(const SavedConnection& c, std::size_t index, std::size_t count, Outbox& out) {
  if (ImGui::MenuItem("Open dashboard")) {
    // The server is chosen before the view is switched, so the dashboard that opens belongs to
    // this connection.
    explore(out, explore_msg::ChooseServer{c.id});
    out.push_back(msg::SetView{View::Server});
  }
  if (ImGui::MenuItem("Rename")) out.push_back(msg::BeginRename{RenameTarget{RenameTarget::Connection{c.id}}});
  if (ImGui::MenuItem("Edit\u2026")) explore(out, explore_msg::OpenConnectionForm{c.id});
  if (auto to = move_up_down_buttons(index, count)) explore(out, explore_msg::MoveConnection{c.id, *to});
  if (ImGui::MenuItem("Remove")) explore(out, explore_msg::DeleteConnection{c.id});
}

// A right-click on the row opens its menu, kept under the row's id.
template <class F>
void row_menu(const RowArea& area, std::string_view id, F&& body) {
  // OpenPopup and BeginPopup must see the same id stack. This runs after the row has popped its
  // own ids, so the callers push the row's index around the call; otherwise rows would share one
  // popup.
  const std::string popup(id);
  if (area.right_clicked) ImGui::OpenPopup(popup.c_str());
  if (ImGui::BeginPopup(popup.c_str())) {
    body();
    ImGui::EndPopup();
  }
}

void servers_panel(const AppState& st, Outbox& out) {
  const Palette& p = current_palette();
  const ExploreState& ex = st.explore;
  const auto& list = st.instances.list;
  auto instance = [&](InstanceMsg m) { out.push_back(msg::InstanceMessage{std::move(m)}); };
  // Indexed by InstanceStatus, so the words must stay in the enum's order.
  constexpr const char* kWords[] = {"STOPPED", "STARTING", "RUNNING", "STOPPING", "ERROR"};
  DropList instance_drops;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Instance& in = list[i];
    const bool is_selected = in.name == st.instances.selected;
    // An instance can remain the selected one while a saved connection is being explored. Then
    // is_selected still governs its status, but the row is not marked as active and shows no
    // databases.
    const bool active = is_selected && !ex.selected_server;
    // The state holds one server status, which belongs to the selected instance; the others are
    // shown as stopped. The cast takes the variant's index as the enum value, so the alternatives
    // of ServerStatus and the values of InstanceStatus must keep the same order.
    const auto status = is_selected ? static_cast<InstanceStatus>(st.server_status.state.index()) : InstanceStatus::Stopped;
    InstanceRowInput row;
    row.name = in.name;
    row.detail = fmt::format(":{}", in.bolt_port);
    row.status = status;
    row.selected = active;
    // These flags travel both ways: they enable or disable entries going in, and instance_menu
    // sets the chosen ones, which are handled below together with the row's buttons.
    InstanceMenuFlags menu = instance_menu_flags(st, i);
    row.only_instance = menu.delete_disabled;
    row.running = menu.running;
    row.start_stop_enabled = menu.start_stop_enabled;
    const RenameTarget key{RenameTarget::Instance{in.name}};
    row.renaming = renaming_of(st, key);
    row.tooltip = fmt::format("{} \u00b7 127.0.0.1:{} \u00b7 {}\n\n{}", in.database, in.bolt_port,
                              kWords[static_cast<int>(status)], kServerHint);
    const ServerRowResult r = instance_row(row, out);
    ImGui::PushID(static_cast<int>(i));
    row_menu(r.area, "instance-menu", [&] { instance_menu(in.name, i, list.size(), menu, out); });
    ImGui::PopID();
    row_drag(instance_drops, r.area.rect, key, in.name, i);
    ImGui::Dummy(ImVec2(1.0f, 2.0f));
    // One chain, so a row sends one kind of action a frame. The buttons and menu choices are
    // tested before the row's own click and therefore win when both are reported.
    if (r.delete_clicked || menu.delete_chosen) {
      instance(instance_msg::AskDelete{in.name});
    } else if (r.edit_clicked) {
      instance(instance_msg::OpenEdit{in.name});
    } else if (r.start_stop_clicked || menu.start_or_stop_chosen) {
      // Running also covers a server that is still starting, so that can be stopped too.
      // StopServer needs no name, since the flag can be set for the selected instance alone.
      if (row.running) {
        out.push_back(msg::StopServer{});
      } else {
        instance(instance_msg::SelectAndStart{in.name});
      }
    } else if ((r.area.double_clicked || (r.area.contains_pointer && f2_pressed())) && active) {
      if (!row.renaming) out.push_back(msg::BeginRename{key});
    } else if (r.area.clicked && !active) {
      instance(instance_msg::Select{in.name});
    }
    // Tested with is_selected rather than active, so a failed start stays readable while a
    // connection is being explored.
    if (is_selected) {
      if (const auto* e = std::get_if<ServerStatus::Error>(&st.server_status.state)) {
        row_note(e->message, p.danger);
        ImGui::Dummy(ImVec2(1.0f, 4.0f));
      }
    }
    if (active) {
      // A starting server gets neither the list nor the note, as its marker already spins;
      // stopped, stopping and failed servers get the note.
      if (st.server_status.is_running()) {
        database_list(st, out);
      } else if (status != InstanceStatus::Starting) {
        row_note("Start it to see its databases.", p.text_faint);
        ImGui::Dummy(ImVec2(1.0f, 4.0f));
      }
    }
  }
  // Called once all instance rows are drawn, when the cursor marks the end of the list. std::get
  // cannot throw here, because list_drop returns a payload of the same kind as the rows it was
  // given.
  if (auto drop = list_drop(instance_drops, 10.0f)) {
    instance(instance_msg::Move{std::get<RenameTarget::Instance>(drop->first.target).name, drop->second});
  }
  DropList connection_drops;
  for (std::size_t i = 0; i < ex.connections.size(); ++i) {
    const SavedConnection& c = ex.connections[i];
    const bool active = ex.selected_server == c.id;
    ConnectionRowInput row;
    row.name = c.name;
    const auto scheme = c.endpoint.find("://");
    row.detail = scheme == std::string::npos ? c.endpoint : c.endpoint.substr(scheme + 3);
    // An inactive connection is idle whatever happened before, since the list error and
    // description in the state belong to the chosen server. An error outranks a description, and
    // having neither means that the answer is still awaited.
    row.status = !active                  ? ConnectionStatus::Idle
                 : ex.list_error          ? ConnectionStatus::Failed
                 : ex.server_description ? ConnectionStatus::Connected
                                          : ConnectionStatus::Connecting;
    row.selected = active;
    const RenameTarget key{RenameTarget::Connection{c.id}};
    row.renaming = renaming_of(st, key);
    row.key = key;
    row.tooltip = fmt::format("{} as {}\n\n{}", c.endpoint, c.user, kServerHint);
    const ServerRowResult r = connection_row(row, out);
    ImGui::PushID(static_cast<int>(i));
    row_menu(r.area, "connection-menu", [&] { connection_menu(c, i, ex.connections.size(), out); });
    ImGui::PopID();
    row_drag(connection_drops, r.area.rect, key, c.name, i);
    ImGui::Dummy(ImVec2(1.0f, 2.0f));
    if (r.edit_clicked) {
      explore(out, explore_msg::OpenConnectionForm{c.id});
    } else if (r.delete_clicked) {
      explore(out, explore_msg::DeleteConnection{c.id});
    } else if (r.area.double_clicked || (r.area.contains_pointer && f2_pressed())) {
      if (!row.renaming) out.push_back(msg::BeginRename{key});
    } else if (r.area.clicked && !active) {
      explore(out, explore_msg::ChooseServer{c.id});
    }
    if (active) database_list(st, out);
  }
  if (auto drop = list_drop(connection_drops, 10.0f)) {
    explore(out, explore_msg::MoveConnection{std::get<RenameTarget::Connection>(drop->first.target).id, drop->second});
  }
  if (ex.connections.empty()) {
    ImGui::Dummy(ImVec2(1.0f, 8.0f));
    // Cut with "…" at the sidebar's edge, whole on hover.
    constexpr std::string_view kHint = "+ Add connects Docker, remote or cloud servers.";
    TextRun hint = plain_text(kHint, 11.0f, p.text_faint, FontFamily::Monospace);
    hint.text = text_fitting(hint, ImGui::GetContentRegionAvail().x);
    text_label(hint);
    if (recording_widgets()) record_last_item(fmt::format("hint:{}", hint.text));
    // The text differs from the full hint exactly when it was cut, so the tooltip appears just
    // when it adds something.
    if (hint.text != kHint && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", std::string(kHint).c_str());
  }
}

// The Snippets panel keeps the lower-cased library between frames.
SnippetFilterCache& snippet_cache() {
  // A function-level static, so one cache serves the whole program and survives from frame to
  // frame. The caller passes the library's generation and the filter on each use.
  static SnippetFilterCache cache;
  return cache;
}

void faint_line(std::string_view text) {
  ImGui::PushTextWrapPos(0.0f);
  text_label(plain_text(text, 11.5f, current_palette().text_faint, FontFamily::Monospace));
  ImGui::PopTextWrapPos();
}

void snippets_panel(const AppState& st, Outbox& out) {
  const Palette& p = current_palette();
  const ExploreState& ex = st.explore;
  const Library& lib = ex.library;
  // An empty library and a filter without matches get different lines, so the user can tell
  // nothing saved from nothing found.
  if (lib.collections.empty()) {
    faint_line("Group your snippets: + New makes a collection, + Snippet saves the query.");
    return;
  }
  SnippetFilterCache& cache = snippet_cache();
  const std::string filter = filter_text(st, Panel::Snippets);
  const ShownLibrary& shown = cache.shown(lib, ex.library_generation, filter);
  if (shown.collections.empty()) {
    faint_line("No snippets match.");
    return;
  }
  const QueryTab& tab = ex.tab();
  // The tab's own link decides first. A tab without a valid one is matched by its query text
  // instead, so a query that equals a saved snippet still highlights it.
  std::optional<SnippetLink> current = Library::snippet_for(tab.link, lib.collections);
  if (!current) current = cache.find_by_query(lib, ex.library_generation, tab.query);
  // This is a copy, not a view into ImGui's payload, so its ids can still be read after
  // ClearDragDrop further down.
  const std::optional<RenameTarget> payload = payload_in_flight();
  const bool snippet_payload = payload && std::holds_alternative<RenameTarget::Snippet>(payload->target);
  DropList collection_drops;
  // The panel's own copy: the cache may be refilled by a later call.
  const std::vector<ShownCollection> collections = shown.collections;
  for (const ShownCollection& sc : collections) {
    const Collection& c = lib.collections[sc.index];
    const RenameTarget key{RenameTarget::Collection{c.id}};
    const RenameEdit* renaming = renaming_of(st, key);
    const RowArea r = collection_row(c, false, renaming, out);
    // This id stays pushed until the end of the loop body, so the snippet menus below nest under
    // their collection and snippet 0 of one collection does not share a popup with snippet 0 of
    // another.
    ImGui::PushID(static_cast<int>(sc.index));
    row_menu(r, "collection-menu", [&] { collection_menu(c, sc.index, lib.collections.size(), out); });
    if (!renaming && r.contains_pointer && f2_pressed()) out.push_back(msg::BeginRename{key});
    row_drag(collection_drops, r.rect, key, c.name, sc.index);
    // A snippet dropped on the row goes to the end of this collection.
    if (snippet_payload && r.contains_pointer) {
      ImGui::GetWindowDrawList()->AddRect(r.rect.Min, r.rect.Max, p.accent_text, p.corner_radius, 0, 1.5f);
      if (ImGui::IsMouseReleased(0)) {
        const auto& s = std::get<RenameTarget::Snippet>(payload->target);
        ImGui::ClearDragDrop();
        explore(out, explore_msg::MoveSnippet{SnippetLink{s.collection_id, s.snippet_id}, c.id, c.snippets.size()});
      }
    }
    // Whether the snippets show is decided by the filtered library, not by the collection's own
    // collapsed flag.
    if (sc.open) {
      if (c.snippets.empty()) {
        ImGui::Dummy(ImVec2(24.0f, 1.0f));
        ImGui::SameLine(0.0f, 0.0f);
        text_label(plain_text("No snippets yet.", 11.0f, p.text_faint, FontFamily::Monospace));
      } else {
        DropList snippet_drops;
        for (std::size_t k = 0; k < sc.snippets.size(); ++k) {
          // k is the position on screen, j the index in the collection; they differ under a
          // filter. With shown snippets {1, 4}, the slots offered are 1, 4 and, after the last, 5.
          // Messages carry j, while the tree guide asks whether k is last.
          const std::size_t j = sc.snippets[k];
          const Snippet& s = c.snippets[j];
          const SnippetLink link{c.id, s.id};
          const RenameTarget skey{RenameTarget::Snippet{c.id, s.id}};
          const RenameEdit* srename = renaming_of(st, skey);
          const bool is_current = current == link;
          const RowArea sr = snippet_row(s, c, k + 1 == sc.snippets.size(), is_current, is_current ? 1 : 0, srename, out);
          ImGui::PushID(static_cast<int>(j));
          if (!srename && sr.contains_pointer && f2_pressed()) out.push_back(msg::BeginRename{skey});
          row_menu(sr, "snippet-menu", [&] { snippet_context_menu(out, link, j, c.snippets.size(), lib.collections); });
          ImGui::PopID();
          row_drag(snippet_drops, sr.rect, skey, s.name, j);
        }
        // A margin of 0 keeps this list's drop zone from reaching into the collection row above,
        // which accepts snippets itself. The dragged snippet may come from another collection: its
        // own id names the source, and c is the destination.
        if (auto drop = list_drop(snippet_drops, 0.0f)) {
          const auto& s = std::get<RenameTarget::Snippet>(drop->first.target);
          explore(out, explore_msg::MoveSnippet{SnippetLink{s.collection_id, s.snippet_id}, c.id, drop->second});
        }
      }
    }
    ImGui::PopID();
  }
  if (auto drop = list_drop(collection_drops, 10.0f)) {
    explore(out, explore_msg::MoveCollection{std::get<RenameTarget::Collection>(drop->first.target).id, drop->second});
  }
}

void history_panel(const AppState& st, Outbox& out) {
  const ExploreState& ex = st.explore;
  const auto& entries = ex.history.entries;
  if (entries.empty()) {
    faint_line("Runs are recorded here.");
    return;
  }
  const std::string filter = filter_text(st, Panel::History);
  std::vector<std::size_t> rows;
  // Rows appear in display order, but the stored index is kept, because the messages a row sends
  // refer to entries by where they are stored.
  for (const auto& [stored, entry] : ex.history.display_order()) {
    if (filter.empty() || matches_filter(filter, {entry->query, entry->database})) rows.push_back(stored);
  }
  if (rows.empty()) {
    faint_line("No runs match.");
    return;
  }
  const std::string_view current = trim_white_space(ex.tab().query);
  // Just the rows in view are built, so a long history costs little per frame. The clipper works
  // out positions from a fixed 22 points, which is also the height history_row gives its area;
  // change both together.
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(rows.size()), 22.0f);
  while (clipper.Step()) {
    for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
      const std::size_t i = rows[static_cast<std::size_t>(row)];
      const HistoryEntry& e = entries[i];
      // Without the empty check, a blank tab would mark entries whose query is blank. Several runs
      // of the same query are marked together.
      const bool is_current = !current.empty() && trim_white_space(e.query) == current;
      history_row(e, i, is_current, is_current ? 1 : 0, out);
    }
  }
  clipper.End();
}

// "%d/%m/%Y %H:%M:%S" of the local time.
std::string history_time(std::int64_t at_ms) {
  const std::time_t secs = static_cast<std::time_t>(at_ms / 1000);
  // A time that cannot be converted gives a dash rather than stale text. The format needs 19
  // characters for a four-digit year, so the buffer has room to spare.
  std::tm tm{};
  if (!localtime_r(&secs, &tm)) return "\u2014";
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%d/%m/%Y %H:%M:%S", &tm) == 0) return "\u2014";
  return buf;
}

}  // namespace

// --- drag and drop

void DropList::add(RenameTarget key, std::size_t index, DropRect rect) {
  // Stretches the previous row down to the top of the new one, so whatever was drawn between them,
  // such as a database list, counts as part of the row above. With a row from 100 to 126 and the
  // next at 200, the first becomes 100 to 200. Rows must therefore be added from top to bottom.
  if (!targets.empty()) targets.back().rect.bottom = std::max(targets.back().rect.bottom, rect.top);
  targets.push_back(DropTarget{std::move(key), index, rect});
}

namespace {
// Into [lo, hi]; an empty range gives lo, so drawing never fails.
float clamp_into(float v, float lo, float hi) { return hi < lo ? lo : std::min(std::max(v, lo), hi); }
}  // namespace

// Turns the pointer into an insertion slot and the height of the line that shows it, or nothing
// when a drop would be out of reach or change nothing. It uses just its arguments, so it can be
// checked without drawing.
std::optional<DropPlan> drop_plan(const DropList& list, float layout_bottom, DropRect clip, float margin, ImVec2 pointer,
                                  const RenameTarget& payload) {
  if (list.targets.empty()) return std::nullopt;
  const DropRect first = list.targets.front().rect;
  // No later row has stretched the last one, so the end of the layout does it here and includes
  // what was drawn beneath it.
  const float bottom = std::max(list.targets.back().rect.bottom, layout_bottom);
  const float zone_top = first.top;
  if (pointer.x < first.left || pointer.x > first.right) return std::nullopt;
  if (pointer.y < zone_top - margin || pointer.y > bottom + margin) return std::nullopt;
  if (pointer.x < clip.left || pointer.x > clip.right) return std::nullopt;
  if (pointer.y < clip.top - margin || pointer.y > clip.bottom + margin) return std::nullopt;
  // The pointer may be up to the margin outside the visible area. Pulling it back to the edge
  // makes it pick a slot there instead of one that is scrolled away.
  const float y = clamp_into(pointer.y, clip.top, clip.bottom);
  DropPlan plan{list.targets.back().index + 1, bottom};
  // The first row whose middle lies below the pointer gives the slot. With tops 100, 128 and 156
  // and a bottom of 184, the middles are 114, 142 and 170: y 130 gives slot 1 with the line at
  // 128, and y 175 passes them all and gives slot 3 at 184.
  for (std::size_t i = 0; i < list.targets.size(); ++i) {
    const DropRect r = list.targets[i].rect;
    const float b = i + 1 == list.targets.size() ? bottom : r.bottom;
    if ((r.top + b) / 2 > y) {
      plan = DropPlan{list.targets[i].index, r.top};
      break;
    }
  }
  for (const DropTarget& t : list.targets) {
    // The slots just before and just after the dragged row leave it where it is. Row 1 dropped at
    // slot 1 or 2 gives no plan, so no line is drawn and no message sent. Slots are counted with
    // the dragged row still in its old place.
    if (t.key == payload && (plan.index == t.index || plan.index == t.index + 1)) return std::nullopt;
  }
  // Keeps the line, 2 wide, inside the list and then inside the visible area; the second clamp has
  // the last word. A line at the very bottom of a list ending at 184 moves to 183.
  plan.line_y = clamp_into(plan.line_y, zone_top + 1.0f, bottom - 1.0f);
  plan.line_y = clamp_into(plan.line_y, clip.top + 1.0f, clip.bottom - 1.0f);
  return plan;
}

const char* drag_payload_type(const RenameTarget& key) {
  // Indexed by the variant's alternative, so the order must follow RenameTarget. payload_in_flight
  // compares against the same strings, and a change to one needs the other.
  constexpr const char* kTypes[] = {"qdb-instance", "qdb-connection", "qdb-collection", "qdb-snippet", "qdb-tab"};
  return kTypes[key.target.index()];
}

std::string drag_payload_bytes(const RenameTarget& key) {
  return std::visit(
      [](const auto& t) -> std::string {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, RenameTarget::Instance>) {
          return t.name;
        } else if constexpr (std::is_same_v<T, RenameTarget::Snippet>) {
          // Ids never hold a NUL, so it separates the two.
          return t.collection_id + '\0' + t.snippet_id;
        } else if constexpr (std::is_same_v<T, RenameTarget::Tab>) {
          // Tab ids are numbers and travel as decimal text. payload_in_flight does not read them
          // back, so the lists here do not react to a dragged tab.
          return std::to_string(t.tab_id);
        } else {
          return t.id;
        }
      },
      key.target);
}

std::optional<RenameTarget> payload_in_flight() {
  const ImGuiPayload* p = ImGui::GetDragDropPayload();
  if (!p || !p->Data) return std::nullopt;
  // Built with the stored size, since a snippet's payload has a NUL in the middle and reading up
  // to the first NUL would lose the second id.
  const std::string bytes(static_cast<const char*>(p->Data), static_cast<std::size_t>(p->DataSize));
  if (p->IsDataType("qdb-instance")) return RenameTarget{RenameTarget::Instance{bytes}};
  if (p->IsDataType("qdb-connection")) return RenameTarget{RenameTarget::Connection{bytes}};
  if (p->IsDataType("qdb-collection")) return RenameTarget{RenameTarget::Collection{bytes}};
  if (p->IsDataType("qdb-snippet")) {
    // For "c1", a NUL and "s7" the NUL is at 2: the first 2 bytes are the collection and those
    // from 3 on the snippet. A payload without one is rejected.
    const auto nul = bytes.find('\0');
    if (nul == std::string::npos) return std::nullopt;
    return RenameTarget{RenameTarget::Snippet{bytes.substr(0, nul), bytes.substr(nul + 1)}};
  }
  return std::nullopt;
}

// Called for each row after it is drawn. It registers the row as a drop target whether or not a
// drag is going on, and draws the floating label for the one row being dragged. The index given
// should be the stored one, as it becomes the slot in the message.
void row_drag(DropList& list, ImRect row, const RenameTarget& key, std::string_view name, std::size_t index) {
  const Palette& p = current_palette();
  const auto payload = payload_in_flight();
  // The button test drops the label on the frame of the release, while the payload is still there
  // for list_drop to read.
  if (payload && *payload == key && ImGui::IsMouseDown(0)) {
    if (ImGui::IsMousePosValid()) {
      const ImVec2 at = ImGui::GetIO().MousePos;
      ImGui::SetNextWindowPos(ImVec2(at.x + 14.0f, at.y + 10.0f));
      ImGui::PushStyleVar(ImGuiStyleVar_Alpha, 0.85f);
      ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8.0f, 4.0f));
      ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, static_cast<float>(p.corner_radius));
      ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
      ImGui::PushStyleColor(ImGuiCol_WindowBg, p.raised);
      ImGui::PushStyleColor(ImGuiCol_Border, p.accent_text);
      // NoInputs matters most: a window that took the mouse could count as hovered in place of the
      // sidebar, and the rows beneath would no longer see the pointer.
      constexpr ImGuiWindowFlags kGhost = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoInputs |
                                          ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                                          ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav |
                                          ImGuiWindowFlags_Tooltip;
      ImGui::Begin("sidebar-drag-ghost", nullptr, kGhost);
      drag_ghost_label(name, row.Min, row.Max);
      ImGui::End();
      ImGui::PopStyleColor(2);
      // These counts must match the two colours and four variables pushed above.
      ImGui::PopStyleVar(4);
    }
  }
  list.add(key, index, DropRect{row.Min.x, row.Min.y, row.Max.x, row.Max.y});
}

// Call once per list, straight after its last row, because the cursor's height is taken as the end
// of the layout. It draws the insertion line while the drag hovers and returns a value just on the
// frame of the release.
std::optional<std::pair<RenameTarget, std::size_t>> list_drop(const DropList& list, float margin) {
  if (list.targets.empty()) return std::nullopt;
  const auto payload = payload_in_flight();
  // Compares kinds using the first row alone, so a list must not mix kinds. A snippet held over
  // the collections list yields nothing here.
  if (!payload || payload->target.index() != list.targets.front().key.target.index()) return std::nullopt;
  if (!ImGui::IsMousePosValid()) return std::nullopt;
  const auto plan = drop_plan(list, ImGui::GetCursorScreenPos().y, clip_rect(), margin, ImGui::GetIO().MousePos, *payload);
  if (!plan) return std::nullopt;
  const DropRect first = list.targets.front().rect;
  ImGui::GetWindowDrawList()->AddLine(ImVec2(first.left, plan->line_y), ImVec2(first.right, plan->line_y),
                                      current_palette().accent_text, 2.0f);
  if (!ImGui::IsMouseReleased(0)) return std::nullopt;
  // Ends the drag so that no other list consumes the same drop; the payload returned is a copy
  // made earlier.
  ImGui::ClearDragDrop();
  return std::pair{*payload, plan->index};
}

// --- rows

void status_marker(InstanceStatus status) {
  const Palette& p = current_palette();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(9.0f, 9.0f));
  if (status == InstanceStatus::Starting || status == InstanceStatus::Stopping) {
    // The spinner is 12 wide against the marker's 9, so it starts 1.5 further out on each side and
    // keeps the same centre, 4.5 from the corner.
    return spinner(ImVec2(at.x - 1.5f, at.y - 1.5f), ImVec2(at.x + 10.5f, at.y + 10.5f));
  }
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 a(at.x + 1.0f, at.y + 1.0f), b(at.x + 8.0f, at.y + 8.0f);
  if (status == InstanceStatus::Stopped) return dl->AddRectFilled(a, b, p.text_faint);
  const ImU32 col = status == InstanceStatus::Running ? p.accent_text : p.danger;
  // The outline has the fill's colour and makes a running or failed marker slightly larger than a
  // stopped one, which is filled without it.
  dl->AddRectFilled(a, b, col);
  dl->AddRect(a, b, col, 0.0f, 0, 1.2f);
}

void status_marker(ConnectionStatus status) {
  const Palette& p = current_palette();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(9.0f, 9.0f));
  if (status == ConnectionStatus::Connecting) {
    return spinner(ImVec2(at.x - 1.5f, at.y - 1.5f), ImVec2(at.x + 10.5f, at.y + 10.5f));
  }
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 c(at.x + 4.5f, at.y + 4.5f);
  // Instances get squares and connections diamonds. The corners run clockwise from the top, the
  // order ImGui expects for smooth edges on filled shapes.
  const ImVec2 t(c.x, c.y - 4.5f), r(c.x + 4.5f, c.y), b(c.x, c.y + 4.5f), l(c.x - 4.5f, c.y);
  if (status == ConnectionStatus::Idle) return dl->AddQuadFilled(t, r, b, l, p.text_faint);
  const ImU32 col = status == ConnectionStatus::Connected ? p.accent_text : p.danger;
  dl->AddQuadFilled(t, r, b, l, col);
  dl->AddQuad(t, r, b, l, col, 1.2f);
}

void snippet_tree_guide(bool last) {
  const ImVec2 a = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(20.0f, 20.0f));
  const ImVec2 b(a.x + 20.0f, a.y + 20.0f);
  const float ym = std::round((a.y + b.y) / 2) + 0.5f;
  const ImU32 col = current_palette().text_faint;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // The stem reaches 7 points above and below its 20-point box to join the guides of neighbouring
  // rows. From a top of 100 it runs from 93 to 127, or stops at the branch at 110.5 for the last
  // snippet.
  dl->AddLine(ImVec2(a.x + 4.5f, a.y - 7.0f), ImVec2(a.x + 4.5f, last ? ym : b.y + 7.0f), col, 1.0f);
  dl->AddLine(ImVec2(a.x + 4.5f, ym), ImVec2(b.x - 4.0f, ym), col, 1.0f);
}

std::string one_line_query(std::string_view text) {
  std::string out;
  bool space = false;
  std::size_t pos = 0;
  // Text that is not valid UTF-8 is walked byte by byte instead of being decoded. In both cases
  // the original bytes are copied, so nothing but white space changes.
  const bool valid = utf8_valid(text);
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t c = valid ? decode_utf8(text, pos) : static_cast<unsigned char>(text[pos++]);
    if (is_white_space(c)) {
      // A space is owed, not written, and is paid out before the next visible character. Leading
      // and trailing white space thus vanish: "  MATCH (n)\n  RETURN n " becomes "MATCH (n) RETURN
      // n".
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out.append(text.substr(at, pos - at));
  }
  return out;
}

ServerRowResult instance_row(const InstanceRowInput& in, Outbox& out) {
  // The order is the one server_row reads back: delete, edit, start or stop. Delete is disabled
  // for the only instance, and its second tooltip explains why.
  const HoverButton buttons[] = {
      {"\u00d7", fmt::format("Delete {}", in.name), !in.only_instance, "Corvane needs one instance; make another first"},
      {"\u270e", fmt::format("Rename or delete {}", in.name), true, ""},
      {in.running ? "\u25a0" : "\u25b6", fmt::format("{} {}", in.running ? "Stop" : "Start", in.name),
       in.start_stop_enabled, ""},
  };
  // The marker lambda holds a reference to the input, which is fine because server_row calls it
  // before returning.
  return server_row(RenameTarget{RenameTarget::Instance{std::string(in.name)}}, fmt::format("Instance {}", in.name), fmt::format("Instance {}", in.name), in.name, in.detail,
                    in.selected, in.renaming, buttons, in.tooltip, [&] { status_marker(in.status); }, out);
}

ServerRowResult connection_row(const ConnectionRowInput& in, Outbox& out) {
  const HoverButton buttons[] = {{"\u00d7", fmt::format("Remove {}", in.name), true, ""},
                                 {"\u270e", fmt::format("Edit {}", in.name), true, ""}};
  return server_row(in.key, fmt::format("Connection {}", in.name), fmt::format("Connection {}", in.name), in.name, in.detail,
                    in.selected, in.renaming, buttons, in.tooltip, [&] { status_marker(in.status); }, out);
}

namespace {

// The frame of a library or history row (22 points high, 4 and 1 of
// margin): the selected fill and bar behind its contents.
void library_row_frame(ImDrawList* dl, const ImRect& rect, bool selected) {
  // Hovering gives these rows no fill, unlike the server rows; it just brings out their buttons.
  if (!selected) return;
  const Palette& p = current_palette();
  dl->AddRectFilled(rect.Min, rect.Max, scaled(p.accent_text, 0.12f, 0.5f), p.corner_radius);
  selection_bar(dl, rect);
}

// The run in a row from `at` to `right`, ended with "…" where it is cut.
void clipped_text(ImDrawList* dl, ImVec2 at, float right, const TextRun& run, float row_height, float row_top) {
  // The y of the start point is ignored, and the text is centred in the row from row_top and
  // row_height. The run must carry a colour, since it is dereferenced without a check.
  TextRun shown = run;
  shown.text = text_fitting(run, std::max(0.0f, right - at.x));
  const ImVec2 size = text_run_size(shown);
  // When the start lies beyond the right limit, the clip rectangle has no width and nothing shows,
  // so callers need not test for lack of room.
  dl->PushClipRect(ImVec2(at.x, row_top), ImVec2(std::max(at.x, right), row_top + row_height), true);
  draw_text_run(dl, ImVec2(at.x, std::floor(row_top + (row_height - size.y) / 2)), shown, *run.colour);
  dl->PopClipRect();
}

}  // namespace

RowArea collection_row(const Collection& c, bool selected, const RenameEdit* renaming, Outbox& out) {
  const Palette& p = current_palette();
  RowLayers layers(ImGui::GetWindowDrawList());
  const std::string name = fmt::format("Collection {}", c.name);
  const RenameTarget key{RenameTarget::Collection{c.id}};
  // Identified by id rather than name, so a rename does not change the ImGui id of the row or of
  // the field in it.
  RowArea r = row_area("collection", c.id, 22.0f, name, renaming ? nullptr : &key);
  const bool hovered = row_hovered(r) || selected;
  const ImVec2 after = ImGui::GetCursorScreenPos();
  const ImRect rect = r.rect;
  const float left = rect.Min.x + 4.0f;
  const float right = rect.Max.x - 4.0f;
  if (renaming) {
    ImGui::SetCursorScreenPos(ImVec2(left, rect.Min.y + 1.0f));
    ImGui::SetNextItemWidth(std::max(40.0f, right - left));
    rename_field(renaming->text, out);
  } else {
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenOverlapped) && !ImGui::GetDragDropPayload()) {
      const std::string tip =
          c.description.empty()
              ? fmt::format("{} snippets \u00b7 click to fold\n\n{}", c.snippets.size(), kCollectionHint)
              : fmt::format("{}\n\nClick to fold \u00b7 {}", c.description, kCollectionHint);
      tooltip_text(tip);
    }
    const HoverButton buttons[] = {{"\u00d7", fmt::format("Delete {}", c.name), true, ""},
                                   {"\u270e", fmt::format("Edit, export or delete {}", c.name), true, ""},
                                   {"+", fmt::format("New snippet in {}", c.name), true, ""}};
    const float text_right = hovered ? right - kButtonSlot * 3 : right;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const TextRun label =
        plain_text(fmt::format("{} {}", c.collapsed ? "\u25b8" : "\u25be", c.name), 12.0f, p.text, FontFamily::Bold);
    // Measured before any cutting. If the name has to be cut, the count's start falls past
    // text_right and the count disappears instead of overlapping the name.
    const float label_w = text_run_size(label).x;
    clipped_text(dl, ImVec2(left, 0), text_right, label, 22.0f, rect.Min.y);
    clipped_text(dl, ImVec2(left + label_w + 4.0f, 0), text_right,
                 plain_text(fmt::format("{}", c.snippets.size()), 10.5f, p.text_muted), 22.0f, rect.Min.y);
    if (hovered) {
      const auto clicked = hover_buttons(buttons, right, rect.Min.y + 1.0f);
      if (clicked[0]) {
        explore(out, explore_msg::AskDeleteCollection{c.id});
      } else if (clicked[1]) {
        explore(out, explore_msg::EditCollection{c.id});
      } else if (clicked[2]) {
        explore(out, explore_msg::NewSnippetIn{c.id});
      }
    }
    // The first press of a double click has folded or opened it already;
    // the second toggles back and renames, so the fold stays as it was.
    if (r.clicked) {
      explore(out, explore_msg::ToggleCollection{c.id});
      if (r.double_clicked) out.push_back(msg::BeginRename{RenameTarget{RenameTarget::Collection{c.id}}});
    }
  }
  layers.behind();
  dragged_fill(ImGui::GetWindowDrawList(), r);
  library_row_frame(ImGui::GetWindowDrawList(), rect, selected);
  ImGui::SetCursorScreenPos(after);
  end_row_area();
  return r;
}

RowArea snippet_row(const Snippet& s, const Collection& c, bool last, bool selected, int colour_state,
                    const RenameEdit* renaming, Outbox& out) {
  RowLayers layers(ImGui::GetWindowDrawList());
  const SnippetLink link{c.id, s.id};
  const RenameTarget key{RenameTarget::Snippet{c.id, s.id}};
  // The separator keeps pairs of ids apart: "a" with "bc" and "ab" with "c" would otherwise join
  // to the same identity.
  RowArea r = row_area("snippet", fmt::format("{}\x1f{}", c.id, s.id), 22.0f,
                       fmt::format("Snippet {} in {}", s.name, c.name), renaming ? nullptr : &key);
  const bool hovered = row_hovered(r) || selected;
  const ImVec2 after = ImGui::GetCursorScreenPos();
  const ImRect rect = r.rect;
  const float right = rect.Max.x - 4.0f;
  // Drawn ahead of the branch, so the tree stays whole while the snippet's name is being edited.
  ImGui::SetCursorScreenPos(ImVec2(rect.Min.x + 4.0f, rect.Min.y + 1.0f));
  snippet_tree_guide(last);
  const float x = rect.Min.x + 4.0f + 20.0f + 4.0f;
  if (renaming) {
    ImGui::SetCursorScreenPos(ImVec2(x, rect.Min.y + 1.0f));
    ImGui::SetNextItemWidth(std::max(40.0f, right - x));
    rename_field(renaming->text, out);
  } else {
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenOverlapped) && r.contains_pointer && !ImGui::GetDragDropPayload()) {
      tooltip_text(s.description.empty() ? fmt::format("{}\n\n{}", s.query, kSnippetHint)
                                         : fmt::format("{}\n\n{}\n\n{}", s.description, s.query, kSnippetHint));
    }
    const HoverButton buttons[] = {{"\u00d7", fmt::format("Delete snippet {} in {}", s.name, c.name), true, ""},
                                   {"\u270e", fmt::format("Edit snippet {} in {}", s.name, c.name), true, ""}};
    const float text_right = hovered ? right - kButtonSlot * 2 : right;
    const ImU32 colour = name_colour(colour_state);
    clipped_text(ImGui::GetWindowDrawList(), ImVec2(x, 0), text_right, plain_text(s.name, 12.0f, colour), 22.0f,
                 rect.Min.y);
    // Remembers that a button took the press, so the same press does not also open the snippet
    // being deleted or edited.
    bool button = false;
    if (hovered) {
      const auto clicked = hover_buttons(buttons, right, rect.Min.y + 1.0f);
      if (clicked[0]) {
        explore(out, explore_msg::RemoveSnippet{link});
        button = true;
      } else if (clicked[1]) {
        explore(out, explore_msg::EditSnippet{link});
        button = true;
      }
    }
    if (r.clicked && !button) explore(out, explore_msg::OpenSnippet{link});
  }
  layers.behind();
  dragged_fill(ImGui::GetWindowDrawList(), r);
  library_row_frame(ImGui::GetWindowDrawList(), rect, selected);
  ImGui::SetCursorScreenPos(after);
  end_row_area();
  return r;
}

RowArea history_row(const HistoryEntry& e, std::size_t index, bool selected, int colour_state, Outbox& out) {
  const Palette& p = current_palette();
  RowLayers layers(ImGui::GetWindowDrawList());
  const std::string line = one_line_query(e.query);
  RowArea r = row_area("history", std::to_string(index), 22.0f, fmt::format("Load from history: {}", line), nullptr);
  const bool hovered = row_hovered(r) || selected;
  const ImVec2 after = ImGui::GetCursorScreenPos();
  const ImRect rect = r.rect;
  const float right = rect.Max.x - 4.0f;
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenOverlapped) && r.contains_pointer && !ImGui::GetDragDropPayload()) {
    tooltip_text(fmt::format("{}\n\n{} \u00b7 {}", e.query, history_time(e.at_ms), e.database.empty() ? "home" : e.database));
  }
  bool button = false;
  const float star_x = rect.Min.x + 4.0f;
  // A favourite keeps its star in view; on other entries the outline star appears when the pointer
  // is on the row.
  if (e.favourite || hovered) {
    ImGui::SetCursorScreenPos(ImVec2(star_x, rect.Min.y + 1.0f));
    ImGui::PushID("star");
    if (icon_button(e.favourite ? "\u2605" : "\u2606",
                    fmt::format("{} history entry {}", e.favourite ? "Unfavourite" : "Favourite", index + 1))
            .clicked) {
      explore(out, explore_msg::ToggleFavourite{index});
      button = true;
    }
    ImGui::PopID();
  }
  // The text starts 22 points after the star's place whether or not a star is drawn, so it does
  // not jump when the pointer enters.
  const float x = star_x + 18.0f + 4.0f;
  const float text_right = hovered ? right - kButtonSlot : right;
  clipped_text(ImGui::GetWindowDrawList(), ImVec2(x, 0), text_right, plain_text(line, 11.5f, name_colour(colour_state)),
               22.0f, rect.Min.y);
  if (hovered) {
    const HoverButton remove[] = {{"\u00d7", fmt::format("Remove history entry {}", index + 1), true, ""}};
    if (hover_buttons(remove, right, rect.Min.y + 1.0f)[0]) {
      explore(out, explore_msg::RemoveHistoryEntry{index});
      button = true;
    }
  }
  // Toggling the star or removing the entry must not also load its query into the editor, hence
  // the flag.
  if (r.clicked && !button) explore(out, explore_msg::OpenHistoryEntry{index});
  layers.behind();
  dragged_fill(ImGui::GetWindowDrawList(), r);
  library_row_frame(ImGui::GetWindowDrawList(), rect, selected);
  (void)p;
  ImGui::SetCursorScreenPos(after);
  end_row_area();
  return r;
}

void rename_field(const std::string& current, Outbox& out) {
  // One rename at a time, so one box; it keeps the cursor and selection
  // between frames while the state keeps the text.
  static TextBox box(true);
  static ImGuiID focused = 0;  // the field that had the keyboard when last drawn
  // The id depends on the row's pushed ids, so the field in another row has another id and counts
  // as newly opened below.
  const ImGuiID id = ImGui::GetID("##rename");
  const bool first = form_first_frame("rename-field");
  // True when this same field held the keyboard when it was last drawn. It tells a field that has
  // lost the keyboard from one that has not yet received it.
  const bool had = !first && focused == id;
  box.sync(current);
  // The first frame, or one after the focus went elsewhere without ending
  // the rename: take the keyboard with the whole name selected, so typing
  // replaces it.
  if (!had) box.select_all();
  const LineField f = line_field("##rename", box, "", std::max(40.0f, ImGui::CalcItemWidth()), !had);
  record_last_item("Rename");
  const bool active = ImGui::GetActiveID() == id;
  focused = active ? id : 0;
  // Sent ahead of the commit below, so a last change made on the same frame is in the state when
  // the rename is kept.
  if (f.changed) out.push_back(msg::SetRenameText{box.utf8()});
  // Losing the keyboard ends the rename: Escape drops it, Enter or a click
  // elsewhere keeps it.
  if (had && !active) out.push_back(f.escape ? Message{msg::CancelRename{}} : Message{msg::CommitRename{}});
}

// --- the frame

void sidebar_header(Outbox& out) {
  if (icon_button("\u21bb", "Refresh databases").clicked) explore(out, explore_msg::RefreshDatabases{});
  ImGui::SameLine();
  // One set of entries for both shapes of the control, the submenu and the popup under the button.
  auto entries = [&] {
    if (ImGui::MenuItem("New local instance\u2026")) out.push_back(msg::InstanceMessage{instance_msg::OpenNew{}});
    record_last_item("New local instance\u2026");
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Its own data folder and database");
    ImGui::Separator();
    // The presets, in connection_presets' numbering.
    constexpr std::pair<const char*, int> kPresets[] = {
        {"Local Docker connection\u2026", 0}, {"Quarvel Cloud connection\u2026", 1}, {"Remote connection\u2026", 2}};
    for (const auto& [label, preset] : kPresets) {
      // No id means a new connection, filled from the numbered preset.
      if (ImGui::MenuItem(label)) explore(out, explore_msg::OpenConnectionForm{std::nullopt, preset});
      record_last_item(label);
    }
  };
  // Inside a menu the control nests as a submenu; elsewhere it is a button
  // opening its menu below it.
  if (ImGui::GetCurrentWindow()->Flags & (ImGuiWindowFlags_Popup | ImGuiWindowFlags_ChildMenu)) {
    const bool open = ImGui::BeginMenu("+ Add");
    // Recording and tooltip come before the entries are drawn, since both refer to the last item,
    // which must still be the menu itself.
    record_last_item("Add server");
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("A new local instance, or a connection to another server");
    if (open) {
      entries();
      ImGui::EndMenu();
    }
    return;
  }
  // Taken before the button is drawn, because drawing it moves the cursor.
  const ImVec2 below(ImGui::GetCursorScreenPos().x, ImGui::GetCursorScreenPos().y + ImGui::GetFrameHeight());
  if (plain_button("+ Add", true).clicked) {
    ImGui::SetNextWindowPos(below);
    ImGui::OpenPopup("add-server");
  }
  record_last_item("Add server");
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("A new local instance, or a connection to another server");
  if (ImGui::BeginPopup("add-server")) {
    entries();
    ImGui::EndPopup();
  }
}

void sidebar_title_row(const AppState& st, Outbox& out) {
  const Palette& p = current_palette();
  constexpr const char* kTitles[] = {"Servers", "Snippets", "Query history"};
  const Panel panel = st.prefs.panel;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  // The titles follow the order of Panel; the remainder keeps the index within the table.
  const TextRun title = plain_text(kTitles[static_cast<int>(panel) % 3], 11.0f, p.text, FontFamily::Monospace);
  const ImVec2 ts = text_run_size(title);
  draw_text_run(ImGui::GetWindowDrawList(), ImVec2(at.x, std::floor(at.y + (22.0f - ts.y) / 2)), title, p.text);
  // The header controls, right-aligned in the rest of the strip.
  float controls = 0.0f;
  if (panel == Panel::Servers) {
    controls = kButtonSlot + ImGui::GetStyle().ItemSpacing.x + text_run_size(caption_text("+ Add").sized(10.5f)).x + 24.0f;
  } else if (panel == Panel::Snippets) {
    controls = text_run_size(caption_text("Import").sized(10.5f)).x + text_run_size(caption_text("+ New").sized(10.5f)).x +
               ImGui::GetStyle().ItemSpacing.x + 48.0f;
  } else if (!st.explore.history.entries.empty()) {
    controls = kButtonSlot;
  }
  // Right-aligned, but at least 6 past the title. With a title of 60 and controls of 100, a width
  // of 240 puts them at 140; a width of 120 would give 20, so they go at 66 and run over the right
  // edge instead of covering the title.
  ImGui::SetCursorScreenPos(ImVec2(std::max(at.x + ts.x + 6.0f, at.x + width - controls), at.y));
  ImGui::BeginGroup();
  if (panel == Panel::Servers) {
    sidebar_header(out);
  } else if (panel == Panel::Snippets) {
    snippets_header(out);
  } else if (!st.explore.history.entries.empty()) {
    if (icon_button("\u00d7", "Clear history (keeps favourites)").clicked) explore(out, explore_msg::ClearHistory{});
  }
  ImGui::EndGroup();
  // The strip takes 22 points whatever the height of its controls. The empty item after the jump
  // lets ImGui count the new position in the window's size.
  ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + 22.0f));
  ImGui::Dummy(ImVec2(1.0f, 0.0f));
}

void filter_field(const AppState& st, Panel kind, std::string_view hint, Outbox& out) {
  const auto it = st.sidebar_filters.find(kind);
  const std::string stored = it == st.sidebar_filters.end() ? std::string() : it->second;
  // ImGui edits this local copy, and a message goes out just when it ends up different from the
  // stored text. Clearing is applied after the field, so it overrides whatever was typed on that
  // frame.
  std::string text = stored;
  ImGui::PushID(static_cast<int>(kind));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(2.0f, ImGui::GetStyle().ItemSpacing.y));
  bool clear = false;
  if (!stored.empty()) {
    clear = icon_button("\u00d7", fmt::format("Clear: {}", hint)).clicked;
    ImGui::SameLine();
  }
  // A tiny negative width stretches the field to the right edge, after the clear button if there
  // is one.
  ImGui::SetNextItemWidth(-FLT_MIN);
  const std::string h(hint);
  ImGui::InputTextWithHint("##filter", h.c_str(), &text);
  record_last_item(hint);
  ImGui::PopStyleVar();
  ImGui::PopID();
  if (clear) text.clear();
  ImGui::Dummy(ImVec2(1.0f, 6.0f));
  if (text != stored) out.push_back(msg::SetSidebarFilter{kind, std::move(text)});
}

void database_filter(float indent, const AppState& st, Outbox& out) {
  ImGui::Dummy(ImVec2(std::round(indent * 32.0f) / 32.0f, 1.0f));
  ImGui::SameLine(0.0f, 0.0f);
  // Inside the group new lines start at the indent, so the field and the gap below it stay aligned
  // with the databases.
  ImGui::BeginGroup();
  filter_field(st, Panel::Servers, "Filter databases", out);
  ImGui::EndGroup();
}

void database_list(const AppState& st, Outbox& out) {
  const Palette& p = current_palette();
  const ExploreState& ex = st.explore;
  ImGui::Dummy(ImVec2(1.0f, 2.0f));
  // An error does not hide databases already known: the note appears above them. With neither an
  // error nor databases, the server has not answered yet.
  if (ex.list_error) {
    row_note(fmt::format("Could not list databases: {}", *ex.list_error), p.danger);
    ImGui::Dummy(ImVec2(1.0f, 4.0f));
  } else if (ex.databases.empty()) {
    row_note("Connecting\u2026", p.text_faint);
    ImGui::Dummy(ImVec2(1.0f, 4.0f));
  }
  if (!ex.databases.empty()) {
    const auto listed = static_cast<std::size_t>(
        std::count_if(ex.databases.begin(), ex.databases.end(), [](const DatabaseInfo& d) { return d.name != "system"; }));
    std::string filter;
    // The field appears from nine databases on, not counting "system". The filter is read under
    // the same condition, so text left over from a longer list cannot hide rows when there is no
    // field to clear it.
    if (listed > 8) {
      database_filter(26.0f, st, out);
      filter = filter_text(st, Panel::Servers);
    }
    const std::string effective = ex.effective_database();
    for (std::size_t i = 0; i < ex.databases.size(); ++i) {
      const DatabaseInfo& db = ex.databases[i];
      if (db.name == "system") continue;
      if (!filter.empty() && !matches_filter(filter, {db.name})) continue;
      ImGui::Dummy(ImVec2(26.0f, 1.0f));
      ImGui::SameLine(0.0f, 0.0f);
      ImGui::PushID(static_cast<int>(i));
      const std::string text = db.home ? fmt::format("{}  \u00b7 home", db.name) : db.name;
      ImGui::PushStyleColor(ImGuiCol_Text, db.online ? p.text : p.text_faint);
      ImGui::BeginDisabled(!db.online);
      if (ImGui::Selectable(text.c_str(), effective == db.name)) explore(out, explore_msg::SetDatabase{db.name});
      ImGui::EndDisabled();
      ImGui::PopStyleColor();
      record_last_item(fmt::format("Database {}", db.name), db.online);
      // An offline database is disabled, yet still opens its menu on a right-click because of this
      // flag.
      if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled) && ImGui::IsMouseClicked(1)) {
        ImGui::OpenPopup("database-menu");
      }
      if (ImGui::BeginPopup("database-menu")) {
        database_context_menu(out, db.name);
        ImGui::EndPopup();
      }
      ImGui::PopID();
    }
  }
  ImGui::Dummy(ImVec2(1.0f, 6.0f));
}

void sidebar_filter(const AppState& st, Outbox& out) {
  sidebar_title_row(st, out);
  ImGui::Dummy(ImVec2(1.0f, 8.0f));
  // Offered when there is something to filter. The Servers panel has its field further down, drawn
  // by database_list among the databases.
  if (st.prefs.panel == Panel::Snippets && !st.explore.library.collections.empty()) {
    filter_field(st, Panel::Snippets, "Filter snippets", out);
  } else if (st.prefs.panel == Panel::History && !st.explore.history.entries.empty()) {
    filter_field(st, Panel::History, "Filter history", out);
  }
  // The title and filter stay outside the child window, so they remain in place while the list
  // scrolls. EndChild is needed whatever BeginChild returns.
  ImGui::BeginChild("sidebar-body");
  explore_sidebar(st, out);
  ImGui::EndChild();
}

void explore_sidebar(const AppState& st, Outbox& out) {
  switch (st.prefs.panel) {
    case Panel::Servers: servers_panel(st, out); break;
    case Panel::Snippets: snippets_panel(st, out); break;
    case Panel::History: history_panel(st, out); break;
  }
}

// --- row menus

void snippet_context_menu(Outbox& out, const SnippetLink& key, std::size_t position, std::size_t count,
                          std::span<const Collection> collections) {
  if (ImGui::MenuItem("Open")) explore(out, explore_msg::OpenSnippet{key});
  record_last_item("Open");
  if (ImGui::MenuItem("Rename")) out.push_back(msg::BeginRename{RenameTarget{RenameTarget::Snippet{key.collection_id, key.snippet_id}}});
  record_last_item("Rename");
  if (ImGui::MenuItem("Edit\u2026")) explore(out, explore_msg::EditSnippet{key});
  record_last_item("Edit\u2026");
  if (auto to = move_up_down_buttons(position, count)) explore(out, explore_msg::MoveSnippet{key, key.collection_id, *to});
  std::vector<const Collection*> targets;
  // The snippet's own collection is left out, as a move to it would just reorder. The pointers
  // refer to the caller's collections and are used within this call.
  for (const Collection& c : collections) {
    if (c.id != key.collection_id) targets.push_back(&c);
  }
  // Disabled when there is no other collection, so the submenu cannot open empty.
  const bool open = ImGui::BeginMenu("Move to", !targets.empty());
  record_last_item("Move to", !targets.empty());
  if (open) {
    move_to_menu(out, key, targets);
    ImGui::EndMenu();
  }
  ImGui::Separator();
  if (ImGui::MenuItem("Delete")) explore(out, explore_msg::RemoveSnippet{key});
  record_last_item("Delete");
}

void move_to_menu(Outbox& out, const SnippetLink& key, std::span<const Collection* const> targets) {
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // Collections may share a name, so the index keeps their entries apart.
    ImGui::PushID(static_cast<int>(i));
    if (ImGui::MenuItem(targets[i]->name.c_str())) {
      // The target's size as the position puts the snippet at its end.
      explore(out, explore_msg::MoveSnippet{key, targets[i]->id, targets[i]->snippets.size()});
    }
    record_last_item(targets[i]->name);
    ImGui::PopID();
  }
}

InstanceMenuFlags instance_menu_flags(const AppState& st, std::size_t index) {
  const auto& list = st.instances.list;
  // An index past the end counts as not selected rather than being read.
  const bool is_selected = index < list.size() && list[index].name == st.instances.selected;
  InstanceMenuFlags f;
  // A starting server already counts as running, so the entry offers Stop; while it is stopping,
  // the entry is disabled.
  f.running = is_selected && st.server_status.is_starting_or_running();
  f.start_stop_enabled = !(is_selected && std::holds_alternative<ServerStatus::Stopping>(st.server_status.state));
  f.delete_disabled = list.size() < 2;
  return f;
}

void instance_menu(std::string_view name, std::size_t position, std::size_t count, InstanceMenuFlags& flags,
                   Outbox& out) {
  auto instance = [&](InstanceMsg m) { out.push_back(msg::InstanceMessage{std::move(m)}); };
  // Recorded as ImGui drew the entry, so a check sees what a user could click.
  auto record = [](std::string_view label) {
    record_last_item(label, !(ImGui::GetItemFlags() & ImGuiItemFlags_Disabled));
  };
  const char* start_stop = flags.running ? "Stop" : "Start";
  // Start, stop and delete are reported through the flags instead of as messages, so servers_panel
  // treats them exactly like the row's buttons. Calling this without reading the flags afterwards
  // would lose those choices.
  if (ImGui::MenuItem(start_stop, nullptr, false, flags.start_stop_enabled)) flags.start_or_stop_chosen = true;
  record(start_stop);
  if (ImGui::MenuItem("Open dashboard")) {
    // The instance is selected before the view changes, so the dashboard shows this one.
    instance(instance_msg::Select{std::string(name)});
    out.push_back(msg::SetView{View::Server});
  }
  record("Open dashboard");
  if (ImGui::MenuItem("Rename")) out.push_back(msg::BeginRename{RenameTarget{RenameTarget::Instance{std::string(name)}}});
  record("Rename");
  if (auto to = move_up_down_buttons(position, count)) instance(instance_msg::Move{std::string(name), *to});
  ImGui::Separator();
  if (ImGui::MenuItem("Delete\u2026", nullptr, false, !flags.delete_disabled)) flags.delete_chosen = true;
  record("Delete\u2026");
}

void database_context_menu(Outbox& out, std::string_view database) {
  // The database first: the new tab takes the current tab's database.
  if (ImGui::MenuItem("Browse data")) {
    explore(out, explore_msg::SetDatabase{std::string(database)});
    // The limit keeps browsing a large database to 100 nodes.
    explore(out, explore_msg::RunInNewTab{"MATCH (n) RETURN n LIMIT 100", "Browse data"});
  }
  record_last_item("Browse data");
  if (ImGui::MenuItem("Schema graph")) {
    explore(out, explore_msg::SetDatabase{std::string(database)});
    explore(out, explore_msg::RunInNewTab{"CALL db.schema.visualization()", "Schema graph"});
  }
  record_last_item("Schema graph");
}

}  // namespace qdb::app

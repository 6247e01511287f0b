// The query column's toolbar and run bar, and its status line.

#include <algorithm>
#include <cmath>
#include <functional>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include "explore/params.h"
#include "platform/theme.h"
#include "shell/state.h"
#include "text/unicode.h"
#include "ui/query_editor.h"
#include "ui/result_pane.h"
#include "ui/snippet_dialogs.h"
#include "ui/window.h"

namespace qdb::app {
namespace {

// GLFW's key codes, as ImGui 1.86 indexes KeysDown.
constexpr int kKeyEnter = 257;
constexpr int kKeyEscape = 256;
constexpr int kKeyS = 83;

// White space alone counts as nothing. Running, saving into a collection and Ctrl+S all go by this
// test.
bool blank(std::string_view text) { return trim_white_space(text).empty(); }

// One statement: a text with no semicolon outside strings, names and
// comments other than a trailing one.
bool single_statement(std::string_view text) {
  // Counts the stretches with content between semicolons, so empty ones are free: "RETURN 1;" and
  // ";RETURN 1" give 1, "RETURN 1; RETURN 2" gives 2, and a text of only white space or comments
  // gives 0 and is refused.
  int statements = 0;
  bool content = false;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote) {
      // A backslash hides the next character in a string, so the middle quote of 'it\'s' does not
      // close it. Backticks have no such escape; a doubled one closes the name and at once opens
      // it again, which leaves the count right.
      if (c == '\\' && quote != '`') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    // Comments are looked for only outside quotes, so 'a//b' stays a string. They add no content,
    // and a semicolon inside one ends no statement.
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const auto end = text.find("*/", i + 2);
      if (end == std::string_view::npos) return false;
      i = end + 1;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      content = true;
    } else if (c == ';') {
      if (content) ++statements;
      content = false;
    } else if (!std::isspace(static_cast<unsigned char>(c))) {
      content = true;
    }
  }
  // A quote left open swallows the rest of the text, so where the statement ends is unknown.
  if (quote) return false;
  if (content) ++statements;
  return statements == 1;
}

// The bars place their buttons from the right edge inwards, so each width is needed before the
// button is drawn.
float button_width(std::string_view label) { return text_run_size(caption_text(label).sized(10.5f)).x + 24.0f; }

}  // namespace

// Gives the reason why nothing can run, or nullopt. A chosen connection only has to be in the
// saved list, whether or not the local server runs; without a choice the local server must be
// running. run_bar disables Run, PROFILE and EXPLAIN while there is a text here.
std::optional<std::string> status_override(const AppState& st) {
  const auto& ex = st.explore;
  if (ex.selected_server) {
    const bool exists = std::any_of(ex.connections.begin(), ex.connections.end(),
                                    [&](const SavedConnection& c) { return c.id == *ex.selected_server; });
    if (!exists) return "That connection no longer exists; choose another.";
    return std::nullopt;
  }
  if (!st.server_status.is_running()) return "Start the local server, or choose a connection in the sidebar.";
  return std::nullopt;
}

// A chosen id that is not in the list falls through to the local instance's name.
// connection_status_text does not get that far, since status_override has already answered for
// that case.
std::string instance_label(const AppState& st) {
  const auto& ex = st.explore;
  if (ex.selected_server) {
    for (const auto& c : ex.connections) {
      if (c.id == *ex.selected_server) return c.name;
    }
  }
  return fmt::format("{} on this computer", st.current_instance.name);
}

// The first case that applies wins, so a list_error hides a server_description held at the same
// time, and "Connecting" is what remains when neither is set.
std::string connection_status_text(const AppState& st) {
  if (auto o = status_override(st)) return *o;
  const auto& ex = st.explore;
  if (ex.list_error) return fmt::format("Could not list databases: {}", *ex.list_error);
  const std::string label = instance_label(st);
  if (ex.server_description) return fmt::format("Connected to {} \u00b7 {}", *ex.server_description, label);
  return fmt::format("Connecting to {}\u2026", label);
}

void database_chooser(const AppState& st, Outbox& out) {
  const Palette& p = current_palette();
  const QueryTab& tab = st.explore.tab();
  text_label(caption_text("Database").sized(10.0f).coloured(p.text_muted));
  ImGui::SameLine();
  // The tab's own database wins, then effective_database(), and "home" stands in when both are
  // empty. This is a label only: the button opens the Servers panel and sets nothing itself.
  const std::string name = !tab.database.empty() ? tab.database : [&] {
    std::string e = st.explore.effective_database();
    return e.empty() ? std::string("home") : e;
  }();
  ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32(0, 0, 0, 0));
  if (ImGui::Button(fmt::format("{}##database", name).c_str())) out.push_back(msg::OpenPanel{Panel::Servers});
  ImGui::PopStyleColor();
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Choose the database in the Servers panel");
  editor_toolbar(st, out);
}

void editor_toolbar(const AppState& st, Outbox& out) {
  const QueryTab& tab = st.explore.tab();
  const Library& lib = st.explore.library;
  auto explore = [&](ExploreMsg m) { out.push_back(msg::Explore{std::move(m)}); };
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  // Right to left: the first is the rightmost.
  struct Item {
    std::string label;
    bool enabled;
    std::string tooltip;
    std::function<void()> click;
  };
  // The click functions hold references to this function's locals, so the items must be drawn and
  // used before it returns.
  std::vector<Item> items;
  // The number of entries the parameters text reads to; none when it does
  // not read.
  const auto params = parse_params_text(tab.params);
  const std::size_t param_count = params ? params->size() : 0;
  // Has to stay the first entry, because the loop below finds it by position to show it as open. A
  // text that does not read and one without entries both give the plain label.
  items.push_back({param_count > 0 ? fmt::format("Params ({})", param_count) : std::string("Params"), true,
                   "Query parameters: $name in the query", [&] { explore(explore_msg::ToggleParams{}); }});
  items.push_back({"\u25a4 Schedule", true, "Build a qdb.schedule.solve call from forms",
                   [&] { explore(explore_msg::OpenScheduleBuilder{}); }});
  items.push_back({"Clear editor", true, "", [&] { explore(explore_msg::SetQuery{""}); }});
  // Three cases follow: a linked snippet gets Save and Save as, a tab meant for a collection gets
  // Save, and the rest get + Snippet. A link that finds no snippet leaves linked null and falls to
  // the other two.
  const Snippet* linked = nullptr;
  if (auto link = Library::snippet_for(tab.link, lib.collections)) linked = lib.find_snippet(*link);
  const Collection* into = tab.save_into ? lib.find_collection(*tab.save_into) : nullptr;
  if (linked) {
    items.push_back({"Save as\u2026", true, "Save as a new snippet", [&] { explore(explore_msg::OpenSnippetForm{std::nullopt}); }});
    // Save is enabled only while the query or the database differs from the snippet. Added after
    // Save as, it stands to the left of it.
    const bool changed = tab.query != linked->query || tab.database != linked->database;
    items.push_back({"Save", changed, fmt::format("Save to {} (Ctrl S)", linked->name), [&] { explore(explore_msg::SaveSnippet{}); }});
  } else if (into) {
    const bool written = !blank(tab.query);
    items.push_back({"Save", written, written ? fmt::format("Add it to {} (Ctrl S)", into->name) : "Write the query first",
                     [&] { explore(explore_msg::SaveSnippet{}); }});
  } else {
    items.push_back({"+ Snippet", true, "Save as a snippet", [&] { explore(explore_msg::OpenSnippetForm{std::nullopt}); }});
  }
  float x = ImGui::GetWindowContentRegionMax().x;
  for (const auto& item : items) {
    // x is the right edge still free: from 600, a button 80 wide starts at 520, and with a spacing
    // of 8 the next one ends at 512.
    x -= button_width(item.label);
    same_line_at(x);
    const bool selected = &item == &items.front() && tab.params_open;
    const Response r = selected ? tab_label(item.label + "##toolbar", true) : plain_button(item.label, item.enabled);
    if (r.clicked) item.click();
    // A disabled button still shows its tooltip, such as the one asking for a query first. The
    // text goes through %s because a snippet's name may hold a percent sign.
    if (!item.tooltip.empty() && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
      ImGui::SetTooltip("%s", item.tooltip.c_str());
    }
    x -= spacing;
  }
}

void run_bar(const AppState& st, Outbox& out, bool escape_taken) {
  const Palette& p = current_palette();
  const QueryTab& tab = st.explore.tab();
  const ImGuiIO& io = ImGui::GetIO();
  const auto override_text = status_override(st);
  // The button and Ctrl+Enter both obey this flag, so the shortcut cannot start a second run while
  // one is going or send a blank text.
  const bool run_enabled = !override_text && !tab.outcome.running() && !blank(tab.query);
  auto explore = [&](ExploreMsg m) { out.push_back(msg::Explore{std::move(m)}); };
  const std::string run_label = tab.outcome.running() ? "Running\u2026" : "Run  Ctrl \u21b5";
  // Run starts 180 from the right edge, and the other buttons are measured leftwards from there.
  float x = ImGui::GetWindowContentRegionMax().x - 180.0f;
  const float top = ImGui::GetCursorPosY();
  // The status line at the left, cut with an ellipsis where the buttons
  // begin (at a large zoom it ran under them).
  const std::string status = connection_status_text(st);
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  // Repeats the steps that place the buttons below and must be kept equal to them. With x = 720, a
  // spacing of 8 and both widths 70 it gives 720 - 6 - 70 - 8 - 70 = 566.
  const float buttons_left =
      tab.outcome.running()
          ? x - 6.0f - button_width(tab.cancelling ? "Cancelling\u2026" : "Cancel  Esc")
          : x - 6.0f - button_width("PROFILE") - spacing - button_width("EXPLAIN");
  const TextRun status_run = plain_text(status, 11.5f, st.explore.list_error ? p.danger : p.text_muted);
  TextRun shown_status = status_run;
  // The status keeps 12 clear of the buttons. In a narrow window the room could turn negative, so
  // it is held at 0; the tooltip has the full text.
  shown_status.text = text_fitting(status_run, std::max(0.0f, buttons_left - ImGui::GetCursorPosX() - 12.0f));
  text_label(shown_status);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", status.c_str());
  same_line_at(x);
  // The status text has moved the cursor, so the buttons are put back to the row's top.
  ImGui::SetCursorPosY(top);
  const bool run_key = ImGui::IsKeyPressed(kKeyEnter, false) && io.KeyCtrl;
  if (large_accent_button(run_label, run_enabled).clicked || (run_key && run_enabled)) explore(explore_msg::Run{});
  if (tab.outcome.running()) {
    const std::string cancel = tab.cancelling ? "Cancelling\u2026" : "Cancel  Esc";
    x -= 6.0f + button_width(cancel);
    same_line_at(x);
    // Escape counts only when the editor has not used it, and like the button it is ignored while
    // a cancel is under way.
    const bool esc = !escape_taken && ImGui::IsKeyPressed(kKeyEscape, false);
    if (plain_button(cancel, !tab.cancelling).clicked || (esc && !tab.cancelling)) explore(explore_msg::Cancel{});
  } else {
    // PROFILE and EXPLAIN apply to a single Cypher statement, while Run accepts several, so these
    // two have one more condition.
    const bool one = single_statement(tab.query);
    const bool enabled = run_enabled && one;
    x -= 6.0f + button_width("PROFILE");
    same_line_at(x);
    // The rewrite reaches the editor as its own edit, so Ctrl+Z takes it back.
    if (plain_button("PROFILE", enabled).clicked) {
      editor_state().plan_rewrite = tab.id;
      explore(explore_msg::RunAs{"PROFILE"});
    }
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
      tooltip_above(one ? "Run it and show the plan with rows, db hits and time" : "One statement at a time");
    }
    x -= ImGui::GetStyle().ItemSpacing.x + button_width("EXPLAIN");
    same_line_at(x);
    if (plain_button("EXPLAIN", enabled).clicked) {
      editor_state().plan_rewrite = tab.id;
      explore(explore_msg::RunAs{"EXPLAIN"});
    }
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
      tooltip_above(one ? "Show the plan without running it" : "One statement at a time");
    }
  }
}

void query_tabs(const AppState& st, Outbox& out) {
  const auto& ex = st.explore;
  const std::uint64_t current = ex.tab().id;
  // The tab whose title is being renamed inline, if any.
  std::optional<std::uint64_t> renaming;
  if (st.rename) {
    if (const auto* t = std::get_if<RenameTarget::Tab>(&st.rename->target.target)) renaming = t->tab_id;
  }
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(3.0f, ImGui::GetStyle().ItemSpacing.y));
  ImGuiStorage* kept = ImGui::GetStateStorage();
  // Made before any PushID, so the tabs share one slot, which remembers the tab last scrolled to.
  const ImGuiID scrolled_to = ImGui::GetID("scrolled-to");
  bool first = true;
  for (const QueryTab& tab : ex.tabs) {
    ImGui::PushID(static_cast<int>(tab.id));
    if (!first) ImGui::SameLine();
    first = false;
    // The current tab's title row holds its rename field when it has one.
    if (renaming == tab.id && !(tab.id == current && tab_title_row(ex.library, tab).shown)) {
      // Two fields for the same rename text would compete, so it is drawn either here or in the
      // title row. The width follows the text with 24 to spare, and is at least 120.
      ImGui::SetNextItemWidth(std::max(120.0f, text_run_size(caption_text(st.rename->text)).x + 24.0f));
      rename_field(st.rename->text, out);
    } else {
      const QueryTabResponse r = query_tab(query_tab_title(tab), tab.id == current);
      // A tab that becomes current (a new one, one picked with Ctrl+Tab)
      // is scrolled into the row's view, so no tab hides past its end.
      if (tab.id == current && kept->GetInt(scrolled_to, -1) != static_cast<int>(current)) {
        ImGui::ScrollToItem(ImGuiScrollFlags_KeepVisibleEdgeX);
        // Remembered so that the scroll happens once for each change of tab; repeating it every
        // frame would undo the user's own sideways scrolling.
        kept->SetInt(scrolled_to, static_cast<int>(current));
      }
      // Closing is tested first, so a click on the cross that also counts for the tab sends one
      // message, not two. The messages are only queued, so the list being walked does not change.
      if (r.close.clicked || r.middle) {
        out.push_back(msg::Explore{explore_msg::CloseTab{tab.id}});
      } else if (r.tab.clicked) {
        out.push_back(msg::Explore{explore_msg::SelectTab{tab.id}});
      }
      if (r.tab.hovered && !r.close.hovered && ImGui::IsMouseDoubleClicked(0)) {
        out.push_back(msg::BeginRename{RenameTarget{RenameTarget::Tab{tab.id}}});
      }
    }
    ImGui::PopID();
  }
  ImGui::SameLine(0.0f, 4.0f);
  if (icon_button("+", "New query tab").clicked) out.push_back(msg::Explore{explore_msg::NewTab{}});
  ImGui::PopStyleVar();
}

TabTitleRow tab_title_row(const Library& library, const QueryTab& tab) {
  TabTitleRow row;
  if (tab.link) {
    const Collection* c = library.find_collection(tab.link->collection_id);
    // A link whose collection or snippet cannot be found is passed over, and the tab can still get
    // a row through save_into.
    if (const Snippet* s = c ? library.find_snippet(*tab.link) : nullptr) {
      row.shown = true;
      row.linked = true;
      row.title = s->name;
      row.collection = c->name;
      row.description = s->description;
      // The same test enables Save in the toolbar, so the marker and the button agree.
      if (s->query != tab.query || s->database != tab.database) row.marker = "\u25cf unsaved changes";
      return row;
    }
  }
  if (tab.save_into) {
    if (const Collection* c = library.find_collection(*tab.save_into)) {
      row.shown = true;
      row.title = query_tab_title(tab);
      row.collection = c->name;
      row.marker = "\u25cf not saved yet";
    }
  }
  return row;
}

void query_tab_label(const AppState& st, Outbox& out) {
  const Palette& p = current_palette();
  const auto& ex = st.explore;
  const QueryTab& tab = ex.tab();
  const TabTitleRow row = tab_title_row(ex.library, tab);
  if (!row.shown) return;
  ImGui::Dummy(ImVec2(1.0f, 4.0f));
  const float top = ImGui::GetCursorPosY();
  const float right = ImGui::GetContentRegionMax().x;
  const float height = 22.0f;
  // The library's button at the right end first, then the rest from the left.
  const std::string_view button = row.linked ? "Delete" : "Discard";
  // Only the width is taken from this label; snippet_tab_button draws the button itself.
  ImGui::SetCursorPos(ImVec2(right - button_width(button), top));
  snippet_tab_button(ex.library, tab, out);
  ImGui::SetCursorPos(ImVec2(ImGui::GetWindowContentRegionMin().x, top));
  // Centres an item of height h in the row: one of 13 starts floor((22 - 13) / 2) = 4 below top.
  // Items differ in height, so each calls this before it is drawn.
  auto centred = [&](float h) { ImGui::SetCursorPosY(top + std::floor((height - h) / 2.0f)); };
  const auto begin_rename = [&] { out.push_back(msg::BeginRename{RenameTarget{RenameTarget::Tab{tab.id}}}); };
  const TextRun chevron = plain_text(fmt::format("{} \u203a", row.collection), 11.5f, p.text_muted);
  centred(text_run_size(chevron).y);
  text_label(chevron);
  ImGui::SameLine();
  const auto* renaming = st.rename ? std::get_if<RenameTarget::Tab>(&st.rename->target.target) : nullptr;
  if (renaming && renaming->tab_id == tab.id) {
    centred(ImGui::GetFrameHeight());
    ImGui::SetNextItemWidth(std::min(260.0f, std::max(80.0f, ImGui::GetContentRegionAvail().x * 0.5f)));
    rename_field(st.rename->text, out);
  } else {
    const TextRun title = plain_text(row.title, 12.0f, p.accent_text, FontFamily::Bold);
    const ImVec2 size = text_run_size(title);
    centred(size.y);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // ImGui asserts on an invisible button of zero size, which an empty title could give, hence
    // the minimum of 1. The button takes the click and the title is painted over the same spot.
    if (ImGui::InvisibleButton("##tab-title", ImVec2(std::max(1.0f, size.x), std::max(1.0f, size.y)))) begin_rename();
    draw_text_run(ImGui::GetWindowDrawList(), at, title, p.accent_text);
    record_last_item(fmt::format("Snippet name {}", row.title));
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Click to rename");
    ImGui::SameLine();
    centred(ImGui::GetFrameHeight());
    if (icon_button("\u270e", fmt::format("Rename {}", row.title)).clicked) begin_rename();
  }
  if (!row.marker.empty()) {
    ImGui::SameLine();
    const TextRun marker = plain_text(row.marker, 11.0f, p.warning);
    centred(text_run_size(marker).y);
    text_label(marker);
  }
  if (!row.description.empty()) {
    ImGui::SameLine();
    const std::string_view d = row.description;
    // Without a line break find gives npos and substr takes the whole text. Further lines show
    // only in the tooltip.
    const TextRun first = plain_text(d.substr(0, d.find('\n')), 11.0f, p.text_muted);
    centred(text_run_size(first).y);
    text_label(first);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", row.description.c_str());
  }
  // The centred items leave the cursor at varying heights, so it is set to the row's bottom by
  // hand, and the empty Dummy makes ImGui count that position as laid out.
  ImGui::SetCursorPosY(top + height);
  ImGui::Dummy(ImVec2(1.0f, 0.0f));
}

void query_tabs_strip(const AppState& st, Outbox& out) {
  const Palette& p = current_palette();
  constexpr float kTabHeight = 34.0f, kScrollbar = 6.0f;
  // Stays pushed until after EndChild, so the child is laid out and drawn with the thin bar. The
  // child's height of 34 + 6 gives the bar a strip of its own under the tabs.
  ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, kScrollbar);
  const ImVec2 outer = ImGui::GetCursorScreenPos();
  const float outer_right = outer.x + ImGui::GetContentRegionAvail().x;
  // A long row of tabs scrolls sideways and keeps its offset between frames.
  ImGui::BeginChild("query-tabs", ImVec2(0.0f, kTabHeight + kScrollbar), false,
                    ImGuiWindowFlags_HorizontalScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  const ImVec2 row = ImGui::GetCursorScreenPos();
  query_tabs(st, out);
  // The right edge of the + button that ends the row. The line runs to this or to the visible
  // edge, whichever is farther, so it spans the strip with few tabs and with more than fit.
  const float row_right = ImGui::GetItemRectMax().x;
  const float y = row.y + kTabHeight - 0.5f;
  ImGui::GetWindowDrawList()->AddLine(ImVec2(row.x, y), ImVec2(std::max(row_right, outer_right), y), p.border_strong,
                                      1.0f);
  ImGui::EndChild();
  ImGui::PopStyleVar();
  ImGui::Dummy(ImVec2(1.0f, 8.0f));
  section_header("01", "Query", "Cypher \u00b7 statements separated by ; run in order",
                 [&] { connection_status(st, out); });
  ImGui::Dummy(ImVec2(1.0f, 12.0f));
  section_header("02", "Result", "", [&] { result_view(st.explore.tab(), out, &st); });
}

bool query_editor(const AppState& st, Outbox& out) {
  const QueryTab& tab = st.explore.tab();
  const float line = std::max(16.0f, ImGui::GetTextLineHeight());
  // As many rows as fit into the kept height less 8 points, at least 2.
  const float rows = std::max(2.0f, std::floor((st.prefs.layout.editor_height - 8.0f) / line));
  // The two one-shot requests, each answered by its own message once served.
  if (st.editor_cursor_request) out.push_back(msg::EditorCursorServed{});
  // The messages only enter the queue, so the widget below still gets the request that st holds.
  if (st.focus_editor) out.push_back(msg::EditorFocused{});
  bool escape_taken = false;
  query_editor_widget(tab, st.explore.completion_vocabulary(), static_cast<std::size_t>(rows), editor_state(), out,
                      st.focus_editor, &escape_taken);
  record_last_item("Query editor");
  // Escape ends the editing; it is the editor's, not the run bar's.
  return escape_taken;
}

void editor_result_splitter(Outbox& out, float height) {
  constexpr float kDefaultHeight = 140.0f, kStep = 16.0f;
  const Palette& p = current_palette();
  const ImGuiIO& io = ImGui::GetIO();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  ImGui::InvisibleButton("##editor-splitter", ImVec2(width, 10.0f));
  record_last_item("Resize the editor");
  const bool active = ImGui::IsItemActive();
  // The press frame's own pointer move is where the pointer came from, not
  // a drag.
  const bool activated = ImGui::IsItemActivated();
  const bool focused = ImGui::IsItemFocused();
  const bool lit = ImGui::IsItemHovered() || active || focused;
  if (lit) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS);
  ImGui::GetWindowDrawList()->AddLine(ImVec2(at.x + width * 0.45f, at.y + 5.0f), ImVec2(at.x + width * 0.55f, at.y + 5.0f),
                                      lit ? p.accent_text : p.border, 3.0f);
  // The handler clamps what is sent here.
  if (ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
    // Tested before the drag, so a double click resets the height and does not also move it.
    out.push_back(msg::SetEditorHeight{kDefaultHeight});
  } else if (active && !activated && io.MouseDelta.y != 0.0f) {
    // height is the kept value and MouseDelta the movement of this frame alone, so the steps add
    // up over a drag: from 140, a move of 5 down asks for 145.
    out.push_back(msg::SetEditorHeight{height + io.MouseDelta.y});
  }
  if (focused) {
    // With the keyboard focus on the splitter the arrows move it in steps: from 140, Up asks for
    // 124 and Down for 156.
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_UpArrow))) out.push_back(msg::SetEditorHeight{height - kStep});
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_DownArrow))) out.push_back(msg::SetEditorHeight{height + kStep});
  }
}

void connection_status(const AppState& st, Outbox& out) {
  const QueryTab& tab = st.explore.tab();
  const ImGuiIO& io = ImGui::GetIO();
  // Sends the same message as the Save button, but asks only for a query that is not blank and
  // does not look for unsaved changes.
  if (io.KeyCtrl && !io.KeyShift && ImGui::IsKeyPressed(kKeyS, false) && !blank(tab.query)) {
    out.push_back(msg::Explore{explore_msg::SaveSnippet{}});
  }
  query_tab_label(st, out);
  ImGui::Dummy(ImVec2(1.0f, 6.0f));
  const bool escape_taken = query_editor(st, out);
  editor_result_splitter(out, st.prefs.layout.editor_height);
  if (tab.params_open) params_editor(tab, editor_state(), out);
  ImGui::Dummy(ImVec2(1.0f, 8.0f));
  // The run bar reads Escape after the editor has drawn: an Escape the
  // editor used to end its editing does not also cancel the query.
  run_bar(st, out, escape_taken);
}

}  // namespace qdb::app

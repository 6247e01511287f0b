// The element panel (inspector, element buttons, property editor), the
// "big-value" window's body and the node and relationship dialog.
#include <algorithm>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "explore/graph_canvas.h"
#include "explore/params.h"
#include "explore/value_entry.h"
#include "explore/value_json.h"
#include "platform/theme.h"
#include "shell/state.h"
#include "shell/workers.h"
#include "text/unicode.h"
#include "ui/graph_view.h"
#include "ui/text_fields.h"

namespace qdb::app {
namespace {

// Drawing code in this file reports a user's action by appending a message to the Outbox, where it
// stays in call order. This helper and the next just wrap a message in its outer type. Where a
// function pushes two messages for one click, keep their order when editing.
void graph(Outbox& out, GraphMsg m) { out.push_back(msg::Graph{std::move(m)}); }
void explore(Outbox& out, ExploreMsg m) { out.push_back(msg::Explore{std::move(m)}); }

// Puts the next item at the right edge for its width.
void at_right(float width) {
  // SameLine first, so that the cursor stands just after the previous item, which is then the
  // leftmost position allowed. With the right edge at 300 and a width of 20 the item starts at
  // 280; if the previous item already reaches 290, it starts at 290 and is not drawn over its
  // neighbour.
  ImGui::SameLine();
  const float right = ImGui::GetWindowContentRegionMax().x;
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), right - width));
}

// A child area as tall as its content of the last frame, at most `limit`.
template <class F>
void bounded_scroll(const char* id, float limit, F&& contents) {
  // Both the storage and the id belong to the current ImGui window, so they are fetched before
  // BeginChild; inside the child they would be different ones. On the first frame there is no
  // stored height and `limit` is used, so content 120 high under a limit of 400 gets 400 once and
  // 120 from the next frame on.
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID key = ImGui::GetID(fmt::format("{}#height", id).c_str());
  const float last = storage->GetFloat(key, limit);
  // ImGui reads a height of 0 as "take the remaining space", hence the minimum of 1 for empty
  // content.
  ImGui::BeginChild(id, ImVec2(0, std::max(1.0f, std::min(last, limit))), false);
  contents();
  // GetCursorPosY includes the scroll offset, so this is the full content height even when the
  // child is scrolled. It has to be read before EndChild, while the child is still the current
  // window.
  const float used = ImGui::GetCursorPosY();
  ImGui::EndChild();
  storage->SetFloat(key, used);
}

// The property kinds the editor offers, in the picker's order.
std::string_view kind_name(EditKind k) { return k == EditKind::Keep ? std::string_view("Keep") : edit_kind_label(k); }

// One card frame of the inspector and the editor, with the space that
// follows it.
void framed_section(float width, const std::function<void()>& contents) {
  const Palette& p = current_palette();
  framed(ImVec4(8, 6, 8, 6), p.raised, p.border, static_cast<float>(p.corner_radius), width, contents);
  ImGui::Dummy(ImVec2(1, 4));
}

// The label also forms the ImGui id and the recorded name, so two fields in the same dialog need
// different labels. Fewer than two rows gives a single-line field, otherwise a text area of that
// many rows.
void labelled_field(std::string_view label, std::string& text, std::string_view hint, int rows) {
  text_label(caption_text(label).sized(10.0f).coloured(current_palette().text_muted));
  const std::string id = fmt::format("##field-{}", label);
  if (rows < 2) {
    line_text_field(id, text, hint, -1.0f);
  } else {
    area_text_field(id, text, static_cast<std::size_t>(rows), hint);
  }
  record_last_item(fmt::format("field:{}", label));
  ImGui::Dummy(ImVec2(1, 6));
}

}  // namespace

// --- titles and small parts

std::pair<std::string, std::string> inspector_titles(const Graph& g, const GraphPrefs& prefs, ElementRef e) {
  // Returns the title and the subtitle, both empty when the element is no longer in the graph. A
  // node 7 with labels Person and Admin gives ":Person:Admin #7"; without labels the title is "
  // #7", with a leading space that delete_name trims away.
  if (e.kind == ElementKind::Node) {
    const GraphNode* n = g.node(e.id);
    if (!n) return {};
    std::string labels;
    for (const auto& l : n->labels) labels += ":" + l;
    return {fmt::format("{} #{}", labels, n->id), node_caption(prefs.captions, *n)};
  }
  const GraphRel* r = g.rel(e.id);
  if (!r) return {};
  // An end node that is absent from the graph gives an empty caption, so the arrow is still shown
  // with that side blank.
  const auto caption = [&](std::int64_t id) {
    const GraphNode* n = g.node(id);
    return n ? node_caption(prefs.captions, *n) : std::string();
  };
  return {fmt::format("[:{}] #{}", r->type, r->id), fmt::format("{} \u2192 {}", caption(r->start), caption(r->end))};
}

// Turns what was typed into a bare label name: " ::Person " becomes "Person", since the outer
// white space goes first and then each leading colon. Blank input gives nullopt, which labels_line
// takes as nothing to add.
std::optional<std::string> entered_label(std::string_view text) {
  std::string_view t = trim_white(text);
  if (t.empty()) return std::nullopt;
  while (t.starts_with(':')) t.remove_prefix(1);
  return std::string(t);
}

// Builds the name put into the dialog's "Delete …?" heading from the two strings of
// inspector_titles, for example "node :Person #7 (Ada)" or "relationship [:KNOWS] #5". The
// brackets are dropped when a node has no caption.
std::string delete_name(ElementRef target, std::string_view title, std::string_view subtitle) {
  if (target.kind == ElementKind::Relationship) return fmt::format("relationship {}", title);
  const std::string_view t = trim_white(title);
  return subtitle.empty() ? fmt::format("node {}", t) : fmt::format("node {} ({})", t, subtitle);
}

// Shortens a value in two steps, first to four lines and then to 300 characters, so neither many
// short lines nor one huge line can stretch a card. Callers keep the full text for Copy and Open
// and use this result for display alone.
std::string value_preview(std::string_view text) {
  std::string joined;
  std::size_t lines = 0, at = 0;
  while (at < text.size() && lines < 4) {
    std::size_t end = text.find('\n', at);
    const bool last = end == std::string_view::npos;
    std::string_view line = text.substr(at, last ? std::string_view::npos : end - at);
    // A line that ended in CR LF loses its CR here; the last line has no line feed after it and is
    // taken unchanged.
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    if (lines > 0) joined += '\n';
    joined += line;
    ++lines;
    at = last ? text.size() : end + 1;
  }
  if (utf8_length(joined) > 300) {
    std::size_t cut = 0;
    // Each decode_utf8 call moves `cut` past one character, so the byte length given to resize
    // falls between characters and never inside a multi-byte sequence. The length test above
    // guarantees that there are 300 characters to step over.
    for (int i = 0; i < 300; ++i) (void)decode_utf8(joined, cut);
    joined.resize(cut);
  }
  if (joined.size() < text.size()) joined += " \u2026";
  return joined;
}

// Counts characters rather than bytes: a two-byte "é" gives "1 char", and empty text gives "0
// chars".
std::string char_count_text(std::string_view text) {
  const std::size_t n = utf8_length(text);
  return fmt::format("{} char{}", n, n == 1 ? "" : "s");
}

Response small_text_button(std::string_view text, std::string_view tooltip) {
  const Response r = plain_button(text, true);
  // The tooltip is a string_view without a guaranteed terminator, so its length is passed along.
  // Going through a format also keeps a percent sign in a property key from being read as a
  // directive.
  if (r.hovered && !tooltip.empty()) ImGui::SetTooltip("%.*s", static_cast<int>(tooltip.size()), tooltip.data());
  // The item is recorded under its tooltip, not its text, because many buttons share the texts
  // "Copy" and "Open". Callers therefore pass a tooltip that names the key or the row.
  record_last_item(tooltip);
  return r;
}

// --- element buttons

void element_actions(ElementRef target, const GraphEntry& entry, std::uint64_t tab_id, Outbox& out) {
  const Graph& g = entry.graph;
  if (target.kind == ElementKind::Node) {
    const GraphNode* n = g.node(target.id);
    if (!n) return;
    // The same toggle message serves both directions; the caption follows the node's current
    // state.
    if (plain_button(n->expanded ? "Collapse" : "Expand", true).clicked) {
      graph(out, graph_msg::ToggleExpand{tab_id, target.id});
    }
    ImGui::SameLine();
    if (n->pin) {
      if (plain_button("Unpin", true).clicked) graph(out, graph_msg::Unpin{tab_id, target.id});
      ImGui::SameLine();
    }
  }
  if (plain_button("Edit", true).clicked) {
    // Edit starts a draft: the element's properties become editable rows in a new EditState, and
    // the database is not touched until Save. The draft carries the element and the tab, which
    // inspector compares before it shows the editor. If the element is gone, `props` stays null
    // and the click has no effect.
    const bolt::BoltValue::Map* props = nullptr;
    if (target.kind == ElementKind::Node) {
      if (const GraphNode* n = g.node(target.id)) props = &n->properties;
    } else if (const GraphRel* r = g.rel(target.id)) {
      props = &r->properties;
    }
    if (props) graph(out, graph_msg::SetEditState{EditState{target, property_edit_rows(*props), std::nullopt, tab_id, false}});
  }
  ImGui::NewLine();
}

void element_link_delete(ElementRef target, std::uint64_t tab_id, std::string_view title, std::string_view subtitle,
                         Outbox& out) {
  // A relationship needs a node as its start, so Link is offered for nodes alone. It stores this
  // node and its tab as the start; the end node is picked by a later click.
  if (target.kind == ElementKind::Node) {
    if (plain_button("Link", true).clicked) graph(out, graph_msg::SetLinkMode{LinkMode{tab_id, target.id}});
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("New relationship: then click its end node (or Alt+drag from node to node)");
    ImGui::SameLine();
  }
  if (plain_button("Delete", true).clicked) {
    // The click does not delete anything yet. It opens the dialog with a Delete body;
    // graph_form_action later turns that into the edit, and apply_graph_form_result sends it once
    // the user confirms.
    graph(out, graph_msg::SetForm{GraphForm{GraphForm::Delete{delete_name(target, title, subtitle), target}, false,
                                            tab_id, std::nullopt}});
  }
}

// --- inspector

namespace {

void labels_line(const GraphNode& n, const std::string& new_label, std::uint64_t tab_id, Outbox& out) {
  const Palette& p = current_palette();
  // The right limit is taken before anything is placed, while the cursor is still at the start of
  // the line, and stays fixed for all later wrap tests.
  const float right = ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x;
  const ImGuiStyle& style = ImGui::GetStyle();
  bool first = true;
  // Called before each item with its width. With a limit of 300, an item 60 wide that would start
  // at 250 ends at 310 and moves to a new line. The first item is placed without a test, so a
  // label wider than the panel does not leave an empty line above it.
  auto place = [&](float width) {
    if (!first) {
      ImGui::SameLine();
      if (ImGui::GetCursorPosX() + width > right) ImGui::NewLine();
    }
    first = false;
  };
  for (std::size_t i = 0; i < n.labels.size(); ++i) {
    const std::string& label = n.labels[i];
    const std::string text = fmt::format(":{} \u00d7", label);
    const TextRun run = plain_text(text, 11.0f, p.text);
    const ImVec2 size(text_run_size(run).x + 2 * style.FramePadding.x, ImGui::GetFrameHeight());
    place(size.x);
    ImGui::PushID(static_cast<int>(i));
    // The position is saved before the button, which moves the cursor on. The background is drawn
    // afterwards because its colour depends on the button's hover state.
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const bool clicked = ImGui::InvisibleButton("label", size);
    const bool hovered = ImGui::IsItemHovered();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(at, ImVec2(at.x + size.x, at.y + size.y), hovered ? p.hover : p.raised,
                      static_cast<float>(p.corner_radius));
    draw_text_run(dl, ImVec2(at.x + style.FramePadding.x, at.y + (size.y - text_run_size(run).y) / 2), run, p.text);
    const std::string tip = fmt::format("Remove :{}", label);
    if (hovered) ImGui::SetTooltip("%s", tip.c_str());
    record_last_item(tip);
    ImGui::PopID();
    if (clicked) {
      // Removing a label is sent as an edit at once, without the dialog that deleting an element
      // goes through.
      explore(out, explore_msg::ApplyGraphEdit{GraphEdit{GraphEdit::Kind::RemoveLabel, {ElementKind::Node, n.id}, label},
                                               tab_id});
    }
  }
  // This width must match the one given to the field below, or the wrap test and the drawn field
  // disagree.
  place(90.0f);
  // The field edits a copy, as the stored text is const here. Typing survives to the next frame
  // only through the SetNewLabel message at the end.
  std::string text = new_label;
  const FieldResult r = line_text_field("##new-label", text, "+ label", 90.0f);
  record_last_item("+ label");
  if (r.enter_ended) {
    if (auto label = entered_label(text)) {
      // On Enter the stored text is cleared and the label is sent as an edit. The return matters:
      // if the text also changed in this frame, the message below would put the old text back
      // after the clearing.
      graph(out, graph_msg::SetNewLabel{""});
      explore(out, explore_msg::ApplyGraphEdit{
                       GraphEdit{GraphEdit::Kind::AddLabel, {ElementKind::Node, n.id}, std::move(*label)}, tab_id});
      return;
    }
  }
  if (r.changed) graph(out, graph_msg::SetNewLabel{std::move(text)});
}

void property_card(const std::string& key, const bolt::BoltValue& value, float width, Outbox& out) {
  const Palette& p = current_palette();
  // The full text is made once and shared: Copy and Open get all of it, while the card shows just
  // the preview.
  const std::string text = value_to_json_text(value);
  framed_section(width, [&] {
    ImGui::AlignTextToFramePadding();
    text_label(plain_text(key, 11.5f, p.text_muted));
    ImGui::SameLine();
    text_label(plain_text(value_type_word(value), 10.0f, p.text_muted));
    const ImGuiStyle& s = ImGui::GetStyle();
    // The two buttons are measured before they are drawn so that the pair can end at the card's
    // right side. With a card 400 wide, buttons of 40 and 44 and a spacing of 8, the first starts
    // at 400 - 16 - 40 - 44 - 8 = 292. The max below keeps them from sliding over a long key.
    const float open_w = text_run_size(caption_text("Open").sized(10.5f)).x + 2 * s.FramePadding.x;
    const float copy_w = text_run_size(caption_text("Copy").sized(10.5f)).x + 2 * s.FramePadding.x;
    ImGui::SameLine();
    ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), width - 16.0f - open_w - copy_w - s.ItemSpacing.x));
    if (small_text_button("Copy", fmt::format("Copy {}", key)).clicked) out.push_back(msg::CopyToClipboard{text});
    ImGui::SameLine();
    if (small_text_button("Open", fmt::format("Open {}", key)).clicked) {
      // The window receives its own copy of the key and text. As a Property it is shown read-only
      // by value_window_body, unlike a window opened from an editor row.
      graph(out, graph_msg::SetValueWindow{ValueWindow{ValueWindow::Property{key, text}}});
    }
    text_label(plain_text(value_preview(text), 12.0f, p.text));
  });
}

}  // namespace

// Draws either the property cards with the element buttons, or the property editor in place of
// both. The title and subtitle are computed once and reused at the end to name the element in the
// delete dialog.
void inspector(const AppState& st, const QueryTab& tab, const GraphEntry& entry, ElementRef element, Outbox& out) {
  const Palette& p = current_palette();
  const GraphView& views = st.explore.graphs;
  const auto [title, subtitle] = inspector_titles(entry.graph, st.prefs.graph, element);
  const bool is_node = element.kind == ElementKind::Node;
  text_label(caption_text(is_node ? "Node" : "Relationship").sized(9.5f).coloured(p.text_muted));
  at_right(icon_button_width("\u00d7"));
  if (icon_button("\u00d7", "Close inspector").clicked) {
    // Closing drops the draft as well as the selection; otherwise the unsaved rows would reappear
    // when the same element is selected again.
    graph(out, graph_msg::Select{tab.id, std::nullopt});
    graph(out, graph_msg::SetEditState{std::nullopt});
  }
  // Many labels or a long caption end with "…" at the panel's edge.
  const auto fitted = [](TextRun run) {
    run.text = text_fitting(run, ImGui::GetContentRegionAvail().x);
    return run;
  };
  text_label(fitted(plain_text(title, 13.0f, p.text)));
  record_last_item(fmt::format("inspector-title:{}", title));
  text_label(fitted(plain_text(subtitle, 11.5f, p.text_muted)));
  ImGui::Dummy(ImVec2(1, 6));
  if (is_node) {
    if (const GraphNode* n = entry.graph.node(element.id)) labels_line(*n, views.new_label, tab.id, out);
    ImGui::Dummy(ImVec2(1, 6));
  }
  // Keeps 150 below the list for what follows it, but gives the list at least 160. With 500 left
  // the list may take 350; with 200 left it takes 160 rather than 50.
  const float max_height = std::max(ImGui::GetContentRegionAvail().y - 150.0f, 160.0f);
  // The element alone is not enough, because its id may also occur in another tab's graph. Both
  // the element and the tab must match the draft.
  const bool editing = views.property_editor && views.property_editor->element == element &&
                       views.property_editor->tab_id == tab.id;
  if (editing) {
    // property_editor returns true when it was cancelled, and clearing the draft is left to this
    // caller. Any other change is sent by the editor itself.
    if (property_editor(*views.property_editor, views.value_window, max_height, out)) {
      graph(out, graph_msg::SetEditState{std::nullopt});
    }
    return;
  }
  const bolt::BoltValue::Map* props = nullptr;
  if (is_node) {
    if (const GraphNode* n = entry.graph.node(element.id)) props = &n->properties;
  } else if (const GraphRel* r = entry.graph.rel(element.id)) {
    props = &r->properties;
  }
  // A missing element and one without properties look the same here; the null test inside the list
  // below covers the first case.
  if (!props || props->empty()) text_label(plain_text("No properties", 11.0f, p.text_muted));
  bounded_scroll("inspector-props", max_height, [&] {
    if (!props) return;
    for (std::size_t i = 0; i < props->size(); ++i) {
      // Every card has buttons with the same texts, so the index is what keeps their ImGui ids
      // apart.
      ImGui::PushID(static_cast<int>(i));
      property_card((*props)[i].key, (*props)[i].value, ImGui::GetContentRegionAvail().x, out);
      ImGui::PopID();
    }
  });
  ImGui::Dummy(ImVec2(1, 8));
  element_actions(element, entry, tab.id, out);
  element_link_delete(element, tab.id, title, subtitle, out);
}

// Returns whether the current tab has a selected element in its graph view. True can come without
// anything drawn: a selection that the graph no longer contains gives an empty panel.
bool element_panel(const AppState& st, Outbox& out) {
  const ExploreState& ex = st.explore;
  const QueryTab& tab = ex.tab();
  if (tab.view != ResultView::Graph) return false;
  const GraphEntry* entry = current_graph(ex, tab);
  if (!entry || !entry->selected) return false;
  // A draft belongs to one tab. Showing the panel for a selection in another tab discards it,
  // together with its unsaved rows.
  if (ex.graphs.property_editor && ex.graphs.property_editor->tab_id != tab.id) {
    graph(out, graph_msg::SetEditState{std::nullopt});
  }
  const ElementRef element = *entry->selected;
  if (!entry->graph.contains(element)) return true;
  const Palette& p = current_palette();
  framed(ImVec4(10, 10, 10, 10), p.surface, p.border_strong, static_cast<float>(p.corner_radius),
         ImGui::GetContentRegionAvail().x, [&] { inspector(st, tab, *entry, element, out); });
  return true;
}

// --- property editor

bool property_editor(const EditState& state, const ValueWindow& window, float max_height, Outbox& out) {
  const Palette& p = current_palette();
  // The widgets write to these two copies. At the end each is compared with the original and sent
  // only if it differs, so an idle frame sends no message.
  EditState s = state;
  ValueWindow w = window;
  bool cancelled = false;
  // Removal is only noted inside the loop. Erasing at once would invalidate `row`, which the rest
  // of the card still uses, and shift the rows yet to be drawn.
  std::optional<std::size_t> remove_at;
  bounded_scroll("editor-rows", max_height, [&] {
    for (std::size_t i = 0; i < s.rows.size(); ++i) {
      EditRow& row = s.rows[i];
      ImGui::PushID(static_cast<int>(i));
      const float width = ImGui::GetContentRegionAvail().x;
      framed_section(width, [&] {
        line_text_field("##key", row.key, "key", std::max(width - 150.0f, 70.0f));
        record_last_item(fmt::format("key:{}", i + 1));
        ImGui::SameLine();
        ImGui::SetNextItemWidth(100.0f);
        const std::string kind_label(kind_name(row.kind));
        if (ImGui::BeginCombo("##kind", kind_label.c_str())) {
          // Changing the kind leaves row.text alone, so text typed as a String is still there
          // after switching to Json. Boolean is the exception, as its case rewrites the text.
          value_type_picker(row.kind);
          ImGui::EndCombo();
        }
        record_last_item(fmt::format("kind:{}", i + 1));
        at_right(icon_button_width("\u00d7"));
        if (icon_button("\u00d7", fmt::format("Remove property row {}", i + 1)).clicked) remove_at = i;
        switch (row.kind) {
          case EditKind::String:
          case EditKind::Json: area_text_field("##value", row.text, 4, "value"); break;
          case EditKind::Integer:
          case EditKind::Float:
          case EditKind::Bytes: line_text_field("##value", row.text, "value", -1.0f); break;
          case EditKind::Boolean: {
            // The text remains the stored form of a boolean. Trimmed and compared without case, "
            // TRUE " counts as true and everything else, such as "5" or empty text, as false.
            std::string_view t = trim_white(row.text);
            bool value = t.size() == 4 && std::equal(t.begin(), t.end(), "true", [](char a, char b) {
                           return static_cast<char>(std::tolower(static_cast<unsigned char>(a))) == b;
                         });
            ImGui::SetNextItemWidth(100.0f);
            if (ImGui::BeginCombo("##bool", value ? "true" : "false")) {
              bool_picker(value);
              ImGui::EndCombo();
            }
            // Written back on every frame, not just after a pick, so a row switched to Boolean
            // holds exactly "true" or "false" from its first frame.
            row.text = value ? "true" : "false";
            break;
          }
          case EditKind::Null: text_label(plain_text("Removed when you save.", 11.0f, p.text_muted)); break;
          case EditKind::Keep:
            text_label(plain_text(value_preview(row.text), 12.0f, p.text));
            text_label(plain_text("Temporal and spatial values are kept as they are.", 10.5f, p.text_muted));
            break;
        }
        record_last_item(fmt::format("value:{}", i + 1));
        // These three kinds show no editable text, so the count, Copy and Open are left out for
        // them.
        if (row.kind != EditKind::Boolean && row.kind != EditKind::Null && row.kind != EditKind::Keep) {
          const TextRun count = plain_text(char_count_text(row.text), 10.0f, p.text_muted);
          const ImGuiStyle& st = ImGui::GetStyle();
          const float bw = text_run_size(caption_text("Open").sized(10.5f)).x +
                           text_run_size(caption_text("Copy").sized(10.5f)).x + 4 * st.FramePadding.x;
          // Shifts the count and both buttons right as one group. With a width of 400, buttons of
          // 90 in total, a count of 50 and a spacing of 8 the shift is 400 - 16 - 90 - 50 - 16 =
          // 228. In a narrow card the shift would be negative, and the max leaves the cursor where
          // it is.
          ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(),
                                        ImGui::GetCursorPosX() + width - 16.0f - bw - text_run_size(count).x -
                                            2 * st.ItemSpacing.x));
          ImGui::AlignTextToFramePadding();
          text_label(count);
          ImGui::SameLine();
          if (small_text_button("Copy", fmt::format("Copy the value of row {}", i + 1)).clicked) {
            out.push_back(msg::CopyToClipboard{row.text});
          }
          ImGui::SameLine();
          if (small_text_button("Open", fmt::format("Open the value of row {}", i + 1)).clicked) {
            // The window remembers the row by its index and takes a snapshot of the text. Edits
            // made there reach the row when Done is pressed.
            w = ValueWindow{ValueWindow::EditorRow{i, row.key, row.text}};
          }
        }
      });
      ImGui::PopID();
    }
  });
  if (remove_at) {
    s.rows.erase(s.rows.begin() + static_cast<std::ptrdiff_t>(*remove_at));
    // Row indices moved: a window on an editor row would write into another.
    if (std::holds_alternative<ValueWindow::EditorRow>(w.shown)) w = ValueWindow{};
  }
  // Appending leaves the existing indices valid, so an open window on a row can stay, unlike after
  // a removal.
  if (plain_button("+ Add property", true).clicked) s.rows.push_back(EditRow{"", "", EditKind::String, std::nullopt});
  if (s.error) {
    text_label(plain_text(*s.error, 11.5f, p.danger));
    record_last_item(fmt::format("editor-error:{}", *s.error));
  }
  ImGui::Dummy(ImVec2(1, 6));
  // Save parses all rows first, including a row added or removed in this frame. A failure becomes
  // the shown error and no save is sent. On success `saving` disables the button, which prevents a
  // second save while this one runs.
  if (accent_button(s.saving ? "Saving\u2026" : "Save", !s.saving).clicked) {
    auto parsed = parse_edit_rows(s.rows);
    if (auto* failure = std::get_if<std::string>(&parsed)) {
      s.error = *failure;
    } else {
      s.error.reset();
      s.saving = true;
      explore(out, explore_msg::SaveProperties{s.element, std::get<bolt::BoltValue::Map>(std::move(parsed)), s.tab_id});
    }
  }
  ImGui::SameLine();
  if (plain_button("Cancel", true).clicked) cancelled = true;
  // After Cancel the draft is not sent, so edits from the same frame are lost with it and the
  // caller clears the rest.
  if (!cancelled && s != state) graph(out, graph_msg::SetEditState{std::move(s)});
  if (w != window) graph(out, graph_msg::SetValueWindow{std::move(w)});
  return cancelled;
}

// --- the value window

float value_window_width(float display_width) { return std::clamp(0.6f * display_width, 420.0f, 1100.0f); }

// Draws just the heading line, the name and the length; it edits nothing. The overload further
// down draws the window's buttons.
void long_text_editor(std::string_view name, std::string_view text) {
  const Palette& p = current_palette();
  text_label(caption_text(name).sized(11.0f).coloured(p.text));
  ImGui::SameLine();
  text_label(plain_text(fmt::format("{} characters", utf8_length(text)), 10.5f, p.text_muted));
}

namespace {

// Empty text counts as one line, and a closing line feed adds one, as the text area shows an empty
// row there: "a\n" gives 2.
std::size_t line_count(std::string_view text) { return 1 + static_cast<std::size_t>(std::ranges::count(text, '\n')); }

}  // namespace

float value_window_scroll_height(float display_height, std::size_t lines) {
  // The text area's rows are 16 high with 4 of frame; 4 more keep a text
  // that fits from showing a scroll bar.
  const float area = static_cast<float>(std::max<std::size_t>(16, lines)) * 16.0f + 8.0f;
  // For a display 1000 high the cap is 600: ten lines count as 16 and need 264, so the area is
  // 264, while fifty lines need 808 and scroll within 600. On a low display the cap does not fall
  // below 240.
  return std::min(std::max(0.6f * display_height, 240.0f), area);
}

// The row count uses the same minimum of 16 as value_window_scroll_height; change both together,
// or short texts get a scroll bar or a gap.
bool long_text_area(std::string& text, bool editable) {
  const FieldResult edited =
      area_text_field("big-value-text", text, std::max<std::size_t>(16, line_count(text)), "", !editable);
  record_last_item("big-value-text");
  return edited.changed;
}

void long_text_editor(const ValueWindow& window, const std::optional<EditState>& editor, std::string_view text,
                      bool& close, Outbox& out) {
  if (const auto* row = std::get_if<ValueWindow::EditorRow>(&window.shown)) {
    if (accent_button("Done", true).clicked) {
      // The draft may have been dropped or have fewer rows since the window was opened, so both
      // are checked before the index is used. If the check fails, Done just closes the window.
      // Cancel closes it without touching the draft.
      if (editor && row->row < editor->rows.size()) {
        EditState changed = *editor;
        changed.rows[row->row].text = std::string(text);
        graph(out, graph_msg::SetEditState{std::move(changed)});
      }
      close = true;
    }
    ImGui::SameLine();
    if (plain_button("Cancel", true).clicked) close = true;
  } else if (plain_button("Close", true).clicked) {
    close = true;
  }
  ImGui::SameLine();
  if (plain_button("Copy", true).clicked) out.push_back(msg::CopyToClipboard{std::string(text)});
}

bool value_window_body(const ValueWindow& window, const std::optional<EditState>& editor, Outbox& out) {
  const auto* property = std::get_if<ValueWindow::Property>(&window.shown);
  const auto* row = std::get_if<ValueWindow::EditorRow>(&window.shown);
  // With neither kind of content there is nothing to draw, and true asks the caller to close the
  // window.
  if (!property && !row) return true;
  // A working copy for this frame. The buttons below get it after the text area has run, so Done
  // and Copy include what was typed in this same frame.
  std::string text = property ? property->text : row->text;
  bool close = false;
  long_text_editor(property ? property->key : row->key, text);
  ImGui::Dummy(ImVec2(1, 6));
  ImGui::BeginChild("big-value-scroll",
                    ImVec2(0, value_window_scroll_height(ImGui::GetMainViewport()->WorkSize.y, line_count(text))),
                    false);
  const bool changed = long_text_area(text, row != nullptr);
  ImGui::EndChild();
  ImGui::Dummy(ImVec2(1, 8));
  long_text_editor(window, editor, text, close, out);
  // Keeps typed text for the next frame by sending a changed window. When closing this is skipped:
  // Done has already written the text to the row, and Cancel is meant to lose it.
  if (changed && row && !close) {
    ValueWindow edited = window;
    std::get<ValueWindow::EditorRow>(edited.shown).text = text;
    graph(out, graph_msg::SetValueWindow{std::move(edited)});
  }
  return close;
}

// --- pickers

bool value_type_picker(EditKind& kind) {
  // The std::uint8_t argument selects the other overload, so this is not a recursion. `kind` is
  // written only when that picker returns true.
  auto k = static_cast<std::uint8_t>(kind);
  if (!value_type_picker(k)) return false;
  kind = static_cast<EditKind>(k);
  return true;
}

// --- the node and relationship dialog

std::variant<GraphEdit, std::string> graph_form_action(const GraphForm& form) {
  using K = GraphEdit::Kind;
  // Gives either the parsed map or the parser's error text. Both creating branches pass the error
  // on as their own result, so the dialog can show it.
  auto properties = [](const std::string& text) -> std::variant<bolt::BoltValue::Map, std::string> {
    auto parsed = parse_params_text(text);
    if (!parsed) return parsed.error();
    return std::move(*parsed);
  };
  if (const auto* n = std::get_if<GraphForm::NewNode>(&form.body)) {
    auto props = properties(n->properties);
    if (auto* e = std::get_if<std::string>(&props)) return *e;
    GraphEdit edit{K::CreateNode};
    edit.labels = split_label_list(n->labels);
    edit.properties = std::get<bolt::BoltValue::Map>(std::move(props));
    edit.near = n->near;
    return edit;
  }
  if (const auto* r = std::get_if<GraphForm::NewRelationship>(&form.body)) {
    auto props = properties(r->properties);
    if (auto* e = std::get_if<std::string>(&props)) return *e;
    GraphEdit edit{K::CreateRelationship};
    // The type is taken as typed. A refusal can still come from edit_to_cypher, which
    // apply_graph_form_result calls before sending.
    edit.text = r->rel_type;
    edit.from = r->from;
    edit.to = r->to;
    edit.properties = std::get<bolt::BoltValue::Map>(std::move(props));
    return edit;
  }
  // Assumes Delete is the one body left; std::get would throw if another alternative were added to
  // the form without a branch above.
  const auto& d = std::get<GraphForm::Delete>(form.body);
  GraphEdit edit{K::Delete};
  edit.target = d.element;
  return edit;
}

void graph_form_view(GraphForm& form, GraphFormSubmission& submission, bool& close) {
  const Palette& p = current_palette();
  // An invisible item of no height that keeps the dialog's content at least 440 wide, whichever
  // body is shown.
  ImGui::Dummy(ImVec2(440.0f, 0.0f));
  std::string heading;
  std::string action_text;
  if (auto* n = std::get_if<GraphForm::NewNode>(&form.body)) {
    text_label(caption_text("New node").coloured(p.text));
    ImGui::Dummy(ImVec2(1, 8));
    labelled_field("Labels", n->labels, "Person, Admin", 1);
    labelled_field("Properties", n->properties, "{name: 'Ada', born: 1815}", 3);
    action_text = "Create node";
  } else if (auto* r = std::get_if<GraphForm::NewRelationship>(&form.body)) {
    text_label(caption_text(fmt::format("New relationship #{} \u2192 #{}", r->from, r->to)).coloured(p.text));
    ImGui::Dummy(ImVec2(1, 8));
    labelled_field("Type", r->rel_type, "KNOWS", 1);
    labelled_field("Properties", r->properties, "{since: 2020}", 3);
    action_text = "Create relationship";
  } else {
    const auto& d = std::get<GraphForm::Delete>(form.body);
    text_label(caption_text(fmt::format("Delete {}?", d.name)).coloured(p.text));
    ImGui::Dummy(ImVec2(1, 4));
    text_label(plain_text(d.element.kind == ElementKind::Node
                              ? "The node and every relationship it has are deleted from the database."
                              : "The relationship is deleted from the database.",
                          11.5f, p.text_muted));
    action_text = "Delete";
  }
  // Computed after the fields, so it reflects this frame's typing. It runs on every frame, but an
  // error in half-typed properties stays hidden until the action button is pressed.
  auto action = graph_form_action(form);
  if (form.error) {
    ImGui::Dummy(ImVec2(1, 4));
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 440.0f);
    text_label(plain_text(*form.error, 11.5f, p.danger));
    ImGui::PopTextWrapPos();
    record_last_item(fmt::format("form-error:{}", *form.error));
  }
  ImGui::Dummy(ImVec2(1, 10));
  graph_form_buttons(form.busy, action_text, action, submission, close);
}

// Hands the prepared edit or its error text to `submission` when the action button is pressed, and
// leaves `submission` alone otherwise. While busy the action is disabled, but Cancel still works.
void graph_form_buttons(bool busy, std::string_view caption, const std::variant<GraphEdit, std::string>& prepared,
                        GraphFormSubmission& submission, bool& close) {
  const bool pressed = accent_button(busy ? std::string_view("Working\u2026") : caption, !busy).clicked;
  // Recorded under the caption even while the button reads "Working…", so its name stays the same
  // in both states.
  record_last_item(fmt::format("form-action:{}", caption), !busy);
  if (pressed) {
    if (const auto* e = std::get_if<GraphEdit>(&prepared)) {
      submission.result = *e;
    } else {
      submission.result = std::get<std::string>(prepared);
    }
  }
  ImGui::SameLine();
  if (plain_button("Cancel", true).clicked) close = true;
}

void apply_graph_form_result(const GraphForm& form, const GraphFormSubmission& submission, bool close, Outbox& out) {
  // Cancel is tested first and wins over a result from the same frame.
  if (close) {
    graph(out, graph_msg::SetForm{std::nullopt});
    return;
  }
  if (const auto* invalid = std::get_if<std::string>(&submission.result)) {
    GraphForm f = form;
    f.error = *invalid;
    graph(out, graph_msg::SetForm{std::move(f)});
    return;
  }
  const auto* edit = std::get_if<GraphEdit>(&submission.result);
  // Without a press the result holds neither alternative, and there is nothing to send.
  if (!edit) return;
  GraphForm f = form;
  // The generated statement is not used here; the call serves as a check, and its error is shown
  // in the dialog. The message below carries the edit itself.
  if (auto checked = edit_to_cypher(*edit); !checked) {
    f.error = checked.error();
    graph(out, graph_msg::SetForm{std::move(f)});
    return;
  }
  f.error.reset();
  // The busy form goes into the outbox ahead of the edit. It keeps the dialog open with its action
  // disabled, so the same edit cannot be submitted twice.
  f.busy = true;
  graph(out, graph_msg::SetForm{std::move(f)});
  explore(out, explore_msg::ApplyGraphEdit{*edit, form.tab});
}

}  // namespace qdb::app

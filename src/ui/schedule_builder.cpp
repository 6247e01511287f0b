// The schedule builder: a modal over the main window whose forms edit a copy
// of the shell's working model each frame. The copy goes back as one
// ScheduleBuilderChanged put before every other message of the frame, so a
// button pressed in the frame of an edit acts on the edited model.

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "platform/fonts.h"
#include "platform/theme.h"
#include "shell/state.h"
#include "ui/text_fields.h"
#include "ui/window.h"

namespace qdb::app {
namespace {

constexpr float kFieldWidth = 300.0f;
// 28 less than kFieldWidth: the gap of 4 and the button beside the field take up the rest of the
// column.
constexpr float kPickFieldWidth = 272.0f;
// builder_rules stops offering the add button at this count. Rules beyond it that the model
// already holds are still drawn.
constexpr std::size_t kMaxRules = 20;
// How much narrower fields are inside a rule's frame (its two margins), so
// the rule grid fits the form column like the others.
float field_inset = 0.0f;

// Gives the current Dear ImGui font when there is no font book or no such face, so that PushFont
// is not handed a null from here.
ImFont* font_at(FontFamily family, float size) {
  const FontBook* book = current_fonts();
  ImFont* f = book ? book->font(family, size) : nullptr;
  return f ? f : ImGui::GetFont();
}

TextRun bold(std::string_view text, float size, ImU32 colour) {
  return TextRun{std::string(text), FontFamily::Bold, size, 0.0f, colour};
}

// A two-column grid: labels in a first column 150 wide, fields after it.
template <class F>
void builder_grid(const char* id, F&& rows) {
  // The form column is 470 wide less its scroll bar; these widths fill it.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(3.0f, 3.0f));
  // EndTable is due only when BeginTable returned true, so it stays in the branch; the style
  // variable is popped either way.
  if (ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_NoPadOuterX)) {
    ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed, 150.0f);
    ImGui::TableSetupColumn("field", ImGuiTableColumnFlags_WidthFixed, kFieldWidth - field_inset);
    rows();
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

void builder_section_header(std::string_view title, std::string_view help) {
  const Palette& p = current_palette();
  ImGui::Dummy(ImVec2(1, 10));
  text_label(bold(title, 10.5f, p.accent_text));
  if (!help.empty()) {
    // Wraps the help at 460, just inside the form column of 470.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 460.0f);
    ImGui::PushFont(font_at(FontFamily::Proportional, 10.5f));
    ImGui::PushStyleColor(ImGuiCol_Text, p.text_muted);
    // The view need not end in a null, so its length goes in with it. As an argument and not the
    // format, the help may hold percent signs.
    ImGui::TextWrapped("%.*s", static_cast<int>(help.size()), help.data());
    ImGui::PopStyleColor();
    ImGui::PopFont();
    ImGui::PopTextWrapPos();
  }
  ImGui::Dummy(ImVec2(1, 4));
}

// Names offered for a field and the text put before each: the prefix "t." and the key "minutes"
// give "t.minutes". It only refers to the caller's strings, which must outlive the builder_field
// call. With no names the field has no pick button.
struct Suggest {
  std::span<const std::string> names;
  std::string_view prefix;
};

// A field row: the label, then the text field with its example as the hint
// and, when the schema has names for it, the pick menu.
void builder_field(std::string_view label, const char* id, std::string& text, std::string_view example,
                   Suggest suggest = {}) {
  picker_caption(label);
  // An example in parentheses is a note, such as "(random when empty)", and is shown as written;
  // "Visit" becomes "e.g. Visit". An example expression that itself begins with a parenthesis
  // would go without the prefix.
  const std::string hint = example.starts_with("(") ? std::string(example) : fmt::format("e.g. {}", example);
  const bool pick = !suggest.names.empty();
  // Each field with a menu uses the popup name schema-pick, so the field's id has to keep them
  // apart. Ids must therefore differ within a grid.
  ImGui::PushID(id);
  line_text_field(id, text, hint, (pick ? kPickFieldWidth : kFieldWidth) - field_inset);
  record_last_item(id);
  if (pick) {
    ImGui::SameLine(0.0f, 4.0f);
    if (icon_button("\u25be", "Pick from the schema").clicked) ImGui::OpenPopup("schema-pick");
    if (ImGui::BeginPopup("schema-pick")) {
      // Picking writes the field's text directly; the return value only says that the menu is
      // finished with.
      if (schema_pick_scroll(text, suggest.names, suggest.prefix)) ImGui::CloseCurrentPopup();
      ImGui::EndPopup();
    }
  }
  ImGui::PopID();
}

// A choice row over a small enumeration, by its labels in value order.
template <class E, std::size_t N>
void enum_row(std::string_view label, std::string_view id, E& value, const std::array<std::string_view, N>& labels) {
  std::vector<std::pair<std::uint32_t, std::string>> rows;
  // The row number doubles as the enumerator's value, so E must count up from 0 without gaps, in
  // the order of the labels. Reordering one without the other would store the wrong choice.
  for (std::size_t i = 0; i < N; ++i) rows.emplace_back(static_cast<std::uint32_t>(i), std::string(labels[i]));
  if (auto chosen = picker_row<std::uint32_t>(label, id, rows, static_cast<std::uint32_t>(value))) {
    value = static_cast<E>(*chosen);
  }
}

// A choice row over texts: shows the row whose value the text is (else the
// fallback's) and leaves the text holding one of the values.
template <std::size_t N>
void text_choice_row(std::string_view label, std::string_view id, std::string& text,
                     const std::array<ChoiceLabel, N>& choices, std::size_t fallback) {
  std::vector<std::pair<std::string, std::string>> rows;
  // Starts from the fallback, so a text that matches none of the values is replaced as soon as the
  // row is drawn, without a click. schedule_builder_window then sees that as an edit. The fallback
  // must be below N, as the index is not checked.
  std::string current(choices[fallback].value);
  for (const ChoiceLabel& c : choices) {
    rows.emplace_back(std::string(c.value), std::string(c.label));
    if (c.value == text) current = c.value;
  }
  if (auto chosen = picker_row<std::string>(label, id, rows, current)) current = *chosen;
  text = std::move(current);
}

void builder_rule_editor(BuilderRule& rule, std::size_t index, std::optional<std::size_t>& remove) {
  // Null for a kind that is not known: the combo then shows an empty name and the amount and break
  // fields are left out, while the fields common to all rules are still drawn.
  const RuleKind* kind = rule_kind(rule.kind);
  const std::string grid = fmt::format("builder-rule-{}", index);
  builder_grid(grid.c_str(), [&] {
    picker_caption("Rule");
    ImGui::SetNextItemWidth(kPickFieldWidth - field_inset);
    const std::string shown(kind ? kind->label : std::string_view());
    if (ImGui::BeginCombo("##builder-rule-kind", shown.c_str())) {
      rule_kind_picker(rule.kind);
      ImGui::EndCombo();
    }
    record_last_item("builder-rule-kind");
    ImGui::SameLine(0.0f, 4.0f);
    // Only notes the index. Erasing here would shift the list that builder_rules is walking and
    // leave rule referring to the wrong element, or to none, for the fields below.
    if (icon_button("\u00d7", "Remove rule").clicked) remove = index;
    // Looked up again because the picker may just have changed rule.kind; the fields below would
    // otherwise follow the old kind for a frame. The amount and break length are not cleared on a
    // change, so a field that disappears keeps its text in the rule.
    kind = rule_kind(rule.kind);
    if (kind && !kind->first.empty()) {
      builder_field(kind->first == "count" ? "Count" : "Amount", "rule-amount", rule.amount, kind->hint);
    }
    if (kind && !kind->second.empty()) builder_field("Break length", "rule-break", rule.break_length, "30");
    const std::size_t fallback = 0;  // Each resource
    text_choice_row("Applies to", fmt::format("builder-rule-per-{}", index), rule.per, kRulePers, fallback);
    builder_field("Per period", "rule-period", rule.period, "1440 or duration({days: 1})");
    // An idle rule gets a sample number as its hint, shown as "e.g. 0.1"; the other kinds get the
    // note on what an empty field means.
    builder_field("Penalty (soft)", "rule-penalty", rule.penalty,
                  rule.kind == "idle" ? std::string_view("0.1") : std::string_view("(hard when empty)"));
  });
}

void builder_rules(BuilderModel& m) {
  const Palette& p = current_palette();
  std::optional<std::size_t> remove;
  // The two margins of 8 set in the framed call below. builder_grid and builder_field read it
  // while the rules are drawn. It must go back to 0 after the loop, or the fields of the later
  // sections would be narrowed too.
  field_inset = 16.0f;
  for (std::size_t i = 0; i < m.rules.size(); ++i) {
    // The rules repeat the same widget names, so the index tells them apart. It is a position and
    // not an identity: after a removal the later rules take over the IDs of the ones before them.
    ImGui::PushID(static_cast<int>(i));
    framed(ImVec4(8, 8, 8, 8), p.surface, p.border, static_cast<float>(p.corner_radius), 0.0f,
           [&] { builder_rule_editor(m.rules[i], i, remove); });
    ImGui::Dummy(ImVec2(1, 4));
    ImGui::PopID();
  }
  field_inset = 0.0f;
  // Waits until the loop is over and no reference to a rule is in use: with rules A, B, C and
  // remove at 1, A and C are left. It comes before the count test, so removing one of 20 brings
  // the add button back in the same frame.
  if (remove && *remove < m.rules.size()) m.rules.erase(m.rules.begin() + static_cast<std::ptrdiff_t>(*remove));
  if (m.rules.size() < kMaxRules && plain_button("+ Add rule", true).clicked) m.rules.push_back(BuilderRule{});
}

// A term is ticked when it is found in m.objective, and its place there is its rank. Clicks are
// gathered while drawing and applied at the end, so the iterator and index still fit the list when
// they are used. One call makes at most one change.
void objective_term_row(BuilderModel& m, std::string_view term) {
  const auto it = std::ranges::find(m.objective, term);
  const bool ticked = it != m.objective.end();
  const std::size_t at = ticked ? static_cast<std::size_t>(it - m.objective.begin()) : 0;
  const std::string name(term);
  ImGui::PushID(name.c_str());
  bool box = ticked;
  // The tick of this term cannot be changed here, but its arrows work, so it can still be moved
  // among the tiers.
  const bool fixed = term == "unassigned";
  if (fixed) ImGui::BeginDisabled();
  const bool toggled = ImGui::Checkbox(name.c_str(), &box);
  if (fixed) ImGui::EndDisabled();
  record_last_item(name, !fixed);
  auto arrow = [&](const char* glyph, std::string_view way, bool enabled) {
    ImGui::SameLine();
    const bool clicked = plain_button(fmt::format("{}##{}", glyph, way), enabled).clicked;
    const std::string tip = fmt::format("Move {} {}", term, way);
    // Disabled items do not normally count as hovered; the flag lets the tooltip name the move
    // even while the arrow is greyed out.
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", tip.c_str());
    record_last_item(tip, enabled);
    return clicked;
  };
  // The first ticked term cannot go up, nor the last one down. An unticked term has no rank, so
  // both of its arrows are off.
  const bool up = arrow("\u2191", "up", ticked && at > 0);
  const bool down = arrow("\u2193", "down", ticked && at + 1 < m.objective.size());
  ImGui::PopID();
  // Ticking adds the term at the end, as the lowest tier, and unticking closes the gap it leaves.
  // With [a, b, c], moving c up swaps places 2 and 1 and gives [a, c, b].
  if (toggled && !fixed) {
    if (ticked) {
      m.objective.erase(it);
    } else {
      m.objective.push_back(name);
    }
  } else if (up && ticked && at > 0) {
    std::swap(m.objective[at], m.objective[at - 1]);
  } else if (down && ticked && at + 1 < m.objective.size()) {
    std::swap(m.objective[at], m.objective[at + 1]);
  }
}

void builder_objective(BuilderModel& m) {
  // A copy, because a row may change m.objective while the loop runs. Ticked terms come first by
  // rank, then the others in the order of kObjectiveTerms, so a change shows in the row order from
  // the next frame.
  std::vector<std::string> rows = m.objective;
  for (std::string_view term : kObjectiveTerms) {
    if (std::ranges::find(rows, term) == rows.end()) rows.emplace_back(term);
  }
  for (const std::string& term : rows) objective_term_row(m, term);
}

void builder_sections(BuilderModel& m, const SchemaInfo* schema) {
  // Without a schema the name lists are empty and the fields lose their pick menus but can still
  // be typed in. It is static so that the references and the spans made from them have something
  // lasting to point to.
  static const std::vector<std::string> kNone;
  const auto& labels = schema ? schema->labels : kNone;
  const auto& types = schema ? schema->relationship_types : kNone;
  const auto& keys = schema ? schema->property_keys : kNone;

  builder_section_header("Tasks", "What needs a time and a resource. Expressions read the task as t.");
  builder_grid("builder-tasks", [&] {
    builder_field("Label", "task-label", m.task_label, "Visit", {labels, ""});
    builder_field("Only where", "task-filter", m.task_filter, "t.date = date('2026-10-19')");
    // Property keys carry the prefix "t." because the field holds an expression on the task;
    // labels and relationship types are bare names and get none.
    builder_field("Duration", "duration", m.duration, "t.minutes", {keys, "t."});
    builder_field("Preferred start", "target", m.target, "t.preferred", {keys, "t."});
    builder_field("Start no earlier", "earliest", m.earliest, "t.earliest");
    builder_field("End no later", "latest", m.latest, "t.latest");
    builder_field("Priority", "priority", m.priority, "t.priority");
  });
  builder_section_header("Participants",
                         "People or things fixed by the data, such as dancers or students. They can't be in two "
                         "tasks at once.");
  builder_grid("builder-participants", [&] {
    builder_field("Relationship", "participant-type", m.participant_type, "DANCES_IN", {types, ""});
    text_choice_row("Direction", "builder-dir", m.participant_direction, kParticipantDirections, 0);
    builder_field("Participant label", "participant-label", m.participant_label, "Dancer", {labels, ""});
    builder_field("Gap between their tasks", "changeover", m.changeover, "15 or duration({minutes: 15})");
  });
  builder_section_header("Resources", "Who or what the scheduler chooses. Expressions read the resource as r.");
  builder_grid("builder-resources", [&] {
    builder_field("Label", "resource-label", m.resource_label, "Carer", {labels, ""});
    builder_field("Only where", "resource-filter", m.resource_filter, "r.active");
    enum_row("Available", "builder-windows", m.windows_mode, kWindowsModeLabels);
    // Tested after enum_row, so a new choice brings up its fields in the same frame. A field that
    // is not drawn keeps its text in the model, so switching back restores it. The eligibility and
    // output modes below work the same way.
    if (m.windows_mode == WindowsMode::Expression) {
      builder_field("Windows", "windows", m.windows, "[(r)-[:WORKS]->(s) | {start: s.start, end: s.end}]");
    }
    if (m.windows_mode == WindowsMode::SameWindow) {
      builder_field("Window start", "window-start", m.window_start, "datetime('2026-10-19T08:00Z')");
      builder_field("Window end", "window-end", m.window_end, "datetime('2026-10-19T18:00Z')");
    }
    builder_field("Tasks at once", "units", m.units, "1");
    builder_field("Most work (hard)", "max-work", m.max_work, "480");
  });
  builder_section_header("Who can take what", "");
  builder_grid("builder-eligible", [&] {
    enum_row("Eligible", "builder-eligible-mode", m.eligibility_mode, kEligibilityModeLabels);
    if (m.eligibility_mode == EligibilityMode::Skills) {
      builder_field("Task requires", "task-requires", m.task_requires, "REQUIRES", {types, ""});
      builder_field("Resource has", "resource-has", m.resource_has, "HAS", {types, ""});
    }
    if (m.eligibility_mode == EligibilityMode::Expression) {
      builder_field("Expression", "eligibility", m.eligibility, "r.region = t.region");
    }
  });
  builder_section_header("Rules", "Hard unless a penalty is set. Amounts use the schedule's units, or duration(...).");
  builder_rules(m);
  builder_section_header("What matters most", "Plans are compared top to bottom. Untick a tier to ignore it.");
  builder_objective(m);
  builder_section_header("Search and output", "");
  builder_grid("builder-run", [&] {
    builder_field("Time budget (ms)", "search-millis", m.search_millis, "2000");
    builder_field("Random seed", "random-seed", m.random_seed, "(random when empty)");
    enum_row("Output", "builder-output", m.output, kBuilderOutputLabels);
    if (m.output == BuilderOutput::WriteBookings) {
      builder_field("Booking relationship", "booking-type", m.booking_type, "BOOKED", {types, ""});
    }
  });
}

void builder_preview(const BuilderModel& m) {
  // Built anew on each frame from the model the form has just edited, so the text follows each
  // keystroke.
  const std::string call = build_solve_call(m);
  ImGui::PushFont(font_at(FontFamily::Monospace, 11.0f));
  ImGui::PushStyleColor(ImGuiCol_Text, current_palette().text);
  // Unformatted, as the call holds what the user typed and may contain percent signs.
  ImGui::TextUnformatted(call.data(), call.data() + call.size());
  ImGui::PopStyleColor();
  ImGui::PopFont();
  record_area("builder-cypher", ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
}

}  // namespace

// The height shared by the form and the preview; 220 is kept for what lies around them. A screen
// of 800 gives 580, one of 400 gets the floor of 240 and one of 1080 the cap of 720.
float builder_columns(float screen_height) { return std::clamp(screen_height - 220.0f, 240.0f, 720.0f); }

// A pick replaces the whole text and does not add to it. The loop goes on after a pick, so the
// list is still drawn in full in that frame, and true is returned for that frame only.
bool schema_pick_list(std::string& text, std::span<const std::string> names, std::string_view prefix) {
  bool picked = false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string entry = fmt::format("{}{}", prefix, names[i]);
    // The index keeps two equal names apart.
    ImGui::PushID(static_cast<int>(i));
    if (ImGui::Selectable(entry.c_str(), false)) {
      text = entry;
      picked = true;
    }
    record_last_item(entry);
    ImGui::PopID();
  }
  return picked;
}

bool schema_pick_scroll(std::string& text, std::span<const std::string> names, std::string_view prefix) {
  const ImGuiStyle& style = ImGui::GetStyle();
  // As high as the names need, up to 260: with a line height of 13 and a spacing of 4, five names
  // need 85 plus the padding, while 30 would need 510 and scroll instead.
  const float wanted = static_cast<float>(names.size()) * (ImGui::GetTextLineHeight() + style.ItemSpacing.y) +
                       2.0f * style.WindowPadding.y;
  bool picked = false;
  if (ImGui::BeginChild("schema-pick-list", ImVec2(260.0f, std::min(260.0f, wanted)), false)) {
    picked = schema_pick_list(text, names, prefix);
  }
  // Due even when BeginChild returns false.
  ImGui::EndChild();
  return picked;
}

// Edits the model in place and puts button presses in out. The caller passes a copy and an outbox
// of its own, and afterwards puts the messages in order.
void schedule_builder_form(BuilderModel& model, const SchemaInfo* schema, Outbox& out) {
  const Palette& p = current_palette();
  const ImVec2 screen = ImGui::GetMainViewport()->Size;
  const float width = std::min(screen.x - 60.0f, 980.0f);
  // The modal sizes itself to its content, so this empty item of full width is what sets its
  // width.
  ImGui::Dummy(ImVec2(width, 0.0f));
  text_label(bold("Schedule builder", 11.0f, p.text));
  text_label(plain_text("Choose what to schedule and the rules. The Cypher updates as you go; run it to see the plan "
                        "in the Schedule view.",
                        11.5f, p.text_muted));
  ImGui::Dummy(ImVec2(1, 6));

  const float h = builder_columns(screen.y);
  const ImVec2 top = ImGui::GetCursorScreenPos();
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));
  if (ImGui::BeginChild("builder-form", ImVec2(470.0f, h), false)) builder_sections(model, schema);
  ImGui::EndChild();
  ImGui::PopStyleVar();
  ImGui::SameLine(0.0f, 9.0f);
  // The gap between the panes is 9, and the line runs down its middle at 470 + 4.5. The preview
  // gets the remaining width - 479, which is 501 at the full 980.
  const float line_x = top.x + 470.0f + 4.5f;
  ImGui::GetWindowDrawList()->AddLine(ImVec2(line_x, top.y), ImVec2(line_x, top.y + h), p.border, 1.0f);
  // Held to at least 1, because Dear ImGui reads a child width of zero or less as relative to the
  // space left.
  if (ImGui::BeginChild("builder-cypher", ImVec2(std::max(1.0f, width - 479.0f), h), false)) builder_preview(model);
  ImGui::EndChild();

  ImGui::Dummy(ImVec2(1, 10));
  // Comes after the preview, which therefore shows the defaults from the next frame on. The change
  // goes back to the shell like any other edit.
  if (plain_button("Reset", true).clicked) model = BuilderModel::defaults();
  ImGui::SameLine();
  // Run and Insert send the same message and differ in the flag. It carries no model, so it relies
  // on an edit of this frame being delivered ahead of it.
  if (accent_button("Run", true).clicked) out.push_back(msg::WriteScheduleCall{true});
  ImGui::SameLine();
  if (plain_button("Insert into editor", true).clicked) out.push_back(msg::WriteScheduleCall{false});
  ImGui::SameLine();
  if (plain_button("Close", true).clicked) out.push_back(msg::KeepScheduleBuilder{});
}

void schedule_builder_window(const AppState& st, Outbox& out) {
  static constexpr const char* kId = "schedule-builder";
  const bool shown = st.schedule_builder_edit.has_value();
  // The popup follows the state: it is opened while the state holds a model, and again if Dear
  // ImGui has closed it. Once the model is gone it is closed further down, as CloseCurrentPopup
  // acts on the popup being drawn.
  if (shown && !ImGui::IsPopupOpen(kId)) ImGui::OpenPopup(kId);
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  // Centred on every frame through the pivot of 0.5, since the window's size changes with its
  // content.
  ImGui::SetNextWindowPos(ImVec2(vp->WorkPos.x + vp->WorkSize.x / 2, vp->WorkPos.y + vp->WorkSize.y / 2),
                          ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  if (!ImGui::BeginPopupModal(kId, nullptr,
                              ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_AlwaysAutoResize |
                                  ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove)) {
    // EndPopup belongs to a BeginPopupModal that returned true, so none is called here.
    return;
  }
  if (!shown) {
    ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    return;
  }
  // The state is read only, so the form works on a fresh copy each frame. An edit lasts only if
  // its message has been applied by the time the next copy is made.
  BuilderModel copy = *st.schedule_builder_edit;
  // Held back until it is known whether the model changed, so that the change can go in ahead of
  // these.
  Outbox mine;
  schedule_builder_form(copy, st.explore.schema ? &*st.explore.schema : nullptr, mine);
  // Dear ImGui's modal stays on a click beside it or on Escape; the builder
  // closes on either, unless one of its own menus is open (that click or
  // key closes the menu).
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  // The begin stack counts the popups being drawn at this point, the modal included. The open
  // stack is longer when a menu opened from the form is still up.
  const bool inner_open = g.OpenPopupStack.Size > g.BeginPopupStack.Size;
  const ImGuiIO& io = ImGui::GetIO();
  const bool outside = io.MouseClicked[0] && !ImGui::GetCurrentWindow()->Rect().Contains(io.MouseClickedPos[0]);
  // Read without key repeat, so holding Escape down asks to close only once.
  const bool escape = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
  if (!inner_open && (outside || escape)) mine.push_back(msg::KeepScheduleBuilder{});
  ImGui::EndPopup();
  // A frame without an edit sends no change. The copy is moved from here, so it must not be read
  // afterwards.
  if (copy != *st.schedule_builder_edit) out.insert(out.begin(), msg::ScheduleBuilderChanged{std::move(copy)});
  std::ranges::move(mine, std::back_inserter(out));
}

}  // namespace qdb::app

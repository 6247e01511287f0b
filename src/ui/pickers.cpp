// The choice pickers declared in window.h.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include <imgui.h>

#include "files/orderings.h"
#include "ui/window.h"

namespace qdb::app {
namespace {

// One selectable entry; true when it was clicked.
bool entry(std::size_t i, std::string_view label, bool selected) {
  // ImGui derives an item's ID from its label, so the row index is pushed first. Two rows with the
  // same label, such as two schedules with one title, would otherwise share an ID. The push has to
  // be matched by PopID on the way out.
  ImGui::PushID(static_cast<int>(i));
  // A string_view need not end in a null character, and Selectable reads a C string, so the label
  // is copied.
  const std::string text(label);
  const bool clicked = ImGui::Selectable(text.c_str(), selected);
  record_last_item(text);
  ImGui::PopID();
  return clicked;
}

// The common rule: the entry of the bound value is selected; a click on
// another stores its value.
template <class T, std::size_t N>
bool pick(T& bound, const std::array<std::pair<T, std::string_view>, N>& table) {
  // A bound value that is not in the table selects no row and stays as it is until a row is
  // clicked.
  bool changed = false;
  for (std::size_t i = 0; i < N; ++i) {
    // entry() has to stand first in the condition, because it also draws the row. With the
    // comparison in front, short-circuiting would leave the selected row undrawn. After a click
    // the rows already drawn keep their old look until the next frame.
    if (entry(i, table[i].second, table[i].first == bound) && !(table[i].first == bound)) {
      bound = table[i].first;
      changed = true;
    }
  }
  return changed;
}

// Tables whose value is the label itself.
template <std::size_t N>
bool pick_text(std::string& bound, const std::array<std::string_view, N>& labels) {
  // The comparison is exact, so text that differs from a label only in case selects nothing.
  bool changed = false;
  for (std::size_t i = 0; i < N; ++i) {
    if (entry(i, labels[i], labels[i] == bound) && labels[i] != bound) {
      bound = std::string(labels[i]);
      changed = true;
    }
  }
  return changed;
}

}  // namespace

// The same rule as pick(), for rows known only at run time. Rows that share a number are all shown
// as selected, and an empty span draws nothing and returns false.
bool choice_list(std::uint32_t& bound, std::span<const std::pair<std::uint32_t, std::string>> rows) {
  bool changed = false;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (entry(i, rows[i].second, rows[i].first == bound) && rows[i].first != bound) {
      bound = rows[i].first;
      changed = true;
    }
  }
  return changed;
}

// Stores the key, not the label: a click on "Most work" writes "maxWork". The loop is written out
// because pick() needs the bound value and the table's keys to be of one type, and here they are a
// string and a string_view.
bool rule_kind_picker(std::string& kind) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kRules = {{
      {"maxWork", "Most work"},
      {"minWork", "Least work"},
      {"maxTasks", "Most tasks"},
      {"minTasks", "Fewest tasks"},
      {"maxSpan", "Longest span"},
      {"maxContinuous", "Longest run without a break"},
      {"idle", "Idle time (soft)"},
  }};
  bool changed = false;
  for (std::size_t i = 0; i < kRules.size(); ++i) {
    if (entry(i, kRules[i].second, kRules[i].first == kind) && kRules[i].first != kind) {
      kind = std::string(kRules[i].first);
      changed = true;
    }
  }
  return changed;
}

// The stored number comes from the table and not from the row's position, so rows can be reordered
// without changing what a click means.
bool value_type_picker(std::uint8_t& kind) {
  static constexpr std::array<std::pair<std::uint8_t, std::string_view>, 7> kKinds = {{
      {0, "String"}, {1, "Integer"}, {2, "Float"}, {3, "Boolean"}, {4, "List/map (JSON)"}, {5, "Bytes (hex)"},
      {6, "Null (remove)"},
  }};
  return pick(kind, kKinds);
}

bool bool_picker(bool& value) {
  static constexpr std::array<std::pair<bool, std::string_view>, 2> kValues = {{{true, "true"}, {false, "false"}}};
  return pick(value, kValues);
}

bool index_kind_picker(std::uint8_t& kind) {
  static constexpr std::array<std::pair<std::uint8_t, std::string_view>, 7> kKinds = {{
      {0, "Index"}, {1, "Range"}, {2, "Element"}, {3, "Relationship"}, {4, "Full-text"}, {5, "Vector"}, {6, "Point"},
  }};
  return pick(kind, kKinds);
}

bool similarity_picker(std::string& similarity) {
  return pick_text(similarity, std::array<std::string_view, 2>{"cosine", "euclidean"});
}

namespace {

// Read by both the label lookup and the picker below, so a kind shows the same words in both
// places.
constexpr std::array<std::pair<ConstraintInfo::Kind, std::string_view>, 5> kConstraintKinds = {{
    {ConstraintInfo::Kind::Unique, "Unique"},
    {ConstraintInfo::Kind::Required, "Required"},
    {ConstraintInfo::Kind::NodeKey, "Node key"},
    {ConstraintInfo::Kind::EachUnique, "Each unique"},
    {ConstraintInfo::Kind::Type, "Property type"},
}};

}  // namespace

// A kind without a row in the table gives an empty view. The other results view string literals,
// so they outlive the call.
std::string_view constraint_kind_label(ConstraintInfo::Kind kind) {
  for (const auto& [k, label] : kConstraintKinds) {
    if (k == kind) return label;
  }
  return {};
}

// Unlike the other pickers, this one returns true for a click on the selected row too.
bool constraint_kind_picker(ConstraintForm& form) {
  using Kind = ConstraintInfo::Kind;
  const auto& kKinds = kConstraintKinds;
  bool clicked_any = false;
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (!entry(i, kKinds[i].second, kKinds[i].first == form.kind)) continue;
    // A fresh kind on every click, the selected one included.
    form.kind = kKinds[i].first;
    // Clicking "Property type" again puts "STRING" back over a choice such as "DATE". "STRING" is
    // also a label of property_type_picker, so that picker has a selected row at once.
    form.type_text = form.kind == Kind::Type ? "STRING" : "";
    clicked_any = true;
  }
  return clicked_any;
}

bool property_type_picker(std::string& type) {
  return pick_text(type, std::array<std::string_view, 8>{"STRING", "INTEGER", "FLOAT", "BOOLEAN", "DATE",
                                                          "LOCAL DATETIME", "ZONED DATETIME", "POINT"});
}

bool log_level_picker(std::uint8_t& level) {
  static constexpr std::array<std::pair<std::uint8_t, std::string_view>, 5> kLevels = {{
      {0, "TRACE"}, {1, "DEBUG"}, {2, "INFO"}, {3, "WARN"}, {4, "ERROR"},
  }};
  return pick(level, kLevels);
}

// The bound value is a position in labels, so it means another group once their order changes. A
// position past the end selects no row.
bool spatial_group_picker(std::size_t& group, std::span<const std::string> labels) {
  bool changed = false;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (entry(i, labels[i], i == group) && i != group) {
      group = i;
      changed = true;
    }
  }
  return changed;
}

bool schedule_picker(std::size_t& index, const ScheduleSet& set) {
  bool changed = false;
  for (std::size_t i = 0; i < set.schedules.size(); ++i) {
    if (entry(i, set.schedules[i].title, i == index) && i != index) {
      index = i;
      changed = true;
    }
  }
  return changed;
}

bool timeline_group_picker(LaneGrouping& grouping, const Schedule& schedule) {
  bool changed = false;
  const auto one = [&](std::size_t i, LaneGrouping g, std::string_view label) {
    if (entry(i, label, grouping == g) && grouping != g) {
      grouping = g;
      changed = true;
    }
  };
  // The row numbers are fixed, so the other two rows keep their ImGui IDs whether or not this one
  // is drawn. Without it, a grouping of Resources is left unchanged and no row is selected.
  if (has_resource(schedule)) one(0, LaneGrouping::Resources, "Resources");
  one(1, LaneGrouping::Participants, "Participants");
  one(2, LaneGrouping::AllTimelines, "All timelines");
  return changed;
}

bool bar_colour_picker(BarColouring& colour) {
  static constexpr std::array<std::pair<BarColouring, std::string_view>, 2> kModes = {{
      {BarColouring::Task, "Task"}, {BarColouring::FirstTimeline, "First timeline"}}};
  return pick(colour, kModes);
}

bool collection_picker(std::string& collection_id, const Library& library) {
  bool changed = false;
  const auto one = [&](std::size_t i, const std::string& id, std::string_view label) {
    if (entry(i, label, id == collection_id) && id != collection_id) {
      collection_id = id;
      changed = true;
    }
  };
  for (std::size_t i = 0; i < library.collections.size(); ++i) {
    one(i, library.collections[i].id, library.collections[i].name);
  }
  // Takes the index one past the last collection, which keeps its ID unique, and is drawn even
  // when the library has no collections.
  one(library.collections.size(), std::string(), "New collection\u2026");
  return changed;
}

bool engine_mode_picker(std::string& mode) {
  return pick_text(mode, std::array<std::string_view, 2>{"hybrid", "resident"});
}

// Writes nothing itself: each click goes to the outbox as a message, including a click on the
// entry already selected.
void caption_key_picker(std::string_view label, const std::optional<std::string>& caption_key,
                        std::span<const std::string> keys, Outbox& out) {
  std::vector<std::string> sorted(keys.begin(), keys.end());
  // Sorts a copy, since the span is read-only. Keys that compare equal keep the order they came
  // in.
  std::ranges::stable_sort(sorted, caption_key_order);
  if (entry(0, "auto", !caption_key)) out.push_back(msg::SetLabelCaption{std::string(label), std::nullopt});
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    // Row 0 belongs to "auto", hence i + 1. An empty optional equals no string, so no key is
    // selected while "auto" is.
    if (entry(i + 1, sorted[i], caption_key == sorted[i])) out.push_back(msg::SetLabelCaption{std::string(label), sorted[i]});
  }
}

}  // namespace qdb::app

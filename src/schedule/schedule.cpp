/*
 * Turns a query result into schedules of timelines, items and unassigned tasks. schedule_rows
 * first searches the cells for maps marked with _schedule = 1 and reads these through
 * schedule_from_value; only when it finds none does it let read_rows take the plain rows as items,
 * by column name. Both ways end in finish_schedule, which picks the axis from the kinds of the
 * starts met. Items refer to timelines by index, so a timeline is set up before an item points at
 * it and a reorder must rewrite the items. One visit count runs through the whole search to bound
 * its work.
 */
#include "schedule/schedule.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>
#include <unordered_map>

#include <fmt/format.h>

#include "explore/value_json.h"
#include "files/orderings.h"
#include "text/unicode.h"

namespace qdb::app {
namespace {

using bolt::BoltValue;
using Kind = BoltValue::Kind;

std::string compact_json(const BoltValue& v) { return json_compact_text(bolt_value_to_json(v)); }

bool is_node(const BoltValue& v) { return v.is(Kind::Struct) && v.as_struct().signature == kNodeSignature; }

// "#{id}" of a node. An Int id is printed as an integer so that ids past
// 2^53 stay apart; a Float id in its shortest fixed form; anything else -1.
std::string node_key(const BoltValue& node) {
  const auto& fields = node.as_struct().fields;
  if (!fields.empty() && fields[0].is(Kind::Int)) return fmt::format("#{}", fields[0].as_int());
  double id = -1;
  if (!fields.empty() && fields[0].is(Kind::Float) && std::isfinite(fields[0].as_float())) id = fields[0].as_float();
  if (id == 0) id = 0;  // -0 prints as 0
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, id, std::chars_format::fixed);
  return "#" + std::string(buf, r.ptr);
}

std::string lower_name(std::string_view name) {
  std::string out;
  if (utf8_valid(name)) {
    append_lowercase_text(name, out);
  } else {
    for (char c : name) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The type counts as well as the value: a Float 1.0 is no mark.
bool is_int_one(const BoltValue& v) { return v.is(Kind::Int) && v.as_int() == 1; }

// The first entry named so; a repeated key counts at its first place.
const BoltValue* entry(const BoltValue::Map& entries, std::string_view key) {
  for (const auto& e : entries) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

std::optional<double> finite_number(const BoltValue& v) {
  if (v.is(Kind::Int)) return static_cast<double>(v.as_int());
  if (v.is(Kind::Float) && std::isfinite(v.as_float())) return v.as_float();
  return std::nullopt;
}

// Clamps before the cast, so the result lies in 1..2^32-1: 0 and -3 give 1, and 2.9 gives 2. A
// missing, non-numeric or non-finite value counts as one unit.
std::uint32_t lane_units(const BoltValue* v) {
  if (!v) return 1;
  if (v->is(Kind::Int)) return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v->as_int(), 1, 4'294'967'295));
  if (v->is(Kind::Float) && std::isfinite(v->as_float())) {
    return static_cast<std::uint32_t>(std::trunc(std::clamp(v->as_float(), 1.0, 4'294'967'295.0)));
  }
  return 1;
}

// Reads a window written as a two-entry list or as a map with start and end. A list of another
// length, or a bound that is no time point, gives none, and the caller leaves the window out.
std::optional<TimeWindow> window_of(const BoltValue& v) {
  const BoltValue* s = nullptr;
  const BoltValue* e = nullptr;
  if (v.is(Kind::List) && v.as_list().size() == 2) {
    s = &v.as_list()[0];
    e = &v.as_list()[1];
  } else if (v.is(Kind::Map)) {
    s = entry(v.as_map(), "start");
    e = entry(v.as_map(), "end");
  }
  if (!s || !e) return std::nullopt;
  auto a = value_as_time_point(*s);
  auto b = value_as_time_point(*e);
  if (!a || !b) return std::nullopt;
  return TimeWindow{*a, *b};
}

// An entry that is there and not null: the procedures write `label: null`
// where they have none, which must not hide the key or task behind it.
const BoltValue* present(const BoltValue::Map& entries, std::string_view key) {
  const BoltValue* v = entry(entries, key);
  return v && !v->is_null() ? v : nullptr;
}

// The label of an item or unassigned task: its label, else its task.
std::string entry_label(const BoltValue::Map& m) {
  // An empty string is still a label here; a missing or null one gives way to the task.
  if (const BoltValue* l = present(m, "label")) return schedule_cell_text(*l);
  if (const BoltValue* t = entry(m, "task")) return schedule_cell_text(*t);
  return {};
}

// Compares part by part, text before number: {"room", 2} comes before {"room", 10}. When one key
// is the start of the other, the shorter comes first, and equal keys compare false both ways, as
// the stable sort needs.
bool key_less(const std::vector<std::pair<std::string, std::uint64_t>>& a,
              const std::vector<std::pair<std::string, std::uint64_t>>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i].first != b[i].first) return a[i].first < b[i].first;
    if (a[i].second != b[i].second) return a[i].second < b[i].second;
  }
  return a.size() < b.size();
}

// Column roles of a row result, each column taking at most one.
struct Roles {
  std::optional<std::size_t> start, end, timeline, label, reason;
};

Roles column_roles(const std::vector<std::string>& columns) {
  std::vector<std::string> lower;
  lower.reserve(columns.size());
  for (const auto& c : columns) lower.push_back(lower_name(c));
  Roles r;
  // The first matching column wins, and an exact name has no precedence over a suffix: with
  // jobStart before start, jobStart is taken.
  for (std::size_t c = 0; c < lower.size() && !r.start; ++c) {
    const std::string& n = lower[c];
    if (n == "from" || n == "start" || n == "begin" || n == "startat" || n == "startsat" || ends_with(n, "start")) r.start = c;
  }
  for (std::size_t c = 0; c < lower.size() && !r.end; ++c) {
    if (c == r.start) continue;
    const std::string& n = lower[c];
    if (n == "to" || n == "end" || n == "endat" || n == "until" || n == "endsat" || n == "finish" || ends_with(n, "end")) {
      r.end = c;
    }
  }
  const auto taken = [&](std::size_t c) { return c == r.start || c == r.end || c == r.timeline || c == r.label; };
  const auto pick = [&](std::initializer_list<std::string_view> names) -> std::optional<std::size_t> {
    // The order of the names outranks the order of the columns: with columns room and resource,
    // resource becomes the timeline.
    for (std::string_view want : names) {
      for (std::size_t c = 0; c < lower.size(); ++c) {
        if (lower[c] != want) continue;
        if (!taken(c)) return c;
        break;  // the first column of that name is taken: try the next name
      }
    }
    return std::nullopt;
  };
  r.timeline = pick({"resources", "resource", "timeline", "lane", "on", "room", "stage", "machine", "carer", "person"});
  r.label = pick({"label", "task", "name", "title", "item"});
  // Without a known label name, the first column not used for start, end or timeline serves. The
  // timeline must therefore be settled before this point. A result of just start and end has no
  // label.
  if (!r.label) {
    for (std::size_t c = 0; c < lower.size(); ++c) {
      if (c != r.start && c != r.end && c != r.timeline) {
        r.label = c;
        break;
      }
    }
  }
  for (std::size_t c = 0; c < lower.size(); ++c) {
    if (lower[c] == "unassignedreason") {
      r.reason = c;
      break;
    }
  }
  return r;
}

// Makes one schedule from plain rows, or none when a start or end column is missing or no row can
// be placed. Lanes are numbered as they are met, then sorted by title at the end.
void read_rows(const std::vector<std::string>& columns, const std::vector<BoltValue::List>& rows, ScheduleSet& out) {
  const Roles roles = column_roles(columns);
  if (!roles.start || !roles.end) return;
  Schedule s;
  std::vector<TimeKind> kinds;
  std::unordered_map<std::string, std::size_t> lane_of;
  const auto cell = [](const BoltValue::List& row, std::optional<std::size_t> c) -> const BoltValue* {
    return c && *c < row.size() ? &row[*c] : nullptr;
  };
  const std::size_t n = std::min(rows.size(), kScheduleRowLimit);
  for (std::size_t i = 0; i < n; ++i) {
    const BoltValue::List& row = rows[i];
    const BoltValue* label_cell = cell(row, roles.label);
    std::string label = label_cell ? schedule_cell_text(*label_cell) : std::string();
    const BoltValue* start_cell = cell(row, roles.start);
    const BoltValue* end_cell = cell(row, roles.end);
    const auto start = start_cell ? value_as_time_point(*start_cell) : std::nullopt;
    const auto end = end_cell ? value_as_time_point(*end_cell) : std::nullopt;
    if (!start || !end) {
      // A row without a start is a task left unplaced and is listed with its reason. A row whose
      // start has a value that cannot be read, or that lacks just its end, is skipped.
      if (!start_cell || start_cell->is_null()) {
        const BoltValue* reason = cell(row, roles.reason);
        std::string why = reason && reason->is(Kind::String) ? reason->as_string() : std::string();
        s.unassigned.push_back({std::move(label), std::move(why)});
      }
      continue;
    }
    kinds.push_back(start->kind);
    ScheduleItem item;
    const auto add_lane = [&](const BoltValue* value) {
      // The key, not the title, decides which rows share a lane, so two nodes with one title but
      // different ids get a lane each.
      std::string key = value ? timeline_key_text(*value) : std::string("\u2205");
      if (auto it = lane_of.find(key); it != lane_of.end()) {
        item.timelines.push_back(it->second);
        return;
      }
      // At the limit a new key gets no lane, but the item is kept and known keys still match.
      if (s.timelines.size() >= kTimelineLimit) return;
      Timeline t;
      // A null cell in a timeline column gives "(none)"; with no such column, the items share the
      // lane "All".
      t.title = value ? schedule_cell_text(*value) : std::string(roles.timeline ? "(none)" : "All");
      t.key = key;
      lane_of.emplace(std::move(key), s.timelines.size());
      item.timelines.push_back(s.timelines.size());
      s.timelines.push_back(std::move(t));
    };
    const BoltValue* lanes = cell(row, roles.timeline);
    if (!lanes || lanes->is_null()) {
      add_lane(nullptr);
    } else if (lanes->is(Kind::List) && !lanes->as_list().empty()) {
      for (const BoltValue& v : lanes->as_list()) add_lane(&v);
    } else {
      add_lane(lanes);
    }
    item.label = std::move(label);
    // The label cell doubles as the task's identity; it is read again because label was moved away
    // above.
    item.task_key = task_key_text(label_cell);
    item.start = *start;
    item.end = *end;
    s.items.push_back(std::move(item));
  }
  // Comes before the note on the row limit, so that note is never left without a schedule.
  if (s.items.empty()) return;
  if (rows.size() > kScheduleRowLimit) {
    out.notes.push_back(fmt::format("Showing the first {} of {} rows", kScheduleRowLimit, rows.size()));
  }
  // Lanes by the natural order of their titles; equal titles keep the order
  // they were first met in.
  std::vector<std::vector<std::pair<std::string, std::uint64_t>>> keys;
  keys.reserve(s.timelines.size());
  for (const auto& t : s.timelines) keys.push_back(natural_sort_key(t.title));
  std::vector<std::size_t> order(s.timelines.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key_less(keys[a], keys[b]); });
  // position is the inverse of order: with order {2, 0, 1}, old lane 2 comes first, so position[2]
  // = 0, position[0] = 1 and position[1] = 2. The items still hold old indices and are rewritten
  // through it below.
  std::vector<std::size_t> position(order.size());
  std::vector<Timeline> sorted;
  sorted.reserve(order.size());
  for (std::size_t p = 0; p < order.size(); ++p) {
    position[order[p]] = p;
    sorted.push_back(std::move(s.timelines[order[p]]));
  }
  s.timelines = std::move(sorted);
  for (auto& item : s.items) {
    for (auto& t : item.timelines) t = position[t];
  }
  s.title = fmt::format("Rows \u00b7 {} \u2192 {}{}", columns[*roles.start], columns[*roles.end],
                        roles.timeline ? fmt::format(" by {}", columns[*roles.timeline]) : std::string());
  s.from_value = false;
  out.schedules.push_back(finish_schedule(std::move(s), kinds, out.notes));
}

}  // namespace

std::string timeline_key_text(const BoltValue& value) {
  if (value.is(Kind::String)) return value.as_string();
  if (is_node(value)) return node_key(value);
  return compact_json(value);
}

std::string task_key_text(const BoltValue* value) {
  if (!value || value->is_null()) return {};
  // Int and Float go through the same formatting, so 5 and 5.0 name the same task.
  if (value->is(Kind::Int)) return number_text(static_cast<double>(value->as_int()));
  if (value->is(Kind::Float)) return number_text(value->as_float());
  if (value->is(Kind::String)) return value->as_string();
  if (is_node(*value)) return node_key(*value);
  return compact_json(*value);
}

Schedule finish_schedule(Schedule schedule, const std::vector<TimeKind>& start_kinds, std::vector<std::string>& notes) {
  // The first start decides. In a marked map the window starts are collected before those of the
  // items, so they come first.
  schedule.axis = start_kinds.empty() ? TimeKind::Number : start_kinds.front();
  const bool numbers = std::ranges::any_of(start_kinds, [](TimeKind k) { return k == TimeKind::Number; });
  const bool temporal = std::ranges::any_of(start_kinds, [](TimeKind k) { return k != TimeKind::Number; });
  if (numbers && temporal) notes.push_back(fmt::format("{}: numbers and temporal values are mixed", schedule.title));
  return schedule;
}

Schedule schedule_from_value(const BoltValue::Map& entries, const std::string& title, std::vector<std::string>& notes) {
  Schedule s;
  s.title = title;
  std::vector<TimeKind> kinds;
  // Timelines are read before the items, whose "on" entries are checked against their count.
  if (const BoltValue* tl = entry(entries, "timelines"); tl && tl->is(Kind::List)) {
    const auto& list = tl->as_list();
    const std::size_t n = std::min(list.size(), kTimelineLimit);
    for (std::size_t i = 0; i < n; ++i) {
      Timeline t;
      // An entry that is not a map still gets a timeline, since dropping it would shift the
      // positions that "on" refers to.
      if (list[i].is(Kind::Map)) {
        const auto& m = list[i].as_map();
        const BoltValue* key = entry(m, "key");
        const BoltValue* label = present(m, "label");
        if (key) t.key = timeline_key_text(*key);
        if (label) {
          t.title = schedule_cell_text(*label);
        } else if (key) {
          t.title = schedule_cell_text(*key);
        }
        const BoltValue* kind = entry(m, "kind");
        t.participant = kind && kind->is(Kind::String) && kind->as_string() == "participant";
        t.units = lane_units(entry(m, "units"));
        if (const BoltValue* w = entry(m, "windows"); w && w->is(Kind::List)) {
          t.windows.emplace();
          for (const BoltValue& e : w->as_list()) {
            if (auto win = window_of(e)) {
              // Window starts count towards the axis, so a schedule with windows but no items
              // still gets its axis kind from them.
              kinds.push_back(win->start.kind);
              t.windows->push_back(*win);
            }
          }
        }
      }
      // Reached when there is neither label nor key, or when the chosen text is empty; the entry
      // at index 2 becomes "Timeline 3".
      if (t.title.empty()) t.title = fmt::format("Timeline {}", i + 1);
      s.timelines.push_back(std::move(t));
    }
  }
  if (const BoltValue* it = entry(entries, "items"); it && it->is(Kind::List)) {
    const auto& list = it->as_list();
    if (list.size() > kScheduleItemLimit) {
      notes.push_back(fmt::format("{}: showing the first {} of {} items", title, kScheduleItemLimit, list.size()));
    }
    const std::size_t n = std::min(list.size(), kScheduleItemLimit);
    for (std::size_t i = 0; i < n; ++i) {
      const BoltValue* sv = list[i].is(Kind::Map) ? entry(list[i].as_map(), "start") : nullptr;
      const BoltValue* ev = list[i].is(Kind::Map) ? entry(list[i].as_map(), "end") : nullptr;
      const auto start = sv ? value_as_time_point(*sv) : std::nullopt;
      const auto end = ev ? value_as_time_point(*ev) : std::nullopt;
      if (!start || !end) {
        notes.push_back(fmt::format("{}: an item without a start and end was skipped", title));
        continue;
      }
      const auto& m = list[i].as_map();
      kinds.push_back(start->kind);
      ScheduleItem item;
      if (const BoltValue* on = entry(m, "on"); on && on->is(Kind::List)) {
        for (const BoltValue& v : on->as_list()) {
          // Indices past the timelines kept, or negative, are dropped: with 3 timelines, 3 and -1
          // are ignored while the item stays.
          if (v.is(Kind::Int) && v.as_int() >= 0 && static_cast<std::uint64_t>(v.as_int()) < s.timelines.size()) {
            item.timelines.push_back(static_cast<std::size_t>(v.as_int()));
          }
        }
      }
      item.label = entry_label(m);
      item.task_key = task_key_text(entry(m, "task"));
      item.start = *start;
      item.end = *end;
      s.items.push_back(std::move(item));
    }
  }
  if (const BoltValue* un = entry(entries, "unassigned"); un && un->is(Kind::List)) {
    for (const BoltValue& v : un->as_list()) {
      // An entry that is not a map still counts as an unassigned task, with empty texts.
      UnassignedTask t;
      if (v.is(Kind::Map)) {
        t.label = entry_label(v.as_map());
        if (const BoltValue* r = entry(v.as_map(), "reason"); r && r->is(Kind::String)) t.reason = r->as_string();
      }
      s.unassigned.push_back(std::move(t));
    }
  }
  if (const BoltValue* ob = entry(entries, "objective"); ob && ob->is(Kind::Map)) {
    for (const auto& e : ob->as_map()) {
      if (auto x = finite_number(e.value)) s.objective.push_back({e.key, *x});
    }
    std::ranges::stable_sort(s.objective, [](const ObjectiveTerm& a, const ObjectiveTerm& b) {
      return objective_term_order(a.name, b.name);
    });
  }
  s.from_value = true;
  return finish_schedule(std::move(s), kinds, notes);
}

namespace {

bool is_container(const BoltValue& v) { return v.is(Kind::List) || v.is(Kind::Map); }

// A search path as links back to the cell, made into text only when a
// schedule map is found there: most values searched hold none.
struct PathLink {
  enum class Kind : std::uint8_t { Text, Cell, Key, Index };
  Kind kind = Kind::Text;
  // Links live on the stack of the running search and their texts belong to the result or the
  // caller, so a link must not outlive the call it is passed to.
  const PathLink* parent = nullptr;
  std::string_view text;  // the whole path (Text), the column name (Cell) or the key (Key)
  std::size_t number = 0;  // the row (Cell) or the list position (Index)
  std::optional<std::size_t> column;  // a cell past the named columns
};

// Writes the parents first, so a Cell, a Key and an Index link read "Row 1.plan.days[2]". Rows
// count from 1, list positions from 0. The recursion is as deep as the search path, which
// kScheduleDepthLimit bounds.
std::string path_text(const PathLink& p) {
  switch (p.kind) {
    case PathLink::Kind::Text: return std::string(p.text);
    case PathLink::Kind::Cell:
      return p.column ? fmt::format("Row {}.{}", p.number, *p.column) : fmt::format("Row {}.{}", p.number, p.text);
    case PathLink::Kind::Key: return fmt::format("{}.{}", path_text(*p.parent), p.text);
    case PathLink::Kind::Index: return fmt::format("{}[{}]", path_text(*p.parent), p.number);
  }
  return {};
}

void search(const BoltValue& value, const PathLink& path, std::uint32_t depth, std::uint64_t& visits,
            ScheduleSet& out) {
  // Depth bounds the recursion, and visits the total work; reaching either just ends the branch,
  // and schedules found so far stay.
  if (depth > kScheduleDepthLimit || visits >= kScheduleVisitLimit) return;
  ++visits;
  if (value.is(Kind::List)) {
    const auto& list = value.as_list();
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!is_container(list[i])) {
        // Counted as the search would count it, without a call.
        if (depth + 1 <= kScheduleDepthLimit && visits < kScheduleVisitLimit) ++visits;
        continue;
      }
      search(list[i], PathLink{PathLink::Kind::Index, &path, {}, i, std::nullopt}, depth + 1, visits, out);
    }
    return;
  }
  // Other kinds are counted but not entered, so a map inside a node's properties is not found.
  if (!value.is(Kind::Map)) return;
  const auto& m = value.as_map();
  // A marked map is read as a schedule and not searched further, so a schedule nested inside it is
  // not listed by itself.
  if (const BoltValue* mark = entry(m, "_schedule"); mark && is_int_one(*mark)) {
    out.schedules.push_back(schedule_from_value(m, path_text(path), out.notes));
    return;
  }
  for (const auto& e : m) {
    if (!is_container(e.value)) {
      if (depth + 1 <= kScheduleDepthLimit && visits < kScheduleVisitLimit) ++visits;
      continue;
    }
    search(e.value, PathLink{PathLink::Kind::Key, &path, e.key, 0, std::nullopt}, depth + 1, visits, out);
  }
}

}  // namespace

void find_schedule_values(const BoltValue& value, const std::string& path, std::uint32_t depth,
                          std::uint64_t& visits, ScheduleSet& out) {
  search(value, PathLink{PathLink::Kind::Text, nullptr, path, 0, std::nullopt}, depth, visits, out);
}

ScheduleSet schedule_rows(const std::vector<std::string>& columns, const std::vector<BoltValue::List>& rows) {
  ScheduleSet out;
  // One budget for all cells: a huge cell early on leaves less for those after it, and at the
  // limit both loops stop.
  std::uint64_t visits = 0;
  for (std::size_t r = 0; r < rows.size() && visits < kScheduleVisitLimit; ++r) {
    for (std::size_t c = 0; c < rows[r].size() && visits < kScheduleVisitLimit; ++c) {
      // The row number starts at 1, but an unnamed column keeps its index from 0: the third cell
      // of the first row, with two columns named, is "Row 1.2".
      PathLink cell{PathLink::Kind::Cell, nullptr, {}, r + 1, std::nullopt};
      if (c < columns.size()) {
        cell.text = columns[c];
      } else {
        cell.column = c;
      }
      search(rows[r][c], cell, 0, visits, out);
    }
  }
  // The plain rows are tried only when no marked map was found, so a result never mixes the two
  // forms.
  if (!out.schedules.empty()) return out;
  if (columns.empty()) return out;
  read_rows(columns, rows, out);
  return out;
}

}  // namespace qdb::app

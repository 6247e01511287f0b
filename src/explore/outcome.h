// outcome.h: what a finished query run leaves with its tab: the result as
// the worker returned it with everything the result pane derives from it
// (its JSON text and the cut of it the JSON view shows, the spatial values,
// the graph's size; the schedules are added by build_result_views), the summary line, the write test
// that decides whether the schema is read again, and the automatic choice
// of the result view.
// prepare_result is pure and may be slow on a large result: the query thread
// calls it, so the GUI thread only takes the finished record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/query.h"

namespace qdb::app {

struct ScheduleSet;  // schedule/schedule.h
struct SpatialRows;  // shapes/spatial.h

// The result views, as the view choice row numbers them.
enum class ResultView : std::uint8_t { Table = 0, Json = 1, Graph = 2, Spatial = 3, Plan = 4, Schedule = 5 };

// The most bytes of JSON text the JSON view lays out.
inline constexpr std::size_t kJsonDisplayCap = 2'097'152;
// The worker's row cap, as the summary names it.
inline constexpr std::uint64_t kResultRowCap = 1000;

// A spatial value of a result: where it sits.
struct SpatialCell {
  std::size_t row = 0;
  std::size_t column = 0;
  bool operator==(const SpatialCell&) const = default;
};
// The points and spatial shapes of a result, rows then columns.
std::vector<SpatialCell> spatial_cells(const std::vector<std::string>& columns, const std::vector<bolt::BoltValue::List>& rows);

struct PreparedResult {
  ClientResult result;
  std::uint32_t statements = 0;
  std::uint64_t elapsed_ms = 0;
  bool databases_changed = false;

  std::string json_text;  // pretty, two spaces a level; empty when it could not be written
  // The JSON view's cut, made with the text so no frame measures it: the
  // shown prefix's length, where each of its lines starts, and its widest
  // line in characters.
  std::size_t json_shown = 0;
  std::vector<std::size_t> json_lines;
  std::size_t json_widest = 0;

  std::vector<SpatialCell> spatial;
  // The spatial values read for display, by build_result_views like the
  // schedules; none until then.
  std::shared_ptr<const SpatialRows> spatial_values;
  // The schedules of the result, found by build_result_views
  // (schedule/result_views.h) on the same thread; none until then.
  std::shared_ptr<const ScheduleSet> schedule;
  bool has_schedule = false;
  std::uint64_t graph_nodes = 0;
  std::uint64_t graph_rels = 0;

  std::string_view json_shown_text() const { return std::string_view(json_text).substr(0, json_shown); }
  bool json_cut() const { return json_shown < json_text.size(); }
  std::string_view json_line(std::size_t i) const;
};
using PreparedResultPtr = std::shared_ptr<const PreparedResult>;

PreparedResult prepare_result(ScriptOutcome outcome);
// The whole text when at most kJsonDisplayCap bytes, else the largest
// character boundary not above the cap.
std::size_t json_display_cut(std::string_view text);

// "3 rows · 2 nodes · 1 rel · 12 ms · 2 statements · truncated at 1000".
std::string result_summary(const PreparedResult& r);
// What a write changed, from its summary's counters: "2 nodes created · 1
// relationship created · 3 properties set"; empty when it changed nothing.
std::string write_outcome_text(const std::vector<std::pair<std::string, std::int64_t>>& counters);
// CREATE, MERGE, DELETE, "SET ", REMOVE, DROP, LOAD CSV, CALL QDB.RESTORE or
// IMPORT anywhere in the ASCII upper-cased text.
bool looks_like_write(std::string_view text);
// The query without leading white space and a first EXPLAIN or PROFILE
// word (any case), after the keyword and one space.
std::string with_plan_prefix(std::string_view query, std::string_view keyword);

// The view a new result opens in: Plan for a plan; the current one when the
// user chose it (unless it is Plan); else Schedule, Graph, Spatial, Table
// by what the result holds.
ResultView choose_result_view(const PreparedResult& r, ResultView current, bool chosen);

}  // namespace qdb::app

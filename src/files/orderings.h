// orderings.h: the orders in which the application shows, draws and returns
// its lists. Each `*_order` is a strict "a goes before b" test meant for a
// stable sort, so records whose keys are equal keep the order they had.
// Every test is a total order: floating-point keys use IEEE 754 totalOrder,
// texts compare as their UTF-8 bytes unless a test says otherwise.
// Pure functions; safe on any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qdb::app {

// IEEE 754 totalOrder, ascending: -NaN, -inf, negatives, -0, +0, positives,
// +inf, +NaN.
bool total_less(double a, double b);

// The databases of a server as listed: names by bytes, "system" among them.
bool database_name_order(std::string_view a, std::string_view b);
// The dashboard's database table: exactly "system" last, the rest by bytes.
bool dashboard_database_order(std::string_view a, std::string_view b);
// Completion's prefix matches: the shorter text first; texts of one length
// by their lower-cased bytes ('Movie' and 'movie' tie).
bool completion_text_less(std::string_view a, std::string_view b);
// The caption menu's property keys: by bytes.
bool caption_key_order(std::string_view a, std::string_view b);

// A row of the graph legend: a first label (empty for nodes without one)
// and how many drawn nodes carry it.
struct LegendRow {
  std::string label;
  std::uint64_t count = 0;
  bool operator==(const LegendRow&) const = default;
};
// More nodes first, then the label by bytes.
bool legend_label_order(const LegendRow& a, const LegendRow& b);

// Drawing order: farthest first. A relationship's key is the mean (or sum)
// of its end nodes' depths; a node's its own depth.
bool relationship_depth_order(double a_depth, double b_depth);
bool node_depth_order(double a_depth, double b_depth);
// A polygon fill's scan-line crossings: by x, ascending.
bool scanline_crossing_order(double a_x, double b_x);
// Timeline items: by start, ascending.
bool timeline_item_order(double a_start, double b_start);

// The natural key of a text: pieces of (lower-cased text, value of the digit
// run after it). 'Room 12' is ('room ', 12); 'a1b' is ('a', 1), ('b', 0); ''
// is ('', 0). Only ASCII digits count; leading zeros do not; a run past u64
// counts as the largest u64, or as 0 when it ends the text.
std::vector<std::pair<std::string, std::uint64_t>> natural_sort_key(std::string_view text);
// Piece by piece, text by bytes then value; a key that runs out first is less.
std::strong_ordering natural_compare(std::string_view a, std::string_view b);
// Timeline rows: by natural_compare of their key texts.
bool timeline_row_order(std::string_view a, std::string_view b);

// An objective term's rank: "violations" 0, "unassigned" 1, "stability" 2,
// "penalty" 3, "drift" 4, "travel" 5, "cost" 6, "affinity" 7, "workload" 8,
// any other name 9 (matched exactly).
std::uint8_t objective_term_index(std::string_view name);
// By rank, then by name's bytes.
bool objective_term_order(std::string_view a, std::string_view b);

// A group of a schedule's unassigned tasks that share one reason.
struct UnassignedGroup {
  std::string reason;  // "Unplaced" for tasks without one
  std::vector<std::string> task_ids;
  bool operator==(const UnassignedGroup&) const = default;
};
// By reason's bytes, then the task lists element by element, shorter first.
bool unassigned_reason_order(const UnassignedGroup& a, const UnassignedGroup& b);

}  // namespace qdb::app

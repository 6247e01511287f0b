// seek_predicates.h: the recognisers of the node seek planner: which parts of
// a predicate an index can answer for one pattern variable. Each collector
// walks the predicate's AND chain, left side first, and looks at every other
// node as one condition; nothing under OR, XOR, NOT or any other operator is
// looked into. Results are owned copies in the written order of the
// conditions; the predicate is never changed.
//
// A recogniser may pass over any condition it does not understand (the
// executor checks every candidate against the full predicate), but it must
// never turn a condition into a seek that could miss a matching node.
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query/plan/node_access.h"
#include "value/value.h"

namespace qdb {

// The value cannot depend on the row: literals, parameters, and arithmetic,
// lists, maps, IN, string predicates and function calls over constants,
// except the argumentless calls of the clock and random functions.
bool expr_is_constant(const Expr& e);

// An inline property value the planner may seek on: a constant, or a value
// built from other variables (any variable when the pattern has none), never
// from the pattern's own variable.
bool expr_is_seek_value(const Expr& e, const std::optional<std::string>& pattern_var);

// id(var) = c, c = id(var), id(var) IN c: the expressions c.
std::vector<Expr> collect_id_seeks(const Expr& predicate, std::string_view var);
// var.k = c, else c = var.k.
std::vector<SeekEquality> collect_equalities(const Expr& predicate, std::string_view var);
// var.k IN c.
std::vector<InListEntry> collect_in_lists(const Expr& predicate, std::string_view var);
// c IN var.k, and any(x IN var.k WHERE x = c) (or c = x).
std::vector<ElementEquality> collect_element_equalities(const Expr& predicate, std::string_view var);
// var.k[i] with i an integer literal in 0..2^32-1: (k, i). A larger position
// is not seekable: positions are 32-bit and must not wrap.
std::optional<std::pair<std::string, std::uint32_t>> match_indexed_property(const Expr& e, std::string_view var);
// var.k[i] = c, else c = var.k[i].
std::vector<ElementPositionEquality> collect_element_position_equalities(const Expr& predicate, std::string_view var);
// var.k < c and the other comparisons either way round, and var.k STARTS WITH c.
std::vector<RangeCondition> collect_range_conditions(const Expr& predicate, std::string_view var);
// The same forms over the bare variable x.
std::vector<SidedBound> collect_variable_bounds(const Expr& predicate, std::string_view x);
// any(x IN var.k WHERE ...): the bounds on x; an entry even without bounds.
std::vector<ElementRange> collect_element_ranges(const Expr& predicate, std::string_view var);

// The bounds of a prefix seek: c inclusive below, then the smallest text above
// every text starting with c, exclusive, when it can be told (a literal text
// with an upper bound, or "__prefixUpper"(c) for any non-literal).
std::vector<SidedBound> prefix_seek_bounds(const Expr& c);
// The smallest text greater than every text that starts with the given one;
// none for the empty text and for a text made only of U+10FFFF.
std::optional<std::string> prefix_upper_bound(std::string_view text);
// The evaluator's "__prefixUpper": the bound of one text argument as a text;
// null for no bound, a non-text argument or another argument count.
Value prefix_upper_function(std::span<const Value> args);

inline constexpr std::string_view kPrefixUpperFunction = "__prefixUpper";

}  // namespace qdb

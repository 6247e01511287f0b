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
#include "util/function_ref.h"
#include "value/value.h"

namespace qdb {

// The value cannot depend on the row: literals, parameters, and arithmetic,
// lists, maps, IN, string predicates and function calls over constants,
// except the argumentless calls of the clock and random functions.
bool expr_is_constant(const Expr& e);

// An inline property value the planner may seek on: a constant, or a value
// computed from other variables (any variable when the pattern has none) by
// the plain forms below, never from the pattern's own variable.
bool expr_is_seek_value(const Expr& e, const std::optional<std::string>& pattern_var);

// Whether `e`, a plain form that the evaluator computes from its parts alone,
// has every part passing `part`: calls (but the argumentless clock and random
// ones, whose value may change between two evaluations), CASE, indexing and
// slices, comparisons, logic and arithmetic, NULL, IN, string and label tests,
// negation, lists, maps and property reads. None for every other form:
// variables, literals and parameters, which the caller settles, and forms
// that bind names of their own or hold patterns. Operator chains are taken
// in a loop.
std::optional<bool> all_parts_of_plain_form(const Expr& e, FunctionRef<bool(const Expr&)> part);

// Which value expressions the recognisers below take. Planning with a row,
// the row's values are already in the predicate as literals, and only
// constants are seek values (the default); without a row (EXPLAIN), any value
// that does not read the pattern's own variable is, as the executor computes
// it from the row before seeking.
using SeekValueTest = FunctionRef<bool(const Expr&)>;
inline constexpr auto kConstantSeekValue = [](const Expr& e) { return expr_is_constant(e); };

// id(var) = c, c = id(var), id(var) IN c: the expressions c.
std::vector<Expr> collect_id_seeks(const Expr& predicate, std::string_view var,
                                   SeekValueTest seekable = kConstantSeekValue);
// var.k = c, else c = var.k.
std::vector<SeekEquality> collect_equalities(const Expr& predicate, std::string_view var,
                                             SeekValueTest seekable = kConstantSeekValue);
// var.k IN c.
std::vector<InListEntry> collect_in_lists(const Expr& predicate, std::string_view var,
                                          SeekValueTest seekable = kConstantSeekValue);
// c IN var.k, and any(x IN var.k WHERE x = c) (or c = x).
std::vector<ElementEquality> collect_element_equalities(const Expr& predicate, std::string_view var,
                                                        SeekValueTest seekable = kConstantSeekValue);
// var.k[i] with i an integer literal in 0..2^32-1: (k, i). A larger position
// is not seekable: positions are 32-bit and must not wrap.
std::optional<std::pair<std::string, std::uint32_t>> match_indexed_property(const Expr& e, std::string_view var);
// var.k[i] = c, else c = var.k[i].
std::vector<ElementPositionEquality> collect_element_position_equalities(const Expr& predicate, std::string_view var,
                                                                         SeekValueTest seekable = kConstantSeekValue);
// var.k < c and the other comparisons either way round, and var.k STARTS WITH c.
std::vector<RangeCondition> collect_range_conditions(const Expr& predicate, std::string_view var,
                                                     SeekValueTest seekable = kConstantSeekValue);
// The same forms over the bare variable x.
std::vector<SidedBound> collect_variable_bounds(const Expr& predicate, std::string_view x,
                                                SeekValueTest seekable = kConstantSeekValue);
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

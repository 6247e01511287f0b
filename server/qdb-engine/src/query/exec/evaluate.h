// evaluate.h: evaluate_expr, the value of one expression for one row.
//
// Every clause that needs a value calls it with the statement's view, the
// expression, the current row and the parameters. Sub-expressions are
// evaluated depth first, left to right, completely: both operands of AND, OR
// and XOR and every function argument are always evaluated; only CASE and
// EXISTS stop early. The first error ends the evaluation and is returned
// unchanged. Absence is Null, not an error: a parameter not passed, an
// unbound variable, an unknown property key or map entry, an unknown
// temporal component.
//
// Keeps no state and takes no lock; any number of threads may evaluate at
// once. Recursion is bounded: an evaluation nested deeper than the value
// nesting limit fails instead of running off the stack.
#pragma once

#include <string_view>
#include <vector>

#include "query/exec/binding/row.h"
#include "query/exec/tx_view.h"
#include "query/parser/ast.h"
#include "query/plan/row_context.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb::exec {

Result<Value> evaluate_expr(const TxView& view, const Expr& expr, const Row& row, const Params& params);

// A property of a bound cell: of a node or relationship read by key through
// the view (an unknown key is Null without reading the element), of a value
// as value_property gives it.
Result<Value> cell_property(const TxView& view, const RowValue& cell, std::string_view key);

// A map's entry, a point's field, a temporal value's component; Null for
// other kinds and unknown keys. Fails only for a component that does not fit
// an INTEGER (nanoseconds of a huge duration).
Result<Value> value_property(const Value& value, std::string_view key);

// The map's entry for the key, or Null when the value is not a map or lacks
// the key.
Value map_entry(const Value& value, std::string_view key);

// Whether every label occurs in the list as an equal String element.
bool has_all_labels(const std::vector<std::string>& labels, const Value& list);

// STARTS WITH, ENDS WITH, CONTAINS and =~ (a whole-text match); Null unless
// both operands are Strings. A pattern that does not compile fails with the
// compiler's message; a statement stopped during a long match fails with
// its Terminated or Timeout error.
Result<Value> string_predicate(StringPredOp op, const Value& lhs, const Value& rhs);

}  // namespace qdb::exec

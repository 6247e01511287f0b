// standalone.h: expressions used outside Cypher clauses, and projection
// items prepared once.
//
// - compile_standalone_expression parses an expression text that another
//   subsystem takes in its own input (a scheduling condition over `task` and
//   `resource`), refusing anything but exactly one expression that does not
//   aggregate and reads only the allowed names; eval_with_bindings then
//   evaluates it against named values or nodes, as often as needed.
// - cosine_query_of prepares a projection item that scores rows against a
//   constant vector (vector.similarity.cosine or gds.similarity.cosine with
//   one constant argument): the vector is folded, converted and its norm
//   taken once; cosine_score_for_row then gives, per row, exactly what the
//   function call gives.
//
// All are re-entrant; a CosineQuery is shared read-only by every row and
// chunk of the projection that prepared it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "query/exec/binding/row.h"
#include "query/exec/tx_view.h"
#include "query/parser/ast.h"
#include "query/plan/row_context.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb::exec {

Result<Expr> compile_standalone_expression(std::string_view text, std::span<const std::string> allowed);

// One named input: a value (bound as a copy) or a node (bound as a Node cell,
// read through the view).
struct ExprBinding {
  std::string_view name;
  bool is_value = true;
  const Value* value = nullptr;
  NodeId node;

  static ExprBinding of_value(std::string_view name, const Value& v) { return {name, true, &v, NodeId()}; }
  static ExprBinding of_node(std::string_view name, NodeId n) { return {name, false, nullptr, n}; }
};

// A later binding of a name replaces an earlier one.
Result<Value> eval_with_bindings(const Expr& expr, const TxView& view, std::span<const ExprBinding> bindings,
                                 const Params& params);

struct CosineQuery {
  std::vector<double> vector;
  double norm = 0;
  Expr expr;    // the other argument, evaluated per row
  bool scaled;  // vector.similarity.cosine: (cos + 1) / 2, null elements refused
};

// None when the item is not such a call or its constant does not fold to a
// list of numbers: the item is then evaluated the ordinary way.
std::optional<CosineQuery> cosine_query_of(const Expr& expr, const Params& params);

Result<Value> cosine_score_for_row(const CosineQuery& query, const TxView& view, const Row& row,
                                   const Params& params);

}  // namespace qdb::exec

#include "query/exec/projected_cells.h"

#include "query/exec/anchors.h"
#include "query/exec/element_map.h"
#include "query/exec/evaluate.h"
#include "query/exec/operators.h"
#include "query/exec/projection.h"

namespace qdb::exec {
namespace projecting {
namespace {

// The value an operand stands for when it needs no evaluation: a literal, a
// parameter, or a variable bound to a value (unbound ones and absent
// parameters are null); none for anything else.
const Value* plain_operand(const Expr& e, const Row& row, const Params& params) {
  static const Value kNull;
  if (const auto* l = std::get_if<Expr::Literal>(&e.v)) return &l->value;
  if (const auto* v = std::get_if<Expr::Variable>(&e.v)) {
    const RowValue* c = row.bound_cell(v->name);
    if (c == nullptr) return &kNull;
    return c->is_value() ? &c->value() : nullptr;
  }
  if (const auto* p = std::get_if<Expr::Param>(&e.v)) {
    const auto it = params.find(p->name);
    return it == params.end() ? &kNull : &it->second;
  }
  return nullptr;
}

}  // namespace

Result<RowValue> eval_cell(const TxView& view, const Expr& e, const Row& row, const Params& params) {
  if (e.is<Expr::Variable>()) {
    if (const RowValue* c = row.bound_cell(e.as<Expr::Variable>().name)) return *c;
    return RowValue(Value::null());
  }
  // Arithmetic over operands read where they stand, without evaluating (and
  // copying) each on its own.
  if (const auto* b = std::get_if<Expr::Binary>(&e.v); b != nullptr && b->op >= BinaryOp::Add) {
    const Value* l = plain_operand(*b->lhs, row, params);
    const Value* r = l != nullptr ? plain_operand(*b->rhs, row, params) : nullptr;
    if (r != nullptr) {
      Value v = QDB_TRY(eval_arithmetic_op(b->op, *l, *r));
      if (!v.is(Value::Kind::Map)) return RowValue(std::move(v));
      return resolve_element_map(view, RowValue(std::move(v)));
    }
  }
  // An element reached through an expression (a list element, a map entry)
  // stays that element for the clauses after the projection.
  return resolve_element_map(view, RowValue(QDB_TRY(evaluate_expr(view, e, row, params))));
}

}  // namespace projecting

Result<Value> cell_value(const TxView& view, const RowValue& cell) { return element_to_map(view, cell); }

}  // namespace qdb::exec

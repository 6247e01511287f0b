#include "query/exec/fold.h"

#include "query/exec/evaluate.h"
#include "query/exec/functions/dispatch.h"
#include "query/exec/operators.h"
#include "query/exec/value_compare.h"

namespace qdb::exec {
namespace {

// Trees come from the parser and stay within its nesting limit; the guard
// keeps trees built by code from running off the stack.
Result<Value> fold(const Expr& e, const Params& params, std::size_t depth) {
  if (depth > kMaxValueDepth) return Unexpected(query_depth_error());
  using E = Expr;
  if (const auto* lit = std::get_if<E::Literal>(&e.v)) return lit->value;
  if (const auto* p = std::get_if<E::Param>(&e.v)) {
    const auto it = params.find(p->name);
    return it == params.end() ? Value() : it->second;
  }
  if (const auto* b = std::get_if<E::Binary>(&e.v); b != nullptr && b->op >= BinaryOp::Add) {
    // Down the chain while its nodes are arithmetic; a comparison below is
    // an operand, refused when it is folded.
    const BinaryChain chain(*b, [](const Expr& lhs) { return lhs.as<E::Binary>().op >= BinaryOp::Add; });
    ChainAccumulator acc(QDB_TRY(fold(chain.operand(0), params, depth + 1)));
    for (std::size_t i = 0; i < chain.steps(); ++i) {
      const Value rhs = QDB_TRY(fold(chain.operand(i + 1), params, depth + 1));
      QDB_TRY(acc.apply(chain.step(i).op, rhs));
    }
    return std::move(acc).finish();
  }
  if (const auto* u = std::get_if<E::Unary>(&e.v)) return eval_unary_op(u->op, QDB_TRY(fold(*u->operand, params, depth + 1)));
  if (const auto* top = std::get_if<E::IsNull>(&e.v)) {
    // A chain of tests: the lowest tests the operand, each above it gives
    // its own negated flag (a test's value is never null).
    const E::IsNull& n = chain_bottom(*top);
    const Value v = QDB_TRY(fold(*n.expr, params, depth + 1));
    return Value::boolean(&n == top ? v.is_null() != n.negated : top->negated);
  }
  if (const auto* in = std::get_if<E::In>(&e.v)) {
    const Value item = QDB_TRY(fold(*in->item, params, depth + 1));
    const Value list = QDB_TRY(fold(*in->list, params, depth + 1));
    return eval_in(item, list);
  }
  if (const auto* s = std::get_if<E::StringPred>(&e.v)) {
    const Value lhs = QDB_TRY(fold(*s->lhs, params, depth + 1));
    const Value rhs = QDB_TRY(fold(*s->rhs, params, depth + 1));
    return string_predicate(s->op, lhs, rhs);
  }
  if (const auto* l = std::get_if<E::List>(&e.v)) {
    std::vector<Value> items;
    items.reserve(l->items.size());
    for (const Expr& item : l->items) items.push_back(QDB_TRY(fold(item, params, depth + 1)));
    return make_list(std::move(items));
  }
  if (const auto* m = std::get_if<E::Map>(&e.v)) {
    std::vector<MapEntry> entries;
    for (const auto& [key, value] : m->entries) entries.push_back(MapEntry{key, QDB_TRY(fold(*value, params, depth + 1))});
    return make_map(ValueMap(std::move(entries)));
  }
  if (const auto* f = std::get_if<E::FunctionCall>(&e.v)) {
    std::vector<Value> args;
    args.reserve(f->args.size());
    for (const Expr& a : f->args) args.push_back(QDB_TRY(fold(a, params, depth + 1)));
    return call_function(f->name, std::move(args));
  }
  return Unexpected(query_error("expected a constant in this position, found {}", debug_string(e)));
}

}  // namespace

Result<Value> fold_constant(const Expr& expr, const Params& params) { return fold(expr, params, 0); }

}  // namespace qdb::exec

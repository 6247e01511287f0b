/*
 * Turns expression text into a checked expression, evaluates it against named inputs, and scores
 * rows against a vector prepared in advance. Text is parsed as the body of a RETURN, so the
 * ordinary query parser does the work and the checks afterwards reject whatever is more than one
 * plain expression. For cosine calls, the preparing step and the per-row step must agree on null
 * handling and scaling, which the `scaled` flag carries between them.
 */
#include "query/exec/binding/standalone.h"

#include <cmath>

#include "query/exec/evaluate.h"
#include "query/exec/expr_analysis.h"
#include "query/exec/fold.h"
#include "query/exec/functions/dispatch.h"
#include "query/exec/functions/vector_similarity.h"
#include "query/parser/statement.h"

namespace qdb::exec {
namespace {

// Two names `task` and `resource` give "`task` and `resource`", for the error message below.
std::string allowed_text(std::span<const std::string> allowed) {
  if (allowed.empty()) return "no variables";
  std::string out;
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    if (i > 0) out += " and ";
    out += '`';
    out += allowed[i];
    out += '`';
  }
  return out;
}

// The one unaliased RETURN item of a statement with nothing else in it.
const Expr* single_item(const Query& q) {
  // The text is pasted after RETURN, so it can bring more than an expression: `a, b` gives two
  // items, `a AS b` an alias, `a LIMIT 1` a limit. Each is refused here.
  if (q.union_ || q.clauses.size() != 1 || !q.clauses[0].is<Clause::Return>()) return nullptr;
  const Projection& p = q.clauses[0].as<Clause::Return>().projection;
  if (p.items.size() != 1 || p.distinct || p.star || !p.order_by.empty() || p.skip || p.limit) return nullptr;
  if (p.items[0].alias) return nullptr;
  return &p.items[0].expr;
}

bool is_constant_argument(const Expr& e) {
  if (e.is<Expr::Literal>() || e.is<Expr::Param>()) return true;
  if (!e.is<Expr::List>()) return false;
  const auto& items = e.as<Expr::List>().items;
  // Only literal elements count, so [1, 2] qualifies, [1, x] and nested lists do not. An empty
  // list passes.
  return std::ranges::all_of(items, [](const Expr& x) { return x.is<Expr::Literal>(); });
}

}  // namespace

Result<Expr> compile_standalone_expression(std::string_view text, std::span<const std::string> allowed) {
  auto parsed = parse_query(fmt::format("RETURN {}", text));
  if (!parsed) return Unexpected(query_error("invalid expression `{}`: {}", text, parsed.error().to_string()));
  const Expr* item = single_item(*parsed);
  if (item == nullptr) return Unexpected(query_error("`{}` must be a single expression", text));
  // Copied out because `item` points into the parsed statement, which dies with this call.
  Expr expr = *item;
  if (expr_has_aggregate(expr)) return Unexpected(query_error("expression `{}` cannot use an aggregate", text));
  std::vector<std::string> scope(allowed.begin(), allowed.end());
  if (auto name = first_unbound_variable(expr, scope)) {
    return Unexpected(query_error("expression `{}` uses `{}`, which is not defined here; it can use {}", text, *name,
                                  allowed_text(allowed)));
  }
  return expr;
}

Result<Value> eval_with_bindings(const Expr& expr, const TxView& view, std::span<const ExprBinding> bindings,
                                 const Params& params) {
  Row row;
  for (const ExprBinding& b : bindings) {
    // A value input must have a non-null `value`, as it is dereferenced here.
    row.bind_str(b.name, b.is_value ? RowValue(*b.value) : RowValue::node(b.node));
  }
  return evaluate_expr(view, expr, row, params);
}

std::optional<CosineQuery> cosine_query_of(const Expr& expr, const Params& params) {
  const auto* call = std::get_if<Expr::FunctionCall>(&expr.v);
  if (call == nullptr || call->args.size() != 2) return std::nullopt;
  const std::string name = ascii_lower(call->name);
  bool scaled = false;
  if (name == "vector.similarity.cosine") {
    scaled = true;
  } else if (name != "gds.similarity.cosine") {
    return std::nullopt;
  }
  // When both arguments are constant, the first becomes the prepared vector and the second is
  // evaluated per row.
  const bool first = is_constant_argument(call->args[0]);
  if (!first && !is_constant_argument(call->args[1])) return std::nullopt;
  const auto folded = fold_constant(call->args[first ? 0 : 1], params);
  if (!folded || !folded->is(Value::Kind::List)) return std::nullopt;
  // The scaled function refuses null elements, the other reads them as zero; the per-row
  // conversion has to use the same policy.
  auto vector = list_to_floats(folded->as_list(), scaled ? NullPolicy::Reject : NullPolicy::AsZero);
  if (!vector) return std::nullopt;
  double sum = 0;
  for (double x : *vector) sum += x * x;
  return CosineQuery{std::move(*vector), std::sqrt(sum), call->args[first ? 1 : 0], scaled};
}

Result<Value> cosine_score_for_row(const CosineQuery& query, const TxView& view, const Row& row,
                                   const Params& params) {
  const Value v = QDB_TRY(evaluate_expr(view, query.expr, row, params));
  if (!v.is(Value::Kind::List)) return Value();
  const auto values = list_to_floats(v.as_list(), query.scaled ? NullPolicy::Reject : NullPolicy::AsZero);
  // An unusable list or a length mismatch gives null, not an error.
  if (!values || values->empty() || values->size() != query.vector.size()) return Value();
  double dot = 0;
  double s = 0;
  for (std::size_t i = 0; i < values->size(); ++i) {
    dot += query.vector[i] * (*values)[i];
    s += (*values)[i] * (*values)[i];
  }
  // A zero vector has no direction; this also avoids dividing by zero.
  if (s == 0 || query.norm == 0) return Value();
  const double cos = dot / (std::sqrt(s) * query.norm);
  // Scaling maps -1..1 onto 0..1: a cosine of 0 becomes 0.5.
  return Value::float64(query.scaled ? (cos + 1) * 0.5 : cos);
}

}  // namespace qdb::exec

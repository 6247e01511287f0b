// row_context.h: RowContext, the executor's side of planning with a row: which
// expressions the current row (with the statement's parameters) can compute,
// and their values. The executor implements it over its own rows; ValueRow is
// the plain form over named values, for callers whose rows hold values only.
// A context is used by the one thread that plans with it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "query/parser/ast.h"
#include "util/error.h"
#include "util/function_ref.h"
#include "value/value.h"

namespace qdb {

class RowContext {
 public:
  virtual ~RowContext() = default;
  // Every variable the expression reads is bound in the row (parameters
  // need no binding).
  virtual bool expr_is_evaluable_in(const Expr& e) const = 0;
  // The expression's value against the row and the parameters.
  virtual Result<Value> evaluate_expr(const Expr& e) const = 0;
};

// The walk every row context shares: literals and parameters, the arithmetic
// operators, negation, property reads, lists and maps of what is evaluable.
// `leaf` is asked first at every node and answers for what depends on the
// row (variables, function calls, property reads it can settle); none means
// the walk goes on, and a variable or call left open is not evaluable.
bool expr_evaluable_over(const Expr& e, FunctionRef<std::optional<bool>(const Expr&)> leaf);

// The statement's parameters by name, in name order.
using Params = std::map<std::string, Value>;

// A row of named values. It computes literals, parameters, variables,
// property reads of maps, the arithmetic operators on numbers, negation,
// lists, maps and "__prefixUpper"; anything else is not evaluable in it.
class ValueRow final : public RowContext {
 public:
  ValueRow(std::unordered_map<std::string, Value> columns, const Params& params)
      : columns_(std::move(columns)), params_(params) {}

  bool expr_is_evaluable_in(const Expr& e) const override;
  Result<Value> evaluate_expr(const Expr& e) const override;

 private:
  Result<Value> eval(const Expr& e, std::size_t depth) const;

  std::unordered_map<std::string, Value> columns_;
  const Params& params_;
};

}  // namespace qdb

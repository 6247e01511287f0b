// list_ops.h: the expressions that iterate a list with a local variable:
// list comprehensions, reduce and the quantifiers any, all, none, single.
//
// The evaluator evaluates the list (a Table already turned into its rows)
// and hands it over. Each element is evaluated in a copy of the current row
// with the local variables bound (shadowing outer ones); the current row is
// never changed. A Null list gives Null; any other non-list fails. Every
// element is evaluated (the quantifiers have no early exit), and each step
// polls the thread's query control, so a long iteration stops promptly.
#pragma once

#include <string_view>

#include "query/exec/binding/row.h"
#include "query/exec/tx_view.h"
#include "query/parser/ast.h"
#include "query/plan/row_context.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb::exec {

Result<Value> eval_list_comprehension(const TxView& view, Value list, std::string_view var, const Expr* filter,
                                      const Expr* map, const Row& row, const Params& params);

Result<Value> eval_reduce(const TxView& view, Value acc_init, Value list, std::string_view acc,
                          std::string_view var, const Expr& body, const Row& row, const Params& params);

// "any", "all", "none", "single": the written name, for messages and
// display texts.
const char* list_predicate_name(ListPredicateKind kind);

// Bool or Null by the counts of true and null answers.
Result<Value> eval_list_predicate(const TxView& view, ListPredicateKind kind, Value list, std::string_view var,
                                  const Expr& pred, const Row& row, const Params& params);

}  // namespace qdb::exec

// subquery.h: the expression forms decided by words rather than tokens: the
// bodies of EXISTS { }, COUNT { } and COLLECT { }, what follows the word
// TABLE inside an expression, and the names of the list predicates. The atom
// parser hands these over; each reads at the cursor and gives its value or
// the first Parse error.
#pragma once

#include <optional>
#include <string_view>

#include "query/parser/ast.h"
#include "query/parser/cursor.h"

namespace qdb {

// After the `{` of EXISTS / COUNT: [MATCH] one pattern, an optional WHERE,
// `}`. The atom parser falls back to the full form when this fails.
struct PatternSubquery {
  Pattern pattern;
  OptExpr where_;
};
Result<PatternSubquery> parse_pattern_subquery(TokenCursor& c);

// After the `{` of EXISTS / COUNT / COLLECT: a whole query and `}`. The query
// may change nothing; EXISTS and COUNT parts that do not end in RETURN get
// RETURN 1 AS row, and every COLLECT part must return one column.
Result<Expr> parse_subquery_expr(TokenCursor& c, SubqueryKind kind);

// After the word TABLE: a table type, an inline definition, or none
// (nothing consumed: TABLE is an ordinary name here).
Result<std::optional<Expr>> parse_table_expr_head(TokenCursor& c);

// any, all, none, single in any letter case.
std::optional<ListPredicateKind> list_predicate_kind(std::string_view name);

}  // namespace qdb

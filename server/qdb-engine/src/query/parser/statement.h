// statement.h: the parse entry: one statement text to its Query, with the
// leading EXPLAIN / PROFILE, UNION chains, the clauses read so far, WITH and
// RETURN projections, and the subquery and TABLE forms of expressions.
#pragma once

#include <optional>
#include <string_view>

#include "query/parser/ast.h"
#include "query/parser/cursor.h"

namespace qdb {

// Lexes and parses the whole text.
Result<Query> parse_query(std::string_view text);

// Clauses, then an optional UNION [ALL] and the next part.
Result<Query> parse_statement(TokenCursor& c);
// One clause, or none (nothing consumed) when no clause starts here.
Result<std::optional<Clause>> parse_clause(TokenCursor& c);
Result<Projection> parse_projection(TokenCursor& c);
Result<> parse_return_items(TokenCursor& c, std::vector<ReturnItem>& items);

// After the `{` of EXISTS / COUNT: one pattern and an optional WHERE, `}`.
struct PatternSubquery {
  Pattern pattern;
  OptExpr where_;
};
Result<PatternSubquery> parse_pattern_subquery(TokenCursor& c);
// After the `{` of EXISTS / COUNT / COLLECT: a whole read-only query, `}`.
Result<Expr> parse_subquery_expr(TokenCursor& c, SubqueryKind kind);
// After the word TABLE: a table type, an inline definition, or none
// (nothing consumed: TABLE is an ordinary name here).
Result<std::optional<Expr>> parse_table_expr_head(TokenCursor& c);
std::optional<ListPredicateKind> list_predicate_kind(std::string_view name);

}  // namespace qdb

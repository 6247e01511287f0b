// sql_parser.h: the SQL parser: the text of a SQL block into one
// SqlStatement, the text of a CHECK or DEFAULT expression into one SqlExpr,
// and the grammar rules below them for the SQL compiler to reuse.
// The parser resolves nothing: names, types and functions are carried as
// written. Every failure is a parse error whose message begins "SQL: "; the
// first one ends the parse and no partial tree is returned. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/sql/sql_ast.h"
#include "query/sql/sql_cursor.h"
#include "util/error.h"

namespace qdb {

// One statement: a query, INSERT or REPLACE, UPDATE or DELETE, then any
// number of semicolons and the end of the text.
Result<SqlStatement> parse_sql_statement(std::string_view text);
// One expression and the end of the text (a semicolon is not skipped).
Result<SqlExpr> parse_sql_expression(std::string_view text);

struct SqlOrderLimit {
  std::vector<sql::OrderItem> order_by;
  sql::OptSqlExpr limit;
  sql::OptSqlExpr offset;
};

struct SqlTypeName {
  std::vector<std::string> words;  // as written
  std::vector<std::uint32_t> args;
};

Result<sql::Query> parse_sql_query(SqlCursor& c);
Result<std::vector<sql::Cte>> parse_sql_with(SqlCursor& c);
Result<sql::QueryBody> parse_sql_select(SqlCursor& c);
Result<sql::SelectItem> parse_sql_select_item(SqlCursor& c);
Result<SqlOrderLimit> parse_sql_order_limit(SqlCursor& c);
Result<sql::FromItem> parse_sql_from_item(SqlCursor& c, sql::JoinKind join);
Result<sql::JoinConstraint> parse_sql_join_constraint(SqlCursor& c);

// The expression levels, lowest precedence first.
Result<SqlExpr> parse_sql_expr(SqlCursor& c);  // OR
Result<SqlExpr> parse_sql_and(SqlCursor& c);
Result<SqlExpr> parse_sql_not(SqlCursor& c);
Result<SqlExpr> parse_sql_predicate(SqlCursor& c);  // = <> IS IN LIKE BETWEEN ...
Result<SqlExpr> parse_sql_comparison(SqlCursor& c);  // < <= > >=
Result<SqlExpr> parse_sql_additive(SqlCursor& c);
Result<SqlExpr> parse_sql_multiplicative(SqlCursor& c);
Result<SqlExpr> parse_sql_concat(SqlCursor& c);
Result<SqlExpr> parse_sql_unary(SqlCursor& c);
Result<SqlExpr> parse_sql_primary(SqlCursor& c);  // with postfix casts
// Entered on IN, LIKE, ILIKE, GLOB, REGEXP or BETWEEN.
Result<SqlExpr> parse_sql_predicate_tail(SqlCursor& c, SqlExpr left, bool negated);
// Entered after CASE.
Result<SqlExpr> parse_sql_case(SqlCursor& c);
Result<SqlTypeName> parse_sql_type_name(SqlCursor& c);
// An optional COLLATE clause: BINARY is accepted, any other collation refused.
Result<> parse_sql_collate(SqlCursor& c);
// The rest of a name that a primary took: a column, or a call when an
// unquoted name is followed by "(".
Result<SqlExpr> parse_sql_column_ref(SqlCursor& c, std::string first, bool quoted);
// Entered after the name and its "("; the special forms TRIM, POSITION,
// EXTRACT and SUBSTRING become plain calls.
Result<SqlExpr> parse_sql_function_call(SqlCursor& c, std::string name);
Result<sql::OptSqlExpr> parse_sql_filter(SqlCursor& c);
Result<std::vector<sql::SelectItem>> parse_sql_returning(SqlCursor& c);
Result<sql::Target> parse_sql_table_ref(SqlCursor& c);
Result<std::vector<sql::Assignment>> parse_sql_update_set(SqlCursor& c);
Result<std::optional<OrAction>> parse_sql_insert_or(SqlCursor& c);
Result<sql::Delete> parse_sql_delete(SqlCursor& c, std::vector<sql::Cte> ctes);
bool is_sql_values_token(const SqlToken& t);

}  // namespace qdb

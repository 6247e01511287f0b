// sql_parser.h: the SQL parser: the text of a SQL block into one
// SqlStatement, the text of a CHECK or DEFAULT expression into one SqlExpr,
// and the grammar rules below them for the SQL compiler to reuse.
// The parser resolves nothing: names, types and functions are carried as
// written. Every failure is a parse error whose message begins "SQL: "; the
// first one ends the parse and no partial tree is returned. Thread-safe.
#pragma once

#include <optional>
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

Result<sql::Query> parse_sql_query(SqlCursor& c);
Result<std::vector<sql::Cte>> parse_sql_with(SqlCursor& c);
Result<sql::QueryBody> parse_sql_select(SqlCursor& c);
Result<sql::SelectItem> parse_sql_select_item(SqlCursor& c);
Result<SqlOrderLimit> parse_sql_order_limit(SqlCursor& c);
Result<SqlExpr> parse_sql_expr(SqlCursor& c);
Result<SqlExpr> parse_sql_comparison(SqlCursor& c);
Result<std::vector<sql::SelectItem>> parse_sql_returning(SqlCursor& c);
Result<sql::Target> parse_sql_table_ref(SqlCursor& c);
Result<std::vector<sql::Assignment>> parse_sql_update_set(SqlCursor& c);
Result<std::optional<OrAction>> parse_sql_insert_or(SqlCursor& c);
Result<sql::Delete> parse_sql_delete(SqlCursor& c, std::vector<sql::Cte> ctes);
bool is_sql_values_token(const SqlToken& t);

}  // namespace qdb

/*
 * Implements the token-consuming steps that the SQL grammar rules share. Each helper looks at the
 * current token and advances only once it fits, so on a mismatch the cursor still stands on the
 * offending token, which sql_syntax_error then names.
 */
#include "query/sql/sql_cursor.h"

#include "query/parser/ast.h"

namespace qdb {

using K = SqlTokenKind;

// The limit is tested before either counter moves, so a failed call changes nothing and the
// destructor gives back exactly the levels taken.
Result<> SqlLevels::add() {
  if (c_.depth >= kMaxQueryDepth) return Unexpected(sql_parse_error(query_depth_error().text()));
  ++c_.depth;
  ++held_;
  return {};
}

Result<> expect_sql_keyword(SqlCursor& c, std::string_view word) {
  if (!eat_sql_keyword(c, word)) return Unexpected(sql_syntax_error(c, word));
  return {};
}

Result<> expect_sql_rparen(SqlCursor& c) {
  if (!c.at(K::RParen)) return Unexpected(sql_syntax_error(c, ")"));
  advance_sql_token(c);
  return {};
}

Result<std::string> expect_sql_name(SqlCursor& c, std::string_view description) {
  if (!c.at(K::Word) && !c.at(K::Quoted)) return Unexpected(sql_syntax_error(c, description));
  return take_sql_text(c);
}

Result<std::string> expect_sql_identifier(SqlCursor& c, std::string_view description) {
  const SqlToken& t = c.peek();
  // Quoting is what lets a reserved word serve as an identifier.
  if (t.is(K::Quoted) || (t.is(K::Word) && !is_sql_reserved_word(t.text()))) return take_sql_text(c);
  return Unexpected(sql_syntax_error(c, description));
}

// After AS an alias is mandatory and its absence is an error; without AS, an empty optional means
// no alias and no token consumed.
Result<std::optional<std::string>> parse_sql_alias(SqlCursor& c) {
  if (eat_sql_keyword(c, "AS")) {
    if (c.at(K::Str)) return std::optional<std::string>(take_sql_text(c));
    return std::optional<std::string>(QDB_TRY(expect_sql_identifier(c, "an alias")));
  }
  const SqlToken& t = c.peek();
  if (t.is(K::Quoted) || (t.is(K::Word) && !is_sql_reserved_word(t.text()))) {
    return std::optional<std::string>(take_sql_text(c));
  }
  return std::optional<std::string>();
}

Result<std::vector<std::string>> parse_sql_column_list(SqlCursor& c) {
  if (!c.at(K::LParen)) return Unexpected(sql_syntax_error(c, "("));
  advance_sql_token(c);
  std::vector<std::string> names;
  names.push_back(QDB_TRY(expect_sql_identifier(c, "a column name")));
  // Each comma demands another name, so "(a,)" fails, as does "()".
  while (c.at(K::Comma)) {
    advance_sql_token(c);
    names.push_back(QDB_TRY(expect_sql_identifier(c, "a column name")));
  }
  QDB_TRY(expect_sql_rparen(c));
  return names;
}

// Looks two tokens ahead and consumes neither, so ALLOW without SCAN is left for other rules.
bool peek_sql_allow_scan(const SqlCursor& c) { return peek_sql_keyword(c, "ALLOW") && peek_sql_keyword(c, "SCAN", 1); }

EngineError sql_syntax_error(const SqlCursor& c, std::string_view description) {
  return EngineError::parse("SQL: expected " + std::string(description) + ", found " + render_sql_token(c.peek()));
}

EngineError sql_parse_error(std::string_view message) { return EngineError::parse("SQL: " + std::string(message)); }

}  // namespace qdb

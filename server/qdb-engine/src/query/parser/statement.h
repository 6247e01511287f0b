// statement.h: the parse entry: one statement text to its Query, with the
// leading EXPLAIN / PROFILE, the query parts chained by UNION, the optional
// closing semicolon and the end-of-text check; and the rewrite that gives a
// CALL subquery its variable scope. Parsing needs no database: the result
// depends on the text alone. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "query/parser/ast.h"
#include "query/parser/cursor.h"

namespace qdb {

// Lexes and parses the whole text.
Result<Query> parse_query(std::string_view text);
// parse_query, then check_variable_scopes (scope_check.h); a statement that
// reads a variable before binding it gives the check's error, not the tree.
Result<Query> parse_checked_query(std::string_view text);

// Where a failed parse stopped: the start of the token the parser stood on
// (for a lexical fault, of the token it could not read), in bytes from the
// start of the text, and as a 1-based line and column counted in characters.
struct TextPosition {
  std::size_t offset = 0;
  std::size_t line = 1;
  std::size_t column = 1;
};
// parse_query; on failure failed_at says where.
Result<Query> parse_query(std::string_view text, TextPosition& failed_at);
TextPosition text_position(std::string_view text, std::size_t offset);

// Clauses, then UNION [ALL] and the next part, as long as the chain goes;
// also the body of every braced subquery.
Result<Query> parse_statement(TokenCursor& c);

// CALL (a, b) { ... }: every UNION part of the query starts with WITH a, b.
// A name given twice is refused.
Result<> import_call_scope(const std::vector<std::string>& names, Query& query);
// "variable `{}` appears twice in the CALL variable scope" for the first
// repeated name.
Result<> check_call_scope_names(const std::vector<std::string>& names);

}  // namespace qdb

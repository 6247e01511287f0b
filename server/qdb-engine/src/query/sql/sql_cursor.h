// sql_cursor.h: SqlCursor, the SQL parser's position in the tokens of one
// text, with the word tests, names, aliases and error constructors that every
// SQL grammar rule shares. One cursor per parse; not shared between threads.
//
// The cursor bounds nesting: a rule that recurses (a parenthesis, NOT, unary
// minus, CASE, a call, a subquery, a WITH entry) takes a level with
// enter_sql_level, and past kMaxQueryDepth levels the parse fails with
// "SQL: query nested too deeply". Chains of one binary operator and of set
// operations are read in loops and take no level.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/sql/sql_token.h"
#include "util/error.h"

namespace qdb {

struct SqlCursor {
  // The lexed list's texts view the source text, which must outlive the
  // cursor, and its own storage, which the cursor keeps.
  explicit SqlCursor(SqlLexed lexed) : tokens(std::move(lexed.tokens)), owned_(std::move(lexed.owned)) {
    if (tokens.empty() || !tokens.back().is(SqlTokenKind::Eof)) tokens.emplace_back();
  }

  // The token `ahead` places after the current one; Eof past the end.
  const SqlToken& peek(std::size_t ahead = 0) const {
    const std::size_t i = pos + ahead;
    return i < tokens.size() ? tokens[i] : tokens.back();
  }
  bool at(SqlTokenKind k, std::size_t ahead = 0) const { return peek(ahead).is(k); }

  std::vector<SqlToken> tokens;  // ends with Eof
  std::size_t pos = 0;
  std::size_t depth = 0;

 private:
  SqlTextStore owned_;
};

// Levels of nesting held while a rule recurses; add() takes one more for
// each node a loop nests (a chain of postfix casts or predicates).
class SqlLevels {
 public:
  explicit SqlLevels(SqlCursor& c) : c_(c) {}
  SqlLevels(const SqlLevels&) = delete;
  SqlLevels& operator=(const SqlLevels&) = delete;
  ~SqlLevels() { c_.depth -= held_; }
  [[nodiscard]] Result<> add();

 private:
  SqlCursor& c_;
  std::size_t held_ = 0;
};

// Inline, these few: the grammar calls them at every token, mostly to find
// that a keyword is not there.
// The current token; moves to the next one, never past the final Eof.
[[gnu::always_inline]] inline const SqlToken& advance_sql_token(SqlCursor& c) {
  const SqlToken& t = c.tokens[c.pos];
  if (c.pos + 1 < c.tokens.size()) ++c.pos;
  return t;
}
// The current token's text, copied; then advances.
inline std::string take_sql_text(SqlCursor& c) { return std::string(advance_sql_token(c).text()); }
[[gnu::always_inline]] inline bool peek_sql_keyword(const SqlCursor& c, std::string_view word, std::size_t ahead = 0) {
  return is_sql_keyword(c.peek(ahead), word);
}
[[gnu::always_inline]] inline bool eat_sql_keyword(SqlCursor& c, std::string_view word) {
  if (!is_sql_keyword(c.peek(), word)) return false;
  advance_sql_token(c);
  return true;
}
Result<> expect_sql_keyword(SqlCursor& c, std::string_view word);
Result<> expect_sql_rparen(SqlCursor& c);
// A Word (reserved or not) or a Quoted token.
Result<std::string> expect_sql_name(SqlCursor& c, std::string_view description);
// A Quoted token or a Word that is not reserved.
Result<std::string> expect_sql_identifier(SqlCursor& c, std::string_view description);
// [AS] alias: after AS a string or an identifier; without AS a quoted name
// or an unreserved word, so a clause keyword is never taken for an alias.
Result<std::optional<std::string>> parse_sql_alias(SqlCursor& c);
// "(" identifier {, identifier} ")".
Result<std::vector<std::string>> parse_sql_column_list(SqlCursor& c);
bool peek_sql_allow_scan(const SqlCursor& c);

// "SQL: expected {description}, found {current token}".
EngineError sql_syntax_error(const SqlCursor& c, std::string_view description);
// "SQL: {message}".
EngineError sql_parse_error(std::string_view message);

}  // namespace qdb

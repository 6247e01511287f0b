// sql_block_check.h: what a SQL block's statement does, read from its text:
// the one classification behind the parser's refusal of table changes in
// value blocks, the statement's read or write kind and the privileges it
// needs, so no text can count as a read to one and run as a write.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "query/parser/ast.h"
#include "query/sql/sql_block.h"
#include "util/error.h"

namespace qdb {

// The statement of a SQL block as its head reads: past white space, comments
// (--, // and /* */) and opening parentheses, past a WITH list (each entry's
// query read the same way), the verb.
struct SqlStatementHead {
  enum class Kind : std::uint8_t {
    Query,    // SELECT, VALUES or a parenthesised query, after any WITH list
    Change,   // INSERT, REPLACE, UPDATE or DELETE: verb names it
    Unknown,  // anything else, and a second statement after a ';'
  };
  Kind kind = Kind::Unknown;
  std::string verb;  // the word read there, upper case; empty when none
};
SqlStatementHead sql_statement_head(std::string_view text);

// The shared block for the text, or the SQL parser's error, or the refusal
// of an INSERT, REPLACE, UPDATE or DELETE outside CALL ... SQL.
Result<std::shared_ptr<const SqlBlock>> check_sql_block_kind(std::string_view text, SqlBlockKind kind);

// The block's statement may change a table: every head but a plain query.
// Text of no known shape counts as changing, so a statement the SQL layer
// could run as a write is never let through as a read.
bool sql_block_changes_table(const SqlBlock& block);

}  // namespace qdb

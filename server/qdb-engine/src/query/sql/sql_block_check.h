// sql_block_check.h: what a SQL block's statement does, read from its parsed
// statement: the one classification behind the parser's refusal of table
// changes in value blocks and the statement's read or write kind, so no text
// can count as a read to one and run as a write.
#pragma once

#include <memory>
#include <string_view>

#include "query/parser/ast.h"
#include "query/sql/sql_block.h"
#include "util/error.h"

namespace qdb {

// The shared block for the text, or the SQL parser's error, or the refusal
// of an INSERT, REPLACE, UPDATE or DELETE outside CALL ... SQL.
Result<std::shared_ptr<const SqlBlock>> check_sql_block_kind(std::string_view text, SqlBlockKind kind);

// The block's statement changes a table: INSERT, REPLACE, UPDATE or DELETE.
bool sql_block_changes_table(const SqlBlock& block);

}  // namespace qdb

// sql_block_check.h: the check a SQL block used as a value gets when the
// parser meets it: the block must parse and must not change a table.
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

// The block's statement is an INSERT, REPLACE, UPDATE or DELETE rather than
// a query.
bool sql_block_changes_table(const SqlBlock& block);

}  // namespace qdb

/*
 * Reads a block's kind from its parsed statement: whatever is not a Query counts as changing a
 * table, and check_sql_block_kind refuses it with an error that names both the verb and the block
 * form.
 */
#include "query/sql/sql_block_check.h"

namespace qdb {

bool sql_block_changes_table(const SqlBlock& block) { return !std::holds_alternative<sql::Query>(block.stmt.v); }

Result<std::shared_ptr<const SqlBlock>> check_sql_block_kind(std::string_view text, SqlBlockKind kind) {
  auto block = QDB_TRY(parse_sql_block(text));
  const auto& v = block->stmt.v;
  if (std::holds_alternative<sql::Query>(v)) return block;
  // std::get on Insert cannot throw here, since Query, Update and Delete are ruled out before it;
  // a new statement kind needs its own arm.
  const char* verb = std::holds_alternative<sql::Update>(v)   ? "UPDATE"
                     : std::holds_alternative<sql::Delete>(v) ? "DELETE"
                     : std::get<sql::Insert>(v).replace_kw    ? "REPLACE"
                                                              : "INSERT";
  const char* kind_words = kind == SqlBlockKind::Value    ? "SQL"
                           : kind == SqlBlockKind::Exists ? "EXISTS SQL"
                                                          : "COLLECT SQL";
  return Unexpected(parse_error("SQL: {} changes a table, so it runs in CALL (c) SQL {{ \u2026 }}, not in {} {{ \u2026 }}",
                                verb, kind_words));
}

}  // namespace qdb

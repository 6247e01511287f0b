// sql_write.h: SQL that changes a stored table: INSERT (REPLACE), UPDATE and
// DELETE of a CALL (...) SQL { ... } block, run once per input row.
//
// The executor never evaluates SQL itself: every expression of a write
// (source rows, WHERE, ORDER BY, LIMIT, SET values, DO UPDATE, CHECK,
// RETURNING) becomes a SQL query over hidden row sources fed through hidden
// parameters, compiled by the SQL compiler and run by the Cypher executor.
// The executor picks which rows to feed, reads the answers back by position
// and applies each row change through the database's Tables.
//
// Hidden names begin with U+0001, which no written name holds; client
// parameters of that form are refused at the statement entry, and the
// hidden parameters replace any entry of the same name regardless.
//
// Runs on the statement's thread; nothing outlives one call.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "query/exec/binding/row.h"
#include "query/exec/query_output.h"
#include "query/exec/tx_view.h"
#include "query/plan/row_context.h"
#include "query/sql/sql_ast.h"
#include "query/sql/sql_block.h"
#include "store/table_store.h"
#include "util/error.h"
#include "value/table_schema.h"

namespace qdb::exec {

struct SqlWriteContext {
  const Row& row;
  const Params& params;
  // The variables a CALL (...) imports; none: every bound variable.
  const std::optional<std::vector<std::string>>& scope;
};

// Without RETURNING: no columns and one empty row, so the Cypher row goes
// on once; with it, one row per written row.
using SqlWriteResult = QueryOutput;

// UPDATE and DELETE keep what they compiled on the block (its write plan)
// for the next input row; they read only the rows a seek their WHERE
// allows names (primary key, prefix of it, or an index), else every row.
Result<SqlWriteResult> execute_sql_write(const TxView& view, const SqlBlock& block, const SqlWriteContext& ctx);

// This thread's count of write plans compiled and of writes that read
// their rows through a seek, for tests.
std::uint64_t sql_write_compiles();
std::uint64_t sql_write_seeks();

// A table's CHECK constraints compiled once into one query over a list of rows.
struct CompiledChecks;
struct TableChecks {
  TableChecks();
  TableChecks(TableChecks&&) noexcept;
  TableChecks& operator=(TableChecks&&) noexcept;
  ~TableChecks();
  std::unique_ptr<CompiledChecks> compiled;  // null: the table has no CHECK
};
Result<TableChecks> compile_table_checks(const TxView& view, const TableSchema& schema);
// Each row holds one value per column of the schema the checks were built
// for. For each row, the position of its first CHECK that is false, or none.
Result<std::vector<std::optional<std::size_t>>> failed_checks(const TableChecks& checks, const TxView& view,
                                                              const TableSchema& schema,
                                                              std::span<const std::vector<Value>> rows);
// The first CHECK that is false fails ("CHECK constraint `{}` failed: {}").
Result<> check_row_constraints(const TableChecks& checks, const TxView& view, const TableSchema& schema,
                               std::span<const std::vector<Value>> rows);

// The value of one SQL expression (a USING text) for each row, in row
// order; the expression reads only the row's columns.
Result<std::vector<Value>> evaluate_using_expression(const TxView& view, const TableSchema& schema,
                                                     std::string_view text, std::span<const std::vector<Value>> rows);

// The row map the hidden sources read: user column name to value.
Value sql_row_map(const TableSchema& schema, std::span<const Value> values, std::optional<std::size_t> position);

// Refuses a client parameter whose name begins with U+0001: such names are
// the executor's own.
Result<> refuse_hidden_parameters(const Params& params);

}  // namespace qdb::exec

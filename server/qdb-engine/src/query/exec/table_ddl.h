// table_ddl.h: the statements that change table schemas: ALTER TABLE on a
// table held in a node property (its actions, or SET TYPE), CREATE, ALTER
// and DROP TABLE TYPE, and SHOW TABLE TYPES.
//
// The actions of an ALTER work on an AlterState: a copy of the schema, and
// the rows once an action needs them. Nothing is written until every action
// of the statement succeeded; the statement then hands the final schema (and
// the rows, when an action rewrote them) to the database's Tables, so a
// failing action leaves the database as it was.
//
// Runs on the statement's thread, which holds the database for writing.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/tables.h"
#include "query/exec/binding/row.h"
#include "query/exec/query_output.h"
#include "query/exec/tx_view.h"
#include "query/parser/ast.h"
#include "query/plan/row_context.h"
#include "util/error.h"
#include "util/function_ref.h"
#include "value/table_schema.h"

namespace qdb::exec {

struct AlterTarget {
  std::vector<ResolvedTable> tables;  // the one table, or every live table of the type
  std::string label;                  // c.orders, or "type Orders"
  bool is_table_type = false;
};

struct AlterState {
  TableSchema schema;                            // as changed so far
  std::optional<std::vector<SchemaRowList>> rows;  // one list per target table, in `schema`'s column order
  bool rewritten = false;
  // Per list, when the view read the store as it stands: each row's key and
  // bytes as stored, in the order of `rows`, so that a rewrite need not look
  // them up.
  std::vector<PackedRows> stored;

  static AlterState new_(const TableSchema& schema);
};

using AlterEvaluate = FunctionRef<Result<Value>(const Expr&)>;

// One action; a failing one leaves the state's schema and flag as they were.
Result<> apply_alter_action(const TxView& view, AlterState& state, const AlterTarget& target,
                            const AlterAction& action, AlterEvaluate evaluate);

// Every row of the table as the statement sees it, in key order, in the
// table's effective schema.
// With `stored`, also each row's key and bytes, when the view reads the
// store as it stands (no read context); else `stored` is left empty.
Result<SchemaRowList> load_table_rows(const TxView& view, const ResolvedTable& table,
                                      PackedRows* stored = nullptr);
// NOT NULL, UNIQUE and CHECK of the schema against rows laid out for it.
Result<> check_constraints_against_rows(const TxView& view, const TableSchema& schema, const SchemaRowList& rows);
// Pairs each table with its row list, taking the lists out of `rows`.
TypeRowLists rows_by_table(std::span<const ResolvedTable> tables, std::optional<std::vector<SchemaRowList>>& rows);
// The names of the user columns, as String values.
std::vector<Value> user_column_names(const TableSchema& schema);
// For each column of `to`: the value of the first column of `from` with the
// same name, else the column's default, else NULL.
std::vector<Value> remap_row_by_name(std::span<const Column> from, std::span<const Value> row,
                                     std::span<const Column> to);

Result<> execute_create_table_type(const TxView& view, const Clause::CreateTableType& c, const Params& params);
Result<> execute_alter_table_type(const TxView& view, const Clause::AlterTableType& c, const Params& params);
Result<> execute_drop_table_type(const TxView& view, const Clause::DropTableType& c);
Result<QueryOutput> show_table_types(const TxView& view);
// Every current row in one call; actions see the table as earlier rows left it.
Result<> execute_alter_table_statement(const TxView& view, const Clause::AlterTable& c, const Params& params,
                                       std::span<const Row> rows);

}  // namespace qdb::exec

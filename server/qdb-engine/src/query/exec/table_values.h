// table_values.h: where table values meet expressions: a Table in list
// position becomes the list of its rows as maps, and an inline table
// definition becomes a Table value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "query/exec/tx_view.h"
#include "query/parser/ast.h"
#include "storage/table_row.h"
#include "value/table_schema.h"
#include "util/error.h"
#include "util/function_ref.h"
#include "value/value.h"

namespace qdb::exec {

// A Table value becomes the list of its rows (column name to value); any
// other value is returned unchanged. A stored table with more rows than
// QDB_TABLE_MAX_LIST_ROWS is refused (TableTooLarge) before any row is read;
// a definition or a table of a named type holds no rows.
Result<Value> table_to_list(const TxView& view, Value value);

// The schema behind a table value and the name of its type, if it has one.
Result<std::pair<SharedSchema, std::optional<std::string>>> table_value_schema(const TxView& view,
                                                                               const TableVal& table);
// A table value named as a SQL source: its column names (without `_row`),
// whether it is stored, and its effective schema number (0 when not stored).
struct TableSourceSchema {
  std::vector<std::string> columns;
  bool stored = false;
  std::uint32_t schema_number = 0;
};
Result<TableSourceSchema> table_source_schema(const TxView& view, const TableVal& table);
// Calls the callback with each row map of a stored table in key order, as
// the view sees the rows, until it answers false; other forms visit none.
using TableRowCallback = FunctionRef<Result<bool>(Value row)>;
Result<> resolve_table_value(const TxView& view, const TableVal& table, TableRowCallback callback);
// One row as a map from column name to value, without the `_row` column.
Value row_to_map(const TableSchema& schema, std::vector<Value> values);
// The same for many rows of one schema: the columns' name order is worked
// out once, not per row.
class RowMapLayout {
 public:
  explicit RowMapLayout(const TableSchema& schema);
  Value map(std::vector<Value> values) const;

 private:
  const TableSchema& schema_;
  std::vector<std::uint32_t> order_;  // user columns by ascending name
};
// The value converted to the column type only when the conversion keeps it
// exactly; none otherwise (and always for LIST and MAP columns and null).
std::optional<Value> cast_to_column_type(const ColumnType& ty, const Value& value);

// What a client receives in place of a table: {"$qdbType": "table",
// "version": 1, "type", "rows", "columns"}, or the bare tagged map when the
// table cannot be resolved (purged, unknown type). Never fails.
Value table_summary_value(const TxView& view, const TableVal& table);
// The value with every table inside it replaced by its summary.
Value resolve_tables(const TxView& view, const Value& value);
// Every value of a result row that holds a table, resolved in place.
void resolve_tables_in_rows(const TxView& view, std::vector<std::vector<Value>>& rows);

// The Table value an inline definition defines; its expressions are
// evaluated through the callback. Needs the table layer's schema builder;
// without it a definition is refused with an error.
using TableExprEval = FunctionRef<Result<Value>(const Expr&)>;
Result<Value> build_table_schema(const TableDef& def, TableExprEval eval);

// The table-layer functions offered every call before the core library:
// none declines the call, letting it go on.
// sql.value (the lower-cased name) is the value of a read-only SQL text
// (sql_api.cpp). Every other name is declined.
Result<std::optional<Value>> call_sql_text_function(const TxView& view, std::string_view lower_name,
                                                    std::vector<Value>& args);
// size of one TABLE argument (its row count), the inspection functions
// sql.type, sql.bytes, sql.columns, sql.indexes and sql.describe, and the
// internal calls of compiled SQL (named by the byte 0x01 and "sql."): seek,
// typed, owner and the SQL scalar functions. Every other call is declined.
Result<std::optional<Value>> call_table_function(const TxView& view, std::string_view name,
                                                 std::vector<Value>& args);

}  // namespace qdb::exec

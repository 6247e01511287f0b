#include "query/exec/table_values.h"

namespace qdb::exec {

Result<Value> table_to_list(const TxView&, Value value) {
  if (!value.is(Value::Kind::Table)) return value;
  const TableVal& t = value.as_table();
  if (const auto* stored = std::get_if<StoredTable>(&t.form)) {
    return Unexpected(query_error("the rows of table #{} cannot be read here: the table store is not available",
                                  stored->id));
  }
  return Value::list({});
}

Result<Value> build_table_schema(const TableDef&, TableExprEval) {
  return Unexpected(EngineError::query("inline table definitions cannot be evaluated here: the table layer is "
                                       "not available"));
}

Result<std::optional<Value>> call_sql_text_function(const TxView&, std::string_view lower_name,
                                                    std::vector<Value>&) {
  if (lower_name != "sql.value") return std::optional<Value>();
  return Unexpected(EngineError::query("sql.value() cannot run here: the SQL language is not available"));
}

Result<std::optional<Value>> call_table_function(const TxView& view, std::string_view name,
                                                 std::vector<Value>& args) {
  const bool sql_name = name.size() >= 4 && (name[0] | 0x20) == 's' && (name[1] | 0x20) == 'q' &&
                        (name[2] | 0x20) == 'l' && name[3] == '.';
  if (sql_name) return Unexpected(query_error("unknown function {}", name));
  const bool size_name = name.size() == 4 && (name[0] | 0x20) == 's' && (name[1] | 0x20) == 'i' &&
                         (name[2] | 0x20) == 'z' && (name[3] | 0x20) == 'e';
  if (!size_name || args.size() != 1 || !args[0].is(Value::Kind::Table)) return std::optional<Value>();
  const Value rows = QDB_TRY(table_to_list(view, std::move(args[0])));
  return std::optional<Value>(Value::integer(static_cast<std::int64_t>(rows.as_list().size())));
}

}  // namespace qdb::exec

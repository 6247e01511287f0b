/*
 * Turns table values into what expressions and clients can use: row maps, summaries and schema
 * descriptions, and turns an inline definition into a table value. A table value takes one of
 * three forms: stored, defined in place, or naming a type. The stored form is looked up through
 * the transaction view and is the one that yields rows; the other two supply a schema only.
 * Function calls enter through call_table_function, which answers, declines or fails. Row reads go
 * through resolve_table_value, which decodes one row at a time. Row counts come from the table's
 * record, so neither size nor the list limit scans rows.
 */
#include "query/exec/table_values.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "db/database.h"
#include "query/exec/element_map.h"
#include "query/exec/sql_values.h"
#include "query/exec/stored_tables.h"
#include "query/exec/table_seeks.h"
#include "query/exec/value_compare.h"
#include "query/parallel/parallel_map.h"
#include "query/sql/check_constraints.h"
#include "store/table_store.h"
#include "value/decimal/decimal_value.h"
#include "value/table_text.h"
#include "value/table_walk.h"

namespace qdb::exec {
namespace {

// Touches the letters A to Z only, so bytes of multi-byte characters pass through unchanged, the
// length stays the same and no locale is consulted.
std::string lower_ascii(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
  }
  return out;
}

Value column_names(const TableSchema& s) {
  std::vector<Value> names;
  for (const Column& c : s.user_columns()) names.push_back(Value::string(c.name));
  return Value::list(std::move(names));
}

// The fallback when summary_map fails. It reads nothing but the value itself, so it needs no view
// and has no error to return; a type name appears only if the value carries one.
Value tagged_table_map(const TableVal& table) {
  ValueMap m;
  m.set("$qdbType", Value::string("table"));
  if (const auto* typed = std::get_if<TableVal::OfType>(&table.form)) m.set("type", Value::string(typed->name));
  m.set("version", Value::integer(1));
  return Value::map(std::move(m));
}

Result<Value> summary_map(const TxView& view, const TableVal& table) {
  SharedSchema schema;
  std::optional<std::string> type;
  // Stays 0 for a definition or a named type, neither of which holds rows.
  std::uint64_t rows = 0;
  if (const auto* stored = std::get_if<TableVal::Stored>(&table.form)) {
    ResolvedTable t = QDB_TRY(table_in_transaction(view, stored->id));
    schema = std::move(t.schema);
    type = std::move(t.type_name);
    rows = t.record.rows;
  } else {
    auto found = QDB_TRY(table_value_schema(view, table));
    schema = std::move(found.first);
    type = std::move(found.second);
  }
  ValueMap m;
  m.set("$qdbType", Value::string("table"));
  m.set("version", Value::integer(1));
  m.set("type", type ? Value::string(*type) : Value());
  m.set("rows", Value::integer(static_cast<std::int64_t>(rows)));
  m.set("columns", column_names(*schema));
  return Value::map(std::move(m));
}

EngineError table_too_large(std::uint64_t rows, std::uint64_t limit) {
  return query_error(
      "Quarvel.ClientError.Statement.TableTooLarge: the table has {} rows, more than the {} a list may hold; read it "
      "with SQL (`SQL {{ SELECT \u2026 LIMIT n }}`), `UNWIND`, or `sql.page`",
      rows, limit);
}

Value column_description(const TableSchema& s, const Column& c) {
  // The schema's key lists positions in s.columns, while the caller passes a column without its
  // position, so the match is made by name.
  const bool key = std::ranges::any_of(s.key, [&](std::uint16_t k) { return s.columns[k].name == c.name; });
  ValueMap m;
  m.set("name", Value::string(c.name));
  m.set("type", Value::string(c.ty.render()));
  m.set("nullable", Value::boolean(!c.not_null));
  // A column without a default reports null here.
  m.set("default", c.default_value ? *c.default_value : Value());
  m.set("key", Value::boolean(key));
  return Value::map(std::move(m));
}

Value index_description_map(const TableSchema& s, const IndexDef& ix) {
  std::vector<Value> cols;
  for (std::uint16_t c : ix.columns) cols.push_back(Value::string(s.columns[c].name));
  ValueMap m;
  m.set("name", Value::string(ix.name));
  m.set("columns", Value::list(std::move(cols)));
  m.set("unique", Value::boolean(ix.unique));
  m.set("global", Value::boolean(ix.global));
  return Value::map(std::move(m));
}

// Sums the key and row bytes of the rows the scan yields: a 9-byte key with a 40-byte row adds 49.
// The cost grows with the table, unlike a row count, which is read from the record.
Result<std::uint64_t> table_bytes(const TxView& view, const TableVal& table) {
  const auto* stored = std::get_if<TableVal::Stored>(&table.form);
  if (stored == nullptr) return 0;
  // The result is dropped on purpose: the call is here so that a table that cannot be resolved
  // ends in an error and not in a total.
  QDB_TRY(table_in_transaction(view, stored->id));
  std::uint64_t total = 0;
  QDB_TRY(scan_table_rows(view, stored->id, std::nullopt, [&](KeyView pk, KeyView row) {
    total += pk.size() + row.size();
    return true;
  }));
  return total;
}

// The functions named "sql." and one more word: inspection of one table.
Result<Value> inspect_table(const TxView& view, std::string_view name, const std::string& lower,
                            std::vector<Value>& args) {
  // The argument checks come before the name check, so an unknown name with two arguments is
  // reported for its argument count, and with a null argument it returns null.
  if (args.size() != 1) return Unexpected(query_error("{}() takes one argument", name));
  if (args[0].is_null()) return Value();
  if (!args[0].is(Value::Kind::Table)) {
    return Unexpected(query_error("{}() expects a TABLE, not a {}", name, value_type_name(args[0])));
  }
  const TableVal& t = args[0].as_table();
  // Answered ahead of the schema lookup below, since the byte count needs no schema.
  if (lower == "sql.bytes") return Value::integer(static_cast<std::int64_t>(QDB_TRY(table_bytes(view, t))));
  // Checked before the schema is resolved. The final else further down also relies on it: by then
  // sql.indexes is the one name left.
  const bool known = lower == "sql.type" || lower == "sql.columns" || lower == "sql.indexes" || lower == "sql.describe";
  if (!known) return Unexpected(query_error("unknown function {}", name));
  const auto [schema, type] = QDB_TRY(table_value_schema(view, t));
  if (lower == "sql.type") return type ? Value::string(*type) : Value();
  if (lower == "sql.describe") return Value::string("TABLE " + table_definition_text(*schema));
  std::vector<Value> out;
  if (lower == "sql.columns") {
    for (const Column& c : schema->user_columns()) out.push_back(column_description(*schema, c));
  } else {
    for (const IndexDef& ix : schema->indexes) out.push_back(index_description_map(*schema, ix));
  }
  return Value::list(std::move(out));
}

// The names are matched exactly as written, without lower-casing. Unlike a public table function,
// an unknown name here is an error and is not declined.
Result<Value> call_internal(const TxView& view, std::string_view rest, std::vector<Value>& args) {
  if (rest == "seek") return table_seek(view, args);
  if (rest == "typed") return typed_table_read(view, args);
  if (rest == "owner") {
    // A missing, non-integer or negative id gives null, not an error. The sign test must precede
    // the cast below, where -1 would become the largest unsigned id.
    if (args.size() != 1 || !args[0].is(Value::Kind::Int) || args[0].as_int() < 0) return Value();
    return node_to_map(view, NodeId{static_cast<std::uint64_t>(args[0].as_int())});
  }
  return Unexpected(query_error("unknown SQL function {}()", rest));
}

}  // namespace

Result<std::pair<SharedSchema, std::optional<std::string>>> table_value_schema(const TxView& view,
                                                                               const TableVal& table) {
  if (const auto* stored = std::get_if<TableVal::Stored>(&table.form)) {
    ResolvedTable t = QDB_TRY(table_in_transaction(view, stored->id));
    return std::pair{std::move(t.schema), std::move(t.type_name)};
  }
  if (const auto* def = std::get_if<TableVal::Define>(&table.form)) {
    return std::pair{def->schema, std::optional<std::string>()};
  }
  // The two branches above have returned for the other forms, so this std::get finds the form it
  // asks for; a new form would need its own branch before this line.
  const std::string& name = std::get<TableVal::OfType>(table.form).name;
  const TableStore& store = view.database().table_store();
  const TableTypeEntry* type = store.table_type_by_name(name);
  // An unknown type name is the query's mistake. A known type whose schema number has no schema,
  // tested below, is reported as corrupt data.
  if (type == nullptr) return Unexpected(query_error("there is no table type `{}`", name));
  SharedSchema schema = QDB_TRY(store.schema_by_number(type->schema));
  if (!schema) return Unexpected(corrupt("table schema {} is not defined", type->schema));
  return std::pair{std::move(schema), std::optional<std::string>(name)};
}

Result<TableSourceSchema> table_source_schema(const TxView& view, const TableVal& table) {
  TableSourceSchema out;
  SharedSchema schema;
  if (const auto* stored = std::get_if<TableVal::Stored>(&table.form)) {
    ResolvedTable t = QDB_TRY(table_in_transaction(view, stored->id));
    schema = std::move(t.schema);
    out.stored = true;
    // Still valid after the move above, which took only t.schema. For the other forms the number
    // keeps its default of 0.
    out.schema_number = t.schema_number;
  } else {
    schema = QDB_TRY(table_value_schema(view, table)).first;
  }
  for (const Column& c : schema->user_columns()) out.columns.push_back(c.name);
  return out;
}

Result<> resolve_table_value(const TxView& view, const TableVal& table, TableRowCallback callback) {
  const auto* stored = std::get_if<TableVal::Stored>(&table.form);
  // No rows to visit counts as success, and the callback is never called.
  if (stored == nullptr) return {};
  const ResolvedTable t = QDB_TRY(table_in_transaction(view, stored->id));
  const auto schemas = view.database().table_store().registry().schemas();
  // The layout keeps a reference to the schema, so t has to stay alive for the whole loop.
  const RowMapLayout layout(*t.schema);
  TableRowChunks chunks(view, t);
  while (QDB_TRY(chunks.next())) {
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      // Decoding gets the registry's schemas as well as the table's own; the resulting values are
      // then read by their position in *t.schema.
      std::vector<Value> values = QDB_TRY(decode_stored_row(schemas, chunks.key(i), chunks.row(i), *t.schema));
      // A false answer ends the walk as a success, while an error from the callback is passed on
      // to the caller.
      if (!QDB_TRY(callback(layout.map(std::move(values))))) return {};
    }
  }
  return {};
}

Value row_to_map(const TableSchema& schema, std::vector<Value> values) {
  return RowMapLayout(schema).map(std::move(values));
}

// Stores a reference to the schema, not a copy, so the schema must outlive the layout. With
// columns [_row, b, a] and a row key, order_ starts as [1, 2] and ends as [2, 1].
RowMapLayout::RowMapLayout(const TableSchema& schema) : schema_(schema) {
  // When the schema has a row key it is column 0, which is left out of the map.
  for (std::size_t i = schema.has_row_key() ? 1 : 0; i < schema.columns.size(); ++i) {
    order_.push_back(static_cast<std::uint32_t>(i));
  }
  // Stability matters: columns of the same name stay in position order, so the loop below can let
  // the last one win.
  std::stable_sort(order_.begin(), order_.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return schema.columns[a].name < schema.columns[b].name; });
  // Of two columns of one name the later stays, as a map built entry by entry keeps it.
  std::vector<std::uint32_t> kept;
  for (std::uint32_t c : order_) {
    // For columns a, b, a the sorted order is [0, 2, 1]; position 2 replaces 0, leaving [2, 1].
    if (!kept.empty() && schema.columns[kept.back()].name == schema.columns[c].name) kept.back() = c;
    else kept.push_back(c);
  }
  order_ = std::move(kept);
}

Value RowMapLayout::map(std::vector<Value> values) const {
  std::vector<MapEntry> entries;
  entries.reserve(order_.size());
  for (std::uint32_t c : order_) {
    // Columns past the end of a short row are left out of the map. Each position occurs once in
    // order_, so no value is moved from twice.
    if (c < values.size()) entries.push_back({schema_.columns[c].name, std::move(values[c])});
  }
  // Skips sorting and duplicate checks, relying on the constructor having made order_ ascending by
  // name and free of repeats.
  return Value::map(ValueMap::from_sorted_unique(std::move(entries)));
}

std::optional<Value> cast_to_column_type(const ColumnType& ty, const Value& value) {
  if (ty.kind == ColumnType::Kind::List || ty.kind == ColumnType::Kind::Map) return std::nullopt;
  auto converted = check_typed_column_value(ty, "", value);
  // A failed conversion is not an error here; its message is dropped and the caller just gets
  // none.
  if (!converted || converted->is_null()) return std::nullopt;
  // Compares the result with the original to detect loss: if a conversion turned 3.5 into 3, the
  // two would differ and none is returned. An unordered comparison, as with NaN, also gives none.
  if (order_cmp_values(*converted, value) != std::partial_ordering::equivalent) return std::nullopt;
  return std::move(*converted);
}

Value table_summary_value(const TxView& view, const TableVal& table) {
  auto m = summary_map(view, table);
  // Whatever error summary_map returns is swallowed here, so one unresolvable table does not fail
  // the whole result.
  return m ? std::move(*m) : tagged_table_map(table);
}

Value resolve_tables(const TxView& view, const Value& value) {
  return qdb::resolve_tables(value, [&](const TableVal& t) { return table_summary_value(view, t); });
}

void resolve_tables_in_rows(const TxView& view, std::vector<std::vector<Value>>& rows) {
  const auto has_table = [](const std::vector<Value>& row) {
    return std::ranges::any_of(row, [](const Value& v) { return contains_table(v); });
  };
  // Many rows are looked over on the workers first: most results hold no
  // table, and then nothing is left to do.
  const std::size_t n = rows.size();
  if (const std::size_t chunks = parallel_chunks_for(n); chunks > 1) {
    // Rounded up so that the chunks cover all rows: 10 rows in 4 chunks give a size of 3, and the
    // last chunk holds one row. With 5 rows in 4 chunks the last would start at 6, past its end,
    // and does nothing.
    const std::size_t size = (n + chunks - 1) / chunks;
    std::atomic<bool> found = false;
    const auto look = [&](std::size_t c) -> Result<> {
      const std::size_t end = std::min(n, (c + 1) * size);
      // Relaxed order is enough, as the flag guards no other data; a stale read only costs looking
      // at a few more rows.
      for (std::size_t i = c * size; i < end && !found.load(std::memory_order_relaxed); ++i) {
        if (has_table(rows[i])) found.store(true, std::memory_order_relaxed);
      }
      return {};
    };
    // A look-over that could not run leaves the walk below to find them.
    if (!run_scoped_workers(chunks, look) && !found.load()) return;
  }
  // The workers report only that some row holds a table, not which one, so each row is tested
  // again before its values are rewritten.
  for (auto& row : rows) {
    if (!has_table(row)) continue;
    for (Value& v : row) v = resolve_tables(view, v);
  }
}

Result<Value> table_to_list(const TxView& view, Value value) {
  if (!value.is(Value::Kind::Table)) return value;
  const TableVal& t = value.as_table();
  if (const auto* stored = std::get_if<TableVal::Stored>(&t.form)) {
    const ResolvedTable resolved = QDB_TRY(table_in_transaction(view, stored->id));
    const std::uint64_t limit = table_max_list_rows();
    // A table with exactly the limit is still allowed: for a limit of 1000, 1001 rows are refused.
    if (resolved.record.rows > limit) return Unexpected(table_too_large(resolved.record.rows, limit));
  }
  std::vector<Value> rows;
  // A definition or named type adds nothing here and so becomes an empty list.
  QDB_TRY(resolve_table_value(view, t, [&](Value row) -> Result<bool> {
    rows.push_back(std::move(row));
    return true;
  }));
  return Value::list(std::move(rows));
}

Result<Value> build_table_schema(const TableDef& def, TableExprEval eval) {
  std::vector<Column> columns;
  columns.reserve(def.columns.size());
  for (const ColumnDef& c : def.columns) {
    Column col;
    col.name = c.name;
    col.ty = QDB_TRY(parse_column_type(c.ty, c.ty_args));
    col.not_null = c.not_null;
    // A null default reaches the schema builder, which drops it for a
    // nullable column and refuses it for a NOT NULL one.
    if (c.default_) col.default_value = QDB_TRY(eval(**c.default_));
    columns.push_back(std::move(col));
  }
  std::vector<std::string> index_names;
  for (const IndexDecl& ix : def.indexes) {
    if (ix.name) index_names.push_back(*ix.name);
  }
  // Must run before the schema is built, because it reads columns and the next statement moves
  // them away.
  std::vector<Check> checks = QDB_TRY(compile_check_constraints(def.checks, columns, {}, index_names));
  TableSchema schema = QDB_TRY(TableSchema::new_(std::move(columns), def.key, def.indexes, std::move(checks)));
  // The global flag is copied over after the build, pairing declarations and built indexes by
  // position; the loop ends at the shorter of the two lists.
  for (std::size_t i = 0; i < schema.indexes.size() && i < def.indexes.size(); ++i) {
    schema.indexes[i].global = def.indexes[i].global;
  }
  return Value::table(TableVal{TableVal::Define{std::make_shared<const TableSchema>(std::move(schema))}});
}

Result<std::optional<Value>> call_table_function(const TxView& view, std::string_view name,
                                                 std::vector<Value>& args) {
  // The shortest name handled is "size", so anything shorter is declined without making a
  // lower-cased copy.
  if (name.size() < 4) return std::optional<Value>();
  const std::string lower = lower_ascii(name);
  if (lower == "size") {
    // Any other use of size is declined, not refused, so that a later handler can take it.
    if (args.size() != 1 || !args[0].is(Value::Kind::Table)) return std::optional<Value>();
    const auto* stored = std::get_if<TableVal::Stored>(&args[0].as_table().form);
    if (stored == nullptr) return std::optional<Value>(Value::integer(0));
    const ResolvedTable t = QDB_TRY(table_in_transaction(view, stored->id));
    return std::optional<Value>(Value::integer(static_cast<std::int64_t>(t.record.rows)));
  }
  // Tested on the name as given, not on the lower-cased copy. The prefix is five bytes long, the
  // byte 0x01 plus "sql.", so substr(5) leaves a word such as "seek".
  if (name.size() > 4 && name.starts_with("\x01sql.")) {
    return std::optional<Value>(QDB_TRY(call_internal(view, name.substr(5), args)));
  }
  // Past this test nothing is declined. A call to sql.value with a text argument would fail here
  // as not a TABLE, so call_sql_text_function has to be offered it first.
  if (lower.starts_with("sql.")) return std::optional<Value>(QDB_TRY(inspect_table(view, name, lower, args)));
  return std::optional<Value>();
}

}  // namespace qdb::exec

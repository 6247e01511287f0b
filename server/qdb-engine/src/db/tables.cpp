#include "db/tables.h"

#include <fmt/format.h>

#include <algorithm>

#include "db/contents.h"
#include "db/database.h"
#include "db/unit_frame.h"
#include "storage/storage_meta.h"
#include "storage/table_key.h"
#include "storage/table_row.h"
#include "storage/table_schema_codec.h"
#include "value/decimal/decimal_value.h"
#include "value/table_walk.h"

namespace qdb {
namespace {

ByteString bytes_of(std::string_view s) { return ByteString(s.begin(), s.end()); }

std::string text_of(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

std::vector<ColumnType> key_types(const TableSchema& s) {
  std::vector<ColumnType> out;
  out.reserve(s.key.size());
  for (std::uint16_t k : s.key) out.push_back(s.columns[k].ty);
  return out;
}

EngineError missing_table(std::uint64_t id) { return query_error("table {} does not exist", id); }

// Whether check_row keeps the value as it is: NULL where the column allows
// it, or a value of the column's own kind that no length or digits of its
// type bound and that is no NaN. A row made only of such values needs no
// check of its own.
bool kept_by_row_check(const Column& col, const Value& v) {
  using C = ColumnType::Kind;
  using K = Value::Kind;
  if (v.is_null()) return !col.not_null;
  switch (col.ty.kind) {
    case C::Integer: return v.is(K::Int);
    case C::Float: return v.is(K::Float) && v.is_nan_free();
    case C::Boolean: return v.is(K::Bool);
    case C::String: return v.is(K::String) && !col.ty.max_chars;
    case C::Bytes: return v.is(K::Bytes);
    case C::Date: return v.is(K::Date);
    case C::LocalTime: return v.is(K::LocalTime);
    case C::Time: return v.is(K::Time);
    case C::LocalDateTime: return v.is(K::LocalDateTime);
    case C::DateTime: return v.is(K::DateTime);
    case C::Duration: return v.is(K::Duration);
    default: return false;
  }
}

}  // namespace

Tables Database::tables() { return Tables(*this); }

Tables::Tables(Database& db) : db_(db), c_(db.c_) {}

std::string unique_row_error(const RowConflict& conflict, const TableSchema& schema) {
  if (const auto* i = std::get_if<RowConflict::Index>(&conflict.v)) {
    const std::string& name = i->index < schema.indexes.size() ? schema.indexes[i->index].name : std::string("?");
    return fmt::format("a row with these values of `{}` already exists", name);
  }
  std::vector<std::string> names;
  for (std::uint16_t k : schema.key) names.push_back(k < schema.columns.size() ? schema.columns[k].name : "?");
  return fmt::format("a row with this primary key ({}) already exists", fmt::join(names, ", "));
}

bool schema_change_rewrites_rows(const TableSchema& old_schema, const TableSchema& new_schema) {
  if (key_types(old_schema) != key_types(new_schema)) return true;
  if (old_schema.columns.empty() || new_schema.columns.empty()) return false;
  for (const Column& c : new_schema.columns) {
    const auto it = std::ranges::find_if(old_schema.columns, [&](const Column& o) { return o.name == c.name; });
    if (it != old_schema.columns.end() && !(it->ty == c.ty)) return true;
  }
  return false;
}

template <class T, class F>
Result<T> Tables::in_unit(F&& body) {
  return db_.in_unit<T>(std::forward<F>(body));
}

// Table mutations are applied and recorded directly: routing them through
// record_mutation would send the stored table value back here.
Result<> Tables::emit(Mutation m) {
  c_->released_tables_.clear();
  return db_.apply_autocommit_mutation(std::move(m));
}

// ---- reads ----------------------------------------------------------------------

Result<ResolvedTable> Tables::live_table(std::uint64_t id) const {
  const auto record = QDB_TRY(c_->tables_.table_by_id(id));
  if (!record || c_->tables_.dropped().contains(id)) return Unexpected(missing_table(id));
  return c_->tables_.stored_table(id, *record);
}

Result<std::vector<ResolvedTable>> Tables::live_tables_of_type(std::uint32_t type) const {
  std::vector<ResolvedTable> out;
  for (const auto& [id, record] : QDB_TRY(c_->tables_.list_tables())) {
    if (record.table_type != type || c_->tables_.dropped().contains(id)) continue;
    out.push_back(QDB_TRY(c_->tables_.stored_table(id, record)));
  }
  return out;
}

Result<std::pair<std::uint32_t, std::uint32_t>> Tables::table_type_by_name(std::string_view name) const {
  for (const auto& [id, entry] : c_->tables_.types()) {
    if (entry.name == name) return std::pair{id, entry.schema};
  }
  return Unexpected(query_error("there is no table type `{}`", name));
}

Result<CheckedRow> Tables::check_row(const ResolvedTable& table, const RowSlots& slots) const {
  const TableSchema& s = *table.schema;
  if (slots.size() != s.columns.size()) {
    return Unexpected(query_error("a row of this table has {} values, not {}", s.columns.size(), slots.size()));
  }
  CheckedRow out;
  out.values.reserve(s.columns.size());
  for (std::size_t i = 0; i < s.columns.size(); ++i) {
    const Column& col = s.columns[i];
    Value v;
    if (slots[i]) {
      v = *slots[i];
    } else if (i == 0 && s.has_row_key()) {
      v = Value::integer(static_cast<std::int64_t>(table.record.next_row));
    } else if (col.default_value) {
      v = *col.default_value;
    }
    if (kept_by_row_check(col, v)) {
      out.values.push_back(std::move(v));
      continue;
    }
    if (contains_table(v) || !v.is_nan_free()) {
      return Unexpected(
          query_error("Quarvel.ClientError.Statement.TypeError: column `{}` cannot hold this value", col.name));
    }
    v = QDB_TRY(check_typed_column_value(col.ty, col.name, v));
    if (v.is_null() && col.not_null) return Unexpected(constraint_error("column `{}` is NOT NULL", col.name));
    out.values.push_back(std::move(v));
  }
  out.pk = QDB_TRY(encode_key_columns(s.key, s.columns, out.values));
  return out;
}

Result<std::vector<RowConflict>> Tables::row_conflicts(const ResolvedTable& table, std::span<const Value> values,
                                                       std::string_view pk, std::optional<std::string>* stored) const {
  std::vector<RowConflict> out;
  const TableStore& store = c_->tables_;
  std::optional<std::string> under_pk = QDB_TRY(store.get_row(table.id, key_view(pk)));
  if (under_pk) out.push_back({RowConflict::PrimaryKey{std::string(pk)}});
  if (stored != nullptr) *stored = std::move(under_pk);
  const TableSchema& s = *table.schema;
  for (std::size_t i = 0; i < s.indexes.size(); ++i) {
    const IndexDef& ix = s.indexes[i];
    if (!ix.unique) continue;
    if (std::ranges::any_of(ix.columns, [&](std::uint16_t c) { return values[c].is_null(); })) continue;
    const std::string key = QDB_TRY(encode_key_columns(ix.columns, s.columns, values));
    std::optional<std::string> other;
    QDB_TRY(store.scan_index(table.id, static_cast<std::uint16_t>(i), key_view(key), [&](KeyView entry) {
      const std::string_view bytes(reinterpret_cast<const char*>(entry.data()), entry.size());
      if (!bytes.starts_with(key)) return false;
      const std::string entry_pk = text_of(entry.subspan(key.size()));
      if (entry_pk == pk) return true;
      other = entry_pk;
      return false;
    }));
    if (other) out.push_back({RowConflict::Index{std::move(*other), static_cast<std::uint16_t>(i)}});
  }
  return out;
}

// ---- writes ---------------------------------------------------------------------

Result<> Tables::upgrade_storage_meta() {
  if (c_->tables_.next_table_id() != 1 || db_.engine() != StorageEngine::Paged || !db_.options().path) return {};
  QDB_TRY(StorageMeta::write(*db_.file_system(), *db_.options().path, StorageEngine::Paged, ReleaseVersion{2, 1, 0}));
  return {};
}

Result<> Tables::set_table_property(NodeId node, PropKeyId key, const TableVal& value) {
  return in_unit<void>([&]() -> Result<> {
    const std::optional<Value> current = QDB_TRY(db_.node_property(node, key));
    const auto* source = std::get_if<TableVal::Stored>(&value.form);
    if (source && current && current->is(Value::Kind::Table)) {
      const auto* held = std::get_if<TableVal::Stored>(&current->as_table().form);
      if (held && held->id == source->id) return {};
    }
    QDB_TRY(upgrade_storage_meta());
    std::uint32_t schema = 0;
    std::optional<std::uint32_t> type;
    if (source) {
      const ResolvedTable t = QDB_TRY(live_table(source->id));
      schema = t.schema_number;
      type = t.record.table_type;
    } else if (const auto* def = std::get_if<TableVal::Define>(&value.form)) {
      schema = QDB_TRY(intern_schema(*def->schema));
    } else {
      const auto found = QDB_TRY(table_type_by_name(std::get<TableVal::OfType>(value.form).name));
      type = found.first;
      schema = found.second;
    }
    const std::uint64_t id = c_->tables_.next_table_id();
    QDB_TRY(emit(Mutation(Mutation::CreateTable{id, schema, type, node, key})));
    if (source) {
      const ResolvedTable src = QDB_TRY(live_table(source->id));
      std::vector<std::pair<std::string, std::string>> rows;
      QDB_TRY(c_->tables_.scan_stored_rows(
          src.id, std::nullopt, [&](KeyView rest) { return primary_key_length(*src.schema, rest); },
          [&](KeyView pk, KeyView row) {
            rows.emplace_back(text_of(pk), text_of(row));
            return true;
          }));
      for (auto& [pk, row] : rows) QDB_TRY(emit(Mutation(Mutation::PutRow{id, bytes_of(pk), bytes_of(row)})));
    }
    QDB_TRY(emit(Mutation(Mutation::SetNodeProp{node, key, Value::table(TableVal{TableVal::Stored{id, schema}})})));
    return drop_replaced_tables();
  });
}

Result<> Tables::drop_replaced_tables() {
  while (!c_->released_tables_.empty()) {
    const std::uint64_t id = c_->released_tables_.back();
    c_->released_tables_.pop_back();
    // Applying a drop releases nothing: the list only shortens.
    QDB_TRY(db_.apply_autocommit_mutation(Mutation(Mutation::DropTable{id})));
  }
  return {};
}

Result<std::uint32_t> Tables::intern_schema(const TableSchema& schema) {
  if (const auto n = c_->tables_.registry().number_of(schema)) return *n;
  const auto n = static_cast<std::uint32_t>(c_->tables_.registry().count() + 1);
  QDB_TRY(emit(Mutation(Mutation::DefineTableSchema{n, encode_table_schema(schema)})));
  return n;
}

// Whether a row write may go to the store directly (store_row): inside a
// unit that records, on a database that takes writes.
bool Tables::writes_rows_directly() const {
  return db_.recording() && !db_.settings_.read_only_replica;
}

// A row written to the store directly from the values it is encoded from,
// once the caller found the storage healthy, recording what emitting its
// PutRow would: the PutRow for the log and the way back for rollback, an
// undo entry of its own or, with `gathered`, the old row added there for
// the caller's one entry (without `undo`, the caller's entry holds it).
Result<> Tables::store_row(const ResolvedTable& table, std::span<const Value> values, std::string_view pk,
                           TableStore::PriorRow prior, PackedRows* gathered, bool undo) {
  c_->released_tables_.clear();
  const std::string row = QDB_TRY(encode_row(table.schema_number, *table.schema, values));
  const TableStore::RowWritten w =
      QDB_TRY(c_->tables_.write_row(table.id, key_view(pk), key_view(row), values, prior));
  if (!w.changed) return {};
  if (undo) {
    const std::string_view old = w.looked_up ? std::string_view(*w.looked_up) : prior && *prior ? **prior : "";
    if (!w.existed) {
      db_.push_undo({UndoEntry::Inverse{Mutation(Mutation::DeleteRow{table.id, bytes_of(pk)})}});
    } else if (gathered != nullptr) {
      gathered->add(pk, old);
    } else {
      db_.push_undo({UndoEntry::Inverse{Mutation(Mutation::PutRow{table.id, bytes_of(pk), bytes_of(old)})}});
    }
  }
  if (c_->commit_log_ != nullptr) c_->pending_.push_back(Mutation(Mutation::PutRow{table.id, bytes_of(pk), bytes_of(row)}));
  return {};
}

Result<> Tables::put_row(const ResolvedTable& table, std::span<const Value> values, std::string_view pk,
                         TableStore::PriorRow prior) {
  return in_unit<void>([&]() -> Result<> {
    if (writes_rows_directly()) {
      QDB_TRY(db_.check_storage_healthy());
      return store_row(table, values, pk, prior, nullptr);
    }
    const std::string row = QDB_TRY(encode_row(table.schema_number, *table.schema, values));
    return emit(Mutation(Mutation::PutRow{table.id, bytes_of(pk), bytes_of(row)}));
  });
}

Result<bool> Tables::delete_row(std::uint64_t table, std::string_view pk) {
  return in_unit<bool>([&]() -> Result<bool> {
    QDB_TRY(live_table(table));
    if (!QDB_TRY(c_->tables_.get_row(table, key_view(pk)))) return false;
    QDB_TRY(emit(Mutation(Mutation::DeleteRow{table, bytes_of(pk)})));
    return true;
  });
}

Result<std::vector<Value>> Tables::update_row(const ResolvedTable& table, std::string_view old_pk,
                                              const RowSlots& slots) {
  return in_unit<std::vector<Value>>([&]() -> Result<std::vector<Value>> {
    CheckedRow row = QDB_TRY(check_row(table, slots));
    for (const RowConflict& c : QDB_TRY(row_conflicts(table, row.values, row.pk))) {
      if (c.pk() == old_pk) continue;
      return Unexpected(constraint_error("{}", unique_row_error(c, *table.schema)));
    }
    if (row.pk != old_pk) QDB_TRY(delete_row(table.id, old_pk));
    QDB_TRY(put_row(table, row.values, row.pk));
    return std::move(row.values);
  });
}

// Whether an old row read under the new schema still gives its index
// entries: the schemas name the same columns in the same order (each column
// reads its own old value) and no indexed column changes its type (an old
// value is no key of a column of another type).
static bool old_rows_index_alike(const TableSchema& a, const TableSchema& b) {
  if (!std::ranges::equal(a.columns, b.columns, [](const Column& x, const Column& y) { return x.name == y.name; })) {
    return false;
  }
  for (const IndexDef& ix : b.indexes) {
    for (std::uint16_t p : ix.columns) {
      if (p >= a.columns.size() || !(a.columns[p].ty == b.columns[p].ty)) return false;
    }
  }
  return true;
}

// Whether every row keeps the key it is stored under in the new schema.
static Result<bool> rows_keep_keys(const TableSchema& schema, const SchemaRowList& rows) {
  for (const auto& [old_pk, values] : rows) {
    if (values.size() != schema.columns.size()) return false;
    if (QDB_TRY(encode_key_columns(schema.key, schema.columns, values)) != old_pk) return false;
  }
  return true;
}

// How rows given for a schema change are written. A row whose key changes
// is written as a new row after every old one is gone, so that its key
// never meets a row not yet rewritten (rows trading keys); rows keeping
// their keys and column names are put over their old versions, one write
// each.
static Result<Tables::RowsWrite> rows_write_mode(const TableSchema& before, const TableSchema& after,
                                                Tables::RowsWrite mode, const SchemaRowList& rows) {
  using W = Tables::RowsWrite;
  if (!QDB_TRY(rows_keep_keys(after, rows))) return W::Rewrite;
  // A global unique index spans other tables, which a check of these rows
  // alone does not cover: each row is then checked against the store.
  const bool spans = std::ranges::any_of(after.indexes, [](const IndexDef& ix) { return ix.global && ix.unique; });
  if (mode == W::Rewrite && !spans && old_rows_index_alike(before, after)) return W::RewriteInPlace;
  return mode;
}

// Every row of the table put over its old version under its own key. The
// caller checked the rows together against the new schema's unique indexes,
// so no row can meet another's key or values: each is only checked for its
// columns (not at all when its values are already in their checked form)
// and replaced in the store from the values it was encoded from. The log
// gets a PutRow a row as before; the old rows go into one undo entry for the
// whole rewrite, pushed also when a row fails, so that rollback restores
// every row replaced up to it.
Result<> Tables::replace_rows_in_place(const ResolvedTable& table, const SchemaRowList& rows, PackedRows* stored) {
  const TableSchema& s = *table.schema;
  const bool direct = writes_rows_directly();
  if (direct) QDB_TRY(db_.check_storage_healthy());
  // The stored rows, when they are every row's, are the undo entry itself:
  // each row's old bytes are there already.
  const bool held = direct && stored != nullptr && stored->count == rows.size();
  UndoEntry::TableRowsReplaced replaced{table.id, {}};
  if (held) {
    replaced.rows = std::move(*stored);
  } else if (direct && !rows.empty()) {
    // Room for every key and old row, judged from the first.
    const std::size_t per_row = rows.front().first.size() + 24;
    replaced.rows.bytes.reserve(rows.size() * per_row);
  }
  std::size_t cursor = 0;
  Result<> done = [&]() -> Result<> {
    for (const auto& [old_pk, given] : rows) {
      std::optional<CheckedRow> checked;
      std::span<const Value> values = given;
      bool kept = given.size() == s.columns.size();
      for (std::size_t i = 0; kept && i < given.size(); ++i) kept = kept_by_row_check(s.columns[i], given[i]);
      if (!kept) {
        checked = QDB_TRY(check_row(table, RowSlots(given.begin(), given.end())));
        if (checked->pk != old_pk) return Unexpected(internal_error("a rewritten row changed its key"));
        values = checked->values;
      }
      if (!direct) {
        QDB_TRY(put_row(table, values, old_pk));
      } else if (held) {
        const auto [pk, old] = replaced.rows.next(cursor);
        if (pk != old_pk) return Unexpected(internal_error("the stored rows are not the rewritten ones"));
        QDB_TRY(store_row(table, values, old_pk, TableStore::PriorRow(std::in_place, old), nullptr, false));
      } else {
        QDB_TRY(store_row(table, values, old_pk, std::nullopt, &replaced.rows));
      }
    }
    return {};
  }();
  if (replaced.rows.count != 0) db_.push_undo({std::move(replaced)});
  return done;
}

// Rows given in a new schema's column order, written under it: in place
// through their old keys, or checked anew when the change rewrites rows
// (their old versions were deleted before the schema changed).
Result<> Tables::set_rows(const ResolvedTable& table, const SchemaRowList& rows, RowsWrite mode,
                          PackedRows* stored) {
  if (mode == RowsWrite::RewriteInPlace) return replace_rows_in_place(table, rows, stored);
  for (const auto& [old_pk, values] : rows) {
    RowSlots slots(values.begin(), values.end());
    if (mode == RowsWrite::Rewrite) {
      CheckedRow row = QDB_TRY(check_row(table, slots));
      const std::vector<RowConflict> conflicts = QDB_TRY(row_conflicts(table, row.values, row.pk));
      if (!conflicts.empty()) {
        return Unexpected(constraint_error("{}", unique_row_error(conflicts.front(), *table.schema)));
      }
      QDB_TRY(put_row(table, row.values, row.pk));
    } else {
      QDB_TRY(update_row(table, old_pk, slots));
    }
  }
  return {};
}

Result<> Tables::set_table_schema(std::uint64_t table, const TableSchema& schema, std::optional<std::uint32_t> type,
                                  const std::optional<SchemaRowList>& rows, PackedRows* stored) {
  return in_unit<void>([&]() -> Result<> {
    const ResolvedTable before = QDB_TRY(live_table(table));
    const std::uint32_t number = QDB_TRY(intern_schema(schema));
    RowsWrite mode = schema_change_rewrites_rows(*before.schema, schema) ? RowsWrite::Rewrite : RowsWrite::InPlace;
    if (rows) mode = QDB_TRY(rows_write_mode(*before.schema, schema, mode, *rows));
    if (mode == RowsWrite::Rewrite && rows) {
      for (const auto& r : *rows) QDB_TRY(delete_row(table, r.first));
    }
    QDB_TRY(emit(Mutation(Mutation::AlterTable{table, number, type})));
    if (!rows) return {};
    const ResolvedTable after = QDB_TRY(live_table(table));
    return set_rows(after, *rows, mode, stored);
  });
}

Result<> Tables::create_table_type(std::string_view name, const TableSchema& schema) {
  return in_unit<void>([&]() -> Result<> {
    const auto& types = c_->tables_.types();
    if (std::ranges::any_of(types, [&](const auto& e) { return e.second.name == name; })) {
      return Unexpected(query_error("table type {} already exists", name));
    }
    const std::uint32_t number = QDB_TRY(intern_schema(schema));
    const std::uint32_t id = types.empty() ? 0 : types.rbegin()->first + 1;
    return emit(Mutation(Mutation::CreateTableType{id, std::string(name), number}));
  });
}

Result<> Tables::alter_table_type(std::uint32_t type, const TableSchema& schema,
                                  const std::optional<TypeRowLists>& rows) {
  return in_unit<void>([&]() -> Result<> {
    const auto it = c_->tables_.types().find(type);
    if (it == c_->tables_.types().end()) return Unexpected(query_error("table type {} does not exist", type));
    const std::uint32_t current_number = it->second.schema;
    const SharedSchema current = QDB_TRY(c_->tables_.schema_by_number(current_number));
    if (!current) return Unexpected(EngineError::corrupt(fmt::format("table schema {} is not defined", current_number)));
    // A dropped table still waiting for its purge would follow the type to
    // the new schema and be decoded under it; it leaves the type first,
    // keeping the schema its rows were written for.
    for (const auto& [id, record] : QDB_TRY(c_->tables_.list_tables())) {
      if (record.table_type == type && c_->tables_.dropped().contains(id)) {
        QDB_TRY(emit(Mutation(Mutation::AlterTable{id, current_number, std::nullopt})));
      }
    }
    const std::uint32_t number = QDB_TRY(intern_schema(schema));
    RowsWrite mode = schema_change_rewrites_rows(*current, schema) ? RowsWrite::Rewrite : RowsWrite::InPlace;
    if (rows) {
      // One way for every table of the type: the most careful any needs.
      bool rewrite = false;
      bool over_old = true;
      for (const auto& [table, list] : *rows) {
        const RowsWrite m = QDB_TRY(rows_write_mode(*current, schema, mode, list));
        rewrite = rewrite || m == RowsWrite::Rewrite;
        over_old = over_old && m == RowsWrite::RewriteInPlace;
      }
      if (rewrite) {
        mode = RowsWrite::Rewrite;
      } else if (over_old) {
        mode = RowsWrite::RewriteInPlace;
      }
    }
    if (mode == RowsWrite::Rewrite && rows) {
      for (const auto& [table, list] : *rows) {
        for (const auto& r : list) QDB_TRY(delete_row(table, r.first));
      }
    }
    QDB_TRY(emit(Mutation(Mutation::AlterTableType{type, number})));
    if (!rows) return {};
    for (const auto& [table, list] : *rows) {
      const ResolvedTable t = QDB_TRY(live_table(table));
      QDB_TRY(set_rows(t, list, mode));
    }
    return {};
  });
}

Result<> Tables::drop_table_type(std::uint32_t type) {
  return in_unit<void>([&]() -> Result<> {
    const auto& types = c_->tables_.types();
    const auto it = types.find(type);
    const std::string name = it == types.end() ? std::string() : it->second.name;
    for (const auto& [lp, required] : c_->constraints_.node_property_types()) {
      if (required.kind() != PropertyType::Kind::Table || !required.has_table_name() || required.table_name() != name) {
        continue;
      }
      const std::string label = lp.label.value < c_->labels_.size() ? c_->labels_.name(lp.label.value) : "?";
      const std::string prop = lp.prop.value < c_->prop_keys_.size() ? c_->prop_keys_.name(lp.prop.value) : "?";
      return Unexpected(query_error("table type {} is required by a constraint on :{}({}); drop the constraint first",
                                    name, label, prop));
    }
    if (it == types.end()) return Unexpected(query_error("table type {} does not exist", type));
    const std::uint32_t number = it->second.schema;
    for (const auto& [id, record] : QDB_TRY(c_->tables_.list_tables())) {
      if (record.table_type == type) QDB_TRY(emit(Mutation(Mutation::AlterTable{id, number, std::nullopt})));
    }
    return emit(Mutation(Mutation::DropTableType{type}));
  });
}

}  // namespace qdb

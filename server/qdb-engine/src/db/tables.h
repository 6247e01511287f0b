// tables.h: Tables, the database's side of relational tables: every change
// of a table, its rows, its schema or a table type becomes table mutations
// here, recorded in the caller's unit of work or in an implicit one.
//
// A Tables is a short-lived view of its database (`db.tables()`), used by
// the thread that holds the database for writing (the read-only operations
// also under shared access). Each writing operation runs in the open unit,
// whose rollback removes what it emitted, or in an implicit unit that is
// committed on success and rolled back on failure. Mutations take effect at
// once, so a later step of an operation sees the earlier ones.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "db/undo.h"
#include "store/table_store.h"
#include "table/table_value.h"
#include "util/error.h"
#include "value/ids.h"
#include "value/table_schema.h"
#include "value/value.h"

namespace qdb {

class Database;
struct DatabaseContents;

// A row checked and completed for a table: one value per column of its
// effective schema, coerced to the column types, and its encoded key.
struct CheckedRow {
  std::vector<Value> values;
  std::string pk;
};

// A stored row that a checked row collides with.
struct RowConflict {
  struct PrimaryKey {
    std::string pk;
  };
  struct Index {
    std::string pk;           // the other row's key
    std::uint16_t index = 0;  // position in the schema's index list
  };
  std::variant<PrimaryKey, Index> v;
  const std::string& pk() const {
    return std::visit([](const auto& x) -> const std::string& { return x.pk; }, v);
  }
};

// One slot per column: a value, or none when the row gives none.
using RowSlots = std::vector<std::optional<Value>>;
// A table's rows for a schema change: (key they are stored under now,
// values in the new schema's column order).
using SchemaRowList = std::vector<std::pair<std::string, std::vector<Value>>>;
using TypeRowLists = std::vector<std::pair<std::uint64_t, SchemaRowList>>;

// The message a conflict is raised with (a Constraint error).
std::string unique_row_error(const RowConflict& conflict, const TableSchema& schema);
// Whether moving rows from the old schema to the new one must rewrite them
// (a key column's type or a kept column's type changes) rather than replace
// each in place under its key.
bool schema_change_rewrites_rows(const TableSchema& old_schema, const TableSchema& new_schema);

class Tables {
 public:
  explicit Tables(Database& db);

  // How a schema change writes the rows it is given. InPlace: each is
  // updated under its key; Rewrite: the old versions are deleted before the
  // schema changes and each row is checked anew; RewriteInPlace: each
  // replaces its old version under the same key.
  enum class RowsWrite { InPlace, Rewrite, RewriteInPlace };

  // ---- reads ------------------------------------------------------------------
  // "table {} does not exist" for an unknown or dropped id.
  Result<ResolvedTable> live_table(std::uint64_t id) const;
  // Every live table of the type, ascending ids.
  Result<std::vector<ResolvedTable>> live_tables_of_type(std::uint32_t type) const;
  // Type id and schema number; "there is no table type `{}`".
  Result<std::pair<std::uint32_t, std::uint32_t>> table_type_by_name(std::string_view name) const;
  Result<CheckedRow> check_row(const ResolvedTable& table, const RowSlots& slots) const;
  // The primary key first, then each UNIQUE index in schema order. With
  // `stored`, the row under pk (its stored bytes) when there is one.
  Result<std::vector<RowConflict>> row_conflicts(const ResolvedTable& table, std::span<const Value> values,
                                                 std::string_view pk,
                                                 std::optional<std::string>* stored = nullptr) const;

  // ---- writes -----------------------------------------------------------------
  // The property takes a new table built from the value (a copy of a stored
  // table's rows, a definition, or a table of a named type); the table it
  // held before is dropped.
  Result<> set_table_property(NodeId node, PropKeyId key, const TableVal& value);
  // `pk` is the encoded key of `values` (check_row's). A caller that read
  // the key's stored row in the same operation passes it as `prior`.
  Result<> put_row(const ResolvedTable& table, std::span<const Value> values, std::string_view pk,
                   TableStore::PriorRow prior = std::nullopt);
  // Whether a row was deleted.
  Result<bool> delete_row(std::uint64_t table, std::string_view pk);
  // Replaces the row stored under old_pk; answers the checked values.
  Result<std::vector<Value>> update_row(const ResolvedTable& table, std::string_view old_pk, const RowSlots& slots);
  // `stored`, when given, holds each given row's key and bytes as the table
  // stores them now, in the order of `rows`; the change may take it over.
  Result<> set_table_schema(std::uint64_t table, const TableSchema& schema, std::optional<std::uint32_t> type,
                            const std::optional<SchemaRowList>& rows, PackedRows* stored = nullptr);
  Result<> create_table_type(std::string_view name, const TableSchema& schema);
  Result<> alter_table_type(std::uint32_t type, const TableSchema& schema, const std::optional<TypeRowLists>& rows);
  Result<> drop_table_type(std::uint32_t type);

  // ---- inside a writing operation -------------------------------------------------
  // The schema's number, defining it first when the registry lacks it.
  Result<std::uint32_t> intern_schema(const TableSchema& schema);
  // Drops the tables that the last applied mutation released, last first.
  Result<> drop_replaced_tables();

 private:
  template <class T, class F>
  Result<T> in_unit(F&& body);
  Result<> emit(Mutation m);
  Result<> set_rows(const ResolvedTable& table, const SchemaRowList& rows, RowsWrite mode,
                    PackedRows* stored = nullptr);
  Result<> replace_rows_in_place(const ResolvedTable& table, const SchemaRowList& rows, PackedRows* stored);
  bool writes_rows_directly() const;
  Result<> store_row(const ResolvedTable& table, std::span<const Value> values, std::string_view pk,
                     TableStore::PriorRow prior, PackedRows* gathered, bool undo = true);
  Result<> upgrade_storage_meta();

  Database& db_;
  std::unique_ptr<DatabaseContents>& c_;
};

}  // namespace qdb

// table_schema.h: the schema every table carries: columns, primary key,
// indexes and checks. Immutable once built and shared between the values,
// rows and registry entries that use it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/error.h"

#include "value/column_type.h"
#include "value/value.h"

namespace qdb {

struct Column {
  std::string name;
  ColumnType ty;
  bool not_null = false;
  std::optional<Value> default_value;  // a constant the type accepts, never null

  bool operator==(const Column&) const = default;
};

struct IndexDef {
  std::string name;
  std::vector<std::uint16_t> columns;
  bool unique = false;
  bool global = false;  // spans every table of a table type

  bool operator==(const IndexDef&) const = default;
};

struct Check {
  std::optional<std::string> name;
  std::string expr;  // SQL expression text, trimmed

  bool operator==(const Check&) const = default;
};

// A CHECK as declared: an optional name and its SQL text.
struct CheckDecl {
  std::optional<std::string> name;
  std::string expr;  // SQL text
};

// An index as declared, its columns by name.
struct IndexDecl {
  std::optional<std::string> name;
  std::vector<std::string> columns;
  bool unique = false;
  bool global = false;  // spans every table of a table type
};

inline constexpr std::size_t kMaxDeclaredColumns = 1024;
inline constexpr std::size_t kMaxTableIndexes = 64;

struct TableSchema {
  std::vector<Column> columns;
  std::vector<std::uint16_t> key;  // column positions, in key order
  std::vector<IndexDef> indexes;
  std::vector<Check> checks;

  // Keyed by row number: the key is the single position 0, a column named
  // `_row` that the store numbers.
  bool has_row_key() const {
    return key.size() == 1 && key[0] == 0 && !columns.empty() && columns[0].name == "_row";
  }
  // The columns without the row-number column.
  std::span<const Column> user_columns() const {
    std::span<const Column> all(columns);
    return has_row_key() ? all.subspan(1) : all;
  }

  // Validates and completes a schema: columns with their types parsed and
  // defaults evaluated, the key by column names (none: numbered rows), the
  // index declarations and the compiled checks. Every index of the result
  // has `global` false; the caller sets the flags it declares. Query errors.
  static Result<TableSchema> new_(std::vector<Column> columns, std::span<const std::string> key,
                                  std::span<const IndexDecl> indexes, std::vector<Check> checks);

  bool operator==(const TableSchema&) const = default;
};

// "idx_a_b" for a plain index on a and b, "unique_email" for a unique one.
std::string auto_index_name(bool unique, std::span<const std::string> columns);
// The names of the columns at the positions, each quoted where Cypher needs it.
std::vector<std::string> key_column_names(const TableSchema& schema, std::span<const std::uint16_t> positions);

}  // namespace qdb

// table_schema.h: the schema every table carries: columns, primary key,
// indexes and checks. Immutable once built and shared between the values,
// rows and registry entries that use it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

  bool operator==(const TableSchema&) const = default;
};

}  // namespace qdb

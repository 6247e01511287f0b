// table_schema.h: the schema every table carries: columns, primary key,
// indexes and checks. Immutable once built and shared between the values,
// rows and registry entries that use it.
#pragma once

#include <cstdint>
#include <optional>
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

  bool operator==(const TableSchema&) const = default;
};

}  // namespace qdb

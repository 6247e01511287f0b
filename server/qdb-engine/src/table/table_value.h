// table_value.h: the payload of a table value: a stored table, an inline
// definition, or a table of a named type. The schema itself lives in
// table_schema.h; a table value only carries it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

namespace qdb {

struct TableSchema;

// A table held by the database: its id and the number of its schema.
struct StoredTable {
  std::uint64_t id = 0;
  std::uint32_t schema = 0;
  bool operator==(const StoredTable&) const = default;
};

// A table defined inline, before it is stored: a schema and no rows.
struct DefinedTable {
  std::shared_ptr<const TableSchema> schema;  // never null
};

// A table of a named table type.
struct TypedTable {
  std::string name;
  bool operator==(const TypedTable&) const = default;
};

struct TableVal {
  using Stored = StoredTable;
  using Define = DefinedTable;
  using OfType = TypedTable;

  std::variant<Stored, Define, OfType> form;

  // "TABLE #{}" for a stored table, "TABLE {}" with a definition's text or a
  // type name. Never fails.
  std::string to_text() const;
};

}  // namespace qdb

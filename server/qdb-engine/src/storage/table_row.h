// table_row.h: the byte form of a stored table row: the number of the schema
// it was written under, a NULL bitmap, then one body per column that is
// neither NULL nor held by the key; and how a row written under an older
// schema is presented under the current one. Pure functions; thread-safe.
// Writing fails (Query) for a value of the wrong kind or a row above
// kMaxRowBytes; reading fails (Corrupt) on bytes no writer produces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "storage/table_key.h"
#include "util/error.h"
#include "value/table_schema.h"
#include "value/value.h"

namespace qdb {

inline constexpr std::size_t kMaxRowBytes = 4096;

using SharedSchema = std::shared_ptr<const TableSchema>;

// Whether a key column's value is only in the key. FLOAT and DATETIME key
// columns are written in the body too: the key loses -0.0 and the zone.
bool held_by_key(const TableSchema& schema, std::size_t column);

Result<std::string> encode_row(std::uint32_t schema_number, const TableSchema& schema, std::span<const Value> values);
// One value per column of the schema the row was written under.
Result<std::vector<Value>> decode_row(KeyView row, KeyView pk, const TableSchema& row_schema);
// The row presented under the target schema: columns matched by name, a
// missing one taking the target's default or NULL.
Result<std::vector<Value>> decode_row_as(KeyView row, KeyView pk, const TableSchema& row_schema,
                                         const TableSchema& target);
// The number at the start of the row bytes.
Result<std::uint32_t> row_schema_number(KeyView row);
// Through the registry's schemas (number n at position n - 1).
Result<std::vector<Value>> decode_stored_row(std::span<const SharedSchema> schemas, KeyView pk, KeyView row,
                                             const TableSchema& current);

}  // namespace qdb

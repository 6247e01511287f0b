// table_schema_codec.h: the reader of the table schema encoding, as stored in
// table values of the Define form and in DefineTableSchema mutations. The
// writer, encode_table_schema, belongs to the table code (table/
// table_schema_codec.h); both follow the one layout described there.
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "table/table_schema.h"
#include "value/error.h"

namespace qdb {

// Column indexes are u16, so no schema holds more columns than this.
inline constexpr std::size_t kMaxTableColumns = 65536;

// The whole byte sequence must be one schema. Errors are Corrupt.
Result<TableSchema> decode_table_schema(std::span<const std::uint8_t> bytes);

namespace detail {
// Defaults inside a schema nested in a value count toward the value's depth.
Result<TableSchema> decode_table_schema_at(std::span<const std::uint8_t> bytes, std::size_t depth);
}  // namespace detail

}  // namespace qdb

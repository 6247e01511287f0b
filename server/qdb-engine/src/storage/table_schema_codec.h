// table_schema_codec.h: the table schema encoding, as stored in table values
// of the Define form and in DefineTableSchema mutations. Pure functions;
// thread-safe; the writer never fails.
//
// Layout (varints and strings as in storage/codec.h):
//   format byte 1;
//   column count; per column: name, type code (1 Integer .. 15 Map) with its
//     extra bytes (Decimal: precision, scale; String: max_chars as a u32
//     varint, 0 for no limit), not_null byte, default marker byte and, when
//     it is 1, the default in the value encoding;
//   key: count, then column indexes;
//   index count; per index: name, flags byte (bit 0 unique, bit 1 global),
//     column count, then column indexes;
//   check count; per check: name marker byte, the name when it is 1, expr.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "value/table_schema.h"
#include "util/error.h"

namespace qdb {

// Column indexes are u16, so no schema holds more columns than this.
inline constexpr std::size_t kMaxTableColumns = 65536;

std::vector<std::uint8_t> encode_table_schema(const TableSchema& schema);

// The whole byte sequence must be one schema. Errors are Corrupt.
Result<TableSchema> decode_table_schema(std::span<const std::uint8_t> bytes);

namespace detail {
// Defaults inside a schema nested in a value count toward the value's depth.
Result<TableSchema> decode_table_schema_at(std::span<const std::uint8_t> bytes, std::size_t depth);
}  // namespace detail

}  // namespace qdb

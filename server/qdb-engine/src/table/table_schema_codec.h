// table_schema_codec.h: the writer of the table schema encoding. Pure; never
// fails. The reader is decode_table_schema (storage/table_schema_codec.h).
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

#include <cstdint>
#include <vector>

#include "table/table_schema.h"

namespace qdb {

std::vector<std::uint8_t> encode_table_schema(const TableSchema& schema);

}  // namespace qdb

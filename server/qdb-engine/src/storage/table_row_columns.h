// table_row_columns.h: some columns of a stored table row, the others
// stepped over (table_row.h gives the byte form).
#pragma once

#include <cstdint>
#include <span>

#include "storage/table_row.h"

namespace qdb {

// Only the columns flagged in `wanted` (one flag per column of the schema
// the row was written under) into `out`, of the same length; the others are
// stepped over, their bodies not decoded. Fails as decode_row does on a row
// no writer produces, but for faults inside the bodies it steps over.
Result<> decode_row_columns(KeyView row, KeyView pk, const TableSchema& schema, std::span<const std::uint8_t> wanted,
                            std::span<Value> out);

}  // namespace qdb

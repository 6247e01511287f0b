// table_seeks.h: the row sources of compiled SQL: a key-range or index seek
// on one table, and a read over every table of a table type, each answering
// a list of row maps. Seeks pre-select by key: a caller filters the rows it
// gets, and where arguments cannot be turned into key ranges every row comes
// back. Indexes hold every session's writes at once, so an index is read only
// when the view sees exactly what the tree holds for the table; otherwise the
// table is read whole through the view.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "query/exec/tx_view.h"
#include "storage/table_key.h"
#include "util/error.h"
#include "value/column_type.h"
#include "value/value.h"

namespace qdb::exec {

// Arguments: source, index ordinal (negative: the primary key), a list of
// candidate lists for the leading key columns, then has-lower, lower,
// lower-inclusive, has-upper, upper, upper-inclusive.
Result<Value> table_seek(const TxView& view, std::span<const Value> args);
// Arguments: the type's name, the ordinal of a GLOBAL index of the type (or
// negative), then the seek's seven. Row maps carry the owner key.
Result<Value> typed_table_read(const TxView& view, std::span<const Value> args);

// The owner key of a typed read's row maps: the byte 0x01 and "owner".
inline constexpr std::string_view kOwnerKey = "\x01owner";

struct SeekBound {
  std::string bytes;
  bool inclusive = false;
};
struct SeekRanges {
  std::vector<std::string> prefixes;  // ascending, distinct
  std::optional<SeekBound> lower;
  std::optional<SeekBound> upper;
  std::optional<ColumnType> range_type;  // none when the prefixes cover the key
};
struct CannotSeek {};
struct NoRows {};
using SeekPlan = std::variant<SeekRanges, CannotSeek, NoRows>;

// The seven arguments after the ordinal, over the key's column types.
Result<SeekPlan> decode_seek_ranges(std::span<const Value> rest, std::span<const ColumnType> key_types,
                                    std::string_view malformed);

enum class SeekVerdict { Take, Skip, Stop };
// For the bytes after the table's or index's fixed prefix.
Result<SeekVerdict> seek_entry_verdict(KeyView entry, std::string_view prefix, const SeekRanges& ranges);

}  // namespace qdb::exec

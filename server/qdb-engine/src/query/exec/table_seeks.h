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
#include "store/table_store.h"
#include "storage/table_key.h"
#include "util/error.h"
#include "value/column_type.h"
#include "value/value.h"

namespace qdb::exec {

// Arguments: source, index ordinal (negative: the primary key), a list of
// candidate lists for the leading key columns, then has-lower, lower,
// lower-inclusive, has-upper, upper, upper-inclusive; then, optionally, a
// row limit and an offset. The compiler adds those two only where every row
// the ranges hold passes the WHERE and the rows are wanted in key order: a
// primary-key seek whose ranges are exact then stops after limit + offset
// rows. A limit or offset that is not a whole number from 0 is ignored.
// `stopped`, when given, is set when the seek applied its row limit, and
// so read exact ranges of the primary key.
Result<Value> table_seek(const TxView& view, std::span<const Value> args, bool* stopped = nullptr);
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
  bool widened = false;  // a bound that does not convert exactly was dropped
};
struct CannotSeek {};
struct NoRows {};
using SeekPlan = std::variant<SeekRanges, CannotSeek, NoRows>;

// The seven arguments after the ordinal, over the key's column types.
Result<SeekPlan> decode_seek_ranges(std::span<const Value> rest, std::span<const ColumnType> key_types,
                                    std::string_view malformed);

// One row as a writer reads it: its key bytes, its stored bytes and its
// values.
struct StoredRowRead {
  std::string pk;
  std::string bytes;
  std::vector<Value> values;
};
// The rows of one stored table that a seek names (the ordinal and the seven
// arguments after it), as the store holds them now, the open unit's writes
// included (what the unit's writer sees), in primary key order; none when
// the arguments give no key ranges (CannotSeek, or an index that is global
// or out of range), and the caller reads every row.
Result<std::optional<std::vector<StoredRowRead>>> seek_rows_for_write(const TableStore& store, const ResolvedTable& t,
                                                                      std::int64_t ordinal,
                                                                      std::span<const Value> rest);
// Every row of the table as seek_rows_for_write reads them.
Result<std::vector<StoredRowRead>> read_rows_for_write(const TableStore& store, const ResolvedTable& t);

enum class SeekVerdict { Take, Skip, Stop };
// For the bytes after the table's or index's fixed prefix.
Result<SeekVerdict> seek_entry_verdict(KeyView entry, std::string_view prefix, const SeekRanges& ranges);

}  // namespace qdb::exec

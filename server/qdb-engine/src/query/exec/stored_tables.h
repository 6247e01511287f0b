// stored_tables.h: stored tables as a statement's view sees them. A unit's
// writes reach the table store at once, so a view with a read context (a
// reader outside an open unit, or one pinned to an earlier commit) lays the
// rows its context keeps over the stored ones; a view without one reads the
// store as it stands.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "query/exec/tx_view.h"
#include "store/table_store.h"
#include "util/error.h"

namespace qdb::exec {

// The table with the number of rows the view sees in its record's `rows`;
// "table {} does not exist" (Query) for an id without a record.
Result<ResolvedTable> table_in_transaction(const TxView& view, std::uint64_t id);

// The table's rows as the view sees them, in key order from an optional
// start key (included); "table {} does not exist" without a record.
Result<> scan_table_rows(const TxView& view, std::uint64_t id, std::optional<KeyView> start, RowVisitor visitor);
// The same for a table table_in_transaction resolved for the view, without
// looking its record up again when the view lays no rows over the store.
Result<> scan_resolved_rows(const TxView& view, const ResolvedTable& table, std::optional<KeyView> start,
                            RowVisitor visitor);

// A resolved table's rows as the view sees them, a chunk at a time. Each
// chunk is read by one scan that is closed before its rows are handed on:
// the taker may write to the table (UNWIND feeds the clauses after it), and
// no scan of the tree may stay open across a write. A chunk's keys and rows
// sit side by side in one buffer, with no allocation per row.
class TableRowChunks {
 public:
  static constexpr std::size_t kRows = 1024;

  TableRowChunks(const TxView& view, const ResolvedTable& table) : view_(view), table_(table) {}
  // Reads the chunk after the last one; false once no row is left.
  Result<bool> next();
  std::size_t size() const { return rows_.size(); }
  KeyView key(std::size_t i) const { return slice(rows_[i][0], rows_[i][1]); }
  KeyView row(std::size_t i) const { return slice(rows_[i][1], rows_[i][2]); }

 private:
  KeyView slice(std::size_t from, std::size_t to) const {
    return {reinterpret_cast<const std::uint8_t*>(bytes_.data()) + from, to - from};
  }

  const TxView& view_;
  const ResolvedTable& table_;
  std::string bytes_;
  std::vector<std::array<std::size_t, 3>> rows_;  // key start, row start, row end
  std::optional<std::string> last_;
  bool ended_ = false;
};

}  // namespace qdb::exec

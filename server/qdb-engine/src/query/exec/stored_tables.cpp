/*
 * Resolves a table for a view and walks its rows, either straight from the store or merged with
 * the row images a read context keeps. The row count and the scans choose their path by the same
 * has_read_context test, so both describe the same set of rows. TableRowChunks repeats the scan,
 * carrying the last key from one call to the next.
 */
#include "query/exec/stored_tables.h"

#include <utility>

#include "db/database.h"
#include "storage/table_key.h"

namespace qdb::exec {

Result<ResolvedTable> table_in_transaction(const TxView& view, std::uint64_t id) {
  const TableStore& store = view.database().table_store();
  const auto record = QDB_TRY(store.table_by_id(id));
  if (!record) return Unexpected(query_error("table {} does not exist", id));
  ResolvedTable t = QDB_TRY(store.stored_table(id, *record));
  if (view.has_read_context()) {
    const RowImages images = pending_table_rows(view.store_view(), id);
    t.record.rows = QDB_TRY(store.visible_rows(id, &images));
  }
  return t;
}

Result<> scan_table_rows(const TxView& view, std::uint64_t id, std::optional<KeyView> start, RowVisitor visitor) {
  return view.database().table_store().scan_rows(view.store_view(), id, start, visitor);
}

Result<> scan_resolved_rows(const TxView& view, const ResolvedTable& table, std::optional<KeyView> start,
                            RowVisitor visitor) {
  if (view.has_read_context()) return scan_table_rows(view, table.id, start, visitor);
  const TableSchema& schema = *table.schema;
  auto key_length = [&](KeyView rest) { return primary_key_length(schema, rest); };
  return view.database().table_store().scan_stored_rows(table.id, start, key_length, visitor);
}

Result<bool> TableRowChunks::next() {
  if (ended_) return false;
  // Copied out before bytes_ is cleared, because the offsets in rows_ point into that buffer.
  if (!rows_.empty()) last_ = std::string(bytes_, rows_.back()[0], rows_.back()[1] - rows_.back()[0]);
  rows_.clear();
  bytes_.clear();
  bool more = false;
  std::optional<KeyView> from;
  if (last_) from = KeyView(reinterpret_cast<const std::uint8_t*>(last_->data()), last_->size());
  // Only the first row can be the last one taken: the scan starts at it.
  bool first = true;
  QDB_TRY(scan_resolved_rows(view_, table_, from, [&](KeyView pk, KeyView r) {
    const std::string_view key(reinterpret_cast<const char*>(pk.data()), pk.size());
    // The start key is included, so a resumed scan normally meets the row already handed out. If
    // that row was deleted in between, the first key differs and its row is kept.
    if (std::exchange(first, false) && last_ && key == *last_) return true;
    // A row beyond the 1024th proves that more remain; it is not stored, and the next scan meets
    // it again. With exactly 1024 rows, more stays false and the following call returns false
    // without scanning.
    if (rows_.size() == kRows) {
      more = true;
      return false;
    }
    const std::size_t at = bytes_.size();
    bytes_.append(key);
    bytes_.append(reinterpret_cast<const char*>(r.data()), r.size());
    // Offsets stay valid when bytes_ reallocates. A 3-byte key with a 10-byte row at offset 0
    // gives {0, 3, 13}.
    rows_.push_back({at, at + key.size(), bytes_.size()});
    return true;
  }));
  ended_ = !more;
  return !rows_.empty();
}

}  // namespace qdb::exec

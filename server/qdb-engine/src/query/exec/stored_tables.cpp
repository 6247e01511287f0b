#include "query/exec/stored_tables.h"

#include "db/database.h"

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

}  // namespace qdb::exec

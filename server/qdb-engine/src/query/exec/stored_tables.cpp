#include "query/exec/stored_tables.h"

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

}  // namespace qdb::exec

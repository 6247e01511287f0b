// stored_tables.h: stored tables as a statement's view sees them. A unit's
// writes reach the table store at once, so a view with a read context (a
// reader outside an open unit, or one pinned to an earlier commit) lays the
// rows its context keeps over the stored ones; a view without one reads the
// store as it stands.
#pragma once

#include <cstdint>
#include <optional>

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

}  // namespace qdb::exec

// sql_column_reads.h: a SQL block whose FROM is one stored table and which
// takes only named columns from its rows (SqlPlan::ColumnRead) reads those
// columns alone, a chunk of rows at a time, and hands each row to the
// block's first projection as cells of its columns, with no row map. The
// rows, their order, the visibility and the errors are those of the UNWIND
// the plan's query starts with.
#pragma once

#include <cstdint>
#include <optional>

#include "query/exec/query_output.h"
#include "query/exec/tx_view.h"
#include "query/plan/row_context.h"
#include "query/sql/sql_compile.h"
#include "util/error.h"

namespace qdb::exec {

// The block's output; none when the plan has no column read or its source
// is no stored table, and the plan's query must run instead.
Result<std::optional<QueryOutput>> run_sql_column_read(const TxView& view, const SqlPlan& plan, const Params& params);

// Tests: off, every block runs its query row by row, a seek plan's too;
// the rows read column-wise so far, and the seek plans run directly, by
// every thread.
void set_sql_column_reads_enabled(bool on);
bool sql_column_reads_enabled();
std::uint64_t sql_column_read_rows();
std::uint64_t sql_direct_seek_runs();
void count_sql_direct_seek();

}  // namespace qdb::exec

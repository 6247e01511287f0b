// streamed_run.h: a run of MATCH, UNWIND and pass-through WITH clauses
// ending in a WITH or RETURN, each row handed straight on, so no clause of
// the run holds its output rows: the projection at the end takes them one
// by one (a grouping keeps only its groups). The rows and their order are
// those of the clause-by-clause run. Spreads the work over the statement's
// workers where the projection's parts join exactly; runs on the caller's
// thread otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "query/exec/binding/row.h"
#include "query/exec/projection.h"
#include "query/exec/tx_view.h"
#include "query/parser/ast.h"
#include "query/plan/row_context.h"
#include "util/error.h"

namespace qdb::exec {

// The position of the WITH or RETURN that ends a run starting at `first`, or
// none when no run starts there.
std::optional<std::size_t> streamed_run_end(const Query& part, std::size_t first);

// The projection of the WITH or RETURN that ends a run.
const Projection& end_projection(const Clause& c);

// Under PROFILE, per stage of a streamed run, the rows it handed on, added
// up over the runs of every worker.
using StageRows = std::vector<std::atomic<std::uint64_t>>;

// Runs clauses [first, end) into the projection of clause `end`, spreading
// the work over the statement's workers when the first clause has enough
// input rows, or is a MATCH of one pattern with enough anchors for its one
// row, and the projection's partial results join exactly.
Result<RowProjector> run_streamed(const TxView& view, const Query& part, std::size_t first, std::size_t end,
                                  const Params& params, const std::vector<Row>& rows, bool top_k,
                                  StageRows* stage_rows);

// The cell an UNWIND element binds: the node or relationship that a map of
// it names (when the view shows it), else the element itself.
Result<RowValue> unwind_element_cell(const TxView& view, const Value& element);

}  // namespace qdb::exec

// scan_columns.h: a MATCH anchored at a label scan whose rows go straight
// into a projection reads the properties the projection and the WHERE take
// off the anchor variable a batch of anchors at a time (NodeColumns, chunk by
// chunk), instead of one record lookup per row. Where the pattern is the
// variable's node of the scanned label alone, each anchor is exactly one
// match and the rows are built without the matcher; where the projection
// keeps its best rows by such properties, an anchor whose keys it would not
// keep gets no row at all. The rows, their order and every error are those
// of the matcher's run over the same anchors. Reads only; one thread per
// slice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "query/exec/binding/row.h"
#include "query/exec/pattern_expansion.h"
#include "query/exec/projection.h"
#include "query/exec/tx_view.h"
#include "query/parser/ast.h"
#include "util/error.h"
#include "util/function_ref.h"

namespace qdb::exec {

// What a run reads ahead. `bare`: each anchor is one match, the input row
// with `var` bound to it. `selection`: per key the projection keeps its best
// rows by, its place in `keys` (none: a key the database never named, null).
struct ScanColumns {
  std::string var;
  std::vector<PropKeyId> keys;
  bool bare = false;
  std::optional<std::vector<std::optional<std::size_t>>> selection;
  bool first_desc = false;  // the first selection key sorts descending
  // A bare scan whose projection takes the columns' values itself
  // (RowProjector::push_columns): no row per anchor.
  bool direct = false;
};

// The anchors whose properties one NodeColumns holds: at least
// kScanColumnBatch, up to the next multiple of kScanColumnIds in node ids
// (the paged graph's property chunk, so no chunk is read for two batches),
// at most four times as many.
inline constexpr std::size_t kScanColumnBatch = 1024;
inline constexpr std::uint64_t kScanColumnIds = 1024;

// None when the anchors are not a label scan, the view has a read context
// or the run reads no property of the variable. `where` is the MATCH's,
// `projection_where` the WITH's.
std::optional<ScanColumns> plan_scan_columns(const TxView& view, const Pattern& matched, const PatternAnchors& anchors,
                                             const Expr* where, const Projection& projection,
                                             const Expr* projection_where, const Row& input,
                                             const RowProjector& projector);

// The matches of a slice of the anchors handed to `feed` (false: the
// projection wants no more), batch by batch with the batch's columns
// installed; `match` matches a batch the matcher's way when the pattern is
// not bare. Answers how many matches of a bare pattern the projection passed
// over without a row; under PROFILE, a bare scan counts its anchors as the
// matcher's candidates.
Result<std::uint64_t> scan_slice(const ScanColumns& scan, const TxView& view, RowProjector& projector,
                                 const Row& input, std::span<const NodeId> slice,
                                 FunctionRef<Result<bool>(const Row&)> feed,
                                 FunctionRef<Result<>(std::span<const NodeId>)> match);

// Tests: off plans nothing, so label scans run row by row as without it.
void set_scan_columns_enabled(bool on);

}  // namespace qdb::exec

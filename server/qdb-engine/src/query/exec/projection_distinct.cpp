// DISTINCT of a projection: kept as rows come (no ORDER BY or WHERE) or
// over the finished rows, the first of equal rows kept in place.
#include "query/exec/projection_state.h"

#include <unordered_set>

namespace qdb::exec {

using namespace projecting;

// The first of equal rows stays and a repeat is dropped, though while folding a repeat can still
// lower the kept row's place.
Result<> RowProjector::State::add_distinct(OutRow o, std::optional<FirstSeen> seen) {
  if (folding && !seen) seen = next_seen();
  const std::uint64_t h = CellsHash{}(o.cells);
  const auto cells_of = [&](std::size_t at) -> const Cells& { return out[at].cells; };
  if (const std::size_t at = distinct_index.find(h, o.cells, cells_of); at != GroupIndex::kNone) {
    if (seen) out_seen[at] = std::min(out_seen[at], *seen);
    return {};
  }
  // Memory is charged and room made before anything is inserted, so a failure here leaves the row
  // in neither the index nor the list.
  QDB_TRY(distinct_tally.add(approx_bytes(o.cells) + kept_distinct_row_bytes(o.cells)));
  QDB_TRY(grow_when_full(out));
  if (distinct_index.full()) QDB_TRY(distinct_index.grow_polled());
  // out.size() is the position the row is about to take. The insert reads the cells, so it comes
  // before the move.
  distinct_index.insert(h, out.size(), o.cells);
  out.push_back(std::move(o));
  if (seen) out_seen.push_back(*seen);
  return {};
}

namespace projecting {

std::uint64_t kept_distinct_row_bytes(const Cells& cells) {
  return allocation_bytes(cells.capacity() * sizeof(RowValue)) + 2 * sizeof(OutRow) + 3 * GroupIndex::slot_bytes();
}

// `rows` is refilled only at the end; after an error it holds moved-from rows and must not be used
// as the input.
Result<> keep_distinct(std::vector<OutRow>& rows) {
  std::unordered_set<Cells, CellsHash, CellsEq> seen;
  MemoryTally tally("DISTINCT");
  std::vector<OutRow> kept;
  for (OutRow& r : rows) {
    QDB_TRY(poll_query_control());
    if (!seen.insert(r.cells).second) continue;
    QDB_TRY(tally.add(approx_bytes(r.cells) + kSetEntryBytes + sizeof(OutRow)));
    kept.push_back(std::move(r));
  }
  rows = std::move(kept);
  return {};
}

}  // namespace projecting
}  // namespace qdb::exec

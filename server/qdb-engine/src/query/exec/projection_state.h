// projection_state.h: what a RowProjector (projection.h) holds between its
// rows, and the rows it projects, shared by the files of its jobs:
// projection.cpp (taking rows and answering them), projection_grouping.cpp,
// projection_distinct.cpp, projection_order.cpp (ORDER BY, SKIP, LIMIT),
// projection_columns.cpp (rows taken as a scan's columns) and
// projection_parallel.cpp (joining the projectors of a parallel read's
// parts). For those files alone; a state belongs to one projector, on one
// thread at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "query/control/query_memory.h"
#include "query/exec/accumulator.h"
#include "query/exec/binding/row.h"
#include "query/exec/list_copy.h"
#include "query/exec/projected_cells.h"
#include "query/exec/projection.h"
#include "query/exec/projection_memory.h"
#include "query/exec/row_batch.h"
#include "query/exec/top_k.h"
#include "query/exec/tx_view.h"
#include "query/parser/ast.h"
#include "util/error.h"
#include "util/late_release.h"
#include "value/value.h"

namespace qdb::exec {
namespace projecting {

// Rows from which letting go of them is handed to the disposer's thread.
inline constexpr std::size_t kHandOffRows = 16384;

inline bool is_true(const Value& v) { return v.is(Value::Kind::Bool) && v.as_bool(); }

// Makes room for one more element of a vector that is full, moving its
// elements into one twice the size with polls between them: a vector of
// millions of groups or rows takes longer to move than a writer should wait.
template <class T>
Result<> grow_when_full(std::vector<T>& v) {
  if (v.size() < v.capacity() || v.size() < 4 * kListCopyStretch) return {};
  return grow_polled(v, 2 * v.size());
}

// One projected row: its output cells and the input row it stands for.
struct OutRow {
  Cells cells;
  Row source;
};

// Where a row stood in the input of a projection folded in parts: its
// chunk, then its place among the rows its part took.
struct FirstSeen {
  std::size_t chunk = 0;
  std::uint64_t seq = 0;
  auto operator<=>(const FirstSeen&) const = default;
};

struct Group {
  Cells keys;
  Row first;
  std::vector<Accumulator> accs;
  std::uint64_t hash = 0;  // of the keys
  FirstSeen seen;          // of its first row, when folded in parts
};

// The rows without duplicates, the first of equal ones kept in place.
Result<> keep_distinct(std::vector<OutRow>& rows);
// In an aggregating projection, the ORDER BY keys with each aggregate they
// share with an item read through that item's column.
Result<std::vector<OrderKey>> grouped_order_keys(const Projection& p, const std::vector<std::string>& columns,
                                                 const std::vector<bool>& aggregating);
// The rows sorted by the keys, the first `keep` of them when set.
Result<> order_rows(const TxView& view, const std::vector<OrderKey>& order_by, const std::vector<std::string>& columns,
                    const Params& params, std::vector<OutRow>& rows, std::optional<std::uint64_t> keep);

}  // namespace projecting

struct RowProjector::Projected {
  Projected() = default;
  Projected(Projected&&) noexcept = default;
  Projected& operator=(Projected&&) noexcept = default;
  // Many rows left once they are answered (or when answering them stops)
  // are freed on the disposer's thread, as drop_rows does.
  ~Projected() {
    release_vector_later(rows, projecting::kHandOffRows);
  }

  std::vector<std::string> columns;
  std::vector<projecting::OutRow> rows;
  // A sorted projection's rows instead: the cells of the rows in parts, as
  // the parts of the scan gathered them (row i of all at i * columns.size()
  // counted across the parts), the rows to answer in `order`.
  bool is_flat = false;
  std::vector<std::vector<RowValue>> flat;
  std::vector<std::size_t> part_starts;  // per part, the number of its first row
  std::vector<std::size_t> order;

  std::span<RowValue> cells_of(std::size_t row, std::size_t width) {
    std::size_t part = 0;
    if (flat.size() > 1) {
      part = static_cast<std::size_t>(std::ranges::upper_bound(part_starts, row) - part_starts.begin()) - 1;
    }
    return std::span(flat[part]).subspan((row - part_starts[part]) * width, width);
  }
};

// What a projection holds between its rows: the groups of a grouping one;
// for a plain one the projected cells, or, with ORDER BY, the rows
// themselves, projected once it is known which survive.
struct RowProjector::State {
  State(const TxView& v, const Projection& proj, const Expr* w, const Params& ps, bool k)
      : view(v), p(proj), where(w), params(ps), top_k(k), tally("grouping") {}

  // The projection's parts, named as their files name them.
  using Accumulator = projecting::Accumulator;
  using Cells = projecting::Cells;
  using FirstSeen = projecting::FirstSeen;
  using Group = projecting::Group;
  using GroupIndex = projecting::GroupIndex;
  using MemoryTally = projecting::MemoryTally;
  using OutRow = projecting::OutRow;

  TxView view;
  const Projection& p;
  const Expr* where;
  // The WHERE reads names the projection drops or renames (WITH n AS m
  // WHERE n.x > 1): it is evaluated over the input row with the projected
  // columns bound over it, so each projected row keeps its input row (a
  // group its first).
  bool where_reads_input = false;
  const Params& params;
  bool top_k;
  bool grouped = false;
  bool started = false;
  std::vector<std::string> star;
  // Plain projections.
  std::vector<Row> held;
  std::vector<OutRow> out;
  ByteCharge rows_charge = query_memory_charge();  // what `held` and `out` hold
  std::optional<std::uint64_t> stop_after;
  // ORDER BY with a small LIMIT: the best rows so far, each with its keys
  // and position. The sort order is a strict weak order, so the kept rows
  // are exactly the full sort's first ones.
  std::optional<std::uint64_t> heap_k;
  std::uint64_t heap_skip = 0;
  std::uint64_t pushed = 0;
  std::vector<Expr> heap_keys;
  std::vector<Value> heap_scratch;
  std::optional<std::string> heap_variable;  // the one key, when it is a bare variable
  TopK heap;
  // Grouping: per item whether it aggregates, and its aggregate calls.
  std::vector<std::vector<const Expr*>> calls;
  std::vector<bool> aggregating;
  // Whether a group keeps its first row: ORDER BY and items that compute
  // over an aggregate read it; a copy of every group's row costs the shared
  // counts of its layout, written by all the threads of a parallel query.
  bool keeps_first = false;
  std::vector<Group> groups;
  GroupIndex index;
  Cells scratch_keys;
  // Where each grouping item that is a bare variable sits in rows of the
  // layout last seen (none: the row has no such name). The rows of one input
  // share a layout, so a key's name is looked up once, not per row; the
  // layout is held so that its address stays its own.
  LayoutRef key_layout;
  bool key_columns_ready = false;
  struct KeyColumn {
    bool variable = false;
    std::optional<std::size_t> at;
  };
  std::vector<KeyColumn> key_columns;
  MemoryTally tally;
  // ORDER BY of a plain projection (no DISTINCT, WHERE or *, and no heap):
  // every row projected as it comes and its sort keys computed, the cells
  // and keys in flat lists (row i's at i * their width), so no input row is
  // held. A key that fails is reported at the end, after every row's
  // projection, as the projection of all rows and then their keys would.
  bool sorting = false;
  struct SortKey {
    std::optional<std::size_t> column;  // the key names this output column
    bool reads_columns = false;         // the key reads output columns
  };
  std::vector<SortKey> sort_plan;
  std::vector<std::string> sort_columns;
  std::vector<RowValue> sort_cells;
  std::vector<Value> sort_keys;
  // Full parts put aside before sort_cells and sort_keys, in row order: a
  // list of millions grown in place would move all it holds at each
  // doubling, tens of milliseconds with no poll between. A new part is as
  // large as all before it, so the parts stay few.
  std::vector<std::vector<RowValue>> done_cells;
  std::vector<std::vector<Value>> done_keys;
  // What a sort holds goes to the release thread: a statement that stops
  // (cancelled, or giving way to a writer) lets go of the database without
  // first freeing millions of cells and keys.
  // All of them go as one: a sort run in many chunks has many parts, each
  // too small to hand over alone, that together take milliseconds to free.
  struct SortRelease {
    State& s;
    ~SortRelease();
  };
  // The cells and keys of the parts joined after this one's (merge_later),
  // in row order; the sort reads them where they are.
  std::vector<std::vector<RowValue>> later_cells;
  std::vector<std::vector<Value>> later_keys;
  std::size_t sort_rows = 0;
  // Last of the sort's members, so first to go.
  SortRelease sort_release{*this};
  std::optional<EngineError> key_error;
  MemoryTally order_tally{"ORDER BY"};

  // DISTINCT of a plain projection without ORDER BY or WHERE: a row is kept
  // as it comes only when no kept row has the same cells.
  bool distinct_streamed = false;
  GroupIndex distinct_index;
  MemoryTally distinct_tally{"DISTINCT"};

  // Folded in parts (begin_chunk): the chunk the rows come from now, the
  // rows taken so far, and each kept DISTINCT row's first place.
  bool folding = false;
  FirstSeen now;
  std::vector<FirstSeen> out_seen;

  FirstSeen next_seen() {
    const FirstSeen at = now;
    ++now.seq;
    return at;
  }

  Result<> add_distinct(OutRow o, std::optional<FirstSeen> seen = std::nullopt);

  // ---- rows taken as a scan's read-ahead values (push_columns) ----

  // Per item that is not an aggregate, the place of its property among the
  // scan's keys (none: a key the scan does not read, null on every row);
  // made on the first push_columns.
  std::optional<std::vector<std::optional<std::size_t>>> column_keys;
  std::vector<const Value*> column_values;  // one row's, reused

  // One row whose grouping keys have the values, as add_to_group takes it;
  // the aggregates are all count(*). The values are read in place: only a
  // new group copies them.
  Result<> add_key_values(std::span<const Value* const> values);

  // One row whose projected cells have the values, as add_distinct takes it.
  Result<> add_distinct_values(std::span<const Value* const> values);

  // Puts full parts of the sort's cells and keys aside before a row that
  // would grow them.
  void spill_sort_parts();

  // One row whose items and then sort keys have the values, as sort_push
  // takes it; reading a property fails on no row.
  Result<> sort_values(std::span<const Value* const> values);

  bool holds_rows() const { return !grouped && !p.order_by.empty() && !sorting; }

  void plan_sort();

  Result<> sort_push(const Row& row);
  // Once every row is taken: the sorted rows' cells, and the order to answer
  // them in after SKIP and LIMIT.
  Result<> finish_sort(Projected& out);

  std::size_t new_group(Cells keys, const Row& row);

  bool keyless() const { return star.empty() && std::ranges::all_of(aggregating, [](bool b) { return b; }); }

  // A group of keys not listed yet (their hash h), counted against the
  // memory cap, with the row it keeps first; its place in the groups.
  Result<std::size_t> add_keyed_group(std::uint64_t h, const Cells& keys, const Row& first);

  Result<> add_to_group(const Row& row);

  // ---- batches ----

  // Grouping keys and every aggregate argument that eval_batch takes; no *.
  bool takes_batches() const;

  // The batch's rows, as add_to_group would take them one by one; false,
  // with nothing changed, when a key or argument is not evaluated over the
  // batch. Every value is evaluated before any group changes, and the rows
  // then go in in order, each through its accumulators in turn, so a
  // failing row fails as it would alone.
  Result<bool> add_batch(const RowBatch& b);

  // Rows [from, to) of an aggregate's argument values (none for count(*)).
  Result<> add_values(Accumulator& acc, const BatchValues& v, std::size_t from, std::size_t to);

  std::optional<bool> batches;  // whether push_batch takes batches, decided on the first
  std::vector<BatchValues> batch_keys;  // per grouping item
  std::vector<BatchValues> batch_args;  // per accumulator of a group, in their order
  std::vector<std::size_t> batch_groups;  // per row of the batch, its group
  // Per group its accumulators, which stay where they are while the group
  // moves; emptied whenever the groups are reordered or joined.
  std::vector<Accumulator*> group_accs;

  void resolve_key_columns(const Row& row);

  // A large state's groups and rows are freed on the disposer's thread:
  // freeing millions of groups or DISTINCT entries would hold up this
  // thread, and a writer waiting for the statement to give way, for as long
  // as it takes. What moves there owns what it holds alone (cells hold ids,
  // values count their references atomically, layouts are shared under
  // their own locks); the charges stay here and are given back with the
  // state.
  void hand_off_large();

  Result<std::vector<OutRow>> group_rows();
};

}  // namespace qdb::exec

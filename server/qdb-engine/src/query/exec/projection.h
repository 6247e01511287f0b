// projection.h: WITH and RETURN: the projection of the current rows into
// output columns, with grouping and aggregates, DISTINCT, the WHERE of WITH
// (evaluated on the projected row, and on the input row under the names the
// projection drops or renames), ORDER BY, SKIP and LIMIT; the counts of SKIP
// and LIMIT; and the fused MATCH ... RETURN ... LIMIT read that stops
// matching once the page is full.
//
// Rows keep their input order wherever the language leaves it open: DISTINCT
// keeps the first of equal rows, groups come in the order their first row
// came, the sort is stable, and the top-k selection breaks ties by input
// position, so it returns what the full sort followed by SKIP and LIMIT
// would. Runs on the caller's thread.
#pragma once

#include <compare>
#include <memory>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "query/exec/binding/row.h"
#include "query/exec/query_output.h"
#include "query/exec/row_batch.h"
#include "query/exec/tx_view.h"
#include "query/parser/ast.h"
#include "query/plan/row_context.h"
#include "util/error.h"
#include "util/function_ref.h"

namespace qdb::exec {

// The output of a projection: its column names and one row per output row,
// binding each column under its name (after the input columns for `*`).
struct ProjectedRows {
  std::vector<std::string> columns;
  std::vector<Row> rows;
};

// One WITH or RETURN taking its input rows one at a time, so the clause
// that produces them need not hold them all: a grouping keeps its groups, a
// plain projection its projected cells (with ORDER BY the rows themselves,
// projected once it is known which survive). Answers exactly what the
// projection of the whole list answers. top_k: the caller allows picking the
// best rows without sorting them all.
class RowProjector {
 public:
  RowProjector(const TxView& view, const Projection& projection, const Expr* where, const Params& params,
               bool top_k);
  ~RowProjector();
  RowProjector(RowProjector&&) noexcept;
  RowProjector& operator=(RowProjector&&) noexcept;

  // Takes one row; false once the rows already taken fill the page (a plain
  // projection with LIMIT and nothing that needs every row).
  Result<bool> push(const Row& row);
  Result<bool> push_owned(Row row);
  // Takes the rows of a batch, answering as push would for each in turn;
  // a grouping takes them as columns when it can (takes_batches).
  Result<bool> push_batch(const RowBatch& batch);
  // Whether push_batch takes batches as columns rather than row by row.
  bool takes_batches() const;
  // Tells the projection that about `n` rows are coming, so that what it
  // keeps of each row is laid out once instead of regrown.
  void expect_rows(std::size_t n);
  // Whether the projection keeps the best rows by `variable` alone, so that
  // passes_over may spare the caller rows that differ only in it.
  bool selects_by(std::string_view variable) const;
  // For a row like the last one taken with the selecting variable bound to
  // `value`: when the projection would not keep it, counts it as taken and
  // answers true, so the caller need not build it; false otherwise.
  bool passes_over(const Value& value);

  // The keys the projection keeps its best rows by (ORDER BY with a small
  // LIMIT, item names read as the items' expressions), null when it keeps
  // no heap; and, for a row whose keys have those values, the same answer
  // as passes_over: true when the heap would not keep it, counted as taken.
  const std::vector<Expr>* selection_keys() const;
  bool passes_over_keys(std::span<const Value> keys);
  // Once the heap holds every row it keeps, the keys of the one it would
  // drop first: a later row whose keys sort after them or equal them is
  // not kept. Empty before then. pass_over counts n such rows as taken.
  std::span<const Value> selection_bound() const;
  void pass_over(std::uint64_t n);

  // Whether push may answer false: a plain projection with LIMIT stops
  // taking rows once its page is full.
  bool may_stop() const;

  // Whether push_columns may take the rows of a label scan binding `var`
  // alone: a grouping whose keys are properties of `var` and whose
  // aggregates are count(*), a DISTINCT of such properties (no *, ORDER BY
  // or LIMIT), or a full sort whose items are such properties and whose
  // keys are items or such properties.
  bool takes_columns(std::string_view var) const;
  // Takes the rows of the first `rows` nodes the columns were read for, in
  // order, as push would take each row binding the scan's variable to its
  // node, reading the keys' values where the columns hold them (`keys`: the
  // key of each column, in order). A node the columns do not cover (all of
  // them, for a store that keeps no property pages) goes through
  // row_path(its position), which answers push's answer. Answers the rows
  // taken here.
  Result<std::uint64_t> push_columns(const NodeColumns& columns, std::size_t rows, std::span<const PropKeyId> keys,
                                     FunctionRef<Result<bool>(std::size_t)> row_path);

  // Whether the projection only counts rows in which the names are bound:
  // one group for all rows (no grouping key, no ORDER BY), each item a
  // count(*) or a non-DISTINCT count of one of the names. Rows whose names
  // are all bound may then be counted with push_count instead of pushed.
  bool counts_only(const std::vector<std::string>& names) const;
  // Takes `n` rows like `row` (every name of counts_only bound) at once.
  void push_count(const Row& row, std::uint64_t n);

  // Whether a projector that took the rows coming after this one's can be
  // joined into it: plain projections, and groupings whose aggregates all
  // combine exactly (count, min, max without DISTINCT) or may (sum and avg
  // without DISTINCT, exact over integers alone).
  bool mergeable() const;
  // Whether the rows taken keep the join exact: false once a sum has taken
  // a number other than an integer, whose total depends on the order of the
  // additions. Parts that do not are run again on one thread instead.
  // Looks at every group, polling the statement's control as it goes.
  Result<bool> merges_exactly() const;
  Result<> merge_later(RowProjector&& later);

  // Whether parts of the rows may instead be folded and joined in any
  // order: DISTINCT rows, or groups whose aggregates are counts and sums
  // (of integers alone, as merges_exactly tells after the rows), with no
  // first row kept and no early stop. Each part is told the chunk of the
  // input its rows come from (begin_chunk); the joined part then puts its
  // groups or rows in the order of their first rows, the order one pass
  // over the whole input gives.
  bool folds_in_any_order() const;
  void begin_chunk(std::size_t chunk);
  Result<> merge_any(RowProjector&& other);
  Result<> order_by_first_seen();

  Result<ProjectedRows> finish_with();
  Result<QueryOutput> finish_return();

 private:
  struct State;
  struct Projected;
  Result<Projected> finish();
  std::unique_ptr<State> s_;
};

// A WITH whose rows go on one at a time: plain items, no DISTINCT, ORDER BY,
// SKIP, LIMIT, aggregate or *. The projected row binds the columns in a
// layout made once.
class PassingProjection {
 public:
  static bool applies(const Projection& p);
  PassingProjection(const Projection& p, const Expr* where);
  // Projects the row into `out` (a row of this projection's layout, reused
  // from row to row); false when the WHERE drops it.
  Result<bool> project(const TxView& view, const Params& params, const Row& in, Row& out) const;
  Row output_row() const { return Row(layout_); }

  // The projected rows of a batch and the values they hold, kept from batch
  // to batch.
  struct Batch {
    Row base;
    std::vector<BatchValues> items;
    std::optional<RowBatch> rows;
  };
  // Whether project_batch may take batches: no WHERE, no repeated name, and
  // every item one eval_batch takes.
  bool takes_batches() const { return batches_; }
  // The rows of `in` projected as one batch into out.rows: each item that
  // varies over the batch a column, the others set in the shared row. False
  // when an item is not evaluated over the batch; the caller then projects
  // its rows one by one.
  bool project_batch(const TxView& view, const Params& params, const RowBatch& in, Batch& out) const;

 private:
  const Projection& p_;
  const Expr* where_;
  bool where_reads_input_;  // names the projection drops: read from the input row
  LayoutRef layout_;
  std::vector<std::size_t> column_map_;
  std::vector<std::string> names_;
  bool batches_ = false;
};

// Lets go of rows a clause is done with: many of them (a grouping's output,
// the input of a clause that stopped) are freed on the disposer's thread,
// since freeing millions of rows would hold up the statement's thread and a
// writer waiting for it to give way. Leaves `rows` empty.
void drop_rows(std::vector<Row>& rows);

Result<ProjectedRows> project_with(const TxView& view, const Projection& projection, const Expr* where,
                                   const Params& params, std::vector<Row> rows, bool top_k);
// One output row of a plain projection (no *, no aggregate): each item
// evaluated against the row, elements as their maps.
Result<std::vector<Value>> project_output_row(const TxView& view, const Projection& projection, const Params& params,
                                              const Row& row);
Result<QueryOutput> project_return(const TxView& view, const Projection& projection, const Params& params,
                                   std::vector<Row> rows, bool top_k);

// Whether a grouping projection answers the same when input rows that
// repeat an earlier one are dropped: every aggregate is a count(DISTINCT
// ...) (count(*) counts repeats; collected lists, float totals and the first
// of equal minima follow the row order). Its groups still come in the order
// of their keys' first rows.
bool ignores_repeated_rows(const Projection& projection);
// The variables among `names` that the projection's grouping keys read.
std::vector<std::string> grouping_key_variables(const Projection& projection, const std::vector<std::string>& names);

// A constant count: "{} must be non-negative", "{} must be an integer, got {}"
// with the keyword (SKIP or LIMIT). Whole floats up to 2^63 are taken.
Result<std::uint64_t> eval_count_argument(const Expr& expr, const Params& params, const char* keyword);
// An Int, or a whole Float in the signed range; "expected an integer".
Result<std::int64_t> value_as_integer(const Value& value);

std::weak_ordering compare_order_keys(const std::vector<OrderKey>& order_by, const std::vector<Value>& a,
                                      const std::vector<Value>& b);
bool order_key_reads_columns(const Expr& key, const std::vector<std::string>& columns);

// The fused read of a part that is exactly MATCH (one node) RETURN ... LIMIT
// over one empty row: none when it does not apply.
Result<std::optional<QueryOutput>> execute_match_projection(const TxView& view, const Query& part,
                                                            const Params& params, const std::vector<Row>& rows);

// The estimated bytes that grouping (with its collected lists), DISTINCT or
// an ORDER BY of one projection may hold beyond its input rows, 2 GiB unless
// set; past it the statement fails naming the operation.
void set_projection_memory_cap(std::uint64_t bytes);
std::uint64_t projection_memory_cap();

// A cell as a value: nodes and relationships as their element maps.
Result<Value> cell_value(const TxView& view, const RowValue& cell);

}  // namespace qdb::exec

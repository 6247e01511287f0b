// row_batch.h: RowBatch, rows of a streamed run that differ only in a few
// columns, handed from clause to clause as those columns instead of one row
// at a time; BatchValues, the values of one expression over a batch; and
// eval_batch, which evaluates an expression over every row of a batch at
// once.
//
// A batch stands for exactly the rows row(i) makes: the shared row with
// each column's cell bound under its name, in column order, as the row path
// binds them. Batched work answers what the rows would: eval_batch gives up
// (false) on any row it cannot take, whether its evaluation fails or needs a
// read it does not make here, and changes nothing, so the caller takes the
// batch's rows one by one and the row path reports the same error at the
// same row.
//
// A batch borrows its columns and its shared row; both must outlive it. Used
// by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "query/exec/binding/row.h"
#include "query/exec/tx_view.h"
#include "query/parser/ast.h"
#include "query/plan/row_context.h"
#include "value/value.h"

namespace qdb::exec {

// Rows a batch holds at most: the work per batch is spread over many rows,
// and its columns stay in the cache.
inline constexpr std::size_t kBatchRows = 1024;

// Whether the streamed run hands batches on; on unless a test turns it off
// to compare the batched paths with the row path.
bool row_batches_enabled();
void set_row_batches_enabled(bool on);

// Values: any value per row. Ints: an integer per row (no null). Nodes and
// Rels: element ids, the cells of node and relationship variables.
enum class ColumnKind : std::uint8_t { Values, Ints, Nodes, Rels };

struct BatchColumn {
  std::string_view name;
  ColumnKind kind = ColumnKind::Values;
  std::span<const Value> values;
  std::span<const std::int64_t> ints;
  std::span<const std::uint64_t> ids;

  RowValue cell(std::size_t i) const {
    switch (kind) {
      case ColumnKind::Values: return RowValue(values[i]);
      case ColumnKind::Ints: return RowValue(Value::integer(ints[i]));
      case ColumnKind::Nodes: return RowValue::node(NodeId(ids[i]));
      case ColumnKind::Rels: return RowValue::rel(RelId(ids[i]));
    }
    return RowValue(Value());
  }
};

class RowBatch {
 public:
  RowBatch(const Row& base, std::size_t rows) : base_(&base), rows_(rows) {}

  // A column of `rows` entries; a later column of the same name wins, as a
  // later binding does.
  void add(const BatchColumn& column) { columns_.push_back(column); }

  const Row& base() const { return *base_; }
  std::size_t size() const { return rows_; }
  std::span<const BatchColumn> columns() const { return columns_; }
  // The last column of the name, or null.
  const BatchColumn* column(std::string_view name) const;
  // Row i, as the row path makes it.
  Row row(std::size_t i) const;

 private:
  const Row* base_;
  std::size_t rows_;
  std::vector<BatchColumn> columns_;
};

// The values of an expression over a batch: one cell for every row, or a
// column (its own, or borrowed from the batch it was evaluated over, which
// must then outlive it). Kept from batch to batch, so its lists are
// allocated once.
class BatchValues {
 public:
  bool is_constant() const { return constant_.has_value(); }
  const RowValue& constant() const { return *constant_; }
  // The column; not for a constant.
  const BatchColumn& column() const { return column_; }
  RowValue cell(std::size_t i) const { return constant_ ? *constant_ : column_.cell(i); }

  void set_constant(RowValue cell);
  void borrow(const BatchColumn& column);
  // Own lists of n entries, as the kind's column.
  std::span<std::int64_t> own_ints(std::size_t n);
  std::span<std::uint64_t> own_ids(ColumnKind kind, std::size_t n);
  std::vector<Value>& own_values(std::size_t n);
  // Publishes the values list filled after own_values as the column, as
  // Ints when every entry is an integer.
  void seal_values();

 private:
  std::optional<RowValue> constant_;
  BatchColumn column_;
  std::vector<Value> values_;
  std::vector<std::int64_t> ints_;
  std::vector<std::uint64_t> ids_;
};

// Whether eval_batch may take the expression: literals, parameters,
// variables, property reads, id() and other calls of one or more arguments,
// arithmetic, comparisons and boolean operators, NOT, IS NULL and the signs,
// nested a few levels deep. Aggregates, subqueries, patterns, CASE, lists,
// maps and comprehensions are left to the rows.
bool batchable(const Expr& e);

// The expression's value on every row of the batch, as evaluate_expr gives
// it row by row, or, with as_cell, as a projection's item (a bare variable
// keeps its node or relationship). False, with `out` left undefined, when a
// row is not taken here; the caller then takes the rows one by one.
bool eval_batch(const TxView& view, const Params& params, const Expr& e, const RowBatch& batch, bool as_cell,
                BatchValues& out);

}  // namespace qdb::exec

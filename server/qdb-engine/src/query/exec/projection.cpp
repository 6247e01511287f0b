// WITH and RETURN (projection.h): the projector taking rows and answering
// its output, the passing projection of a WITH, and the projections of a
// whole list of rows. Its jobs stand in files of their own: grouping,
// DISTINCT, ORDER BY with SKIP and LIMIT, rows taken as a scan's columns and
// the parallel joins (projection_*.cpp), over the state of
// projection_state.h.
#include "query/exec/projection.h"

#include <algorithm>

#include "query/control/query_control.h"
#include "query/exec/evaluate.h"
#include "query/exec/expr_analysis.h"
#include "query/exec/projection_state.h"
#include "query/exec/row_batch.h"
#include "query/exec/top_k.h"
#include "query/parallel/parallel_map.h"
#include "util/late_release.h"

namespace qdb::exec {

using namespace projecting;

namespace {

// Names the engine makes (U+0001 first) stay out of *, but for the SQL
// compiler's variables (U+0001, a letter, digits): its rows and columns are
// what * must carry between its clauses.
bool sql_generated_name(std::string_view n) {
  if (n.size() < 3 || !((n[1] >= 'a' && n[1] <= 'z') || (n[1] >= 'A' && n[1] <= 'Z'))) return false;
  for (std::size_t i = 2; i < n.size(); ++i) {
    if (n[i] < '0' || n[i] > '9') return false;
  }
  return true;
}
bool hidden_name(std::string_view n) { return !n.empty() && n[0] == '\x01' && !sql_generated_name(n); }

std::vector<std::string> star_columns(const Row& first) {
  std::vector<std::string> out;
  if (!first.layout()) return out;
  for (std::size_t i = 0; i < first.layout()->size(); ++i) {
    const std::string_view n = first.layout()->name(i);
    if (!hidden_name(n)) out.emplace_back(n);
  }
  // The columns of * stand in name order, whatever order bound them.
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<OutRow> project_plain_row(const TxView& view, const Projection& p, const std::vector<std::string>& star,
                                 const Params& params, const Row& row) {
  OutRow o;
  o.cells.reserve(star.size() + p.items.size());
  for (const std::string& name : star) {
    const RowValue* c = row.bound_cell(name);
    o.cells.push_back(c ? *c : RowValue(Value::null()));
  }
  for (const ReturnItem& item : p.items) o.cells.push_back(QDB_TRY(eval_cell(view, item.expr, row, params)));
  return o;
}

Result<std::vector<OutRow>> project_plain(const TxView& view, const Projection& p,
                                          const std::vector<std::string>& star, const Params& params,
                                          std::vector<Row> rows) {
  std::vector<OutRow> out;
  out.reserve(rows.size());
  for (Row& row : rows) {
    QDB_TRY(poll_query_control());
    OutRow o = QDB_TRY(project_plain_row(view, p, star, params, row));
    o.source = std::move(row);
    out.push_back(std::move(o));
  }
  return out;
}

// Hands a sorted projection's cells to the release thread when the rows
// are answered (or their building stops), as the sort's own buffers are.
struct FlatRelease {
  std::vector<std::vector<RowValue>>& flat;
  ~FlatRelease() { release_parts_later(flat); }
};

Row output_row(const std::vector<std::string>& columns, const Cells& cells) {
  Row r;
  for (std::size_t i = 0; i < columns.size(); ++i) r.bind_str(columns[i], cells[i]);
  return r;
}

// Whether the WHERE of a WITH may read a name beyond the projection's
// columns: one it names, or any through a pattern or subquery. With * every
// bound name is a column.
bool where_reads_input(const Expr* where, const Projection& p) {
  if (where == nullptr || p.star) return false;
  std::vector<std::string> names;
  for (const ReturnItem& item : p.items) names.push_back(item.alias ? *item.alias : expr_display_text(item.expr));
  return first_unbound_variable(*where, names).has_value() || !expr_reads_no_patterns(*where);
}

// The row the WHERE of a WITH reads: the projected columns alone, or, when
// it reads input names, the input row with the columns bound over it.
Row where_row(bool reads_input, const Row& source, const std::vector<std::string>& columns, const Cells& cells) {
  if (!reads_input) return output_row(columns, cells);
  Row r = source;
  for (std::size_t i = 0; i < columns.size(); ++i) r.bind_str(columns[i], cells[i]);
  return r;
}

// The layout of a projection's output rows, made once: a repeated column
// name keeps its first position and takes the later value, as binding the
// columns one by one into an empty row does.
struct OutputLayout {
  LayoutRef layout;
  std::vector<std::size_t> at;

  Row row(std::span<const RowValue> cells) const {
    Row r(layout);
    for (std::size_t i = 0; i < cells.size(); ++i) r.set_cell(at[i], cells[i]);
    return r;
  }
};

OutputLayout output_layout(const std::vector<std::string>& columns) {
  OutputLayout out;
  for (const std::string& name : columns) {
    std::optional<std::size_t> pos = out.layout ? out.layout->find(name) : std::nullopt;
    if (!pos) {
      pos = out.layout ? out.layout->size() : 0;
      out.layout = intern_row_layout(out.layout, name);
    }
    out.at.push_back(*pos);
  }
  return out;
}

// Hands the rows over, moving each that the projector keeps whole.
Result<> feed_rows(RowProjector& projector, std::vector<Row> rows) {
  // Rows left (a stop) and the moved-from ones' array go to the release
  // thread when many.
  struct Drop {
    std::vector<Row>& rows;
    ~Drop() { drop_rows(rows); }
  } drop{rows};
  projector.expect_rows(rows.size());
  for (Row& row : rows) {
    QDB_TRY(poll_query_control());
    if (!QDB_TRY(projector.push_owned(std::move(row)))) break;
  }
  return {};
}

}  // namespace

RowProjector::RowProjector(const TxView& view, const Projection& projection, const Expr* where,
                           const Params& params, bool top_k)
    : s_(std::make_unique<State>(view, projection, where, params, top_k)) {
  State& s = *s_;
  s.where_reads_input = where_reads_input(where, projection);
  s.keeps_first = s.where_reads_input;
  s.calls.resize(projection.items.size());
  s.aggregating.resize(projection.items.size());
  for (std::size_t i = 0; i < projection.items.size(); ++i) {
    walk_aggregates(projection.items[i].expr, [&](const Expr& e) { s.calls[i].push_back(&e); });
    s.aggregating[i] = !s.calls[i].empty();
    if (s.aggregating[i]) s.grouped = true;
    const bool bare_call = s.calls[i].size() == 1 && s.calls[i][0] == &projection.items[i].expr;
    if (s.aggregating[i] && !bare_call) s.keeps_first = true;
  }
  if (!projection.order_by.empty()) s.keeps_first = true;
  // Rows past the best SKIP + LIMIT of an ORDER BY need not be held.
  constexpr std::uint64_t kHeapMax = 65536;
  if (!s.grouped && top_k && where == nullptr && !projection.distinct && !projection.star &&
      top_k_shape(projection)) {
    auto limit = eval_count_argument(**projection.limit, params, "LIMIT");
    auto skip = projection.skip ? eval_count_argument(**projection.skip, params, "SKIP") : Result<std::uint64_t>(0);
    if (limit && skip && *limit <= kHeapMax && *skip <= kHeapMax) {
      s.heap_k = *skip + *limit;
      s.heap_skip = *skip;
      s.heap_keys = top_k_keys(projection);
      if (s.heap_keys.size() == 1) {
        if (const auto* v = std::get_if<Expr::Variable>(&s.heap_keys[0].v)) s.heap_variable = v->name;
      }
    }
  }
  if (!s.grouped && !s.heap_k && !projection.order_by.empty() && where == nullptr && !projection.distinct &&
      !projection.star) {
    s.sorting = true;
    s.plan_sort();
  }
  s.distinct_streamed = !s.grouped && projection.distinct && projection.order_by.empty() && where == nullptr;
  // A plain page needs no row past it; a LIMIT that cannot be read is
  // reported when the projection finishes.
  if (!s.grouped && projection.order_by.empty() && where == nullptr && projection.limit) {
    auto limit = eval_count_argument(**projection.limit, params, "LIMIT");
    auto skip = projection.skip ? eval_count_argument(**projection.skip, params, "SKIP") : Result<std::uint64_t>(0);
    if (limit && skip) s.stop_after = *skip > UINT64_MAX - *limit ? UINT64_MAX : *skip + *limit;
  }
}

void drop_rows(std::vector<Row>& rows) { release_vector_later(rows, kHandOffRows); }

RowProjector::~RowProjector() {
  if (s_) s_->hand_off_large();
}
RowProjector::RowProjector(RowProjector&&) noexcept = default;
RowProjector& RowProjector::operator=(RowProjector&&) noexcept = default;

Result<bool> RowProjector::push(const Row& row) {
  State& s = *s_;
  if (!s.started) {
    s.started = true;
    if (s.p.star) s.star = star_columns(row);
  }
  if (s.stop_after && s.out.size() >= *s.stop_after) return false;
  if (s.heap_k) {
    // The keys go into one list reused from row to row; only a row the heap
    // keeps is copied, with its keys.
    // One key naming a bound value is compared where it stands.
    std::span<const Value> keys;
    const RowValue* cell = s.heap_variable ? row.bound_cell(*s.heap_variable) : nullptr;
    if (cell != nullptr && cell->is_value()) {
      keys = std::span<const Value>(&cell->value(), 1);
    } else {
      s.heap_scratch.clear();
      for (const Expr& k : s.heap_keys) s.heap_scratch.push_back(QDB_TRY(evaluate_expr(s.view, k, row, s.params)));
      keys = s.heap_scratch;
    }
    const std::uint64_t seq = s.pushed++;
    if (s.heap.would_keep(keys, seq, *s.heap_k, s.p.order_by)) {
      s.heap.push(TopK::Entry{std::vector<Value>(keys.begin(), keys.end()), seq, row}, *s.heap_k, s.p.order_by);
    }
    return true;
  }
  if (s.sorting) {
    QDB_TRY(s.sort_push(row));
  } else if (s.grouped) {
    QDB_TRY(s.add_to_group(row));
  } else if (s.holds_rows()) {
    QDB_TRY(charge_query_memory(s.rows_charge, held_row_bytes(row)));
    s.held.push_back(row);
  } else if (s.distinct_streamed) {
    QDB_TRY(s.add_distinct(QDB_TRY(project_plain_row(s.view, s.p, s.star, s.params, row))));
  } else {
    s.out.push_back(QDB_TRY(project_plain_row(s.view, s.p, s.star, s.params, row)));
    if (s.where_reads_input) s.out.back().source = row;
    QDB_TRY(charge_query_memory(s.rows_charge, sizeof(OutRow) + approx_bytes(s.out.back().cells) +
                                                   (s.where_reads_input ? held_row_bytes(row) : 0)));
  }
  return !s.stop_after || s.out.size() < *s.stop_after;
}

Result<bool> RowProjector::push_batch(const RowBatch& batch) {
  State& s = *s_;
  if (!s.batches) s.batches = s.takes_batches();
  if (*s.batches && QDB_TRY(s.add_batch(batch))) return true;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (!QDB_TRY(push(batch.row(i)))) return false;
  }
  return true;
}

bool RowProjector::takes_batches() const {
  State& s = *s_;
  if (!s.batches) s.batches = s.takes_batches();
  return *s.batches;
}

Result<bool> RowProjector::push_owned(Row row) {
  if (s_->holds_rows() && !s_->heap_k && s_->started) {
    QDB_TRY(charge_query_memory(s_->rows_charge, held_row_bytes(row)));
    s_->held.push_back(std::move(row));
    return true;
  }
  return push(row);
}

void RowProjector::expect_rows(std::size_t n) {
  State& s = *s_;
  if (!s.sorting) return;
  // The rows are already held by the caller, so their cells and keys fit.
  s.sort_cells.reserve(s.sort_cells.size() + n * s.p.items.size());
  s.sort_keys.reserve(s.sort_keys.size() + n * s.sort_plan.size());
}

bool RowProjector::may_stop() const { return s_->stop_after.has_value(); }

void RowProjector::State::hand_off_large() {
  constexpr std::uint64_t kHandOffBytes = std::uint64_t{1} << 20;
  const std::uint64_t bytes = tally.used() + distinct_tally.used() + rows_charge.bytes();
  if (bytes < kHandOffBytes) return;
  struct Leftovers {
    std::vector<Group> groups;
    GroupIndex index;
    std::vector<Row> held;
    std::vector<OutRow> out;
    std::vector<FirstSeen> out_seen;
    GroupIndex distinct_index;
  };
  auto left = std::make_shared<Leftovers>(Leftovers{std::move(groups), std::move(index), std::move(held),
                                                    std::move(out), std::move(out_seen), std::move(distinct_index)});
  group_accs.clear();
  release_later(std::move(left), bytes);
}

Result<RowProjector::Projected> RowProjector::finish() {
  State& s = *s_;
  const Projection& p = s.p;
  const TxView& view = s.view;
  const Params& params = s.params;
  Projected out;
  out.columns = s.star;
  for (const ReturnItem& item : p.items) out.columns.push_back(item.alias ? *item.alias : expr_display_text(item.expr));
  if (s.sorting) {
    QDB_TRY(s.finish_sort(out));
    return out;
  }
  if (s.heap_k) {
    std::vector<TopK::Entry>& entries = s.heap.entries();
    std::ranges::sort(entries, [&](const TopK::Entry& a, const TopK::Entry& b) {
      return top_k_before(a.keys, a.seq, b.keys, b.seq, p.order_by);
    });
    std::vector<Row> survivors;
    for (std::size_t i = s.heap_skip; i < entries.size(); ++i) survivors.push_back(std::move(entries[i].row));
    out.rows = QDB_TRY(project_plain(view, p, s.star, params, std::move(survivors)));
    return out;
  }
  if (s.grouped) {
    out.rows = QDB_TRY(s.group_rows());
  } else if (s.holds_rows()) {
    if (s.top_k && s.where == nullptr && !p.distinct && !p.star) {
      if (auto survivors = QDB_TRY(top_k_rows(view, p, params, s.held))) {
        out.rows = QDB_TRY(project_plain(view, p, s.star, params, std::move(*survivors)));
        return out;
      }
    }
    out.rows = QDB_TRY(project_plain(view, p, s.star, params, std::move(s.held)));
  } else {
    out.rows = std::move(s.out);
  }
  if (s.where != nullptr) {
    std::vector<OutRow> kept;
    for (OutRow& r : out.rows) {
      const Row filtered = where_row(s.where_reads_input, r.source, out.columns, r.cells);
      if (is_true(QDB_TRY(evaluate_expr(view, *s.where, filtered, params)))) kept.push_back(std::move(r));
    }
    out.rows = std::move(kept);
  }
  if (p.distinct && !s.distinct_streamed) QDB_TRY(keep_distinct(out.rows));
  const std::uint64_t skip = p.skip ? QDB_TRY(eval_count_argument(**p.skip, params, "SKIP")) : 0;
  const std::optional<std::uint64_t> limit =
      p.limit ? std::optional<std::uint64_t>(QDB_TRY(eval_count_argument(**p.limit, params, "LIMIT")))
              : std::nullopt;
  if (!p.order_by.empty()) {
    std::optional<std::uint64_t> keep;
    if (s.top_k && limit && !s.where && !s.grouped && !p.distinct) {
      keep = skip > UINT64_MAX - *limit ? UINT64_MAX : skip + *limit;
    }
    if (s.grouped && std::ranges::any_of(p.order_by, [](const OrderKey& k) { return expr_has_aggregate(k.expr); })) {
      const std::vector<OrderKey> keys = QDB_TRY(grouped_order_keys(p, out.columns, s.aggregating));
      QDB_TRY(order_rows(view, keys, out.columns, params, out.rows, keep));
    } else {
      QDB_TRY(order_rows(view, p.order_by, out.columns, params, out.rows, keep));
    }
  }
  if (skip > 0) {
    const std::size_t drop = std::min<std::uint64_t>(skip, out.rows.size());
    out.rows.erase(out.rows.begin(), out.rows.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  if (limit && *limit < out.rows.size()) out.rows.resize(*limit);
  return out;
}

namespace {

// Sorted rows are gathered from the flat cells in their new order, a jump
// per row; asking for a row's cells a few rows ahead hides most of the wait.
template <class P>
void prefetch_sorted_cells(P& p, std::size_t k, std::size_t width) {
  constexpr std::size_t kAhead = 8;
  if (k + kAhead < p.order.size() && width > 0) __builtin_prefetch(p.cells_of(p.order[k + kAhead], width).data());
}

}  // namespace

// Fills rows[k] for every k below rows.size() with make(view, k, rows[k]),
// in parts on the statement's workers when there are many: building the
// rows of a sort is a step per row that would otherwise run on one thread
// after the parallel reads. Each part reads through a view of its own (views
// cache token names); the first failing row in row order is reported, as one
// pass in order would report it.
template <class R, class Make>
Result<> build_rows(const TxView& view, std::vector<R>& rows, Make&& make) {
  const std::size_t n = rows.size();
  const std::size_t chunks = parallel_chunks_for(n);
  const std::size_t size = chunks < 2 ? n : (n + chunks - 1) / chunks;
  const auto part = [&](std::size_t c) -> Result<> {
    const TxView local = view;
    const std::size_t end = std::min(n, (c + 1) * size);
    for (std::size_t k = c * size; k < end; ++k) {
      if (k % 4096 == 0) QDB_TRY(poll_query_control());
      QDB_TRY(make(local, k, rows[k]));
    }
    return {};
  };
  if (chunks < 2) return part(0);
  if (auto err = run_scoped_workers(chunks, part)) return Unexpected(std::move(*err));
  return {};
}

Result<ProjectedRows> RowProjector::finish_with() {
  Projected p = QDB_TRY(finish());
  const FlatRelease release{p.flat};
  ProjectedRows out;
  const OutputLayout layout = output_layout(p.columns);
  const std::size_t width = p.columns.size();
  if (p.is_flat) {
    out.rows.resize(p.order.size());
    QDB_TRY(build_rows(s_->view, out.rows, [&](const TxView&, std::size_t k, Row& row) -> Result<> {
      prefetch_sorted_cells(p, k, width);
      row = layout.row(p.cells_of(p.order[k], width));
      return {};
    }));
  } else {
    out.rows.reserve(p.rows.size());
    for (OutRow& r : p.rows) out.rows.push_back(layout.row(r.cells));
  }
  out.columns = std::move(p.columns);
  return out;
}

Result<QueryOutput> RowProjector::finish_return() {
  Projected p = QDB_TRY(finish());
  const FlatRelease release{p.flat};
  QueryOutput out;
  const std::size_t width = p.columns.size();
  const auto values_of = [](const TxView& view, std::span<RowValue> cells, std::vector<Value>& values) -> Result<> {
    values.reserve(cells.size());
    for (RowValue& c : cells) values.push_back(c.is_value() ? std::move(c.value()) : QDB_TRY(cell_value(view, c)));
    return {};
  };
  if (p.is_flat) {
    out.rows.resize(p.order.size());
    QDB_TRY(build_rows(s_->view, out.rows, [&](const TxView& view, std::size_t k, std::vector<Value>& row) {
      prefetch_sorted_cells(p, k, width);
      return values_of(view, p.cells_of(p.order[k], width), row);
    }));
  } else {
    out.rows.resize(p.rows.size());
    QDB_TRY(build_rows(s_->view, out.rows, [&](const TxView& view, std::size_t k, std::vector<Value>& row) {
      return values_of(view, p.rows[k].cells, row);
    }));
  }
  out.columns = std::move(p.columns);
  return out;
}

bool PassingProjection::applies(const Projection& p) {
  return !p.distinct && !p.star && p.order_by.empty() && !p.skip && !p.limit &&
         std::ranges::none_of(p.items, [](const ReturnItem& i) { return expr_has_aggregate(i.expr); });
}

PassingProjection::PassingProjection(const Projection& p, const Expr* where)
    : p_(p), where_(where), where_reads_input_(where_reads_input(where, p)) {
  bool repeated = false;
  for (const ReturnItem& item : p.items) {
    const std::string name = item.alias ? *item.alias : expr_display_text(item.expr);
    std::optional<std::size_t> at = layout_ ? layout_->find(name) : std::nullopt;
    repeated = repeated || at.has_value();
    if (!at) {
      at = layout_ ? layout_->size() : 0;
      layout_ = RowLayout::child(layout_, name);
    }
    column_map_.push_back(*at);
    names_.push_back(name);
  }
  batches_ = where == nullptr && !repeated &&
             std::ranges::all_of(p.items, [](const ReturnItem& i) { return batchable(i.expr); });
}

bool PassingProjection::project_batch(const TxView& view, const Params& params, const RowBatch& in,
                                      Batch& out) const {
  out.items.resize(p_.items.size());
  for (std::size_t i = 0; i < p_.items.size(); ++i) {
    if (!eval_batch(view, params, p_.items[i].expr, in, true, out.items[i])) return false;
  }
  out.base = Row(layout_);
  out.rows.emplace(out.base, in.size());
  for (std::size_t i = 0; i < p_.items.size(); ++i) {
    if (out.items[i].is_constant()) {
      out.base.set_cell(column_map_[i], out.items[i].constant());
      continue;
    }
    BatchColumn c = out.items[i].column();
    c.name = names_[i];
    out.rows->add(c);
  }
  return true;
}

Result<bool> PassingProjection::project(const TxView& view, const Params& params, const Row& in, Row& out) const {
  for (std::size_t i = 0; i < out.size(); ++i) out.clear_cell(i);
  for (std::size_t i = 0; i < p_.items.size(); ++i) {
    Row::set_at(column_map_, out, i, QDB_TRY(eval_cell(view, p_.items[i].expr, in, params)));
  }
  if (where_ == nullptr) return true;
  if (!where_reads_input_) return is_true(QDB_TRY(evaluate_expr(view, *where_, out, params)));
  Row filtered = in;
  for (std::size_t i = 0; i < names_.size(); ++i) {
    const RowCell& cell = out.cell(column_map_[i]);
    filtered.bind_str(names_[i], cell ? *cell : RowValue(Value::null()));
  }
  return is_true(QDB_TRY(evaluate_expr(view, *where_, filtered, params)));
}

Result<ProjectedRows> project_with(const TxView& view, const Projection& projection, const Expr* where,
                                   const Params& params, std::vector<Row> rows, bool top_k) {
  RowProjector projector(view, projection, where, params, top_k);
  QDB_TRY(feed_rows(projector, std::move(rows)));
  return projector.finish_with();
}

Result<std::vector<Value>> project_output_row(const TxView& view, const Projection& projection, const Params& params,
                                              const Row& row) {
  std::vector<Value> out;
  out.reserve(projection.items.size());
  for (const ReturnItem& item : projection.items) {
    RowValue c = QDB_TRY(eval_cell(view, item.expr, row, params));
    out.push_back(c.is_value() ? std::move(c.value()) : QDB_TRY(cell_value(view, c)));
  }
  return out;
}

Result<QueryOutput> project_return(const TxView& view, const Projection& projection, const Params& params,
                                   std::vector<Row> rows, bool top_k) {
  RowProjector projector(view, projection, nullptr, params, top_k);
  QDB_TRY(feed_rows(projector, std::move(rows)));
  return projector.finish_return();
}

}  // namespace qdb::exec

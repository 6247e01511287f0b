// ORDER BY, SKIP and LIMIT of a projection: the sort of a plain
// projection's cells and keys as rows come, the heap of the best rows under
// a small LIMIT, the sort of finished rows, and the counts of SKIP and LIMIT.
#include "query/exec/projection_state.h"

#include <cmath>

#include "query/exec/evaluate.h"
#include "query/exec/expr_analysis.h"
#include "query/exec/fold.h"
#include "query/exec/sort_keys.h"
#include "query/exec/value_compare.h"
#include "value/value_order.h"

namespace qdb::exec {

using namespace projecting;

namespace {

// Puts a full part aside before a row that would grow it.
template <class T>
void spill_full(std::vector<T>& part, std::vector<std::vector<T>>& done, std::size_t adding) {
  // A part under 8192 elements just grows in place. A full one from there on moves to `done`
  // whole, and the next reserves as much as everything so far: parts of 8192, 8192, 16384, then
  // 32768 elements.
  constexpr std::size_t kSpillFrom = std::size_t{1} << 13;
  if (part.size() + adding <= part.capacity() || part.size() < kSpillFrom) return;
  std::size_t next = part.size();
  for (const std::vector<T>& d : done) next += d.size();
  done.push_back(std::move(part));
  part = std::vector<T>();
  part.reserve(next);
}

}  // namespace

RowProjector::State::SortRelease::~SortRelease() {
  static constexpr std::size_t kHandOffCells = 4096;
  struct Buffers {
    std::vector<std::vector<RowValue>> done_cells;
    std::vector<std::vector<Value>> done_keys;
    std::vector<std::vector<RowValue>> later_cells;
    std::vector<std::vector<Value>> later_keys;
    std::vector<RowValue> sort_cells;
    std::vector<Value> sort_keys;
  };
  // Once finish_sort has succeeded, the cells belong to its Projected, so only the keys are left
  // to count here.
  std::size_t cells = s.sort_cells.size() + s.sort_keys.size();
  for (const auto& part : s.done_cells) cells += part.size();
  for (const auto& part : s.later_cells) cells += part.size();
  for (const auto& part : s.done_keys) cells += part.size();
  for (const auto& part : s.later_keys) cells += part.size();
  if (cells >= kHandOffCells) {
    // A destructor is noexcept by default: a failed allocation that escaped it would end the
    // process.
    try {
      release_later(std::make_shared<Buffers>(
                        Buffers{std::move(s.done_cells), std::move(s.done_keys), std::move(s.later_cells),
                                std::move(s.later_keys), std::move(s.sort_cells), std::move(s.sort_keys)}),
                    cells * sizeof(Value));
    } catch (const std::bad_alloc&) {
      // Let go of here, with the state.
    }
  }
}

// Must run before any of a row's cells or keys are pushed. Asking for room for the whole row keeps
// each row within one part, which finish_sort relies on when it divides a part's size by the
// width. Cells and keys fill at different rates, so their parts may break at different rows.
void RowProjector::State::spill_sort_parts() {
  spill_full(sort_cells, done_cells, p.items.size());
  spill_full(sort_keys, done_keys, sort_plan.size());
}

// Decides once, not per row, how each key is read. With RETURN n.age AS age ORDER BY age, age + 1,
// n.name the first key copies column 0, the second is evaluated with the columns bound, and the
// third over the input row alone.
void RowProjector::State::plan_sort() {
  for (const ReturnItem& item : p.items) {
    sort_columns.push_back(item.alias ? *item.alias : expr_display_text(item.expr));
  }
  for (const OrderKey& key : p.order_by) {
    SortKey k;
    if (const auto* v = std::get_if<Expr::Variable>(&key.expr.v)) {
      if (auto pos = std::ranges::find(sort_columns, v->name); pos != sort_columns.end()) {
        k.column = static_cast<std::size_t>(pos - sort_columns.begin());
      }
    }
    if (!k.column) k.reads_columns = order_key_reads_columns(key.expr, sort_columns);
    sort_plan.push_back(k);
  }
}

Result<> RowProjector::State::sort_push(const Row& row) {
  spill_sort_parts();
  // Taken after the spill, which may have left sort_cells empty. Column c of this row is at first
  // + c.
  const std::size_t first = sort_cells.size();
  for (const ReturnItem& item : p.items) sort_cells.push_back(QDB_TRY(eval_cell(view, item.expr, row, params)));
  ++sort_rows;
  // After the first failing key sort_keys stops growing and may end in the middle of a row, while
  // the cells and sort_rows go on. So finish_sort has to return key_error before it reads any key.
  if (key_error) return {};
  std::optional<Row> extended;
  for (std::size_t k = 0; k < sort_plan.size(); ++k) {
    Result<Value> key = [&]() -> Result<Value> {
      if (sort_plan[k].column) {
        const RowValue& c = sort_cells[first + *sort_plan[k].column];
        if (c.is_value()) return c.value();
        return cell_value(view, c);
      }
      if (sort_plan[k].reads_columns) {
        // The input row is copied only for a key that needs the columns, and at most once per row
        // however many such keys there are.
        if (!extended) {
          extended = row;
          for (std::size_t c = 0; c < sort_columns.size(); ++c) {
            extended->bind_str(sort_columns[c], sort_cells[first + c]);
          }
        }
        return evaluate_expr(view, p.order_by[k].expr, *extended, params);
      }
      return evaluate_expr(view, p.order_by[k].expr, row, params);
    }();
    if (!key) {
      key_error = std::move(key.error());
      return {};
    }
    sort_keys.push_back(std::move(*key));
    // Going past the cap is kept as a key error too, so it surfaces in finish_sort and not here.
    if (auto added = order_tally.add(approx_bytes(sort_keys.back()) + sizeof(std::size_t)); !added) {
      key_error = std::move(added.error());
      return {};
    }
  }
  return {};
}

Result<> RowProjector::State::finish_sort(Projected& out) {
  if (key_error) return Unexpected(std::move(*key_error));
  const std::uint64_t skip = p.skip ? QDB_TRY(eval_count_argument(**p.skip, params, "SKIP")) : 0;
  // Without a LIMIT, every row (a count no list reaches).
  const std::uint64_t most = p.limit ? QDB_TRY(eval_count_argument(**p.limit, params, "LIMIT")) : UINT64_MAX;
  std::optional<std::uint64_t> keep;
  // SKIP 10 LIMIT 5 asks the sort for 15 positions; the first 10 are then erased and 5 remain. The
  // sum saturates rather than wrapping to a small count.
  if (p.limit) keep = skip > UINT64_MAX - most ? UINT64_MAX : skip + most;
  // The key parts go in the same row order as the cell parts below (done, current, later), since a
  // position in out.order counts rows across both. The spans own nothing: the key lists must stay
  // unchanged until sorted_order returns.
  std::vector<std::span<const Value>> key_parts;
  for (const std::vector<Value>& k : done_keys) key_parts.emplace_back(k);
  key_parts.emplace_back(sort_keys);
  for (const std::vector<Value>& k : later_keys) key_parts.emplace_back(k);
  out.order = QDB_TRY(sorted_order(p.order_by, key_parts, sort_rows, keep));
  // A SKIP beyond the last row drops all of them and is no error.
  const std::size_t drop = std::min<std::uint64_t>(skip, out.order.size());
  out.order.erase(out.order.begin(), out.order.begin() + static_cast<std::ptrdiff_t>(drop));
  if (most < out.order.size()) out.order.resize(most);
  const std::size_t width = p.items.size();
  out.flat.reserve(done_cells.size() + 1 + later_cells.size());
  for (std::vector<RowValue>& c : done_cells) out.flat.push_back(std::move(c));
  done_cells.clear();
  out.flat.push_back(std::move(sort_cells));
  for (std::vector<RowValue>& c : later_cells) out.flat.push_back(std::move(c));
  later_cells.clear();
  std::size_t start = 0;
  // With 3 columns, parts of 16383 and 600 cells start at rows 0 and 5461. An empty part shares
  // its start with the next one, and the upper_bound in cells_of settles on the later of the two,
  // so lookups still find the row.
  for (const std::vector<RowValue>& c : out.flat) {
    out.part_starts.push_back(start);
    start += width == 0 ? 0 : c.size() / width;
  }
  out.is_flat = true;
  return {};
}

bool RowProjector::selects_by(std::string_view variable) const {
  return s_->heap_k && s_->heap_variable == variable;
}

// Whether a row with this sort key can be skipped unprojected. Needs the heap and a single key,
// which selects_by confirms: heap_k is read here unchecked. With ORDER BY x LIMIT 3 holding 2, 5
// and 9, a 9 is passed over and an 8 is not.
bool RowProjector::passes_over(const Value& value) {
  State& s = *s_;
  // A map may stand for a node or relationship, which the row would hold
  // instead of the value.
  if (!s.started || value.is(Value::Kind::Map)) return false;
  const std::vector<TopK::Entry>& held = s.heap.entries();
  if (*s.heap_k != 0) {
    if (held.size() < *s.heap_k) return false;
    // The row comes after every held one, so it is kept only when its key
    // sorts strictly before the last kept key.
    std::weak_ordering c = sort_cmp_values(value, held.front().keys[0]);
    // `0 <=> c` swaps less and greater, so "before" follows the key's direction.
    if (s.p.order_by[0].desc) c = 0 <=> c;
    if (c < 0) return false;
  }
  // A skipped row still takes a position, so ties among later rows, and among parts joined by
  // merge_later, fall as if it had been pushed.
  ++s.pushed;
  return true;
}

const std::vector<Expr>* RowProjector::selection_keys() const { return s_->heap_k ? &s_->heap_keys : nullptr; }

// The same test for a full set of keys, with `pushed` as the row's position to settle ties. Unlike
// passes_over it may be called without a heap, and then answers false.
bool RowProjector::passes_over_keys(std::span<const Value> keys) {
  State& s = *s_;
  if (!s.heap_k || !s.started || s.heap.would_keep(keys, s.pushed, *s.heap_k, s.p.order_by)) return false;
  ++s.pushed;
  return true;
}

std::span<const Value> RowProjector::selection_bound() const {
  const State& s = *s_;
  // An empty span means there is no bound yet: after two rows under LIMIT 3, for instance. LIMIT 0
  // is tested by itself because its empty heap counts as full and has no front. The span points
  // into the heap and lasts only until the heap changes.
  if (!s.heap_k || !s.started || *s.heap_k == 0 || s.heap.entries().size() < *s.heap_k) return {};
  return s.heap.entries().front().keys;
}

void RowProjector::pass_over(std::uint64_t n) { s_->pushed += n; }

namespace projecting {

// In an aggregating projection an ORDER BY key reads each aggregate it
// shares with an item through that item's column: the group's value, which
// no single row holds.
Result<std::vector<OrderKey>> grouped_order_keys(const Projection& p, const std::vector<std::string>& columns,
                                                 const std::vector<bool>& aggregating) {
  // The items are the last columns; any columns before them come from elsewhere. With 5 columns
  // and 2 items, item 0 is column 3.
  const std::size_t first_item = columns.size() - p.items.size();
  std::vector<std::string> item_texts(p.items.size());
  for (std::size_t i = 0; i < p.items.size(); ++i) {
    // The text is that of the whole item, so an aggregate inside a larger item, as in count(*) +
    // 1, does not match a key's count(*).
    if (aggregating[i]) item_texts[i] = debug_string(p.items[i].expr);
  }
  // Works on a copy, as the walk rewrites calls in place: with count(*) AS c, the key count(*) * 2
  // becomes c * 2.
  std::vector<OrderKey> keys = p.order_by;
  for (OrderKey& key : keys) {
    std::optional<std::string> unmatched;
    walk_aggregates(key.expr, [&](Expr& call) {
      const std::string text = debug_string(call);
      for (std::size_t i = 0; i < p.items.size(); ++i) {
        if (aggregating[i] && item_texts[i] == text) {
          call = Expr::Variable{columns[first_item + i]};
          return;
        }
      }
      if (!unmatched) unmatched = expr_display_text(call);
    });
    if (unmatched) {
      return Unexpected(query_error("ORDER BY can only sort by an aggregate the projection returns: `{}`", *unmatched));
    }
  }
  return keys;
}

Result<> order_rows(const TxView& view, const std::vector<OrderKey>& order_by, const std::vector<std::string>& columns,
                    const Params& params, std::vector<OutRow>& rows, std::optional<std::uint64_t> keep) {
  // The keys of every row in one flat list (row i's keys at i * width), and
  // the rows sorted as positions into it.
  const std::size_t width = order_by.size();
  // For each key that is a bare column name, the column's place, looked up once for all rows.
  std::vector<std::optional<std::size_t>> column_of(width);
  for (std::size_t k = 0; k < width; ++k) {
    if (const auto* v = std::get_if<Expr::Variable>(&order_by[k].expr.v)) {
      if (auto pos = std::ranges::find(columns, v->name); pos != columns.end()) {
        column_of[k] = static_cast<std::size_t>(pos - columns.begin());
      }
    }
  }
  std::vector<Value> keys;
  keys.reserve(rows.size() * width);
  MemoryTally tally("ORDER BY");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    QDB_TRY(poll_query_control());
    std::optional<Row> extended;
    for (std::size_t k = 0; k < width; ++k) {
      const OrderKey& key = order_by[k];
      if (column_of[k]) {
        const RowValue& c = rows[i].cells[*column_of[k]];
        keys.push_back(c.is_value() ? c.value() : QDB_TRY(cell_value(view, c)));
      } else if (order_key_reads_columns(key.expr, columns)) {
        if (!extended) {
          extended = rows[i].source;
          for (std::size_t c = 0; c < columns.size(); ++c) extended->bind_str(columns[c], rows[i].cells[c]);
        }
        keys.push_back(QDB_TRY(evaluate_expr(view, key.expr, *extended, params)));
      } else {
        keys.push_back(QDB_TRY(evaluate_expr(view, key.expr, rows[i].source, params)));
      }
      // A failure returns at once here, unlike in sort_push: all the rows are already projected.
      QDB_TRY(tally.add(approx_bytes(keys.back()) + sizeof(std::size_t)));
    }
  }
  const std::vector<std::size_t> order = QDB_TRY(sorted_order(order_by, keys, rows.size(), keep));
  std::vector<OutRow> sorted;
  sorted.reserve(order.size());
  // The rows are moved from only now, so an error in any key or in the sort leaves `rows` as it
  // was. Rows outside `order` are freed with the old list.
  for (std::size_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
  return {};
}

}  // namespace projecting

// Takes whole floats as well as integers: 5.0 counts as 5, while 2.5, NaN, infinity and
// non-numbers are refused.
Result<std::uint64_t> eval_count_argument(const Expr& expr, const Params& params, const char* keyword) {
  const Value v = QDB_TRY(fold_constant(expr, params));
  if (v.is(Value::Kind::Int)) {
    if (v.as_int() < 0) return Unexpected(query_error("{} must be non-negative", keyword));
    return static_cast<std::uint64_t>(v.as_int());
  }
  if (v.is(Value::Kind::Float)) {
    const double f = v.as_float();
    constexpr double kTwo63 = 9223372036854775808.0;
    if (std::isfinite(f) && std::trunc(f) == f && std::fabs(f) <= kTwo63) {
      if (f < 0) return Unexpected(query_error("{} must be non-negative", keyword));
      // The largest signed 64-bit integer has no exact double and rounds up to 2^63, so that value
      // is taken as the integer maximum.
      if (f == kTwo63) return std::uint64_t{9223372036854775807ULL};
      return static_cast<std::uint64_t>(f);
    }
  }
  return Unexpected(query_error("{} must be an integer, got {}", keyword, value_type_name(v)));
}

Result<std::int64_t> value_as_integer(const Value& v) {
  if (v.is(Value::Kind::Int)) return v.as_int();
  if (v.is(Value::Kind::Float)) {
    const double f = v.as_float();
    // The upper bound is exclusive because 2^63 does not fit an int64 and casting it would be
    // undefined; -2^63 does fit.
    if (std::isfinite(f) && std::trunc(f) == f && f >= -9223372036854775808.0 && f < 9223372036854775808.0) {
      return static_cast<std::int64_t>(f);
    }
  }
  return Unexpected(EngineError::query("expected an integer"));
}

// The first key that differs decides. Under x, y DESC, (1, 5) comes before (1, 2). Keys beyond the
// shorter list are not compared.
std::weak_ordering compare_order_keys(const std::vector<OrderKey>& order_by, const std::vector<Value>& a,
                                      const std::vector<Value>& b) {
  for (std::size_t i = 0; i < order_by.size() && i < a.size() && i < b.size(); ++i) {
    std::weak_ordering c = sort_cmp_values(a[i], b[i]);
    if (order_by[i].desc) c = 0 <=> c;
    if (c != 0) return c;
  }
  return std::weak_ordering::equivalent;
}

bool order_key_reads_columns(const Expr& key, const std::vector<std::string>& columns) {
  // Callers match a bare variable against the columns themselves before asking, so false here does
  // not mean that it names no column.
  if (key.is<Expr::Variable>()) return false;
  // Every read variable the key has outside the columns: a key that reads
  // none of the columns leaves the walk with the scope unchanged.
  std::vector<std::string> scope;
  // For n.age + total with the column total, the first pass finds n and adds it to the scope, and
  // the second finds total and answers true. Without that push the same variable would come back
  // forever.
  for (;;) {
    std::optional<std::string> v = first_unbound_variable(key, scope);
    if (!v) return false;
    if (std::ranges::find(columns, *v) != columns.end()) return true;
    scope.push_back(std::move(*v));
  }
}

}  // namespace qdb::exec

// Rows taken as a scan's read-ahead columns (RowProjector::push_columns):
// the values of a label scan's properties read where they stand, for a
// grouping counting rows, a DISTINCT or a full sort over such properties.
#include "query/exec/projection_state.h"

namespace qdb::exec {

using namespace projecting;

namespace {

// Must agree with CellsHash over the same values held as cells: rows sent through row_path reach
// the same index by that hash, and a mismatch would give one key two groups.
std::uint64_t values_hash(std::span<const Value* const> values) {
  std::uint64_t h = values.size();
  for (const Value* v : values) h = cells_hash_step(h, value_cell_hash(*v));
  return h;
}
// Compares values.size() positions, so both lists must have the same length. A cell that holds an
// element instead of a value never matches.
bool same_values(const Cells& keys, std::span<const Value* const> values) {
  for (std::size_t k = 0; k < values.size(); ++k) {
    if (!keys[k].is_value() || !values_identical(keys[k].value(), *values[k])) return false;
  }
  return true;
}
Cells cells_of(std::span<const Value* const> values) {
  Cells cells;
  cells.reserve(values.size());
  for (const Value* v : values) cells.emplace_back(*v);
  return cells;
}

}  // namespace

// add_count(1) serves every accumulator because takes_columns admits no aggregate but count(*); it
// also refuses groupings that keep a first row, hence the empty Row. The sequence moves on after
// the group is made: from 0, the keys a, b, a stamp a with 0 and b with 1.
Result<> RowProjector::State::add_key_values(std::span<const Value* const> values) {
  const std::uint64_t h = values_hash(values);
  std::size_t g = index.find_by(h, [&](std::size_t at) { return same_values(groups[at].keys, values); });
  if (g == GroupIndex::kNone) g = QDB_TRY(add_keyed_group(h, cells_of(values), Row()));
  if (folding) ++now.seq;
  for (Accumulator& a : groups[g].accs) a.add_count(1);
  return {};
}

// The place is drawn before the lookup, so a repeat uses one up too. It is handed on to
// add_distinct, which would otherwise draw a second one for the same row.
Result<> RowProjector::State::add_distinct_values(std::span<const Value* const> values) {
  const std::optional<FirstSeen> seen = folding ? std::optional<FirstSeen>(next_seen()) : std::nullopt;
  const std::uint64_t h = values_hash(values);
  const std::size_t at = distinct_index.find_by(h, [&](std::size_t i) { return same_values(out[i].cells, values); });
  if (at == GroupIndex::kNone) return add_distinct(OutRow{cells_of(values), Row()}, seen);
  if (seen) out_seen[at] = std::min(out_seen[at], *seen);
  return {};
}

// `values` holds the items first, then the sort keys. A tally failure is kept in key_error instead
// of returned: later rows still add their cells and are counted, but add no more keys.
Result<> RowProjector::State::sort_values(std::span<const Value* const> values) {
  const std::size_t items = p.items.size();
  spill_sort_parts();
  for (std::size_t i = 0; i < items; ++i) sort_cells.emplace_back(*values[i]);
  ++sort_rows;
  if (key_error) return {};
  for (std::size_t k = items; k < values.size(); ++k) {
    sort_keys.push_back(*values[k]);
    if (auto added = order_tally.add(approx_bytes(sort_keys.back()) + sizeof(std::size_t)); !added) {
      key_error = std::move(added.error());
      return {};
    }
  }
  return {};
}

bool RowProjector::takes_columns(std::string_view var) const {
  const State& s = *s_;
  const auto property_of_var = [&](const Expr& e) {
    const auto* prop = std::get_if<Expr::Property>(&e.v);
    const auto* base = prop != nullptr ? std::get_if<Expr::Variable>(&prop->base->v) : nullptr;
    return base != nullptr && base->name == var;
  };
  if (s.sorting && !s.p.star) {
    // A key naming an output column reads the cell made from the columns;
    // any other must be a property of var read where no column shadows it.
    if (!std::ranges::all_of(s.p.items, [&](const ReturnItem& i) { return property_of_var(i.expr); })) return false;
    for (std::size_t k = 0; k < s.sort_plan.size(); ++k) {
      if (s.sort_plan[k].column) continue;
      if (s.sort_plan[k].reads_columns || !property_of_var(s.p.order_by[k].expr)) return false;
    }
    return true;
  }
  if (s.p.star || s.heap_k || s.sorting || s.keeps_first || s.stop_after) return false;
  if (!s.grouped && !s.distinct_streamed) return false;
  bool keyed = false;
  for (std::size_t i = 0; i < s.p.items.size(); ++i) {
    const Expr& e = s.p.items[i].expr;
    if (s.aggregating[i]) {
      // The call must be the whole item: count(*) + 1 holds it inside a larger expression and is
      // refused.
      if (s.calls[i].size() != 1 || s.calls[i][0] != &e || !e.is<Expr::CountStar>()) return false;
      continue;
    }
    if (!property_of_var(e)) return false;
    keyed = true;
  }
  // False for count(*) alone, which has no property to read.
  return keyed;
}

Result<std::uint64_t> RowProjector::push_columns(const NodeColumns& columns, std::size_t rows,
                                                 std::span<const PropKeyId> keys,
                                                 FunctionRef<Result<bool>(std::size_t)> row_path) {
  static const Value kNull;
  State& s = *s_;
  s.started = true;
  // The places are worked out on the first call and reused, so later calls must pass the same keys
  // in the same order.
  if (!s.column_keys) {
    const auto place = [&](const Expr& e) -> std::optional<std::size_t> {
      const std::optional<PropKeyId> id = s.view.prop_key_id(e.as<Expr::Property>().key);
      const auto at = id ? std::ranges::find(keys, *id) : keys.end();
      // A property with no id, or not among `keys`, gets no place and reads as null in every
      // covered row.
      if (at == keys.end()) return std::nullopt;
      return static_cast<std::size_t>(at - keys.begin());
    };
    s.column_keys.emplace();
    for (std::size_t i = 0; i < s.p.items.size(); ++i) {
      if (!s.aggregating[i]) s.column_keys->push_back(place(s.p.items[i].expr));
    }
    // A sort key after the items: the item's place again, or its property's.
    for (std::size_t k = 0; s.sorting && k < s.sort_plan.size(); ++k) {
      // With the keys a, b, c, RETURN n.a, n.b ORDER BY n.b, n.c gives the places 0, 1, 1, 2 when
      // the plan reads n.b from column 1.
      s.column_keys->push_back(s.sort_plan[k].column ? (*s.column_keys)[*s.sort_plan[k].column]
                                                     : place(s.p.order_by[k].expr));
    }
  }
  std::vector<const Value*>& values = s.column_values;
  std::uint64_t taken = 0;
  for (std::size_t i = 0; i < rows; ++i) {
    if (i % 1024 == 0) QDB_TRY(poll_query_control());
    values.clear();
    bool covered = true;
    for (const std::optional<std::size_t>& at : *s.column_keys) {
      const std::optional<Value>* v = at ? columns.at(i, *at) : nullptr;
      // A null pointer means the columns do not cover this node; an empty optional means a covered
      // node without the property, which becomes null below.
      if (at && v == nullptr) {
        covered = false;
        break;
      }
      values.push_back(v != nullptr && *v ? &**v : &kNull);
    }
    if (!covered) {
      // row_path takes the row itself, so it is left out of `taken`; a false answer ends the scan
      // early.
      if (!QDB_TRY(row_path(i))) return taken;
      continue;
    }
    ++taken;
    if (s.sorting) {
      QDB_TRY(s.sort_values(values));
    } else if (s.grouped) {
      QDB_TRY(s.add_key_values(values));
    } else {
      QDB_TRY(s.add_distinct_values(values));
    }
  }
  return taken;
}

}  // namespace qdb::exec

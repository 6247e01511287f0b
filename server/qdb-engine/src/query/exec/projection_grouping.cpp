// Grouping and its aggregates: rows (one by one or as a batch's columns)
// into the groups of their keys, each group's accumulators, the groups
// answered as rows; and what the clauses ask of a grouping projection.
#include "query/exec/projection_state.h"

#include "query/exec/count_store.h"
#include "query/exec/expr_analysis.h"
#include "query/exec/match.h"

namespace qdb::exec {

using namespace projecting;

namespace projecting {

std::uint64_t new_group_bytes(const Cells& keys, std::size_t aggregates) {
  return allocation_bytes(keys.size() * sizeof(RowValue)) + 2 * sizeof(Group) +
         (aggregates != 0 ? allocation_bytes(aggregates * sizeof(Accumulator)) : 0) + 3 * GroupIndex::slot_bytes();
}

}  // namespace projecting

// Accumulators are laid out by item, then by call within the item, and add_batch and group_rows
// count through them in that order. RETURN k, sum(x) / count(x), max(y) gives sum 0, count 1 and
// max 2. The group is not entered in the index, which a keyless grouping does without.
std::size_t RowProjector::State::new_group(Cells keys, const Row& row) {
  Group g{std::move(keys), keeps_first ? row : Row(), {}, 0, {}};
  for (std::size_t i = 0; i < p.items.size(); ++i) {
    for (const Expr* c : calls[i]) g.accs.emplace_back(*c);
  }
  groups.push_back(std::move(g));
  return groups.size() - 1;
}

// The caller must have looked `keys` up under `h` and missed, since no check for a duplicate is
// made here. Charging and growing come first, so a failure there adds no group. The keys are
// copied because callers pass their scratch list.
Result<std::size_t> RowProjector::State::add_keyed_group(std::uint64_t h, const Cells& keys, const Row& first) {
  std::size_t aggregates = 0;
  for (const auto& item_calls : calls) aggregates += item_calls.size();
  QDB_TRY(tally.add(2 * approx_bytes(keys) + new_group_bytes(keys, aggregates)));
  QDB_TRY(grow_when_full(groups));
  if (index.full()) QDB_TRY(index.grow_polled());
  const std::size_t g = new_group(keys, first);
  groups[g].hash = h;
  if (folding) groups[g].seen = now;
  index.insert(h, g, groups[g].keys);
  return g;
}

Result<> RowProjector::State::add_to_group(const Row& row) {
  if (keyless()) {
    // No grouping keys: one group for every row.
    if (groups.empty()) new_group({}, row);
    for (Accumulator& a : groups.front().accs) QDB_TRY(a.add(view, row, params, tally));
    return {};
  }
  // One key list reused from row to row; a new group takes a copy.
  Cells& keys = scratch_keys;
  keys.clear();
  // Star columns come before the items in the key; group_rows reads them back in the same order.
  for (const std::string& name : star) {
    const RowValue* c = row.bound_cell(name);
    // An unbound name is keyed as null, so it shares a group with rows where the name is bound to
    // null.
    keys.push_back(c ? *c : RowValue(Value::null()));
  }
  // Column positions hold for one layout only, so they are looked up again by name when a row with
  // another layout comes.
  if (!key_columns_ready || row.layout() != key_layout) resolve_key_columns(row);
  for (std::size_t i = 0; i < p.items.size(); ++i) {
    if (aggregating[i]) continue;
    const KeyColumn& k = key_columns[i];
    if (!k.variable) {
      keys.push_back(QDB_TRY(eval_cell(view, p.items[i].expr, row, params)));
      continue;
    }
    // The size check covers a row with fewer cells than its layout has names; a missing or unbound
    // cell becomes null.
    const RowCell* c = k.at && *k.at < row.size() ? &row.cell(*k.at) : nullptr;
    keys.push_back(c != nullptr && *c ? **c : RowValue(Value::null()));
  }
  const std::uint64_t h = CellsHash{}(keys);
  std::size_t g = index.find(h, keys, [&](std::size_t at) -> const Cells& { return groups[at].keys; });
  if (g == GroupIndex::kNone) g = QDB_TRY(add_keyed_group(h, keys, row));
  // A group's first row came before: the place of the rows a part takes
  // only grows (its chunks come in order).
  if (folding) ++now.seq;
  for (Accumulator& a : groups[g].accs) QDB_TRY(a.add(view, row, params, tally));
  return {};
}

bool RowProjector::State::takes_batches() const {
  // add_batch builds its keys from the items alone, so a star projection has to go row by row.
  if (!grouped || p.star) return false;
  for (std::size_t i = 0; i < p.items.size(); ++i) {
    if (!aggregating[i] && !batchable(p.items[i].expr)) return false;
    for (const Expr* c : calls[i]) {
      if (!Accumulator(*c).takes_batches()) return false;
    }
  }
  return true;
}

// False means an expression could not be evaluated over the batch, and that no row was taken, so
// the caller can push the same rows one by one. That is why every key and argument is evaluated
// before `started` or a group changes.
Result<bool> RowProjector::State::add_batch(const RowBatch& b) {
  const std::size_t n = b.size();
  std::size_t keys = 0;
  std::size_t args = 0;
  for (std::size_t i = 0; i < p.items.size(); ++i) {
    if (!aggregating[i]) ++keys;
    args += calls[i].size();
  }
  batch_keys.resize(keys);
  batch_args.resize(args);
  std::size_t k = 0;
  std::size_t a = 0;
  for (std::size_t i = 0; i < p.items.size(); ++i) {
    if (!aggregating[i] && !eval_batch(view, params, p.items[i].expr, b, true, batch_keys[k++])) return false;
    for (const Expr* c : calls[i]) {
      const Expr* arg = Accumulator(*c).argument();
      if (arg != nullptr && !eval_batch(view, params, *arg, b, true, batch_args[a])) return false;
      // A count(*) fills no slot but still uses one up, which keeps batch_args[i] in step with
      // accs[i].
      ++a;
    }
  }
  started = true;
  if (keyless()) {
    if (groups.empty()) new_group({}, keeps_first ? b.row(0) : Row());
    std::vector<Accumulator>& accs = groups.front().accs;
    // A single accumulator can take the whole range at once. Several are fed row by row, as in
    // add_to_group, so the first error met is that of the earliest row.
    if (accs.size() == 1) {
      QDB_TRY(add_values(accs[0], batch_args[0], 0, n));
      return true;
    }
    for (std::size_t r = 0; r < n; ++r) {
      for (std::size_t i = 0; i < accs.size(); ++i) QDB_TRY(add_values(accs[i], batch_args[i], r, r + 1));
    }
    return true;
  }
  // A lone integer column is looked up by the number itself, and a key cell is built only for a
  // new group. int_key_hash must equal CellsHash of that one cell, as rows pushed singly share the
  // index.
  const bool int_key = keys == 1 && !batch_keys[0].is_constant() && batch_keys[0].column().kind == ColumnKind::Ints;
  // count(*) alone needs no argument values.
  const bool counts_only = std::ranges::all_of(calls, [](const std::vector<const Expr*>& cs) {
    return std::ranges::all_of(cs, [](const Expr* c) { return c->is<Expr::CountStar>(); });
  });
  // The group of each row first, then the rows into their groups' accumulators
  // (the lookups do not wait on the accumulators' memory). A group that
  // cannot be made ends the lookups; the rows before it go in first.
  for (std::size_t g = group_accs.size(); g < groups.size(); ++g) group_accs.push_back(groups[g].accs.data());
  batch_groups.resize(n);
  std::size_t looked_up = 0;
  std::optional<EngineError> failed;
  for (; looked_up < n; ++looked_up) {
    const std::size_t r = looked_up;
    std::uint64_t h = 0;
    std::size_t g = GroupIndex::kNone;
    if (int_key) {
      const std::int64_t x = batch_keys[0].column().ints[r];
      h = int_key_hash(x);
      g = index.find_int(h, x);
      if (g == GroupIndex::kNone) {
        scratch_keys.clear();
        scratch_keys.push_back(RowValue(Value::integer(x)));
      }
    } else {
      scratch_keys.clear();
      for (const BatchValues& v : batch_keys) scratch_keys.push_back(v.cell(r));
      h = CellsHash{}(scratch_keys);
      g = index.find(h, scratch_keys, [&](std::size_t at) -> const Cells& { return groups[at].keys; });
    }
    if (g == GroupIndex::kNone) {
      auto made = add_keyed_group(h, scratch_keys, keeps_first ? b.row(r) : Row());
      if (!made) {
        // The error is held back until the rows already looked up have reached their accumulators.
        failed = std::move(made.error());
        break;
      }
      g = *made;
      // These pointers outlive growth of `groups` because a moved vector keeps its buffer; adding
      // accumulators to an existing group would break them.
      group_accs.push_back(groups[g].accs.data());
    }
    if (folding) ++now.seq;
    batch_groups[r] = g;
  }
  const std::size_t width = groups.empty() ? 0 : groups.front().accs.size();
  constexpr std::size_t kAhead = 8;
  for (std::size_t r = 0; r < looked_up; ++r) {
    // Fetches the accumulators of the row eight ahead: row 0 asks for those of row 8.
    if (r + kAhead < looked_up) __builtin_prefetch(group_accs[batch_groups[r + kAhead]]);
    Accumulator* accs = group_accs[batch_groups[r]];
    if (counts_only) {
      for (std::size_t i = 0; i < width; ++i) accs[i].add_count(1);
      continue;
    }
    for (std::size_t i = 0; i < width; ++i) QDB_TRY(add_values(accs[i], batch_args[i], r, r + 1));
  }
  // An accumulator error in the loop above returns first, so if row 3 fails to add and row 5 fails
  // to get a group, row 3's error is the answer.
  if (failed) return Unexpected(std::move(*failed));
  return true;
}

// Takes the rows from `from` up to but not including `to`. An accumulator without an argument
// ignores `v`, whose slot was never filled for it.
Result<> RowProjector::State::add_values(Accumulator& acc, const BatchValues& v, std::size_t from,
                                          std::size_t to) {
  if (acc.argument() == nullptr) {
    acc.add_count(to - from);
    return {};
  }
  // The constant check comes first because column() is only for values that vary over the batch;
  // constants go through the cell loop.
  if (!v.is_constant() && v.column().kind == ColumnKind::Ints) {
    return acc.add_ints(view, v.column().ints.subspan(from, to - from), tally);
  }
  static const Row kNoRow;
  for (std::size_t r = from; r < to; ++r) QDB_TRY(acc.add_cell(view, v.cell(r), kNoRow, params, tally));
  return {};
}

void RowProjector::State::resolve_key_columns(const Row& row) {
  key_layout = row.layout();
  key_columns_ready = true;
  key_columns.assign(p.items.size(), KeyColumn{});
  for (std::size_t i = 0; i < p.items.size(); ++i) {
    const auto* v = std::get_if<Expr::Variable>(&p.items[i].expr.v);
    if (aggregating[i] || v == nullptr) continue;
    // The item is marked as a variable even when the layout lacks its name; add_to_group then keys
    // it as null instead of evaluating it.
    key_columns[i] = KeyColumn{true, key_layout ? key_layout->find(v->name) : std::nullopt};
  }
}

Result<std::vector<RowProjector::State::OutRow>> RowProjector::State::group_rows() {
  // Aggregating over no rows without grouping keys still answers one row.
  const bool keyed = !star.empty() || std::ranges::any_of(aggregating, [](bool b) { return !b; });
  // With no input, RETURN count(*) answers one row from this empty group, while RETURN n.x,
  // count(*) answers none.
  if (groups.empty() && !keyed) new_group({}, Row());
  std::vector<OutRow> rows;
  rows.reserve(groups.size());
  std::size_t made = 0;
  for (Group& g : groups) {
    if (++made % 1024 == 0) QDB_TRY(poll_query_control());
    OutRow o;
    std::size_t key = 0;
    std::size_t acc = 0;
    for (std::size_t s = 0; s < star.size(); ++s) o.cells.push_back(g.keys[key++]);
    for (std::size_t i = 0; i < p.items.size(); ++i) {
      if (!aggregating[i]) {
        o.cells.push_back(g.keys[key++]);
        continue;
      }
      const Expr& e = p.items[i].expr;
      // When the aggregate is the whole item, its result is the cell. For sum(x) + 1 the calls are
      // finished first, then the rest is evaluated with their results against the group's first
      // row.
      if (calls[i].size() == 1 && calls[i][0] == &e) {
        o.cells.push_back(RowValue(QDB_TRY(g.accs[acc++].finish())));
        continue;
      }
      std::vector<Value> results;
      for (std::size_t c = 0; c < calls[i].size(); ++c) results.push_back(QDB_TRY(g.accs[acc++].finish()));
      o.cells.push_back(QDB_TRY(evaluate_with_aggregates(view, e, results, g.first, params)));
    }
    // Moved only after the last item has read it. This empties the group's first row, so the
    // groups can be turned into rows once.
    o.source = std::move(g.first);
    rows.push_back(std::move(o));
  }
  return rows;
}

bool RowProjector::counts_only(const std::vector<std::string>& names) const {
  const State& s = *s_;
  if (!s.grouped || s.p.star || !s.p.order_by.empty()) return false;
  for (std::size_t i = 0; i < s.p.items.size(); ++i) {
    const Expr& e = s.p.items[i].expr;
    // A grouping key has no calls, so the size test refuses it too; what passes has a single
    // group.
    if (s.calls[i].size() != 1 || s.calls[i][0] != &e || !is_count_call(e, names)) return false;
  }
  return true;
}

// Relies on counts_only having answered true: add_count is right for every accumulator only if
// each is a count that `row` would raise by one. With n zero no group is made here.
void RowProjector::push_count(const Row& row, std::uint64_t n) {
  State& s = *s_;
  if (n == 0) return;
  s.started = true;
  if (s.groups.empty()) s.new_group({}, row);
  for (Accumulator& a : s.groups.front().accs) a.add_count(n);
}

// RETURN n.x, count(DISTINCT m) qualifies. Adding count(*) or sum(DISTINCT m) as another item
// makes it false, and so does having no aggregate at all.
bool ignores_repeated_rows(const Projection& p) {
  if (p.star || p.items.empty()) return false;
  bool any_aggregate = false;
  for (const ReturnItem& item : p.items) {
    bool aggregating = false;
    bool insensitive = true;
    walk_aggregates(item.expr, [&](const Expr& call) {
      aggregating = true;
      const auto* fc = std::get_if<Expr::FunctionCall>(&call.v);
      if (fc == nullptr) {
        insensitive = false;  // count(*)
        return;
      }
      // Collected lists, float totals and the first of equal minima follow
      // the order of the rows.
      if (!fc->distinct || *aggregate_kind(fc->name) != AggregateKind::Count) insensitive = false;
    });
    if (!insensitive) return false;
    any_aggregate = any_aggregate || aggregating;
  }
  return any_aggregate;
}

// An item containing an aggregate is skipped whole, even if it also reads variables outside the
// call. Names come out in the order the items first read them: n.a, m.b, n.c with the names m, n
// gives n, m.
std::vector<std::string> grouping_key_variables(const Projection& p, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const ReturnItem& item : p.items) {
    if (expr_has_aggregate(item.expr)) continue;
    for (const std::string& n : names) {
      if (expr_mentions_variable(item.expr, n) && std::ranges::find(out, n) == out.end()) out.push_back(n);
    }
  }
  return out;
}

}  // namespace qdb::exec

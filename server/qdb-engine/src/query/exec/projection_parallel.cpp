// The parallel paths of a projection: joining the projector of one part of
// a parallel read into another's, in order or (folded in parts) in any
// order and then put back in the order of the rows' first places.
#include "query/exec/projection_state.h"

#include <algorithm>
#include <numeric>

namespace qdb::exec {

using namespace projecting;

bool RowProjector::mergeable() const {
  const State& s = *s_;
  if (!s.grouped) return true;
  for (std::size_t i = 0; i < s.p.items.size(); ++i) {
    for (const Expr* c : s.calls[i]) {
      if (!Accumulator(*c).mergeable()) return false;
    }
  }
  return true;
}

Result<bool> RowProjector::merges_exactly() const {
  std::size_t looked = 0;
  for (const Group& g : s_->groups) {
    if (++looked % 4096 == 0) QDB_TRY(poll_query_control());
    for (const Accumulator& a : g.accs) {
      if (!a.merges_exactly()) return false;
    }
  }
  return true;
}

Result<> RowProjector::merge_later(RowProjector&& later) {
  State& s = *s_;
  State& l = *later.s_;
  s.group_accs.clear();
  if (!s.started && l.started) s.star = l.star;
  s.started = s.started || l.started;
  if (s.heap_k) {
    for (TopK::Entry& e : l.heap.entries()) {
      e.seq += s.pushed;
      s.heap.push(std::move(e), *s.heap_k, s.p.order_by);
    }
    s.pushed += l.pushed;
    return {};
  }
  if (s.sorting) {
    for (auto& c : l.done_cells) s.later_cells.push_back(std::move(c));
    s.later_cells.push_back(std::move(l.sort_cells));
    for (auto& c : l.later_cells) s.later_cells.push_back(std::move(c));
    if (!s.key_error) {
      for (auto& k : l.done_keys) s.later_keys.push_back(std::move(k));
      s.later_keys.push_back(std::move(l.sort_keys));
      for (auto& k : l.later_keys) s.later_keys.push_back(std::move(k));
      s.key_error = std::move(l.key_error);
    }
    // The cap holds for the keys of every part together.
    if (!s.key_error) {
      if (auto added = s.order_tally.add(l.order_tally.used()); !added) s.key_error = std::move(added.error());
    }
    s.sort_rows += l.sort_rows;
    return {};
  }
  if (s.distinct_streamed) {
    for (OutRow& o : l.out) QDB_TRY(s.add_distinct(std::move(o)));
    return {};
  }
  if (!s.grouped) {
    std::move(l.held.begin(), l.held.end(), std::back_inserter(s.held));
    std::move(l.out.begin(), l.out.end(), std::back_inserter(s.out));
    // The rows' charge moves with them.
    const std::uint64_t moved = l.rows_charge.bytes();
    l.rows_charge.reset();
    return charge_query_memory(s.rows_charge, moved);
  }
  if (s.keyless()) {
    if (l.groups.empty()) return {};
    if (s.groups.empty()) {
      s.groups = std::move(l.groups);
      return {};
    }
    Group& into = s.groups.front();
    for (std::size_t a = 0; a < into.accs.size(); ++a) into.accs[a].merge(std::move(l.groups.front().accs[a]));
    return {};
  }
  for (Group& g : l.groups) {
    const std::size_t at =
        s.index.find(g.hash, g.keys, [&](std::size_t i) -> const Cells& { return s.groups[i].keys; });
    if (at == GroupIndex::kNone) {
      QDB_TRY(s.tally.add(2 * approx_bytes(g.keys) + new_group_bytes(g.keys, g.accs.size())));
      s.index.insert(g.hash, s.groups.size(), g.keys);
      s.groups.push_back(std::move(g));
      continue;
    }
    Group& into = s.groups[at];
    for (std::size_t a = 0; a < into.accs.size(); ++a) into.accs[a].merge(std::move(g.accs[a]));
  }
  return {};
}

bool RowProjector::folds_in_any_order() const {
  const State& s = *s_;
  if (s.stop_after || s.heap_k || s.sorting || s.keeps_first) return false;
  if (s.distinct_streamed) return true;
  if (!s.grouped) return false;
  for (std::size_t i = 0; i < s.p.items.size(); ++i) {
    for (const Expr* c : s.calls[i]) {
      if (!Accumulator(*c).folds_in_any_order()) return false;
    }
  }
  return true;
}

void RowProjector::begin_chunk(std::size_t chunk) {
  State& s = *s_;
  s.folding = true;
  s.now.chunk = chunk;
}

Result<> RowProjector::merge_any(RowProjector&& other) {
  State& s = *s_;
  State& o = *other.s_;
  s.group_accs.clear();
  if (!s.started && o.started) s.star = o.star;
  s.started = s.started || o.started;
  // Merging the states of millions of groups takes a while: the statement
  // may be stopped, or asked to yield, meanwhile.
  if (s.distinct_streamed) {
    for (std::size_t i = 0; i < o.out.size(); ++i) {
      if (i % 4096 == 4095) QDB_TRY(poll_query_control());
      QDB_TRY(s.add_distinct(std::move(o.out[i]), o.out_seen[i]));
    }
    return {};
  }
  if (s.keyless()) return merge_later(std::move(other));
  std::size_t merged = 0;
  for (Group& g : o.groups) {
    if (++merged % 4096 == 0) QDB_TRY(poll_query_control());
    const std::size_t at =
        s.index.find(g.hash, g.keys, [&](std::size_t i) -> const Cells& { return s.groups[i].keys; });
    if (at == GroupIndex::kNone) {
      QDB_TRY(s.tally.add(2 * approx_bytes(g.keys) + new_group_bytes(g.keys, g.accs.size())));
      // Both grow by millions of entries at a time past the first parts.
      QDB_TRY(grow_when_full(s.groups));
      if (s.index.full()) QDB_TRY(s.index.grow_polled());
      s.index.insert(g.hash, s.groups.size(), g.keys);
      s.groups.push_back(std::move(g));
      continue;
    }
    Group& into = s.groups[at];
    into.seen = std::min(into.seen, g.seen);
    for (std::size_t a = 0; a < into.accs.size(); ++a) into.accs[a].merge(std::move(g.accs[a]));
  }
  return {};
}

namespace {

// The positions 0..n-1 ordered by `less` (a strict total order on them), as
// sorted runs merged pairwise, polling the statement's control between runs
// and every kPollEvery positions merged: ordering the groups of millions of
// rows takes longer than a writer should wait for the statement to give way.
template <class Less>
Result<std::vector<std::size_t>> positions_polled(std::size_t n, Less less) {
  constexpr std::size_t kRun = 8192;
  constexpr std::size_t kPollEvery = 16384;
  std::vector<std::size_t> from(n);
  std::iota(from.begin(), from.end(), std::size_t{0});
  for (std::size_t at = 0; at < n; at += kRun) {
    QDB_TRY(poll_query_control());
    std::sort(from.begin() + static_cast<std::ptrdiff_t>(at),
              from.begin() + static_cast<std::ptrdiff_t>(std::min(n, at + kRun)), less);
  }
  if (n <= kRun) return from;
  std::vector<std::size_t> to(n);
  std::size_t placed = 0;
  for (std::size_t width = kRun; width < n; width *= 2) {
    for (std::size_t at = 0; at < n; at += 2 * width) {
      const std::size_t mid = std::min(n, at + width);
      const std::size_t end = std::min(n, at + 2 * width);
      std::size_t a = at;
      std::size_t b = mid;
      std::size_t out = at;
      while (a < mid || b < end) {
        if (++placed % kPollEvery == 0) QDB_TRY(poll_query_control());
        to[out++] = b == end || (a < mid && !less(from[b], from[a])) ? from[a++] : from[b++];
      }
    }
    from.swap(to);
  }
  return from;
}

// v in the order of the positions, polling every 4096 moved.
template <class T>
Result<> permute_polled(std::vector<T>& v, const std::vector<std::size_t>& order) {
  std::vector<T> out;
  // The old array (its elements moved out) once permuted, or the elements
  // moved so far when stopped: both go to the release thread when many.
  struct Release {
    std::vector<T>& out;
    ~Release() { release_vector_later(out); }
  } release{out};
  out.reserve(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i % 4096 == 4095) QDB_TRY(poll_query_control());
    out.push_back(std::move(v[order[i]]));
  }
  v.swap(out);
  return {};
}

}  // namespace

Result<> RowProjector::order_by_first_seen() {
  State& s = *s_;
  if (s.distinct_streamed) {
    const std::vector<std::size_t> order = QDB_TRY(
        positions_polled(s.out.size(), [&](std::size_t a, std::size_t b) { return s.out_seen[a] < s.out_seen[b]; }));
    QDB_TRY(permute_polled(s.out, order));
    QDB_TRY(permute_polled(s.out_seen, order));
    s.distinct_index.clear_later();
    for (std::size_t i = 0; i < s.out.size(); ++i) {
      if (i % 4096 == 4095) QDB_TRY(poll_query_control());
      if (s.distinct_index.full()) QDB_TRY(s.distinct_index.grow_polled());
      s.distinct_index.insert(CellsHash{}(s.out[i].cells), i, s.out[i].cells);
    }
    return {};
  }
  s.group_accs.clear();
  // Each group's first row has a place of its own; the position breaks no
  // tie but keeps the order total.
  const std::vector<std::size_t> order =
      QDB_TRY(positions_polled(s.groups.size(), [&](std::size_t a, std::size_t b) {
        return s.groups[a].seen < s.groups[b].seen || (s.groups[a].seen == s.groups[b].seen && a < b);
      }));
  QDB_TRY(permute_polled(s.groups, order));
  s.index.clear_later();
  for (std::size_t i = 0; i < s.groups.size(); ++i) {
    if (i % 4096 == 4095) QDB_TRY(poll_query_control());
    if (s.index.full()) QDB_TRY(s.index.grow_polled());
    s.index.insert(s.groups[i].hash, i, s.groups[i].keys);
  }
  return {};
}

}  // namespace qdb::exec

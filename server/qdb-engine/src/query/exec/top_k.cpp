/*
 * Picks the first SKIP + LIMIT rows with bounded heaps in place of a full sort. top_k_rows decides
 * whether the selection applies, rewrites the keys, has top_k_chunk fill a heap per chunk, merges
 * the heaps, sorts the survivors and moves their rows out of the input. The heaps hold keys and
 * positions, not rows, so the input must keep its order throughout. Each decline comes before any
 * row is moved, leaving the input whole for the caller's full sort.
 */
#include "query/exec/top_k.h"

#include <algorithm>

#include "query/control/query_control.h"
#include "query/exec/evaluate.h"
#include "query/exec/expr_analysis.h"
#include "query/exec/projection.h"
#include "query/parallel/parallel_map.h"
#include "value/value_order.h"

namespace qdb::exec {
namespace {

constexpr std::size_t kMinRows = 128;
// Up to 2^53 each integer has its own double; beyond it, 2^53 + 1 would round to the same double
// as 2^53.
constexpr std::int64_t kExactIntLimit = std::int64_t{1} << 53;

// A literal, a parameter, a variable or a chain of property reads on one.
bool plain_chain(const Expr& e) {
  const Expr* base = &e;
  if (const auto* p = std::get_if<Expr::Property>(&e.v)) base = &*chain_bottom(*p).base;
  return base->is<Expr::Literal>() || base->is<Expr::Param>() || base->is<Expr::Variable>();
}

std::string item_name(const ReturnItem& item) { return item.alias ? *item.alias : expr_display_text(item.expr); }

// A key naming an item (bare, or as the base of a property chain) reads the
// item's expression; the first item of a repeated name counts.
Expr rewrite_key(const Expr& key, const std::vector<ReturnItem>& items) {
  if (const auto* v = std::get_if<Expr::Variable>(&key.v)) {
    for (const ReturnItem& item : items) {
      if (item_name(item) == v->name) return item.expr;
    }
    return key;
  }
  if (const auto* p = std::get_if<Expr::Property>(&key.v)) {
    // The chain rebuilt from its lowest read up, in a loop.
    const auto chain = property_chain(*p);
    // The recursion goes one level, to the base. With an item n.a AS x, the key x.b becomes n.a.b;
    // the item's expression is not rewritten again.
    Expr out = rewrite_key(*chain.back()->base, items);
    for (std::size_t i = chain.size(); i-- > 0;) out = Expr(Expr::Property{ExprBox(std::move(out)), chain[i]->key});
    return out;
  }
  return key;
}

// Kinds whose mutual order is exact: no float that two integers would share
// and no NaN.
bool exact_key(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
    case Value::Kind::Bool:
    case Value::Kind::String:
    case Value::Kind::Date:
    case Value::Kind::Time:
    case Value::Kind::LocalTime:
    case Value::Kind::DateTime:
    case Value::Kind::LocalDateTime:
    case Value::Kind::Duration:
      return true;
    case Value::Kind::Int:
      return v.as_int() >= -kExactIntLimit && v.as_int() <= kExactIntLimit;
    case Value::Kind::Float:
      return !std::isnan(v.as_float());
    // Lists, maps, graph elements and other kinds make the whole selection decline.
    default:
      return false;
  }
}

}  // namespace

bool top_k_before(std::span<const Value> a_keys, std::uint64_t a_seq, std::span<const Value> b_keys,
                  std::uint64_t b_seq, const std::vector<OrderKey>& order) {
  // Keys and order are matched by index, so both key spans and the ORDER BY list must have the
  // same length.
  for (std::size_t i = 0; i < a_keys.size(); ++i) {
    std::weak_ordering c = sort_cmp_values(a_keys[i], b_keys[i]);
    // Swaps less and greater and leaves equal as it is, so the position still breaks ties in
    // ascending order under DESC.
    if (order[i].desc) c = 0 <=> c;
    if (c != 0) return c < 0;
  }
  return a_seq < b_seq;
}

bool TopK::would_keep(std::span<const Value> keys, std::uint64_t seq, std::uint64_t k,
                      const std::vector<OrderKey>& order) const {
  if (k == 0) return false;
  if (heap_.size() < k) return true;
  // The root exists here, since k is above 0 and the heap holds at least k entries.
  return top_k_before(keys, seq, heap_.front().keys, heap_.front().seq, order);
}

// Keeps the rule that no parent sorts before its child. With k = 2 and ascending keys 3, 5, 4 the
// heap goes [3], [5, 3], and then 4 replaces the root: [4, 3]. One heap needs the same k and order
// on every call.
void TopK::push(Entry entry, std::uint64_t k, const std::vector<OrderKey>& order) {
  if (k == 0) return;
  const auto before = [&](const Entry& a, const Entry& b) { return top_k_before(a.keys, a.seq, b.keys, b.seq, order); };
  if (heap_.size() < k) {
    heap_.push_back(std::move(entry));
    for (std::size_t i = heap_.size() - 1; i > 0;) {
      const std::size_t parent = (i - 1) / 2;
      if (!before(heap_[parent], heap_[i])) break;
      std::swap(heap_[parent], heap_[i]);
      i = parent;
    }
    return;
  }
  if (!before(entry, heap_.front())) return;
  heap_.front() = std::move(entry);
  for (std::size_t i = 0;;) {
    const std::size_t l = 2 * i + 1;
    const std::size_t r = l + 1;
    if (l >= heap_.size()) break;
    // The child that sorts later must move up; lifting the other would leave a parent that sorts
    // before its child.
    const std::size_t later = r < heap_.size() && before(heap_[l], heap_[r]) ? r : l;
    if (!before(heap_[i], heap_[later])) break;
    std::swap(heap_[i], heap_[later]);
    i = later;
  }
}

Result<std::optional<TopK>> top_k_chunk(const TxView& view, const Projection& projection,
                                        const std::vector<Expr>& keys, const Params& params,
                                        std::span<const Row> rows, std::uint64_t k) {
  TopK heap;
  // The items whose elements must still be readable when projected.
  std::vector<std::string_view> elements;
  for (const ReturnItem& item : projection.items) {
    if (const auto* v = std::get_if<Expr::Variable>(&item.expr.v)) elements.push_back(v->name);
  }
  std::vector<Value> scratch(keys.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    QDB_TRY(poll_query_control());
    const Row& row = rows[i];
    // Runs for rows the heap would drop too, so an unreadable element fails the query even outside
    // the first k rows. The labels and the record are read only for their errors.
    for (std::string_view name : elements) {
      const RowValue* c = row.bound_cell(name);
      if (c == nullptr) continue;
      if (c->is_node()) {
        QDB_TRY(node_labels_of(view, c->node_id()));
      } else if (c->is_rel() && !QDB_TRY(view.rel_record(c->rel_id()))) {
        return Unexpected(EngineError::rel_not_found(c->rel_id().value));
      }
    }
    for (std::size_t j = 0; j < keys.size(); ++j) {
      scratch[j] = QDB_TRY(evaluate_expr(view, keys[j], row, params));
      if (!exact_key(scratch[j])) return std::optional<TopK>();
    }
    // Asked first so that a losing row costs no copy of its keys.
    if (!heap.would_keep(scratch, i, k, projection.order_by)) continue;
    // scratch is copied, not moved, because the next row reuses it. The Row stays empty: the
    // position is enough to find the input row later.
    heap.push(TopK::Entry{scratch, i, Row()}, k, projection.order_by);
  }
  return std::optional<TopK>(std::move(heap));
}

bool top_k_shape(const Projection& p) {
  return !p.order_by.empty() && p.limit &&
         std::ranges::all_of(p.items, [](const ReturnItem& i) { return plain_chain(i.expr); }) &&
         std::ranges::all_of(p.order_by, [](const OrderKey& o) { return plain_chain(o.expr); });
}

// Returns one key per ORDER BY entry in the same order, which top_k_before needs to find each
// key's direction.
std::vector<Expr> top_k_keys(const Projection& p) {
  std::vector<Expr> keys;
  keys.reserve(p.order_by.size());
  for (const OrderKey& o : p.order_by) keys.push_back(rewrite_key(o.expr, p.items));
  return keys;
}

Result<std::optional<std::vector<Row>>> top_k_rows(const TxView& view, const Projection& p, const Params& params,
                                                   std::vector<Row>& rows) {
  const std::optional<std::vector<Row>> no;
  // The shape test also guarantees that a LIMIT is present, so the dereference below is valid.
  if (rows.size() < kMinRows || !top_k_shape(p)) return no;
  const std::uint64_t limit = QDB_TRY(eval_count_argument(**p.limit, params, "LIMIT"));
  const std::uint64_t skip = p.skip ? QDB_TRY(eval_count_argument(**p.skip, params, "SKIP")) : 0;
  // Declines when the sum below would wrap around, as with SKIP 1 and the largest possible LIMIT.
  if (skip > UINT64_MAX - limit) return no;
  const std::uint64_t k = skip + limit;
  // Declines unless k is well below the input size: for 200 rows, k = 49 goes ahead and k = 50
  // does not.
  if (k >= rows.size() / 4) return no;
  const std::vector<Expr> keys = top_k_keys(p);
  const std::size_t chunks = parallel_chunks_for(rows.size());
  const auto chunk_heap = [&](std::span<const Row> chunk) -> Result<std::optional<TopK>> {
    const TxView local = view;  // one view per worker: views cache token names
    std::optional<TopK> heap = QDB_TRY(top_k_chunk(local, p, keys, params, chunk, k));
    // Positions in the whole input, so ties keep input order across chunks.
    if (heap) {
      // An entry at position 3 of a chunk that starts at row 500 becomes 503. Adding the same
      // offset to a whole heap leaves its order intact.
      for (TopK::Entry& e : heap->entries()) e.seq += static_cast<std::size_t>(chunk.data() - rows.data());
    }
    return heap;
  };
  auto heaps = QDB_TRY(balanced_parallel_map(std::span<const Row>(rows), chunks, chunk_heap));
  TopK merged;
  for (auto& heap : heaps) {
    // One inexact key in any chunk drops the work of all of them.
    if (!heap) return no;
    for (TopK::Entry& e : heap->entries()) merged.push(std::move(e), k, p.order_by);
  }
  std::vector<TopK::Entry>& entries = merged.entries();
  // A heap is only partly ordered, so the survivors still need sorting. Positions are distinct, so
  // no two entries tie and an unstable sort gives one fixed result.
  std::ranges::sort(entries, [&](const TopK::Entry& a, const TopK::Entry& b) {
    return top_k_before(a.keys, a.seq, b.keys, b.seq, p.order_by);
  });
  std::vector<Row> out;
  // With SKIP 10 and LIMIT 5 the heap held 15 entries, and those at 10 to 14 are returned.
  for (std::size_t i = skip; i < entries.size() && out.size() < limit; ++i) {
    out.push_back(std::move(rows[entries[i].seq]));
  }
  return std::optional<std::vector<Row>>(std::move(out));
}

}  // namespace qdb::exec

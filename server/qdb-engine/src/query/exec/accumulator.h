// accumulator.h: the state of one aggregate call (aggregates.h) over the
// rows of a group: what it has counted, totalled, collected or kept as the
// least or greatest, how two parts of the rows join, and the value it
// finishes with. For the files of the projection (projection.h) alone; an
// accumulator belongs to one group and is not thread-safe.
#pragma once

#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <variant>
#include <vector>

#include "query/control/query_control.h"
#include "query/exec/aggregates.h"
#include "query/exec/binding/row.h"
#include "query/exec/projected_cells.h"
#include "query/exec/projection_memory.h"
#include "query/exec/tx_view.h"
#include "query/parser/ast.h"
#include "util/error.h"
#include "util/hash.h"
#include "util/u64_map.h"
#include "value/decimal/decimal.h"
#include "value/value.h"

namespace qdb::exec::projecting {

// The aggregate calls of an expression in pre-order; the walk enters the
// plain operators, lists, maps, function arguments, CASE, slices and the
// list (and initial value) of a comprehension, quantifier or reduce, not
// their per-element parts or subqueries.
template <class E, class F>
void walk_aggregates(E& e, F&& f) {
  if (e.template is<Expr::CountStar>()) return f(e);
  if (auto* fc = std::get_if<Expr::FunctionCall>(&e.v)) {
    if (aggregate_kind(fc->name)) return f(e);
    for (auto& a : fc->args) walk_aggregates(a, f);
    return;
  }
  std::visit(
      [&](auto& x) {
        using T = std::decay_t<decltype(x)>;
        // A chain of reads or of null tests holds an aggregate only below its
        // lowest link; the link is as const as the walk's tree.
        if constexpr (std::is_same_v<T, Expr::Property> || std::is_same_v<T, Expr::IsNull>) {
          auto& bottom = const_cast<std::remove_reference_t<decltype(x)>&>(chain_bottom(x));
          if constexpr (std::is_same_v<T, Expr::Property>) {
            walk_aggregates(*bottom.base, f);
          } else {
            walk_aggregates(*bottom.expr, f);
          }
        } else if constexpr (std::is_same_v<T, Expr::Binary>) {
          const BasicBinaryChain<std::remove_reference_t<decltype(x)>> chain(x);
          for (std::size_t i = 0; i < chain.operands(); ++i) walk_aggregates(chain.operand(i), f);
        } else if constexpr (std::is_same_v<T, Expr::StringPred>) {
          walk_aggregates(*x.lhs, f);
          walk_aggregates(*x.rhs, f);
        } else if constexpr (std::is_same_v<T, Expr::Not> || std::is_same_v<T, Expr::Unary>) {
          walk_aggregates(*x.operand, f);
        } else if constexpr (std::is_same_v<T, Expr::In>) {
          walk_aggregates(*x.item, f);
          walk_aggregates(*x.list, f);
        } else if constexpr (std::is_same_v<T, Expr::Index>) {
          walk_aggregates(*x.base, f);
          walk_aggregates(*x.index, f);
        } else if constexpr (std::is_same_v<T, Expr::List>) {
          for (auto& i : x.items) walk_aggregates(i, f);
        } else if constexpr (std::is_same_v<T, Expr::Map>) {
          for (auto& kv : x.entries) walk_aggregates(*kv.second, f);
        } else if constexpr (std::is_same_v<T, Expr::Slice>) {
          walk_aggregates(*x.base, f);
          if (x.lo) walk_aggregates(**x.lo, f);
          if (x.hi) walk_aggregates(**x.hi, f);
        } else if constexpr (std::is_same_v<T, Expr::ListComprehension> || std::is_same_v<T, Expr::ListPredicate>) {
          walk_aggregates(*x.list, f);
        } else if constexpr (std::is_same_v<T, Expr::Reduce>) {
          walk_aggregates(*x.init, f);
          walk_aggregates(*x.list, f);
        } else if constexpr (std::is_same_v<T, Expr::Case>) {
          if (x.operand) walk_aggregates(**x.operand, f);
          for (auto& b : x.branches) {
            walk_aggregates(*b.first, f);
            walk_aggregates(*b.second, f);
          }
          if (x.else_) walk_aggregates(**x.else_, f);
        }
      },
      e.v);
}

// An item that holds aggregate calls, over its finished group: each call
// takes its finished value (`values`, in the order walk_aggregates meets the
// calls, so two calls written alike keep their own), and the item is then
// evaluated as any expression is, on the group's first row.
Result<RowValue> evaluate_with_aggregates(const TxView& view, const Expr& item, std::span<const Value> values,
                                          const Row& first, const Params& params);

// Sets that grow in small steps: past kSplitAt keys one set is split by
// the keys' hashes into 2^kBits, so that no growth rehashes more than a
// share of the keys at once. A set of millions grows by one rehash of all
// of them, which holds the statement far past its next poll.
template <class Set>
class ShardedSet {
 public:
  static constexpr unsigned kBits = 6;
  static constexpr std::size_t kSplitAt = std::size_t{1} << 16;

  // The set for a key of hash h; call grown() after inserting into it.
  Set& of(std::uint64_t h) { return shards_.empty() ? first_ : shards_[h >> (64 - kBits)]; }
  // Splits the one set once it is large: move_into(set, shards, shard_of)
  // moves every key of the set into its shard.
  template <class MoveInto>
  void grown(MoveInto&& move_into) {
    if (!shards_.empty() || first_.size() < kSplitAt) return;
    shards_.resize(std::size_t{1} << kBits);
    move_into(first_, shards_, [](std::uint64_t h) { return static_cast<std::size_t>(h >> (64 - kBits)); });
    first_ = Set();
  }
  std::size_t shards() const { return shards_.size(); }

 private:
  // Until the split, the one set; no shard is made for the many small sets.
  Set first_;
  std::vector<Set> shards_;
};

// The distinct arguments an aggregate has seen: node and relationship
// references as ids and integers as their bits in flat tables (the common
// DISTINCT of a pattern's end node or of a key), anything else as a cell.
class DistinctCells {
 public:
  // True when the cell had not been seen.
  bool insert(const RowValue& v) {
    if (v.is_node()) return insert_key(nodes_, v.node_id().value);
    if (v.is_rel()) return insert_key(rels_, v.rel_id().value);
    if (v.value().is(Value::Kind::Int)) return insert_key(ints_, static_cast<std::uint64_t>(v.value().as_int()));
    Cells key{v};
    const std::uint64_t h = mix64(CellsHash{}(key));
    if (!others_.of(h).insert(std::move(key)).second) return false;
    others_.grown([](CellSet& whole, std::vector<CellSet>& shards, auto shard_of) {
      while (!whole.empty()) {
        auto node = whole.extract(whole.begin());
        shards[shard_of(mix64(CellsHash{}(node.value())))].insert(std::move(node));
      }
    });
    return true;
  }

 private:
  // Ids come in runs, which the id map keeps in blocks; integers are keys
  // of any spacing.
  using IdSet = U64Map<bool>;
  using IntSet = U64Map<bool, 0>;
  using CellSet = std::unordered_set<Cells, CellsHash, CellsEq>;
  template <class KeySet>
  static bool insert_key(ShardedSet<KeySet>& set, std::uint64_t key) {
    if (!set.of(mix64(key)).try_emplace(key).second) return false;
    set.grown([](KeySet& whole, std::vector<KeySet>& shards, auto shard_of) {
      for (const auto& [k, unused] : whole) shards[shard_of(mix64(k))].try_emplace(k);
    });
    return true;
  }
  ShardedSet<IdSet> nodes_;
  ShardedSet<IdSet> rels_;
  ShardedSet<IntSet> ints_;
  ShardedSet<CellSet> others_;
};

// The values a collect() (or a percentile) took, in chunks: the list grows
// without moving what it holds, which for millions of values would hold the
// statement past its next poll, and is joined into one list at the end,
// polling between chunks. Only the first chunk grows as a vector does, so a
// small list costs what a vector costs.
class CollectedValues {
 public:
  static constexpr std::size_t kChunk = std::size_t{1} << 16;

  void push_back(Value v) {
    if (chunks_.empty() || chunks_.back().size() == kChunk) {
      chunks_.emplace_back();
      if (chunks_.size() > 1) chunks_.back().reserve(kChunk);
    }
    chunks_.back().push_back(std::move(v));
    ++size_;
  }
  const Value& back() const { return chunks_.back().back(); }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

  // The values in order: moved out (the chunks freed as they go) when
  // `take`, else copied.
  Result<std::vector<Value>> join(bool take) {
    if (take && chunks_.size() == 1) {
      std::vector<Value> out = std::move(chunks_.front());
      chunks_.clear();
      size_ = 0;
      return out;
    }
    std::vector<Value> out;
    out.reserve(size_);
    for (std::vector<Value>& chunk : chunks_) {
      QDB_TRY(poll_query_control());
      if (take) {
        std::move(chunk.begin(), chunk.end(), std::back_inserter(out));
        std::vector<Value>().swap(chunk);
      } else {
        out.insert(out.end(), chunk.begin(), chunk.end());
      }
    }
    if (take) {
      chunks_.clear();
      size_ = 0;
    }
    return out;
  }

 private:
  std::vector<std::vector<Value>> chunks_;
  std::size_t size_ = 0;
};

class Accumulator {
 public:
  explicit Accumulator(const Expr& call) : call_(call) {
    if (const auto* fc = std::get_if<Expr::FunctionCall>(&call.v)) {
      kind_ = *aggregate_kind(fc->name);
      distinct_ = fc->distinct;
    }
  }

  Result<> add(const TxView& view, const Row& row, const Params& params, MemoryTally& tally);

  // The argument (the first, for a percentile) as the row evaluated it.
  Result<> add_cell(const TxView& view, RowValue v, const Row& row, const Params& params, MemoryTally& tally);

  // `n` more rows counted by a count(*) or by a count whose argument they
  // all bind.
  void add_count(std::uint64_t n) { count_ += static_cast<std::int64_t>(n); }

  // Whether the accumulator takes its argument's values from a batch: every
  // aggregate but the percentiles, whose second argument is read per row.
  bool takes_batches() const;
  const Expr* argument() const {
    const auto* fc = std::get_if<Expr::FunctionCall>(&call_.v);
    return fc != nullptr && !fc->args.empty() ? &fc->args[0] : nullptr;
  }
  // An integer argument: what add_cell does with it, the count and the
  // integer sums taken here.
  Result<> add_int(const TxView& view, std::int64_t x, MemoryTally& tally);
  // A batch's integers, in order, as add_int takes them one by one.
  Result<> add_ints(const TxView& view, std::span<const std::int64_t> xs, MemoryTally& tally);

  // Whether two accumulators of the same call over consecutive parts of
  // the rows combine into what one over all of them gives, bit for bit.
  bool mergeable() const {
    if (call_.is<Expr::CountStar>()) return true;
    return !distinct_ && (kind_ == AggregateKind::Count || kind_ == AggregateKind::Min ||
                          kind_ == AggregateKind::Max || kind_ == AggregateKind::Sum || kind_ == AggregateKind::Avg);
  }
  // Whether parts combine whatever the order of the rows between them:
  // counts, and sums (of integers alone, as merges_exactly tells).
  bool folds_in_any_order() const {
    if (call_.is<Expr::CountStar>()) return true;
    return !distinct_ && (kind_ == AggregateKind::Count || kind_ == AggregateKind::Sum);
  }
  // A sum of integers alone is exact in any order (128 bits); one that took
  // a float or a decimal is not. An average divides the total kept as a
  // double, exact while every integer and every running total stays within
  // 2^53.
  bool merges_exactly() const {
    if (kind_ != AggregateKind::Sum && kind_ != AggregateKind::Avg) return true;
    if (float_seen_ || decimal_total_) return false;
    return kind_ == AggregateKind::Sum || int_peak_ <= kExactDoubleInts;
  }
  // Takes in the accumulator of the rows that came after this one's.
  void merge(Accumulator&& later);

  // Once per accumulator: a collected list moves into its value.
  Result<Value> finish();

 private:
  // Integers are totalled in 128 bits, so a sum that passes the 64-bit range
  // on the way and comes back is exact; only the final total must fit.
  // The peak matters to an average only (merges_exactly).
  Result<> add_integer(std::int64_t x);
  Result<> add_number(const Value& x);
  // Running mean and sum of squared deviations (Welford), steady where a
  // plain sum of squares would cancel.
  Result<> add_deviation(const Value& x);
  // The percentile is an argument, read on every row; it must lie in 0..1.
  Result<> take_percentile(const std::string& name, const Value& p);
  Result<Value> finish_percentile();
  // The integer total as a decimal of scale 0 plus the decimal total.
  Result<DecimalVal> decimal_with_ints(const char* fn) const;
  Result<Value> finish_sum() const;
  Result<Value> finish_avg() const;

  const Expr& call_;
  AggregateKind kind_ = AggregateKind::Count;
  bool distinct_ = false;
  std::int64_t count_ = 0;
  // Integers up to 2^53 are exact doubles, and so are their sums up to it.
  static constexpr __int128 kExactDoubleInts = __int128{1} << 53;
  static __int128 magnitude(__int128 v) { return v < 0 ? -v : v; }
  __int128 int_total_ = 0;
  // The largest magnitude of an integer taken or a running total, an upper
  // bound after a merge.
  __int128 int_peak_ = 0;
  double float_total_ = 0;
  bool float_seen_ = false;
  std::optional<DecimalVal> decimal_total_;
  double mean_ = 0;
  double m2_ = 0;
  double percentile_ = 0;
  std::optional<Value> acc_;
  CollectedValues collected_;
  // Made for a DISTINCT aggregate only: most are not, and a group keeps
  // its accumulators side by side.
  std::unique_ptr<DistinctCells> seen_;
};

}  // namespace qdb::exec::projecting

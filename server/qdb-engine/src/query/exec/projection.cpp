#include "query/exec/projection.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "query/control/query_control.h"
#include "query/control/query_memory.h"
#include "query/exec/aggregates.h"
#include "query/exec/anchors.h"
#include "query/exec/count_store.h"
#include "query/exec/element_map.h"
#include "query/exec/evaluate.h"
#include "query/exec/expr_analysis.h"
#include "query/exec/fold.h"
#include "query/exec/list_copy.h"
#include "query/exec/match.h"
#include "query/exec/operators.h"
#include "query/exec/pattern_expansion.h"
#include "query/exec/row_batch.h"
#include "query/exec/sort_keys.h"
#include "query/exec/top_k.h"
#include "store/label_scan.h"
#include "query/exec/value_compare.h"
#include "query/parallel/parallel_map.h"
#include "value/decimal/decimal.h"
#include "util/late_release.h"
#include "util/u64_map.h"
#include "value/value_order.h"

namespace qdb::exec {
namespace {

constexpr std::string_view kArgumentError = "Quarvel.ClientError.Statement.ArgumentError";
// Rows from which letting go of them is handed to the disposer's thread.
constexpr std::size_t kHandOffRows = 16384;

bool is_true(const Value& v) { return v.is(Value::Kind::Bool) && v.as_bool(); }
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

// ---- cells as keys: nodes and relationships by id, values by identity ----

std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDULL;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ULL;
  return x ^ (x >> 33);
}

std::uint64_t int_cell_hash(std::int64_t x) { return mix64(static_cast<std::uint64_t>(x) ^ 0x165667B19E3779F9ULL); }

// Consistent with cell_identical: the small kinds by their bits through a
// mixer (a grouping key is most often one of them), the rest by hash_value.
// A short text (most grouping keys that are texts: names, codes, cities)
// word by word through the mixer, without a call; longer ones by
// hash_value.
constexpr std::size_t kShortText = 32;
std::uint64_t short_text_hash(std::string_view t) {
  std::uint64_t h = 0x9AE16A3B2F90404FULL ^ t.size();
  std::size_t i = 0;
  for (; i + 8 <= t.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, t.data() + i, 8);
    h = mix64(h ^ w);
  }
  if (i < t.size()) {
    std::uint64_t w = 0;
    std::memcpy(&w, t.data() + i, t.size() - i);
    h = mix64(h ^ w ^ 0xD6E8FEB86659FD93ULL);
  }
  return h;
}

std::uint64_t value_cell_hash(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return 0x5BD1E9955BD1E995ULL;
    case Value::Kind::Bool: return mix64(v.as_bool() ? 0x2545F4914F6CDD1DULL : 0x27BB2EE687B0B0FDULL);
    case Value::Kind::Int: return int_cell_hash(v.as_int());
    case Value::Kind::String:
      if (v.as_string().size() <= kShortText) return short_text_hash(v.as_string());
      return hash_value(v);
    default: return hash_value(v);
  }
}

std::uint64_t cell_hash(const RowValue& c) {
  if (c.is_node()) return mix64(c.node_id().value ^ 0x9E3779B97F4A7C15ULL);
  if (c.is_rel()) return mix64(c.rel_id().value ^ 0xC2B2AE3D27D4EB4FULL);
  return value_cell_hash(c.value());
}

// A list of cells hashes its length, then each cell in turn.
std::uint64_t cells_hash_step(std::uint64_t h, std::uint64_t cell) { return (h ^ cell) * 0x100000001B3ULL; }

// A group lookup compares every probed key, so the common small kinds are
// settled here without a call.
inline bool values_identical(const Value& x, const Value& y) {
  if (x.kind() != y.kind()) return false;
  switch (x.kind()) {
    case Value::Kind::Null: return true;
    case Value::Kind::Int: return x.as_int() == y.as_int();
    case Value::Kind::Bool: return x.as_bool() == y.as_bool();
    case Value::Kind::String: return x.as_string() == y.as_string();
    default: return Value::identical(x, y);
  }
}

inline bool cell_identical(const RowValue& a, const RowValue& b) {
  if (a.is_node() || b.is_node()) return a.is_node() && b.is_node() && a.node_id() == b.node_id();
  if (a.is_rel() || b.is_rel()) return a.is_rel() && b.is_rel() && a.rel_id() == b.rel_id();
  const Value& x = a.value();
  const Value& y = b.value();
  if (x.kind() != y.kind()) return false;
  switch (x.kind()) {
    case Value::Kind::Null: return true;
    case Value::Kind::Int: return x.as_int() == y.as_int();
    case Value::Kind::Bool: return x.as_bool() == y.as_bool();
    default: return Value::identical(x, y);
  }
}

using Cells = std::vector<RowValue>;
struct CellsHash {
  std::size_t operator()(const Cells& cs) const {
    std::uint64_t h = cs.size();
    for (const RowValue& c : cs) h = cells_hash_step(h, cell_hash(c));
    return h;
  }
};

// CellsHash of one integer key.
std::uint64_t int_key_hash(std::int64_t x) { return cells_hash_step(1, int_cell_hash(x)); }
struct CellsEq {
  inline bool operator()(const Cells& a, const Cells& b) const {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!cell_identical(a[i], b[i])) return false;
    }
    return true;
  }
};

// Grouping keys to group positions: open addressing over (hash, position)
// slots, grown at half full. The keys stay in the groups, so looking a row's
// keys up allocates nothing and a new group stores its keys once. A single
// key of a small kind (null, boolean, integer) is also kept in its slot, so
// the common lookup compares it there instead of reaching into the group.
class GroupIndex {
 public:
  static constexpr std::size_t kNone = SIZE_MAX;

  // The position of the group whose keys (as keys_of gives them) equal
  // `keys`, or kNone.
  template <class KeysOf>
  std::size_t find(std::uint64_t h, const Cells& keys, KeysOf&& keys_of) const {
    if (slots_.empty()) return kNone;
    const Small probe = small_of(keys);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.group == kNone) return kNone;
      if (s.hash != h) continue;
      if (probe.kind != 0 && s.small.kind != 0) {
        if (probe.kind == s.small.kind && probe.bits == s.small.bits) return s.group;
        continue;
      }
      if (CellsEq{}(keys_of(s.group), keys)) return s.group;
    }
  }
  // find with the keys compared by same(group) on every slot of the hash.
  template <class Same>
  std::size_t find_by(std::uint64_t h, Same&& same) const {
    if (slots_.empty()) return kNone;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.group == kNone) return kNone;
      if (s.hash == h && same(s.group)) return s.group;
    }
  }
  // find for a lone integer key, compared in its slot.
  std::size_t find_int(std::uint64_t h, std::int64_t x) const {
    if (slots_.empty()) return kNone;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.group == kNone) return kNone;
      // A slot of any other key holds no lone integer.
      if (s.hash == h && s.small.kind == kSmallInt && s.small.bits == static_cast<std::uint64_t>(x)) return s.group;
    }
  }
  // Records a group not yet listed, with its keys.
  void insert(std::uint64_t h, std::size_t group, const Cells& keys) {
    if (full()) grow();
    place(Slot{h, group, small_of(keys)});
    ++size_;
  }
  // Whether the next insert grows the index, and that growth made ahead,
  // polling the statement's control as the slots move: growing past
  // millions of slots takes longer than a writer should wait. A stopped
  // statement leaves the index as it was.
  bool full() const { return 2 * (size_ + 1) > slots_.size(); }
  Result<> grow_polled() {
    if (slots_.size() < kPolledSlots) {
      grow();
      return {};
    }
    // The new slots are cleared a stretch at a time too (their pages are
    // first touched there), and both arrays, tens of MiB each, go back on
    // the release thread.
    std::vector<Slot> bigger;
    bigger.reserve(slots_.size() * 2);
    const auto stop = [&](Result<> polled) {
      release_vector_later(bigger);
      return polled;
    };
    while (bigger.size() < bigger.capacity()) {
      bigger.resize(std::min(bigger.capacity(), bigger.size() + kPolledSlots), Slot{});
      if (auto polled = poll_query_control(); !polled) return stop(std::move(polled));
    }
    const std::size_t mask = bigger.size() - 1;
    for (std::size_t at = 0; at < slots_.size(); ++at) {
      if (at % kPolledSlots == kPolledSlots - 1) {
        if (auto polled = poll_query_control(); !polled) return stop(std::move(polled));
      }
      const Slot& slot = slots_[at];
      if (slot.group == kNone) continue;
      std::size_t i = slot.hash & mask;
      while (bigger[i].group != kNone) i = (i + 1) & mask;
      bigger[i] = slot;
    }
    slots_.swap(bigger);
    release_vector_later(bigger);
    return {};
  }
  // Empties the index, its slots let go of on the release thread when many.
  void clear_later() {
    release_vector_later(slots_);
    slots_.shrink_to_fit();
    size_ = 0;
  }

 private:
  // A lone key of a small kind: its kind (0 for none of them) and its bits.
  struct Small {
    std::uint8_t kind = 0;
    std::uint64_t bits = 0;
  };
  static constexpr std::uint8_t kSmallInt = 3;
  static Small small_of(const Cells& keys) {
    if (keys.size() != 1 || !keys[0].is_value()) return {};
    const Value& v = keys[0].value();
    switch (v.kind()) {
      case Value::Kind::Null: return Small{1, 0};
      case Value::Kind::Bool: return Small{2, v.as_bool() ? 1U : 0U};
      case Value::Kind::Int: return Small{kSmallInt, static_cast<std::uint64_t>(v.as_int())};
      default: return {};
    }
  }
  struct Slot {
    std::uint64_t hash = 0;
    std::size_t group = kNone;
    Small small;
  };
  void place(const Slot& slot) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = slot.hash & mask;
    while (slots_[i].group != kNone) i = (i + 1) & mask;
    slots_[i] = slot;
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    for (const Slot& s : old) {
      if (s.group != kNone) place(s);
    }
  }
  static constexpr std::size_t kPolledSlots = 16384;
  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

// Makes room for one more element of a vector that is full, moving its
// elements into one twice the size with polls between them: a vector of
// millions of groups or rows takes longer to move than a writer should wait.
template <class T>
Result<> grow_when_full(std::vector<T>& v) {
  if (v.size() < v.capacity() || v.size() < 4 * kListCopyStretch) return {};
  return grow_polled(v, 2 * v.size());
}

// The value an operand stands for when it needs no evaluation: a literal, a
// parameter, or a variable bound to a value (unbound ones and absent
// parameters are null); none for anything else.
const Value* plain_operand(const Expr& e, const Row& row, const Params& params) {
  static const Value kNull;
  if (const auto* l = std::get_if<Expr::Literal>(&e.v)) return &l->value;
  if (const auto* v = std::get_if<Expr::Variable>(&e.v)) {
    const RowValue* c = row.bound_cell(v->name);
    if (c == nullptr) return &kNull;
    return c->is_value() ? &c->value() : nullptr;
  }
  if (const auto* p = std::get_if<Expr::Param>(&e.v)) {
    const auto it = params.find(p->name);
    return it == params.end() ? &kNull : &it->second;
  }
  return nullptr;
}

// An item's value as a cell: a bare variable keeps its node or relationship.
Result<RowValue> eval_cell(const TxView& view, const Expr& e, const Row& row, const Params& params) {
  if (e.is<Expr::Variable>()) {
    if (const RowValue* c = row.bound_cell(e.as<Expr::Variable>().name)) return *c;
    return RowValue(Value::null());
  }
  // Arithmetic over operands read where they stand, without evaluating (and
  // copying) each on its own.
  if (const auto* b = std::get_if<Expr::Binary>(&e.v); b != nullptr && b->op >= BinaryOp::Add) {
    const Value* l = plain_operand(*b->lhs, row, params);
    const Value* r = l != nullptr ? plain_operand(*b->rhs, row, params) : nullptr;
    if (r != nullptr) {
      Value v = QDB_TRY(eval_arithmetic_op(b->op, *l, *r));
      if (!v.is(Value::Kind::Map)) return RowValue(std::move(v));
      return resolve_element_map(view, RowValue(std::move(v)));
    }
  }
  // An element reached through an expression (a list element, a map entry)
  // stays that element for the clauses after the projection.
  return resolve_element_map(view, RowValue(QDB_TRY(evaluate_expr(view, e, row, params))));
}

bool cell_is_null(const RowValue& c) { return c.is_value() && c.value().is(Value::Kind::Null); }

// ---- the memory a projection holds on top of its input ---------------------

std::atomic<std::uint64_t> g_memory_cap{std::uint64_t{2} << 30};

// A rough size: the value itself and the payload it owns, nested containers
// counted a few levels deep (deeper ones by their entry count).
std::uint64_t approx_bytes(const Value& v, int depth = 0) {
  std::uint64_t n = sizeof(Value);
  switch (v.kind()) {
    case Value::Kind::String:
      return n + v.as_string().size();
    case Value::Kind::Bytes:
      return n + v.as_bytes().size();
    case Value::Kind::List: {
      const std::span<const Value> items = v.as_list();
      if (depth >= 4) return n + items.size() * sizeof(Value);
      for (std::size_t i = 0; i < items.size(); ++i) {
        // Weighing millions of elements takes tens of milliseconds. A
        // statement that stops (cancelled, or giving way to a writer) fails
        // at its next poll, so the rest is counted by its entries alone.
        if (i % 4096 == 4095 && !poll_query_control()) return n + (items.size() - i) * sizeof(Value);
        n += approx_bytes(items[i], depth + 1);
      }
      return n;
    }
    case Value::Kind::Map:
      for (const MapEntry& e : v.as_map()) {
        n += e.key.size() + sizeof(MapEntry);
        n += depth >= 4 ? sizeof(Value) : approx_bytes(e.value, depth + 1);
      }
      return n;
    default:
      return n + 16;
  }
}

std::uint64_t approx_bytes(const RowValue& c) { return c.is_value() ? approx_bytes(c.value()) : sizeof(RowValue); }
std::uint64_t approx_bytes(const Cells& cs) {
  std::uint64_t n = 0;
  for (const RowValue& c : cs) n += approx_bytes(c);
  return n;
}
// A row kept whole: its own record and its cells; the values they hold are
// counted where they were built.
std::uint64_t held_row_bytes(const Row& row) { return sizeof(Row) + row.size() * sizeof(RowCell); }

// What grouping, DISTINCT or a sort holds; past the cap the statement fails
// rather than taking the process's memory. The same bytes are charged to
// the statement's memory budget until the projection is dropped.
class MemoryTally {
 public:
  explicit MemoryTally(const char* what)
      : what_(what), cap_(g_memory_cap.load(std::memory_order_relaxed)), charge_(query_memory_charge()) {}
  Result<> add(std::uint64_t bytes) {
    used_ += bytes;
    if (used_ > cap_) {
      return Unexpected(query_error("{} needs more than the {} MiB a query may hold; narrow the input rows",
                                    what_, cap_ >> 20));
    }
    return charge_query_memory(charge_, bytes);
  }
  std::uint64_t used() const { return used_; }

 private:
  const char* what_;
  std::uint64_t cap_;
  std::uint64_t used_ = 0;
  ByteCharge charge_;
};

// ---- aggregates ----------------------------------------------------------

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
        if constexpr (std::is_same_v<T, Expr::Property>) {
          walk_aggregates(*x.base, f);
        } else if constexpr (std::is_same_v<T, Expr::Binary>) {
          const BasicBinaryChain<std::remove_reference_t<decltype(x)>> chain(x);
          for (std::size_t i = 0; i < chain.operands(); ++i) walk_aggregates(chain.operand(i), f);
        } else if constexpr (std::is_same_v<T, Expr::StringPred>) {
          walk_aggregates(*x.lhs, f);
          walk_aggregates(*x.rhs, f);
        } else if constexpr (std::is_same_v<T, Expr::Not> || std::is_same_v<T, Expr::Unary>) {
          walk_aggregates(*x.operand, f);
        } else if constexpr (std::is_same_v<T, Expr::IsNull>) {
          walk_aggregates(*x.expr, f);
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
                                          const Row& first, const Params& params) {
  Expr copy = item;
  std::size_t next = 0;
  walk_aggregates(copy, [&](Expr& call) { call = Expr::Literal{values[next++]}; });
  return eval_cell(view, copy, first, params);
}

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

  Result<> add(const TxView& view, const Row& row, const Params& params, MemoryTally& tally) {
    if (call_.is<Expr::CountStar>()) {
      ++count_;
      return {};
    }
    const auto& fc = call_.as<Expr::FunctionCall>();
    if (fc.args.empty()) return Unexpected(query_error("{}() requires an argument", fc.name));
    return add_cell(view, QDB_TRY(eval_cell(view, fc.args[0], row, params)), row, params, tally);
  }

  // The argument (the first, for a percentile) as the row evaluated it.
  Result<> add_cell(const TxView& view, RowValue v, const Row& row, const Params& params, MemoryTally& tally) {
    const auto& fc = call_.as<Expr::FunctionCall>();
    if (cell_is_null(v)) return {};
    if (distinct_) {
      if (!seen_) seen_ = std::make_unique<DistinctCells>();
      if (!seen_->insert(v)) return {};
      QDB_TRY(tally.add(approx_bytes(v) + 32));
    }
    ++count_;
    switch (kind_) {
      case AggregateKind::Count:
        return {};
      case AggregateKind::Collect:
        collected_.push_back(QDB_TRY(cell_value(view, v)));
        return tally.add(approx_bytes(collected_.back()));
      case AggregateKind::Sum:
      case AggregateKind::Avg:
        return add_number(QDB_TRY(cell_value(view, v)));
      case AggregateKind::StDev:
      case AggregateKind::StDevP:
        return add_deviation(QDB_TRY(cell_value(view, v)));
      case AggregateKind::PercentileCont:
      case AggregateKind::PercentileDisc: {
        if (fc.args.size() != 2) return Unexpected(query_error("{}() takes 2 arguments, got {}", fc.name, fc.args.size()));
        const Value p = QDB_TRY(evaluate_expr(view, fc.args[1], row, params));
        QDB_TRY(take_percentile(fc.name, p));
        Value x = QDB_TRY(cell_value(view, v));
        if (!is_number(x)) {
          return Unexpected(query_error("{}() expects numbers, got {}", fc.name, value_type_name(x)));
        }
        collected_.push_back(std::move(x));
        return tally.add(approx_bytes(collected_.back()));
      }
      case AggregateKind::Min:
      case AggregateKind::Max: {
        Value x = QDB_TRY(cell_value(view, v));
        if (!acc_) {
          acc_ = std::move(x);
        } else {
          const auto c = sort_cmp_values(x, *acc_);
          if (kind_ == AggregateKind::Min ? c < 0 : c > 0) acc_ = std::move(x);
        }
        return {};
      }
    }
    return {};
  }

  // `n` more rows counted by a count(*) or by a count whose argument they
  // all bind.
  void add_count(std::uint64_t n) { count_ += static_cast<std::int64_t>(n); }

  // Whether the accumulator takes its argument's values from a batch: every
  // aggregate but the percentiles, whose second argument is read per row.
  bool takes_batches() const {
    if (call_.is<Expr::CountStar>()) return true;
    const auto& fc = call_.as<Expr::FunctionCall>();
    return fc.args.size() == 1 && kind_ != AggregateKind::PercentileCont &&
           kind_ != AggregateKind::PercentileDisc && batchable(fc.args[0]);
  }
  const Expr* argument() const {
    const auto* fc = std::get_if<Expr::FunctionCall>(&call_.v);
    return fc != nullptr && !fc->args.empty() ? &fc->args[0] : nullptr;
  }
  // An integer argument: what add_cell does with it, the count and the
  // integer sums taken here.
  Result<> add_int(const TxView& view, std::int64_t x, MemoryTally& tally) {
    if (!distinct_) {
      switch (kind_) {
        case AggregateKind::Count:
          ++count_;
          return {};
        case AggregateKind::Sum:
        case AggregateKind::Avg:
          ++count_;
          return add_integer(x);
        default:
          break;
      }
    }
    static const Row kNoRow;
    static const Params kNoParams;
    return add_cell(view, RowValue(Value::integer(x)), kNoRow, kNoParams, tally);
  }
  // A batch's integers, in order, as add_int takes them one by one.
  Result<> add_ints(const TxView& view, std::span<const std::int64_t> xs, MemoryTally& tally) {
    if (!distinct_ && kind_ == AggregateKind::Count && !call_.is<Expr::CountStar>()) {
      count_ += static_cast<std::int64_t>(xs.size());
      return {};
    }
    if (!distinct_ && kind_ == AggregateKind::Sum) {
      // add_integer's steps, in one loop: the integers in 64 bits as long
      // as they fit, moved into the 128-bit total when they would not (so
      // the total, which no 2^64 integers of 64 bits overflow, is exact).
      const auto fold = [&](std::int64_t v) -> Result<> {
        if (__builtin_add_overflow(int_total_, static_cast<__int128>(v), &int_total_)) {
          return Unexpected(EngineError::query("integer overflow in arithmetic"));
        }
        return {};
      };
      std::int64_t part = 0;
      // While the running total and every value stay within 2^53, adding
      // them one by one as doubles rounds nowhere: the double total is then
      // the exact one, and needs no add per value (whose latency chains).
      const bool exact_before = !float_seen_ && !decimal_total_ && magnitude(int_total_) <= kExactDoubleInts &&
                                float_total_ == static_cast<double>(int_total_);
      if (exact_before) {
        // One pass that vectorizes: the wrapping sum, and the bits of every
        // value, which bound each of them when none is negative.
        std::uint64_t sum = 0;
        std::uint64_t bits = 0;
        for (std::int64_t x : xs) {
          sum += static_cast<std::uint64_t>(x);
          bits |= static_cast<std::uint64_t>(x);
        }
        const bool bounded = bits <= static_cast<std::uint64_t>(INT64_MAX) &&
                             magnitude(int_total_) + static_cast<__int128>(bits) * static_cast<__int128>(xs.size()) <=
                                 kExactDoubleInts;
        if (bounded) {
          // Within that bound the sum wrapped nowhere.
          count_ += static_cast<std::int64_t>(xs.size());
          int_total_ += static_cast<std::int64_t>(sum);
          float_total_ = static_cast<double>(int_total_);
          return {};
        }
      }
      double floats = float_total_;
      for (std::int64_t x : xs) {
        ++count_;
        std::int64_t next = 0;
        if (__builtin_add_overflow(part, x, &next)) {
          QDB_TRY(fold(part));
          QDB_TRY(fold(x));
          next = 0;
        }
        part = next;
        floats += static_cast<double>(x);
      }
      float_total_ = floats;
      return fold(part);
    }
    if (!distinct_ && kind_ == AggregateKind::Avg) {
      for (std::int64_t x : xs) {
        ++count_;
        QDB_TRY(add_integer(x));
      }
      return {};
    }
    for (std::int64_t x : xs) QDB_TRY(add_int(view, x, tally));
    return {};
  }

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
  void merge(Accumulator&& later) {
    count_ += later.count_;
    if (kind_ == AggregateKind::Sum || kind_ == AggregateKind::Avg) {
      // Both totals are of integers (merges_exactly): far from 128 bits.
      // The later part's running totals each move by this part's total.
      int_peak_ = std::max(int_peak_, magnitude(int_total_) + later.int_peak_);
      int_total_ += later.int_total_;
      float_total_ += later.float_total_;
      return;
    }
    if (!later.acc_) return;
    if (!acc_) {
      acc_ = std::move(later.acc_);
      return;
    }
    const auto c = sort_cmp_values(*later.acc_, *acc_);
    if (kind_ == AggregateKind::Min ? c < 0 : c > 0) acc_ = std::move(later.acc_);
  }

  // Once per accumulator: a collected list moves into its value.
  Result<Value> finish() {
    if (call_.is<Expr::CountStar>()) return Value::integer(count_);
    switch (kind_) {
      case AggregateKind::Count:
        return Value::integer(count_);
      case AggregateKind::Collect:
        return Value::list(QDB_TRY(collected_.join(true)));
      case AggregateKind::Sum:
        return finish_sum();
      case AggregateKind::Avg:
        return finish_avg();
      case AggregateKind::Min:
      case AggregateKind::Max:
        return acc_ ? *acc_ : Value::null();
      case AggregateKind::StDev:
        return Value::float64(count_ < 2 ? 0.0 : std::sqrt(m2_ / static_cast<double>(count_ - 1)));
      case AggregateKind::StDevP:
        return Value::float64(count_ < 1 ? 0.0 : std::sqrt(m2_ / static_cast<double>(count_)));
      case AggregateKind::PercentileCont:
      case AggregateKind::PercentileDisc:
        return finish_percentile();
    }
    return Value::null();
  }

 private:
  // Integers are totalled in 128 bits, so a sum that passes the 64-bit range
  // on the way and comes back is exact; only the final total must fit.
  // The peak matters to an average only (merges_exactly).
  Result<> add_integer(std::int64_t x) {
    if (__builtin_add_overflow(int_total_, static_cast<__int128>(x), &int_total_)) {
      return Unexpected(EngineError::query("integer overflow in arithmetic"));
    }
    if (kind_ == AggregateKind::Avg) int_peak_ = std::max({int_peak_, magnitude(x), magnitude(int_total_)});
    float_total_ += static_cast<double>(x);
    return {};
  }

  Result<> add_number(const Value& x) {
    const bool sum = kind_ == AggregateKind::Sum;
    if (x.is(Value::Kind::Int)) {
      return add_integer(x.as_int());
    } else if (x.is(Value::Kind::Float)) {
      float_total_ += x.as_float();
      float_seen_ = true;
    } else if (x.is(Value::Kind::Decimal)) {
      const DecimalVal d = x.as_decimal();
      float_total_ += d.to_f64();
      if (!decimal_total_) {
        decimal_total_ = d;
      } else {
        auto total = DecimalVal::add(*decimal_total_, d);
        if (!total) return Unexpected(query_error("{}(): {}", sum ? "sum" : "avg", decimal_error_message(total.error())));
        decimal_total_ = *total;
      }
    } else {
      return Unexpected(sum ? query_error("sum() cannot add a {}", value_type_name(x))
                            : query_error("avg() cannot average a {}", value_type_name(x)));
    }
    return {};
  }

  // Running mean and sum of squared deviations (Welford), steady where a
  // plain sum of squares would cancel.
  Result<> add_deviation(const Value& x) {
    double d = 0;
    if (x.is(Value::Kind::Int)) {
      d = static_cast<double>(x.as_int());
    } else if (x.is(Value::Kind::Float)) {
      d = x.as_float();
    } else if (x.is(Value::Kind::Decimal)) {
      d = x.as_decimal().to_f64();
    } else {
      return Unexpected(query_error("{}() expects numbers, got {}", call_.as<Expr::FunctionCall>().name,
                                    value_type_name(x)));
    }
    const double delta = d - mean_;
    mean_ += delta / static_cast<double>(count_);
    m2_ += delta * (d - mean_);
    return {};
  }

  // The percentile is an argument, read on every row; it must lie in 0..1.
  Result<> take_percentile(const std::string& name, const Value& p) {
    const double f = is_number(p) ? nearest_double(p) : std::nan("");
    if (!(f >= 0.0 && f <= 1.0)) {
      return Unexpected(query_error("{}: {}() needs a percentile between 0.0 and 1.0, got {}", kArgumentError, name,
                                    p.is_null() ? std::string("null") : p.to_text()));
    }
    percentile_ = f;
    return {};
  }

  Result<Value> finish_percentile() {
    if (collected_.empty()) return Value::null();
    std::vector<Value> sorted = QDB_TRY(collected_.join(false));
    sort_values(sorted);
    const auto number = [](const Value& v) { return nearest_double(v); };
    const std::size_t n = sorted.size();
    if (kind_ == AggregateKind::PercentileDisc) {
      // The first value at or above the percentile's share of the values.
      const double at = percentile_ * static_cast<double>(n);
      std::size_t i = static_cast<std::size_t>(at);
      if (static_cast<double>(i) == at && i > 0) --i;
      return sorted[std::min(i, n - 1)];
    }
    // Linear between the two values around the percentile's position.
    const double at = percentile_ * static_cast<double>(n - 1);
    const std::size_t lo = static_cast<std::size_t>(std::floor(at));
    const std::size_t hi = static_cast<std::size_t>(std::ceil(at));
    if (lo == hi || hi >= n) return Value::float64(number(sorted[std::min(lo, n - 1)]));
    return Value::float64(number(sorted[lo]) * (static_cast<double>(hi) - at) +
                          number(sorted[hi]) * (at - static_cast<double>(lo)));
  }

  // The integer total as a decimal of scale 0 plus the decimal total.
  Result<DecimalVal> decimal_with_ints(const char* fn) const {
    constexpr __int128 kLimit = static_cast<__int128>(10'000'000'000'000'000'000ULL) * 10'000'000'000'000'000'000ULL;
    if (int_total_ >= kLimit || int_total_ <= -kLimit) {
      return Unexpected(query_error("{}(): {}", fn, decimal_error_message(DecimalError::Overflow)));
    }
    auto total = DecimalVal::add(DecimalVal{int_total_, 0}, *decimal_total_);
    if (!total) return Unexpected(query_error("{}(): {}", fn, decimal_error_message(total.error())));
    return *total;
  }

  Result<Value> finish_sum() const {
    if (float_seen_) return Value::float64(float_total_);
    if (decimal_total_) return Value::decimal(QDB_TRY(decimal_with_ints("sum")));
    if (int_total_ > INT64_MAX || int_total_ < INT64_MIN) {
      return Unexpected(EngineError::query("integer overflow in arithmetic"));
    }
    return Value::integer(static_cast<std::int64_t>(int_total_));
  }

  Result<Value> finish_avg() const {
    if (count_ == 0) return Value::null();
    if (decimal_total_ && !float_seen_) {
      const DecimalVal total = QDB_TRY(decimal_with_ints("avg"));
      auto q = DecimalVal::div(total, DecimalVal{count_, 0});
      if (!q) return Unexpected(query_error("avg(): {}", decimal_error_message(q.error())));
      return Value::decimal(*q);
    }
    return Value::float64(float_total_ / static_cast<double>(count_));
  }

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

// One projected row: its output cells and the input row it stands for.
struct OutRow {
  Cells cells;
  Row source;
};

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

}  // namespace

struct RowProjector::Projected {
  Projected() = default;
  Projected(Projected&&) noexcept = default;
  Projected& operator=(Projected&&) noexcept = default;
  // Many rows left once they are answered (or when answering them stops)
  // are freed on the disposer's thread, as drop_rows does.
  ~Projected() {
    release_vector_later(rows, kHandOffRows);
  }

  std::vector<std::string> columns;
  std::vector<OutRow> rows;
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

namespace {

// Hands a sorted projection's cells to the release thread when the rows
// are answered (or their building stops), as the sort's own buffers are.
struct FlatRelease {
  std::vector<std::vector<RowValue>>& flat;
  ~FlatRelease() { release_parts_later(flat); }
};

}  // namespace

// What a projection holds between its rows: the groups of a grouping one;
// for a plain one the projected cells, or, with ORDER BY, the rows
// themselves, projected once it is known which survive.
struct RowProjector::State {
  State(const TxView& v, const Projection& proj, const Expr* w, const Params& ps, bool k)
      : view(v), p(proj), where(w), params(ps), top_k(k), tally("grouping") {}

  TxView view;
  const Projection& p;
  const Expr* where;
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
    ~SortRelease() {
      static constexpr std::size_t kHandOffCells = 4096;
      struct Buffers {
        std::vector<std::vector<RowValue>> done_cells;
        std::vector<std::vector<Value>> done_keys;
        std::vector<std::vector<RowValue>> later_cells;
        std::vector<std::vector<Value>> later_keys;
        std::vector<RowValue> sort_cells;
        std::vector<Value> sort_keys;
      };
      std::size_t cells = s.sort_cells.size() + s.sort_keys.size();
      for (const auto& part : s.done_cells) cells += part.size();
      for (const auto& part : s.later_cells) cells += part.size();
      for (const auto& part : s.done_keys) cells += part.size();
      for (const auto& part : s.later_keys) cells += part.size();
      if (cells >= kHandOffCells) {
        try {
          release_later(std::make_shared<Buffers>(
              Buffers{std::move(s.done_cells), std::move(s.done_keys), std::move(s.later_cells),
                      std::move(s.later_keys), std::move(s.sort_cells), std::move(s.sort_keys)}));
        } catch (const std::bad_alloc&) {
          // Let go of here, with the state.
        }
      }
    }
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

  Result<> add_distinct(OutRow o, std::optional<FirstSeen> seen = std::nullopt) {
    if (folding && !seen) seen = next_seen();
    const std::uint64_t h = CellsHash{}(o.cells);
    const auto cells_of = [&](std::size_t at) -> const Cells& { return out[at].cells; };
    if (const std::size_t at = distinct_index.find(h, o.cells, cells_of); at != GroupIndex::kNone) {
      if (seen) out_seen[at] = std::min(out_seen[at], *seen);
      return {};
    }
    QDB_TRY(distinct_tally.add(approx_bytes(o.cells) + 32));
    QDB_TRY(grow_when_full(out));
    if (distinct_index.full()) QDB_TRY(distinct_index.grow_polled());
    distinct_index.insert(h, out.size(), o.cells);
    out.push_back(std::move(o));
    if (seen) out_seen.push_back(*seen);
    return {};
  }

  // ---- rows taken as a scan's read-ahead values (push_columns) ----

  // Per item that is not an aggregate, the place of its property among the
  // scan's keys (none: a key the scan does not read, null on every row);
  // made on the first push_columns.
  std::optional<std::vector<std::optional<std::size_t>>> column_keys;
  std::vector<const Value*> column_values;  // one row's, reused

  static std::uint64_t values_hash(std::span<const Value* const> values) {
    std::uint64_t h = values.size();
    for (const Value* v : values) h = cells_hash_step(h, value_cell_hash(*v));
    return h;
  }
  static bool same_values(const Cells& keys, std::span<const Value* const> values) {
    for (std::size_t k = 0; k < values.size(); ++k) {
      if (!keys[k].is_value() || !values_identical(keys[k].value(), *values[k])) return false;
    }
    return true;
  }
  static Cells cells_of(std::span<const Value* const> values) {
    Cells cells;
    cells.reserve(values.size());
    for (const Value* v : values) cells.emplace_back(*v);
    return cells;
  }

  // One row whose grouping keys have the values, as add_to_group takes it;
  // the aggregates are all count(*). The values are read in place: only a
  // new group copies them.
  Result<> add_key_values(std::span<const Value* const> values) {
    const std::uint64_t h = values_hash(values);
    std::size_t g = index.find_by(h, [&](std::size_t at) { return same_values(groups[at].keys, values); });
    if (g == GroupIndex::kNone) g = QDB_TRY(add_keyed_group(h, cells_of(values), Row()));
    if (folding) ++now.seq;
    for (Accumulator& a : groups[g].accs) a.add_count(1);
    return {};
  }

  // One row whose projected cells have the values, as add_distinct takes it.
  Result<> add_distinct_values(std::span<const Value* const> values) {
    const std::optional<FirstSeen> seen = folding ? std::optional<FirstSeen>(next_seen()) : std::nullopt;
    const std::uint64_t h = values_hash(values);
    const std::size_t at = distinct_index.find_by(h, [&](std::size_t i) { return same_values(out[i].cells, values); });
    if (at == GroupIndex::kNone) return add_distinct(OutRow{cells_of(values), Row()}, seen);
    if (seen) out_seen[at] = std::min(out_seen[at], *seen);
    return {};
  }

  // Puts a full part aside before a row that would grow it.
  template <class T>
  static void spill_full(std::vector<T>& part, std::vector<std::vector<T>>& done, std::size_t adding) {
    constexpr std::size_t kSpillFrom = std::size_t{1} << 13;
    if (part.size() + adding <= part.capacity() || part.size() < kSpillFrom) return;
    std::size_t next = part.size();
    for (const std::vector<T>& d : done) next += d.size();
    done.push_back(std::move(part));
    part = std::vector<T>();
    part.reserve(next);
  }
  void spill_sort_parts() {
    spill_full(sort_cells, done_cells, p.items.size());
    spill_full(sort_keys, done_keys, sort_plan.size());
  }

  // One row whose items and then sort keys have the values, as sort_push
  // takes it; reading a property fails on no row.
  Result<> sort_values(std::span<const Value* const> values) {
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

  bool holds_rows() const { return !grouped && !p.order_by.empty() && !sorting; }

  void plan_sort() {
    for (const ReturnItem& item : p.items) sort_columns.push_back(item.alias ? *item.alias : expr_display_text(item.expr));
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

  Result<> sort_push(const Row& row) {
    spill_sort_parts();
    const std::size_t first = sort_cells.size();
    for (const ReturnItem& item : p.items) sort_cells.push_back(QDB_TRY(eval_cell(view, item.expr, row, params)));
    ++sort_rows;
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
          if (!extended) {
            extended = row;
            for (std::size_t c = 0; c < sort_columns.size(); ++c) extended->bind_str(sort_columns[c], sort_cells[first + c]);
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
      if (auto added = order_tally.add(approx_bytes(sort_keys.back()) + sizeof(std::size_t)); !added) {
        key_error = std::move(added.error());
        return {};
      }
    }
    return {};
  }

  std::size_t new_group(Cells keys, const Row& row) {
    Group g{std::move(keys), keeps_first ? row : Row(), {}, 0, {}};
    for (std::size_t i = 0; i < p.items.size(); ++i) {
      for (const Expr* c : calls[i]) g.accs.emplace_back(*c);
    }
    groups.push_back(std::move(g));
    return groups.size() - 1;
  }

  bool keyless() const { return star.empty() && std::ranges::all_of(aggregating, [](bool b) { return b; }); }

  // A group of keys not listed yet (their hash h), counted against the
  // memory cap, with the row it keeps first; its place in the groups.
  Result<std::size_t> add_keyed_group(std::uint64_t h, const Cells& keys, const Row& first) {
    QDB_TRY(tally.add(2 * approx_bytes(keys) + sizeof(Group) + 64));
    QDB_TRY(grow_when_full(groups));
    if (index.full()) QDB_TRY(index.grow_polled());
    const std::size_t g = new_group(keys, first);
    groups[g].hash = h;
    if (folding) groups[g].seen = now;
    index.insert(h, g, groups[g].keys);
    return g;
  }

  Result<> add_to_group(const Row& row) {
    if (keyless()) {
      // No grouping keys: one group for every row.
      if (groups.empty()) new_group({}, row);
      for (Accumulator& a : groups.front().accs) QDB_TRY(a.add(view, row, params, tally));
      return {};
    }
    // One key list reused from row to row; a new group takes a copy.
    Cells& keys = scratch_keys;
    keys.clear();
    for (const std::string& name : star) {
      const RowValue* c = row.bound_cell(name);
      keys.push_back(c ? *c : RowValue(Value::null()));
    }
    if (!key_columns_ready || row.layout() != key_layout) resolve_key_columns(row);
    for (std::size_t i = 0; i < p.items.size(); ++i) {
      if (aggregating[i]) continue;
      const KeyColumn& k = key_columns[i];
      if (!k.variable) {
        keys.push_back(QDB_TRY(eval_cell(view, p.items[i].expr, row, params)));
        continue;
      }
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

  // ---- batches ----

  // Grouping keys and every aggregate argument that eval_batch takes; no *.
  bool takes_batches() const {
    if (!grouped || p.star) return false;
    for (std::size_t i = 0; i < p.items.size(); ++i) {
      if (!aggregating[i] && !batchable(p.items[i].expr)) return false;
      for (const Expr* c : calls[i]) {
        if (!Accumulator(*c).takes_batches()) return false;
      }
    }
    return true;
  }

  // The batch's rows, as add_to_group would take them one by one; false,
  // with nothing changed, when a key or argument is not evaluated over the
  // batch. Every value is evaluated before any group changes, and the rows
  // then go in in order, each through its accumulators in turn, so a
  // failing row fails as it would alone.
  Result<bool> add_batch(const RowBatch& b) {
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
        ++a;
      }
    }
    started = true;
    if (keyless()) {
      if (groups.empty()) new_group({}, keeps_first ? b.row(0) : Row());
      std::vector<Accumulator>& accs = groups.front().accs;
      if (accs.size() == 1) {
        QDB_TRY(add_values(accs[0], batch_args[0], 0, n));
        return true;
      }
      for (std::size_t r = 0; r < n; ++r) {
        for (std::size_t i = 0; i < accs.size(); ++i) QDB_TRY(add_values(accs[i], batch_args[i], r, r + 1));
      }
      return true;
    }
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
          failed = std::move(made.error());
          break;
        }
        g = *made;
        group_accs.push_back(groups[g].accs.data());
      }
      if (folding) ++now.seq;
      batch_groups[r] = g;
    }
    const std::size_t width = groups.empty() ? 0 : groups.front().accs.size();
    constexpr std::size_t kAhead = 8;
    for (std::size_t r = 0; r < looked_up; ++r) {
      if (r + kAhead < looked_up) __builtin_prefetch(group_accs[batch_groups[r + kAhead]]);
      Accumulator* accs = group_accs[batch_groups[r]];
      if (counts_only) {
        for (std::size_t i = 0; i < width; ++i) accs[i].add_count(1);
        continue;
      }
      for (std::size_t i = 0; i < width; ++i) QDB_TRY(add_values(accs[i], batch_args[i], r, r + 1));
    }
    if (failed) return Unexpected(std::move(*failed));
    return true;
  }

  // Rows [from, to) of an aggregate's argument values (none for count(*)).
  Result<> add_values(Accumulator& acc, const BatchValues& v, std::size_t from, std::size_t to) {
    if (acc.argument() == nullptr) {
      acc.add_count(to - from);
      return {};
    }
    if (!v.is_constant() && v.column().kind == ColumnKind::Ints) {
      return acc.add_ints(view, v.column().ints.subspan(from, to - from), tally);
    }
    static const Row kNoRow;
    for (std::size_t r = from; r < to; ++r) QDB_TRY(acc.add_cell(view, v.cell(r), kNoRow, params, tally));
    return {};
  }

  std::optional<bool> batches;  // whether push_batch takes batches, decided on the first
  std::vector<BatchValues> batch_keys;  // per grouping item
  std::vector<BatchValues> batch_args;  // per accumulator of a group, in their order
  std::vector<std::size_t> batch_groups;  // per row of the batch, its group
  // Per group its accumulators, which stay where they are while the group
  // moves; emptied whenever the groups are reordered or joined.
  std::vector<Accumulator*> group_accs;

  void resolve_key_columns(const Row& row) {
    key_layout = row.layout();
    key_columns_ready = true;
    key_columns.assign(p.items.size(), KeyColumn{});
    for (std::size_t i = 0; i < p.items.size(); ++i) {
      const auto* v = std::get_if<Expr::Variable>(&p.items[i].expr.v);
      if (aggregating[i] || v == nullptr) continue;
      key_columns[i] = KeyColumn{true, key_layout ? key_layout->find(v->name) : std::nullopt};
    }
  }

  // A large state's groups and rows are freed on the disposer's thread:
  // freeing millions of groups or DISTINCT entries would hold up this
  // thread, and a writer waiting for the statement to give way, for as long
  // as it takes. What moves there owns what it holds alone (cells hold ids,
  // values count their references atomically, layouts are shared under
  // their own locks); the charges stay here and are given back with the
  // state.
  void hand_off_large() {
    constexpr std::uint64_t kHandOffBytes = std::uint64_t{1} << 20;
    if (tally.used() + distinct_tally.used() + rows_charge.bytes() < kHandOffBytes) return;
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
    release_later(std::move(left));
  }

  Result<std::vector<OutRow>> group_rows() {
    // Aggregating over no rows without grouping keys still answers one row.
    const bool keyed = !star.empty() || std::ranges::any_of(aggregating, [](bool b) { return !b; });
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
        if (calls[i].size() == 1 && calls[i][0] == &e) {
          o.cells.push_back(RowValue(QDB_TRY(g.accs[acc++].finish())));
          continue;
        }
        std::vector<Value> results;
        for (std::size_t c = 0; c < calls[i].size(); ++c) results.push_back(QDB_TRY(g.accs[acc++].finish()));
        o.cells.push_back(QDB_TRY(evaluate_with_aggregates(view, e, results, g.first, params)));
      }
      o.source = std::move(g.first);
      rows.push_back(std::move(o));
    }
    return rows;
  }
};


void set_projection_memory_cap(std::uint64_t bytes) { g_memory_cap.store(bytes, std::memory_order_relaxed); }
std::uint64_t projection_memory_cap() { return g_memory_cap.load(std::memory_order_relaxed); }

namespace {

Row output_row(const std::vector<std::string>& columns, const Cells& cells) {
  Row r;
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

Result<> keep_distinct(std::vector<OutRow>& rows) {
  std::unordered_set<Cells, CellsHash, CellsEq> seen;
  MemoryTally tally("DISTINCT");
  std::vector<OutRow> kept;
  for (OutRow& r : rows) {
    QDB_TRY(poll_query_control());
    if (!seen.insert(r.cells).second) continue;
    QDB_TRY(tally.add(approx_bytes(r.cells) + 32));
    kept.push_back(std::move(r));
  }
  rows = std::move(kept);
  return {};
}

// In an aggregating projection an ORDER BY key reads each aggregate it
// shares with an item through that item's column: the group's value, which
// no single row holds.
Result<std::vector<OrderKey>> grouped_order_keys(const Projection& p, const std::vector<std::string>& columns,
                                                 const std::vector<bool>& aggregating) {
  const std::size_t first_item = columns.size() - p.items.size();
  std::vector<std::string> item_texts(p.items.size());
  for (std::size_t i = 0; i < p.items.size(); ++i) {
    if (aggregating[i]) item_texts[i] = debug_string(p.items[i].expr);
  }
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
      QDB_TRY(tally.add(approx_bytes(keys.back()) + sizeof(std::size_t)));
    }
  }
  const std::vector<std::size_t> order = QDB_TRY(sorted_order(order_by, keys, rows.size(), keep));
  std::vector<OutRow> sorted;
  sorted.reserve(order.size());
  for (std::size_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
  return {};
}

// Built from literals, parameters, variables, property reads, NOT, IS NULL
// and comparisons or boolean operators over such expressions.
bool simple_tree(const Expr& e) {
  if (e.is<Expr::Literal>() || e.is<Expr::Param>() || e.is<Expr::Variable>()) return true;
  if (const auto* x = std::get_if<Expr::Property>(&e.v)) return simple_tree(*x->base);
  if (const auto* x = std::get_if<Expr::Not>(&e.v)) return simple_tree(*x->operand);
  if (const auto* x = std::get_if<Expr::IsNull>(&e.v)) return simple_tree(*x->expr);
  if (const auto* x = std::get_if<Expr::Binary>(&e.v)) {
    const BinaryChain chain(*x);
    for (std::size_t i = 0; i < chain.steps(); ++i) {
      if (chain.step(i).op >= BinaryOp::Add) return false;
    }
    for (std::size_t i = 0; i < chain.operands(); ++i) {
      if (!simple_tree(chain.operand(i))) return false;
    }
    return true;
  }
  return false;
}

}  // namespace

Result<Value> cell_value(const TxView& view, const RowValue& cell) { return element_to_map(view, cell); }

namespace {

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
    QDB_TRY(charge_query_memory(s.rows_charge, sizeof(OutRow) + approx_bytes(s.out.back().cells)));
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

bool RowProjector::selects_by(std::string_view variable) const {
  return s_->heap_k && s_->heap_variable == variable;
}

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
    if (s.p.order_by[0].desc) c = 0 <=> c;
    if (c < 0) return false;
  }
  ++s.pushed;
  return true;
}

const std::vector<Expr>* RowProjector::selection_keys() const { return s_->heap_k ? &s_->heap_keys : nullptr; }

bool RowProjector::passes_over_keys(std::span<const Value> keys) {
  State& s = *s_;
  if (!s.heap_k || !s.started || s.heap.would_keep(keys, s.pushed, *s.heap_k, s.p.order_by)) return false;
  ++s.pushed;
  return true;
}

std::span<const Value> RowProjector::selection_bound() const {
  const State& s = *s_;
  if (!s.heap_k || !s.started || *s.heap_k == 0 || s.heap.entries().size() < *s.heap_k) return {};
  return s.heap.entries().front().keys;
}

void RowProjector::pass_over(std::uint64_t n) { s_->pushed += n; }

bool RowProjector::may_stop() const { return s_->stop_after.has_value(); }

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
      if (s.calls[i].size() != 1 || s.calls[i][0] != &e || !e.is<Expr::CountStar>()) return false;
      continue;
    }
    if (!property_of_var(e)) return false;
    keyed = true;
  }
  return keyed;
}

Result<std::uint64_t> RowProjector::push_columns(const NodeColumns& columns, std::size_t rows,
                                                 std::span<const PropKeyId> keys,
                                                 FunctionRef<Result<bool>(std::size_t)> row_path) {
  static const Value kNull;
  State& s = *s_;
  s.started = true;
  if (!s.column_keys) {
    const auto place = [&](const Expr& e) -> std::optional<std::size_t> {
      const std::optional<PropKeyId> id = s.view.prop_key_id(e.as<Expr::Property>().key);
      const auto at = id ? std::ranges::find(keys, *id) : keys.end();
      if (at == keys.end()) return std::nullopt;
      return static_cast<std::size_t>(at - keys.begin());
    };
    s.column_keys.emplace();
    for (std::size_t i = 0; i < s.p.items.size(); ++i) {
      if (!s.aggregating[i]) s.column_keys->push_back(place(s.p.items[i].expr));
    }
    // A sort key after the items: the item's place again, or its property's.
    for (std::size_t k = 0; s.sorting && k < s.sort_plan.size(); ++k) {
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
      if (at && v == nullptr) {
        covered = false;
        break;
      }
      values.push_back(v != nullptr && *v ? &**v : &kNull);
    }
    if (!covered) {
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

bool RowProjector::counts_only(const std::vector<std::string>& names) const {
  const State& s = *s_;
  if (!s.grouped || s.p.star || !s.p.order_by.empty()) return false;
  for (std::size_t i = 0; i < s.p.items.size(); ++i) {
    const Expr& e = s.p.items[i].expr;
    if (s.calls[i].size() != 1 || s.calls[i][0] != &e || !is_count_call(e, names)) return false;
  }
  return true;
}

void RowProjector::push_count(const Row& row, std::uint64_t n) {
  State& s = *s_;
  if (n == 0) return;
  s.started = true;
  if (s.groups.empty()) s.new_group({}, row);
  for (Accumulator& a : s.groups.front().accs) a.add_count(n);
}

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
      QDB_TRY(s.tally.add(2 * approx_bytes(g.keys) + sizeof(Group) + 64));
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
      QDB_TRY(s.tally.add(2 * approx_bytes(g.keys) + sizeof(Group) + 64));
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

Result<RowProjector::Projected> RowProjector::finish() {
  State& s = *s_;
  const Projection& p = s.p;
  const TxView& view = s.view;
  const Params& params = s.params;
  Projected out;
  out.columns = s.star;
  for (const ReturnItem& item : p.items) out.columns.push_back(item.alias ? *item.alias : expr_display_text(item.expr));
  if (s.sorting) {
    if (s.key_error) return Unexpected(std::move(*s.key_error));
    const std::uint64_t skip = p.skip ? QDB_TRY(eval_count_argument(**p.skip, params, "SKIP")) : 0;
    // Without a LIMIT, every row (a count no list reaches).
    const std::uint64_t most = p.limit ? QDB_TRY(eval_count_argument(**p.limit, params, "LIMIT")) : UINT64_MAX;
    std::optional<std::uint64_t> keep;
    if (p.limit) keep = skip > UINT64_MAX - most ? UINT64_MAX : skip + most;
    std::vector<std::span<const Value>> key_parts;
    for (const std::vector<Value>& k : s.done_keys) key_parts.emplace_back(k);
    key_parts.emplace_back(s.sort_keys);
    for (const std::vector<Value>& k : s.later_keys) key_parts.emplace_back(k);
    out.order = QDB_TRY(sorted_order(p.order_by, key_parts, s.sort_rows, keep));
    const std::size_t drop = std::min<std::uint64_t>(skip, out.order.size());
    out.order.erase(out.order.begin(), out.order.begin() + static_cast<std::ptrdiff_t>(drop));
    if (most < out.order.size()) out.order.resize(most);
    const std::size_t width = p.items.size();
    out.flat.reserve(s.done_cells.size() + 1 + s.later_cells.size());
    for (std::vector<RowValue>& c : s.done_cells) out.flat.push_back(std::move(c));
    s.done_cells.clear();
    out.flat.push_back(std::move(s.sort_cells));
    for (std::vector<RowValue>& c : s.later_cells) out.flat.push_back(std::move(c));
    s.later_cells.clear();
    std::size_t start = 0;
    for (const std::vector<RowValue>& c : out.flat) {
      out.part_starts.push_back(start);
      start += width == 0 ? 0 : c.size() / width;
    }
    out.is_flat = true;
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
      const Row projected = output_row(out.columns, r.cells);
      if (is_true(QDB_TRY(evaluate_expr(view, *s.where, projected, params)))) kept.push_back(std::move(r));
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

PassingProjection::PassingProjection(const Projection& p, const Expr* where) : p_(p), where_(where) {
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
  return where_ == nullptr || is_true(QDB_TRY(evaluate_expr(view, *where_, out, params)));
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
    if (std::isfinite(f) && std::trunc(f) == f && f >= -9223372036854775808.0 && f < 9223372036854775808.0) {
      return static_cast<std::int64_t>(f);
    }
  }
  return Unexpected(EngineError::query("expected an integer"));
}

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
  if (key.is<Expr::Variable>()) return false;
  // Every read variable the key has outside the columns: a key that reads
  // none of the columns leaves the walk with the scope unchanged.
  std::vector<std::string> scope;
  for (;;) {
    std::optional<std::string> v = first_unbound_variable(key, scope);
    if (!v) return false;
    if (std::ranges::find(columns, *v) != columns.end()) return true;
    scope.push_back(std::move(*v));
  }
}

// Candidates of the fused read's label scan taken at a time.
constexpr std::size_t kFusedBatch = 256;

Result<std::optional<QueryOutput>> execute_match_projection(const TxView& view, const Query& part,
                                                            const Params& params, const std::vector<Row>& rows) {
  const std::optional<QueryOutput> no;
  if (part.clauses.size() != 2 || part.union_ || rows.size() != 1) return no;
  const auto* m = std::get_if<Clause::Match>(&part.clauses[0].v);
  const auto* r = std::get_if<Clause::Return>(&part.clauses[1].v);
  if (m == nullptr || r == nullptr || m->optional || m->patterns.size() != 1) return no;
  const Projection& p = r->projection;
  if (!p.limit || p.distinct || p.star || !p.order_by.empty()) return no;
  if (std::ranges::any_of(rows[0].cells(), [](const RowCell& c) { return c.has_value(); })) return no;
  const auto literal_or_param = [](const Expr& e) { return e.is<Expr::Literal>() || e.is<Expr::Param>(); };
  if (!literal_or_param(**p.limit) || (p.skip && !literal_or_param(**p.skip))) return no;
  const Pattern& pattern = m->patterns[0];
  if (!pattern.steps.empty() || pattern.path_var || pattern.shortest) return no;
  if (std::ranges::any_of(p.items, [](const ReturnItem& i) { return expr_has_aggregate(i.expr); })) return no;
  for (const auto& kv : pattern.start.props) {
    if (!simple_tree(*kv.second)) return no;
  }
  if (pattern.start.where_ && !simple_tree(**pattern.start.where_)) return no;
  if (m->where_ && !simple_tree(**m->where_)) return no;
  auto limit = eval_count_argument(**p.limit, params, "LIMIT");
  if (!limit) return no;
  std::uint64_t skip = 0;
  if (p.skip) {
    auto s = eval_count_argument(**p.skip, params, "SKIP");
    if (!s) return no;
    skip = *s;
  }
  const std::uint64_t page = *limit > UINT64_MAX - skip ? UINT64_MAX : *limit + skip;
  if (page > 4096) return no;
  const Expr* where = m->where_ ? &**m->where_ : nullptr;
  std::vector<Row> found;
  if (page > 0) {
    auto sink = [&](const Row& match, const UsedRels&) -> Result<bool> {
      if (where != nullptr && !is_true(QDB_TRY(evaluate_expr(view, *where, match, params)))) return true;
      found.push_back(match);
      return found.size() < page;
    };
    const NodeAccess plan = plan_anchor_node(view, pattern.start, where, rows[0], &params);
    const auto* scan = std::get_if<NodeAccess::NodeByLabelScan>(&plan.v);
    std::unique_ptr<NodeIdIter> ids = scan != nullptr && !view.has_read_context()
                                          ? open_label_scan(view.store_view(), scan->label)
                                          : nullptr;
    if (ids == nullptr) {
      QDB_TRY(match_pattern_used(view, pattern, params, rows[0], where, UsedRels{}, sink));
    } else {
      // The label's nodes in bounded batches, read only as far as the page
      // needs them.
      PatternAnchors anchors;
      anchors.sliceable = true;
      anchors.scanned_label = scan->label;
      std::vector<NodeId> batch;
      NodeId id;
      for (bool more = true; more && found.size() < page;) {
        batch.clear();
        while (batch.size() < kFusedBatch && (more = ids->next(id))) batch.push_back(id);
        QDB_TRY(match_anchor_slice(view, pattern, anchors, params, rows[0], where, batch, sink));
      }
    }
  }
  return std::optional<QueryOutput>(QDB_TRY(project_return(view, p, params, std::move(found), false)));
}

}  // namespace qdb::exec

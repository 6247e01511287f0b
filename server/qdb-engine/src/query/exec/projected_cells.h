// projected_cells.h: the cells a projection makes of its items and keeps as
// keys: an item evaluated into a cell, the hash and identity of cells (nodes
// and relationships by id, values by identity), and the index from key lists
// to positions that grouping and DISTINCT keep. For the files of the
// projection (projection.h) alone; an index belongs to one projection and is
// not thread-safe.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "query/control/query_control.h"
#include "query/exec/binding/row.h"
#include "query/exec/tx_view.h"
#include "query/parser/ast.h"
#include "query/plan/row_context.h"
#include "util/error.h"
#include "util/hash.h"
#include "util/late_release.h"
#include "value/value.h"

namespace qdb::exec::projecting {

// ---- cells as keys: nodes and relationships by id, values by identity ----

inline std::uint64_t int_cell_hash(std::int64_t x) {
  return mix64(static_cast<std::uint64_t>(x) ^ 0x165667B19E3779F9ULL);
}

// Consistent with cell_identical: the small kinds by their bits through a
// mixer (a grouping key is most often one of them), the rest by hash_value.
// A short text (most grouping keys that are texts: names, codes, cities)
// word by word through the mixer, without a call; longer ones by
// hash_value.
inline constexpr std::size_t kShortText = 32;
inline std::uint64_t short_text_hash(std::string_view t) {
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

inline std::uint64_t value_cell_hash(const Value& v) {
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

inline std::uint64_t cell_hash(const RowValue& c) {
  if (c.is_node()) return mix64(c.node_id().value ^ 0x9E3779B97F4A7C15ULL);
  if (c.is_rel()) return mix64(c.rel_id().value ^ 0xC2B2AE3D27D4EB4FULL);
  return value_cell_hash(c.value());
}

// A list of cells hashes its length, then each cell in turn.
inline std::uint64_t cells_hash_step(std::uint64_t h, std::uint64_t cell) { return (h ^ cell) * 0x100000001B3ULL; }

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
inline std::uint64_t int_key_hash(std::int64_t x) { return cells_hash_step(1, int_cell_hash(x)); }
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
  // The bytes of one slot; the index keeps at least two per entry.
  static constexpr std::size_t slot_bytes() { return sizeof(Slot); }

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

// An item's value as a cell: a bare variable keeps its node or relationship.
Result<RowValue> eval_cell(const TxView& view, const Expr& e, const Row& row, const Params& params);

inline bool cell_is_null(const RowValue& c) { return c.is_value() && c.value().is(Value::Kind::Null); }

}  // namespace qdb::exec::projecting

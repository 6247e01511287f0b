// prop_table.h: PropTable<V>, the map from every property of every node and
// relationship to one value: PropTable<Value> holds a resident database's
// values, PropTable<RecordLoc> (the key directory) a hybrid database's record
// locations, packed into 12 bytes when they fit, in an overflow map when not,
// a lone location of an owner held in the owner's own slot (LocList).
//
// Two layouts, fixed at construction. Dense: each owner keeps its sorted
// (key id, value) pairs. Shape: each owner keeps a shape id (its sorted key
// list, interned once in a ShapeTable) and its values in key order. Every
// per-owner list is held at exactly its length.
//
// No locks: changed under the database's exclusive access, read under its
// shared access. The only failure is an owner id far beyond the table's
// bound (id_bound.h).
#pragma once

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/exact_array.h"
#include "util/huge_alloc.h"
#include "store/id_bound.h"
#include "storage/record_loc.h"
#include "store/shapes.h"
#include "util/error.h"
#include "value/ids.h"
#include "util/hash.h"

namespace qdb {


struct PropertyKeyHash {
  std::size_t operator()(const PropertyKey& k) const {
    std::uint64_t h = (k.owner.id * 2 + static_cast<std::uint64_t>(k.owner.kind)) * kGoldenGamma;
    h ^= k.prop.value * 0xc2b2ae3d27d4eb4full;
    return static_cast<std::size_t>(h ^ (h >> 31));
  }
};

inline PropertyKey make_key(OwnerKind kind, std::uint64_t id, PropKeyId key) { return {ElementRef{kind, id}, key}; }

// A record location in 12 bytes: the segment id; the offset's bits 0 to 31;
// its bits 32 to 39 in the low 8 bits with the length in the upper 24.
struct PackedLoc {
  std::uint32_t w[3] = {0, 0, 0};

  static bool fits(const RecordLoc& loc) {
    return loc.segment_id < (std::uint64_t{1} << 32) && loc.offset < (std::uint64_t{1} << 40) &&
           loc.len < (std::uint32_t{1} << 24);
  }
  static PackedLoc pack(const RecordLoc& loc) {
    return PackedLoc{{static_cast<std::uint32_t>(loc.segment_id), static_cast<std::uint32_t>(loc.offset),
                      static_cast<std::uint32_t>((loc.offset >> 32) & 0xFF) | (loc.len << 8)}};
  }
  RecordLoc unpack() const { return {w[0], w[1] + (std::uint64_t{w[2] & 0xFF} << 32), w[2] >> 8}; }
  bool operator==(const PackedLoc&) const = default;
};
static_assert(sizeof(PackedLoc) == 12);

// The locations of one owner in a pointer's 8 bytes: a single location that
// fits 63 bits is held in place, tagged by the low bit (an allocation's
// address is even); more, or one that does not fit, sit in one block behind
// the pointer, held at exactly their length like ExactArray's. A miss on a
// one-property owner, the common case, then follows no pointer to find its
// record. Every change keeps a single location that fits in place.
class LocList {
  static_assert(sizeof(std::uintptr_t) == 8);

 public:
  LocList() = default;
  LocList(LocList&& o) noexcept : w_(std::exchange(o.w_, 0)) {}
  LocList& operator=(LocList&& o) noexcept {
    if (this != &o) {
      release();
      w_ = std::exchange(o.w_, 0);
    }
    return *this;
  }
  LocList(const LocList&) = delete;
  LocList& operator=(const LocList&) = delete;
  ~LocList() { release(); }

  std::size_t size() const { return w_ == 0 ? 0 : is_inline() ? 1 : block()->size; }
  bool empty() const { return w_ == 0; }
  bool is_inline() const { return (w_ & 1) != 0; }
  PackedLoc operator[](std::size_t i) const { return is_inline() ? unpack_inline(w_) : items(block())[i]; }
  void prefetch() const {
    if (!is_inline()) __builtin_prefetch(reinterpret_cast<const void*>(w_));
  }
  // Heap bytes, for memory figures.
  std::size_t memory_bytes() const { return w_ == 0 || is_inline() ? 0 : bytes(block()->size); }

  static LocList taking(std::span<PackedLoc> locs) {
    LocList out;
    out.assign(locs);
    return out;
  }
  // Stores the location at position `i` (below size()); returns the one there.
  PackedLoc replace(std::size_t i, PackedLoc loc) {
    const PackedLoc out = (*this)[i];
    if (size() == 1) {
      assign(std::span<const PackedLoc>(&loc, 1));
    } else {
      items(block())[i] = loc;
    }
    return out;
  }
  // Inserts the location at position `at` (at most size()).
  void insert(std::size_t at, PackedLoc loc) {
    const std::size_t n = size();
    if (n == 0) return assign(std::span<const PackedLoc>(&loc, 1));
    Header* fresh = allocate(n + 1);
    PackedLoc* dst = items(fresh);
    for (std::size_t i = 0; i < at; ++i) dst[i] = (*this)[i];
    dst[at] = loc;
    for (std::size_t i = at; i < n; ++i) dst[i + 1] = (*this)[i];
    release();
    w_ = reinterpret_cast<std::uintptr_t>(fresh);
  }
  // Removes and returns the location at `at`.
  PackedLoc erase(std::size_t at) {
    const std::size_t n = size();
    const PackedLoc out = (*this)[at];
    if (n <= 1) {
      release();
      return out;
    }
    if (n == 2) {
      const PackedLoc kept = (*this)[1 - at];
      assign(std::span<const PackedLoc>(&kept, 1));
      return out;
    }
    Header* fresh = allocate(n - 1);
    PackedLoc* dst = items(fresh);
    for (std::size_t i = 0, j = 0; i < n; ++i) {
      if (i != at) dst[j++] = (*this)[i];
    }
    release();
    w_ = reinterpret_cast<std::uintptr_t>(fresh);
    return out;
  }

 private:
  // In place: the length in bits 1 to 12, the offset in bits 13 to 44, the
  // segment id in bits 45 to 63.
  static constexpr unsigned kLenBits = 12;
  static constexpr unsigned kOffsetBits = 32;
  static constexpr unsigned kSegmentBits = 19;
  static_assert(1 + kLenBits + kOffsetBits + kSegmentBits == 64);

  struct alignas(8) Header {
    std::uint32_t size;
  };

  static std::optional<std::uint64_t> pack_inline(const PackedLoc& p) {
    const std::uint32_t len = p.w[2] >> 8;
    if ((p.w[2] & 0xFF) != 0 || len >> kLenBits != 0 || p.w[0] >> kSegmentBits != 0) return std::nullopt;
    return 1 | (std::uint64_t{len} << 1) | (std::uint64_t{p.w[1]} << (1 + kLenBits)) |
           (std::uint64_t{p.w[0]} << (1 + kLenBits + kOffsetBits));
  }
  static PackedLoc unpack_inline(std::uint64_t w) {
    return PackedLoc{{static_cast<std::uint32_t>(w >> (1 + kLenBits + kOffsetBits)),
                      static_cast<std::uint32_t>(w >> (1 + kLenBits)),
                      static_cast<std::uint32_t>((w >> 1) & ((1u << kLenBits) - 1)) << 8}};
  }
  static std::size_t bytes(std::size_t n) { return sizeof(Header) + n * sizeof(PackedLoc); }
  Header* block() const { return reinterpret_cast<Header*>(w_); }
  static PackedLoc* items(Header* h) { return reinterpret_cast<PackedLoc*>(h + 1); }
  static Header* allocate(std::size_t n) {
    return new (::operator new(bytes(n))) Header{static_cast<std::uint32_t>(n)};
  }

  // Holds exactly these locations, in place when there is one that fits.
  void assign(std::span<const PackedLoc> locs) {
    std::uint64_t fresh = 0;
    if (locs.size() == 1) {
      if (const auto w = pack_inline(locs[0])) fresh = *w;
    }
    if (fresh == 0 && !locs.empty()) {
      Header* h = allocate(locs.size());
      std::copy(locs.begin(), locs.end(), items(h));
      fresh = reinterpret_cast<std::uintptr_t>(h);
    }
    release();
    w_ = fresh;
  }
  void release() {
    if (w_ != 0 && !is_inline()) ::operator delete(block());
    w_ = 0;
  }

  std::uintptr_t w_ = 0;
};
static_assert(sizeof(LocList) == 8);

// The per-owner value list of the shape layout.
template <class V>
struct OwnerList {
  using type = ExactArray<V>;
};
template <>
struct OwnerList<PackedLoc> {
  using type = LocList;
};

template <class V>
class PropTable {
 public:
  explicit PropTable(bool shapes, std::size_t max_shapes = ShapeTable::kMaxShapes) : shapes_(shapes) {
    if (shapes_) table_ = std::make_unique<ShapeTable>(max_shapes);
  }
  PropTable(PropTable&&) noexcept = default;
  PropTable& operator=(PropTable&&) noexcept = default;

  bool uses_shapes() const { return shapes_; }
  std::uint64_t count() const { return count_; }

  const V* get(OwnerKind kind, std::uint64_t id, PropKeyId key) const {
    const std::uint32_t k = key.value;
    if (!shapes_) return get_dense(kind, id, k);
    const auto& part = shaped_[index(kind)];
    if (id >= part.shape_of.size()) return nullptr;
    // The owner's values are asked for before its shape is read, so the
    // miss on their block overlaps the one on the shape id instead of
    // following it.
    const auto& values = part.values[id];
    __builtin_prefetch(values.data());
    const ShapeId s = part.shape_of[id];
    std::optional<std::uint32_t> p;
    if (s == kOwnKeys) {
      const auto own = part.own_keys.find(id);
      if (own == part.own_keys.end()) return nullptr;
      p = ShapeTable::search(own->second.span(), k);
    } else {
      p = table_->position(s, k);
    }
    if (!p || *p >= values.size()) return nullptr;
    return &values[*p];
  }
  // get() by value, for a table whose lists hold their values packed (the
  // key directory's LocList, which has no value to point at when it holds
  // one in place).
  std::optional<V> find(OwnerKind kind, std::uint64_t id, PropKeyId key) const {
    if (!shapes_) {
      const V* v = get_dense(kind, id, key.value);
      return v ? std::optional<V>(*v) : std::nullopt;
    }
    const auto& part = shaped_[index(kind)];
    if (id >= part.shape_of.size()) return std::nullopt;
    const auto p = position_of(part, id, key.value);
    return p ? std::optional<V>(part.values[id][*p]) : std::nullopt;
  }

  // Room for owner ids below `end` that a replay is about to set, grown as
  // extend() grows the lists, ahead of the sets. Ids set() would refuse
  // reserve nothing.
  void reserve_replayed(OwnerKind kind, std::uint64_t end) {
    if (!shapes_) {
      reserve_ids_below(dense_[index(kind)], end);
      return;
    }
    auto& part = shaped_[index(kind)];
    reserve_ids_below(part.shape_of, end);
    reserve_ids_below(part.values, end);
  }

  // Starts fetching what get() reads first for an owner (its shape and the
  // handle of its values), so that those misses overlap the caller's work.
  void prefetch(OwnerKind kind, std::uint64_t id) const {
    if (!shapes_) {
      const auto& owners = dense_[index(kind)];
      if (id < owners.size()) __builtin_prefetch(&owners[id]);
      return;
    }
    const auto& part = shaped_[index(kind)];
    if (id >= part.shape_of.size()) return;
    __builtin_prefetch(&part.shape_of[id]);
    __builtin_prefetch(&part.values[id]);
  }

  // Stores the values of an owner that holds none yet, under strictly
  // ascending keys, as set() one by one would, in one allocation and one
  // shape look-up instead of one of each per key. False, changing nothing,
  // when the owner holds a value, the keys do not ascend or no shape is left;
  // the caller then sets them one by one. The values are moved from.
  Result<bool> set_fresh(OwnerKind kind, std::uint64_t id, std::span<const std::uint32_t> keys, std::span<V> values) {
    if (keys.empty() || keys.size() != values.size()) return false;
    for (std::size_t i = 1; i < keys.size(); ++i) {
      if (keys[i - 1] >= keys[i]) return false;
    }
    if (!shapes_) {
      auto& owners = dense_[index(kind)];
      QDB_TRY(extend(owners, id));
      if (!owners[id].empty()) return false;
      std::vector<Entry> entries;
      entries.reserve(keys.size());
      for (std::size_t i = 0; i < keys.size(); ++i) entries.push_back(Entry{keys[i], std::move(values[i])});
      owners[id] = ExactArray<Entry>::taking(entries);
      count_ += keys.size();
      return true;
    }
    auto& part = shaped_[index(kind)];
    QDB_TRY(extend(part.shape_of, id));
    QDB_TRY(extend(part.values, id));
    if (part.shape_of[id] != 0 || !part.values[id].empty()) return false;
    const std::optional<ShapeId> shape = table_->intern(keys);
    if (!shape) return false;
    part.shape_of[id] = *shape;
    part.values[id] = List::taking(values);
    count_ += keys.size();
    return true;
  }

  // get() of one key over many owners of one kind: the key's position is
  // looked up once per shape, and owners of one label mostly share a shape.
  // Reads the table, which must outlive the reader and not change while it
  // is used.
  class KeyReader {
   public:
    KeyReader(const PropTable& table, OwnerKind kind, PropKeyId key) : table_(table), kind_(kind), key_(key) {}
    const V* get(std::uint64_t id) {
      if (!table_.shapes_) return table_.get(kind_, id, key_);
      const ShapePart& part = table_.shaped_[index(kind_)];
      if (id >= part.shape_of.size()) return nullptr;
      const ShapeId s = part.shape_of[id];
      if (s == kOwnKeys) return table_.get(kind_, id, key_);
      if (s != shape_) {
        shape_ = s;
        position_ = table_.table_->position(s, key_.value);
      }
      const auto& values = part.values[id];
      if (!position_ || *position_ >= values.size()) return nullptr;
      return &values[*position_];
    }
    // f(id, value) for each owner in [from, to) that holds the key, by
    // ascending id: get() over the range without a call per owner.
    template <class F>
    void for_each_in(std::uint64_t from, std::uint64_t to, F&& f) {
      if (!table_.shapes_) {
        for (std::uint64_t id = from; id < to; ++id) {
          if (const V* v = table_.get(kind_, id, key_)) f(id, *v);
        }
        return;
      }
      const ShapePart& part = table_.shaped_[index(kind_)];
      to = std::min<std::uint64_t>(to, part.shape_of.size());
      for (std::uint64_t id = from; id < to; ++id) {
        const ShapeId s = part.shape_of[id];
        if (s != shape_) {
          if (s == kOwnKeys) {
            if (const V* v = table_.get(kind_, id, key_)) f(id, *v);
            continue;
          }
          shape_ = s;
          position_ = table_.table_->position(s, key_.value);
        }
        if (!position_) continue;
        const auto& values = part.values[id];
        if (*position_ < values.size()) f(id, values[*position_]);
      }
    }

   private:
    const PropTable& table_;
    OwnerKind kind_;
    PropKeyId key_;
    ShapeId shape_ = kOwnKeys;
    std::optional<std::uint32_t> position_;
  };

  // Stores the value; returns the previous one.
  Result<std::optional<V>> set(OwnerKind kind, std::uint64_t id, PropKeyId key, V value) {
    const std::uint32_t k = key.value;
    if (!shapes_) {
      auto& owners = dense_[index(kind)];
      QDB_TRY(extend(owners, id));
      auto& entries = owners[id];
      const auto span = entries.span();
      const auto it = std::ranges::lower_bound(span, k, {}, &Entry::key);
      if (it != span.end() && it->key == k) return std::optional<V>(std::exchange(it->value, std::move(value)));
      entries.insert(static_cast<std::size_t>(it - span.begin()), Entry{k, std::move(value)});
      ++count_;
      return std::optional<V>();
    }
    auto& part = shaped_[index(kind)];
    QDB_TRY(extend(part.shape_of, id));
    QDB_TRY(extend(part.values, id));
    ShapeId& s = part.shape_of[id];
    auto& values = part.values[id];
    if (s == kOwnKeys) {
      auto& own = part.own_keys.at(id);
      const auto span = own.span();
      const auto it = std::ranges::lower_bound(span, k);
      const auto p = static_cast<std::size_t>(it - span.begin());
      if (it != span.end() && *it == k) return std::optional<V>(values.replace(p, std::move(value)));
      own.insert(p, k);
      values.insert(p, std::move(value));
      ++count_;
      return std::optional<V>();
    }
    const auto keys = table_->keys(s);
    // Keys mostly arrive ascending: a key past the last one is appended
    // without a search.
    std::size_t p = keys.size();
    if (p != 0 && keys[p - 1] >= k) {
      const auto it = std::ranges::lower_bound(keys, k);
      p = static_cast<std::size_t>(it - keys.begin());
      if (*it == k) return std::optional<V>(values.replace(p, std::move(value)));
    }
    if (const ShapeId next = table_->with_key_or_full(s, k); next != kOwnKeys) {
      s = next;
    } else {
      // Out of shapes: the owner keeps its keys to itself from now on.
      ExactArray<std::uint32_t> own;
      for (std::size_t i = 0; i < keys.size(); ++i) own.insert(i, keys[i]);
      own.insert(p, k);
      part.own_keys.insert_or_assign(id, std::move(own));
      s = kOwnKeys;
    }
    values.insert(p, std::move(value));
    ++count_;
    return std::optional<V>();
  }

  std::optional<V> remove(OwnerKind kind, std::uint64_t id, PropKeyId key) {
    const std::uint32_t k = key.value;
    if (!shapes_) {
      auto& owners = dense_[index(kind)];
      if (id >= owners.size()) return std::nullopt;
      auto& entries = owners[id];
      const auto span = entries.span();
      const auto it = std::ranges::lower_bound(span, k, {}, &Entry::key);
      if (it == span.end() || it->key != k) return std::nullopt;
      --count_;
      return std::move(entries.erase(static_cast<std::size_t>(it - span.begin())).value);
    }
    auto& part = shaped_[index(kind)];
    if (id >= part.shape_of.size()) return std::nullopt;
    ShapeId& s = part.shape_of[id];
    std::size_t p;
    if (s == kOwnKeys) {
      const auto own = part.own_keys.find(id);
      if (own == part.own_keys.end()) return std::nullopt;
      const auto found = ShapeTable::search(own->second.span(), k);
      if (!found) return std::nullopt;
      p = *found;
      own->second.erase(p);
      if (own->second.empty()) {
        part.own_keys.erase(own);
        s = 0;
      }
    } else {
      const auto keys = table_->keys(s);
      const auto found = ShapeTable::search(keys, k);
      if (!found) return std::nullopt;
      p = *found;
      if (const auto next = table_->without_key(s, k)) {
        s = *next;
      } else {
        ExactArray<std::uint32_t> own;
        for (std::size_t i = 0, j = 0; i < keys.size(); ++i) {
          if (i != p) own.insert(j++, keys[i]);
        }
        part.own_keys.insert_or_assign(id, std::move(own));
        s = kOwnKeys;
      }
    }
    --count_;
    return part.values[id].erase(p);
  }

  // The owner's key ids, ascending.
  std::vector<PropKeyId> owner_key_ids(OwnerKind kind, std::uint64_t id) const {
    std::vector<PropKeyId> out;
    for_each_owner_key(kind, id, [&](std::uint32_t k) { out.push_back(PropKeyId(k)); });
    return out;
  }
  std::vector<PropertyKey> owner_keys(OwnerKind kind, std::uint64_t id) const {
    std::vector<PropertyKey> out;
    for_each_owner_key(kind, id, [&](std::uint32_t k) { out.push_back(make_key(kind, id, PropKeyId(k))); });
    return out;
  }

  // Each (key, value) of one owner, by ascending key id.
  template <class F>
  void for_each_owner_entry(OwnerKind kind, std::uint64_t id, F&& f) const {
    if (!shapes_) {
      const auto& owners = dense_[index(kind)];
      if (id >= owners.size()) return;
      for (const Entry& e : owners[id].span()) f(PropKeyId(e.key), e.value);
      return;
    }
    const auto& part = shaped_[index(kind)];
    if (id >= part.shape_of.size()) return;
    const auto keys = keys_of(part, id);
    const auto& values = part.values[id];
    for (std::size_t i = 0; i < keys.size(); ++i) f(PropKeyId(keys[i]), values[i]);
  }

  // Every (key, value): nodes by ascending id, then relationships, each
  // owner's properties by ascending key id.
  template <class F>
  void for_each(F&& f) const {
    for (OwnerKind kind : {OwnerKind::Node, OwnerKind::Rel}) {
      if (!shapes_) {
        const auto& owners = dense_[index(kind)];
        for (std::uint64_t id = 0; id < owners.size(); ++id) {
          for (const Entry& e : owners[id].span()) f(make_key(kind, id, PropKeyId(e.key)), e.value);
        }
        continue;
      }
      const auto& part = shaped_[index(kind)];
      for (std::uint64_t id = 0; id < part.shape_of.size(); ++id) {
        const auto keys = keys_of(part, id);
        const auto& values = part.values[id];
        for (std::size_t i = 0; i < keys.size(); ++i) f(make_key(kind, id, PropKeyId(keys[i])), values[i]);
      }
    }
  }

  // Every stored value, for a pass that changes values in place (never which
  // keys hold one).
  template <class F>
  void for_each_value(F&& f) {
    for (int i = 0; i < 2; ++i) {
      for (auto& entries : dense_[i]) {
        for (Entry& e : entries.span()) f(e.value);
      }
      for (auto& values : shaped_[i].values) {
        for (V& v : values.span()) f(v);
      }
    }
  }

  template <class Range>
  bool any_missing(const Range& keys) const {
    for (const PropertyKey& k : keys) {
      if (get(k.owner.kind, k.owner.id, k.prop) == nullptr) return true;
    }
    return false;
  }

  // The shape of an owner (shape layout), for inspection.
  ShapeId shape_of(OwnerKind kind, std::uint64_t id) const {
    const auto& part = shaped_[index(kind)];
    return id < part.shape_of.size() ? part.shape_of[id] : 0;
  }
  std::uint64_t owner_slots(OwnerKind kind) const {
    return shapes_ ? shaped_[index(kind)].shape_of.size() : dense_[index(kind)].size();
  }
  // Room for a kind's owners below `slots`, so that filling them in id order
  // grows no list again.
  void reserve_owners(OwnerKind kind, std::uint64_t slots) {
    if (!shapes_) return dense_[index(kind)].reserve(slots);
    shaped_[index(kind)].shape_of.reserve(slots);
    shaped_[index(kind)].values.reserve(slots);
  }
  const ShapeTable* shape_table() const { return table_.get(); }

  // Heap bytes of the table, for memory figures.
  std::size_t memory_bytes() const {
    std::size_t n = 0;
    for (int i = 0; i < 2; ++i) {
      n += dense_[i].capacity() * sizeof(ExactArray<Entry>);
      for (const auto& e : dense_[i]) n += e.memory_bytes();
      const auto& part = shaped_[i];
      n += part.shape_of.capacity() * sizeof(ShapeId) + part.values.capacity() * sizeof(List);
      for (const auto& v : part.values) n += v.memory_bytes();
      n += part.own_keys.size() * 48;
      for (const auto& [id, keys] : part.own_keys) n += keys.memory_bytes();
    }
    return n + (table_ ? table_->memory_bytes() : 0);
  }

 private:
  using List = typename OwnerList<V>::type;
  struct Entry {
    std::uint32_t key;
    V value;
  };
  template <class T>
  using IdList = std::vector<T, HugePageAlloc<T>>;
  struct ShapePart {
    IdList<ShapeId> shape_of;
    IdList<List> values;
    std::unordered_map<std::uint64_t, ExactArray<std::uint32_t>> own_keys;
  };

  static std::size_t index(OwnerKind kind) { return kind == OwnerKind::Node ? 0 : 1; }

  template <class List>
  static Result<> extend(List& list, std::uint64_t id) {
    if (id < list.size()) return {};
    // The next owner in id order, with room left: one slot, without
    // resize()'s general path.
    if (id == list.size() && id < list.capacity()) {
      list.emplace_back();
      return {};
    }
    if (far_beyond(id, list.size()) || id >= list.max_size()) {
      return Unexpected(corrupt("property owner id {} is far beyond the id bound {}", id, list.size()));
    }
    if (id >= list.capacity()) list.reserve(grown_capacity(list, id + 1));
    list.resize(id + 1);
    return {};
  }

  const V* get_dense(OwnerKind kind, std::uint64_t id, std::uint32_t k) const {
    const auto& owners = dense_[index(kind)];
    if (id >= owners.size()) return nullptr;
    const auto entries = owners[id].span();
    const auto it = std::ranges::lower_bound(entries, k, {}, &Entry::key);
    return it != entries.end() && it->key == k ? &it->value : nullptr;
  }

  // The key's position in the values of an owner below the part's bound,
  // as get() finds it.
  std::optional<std::uint32_t> position_of(const ShapePart& part, std::uint64_t id, std::uint32_t k) const {
    const auto& values = part.values[id];
    values.prefetch();
    const ShapeId s = part.shape_of[id];
    std::optional<std::uint32_t> p;
    if (s == kOwnKeys) {
      const auto own = part.own_keys.find(id);
      if (own == part.own_keys.end()) return std::nullopt;
      p = ShapeTable::search(own->second.span(), k);
    } else {
      p = table_->position(s, k);
    }
    if (!p || *p >= values.size()) return std::nullopt;
    return p;
  }

  std::span<const std::uint32_t> keys_of(const ShapePart& part, std::uint64_t id) const {
    const ShapeId s = part.shape_of[id];
    if (s != kOwnKeys) return table_->keys(s);
    const auto own = part.own_keys.find(id);
    assert(own != part.own_keys.end());
    return own->second.span();
  }

  template <class F>
  void for_each_owner_key(OwnerKind kind, std::uint64_t id, F&& f) const {
    if (!shapes_) {
      const auto& owners = dense_[index(kind)];
      if (id >= owners.size()) return;
      for (const Entry& e : owners[id].span()) f(e.key);
      return;
    }
    const auto& part = shaped_[index(kind)];
    if (id >= part.shape_of.size()) return;
    for (std::uint32_t k : keys_of(part, id)) f(k);
  }

  bool shapes_;
  std::uint64_t count_ = 0;
  IdList<ExactArray<Entry>> dense_[2];
  std::unique_ptr<ShapeTable> table_;
  ShapePart shaped_[2];
};

// The key directory: locations that fit in 12 bytes in the table, the rest
// whole in an overflow map. A key is in at most one of the two; count()
// counts the packed entries.
template <>
class PropTable<RecordLoc> {
 public:
  explicit PropTable(bool shapes, std::size_t max_shapes = ShapeTable::kMaxShapes) : packed_(shapes, max_shapes) {}

  bool uses_shapes() const { return packed_.uses_shapes(); }
  std::uint64_t count() const { return packed_.count(); }

  void prefetch(OwnerKind kind, std::uint64_t id) const { packed_.prefetch(kind, id); }

  // The packed part only; the overflow map is overflow().
  std::optional<RecordLoc> get(OwnerKind kind, std::uint64_t id, PropKeyId key) const {
    const std::optional<PackedLoc> p = packed_.find(kind, id, key);
    if (!p) return std::nullopt;
    return p->unpack();
  }
  std::optional<RecordLoc> get_overflow(const PropertyKey& key) const {
    if (overflow_.empty()) return std::nullopt;
    const auto it = overflow_.find(key);
    if (it == overflow_.end()) return std::nullopt;
    return it->second;
  }

  Result<std::optional<RecordLoc>> set(OwnerKind kind, std::uint64_t id, PropKeyId key, const RecordLoc& loc) {
    const PropertyKey pk = make_key(kind, id, key);
    if (PackedLoc::fits(loc)) {
      std::optional<RecordLoc> before;
      if (!overflow_.empty()) {
        if (auto it = overflow_.find(pk); it != overflow_.end()) {
          before = it->second;
          overflow_.erase(it);
        }
      }
      auto prev = packed_.set(kind, id, key, PackedLoc::pack(loc));
      if (!prev) {
        if (before) overflow_.emplace(pk, *before);  // nothing changed
        return Unexpected(prev.error());
      }
      if (*prev) return std::optional<RecordLoc>((*prev)->unpack());
      return before;
    }
    std::optional<RecordLoc> before;
    if (auto p = packed_.remove(kind, id, key)) before = p->unpack();
    auto [it, inserted] = overflow_.try_emplace(pk, loc);
    if (!inserted) before = std::exchange(it->second, loc);
    return before;
  }

  // set_fresh of the packed part, for locations that all fit it while the
  // overflow map holds nothing.
  Result<bool> set_fresh(OwnerKind kind, std::uint64_t id, std::span<const std::uint32_t> keys,
                         std::span<const RecordLoc> locs) {
    if (!overflow_.empty()) return false;
    std::vector<PackedLoc> packed;
    packed.reserve(locs.size());
    for (const RecordLoc& loc : locs) {
      if (!PackedLoc::fits(loc)) return false;
      packed.push_back(PackedLoc::pack(loc));
    }
    return packed_.set_fresh(kind, id, keys, std::span<PackedLoc>(packed));
  }

  std::optional<RecordLoc> remove(OwnerKind kind, std::uint64_t id, PropKeyId key) {
    std::optional<RecordLoc> out;
    if (auto p = packed_.remove(kind, id, key)) out = p->unpack();
    if (!overflow_.empty()) {
      if (auto it = overflow_.find(make_key(kind, id, key)); it != overflow_.end()) {
        if (!out) out = it->second;
        overflow_.erase(it);
      }
    }
    return out;
  }

  // The owner's keys in both parts, ascending.
  std::vector<PropertyKey> owner_keys(OwnerKind kind, std::uint64_t id) const {
    std::vector<PropertyKey> out = packed_.owner_keys(kind, id);
    if (!overflow_.empty()) {
      for (const auto& [k, loc] : overflow_) {
        if (k.owner.kind == kind && k.owner.id == id) out.push_back(k);
      }
      std::ranges::sort(out);
    }
    return out;
  }

  // The packed entries in key order, then the overflow entries.
  template <class F>
  void for_each(F&& f) const {
    packed_.for_each([&](const PropertyKey& k, const PackedLoc& p) { f(k, p.unpack()); });
    for (const auto& [k, loc] : overflow_) f(k, loc);
  }

  const std::unordered_map<PropertyKey, RecordLoc, PropertyKeyHash>& overflow() const { return overflow_; }
  const PropTable<PackedLoc>& packed() const { return packed_; }
  void reserve_owners(OwnerKind kind, std::uint64_t slots) { packed_.reserve_owners(kind, slots); }
  std::size_t memory_bytes() const { return packed_.memory_bytes() + overflow_.size() * 64; }

 private:
  PropTable<PackedLoc> packed_;
  std::unordered_map<PropertyKey, RecordLoc, PropertyKeyHash> overflow_;
};

}  // namespace qdb

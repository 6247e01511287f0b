// shapes.h: ShapeTable, the interned key lists (shapes) of the shape layout
// of a property table: every distinct sorted list of property key ids is held
// once and shared by all owners with that key set; owners move between
// shapes along cached add and remove edges. At most 65,536 shapes; a shape is
// never removed or renumbered. No locks: owned by one property table.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "util/u64_map.h"

namespace qdb {

using ShapeId = std::uint32_t;

// Marks an owner whose key list is held privately instead of in a shape.
constexpr ShapeId kOwnKeys = 0xFFFFFFFFu;

class ShapeTable {
 public:
  static constexpr std::size_t kMaxShapes = 65536;
  // Shapes index key positions directly below this key id.
  static constexpr std::uint32_t kIndexedKeys = 4096;

  // The table with shape 0, the empty key set. max_shapes below kMaxShapes
  // lets tests reach a full table quickly.
  explicit ShapeTable(std::size_t max_shapes = kMaxShapes);

  // The shape of exactly this strictly ascending list, added when new; none
  // when the table is full.
  std::optional<ShapeId> intern(std::span<const std::uint32_t> keys);
  // The shape with the key added (the key must not be in it); none when full.
  // Owners filled one property at a time walk the same few edges over and
  // over: those are answered from a small memo, without the map's probe.
  std::optional<ShapeId> with_key(ShapeId shape, std::uint32_t key) {
    const ShapeId next = with_key_or_full(shape, key);
    return next == kOwnKeys ? std::nullopt : std::optional<ShapeId>(next);
  }
  // with_key() answering kOwnKeys when full: a plain word the caller's hot
  // path can test without an optional's flag going through memory.
  ShapeId with_key_or_full(ShapeId shape, std::uint32_t key) {
    const EdgeMemo& m = add_memo_[memo_slot(shape, key)];
    if (m.edge == edge(shape, key)) return m.next;
    return add_edge(shape, key);
  }
  // The shape with the key removed (the key must be in it); none when full.
  std::optional<ShapeId> without_key(ShapeId shape, std::uint32_t key);
  // The key's position in the shape's list.
  std::optional<std::uint32_t> position(ShapeId shape, std::uint32_t key) const {
    const std::vector<std::uint16_t>& index = positions_[shape];
    if (!index.empty()) {
      if (key >= index.size() || index[key] == 0) return std::nullopt;
      return index[key] - 1u;
    }
    return search(shapes_[shape], key);
  }

  std::span<const std::uint32_t> keys(ShapeId shape) const { return shapes_[shape]; }
  std::size_t size() const { return shapes_.size(); }
  bool has_position_index(ShapeId shape) const { return !positions_[shape].empty(); }
  std::size_t memory_bytes() const;

  // Bisection in a strictly ascending list.
  static std::optional<std::uint32_t> search(std::span<const std::uint32_t> keys, std::uint32_t key);

 private:
  struct ListHash {
    std::size_t operator()(const std::vector<std::uint32_t>& v) const;
  };
  static std::uint64_t edge(ShapeId s, std::uint32_t key) { return std::uint64_t{s} << 32 | key; }
  // No edge leaves kOwnKeys, so an empty memo slot holds its edge.
  struct EdgeMemo {
    std::uint64_t edge = ~std::uint64_t{0};
    ShapeId next = 0;
  };
  static constexpr std::size_t kMemoSlots = 16;
  static std::size_t memo_slot(ShapeId s, std::uint32_t key) { return (s * 0x9e3779b1u + key) & (kMemoSlots - 1); }
  ShapeId add_edge(ShapeId shape, std::uint32_t key);

  std::size_t max_shapes_;
  std::vector<std::vector<std::uint32_t>> shapes_;
  std::vector<std::vector<std::uint16_t>> positions_;
  std::unordered_map<std::vector<std::uint32_t>, ShapeId, ListHash> interned_;
  // Every property set on a new owner follows an edge: a flat map, since a
  // node-based one costs a division and a pointer chase per set.
  U64Map<ShapeId> add_edges_;
  // Shapes are never removed or renumbered, so a memoised edge stays true.
  std::array<EdgeMemo, kMemoSlots> add_memo_{};
  U64Map<ShapeId> remove_edges_;
  ShapeId last_interned_ = 0;
};

}  // namespace qdb

/*
 * Turns a shape and a key into the neighbouring shape. A memo miss lands in add_edge(), which
 * tries the edge map and otherwise builds the longer sorted list for intern(); without_key() does
 * the same for removals, without a memo. After the constructor only intern() appends shapes,
 * growing shapes_ and positions_ together so that one id indexes both.
 */
#include "store/shapes.h"
#include "util/hash.h"

#include <algorithm>
#include <cassert>

namespace qdb {

std::size_t ShapeTable::ListHash::operator()(const std::vector<std::uint32_t>& v) const {
  std::uint64_t h = kGoldenGamma ^ v.size();
  for (std::uint32_t k : v) h = (h ^ k) * 0xff51afd7ed558ccdull;
  return static_cast<std::size_t>(h ^ (h >> 32));
}

ShapeTable::ShapeTable(std::size_t max_shapes) : max_shapes_(std::max<std::size_t>(1, std::min(max_shapes, kMaxShapes))) {
  shapes_.emplace_back();
  positions_.emplace_back();
  interned_.emplace(std::vector<std::uint32_t>{}, 0);
}

std::optional<std::uint32_t> ShapeTable::search(std::span<const std::uint32_t> keys, std::uint32_t key) {
  const auto it = std::ranges::lower_bound(keys, key);
  if (it == keys.end() || *it != key) return std::nullopt;
  return static_cast<std::uint32_t>(it - keys.begin());
}

std::optional<ShapeId> ShapeTable::intern(std::span<const std::uint32_t> keys) {
  // Owners interned in a row (a load, a restore) mostly share their shape.
  if (std::ranges::equal(shapes_[last_interned_], keys)) return last_interned_;
  std::vector<std::uint32_t> list(keys.begin(), keys.end());
  if (auto it = interned_.find(list); it != interned_.end()) {
    last_interned_ = it->second;
    return it->second;
  }
  // The limit is tested after the lookup, so a full table still answers for lists it already
  // holds.
  if (shapes_.size() >= max_shapes_) return std::nullopt;
  const auto id = static_cast<ShapeId>(shapes_.size());
  std::vector<std::uint16_t> index;
  // Positions are stored plus one so that 0 can mean absent: the list {3, 7} gives eight slots
  // with index[3] = 1 and index[7] = 2. The size bound keeps p + 1 within 16 bits; other lists get
  // an empty index and are searched by bisection.
  if (!list.empty() && list.back() < kIndexedKeys && list.size() < 65535) {
    index.assign(list.back() + 1, 0);
    for (std::size_t p = 0; p < list.size(); ++p) index[list[p]] = static_cast<std::uint16_t>(p + 1);
  }
  positions_.push_back(std::move(index));
  shapes_.push_back(list);
  interned_.emplace(std::move(list), id);
  last_interned_ = id;
  return id;
}

ShapeId ShapeTable::add_edge(ShapeId shape, std::uint32_t key) {
  EdgeMemo& memo = add_memo_[memo_slot(shape, key)];
  if (auto it = add_edges_.find(edge(shape, key)); it != add_edges_.end()) {
    memo = EdgeMemo{edge(shape, key), it->second};
    return it->second;
  }
  const auto& cur = shapes_[shape];
  const auto at = std::ranges::lower_bound(cur, key);
  assert(at == cur.end() || *at != key);
  // A separate list is needed because intern() may grow shapes_, after which cur no longer refers
  // to live storage.
  std::vector<std::uint32_t> next;
  next.reserve(cur.size() + 1);
  next.insert(next.end(), cur.begin(), at);
  next.push_back(key);
  next.insert(next.end(), at, cur.end());
  const auto id = intern(next);
  // A refusal is not cached, so kOwnKeys never becomes the target of an edge.
  if (!id) return kOwnKeys;
  add_edges_.emplace(edge(shape, key), *id);
  memo = EdgeMemo{edge(shape, key), *id};
  return *id;
}

std::optional<ShapeId> ShapeTable::without_key(ShapeId shape, std::uint32_t key) {
  if (auto it = remove_edges_.find(edge(shape, key)); it != remove_edges_.end()) return it->second;
  std::vector<std::uint32_t> next = shapes_[shape];
  const auto at = std::ranges::lower_bound(next, key);
  assert(at != next.end() && *at == key);
  next.erase(at);
  const auto id = intern(next);
  if (id) remove_edges_.emplace(edge(shape, key), *id);
  return id;
}

std::size_t ShapeTable::memory_bytes() const {
  std::size_t n = 0;
  for (const auto& s : shapes_) n += 2 * s.capacity() * sizeof(std::uint32_t) + 64;  // the list and its interned copy
  for (const auto& p : positions_) n += p.capacity() * sizeof(std::uint16_t) + 24;
  return n + (add_edges_.size() + remove_edges_.size()) * 32;
}

}  // namespace qdb

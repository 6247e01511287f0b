// dense_id_set.h: DenseIdSet, a set of 64-bit ids for a search over dense
// ids (node and relationship ids are allocated from zero up): a bitset over
// them stays in cache where a hash table of as many ids would not. The bitset
// grows only while it holds at most 8 words per id in the set (past a floor
// of 64 KiB); an id beyond that goes to a hash table, so a few far ids cannot
// make the bitset huge. Not thread-safe.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "util/u64_map.h"

namespace qdb {

class DenseIdSet {
 public:
  // True when the id was not in the set.
  bool insert(std::uint64_t id) {
    if (!far_.empty() && far_.contains(id)) return false;
    const std::uint64_t word = id >> 6;
    if (word >= bits_.size() && !grow_to(word)) return far_.try_emplace(id).second;
    const std::uint64_t bit = std::uint64_t{1} << (id & 63);
    if ((bits_[word] & bit) != 0) return false;
    bits_[word] |= bit;
    ++dense_count_;
    return true;
  }
  bool contains(std::uint64_t id) const {
    const std::uint64_t word = id >> 6;
    if (word < bits_.size() && (bits_[word] & (std::uint64_t{1} << (id & 63))) != 0) return true;
    return !far_.empty() && far_.contains(id);
  }
  std::uint64_t size() const { return dense_count_ + far_.size(); }
  // Words the bitset holds, for tests of its bound.
  std::uint64_t bitset_words() const { return bits_.size(); }

  static constexpr std::uint64_t kFloorWords = 8192;

 private:
  bool grow_to(std::uint64_t word) {
    const std::uint64_t limit = kFloorWords + 8 * size();
    if (word >= limit) return false;
    bits_.resize(std::max<std::uint64_t>(word + 1, std::min<std::uint64_t>(2 * bits_.size(), limit)), 0);
    return true;
  }

  std::vector<std::uint64_t> bits_;
  std::uint64_t dense_count_ = 0;
  U64Map<bool> far_;
};

}  // namespace qdb

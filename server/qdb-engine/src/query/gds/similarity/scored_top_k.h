// scored_top_k.h: ScoredTopK, the best k (id, score) entries one source node
// keeps while pairs are compared, and the reduction of the kept pairs by the
// caller's "topK", "similarityCutoff" and "topN".
//
// Entries rank by score under the IEEE total order (-0.0 below +0.0, a
// positive NaN above every number), then by the lower id. The container is a
// binary heap whose root is the weakest kept entry, so a refused candidate
// costs one comparison. Not thread-safe; one container per source.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

#include "query/gds/algorithms/algorithm_result.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb {

// A double's position in the IEEE total order as a signed integer.
inline std::int64_t total_order_key(double x) {
  std::int64_t bits = std::bit_cast<std::int64_t>(x);
  if (bits < 0) bits ^= std::numeric_limits<std::int64_t>::max();
  return bits;
}

struct ScoredEntry {
  std::uint64_t id = 0;
  double score = 0.0;
};

// a is strictly weaker than b: a lower score, or an equal score and a higher id.
inline bool weaker(const ScoredEntry& a, const ScoredEntry& b) {
  const std::int64_t ka = total_order_key(a.score);
  const std::int64_t kb = total_order_key(b.score);
  if (ka != kb) return ka < kb;
  return a.id > b.id;
}

class ScoredTopK {
 public:
  explicit ScoredTopK(std::uint64_t k) : k_(k) {}

  // True when the entry was taken in. The container does not look for an
  // existing entry with the same id.
  bool push(std::uint64_t id, double score);
  // The ids, strongest first; the container is unchanged.
  std::vector<std::uint64_t> sorted_ids() const;
  // The entries strongest first; the container is left empty.
  std::vector<ScoredEntry> take_sorted();

  // Whether an entry with this id is kept; a scan of at most k entries.
  bool holds(std::uint64_t id) const {
    for (const ScoredEntry& e : entries_) {
      if (e.id == id) return true;
    }
    return false;
  }

  std::uint64_t bound() const { return k_; }
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<ScoredEntry> entries_;
  std::uint64_t k_ = 0;
};

// What one kept pair may take while a run keeps and selects them: its
// entry in a growing heap (up to twice its size), then as a pair three
// times over (pair_rows, the sort's buffer, the pairs selected). A run
// reserves this much per pair it may keep before it starts.
inline constexpr std::uint64_t kKeptPairBytes = 2 * sizeof(ScoredEntry) + 3 * sizeof(ScoredPair);

// Consumes the containers: container i's entries strongest first as (i, id, score).
std::vector<ScoredPair> pair_rows(std::vector<ScoredTopK> containers);

// The pairs at or above "similarityCutoff" (default 0, in [0,1]), each
// source's best "topK" (default 10, positive) ordered by source, score
// descending, target; then, when "topN" (default 0, non-negative) is above 0,
// the best topN of all by score, source, target. Options are checked in that
// order, topN after the cutoff filter ran.
Result<std::vector<ScoredPair>> select_similarity_pairs(std::vector<ScoredPair> pairs, const ValueMap* config);

}  // namespace qdb

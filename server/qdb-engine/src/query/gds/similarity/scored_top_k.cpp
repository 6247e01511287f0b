/*
 * Keeps the strongest scored candidates per source and turns them into one ordered pair list.
 * Candidates enter through push while a run compares nodes, pair_rows then drains the containers
 * into flat pairs, and select_similarity_pairs filters and trims those by the caller's options.
 * Pushing and sorting share sift_down, which relies on the weakest entry being at the root.
 */
#include "query/gds/similarity/scored_top_k.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "query/procedures/procedure_args.h"

namespace qdb {

namespace {

// Sifts `moved` down from the root over positions [0, end).
void sift_down(std::vector<ScoredEntry>& heap, std::size_t end, ScoredEntry moved) {
  // The hole starts at the root and moves down as weaker children rise. The caller must pass an
  // end of at least 1, since heap[0] is written even when nothing moves.
  std::size_t h = 0;
  std::size_t c = 1;
  while (end >= 2 && c <= end - 2) {
    // The weaker child; the right one when the two are equal.
    const std::size_t pick = weaker(heap[c], heap[c + 1]) ? c : c + 1;
    if (!weaker(heap[pick], moved)) break;
    heap[h] = heap[pick];
    h = pick;
    c = 2 * h + 1;
  }
  // With an even end the last parent has only a left child, which the loop's bound leaves out.
  if (c + 1 == end && weaker(heap[c], moved)) {
    heap[h] = heap[c];
    h = c;
  }
  heap[h] = moved;
}

void heap_sort(std::vector<ScoredEntry>& heap) {
  for (std::size_t end = heap.size(); end-- > 1;) {
    const ScoredEntry moved = heap[end];
    heap[end] = heap[0];
    sift_down(heap, end, moved);
  }
}

bool score_above(double a, double b) { return total_order_key(a) > total_order_key(b); }

}  // namespace

bool ScoredTopK::push(std::uint64_t id, double score) {
  if (k_ == 0) return false;
  const ScoredEntry entry{id, score};
  if (entries_.size() < k_) {
    std::size_t p = entries_.size();
    entries_.push_back(entry);
    // Stronger parents move down until the new entry's place is found, which keeps the weakest at
    // the root.
    while (p > 0) {
      const std::size_t q = (p - 1) / 2;
      if (!weaker(entry, entries_[q])) break;
      entries_[p] = entries_[q];
      p = q;
    }
    entries_[p] = entry;
    return true;
  }
  // When full, a candidate must beat the root; an exact tie in score and id is refused.
  if (!weaker(entries_[0], entry)) return false;
  sift_down(entries_, entries_.size(), entry);
  return true;
}

std::vector<std::uint64_t> ScoredTopK::sorted_ids() const {
  std::vector<ScoredEntry> copy = entries_;
  heap_sort(copy);
  std::vector<std::uint64_t> ids;
  ids.reserve(copy.size());
  for (const ScoredEntry& e : copy) ids.push_back(e.id);
  return ids;
}

std::vector<ScoredEntry> ScoredTopK::take_sorted() {
  std::vector<ScoredEntry> out = std::move(entries_);
  // A moved-from vector has no promised content, so it is reset explicitly; the bound stays.
  entries_ = {};
  heap_sort(out);
  return out;
}

std::vector<ScoredPair> pair_rows(std::vector<ScoredTopK> containers) {
  std::size_t total = 0;
  for (const ScoredTopK& c : containers) total += c.size();
  std::vector<ScoredPair> pairs;
  pairs.reserve(total);
  for (std::size_t i = 0; i < containers.size(); ++i) {
    // The source is the container's index, not a node id.
    for (const ScoredEntry& e : containers[i].take_sorted()) pairs.push_back({i, e.id, e.score});
  }
  return pairs;
}

Result<std::vector<ScoredPair>> select_similarity_pairs(std::vector<ScoredPair> pairs, const ValueMap* config) {
  const std::int64_t top_k = QDB_TRY(config_integer(config, "topK", 10));
  if (top_k <= 0) return Unexpected(query_error("{} must be positive", "topK"));
  const double cutoff = QDB_TRY(config_number_option(config, "similarityCutoff", 0.0));
  if (cutoff < 0.0 || cutoff > 1.0) return Unexpected(query_error("similarityCutoff must be in [0,1]"));

  // A NaN score compares false and never passes.
  std::erase_if(pairs, [cutoff](const ScoredPair& p) { return !(p.score >= cutoff); });
  std::ranges::stable_sort(pairs, [](const ScoredPair& a, const ScoredPair& b) {
    if (a.source != b.source) return a.source < b.source;
    if (total_order_key(a.score) != total_order_key(b.score)) return score_above(a.score, b.score);
    return a.target < b.target;
  });
  // Sorted by source, so a running count per source run does what a map would.
  std::vector<ScoredPair> kept;
  kept.reserve(pairs.size());
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // With topK 2, sources 0, 0, 0, 1 count 1, 2, 3, 1, so the third pair is dropped.
    if (i == 0 || pairs[i].source != pairs[i - 1].source) count = 0;
    if (++count <= static_cast<std::uint64_t>(top_k)) kept.push_back(pairs[i]);
  }

  const std::int64_t top_n = QDB_TRY(config_integer(config, "topN", 0));
  if (top_n < 0) return Unexpected(query_error("topN must be non-negative"));
  if (top_n > 0) {
    // Any positive topN gives up the grouping by source, even when nothing is cut.
    std::ranges::stable_sort(kept, [](const ScoredPair& a, const ScoredPair& b) {
      if (total_order_key(a.score) != total_order_key(b.score)) return score_above(a.score, b.score);
      if (a.source != b.source) return a.source < b.source;
      return a.target < b.target;
    });
    if (kept.size() > static_cast<std::uint64_t>(top_n)) kept.resize(static_cast<std::size_t>(top_n));
  }
  return kept;
}

}  // namespace qdb

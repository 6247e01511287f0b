/*
 * Finds one shortest path by growing a forward search from the source and a backward search from
 * the target over integer keys. build_hourglass_graph first turns the view into arc arrays for
 * both directions and records the largest weight, which decides the form of each side's queue.
 * hourglass_run then advances the side with the smaller top key, turns arcs into keys through
 * hourglass_next_key and remembers the best arc that joins the sides. Both sides share one
 * potential, so it cancels when their keys are added. The path is stitched from the two parent
 * arrays and its costs are summed from the plain weights.
 */
#include "query/gds/paths/hourglass.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "query/gds/control/run_control.h"

namespace qdb {

namespace {

// Plays infinity: an unreached key, an empty queue's top, no meeting yet, no ring limit.
constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kUncomputed = std::numeric_limits<std::int64_t>::min();

EngineError inconsistent() { return EngineError::query("hourglass heuristic is inconsistent for this graph"); }
EngineError key_overflow() { return EngineError::query("hourglass key overflow"); }

// Saturates because casting an out-of-range double is undefined. 2^63 does not fit and -2^63 does,
// hence >= above and < below; -2.1 gives -3.
std::int64_t floor_to_i64(double x) {
  if (std::isnan(x)) return 0;
  const double f = std::floor(x);
  if (f >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
  if (f < -0x1p63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? kNone : r;
}

struct Side {
  // Queue keys, not plain distances: 2d + p(v) - p(source) on the forward side, 2d + p(target) -
  // p(v) on the backward side.
  std::vector<std::uint64_t> dist;
  std::vector<HourglassArc> parent;
  HourglassQueue queue;
  Side(std::uint64_t n, std::uint64_t max_weight)
      : dist(n, kNone), parent(n, HourglassArc{kNone, 0}), queue(max_weight) {}
};

}  // namespace

Result<HourglassGraph> build_hourglass_graph(const AdjacencyView& view) {
  const std::uint64_t n = view.node_count();
  const BufferReservation reserved = QDB_TRY(reserve_gds_buffer((n + 1) * 16 + view.arc_count() * 32));
  HourglassGraph g;
  g.forward_offsets.assign(n + 1, 0);
  g.reverse_offsets.assign(n + 1, 0);
  g.forward.reserve(view.arc_count());
  for (std::uint64_t u = 0; u < n; ++u) {
    for (const Arc& a : view.arcs(u)) {
      // A NaN fails every comparison, so it is refused here too.
      if (!(a.weight >= 0.0 && a.weight <= static_cast<double>(kHourglassMaxWeight) && a.weight == std::trunc(a.weight))) {
        return Unexpected(EngineError::query(
            "qdb.shortestPath.hourglass needs whole-number relationship weights from 0 to 2^40; use "
            "gds.shortestPath.dijkstra or astar for fractional weights"));
      }
      const auto w = static_cast<std::uint64_t>(a.weight);
      g.max_weight = std::max(g.max_weight, w);
      g.forward.push_back({a.target, w});
      // Counted one slot up, so the running sum below leaves each node's start in its own slot.
      ++g.reverse_offsets[a.target + 1];
    }
    g.forward_offsets[u + 1] = g.forward.size();
  }
  for (std::uint64_t v = 0; v < n; ++v) g.reverse_offsets[v + 1] += g.reverse_offsets[v];
  g.reverse.resize(g.forward.size());
  // The next free reverse slot of each head node. With three nodes and arcs 0->2 and 1->2 the
  // offsets are 0, 0, 0, 2, and node 2's arcs land in slots 0 and 1.
  std::vector<std::uint64_t> fill(g.reverse_offsets.begin(), g.reverse_offsets.end() - 1);
  for (std::uint64_t u = 0; u < n; ++u) {
    for (std::uint64_t i = g.forward_offsets[u]; i < g.forward_offsets[u + 1]; ++i) {
      g.reverse[fill[g.forward[i].node]++] = {u, g.forward[i].weight};
    }
  }
  return g;
}

HourglassQueue::HourglassQueue(std::uint64_t max_weight) {
  // 65535 / 4 is 16383, so a largest weight of 16383 still gets a ring (65533 buckets) and 16384
  // gets the heap.
  if (max_weight <= (kHourglassBucketLimit - 1) / 4) buckets_.resize(4 * max_weight + 1);
}

void HourglassQueue::push(std::uint64_t key, std::uint64_t node) {
  if (bucket_mode()) {
    // The key is not stored: live keys lie between cursor_ and cursor_ + 4 x max_weight, so no two
    // different keys share a bucket. With max_weight 2 and cursor_ 7, keys 7 to 15 map to the 9
    // buckets once each.
    buckets_[key % buckets_.size()].push_back(node);
    ++count_;
    return;
  }
  heap_.emplace_back(key, node);
  std::ranges::push_heap(heap_, std::greater<>{});
}

std::uint64_t HourglassQueue::peek() {
  if (bucket_mode()) {
    // Without this test the scan below would never end on an empty ring.
    if (count_ == 0) return kNone;
    while (buckets_[cursor_ % buckets_.size()].empty()) ++cursor_;
    return cursor_;
  }
  return heap_.empty() ? kNone : heap_.front().first;
}

std::pair<std::uint64_t, std::uint64_t> HourglassQueue::pop() {
  if (bucket_mode()) {
    // Relies on the peek before it having left cursor_ on a filled bucket. The keys pushed
    // afterwards are no smaller than the popped one, so cursor_ never has to move back.
    auto& bucket = buckets_[cursor_ % buckets_.size()];
    const std::uint64_t node = bucket.back();
    bucket.pop_back();
    --count_;
    return {cursor_, node};
  }
  std::ranges::pop_heap(heap_, std::greater<>{});
  const auto top = heap_.back();
  heap_.pop_back();
  return top;
}

// With k 10, w 3, pu 4 and pv 1 the reduced cost is 6 - 3 = 3 forward (key 13) and 6 + 3 = 9
// backward (key 19). With pv -3 the forward cost would be -1 and is refused, since keys must not
// fall along a path.
Result<std::uint64_t> hourglass_next_key(std::uint64_t k, std::uint64_t w, std::int64_t pu, std::int64_t pv,
                                         bool forward, std::uint64_t ring_span) {
  // Weights stay within 2^40 and potentials within 64 bits, so 128 bits hold every sum.
  const __int128 r = 2 * static_cast<__int128>(w) +
                     (forward ? static_cast<__int128>(pv) - pu : static_cast<__int128>(pu) - pv);
  if (r < 0) return Unexpected(inconsistent());
  // A key rounded past the ring would land in a live bucket and be taken for stale.
  if (ring_span != kNone && r > static_cast<__int128>(ring_span)) return Unexpected(inconsistent());
  const __int128 key = static_cast<__int128>(k) + r;
  // kNone itself is refused as well, because as a key it would read as unreached.
  if (key >= static_cast<__int128>(kNone)) return Unexpected(key_overflow());
  return static_cast<std::uint64_t>(key);
}

Result<std::optional<WeightedPath>> hourglass_run(const HourglassGraph& graph, std::uint64_t source,
                                                  std::uint64_t target, double scale,
                                                  const std::vector<std::optional<GeoPoint>>& locations) {
  // A meeting is only noticed while following an arc, so the path without arcs is answered here.
  if (source == target) return WeightedPath{{source}, {0.0}};
  const std::uint64_t n = graph.node_count();
  // Per node: 8 bytes of cache, and on each side 8 for dist and 16 for parent.
  const BufferReservation reserved = QDB_TRY(reserve_gds_buffer(n * 56));
  std::vector<std::int64_t> cache(n, kUncomputed);
  const auto located = [&](std::uint64_t x, std::uint64_t towards) {
    if (locations.empty() || !locations[x] || !locations[towards]) return 0.0;
    return point_distance(*locations[x], *locations[towards]).value_or(0.0);
  };
  const auto potential = [&](std::uint64_t x) -> Result<std::int64_t> {
    if (cache[x] != kUncomputed) return cache[x];
    // If both scaled estimates change by at most w across an arc of weight w, so do their floors;
    // p then changes by at most 2w, and the reduced cost stays within 0 to 4w, which is what the
    // ring spans.
    const std::int64_t a = floor_to_i64(scale * located(x, target));
    const std::int64_t b = floor_to_i64(scale * located(x, source));
    std::int64_t p = 0;
    // The cache's "uncomputed" mark is the one value a difference may not take.
    if (__builtin_sub_overflow(a, b, &p) || p == kUncomputed) return Unexpected(key_overflow());
    cache[x] = p;
    return p;
  };

  Side forward(n, graph.max_weight);
  Side backward(n, graph.max_weight);
  const bool buckets = forward.queue.bucket_mode();
  const std::uint64_t ring_span = 4 * graph.max_weight;
  forward.dist[source] = 0;
  forward.queue.push(0, source);
  backward.dist[target] = 0;
  backward.queue.push(0, target);
  std::uint64_t best = kNone;
  std::uint64_t meet_tail = kNone;
  std::uint64_t meet_head = kNone;
  std::uint64_t meet_weight = 0;

  for (std::uint32_t pass = 1;; ++pass) {
    if (pass % 4096 == 0) QDB_TRY(check_run_control(RunCheck::Pass));
    const std::uint64_t top_f = forward.queue.peek();
    const std::uint64_t top_b = backward.queue.peek();
    // The two tops bound from below every meeting still to be found. An exhausted side reports
    // kNone, which saturates the sum and ends the loop even when no meeting exists.
    if (saturating_add(top_f, top_b) >= best) break;
    const bool is_forward = top_f <= top_b;
    Side& side = is_forward ? forward : backward;
    const Side& other = is_forward ? backward : forward;
    const auto [k, u] = side.queue.pop();
    // The node's key was lowered after this entry was pushed; the lower entry does the work.
    if (k != side.dist[u]) continue;
    const std::int64_t pu = QDB_TRY(potential(u));
    const auto begin = is_forward ? graph.forward_offsets[u] : graph.reverse_offsets[u];
    const auto end = is_forward ? graph.forward_offsets[u + 1] : graph.reverse_offsets[u + 1];
    const std::vector<HourglassArc>& arcs = is_forward ? graph.forward : graph.reverse;
    for (std::uint64_t i = begin; i < end; ++i) {
      const std::uint64_t v = arcs[i].node;
      const std::uint64_t w = arcs[i].weight;
      const std::int64_t pv = QDB_TRY(potential(v));
      const std::uint64_t nk = QDB_TRY(hourglass_next_key(k, w, pu, pv, is_forward, buckets ? ring_span : kNone));
      if (nk < side.dist[v]) {
        side.dist[v] = nk;
        side.parent[v] = {u, w};
        side.queue.push(nk, v);
      }
      // The total is 2 x length + p(target) - p(source), so it ranks paths by length: with
      // p(source) 5 and p(target) -5, lengths 8 and 9 give 6 and 8.
      if (other.dist[v] != kNone) {
        const std::uint64_t total = saturating_add(nk, other.dist[v]);
        if (total < best) {
          best = total;
          // Stored in the arc's own direction, because the read-out follows forward parents from
          // the tail and backward parents from the head.
          meet_tail = is_forward ? u : v;
          meet_head = is_forward ? v : u;
          meet_weight = w;
        }
      }
    }
  }
  if (best == kNone) return std::optional<WeightedPath>{};

  std::vector<std::uint64_t> nodes;
  std::vector<std::uint64_t> weights;
  for (std::uint64_t x = meet_tail; x != source; x = forward.parent[x].node) {
    nodes.push_back(x);
    weights.push_back(forward.parent[x].weight);
  }
  nodes.push_back(source);
  // Only the front half was collected backwards; backward parents already lead towards the target,
  // so the rest is appended after this.
  std::ranges::reverse(nodes);
  std::ranges::reverse(weights);
  nodes.push_back(meet_head);
  weights.push_back(meet_weight);
  for (std::uint64_t x = meet_head; x != target; x = backward.parent[x].node) {
    nodes.push_back(backward.parent[x].node);
    weights.push_back(backward.parent[x].weight);
  }
  WeightedPath path;
  path.nodes = std::move(nodes);
  path.costs.push_back(0.0);
  std::uint64_t sum = 0;
  for (const std::uint64_t w : weights) {
    sum += w;
    path.costs.push_back(static_cast<double>(sum));
  }
  return std::optional<WeightedPath>(std::move(path));
}

}  // namespace qdb

/*
 * Runs Leiden level by level and returns the labels with one modularity per level. On each level
 * leiden_run measures strengths, moves nodes, splits the result, scores it on the original view,
 * then refines and aggregates to build the next level. `level_of` links each projection node to
 * its node of the current level, while `partition` is indexed by level node, so both must be
 * carried over together when the level changes. Local moving and refinement draw from the same
 * generator in turn, so adding, dropping or reordering a draw changes the outcome for a given
 * seed.
 */
#include "query/gds/community/leiden.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <set>

#include "query/gds/algorithms/algorithm_config.h"
#include "query/gds/community/louvain.h"
#include "query/gds/control/run_control.h"
#include "query/procedures/procedure_args.h"

namespace qdb {
namespace {

// A candidate must beat the best gain so far by this margin. Rounding noise therefore cannot count
// as an improvement, which could otherwise send a node back and forth and keep the queue from
// draining.
constexpr double kMoveMargin = 1e-12;

// Link weights per community, summed in arc order; `touched` lists the
// communities linked at the current node, walked ascending and then cleared.
struct Links {
  explicit Links(std::uint64_t n) : weight(n, 0.0), linked(n, false) {}
  void add(std::uint64_t c, double w) {
    if (!linked[c]) {
      linked[c] = true;
      // The sum is reset on first contact instead of in clear(), which keeps the cost per node
      // tied to its neighbours and not to the size of the level.
      weight[c] = 0.0;
      touched.push_back(c);
    }
    weight[c] += w;
  }
  // The flag decides, because `weight` may still hold a sum left over from an earlier node.
  double of(std::uint64_t c) const { return linked[c] ? weight[c] : 0.0; }
  void sort() { std::sort(touched.begin(), touched.end()); }
  void clear() {
    for (const std::uint64_t c : touched) linked[c] = false;
    touched.clear();
  }
  std::vector<double> weight;
  std::vector<bool> linked;
  std::vector<std::uint64_t> touched;
};

}  // namespace

std::vector<std::uint64_t> random_permutation(std::uint64_t c, SplitMix64& rng) {
  std::vector<std::uint64_t> out(c);
  for (std::uint64_t i = 0; i < c; ++i) out[i] = i;
  for (std::uint64_t m = c; m >= 2; --m) std::swap(out[m - 1], out[rng.below(m)]);
  return out;
}

Result<NodeStrengths> node_strengths(const AdjacencyView& view) {
  NodeStrengths out;
  out.k.resize(view.node_count());
  for (std::uint64_t i = 0; i < out.k.size(); ++i) {
    double s = 0.0;
    for (const Arc& a : view.arcs(i)) s += a.weight;
    out.k[i] = s;
  }
  for (const double x : out.k) out.total += x;
  // An infinite or NaN strength carries through into the total, so this one test covers the nodes
  // as well.
  if (!std::isfinite(out.total)) return Unexpected(EngineError::query("Leiden relationship weight sum overflow"));
  return out;
}

Result<double> leiden_modularity(const AdjacencyView& view, std::span<const std::uint64_t> membership, double gamma) {
  const NodeStrengths strengths = QDB_TRY(node_strengths(view));
  if (strengths.total == 0) return 0.0;
  const std::uint64_t n = view.node_count();
  std::vector<double> tot(n, 0.0);
  double internal = 0.0;
  for (std::uint64_t i = 0; i < n; ++i) {
    QDB_TRY(check_run_control(RunCheck::Node));
    // Labels index an array of n entries, so membership values must be below the node count; they
    // need not be contiguous.
    tot[membership[i]] += strengths.k[i];
    for (const Arc& a : view.arcs(i)) {
      if (membership[a.target] == membership[i]) internal += a.weight;
    }
  }
  const double w = strengths.total;
  double squares = 0.0;
  // Dividing before squaring keeps large strengths from overflowing. With two nodes joined by an
  // arc of weight 1 each way, W is 2: apart they score 0 - (0.25 + 0.25) = -0.5 at gamma 1,
  // together 2/2 - 1 = 0.
  for (const double t : tot) squares += (t / w) * (t / w);
  const double q = internal / w - gamma * squares;
  if (!std::isfinite(q)) return Unexpected(EngineError::query("Leiden modularity overflow"));
  return q;
}

// Works the queue until no node is waiting. Labels in `partition` must be below the node count,
// since they index `tot` and `count`, which are kept in step with each move.
Result<> leiden_local_moving(const AdjacencyView& level, std::vector<std::uint64_t>& partition,
                             std::span<const double> k, double r, SplitMix64& rng) {
  const std::uint64_t s = level.node_count();
  std::vector<double> tot(s, 0.0);
  std::vector<std::uint64_t> count(s, 0);
  for (std::uint64_t i = 0; i < s; ++i) {
    tot[partition[i]] += k[i];
    ++count[partition[i]];
  }
  std::set<std::uint64_t> empty;
  for (std::uint64_t c = 0; c < s; ++c) {
    if (count[c] == 0) empty.insert(c);
  }
  const std::vector<std::uint64_t> order = random_permutation(s, rng);
  std::deque<std::uint64_t> queue(order.begin(), order.end());
  std::vector<bool> queued(s, true);
  Links links(s);
  while (!queue.empty()) {
    const std::uint64_t v = queue.front();
    queue.pop_front();
    QDB_TRY(check_run_control(RunCheck::Node));
    // Cleared before the node is scored, so that a neighbour moving later can queue it again.
    queued[v] = false;
    const std::uint64_t m = partition[v];
    for (const Arc& a : level.arcs(v)) {
      // A self-loop follows its node wherever it goes and cannot favour one community over
      // another.
      if (a.target != v && a.weight > 0) links.add(partition[a.target], a.weight);
    }
    // The node is taken out first, so staying and leaving are both scored against communities that
    // do not contain it.
    tot[m] -= k[v];
    if (--count[m] == 0) {
      // Sets an emptied community to exactly zero, dropping any residue the subtractions left.
      tot[m] = 0.0;
      empty.insert(m);
    }
    const double f = r * k[v];
    std::uint64_t best = m;
    // Staying is the baseline to beat. With f = 0.5, a link of 1 and tot 4 the gain is 1 - 2 = -1,
    // so even an empty community, worth 0, would win.
    double best_gain = links.of(m) - tot[m] * f;
    links.sort();
    const auto consider = [&](std::uint64_t c) {
      const double gain = links.of(c) - tot[c] * f;
      if (gain > best_gain + kMoveMargin) {
        best = c;
        best_gain = gain;
      }
    };
    const bool has_empty = !empty.empty();
    // One empty community is enough, as they all score 0. A node already alone also scores 0 by
    // staying, so the margin stops it hopping between empty labels.
    const std::uint64_t spare = has_empty ? *empty.begin() : 0;
    for (const std::uint64_t c : links.touched) consider(c);
    if (has_empty) consider(spare);
    links.clear();
    partition[v] = best;
    tot[best] += k[v];
    ++count[best];
    empty.erase(best);
    if (best != m) {
      for (const Arc& a : level.arcs(v)) {
        // Only neighbours outside the new community may now prefer another place; the flag keeps a
        // node from waiting in the queue twice.
        if (a.weight > 0 && partition[a.target] != best && !queued[a.target]) {
          queue.push_back(a.target);
          queued[a.target] = true;
        }
      }
    }
  }
  return {};
}

Result<std::vector<std::uint64_t>> split_disconnected(const AdjacencyView& level,
                                                      std::span<const std::uint64_t> partition) {
  const std::uint64_t s = level.node_count();
  constexpr std::uint64_t kNone = ~std::uint64_t{0};
  std::vector<std::uint64_t> label(s, kNone);
  std::vector<std::uint64_t> stack;
  for (std::uint64_t i = 0; i < s; ++i) {
    QDB_TRY(check_run_control(RunCheck::Node));
    if (label[i] != kNone) continue;
    // Labelled when pushed, not when popped, so a node enters the stack once. If nodes 0, 1 and 2
    // share a community but only 0 and 2 are linked, the labels become 0, 1, 0.
    label[i] = i;
    stack.push_back(i);
    while (!stack.empty()) {
      QDB_TRY(check_run_control(RunCheck::Node));
      const std::uint64_t u = stack.back();
      stack.pop_back();
      for (const Arc& a : level.arcs(u)) {
        if (a.weight > 0 && label[a.target] == kNone && partition[a.target] == partition[i]) {
          label[a.target] = i;
          stack.push_back(a.target);
        }
      }
    }
  }
  return label;
}

// Starts from singletons and visits each node once in random order, possibly merging it into a
// neighbouring sub-community. A sub-community goes by the number of its founding node; `tot`,
// `size` and `ext` are indexed by that number, `ext` being its arc weight to the rest of its
// coarse community.
Result<std::vector<std::uint64_t>> leiden_refine(const AdjacencyView& level, std::span<const std::uint64_t> partition,
                                                 std::span<const double> k, double r, double theta, SplitMix64& rng) {
  const std::uint64_t s = level.node_count();
  std::vector<std::uint64_t> refined(s);
  std::vector<double> tot(k.begin(), k.end());
  std::vector<std::uint64_t> size(s, 1);
  std::vector<double> coarse(s, 0.0);  // K: strength of each coarse community
  std::vector<double> ext(s, 0.0);
  for (std::uint64_t i = 0; i < s; ++i) {
    refined[i] = i;
    coarse[partition[i]] += k[i];
    double e = 0.0;
    for (const Arc& a : level.arcs(i)) {
      if (a.target != i && partition[a.target] == partition[i]) e += a.weight;
    }
    ext[i] = e;
  }
  Links links(s);
  struct Candidate {
    std::uint64_t community;
    double gain;
    double weight;
  };
  std::vector<Candidate> candidates;
  for (const std::uint64_t v : random_permutation(s, rng)) {
    QDB_TRY(check_run_control(RunCheck::Node));
    const std::uint64_t c = partition[v];
    // Skips a node that others have already joined. One that passes still carries its own number,
    // which is why tot[v] and ext[v] can be read by node below.
    if (size[refined[v]] != 1) continue;
    // The node must be tied well enough to the rest of its coarse community. With r = 0.1,
    // strength 2 and a coarse strength of 10 it needs ext of at least 8 * 0.2 = 1.6.
    if ((coarse[c] - tot[v]) * (r * tot[v]) > ext[v]) continue;
    for (const Arc& a : level.arcs(v)) {
      if (a.target != v && a.weight > 0 && partition[a.target] == c) links.add(refined[a.target], a.weight);
    }
    links.sort();
    candidates.clear();
    // Staying alone is a candidate with gain 0, so the list is never empty and g_max is at least
    // 0.
    candidates.push_back({v, 0.0, 0.0});
    for (const std::uint64_t t : links.touched) {
      const double gain = links.of(t) - (r * tot[v]) * tot[t];
      if (gain >= 0 && ext[t] >= (coarse[c] - tot[t]) * (r * tot[t])) candidates.push_back({t, gain, 0.0});
    }
    double g_max = 0.0;
    for (const Candidate& x : candidates) g_max = std::max(g_max, x.gain);
    double total = 0.0;
    for (Candidate& x : candidates) {
      // Subtracting g_max makes the largest exponent 0, so exp cannot overflow and the total is at
      // least 1. Gains 0 and 0.02 with theta 0.01 weigh about 0.135 and 1, so the merge is taken
      // about 88% of the time.
      x.weight = std::exp((x.gain - g_max) / theta);
      total += x.weight;
    }
    double target = rng.half_open_unit() * total;
    // Remains the choice if rounding leaves `target` at or above zero after the last candidate.
    std::uint64_t chosen = v;
    for (const Candidate& x : candidates) {
      target -= x.weight;
      if (target < 0) {
        chosen = x.community;
        break;
      }
    }
    if (chosen != v) {
      // The link between the two was external to both and becomes internal, so it is taken off
      // twice: 5 + 3 - 2 * 2 = 4.
      ext[chosen] = ext[chosen] + ext[v] - 2 * links.of(chosen);
      tot[chosen] += tot[v];
      ++size[chosen];
      size[v] = 0;
      refined[v] = chosen;
    }
    links.clear();
  }
  std::uint64_t count = 0;
  return renumber_by_first_appearance(refined, count);
}

Result<LeidenResult> leiden_run(const AdjacencyView& view, const ValueMap* config) {
  const std::int64_t max_levels = QDB_TRY(config_integer(config, "maxLevels", 10));
  if (max_levels < 1) return Unexpected(query_error("{} must be positive", "maxLevels"));
  const double gamma = QDB_TRY(config_number_option(config, "gamma", 1.0));
  const double theta = QDB_TRY(config_number_option(config, "theta", 0.01));
  const double tolerance = QDB_TRY(config_number_option(config, "tolerance", 0.0001));
  // The negated comparisons also refuse NaN for gamma and theta.
  if (!(gamma > 0) || !(theta > 0) || tolerance < 0) {
    return Unexpected(EngineError::query("Leiden requires positive gamma/theta and non-negative tolerance"));
  }
  SplitMix64 rng{QDB_TRY(config_random_seed(config))};
  const std::uint64_t n = view.node_count();
  const BufferReservation state_bytes = QDB_TRY(reserve_gds_buffer(n * 24));
  LeidenResult out;
  std::vector<std::uint64_t> level_of(n);
  std::vector<std::uint64_t> partition(n);
  out.membership.resize(n);
  for (std::uint64_t i = 0; i < n; ++i) level_of[i] = partition[i] = out.membership[i] = i;
  const AdjacencyView* level = &view;
  std::unique_ptr<AdjacencyView> owned;
  BufferReservation level_bytes;
  double previous_q = 0;
  for (std::uint64_t depth = 0;;) {
    QDB_TRY(check_run_control(RunCheck::Pass));
    const std::uint64_t s = level->node_count();
    const NodeStrengths strengths = QDB_TRY(node_strengths(*level));
    if (strengths.total == 0) {
      out.modularities.push_back(0.0);
      out.did_converge = true;
      return out;
    }
    const double r = gamma / strengths.total;
    // A tiny total weight can push the quotient past the range of a double.
    if (!std::isfinite(r)) return Unexpected(EngineError::query("Leiden resolution overflow"));
    QDB_TRY(leiden_local_moving(*level, partition, strengths.k, r, rng));
    partition = QDB_TRY(split_disconnected(*level, partition));
    // Must run while level_of still refers to this level. If projection node 7 sits in level node
    // 2 and partition[2] is 5, its label is 5.
    for (std::uint64_t q = 0; q < n; ++q) out.membership[q] = partition[level_of[q]];
    const double q = QDB_TRY(leiden_modularity(view, out.membership, gamma));
    out.modularities.push_back(q);
    std::uint64_t distinct = 0;
    renumber_by_first_appearance(partition, distinct);
    // Stops when no two level nodes share a community or the score gained too little. The depth
    // test is needed because previous_q holds no real score on the first level.
    if (distinct == s || (depth > 0 && tolerance >= q - previous_q)) {
      out.did_converge = true;
      return out;
    }
    if (++depth == static_cast<std::uint64_t>(max_levels)) return out;
    const std::vector<std::uint64_t> refined = QDB_TRY(leiden_refine(*level, partition, strengths.k, r, theta, rng));
    std::uint64_t communities = 0;
    for (const std::uint64_t c : refined) communities = std::max(communities, c + 1);
    // Refinement merged nothing, so aggregation would give a level with just as many nodes.
    if (communities == s) return out;
    BufferReservation next_bytes = QDB_TRY(reserve_gds_buffer(adjacency_bytes(communities, level->arc_count())));
    std::vector<std::uint64_t> seeds(communities);
    // A refined community lies inside one coarse community, so whichever member writes last stores
    // the same label.
    for (std::uint64_t j = 0; j < s; ++j) seeds[refined[j]] = partition[j];
    auto next = std::make_unique<AdjacencyView>(QDB_TRY(aggregate_communities(*level, refined, communities)));
    // This frees the previous owned graph, which `level` may still point to, so aggregation must
    // be finished and the pointer is reset at once. The old reservation is given up only after
    // that graph is gone.
    owned = std::move(next);
    level = owned.get();
    level_bytes = std::move(next_bytes);
    for (std::uint64_t& l : level_of) l = refined[l];
    std::uint64_t seeded = 0;
    // Seeds carry labels of the old level, which may exceed the new node count; renumbering brings
    // them into range, as in 5, 5, 2 to 0, 0, 1.
    partition = renumber_by_first_appearance(seeds, seeded);
    previous_q = q;
  }
}

}  // namespace qdb

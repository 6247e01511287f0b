#include "index/hnsw.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "paged/varint.h"
#include "util/hash.h"
#include "util/thread_owned.h"

namespace qdb {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Ordered heap entries: the total-order key of the distance, then the node.
struct Cand {
  std::uint64_t key;
  std::uint64_t node;
  friend bool operator<(const Cand& a, const Cand& b) { return a.key != b.key ? a.key < b.key : a.node < b.node; }
  friend bool operator>(const Cand& a, const Cand& b) { return b < a; }
};

double key_distance(std::uint64_t key) {
  const std::uint64_t u = (key >> 63) != 0 ? key & ~(std::uint64_t{1} << 63) : ~key;
  return std::bit_cast<double>(u);
}

// The ids one search has met: open addressing over a table sized for the
// search, reused across searches of one thread by an epoch stamp so that no
// search clears it.
class VisitedSet {
 public:
  void start(std::size_t expected) {
    std::size_t want = 64;
    while (want < expected * 2) want *= 2;
    if (want > slots_.size()) {
      slots_.assign(want, Slot{});
      epoch_ = 0;
    }
    mask_ = slots_.size() - 1;
    count_ = 0;
    if (++epoch_ == 0) {
      std::fill(slots_.begin(), slots_.end(), Slot{});
      epoch_ = 1;
    }
  }
  // True when the id is new (and is now marked).
  bool insert(std::uint64_t id) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    for (std::size_t i = hash(id) & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.epoch != epoch_) {
        s = Slot{id, epoch_};
        ++count_;
        return true;
      }
      if (s.id == id) return false;
    }
  }

 private:
  struct Slot {
    std::uint64_t id = 0;
    std::uint32_t epoch = 0;
  };
  static std::size_t hash(std::uint64_t x) { return static_cast<std::size_t>(mix64(x)); }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.size() * 2, Slot{});
    mask_ = slots_.size() - 1;
    const std::uint32_t e = epoch_;
    count_ = 0;
    for (const Slot& s : old) {
      if (s.epoch != e) continue;
      for (std::size_t i = hash(s.id) & mask_;; i = (i + 1) & mask_) {
        if (slots_[i].epoch != e) {
          slots_[i] = s;
          ++count_;
          break;
        }
      }
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
  std::uint32_t epoch_ = 0;
};

// Distances of a batch of nodes to one query vector.
class DistanceBatch {
 public:
  void compute(std::span<const double> query, std::span<const std::uint64_t> ids, const VectorLookup& lookup,
               VectorSimilarity sim) {
    vecs_.resize(ids.size());
    out_.resize(ids.size());
    for (std::uint64_t id : ids) lookup.prefetch(id);
    for (std::size_t i = 0; i < ids.size(); ++i) vecs_[i] = lookup.find(ids[i]);
    vector_distances(sim, query, vecs_.data(), ids.size(), out_.data());
  }
  double operator[](std::size_t i) const { return out_[i]; }

 private:
  std::vector<const std::span<const double>*> vecs_;
  std::vector<double> out_;
};

std::uint32_t bound_of(const HnswGraph& g, std::uint32_t layer) { return layer == 0 ? g.m0 : g.m; }

std::vector<std::uint64_t>& list_in(HnswNode& n, std::uint32_t layer) {
  if (n.lists.size() <= layer) n.lists.resize(std::size_t{layer} + 1);
  return n.lists[layer];
}

// The node's cached distances in a layer, when they are valid.
std::vector<double>* cached_dists(const HnswGraph& g, HnswNode& n, std::uint32_t layer) {
  if (layer >= n.lists.size() || layer >= n.dist_epoch.size() || n.dist_epoch[layer] != g.epoch) return nullptr;
  if (n.dists[layer].size() != n.lists[layer].size()) return nullptr;
  return &n.dists[layer];
}

void set_dists(const HnswGraph& g, HnswNode& n, std::uint32_t layer, std::vector<double> d) {
  if (n.dists.size() <= layer) {
    n.dists.resize(std::size_t{layer} + 1);
    n.dist_epoch.resize(std::size_t{layer} + 1, 0);
  }
  n.dists[layer] = std::move(d);
  n.dist_epoch[layer] = g.epoch;
}

// Appends `id` at distance `d` to the node's list in `layer`, keeping the
// cache when it was valid (or the list was empty).
void append_link(const HnswGraph& g, HnswNode& n, std::uint32_t layer, std::uint64_t id, double d) {
  std::vector<std::uint64_t>& list = list_in(n, layer);
  std::vector<double>* cache = cached_dists(g, n, layer);
  const bool was_empty = list.empty();
  list.push_back(id);
  if (cache != nullptr) {
    cache->push_back(d);
  } else if (was_empty) {
    set_dists(g, n, layer, {d});
  }
}

// Cuts the node's list in `layer` to the `bound` nodes nearest to `from` (the
// node's own vector), dropping nodes without a vector; kept in ascending
// distance.
void shrink_list(const HnswGraph& g, HnswNode& n, std::uint32_t layer, std::span<const double> from,
                 std::uint32_t bound, const VectorLookup& lookup, VectorSimilarity sim) {
  std::vector<std::uint64_t>& list = n.lists[layer];
  std::vector<double> d;
  if (const std::vector<double>* cache = cached_dists(g, n, layer)) {
    d = *cache;
  } else {
    DistanceBatch batch;
    batch.compute(from, list, lookup, sim);
    d.resize(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) d[i] = batch[i];
  }
  std::vector<HnswPair> pairs;
  pairs.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (lookup.find(list[i]) != nullptr) pairs.push_back({d[i], list[i]});
  }
  std::sort(pairs.begin(), pairs.end(), hnsw_pair_less);
  if (pairs.size() > bound) pairs.resize(bound);
  list.clear();
  d.clear();
  for (const HnswPair& p : pairs) {
    list.push_back(p.node);
    d.push_back(p.distance);
  }
  set_dists(g, n, layer, std::move(d));
}

void clear_graph(HnswGraph& g) {
  g.layer_count = 0;
  g.nodes.clear();
  g.entry.reset();
  g.removed = 0;
  g.dirty.clear();
  g.rewrite_all = g.track_dirty;
}

}  // namespace

std::size_t HnswGraph::level_count() const {
  std::size_t n = 0;
  nodes.for_each([&](std::uint64_t, const HnswNode& node) { n += node.level ? 1 : 0; });
  return n;
}

std::uint32_t hnsw_draw_level(std::uint64_t node, std::uint32_t m) {
  const std::uint64_t z = splitmix64(node);
  double u = static_cast<double>(z >> 11) * 0x1.0p-53;
  if (u < 2.2250738585072014e-308) u = 2.2250738585072014e-308;
  const double x = std::floor(-std::log(u) / std::log(static_cast<double>(m)));
  // Saturating conversion: negative and NaN give 0, and anything past the cap
  // is the cap, so no out-of-range double reaches an integer conversion.
  if (!(x > 0.0)) return 0;
  if (x >= kHnswMaxLayer) return kHnswMaxLayer;
  return static_cast<std::uint32_t>(x);
}

std::vector<HnswPair> hnsw_search(const HnswGraph& graph, std::span<const double> query,
                                  std::span<const std::uint64_t> entries, std::uint32_t ef, std::uint32_t layer,
                                  const VectorLookup& lookup, VectorSimilarity sim) {
  constinit thread_local ThreadOwned<VisitedSet> kept_visited;
  constinit thread_local ThreadOwned<DistanceBatch> kept_batch;
  VisitedSet& visited = *kept_visited;
  DistanceBatch& batch = *kept_batch;
  // A query's ef may be far beyond the graph's size: no search holds more
  // than every node, so nothing is sized past that.
  const std::size_t width = std::min<std::size_t>(ef, graph.nodes.size() + entries.size());
  visited.start(width * 16);
  std::vector<Cand> c;  // min-heap
  std::vector<Cand> w;  // max-heap
  c.reserve(width * 4);
  w.reserve(width + 1);
  const auto push_c = [&](Cand x) {
    c.push_back(x);
    std::push_heap(c.begin(), c.end(), std::greater<>{});
  };
  const auto push_w = [&](Cand x) {
    w.push_back(x);
    std::push_heap(w.begin(), w.end());
    while (w.size() > ef) {
      std::pop_heap(w.begin(), w.end());
      w.pop_back();
    }
  };
  std::vector<std::uint64_t> fresh;
  for (std::uint64_t e : entries) {
    if (visited.insert(e)) fresh.push_back(e);
  }
  batch.compute(query, fresh, lookup, sim);
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    const Cand x{hnsw_order_key(batch[i]), fresh[i]};
    c.push_back(x);
    std::push_heap(c.begin(), c.end(), std::greater<>{});
    w.push_back(x);
    std::push_heap(w.begin(), w.end());
  }
  while (w.size() > ef) {
    std::pop_heap(w.begin(), w.end());
    w.pop_back();
  }
  const std::uint64_t inf_key = hnsw_order_key(kInf);
  while (!c.empty()) {
    std::pop_heap(c.begin(), c.end(), std::greater<>{});
    const Cand cur = c.back();
    c.pop_back();
    const std::uint64_t f = w.empty() ? inf_key : w.front().key;
    if (cur.key > f && w.size() >= ef) break;
    // The neighbours not met yet, their distances all at once; then each in
    // list order against the bound as it stands when it is reached.
    fresh.clear();
    for (std::uint64_t nb : graph.neighbours(cur.node, layer)) {
      if (visited.insert(nb)) fresh.push_back(nb);
    }
    if (fresh.empty()) continue;
    batch.compute(query, fresh, lookup, sim);
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      const std::uint64_t d = hnsw_order_key(batch[i]);
      const std::uint64_t bound = w.empty() ? inf_key : w.front().key;
      if (d < bound || w.size() < ef) {
        push_c(Cand{d, fresh[i]});
        push_w(Cand{d, fresh[i]});
        graph.nodes.prefetch(fresh[i]);  // its list is likely read next
      }
    }
  }
  std::sort(w.begin(), w.end());
  std::vector<HnswPair> out;
  out.reserve(w.size());
  for (const Cand& x : w) out.push_back({key_distance(x.key), x.node});
  return out;
}

void hnsw_insert(HnswGraph& g, std::uint64_t v, const VectorLookup& lookup, VectorSimilarity sim) {
  const std::span<const double>* vec = lookup.find(v);
  if (vec == nullptr) return;
  const std::span<const double> q = *vec;
  if (g.track_dirty) g.dirty.insert(v);
  const std::uint32_t level = hnsw_draw_level(v, g.m);
  g.layer_count = std::max(g.layer_count, level + 1);
  bool was_member;
  {
    HnswNode& node = g.nodes[v];
    was_member = node.level.has_value();
    // A member inserted again has a changed vector: every distance cached
    // to or from it is stale.
    if (was_member) ++g.epoch;
    node.level = level;
    if (node.lists.size() < std::size_t{level} + 1) node.lists.resize(std::size_t{level} + 1);
  }
  if (!g.entry) {
    g.entry = v;
    return;
  }
  std::uint64_t ep = *g.entry;
  const std::uint32_t top = g.level_of(ep).value_or(0);
  for (std::uint32_t lc = top; lc > level; --lc) {
    const std::uint64_t from[1] = {ep};
    const auto found = hnsw_search(g, q, from, 1, lc, lookup, sim);
    if (!found.empty()) ep = found.front().node;
  }
  std::vector<std::uint64_t> entries{ep};
  for (std::uint32_t lc = std::min(top, level) + 1; lc-- > 0;) {
    const auto w = hnsw_search(g, q, entries, g.ef_construction, lc, lookup, sim);
    const std::uint32_t bound = bound_of(g, lc);
    const std::size_t take = std::min<std::size_t>(w.size(), bound);
    {
      HnswNode& self = *g.nodes.get(v);
      std::vector<std::uint64_t>& own = list_in(self, lc);
      for (std::size_t i = 0; i < take; ++i) {
        const std::uint64_t u = w[i].node;
        if (u != v && std::find(own.begin(), own.end(), u) == own.end()) append_link(g, self, lc, u, w[i].distance);
      }
      // A changed vector is linked again on top of its old lists; cut them
      // back to the nearest, or they would grow with every change.
      if (was_member && own.size() > bound) shrink_list(g, self, lc, q, bound, lookup, sim);
    }
    for (std::size_t i = 0; i < take; ++i) {
      const std::uint64_t u = w[i].node;
      if (u == v) continue;
      const std::span<const double>* uvec = lookup.find(u);
      if (uvec == nullptr) continue;
      if (g.track_dirty) g.dirty.insert(u);
      HnswNode& other = g.nodes[u];
      std::vector<std::uint64_t>& list = list_in(other, lc);
      // Distances are symmetric bit for bit (the same terms, summed in the
      // same order), so v's distance from u is the one the search found.
      if (std::find(list.begin(), list.end(), v) == list.end()) append_link(g, other, lc, v, w[i].distance);
      if (list.size() > bound) shrink_list(g, other, lc, *uvec, bound, lookup, sim);
    }
    entries.clear();
    for (const HnswPair& p : w) entries.push_back(p.node);
    if (entries.empty()) entries.push_back(ep);
  }
  if (level > top) g.entry = v;
}

void hnsw_rebuild(HnswGraph& g, std::span<const std::uint64_t> ids, const VectorLookup& lookup,
                  VectorSimilarity sim) {
  clear_graph(g);
  for (std::uint64_t id : ids) hnsw_insert(g, id, lookup, sim);
}

void hnsw_reset(HnswGraph& g) { clear_graph(g); }

void hnsw_remove(HnswGraph& g, std::uint64_t v) {
  if (g.track_dirty) g.dirty.insert(v);
  HnswNode* node = g.nodes.get(v);
  if (node == nullptr || !node->level) return;
  const std::uint32_t level = *node->level;
  node->level.reset();
  ++g.epoch;  // its id may come back with another vector
  if (node->lists.size() > std::size_t{level} + 1) {
    // Lists above the top layer (left by a partial record) stay, as the
    // record they came from said.
    for (std::uint32_t i = 0; i <= level; ++i) node->lists[i].clear();
  } else {
    g.nodes.erase(v);
  }
  ++g.removed;
  if (g.entry == v) {
    g.entry.reset();
    std::uint32_t best = 0;
    // The lowest id among the highest nodes, so the choice is reproducible.
    g.nodes.for_each([&](std::uint64_t id, const HnswNode& n) {
      if (!n.level) return;
      if (!g.entry || *n.level > best || (*n.level == best && id < *g.entry)) {
        g.entry = id;
        best = *n.level;
      }
    });
  }
}

std::optional<std::vector<std::uint8_t>> hnsw_encode_record(const HnswGraph& g, std::uint64_t node) {
  const HnswNode* n = g.nodes.get(node);
  if (n == nullptr || !n->level) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.push_back(static_cast<std::uint8_t>(*n->level));
  const auto put = [&](std::uint64_t x) {
    while (x >= 0x80) {
      out.push_back(static_cast<std::uint8_t>(x | 0x80));
      x >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(x));
  };
  for (std::uint32_t layer = 0; layer <= *n->level; ++layer) {
    const std::span<const std::uint64_t> list =
        layer < n->lists.size() ? std::span<const std::uint64_t>(n->lists[layer]) : std::span<const std::uint64_t>{};
    put(list.size());
    for (std::uint64_t id : list) put(id);
  }
  return out;
}

Result<> hnsw_decode_record(HnswGraph& g, std::set<std::uint64_t>& members, std::uint64_t node,
                            std::span<const std::uint8_t> record) {
  members.insert(node);
  const auto malformed = [&] { return corrupt("vector index graph record of node {} is malformed", node); };
  if (record.empty() || record[0] > kHnswMaxLayer) return Unexpected(malformed());
  const std::uint32_t level = record[0];
  g.layer_count = std::max(g.layer_count, level + 1);
  UvarintReader r(record.subspan(1));
  for (std::uint32_t layer = 0; layer <= level; ++layer) {
    const std::uint64_t count = QDB_TRY(r.uvarint());
    std::vector<std::uint64_t> list;
    // Each id takes at least one byte: a count beyond the bytes left is cut
    // short by the reader rather than allocated up front.
    list.reserve(std::min(count, r.remaining()));
    for (std::uint64_t i = 0; i < count; ++i) list.push_back(QDB_TRY(r.uvarint()));
    HnswNode& n = g.nodes[node];
    list_in(n, layer) = std::move(list);
    if (layer < n.dist_epoch.size()) n.dist_epoch[layer] = 0;
  }
  if (!r.at_end()) return Unexpected(malformed());
  g.nodes[node].level = level;
  return {};
}

}  // namespace qdb

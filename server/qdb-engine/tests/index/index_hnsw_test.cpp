/*
 * Drives the layered neighbour graph of the vector index through its free functions and checks the
 * lists, entry point and stored records that result. Vectors reach the graph only through
 * MapLookup, so a test puts a vector into the lookup first and then inserts its id, which links
 * the node from what the lookup holds at that moment. A node's layer follows from its id, which is
 * why fixed ids give exact expectations. Graph and lookup are plain locals, so no state passes
 * between tests.
 */
#include "index/hnsw.h"

#include <cmath>
#include <limits>
#include <map>
#include <random>

#include <gtest/gtest.h>

namespace qdb {
namespace QDB_FILE_LOCAL {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Keeps each vector beside a span over it, since find hands out a pointer to a span that must
// outlive the call. Map entries do not move when others are added, so such a pointer holds until
// its id is erased.
class MapLookup final : public VectorLookup {
 public:
  void set(std::uint64_t id, std::vector<double> v) {
    auto& e = vecs_[id];
    // The span is taken again after the move: a second set of the same id replaces the vector's
    // buffer, and the earlier span would point into the old one.
    e.first = std::move(v);
    e.second = e.first;
  }
  void erase(std::uint64_t id) { vecs_.erase(id); }
  const std::span<const double>* find(std::uint64_t id) const override {
    auto it = vecs_.find(id);
    return it == vecs_.end() ? nullptr : &it->second.second;
  }

 private:
  std::map<std::uint64_t, std::pair<std::vector<double>, std::span<const double>>> vecs_;
};

// Turns on dirty tracking, so that a test can check which ids an insert leaves in g.dirty.
HnswGraph paged_graph() {
  HnswGraph g;
  g.track_dirty = true;
  return g;
}

// Layer 0 has its own, separate limit m0; the layers above share m. EXPECT rather than ASSERT lets
// one run report each list that is too long.
void check_bounds(const HnswGraph& g) {
  g.nodes.for_each([&](std::uint64_t id, const HnswNode& n) {
    for (std::size_t layer = 0; layer < n.lists.size(); ++layer) {
      EXPECT_LE(n.lists[layer].size(), layer == 0 ? g.m0 : g.m) << "node " << id << " layer " << layer;
    }
  });
}

TEST(Hnsw, LayerDrawFollowsTheIdAlone) {
  // Other tests lean on these draws: with base 16, id 10 is the first to reach layer 1.
  for (std::uint64_t id = 0; id < 10; ++id) EXPECT_EQ(hnsw_draw_level(id, 16), 0u) << id;
  EXPECT_EQ(hnsw_draw_level(10, 16), 1u);
  EXPECT_EQ(hnsw_draw_level(11, 16), 0u);
  // Of 200000 draws 12500 are expected above layer 0; the tolerance of 0.005 accepts 11500 to
  // 13500.
  std::uint64_t above = 0;
  for (std::uint64_t id = 0; id < 200000; ++id) {
    // The multiplier is odd, so the product, wrapping at 64 bits, is still different for each id.
    const std::uint32_t l = hnsw_draw_level(id * 0x9E3779B97F4A7C15ULL, 16);
    ASSERT_LE(l, kHnswMaxLayer);
    above += l > 0 ? 1 : 0;
  }
  // About one node in sixteen reaches layer 1.
  EXPECT_NEAR(static_cast<double>(above) / 200000.0, 1.0 / 16.0, 0.005);
  // Base 1 would divide by ln 1 = 0: the draw saturates instead of overflowing.
  EXPECT_EQ(hnsw_draw_level(3, 1), kHnswMaxLayer);
}

TEST(Hnsw, InsertWithoutAVectorChangesNothing) {
  HnswGraph g = paged_graph();
  MapLookup lookup;
  // Id 5 was never set, so find returns null, and the insert must stop before it touches the
  // entry, the dirty set or the nodes.
  hnsw_insert(g, 5, lookup, VectorSimilarity::Euclidean);
  EXPECT_FALSE(g.entry);
  EXPECT_TRUE(g.dirty.empty());
  EXPECT_EQ(g.nodes.size(), 0u);
}

TEST(Hnsw, TheEntryPointIsTheFirstNodeUntilAHigherOneArrives) {
  HnswGraph g = paged_graph();
  MapLookup lookup;
  lookup.set(3, {0.0, 1.0});
  lookup.set(10, {1.0, 0.0});  // draws layer 1
  hnsw_insert(g, 3, lookup, VectorSimilarity::Euclidean);
  EXPECT_EQ(g.entry, 3u);
  hnsw_insert(g, 10, lookup, VectorSimilarity::Euclidean);
  EXPECT_EQ(g.entry, 10u);
  EXPECT_EQ(g.level_of(10), 1u);
  EXPECT_EQ(g.dirty, (std::unordered_set<std::uint64_t>{3, 10}));
  // Both linked both ways in layer 0.
  EXPECT_EQ(std::vector<std::uint64_t>(g.neighbours(10, 0).begin(), g.neighbours(10, 0).end()),
            std::vector<std::uint64_t>{3});
  EXPECT_EQ(std::vector<std::uint64_t>(g.neighbours(3, 0).begin(), g.neighbours(3, 0).end()),
            std::vector<std::uint64_t>{10});
}

TEST(Hnsw, ListsStayWithinTheirBoundsEvenWhenVectorsChange) {
  HnswGraph g;
  MapLookup lookup;
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-1, 1);
  const auto random_vec = [&] { return std::vector<double>{u(rng), u(rng), u(rng)}; };
  for (std::uint64_t id = 0; id < 600; ++id) {
    lookup.set(id, random_vec());
    hnsw_insert(g, id, lookup, VectorSimilarity::Euclidean);
  }
  check_bounds(g);
  // A changed vector is linked again each time: its own lists must not grow.
  for (int round = 0; round < 20; ++round) {
    for (std::uint64_t id : {10, 20, 30}) {
      // The id is already in the graph, so this insert relinks it. Sixty such relinks would show
      // up in check_bounds if old links piled up.
      lookup.set(id, random_vec());
      hnsw_insert(g, id, lookup, VectorSimilarity::Euclidean);
    }
  }
  check_bounds(g);
}

// The cached list distances must change no choice: a graph whose caches are
// thrown away before every insert ends with the same lists.
TEST(Hnsw, CachedDistancesChangeNoList) {
  for (VectorSimilarity sim : {VectorSimilarity::Euclidean, VectorSimilarity::Cosine}) {
    HnswGraph cached, fresh;
    MapLookup lookup;
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> u(-1, 1);
    const auto random_vec = [&] { return std::vector<double>{u(rng), u(rng), u(rng), u(rng)}; };
    const auto both = [&](std::uint64_t id) {
      hnsw_insert(cached, id, lookup, sim);
      // Raising the epoch voids the distances fresh has cached. It has to precede the insert,
      // which would otherwise still use them.
      ++fresh.epoch;
      hnsw_insert(fresh, id, lookup, sim);
    };
    for (std::uint64_t id = 0; id < 1500; ++id) {
      lookup.set(id, random_vec());
      both(id);
      if (id % 97 == 0 && id > 0) {  // a changed vector
        // At id 97, for example, node 48 gets a new vector and is relinked in both graphs.
        lookup.set(id / 2, random_vec());
        both(id / 2);
      }
      if (id % 89 == 0 && id > 0) {  // a removal, and the id back later
        // At id 89, node 29 goes and stays out because 89 is odd; at id 178, node 59 goes and
        // comes straight back with a new vector.
        hnsw_remove(cached, id / 3);
        hnsw_remove(fresh, id / 3);
        lookup.erase(id / 3);
        if (id % 2 == 0) {
          lookup.set(id / 3, random_vec());
          both(id / 3);
        }
      }
    }
    // Equal sizes, together with finding each cached id in fresh, show that both graphs hold the
    // same ids. The walk alone would miss an extra node in fresh.
    ASSERT_EQ(cached.nodes.size(), fresh.nodes.size());
    cached.nodes.for_each([&](std::uint64_t id, const HnswNode& n) {
      const HnswNode* f = fresh.nodes.get(id);
      ASSERT_NE(f, nullptr) << id;
      EXPECT_EQ(n.level, f->level) << id;
      EXPECT_EQ(n.lists, f->lists) << id;
    });
    EXPECT_EQ(cached.entry, fresh.entry);
  }
}

TEST(Hnsw, RemovingTheEntryMovesItToAHighestNode) {
  HnswGraph g;
  MapLookup lookup;
  // Ids grouped by the layer they draw; the last key is the highest layer, where the entry must
  // be.
  std::map<std::uint32_t, std::vector<std::uint64_t>> by_level;
  for (std::uint64_t id = 0; id < 300; ++id) {
    lookup.set(id, {static_cast<double>(id), 0.0});
    hnsw_insert(g, id, lookup, VectorSimilarity::Euclidean);
    by_level[hnsw_draw_level(id, 16)].push_back(id);
  }
  const std::uint32_t top = by_level.rbegin()->first;
  ASSERT_EQ(g.level_of(*g.entry), top);
  const std::uint64_t old = *g.entry;
  hnsw_remove(g, old);
  EXPECT_EQ(g.removed, 1u);
  EXPECT_FALSE(g.level_of(old));
  ASSERT_TRUE(g.entry);
  std::uint32_t best = 0;
  g.nodes.for_each([&](std::uint64_t, const HnswNode& n) { best = std::max(best, n.level.value_or(0)); });
  EXPECT_EQ(g.level_of(*g.entry), best);
  // Down to the last node, then none.
  for (std::uint64_t id = 0; id < 300; ++id) hnsw_remove(g, id);
  EXPECT_FALSE(g.entry);
  // The loop also removes the old entry a second time. The count ends at 300 and not 301, so
  // removing an absent id is not counted.
  EXPECT_EQ(g.removed, 300u);
  EXPECT_EQ(g.level_count(), 0u);
}

TEST(Hnsw, SearchAnswersEntriesWithoutVectorsAtInfinity) {
  HnswGraph g;
  MapLookup lookup;
  const std::vector<double> q = {0.0, 0.0};
  // Given in descending order on purpose: both lie at infinity, so the ids alone decide and 2
  // comes first.
  const std::uint64_t entries[] = {4, 2};
  const auto w = hnsw_search(g, q, entries, 5, 0, lookup, VectorSimilarity::Euclidean);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].node, 2u);
  EXPECT_EQ(w[0].distance, kInf);
  EXPECT_EQ(w[1].node, 4u);
}

TEST(Hnsw, EqualDistancesOrderByIdAndTheLargerIdDropsFirst) {
  HnswGraph g;
  MapLookup lookup;
  // Three nodes at the same distance from the query, all neighbours of node 1.
  lookup.set(1, {5.0, 5.0});
  lookup.set(7, {1.0, 0.0});
  lookup.set(3, {0.0, 1.0});
  lookup.set(5, {-1.0, 0.0});
  g.layer_count = 1;
  // The graph is built by hand: only node 1 has a list, so a search from the others has nowhere to
  // go.
  g.nodes[1].level = 0;
  g.nodes[1].lists = {{7, 3, 5}};
  g.entry = 1;
  const std::vector<double> q = {0.0, 0.0};
  const std::uint64_t entries[] = {7, 3, 5};
  // Three seeds compete for two places at the same distance; the largest id, 7, drops out and 3
  // and 5 stay.
  const auto w = hnsw_search(g, q, entries, 2, 0, lookup, VectorSimilarity::Euclidean);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].node, 3u);
  EXPECT_EQ(w[1].node, 5u);
  EXPECT_EQ(w[0].distance, w[1].distance);
  // From node 1 the three are met as neighbours: an equal distance does not
  // beat the bound, so the last of them stays out.
  const std::uint64_t from_one[] = {1};
  // With room for two, 7 joins node 1, then 3 pushes out the farther node 1. When 5 arrives, the
  // worst kept distance equals its own, so 3 and 7 remain.
  const auto via = hnsw_search(g, q, from_one, 2, 0, lookup, VectorSimilarity::Euclidean);
  ASSERT_EQ(via.size(), 2u);
  EXPECT_EQ(via[0].node, 3u);
  EXPECT_EQ(via[1].node, 7u);
  // Pairs order NaN after +infinity, -0.0 before +0.0.
  EXPECT_TRUE(hnsw_pair_less({kInf, 9}, {std::nan(""), 1}));
  // A plain < takes the two zeros as equal and would fall through to the ids, where 9 against 1
  // gives the opposite answer.
  EXPECT_TRUE(hnsw_pair_less({-0.0, 9}, {0.0, 1}));
  EXPECT_TRUE(hnsw_pair_less({0.5, 1}, {0.5, 2}));
}

TEST(Hnsw, RecordsRoundTripThroughTheStoredForm) {
  HnswGraph g;
  MapLookup lookup;
  for (std::uint64_t id = 0; id < 400; ++id) {
    // The factor makes ids as large as 399001197, which take five varint bytes in a record, while
    // the vectors stay on the unit circle.
    lookup.set(id * 1000003, {std::sin(static_cast<double>(id)), std::cos(static_cast<double>(id))});
    hnsw_insert(g, id * 1000003, lookup, VectorSimilarity::Cosine);
  }
  HnswGraph back;
  std::set<std::uint64_t> members;
  std::size_t records = 0;
  g.nodes.for_each([&](std::uint64_t id, const HnswNode&) {
    const auto rec = hnsw_encode_record(g, id);
    ASSERT_TRUE(rec);
    ASSERT_TRUE(hnsw_decode_record(back, members, id, *rec));
    ++records;
  });
  EXPECT_EQ(members.size(), records);
  g.nodes.for_each([&](std::uint64_t id, const HnswNode& n) {
    ASSERT_EQ(back.level_of(id), n.level);
    for (std::uint32_t layer = 0; layer <= *n.level; ++layer) {
      const auto a = g.neighbours(id, layer), b = back.neighbours(id, layer);
      EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << id;
    }
  });
  EXPECT_FALSE(hnsw_encode_record(g, 5));  // not in the graph
}

TEST(Hnsw, MalformedRecordsAreRefusedAndLeaveTheNodeOutOfTheGraph) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* error;
  };
  // A record is a level byte, then for each layer a varint count and that many varint ids. In the
  // fifth case 200 has its high bit set, so the count reads as 72 + 128 = 200 with no bytes behind
  // it. In the last, nine bytes fill 63 bits and the tenth may add only one more, so 2 overflows.
  const std::vector<Case> cases = {
      {{}, "vector index graph record of node 8 is malformed"},
      {{33, 0}, "vector index graph record of node 8 is malformed"},
      {{0, 1, 5, 9}, "vector index graph record of node 8 is malformed"},  // a byte after layer 0
      {{1, 1, 5}, "adjacency list is truncated"},                            // layer 1 missing
      {{0, 200, 1}, "adjacency list is truncated"},  // a count beyond the bytes
      {{0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, "adjacency varint overflows"},
  };
  for (const Case& c : cases) {
    HnswGraph g;
    std::set<std::uint64_t> members;
    const auto r = hnsw_decode_record(g, members, 8, c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Corrupt);
    EXPECT_FALSE(g.level_of(8));
    // The id joins members even when its record is refused.
    EXPECT_TRUE(members.contains(8));
  }
  HnswGraph g;
  std::set<std::uint64_t> members;
  // Level 1; layer 0 holds one id, 0x80 0x01 = 0 + 128; layer 1 is empty.
  ASSERT_TRUE(hnsw_decode_record(g, members, 8, std::vector<std::uint8_t>{1, 1, 0x80, 0x01, 0}));
  EXPECT_EQ(g.level_of(8), 1u);
  EXPECT_EQ(g.neighbours(8, 0)[0], 128u);
  // One level byte and 33 empty counts, for layers 0 to 32. Level 32 is the highest accepted, as
  // 33 is refused above.
  std::vector<std::uint8_t> top(34, 0);
  top[0] = 32;
  ASSERT_TRUE(hnsw_decode_record(g, members, 9, top));
  EXPECT_EQ(g.level_of(9), 32u);
  EXPECT_EQ(g.layer_count, 33u);
}

TEST(Hnsw, RebuildAndResetClearTheGraph) {
  HnswGraph g = paged_graph();
  MapLookup lookup;
  std::vector<std::uint64_t> ids;
  for (std::uint64_t id = 0; id < 50; ++id) {
    lookup.set(id, {static_cast<double>(id % 7), static_cast<double>(id / 7)});
    ids.push_back(id);
    hnsw_insert(g, id, lookup, VectorSimilarity::Euclidean);
  }
  hnsw_remove(g, 3);
  lookup.erase(3);
  ids.erase(ids.begin() + 3);
  hnsw_rebuild(g, ids, lookup, VectorSimilarity::Euclidean);
  EXPECT_EQ(g.removed, 0u);
  EXPECT_TRUE(g.rewrite_all);
  // level_count counts nodes, not layers: fifty inserted less the one removed.
  EXPECT_EQ(g.level_count(), 49u);
  hnsw_reset(g);
  EXPECT_FALSE(g.entry);
  EXPECT_EQ(g.nodes.size(), 0u);
  EXPECT_TRUE(g.dirty.empty());
}

}  // namespace
}  // namespace qdb

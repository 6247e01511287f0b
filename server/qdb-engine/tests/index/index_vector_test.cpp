/*
 * Tests vector scoring and ranking on their own, then in-memory indexes against an exact scan,
 * then indexes attached to a store. The paged tests share one path: create, fill, flush, reopen,
 * attach a new set and create the same name again, which yields false when the store already holds
 * the index and loads it. Along that path they damage records, make writes fail, or drop and
 * recreate the index, and check which vectors, graph, pending store names and repair notes remain.
 * Random data comes from fixed seeds, so the order of draws is part of each test.
 */
#include "index/vector_index.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "index/range_index.h"
#include "index_test_util.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::IndexDb;

// Serves both as the distance of a vector that has no score and as a component that drives a
// cosine score to NaN.
constexpr double kInf = std::numeric_limits<double>::infinity();
const LabelId kLabel{1};
const PropKeyId kProp{2};

// Components lie in [-1, 1). Each call advances the generator, so adding or moving a call changes
// the vectors drawn after it.
std::vector<double> random_vec(std::mt19937_64& rng, std::size_t dims) {
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<double> v(dims);
  for (double& x : v) x = u(rng);
  return v;
}

// Keeps the order of the hits, so comparing the ids also compares the ranking.
std::vector<std::uint64_t> ids_of(const std::vector<VectorHit>& hits) {
  std::vector<std::uint64_t> out;
  for (const VectorHit& h : hits) out.push_back(h.node.value);
  return out;
}

// The k best by exact scoring, ranked as the index ranks.
std::vector<std::uint64_t> exact(const std::map<std::uint64_t, std::vector<double>>& vecs, std::span<const double> q,
                                 std::size_t k, VectorSimilarity sim) {
  std::vector<VectorHit> hits;
  // Vectors without a score, such as those of another length, are left out. Scores are narrowed to
  // float before sorting, since two doubles that differ can tie as floats and are then ordered by
  // id.
  for (const auto& [id, v] : vecs) {
    if (auto s = vector_similarity(sim, q, v)) hits.push_back({NodeId(id), static_cast<float>(*s)});
  }
  sort_ranked_hits(hits);
  if (hits.size() > k) hits.resize(k);
  return ids_of(hits);
}

// The values fit (1 + cosine) / 2 and 1 / (1 + squared distance): opposite vectors score 0, and
// (0, 0) to (3, 4) has squared distance 25 and scores 1/26. Zero vectors under cosine, unequal
// lengths and empty vectors under cosine give no score, which differs from a score of 0.
TEST(VectorSimilarityTest, ScoresOfKnownPairs) {
  struct Case {
    VectorSimilarity sim;
    std::vector<double> a, b;
    std::optional<double> score;
  };
  const std::vector<Case> cases = {
      {VectorSimilarity::Cosine, {1, 0}, {1, 0}, 1.0},
      {VectorSimilarity::Euclidean, {1, 0}, {1, 0}, 1.0},
      {VectorSimilarity::Cosine, {1, 0}, {-1, 0}, 0.0},
      {VectorSimilarity::Euclidean, {0, 0}, {3, 4}, 1.0 / 26.0},
      {VectorSimilarity::Cosine, {0, 0}, {1, 1}, std::nullopt},  // a zero vector
      {VectorSimilarity::Euclidean, {1, 2}, {1, 2, 3}, std::nullopt},
      {VectorSimilarity::Cosine, {}, {}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(vector_similarity(c.sim, c.a, c.b), c.score);
  // A NaN norm is not a zero norm: the score is NaN, not none.
  const auto nan_score = vector_similarity(VectorSimilarity::Cosine, std::vector<double>{kInf, 0},
                                           std::vector<double>{1, 0});
  ASSERT_TRUE(nan_score);
  EXPECT_TRUE(std::isnan(*nan_score));
}

// Case is ignored, but nothing is trimmed: "l2 " with a trailing space is not Euclidean. Unknown
// and empty names fall back to cosine without an error.
TEST(VectorSimilarityTest, ParsingTheOption) {
  for (const char* t : {"EUCLIDEAN", "L2", "l2", "Euclidean"}) {
    EXPECT_EQ(parse_vector_similarity(t), VectorSimilarity::Euclidean) << t;
  }
  for (const char* t : {"dot", "", "cosine", "l2 "}) EXPECT_EQ(parse_vector_similarity(t), VectorSimilarity::Cosine) << t;
}

TEST(VectorSimilarityTest, BatchedDistancesEqualSingleScoresBitForBit) {
  std::mt19937_64 rng(11);
  const std::vector<double> q = random_vec(rng, 37);
  std::vector<std::vector<double>> vecs;
  // Vectors 0, 5, 10, 15 and 20 are one component short of the query and so can have no score.
  for (int i = 0; i < 23; ++i) vecs.push_back(random_vec(rng, i % 5 == 0 ? 36 : 37));
  vecs[3] = std::vector<double>(37, 0.0);
  // The spans are made after the last change to the vectors, because assigning vecs[3] may replace
  // its buffer. The pointers below lead into this list in turn, so it must not grow or move while
  // they are used.
  std::vector<std::span<const double>> spans(vecs.begin(), vecs.end());
  std::vector<const std::span<const double>*> ptrs;
  // Entry 7 is a null pointer, which the batch must answer in its own slot without shifting the
  // others.
  for (std::size_t i = 0; i < spans.size(); ++i) ptrs.push_back(i == 7 ? nullptr : &spans[i]);
  for (VectorSimilarity sim : {VectorSimilarity::Cosine, VectorSimilarity::Euclidean}) {
    std::vector<double> out(ptrs.size());
    vector_distances(sim, q, ptrs.data(), ptrs.size(), out.data());
    for (std::size_t i = 0; i < ptrs.size(); ++i) {
      const auto s = ptrs[i] == nullptr ? std::nullopt : vector_similarity(sim, q, *ptrs[i]);
      // A distance is 1 minus the score, and infinity where there is no score, so such entries
      // sort behind the scored ones.
      const double want = s ? 1.0 - *s : kInf;
      // Comparing bits is stricter than ==, which would take 0.0 and -0.0 as equal, and it still
      // works if both sides are the same NaN.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(out[i]), std::bit_cast<std::uint64_t>(want)) << i;
    }
  }
}

TEST(VectorRanking, NaNScoresGoLastAndTiesGoById) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::mt19937_64 rng(3);
  // Repeated values make ties frequent. 0.0 and -0.0 compare equal, so they too must be ordered by
  // id, not by sign.
  const std::vector<float> pool = {0.5f, 0.5f, nan, 1.0f, 0.0f, -0.0f, nan, 0.25f};
  for (int round = 0; round < 200; ++round) {
    std::vector<VectorHit> hits;
    // Ids may repeat within a round, which is why the id checks below allow equality.
    for (std::uint64_t id = 0; id < 40; ++id) hits.push_back({NodeId(rng() % 1000), pool[rng() % pool.size()]});
    sort_ranked_hits(hits);
    for (std::size_t i = 1; i < hits.size(); ++i) {
      const VectorHit& a = hits[i - 1];
      const VectorHit& b = hits[i];
      // Checking neighbours is enough: once a NaN appears, the next hit must be NaN as well, so
      // the NaNs form one block at the end. A number followed by a NaN is the border of that block
      // and needs no check.
      if (std::isnan(a.score)) {
        ASSERT_TRUE(std::isnan(b.score));
        ASSERT_LE(a.node, b.node);
      } else if (!std::isnan(b.score)) {
        ASSERT_GE(a.score, b.score);
        if (a.score == b.score) {
          ASSERT_LE(a.node, b.node);
        }
      }
    }
  }
}

// An unknown name gives no result at all, whereas an index with no vectors gives an empty list.
// One vector is present for the last query, so only the k of 0 can explain its empty answer.
TEST(VectorIndexTest, EmptyIndexesAndZeroKAnswerNothing) {
  VectorIndexSet set;
  EXPECT_FALSE(vector_index_query(set, "none", 5, std::vector<double>{1.0}));
  EXPECT_EQ(no_vector_index_error("none").text(), "no vector index named `none`");
  ASSERT_TRUE(create_vector_index(set, "v", kLabel, kProp, 0, VectorSimilarity::Cosine).value());
  EXPECT_TRUE(vector_index_query(set, "v", 5, std::vector<double>{1.0})->empty());
  vector_index_insert(set, kLabel, kProp, NodeId(1), std::vector<double>{1.0});
  EXPECT_TRUE(vector_index_query(set, "v", 0, std::vector<double>{1.0})->empty());
}

TEST(VectorIndexTest, DimensionsFilterVectorsAndOutOfRangeOnesAreRefused) {
  VectorIndexSet set;
  // With 3 dimensions the index keeps only vectors of that length; with 0 it keeps vectors of
  // mixed lengths. Of the inserts below, "three" takes node 2, "any" takes nodes 1 and 2, and node
  // 3 goes to neither because of its label.
  ASSERT_TRUE(create_vector_index(set, "three", kLabel, kProp, 3, VectorSimilarity::Euclidean));
  ASSERT_TRUE(create_vector_index(set, "any", kLabel, kProp, 0, VectorSimilarity::Euclidean));
  vector_index_insert(set, kLabel, kProp, NodeId(1), std::vector<double>{1, 2, 3, 4});
  vector_index_insert(set, kLabel, kProp, NodeId(2), std::vector<double>{1, 2, 3});
  vector_index_insert(set, LabelId(9), kProp, NodeId(3), std::vector<double>{1, 2, 3});
  EXPECT_EQ(set.find("three")->size(), 1u);
  EXPECT_EQ(set.find("any")->size(), 2u);
  // A query of another length scores nothing against a vector.
  EXPECT_EQ(ids_of(*vector_index_query(set, "any", 5, std::vector<double>{1, 2, 3, 4})),
            std::vector<std::uint64_t>{1});
  // The bound is that of 32 bits. Cut to 32 bits, 5000000000 would become 705032704, so the value
  // must be refused before it is narrowed. A refused create leaves no index behind.
  const auto refused = create_vector_index(set, "big", kLabel, kProp, 5000000000ULL, VectorSimilarity::Cosine);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "vector index dimensions 5000000000 are outside 0 to 4294967295");
  EXPECT_FALSE(set.find("big"));
  EXPECT_FALSE(vector_index_dimensions(-1));
  EXPECT_FALSE(vector_index_dimensions(5000000000LL));
  EXPECT_EQ(vector_index_dimensions(4294967295LL).value(), 4294967295u);
}

TEST(VectorIndexTest, TheGraphAppearsAt256VectorsAndGoesBelowIt) {
  VectorIndexSet set;
  ASSERT_TRUE(create_vector_index(set, "v", kLabel, kProp, 4, VectorSimilarity::Cosine));
  std::mt19937_64 rng(5);
  std::map<std::uint64_t, std::vector<double>> model;
  for (std::uint64_t id = 0; id < 255; ++id) {
    model[id * 3] = random_vec(rng, 4);
    vector_index_insert(set, kLabel, kProp, NodeId(id * 3), model[id * 3]);
  }
  // With 255 vectors there is no entry point, so the query scans them all and its answer must
  // equal the exact one, not merely come close.
  EXPECT_FALSE(set.find("v")->graph.entry);
  const auto q = random_vec(rng, 4);
  EXPECT_EQ(ids_of(*vector_index_query(set, "v", 10, q)), exact(model, q, 10, VectorSimilarity::Cosine));
  model[9999] = random_vec(rng, 4);
  vector_index_insert(set, kLabel, kProp, NodeId(9999), model[9999]);
  EXPECT_TRUE(set.find("v")->graph.entry);
  // The 256th insert brings all vectors into the graph, not only the new one.
  EXPECT_EQ(set.find("v")->graph.level_count(), 256u);
  // Back at 255 vectors, the graph is dropped whole, with no nodes left over.
  vector_index_remove(set, kLabel, kProp, NodeId(9999));
  EXPECT_FALSE(set.find("v")->graph.entry);
  EXPECT_EQ(set.find("v")->graph.nodes.size(), 0u);
}

TEST(VectorIndexTest, EqualScoresComeBackByAscendingId) {
  VectorIndexSet set;
  ASSERT_TRUE(create_vector_index(set, "v", kLabel, kProp, 2, VectorSimilarity::Cosine));
  // The three equal vectors point the same way as the query and score 1, and are inserted out of
  // id order.
  for (std::uint64_t id : {40, 7, 19}) vector_index_insert(set, kLabel, kProp, NodeId(id), std::vector<double>{1, 1});
  vector_index_insert(set, kLabel, kProp, NodeId(3), std::vector<double>{kInf, 1});  // NaN score
  vector_index_insert(set, kLabel, kProp, NodeId(1), std::vector<double>{-1, 0});
  const auto hits = *vector_index_query(set, "v", 10, std::vector<double>{2, 2});
  // Node 1 scores about 0.15, as its cosine with the query is about -0.71. Node 3 has a lower id
  // than the tied nodes but scores NaN, so it still comes last.
  EXPECT_EQ(ids_of(hits), (std::vector<std::uint64_t>{7, 19, 40, 1, 3}));
  EXPECT_TRUE(std::isnan(hits.back().score));
}

TEST(VectorIndexTest, GraphQueriesFindTheNearestNeighbours) {
  VectorIndexSet set;
  ASSERT_TRUE(create_vector_index(set, "v", kLabel, kProp, 16, VectorSimilarity::Euclidean));
  std::mt19937_64 rng(9);
  std::map<std::uint64_t, std::vector<double>> model;
  for (std::uint64_t id = 0; id < 3000; ++id) {
    const std::uint64_t node = id * 7 + 1;
    model[node] = random_vec(rng, 16);
    vector_index_insert(set, kLabel, kProp, NodeId(node), model[node]);
  }
  // Changed vectors and removals on the way.
  for (std::uint64_t id = 0; id < 300; ++id) {
    // Node id * 70 + 1 is one filed above for each id, as 10 * 299 is below 3000. So 150 vectors
    // are replaced and 150 removed, leaving 2850.
    const std::uint64_t node = id * 70 + 1;
    if (id % 2 == 0) {
      model[node] = random_vec(rng, 16);
      vector_index_insert(set, kLabel, kProp, NodeId(node), model[node]);
    } else {
      model.erase(node);
      vector_index_remove(set, kLabel, kProp, NodeId(node));
    }
  }
  std::size_t found = 0;
  for (int i = 0; i < 100; ++i) {
    const auto q = random_vec(rng, 16);
    const auto got = ids_of(*vector_index_query(set, "v", 10, q));
    const auto want = exact(model, q, 10, VectorSimilarity::Euclidean);
    for (std::uint64_t id : got) found += std::count(want.begin(), want.end(), id);
  }
  // The graph search is approximate, so the test asks for recall: 100 queries with 10 true
  // neighbours each make 1000, of which at least 900 must be found.
  EXPECT_GE(static_cast<double>(found) / 1000.0, 0.9);
  // A k and an ef far beyond the index size answer every vector once,
  // without sizing anything by them.
  const auto all = *vector_index_query(set, "v", std::uint64_t{1} << 40, random_vec(rng, 16), std::uint64_t{1} << 40);
  EXPECT_EQ(all.size(), model.size());
}

TEST(VectorIndexTest, CreatingAnExistingNameAnswersByModeAndKeepsTheDefinition) {
  VectorIndexSet memory;
  ASSERT_TRUE(create_vector_index(memory, "v", kLabel, kProp, 3, VectorSimilarity::Cosine).value());
  // An in-memory set answers true for a name it already has, and a paged set false. Neither takes
  // over the new label, dimensions or similarity, so callers can't read true as proof that their
  // definition is in force.
  EXPECT_TRUE(create_vector_index(memory, "v", LabelId(5), kProp, 8, VectorSimilarity::Euclidean).value());
  EXPECT_EQ(vector_index_defs(memory),
            (std::vector<VectorIndexDef>{{"v", 3, kLabel, kProp, VectorSimilarity::Cosine}}));
  IndexDb db;
  VectorIndexSet paged;
  db.attach(paged);
  ASSERT_TRUE(create_vector_index(paged, "v", kLabel, kProp, 3, VectorSimilarity::Cosine).value());
  EXPECT_FALSE(create_vector_index(paged, "v", LabelId(5), kProp, 8, VectorSimilarity::Euclidean).value());
  EXPECT_EQ(vector_index_defs(paged)[0].dimensions, 3u);
  EXPECT_TRUE(drop_vector_index(paged, "v"));
  EXPECT_FALSE(drop_vector_index(paged, "v"));
}

TEST(VectorIndexTest, InMemorySetsHaveNothingToFlush) {
  VectorIndexSet set;
  ASSERT_TRUE(create_vector_index(set, "v", kLabel, kProp, 0, VectorSimilarity::Cosine));
  vector_index_insert(set, kLabel, kProp, NodeId(1), std::vector<double>{1.0});
  // An in-memory set counts no delta even with a vector in it, and flushing it reports 0.
  EXPECT_EQ(set.delta_bytes(), 0u);
  IndexDb db;
  EXPECT_EQ(db.flush(set).value(), 0u);
}

// Fills the set's indexes on (kLabel, kProp) with `n` vectors and returns them.
std::map<std::uint64_t, std::vector<double>> fill(VectorIndexSet& set, std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::map<std::uint64_t, std::vector<double>> model;
  // Ids run 2, 7, 12 and so on; the tests that remove or damage nodes 2 and 7 rely on that.
  // Vectors have 8 components, so the index to fill must be declared with 8 or 0 dimensions. The
  // model returned is also a plain record for exact checks.
  for (std::uint64_t id = 0; id < n; ++id) {
    model[id * 5 + 2] = random_vec(rng, 8);
    vector_index_insert(set, kLabel, kProp, NodeId(id * 5 + 2), model[id * 5 + 2]);
  }
  return model;
}

TEST(PagedVectorIndexTest, AReopenedIndexFindsItsVectorsAndGraphWithoutARebuild) {
  IndexDb db;
  std::vector<std::vector<std::uint64_t>> before;
  std::map<std::uint64_t, std::vector<double>> model;
  std::mt19937_64 rng(21);
  std::vector<std::vector<double>> queries;
  for (int i = 0; i < 10; ++i) queries.push_back(random_vec(rng, 8));
  // Kept outside the block so that the entry point can be compared after the first set is gone.
  std::optional<std::uint64_t> entry;
  {
    VectorIndexSet set;
    db.attach(set);
    ASSERT_TRUE(create_vector_index(set, "emb", kLabel, kProp, 8, VectorSimilarity::Euclidean).value());
    model = fill(set, 400, 4);
    // Of 400 vectors 399 remain, and the graph notes one removal. Both numbers must come back
    // after the reopen.
    vector_index_remove(set, kLabel, kProp, NodeId(7));
    model.erase(7);
    EXPECT_GT(set.delta_bytes(), 0u);
    ASSERT_TRUE(db.flush(set));
    EXPECT_EQ(set.delta_bytes(), 0u);
    // The answers are taken after the flush, from the same state that the reopened index will
    // load.
    for (const auto& q : queries) before.push_back(ids_of(*vector_index_query(set, "emb", 10, q)));
    entry = set.find("emb")->graph.entry;
  }
  db.reopen();
  VectorIndexSet set;
  db.attach(set);
  EXPECT_FALSE(create_vector_index(set, "emb", kLabel, kProp, 8, VectorSimilarity::Euclidean).value());
  const VectorIndex* index = set.find("emb");
  EXPECT_EQ(index->size(), 399u);
  EXPECT_EQ(index->graph.entry, entry);
  // The removal count, the same entry point and an empty dirty set belong together: the graph was
  // read as stored and nothing in it awaits writing.
  EXPECT_EQ(index->graph.removed, 1u);
  EXPECT_EQ(index->graph.level_count(), 399u);
  EXPECT_TRUE(index->graph.dirty.empty());
  for (std::size_t i = 0; i < queries.size(); ++i) {
    // An approximate search can give other answers on a graph built differently, so equal answers
    // for all ten queries speak for the same graph.
    EXPECT_EQ(ids_of(*vector_index_query(set, "emb", 10, queries[i])), before[i]);
  }
  EXPECT_TRUE(set.take_repairs().empty());
  EXPECT_TRUE(db.noted.empty());
}

TEST(PagedVectorIndexTest, DropAndCreateBeforeAFlushStartsEmpty) {
  IndexDb db;
  VectorIndexSet set;
  db.attach(set);
  ASSERT_TRUE(create_vector_index(set, "v", kLabel, kProp, 8, VectorSimilarity::Cosine).value());
  fill(set, 20, 1);
  ASSERT_TRUE(db.flush(set));
  ASSERT_TRUE(drop_vector_index(set, "v"));
  // One index owns three stores, for its vectors, its graph and its meta record. Dropping it only
  // queues their names; a later flush frees them.
  EXPECT_EQ(set.pending_free().size(), 3u);
  EXPECT_TRUE(create_vector_index(set, "v", kLabel, kProp, 8, VectorSimilarity::Cosine).value());
  // The store still holds the 20 flushed vectors at this point, so the new index must not load
  // them from under the same name.
  EXPECT_EQ(set.find("v")->size(), 0u);
  vector_index_insert(set, kLabel, kProp, NodeId(1000), std::vector<double>(8, 0.5));
  ASSERT_TRUE(db.flush(set));
  EXPECT_TRUE(set.pending_free().empty());
  db.reopen();
  VectorIndexSet again;
  db.attach(again);
  EXPECT_FALSE(create_vector_index(again, "v", kLabel, kProp, 8, VectorSimilarity::Cosine).value());
  // A k of 50 would also bring back the 20 old vectors if any had survived the reopen.
  EXPECT_EQ(ids_of(*vector_index_query(again, "v", 50, std::vector<double>(8, 0.5))),
            std::vector<std::uint64_t>{1000});
}

TEST(PagedVectorIndexTest, AFlushRunningRefusesASecondAndAFailedOneKeepsTheDelta) {
  IndexDb db;
  VectorIndexSet set;
  db.attach(set);
  ASSERT_TRUE(create_vector_index(set, "v", kLabel, kProp, 8, VectorSimilarity::Cosine).value());
  fill(set, 10, 2);
  auto first = set.begin_flush();
  ASSERT_TRUE(first);
  const auto second = set.begin_flush();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "a flush of this store is already running");
  // False reports that the flush failed, which hands its changes back to the set and lets another
  // flush begin. The delta must stay above 0, or the next flush would have nothing to write.
  set.finish_flush(std::move(*first), false);
  const std::uint64_t kept = set.delta_bytes();
  EXPECT_GT(kept, 0u);
  ASSERT_TRUE(db.flush(set));
  db.reopen();
  VectorIndexSet again;
  db.attach(again);
  ASSERT_FALSE(create_vector_index(again, "v", kLabel, kProp, 8, VectorSimilarity::Cosine).value());
  // All ten vectors are in the store, so the failed flush lost none.
  EXPECT_EQ(again.find("v")->size(), 10u);
}

TEST(PagedVectorIndexTest, AMalformedGraphRecordIsReportedAndTheGraphRebuilt) {
  IndexDb db;
  std::map<std::uint64_t, std::vector<double>> model;
  {
    VectorIndexSet set;
    db.attach(set);
    ASSERT_TRUE(create_vector_index(set, "v", kLabel, kProp, 8, VectorSimilarity::Euclidean).value());
    // 300 vectors are above the 256 at which a graph exists, so there is a graph record to
    // overwrite.
    model = fill(set, 300, 8);
    ASSERT_TRUE(db.flush(set));
  }
  // Overwrite one graph record with a top layer of 33.
  {
    // Writes past the set, straight to the store, at a watermark one above the published one. The
    // table's changes are frozen by begin_flush, written through a copy, and become visible with
    // the commit.
    auto builder = db.store->begin_flush(db.store->list_stores().watermark + 1);
    ASSERT_TRUE(builder);
    auto [table, found] = SlotTable::open(db.store->reader(), "hnsw:v");
    ASSERT_TRUE(found);
    table.put(2, std::vector<std::uint8_t>{33, 0});
    ASSERT_TRUE(table.begin_flush());
    SlotTable copy = table.flush_copy();
    ASSERT_TRUE(copy.write_flush(*builder));
    ASSERT_TRUE(builder->commit());
  }
  db.reopen();
  VectorIndexSet set;
  db.attach(set);
  // The create still succeeds: a damaged graph can be built again from the vectors, so it is noted
  // as a repair and not returned as an error.
  ASSERT_FALSE(create_vector_index(set, "v", kLabel, kProp, 8, VectorSimilarity::Euclidean).value());
  const auto repairs = set.take_repairs();
  ASSERT_EQ(repairs.size(), 1u);
  EXPECT_EQ(repairs[0].text(), "vector index graph record of node 2 is malformed");
  const VectorIndex* index = set.find("v");
  EXPECT_EQ(index->size(), 300u);  // no vector left the index
  EXPECT_EQ(index->graph.level_count(), 300u);
  // Every graph record must be written at the next flush, or the malformed one would stay in the
  // store and be met at each load.
  EXPECT_TRUE(index->graph.rewrite_all);
  ASSERT_TRUE(db.flush(set));
  db.reopen();
  VectorIndexSet again;
  db.attach(again);
  ASSERT_FALSE(create_vector_index(again, "v", kLabel, kProp, 8, VectorSimilarity::Euclidean).value());
  // After that flush the reload finds nothing to repair, so the rebuilt graph did replace the bad
  // record.
  EXPECT_TRUE(again.take_repairs().empty());
  EXPECT_EQ(again.find("v")->graph.level_count(), 300u);
}

TEST(PagedVectorIndexTest, AGraphMissingAVectorsNodeIsRebuilt) {
  IndexDb db;
  {
    VectorIndexSet set;
    db.attach(set);
    ASSERT_TRUE(create_vector_index(set, "v", kLabel, kProp, 8, VectorSimilarity::Euclidean).value());
    fill(set, 300, 8);
    ASSERT_TRUE(db.flush(set));
  }
  {
    auto builder = db.store->begin_flush(db.store->list_stores().watermark + 1);
    ASSERT_TRUE(builder);
    auto table = SlotTable::open(db.store->reader(), "hnsw:v").first;
    // Here each remaining record can be read, so the gap shows only when the graph is compared
    // with the vectors. Putting an empty value removes the slot.
    table.put(7, {});  // node 7's graph record gone, its vector kept
    ASSERT_TRUE(table.begin_flush());
    SlotTable copy = table.flush_copy();
    ASSERT_TRUE(copy.write_flush(*builder));
    ASSERT_TRUE(builder->commit());
  }
  db.reopen();
  VectorIndexSet set;
  db.attach(set);
  ASSERT_FALSE(create_vector_index(set, "v", kLabel, kProp, 8, VectorSimilarity::Euclidean).value());
  const auto repairs = set.take_repairs();
  ASSERT_EQ(repairs.size(), 1u);
  EXPECT_EQ(repairs[0].text(), "vector index `v` graph lacks node 7");
  // The rebuild covers the vector that had lost its record, so graph searches can reach it again.
  EXPECT_TRUE(set.find("v")->graph.level_of(7));
}

TEST(PagedVectorIndexTest, ATruncatedMetaRecordFailsTheCreate) {
  IndexDb db;
  {
    VectorIndexSet set;
    db.attach(set);
    ASSERT_TRUE(create_vector_index(set, "v", kLabel, kProp, 8, VectorSimilarity::Euclidean).value());
    fill(set, 3, 8);
    ASSERT_TRUE(db.flush(set));
  }
  {
    auto builder = db.store->begin_flush(db.store->list_stores().watermark + 1);
    ASSERT_TRUE(builder);
    auto table = SlotTable::open(db.store->reader(), "vmeta:v").first;
    // Unlike the graph, the meta record is not rebuilt, so damage to it makes the create fail.
    table.put(0, std::vector<std::uint8_t>{0x80});
    ASSERT_TRUE(table.begin_flush());
    SlotTable copy = table.flush_copy();
    ASSERT_TRUE(copy.write_flush(*builder));
    ASSERT_TRUE(builder->commit());
  }
  VectorIndexSet set;
  db.attach(set);
  const auto r = create_vector_index(set, "v", kLabel, kProp, 8, VectorSimilarity::Euclidean);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "adjacency list is truncated");
  // The failed create leaves no half-loaded index in the set.
  EXPECT_EQ(set.index_count(), 0u);
}

// The names of the vector tables the published generation holds.
std::vector<std::string> column_stores(IndexDb& db) {
  std::vector<std::string> out;
  // Only stores of kind Column are listed, and sorted, so that a comparison does not depend on the
  // order in which the store lists them.
  for (const StoreRow& row : db.store->list_stores().stores) {
    if (row.kind == StoreKind::Column) out.push_back(row.name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PagedVectorIndexTest, AFailedWriteKeepsEveryDeltaAndPendingName) {
  IndexDb db;
  VectorIndexSet set;
  db.attach(set);
  ASSERT_TRUE(create_vector_index(set, "a", kLabel, kProp, 8, VectorSimilarity::Cosine).value());
  // On another label, so the later fill reaches only "a" and the single vector of node 4 only "b".
  ASSERT_TRUE(create_vector_index(set, "b", LabelId(4), kProp, 8, VectorSimilarity::Cosine).value());
  vector_index_insert(set, LabelId(4), kProp, NodeId(4), std::vector<double>(8, 1.0));
  ASSERT_TRUE(db.flush(set));
  ASSERT_TRUE(drop_vector_index(set, "b"));
  // The set now holds two kinds of unflushed work, 300 new vectors in "a" and the three store
  // names of the dropped "b"; a failed flush must lose neither.
  fill(set, 300, 6);
  const std::uint64_t delta = set.delta_bytes();
  // Makes writes below "packs" fail until the faults are cleared, so the flush breaks off while
  // writing.
  db.fs->add_fault(Fault::on(FsOp::Write).on_path("packs"));
  EXPECT_FALSE(db.flush(set));
  EXPECT_EQ(set.pending_free().size(), 3u);
  EXPECT_GE(set.delta_bytes(), delta);
  db.fs->clear_faults();
  auto again = db.flush(set);
  if (!again) {  // the store may refuse writes until reopened
    db.reopen();
    again = db.flush(set);
  }
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_TRUE(set.pending_free().empty());
  // The successful flush did both jobs at once: the stores of "b" are gone and those of "a" are
  // there, with a graph since it has 300 vectors.
  EXPECT_EQ(column_stores(db), (std::vector<std::string>{"hnsw:a", "vec:a", "vmeta:a"}));
  db.reopen();
  VectorIndexSet back;
  db.attach(back);
  ASSERT_FALSE(create_vector_index(back, "a", kLabel, kProp, 8, VectorSimilarity::Cosine).value());
  EXPECT_EQ(back.find("a")->size(), 300u);
  EXPECT_EQ(back.find("a")->graph.level_count(), 300u);
}

// The database drops an index and creates it again while a background flush
// writes the old tables: the new index must get neither the old vectors nor
// the old tables' stores, and the next flush frees those stores.
TEST(PagedVectorIndexTest, DropAndCreateDuringABackgroundFlush) {
  IndexDb db;
  VectorIndexSet set;
  db.attach(set);
  ASSERT_TRUE(create_vector_index(set, "v", kLabel, kProp, 8, VectorSimilarity::Cosine).value());
  // Publishes the still empty index first, so that the drop below concerns tables the store
  // already holds.
  ASSERT_TRUE(db.flush(set));
  fill(set, 10, 3);
  // The callback runs while the flush is under way. An assertion failing in it leaves only the
  // callback, and the flush goes on.
  ASSERT_TRUE(db.flush(set, [&] {
    ASSERT_TRUE(drop_vector_index(set, "v"));
    ASSERT_TRUE(create_vector_index(set, "v", kLabel, kProp, 8, VectorSimilarity::Cosine).value());
    vector_index_insert(set, kLabel, kProp, NodeId(999), std::vector<double>(8, 0.25));
  }));
  EXPECT_EQ(ids_of(*vector_index_query(set, "v", 50, std::vector<double>(8, 0.25))), std::vector<std::uint64_t>{999});
  // The running flush must not clear the names queued by the drop: it has just written those old
  // tables, and forgetting the names would leave their stores behind.
  EXPECT_EQ(set.pending_free().size(), 3u);
  ASSERT_TRUE(db.flush(set));
  EXPECT_TRUE(set.pending_free().empty());
  // One store per name (the old ones freed); below 256 vectors no graph
  // record was ever written.
  EXPECT_EQ(column_stores(db), (std::vector<std::string>{"vec:v", "vmeta:v"}));
  db.reopen();
  VectorIndexSet back;
  db.attach(back);
  ASSERT_FALSE(create_vector_index(back, "v", kLabel, kProp, 8, VectorSimilarity::Cosine).value());
  // Only node 999 comes back from the store, so the ten vectors of the old index did not reach the
  // new one through the overlapping flush.
  EXPECT_EQ(ids_of(*vector_index_query(back, "v", 50, std::vector<double>(8, 0.25))),
            std::vector<std::uint64_t>{999});
}

}  // namespace
}  // namespace qdb

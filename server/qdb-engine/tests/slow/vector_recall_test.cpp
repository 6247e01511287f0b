// Recall of the vector index's graph search at its default parameters (M 16,
// M0 32, efConstruction 100, ef 100) on 100,000 random 128-dimensional
// vectors, against exact search. The vectors are random points of a
// 16-dimensional cube mapped into 128 dimensions by a random linear map, as
// real embeddings sit far below their length; on vectors with every
// component independent no proximity graph reaches a useful recall at these
// parameters (all distances crowd around one value), so that kind only has
// its figure printed.
#include <algorithm>
#include <cstdio>
#include <random>

#include <gtest/gtest.h>

#include "index/vector_index.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

constexpr std::size_t kCount = 100'000;
constexpr std::size_t kDims = 128;
constexpr std::size_t kIntrinsic = 16;
constexpr std::size_t kQueries = 100;
constexpr std::size_t kK = 10;

std::vector<std::vector<double>> embedded(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 map_rng(1234);
  std::uniform_real_distribution<double> sym(-1, 1);
  std::vector<double> a(kDims * kIntrinsic);
  for (double& x : a) x = sym(map_rng);
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<std::vector<double>> out(n, std::vector<double>(kDims));
  std::vector<double> z(kIntrinsic);
  for (auto& v : out) {
    for (double& x : z) x = u(rng);
    for (std::size_t i = 0; i < kDims; ++i) {
      double s = 0;
      for (std::size_t j = 0; j < kIntrinsic; ++j) s += a[i * kIntrinsic + j] * z[j];
      v[i] = s;
    }
  }
  return out;
}

double recall_at_10(VectorSimilarity sim) {
  const auto data = embedded(kCount, 42);
  const auto queries = embedded(kQueries, 43);
  VectorIndexSet set;
  EXPECT_TRUE(create_vector_index(set, "v", LabelId(1), PropKeyId(1), kDims, sim));
  for (std::size_t i = 0; i < kCount; ++i) vector_index_insert(set, LabelId(1), PropKeyId(1), NodeId(i), data[i]);
  EXPECT_TRUE(set.find("v")->graph.entry);
  std::size_t found = 0;
  for (const auto& q : queries) {
    std::vector<VectorHit> all;
    for (std::size_t i = 0; i < kCount; ++i) {
      if (auto s = vector_similarity(sim, q, data[i])) all.push_back({NodeId(i), static_cast<float>(*s)});
    }
    sort_ranked_hits(all);
    all.resize(kK);
    const auto got = *vector_index_query(set, "v", kK, q);
    EXPECT_EQ(got.size(), kK);
    for (const VectorHit& h : got) {
      found += std::count_if(all.begin(), all.end(), [&](const VectorHit& e) { return e.node == h.node; });
    }
  }
  return static_cast<double>(found) / static_cast<double>(kQueries * kK);
}

// Cosine, the similarity an index gets by default.
TEST(VectorRecall, GraphSearchFindsTheExactTenNearest) {
  const double r = recall_at_10(VectorSimilarity::Cosine);
  std::printf("recall@10: %.4f\n", r);
  EXPECT_GE(r, 0.95);
}

}  // namespace
}  // namespace qdb

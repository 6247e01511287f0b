// vector_similarity.h: VectorSimilarity and vector_similarity, the scoring of
// two vectors that the vector index ranks by and the executor uses for rows
// outside an index. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qdb {

enum class VectorSimilarity : std::uint8_t { Cosine = 0, Euclidean = 1 };

// "euclidean" or "l2" in any ASCII case give Euclidean; any other text,
// the empty one too, gives Cosine.
VectorSimilarity parse_vector_similarity(std::string_view text);

// Higher is nearer: cosine in [0, 1], Euclidean 1 / (1 + squared distance) in
// (0, 1]. None for vectors of different or zero length, and under cosine for
// a zero vector. Every sum runs in index order from -0.0, so a score is the
// same bits however it is computed.
std::optional<double> vector_similarity(VectorSimilarity sim, std::span<const double> a, std::span<const double> b);

// vector_similarity of the query against each vector (a null entry: none),
// several vectors at a time so that their sums overlap in the pipeline; bit
// for bit the one-vector results.
void vector_scores(VectorSimilarity sim, std::span<const double> q, const std::span<const double>* const* vecs,
                   std::size_t count, std::optional<double>* out);

// The graph distance 1 - score of the query against each vector, +infinity
// where there is no score; bit for bit what vector_similarity gives, but the
// vectors are taken several at a time so their sums overlap in the pipeline.
// A null entry of `vecs` (no vector) gives +infinity.
void vector_distances(VectorSimilarity sim, std::span<const double> q, const std::span<const double>* const* vecs,
                      std::size_t count, double* out);

}  // namespace qdb

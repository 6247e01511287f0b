/*
 * Scores vectors against a query and turns the scores into graph distances. vector_distances cuts
 * its input into chunks for vector_scores, which gathers vectors of the query's length into groups
 * of eight for the lane loops and passes the rest to vector_similarity. Both paths start their
 * sums at -0.0, add in index order and end in the same closing formulas; change one path and the
 * other must follow, or a pair's score would depend on how it was grouped.
 */
#include "index/vector_similarity.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qdb {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// s is the squared distance, with no root taken: vectors 3 apart have s = 9 and score 0.1.
double euclidean_score(double s) { return 1.0 / (1.0 + s); }

std::optional<double> cosine_score(double dot, double na, double nb) {
  // A zero vector has no direction; without this test the division would be 0 / 0.
  if (na == 0.0 || nb == 0.0) return std::nullopt;
  // Maps the cosine from [-1, 1] to [0, 1]: right angles give 0.5. The roots are taken separately
  // because the product na * nb can overflow: 1e200 * 1e200 is already infinite.
  return (dot / (std::sqrt(na) * std::sqrt(nb)) + 1.0) * 0.5;
}

// kLanes vectors of the query's length at once: each lane keeps its own sums
// in index order, so every result equals the one-vector computation, but the
// lanes' additions overlap instead of waiting on one another.
constexpr std::size_t kLanes = 8;

void euclidean_lanes(const double* q, const double* const v[kLanes], std::size_t n, std::optional<double> out[kLanes]) {
  double s[kLanes];
  // -0.0 is the start that leaves any first term unchanged, even a term of -0.0, which a start of
  // 0.0 would turn into 0.0.
  for (std::size_t k = 0; k < kLanes; ++k) s[k] = -0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = q[i];
    for (std::size_t k = 0; k < kLanes; ++k) {
      const double d = a - v[k][i];
      s[k] += d * d;
    }
  }
  for (std::size_t k = 0; k < kLanes; ++k) out[k] = euclidean_score(s[k]);
}

void cosine_lanes(const double* q, const double* const v[kLanes], std::size_t n, std::optional<double> out[kLanes]) {
  double d[kLanes], na[kLanes], nb[kLanes];
  for (std::size_t k = 0; k < kLanes; ++k) d[k] = na[k] = nb[k] = -0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = q[i];
    for (std::size_t k = 0; k < kLanes; ++k) {
      const double b = v[k][i];
      d[k] += a * b;
      na[k] += a * a;
      nb[k] += b * b;
    }
  }
  for (std::size_t k = 0; k < kLanes; ++k) out[k] = cosine_score(d[k], na[k], nb[k]);
}

// Asks for the cache lines of a vector ahead of its use: the graph search
// reads vectors at random, so the loads, not the arithmetic, set its pace.
void prefetch_vector(const std::span<const double>* v) {
  // Runs on raw entries, before the scoring loop has tested them for null.
  if (v == nullptr) return;
  const char* p = reinterpret_cast<const char*>(v->data());
  const std::size_t bytes = v->size() * sizeof(double);
  for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off);
}

std::optional<double> one_score(VectorSimilarity sim, std::span<const double> q, const std::span<const double>* v) {
  if (v == nullptr) return std::nullopt;
  return vector_similarity(sim, q, *v);
}

}  // namespace

VectorSimilarity parse_vector_similarity(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "euclidean" || lower == "l2" ? VectorSimilarity::Euclidean : VectorSimilarity::Cosine;
}

std::optional<double> vector_similarity(VectorSimilarity sim, std::span<const double> a, std::span<const double> b) {
  if (a.size() != b.size() || a.empty()) return std::nullopt;
  const std::size_t n = a.size();
  if (sim == VectorSimilarity::Euclidean) {
    double s = -0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double d = a[i] - b[i];
      s += d * d;
    }
    return euclidean_score(s);
  }
  double dot = -0.0, na = -0.0, nb = -0.0;
  for (std::size_t i = 0; i < n; ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  return cosine_score(dot, na, nb);
}

void vector_scores(VectorSimilarity sim, std::span<const double> q, const std::span<const double>* const* vecs,
                   std::size_t count, std::optional<double>* out) {
  // The gathering loop below asks only for entries eight ahead of its own, so the first eight are
  // requested here.
  for (std::size_t k = 0; k < count && k < 8; ++k) prefetch_vector(vecs[k]);
  std::size_t i = 0;
  while (i < count) {
    // Gather the next kLanes vectors of the query's length; others go alone.
    std::size_t group[kLanes];
    std::size_t g = 0;
    std::size_t j = i;
    // Entries that cannot join a group are scored on the spot and take no lane. With ten vectors
    // and a null at 2, the group is 0, 1 and 3 to 8, j stops at 9, and the next round takes 9
    // alone.
    for (; j < count && g < kLanes; ++j) {
      if (j + 8 < count) prefetch_vector(vecs[j + 8]);
      const auto* v = vecs[j];
      if (v != nullptr && !q.empty() && v->size() == q.size()) {
        group[g++] = j;
      } else {
        out[j] = one_score(sim, q, v);
      }
    }
    if (g == kLanes) {
      const double* p[kLanes];
      for (std::size_t k = 0; k < kLanes; ++k) p[k] = vecs[group[k]]->data();
      std::optional<double> r[kLanes];
      if (sim == VectorSimilarity::Euclidean) {
        euclidean_lanes(q.data(), p, q.size(), r);
      } else {
        cosine_lanes(q.data(), p, q.size(), r);
      }
      for (std::size_t k = 0; k < kLanes; ++k) out[group[k]] = r[k];
    } else {
      // A short group arises only when the input has run out.
      for (std::size_t k = 0; k < g; ++k) out[group[k]] = one_score(sim, q, vecs[group[k]]);
    }
    i = j;
  }
}

void vector_distances(VectorSimilarity sim, std::span<const double> q, const std::span<const double>* const* vecs,
                      std::size_t count, double* out) {
  constexpr std::size_t kChunk = 64;
  std::optional<double> scores[kChunk];
  for (std::size_t i = 0; i < count; i += kChunk) {
    // The buffer holds 64 scores, so 150 vectors go as 64, 64 and 22.
    const std::size_t n = std::min(kChunk, count - i);
    vector_scores(sim, q, vecs + i, n, scores);
    // Infinity puts a vector without a score behind every finite distance. A NaN score counts as
    // present and stays NaN.
    for (std::size_t k = 0; k < n; ++k) out[i + k] = scores[k] ? 1.0 - *scores[k] : kInf;
  }
}

}  // namespace qdb

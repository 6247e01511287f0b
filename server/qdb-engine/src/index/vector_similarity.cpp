#include "index/vector_similarity.h"

#include <cmath>
#include <limits>

namespace qdb {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

double euclidean_score(double s) { return 1.0 / (1.0 + s); }

std::optional<double> cosine_score(double dot, double na, double nb) {
  if (na == 0.0 || nb == 0.0) return std::nullopt;
  return (dot / (std::sqrt(na) * std::sqrt(nb)) + 1.0) * 0.5;
}

// Four vectors of the query's length at once: each lane keeps its own sums in
// index order, so every result equals the one-vector computation.
void euclidean4(const double* q, const double* const v[4], std::size_t n, double out[4]) {
  double s0 = -0.0, s1 = -0.0, s2 = -0.0, s3 = -0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d0 = q[i] - v[0][i], d1 = q[i] - v[1][i], d2 = q[i] - v[2][i], d3 = q[i] - v[3][i];
    s0 += d0 * d0;
    s1 += d1 * d1;
    s2 += d2 * d2;
    s3 += d3 * d3;
  }
  out[0] = 1.0 - euclidean_score(s0);
  out[1] = 1.0 - euclidean_score(s1);
  out[2] = 1.0 - euclidean_score(s2);
  out[3] = 1.0 - euclidean_score(s3);
}

void cosine4(const double* q, const double* const v[4], std::size_t n, double out[4]) {
  double d[4] = {-0.0, -0.0, -0.0, -0.0}, na[4] = {-0.0, -0.0, -0.0, -0.0}, nb[4] = {-0.0, -0.0, -0.0, -0.0};
  for (std::size_t i = 0; i < n; ++i) {
    const double a = q[i];
    for (int k = 0; k < 4; ++k) {
      const double b = v[k][i];
      d[k] += a * b;
      na[k] += a * a;
      nb[k] += b * b;
    }
  }
  for (int k = 0; k < 4; ++k) {
    const auto s = cosine_score(d[k], na[k], nb[k]);
    out[k] = s ? 1.0 - *s : kInf;
  }
}

double one_distance(VectorSimilarity sim, std::span<const double> q, const std::span<const double>* v) {
  if (v == nullptr) return kInf;
  const auto s = vector_similarity(sim, q, *v);
  return s ? 1.0 - *s : kInf;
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

// Asks for the cache lines of a vector ahead of its use: the graph search
// reads vectors at random, so the loads, not the arithmetic, set its pace.
void prefetch(const std::span<const double>* v) {
  if (v == nullptr) return;
  const char* p = reinterpret_cast<const char*>(v->data());
  const std::size_t bytes = v->size() * sizeof(double);
  for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off);
}

void vector_distances(VectorSimilarity sim, std::span<const double> q, const std::span<const double>* const* vecs,
                      std::size_t count, double* out) {
  for (std::size_t k = 0; k < count && k < 8; ++k) prefetch(vecs[k]);
  std::size_t i = 0;
  while (i < count) {
    // Gather the next four vectors of the query's length; others go alone.
    std::size_t group[4];
    std::size_t g = 0;
    std::size_t j = i;
    for (; j < count && g < 4; ++j) {
      if (j + 8 < count) prefetch(vecs[j + 8]);
      const auto* v = vecs[j];
      if (v != nullptr && !q.empty() && v->size() == q.size()) {
        group[g++] = j;
      } else {
        out[j] = one_distance(sim, q, v);
      }
    }
    if (g == 4) {
      const double* p[4] = {vecs[group[0]]->data(), vecs[group[1]]->data(), vecs[group[2]]->data(),
                            vecs[group[3]]->data()};
      double r[4];
      if (sim == VectorSimilarity::Euclidean) {
        euclidean4(q.data(), p, q.size(), r);
      } else {
        cosine4(q.data(), p, q.size(), r);
      }
      for (int k = 0; k < 4; ++k) out[group[k]] = r[k];
    } else {
      for (std::size_t k = 0; k < g; ++k) out[group[k]] = one_distance(sim, q, vecs[group[k]]);
    }
    i = j;
  }
}

}  // namespace qdb

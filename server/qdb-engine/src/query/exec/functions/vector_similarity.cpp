#include "query/exec/functions/vector_similarity.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace qdb::exec {
namespace {

// Up to this many values a linear scan beats hashing; beyond it the scans
// would be quadratic in user-supplied lists.
constexpr std::size_t kLinearSetLimit = 64;

// The non-NaN values in a hash set. Its equality is ==, and std::hash gives
// 0.0 and -0.0 the same hash, so they are one value; NaNs are kept out, since
// a NaN equals nothing (and identical NaNs would pile up in one bucket).
std::unordered_set<double> hashed(const std::vector<double>& values) {
  std::unordered_set<double> set;
  set.reserve(values.size());
  for (const double v : values) {
    if (!std::isnan(v)) set.insert(v);
  }
  return set;
}

NullPolicy policy_of(Similarity s) {
  switch (s) {
    case Similarity::VectorCosine:
    case Similarity::VectorEuclidean:
    case Similarity::GdsDotProduct: return NullPolicy::Reject;
    case Similarity::GdsJaccard:
    case Similarity::GdsOverlap: return NullPolicy::Skip;
    default: return NullPolicy::AsZero;
  }
}

Value cosine(const std::vector<double>& a, const std::vector<double>& b, bool scaled) {
  double dot = 0;
  double na = 0;
  double nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  if (na == 0 || nb == 0) return Value();
  const double cos = dot / (std::sqrt(na) * std::sqrt(nb));
  return Value::float64(scaled ? (cos + 1) * 0.5 : cos);
}

double distance(const std::vector<double>& a, const std::vector<double>& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(sum);
}

Value pearson(const std::vector<double>& a, const std::vector<double>& b) {
  const auto n = static_cast<double>(a.size());
  double sa = 0;
  double sb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    sa += a[i];
    sb += b[i];
  }
  const double ma = sa / n;
  const double mb = sb / n;
  double cov = 0;
  double va = 0;
  double vb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    cov += (a[i] - ma) * (b[i] - mb);
    va += (a[i] - ma) * (a[i] - ma);
    vb += (b[i] - mb) * (b[i] - mb);
  }
  if (va == 0 || vb == 0) return Value();
  return Value::float64(cov / (std::sqrt(vb) * std::sqrt(va)));
}

// (|A|, |B|, values of A found in B) of the distinct values.
struct SetCounts {
  std::size_t a;
  std::size_t b;
  std::size_t common;
};

SetCounts set_counts(const std::vector<double>& x, const std::vector<double>& y) {
  const std::vector<double> a = distinct_floats(x);
  const std::vector<double> b = distinct_floats(y);
  std::size_t common = 0;
  if (b.size() <= kLinearSetLimit) {
    for (double v : a) common += std::ranges::find(b, v) != b.end();
  } else {
    const std::unordered_set<double> in_b = hashed(b);
    for (double v : a) common += in_b.contains(v);
  }
  return SetCounts{a.size(), b.size(), common};
}

}  // namespace

std::optional<std::vector<double>> list_to_floats(std::span<const Value> items, NullPolicy nulls) {
  std::vector<double> out;
  out.reserve(items.size());
  for (const Value& v : items) {
    switch (v.kind()) {
      case Value::Kind::Int: out.push_back(static_cast<double>(v.as_int())); break;
      case Value::Kind::Float: out.push_back(v.as_float()); break;
      case Value::Kind::Decimal: out.push_back(v.as_decimal().to_f64()); break;
      case Value::Kind::Null:
        if (nulls == NullPolicy::Reject) return std::nullopt;
        if (nulls == NullPolicy::AsZero) out.push_back(0.0);
        break;
      default: return std::nullopt;
    }
  }
  return out;
}

std::vector<double> distinct_floats(const std::vector<double>& values) {
  std::vector<double> out;
  if (values.size() <= kLinearSetLimit) {
    for (double v : values) {
      if (std::ranges::find(out, v) == out.end()) out.push_back(v);
    }
    return out;
  }
  std::unordered_set<double> seen;
  seen.reserve(values.size());
  for (double v : values) {
    if (std::isnan(v) || seen.insert(v).second) out.push_back(v);
  }
  return out;
}

Result<Value> similarity_function(Similarity which, const std::vector<Value>& args) {
  if (args.size() != 2) return Unexpected(EngineError::query("similarity functions take 2 arguments"));
  if (!args[0].is(Value::Kind::List) || !args[1].is(Value::Kind::List)) return Value();
  const NullPolicy nulls = policy_of(which);
  const auto a = list_to_floats(args[0].as_list(), nulls);
  const auto b = list_to_floats(args[1].as_list(), nulls);
  if (!a || !b) return Value();
  if (which == Similarity::GdsJaccard || which == Similarity::GdsOverlap) {
    const SetCounts c = set_counts(*a, *b);
    if (which == Similarity::GdsJaccard) {
      if (c.a + c.b == c.common) return Value();
      return Value::float64(static_cast<double>(c.common) / static_cast<double>(c.a + c.b - c.common));
    }
    const std::size_t smaller = std::min(c.a, c.b);
    if (smaller == 0) return Value();
    return Value::float64(static_cast<double>(c.common) / static_cast<double>(smaller));
  }
  if (a->size() != b->size() || a->empty()) return Value();
  switch (which) {
    case Similarity::VectorCosine: return cosine(*a, *b, true);
    case Similarity::GdsCosine: return cosine(*a, *b, false);
    case Similarity::VectorEuclidean: {
      const double d = distance(*a, *b);
      return Value::float64(1 / (1 + d * d));
    }
    case Similarity::GdsEuclidean: return Value::float64(1 / (1 + distance(*a, *b)));
    case Similarity::GdsEuclideanDistance: return Value::float64(distance(*a, *b));
    case Similarity::GdsDotProduct: {
      double dot = 0;
      for (std::size_t i = 0; i < a->size(); ++i) dot += (*a)[i] * (*b)[i];
      return Value::float64(dot);
    }
    default: return pearson(*a, *b);
  }
}

}  // namespace qdb::exec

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

// An element as list_to_floats reads it under Reject or AsZero; none when
// it is no number (or a null under Reject).
inline bool element_double(const Value& v, NullPolicy nulls, double& out) {
  switch (v.kind()) {
    case Value::Kind::Float: out = v.as_float(); return true;
    case Value::Kind::Int: out = static_cast<double>(v.as_int()); return true;
    case Value::Kind::Decimal: out = v.as_decimal().to_f64(); return true;
    case Value::Kind::Null: out = 0.0; return nulls == NullPolicy::AsZero;
    default: return false;
  }
}

// The sums of the pairwise functions in one pass over the two lists, with
// no copy of either: dot, squared norms and squared difference, each added
// in index order. None when an element does not convert.
struct PairSums {
  double dot = 0;
  double na = 0;
  double nb = 0;
  double diff = 0;
};

// kDistance: only the squared difference; otherwise dot and norms.
template <bool kDistance>
std::optional<PairSums> pair_sums(std::span<const Value> a, std::span<const Value> b, NullPolicy nulls) {
  PairSums s;
  // Vectors of floats, the usual case, are summed without a branch on each
  // element's kind: a kind other than float is noted and the slow loop below
  // starts again. The order of the additions is the same in both loops.
  // The kinds are gathered by xor and or, which leave no flag or byte
  // register for the next element to wait on.
  constexpr auto kFloat = static_cast<unsigned>(Value::Kind::Float);
  unsigned other = 0;
  const Value* y_at = b.data();
  for (const Value& x_value : a) {
    const Value& y_value = *y_at++;
    other |= (static_cast<unsigned>(x_value.kind()) ^ kFloat) | (static_cast<unsigned>(y_value.kind()) ^ kFloat);
    const double x = x_value.float_bits_unchecked();
    const double y = y_value.float_bits_unchecked();
    if constexpr (kDistance) {
      s.diff += (x - y) * (x - y);
    } else {
      s.dot += x * y;
      s.na += x * x;
      s.nb += y * y;
    }
  }
  if (other == 0) return s;
  s = PairSums{};
  for (std::size_t i = 0; i < a.size(); ++i) {
    double x = 0;
    double y = 0;
    if (!element_double(a[i], nulls, x) || !element_double(b[i], nulls, y)) return std::nullopt;
    if constexpr (kDistance) {
      s.diff += (x - y) * (x - y);
    } else {
      s.dot += x * y;
      s.na += x * x;
      s.nb += y * y;
    }
  }
  return s;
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
  if (which != Similarity::GdsJaccard && which != Similarity::GdsOverlap && which != Similarity::GdsPearson) {
    // Unequal or empty lists are null whatever their elements hold.
    const auto xs = args[0].as_list();
    const auto ys = args[1].as_list();
    if (xs.size() != ys.size() || xs.empty()) return Value();
    const bool distance = which == Similarity::VectorEuclidean || which == Similarity::GdsEuclidean ||
                          which == Similarity::GdsEuclideanDistance;
    const auto sums = distance ? pair_sums<true>(xs, ys, nulls) : pair_sums<false>(xs, ys, nulls);
    if (!sums) return Value();
    switch (which) {
      case Similarity::VectorCosine:
      case Similarity::GdsCosine: {
        // The squared norms are tested for exactly 0; a NaN one is not 0.
        if (sums->na == 0 || sums->nb == 0) return Value();
        const double cos = sums->dot / (std::sqrt(sums->na) * std::sqrt(sums->nb));
        return Value::float64(which == Similarity::VectorCosine ? (cos + 1) * 0.5 : cos);
      }
      case Similarity::VectorEuclidean: {
        const double d = std::sqrt(sums->diff);
        return Value::float64(1 / (1 + d * d));
      }
      case Similarity::GdsEuclidean: return Value::float64(1 / (1 + std::sqrt(sums->diff)));
      case Similarity::GdsEuclideanDistance: return Value::float64(std::sqrt(sums->diff));
      case Similarity::GdsDotProduct: return Value::float64(sums->dot);
      default: break;
    }
  }
  // Pearson needs the means first; jaccard and overlap the distinct values.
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
  return pearson(*a, *b);
}

}  // namespace qdb::exec

/*
 * Turns the property option into name and metric requests, settles each metric from the values
 * found on the selected nodes, and lays those values out in flat arrays for fast scoring. The
 * steps must run in the order parse, check, prepare, since the check replaces the default metric
 * that preparation cannot look up. Scoring then reads only the prepared arrays and averages one
 * score per property. Arrays are indexed by graph node index, so unselected nodes take up room but
 * are never filled from their properties.
 */
#include "query/gds/similarity/knn_properties.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "query/gds/similarity/sorted_intersection.h"
#include "query/procedures/procedure_args.h"

namespace qdb {
namespace {

// Changes only the letters a to z, whatever the locale; other bytes pass through.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Each key is a property name and each value its metric. The metric is not validated here, and a
// written "default" becomes "DEFAULT", which behaves as if no metric were given.
Result<> add_metric_map(const ValueMap& map, std::vector<KnnPropertySpec>& out) {
  for (const MapEntry& e : map) {
    const std::string_view metric = QDB_TRY(expect_string_arg(e.value));
    out.push_back({e.key, upper_ascii(metric)});
  }
  return {};
}

// Matches exact upper-case names. "DEFAULT" is not in the table, so it must be resolved before
// this is called for preparation.
Result<KnnMeasure> measure_of(std::string_view metric) {
  static constexpr std::array<std::pair<std::string_view, KnnMeasure>, 6> kMeasures = {{
      {"SCALAR", KnnMeasure::Scalar},
      {"JACCARD", KnnMeasure::Jaccard},
      {"OVERLAP", KnnMeasure::Overlap},
      {"COSINE", KnnMeasure::Cosine},
      {"PEARSON", KnnMeasure::Pearson},
      {"EUCLIDEAN", KnnMeasure::Euclidean},
  }};
  for (const auto& [name, m] : kMeasures) {
    if (name == metric) return m;
  }
  return Unexpected(EngineError::query("unknown KNN metric"));
}

// Divides by the largest magnitude first so the sum of squares cannot
// overflow; the zero vector stays as it is.
void normalise(std::span<double> x) {
  double m = 0.0;
  for (const double e : x) {
    if (std::abs(e) > m) m = std::abs(e);
  }
  if (!(m > 0)) {
    std::ranges::fill(x, 0.0);
    return;
  }
  // The largest magnitude is now 1, so the norm below is at least 1 and cannot be a zero divisor.
  // [3, 4] becomes [0.75, 1], the norm is 1.25, and the result is [0.6, 0.8].
  for (double& e : x) e /= m;
  double sum = -0.0;
  for (const double e : x) sum += e * e;
  const double norm = std::sqrt(sum);
  for (double& e : x) e /= norm;
}

double property_score(const PreparedProperty& p, std::uint64_t u, std::uint64_t v) {
  switch (p.measure) {
    case KnnMeasure::Scalar:
      // Equal numbers score 1 and a difference of 3 scores 0.25.
      return 1.0 / (std::abs(p.numbers[u] - p.numbers[v]) + 1.0);
    case KnnMeasure::Jaccard:
    case KnnMeasure::Overlap: {
      const auto a = p.set(u);
      const auto b = p.set(v);
      const auto z = static_cast<double>(sorted_intersection_size<std::int64_t>(a, b));
      // Jaccard divides by the size of the union, overlap by the smaller set. For {1,2,3} and
      // {2,3,4}, z is 2, giving 2/4 and 2/3.
      const double d = p.measure == KnnMeasure::Jaccard ? static_cast<double>(a.size() + b.size()) - z
                                                        : static_cast<double>(std::min(a.size(), b.size()));
      // Two empty sets, or one empty set under overlap, score 0 instead of dividing by zero.
      return d > 0 ? z / d : 0.0;
    }
    case KnnMeasure::Euclidean: {
      const auto a = p.vector(u);
      const auto b = p.vector(v);
      double d = 0.0;
      // Folding with hypot builds the distance without squaring large values directly. Differences
      // of 3 and 4 give d = 5 and a score of 1/6.
      for (std::size_t i = 0; i < a.size(); ++i) d = std::hypot(d, a[i] - b[i]);
      return 1.0 / (1.0 + d);
    }
    case KnnMeasure::Cosine:
    case KnnMeasure::Pearson: {
      // A zero vector has no direction; without this test its dot product of 0 would score 0.5.
      if (p.nonzero[u] == 0 || p.nonzero[v] == 0) return 0.0;
      const auto a = p.vector(u);
      const auto b = p.vector(v);
      double dot = -0.0;
      for (std::size_t i = 0; i < a.size(); ++i) dot += a[i] * b[i];
      // Maps the range -1 to 1 onto 0 to 1, so opposite vectors score 0 and a dot of 0.6 scores
      // 0.8. The clamp removes rounding spill past either end.
      return std::clamp((dot + 1.0) * 0.5, 0.0, 1.0);
    }
  }
  return 0.0;
}

EngineError unequal_dimensions() { return EngineError::query("KNN vectors must have equal nonzero dimensions"); }

}  // namespace

// Keeps requests in the order given and does not merge repeats, so a property listed twice weighs
// twice in the mean.
Result<std::vector<KnnPropertySpec>> parse_knn_properties(const ValueMap* config) {
  const Value* v = config == nullptr ? nullptr : config->find("nodeProperties");
  if (v == nullptr) return Unexpected(EngineError::query("nodeProperties is required"));
  std::vector<KnnPropertySpec> out;
  if (v->is(Value::Kind::String)) {
    out.push_back({std::string(v->as_string()), "DEFAULT"});
  } else if (v->is(Value::Kind::Map)) {
    QDB_TRY(add_metric_map(v->as_map(), out));
  } else if (v->is(Value::Kind::List)) {
    for (const Value& e : v->as_list()) {
      if (e.is(Value::Kind::String)) {
        out.push_back({std::string(e.as_string()), "DEFAULT"});
      } else if (e.is(Value::Kind::Map)) {
        QDB_TRY(add_metric_map(e.as_map(), out));
      } else {
        return Unexpected(EngineError::query("nodeProperties entries must be strings or metric maps"));
      }
    }
  } else {
    return Unexpected(EngineError::query("nodeProperties must be a string, list or map"));
  }
  // Also guards knn_similarity, which divides by the number of properties.
  if (out.empty()) return Unexpected(EngineError::query("nodeProperties cannot be empty"));
  return out;
}

Result<> check_knn_properties(std::vector<KnnPropertySpec>& requests, const ProjectedGraph& graph,
                              const SelectedNodes& selected) {
  for (KnnPropertySpec& request : requests) {
    if (request.metric != "DEFAULT") QDB_TRY(measure_of(request.metric));
    // SCALAR cannot be requested by name; it only arises from DEFAULT below. A second check of
    // already resolved requests would therefore fail for a scalar property.
    if (request.metric == "SCALAR") return Unexpected(EngineError::query("unknown KNN metric"));
    QDB_TRY(check_property_projected(graph, request.name));
    bool scalar = false;
    bool list = false;
    bool float_list = false;
    for (const std::uint64_t i : selected.indices()) {
      QDB_TRY(check_run_control(RunCheck::Node));
      const auto& props = graph.node_properties[i];
      const auto it = props.find(request.name);
      if (it == props.end()) return Unexpected(query_error("missing projected property `{}`", request.name));
      const Value& value = it->second;
      if (value.is(Value::Kind::Int) || value.is(Value::Kind::Float)) {
        QDB_TRY(expect_finite_number(value));
        scalar = true;
      } else if (value.is(Value::Kind::List)) {
        list = true;
        for (const Value& e : value.as_list()) {
          QDB_TRY(expect_finite_number(e));
          // One float in any selected node's list makes the whole property a float list: [1, 2] on
          // one node and [1.5, 2] on another resolve to COSINE.
          if (e.is(Value::Kind::Float)) float_list = true;
        }
      } else {
        return Unexpected(EngineError::query("KNN properties must be numeric scalars or lists"));
      }
    }
    if (scalar && list) return Unexpected(EngineError::query("KNN property types must be consistent"));
    // Empty lists count as integer lists, and with no selected nodes the default falls through to
    // JACCARD.
    if (request.metric == "DEFAULT") request.metric = scalar ? "SCALAR" : float_list ? "COSINE" : "JACCARD";
    // Without selected nodes no type was observed, so there is nothing to compare the metric with.
    if (selected.size() > 0) {
      const std::string& m = request.metric;
      const bool fits = scalar       ? m == "SCALAR"
                        : float_list ? m == "COSINE" || m == "EUCLIDEAN" || m == "PEARSON"
                                     : m == "JACCARD" || m == "OVERLAP";
      if (!fits) return Unexpected(EngineError::query("KNN metric is incompatible with the property type"));
    }
  }
  return {};
}

Result<PreparedProperty> prepare_knn_property(const ProjectedGraph& graph, const SelectedNodes& selected,
                                              const KnnPropertySpec& request) {
  PreparedProperty p;
  p.metric = request.metric;
  p.measure = QDB_TRY(measure_of(request.metric));
  const std::uint64_t n = graph.node_count();
  const auto value_of = [&](std::uint64_t i) -> const Value* {
    const auto& props = graph.node_properties[i];
    const auto it = props.find(request.name);
    return it == props.end() ? nullptr : &it->second;
  };
  const auto list_of = [&](std::uint64_t i) -> Result<std::span<const Value>> {
    const Value* v = value_of(i);
    if (v == nullptr) return Unexpected(EngineError::query("expected a list"));
    return expect_list_arg(*v);
  };

  if (p.measure == KnnMeasure::Scalar) {
    p.reservation = QDB_TRY(reserve_gds_buffer(n * 8));
    p.numbers.assign(n, 0.0);
    for (const std::uint64_t i : selected.indices()) {
      QDB_TRY(check_run_control(RunCheck::Node));
      const Value* v = value_of(i);
      p.numbers[i] = QDB_TRY(expect_finite_number(v == nullptr ? Value() : *v));
    }
    return p;
  }

  if (p.measure == KnnMeasure::Jaccard || p.measure == KnnMeasure::Overlap) {
    std::uint64_t total = 0;
    // Counted before duplicates are dropped, so the reservation and the reserved capacity are
    // upper bounds for the stored integers.
    for (const std::uint64_t i : selected.indices()) total += QDB_TRY(list_of(i)).size();
    p.reservation = QDB_TRY(reserve_gds_buffer((n + 1) * 8 + total * 8));
    p.set_offsets.assign(n + 1, 0);
    p.integers.reserve(total);
    std::uint64_t next = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
      p.set_offsets[i] = p.integers.size();
      // Walks the selection alongside all nodes, which needs its indices in ascending order. The
      // offset is written before the skip, so an unselected node gets equal neighbouring offsets
      // and an empty set.
      if (next >= selected.size() || selected.indices()[next] != i) continue;
      ++next;
      QDB_TRY(check_run_control(RunCheck::Node));
      const std::size_t start = p.integers.size();
      for (const Value& e : QDB_TRY(list_of(i))) {
        if (!e.is(Value::Kind::Int)) return Unexpected(EngineError::query("integer set expected"));
        p.integers.push_back(e.as_int());
      }
      // Taken after the appends, and only this node's tail is sorted and trimmed, leaving earlier
      // sets alone. [3, 1, 3] is stored as 1, 3, the ascending order the intersection relies on.
      const auto first = p.integers.begin() + static_cast<std::ptrdiff_t>(start);
      std::sort(first, p.integers.end());
      p.integers.erase(std::unique(first, p.integers.end()), p.integers.end());
    }
    // The closing offset lets set() read one past the last node.
    p.set_offsets[n] = p.integers.size();
    return p;
  }

  if (selected.size() == 0) return p;
  // The first selected node fixes the length that all others must match.
  p.dimension = QDB_TRY(list_of(selected.indices()[0])).size();
  if (p.dimension == 0) return Unexpected(unequal_dimensions());
  std::uint64_t bytes = 0;
  // Eight bytes per element plus one flag byte per node: 1,000 nodes with 3 elements need 25,000
  // bytes.
  if (__builtin_mul_overflow(n, p.dimension * 8 + 1, &bytes)) return Unexpected(unequal_dimensions());
  p.reservation = QDB_TRY(reserve_gds_buffer(bytes));
  p.numbers.assign(n * p.dimension, 0.0);
  p.nonzero.assign(n, 0);
  for (const std::uint64_t i : selected.indices()) {
    QDB_TRY(check_run_control(RunCheck::Node));
    const std::span<const Value> list = QDB_TRY(list_of(i));
    if (list.size() != p.dimension) return Unexpected(unequal_dimensions());
    const std::span<double> x(p.numbers.data() + i * p.dimension, static_cast<std::size_t>(p.dimension));
    for (std::size_t j = 0; j < list.size(); ++j) x[j] = QDB_TRY(expect_finite_number(list[j]));
    // Subtracting the mean makes the later dot product a correlation. Scaling first keeps the sum
    // from overflowing: [1, 2, 3] becomes [1/3, 2/3, 1], then [-1/3, 0, 1/3].
    if (p.measure == KnnMeasure::Pearson) {
      double m = 0.0;
      for (const double e : x) m = std::max(m, std::abs(e));
      if (m > 0) {
        for (double& e : x) e /= m;
      }
      double sum = -0.0;
      for (const double e : x) sum += e;
      const double mean = sum / static_cast<double>(x.size());
      for (double& e : x) e -= mean;
    }
    // Euclidean keeps the raw values because its score depends on their distance, not their
    // direction.
    if (p.measure != KnnMeasure::Euclidean) normalise(x);
    // Set after centring, so a constant vector such as [5, 5, 5] counts as zero under Pearson and
    // scores 0 with every node.
    p.nonzero[i] = std::ranges::any_of(x, [](double e) { return e != 0.0; }) ? 1 : 0;
  }
  return p;
}

double knn_similarity(std::span<const PreparedProperty> properties, std::uint64_t& pairs, std::uint64_t u,
                      std::uint64_t v) {
  ++pairs;
  double sum = -0.0;
  for (const PreparedProperty& p : properties) sum += property_score(p, u, v);
  return sum / static_cast<double>(properties.size());
}

}  // namespace qdb

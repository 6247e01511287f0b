/*
 * Turns raw per-node labels into reported identifiers and condenses lists of numbers into
 * percentiles. gds_component_stats gathers an identifier and a size per raw label from the
 * selected nodes, stores the size statistics through value_distribution, and then translates the
 * label of every node, selected or not. Both maps are ordered by raw label, which fixes the
 * numbering of consecutive identifiers.
 */
#include "query/gds/algorithms/community_ids.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <compare>
#include <limits>

namespace qdb {

Result<std::vector<Value>> gds_component_stats(std::span<const std::uint64_t> raw_labels, const ProjectedGraph& graph,
                                               const SelectedNodes& selected, const ValueMap* config,
                                               StatisticsMap& stats) {
  std::map<std::uint64_t, std::uint64_t> ids;
  std::map<std::uint64_t, std::uint64_t> sizes;
  for (const std::uint64_t i : selected.indices()) {
    const std::uint64_t d = graph.node_ids[i].value;
    // With raw labels 0, 0, 2 on database ids 17, 5, 9, label 0 ends at 5 and label 2 at 9;
    // consecutive numbering later replaces these with 0 and 1.
    const auto [it, fresh] = ids.try_emplace(raw_labels[i], d);
    if (!fresh) it->second = std::min(it->second, d);
    ++sizes[raw_labels[i]];
  }
  std::vector<double> counts;
  counts.reserve(sizes.size());
  for (const auto& [label, n] : sizes) counts.push_back(static_cast<double>(n));
  stats["componentCount"] = Value::integer(static_cast<std::int64_t>(ids.size()));
  stats["communityCount"] = Value::integer(static_cast<std::int64_t>(ids.size()));
  stats["componentDistribution"] = value_distribution(counts);
  stats["communityDistribution"] = value_distribution(counts);
  if (const Value* c = config == nullptr ? nullptr : config->find("consecutiveIds")) {
    if (!c->is(Value::Kind::Bool)) return Unexpected(query_error("{} must be boolean", "consecutiveIds"));
    if (c->as_bool()) {
      std::uint64_t next = 0;
      for (auto& [label, id] : ids) id = next++;
    }
  }
  std::vector<Value> out;
  out.reserve(raw_labels.size());
  // Consecutive runs of one label are common (components rooted at their
  // smallest index), so the last lookup is kept.
  std::uint64_t last_label = 0;
  std::int64_t last_id = 0;
  // Needed because 0 is a valid raw label: without the flag, a first label of 0 would match the
  // initial last_label and skip its lookup.
  bool have_last = false;
  for (const std::uint64_t l : raw_labels) {
    if (!have_last || l != last_label) {
      const auto it = ids.find(l);
      last_id = it == ids.end() ? 0 : static_cast<std::int64_t>(it->second);
      last_label = l;
      have_last = true;
    }
    out.push_back(Value::integer(last_id));
  }
  return out;
}

Value value_distribution(std::span<const double> values) {
  std::vector<double> sorted(values.begin(), values.end());
  // A plain < is no valid sort order once a NaN is present; the total order also puts -0.0 before
  // 0.0.
  std::ranges::stable_sort(sorted, [](double a, double b) { return std::strong_order(a, b) < 0; });
  const std::uint64_t n = sorted.size();
  // For 1, 2, 3, 10 the median position is 0.5 * 3 = 1.5, cut to 1, giving 2, and p90 is 2.7, cut
  // to 2, giving 3. An empty list leaves pos at 0, which is not below n, hence null.
  const auto at = [&](double q) {
    const double p = q * static_cast<double>(n == 0 ? 0 : n - 1);
    std::uint64_t pos = 0;
    if (p >= 18446744073709551616.0) {
      pos = std::numeric_limits<std::uint64_t>::max();
    } else if (p > 0) {
      pos = static_cast<std::uint64_t>(p);
    }
    return pos < n ? Value::float64(sorted[pos]) : Value::null();
  };
  Value mean = Value::null();
  if (n != 0) {
    // Adding in sorted order makes the rounded sum independent of the input order.
    double sum = -0.0;
    for (const double v : sorted) sum += v;
    mean = Value::float64(sum / static_cast<double>(n));
  }
  return Value::map(ValueMap({{"max", at(1.0)},
                              {"mean", mean},
                              {"min", at(0.0)},
                              {"p50", at(0.5)},
                              {"p75", at(0.75)},
                              {"p90", at(0.9)},
                              {"p95", at(0.95)},
                              {"p99", at(0.99)},
                              {"p999", at(0.999)}}));
}

}  // namespace qdb

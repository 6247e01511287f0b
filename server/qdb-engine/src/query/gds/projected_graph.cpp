/*
 * Builds the set of dense node indices a run covers and checks names against a projection's labels
 * and properties. A selection pairs an ascending index list for iteration with a bitmap for
 * membership tests, and drops the bitmap when every node is in.
 */
#include "query/gds/projected_graph.h"

#include <numeric>

namespace qdb {

SelectedNodes SelectedNodes::all(std::uint64_t node_count) {
  SelectedNodes s;
  s.indices_.resize(node_count);
  std::iota(s.indices_.begin(), s.indices_.end(), std::uint64_t{0});
  return s;
}

SelectedNodes SelectedNodes::of(std::uint64_t node_count, std::vector<std::uint64_t> ascending) {
  // A full-length list is taken to mean every node, which holds only if the indices are distinct
  // and below node_count.
  if (ascending.size() == node_count) return all(node_count);
  SelectedNodes s;
  s.every_ = false;
  s.member_.assign(node_count, false);
  for (const std::uint64_t i : ascending) s.member_[i] = true;
  s.indices_ = std::move(ascending);
  return s;
}

Result<SelectedNodes> node_label_filter(const ProjectedGraph& graph, const ValueMap* config) {
  const Value* labels = config == nullptr ? nullptr : config->find("nodeLabels");
  if (labels == nullptr) return SelectedNodes::all(graph.node_count());
  if (!labels->is(Value::Kind::List)) return Unexpected(EngineError::query("expected a list"));
  // The whole list is checked before the star takes effect, so a non-string after "*" still fails.
  bool star = false;
  for (const Value& l : labels->as_list()) {
    if (!l.is(Value::Kind::String)) return Unexpected(EngineError::query("expected a string"));
    star = star || l.as_string() == "*";
  }
  if (star) return SelectedNodes::all(graph.node_count());
  // An empty label list matches no node, so the selection is empty unless the graph is too.
  std::vector<std::uint64_t> passing;
  for (std::uint64_t i = 0; i < graph.node_count(); ++i) {
    bool pass = false;
    for (const Value& l : labels->as_list()) {
      for (const std::string& own : graph.node_labels[i]) pass = pass || own == l.as_string();
    }
    if (pass) passing.push_back(i);
  }
  return SelectedNodes::of(graph.node_count(), std::move(passing));
}

Result<> check_property_projected(const ProjectedGraph& graph, std::string_view name) {
  // One node holding the name is enough; a graph without nodes therefore fails for every name.
  for (const auto& props : graph.node_properties) {
    if (props.find(name) != props.end()) return {};
  }
  return Unexpected(query_error("property `{}` is not projected", name));
}

}  // namespace qdb

// projected_graph.h: ProjectedGraph, the immutable in-memory snapshot of
// part of a database's graph that graph algorithms run on: dense node
// numbering (position in node_ids), projected labels and properties, and the
// arcs in their stored order (REVERSE entries already reversed, UNDIRECTED
// ones stored once each way).
//
// A stored projection is never changed. Its natural adjacency (every arc,
// weight 1, stored direction) is computed on first use and kept in a
// set-once cell; copies whose arcs are unchanged share the same cell.
// The per-node arrays and the arcs are SharedArrays: a copy (a mutate mode's
// new projection) shares every array it does not change.
// Thread-safe once built.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "query/gds/shared_array.h"
#include "util/error.h"
#include "util/mutex.h"
#include "value/ids.h"
#include "value/value.h"

namespace qdb {

class AdjacencyView;

struct ProjectedArc {
  std::string type;
  std::uint64_t source = 0;
  std::uint64_t target = 0;
  std::map<std::string, Value, std::less<>> properties;
};

// Holds the first view stored; later stores keep it.
class NaturalAdjacencyCell {
 public:
  std::shared_ptr<const AdjacencyView> get() const {
    return view_.with([](const auto& v) { return v; });
  }
  // Stores the view unless one is there; answers the stored one.
  std::shared_ptr<const AdjacencyView> offer(std::shared_ptr<const AdjacencyView> view) {
    return view_.with([&](auto& v) {
      if (!v) v = std::move(view);
      return v;
    });
  }

 private:
  Mutex<std::shared_ptr<const AdjacencyView>> view_;
};

struct ProjectedGraph {
  // The node's deletion count at projection time, per dense index.
  SharedArray<std::uint64_t> node_stamps;
  SharedArray<std::vector<std::string>> node_labels;
  // Ascending; the position is the dense index.
  SharedArray<NodeId> node_ids;
  SharedArray<Value> node_maps;
  SharedArray<std::map<std::string, Value, std::less<>>> node_properties;
  SharedArray<ProjectedArc> arcs;
  Value node_projection;
  Value relationship_projection;
  std::shared_ptr<NaturalAdjacencyCell> natural_adjacency = std::make_shared<NaturalAdjacencyCell>();
  // At least one relationship entry, and every entry UNDIRECTED.
  bool undirected = false;

  std::uint64_t node_count() const { return node_ids.size(); }
};

// The dense indices a run covers, ascending: every node, or those whose
// projected labels "nodeLabels" names.
class SelectedNodes {
 public:
  static SelectedNodes all(std::uint64_t node_count);
  static SelectedNodes of(std::uint64_t node_count, std::vector<std::uint64_t> ascending);

  const std::vector<std::uint64_t>& indices() const { return indices_; }
  std::uint64_t size() const { return indices_.size(); }
  bool contains(std::uint64_t dense) const { return every_ ? dense < indices_.size() : dense < member_.size() && member_[dense]; }
  bool is_all() const { return every_; }

 private:
  std::vector<std::uint64_t> indices_;
  std::vector<bool> member_;  // empty when every node is selected
  bool every_ = true;
};

// "nodeLabels" of the configuration (config may be null): "expected a list",
// "expected a string", both before any node is looked at; "*" passes every
// node.
Result<SelectedNodes> node_label_filter(const ProjectedGraph& graph, const ValueMap* config);

// "property `{}` is not projected" unless some node's projected properties
// hold the name.
Result<> check_property_projected(const ProjectedGraph& graph, std::string_view name);

}  // namespace qdb

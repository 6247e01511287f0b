// graph.h: the graph form of the scheduling procedures: a catalog
// projection read as tasks, resources, participants, availability windows,
// requirements, exclusions, allowances, affinities and travel, by labels,
// relationship types and property names the configuration may rename.
//
// Pure over the immutable projection; the caller's thread. Polls the
// statement's and the run's controls per node, relationship and task.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "query/gds/projected_graph.h"
#include "query/gds/schedule/model.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb {

// The 38 configuration keys of the graph form (the model keys are the
// builder's).
std::span<const std::string_view> schedule_graph_keys();
// The 26 model keys a graph-form configuration may hold.
std::span<const std::string_view> schedule_model_keys();

struct GraphScheduleInput {
  ScheduleInput input;
  TimeAxis axis;
  std::vector<std::uint64_t> task_nodes;      // dense index per task
  std::vector<std::uint64_t> timeline_nodes;  // dense index per timeline
};

Result<GraphScheduleInput> schedule_graph_input(const ProjectedGraph& graph, const ValueMap* config);

// Node readers; messages name the node's database id and the key.
bool node_has_label(const ProjectedGraph& g, std::uint64_t node, std::string_view label);
const Value* node_property(const ProjectedGraph& g, std::uint64_t node, std::string_view key);
Result<std::optional<double>> node_number_property(const ProjectedGraph& g, std::uint64_t node, std::string_view key);
Result<std::optional<GeoPoint>> node_point_property(const ProjectedGraph& g, std::uint64_t node, std::string_view key);
Result<std::optional<double>> node_length_property(const ProjectedGraph& g, std::uint64_t node, std::string_view key);

// Whether every element of `needles` (sorted, unique) is in `hay` (sorted,
// unique): the requirement test of the candidate filter.
bool sorted_includes(std::span<const std::uint64_t> hay, std::span<const std::uint64_t> needles);

}  // namespace qdb

/*
 * Answers the path procedures: it turns node arguments into dense indices, reads optional
 * locations, runs the chosen search for each target and shapes the paths into rows and pairs.
 * run_path_finding drives the rest and does the work shared by all targets (location table,
 * heuristic scale, Dijkstra tree, hourglass graph) once, before the target loop. Dense indices are
 * used throughout and are mapped back to node ids only when values are built. Inputs are checked
 * before any search starts, and an error on the way abandons the rows gathered so far.
 */
#include "query/gds/paths/path_finding.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "query/apoc/apoc_functions.h"
#include "query/gds/algorithms/algorithm_config.h"
#include "query/gds/control/run_control.h"
#include "query/gds/paths/dijkstra.h"
#include "query/gds/paths/hourglass.h"
#include "query/gds/paths/target_search.h"
#include "query/gds/paths/yen.h"
#include "query/procedures/procedure_args.h"
#include "spatial/spatial_make.h"
#include "util/late_release.h"

namespace qdb {
namespace {

// The hourglass potentials are floored; the shade below 1 keeps a rounded
// estimate from overshooting an exact one.
constexpr double kHourglassScaleShade = 0.999999999;

EngineError not_projected() { return EngineError::query("source/target node is not in the projected graph"); }

// Binary search, so node_ids has to be in ascending order; the position found is the dense index.
// With ids 3, 8 and 15, node 8 gives 1, while 9 lands on 15 and is refused by the comparison. A
// node that is projected but not selected gets the same error as an unknown one.
Result<std::uint64_t> resolve_node(const Value& v, const ProjectedGraph& graph, const SelectedNodes& selected) {
  const NodeId id = QDB_TRY(expect_node_id(v));
  const auto it = std::ranges::lower_bound(graph.node_ids, id.value, {}, &NodeId::value);
  if (it == graph.node_ids.end() || it->value != id.value) return Unexpected(not_projected());
  const auto dense = static_cast<std::uint64_t>(it - graph.node_ids.begin());
  if (!selected.contains(dense)) return Unexpected(not_projected());
  return dense;
}

bool is_geographic(std::int32_t srid) { return srid == 4326 || srid == 4979; }

Result<std::string> location_option(const ValueMap* config, std::string_view key) {
  return config_string(config, key, "");
}

// None when the run has no locations.
Result<LocationTable> read_locations(const ProjectedGraph& graph, const SelectedNodes& selected,
                                     const ValueMap* config) {
  const std::string point_key = QDB_TRY(location_option(config, "pointProperty"));
  const std::string latitude_key = QDB_TRY(location_option(config, "latitudeProperty"));
  const std::string longitude_key = QDB_TRY(location_option(config, "longitudeProperty"));
  if (!point_key.empty() && (!latitude_key.empty() || !longitude_key.empty())) {
    return Unexpected(EngineError::query("use pointProperty or latitudeProperty/longitudeProperty, not both"));
  }
  if (latitude_key.empty() != longitude_key.empty()) {
    return Unexpected(EngineError::query("latitudeProperty and longitudeProperty are required together"));
  }
  // An empty table is how callers recognise a run without locations; otherwise the table has one
  // entry per projected node, and entries of unselected nodes stay empty.
  if (point_key.empty() && latitude_key.empty()) return LocationTable{};
  LocationTable table(graph.node_count());
  std::optional<bool> geographic;
  for (const std::uint64_t i : selected.indices()) {
    QDB_TRY(check_run_control(RunCheck::Node));
    const auto& props = graph.node_properties[i];
    // The option checks above leave exactly one source of locations here, so a node is read either
    // from the latitude and longitude pair or from the point property.
    if (!latitude_key.empty()) {
      const auto lat = props.find(latitude_key);
      if (lat == props.end()) return Unexpected(EngineError::query("latitude is not projected"));
      const auto lon = props.find(longitude_key);
      if (lon == props.end()) return Unexpected(EngineError::query("longitude is not projected"));
      const double y = QDB_TRY(expect_finite_number(lat->second));
      const double x = QDB_TRY(expect_finite_number(lon->second));
      // The limits themselves are allowed: latitude 90 and longitude 180 pass.
      if (std::abs(y) > 90 || std::abs(x) > 180) return Unexpected(EngineError::query("invalid geographic coordinates"));
      // Longitude goes first, as x, and latitude second, as y.
      table[i] = GeoPoint{4326, {x, y}};
      continue;
    }
    const auto it = props.find(point_key);
    if (it == props.end()) return Unexpected(query_error("point property `{}` is not projected", point_key));
    std::optional<GeoPoint> p = node_point(it->second);
    if (!p) return Unexpected(query_error("`{}` must hold a point or a nonempty POINT shape on every node", point_key));
    const bool geo = is_geographic(p->srid);
    // The first selected node decides the kind for the whole run, and each later one has to match
    // it. Only geographic against cartesian is compared, so 4326 beside 4979 passes.
    if (!geographic) geographic = geo;
    if (*geographic != geo) return Unexpected(EngineError::query("locations mix geographic and cartesian coordinates"));
    table[i] = std::move(*p);
  }
  return table;
}

// Each path node's value, and between two nodes a virtual relationship whose
// ids count down from -1 per path.
Value path_value(const ProjectedGraph& graph, const WeightedPath& path) {
  // Nodes and relationships alternate, so a path of 3 nodes gives 5 items, and a path from a node
  // to itself gives just that node.
  std::vector<Value> items;
  items.reserve(path.nodes.size() * 2);
  for (std::size_t i = 0; i < path.nodes.size(); ++i) {
    if (i > 0) {
      std::vector<MapEntry> rel;
      rel.push_back({"_id", Value::integer(-static_cast<std::int64_t>(i))});
      rel.push_back({"_type", Value::string("PATH")});
      rel.push_back({"_start", Value::integer(static_cast<std::int64_t>(graph.node_ids[path.nodes[i - 1]].value))});
      rel.push_back({"_end", Value::integer(static_cast<std::int64_t>(graph.node_ids[path.nodes[i]].value))});
      // Path costs are cumulative, so one step is the difference of neighbours: costs 0, 2, 5 give
      // relationship costs 2 and 3.
      rel.push_back({"cost", Value::float64(path.costs[i] - path.costs[i - 1])});
      items.push_back(Value::map(ValueMap(std::move(rel))));
    }
    items.push_back(graph.node_maps[path.nodes[i]]);
  }
  return Value::list(std::move(items));
}

Value cost_values(const std::vector<double>& costs) {
  std::vector<Value> out;
  out.reserve(costs.size());
  for (const double c : costs) out.push_back(Value::float64(c));
  return Value::list(std::move(out));
}

}  // namespace

// The first node that does not resolve fails the whole list. An empty list is accepted and gives
// no targets.
Result<std::vector<std::uint64_t>> resolve_target_nodes(std::span<const Value> nodes, const ProjectedGraph& graph,
                                                        const SelectedNodes& selected) {
  std::vector<std::uint64_t> out;
  out.reserve(nodes.size());
  for (const Value& v : nodes) out.push_back(QDB_TRY(resolve_node(v, graph, selected)));
  return out;
}

std::optional<GeoPoint> node_point(const Value& v) {
  if (v.is(Value::Kind::Point)) return v.as_point();
  if (!v.is(Value::Kind::Spatial)) return std::nullopt;
  auto p = spatial_value_geometry(v.as_spatial());
  if (!p) return std::nullopt;
  return std::move(*p);
}

Value path_node_id_values(const ProjectedGraph& graph, std::span<const std::uint64_t> nodes) {
  std::vector<Value> out;
  out.reserve(nodes.size());
  for (const std::uint64_t v : nodes) out.push_back(Value::integer(static_cast<std::int64_t>(graph.node_ids[v].value)));
  return Value::list(std::move(out));
}

// Takes the lowest weight per unit of distance, so that scale times the distance between an arc's
// ends does not exceed its weight, apart from rounding. An arc of weight 6 over distance 3 gives 2
// and one of weight 5 over distance 10 gives 0.5; with 0.5 the estimates are 1.5 and 5, neither
// above its weight.
double astar_heuristic_scale(const AdjacencyView& view, std::uint64_t node_count, const LocationTable& locations) {
  double scale = std::numeric_limits<double>::infinity();
  // The smallest of the three sizes keeps every index below in range; without locations it is 0
  // and the result is 0.
  const std::uint64_t n = std::min<std::uint64_t>({node_count, locations.size(), view.node_count()});
  for (std::uint64_t u = 0; u < n; ++u) {
    if (!locations[u]) continue;
    for (const Arc& a : view.arcs(u)) {
      if (a.target >= locations.size() || !locations[a.target]) continue;
      const std::optional<double> d = point_distance(*locations[u], *locations[a.target]);
      // Written as a negation so that a NaN distance is skipped along with 0, which would
      // otherwise be a divisor.
      if (!d || !(*d > 0)) continue;
      const double ratio = a.weight / *d;
      if (ratio < scale) scale = ratio;
    }
  }
  // Still infinite when no arc could be measured. Returning 0 turns the estimate off, where
  // infinity times a distance of 0 would give NaN.
  return std::isfinite(scale) ? scale : 0.0;
}

Result<AlgorithmResult> run_path_finding(std::string_view algorithm, const ProjectedGraph& graph,
                                         const AdjacencyView& view, const SelectedNodes& selected,
                                         const ValueMap* config, bool stream) {
  const bool all_paths = algorithm == "gds.allshortestpaths.dijkstra";
  const bool dijkstra = all_paths || algorithm == "gds.shortestpath.dijkstra";
  const bool astar = algorithm == "gds.shortestpath.astar";
  const bool yens = algorithm == "gds.shortestpath.yens";
  const bool hourglass = algorithm == "gds.shortestpath.hourglass";

  const Value* source_value = config == nullptr ? nullptr : config->find("sourceNode");
  // A null config also ends here, so the lookups of the target options below can dereference it.
  if (source_value == nullptr) return Unexpected(EngineError::query("sourceNode is required"));
  const std::uint64_t source = QDB_TRY(resolve_node(*source_value, graph, selected));

  std::vector<std::uint64_t> targets;
  if (all_paths) {
    // The source is selected too, or it would not have resolved, so it is among its own targets
    // and yields a path of one node and cost 0.
    targets = selected.indices();
  } else if (const Value* list = config->find("targetNodes")) {
    // targetNodes wins when both options are given; targetNode is then not looked at.
    targets = QDB_TRY(resolve_target_nodes(QDB_TRY(expect_list_arg(*list)), graph, selected));
  } else if (const Value* one = config->find("targetNode")) {
    targets.push_back(QDB_TRY(resolve_node(*one, graph, selected)));
  } else {
    return Unexpected(EngineError::query("targetNode(s) is required"));
  }

  // Read for every algorithm, so faulty location options fail a plain Dijkstra run as well. Only
  // A* insists on having locations; the hourglass search runs without them at scale 0.
  LocationTable locations = QDB_TRY(read_locations(graph, selected, config));
  if (astar && locations.empty()) {
    return Unexpected(EngineError::query("latitudeProperty and longitudeProperty, or pointProperty, are required"));
  }
  const double scale = astar_heuristic_scale(view, graph.node_count(), locations);
  std::optional<HourglassGraph> hourglass_graph;
  // Built once, as it depends on the view alone and serves every target. A weight it cannot take
  // therefore fails the run before the first search.
  if (hourglass) hourglass_graph = QDB_TRY(build_hourglass_graph(view));
  std::uint64_t k = 1;
  if (yens) k = static_cast<std::uint64_t>(QDB_TRY(positive_integer_option(config, "k", 1)));
  std::optional<ShortestPathTree> tree;
  // One search from the source covers all targets; the loop below only reads the tree.
  if (dijkstra) tree = QDB_TRY(dijkstra_run(view, source));

  AlgorithmResult out;
  // Paths to every node of a large graph take milliseconds to free: when
  // the run stops (cancelled, or giving way to a writer) they go to the
  // release thread.
  struct DropStopped {
    // A reference into `out`. `drop` is declared after `out` and so is destroyed before it, while
    // the rows still exist.
    std::vector<std::vector<Value>>& rows;
    bool answered = false;
    ~DropStopped() {
      // Counted in rows: each holds a path of lists and maps.
      if (!answered) release_vector_later(rows, 256);
    }
  } drop{out.stream.rows};
  out.stream.columns = {"index", "sourceNode", "targetNode", "totalCost", "nodeIds", "costs", "path"};
  Pairs pairs;
  const auto source_id = static_cast<std::int64_t>(graph.node_ids[source].value);
  GeoHeuristicContext geo{scale, {}, 0};
  // Moved for A* alone, because the hourglass calls in the loop still read `locations`.
  if (astar) geo.locations = std::move(locations);
  for (const std::uint64_t target : targets) {
    QDB_TRY(check_run_control(RunCheck::Pass));
    // Without streaming only the total is needed, so it comes straight from the tree and no path
    // is built. Unreached targets have an infinite distance and add no pair.
    if (dijkstra && !stream) {
      const double d = tree->distances[target];
      if (std::isfinite(d)) pairs.push_back({source, target, d});
      continue;
    }
    std::vector<WeightedPath> paths;
    if (dijkstra) {
      if (auto p = dijkstra_path_to(*tree, source, target)) paths.push_back(std::move(*p));
    } else if (astar) {
      // The heuristic holds `geo` by reference, so the target has to be set before each search.
      geo.target = target;
      const PathHeuristic heuristic = [&geo](std::uint64_t v) { return geo_heuristic(geo, v); };
      if (auto p = target_path_search(view, source, target, {}, heuristic)) paths.push_back(std::move(*p));
    } else if (yens) {
      paths = QDB_TRY(yen_k_shortest_paths(view, source, target, k));
    } else if (hourglass) {
      auto p = QDB_TRY(hourglass_run(*hourglass_graph, source, target, scale * kHourglassScaleShade, locations));
      if (p) paths.push_back(std::move(*p));
    }
    for (const WeightedPath& p : paths) {
      // One pair per path, so a Yen run can add several for the same target, while a target
      // without a path adds neither a pair nor a row.
      pairs.push_back({source, target, p.costs.back()});
      if (!stream) continue;
      // The index is the row count before this push, so it runs on from 0 across targets instead
      // of restarting at each.
      out.stream.rows.push_back({Value::integer(static_cast<std::int64_t>(out.stream.rows.size())),
                                 Value::integer(source_id),
                                 Value::integer(static_cast<std::int64_t>(graph.node_ids[target].value)),
                                 Value::float64(p.costs.back()), path_node_id_values(graph, p.nodes),
                                 cost_values(p.costs), path_value(graph, p)});
    }
  }
  out.summary.columns = {"nodeCount", "pathCount"};
  // nodeCount is the number of selected nodes, not of nodes on the paths. pathCount is read from
  // `pairs`, so this has to come before the move below.
  out.summary.rows.push_back({Value::integer(static_cast<std::int64_t>(selected.size())),
                              Value::integer(static_cast<std::int64_t>(pairs.size()))});
  out.write_back = std::move(pairs);
  // Set last, because any return before this point counts as a stopped run and hands the rows to
  // the release thread. Without it, finished rows would take that way too.
  drop.answered = true;
  return out;
}

}  // namespace qdb

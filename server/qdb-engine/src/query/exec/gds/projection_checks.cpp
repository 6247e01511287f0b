/*
 * Confirms, before results are written back, that the dense indices they refer to still stand for
 * the nodes that were projected. The overloads of check_projection_current differ only in which
 * indices they walk; they hand them one by one to check_index and stop at its first failure. The
 * size estimate recurses between estimate_values_bytes and value_estimate. The remaining functions
 * are an orientation test and fixed query errors.
 */
#include "query/exec/gds/projection_checks.h"

#include "db/database.h"

namespace qdb::exec {
namespace {

EngineError stale_error() {
  return EngineError::query("projected node was deleted or its id reused; reproject before writing");
}

// Precondition: i is below the size of node_ids and node_stamps; it is not checked here. The stamp
// is compared with the id's current deletion count, so an id that was deleted and reused still
// fails: a stamp of 2 against a count of 3 is stale although a node is there.
Result<> check_index(Database& db, const ProjectedGraph& graph, std::uint64_t i) {
  const NodeId id = graph.node_ids[i];
  if (db.node_delete_count(id) != graph.node_stamps[i]) return Unexpected(stale_error());
  // A matching count alone does not show that the node exists, so a label lookup that finds
  // nothing counts as stale too.
  if (!db.node_labels(id)) return Unexpected(stale_error());
  return {};
}

// Nested values recurse through here: the list ["abc"] comes to 64 + (64 + 3) = 131, the map {a:
// 1} to 64 + (1 + 64 + 64) = 193.
unsigned __int128 value_estimate(const Value& v) {
  unsigned __int128 bytes = 64;
  if (v.is(Value::Kind::String)) {
    bytes += v.as_string().size();
  } else if (v.is(Value::Kind::List)) {
    bytes += estimate_values_bytes(v.as_list());
  } else if (v.is(Value::Kind::Map)) {
    for (const MapEntry& e : v.as_map()) bytes += e.key.size() + 64 + value_estimate(e.value);
  }
  return bytes;
}

}  // namespace

Result<> check_projection_current(Database& db, const ProjectedGraph& graph, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) QDB_TRY(check_index(db, graph, i));
  return {};
}

Result<> check_projection_current(Database& db, const ProjectedGraph& graph,
                                  std::span<const std::uint64_t> indices) {
  for (const std::uint64_t i : indices) QDB_TRY(check_index(db, graph, i));
  return {};
}

Result<> check_projection_current(Database& db, const ProjectedGraph& graph, std::span<const ScoredPair> pairs) {
  for (const ScoredPair& p : pairs) {
    QDB_TRY(check_index(db, graph, p.source));
    QDB_TRY(check_index(db, graph, p.target));
  }
  return {};
}

Result<> check_projection_current(Database& db, const ProjectedGraph& graph,
                                  std::span<const PlacementRecord> placements,
                                  std::span<const SuccessorPair> successors) {
  for (const PlacementRecord& p : placements) {
    QDB_TRY(check_index(db, graph, p.resource));
    QDB_TRY(check_index(db, graph, p.task));
  }
  for (const SuccessorPair& s : successors) {
    QDB_TRY(check_index(db, graph, s.earlier));
    QDB_TRY(check_index(db, graph, s.later));
  }
  return {};
}

bool all_relationship_projections_undirected(std::span<const std::string_view> orientations) {
  for (const std::string_view o : orientations) {
    if (o != "UNDIRECTED") return false;
  }
  return true;
}

unsigned __int128 estimate_values_bytes(std::span<const Value> values) {
  unsigned __int128 sum = 0;
  for (const Value& v : values) sum += value_estimate(v);
  return sum;
}

EngineError stream_stats_only_error() { return EngineError::query("this algorithm supports stream/stats only"); }
EngineError projection_relationship_count_overflow_error() {
  return EngineError::query("projection relationship count overflow");
}
EngineError projection_estimate_size_error() {
  return EngineError::query("projection estimate exceeds addressable size");
}
EngineError projection_estimate_overflow_error() { return EngineError::query("projection estimate overflow"); }
EngineError expected_algorithm_mode_error() { return EngineError::query("expected algorithm mode"); }
EngineError expected_algorithm_execution_mode_error() {
  return EngineError::query("expected algorithm execution mode");
}
EngineError memory_estimate_overflow_error() { return EngineError::query("GDS memory estimate overflow"); }

}  // namespace qdb::exec

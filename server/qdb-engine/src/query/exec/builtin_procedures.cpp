/*
 * Answers procedure calls by name for an embedded database. The name is lowercased once, then
 * tried against the stream and replication names, the `sql.` procedures, and finally the schema,
 * algorithm and index names; the first that knows it supplies the result. Each table returns an
 * empty optional for a name it does not know, while a known name that fails returns an error
 * inside the optional, so a failure ends the search instead of falling through to "not found".
 * Arguments are checked before the view is asked to run an index query.
 */
#include "query/exec/builtin_procedures.h"

#include <cmath>

#include "db/database.h"
#include "db/index_queries.h"
#include "query/exec/element_map.h"
#include "query/exec/functions/dispatch.h"
#include "query/exec/live_graph.h"
#include "query/exec/replication_frames.h"
#include "query/exec/schema_listings.h"
#include "query/exec/schema_procedures.h"
#include "query/exec/sql_api.h"
#include "query/exec/stream_procedures.h"
#include "query/procedures/procedure_args.h"
#include "query/procedures/procedure_errors.h"
#include "value/shape.h"

namespace qdb::exec {
namespace {

// Shared by the vector and geo queries, which differ only in the second column's name. Rows keep
// the order of the hits, and the first node that cannot be turned into a map fails the whole call.
Result<ProcedureOutput> hits_output(const TxView& view, std::string measure, const std::vector<IndexHit>& hits) {
  ProcedureOutput out;
  out.columns = {"node", std::move(measure)};
  out.rows.reserve(hits.size());
  for (const IndexHit& h : hits) out.rows.push_back({QDB_TRY(node_to_map(view, h.node)), Value::float64(h.score)});
  return out;
}

// Clamps before the cast, because a negative number converted to unsigned wraps: -1 would become
// 18446744073709551615 instead of 0.
std::uint64_t non_negative(std::int64_t k) { return k < 0 ? 0 : static_cast<std::uint64_t>(k); }

Result<ProcedureOutput> vector_query_nodes(const TxView& view, std::string_view name, const std::vector<Value>& args) {
  const std::string index = QDB_TRY(first_string_argument(args, name));
  const std::uint64_t k = non_negative(QDB_TRY(integer_argument(args, name, 1)));
  const std::vector<double> query = QDB_TRY(third_number_list_argument(args, name));
  std::optional<std::uint64_t> breadth;
  // The fourth argument is optional and lenient: when it is missing, not an integer, zero or
  // negative, `breadth` stays empty and no error is raised.
  if (args.size() >= 4 && args[3].is(Value::Kind::Int) && args[3].as_int() > 0) {
    breadth = static_cast<std::uint64_t>(args[3].as_int());
  }
  return hits_output(view, "score", QDB_TRY(view.vector_query(index, k, query, breadth)));
}

Result<ProcedureOutput> geo_within_distance(const TxView& view, std::string_view name, const std::vector<Value>& args) {
  const std::string index = QDB_TRY(first_string_argument(args, name));
  const GeoPoint point = QDB_TRY(second_point_argument(args, name));
  const double distance = QDB_TRY(third_number_argument(args, name));
  // NaN needs its own test, since `NaN < 0` is false and would let it through. Zero is accepted.
  if (std::isnan(distance) || distance < 0) {
    return Unexpected(query_error("{}: argument 3 must be a non-negative distance", name));
  }
  return hits_output(view, "distance", QDB_TRY(view.point_within_distance(index, point, distance)));
}

Result<ProcedureOutput> geo_nearest(const TxView& view, std::string_view name, const std::vector<Value>& args) {
  const std::string index = QDB_TRY(first_string_argument(args, name));
  const GeoPoint point = QDB_TRY(second_point_argument(args, name));
  // Here k is the third argument (position 2), after the point; in the vector query it is the
  // second.
  const std::uint64_t k = non_negative(QDB_TRY(integer_argument(args, name, 2)));
  return hits_output(view, "distance", QDB_TRY(view.point_nearest(index, point, k)));
}

Result<ProcedureOutput> spatial_intersects(const TxView& view, std::string_view name, const std::vector<Value>& args) {
  // The count is checked first so that args[1] exists when its kind is read below. These failures
  // use spatial error kinds rather than the plain query error of the geo procedures.
  if (args.size() != 2) {
    return Unexpected(spatial_error(SpatialErrorKind::InvalidArgument,
                                    "db.index.spatial.intersects requires index name and spatial value"));
  }
  const std::string index = QDB_TRY(first_string_argument(args, name));
  if (!args[1].is(Value::Kind::Spatial)) {
    return Unexpected(spatial_error(SpatialErrorKind::TypeMismatch, "query must be a spatial value"));
  }
  const std::vector<NodeId> nodes = QDB_TRY(view.spatial_intersects(index, args[1].as_spatial()));
  ProcedureOutput out;
  out.columns = {"node"};
  // Only the node is returned: an intersection has no score, so `hits_output` does not fit.
  for (const NodeId n : nodes) out.rows.push_back({QDB_TRY(node_to_map(view, n))});
  return out;
}

Result<ProcedureOutput> replication_read(const TxView& view, const std::vector<Value>& args) {
  const ReplicationReadRequest request = QDB_TRY(parse_replication_read_options(args));
  // An embedded database answers at once: there is no follower table to
  // note and nothing to wait for.
  ReplicationFrames frames = QDB_TRY(read_replication_frames(view.database(), request.from, request.max));
  // The explicit move matters: a member of a local is not moved implicitly on return, so the whole
  // table would be copied.
  return std::move(frames.output);
}

// For names that are accepted but have nothing to report; the columns may be empty too.
ProcedureOutput no_rows(std::vector<std::string> columns) { return ProcedureOutput{std::move(columns), {}}; }

EngineError server_only(std::string_view name) {
  return query_error("`{}` is answered by a server, not an embedded database", name);
}

// The name appears twice in the message, once as the culprit and once in the example call, spelled
// as the caller wrote it.
EngineError whole_statement_only(std::string_view name) {
  return query_error("`{}` must be the whole statement, e.g. `CALL {}(...)` with no trailing YIELD/RETURN", name, name);
}

// The change-stream and replication names.
std::optional<Result<ProcedureOutput>> first_table(const TxView& view, std::string_view key, std::string_view name,
                                                   const std::vector<Value>& args) {
  // Switching on length leaves at most a few string comparisons per call. A name must sit under
  // its exact length or it can never match: "qdb.stream.read" has 15 characters. Names must also
  // be written in lowercase, because `key` is.
  switch (key.size()) {
    case 15:
      if (key == "qdb.stream.read") return stream_read_output(view, args);
      break;
    case 17:
      if (key == "qdb.stream.status") return stream_status_output(view);
      break;
    case 18:
      // The flag tells the two position calls apart: false for current, true for earliest.
      if (key == "qdb.stream.current") return stream_position_output(view, false);
      break;
    case 19:
      if (key == "qdb.stream.earliest") return stream_position_output(view, true);
      break;
    case 20:
      if (key == "qdb.replication.read") return replication_read(view, args);
      break;
    case 23:
      // Known names that need a server get an error of their own, so the caller does not see them
      // reported as unknown.
      if (key == "qdb.replication.release") return Unexpected(server_only(name));
      break;
    case 25:
      if (key == "qdb.replication.followers") return Unexpected(server_only(name));
      break;
    default:
      break;
  }
  // Empty means "not one of these names", and the caller goes on to the next table.
  return std::nullopt;
}

// Tokens and schema, listings, storage, live algorithms and index queries.
std::optional<Result<ProcedureOutput>> second_table(const TxView& view, std::string_view key, std::string_view name,
                                                    const std::vector<Value>& args) {
  const Database& db = view.database();
  // Same scheme as the first table: the case label must equal the length of the names below it,
  // and a name that matches none breaks out to the empty result.
  switch (key.size()) {
    case 8:
      // The dump, restore, import and checkpoint names are recognised only to explain themselves:
      // reaching this point means the call was not handled as a whole statement.
      if (key == "qdb.dump") return Unexpected(whole_statement_only(name));
      break;
    case 9:
      if (key == "db.labels") return single_column_output("label", db.label_names());
      if (key == "qdb.astar") return astar_procedure(view, name, args);
      break;
    case 10:
      if (key == "qdb.degree") return degree_procedure(view, name, args);
      if (key == "db.indexes") return db_indexes_output(view);
      break;
    case 11:
      if (key == "qdb.storage") return storage_output(view);
      if (key == "qdb.restore") return Unexpected(whole_statement_only(name));
      break;
    case 12:
      if (key == "qdb.dijkstra") return dijkstra_procedure(view, name, args);
      if (key == "qdb.pagerank") return page_rank_procedure(view, name, args);
      break;
    case 13:
      // Gives the two columns with no rows, so a query that yields them still finds their names.
      if (key == "dbms.queryjmx") return no_rows({"name", "attributes"});
      // Indexes are built within the statement that declares them.
      if (key == "db.awaitindex") return no_rows({});
      if (key == "qdb.dumpchunk") return Unexpected(whole_statement_only(name));
      break;
    case 14:
      if (key == "db.constraints") return db_constraints_output(view);
      if (key == "qdb.checkpoint" || key == "qdb.dumpdelete") return Unexpected(whole_statement_only(name));
      break;
    case 15:
      if (key == "db.propertykeys") return single_column_output("propertyKey", db.prop_key_names());
      if (key == "db.awaitindexes") return no_rows({});
      break;
    case 16:
      if (key == "qdb.dumptobackup") return Unexpected(whole_statement_only(name));
      break;
    case 17:
      if (key == "qdb.cypher.import") return Unexpected(whole_statement_only(name));
      break;
    case 20:
      // The key is compared in lowercase, but the column name keeps its capitals, as callers see
      // it.
      if (key == "db.relationshiptypes") return single_column_output("relationshipType", db.rel_type_names());
      if (key == "db.index.geo.nearest") return geo_nearest(view, name, args);
      break;
    case 23:
      if (key == "db.schema.visualization") return schema_visualization(view);
      break;
    case 26:
      if (key == "db.index.vector.querynodes") return vector_query_nodes(view, name, args);
      break;
    case 27:
      if (key == "db.index.spatial.intersects") return spatial_intersects(view, name, args);
      if (key == "db.index.geo.withindistance") return geo_within_distance(view, name, args);
      break;
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace

Result<ProcedureOutput> call_builtin_procedure(const TxView& view, std::string_view name,
                                               const std::vector<Value>& args) {
  // `key` is for matching only; `name` is passed along with it so that messages can show the
  // caller's spelling.
  const std::string key = ascii_lower(name);
  if (auto r = first_table(view, key, name, args)) return std::move(*r);
  if (key.starts_with("sql.")) {
    // An error returns from here at once. An empty result means an unknown `sql.` name, which then
    // finds no match in the second table either and ends as not found.
    if (auto r = QDB_TRY(call_sql_procedure(view, key, args))) return std::move(*r);
  }
  if (auto r = second_table(view, key, name, args)) return std::move(*r);
  return Unexpected(procedure_not_found_error(key));
}

}  // namespace qdb::exec

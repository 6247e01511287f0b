/*
 * Turns stored nodes and relationships into an in-memory projected graph, or estimates the bytes
 * such a graph would take, and looks up graphs already in the catalog. Projection and estimate
 * share the parsed request and the same selection rules: nodes are scanned first in ascending id
 * order, then each relationship is kept if both its ends were selected. That order matters,
 * because dense_index finds a node's position by searching the sorted ids gathered in the first
 * pass. A change to what is selected in one scan has to be made in the other too, or the estimate
 * drifts from the projection.
 */
#include "query/exec/gds/graph_catalog.h"

#include <algorithm>
#include <array>
#include <optional>

#include "db/database.h"
#include "query/control/query_control.h"
#include "query/exec/element_map.h"
#include "query/exec/procedures/id_listings.h"
#include "query/gds/memory_estimate.h"
#include "query/gds/projection_entries.h"
#include "query/procedures/procedure_args.h"

namespace qdb::exec {
namespace {

constexpr std::array<std::string_view, 2> kProjectKeys = {"nodeProperties", "relationshipProperties"};
// The statement's cancellation and deadline are read every so many items.
constexpr std::uint64_t kControlStride = 1024;

// Counts the items of one call and looks at the query control on every 1024th. Nodes and
// relationships share one counter, so the spacing also holds across the change from one scan to
// the other.
struct Ticker {
  std::uint64_t steps = 0;
  Result<> tick() {
    if (++steps % kControlStride == 0) return check_query_control();
    return {};
  }
};

// The parsed request shared by the projection and its estimate.
struct Request {
  std::vector<ProjectionEntry> nodes;
  std::vector<ProjectionEntry> rels;
  // These two apply to every entry of their kind; mappings of a single entry are kept in the entry
  // itself.
  PropertyMappings node_mappings;
  PropertyMappings rel_mappings;
};

// Option names are tested first, so a misspelt key is reported before the projections are parsed.
// A null config is allowed and passes null on as the mappings.
Result<Request> parse_request(const Value& node_arg, const Value& rel_arg, const ValueMap* config) {
  QDB_TRY(reject_unknown_options(config, kProjectKeys));
  Request r;
  r.nodes = QDB_TRY(parse_projection_arg(node_arg, true));
  // The flag tells node entries (true) from relationship entries (false).
  r.rels = QDB_TRY(parse_projection_arg(rel_arg, false));
  r.node_mappings = QDB_TRY(parse_property_mappings(config == nullptr ? nullptr : config->find("nodeProperties")));
  r.rel_mappings =
      QDB_TRY(parse_property_mappings(config == nullptr ? nullptr : config->find("relationshipProperties")));
  return r;
}

Result<const ValueMap*> optional_config(std::span<const Value> args, std::size_t position) {
  if (args.size() <= position) return static_cast<const ValueMap*>(nullptr);
  return expect_map_arg(args[position]);
}

// The span points into `node_map`, which must stay alive and unmoved while the labels are read. A
// map without labels, or with something other than a list there, gives an empty span.
std::span<const Value> labels_of(const Value& node_map) {
  const Value* labels = node_map.as_map().find(kLabelsKey);
  return labels != nullptr && labels->is(Value::Kind::List) ? labels->as_list() : std::span<const Value>();
}

// The node's projected properties: the global mappings, then each matching
// entry's own, a later value replacing an earlier one.
Result<PropertyValues> node_values(const Value& node_map, const Request& r,
                                   std::span<const ProjectionEntry* const> matching) {
  PropertyValues props = QDB_TRY(projected_property_values(node_map, r.node_mappings));
  for (const ProjectionEntry* e : matching) {
    for (auto& [k, v] : QDB_TRY(projected_property_values(node_map, e->properties))) {
      props.insert_or_assign(k, std::move(v));
    }
  }
  return props;
}

// Takes a single entry, unlike node_values: each matching entry makes arcs of its own, so their
// mappings are not merged with one another. The entry's value wins over the global one of the same
// key.
Result<PropertyValues> rel_values(const Value& rel_map, const Request& r, const ProjectionEntry& entry) {
  PropertyValues props = QDB_TRY(projected_property_values(rel_map, r.rel_mappings));
  for (auto& [k, v] : QDB_TRY(projected_property_values(rel_map, entry.properties))) {
    props.insert_or_assign(k, std::move(v));
  }
  return props;
}

// A type without a name becomes the empty string; a "*" selector still matches it, so its
// relationships are not lost from such a projection.
std::string type_name(const TxView& view, RelTypeId type) {
  const std::string* name = view.rel_type_name(type);
  return name != nullptr ? *name : std::string();
}

// Wraps the properties as a map value so that the estimate can measure them with the same function
// as the node map.
Value map_of(const PropertyValues& props) {
  std::vector<MapEntry> entries;
  entries.reserve(props.size());
  for (const auto& [k, v] : props) entries.push_back(MapEntry{k, v});
  return Value::map(ValueMap(std::move(entries)));
}

}  // namespace

// The position of a node in the projection, or none if it was not selected. `ids` must be
// ascending without duplicates, as both tests below depend on it.
std::optional<std::uint64_t> dense_index(std::span<const NodeId> ids, NodeId id) {
  // Also keeps the subtraction below from wrapping, as the id is at least the first one from here
  // on.
  if (ids.empty() || id < ids.front() || ids.back() < id) return std::nullopt;
  // Ascending ids without gaps (first and last as far apart as the count
  // says): the offset from the first is the index, with no read of the
  // list, whose random reads would cost a cache miss per lookup.
  const std::uint64_t offset = id.value - ids.front().value;
  // With ids 5, 6, 7 the distance 2 equals the count less one, so id 6 has index 1 straight away.
  // With 5, 7, 9 the distance is 4, and the search below finds 7 at index 1 and nothing for 6.
  if (ids.back().value - ids.front().value == ids.size() - 1) return offset;
  const auto it = std::ranges::lower_bound(ids, id);
  if (it == ids.end() || *it != id) return std::nullopt;
  return static_cast<std::uint64_t>(it - ids.begin());
}

// Adds the arcs that one entry makes of one relationship. A "*" entry keeps the stored type, any
// other gives the arc its own name. From node 0 to node 3, REVERSE yields 3 to 0, and UNDIRECTED
// yields both 0 to 3 and 3 to 0 with the same properties.
void append_projected_arcs(std::vector<ProjectedArc>& arcs, const ProjectionEntry& entry, std::string_view stored,
                           std::uint64_t start, std::uint64_t end, PropertyValues properties) {
  ProjectedArc arc;
  arc.type = entry.name == "*" ? std::string(stored) : entry.name;
  arc.properties = std::move(properties);
  const bool reverse = entry.orientation == "REVERSE";
  arc.source = reverse ? end : start;
  arc.target = reverse ? start : end;
  if (entry.orientation == "UNDIRECTED") {
    // The copy has to be made before `arc` is moved into the list, which would leave it without
    // its type and properties.
    ProjectedArc back = copy_projected_arc(arc);
    std::swap(back.source, back.target);
    arcs.push_back(std::move(arc));
    arcs.push_back(std::move(back));
  } else {
    arcs.push_back(std::move(arc));
  }
}

// Only the first argument is read here. The returned pointer shares ownership, so the graph stays
// valid for the caller even if its catalog entry is replaced or dropped meanwhile.
Result<std::pair<std::shared_ptr<const ProjectedGraph>, std::string>> GraphCatalog::get(const Database& db,
                                                                                       std::span<const Value> args) {
  if (args.empty()) return Unexpected(EngineError::query("graph name is required"));
  const std::string name(QDB_TRY(expect_string_arg(args[0])));
  const GraphProjections catalog = db.graph_projections();
  const auto it = catalog.find(name);
  if (it == catalog.end()) return Unexpected(query_error("projected graph `{}` does not exist", name));
  return std::pair{it->second, name};
}

std::vector<std::string> graph_catalog_columns() {
  return {"graphName", "nodeCount", "relationshipCount", "nodeProjection", "relationshipProjection"};
}

// The values follow the order of graph_catalog_columns and must change together with it. Arcs are
// counted, so a relationship projected as UNDIRECTED counts twice.
std::vector<Value> graph_catalog_row(std::string_view name, const ProjectedGraph& graph) {
  return {Value::string(name), Value::integer(static_cast<std::int64_t>(graph.node_count())),
          Value::integer(static_cast<std::int64_t>(graph.arcs.size())), graph.node_projection,
          graph.relationship_projection};
}

Result<ProjectedGraph> project_graph(const TxView& view, std::span<const Value> args) {
  QDB_TRY(check_arity(args.size(), 3, 4));
  const ValueMap* config = QDB_TRY(optional_config(args, 3));
  const Request r = QDB_TRY(parse_request(args[1], args[2], config));
  ProjectedGraph g;
  // The emptiness test is needed because all_of is true for an empty list. One entry with another
  // orientation makes the whole graph count as directed.
  g.undirected = !r.rels.empty() && std::ranges::all_of(r.rels, [](const ProjectionEntry& e) {
    return e.orientation == "UNDIRECTED";
  });
  g.node_projection = args[1];
  g.relationship_projection = args[2];
  Ticker ticker;
  const Database& db = view.database();
  std::vector<const ProjectionEntry*> matching;
  for (const NodeId id : all_node_ids_sorted(view)) {
    QDB_TRY(ticker.tick());
    Value node_map = QDB_TRY(node_to_map(view, id));
    const std::span<const Value> labels = labels_of(node_map);
    matching.clear();
    for (const ProjectionEntry& e : r.nodes) {
      if (entry_matches_labels(e, labels)) matching.push_back(&e);
    }
    // A node that no entry selects is left out entirely, and so are the relationships that touch
    // it.
    if (matching.empty()) continue;
    std::vector<std::string> projected_labels;
    for (const ProjectionEntry* e : matching) {
      if (e->name == "*") {
        // Labels are added per matching entry, so a node with label A that is matched by both "*"
        // and "A" lists A twice.
        for (const Value& l : labels) projected_labels.emplace_back(l.as_string());
      } else {
        projected_labels.push_back(e->name);
      }
    }
    // The five lists are parallel: the same index must mean the same node in each, so they are
    // extended together. The node map goes last because `labels` still points into it and the
    // properties are read from it.
    g.node_properties.push_back(QDB_TRY(node_values(node_map, r, matching)));
    // Records the database's delete count for this id as it stood when the projection was made.
    g.node_stamps.push_back(db.node_delete_count(id));
    g.node_labels.push_back(std::move(projected_labels));
    g.node_ids.push_back(id);
    g.node_maps.push_back(std::move(node_map));
  }
  const std::vector<RelId> rels = all_rel_ids_sorted(view);
  std::vector<ProjectedArc>& arcs = g.arcs.mut();
  arcs.reserve(rels.size());
  for (const RelId rel : rels) {
    QDB_TRY(ticker.tick());
    const std::optional<RelRecord> rec = QDB_TRY(view.rel_record(rel));
    if (!rec) continue;
    const auto source = dense_index(g.node_ids.get(), rec->source);
    const auto target = dense_index(g.node_ids.get(), rec->target);
    // Arcs refer to nodes by position, so a relationship with an end outside the projection cannot
    // be expressed and is skipped.
    if (!source || !target) continue;
    const std::string stored = type_name(view, rec->type);
    std::optional<Value> rel_map;
    // Every matching entry contributes, so a relationship matched by two entries appears as
    // separate arcs.
    for (const ProjectionEntry& e : r.rels) {
      if (e.selector != "*" && e.selector != stored) continue;
      PropertyValues props;
      // Without mappings nothing is read from the relationship's map.
      if (!r.rel_mappings.empty() || !e.properties.empty()) {
        // Read at the first entry that needs it and reused for the later ones, so one relationship
        // is read at most once here.
        if (!rel_map) rel_map = QDB_TRY(rel_to_map(view, rel));
        props = QDB_TRY(rel_values(*rel_map, r, e));
      }
      append_projected_arcs(arcs, e, stored, *source, *target, std::move(props));
    }
  }
  return g;
}

// The upper bound is twice the lower, and both are reported as signed 64-bit integers. A total of
// 2^62 would double to 2^63, one more than fits, so totals have to stay below 2^62. The larger
// limit is tested first, as the other one would hide its message.
Result<ProcedureOutput> projection_estimate_output(unsigned __int128 total, std::int64_t nodes, std::int64_t arcs) {
  if (total >= (U128{1} << 63)) return Unexpected(EngineError::query("projection estimate exceeds addressable size"));
  if (total >= (U128{1} << 62)) return Unexpected(EngineError::query("projection estimate overflow"));
  const auto min = static_cast<std::uint64_t>(total);
  ProcedureOutput out;
  out.columns = {"nodeCount", "relationshipCount", "bytesMin", "bytesMax", "requiredMemory", "heapPercentageMin",
                 "heapPercentageMax"};
  out.rows.push_back({Value::integer(nodes), Value::integer(arcs), Value::integer(static_cast<std::int64_t>(min)),
                      Value::integer(static_cast<std::int64_t>(2 * min)),
                      Value::string(required_memory_text(min, 2 * min)), Value::null(), Value::null()});
  return out;
}

// Takes the two projections and an optional config, with no graph name in front, so positions are
// one lower than in project_graph. The caller must have made sure of at least two arguments, since
// they are read here without a count.
Result<ProcedureOutput> estimate_projection(const TxView& view, std::span<const Value> args) {
  const ValueMap* config = QDB_TRY(optional_config(args, 2));
  const Request r = QDB_TRY(parse_request(args[0], args[1], config));
  // Every step adds at most the bytes of values the database holds, far
  // below 2^127, so a checked sum can only fail on a broken invariant.
  U128 total = 4096;
  const auto add = [&total](U128 x) -> Result<> {
    if (__builtin_add_overflow(total, x, &total)) return Unexpected(EngineError::query("projection estimate overflow"));
    return {};
  };
  // Ids alone are enough for the relationship pass; the node data is measured and dropped, so the
  // estimate does not hold the graph it is sizing.
  std::vector<NodeId> selected;
  std::int64_t arcs = 0;
  Ticker ticker;
  std::vector<const ProjectionEntry*> matching;
  for (const NodeId id : all_node_ids_sorted(view)) {
    QDB_TRY(ticker.tick());
    const Value node_map = QDB_TRY(node_to_map(view, id));
    const std::span<const Value> labels = labels_of(node_map);
    matching.clear();
    for (const ProjectionEntry& e : r.nodes) {
      if (entry_matches_labels(e, labels)) matching.push_back(&e);
    }
    if (matching.empty()) continue;
    const PropertyValues props = QDB_TRY(node_values(node_map, r, matching));
    for (const ProjectionEntry* e : matching) {
      if (e->name == "*") {
        // Each projected label costs 64 bytes plus its text: "Person" adds 70.
        for (const Value& l : labels) QDB_TRY(add(64 + l.as_string().size()));
      } else {
        QDB_TRY(add(64 + e->name.size()));
      }
    }
    // Both maps are counted because the projection stores the full node map beside the projected
    // properties.
    QDB_TRY(add(estimate_value_bytes(node_map)));
    QDB_TRY(add(estimate_value_bytes(map_of(props))));
    QDB_TRY(add(512));
    selected.push_back(id);  // ascending, as the scan goes
  }
  const auto is_selected = [&](NodeId id) { return dense_index(selected, id).has_value(); };
  for (const RelId rel : all_rel_ids_sorted(view)) {
    QDB_TRY(ticker.tick());
    const std::optional<RelRecord> rec = QDB_TRY(view.rel_record(rel));
    if (!rec || !is_selected(rec->source) || !is_selected(rec->target)) continue;
    const std::string stored = type_name(view, rec->type);
    std::optional<Value> rel_map;
    for (const ProjectionEntry& e : r.rels) {
      if (e.selector != "*" && e.selector != stored) continue;
      // Matches the two arcs that append_projected_arcs makes of an undirected relationship.
      const std::int64_t h = e.orientation == "UNDIRECTED" ? 2 : 1;
      const std::size_t t = e.name == "*" ? stored.size() : e.name.size();
      // Without mappings the projected map is empty: a map value's 64 bytes.
      U128 props = 64;
      if (!r.rel_mappings.empty() || !e.properties.empty()) {
        if (!rel_map) rel_map = QDB_TRY(rel_to_map(view, rel));
        props = estimate_value_bytes(map_of(QDB_TRY(rel_values(*rel_map, r, e))));
      }
      U128 per_arc = 0;
      // An undirected entry with a five-byte type name and no mappings costs 2 * (256 + 5 + 64) =
      // 650 bytes.
      if (__builtin_mul_overflow(static_cast<U128>(h), 256 + t + props, &per_arc)) {
        return Unexpected(EngineError::query("projection estimate overflow"));
      }
      QDB_TRY(add(per_arc));
      if (__builtin_add_overflow(arcs, h, &arcs)) {
        return Unexpected(EngineError::query("projection relationship count overflow"));
      }
    }
  }
  return projection_estimate_output(total, static_cast<std::int64_t>(selected.size()), arcs);
}

}  // namespace qdb::exec

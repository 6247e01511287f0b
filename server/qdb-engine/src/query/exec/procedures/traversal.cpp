/*
 * Walks the graph outward from one or more start nodes and returns either the paths found, the
 * distinct nodes reached, or those nodes with the relationships among them. The config map is
 * first read and checked into a TraversalConfig, then a single queue loop serves all three
 * procedures, breadth first or depth first. Each path taken from the queue is judged on its end
 * node alone, which decides separately whether it is returned and whether it is extended. The
 * graph is only read, through the TxView, and the walk's queue and visited sets last for one call.
 */
#include "query/exec/procedures/traversal.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <deque>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "query/apoc/apoc_functions.h"
#include "query/control/query_control.h"
#include "query/exec/element_map.h"
#include "query/exec/procedures/id_listings.h"
#include "query/procedures/procedure_args.h"
#include "util/dense_id_set.h"

namespace qdb::exec {
namespace {

// The path kinds compare a step with the nodes or relationships of its own path, so they need
// whole paths in the queue. The global kinds use sets shared by the whole walk.
enum class Uniqueness : std::uint8_t { None, NodePath, NodeGlobal, RelationshipPath, RelationshipGlobal };

// The op decides what a matching node becomes: '+' allowed, '-' denied, '/' a terminator, '>' an
// end node. The spec is "*" or label names joined by ':', all of which the node must carry.
struct LabelFilterEntry {
  char op = '+';
  std::string spec;
};

// A level or limit of -1 means no bound. end_restrictions is derived from the other fields once
// they are read: when set, only end and terminator nodes are returned, though others may still be
// walked through.
struct TraversalConfig {
  std::int64_t min_level = -1;
  std::int64_t max_level = -1;
  std::string rel_filter;
  std::vector<LabelFilterEntry> label_filter;
  bool bfs = true;
  Uniqueness uniqueness = Uniqueness::RelationshipPath;
  std::int64_t limit = -1;
  bool filter_start = false;
  bool optional = false;
  std::set<std::uint64_t> end_nodes, terminator_nodes, allowlist, denylist;
  bool end_restrictions = false;
};

// A path in the queue. The subgraph procedures need only a path's end node
// and depth (their uniqueness is global), so their paths keep just that.
struct PathState {
  // A whole path has one more node than relationships and a depth equal to the number of
  // relationships. A reduced one holds a single node and no relationships, which is why depth is
  // stored rather than counted.
  std::vector<NodeId> nodes;
  std::vector<RelId> rels;
  std::size_t depth = 0;
};

// The names passed to reject_unknown_options; an option read in read_config has to be listed here
// as well.
constexpr std::array<std::string_view, 13> kOptions = {
    "minLevel", "maxLevel", "relationshipFilter", "labelFilter",   "bfs",           "uniqueness",   "limit",
    "filterStartNode", "optional", "endNodes", "terminatorNodes", "allowlistNodes", "denylistNodes"};

constexpr std::uint64_t kPollEvery = 1024;

// A missing key and an empty list both give an empty set, which for the allowlist means no
// restriction.
Result<std::set<std::uint64_t>> config_node_set(const ValueMap& config, std::string_view key) {
  std::set<std::uint64_t> out;
  const Value* v = config.find(key);
  if (v == nullptr) return out;
  for (const Value& e : QDB_TRY(expect_list_arg(*v))) out.insert(QDB_TRY(expect_node_id(e)).value);
  return out;
}

// Keeps empty pieces, so "A||B" gives "A", "" and "B", and an empty text gives one empty piece.
// The pieces are views into text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// "+A|-B|>C:D|E" gives '+' with "A", '-' with "B", '>' with "C:D" and '+' with "E"; a piece
// without a sign is an allow entry. Empty pieces are skipped.
std::vector<LabelFilterEntry> parse_label_filter(std::string_view text) {
  std::vector<LabelFilterEntry> out;
  for (std::string_view piece : split(text, '|')) {
    if (piece.empty()) continue;
    const char c = piece[0];
    if (c == '+' || c == '-' || c == '/' || c == '>') {
      out.push_back({c, std::string(piece.substr(1))});
    } else {
      out.push_back({'+', std::string(piece)});
    }
  }
  return out;
}

Result<TraversalConfig> read_config(std::string_view lower, const ValueMap& config) {
  QDB_TRY(reject_unknown_options(&config, kOptions));
  TraversalConfig c;
  c.min_level = QDB_TRY(config_integer(&config, "minLevel", -1));
  c.max_level = QDB_TRY(config_integer(&config, "maxLevel", -1));
  if (c.min_level < -1 || c.max_level < -1) return Unexpected(query_error("path depths must be >= -1"));
  // An unset minLevel counts as 0 here, so maxLevel 0 alone is accepted and yields just the start
  // nodes, while minLevel 3 with maxLevel 2 is refused.
  if (c.max_level != -1 && std::max<std::int64_t>(c.min_level, 0) > c.max_level) {
    return Unexpected(query_error("minLevel must not exceed maxLevel"));
  }
  c.bfs = QDB_TRY(config_bool_option(&config, "bfs", true));
  c.filter_start = QDB_TRY(config_bool_option(&config, "filterStartNode", false));
  c.optional = QDB_TRY(config_bool_option(&config, "optional", false));
  const bool expand = lower == "apoc.path.expandconfig";
  const std::string u = QDB_TRY(config_string(&config, "uniqueness", expand ? "RELATIONSHIP_PATH" : "NODE_GLOBAL"));
  if (u == "NONE") c.uniqueness = Uniqueness::None;
  else if (u == "NODE_PATH") c.uniqueness = Uniqueness::NodePath;
  else if (u == "NODE_GLOBAL") c.uniqueness = Uniqueness::NodeGlobal;
  else if (u == "RELATIONSHIP_PATH") c.uniqueness = Uniqueness::RelationshipPath;
  else if (u == "RELATIONSHIP_GLOBAL") c.uniqueness = Uniqueness::RelationshipGlobal;
  else return Unexpected(query_error("unsupported path uniqueness"));
  // Without a uniqueness rule a cycle can be followed round and round, so only a depth bound ends
  // the walk.
  if (expand && c.uniqueness == Uniqueness::None && c.max_level == -1) {
    return Unexpected(query_error("NONE uniqueness requires a finite maxLevel"));
  }
  // The subgraph walk queues paths without their history, so the path kinds would have nothing to
  // compare with.
  if (!expand && c.uniqueness != Uniqueness::NodeGlobal) {
    return Unexpected(query_error("subgraph procedures require NODE_GLOBAL uniqueness"));
  }
  c.limit = QDB_TRY(config_integer(&config, "limit", -1));
  if (c.limit < -1) return Unexpected(query_error("limit must be >= -1"));
  c.rel_filter = QDB_TRY(config_string(&config, "relationshipFilter", ""));
  const std::string label_filter = QDB_TRY(config_string(&config, "labelFilter", ""));
  c.end_nodes = QDB_TRY(config_node_set(config, "endNodes"));
  c.terminator_nodes = QDB_TRY(config_node_set(config, "terminatorNodes"));
  c.allowlist = QDB_TRY(config_node_set(config, "allowlistNodes"));
  c.denylist = QDB_TRY(config_node_set(config, "denylistNodes"));
  c.label_filter = parse_label_filter(label_filter);
  c.end_restrictions = !c.end_nodes.empty() || !c.terminator_nodes.empty();
  for (const auto& e : c.label_filter) c.end_restrictions |= e.op == '/' || e.op == '>';
  return c;
}

// "A:B" matches a node that has both labels. A name the view has no label id for matches no node.
// The labels are read before the "*" test, so a failed read is reported for that spec too.
Result<bool> label_spec_matches(const TxView& view, NodeId node, std::string_view spec) {
  const std::vector<LabelId> labels = QDB_TRY(view.node_labels(node));
  if (spec == "*") return true;
  for (std::string_view name : split(spec, ':')) {
    const std::optional<LabelId> id = view.label_id(name);
    if (!id || std::find(labels.begin(), labels.end(), *id) == labels.end()) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// One piece of a relationship filter ("TYPE", "<TYPE", "TYPE>", "*"), read
// once per walk rather than once per relationship the walk meets.
struct RelFilterPiece {
  std::string_view type;  // unused when any_type
  bool any_type = false;
  bool incoming = false;
  bool outgoing = false;
};

// Empty for an empty filter, which lets every relationship through.
std::vector<RelFilterPiece> parse_rel_filter(std::string_view filter) {
  // Each type is a view into the filter text, so the string passed in must outlive the pieces;
  // walk passes the one in its config.
  std::vector<RelFilterPiece> out;
  if (filter.empty()) return out;
  for (std::string_view piece : split(filter, '|')) {
    piece = trim(piece);
    RelFilterPiece p;
    // The arrows are noted before they are stripped, so "<KNOWS" becomes an incoming piece of type
    // "KNOWS", and a bare "<" an incoming piece of any type.
    p.incoming = piece.starts_with('<');
    p.outgoing = piece.ends_with('>');
    while (piece.starts_with('<')) piece.remove_prefix(1);
    while (piece.ends_with('>')) piece.remove_suffix(1);
    p.any_type = piece.empty() || piece == "*";
    p.type = piece;
    out.push_back(p);
  }
  return out;
}

// The record is the walk's own read of the relationship, shared with the step.
bool rel_filter_matches(const TxView& view, const RelRecord& rec, NodeId at, std::span<const RelFilterPiece> filter) {
  // Pieces are alternatives, and one that fits in both type and direction is enough. Direction is
  // judged from the node the walk stands on: incoming means that node is the target. A type whose
  // name is not found reads as empty and passes only any-type pieces.
  if (filter.empty()) return true;
  const std::string* type_name = view.rel_type_name(rec.type);
  const std::string_view type = type_name != nullptr ? std::string_view(*type_name) : std::string_view();
  for (const RelFilterPiece& piece : filter) {
    if (!piece.any_type && piece.type != type) continue;
    if (piece.incoming && rec.target != at) continue;
    if (piece.outgoing && rec.source != at) continue;
    return true;
  }
  return false;
}

// The side of a node every piece of the filter looks at: a filter whose
// pieces all follow outgoing (or all incoming) relationships needs only
// those, so the walk reads half the adjacency.
Direction filter_direction(std::span<const RelFilterPiece> filter) {
  // Must come before the tests below, since all_of is true for an empty range and an empty filter
  // would otherwise read outgoing relationships only. "A>|B>" gives Right and "A>|<B" gives
  // Undirected. This only narrows what is read; types are still checked per relationship.
  if (filter.empty()) return Direction::Undirected;
  const auto all = [&](bool RelFilterPiece::*side) {
    return std::all_of(filter.begin(), filter.end(), [&](const RelFilterPiece& p) { return p.*side; });
  };
  if (all(&RelFilterPiece::outgoing)) return Direction::Right;
  if (all(&RelFilterPiece::incoming)) return Direction::Left;
  return Direction::Undirected;
}

// Null gives no start nodes, hence an empty walk rather than an error. Repeated nodes in a list
// are kept here.
Result<std::vector<NodeId>> start_nodes(const Value& arg) {
  std::vector<NodeId> out;
  if (arg.is_null()) return out;
  if (arg.is(Value::Kind::List)) {
    for (const Value& e : arg.as_list()) out.push_back(QDB_TRY(expect_node_id(e)));
    return out;
  }
  out.push_back(QDB_TRY(expect_node_id(arg)));
  return out;
}

// Returns the accepted paths in the order they leave the queue. With whole_paths false each path
// keeps just its end node and depth, which is enough only under NodeGlobal.
Result<std::vector<PathState>> walk(const TxView& view, const TraversalConfig& c, const std::vector<NodeId>& starts,
                                    bool whole_paths) {
  std::deque<PathState> queue;
  DenseIdSet visited_nodes;
  DenseIdSet visited_rels;
  for (const NodeId s : starts) {
    // Every start is checked before the limit is looked at, so a missing node is an error even
    // with limit 0.
    if (!QDB_TRY(view.node_exists(s))) return Unexpected(EngineError::node_not_found(s.value));
    // Starts are marked as visited at once, so a repeated start is walked once and no path leads
    // back to a start.
    if (c.uniqueness == Uniqueness::NodeGlobal && !visited_nodes.insert(s.value)) continue;
    queue.push_back(PathState{{s}, {}, 0});
  }
  std::vector<PathState> results;
  if (c.limit == 0) return results;
  // Bounds queued and accepted paths together, since both are held in memory at the same time.
  const auto too_many = [&] { return queue.size() + results.size() > kMaxTraversalPaths; };
  std::uint64_t pops = 0;
  std::vector<RelId> candidates;
  const std::vector<RelFilterPiece> rel_filter = parse_rel_filter(c.rel_filter);
  const Direction reach = filter_direction(rel_filter);
  while (!queue.empty()) {
    if (++pops % kPollEvery == 0) QDB_TRY(check_query_control());
    // Taking from the front makes the walk breadth first, from the back depth first; new paths go
    // to the back in both cases.
    PathState path = c.bfs ? std::move(queue.front()) : std::move(queue.back());
    if (c.bfs) queue.pop_front();
    else queue.pop_back();
    const NodeId x = path.nodes.back();
    const auto d = static_cast<std::int64_t>(path.depth);
    // Applies to start nodes too, whatever filterStartNode says, and drops the path without
    // returning or extending it.
    if (c.denylist.contains(x.value)) continue;
    bool is_end = c.end_nodes.contains(x.value);
    bool is_term = c.terminator_nodes.contains(x.value);
    bool allow_matched = false, has_allow = false, denied = false;
    // All entries are looked at, since a later one can still deny the node or make it an end. With
    // "+Person|>Company", a Company node matches no allow entry but passes as an end node, while a
    // Person node is walked through without being returned.
    for (const LabelFilterEntry& e : c.label_filter) {
      if (e.op == '+') has_allow = true;
      if (!QDB_TRY(label_spec_matches(view, x, e.spec))) continue;
      if (e.op == '+') allow_matched = true;
      if (e.op == '-') denied = true;
      if (e.op == '/') is_term = true;
      if (e.op == '>') is_end = true;
    }
    // Unless filterStartNode is set, a start node skips the label and allowlist filters, is
    // returned without being an end node, and is extended even if it is a terminator.
    const bool judged = d > 0 || c.filter_start;
    if (judged) {
      if (denied) continue;
      if (has_allow && !allow_matched && !is_end && !is_term) continue;
      if (!c.allowlist.empty() && !c.allowlist.contains(x.value) && !is_end && !is_term) continue;
    }
    // Returning and extending are independent: with minLevel 2 a path of depth 1 is extended but
    // not returned, and with maxLevel 2 a path of depth 2 is returned but not extended.
    const bool accept = d >= c.min_level && (!judged || !c.end_restrictions || is_end || is_term);
    const bool extend = (c.max_level == -1 || d < c.max_level) && (!judged || !is_term);
    if (extend) {
      QDB_TRY(view.node_rels_into(x, reach, candidates));
      // Sorting by id makes the order of results independent of the order the view lists
      // relationships in, and dropping duplicates keeps one listed twice from being followed
      // twice.
      std::sort(candidates.begin(), candidates.end());
      candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
      // The queue's back is popped first, so candidates 3, 5 and 9 are pushed as 9, 5, 3 and the
      // lowest id is followed first.
      if (!c.bfs) std::reverse(candidates.begin(), candidates.end());
      for (const RelId r : candidates) {
        const std::optional<RelRecord> rec = QDB_TRY(view.rel_record(r));
        if (!rec) return Unexpected(EngineError::rel_not_found(r.value));
        // Has to precede the uniqueness switch: there insert marks a node or relationship as
        // visited, and one the filter rejects must stay open to another route.
        if (!rel_filter_matches(view, *rec, x, rel_filter)) continue;
        // A self-loop has x at both ends, so y is x again.
        const NodeId y = rec->source == x ? rec->target : rec->source;
        switch (c.uniqueness) {
          case Uniqueness::None:
            break;
          case Uniqueness::NodePath:
            if (std::find(path.nodes.begin(), path.nodes.end(), y) != path.nodes.end()) continue;
            break;
          case Uniqueness::RelationshipPath:
            if (std::find(path.rels.begin(), path.rels.end(), r) != path.rels.end()) continue;
            break;
          case Uniqueness::NodeGlobal:
            // Marked when queued rather than when popped, so a node is in the queue at most once.
            // In a breadth-first walk it is therefore reached at its least depth.
            if (!visited_nodes.insert(y.value)) continue;
            break;
          case Uniqueness::RelationshipGlobal:
            if (!visited_rels.insert(r.value)) continue;
            break;
        }
        if (whole_paths) {
          // Each step copies the path so far, as the other candidates still extend the same one.
          PathState next = path;
          next.nodes.push_back(y);
          next.rels.push_back(r);
          next.depth = path.depth + 1;
          queue.push_back(std::move(next));
        } else {
          queue.push_back(PathState{{y}, {}, path.depth + 1});
        }
        // Checked after each push, because a single node with many relationships could pass the
        // cap by far before the next pop.
        if (too_many()) {
          return Unexpected(query_error(
              "path expansion exceeds {} queued and accepted paths; set maxLevel or limit, or a stricter uniqueness",
              kMaxTraversalPaths));
        }
      }
    }
    if (accept) {
      // Moves the path away, so this has to follow the expansion that copies from it.
      results.push_back(std::move(path));
      // Stops with paths still queued, and comes before the cap so that reaching the limit ends
      // the walk normally.
      if (c.limit != -1 && static_cast<std::int64_t>(results.size()) >= c.limit) break;
      if (too_many()) {
        return Unexpected(query_error(
            "path expansion exceeds {} queued and accepted paths; set maxLevel or limit, or a stricter uniqueness",
            kMaxTraversalPaths));
      }
    }
  }
  return results;
}

// Nodes and relationships alternate, so a path of two steps becomes node, relationship, node,
// relationship, node, and one of depth 0 a list of one node.
Result<Value> path_value(const TxView& view, const PathState& p) {
  std::vector<Value> items;
  for (std::size_t i = 0; i < p.nodes.size(); ++i) {
    items.push_back(QDB_TRY(node_to_map(view, p.nodes[i])));
    if (i < p.rels.size()) items.push_back(QDB_TRY(rel_to_map(view, p.rels[i])));
  }
  return Value::list(std::move(items));
}

}  // namespace

Result<ProcedureOutput> call_traversal_procedure(std::string_view lower, const TxView& view,
                                                 std::span<const Value> args) {
  if (lower != "apoc.path.expandconfig" && lower != "apoc.path.subgraphnodes" && lower != "apoc.path.subgraphall") {
    return Unexpected(query_error("unknown traversal procedure `{}`", lower));
  }
  QDB_TRY(check_arity(args.size(), 2, 2));
  const ValueMap* config = QDB_TRY(expect_map_arg(args[1]));
  const TraversalConfig c = QDB_TRY(read_config(lower, *config));
  const std::vector<NodeId> starts = QDB_TRY(start_nodes(args[0]));
  const std::vector<PathState> paths = QDB_TRY(walk(view, c, starts, lower == "apoc.path.expandconfig"));
  ProcedureOutput out;
  if (lower == "apoc.path.expandconfig") {
    out.columns = {"path"};
    for (const PathState& p : paths) out.rows.push_back({QDB_TRY(path_value(view, p))});
    // With optional set, a walk that finds nothing gives one row holding null instead of no rows.
    if (out.rows.empty() && c.optional) out.rows.push_back({Value::null()});
    return out;
  }
  std::vector<std::uint64_t> reached;
  reached.reserve(paths.size());
  for (const PathState& p : paths) reached.push_back(p.nodes.back().value);
  // Nodes are returned in id order, not in the order the walk met them, and the binary search in
  // is_reached depends on this sort.
  std::sort(reached.begin(), reached.end());
  reached.erase(std::unique(reached.begin(), reached.end()), reached.end());
  const auto is_reached = [&](std::uint64_t n) { return std::binary_search(reached.begin(), reached.end(), n); };
  std::vector<Value> nodes;
  for (const std::uint64_t n : reached) nodes.push_back(QDB_TRY(node_to_map(view, NodeId(n))));
  if (lower == "apoc.path.subgraphnodes") {
    out.columns = {"node"};
    for (Value& n : nodes) out.rows.push_back({std::move(n)});
    if (out.rows.empty() && c.optional) out.rows.push_back({Value::null()});
    return out;
  }
  std::vector<Value> rels;
  // Goes through every relationship id of the view, so the cost grows with the graph rather than
  // with the subgraph. Only the two ends are tested: a relationship between reached nodes is
  // included even if the filter kept the walk from following it.
  for (const RelId r : all_rel_ids_sorted(view)) {
    const std::optional<RelRecord> rec = QDB_TRY(view.rel_record(r));
    if (rec && is_reached(rec->source.value) && is_reached(rec->target.value)) {
      rels.push_back(QDB_TRY(rel_to_map(view, r)));
    }
  }
  // Gives exactly one row, with empty lists when nothing was reached, so optional has no effect
  // here.
  out.columns = {"nodes", "relationships"};
  out.rows.push_back({Value::list(std::move(nodes)), Value::list(std::move(rels))});
  return out;
}

}  // namespace qdb::exec

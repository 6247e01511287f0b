// tx_view.h: TxView, what query execution reads the graph through: the
// database and, for a statement that must not see the live state, a read
// context (the commit it is pinned to and the pending view of an open unit
// it is not part of).
//
// A unit of work applies its writes to the stores at once, so a statement
// inside the unit, and any statement without a context, reads the live state.
// With a context every read asks the kept versions first (the committed
// versions at the pinned commit, then the pending view's before-images) and
// the live state only when neither holds the key. The version lookups are the
// store's (qdb::TxView); this view adds the database's guarded reads, the
// token names, and reports store errors instead of taking them for absence:
// only "not found" means absent.
//
// This is the one place execution calls the Database: everything above it
// reads through a TxView.
//
// A view is used by one thread at a time; copies (one per parallel worker)
// share the database, the read context and the cached token names, and only
// read them. It runs under the database's shared access.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "db/index_queries.h"
#include "query/parser/ast.h"
#include "store/prop_table.h"
#include "store/tx_view.h"
#include "util/error.h"
#include "value/ids.h"
#include "value/spatial_value.h"
#include "value/value.h"

namespace qdb {
class Database;
}

namespace qdb::exec {

// One pattern of the schema view: a relationship type between two labels,
// given by their positions in the caller's label list.
struct SchemaRelPattern {
  std::string type;
  std::size_t start = 0;
  std::size_t end = 0;
  auto operator<=>(const SchemaRelPattern&) const = default;
};

class TxView {
 public:
  // The context, when given, must outlive the view and its copies.
  explicit TxView(Database& db, const ReadContext* context = nullptr);

  Database& database() const { return *db_; }
  const ReadContext* context() const { return context_; }
  bool has_read_context() const { return context_ != nullptr; }
  // The store's view with the same context, for the store's scans.
  const qdb::TxView& store_view() const { return store_; }

  // Existence: false for a node or relationship the view does not show;
  // other errors of the store are returned.
  Result<bool> node_exists(NodeId node) const;
  Result<std::optional<RelRecord>> rel_record(RelId rel) const;
  // Ascending label ids; NodeNotFound when the view does not show the node.
  Result<std::vector<LabelId>> node_labels(NodeId node) const;
  Result<bool> node_has_label(LabelId label, NodeId node) const;
  // Whether the node carries every one of the labels; fails as
  // node_labels_of does, without copying the node's labels.
  Result<bool> node_has_labels(NodeId node, std::span<const LabelId> labels) const;
  // The node's relationships for the direction, with no type filter: the
  // store's adjacency order (outgoing first for Undirected, so a self-loop
  // comes twice), then, with a context, the relationships only kept versions
  // still show, ascending. Empty for a node the view does not show.
  Result<std::vector<RelId>> node_rels(NodeId node, Direction dir) const;
  // The same into a list the caller keeps between calls (cleared first), so
  // a walk over many nodes reuses one allocation.
  Result<> node_rels_into(NodeId node, Direction dir, std::vector<RelId>& out) const;
  // The same relationships each with its record, those the view does not
  // show left out: an expansion step's read. Without kept versions of the
  // node's relationships it comes from the store's lists in one go (no
  // record lookup per relationship where the lists name type and ends).
  Result<> node_steps_into(NodeId node, Direction dir, std::vector<RelStep>& out) const;
  // node_steps_into of each node in turn, appended to out (cleared first);
  // ends receives per node the end of its steps in out, and on an error
  // holds the nodes read before it. Without a context the store reads the
  // nodes' memory ahead (GraphStore::rel_steps_of).
  Result<> node_steps_of(std::span<const NodeId> nodes, Direction dir, std::vector<RelStep>& out,
                         std::vector<std::size_t>& ends) const;
  // The one-step expansion of many nodes: per node in turn, the steps
  // node_steps_into lists whose type is one of the types (any when empty),
  // an undirected self-loop once, appended to out with its far end. Without
  // a context from the store's lists in one pass (GraphStore::typed_steps_of).
  // On an error, out holds the steps of the nodes before it.
  Result<> typed_steps_of(std::span<const NodeId> nodes, Direction dir, std::span<const RelTypeId> types,
                          TypedSteps& out) const;
  // How many of node_steps_into's relationships have one of the types (any
  // type when `types` is empty), without listing them.
  Result<std::uint64_t> count_node_steps(NodeId node, Direction dir, std::span<const RelTypeId> types) const;
  // A hint that node_steps_into will soon read the node; changes nothing.
  void prefetch_steps(NodeId node) const;
  // None when the element has no such property; NodeNotFound / RelNotFound
  // when the view does not show it.
  Result<std::optional<Value>> node_property(NodeId node, PropKeyId key) const;
  Result<std::optional<Value>> rel_property(RelId rel, PropKeyId key) const;
  // Whether kept versions list relationship changes of the node.
  bool adjacency_changed(NodeId node) const;

  // Direct reads for loops over many nodes the view shows: true when the
  // view reads the live state of properties held in memory (no context, no
  // paged graph, nothing staged), after the storage guard node_property
  // checks on every read; resident_node_properties may then be used.
  Result<bool> reads_resident_properties() const;
  // A reader of the nodes' values of the key where the store holds them:
  // what node_property answers for nodes the view shows, uncopied (null
  // for none).
  PropTable<Value>::KeyReader resident_node_properties(PropKeyId key) const;

  // Token lookups; a name the database never defined has no id, an id
  // without a name in its table has no name.
  std::optional<LabelId> label_id(std::string_view name) const;
  std::optional<RelTypeId> rel_type_id(std::string_view name) const;
  std::optional<PropKeyId> prop_key_id(std::string_view name) const;
  const std::string* label_name(LabelId id) const;
  const std::string* rel_type_name(RelTypeId id) const;
  const std::string* prop_key_name(PropKeyId id) const;

  // ---- listings of the whole graph (graph_listing.cpp) ------------------------
  // Without a context the store's own listings in the store's order; with
  // one, the store's ids and the kept versions' merged, ascending, each id
  // once, and only those the view sees. None of them fails: an element whose
  // lookup fails is left out.
  void node_ids(std::vector<NodeId>& out) const;
  void rel_ids(std::vector<RelId>& out) const;
  // Only relationships of the type, when one is given.
  void rel_triples(std::optional<RelTypeId> type, std::vector<RelWithEnds>& out) const;
  // Adds (type name, position of a start label, position of an end label)
  // for every relationship the view sees whose ends carry listed labels.
  void schema_rel_patterns(const std::vector<std::string>& labels, std::set<SchemaRelPattern>& out) const;

  // ---- queries of the named indexes (index_queries.cpp) -----------------------
  // The database's query without a context; with one, the stored answer
  // corrected for every node the kept versions name, so the answer is what
  // this view sees. Errors of the index, of the storage guard and of an
  // overlay read end the query.
  Result<std::vector<IndexHit>> point_within_distance(std::string_view index, const GeoPoint& point,
                                                      double distance) const;
  Result<std::vector<IndexHit>> point_nearest(std::string_view index, const GeoPoint& point, std::uint64_t k) const;
  Result<std::vector<IndexHit>> vector_query(std::string_view index, std::uint64_t k, const std::vector<double>& query,
                                             std::optional<std::uint64_t> breadth) const;
  Result<std::vector<NodeId>> spatial_intersects(std::string_view index, const SpatialValue& shape) const;
  Result<std::vector<IndexHit>> fulltext_query(std::string_view label, std::string_view property,
                                               std::string_view query, std::optional<std::uint64_t> limit) const;
  // The property as an index of (label, key) holds it for the node: none
  // when the view does not see the node, it lacks the label or the property.
  Result<std::optional<Value>> indexed_value(NodeId node, LabelId label, PropKeyId key) const;

 private:
  Result<void> remeasure_point_overlay(std::vector<IndexHit>& hits, const std::vector<std::uint64_t>& overlay,
                                       std::string_view index, const GeoPoint& point,
                                       std::optional<double> limit) const;
  // Names by id; an id without a name has none.
  using NameTable = std::vector<std::optional<std::string>>;
  struct TokenNames {
    NameTable labels;
    NameTable rel_types;
    NameTable prop_keys;
  };
  // The token names, read again when an id lies beyond them (a token the
  // statement itself defined).
  const TokenNames& names_for(const NameTable TokenNames::*table, std::uint32_t id) const;
  // The kept state of the key, or null when the live state decides.
  const Version* kept(const VersionKey& key) const { return store_.kept(key); }
  Result<bool> store_has_node(NodeId node) const;
  Result<std::vector<RelId>> store_adjacency(NodeId node, Direction dir) const;
  Result<> store_adjacency_into(NodeId node, Direction dir, std::vector<RelId>& out) const;

  Database* db_;
  const ReadContext* context_;
  qdb::TxView store_;
  mutable std::shared_ptr<const TokenNames> names_;
  // The last property keys resolved, by name: a statement reads the same
  // few keys on every row, and an id once given never changes, so a hit
  // spares the database's token lookup. Names without an id are not kept:
  // the statement may yet define them.
  struct KeyEntry {
    std::string name;
    PropKeyId id;
  };
  static constexpr std::size_t kKeyEntries = 4;
  mutable std::array<KeyEntry, kKeyEntries> key_cache_{};
  mutable std::size_t key_cache_used_ = 0;
  mutable std::size_t key_cache_next_ = 0;
};

// Property values of a batch of nodes read ahead of the rows that read them
// (a label scan's nodes, ascending ids), chunk by chunk instead of a record
// lookup per row. While a NodeColumnScope installs them on a thread, a view
// of the same database without a read context answers node_property there
// from them for each (node, key) they cover: the values node_property would
// read, as long as nothing writes while the scope is open. A view with a
// read context reads per key (its kept versions decide), and so do the
// databases that do not keep properties in pages: their columns cover
// nothing. Borrows the node list, which must outlive the columns.
class NodeColumns {
 public:
  NodeColumns() = default;
  static Result<NodeColumns> read(const TxView& view, std::span<const NodeId> nodes, std::vector<PropKeyId> keys);

  bool empty() const { return db_ == nullptr; }
  std::span<const NodeId> nodes() const { return nodes_; }
  // The value of key `key` (a position in the key list) of the batch's
  // node `node` (a position in the batch): none when the node lacks it;
  // null when the pair is not covered.
  const std::optional<Value>* at(std::size_t node, std::size_t key) const {
    if (db_ == nullptr || !covered_[node]) return nullptr;
    return refs_[node * keys_.size() + key];
  }
  // The same by ids.
  const std::optional<Value>* find(const Database* db, NodeId node, PropKeyId key) const;

 private:
  const Database* db_ = nullptr;
  std::span<const NodeId> nodes_;
  std::vector<PropKeyId> keys_;
  // Node by node, keys_.size() each, into the values `held_` keeps.
  const std::optional<Value>* const* refs_ = nullptr;
  std::shared_ptr<const void> held_;
  std::vector<bool> covered_;
  // Rows read their nodes mostly in batch order: the last position found.
  mutable std::size_t cursor_ = 0;
};

// The positions (ascending) of the nodes (ascending) that a kept column of
// the stored property chunks does not show holding an integer of the key at
// or past `bound` (at or below it when `descending`): the nodes to be read
// the usual way (NodeColumns or a lookup). False, with nothing read, for a
// view with a read context or a database that keeps no property pages.
Result<bool> read_kept_node_ints_past(const TxView& view, std::span<const NodeId> nodes, PropKeyId key,
                                      std::int64_t bound, bool descending, std::vector<std::uint32_t>& rest);

// Installs columns on the calling thread for its lifetime (the previous
// ones, if any, come back after it).
class NodeColumnScope {
 public:
  explicit NodeColumnScope(const NodeColumns& columns);
  ~NodeColumnScope();
  NodeColumnScope(const NodeColumnScope&) = delete;
  NodeColumnScope& operator=(const NodeColumnScope&) = delete;

 private:
  const NodeColumns* previous_;
};

// The node's labels as the view shows them; without a context straight from
// the store's record (same result, same errors).
Result<std::vector<LabelId>> node_labels_of(const TxView& view, NodeId node);

// Property keys and (key, value) pairs. Without a context the database's
// answers in the store's order; with one, ascending key ids of the
// properties the view shows.
Result<std::vector<PropKeyId>> node_property_keys(const TxView& view, NodeId node);
Result<std::vector<PropKeyId>> rel_property_keys(const TxView& view, RelId rel);
Result<std::vector<std::pair<PropKeyId, Value>>> node_properties_map(const TxView& view, NodeId node);
Result<std::vector<std::pair<PropKeyId, Value>>> rel_properties_map(const TxView& view, RelId rel);

// The node ids a node-id seek asks for: each non-negative Int (and, inside
// lists, each such element, recursively) not seen before whose node the view
// shows, appended to out in first-seen order. Other values add nothing.
Result<> collect_visible_node_ids(const TxView& view, const Value& ids, std::unordered_set<std::uint64_t>& seen,
                                  std::vector<NodeId>& out);

// A node's relationship ids for the direction as the view shows them
// (TxView::node_rels, which takes the kept versions, the paged lists or
// the node's slot as the view reads): the walk of one node's relationships
// whose records the caller reads itself.
inline Result<std::vector<RelId>> node_rel_iter(const TxView& view, NodeId node, Direction dir) {
  return view.node_rels(node, dir);
}

}  // namespace qdb::exec

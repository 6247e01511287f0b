// The named-index queries of TxView. The index structures always describe
// the stored graph; a view with a read context may see some nodes otherwise
// (a pinned reader, a reader outside an open unit). Exactly those nodes, the
// ones the kept versions name, are taken out of the stored answer and
// measured again on the values this view sees.
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "db/database.h"
#include "db/index_queries.h"
#include "db/spatial_scan.h"
#include "index/fulltext_index.h"
#include "index/point_index.h"
#include "index/secondary_index.h"
#include "index/spatial_index.h"
#include "index/vector_index.h"
#include "index/vector_similarity.h"
#include "query/control/query_control.h"
#include "query/exec/tx_view.h"
#include "spatial/spatial_ops.h"
#include "store/versions.h"
#include "value/shape.h"

namespace qdb::exec {
namespace {

// Keeps a widened k from wrapping: with k at 2^64-1 and 3 overlay nodes, a plain sum would ask the
// index for 2 hits, while this one stays at the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t s = 0;
  return __builtin_add_overflow(a, b, &s) ? std::numeric_limits<std::uint64_t>::max() : s;
}

// A measure that does not compare (NaN) orders by node id alone: as the
// last of its kind, so that the order stays a strict weak one.
double sort_key(double m, bool ascending) {
  if (std::isnan(m)) return ascending ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
  return m;
}

// Equal scores fall back to the lower node id, so the order does not depend on whether a hit came
// from the index or was measured again. Distances are ordered ascending, similarities descending.
void order_hits(std::vector<IndexHit>& hits, bool ascending) {
  std::ranges::stable_sort(hits, [ascending](const IndexHit& a, const IndexHit& b) {
    const double x = sort_key(a.score, ascending), y = sort_key(b.score, ascending);
    if (x != y) return ascending ? x < y : x > y;
    return a.node.value < b.node.value;
  });
}

// Has to run before the remeasured hits are appended: it goes by node id alone and would remove
// those as well.
void drop_overlay_hits(std::vector<IndexHit>& hits, const std::unordered_set<std::uint64_t>& overlay) {
  std::erase_if(hits, [&](const IndexHit& h) { return overlay.contains(h.node.value); });
}

// The result points into `defs`, so the caller must keep that vector alive and unchanged while
// using it; null when no definition has the name.
const PointIndexDef* find_point_index(const std::vector<PointIndexDef>& defs, std::string_view name) {
  const auto it = std::ranges::find_if(defs, [&](const PointIndexDef& d) { return d.name == name; });
  return it == defs.end() ? nullptr : &*it;
}

// Every node the view's kept versions name, ascending and each once, those
// the view no longer sees included: their stored index entries must go.
std::vector<std::uint64_t> versioned_nodes(const qdb::TxView& store, const ReadContext* context) {
  std::vector<std::uint64_t> out;
  // Without a read context there is no overlay, and the callers return the stored answer.
  if (context == nullptr) return out;
  const auto collect = [&](const Versions& vs) {
    vs.for_each_key([&](const VersionKey& key) {
      if (key.names_node()) out.push_back(key.id);
    });
  };
  // Committed versions count only for a context with a snapshot, pending ones whenever the context
  // has them; both can apply at once.
  if (context->snapshot && store.sources().committed != nullptr) collect(*store.sources().committed);
  if (context->pending) collect(*context->pending);
  // unique removes only neighbouring duplicates, hence the sort first: keys naming nodes 7, 3, 7
  // become 3, 7. Without this a node named by several versions would be measured, and returned,
  // more than once.
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

// None means that the node has no place in the index for this view: it is not there or lacks the
// label. Callers skip such a node, or record it as having no document, whereas a real failure ends
// the query.
Result<std::optional<Value>> TxView::indexed_value(NodeId node, LabelId label, PropKeyId key) const {
  if (!QDB_TRY(node_exists(node)) || !QDB_TRY(node_has_label(label, node))) return std::optional<Value>();
  auto v = node_property(node, key);
  // Only a missing node is turned into none; any other error leaves through `v`.
  if (!v && v.error().kind() == EngineError::Kind::NodeNotFound) return std::optional<Value>();
  return v;
}

// Replaces the stored hits of the overlay's nodes with their distances as
// this view sees them, keeping those within `limit` (all with none), in distance order.
Result<void> TxView::remeasure_point_overlay(std::vector<IndexHit>& hits, const std::vector<std::uint64_t>& overlay,
                                             std::string_view index, const GeoPoint& point, std::optional<double> limit) const {
  const std::vector<PointIndexDef> defs = db_->point_indexes().point_index_defs();
  const PointIndexDef* def = find_point_index(defs, index);
  if (def == nullptr) return Unexpected(no_point_index(index));
  drop_overlay_hits(hits, std::unordered_set<std::uint64_t>(overlay.begin(), overlay.end()));
  for (const std::uint64_t id : overlay) {
    const std::optional<Value> v = QDB_TRY(indexed_value(NodeId(id), def->label, def->key));
    // A node whose value is no longer a point stays out, and its stored hit has already been
    // dropped.
    if (!v || !v->is(Value::Kind::Point)) continue;
    const std::optional<double> d = point_distance(v->as_point(), point);
    // The limit is inclusive: at a limit of 5.0 a distance of exactly 5.0 is kept. A pair of
    // points without a distance gives no hit.
    if (d && (!limit || *d <= *limit)) hits.push_back(IndexHit{NodeId(id), *d});
  }
  order_hits(hits, true);
  return {};
}

// The index is asked with the caller's own distance, with no widening: dropping overlay nodes
// cannot hide another node that lies within it.
Result<std::vector<IndexHit>> TxView::point_within_distance(std::string_view index, const GeoPoint& point,
                                                           double distance) const {
  const std::vector<std::uint64_t> overlay = versioned_nodes(store_, context_);
  std::vector<IndexHit> hits = QDB_TRY(db_->index_queries().point_within_distance(index, point, distance));
  if (overlay.empty()) return hits;
  QDB_TRY(remeasure_point_overlay(hits, overlay, index, point, distance));
  return hits;
}

// Asks the index for k plus one hit per overlay node, since each of those may take a place and
// then be dropped. With k = 3 and 2 overlay nodes it asks for 5; if both are among them, 3
// unaffected nodes still remain to compete with the remeasured ones.
Result<std::vector<IndexHit>> TxView::point_nearest(std::string_view index, const GeoPoint& point,
                                                   std::uint64_t k) const {
  const std::vector<std::uint64_t> overlay = versioned_nodes(store_, context_);
  std::vector<IndexHit> hits =
      QDB_TRY(db_->index_queries().point_nearest(index, point, saturating_add(k, overlay.size())));
  if (overlay.empty()) return hits;
  QDB_TRY(remeasure_point_overlay(hits, overlay, index, point, std::nullopt));
  // The cut comes after the merged hits are ordered; cutting earlier could lose a remeasured node
  // that is nearer than a stored one.
  if (hits.size() > k) hits.resize(static_cast<std::size_t>(k));
  return hits;
}

// Works like point_nearest, with the highest score first: widen k, drop the overlay's stored hits,
// score those nodes on the view's values, order, cut to k. A definition with 0 dimensions accepts
// a query of any length.
Result<std::vector<IndexHit>> TxView::vector_query(std::string_view index, std::uint64_t k,
                                                  const std::vector<double>& query,
                                                  std::optional<std::uint64_t> breadth) const {
  const std::vector<VectorIndexDef> defs = vector_index_defs(db_->vector_indexes());
  const auto def = std::ranges::find_if(defs, [&](const VectorIndexDef& d) { return d.name == index; });
  // A vector of another length scores nothing, which would read as an empty
  // answer rather than the caller's mistake.
  if (def != defs.end() && def->dimensions != 0 && query.size() != def->dimensions) {
    return Unexpected(query_error("vector index `{}` holds vectors of {} dimensions; the query vector has {}", index,
                                  def->dimensions, query.size()));
  }
  const std::vector<std::uint64_t> overlay = versioned_nodes(store_, context_);
  std::vector<IndexHit> hits =
      QDB_TRY(db_->index_queries().vector_nearest(index, saturating_add(k, overlay.size()), query, breadth));
  if (overlay.empty()) {
    if (hits.size() > k) hits.resize(static_cast<std::size_t>(k));
    return hits;
  }
  if (def == defs.end()) return Unexpected(no_vector_index_error(index));
  drop_overlay_hits(hits, std::unordered_set<std::uint64_t>(overlay.begin(), overlay.end()));
  for (const std::uint64_t id : overlay) {
    const std::optional<Value> v = QDB_TRY(indexed_value(NodeId(id), def->label, def->property));
    // Ints and floats may be mixed, so [1, 2.5] is scored as 1.0, 2.5. One element of another
    // kind, or a wrong length, leaves the node out without an error.
    if (!v || !v->is(Value::Kind::List)) continue;
    std::vector<double> vec;
    bool numbers = true;
    for (const Value& e : v->as_list()) {
      if (e.is(Value::Kind::Int)) vec.push_back(static_cast<double>(e.as_int()));
      else if (e.is(Value::Kind::Float)) vec.push_back(e.as_float());
      else numbers = false;
    }
    if (!numbers || (def->dimensions != 0 && vec.size() != def->dimensions)) continue;
    if (const auto score = vector_similarity(def->similarity, query, vec)) hits.push_back(IndexHit{NodeId(id), *score});
  }
  order_hits(hits, false);
  if (hits.size() > k) hits.resize(static_cast<std::size_t>(k));
  return hits;
}

// Hits carry no score here, so the merged answer is ordered by node id. Overlay nodes are tested
// with the same "intersects" predicate on the shape this view sees.
Result<std::vector<NodeId>> TxView::spatial_intersects(std::string_view index, const SpatialValue& shape) const {
  const std::vector<std::uint64_t> overlay = versioned_nodes(store_, context_);
  std::vector<NodeId> nodes = QDB_TRY(spatial_index_scan(*db_, index, shape));
  if (overlay.empty()) return nodes;
  const SpatialIndexSet& set = *db_->index_kinds().find_set<SpatialIndexSet>();
  const std::vector<SpatialIndexDef> defs = set.spatial_index_defs();
  const auto def = std::ranges::find_if(defs, [&](const SpatialIndexDef& d) { return d.name == index; });
  if (def == defs.end()) return Unexpected(no_spatial_index(index));
  const std::unordered_set<std::uint64_t> seen(overlay.begin(), overlay.end());
  std::erase_if(nodes, [&](NodeId n) { return seen.contains(n.value); });
  for (const std::uint64_t id : overlay) {
    // The predicate runs on whole shapes, so the statement's control is checked before each node.
    QDB_TRY(check_query_control());
    const std::optional<Value> v = QDB_TRY(indexed_value(NodeId(id), def->label, def->key));
    if (!v || !v->is(Value::Kind::Spatial)) continue;
    // A value of another kind would have failed the index's kind check.
    const SpatialValue& s = v->as_spatial();
    if (s.domain != shape.domain || s.srid != shape.srid || s.dimensions != shape.dimensions) continue;
    if (QDB_TRY(spatial_predicate(s, "intersects", shape))) nodes.push_back(NodeId(id));
  }
  std::ranges::sort(nodes, [](NodeId a, NodeId b) { return a.value < b.value; });
  return nodes;
}

// With an overlay, the stored hits are not patched afterwards: the view's documents go into the
// search itself. The limit is therefore applied with them in place, and neither a wider limit nor
// a later cut is needed.
Result<std::vector<IndexHit>> TxView::fulltext_query(std::string_view label, std::string_view property,
                                                    std::string_view query, std::optional<std::uint64_t> limit) const {
  const std::vector<std::uint64_t> overlay = versioned_nodes(store_, context_);
  if (overlay.empty()) return db_->index_queries().fulltext_search_on(label, property, query, limit);
  QDB_TRY(db_->check_storage_healthy());
  const std::optional<LabelId> l = db_->label_id(label);
  const std::optional<PropKeyId> k = db_->prop_key_id(property);
  // A label or property name without an id cannot have an index, so it gives the same error as a
  // missing one.
  if (!l || !k) return Unexpected(no_fulltext_index(label, property));
  PendingDocuments replaced;
  for (const std::uint64_t id : overlay) {
    const std::optional<Value> v = QDB_TRY(indexed_value(NodeId(id), *l, *k));
    std::optional<std::vector<std::string>> doc;
    if (v && v->is(Value::Kind::String)) {
      doc = fulltext_tokens(v->as_string());
    } else if (v && v->is(Value::Kind::List)) {
      // A list is one document made of its strings' tokens in list order; other elements are
      // skipped, so ["red fox", 7, "den"] counts as "red fox" and "den". A list without strings
      // gives an empty document, not none.
      doc.emplace();
      for (const Value& e : v->as_list()) {
        if (!e.is(Value::Kind::String)) continue;
        for (std::string& t : fulltext_tokens(e.as_string())) doc->push_back(std::move(t));
      }
    }
    // Every overlay node gets an entry, even without a document, because the entry is what tells
    // the search to set the stored one aside.
    replaced.emplace(id, std::move(doc));
  }
  const std::vector<std::string> terms = fulltext_tokens(query);
  std::optional<std::size_t> keep;
  // Capped before the cast, which would otherwise wrap a large limit where size_t is narrower than
  // 64 bits.
  if (limit) keep = static_cast<std::size_t>(std::min<std::uint64_t>(*limit, SIZE_MAX));
  const auto found = QDB_TRY(db_->fulltext_indexes().fulltext_search(*l, *k, terms, replaced, keep));
  // No result at all means no index on this pair; a search that matches nothing gives an empty
  // list instead.
  if (!found) return Unexpected(no_fulltext_index(label, property));
  std::vector<IndexHit> hits;
  hits.reserve(found->size());
  for (const FulltextHit& h : *found) hits.push_back(IndexHit{h.node, h.score});
  return hits;
}

}  // namespace qdb::exec

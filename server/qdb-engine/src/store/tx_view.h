// tx_view.h: TxView, what a reader of one database reads the graph through:
// the database's stores and, for a reader that must not see the live state,
// a read context (the commit it is pinned to, and the pending view of an open
// unit it is not part of).
//
// The reading rule for one element state: with a snapshot, the committed
// version store at it decides when it holds a version; else the pending view
// (read at kPendingSnapshot) when it holds one; else the live stores. A view
// without a read context reads the live stores only.
//
// A view borrows the stores; it runs under the database's shared access,
// during which the committed version store does not change. Pending views
// are immutable and shared.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "index/label_index.h"
#include "store/adjacency.h"
#include "store/graph.h"
#include "store/property_store.h"
#include "storage/record_loc.h"
#include "store/versions.h"
#include "util/error.h"
#include "util/function_ref.h"

namespace qdb {

class PagedGraph;

// The stores of one database that a view reads. props and labels may be
// absent for readers that need neither. With a paged graph, it holds the
// live properties and labels instead of props and labels.
struct ViewSources {
  const GraphStore* graph = nullptr;
  const Versions* committed = nullptr;
  const PropertyStore* props = nullptr;
  const LabelIndex* labels = nullptr;
  const RecordReader* log = nullptr;  // the commit-log handle for property reads
  const PagedGraph* paged = nullptr;
};

struct ReadContext {
  std::optional<std::uint64_t> snapshot;
  std::shared_ptr<const Versions> pending;
  // The first node and relationship ids not yet taken when the snapshot was
  // taken. Ids only grow past them by creations after it, which the snapshot
  // cannot see, so its scans stop there without testing each newer element;
  // a reused id lies below and is tested as any other. Open-ended when
  // unknown.
  std::uint64_t node_bound = UINT64_MAX;
  std::uint64_t rel_bound = UINT64_MAX;
};

// Drops the ids of an ascending list at or past the bound (a view's
// node_bound or rel_bound).
template <class Id>
void cut_at_bound(std::vector<Id>& ids, std::uint64_t bound) {
  if (bound == UINT64_MAX) return;
  ids.erase(std::ranges::lower_bound(ids, bound, {}, [](Id id) { return id.value; }), ids.end());
}

// Ids from a node's lists that pass a test.
class RelIdStream {
 public:
  RelIdStream(AdjacencyIter source, std::function<bool(RelId)> pass)
      : source_(std::move(source)), pass_(std::move(pass)) {}
  bool next(RelId& out) {
    while (source_.next(out)) {
      if (pass_(out)) return true;
    }
    return false;
  }
  std::vector<RelId> collect() {
    std::vector<RelId> out;
    RelId id;
    while (next(id)) out.push_back(id);
    return out;
  }

 private:
  AdjacencyIter source_;
  std::function<bool(RelId)> pass_;
};

class TxView {
 public:
  explicit TxView(ViewSources sources, std::optional<ReadContext> context = std::nullopt)
      : s_(sources), ctx_(std::move(context)) {}

  bool has_read_context() const { return ctx_.has_value(); }
  std::optional<std::uint64_t> snapshot() const { return ctx_ ? ctx_->snapshot : std::nullopt; }
  const std::shared_ptr<const Versions>& pending() const {
    static const std::shared_ptr<const Versions> kNone;
    return ctx_ ? ctx_->pending : kNone;
  }
  const ViewSources& sources() const { return s_; }
  // The ids at or past which this view sees no node or relationship
  // (ReadContext); UINT64_MAX without a snapshot.
  std::uint64_t node_bound() const { return ctx_ && ctx_->snapshot ? ctx_->node_bound : UINT64_MAX; }
  std::uint64_t rel_bound() const { return ctx_ && ctx_->snapshot ? ctx_->rel_bound : UINT64_MAX; }

  // The kept version that decides the key for this view; null when the live
  // state does.
  const Version* kept(const VersionKey& key) const {
    if (!ctx_) return nullptr;
    if (ctx_->snapshot) {
      if (const Version* v = s_.committed->visible_version(key, *ctx_->snapshot)) return v;
    }
    if (ctx_->pending) return ctx_->pending->visible_version(key, kPendingSnapshot);
    return nullptr;
  }

  bool node_exists(NodeId node) const;
  // Sorted ascending; NodeNotFound when the view does not see the node.
  Result<std::vector<LabelId>> node_labels(NodeId node) const;
  // None when the view does not see the relationship or it cannot be read.
  std::optional<RelRecord> rel_record(RelId rel) const;
  Result<RelRecord> require_rel(RelId rel) const;
  std::uint64_t node_count() const;
  // The relationships the view sees: the store's counter, corrected by the
  // relationships the kept versions name (each once); never below 0.
  std::uint64_t rel_count() const;
  // The relationships of the types (at least one) the view sees: one pass
  // over the store's relationships, corrected as rel_count is.
  Result<std::uint64_t> rel_count_of_types(std::span<const RelTypeId> types) const;
  // The nodes carrying the label as the view sees them: the label source's
  // count without a read context, else the length of label_node_scan, so an
  // open unit's pending label changes count. 0 without a label source.
  std::uint64_t label_count(LabelId label) const;

  // The live nodes carrying the label, from the label index or the paged
  // graph's bitmaps; null without either.
  std::unique_ptr<NodeIdIter> live_label_scan(LabelId label) const;

  // Properties as the view sees them (needs sources().props or .paged). A
  // paged read error is also noted in the paged graph's scan-error slot, so
  // the database's storage guard reports it; a key list that cannot be read
  // is taken as empty.
  Result<std::optional<Value>> property(const PropertyKey& key) const;
  std::vector<PropKeyId> property_keys(OwnerKind kind, std::uint64_t id) const;

  // Relationship filters over a node's lists.
  RelIdStream visible_rels(AdjacencyIter source) const;
  RelIdStream rels_of_type(AdjacencyIter source, std::optional<RelTypeId> type) const;
  // Ids of the type, each once, in first-seen order.
  std::vector<RelId> distinct_of_type(const std::vector<RelId>& ids, RelTypeId type) const;
  bool rel_exists(RelId rel) const;

  // The node's relationships as the view sees them: the live lists and the
  // relationships only kept versions still name. Outgoing first; a
  // relationship to itself stands in both lists.
  std::vector<RelId> node_rels(NodeId node, AdjDirection dir) const;

  // Ids that only the version stores may still know, for a view listing all
  // elements; an id can come more than once.
  std::vector<NodeId> versioned_node_ids() const;
  std::vector<RelId> versioned_rel_ids() const;
  // Every node id the view sees, ascending.
  std::vector<NodeId> all_node_ids() const;

  // The dispatchers of the projection and metadata procedures.
  Result<RelRecord> rel_record_of(RelId rel) const;
  Result<std::vector<LabelId>> labels_of(NodeId node) const;

 private:
  template <class F>
  void for_each_version_store(F&& f) const {
    if (!ctx_) return;
    if (ctx_->snapshot) f(*s_.committed);
    if (ctx_->pending) f(*ctx_->pending);
  }

  // The store's count `live` of the relationships `counted` takes, corrected
  // by those the kept versions name (each once): one more where the view
  // sees a counted one, one fewer where the store holds one; never below 0.
  std::uint64_t corrected_rel_count(std::uint64_t live, FunctionRef<bool(const RelRecord&)> counted) const;

  // The paged graph's live state; none for an element it does not hold.
  Result<std::optional<Value>> paged_property(const PropertyKey& key) const;
  std::vector<PropKeyId> paged_property_keys(OwnerKind kind, std::uint64_t id) const;
  bool live_owner(OwnerKind kind, std::uint64_t id) const;

  ViewSources s_;
  std::optional<ReadContext> ctx_;
};

}  // namespace qdb

// label_source.h: the reads of "which nodes carry this label" over either
// label source of a database: the paged graph's label bitmaps when the graph
// store has a paged graph, else the database's in-memory label index. Also
// the small filters that the storage layer's record walks call once per
// record.
//
// Reads never fail: a paged read error ends a scan early (or makes a count 0)
// and goes to the paged graph's first-error slot, which the storage guard
// reads. The paged graph guards that slot itself; nothing else here locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "index/label_index.h"
#include "paged/paged_graph.h"
#include "store/bits.h"
#include "util/error.h"
#include "value/ids.h"

namespace qdb {

class PropertyStore;

// Whether the property store holds the key for the relationship.
bool property_store_has_rel_key(const PropertyStore& props, RelId id, PropKeyId key);

// Which of the two a read goes to; the caller builds it from its graph
// store: the paged graph when there is one, else the in-memory index.
struct LabelSource {
  const PagedGraph* paged = nullptr;
  const InMemoryLabelIndex* memory = nullptr;
};

// The paged label iterator: the label's bitmap merged with the unflushed
// changes, in bitmap order. A read error ends it and is handed to the
// graph's scan-error slot.
class PagedLabelScan final : public NodeIdIter {
 public:
  PagedLabelScan(BitmapCursor cursor, const PagedGraph& graph) : cursor_(std::move(cursor)), graph_(graph) {}
  bool next(NodeId& out) override;
  void drain(std::vector<NodeId>& out) override;
  bool drains_by_id() const override { return !started_; }
  void drain_ids(std::uint64_t first, std::uint64_t end, std::vector<NodeId>& out) const override;

 private:
  BitmapCursor cursor_;
  bool started_ = false;
  const PagedGraph& graph_;
  bool done_ = false;
};

// The paged label bitmaps as the database's LabelIndex, for readers that
// take one (TxView).
class PagedLabelIndex final : public LabelIndex {
 public:
  explicit PagedLabelIndex(const PagedGraph& graph) : graph_(graph) {}
  std::unique_ptr<NodeIdIter> scan(LabelId label) const override;

 private:
  const PagedGraph& graph_;
};

// The number of nodes carrying the label (paged: the stored count adjusted by
// the unflushed changes; 0 after a read error, which is noted).
std::uint64_t label_count(const LabelSource& source, LabelId label);
// The nodes carrying the label: ascending from the in-memory index, in bitmap
// order from the paged graph. Empty, never null, for an unknown label.
std::unique_ptr<NodeIdIter> label_scan(const LabelSource& source, LabelId label);

// --- record-walk filters -------------------------------------------------------

// Collects the relationships of one type that carry one property key, for
// filling a relationship index and checking a relationship property
// constraint. With a paged graph the keys come from the relationship's
// property record (a read error is noted and the record skipped); without
// one from the property store.
class RelsWithPropertyFilter {
 public:
  RelsWithPropertyFilter(RelTypeId type, PropKeyId key, const PagedGraph* paged, const PropertyStore* props)
      : type_(type), key_(key), paged_(paged), props_(props) {}
  // Always answers true: the walk goes on.
  bool operator()(RelId id, const RelRecord& rel);
  std::vector<RelId>& found() { return found_; }

 private:
  RelTypeId type_;
  PropKeyId key_;
  const PagedGraph* paged_;
  const PropertyStore* props_;
  std::vector<RelId> found_;
};

// Hands each relationship's two end nodes and type to the executor's check,
// which records what a procedure's rows need.
class RelationshipCheckFilter {
 public:
  using Check = std::function<void(NodeId start, NodeId end, RelTypeId type)>;
  explicit RelationshipCheckFilter(Check check) : check_(std::move(check)) {}
  bool operator()(RelId, const RelRecord& rel) {
    check_(rel.source, rel.target, rel.type);
    return true;
  }

 private:
  Check check_;
};

// Collects the paged node records whose label set the store knows; a record
// naming an unknown label set stops the walk with a Corrupt error.
class NodeLabelSetFilter {
 public:
  explicit NodeLabelSetFilter(std::uint64_t known_label_sets) : known_(known_label_sets) {}
  Result<WalkStep> operator()(std::uint64_t id, const PagedNodeRecord& record);
  std::vector<NodeId>& found() { return found_; }

 private:
  std::uint64_t known_;
  std::vector<NodeId> found_;
};

// Walks every node record of the paged graph through a NodeLabelSetFilter;
// the nodes found before any error, which goes to the scan-error slot.
std::vector<NodeId> paged_nodes_with_known_label_sets(const PagedGraph& graph);

}  // namespace qdb

// label_index.h: LabelIndex, what answers "which nodes carry this label" for
// a database: the paged store's label bitmaps or the database's in-memory
// label index (InMemoryLabelIndex). Scans run under the database's shared
// access; the in-memory index is changed by the database's one writer.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "value/ids.h"

namespace qdb {

// A stream of node ids.
class NodeIdIter {
 public:
  virtual ~NodeIdIter() = default;
  virtual bool next(NodeId& out) = 0;
  // Appends every id left, in order: one call for a whole scan.
  virtual void drain(std::vector<NodeId>& out) {
    NodeId id;
    while (next(id)) out.push_back(id);
  }
  // Whether drain_ids answers: a scan not yet started whose ids can be read
  // by id range on several threads at once.
  virtual bool drains_by_id() const { return false; }
  // Appends, in order, the ids in [first, end) the whole scan would give;
  // leaves the scan itself where it is. Callable concurrently.
  virtual void drain_ids(std::uint64_t first, std::uint64_t end, std::vector<NodeId>& out) const {
    (void)first;
    (void)end;
    (void)out;
  }
};

// The ids of a vector, in its order.
class VectorNodeIter final : public NodeIdIter {
 public:
  explicit VectorNodeIter(std::vector<NodeId> ids) : ids_(std::move(ids)) {}
  bool next(NodeId& out) override {
    if (pos_ >= ids_.size()) return false;
    out = ids_[pos_++];
    return true;
  }

 private:
  std::vector<NodeId> ids_;
  std::size_t pos_ = 0;
};

class LabelIndex {
 public:
  virtual ~LabelIndex() = default;
  // The nodes carrying the label, in the index's own order; null when the
  // index holds no entry for the label.
  virtual std::unique_ptr<NodeIdIter> scan(LabelId label) const = 0;
  // The number of nodes carrying the label; 0 without an entry. Never fails:
  // a source that cannot read answers what it could count. The default walks
  // the scan; sources that keep a count override it.
  virtual std::uint64_t count(LabelId label) const;
};

// The database's in-memory label index: per label, a compressed bitmap of
// its nodes, so a scan lists them in ascending id order (the order the node
// slots lie in) and a label of many nodes costs bits rather than a hash
// node each.
class InMemoryLabelIndex final : public LabelIndex {
 public:
  InMemoryLabelIndex();
  ~InMemoryLabelIndex() override;
  InMemoryLabelIndex(InMemoryLabelIndex&&) noexcept;
  InMemoryLabelIndex& operator=(InMemoryLabelIndex&&) noexcept;

  std::unique_ptr<NodeIdIter> scan(LabelId label) const override;
  std::uint64_t count(LabelId label) const override;
  void add(LabelId label, NodeId node);
  // A label whose last node goes keeps an empty entry.
  void remove(LabelId label, NodeId node);
  // How many nodes carry the label.
  std::uint64_t node_count(LabelId label) const { return count(label); }
  bool contains(LabelId label, NodeId node) const;

 private:
  class Members;
  std::unordered_map<LabelId, std::unique_ptr<Members>> labels_;
};

}  // namespace qdb

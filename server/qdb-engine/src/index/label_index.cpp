/*
 * Keeps each label's node ids in a 64-bit roaring bitmap and streams them back in ascending order.
 * add and remove edit the bitmap, while scan hands out a BitmapNodeIter that reads it in place, so
 * no edit may run while a scan lives. A label without an entry scans as null; one whose nodes were
 * all removed scans as an empty stream.
 */
#include "index/label_index.h"

#include <roaring/roaring64map.hh>

namespace qdb {

class InMemoryLabelIndex::Members {
 public:
  Roaring64Map ids;
};

namespace {

// Walks a bitmap that no writer changes while the scan lives (scans run
// under the database's shared access).
class BitmapNodeIter final : public NodeIdIter {
 public:
  explicit BitmapNodeIter(const Roaring64Map& ids) : ids_(ids), it_(ids.begin()), end_(ids.end()) {}
  bool next(NodeId& out) override {
    if (it_ == end_) return false;
    started_ = true;
    out = NodeId(*it_);
    ++it_;
    return true;
  }
  void drain(std::vector<NodeId>& out) override {
    if (!started_) {
      // A whole scan walks each container in one call: stepping the
      // iterator costs some fifty instructions an id.
      started_ = true;
      // The bulk walk bypasses it_, so it is moved to the end here; a later next or drain then
      // yields nothing.
      it_ = end_;
      const std::size_t at = out.size();
      // Slots must exist before the callback writes through the raw pointer: with 2 ids in out and
      // 3 in the bitmap, out grows to 5 and writing starts at index 2.
      out.resize(at + ids_.cardinality());
      NodeId* next = out.data() + at;
      ids_.iterate(
          [](std::uint64_t id, void* into) {
            *(*static_cast<NodeId**>(into))++ = NodeId(id);
            return true;
          },
          &next);
      return;
    }
    // Once next has run, only the remainder is owed, and iterate would start again from the first
    // id.
    for (; it_ != end_; ++it_) out.push_back(NodeId(*it_));
  }

 private:
  const Roaring64Map& ids_;
  Roaring64Map::const_iterator it_;
  Roaring64Map::const_iterator end_;
  bool started_ = false;
};

}  // namespace

std::uint64_t LabelIndex::count(LabelId label) const {
  auto it = scan(label);
  if (it == nullptr) return 0;
  std::uint64_t n = 0;
  NodeId id;
  while (it->next(id)) ++n;
  return n;
}

// Defaulted here, where Members is complete, because unique_ptr cannot delete a type that is only
// forward-declared.
InMemoryLabelIndex::InMemoryLabelIndex() = default;
InMemoryLabelIndex::~InMemoryLabelIndex() = default;
InMemoryLabelIndex::InMemoryLabelIndex(InMemoryLabelIndex&&) noexcept = default;
InMemoryLabelIndex& InMemoryLabelIndex::operator=(InMemoryLabelIndex&&) noexcept = default;

std::uint64_t InMemoryLabelIndex::count(LabelId label) const {
  const auto it = labels_.find(label);
  return it == labels_.end() ? 0 : it->second->ids.cardinality();
}

std::unique_ptr<NodeIdIter> InMemoryLabelIndex::scan(LabelId label) const {
  const auto it = labels_.find(label);
  if (it == labels_.end()) return nullptr;
  // The bitmap sits on the heap, so a rehash of labels_ leaves the iterator's reference valid;
  // destroying the entry does not.
  return std::make_unique<BitmapNodeIter>(it->second->ids);
}

void InMemoryLabelIndex::add(LabelId label, NodeId node) {
  std::unique_ptr<Members>& m = labels_[label];
  if (m == nullptr) m = std::make_unique<Members>();
  m->ids.add(node.value);
}

void InMemoryLabelIndex::remove(LabelId label, NodeId node) {
  if (auto it = labels_.find(label); it != labels_.end()) it->second->ids.remove(node.value);
}

bool InMemoryLabelIndex::contains(LabelId label, NodeId node) const {
  const auto it = labels_.find(label);
  return it != labels_.end() && it->second->ids.contains(node.value);
}

}  // namespace qdb

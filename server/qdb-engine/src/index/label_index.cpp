#include "index/label_index.h"

namespace qdb {

namespace {

class SetNodeIter final : public NodeIdIter {
 public:
  explicit SetNodeIter(const std::unordered_set<NodeId>& set) : it_(set.begin()), end_(set.end()) {}
  bool next(NodeId& out) override {
    if (it_ == end_) return false;
    out = *it_++;
    return true;
  }

 private:
  std::unordered_set<NodeId>::const_iterator it_;
  std::unordered_set<NodeId>::const_iterator end_;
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

std::uint64_t InMemoryLabelIndex::count(LabelId label) const {
  const auto it = labels_.find(label);
  return it == labels_.end() ? 0 : it->second.size();
}

std::unique_ptr<NodeIdIter> InMemoryLabelIndex::scan(LabelId label) const {
  const auto it = labels_.find(label);
  if (it == labels_.end()) return nullptr;
  return std::make_unique<SetNodeIter>(it->second);
}

}  // namespace qdb

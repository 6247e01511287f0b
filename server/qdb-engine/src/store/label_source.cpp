#include "store/label_source.h"

#include "store/property_store.h"

#include <algorithm>


namespace qdb {

bool PagedLabelScan::next(NodeId& out) {
  if (done_) return false;
  if (const auto id = cursor_.next()) {
    out = NodeId(*id);
    return true;
  }
  done_ = true;
  if (const auto& e = cursor_.error()) graph_.note_scan_error(*e);
  return false;
}

void PagedLabelScan::drain(std::vector<NodeId>& out) {
  if (done_) return;
  for (auto ids = cursor_.next_slice(); !ids.empty(); ids = cursor_.next_slice()) {
    const std::size_t at = out.size();
    out.resize(at + ids.size());
    std::transform(ids.begin(), ids.end(), out.begin() + static_cast<std::ptrdiff_t>(at),
                   [](std::uint64_t id) { return NodeId(id); });
  }
  done_ = true;
  if (const auto& e = cursor_.error()) graph_.note_scan_error(*e);
}

std::unique_ptr<NodeIdIter> PagedLabelIndex::scan(LabelId label) const {
  return std::make_unique<PagedLabelScan>(graph_.token_bitmap(BitmapFamily::Label, label.value), graph_);
}

std::uint64_t label_count(const LabelSource& source, LabelId label) {
  if (source.paged != nullptr) {
    auto n = source.paged->token_count(BitmapFamily::Label, label.value);
    if (!n) {
      source.paged->note_scan_error(n.error());
      return 0;
    }
    return *n;
  }
  return source.memory == nullptr ? 0 : source.memory->node_count(label);
}

std::unique_ptr<NodeIdIter> label_scan(const LabelSource& source, LabelId label) {
  if (source.paged != nullptr) {
    return std::make_unique<PagedLabelScan>(source.paged->token_bitmap(BitmapFamily::Label, label.value),
                                            *source.paged);
  }
  // The in-memory index lists a label's nodes in ascending order already.
  if (source.memory != nullptr) {
    if (auto it = source.memory->scan(label)) return it;
  }
  return std::make_unique<VectorNodeIter>(std::vector<NodeId>{});
}

bool RelsWithPropertyFilter::operator()(RelId id, const RelRecord& rel) {
  if (rel.type != type_) return true;
  if (paged_ != nullptr) {
    auto keys = paged_->property_keys(EntityKind::Rel, id.value);
    if (!keys) {
      paged_->note_scan_error(keys.error());
      return true;
    }
    if (std::find(keys->begin(), keys->end(), key_.value) != keys->end()) found_.push_back(id);
    return true;
  }
  if (props_ != nullptr && property_store_has_rel_key(*props_, id, key_)) found_.push_back(id);
  return true;
}

Result<WalkStep> NodeLabelSetFilter::operator()(std::uint64_t id, const PagedNodeRecord& record) {
  if (record.label_set >= known_) {
    return Unexpected(corrupt("node {} names unknown label set {}", id, record.label_set));
  }
  found_.push_back(NodeId(id));
  return WalkStep::Continue;
}

std::vector<NodeId> paged_nodes_with_known_label_sets(const PagedGraph& graph) {
  NodeLabelSetFilter filter(graph.label_lists().size());
  auto walked = graph.for_each_node(
      [&](std::uint64_t id, const PagedNodeRecord& record) -> Result<WalkStep> { return filter(id, record); });
  if (!walked) graph.note_scan_error(walked.error());
  return std::move(filter.found());
}

bool property_store_has_rel_key(const PropertyStore& props, RelId id, PropKeyId key) {
  return props.contains_key(OwnerKind::Rel, id.value, key);
}

}  // namespace qdb

/*
 * Answers which nodes carry a label, and how many, from a paged graph or an in-memory index; a
 * source that has both is read through the paged one. Two filters, called once per record of a
 * walk, collect the relationships of one type that hold a property key and the nodes whose label
 * set number is known. Scans and counts return no error: a failed paged read goes to
 * note_scan_error, and the caller gets a shorter list or a count of 0.
 */
#include "store/label_source.h"

#include "store/property_store.h"

#include <algorithm>


namespace qdb {

namespace {

// Appends a cursor's ids as node ids, noting a read error that ended it.
void append_all(BitmapCursor& cursor, const PagedGraph& graph, std::vector<NodeId>& out) {
  // An empty slice stands for the end and for a failed read alike, so the error is looked at after
  // the loop; ids appended before it stay in out.
  for (auto ids = cursor.next_slice(); !ids.empty(); ids = cursor.next_slice()) {
    const std::size_t at = out.size();
    out.resize(at + ids.size());
    std::transform(ids.begin(), ids.end(), out.begin() + static_cast<std::ptrdiff_t>(at),
                   [](std::uint64_t id) { return NodeId(id); });
  }
  if (const auto& e = cursor.error()) graph.note_scan_error(*e);
}

}  // namespace

bool PagedLabelScan::next(NodeId& out) {
  started_ = true;
  if (done_) return false;
  if (const auto id = cursor_.next()) {
    out = NodeId(*id);
    return true;
  }
  // Set before the error is noted, so later calls return early and the same error is not noted
  // twice.
  done_ = true;
  if (const auto& e = cursor_.error()) graph_.note_scan_error(*e);
  return false;
}

// Shares cursor_ with next, so it appends only the ids next has not handed out yet.
void PagedLabelScan::drain(std::vector<NodeId>& out) {
  started_ = true;
  if (done_) return;
  append_all(cursor_, graph_, out);
  done_ = true;
}

// Reads through a separate bounded cursor and leaves started_ and done_ as they are.
void PagedLabelScan::drain_ids(std::uint64_t first, std::uint64_t end, std::vector<NodeId>& out) const {
  BitmapCursor part = cursor_.bounded(first, end);
  append_all(part, graph_, out);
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
  // No source, or a label the index has no entry for, gives an empty iterator, never null.
  return std::make_unique<VectorNodeIter>(std::vector<NodeId>{});
}

bool RelsWithPropertyFilter::operator()(RelId id, const RelRecord& rel) {
  if (rel.type != type_) return true;
  if (paged_ != nullptr) {
    auto keys = paged_->property_keys(EntityKind::Rel, id.value);
    if (!keys) {
      paged_->note_scan_error(keys.error());
      // True even here, so one unreadable relationship is left out without ending the walk.
      return true;
    }
    if (std::find(keys->begin(), keys->end(), key_.value) != keys->end()) found_.push_back(id);
    return true;
  }
  if (props_ != nullptr && property_store_has_rel_key(*props_, id, key_)) found_.push_back(id);
  return true;
}

Result<WalkStep> NodeLabelSetFilter::operator()(std::uint64_t id, const PagedNodeRecord& record) {
  // Known numbers run from 0 to known_ - 1: with 3 label lists, 2 passes and 3 is corrupt.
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

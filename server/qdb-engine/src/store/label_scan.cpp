#include "store/label_scan.h"

#include <algorithm>

namespace qdb {

std::unique_ptr<NodeIdIter> label_node_scan(const TxView& view, LabelId label) {
  const ViewSources& s = view.sources();
  // The candidates are gathered in a vector and sorted, rather than in an
  // ordered set: a label can hold millions of nodes.
  std::vector<NodeId> ids;
  if (auto scan = view.live_label_scan(label)) scan->drain(ids);
  // Both label sources list in ascending order; sorting stays for any other.
  if (!std::ranges::is_sorted(ids)) std::ranges::sort(ids);
  if (view.has_read_context()) {
    std::vector<NodeId> kept;
    const auto add = [&](const Versions& vs) {
      const auto& nodes = vs.label_nodes(label);
      kept.insert(kept.end(), nodes.begin(), nodes.end());
    };
    if (const auto* committed = s.committed; committed != nullptr && view.snapshot()) add(*committed);
    if (const auto& pending = view.pending()) add(*pending);
    if (!kept.empty()) {
      std::ranges::sort(kept);
      const std::size_t mid = ids.size();
      ids.insert(ids.end(), kept.begin(), kept.end());
      std::inplace_merge(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(mid), ids.end());
    }
  }
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::size_t keep = 0;
  for (NodeId n : ids) {
    bool has = false;
    if (view.has_read_context()) {
      const auto labels = view.node_labels(n);
      has = labels && std::ranges::binary_search(*labels, label);
    } else {
      const auto rec = s.graph->node_record(n);
      has = rec && rec->has_label(label);
    }
    if (has) ids[keep++] = n;
  }
  ids.resize(keep);
  return std::make_unique<VectorNodeIter>(std::move(ids));
}

std::unique_ptr<NodeIdIter> open_label_scan(const TxView& view, LabelId label) {
  if (view.has_read_context()) return label_node_scan(view, label);
  return view.live_label_scan(label);
}

}  // namespace qdb

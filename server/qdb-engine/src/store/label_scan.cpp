#include "store/label_scan.h"

#include <algorithm>

namespace qdb {
namespace {

// A reader's scan, lazy: the live label list in its ascending order, merged
// with the few nodes that only kept states give the label, each candidate
// tested as it comes. A read that stops early (a LIMIT) then costs what it
// reads, not the label's size nor the versions kept since its snapshot. The
// list ends for it at the view's node bound: the nodes created since its
// snapshot took the ids past it, and are not read at all, however many.
class ReaderLabelScan final : public NodeIdIter {
 public:
  ReaderLabelScan(const TxView& view, LabelId label, std::unique_ptr<NodeIdIter> live, std::vector<NodeId> extra)
      : view_(view), label_(label), bound_(view.node_bound()), live_(std::move(live)), extra_(std::move(extra)) {
    cut_at_bound(extra_, bound_);
    advance_live();
  }

  bool next(NodeId& out) override {
    for (;;) {
      const bool from_live = has_live_ && (at_ == extra_.size() || live_next_ <= extra_[at_]);
      if (!from_live && at_ == extra_.size()) return false;
      const NodeId n = from_live ? live_next_ : extra_[at_];
      // One id may come from both sides: taken once, as listed.
      while (at_ < extra_.size() && extra_[at_] == n) ++at_;
      if (from_live) advance_live();
      if (from_live ? listed_passes(n) : passes(n)) {
        out = n;
        return true;
      }
    }
  }

 private:
  void advance_live() { has_live_ = live_ != nullptr && live_->next(live_next_) && live_next_.value < bound_; }

  // A node the live label list holds: the kept states decide, else the list.
  bool listed_passes(NodeId n) const {
    if (const Version* v = view_.kept(VersionKey::node(n)); v != nullptr && !v->state.present) return false;
    if (const Version* v = view_.kept(VersionKey::node_label(n, label_))) return v->state.present;
    return true;
  }
  bool passes(NodeId n) const {
    const auto labels = view_.node_labels(n);
    return labels && std::ranges::binary_search(*labels, label_);
  }

  const TxView view_;  // a copy: the scan may outlive the caller's view
  const LabelId label_;
  const std::uint64_t bound_;
  std::unique_ptr<NodeIdIter> live_;
  NodeId live_next_{};
  bool has_live_ = false;
  std::vector<NodeId> extra_;  // ascending
  std::size_t at_ = 0;
};

}  // namespace

std::unique_ptr<NodeIdIter> label_node_scan(const TxView& view, LabelId label) {
  const ViewSources& s = view.sources();
  std::vector<NodeId> extra;
  const auto add = [&](const Versions& vs) {
    const auto& nodes = vs.label_had_nodes(label);
    extra.insert(extra.end(), nodes.begin(), nodes.end());
  };
  if (const auto* committed = s.committed; committed != nullptr && view.snapshot()) add(*committed);
  if (const auto& pending = view.pending()) add(*pending);
  std::ranges::sort(extra);
  extra.erase(std::unique(extra.begin(), extra.end()), extra.end());
  // Both label sources list in ascending order, as the merge needs.
  return std::make_unique<ReaderLabelScan>(view, label, view.live_label_scan(label), std::move(extra));
}

std::unique_ptr<NodeIdIter> open_label_scan(const TxView& view, LabelId label) {
  if (view.has_read_context()) return label_node_scan(view, label);
  return view.live_label_scan(label);
}

}  // namespace qdb

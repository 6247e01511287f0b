// plan_graph.h: PlanGraph, the graph counts a plan reads as one reader sees
// them, and TxViewGraph, those counts of a reader's TxView. Kept apart from
// the planner's other headers: the store's headers and the index sets' cannot
// meet in one translation unit.
#pragma once

#include <cstdint>

#include "value/ids.h"

namespace qdb {

class PlanGraph {
 public:
  virtual ~PlanGraph() = default;
  // The nodes carrying the label.
  virtual std::uint64_t label_count(LabelId label) const = 0;
  virtual std::uint64_t node_count() const = 0;
};

class TxView;

// TxView::label_count and TxView::node_count.
class TxViewGraph final : public PlanGraph {
 public:
  explicit TxViewGraph(const TxView& view) : view_(view) {}
  std::uint64_t label_count(LabelId label) const override;
  std::uint64_t node_count() const override;

 private:
  const TxView& view_;
};

}  // namespace qdb

/*
 * Forwards both counts unchanged to the borrowed TxView, which must outlive the TxViewGraph.
 */
#include "query/plan/plan_graph.h"

#include "store/tx_view.h"

namespace qdb {

std::uint64_t TxViewGraph::label_count(LabelId label) const { return view_.label_count(label); }
std::uint64_t TxViewGraph::node_count() const { return view_.node_count(); }

}  // namespace qdb

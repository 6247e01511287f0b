// label_scan.h: the nodes that carry a label, for one reader. The label index
// alone does not answer a reader pinned to an older commit or kept from an
// open unit's changes: the version stores add the nodes whose label state
// changed since, and every candidate is tested against the labels the reader
// sees. Runs under the database's shared access; no lock of its own.
#pragma once

#include <memory>

#include "index/label_index.h"
#include "store/tx_view.h"

namespace qdb {

// The nodes carrying the label as the view sees them, ascending, each once.
// A node whose labels cannot be read is left out.
std::unique_ptr<NodeIdIter> label_node_scan(const TxView& view, LabelId label);
// Without a read context, the label index's own scan in its own order (null
// when it has no entry for the label); with one, label_node_scan.
std::unique_ptr<NodeIdIter> open_label_scan(const TxView& view, LabelId label);

}  // namespace qdb

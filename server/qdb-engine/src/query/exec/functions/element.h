// element.h: the element functions that read the graph, answered before the
// core library because they need the statement's view.
#pragma once

#include <vector>

#include "query/exec/tx_view.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb::exec {

// gds.util.asNode(id or node): the node's element map; null for null and for
// a node the view cannot read.
Result<Value> gds_util_as_node(const TxView& view, std::vector<Value>& args);
// gds.util.asNodes(list): asNode of each element, the first error stopping.
Result<Value> gds_util_as_nodes(const TxView& view, std::vector<Value>& args);

}  // namespace qdb::exec

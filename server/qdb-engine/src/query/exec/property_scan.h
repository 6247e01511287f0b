// property_scan.h: the nodes whose properties hold given values, found by
// reading the values where the property store keeps them: for the anchors
// of a node pattern with inline properties that no index covers, a label's
// nodes or a list of candidates, tested in slices on the statement's
// workers. Only for a view that reads resident properties
// (TxView::reads_resident_properties); the callers read through the view
// otherwise. Equality is Value::identical, as the matcher tests inline
// properties.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "query/exec/tx_view.h"
#include "util/error.h"
#include "value/ids.h"
#include "value/value.h"

namespace qdb::exec {

struct WantedProperty {
  PropKeyId key;
  Value value;
};

// The nodes carrying the label that hold every wanted value, in the label
// scan's order; none when the view does not read resident properties or
// has no label index.
Result<std::optional<std::vector<NodeId>>> label_nodes_with(const TxView& view, LabelId label,
                                                            std::span<const WantedProperty> wanted);

// The nodes among `ids` (nodes the view shows) that hold every wanted
// value, in order; none when the view does not read resident properties.
Result<std::optional<std::vector<NodeId>>> nodes_with(const TxView& view, std::span<const NodeId> ids,
                                                      std::span<const WantedProperty> wanted);

}  // namespace qdb::exec

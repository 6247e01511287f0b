// element_map.h: element_to_map, the Map form of a node or relationship cell:
// whenever a Node or Rel cell has to become a Value (a variable read, a
// returned column, a path, a function argument) it becomes its element map.
//
// A node's map holds its properties and "_id" (Int) and "_labels" (the label
// names in ascending label id order); a relationship's map holds its
// properties, "_id", "_start", "_end" and "_type" (absent when the type has
// no name). A property named like any reserved key is left out of the map,
// so it can never forge an element's identity or kind (it is still read by a
// property access, which never builds the map). Names missing from the token
// tables are left out. Pure reads through the view; any thread.
#pragma once

#include <span>

#include "query/exec/binding/row.h"
#include "query/exec/tx_view.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb::exec {

inline constexpr std::string_view kIdKey = "_id";
inline constexpr std::string_view kLabelsKey = "_labels";
inline constexpr std::string_view kTypeKey = "_type";
inline constexpr std::string_view kStartKey = "_start";
inline constexpr std::string_view kEndKey = "_end";

// A Node or Rel cell gives its element map (the reads' errors, such as
// NodeNotFound for a deleted node, are returned); a value cell gives a copy
// of its value.
Result<Value> element_to_map(const TxView& view, const RowValue& cell);

Result<Value> node_to_map(const TxView& view, NodeId node);
Result<Value> rel_to_map(const TxView& view, RelId rel);
// The names of the labels, in the labels' order, as a node's map lists them.
Value label_name_list(const TxView& view, std::span<const LabelId> labels);
// The relationship's record as the view sees it; RelNotFound when it does not.
Result<RelRecord> visible_rel_record(const TxView& view, RelId rel);

}  // namespace qdb::exec

// element.h: the functions over graph elements and paths. A node or
// relationship arrives as its element map and a path as a list alternating
// node and relationship maps, so these work on maps and lists and know the
// elements by their reserved keys. The gds.util ones read the graph and are
// answered before the core library because they need the statement's view.
#pragma once

#include <vector>

#include "query/exec/tx_view.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb::exec {

// id / labels / type: the map's `_id`, `_labels`, `_type`, null otherwise.
Value fn_map_key(const Value& v, std::string_view key);
// elementId: the decimal text of an INTEGER `_id`, else null.
Value fn_element_id(const Value& v);
// keys / properties of a map without the five reserved keys.
Result<Value> fn_keys(const Value& v);
Result<Value> fn_properties(const Value& v);
// The elements of a list that are maps holding `key` (nodes: `_labels`,
// relationships: `_type`); null for anything but a list.
Value elements_with_key(const Value& v, std::string_view key);
// length of a path: its relationship maps.
Result<Value> fn_length(const Value& v);

// gds.util.asNode(id or node): the node's element map; null for null and for
// a node the view cannot read.
Result<Value> gds_util_as_node(const TxView& view, std::vector<Value>& args);
// gds.util.asNodes(list): asNode of each element, the first error stopping.
Result<Value> gds_util_as_nodes(const TxView& view, std::vector<Value>& args);

// startNode(r) / endNode(r): the element map of the relationship's start or
// end node; null for null. Anything but a relationship fails.
Result<Value> relationship_end_node(const TxView& view, std::string_view name, bool start, std::vector<Value>& args);

}  // namespace qdb::exec

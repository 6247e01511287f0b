#include "query/exec/functions/element.h"

#include "query/apoc/apoc_functions.h"
#include "query/exec/element_map.h"
#include "query/exec/functions/dispatch.h"
#include "query/exec/operators.h"
#include "query/procedures/procedure_args.h"

namespace qdb::exec {

Result<Value> gds_util_as_node(const TxView& view, std::vector<Value>& args) {
  QDB_TRY(check_arity(args.size(), 1, 1));
  if (args[0].is_null()) return Value();
  const NodeId node = QDB_TRY(expect_node_id(args[0]));
  // A node that cannot be read is no error here: there is no such node.
  if (!node_labels_of(view, node)) return Value();
  return node_to_map(view, node);
}

Result<Value> gds_util_as_nodes(const TxView& view, std::vector<Value>& args) {
  QDB_TRY(check_arity(args.size(), 1, 1));
  const auto items = QDB_TRY(expect_list_arg(args[0]));
  std::vector<Value> out;
  out.reserve(items.size());
  for (const Value& v : items) out.push_back(QDB_TRY(eval_function_call(view, "gds.util.asNode", {v})));
  return make_list(std::move(out));
}

}  // namespace qdb::exec

// dispatch.h: the scalar-function dispatcher. Every function call of an
// expression is answered here: eval_function_call first offers the call to
// the few functions that read the graph or the table store, then hands it to
// call_function, which knows the core library and routes the apoc.*,
// spatial.*, geometry.* and geography.* namespaces to their libraries.
// Constant folding calls call_function directly, so the graph functions are
// not available in a constant position.
//
// There is no registry: a name is lower-cased in ASCII (bytes A-Z only), and
// its length selects the few known names it is compared with. Messages quote
// the name as written. Pure apart from the clock, the thread's random state
// and the graph reads of the graph functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "query/exec/tx_view.h"
#include "util/ascii.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb::exec {

Result<Value> eval_function_call(const TxView& view, std::string_view name, std::vector<Value> args);

Result<Value> call_function(std::string_view name, std::vector<Value> args);

// Whether call_function knows a name without a namespace (lower-cased).
bool is_core_function(std::string_view lower_name);
// The lower-cased names call_function answers without a namespace library,
// but for the parser's hidden helpers (for the documentation's checks).
std::vector<std::string_view> core_function_names();

// "{}() takes {} argument(s), got {}" unless the count is the expected one.
Result<> check_function_arity(std::size_t count, std::string_view name, std::size_t expected);

}  // namespace qdb::exec

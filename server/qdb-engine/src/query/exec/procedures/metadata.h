// metadata.h: the apoc.meta.* procedures, which describe the whole graph as
// the statement's view sees it: counts (stats), one row per property and per
// relationship pattern (data), and one nested map (schema). Every scan is
// exact and walks ids ascending, so answers do not depend on store order.
// Runs on the statement's thread; reads only.
#pragma once

#include <span>
#include <string_view>

#include "query/exec/tx_view.h"
#include "query/procedures/procedure_output.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb::exec {

// `lower`: the lower-cased name, beginning "apoc.meta.".
Result<ProcedureOutput> call_metadata_procedure(const TxView& view, std::string_view lower,
                                                std::span<const Value> args);

// The type name a metadata answer gives a value ("INTEGER", "LIST", ...).
std::string_view meta_type_name(const Value& v);

}  // namespace qdb::exec

// match.h: MATCH and OPTIONAL MATCH over the current rows. Per input row the
// comma-separated patterns are matched in turn against the row extended by
// the earlier ones (selective patterns first, when they are related), with
// relationship uniqueness over the whole clause: no relationship is bound
// twice in one output row, whichever pattern bound it. Large inputs are
// spread over the statement's workers; output keeps input order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "query/exec/binding/row.h"
#include "query/exec/pattern_expansion.h"
#include "query/exec/tx_view.h"
#include "query/parser/ast.h"
#include "query/plan/row_context.h"
#include "util/error.h"
#include "util/function_ref.h"

namespace qdb::exec {

Result<std::vector<Row>> execute_match(const TxView& view, const std::vector<Pattern>& patterns, const Expr* where,
                                       bool optional, const Params& params, std::vector<Row> rows);

// The order in which the clause's patterns are matched, worked out on its
// first input row; none keeps the written order.
std::optional<std::vector<std::size_t>> match_pattern_order(const TxView& view, const std::vector<Pattern>& patterns,
                                                            const Expr* where, const Params& params,
                                                            const Row& first);

// The clause's output rows for one input row, in order, each handed to the
// sink until it answers stop; false when it did.
using MatchRowSink = FunctionRef<Result<bool>(const Row& row)>;
Result<bool> for_each_match_row(const TxView& view, const std::vector<Pattern>& patterns, const Expr* where,
                                bool optional, const Params& params, const Row& input,
                                const std::optional<std::vector<std::size_t>>& order, MatchRowSink sink,
                                MatchOptions options = {});

// OPTIONAL MATCH's row when nothing matched: the input with every variable
// of the patterns it does not bind yet bound to null.
Row optional_null_row(const Row& input, const std::vector<Pattern>& patterns);

// The names the pattern declares, in pattern order, repeats kept: the start
// node, then per step its relationship, its quantified group's variables
// and its node.
std::vector<std::string> pattern_variables(const Pattern& pattern);
// The same followed by the path variable.
std::vector<std::string> pattern_variables_with_path(const Pattern& pattern);

// Whether the expression may read the variable: exact for the plain
// operators, true for every kind it does not look into.
bool expr_mentions_variable(const Expr& e, const std::string& name);

}  // namespace qdb::exec

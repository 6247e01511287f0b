// expr_analysis.h: read-only walks over an expression tree: whether it
// aggregates, the first variable it reads outside a scope, and its display
// text (the column name of an unaliased RETURN or WITH item). None evaluates
// anything or fails; all are pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/parser/ast.h"

namespace qdb::exec {

// Whether the walk reaches an aggregate call or count(*). Comprehensions and
// quantifiers are looked into only through their list, reduce through its
// initial value and list; subqueries, pattern comprehensions and map
// projections never count.
bool expr_has_aggregate(const Expr& expr);

// Whether evaluating the expression reads nothing of the graph beyond the
// elements it is handed: no subquery, pattern or SQL block, whose reads a
// relationship created by an earlier row could change, and which may read
// any variable of the row. With core_functions_only, no function call but
// those of the core library that read no element either: the expression
// then reads nothing of the stores when its variables and the parameters it
// names (added to params_read) hold plain values. A worklist, not a
// recursion: query text is untrusted and may nest deeply.
bool expr_reads_no_patterns(const Expr& root, bool core_functions_only = false,
                            std::vector<std::string>* params_read = nullptr);

// The first variable, depth first and left to right, that the scope does not
// hold. The local variables of comprehensions, quantifiers and reduce are
// added to the scope for their inner expressions only; the scope is back at
// its length when the call returns. Subqueries and pattern comprehensions are
// not looked into.
std::optional<std::string> first_unbound_variable(const Expr& expr, std::vector<std::string>& scope);

// The keys of the property reads `var.key` in the expression, each once, in
// first-seen order, appended to out: through the operators, lists, maps,
// calls and CASE; not into comprehensions, quantifiers, reduce, patterns or
// subqueries, where the name may stand for something else.
void variable_property_keys(const Expr& expr, std::string_view var, std::vector<std::string>& out);

// n.name, a + b * c (no parentheses added), "x" for a string literal, $p,
// any(v IN list WHERE ...), list[1..].
std::string expr_display_text(const Expr& expr);

}  // namespace qdb::exec

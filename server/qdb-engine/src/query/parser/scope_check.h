// scope_check.h: the check, before a statement runs, that the expressions of
// its leading clauses read only variables bound at that point. It follows
// the clauses whose effect on the bound names it can compute and, at the
// first clause or pattern it cannot follow (a CALL, a quantified path, an
// unnamed WITH output), stops checking that UNION part and leaves the rest
// to execution. Subqueries written as whole queries are never looked into.
// Walks the tree only; pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/parser/ast.h"
#include "util/error.h"

namespace qdb {

// The bound names in binding order; compared byte for byte.
using VariableScope = std::vector<std::string>;

// Every UNION part from an empty scope; "Variable `{}` not defined" (Query)
// for the first variable read before it is bound: in expressions, in the
// property maps and WHERE of patterns, in the values of SET items, and in a
// bare pattern predicate, which binds no name of its own (EXISTS { } and
// pattern comprehensions may). Along the same walk: a
// name bound to one kind (node, relationship, path, value) and used as
// another is a "variable type conflict", a path name or a CREATE / MERGE
// element declared again, or one relationship name on two steps of a MATCH
// pattern, is "already bound", and an aggregate in a WHERE, a pattern, a SET
// value, inside a comprehension, list predicate or reduce(), or in the ORDER
// BY of a projection without aggregates an "invalid aggregation".
// Also refused: RETURN * with no name in scope; in an aggregating
// projection an ORDER BY aggregate it does not project; a MERGE relationship
// without exactly one type; a bare path pattern anywhere but where a truth
// value is read (a WHERE, an operand of NOT, AND, OR, XOR, a CASE condition,
// a comprehension's filter); a property read of a path
// or of a name bound to a number, text, boolean or list; length(), labels(),
// type(), nodes() and relationships() of an element of the wrong kind. A WITH
// item without a name stops the check; a WITH may name a column twice (the
// later item's value is kept).
Result<> check_variable_scopes(const Query& query);

Result<> check_expression_variables(const VariableScope& scope, const Expr& expr);

// Whether a function name without a namespace (lower-cased) is one the
// executor knows. Once installed, the check refuses a call of any other such
// name, aggregates aside, with "unknown function `{}`"; before, every name
// passes. The executor installs it at start.
using FunctionNameCheck = bool (*)(std::string_view lower_name);
// Whether a lower-cased function name is one of the aggregate functions.
bool is_aggregate_name(std::string_view lower);
void set_function_name_check(FunctionNameCheck check);

// Adds the names the patterns bind (path, relationships, then nodes), each
// once. False, adding nothing for that pattern, when a pattern holds a
// quantified group.
bool bind_pattern_variables(const std::vector<Pattern>& patterns, VariableScope& scope);

// The names a WITH or RETURN body outputs, none when an output has no name.
Result<std::optional<VariableScope>> check_projection_scope(const Projection& projection,
                                                            const VariableScope& scope);

}  // namespace qdb

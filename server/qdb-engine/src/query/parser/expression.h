// expression.h: the Cypher expression grammar, from the loosest operator
// (OR) down to atoms with their postfix forms. Every nested expression is
// read through parse_expression again. Each routine reads at the cursor and
// gives its tree or the first Parse error; after an error the cursor
// position is meaningless.
#pragma once

#include <string>

#include "query/parser/ast.h"
#include "query/parser/cursor.h"

namespace qdb {

// The whole precedence chain: OR, XOR, AND, NOT with one comparison, the
// predicate suffixes, + -, * / %, then parse_unary.
Result<Expr> parse_expression(TokenCursor& c);

// Prefix - and +, nesting; then parse_postfix.
Result<Expr> parse_unary(TokenCursor& c);
// One primary with its subscripts, slices, map projections and property
// accesses.
Result<Expr> parse_postfix(TokenCursor& c);
Result<Expr> parse_primary(TokenCursor& c);
// After the word CASE / REDUCE.
Result<Expr> parse_case(TokenCursor& c);
Result<Expr> parse_reduce(TokenCursor& c);

// Takes the current token: an Ident gives its text, anything else fails with
// "expected identifier, found {}".
Result<std::string> expect_identifier(TokenCursor& c);
// As expect_identifier, but a keyword token gives its word in lower case.
Result<std::string> parse_name(TokenCursor& c);
// Two Dot tokens: taken, true.
bool eat_range_dots(TokenCursor& c);

}  // namespace qdb

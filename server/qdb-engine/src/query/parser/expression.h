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
// "expected identifier, found {}". A name beginning with U+0001 fails too:
// such names are the ones the engine makes for its own variables and
// functions, and a statement must not forge one (refuse_hidden_name).
Result<std::string> expect_identifier(TokenCursor& c);
// The refusal of a written name beginning with U+0001, which only a key may
// have: data can hold such keys, so a map or property key takes one.
Result<> refuse_hidden_name(std::string_view name);
// The name of a map or property key: as expect_identifier, but any name is
// taken, one beginning with U+0001 too.
Result<std::string> expect_key_name(TokenCursor& c);
// As expect_key_name, but a keyword token gives its word in lower case.
Result<std::string> parse_name(TokenCursor& c);
// Two Dot tokens: taken, true.
bool eat_range_dots(TokenCursor& c);

}  // namespace qdb

/*
 * Parses the braced bodies of subquery expressions and the table forms that can open an
 * expression. A full subquery goes through the ordinary statement parser, is refused if it would
 * change anything, and is then brought into a shape in which each UNION part ends with RETURN. The
 * helpers take up after the opening brace and consume the closing one themselves. The table form
 * instead looks ahead and gives an empty result, with no token taken, when the text is something
 * else, so the caller can try another rule.
 */
#include "query/parser/subquery.h"

#include <vector>

#include "query/parser/statement_kind.h"
#include "query/parser/expression.h"
#include "query/parser/pattern.h"
#include "query/parser/statement.h"
#include "query/parser/table_def.h"

namespace qdb {
namespace {

using K = Token::Kind;

// Words that may follow or continue an expression as clause or operator keywords; taken as a table
// type name, they would swallow the start of the next clause.
constexpr std::string_view kTableTypeStopWords[] = {
    "AS",     "ASC",   "ASCENDING", "CALL",     "CONTAINS", "CREATE", "DELETE", "DESC",  "DESCENDING",
    "DETACH", "ELSE",  "END",       "ENDS",     "FOREACH",  "IN",     "IS",     "LIMIT", "LOAD",
    "MATCH",  "MERGE", "ON",        "OPTIONAL", "ORDER",    "REMOVE", "RETURN", "SET",   "SKIP",
    "STARTS", "THEN",  "UNION",     "UNWIND",   "WHEN",     "WITH",   "XOR",    "YIELD"};

bool is_stop_word(std::string_view w) {
  for (const auto s : kTableTypeStopWords) {
    if (ascii_iequals(w, s)) return true;
  }
  return false;
}

const char* kind_word(SubqueryKind k) {
  switch (k) {
    case SubqueryKind::Exists: return "EXISTS";
    case SubqueryKind::Count: return "COUNT";
    case SubqueryKind::Collect: return "COLLECT";
  }
  // Reached only by a value outside the three kinds.
  return "?";
}

// The first part and every part its UNION tails reach.
template <class Q>
std::vector<Q*> parts_of(Q& q) {
  std::vector<Q*> parts;
  // The pointers lead into q itself, so changes made through them change the tree. Q may be const,
  // which lets the read-only check share this walk.
  for (Q* part = &q; part != nullptr; part = part->union_ ? &*part->union_->next : nullptr) parts.push_back(part);
  return parts;
}

// A subquery expression is evaluated per row while the outer statement reads;
// it must not change anything.
bool changes_something(const Query& q) {
  for (const Query* part : parts_of(q)) {
    for (const Clause& c : part->clauses) {
      // Both tests are needed, since clause_writes answers false for a schema clause.
      if (is_schema_clause(c) || clause_writes(c)) return true;
    }
  }
  return is_maintenance_call(q);
}

}  // namespace

Result<PatternSubquery> parse_pattern_subquery(TokenCursor& c) {
  // The MATCH keyword is optional here. One pattern part is read, so anything after it other than
  // WHERE or the closing brace is an error.
  c.eat_token(K::Match);
  PatternSubquery out{QDB_TRY(parse_pattern_part(c)), std::nullopt};
  if (c.eat_token(K::Where)) out.where_ = QDB_TRY(parse_expression(c));
  QDB_TRY(c.expect_token(K::RBrace));
  return out;
}

Result<Expr> parse_subquery_expr(TokenCursor& c, SubqueryKind kind) {
  Query q = QDB_TRY(parse_statement(c));
  QDB_TRY(c.expect_token(K::RBrace));
  if (changes_something(q)) {
    return Unexpected(
        parse_error("a {} subquery cannot contain updating clauses or maintenance procedures", kind_word(kind)));
  }
  for (Query* part : parts_of(q)) {
    // back() is valid because parse_statement refuses a part without clauses. The reference must
    // not be used after the push_back below, which may move the clauses.
    const Clause& last = part->clauses.back();
    if (kind == SubqueryKind::Collect) {
      if (!last.is<Clause::Return>()) return Unexpected(parse_error("a COLLECT subquery must end with RETURN"));
      const Projection& p = last.as<Clause::Return>().projection;
      // RETURN a, b has two items and is refused; RETURN * is refused even if it would give a
      // single column, as the names in scope are not known here.
      if (p.star || p.items.size() != 1) {
        return Unexpected(parse_error("a COLLECT subquery must return exactly one column"));
      }
    } else if (!last.is<Clause::Return>()) {
      // EXISTS and COUNT may leave out RETURN: EXISTS { MATCH (n) } becomes MATCH (n) RETURN 1 AS
      // row, one output row for each match.
      Projection p;
      p.items.push_back(ReturnItem{Expr::Literal{Value::integer(1)}, "row"});
      part->clauses.push_back(Clause::Return{std::move(p)});
    }
  }
  return Expr(Expr::Subquery{kind, std::move(q)});
}

Result<std::optional<Expr>> parse_table_expr_head(TokenCursor& c) {
  using R = std::optional<Expr>;
  // Guards the lookahead of two tokens: with 5 tokens, position 2 may look as far as index 4,
  // position 3 may not.
  const bool two_more = c.position() + 2 < c.token_count();
  const Token& t = c.peek();
  if (t.is(K::Ident)) {
    if (!is_stop_word(t.text())) return R(Expr::TableOfType{c.take_text()});
    // ORDER is a stop word only when BY follows; otherwise it can still name a table type.
    if (ascii_iequals(t.text(), "ORDER") && !(two_more && c.peek_keyword("BY", 1))) {
      return R(Expr::TableOfType{c.take_text()});
    }
    return R();
  }
  // Two names in a row after the parenthesis, as in (a b, mark a table definition, and so does
  // (UNIQUE ( or (INDEX (. An ordinary expression such as (a + b) fits neither and is left
  // untouched.
  if (two_more && t.is(K::LParen) && c.at(K::Ident, 1) &&
      (c.at(K::Ident, 2) || (c.at(K::LParen, 2) && (c.peek_keyword("UNIQUE", 1) || c.peek_keyword("INDEX", 1))))) {
    c.advance();
    TableDef def = QDB_TRY(parse_table_type_body(c));
    return R(Expr::TableDef{std::move(def)});
  }
  return R();
}

// Letter case does not matter; for any other name the empty result tells the caller that it is not
// a list predicate.
std::optional<ListPredicateKind> list_predicate_kind(std::string_view name) {
  if (ascii_iequals(name, "any")) return ListPredicateKind::Any;
  if (ascii_iequals(name, "all")) return ListPredicateKind::All;
  if (ascii_iequals(name, "none")) return ListPredicateKind::None;
  if (ascii_iequals(name, "single")) return ListPredicateKind::Single;
  return std::nullopt;
}

}  // namespace qdb

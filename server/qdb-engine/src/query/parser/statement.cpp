#include "query/parser/statement.h"

#include "query/lexer.h"
#include "query/parser/definition.h"
#include "query/parser/expression.h"
#include "query/parser/pattern.h"
#include "query/parser/table_def.h"

namespace qdb {
namespace {

using K = Token::Kind;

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

// Clauses that change the graph or the schema; a subquery expression holds
// none of them.
bool changes_something(const Clause& c) {
  return !(c.is<Clause::Match>() || c.is<Clause::Return>() || c.is<Clause::With>() || c.is<Clause::Unwind>());
}

const char* kind_word(SubqueryKind k) {
  switch (k) {
    case SubqueryKind::Exists: return "EXISTS";
    case SubqueryKind::Count: return "COUNT";
    case SubqueryKind::Collect: return "COLLECT";
  }
  return "?";
}

template <class F>
void for_each_part(Query& q, F f) {
  for (Query* part = &q; part != nullptr; part = part->union_ ? &*part->union_->next : nullptr) f(*part);
}

template <class F>
Result<> for_each_part_checked(const Query& q, F f) {
  for (const Query* part = &q; part != nullptr; part = part->union_ ? &*part->union_->next : nullptr) {
    QDB_TRY(f(*part));
  }
  return {};
}

}  // namespace

Result<Query> parse_query(std::string_view text) {
  auto tokens = QDB_TRY(lex_cypher(text));
  TokenCursor c(std::move(tokens));
  bool explain = false;
  bool profile = false;
  if (c.eat_keyword("PROFILE")) {
    profile = true;
  } else if (c.eat_keyword("EXPLAIN")) {
    explain = true;
  }
  Query q = QDB_TRY(parse_statement(c));
  c.eat_token(K::Semicolon);
  if (!c.at(K::Eof)) return Unexpected(parse_error("unexpected trailing token {}", c.peek().debug_string()));
  q.explain = explain;
  q.profile = profile;
  return q;
}

Result<Query> parse_statement(TokenCursor& c) {
  // UNION chains and subqueries nest a Query per part.
  auto guard = QDB_TRY(c.enter());
  Query q;
  for (;;) {
    auto clause = QDB_TRY(parse_clause(c));
    if (!clause) break;
    q.clauses.push_back(std::move(*clause));
  }
  if (q.clauses.empty()) return Unexpected(parse_error("empty query"));
  if (c.eat_keyword("UNION")) {
    const bool all = c.eat_keyword("ALL");
    Query next = QDB_TRY(parse_statement(c));
    q.union_ = UnionTail{all, std::move(next)};
  }
  return q;
}

Result<std::optional<Clause>> parse_clause(TokenCursor& c) {
  using R = std::optional<Clause>;
  const Token& t = c.peek();
  if (t.is(K::Match)) return R(QDB_TRY(parse_match_clause(c, false)));
  if (t.is(K::Create)) return R(QDB_TRY(parse_create_clause(c)));
  if (t.is(K::Return)) {
    c.advance();
    Projection p = QDB_TRY(parse_projection(c));
    return R(Clause::Return{std::move(p)});
  }
  if (t.is(K::Set)) {
    c.advance();
    auto items = QDB_TRY(parse_set_items(c));
    return R(Clause::Set{std::move(items)});
  }
  if (is_keyword(t, "WITH")) {
    c.advance();
    Projection p = QDB_TRY(parse_projection(c));
    OptExpr where_;
    if (c.eat_token(K::Where)) where_ = QDB_TRY(parse_expression(c));
    return R(Clause::With{std::move(p), std::move(where_)});
  }
  if (is_keyword(t, "UNWIND")) return R(QDB_TRY(parse_unwind_clause(c)));
  if (is_keyword(t, "OPTIONAL")) {
    c.advance();
    return R(QDB_TRY(parse_match_clause(c, true)));
  }
  return R();
}

Result<> parse_return_items(TokenCursor& c, std::vector<ReturnItem>& items) {
  for (;;) {
    Expr e = QDB_TRY(parse_expression(c));
    std::optional<std::string> alias;
    if (c.eat_token(K::As)) alias = QDB_TRY(expect_identifier(c));
    items.push_back(ReturnItem{std::move(e), std::move(alias)});
    if (!c.eat_token(K::Comma)) return {};
  }
}

Result<Projection> parse_projection(TokenCursor& c) {
  Projection p;
  p.distinct = c.eat_keyword("DISTINCT");
  if (c.eat_token(K::Star)) {
    p.star = true;
    if (c.eat_token(K::Comma)) QDB_TRY(parse_return_items(c, p.items));
  } else {
    QDB_TRY(parse_return_items(c, p.items));
  }
  if (c.eat_keyword("ORDER")) {
    QDB_TRY(c.expect_keyword("BY"));
    for (;;) {
      Expr e = QDB_TRY(parse_expression(c));
      bool desc = false;
      if (c.eat_keyword("DESC") || c.eat_keyword("DESCENDING")) {
        desc = true;
      } else if (!c.eat_keyword("ASC")) {
        c.eat_keyword("ASCENDING");
      }
      p.order_by.push_back(OrderKey{std::move(e), desc});
      if (!c.eat_token(K::Comma)) break;
    }
  }
  if (c.eat_keyword("SKIP")) p.skip = QDB_TRY(parse_expression(c));
  if (c.eat_keyword("LIMIT")) p.limit = QDB_TRY(parse_expression(c));
  return p;
}

Result<PatternSubquery> parse_pattern_subquery(TokenCursor& c) {
  c.eat_token(K::Match);
  PatternSubquery out{QDB_TRY(parse_pattern_part(c)), std::nullopt};
  if (c.eat_token(K::Where)) out.where_ = QDB_TRY(parse_expression(c));
  QDB_TRY(c.expect_token(K::RBrace));
  return out;
}

Result<Expr> parse_subquery_expr(TokenCursor& c, SubqueryKind kind) {
  Query q = QDB_TRY(parse_statement(c));
  QDB_TRY(c.expect_token(K::RBrace));
  QDB_TRY(for_each_part_checked(q, [&](const Query& part) -> Result<> {
    for (const Clause& clause : part.clauses) {
      if (changes_something(clause)) {
        return Unexpected(
            parse_error("a {} subquery cannot contain updating clauses or maintenance procedures", kind_word(kind)));
      }
    }
    return {};
  }));
  if (kind == SubqueryKind::Collect) {
    QDB_TRY(for_each_part_checked(q, [](const Query& part) -> Result<> {
      if (!part.clauses.back().is<Clause::Return>()) {
        return Unexpected(parse_error("a COLLECT subquery must end with RETURN"));
      }
      const Projection& p = part.clauses.back().as<Clause::Return>().projection;
      if (p.star || p.items.size() != 1) {
        return Unexpected(parse_error("a COLLECT subquery must return exactly one column"));
      }
      return {};
    }));
  } else {
    for_each_part(q, [](Query& part) {
      if (part.clauses.back().is<Clause::Return>()) return;
      Projection p;
      p.items.push_back(ReturnItem{Expr::Literal{Value::integer(1)}, "row"});
      part.clauses.push_back(Clause::Return{std::move(p)});
    });
  }
  return Expr(Expr::Subquery{kind, std::move(q)});
}

Result<std::optional<Expr>> parse_table_expr_head(TokenCursor& c) {
  using R = std::optional<Expr>;
  const bool two_more = c.position() + 2 < c.token_count();
  const Token& t = c.peek();
  if (t.is(K::Ident)) {
    if (!is_stop_word(t.text())) return R(Expr::TableOfType{c.next_token().text()});
    if (ascii_iequals(t.text(), "ORDER") && !(two_more && c.peek_keyword("BY", 1))) {
      return R(Expr::TableOfType{c.next_token().text()});
    }
    return R();
  }
  if (two_more && t.is(K::LParen) && c.at(K::Ident, 1) &&
      (c.at(K::Ident, 2) || (c.at(K::LParen, 2) && (c.peek_keyword("UNIQUE", 1) || c.peek_keyword("INDEX", 1))))) {
    c.advance();
    TableDef def = QDB_TRY(parse_table_type_body(c));
    return R(Expr::TableDef{std::move(def)});
  }
  return R();
}

std::optional<ListPredicateKind> list_predicate_kind(std::string_view name) {
  if (ascii_iequals(name, "any")) return ListPredicateKind::Any;
  if (ascii_iequals(name, "all")) return ListPredicateKind::All;
  if (ascii_iequals(name, "none")) return ListPredicateKind::None;
  if (ascii_iequals(name, "single")) return ListPredicateKind::Single;
  return std::nullopt;
}

}  // namespace qdb

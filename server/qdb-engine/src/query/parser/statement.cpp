#include "query/parser/statement.h"

#include <unordered_set>

#include "query/lexer.h"
#include "query/parser/clause.h"
#include "query/parser/scope_check.h"

namespace qdb {
namespace {

using K = Token::Kind;

Result<Query> parse_tokens(std::vector<Token> tokens, std::size_t& stop) {
  TokenCursor c(std::move(tokens));
  // A failing rule leaves the cursor on the token it could not take; on the
  // way out, whatever the path, note where the cursor stands.
  struct Stop {
    TokenCursor& c;
    std::size_t& out;
    ~Stop() { out = c.peek().offset(); }
  } at_end{c, stop};
  bool explain = false;
  bool profile = false;
  if (c.eat_keyword("PROFILE")) {
    profile = true;
  } else if (c.eat_keyword("EXPLAIN")) {
    explain = true;
  }
  Result<Query> parsed = parse_statement(c);
  if (parsed) c.eat_token(K::Semicolon);
  // The smallest integer's magnitude where no minus takes it: a rule that
  // could not take the token stops on it, and the fault is the literal's.
  if ((!parsed || !c.at(K::Eof)) && c.at(K::MinIntMagnitude)) {
    return Unexpected(invalid_integer_literal(c.peek()));
  }
  if (!parsed) return Unexpected(std::move(parsed.error()));
  Query q = std::move(*parsed);
  if (!c.at(K::Eof)) return Unexpected(parse_error("unexpected trailing token {}", c.peek().debug_string()));
  q.explain = explain;
  q.profile = profile;
  return q;
}

// The clauses of one query part.
Result<Query> parse_part(TokenCursor& c) {
  Query q;
  for (;;) {
    Result<std::optional<Clause>> clause = parse_clause(c);
    if (!clause) return Unexpected(std::move(clause.error()));
    if (!*clause) break;
    q.clauses.push_back(std::move(**clause));
  }
  if (q.clauses.empty()) return Unexpected(parse_error("empty query"));
  return q;
}

}  // namespace

Result<Query> parse_query(std::string_view text) {
  TextPosition unused;
  return parse_query(text, unused);
}

Result<Query> parse_checked_query(std::string_view text) {
  Query q = QDB_TRY(parse_query(text));
  QDB_TRY(check_variable_scopes(q));
  return q;
}

Result<Query> parse_query(std::string_view text, TextPosition& failed_at) {
  std::size_t stop = 0;
  auto tokens = lex_cypher(text, stop);
  Result<Query> q = tokens ? parse_tokens(std::move(*tokens), stop) : Result<Query>(Unexpected(tokens.error()));
  if (!q) failed_at = text_position(text, stop);
  return q;
}

TextPosition text_position(std::string_view text, std::size_t offset) {
  TextPosition p;
  p.offset = offset;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++p.line;
      p.column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++p.column;
    }
  }
  return p;
}

Result<Query> parse_statement(TokenCursor& c) {
  auto guard = QDB_TRY(c.enter());
  Query first = QDB_TRY(parse_part(c));
  // The chain is right-nested, but read here in a loop and walked in one
  // everywhere (copy, destruction, debug form, execution), so its length
  // does not count against the depth bound.
  Query* last = &first;
  while (c.eat_keyword("UNION")) {
    const bool all = c.eat_keyword("ALL");
    Query next = QDB_TRY(parse_part(c));
    last->union_ = UnionTail{all, std::move(next)};
    last = &*last->union_->next;
  }
  return first;
}

Result<> check_call_scope_names(const std::vector<std::string>& names) {
  std::unordered_set<std::string_view> seen;
  for (const std::string& name : names) {
    if (!seen.insert(name).second) {
      return Unexpected(parse_error("variable `{}` appears twice in the CALL variable scope", name));
    }
  }
  return {};
}

Result<> import_call_scope(const std::vector<std::string>& names, Query& query) {
  QDB_TRY(check_call_scope_names(names));
  for (Query* part = &query; part != nullptr; part = part->union_ ? &*part->union_->next : nullptr) {
    Projection p;
    for (const std::string& name : names) p.items.push_back(ReturnItem{Expr::Variable{name}, std::nullopt});
    part->clauses.insert(part->clauses.begin(), Clause::With{std::move(p), std::nullopt});
  }
  return {};
}

}  // namespace qdb

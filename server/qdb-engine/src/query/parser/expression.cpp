#include "query/parser/expression.h"

#include <cctype>

#include "query/exec/sql_block_check.h"
#include "query/parser/pattern.h"
#include "query/parser/statement.h"

namespace qdb {
namespace {

using K = Token::Kind;

Expr binary(BinaryOp op, Expr lhs, Expr rhs) { return Expr::Binary{op, std::move(lhs), std::move(rhs)}; }

// A left-associative chain over one tighter level. Every combination nests
// the tree one level deeper, so it counts against the depth bound.
template <class Next, class OpOf>
Result<Expr> chain(TokenCursor& c, Next next, OpOf op_of) {
  auto guard = c.guard();
  Expr acc = QDB_TRY(next(c));
  while (const auto op = op_of(c)) {
    c.advance();
    QDB_TRY(guard.extend());
    Expr rhs = QDB_TRY(next(c));
    acc = binary(*op, std::move(acc), std::move(rhs));
  }
  return acc;
}

std::optional<BinaryOp> multiplicative_op(const TokenCursor& c) {
  switch (c.peek().kind()) {
    case K::Star: return BinaryOp::Mul;
    case K::Slash: return BinaryOp::Div;
    case K::Percent: return BinaryOp::Mod;
    default: return std::nullopt;
  }
}

std::optional<BinaryOp> additive_op(const TokenCursor& c) {
  switch (c.peek().kind()) {
    case K::Plus: return BinaryOp::Add;
    case K::Dash: return BinaryOp::Sub;
    default: return std::nullopt;
  }
}

std::optional<BinaryOp> comparison_op(const TokenCursor& c) {
  switch (c.peek().kind()) {
    case K::Eq: return BinaryOp::Eq;
    case K::Ne: return BinaryOp::Ne;
    case K::Lt: return BinaryOp::Lt;
    case K::Gt: return BinaryOp::Gt;
    case K::Le: return BinaryOp::Le;
    case K::Ge: return BinaryOp::Ge;
    default: return std::nullopt;
  }
}

Result<Expr> parse_multiplicative(TokenCursor& c) { return chain(c, parse_unary, multiplicative_op); }
Result<Expr> parse_additive(TokenCursor& c) { return chain(c, parse_multiplicative, additive_op); }

Result<Expr> parse_predicate(TokenCursor& c) {
  auto guard = c.guard();
  Expr acc = QDB_TRY(parse_additive(c));
  for (;;) {
    const Token& t = c.peek();
    if (is_keyword(t, "IN")) {
      c.advance();
      QDB_TRY(guard.extend());
      Expr list = QDB_TRY(parse_additive(c));
      acc = Expr::In{std::move(acc), std::move(list)};
    } else if (is_keyword(t, "IS")) {
      c.advance();
      QDB_TRY(guard.extend());
      const bool negated = c.eat_token(K::Not);
      QDB_TRY(c.expect_token(K::Null));
      acc = Expr::IsNull{std::move(acc), negated};
    } else if (is_keyword(t, "STARTS") || is_keyword(t, "ENDS")) {
      const StringPredOp op = is_keyword(t, "STARTS") ? StringPredOp::StartsWith : StringPredOp::EndsWith;
      c.advance();
      QDB_TRY(guard.extend());
      QDB_TRY(c.expect_keyword("WITH"));
      Expr rhs = QDB_TRY(parse_additive(c));
      acc = Expr::StringPred{op, std::move(acc), std::move(rhs)};
    } else if (is_keyword(t, "CONTAINS") || t.is(K::RegexMatch)) {
      const StringPredOp op = t.is(K::RegexMatch) ? StringPredOp::Regex : StringPredOp::Contains;
      c.advance();
      QDB_TRY(guard.extend());
      Expr rhs = QDB_TRY(parse_additive(c));
      acc = Expr::StringPred{op, std::move(acc), std::move(rhs)};
    } else if (t.is(K::Colon)) {
      QDB_TRY(guard.extend());
      std::vector<std::string> labels;
      while (c.eat_token(K::Colon)) labels.push_back(QDB_TRY(expect_identifier(c)));
      acc = Expr::HasLabels{std::move(acc), std::move(labels)};
    } else {
      return acc;
    }
  }
}

Result<Expr> parse_not(TokenCursor& c) {
  if (c.eat_token(K::Not)) {
    auto guard = QDB_TRY(c.enter());
    Expr operand = QDB_TRY(parse_not(c));
    return Expr(Expr::Not{std::move(operand)});
  }
  Expr lhs = QDB_TRY(parse_predicate(c));
  if (const auto op = comparison_op(c)) {
    c.advance();
    Expr rhs = QDB_TRY(parse_predicate(c));
    return binary(*op, std::move(lhs), std::move(rhs));
  }
  return lhs;
}

Result<Expr> parse_and(TokenCursor& c) {
  return chain(c, parse_not, [](const TokenCursor& t) -> std::optional<BinaryOp> {
    if (t.at(K::And)) return BinaryOp::And;
    return std::nullopt;
  });
}

Result<Expr> parse_xor(TokenCursor& c) {
  return chain(c, parse_and, [](const TokenCursor& t) -> std::optional<BinaryOp> {
    if (t.peek_keyword("XOR")) return BinaryOp::Xor;
    return std::nullopt;
  });
}

// The error of a discarded speculative attempt, unless a bound made it final.
Result<> keep_fatal(const TokenCursor& c) {
  if (c.fatal()) return Unexpected(*c.fatal());
  return {};
}

Result<std::vector<Expr>> parse_call_args(TokenCursor& c) {
  std::vector<Expr> args;
  if (c.at(K::RParen)) return args;
  for (;;) {
    args.push_back(QDB_TRY(parse_expression(c)));
    if (!c.eat_token(K::Comma)) return args;
  }
}

// After `(` of a call: [DISTINCT] args `)`.
Result<Expr> parse_call_rest(TokenCursor& c, std::string name) {
  const bool distinct = c.eat_keyword("DISTINCT");
  std::vector<Expr> args = QDB_TRY(parse_call_args(c));
  QDB_TRY(c.expect_token(K::RParen));
  return Expr(Expr::FunctionCall{std::move(name), std::move(args), distinct});
}

Result<Expr> parse_map_projection(TokenCursor& c, Expr base) {
  QDB_TRY(c.expect_token(K::LBrace));
  std::vector<MapProjectionItem> items;
  if (!c.at(K::RBrace)) {
    for (;;) {
      if (c.eat_token(K::Dot)) {
        if (c.eat_token(K::Star)) {
          items.push_back({MapProjectionItem::AllProps{}});
        } else {
          items.push_back({MapProjectionItem::Property{QDB_TRY(expect_identifier(c))}});
        }
      } else {
        std::string name = QDB_TRY(expect_identifier(c));
        if (c.eat_token(K::Colon)) {
          Expr value = QDB_TRY(parse_expression(c));
          items.push_back({MapProjectionItem::Literal{std::move(name), std::move(value)}});
        } else {
          items.push_back({MapProjectionItem::Var{std::move(name)}});
        }
      }
      if (!c.eat_token(K::Comma)) break;
    }
  }
  QDB_TRY(c.expect_token(K::RBrace));
  return Expr(Expr::MapProjection{std::move(base), std::move(items)});
}

bool has_rel_step(const Pattern& p) { return !p.steps.empty(); }

// `(`: a pattern predicate when the pattern has a relationship, else a
// parenthesised expression.
Result<Expr> parse_paren(TokenCursor& c) {
  const std::size_t start = c.position();
  if (!c.failed_before(Attempt::ParenPattern, start)) {
    auto pattern = parse_pattern_part(c);
    if (pattern && has_rel_step(*pattern)) return Expr(Expr::Exists{std::move(*pattern), std::nullopt});
    QDB_TRY(keep_fatal(c));
    c.remember_failure(Attempt::ParenPattern, start);
    c.restore(start);
  }
  QDB_TRY(c.expect_token(K::LParen));
  Expr inner = QDB_TRY(parse_expression(c));
  QDB_TRY(c.expect_token(K::RParen));
  return inner;
}

// Comprehensions in brackets; none when this is no comprehension.
Result<std::optional<Expr>> try_comprehension(TokenCursor& c) {
  if (c.at(K::Ident) && c.peek_keyword("IN", 1)) {
    std::string var = c.next_token().text();
    c.advance();
    Expr list = QDB_TRY(parse_expression(c));
    OptExpr filter;
    OptExpr map;
    if (c.eat_token(K::Where)) filter = QDB_TRY(parse_expression(c));
    if (c.eat_token(K::Pipe)) map = QDB_TRY(parse_expression(c));
    QDB_TRY(c.expect_token(K::RBracket));
    if (!filter && !map) return std::optional<Expr>();
    return std::optional<Expr>(
        Expr::ListComprehension{std::move(var), std::move(list), std::move(filter), std::move(map)});
  }
  const bool pattern_start = c.at(K::LParen) || (c.at(K::Ident) && c.at(K::Eq, 1)) || shortest_kind(c).has_value();
  if (!pattern_start) return std::optional<Expr>();
  Pattern pattern = QDB_TRY(parse_pattern_part(c));
  if (!has_rel_step(pattern)) return std::optional<Expr>();
  OptExpr filter;
  if (c.eat_token(K::Where)) filter = QDB_TRY(parse_expression(c));
  QDB_TRY(c.expect_token(K::Pipe));
  Expr map = QDB_TRY(parse_expression(c));
  QDB_TRY(c.expect_token(K::RBracket));
  return std::optional<Expr>(Expr::PatternComprehension{std::move(pattern), std::move(filter), std::move(map)});
}

Result<Expr> parse_bracket(TokenCursor& c) {
  QDB_TRY(c.expect_token(K::LBracket));
  const std::size_t start = c.position();
  if (!c.failed_before(Attempt::Comprehension, start)) {
    auto r = try_comprehension(c);
    if (r && r->has_value()) return std::move(**r);
    QDB_TRY(keep_fatal(c));
    c.remember_failure(Attempt::Comprehension, start);
    c.restore(start);
  }
  std::vector<Expr> items;
  if (!c.eat_token(K::RBracket)) {
    for (;;) {
      items.push_back(QDB_TRY(parse_expression(c)));
      if (!c.eat_token(K::Comma)) break;
    }
    QDB_TRY(c.expect_token(K::RBracket));
  }
  return Expr(Expr::List{std::move(items)});
}

Result<Expr> parse_list_predicate(TokenCursor& c, ListPredicateKind kind) {
  QDB_TRY(c.expect_token(K::LParen));
  std::string var = QDB_TRY(expect_identifier(c));
  QDB_TRY(c.expect_keyword("IN"));
  Expr list = QDB_TRY(parse_expression(c));
  QDB_TRY(c.expect_token(K::Where));
  Expr pred = QDB_TRY(parse_expression(c));
  QDB_TRY(c.expect_token(K::RParen));
  return Expr(Expr::ListPredicate{kind, std::move(var), std::move(list), std::move(pred)});
}

// After EXISTS / COUNT / COLLECT and their brace.
Result<Expr> parse_brace_subquery(TokenCursor& c, SubqueryKind kind) {
  if (kind != SubqueryKind::Collect) {
    const std::size_t start = c.position();
    if (!c.failed_before(Attempt::ShortSubquery, start)) {
      auto shortform = parse_pattern_subquery(c);
      if (shortform) {
        if (kind == SubqueryKind::Exists) {
          return Expr(Expr::Exists{std::move(shortform->pattern), std::move(shortform->where_)});
        }
        return Expr(Expr::CountSubquery{std::move(shortform->pattern), std::move(shortform->where_)});
      }
      QDB_TRY(keep_fatal(c));
      c.remember_failure(Attempt::ShortSubquery, start);
      c.restore(start);
    }
  }
  return parse_subquery_expr(c, kind);
}

Result<Expr> parse_word(TokenCursor& c) {
  const std::string word = c.next_token().text();
  const auto is = [&](std::string_view w) { return ascii_iequals(word, w); };
  // 1. EXISTS SQL { } / COLLECT SQL { }.
  if (c.at(K::Sql) && (is("EXISTS") || is("COLLECT"))) {
    const SqlBlockKind kind = is("EXISTS") ? SqlBlockKind::Exists : SqlBlockKind::Collect;
    auto block = QDB_TRY(check_sql_block_kind(c.next_token().text(), kind));
    return Expr(Expr::Sql{kind, std::move(block)});
  }
  // 2. reduce(...).
  if (is("REDUCE") && c.at(K::LParen)) return parse_reduce(c);
  // 3. TABLE Name / TABLE (...).
  if (is("TABLE")) {
    auto table = QDB_TRY(parse_table_expr_head(c));
    if (table) return std::move(*table);
  }
  // 4. CASE.
  if (is("CASE")) return parse_case(c);
  // 5. any / all / none / single (x IN list WHERE pred).
  if (const auto kind = list_predicate_kind(word)) {
    if (c.at(K::LParen) && c.at(K::Ident, 1) && c.peek_keyword("IN", 2)) return parse_list_predicate(c, *kind);
  }
  // 6. EXISTS { } / COUNT { } / COLLECT { }.
  if (c.at(K::LBrace) && (is("EXISTS") || is("COUNT") || is("COLLECT"))) {
    c.advance();
    const SubqueryKind kind = is("EXISTS")  ? SubqueryKind::Exists
                              : is("COUNT") ? SubqueryKind::Count
                                            : SubqueryKind::Collect;
    return parse_brace_subquery(c, kind);
  }
  // 7. A call.
  if (c.eat_token(K::LParen)) {
    if (is("COUNT") && c.eat_token(K::Star)) {
      QDB_TRY(c.expect_token(K::RParen));
      return Expr(Expr::CountStar{});
    }
    return parse_call_rest(c, word);
  }
  // 8. a.b.c, or the namespaced call a.b.c(...).
  if (c.at(K::Dot) && !c.at(K::Dot, 1)) {
    auto guard = c.guard();
    std::vector<std::string> parts{word};
    while (c.at(K::Dot) && !c.at(K::Dot, 1)) {
      c.advance();
      QDB_TRY(guard.extend());
      parts.push_back(QDB_TRY(expect_identifier(c)));
    }
    if (c.eat_token(K::LParen)) {
      std::string name = parts[0];
      for (std::size_t i = 1; i < parts.size(); ++i) name += "." + parts[i];
      return parse_call_rest(c, std::move(name));
    }
    Expr e = Expr::Variable{std::move(parts[0])};
    for (std::size_t i = 1; i < parts.size(); ++i) e = Expr::Property{std::move(e), std::move(parts[i])};
    return e;
  }
  // 9. A variable.
  return Expr(Expr::Variable{word});
}

}  // namespace

Result<Expr> parse_expression(TokenCursor& c) {
  auto guard = QDB_TRY(c.enter());
  return chain(c, parse_xor, [](const TokenCursor& t) -> std::optional<BinaryOp> {
    if (t.at(K::Or)) return BinaryOp::Or;
    return std::nullopt;
  });
}

Result<Expr> parse_unary(TokenCursor& c) {
  if (c.at(K::Dash) || c.at(K::Plus)) {
    auto guard = QDB_TRY(c.enter());
    const UnaryOp op = c.at(K::Dash) ? UnaryOp::Neg : UnaryOp::Plus;
    c.advance();
    Expr operand = QDB_TRY(parse_unary(c));
    return Expr(Expr::Unary{op, std::move(operand)});
  }
  return parse_postfix(c);
}

Result<Expr> parse_postfix(TokenCursor& c) {
  auto guard = c.guard();
  Expr e = QDB_TRY(parse_primary(c));
  for (;;) {
    if (c.eat_token(K::LBracket)) {
      QDB_TRY(guard.extend());
      OptExpr lo;
      if (!c.at(K::RBracket) && !(c.at(K::Dot) && c.at(K::Dot, 1))) lo = QDB_TRY(parse_expression(c));
      if (eat_range_dots(c)) {
        OptExpr hi;
        if (!c.at(K::RBracket)) hi = QDB_TRY(parse_expression(c));
        QDB_TRY(c.expect_token(K::RBracket));
        e = Expr::Slice{std::move(e), std::move(lo), std::move(hi)};
      } else {
        if (!lo) return Unexpected(parse_error("empty subscript `[]`"));
        QDB_TRY(c.expect_token(K::RBracket));
        e = Expr::Index{std::move(e), std::move(*lo)};
      }
    } else if (c.at(K::LBrace)) {
      QDB_TRY(guard.extend());
      e = QDB_TRY(parse_map_projection(c, std::move(e)));
    } else if (c.at(K::Dot) && !c.at(K::Dot, 1)) {
      c.advance();
      QDB_TRY(guard.extend());
      std::string key = QDB_TRY(parse_name(c));
      e = Expr::Property{std::move(e), std::move(key)};
    } else {
      return e;
    }
  }
}

Result<Expr> parse_primary(TokenCursor& c) {
  const Token& t = c.peek();
  switch (t.kind()) {
    case K::Int: return Expr(Expr::Literal{Value::integer(c.next_token().int_value())});
    case K::Float: return Expr(Expr::Literal{Value::float64(c.next_token().float_value())});
    case K::Str: return Expr(Expr::Literal{Value::string(c.next_token().text())});
    case K::True: c.advance(); return Expr(Expr::Literal{Value::boolean(true)});
    case K::False: c.advance(); return Expr(Expr::Literal{Value::boolean(false)});
    case K::Null: c.advance(); return Expr(Expr::Literal{Value::null()});
    case K::Param: return Expr(Expr::Param{c.next_token().text()});
    case K::Sql: {
      auto block = QDB_TRY(check_sql_block_kind(c.next_token().text(), SqlBlockKind::Value));
      return Expr(Expr::Sql{SqlBlockKind::Value, std::move(block)});
    }
    case K::LParen: return parse_paren(c);
    case K::LBracket: return parse_bracket(c);
    case K::LBrace: {
      PropList entries = QDB_TRY(parse_property_map(c));
      return Expr(Expr::Map{std::move(entries)});
    }
    case K::Ident: return parse_word(c);
    default: return Unexpected(parse_error("unexpected token in expression: {}", t.debug_string()));
  }
}

Result<Expr> parse_case(TokenCursor& c) {
  OptExpr operand;
  if (!c.peek_keyword("WHEN")) operand = QDB_TRY(parse_expression(c));
  std::vector<std::pair<ExprBox, ExprBox>> branches;
  while (c.eat_keyword("WHEN")) {
    Expr when = QDB_TRY(parse_expression(c));
    QDB_TRY(c.expect_keyword("THEN"));
    Expr then = QDB_TRY(parse_expression(c));
    branches.emplace_back(std::move(when), std::move(then));
  }
  if (branches.empty()) return Unexpected(parse_error("CASE requires at least one WHEN ... THEN"));
  OptExpr else_;
  if (c.eat_keyword("ELSE")) else_ = QDB_TRY(parse_expression(c));
  QDB_TRY(c.expect_keyword("END"));
  return Expr(Expr::Case{std::move(operand), std::move(branches), std::move(else_)});
}

Result<Expr> parse_reduce(TokenCursor& c) {
  QDB_TRY(c.expect_token(K::LParen));
  std::string acc = QDB_TRY(expect_identifier(c));
  QDB_TRY(c.expect_token(K::Eq));
  Expr init = QDB_TRY(parse_expression(c));
  QDB_TRY(c.expect_token(K::Comma));
  std::string var = QDB_TRY(expect_identifier(c));
  QDB_TRY(c.expect_keyword("IN"));
  Expr list = QDB_TRY(parse_expression(c));
  QDB_TRY(c.expect_token(K::Pipe));
  Expr body = QDB_TRY(parse_expression(c));
  QDB_TRY(c.expect_token(K::RParen));
  return Expr(Expr::Reduce{std::move(acc), std::move(init), std::move(var), std::move(list), std::move(body)});
}

Result<std::string> expect_identifier(TokenCursor& c) {
  Token t = c.next_token();
  if (t.is(K::Ident)) return t.text();
  return Unexpected(parse_error("expected identifier, found {}", t.debug_string()));
}

Result<std::string> parse_name(TokenCursor& c) {
  const Token& t = c.peek();
  if (t.kind() >= K::Match && t.kind() <= K::Null) {
    std::string word = kind_name(t.kind());
    for (char& ch : word) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    c.advance();
    return word;
  }
  return expect_identifier(c);
}

bool eat_range_dots(TokenCursor& c) {
  if (!(c.at(K::Dot) && c.at(K::Dot, 1))) return false;
  c.advance();
  c.advance();
  return true;
}

}  // namespace qdb

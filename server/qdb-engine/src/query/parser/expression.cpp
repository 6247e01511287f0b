/*
 * Turns tokens into an Expr tree by recursive descent. Control passes from parse_expression
 * through the logical operators, NOT with one comparison, the suffix predicates, arithmetic, signs
 * and postfixes down to parse_primary, and returns to parse_expression inside brackets, arguments
 * and the like. Parentheses, square brackets and EXISTS or COUNT bodies are ambiguous, so one
 * reading is tried first and the cursor restored if it does not fit. Before such a retry
 * keep_fatal must run, or a parse that hit a bound would go on; a depth guard must outlive the
 * recursion it counts.
 */
#include "query/parser/expression.h"

#include <cctype>
#include <cstdint>
#include <limits>

#include "query/sql/sql_block_check.h"
#include "query/parser/pattern.h"
#include "query/parser/subquery.h"

namespace qdb {
namespace {

using K = Token::Kind;

Expr binary(BinaryOp op, Expr lhs, Expr rhs) { return Expr::Binary{op, std::move(lhs), std::move(rhs)}; }

// The parser recurses once per nesting level through the functions below, so
// they keep their frames small: results are built in the Result that is
// returned, errors are passed on as they come, and the bulky rules sit in
// functions of their own off this path.
#define QDB_PASS(r) \
  if (!(r)) return Unexpected(std::move((r).error()))

// Levels compare only within one operator table: level 0 is OR in a logical chain and + or - in an
// arithmetic one, and the two never meet in the same climb.
struct LeveledOp {
  BinaryOp op;
  int level;  // loosest 0
};

std::optional<LeveledOp> logical_op(const TokenCursor& c) {
  const Token& t = c.peek();
  if (t.is(K::Or)) return LeveledOp{BinaryOp::Or, 0};
  if (is_keyword(t, "XOR")) return LeveledOp{BinaryOp::Xor, 1};
  if (t.is(K::And)) return LeveledOp{BinaryOp::And, 2};
  return std::nullopt;
}

std::optional<LeveledOp> arithmetic_op(const TokenCursor& c) {
  switch (c.peek().kind()) {
    case K::Plus: return LeveledOp{BinaryOp::Add, 0};
    case K::Dash: return LeveledOp{BinaryOp::Sub, 0};
    case K::Star: return LeveledOp{BinaryOp::Mul, 1};
    case K::Slash: return LeveledOp{BinaryOp::Div, 1};
    case K::Percent: return LeveledOp{BinaryOp::Mod, 1};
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

// Left-associative chains by precedence climbing: an operator's right
// operand takes only tighter operators, so a - b - c is Sub(Sub(a, b), c).
// The chain is read in a loop and every walk takes it in one (BinaryChain),
// so however long it is it counts as one level against the depth bound;
// each operand nests on its own.
template <class Operand, class OpOf>
Result<Expr> climb(TokenCursor& c, int min_level, Operand operand, OpOf op_of) {
  Result<Expr> acc = operand(c);
  if (!acc) return acc;
  DepthGuard guard = c.guard();
  for (bool first = true;; first = false) {
    const auto op = op_of(c);
    // An operator looser than min_level stays unread, and the climb that called this one takes it.
    if (!op || op->level < min_level) return acc;
    c.advance();
    // A lone operand costs no level. The first operator adds one, and the guard holds it until the
    // whole chain is read, including the recursion for each right operand.
    if (first) {
      const Result<> deeper = guard.extend();
      QDB_PASS(deeper);
    }
    // In a - b * c - d the first minus (level 0) reads its right side with minimum 1, which takes
    // b * c and stops at the second minus. acc becomes Sub(a, Mul(b, c)), and the next round wraps
    // it as Sub(acc, d).
    Result<Expr> rhs = climb(c, op->level + 1, operand, op_of);
    QDB_PASS(rhs);
    *acc = binary(op->op, std::move(*acc), std::move(*rhs));
  }
}

Result<Expr> parse_arithmetic(TokenCursor& c) { return climb(c, 0, parse_unary, arithmetic_op); }

// The suffix operators, applied to acc in place.
[[gnu::noinline]] Result<> apply_predicate(TokenCursor& c, Expr& acc) {
  const Token& t = c.peek();
  if (is_keyword(t, "IN")) {
    c.advance();
    // The right side is arithmetic only, so a further predicate applies to the whole test: x IN xs
    // IS NULL is IsNull(In(x, xs)).
    Expr list = QDB_TRY(parse_arithmetic(c));
    // The new node takes over the old tree before the assignment writes to acc, so the old tree
    // ends up as its first child. The other branches rely on the same order.
    acc = Expr::In{std::move(acc), std::move(list)};
  } else if (is_keyword(t, "IS")) {
    c.advance();
    const bool negated = c.eat_token(K::Not);
    QDB_TRY(c.expect_token(K::Null));
    acc = Expr::IsNull{std::move(acc), negated};
  } else if (is_keyword(t, "STARTS") || is_keyword(t, "ENDS")) {
    const StringPredOp op = is_keyword(t, "STARTS") ? StringPredOp::StartsWith : StringPredOp::EndsWith;
    c.advance();
    QDB_TRY(c.expect_keyword("WITH"));
    Expr rhs = QDB_TRY(parse_arithmetic(c));
    acc = Expr::StringPred{op, std::move(acc), std::move(rhs)};
  } else if (is_keyword(t, "CONTAINS") || t.is(K::RegexMatch)) {
    const StringPredOp op = t.is(K::RegexMatch) ? StringPredOp::Regex : StringPredOp::Contains;
    c.advance();
    Expr rhs = QDB_TRY(parse_arithmetic(c));
    acc = Expr::StringPred{op, std::move(acc), std::move(rhs)};
  } else {
    // Only a colon can bring a caller here, provided at_predicate was true. All labels of a run go
    // into one node: n:A:B gives [A, B].
    std::vector<std::string> labels;
    while (c.eat_token(K::Colon)) labels.push_back(QDB_TRY(expect_identifier(c)));
    acc = Expr::HasLabels{std::move(acc), std::move(labels)};
  }
  return {};
}

// Must list the same starts as apply_predicate handles. A word added here alone would fall into
// the label branch there, which would take no token.
bool at_predicate(const TokenCursor& c) {
  const Token& t = c.peek();
  return is_keyword(t, "IN") || is_keyword(t, "IS") || is_keyword(t, "STARTS") || is_keyword(t, "ENDS") ||
         is_keyword(t, "CONTAINS") || t.is(K::RegexMatch) || t.is(K::Colon);
}

Result<Expr> parse_predicate(TokenCursor& c) {
  Result<Expr> acc = parse_arithmetic(c);
  if (!acc) return acc;
  DepthGuard guard = c.guard();
  while (at_predicate(c)) {
    // A run of null tests is a chain that every walk takes in a loop: one
    // level however long. Every other predicate nests.
    if (!(acc->is<Expr::IsNull>() && is_keyword(c.peek(), "IS"))) {
      // x IS NULL IS NOT NULL costs one level: the first test adds it, and the second finds an
      // IsNull and adds none.
      const Result<> deeper = guard.extend();
      QDB_PASS(deeper);
    }
    const Result<> applied = apply_predicate(c, *acc);
    QDB_PASS(applied);
  }
  return acc;
}

Result<Expr> parse_not(TokenCursor& c) {
  if (c.at(K::Not)) {
    c.advance();
    Result<DepthGuard> guard = c.enter();
    QDB_PASS(guard);
    // The operand includes a comparison, so NOT a = b is Not(Eq(a, b)). Each further NOT recurses
    // and counts a level of its own.
    Result<Expr> operand = parse_not(c);
    QDB_PASS(operand);
    return Expr(Expr::Not{std::move(*operand)});
  }
  Result<Expr> lhs = parse_predicate(c);
  if (!lhs) return lhs;
  // At most one comparison is read here: in a = b = c the second sign is left for the caller,
  // which does not know it as a logical operator.
  const auto op = comparison_op(c);
  if (!op) return lhs;
  c.advance();
  // The right side is a predicate and not a full NOT rule, so a = NOT b fails at the NOT; a = (NOT
  // b) is accepted.
  Result<Expr> rhs = parse_predicate(c);
  QDB_PASS(rhs);
  *lhs = binary(*op, std::move(*lhs), std::move(*rhs));
  return lhs;
}

Result<Expr> parse_logical(TokenCursor& c) { return climb(c, 0, parse_not, logical_op); }

// The error of a discarded speculative attempt, unless a bound made it final.
Result<> keep_fatal(const TokenCursor& c) {
  if (c.fatal()) return Unexpected(*c.fatal());
  return {};
}

Result<std::vector<Expr>> parse_call_args(TokenCursor& c) {
  std::vector<Expr> args;
  // An empty list is decided by the closing parenthesis, which is left for the caller. After a
  // comma an argument must follow, so f(a,) fails.
  if (c.at(K::RParen)) return args;
  for (;;) {
    args.push_back(QDB_TRY(parse_expression(c)));
    if (!c.eat_token(K::Comma)) return args;
  }
}

// After `(` of a call: [DISTINCT] args `)`.
[[gnu::noinline]] Result<Expr> parse_call_rest(TokenCursor& c, std::string name) {
  // Held while the arguments are read, on top of the level each of them counts in
  // parse_expression.
  auto guard = QDB_TRY(c.enter());
  const bool distinct = c.eat_keyword("DISTINCT");
  std::vector<Expr> args = QDB_TRY(parse_call_args(c));
  QDB_TRY(c.expect_token(K::RParen));
  return Expr(Expr::FunctionCall{std::move(name), std::move(args), distinct});
}

// e {…}: the projection replaces e.
[[gnu::noinline]] Result<> apply_map_projection(TokenCursor& c, Expr& e) {
  auto guard = QDB_TRY(c.enter());
  QDB_TRY(c.expect_token(K::LBrace));
  std::vector<MapProjectionItem> items;
  // An empty projection n {} is accepted and gives no items.
  if (!c.at(K::RBrace)) {
    for (;;) {
      // n {.*, .name, age: 3, x} gives all properties, the property name, the literal entry age
      // and the variable x. The colon one token ahead tells an entry from a variable, because keys
      // and variables follow different name rules.
      if (c.eat_token(K::Dot)) {
        if (c.eat_token(K::Star)) {
          items.push_back({MapProjectionItem::AllProps{}});
        } else {
          items.push_back({MapProjectionItem::Property{QDB_TRY(expect_key_name(c))}});
        }
      } else {
        // A key before `:`, else a variable.
        std::string name = QDB_TRY(c.at(K::Colon, 1) ? expect_key_name(c) : expect_identifier(c));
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
  e = Expr::MapProjection{std::move(e), std::move(items)};
  return {};
}

// e[i], e[a..b]: the subscript replaces e.
[[gnu::noinline]] Result<> apply_subscript(TokenCursor& c, Expr& e) {
  auto guard = QDB_TRY(c.enter());
  QDB_TRY(c.expect_token(K::LBracket));
  OptExpr lo;
  // A leading `..` means the lower bound is missing, so xs[..3] and xs[..] skip this expression
  // and become slices with an empty lo.
  if (!c.at(K::RBracket) && !(c.at(K::Dot) && c.at(K::Dot, 1))) lo = QDB_TRY(parse_expression(c));
  if (eat_range_dots(c)) {
    OptExpr hi;
    if (!c.at(K::RBracket)) hi = QDB_TRY(parse_expression(c));
    QDB_TRY(c.expect_token(K::RBracket));
    e = Expr::Slice{std::move(e), std::move(lo), std::move(hi)};
    return {};
  }
  // Checked after the dots, since an empty lo is an error only for a plain subscript.
  if (!lo) return Unexpected(parse_error("empty subscript `[]`"));
  QDB_TRY(c.expect_token(K::RBracket));
  e = Expr::Index{std::move(e), std::move(*lo)};
  return {};
}

// e.key; a keyword is a key here, so (n).return reads "return".
[[gnu::noinline]] Result<> apply_property(TokenCursor& c, Expr& e) {
  // Takes the dot. There is no guard here because parse_postfix counts a whole run of property
  // reads as one level.
  c.advance();
  std::string key = QDB_TRY(parse_name(c));
  e = Expr::Property{std::move(e), std::move(key)};
  return {};
}

[[gnu::noinline]] Result<Expr> parse_simple_primary(TokenCursor& c) {
  const Token& t = c.peek();
  switch (t.kind()) {
    case K::Int: return Expr(Expr::Literal{Value::integer(c.next_token().int_value())});
    case K::Float: return Expr(Expr::Literal{Value::float64(c.next_token().float_value())});
    case K::Str: return Expr(Expr::Literal{Value::string(c.take_text())});
    case K::True: c.advance(); return Expr(Expr::Literal{Value::boolean(true)});
    case K::False: c.advance(); return Expr(Expr::Literal{Value::boolean(false)});
    case K::Null: c.advance(); return Expr(Expr::Literal{Value::null()});
    case K::Param: return Expr(Expr::Param{c.take_text()});
    // parse_unary takes this token together with its minus. One that gets here has no minus
    // directly before it or has a postfix behind it, and 9223372036854775808 alone is one more
    // than a signed 64-bit integer holds.
    case K::MinIntMagnitude: return Unexpected(invalid_integer_literal(t));
    case K::Sql: {
      auto block = QDB_TRY(check_sql_block_kind(c.take_text(), SqlBlockKind::Value));
      return Expr(Expr::Sql{SqlBlockKind::Value, std::move(block)});
    }
    // A brace in operand position is a map; behind an operand, parse_postfix reads it as a
    // projection instead.
    case K::LBrace: {
      PropList entries = QDB_TRY(parse_property_map(c));
      return Expr(Expr::Map{std::move(entries)});
    }
    default: return Unexpected(parse_error("unexpected token in expression: {}", t.debug_string()));
  }
}

bool has_rel_step(const Pattern& p) { return !p.steps.empty(); }

// `(`: a pattern predicate when the pattern has a relationship, else a
// parenthesised expression.
// The pattern predicate reading of `(`, or none.
[[gnu::noinline]] Result<std::optional<Expr>> try_paren_pattern(TokenCursor& c) {
  const std::size_t start = c.position();
  if (c.failed_before(Attempt::ParenPattern, start)) return std::optional<Expr>();
  auto pattern = parse_pattern_part(c);
  // (a) may well read as a pattern with no relationship; it is turned down here so that it becomes
  // a variable in parentheses, while (a)-[:R]->(b) is kept as a predicate.
  if (pattern && has_rel_step(*pattern)) {
    // The last field marks the bare pattern; parse_brace_subquery builds the EXISTS { pattern }
    // form with false.
    return std::optional<Expr>(Expr::Exists{std::move(*pattern), std::nullopt, true});
  }
  QDB_TRY(keep_fatal(c));
  c.remember_failure(Attempt::ParenPattern, start);
  c.restore(start);
  return std::optional<Expr>();
}

Result<Expr> parse_paren(TokenCursor& c) {
  {
    // The block ends the life of the attempt's result before parse_expression recurses, so nested
    // parentheses do not each keep one alive.
    Result<std::optional<Expr>> pattern = try_paren_pattern(c);
    QDB_PASS(pattern);
    if (*pattern) return std::move(**pattern);
  }
  c.advance();
  // The level for the parentheses is the one parse_expression enters, so this function needs no
  // guard.
  Result<Expr> inner = parse_expression(c);
  if (!inner) return inner;
  const Result<> closed = c.expect_token(K::RParen);
  QDB_PASS(closed);
  return inner;
}

// Comprehensions in brackets; none when this is no comprehension.
[[gnu::noinline]] Result<std::optional<Expr>> try_comprehension(TokenCursor& c) {
  if (c.at(K::Ident) && c.peek_keyword("IN", 1)) {
    std::string var = QDB_TRY(expect_identifier(c));
    c.advance();
    Expr list = QDB_TRY(parse_expression(c));
    OptExpr filter;
    OptExpr map;
    if (c.eat_token(K::Where)) filter = QDB_TRY(parse_expression(c));
    if (c.eat_token(K::Pipe)) map = QDB_TRY(parse_expression(c));
    QDB_TRY(c.expect_token(K::RBracket));
    // [x IN xs] alone is a list holding one membership test. Giving none makes parse_bracket
    // restore and read it again as List([In(x, xs)]).
    if (!filter && !map) return std::optional<Expr>();
    return std::optional<Expr>(
        Expr::ListComprehension{std::move(var), std::move(list), std::move(filter), std::move(map)});
  }
  // A look at the first tokens saves a pattern attempt for lists such as [1, 2].
  const bool pattern_start = c.at(K::LParen) || (c.at(K::Ident) && c.at(K::Eq, 1)) || shortest_kind(c).has_value();
  if (!pattern_start) return std::optional<Expr>();
  Pattern pattern = QDB_TRY(parse_pattern_part(c));
  if (!has_rel_step(pattern)) return std::optional<Expr>();
  OptExpr filter;
  if (c.eat_token(K::Where)) filter = QDB_TRY(parse_expression(c));
  // The pipe is required here: [(a)-->(b)] fails at this point and is read again as a list with
  // one pattern predicate.
  QDB_TRY(c.expect_token(K::Pipe));
  Expr map = QDB_TRY(parse_expression(c));
  QDB_TRY(c.expect_token(K::RBracket));
  return std::optional<Expr>(Expr::PatternComprehension{std::move(pattern), std::move(filter), std::move(map)});
}

[[gnu::noinline]] Result<Expr> parse_bracket(TokenCursor& c) {
  auto guard = QDB_TRY(c.enter());
  QDB_TRY(c.expect_token(K::LBracket));
  const std::size_t start = c.position();
  if (!c.failed_before(Attempt::Comprehension, start)) {
    auto r = try_comprehension(c);
    // An error and an empty result both lead to the list reading, so a mistake inside a
    // comprehension is reported as the list rule meets it. Only a final error from a bound is
    // passed on as it is.
    if (r && r->has_value()) return std::move(**r);
    QDB_TRY(keep_fatal(c));
    c.remember_failure(Attempt::Comprehension, start);
    c.restore(start);
  }
  std::vector<Expr> items;
  // [] gives an empty list; after a comma another item must follow.
  if (!c.eat_token(K::RBracket)) {
    for (;;) {
      items.push_back(QDB_TRY(parse_expression(c)));
      if (!c.eat_token(K::Comma)) break;
    }
    QDB_TRY(c.expect_token(K::RBracket));
  }
  return Expr(Expr::List{std::move(items)});
}

[[gnu::noinline]] Result<Expr> parse_list_predicate(TokenCursor& c, ListPredicateKind kind) {
  auto guard = QDB_TRY(c.enter());
  QDB_TRY(c.expect_token(K::LParen));
  std::string var = QDB_TRY(expect_identifier(c));
  QDB_TRY(c.expect_keyword("IN"));
  Expr list = QDB_TRY(parse_expression(c));
  // WHERE is mandatory in a list predicate, unlike in a list comprehension, where a map expression
  // can stand alone.
  QDB_TRY(c.expect_token(K::Where));
  Expr pred = QDB_TRY(parse_expression(c));
  QDB_TRY(c.expect_token(K::RParen));
  return Expr(Expr::ListPredicate{kind, std::move(var), std::move(list), std::move(pred)});
}

// After EXISTS / COUNT / COLLECT and their brace.
[[gnu::noinline]] Result<Expr> parse_brace_subquery(TokenCursor& c, SubqueryKind kind) {
  auto guard = QDB_TRY(c.enter());
  // COLLECT has no short form and goes straight to the full subquery.
  if (kind != SubqueryKind::Collect) {
    const std::size_t start = c.position();
    if (!c.failed_before(Attempt::ShortSubquery, start)) {
      auto shortform = parse_pattern_subquery(c);
      if (shortform) {
        if (kind == SubqueryKind::Exists) {
          return Expr(Expr::Exists{std::move(shortform->pattern), std::move(shortform->where_), false});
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

[[gnu::noinline]] Result<Expr> parse_sql_word(TokenCursor& c, const std::string& word) {
  // The caller lets only EXISTS and COLLECT through, so anything that is not EXISTS means COLLECT.
  // The word itself is already taken and the cursor stands on the SQL block.
  const SqlBlockKind kind = ascii_iequals(word, "EXISTS") ? SqlBlockKind::Exists : SqlBlockKind::Collect;
  auto block = QDB_TRY(check_sql_block_kind(c.take_text(), kind));
  return Expr(Expr::Sql{kind, std::move(block)});
}

[[gnu::noinline]] Result<Expr> parse_subquery_word(TokenCursor& c, const std::string& word) {
  // Takes the brace, since parse_word already took the word; parse_brace_subquery then starts at
  // the first token of the body.
  c.advance();
  const SubqueryKind kind = ascii_iequals(word, "EXISTS")  ? SubqueryKind::Exists
                            : ascii_iequals(word, "COUNT") ? SubqueryKind::Count
                                                           : SubqueryKind::Collect;
  return parse_brace_subquery(c, kind);
}

[[gnu::noinline]] Result<Expr> parse_call_word(TokenCursor& c, std::string word) {
  // Takes the opening parenthesis; the word is already gone.
  c.advance();
  // The star is tried for COUNT alone, so any other f(*) fails as an unexpected token while its
  // arguments are read.
  if (ascii_iequals(word, "COUNT") && c.eat_token(K::Star)) {
    QDB_TRY(c.expect_token(K::RParen));
    return Expr(Expr::CountStar{});
  }
  return parse_call_rest(c, std::move(word));
}

// a.b.c, or the namespaced call a.b.c(...). A chain of property reads is
// one level however long: every walk takes it in a loop.
[[gnu::noinline]] Result<Expr> parse_dotted_word(TokenCursor& c, std::string word) {
  auto guard = QDB_TRY(c.enter());
  std::vector<std::string> parts;
  parts.push_back(std::move(word));
  // Two dots are a range, so in xs[a..b] the name a ends before them.
  while (c.at(K::Dot) && !c.at(K::Dot, 1)) {
    c.advance();
    parts.push_back(QDB_TRY(expect_key_name(c)));
  }
  // Only the token after the last part tells a call from property reads: a.b.c(x) calls the
  // function "a.b.c", while a.b.c gives Property(Property(a, b), c).
  if (c.eat_token(K::LParen)) {
    std::string name = parts[0];
    for (std::size_t i = 1; i < parts.size(); ++i) name += "." + parts[i];
    return parse_call_rest(c, std::move(name));
  }
  Expr e = Expr::Variable{std::move(parts[0])};
  for (std::size_t i = 1; i < parts.size(); ++i) e = Expr::Property{std::move(e), std::move(parts[i])};
  return e;
}

Result<Expr> parse_word_rules(TokenCursor& c, std::string word, bool table_tried);

[[gnu::noinline]] Result<Expr> parse_table_word(TokenCursor& c, std::string word) {
  auto table = QDB_TRY(parse_table_expr_head(c));
  if (table) return std::move(*table);
  // Passing true keeps the rules from trying the table form again, which would send TABLE back
  // here without end.
  return parse_word_rules(c, std::move(word), true);
}

// The word rules, first match wins; each rule reads in a function of its own
// so that only the one taken adds to the stack.
Result<Expr> parse_word_rules(TokenCursor& c, std::string word, bool table_tried) {
  const auto is = [&](std::string_view w) { return ascii_iequals(word, w); };
  if (c.at(K::Sql) && (is("EXISTS") || is("COLLECT"))) return parse_sql_word(c, word);
  if (is("REDUCE") && c.at(K::LParen)) return parse_reduce(c);
  if (!table_tried && is("TABLE")) return parse_table_word(c, std::move(word));
  if (is("CASE")) return parse_case(c);
  if (const auto kind = list_predicate_kind(word)) {
    // Three tokens decide: `(`, a name and IN. Without them the word falls through and can still
    // be an ordinary function call.
    if (c.at(K::LParen) && c.at(K::Ident, 1) && c.peek_keyword("IN", 2)) return parse_list_predicate(c, *kind);
  }
  // Has to come before the variable rule, or COUNT { ... } would be read as a variable named COUNT
  // with a map projection behind it.
  if (c.at(K::LBrace) && (is("EXISTS") || is("COUNT") || is("COLLECT"))) return parse_subquery_word(c, word);
  if (c.at(K::LParen)) return parse_call_word(c, std::move(word));
  if (c.at(K::Dot) && !c.at(K::Dot, 1)) return parse_dotted_word(c, std::move(word));
  return Expr(Expr::Variable{std::move(word)});
}

Result<Expr> parse_word(TokenCursor& c) {
  // Tested before the word is taken, so on refusal the cursor still stands on the name.
  QDB_TRY(refuse_hidden_name(c.peek().text()));
  return parse_word_rules(c, c.take_text(), false);
}

}  // namespace

Result<Expr> parse_expression(TokenCursor& c) {
  // The guard gives its level back on error paths too. The speculative attempts need that, because
  // restore() resets the position but not the depth.
  Result<DepthGuard> guard = c.enter();
  QDB_PASS(guard);
  return parse_logical(c);
}

// Whether a postfix (subscript, map projection, property) starts `ahead`.
static bool postfix_at(const TokenCursor& c, std::size_t ahead) {
  // Two dots do not count as a postfix, so the lower bound in xs[-9223372036854775808..0] can
  // still be read as one literal.
  return c.at(K::LBracket, ahead) || c.at(K::LBrace, ahead) || (c.at(K::Dot, ahead) && !c.at(K::Dot, ahead + 1));
}

Result<Expr> parse_unary(TokenCursor& c) {
  if (!c.at(K::Dash) && !c.at(K::Plus)) return parse_postfix(c);
  // -9223372036854775808 is the smallest integer: the minus stands directly
  // on the literal (no postfix follows it), so the two read as one literal.
  if (c.at(K::Dash) && c.at(K::MinIntMagnitude, 1) && !postfix_at(c, 2)) {
    c.advance();
    c.advance();
    return Expr(Expr::Literal{Value::integer(std::numeric_limits<std::int64_t>::min())});
  }
  const UnaryOp op = c.at(K::Dash) ? UnaryOp::Neg : UnaryOp::Plus;
  c.advance();
  Result<DepthGuard> guard = c.enter();
  QDB_PASS(guard);
  // The sign applies after any postfix: -a[0] is Neg(Index(a, 0)). Ordinary numbers are not
  // folded, so -2 stays a Neg over the literal 2.
  Result<Expr> operand = parse_unary(c);
  QDB_PASS(operand);
  return Expr(Expr::Unary{op, std::move(*operand)});
}

Result<Expr> parse_postfix(TokenCursor& c) {
  Result<Expr> e = parse_primary(c);
  if (!e) return e;
  DepthGuard guard = c.guard();
  for (;;) {
    const bool subscript = c.at(K::LBracket);
    const bool projection = c.at(K::LBrace);
    const bool property = c.at(K::Dot) && !c.at(K::Dot, 1);
    if (!subscript && !projection && !property) return e;
    // A run of property reads is a chain, one level however long.
    if (!(property && e->is<Expr::Property>())) {
      // In a.b[0].c.d the word rule has already read a.b. The subscript adds a level, .c adds
      // another because it follows an Index, and .d continues the run for free: two levels here.
      const Result<> deeper = guard.extend();
      QDB_PASS(deeper);
    }
    const Result<> applied = subscript    ? apply_subscript(c, *e)
                             : projection ? apply_map_projection(c, *e)
                                          : apply_property(c, *e);
    QDB_PASS(applied);
  }
}

Result<Expr> parse_primary(TokenCursor& c) {
  switch (c.peek().kind()) {
    case K::LParen: return parse_paren(c);
    case K::LBracket: return parse_bracket(c);
    case K::Ident: return parse_word(c);
    default: return parse_simple_primary(c);
  }
}

Result<Expr> parse_case(TokenCursor& c) {
  auto guard = QDB_TRY(c.enter());
  OptExpr operand;
  // WHEN directly after CASE means there is no operand, and each branch then carries its own
  // condition.
  if (!c.peek_keyword("WHEN")) operand = QDB_TRY(parse_expression(c));
  std::vector<std::pair<ExprBox, ExprBox>> branches;
  while (c.eat_keyword("WHEN")) {
    Expr when = QDB_TRY(parse_expression(c));
    QDB_TRY(c.expect_keyword("THEN"));
    Expr then = QDB_TRY(parse_expression(c));
    branches.emplace_back(std::move(when), std::move(then));
  }
  // Also catches CASE END, where END has just been read as the operand, and CASE x END.
  if (branches.empty()) return Unexpected(parse_error("CASE requires at least one WHEN ... THEN"));
  OptExpr else_;
  if (c.eat_keyword("ELSE")) else_ = QDB_TRY(parse_expression(c));
  QDB_TRY(c.expect_keyword("END"));
  return Expr(Expr::Case{std::move(operand), std::move(branches), std::move(else_)});
}

Result<Expr> parse_reduce(TokenCursor& c) {
  // Reads reduce(total = 0, x IN xs | total + x): total is the accumulator with its start value 0,
  // and x is the variable of the list.
  auto guard = QDB_TRY(c.enter());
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

// An empty name passes. Property keys are not checked, because expect_key_name does not call this.
Result<> refuse_hidden_name(std::string_view name) {
  if (name.starts_with('\x01')) return Unexpected(parse_error("a quoted name cannot begin with the character U+0001"));
  return {};
}

Result<std::string> expect_key_name(TokenCursor& c) {
  // On failure the cursor stays on the offending token, where the error
  // position points.
  if (!c.at(K::Ident)) return Unexpected(parse_error("expected identifier, found {}", c.peek().debug_string()));
  return c.take_text();
}

// For names that act as identifiers; keys go straight to expect_key_name and may begin with
// U+0001.
Result<std::string> expect_identifier(TokenCursor& c) {
  if (c.at(K::Ident)) QDB_TRY(refuse_hidden_name(c.peek().text()));
  return expect_key_name(c);
}

Result<std::string> parse_name(TokenCursor& c) {
  const Token& t = c.peek();
  // Relies on the order of Token::Kind: the keyword kinds must stay together from Match to Null,
  // or a keyword moved out of that range could no longer be used as a property key.
  if (t.kind() >= K::Match && t.kind() <= K::Null) {
    // The key comes from the kind and not from the text, in lower case, so n.RETURN and n.return
    // both read "return".
    std::string word = kind_name(t.kind());
    for (char& ch : word) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    c.advance();
    return word;
  }
  return expect_key_name(c);
}

bool eat_range_dots(TokenCursor& c) {
  // Takes both dots or nothing, so a single dot is left for a property read.
  if (!(c.at(K::Dot) && c.at(K::Dot, 1))) return false;
  c.advance();
  c.advance();
  return true;
}

}  // namespace qdb

/*
 * A recursive-descent parser that turns the tokens of a SqlCursor into expression trees, queries
 * and change statements. parse_sql_statement tokenizes the whole text and read_statement picks the
 * statement by its first words; expressions enter at parse_sql_expr and go down through logic,
 * predicates, arithmetic, signs and postfix casts to atom, which re-enters at the top for
 * parentheses. The shared state is the cursor: a function consumes the tokens of its construct and
 * leaves the cursor on the next one. Errors travel up through Result, and SqlLevels counts nesting
 * so that deep input ends in an error.
 */
#include "query/sql/sql_parser.h"

#include <fmt/format.h>

#include <charconv>
#include <string>

namespace qdb {

using K = SqlTokenKind;
using namespace sql;
using E = SqlExpr;

// Boxes both operands, so the new node owns the two subtrees it joins.
static SqlExpr binary(SqlBinOp op, SqlExpr l, SqlExpr r) {
  return SqlExpr(E::Binary{op, SqlExprBox(std::move(l)), SqlExprBox(std::move(r))});
}

static SqlExpr literal(Value v) { return SqlExpr(E::Literal{std::move(v)}); }

// Changes only the letters a to z; other bytes, those of multi-byte characters included, are kept
// as they are.
static std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
  }
  return out;
}

// Looks without consuming. ahead counts tokens past the cursor, so ahead = 1 tells what stands
// behind a "(" that has not been taken yet.
static bool starts_query(const SqlCursor& c, std::size_t ahead = 0) {
  return peek_sql_keyword(c, "WITH", ahead) || peek_sql_keyword(c, "SELECT", ahead) ||
         peek_sql_keyword(c, "VALUES", ahead);
}

// Reads a parenthesised query whose "(" is already taken, through its ")".
static Result<QueryBox> paren_query(SqlCursor& c) {
  sql::Query q = QDB_TRY(parse_sql_query(c));
  QDB_TRY(expect_sql_rparen(c));
  return QueryBox(std::move(q));
}

// QDB_TRY never stands inside a braced initializer after a member that owns
// memory: leaving the statement expression there skips that member's
// destructor.

// --- Expressions, lowest precedence first. The binary operators are read
// by precedence climbing: OR (1) and AND (2) over NOT operands, then < <= >
// >= (5), + - (6), * / % (7) and || (8) over unary operands. A chain of one
// level is a loop that builds a left-deep spine; only a rise in level
// recurses, at most a few frames, so each real nesting level of the text
// costs few frames of stack.

struct LeveledOp {
  SqlBinOp op;
  // A higher level binds tighter. Between AND (2) and the comparisons (5) stand NOT and the
  // predicates, which have functions of their own and no entry in the operator tables.
  int level;
};

// AND has the higher level, so a OR b AND c is read as a OR (b AND c).
static std::optional<LeveledOp> logic_op(const SqlCursor& c) {
  if (peek_sql_keyword(c, "OR")) return LeveledOp{SqlBinOp::Or, 1};
  if (peek_sql_keyword(c, "AND")) return LeveledOp{SqlBinOp::And, 2};
  return std::nullopt;
}

// = and <> are missing on purpose: predicate_rest reads them one step further out, so a = b < c
// becomes a = (b < c). A new operator gets its precedence from the level given here.
static std::optional<LeveledOp> arith_op(const SqlCursor& c) {
  switch (c.peek().kind) {
    case K::Lt: return LeveledOp{SqlBinOp::Lt, 5};
    case K::Le: return LeveledOp{SqlBinOp::Le, 5};
    case K::Gt: return LeveledOp{SqlBinOp::Gt, 5};
    case K::Ge: return LeveledOp{SqlBinOp::Ge, 5};
    case K::Plus: return LeveledOp{SqlBinOp::Add, 6};
    case K::Minus: return LeveledOp{SqlBinOp::Sub, 6};
    case K::Star: return LeveledOp{SqlBinOp::Mul, 7};
    case K::Slash: return LeveledOp{SqlBinOp::Div, 7};
    case K::Percent: return LeveledOp{SqlBinOp::Mod, 7};
    case K::Concat: return LeveledOp{SqlBinOp::Concat, 8};
    default: return std::nullopt;
  }
}

// Operands joined by the operators of at least min_level, left-associative.
// The functions on the path that every nesting level takes keep their
// frames small: the work of an operator, a NOT, a minus or a predicate that
// is present runs out of line, so a text nested 256 levels deep needs well
// under a megabyte of stack.
template <class Operand, class OpAt>
[[gnu::noinline]] static Result<SqlExpr> climb_rest(SqlCursor& c, int min_level, SqlExpr left, Operand operand,
                                                    OpAt op_at);

// Reads one operand and goes on to climb_rest only when an operator of at least min_level follows.
// Operators below that level are left at the cursor for a caller further out.
template <class Operand, class OpAt>
static Result<SqlExpr> climb(SqlCursor& c, int min_level, Operand operand, OpAt op_at) {
  // One return object on every path, so the common operand without an
  // operator is built in place rather than moved up.
  Result<SqlExpr> left = operand(c);
  if (!left) return left;
  const std::optional<LeveledOp> op = op_at(c);
  if (op && op->level >= min_level) left = climb_rest(c, min_level, std::move(*left), operand, op_at);
  return left;
}

// For 1 - 2 * 3 - 4 from level 5: left is 1, the minus (6) reads its right side from level 7,
// which takes 2 * 3 and stops at the second minus. left becomes 1 - (2 * 3), and the next round
// makes (1 - (2 * 3)) - 4.
template <class Operand, class OpAt>
static Result<SqlExpr> climb_rest(SqlCursor& c, int min_level, SqlExpr left, Operand operand, OpAt op_at) {
  for (;;) {
    const std::optional<LeveledOp> op = op_at(c);
    if (!op || op->level < min_level) return left;
    advance_sql_token(c);
    // The + 1 makes the right side stop at an operator of the same level, which is what groups
    // from the left: 10 - 4 - 3 is (10 - 4) - 3.
    SqlExpr right = QDB_TRY(climb(c, op->level + 1, operand, op_at));
    left = binary(op->op, std::move(left), std::move(right));
  }
}

// Lambdas, not the functions themselves: each is a type of its own, so the
// operator tests inline into the climb instead of being called through a
// pointer at every operand.
static Result<SqlExpr> logic_from(SqlCursor& c, int min_level) {
  // The operands are whole NOT expressions, so NOT binds tighter than AND and OR.
  return climb(
      c, min_level, [](SqlCursor& x) { return parse_sql_not(x); }, [](const SqlCursor& x) { return logic_op(x); });
}
static Result<SqlExpr> arith_from(SqlCursor& c, int min_level) {
  // The operands are signed primaries, so a sign binds tighter than every binary operator in
  // arith_op.
  return climb(
      c, min_level, [](SqlCursor& x) { return parse_sql_unary(x); }, [](const SqlCursor& x) { return arith_op(x); });
}

// Starts at level 2 and so leaves an OR unread.
Result<SqlExpr> parse_sql_and(SqlCursor& c) { return logic_from(c, 2); }

// The operand reaches down to a whole predicate, so NOT a = b is NOT (a = b). NOT NOT a recurses
// once per word; the level is added before the recursion so that a refusal stops the descent.
[[gnu::noinline]] static Result<SqlExpr> not_expr(SqlCursor& c) {
  advance_sql_token(c);
  SqlLevels levels(c);
  QDB_TRY(levels.add());
  SqlExpr operand = QDB_TRY(parse_sql_not(c));
  return SqlExpr(E::Not{SqlExprBox(std::move(operand))});
}

// Only peeks at NOT; not_expr consumes it. The common case without NOT keeps no extra state on the
// stack.
Result<SqlExpr> parse_sql_not(SqlCursor& c) {
  if (!peek_sql_keyword(c, "NOT")) return parse_sql_predicate(c);
  return not_expr(c);
}

// NOT is not in the list; callers that have seen it ask with ahead = 1 for the word behind it.
static bool predicate_word(const SqlCursor& c, std::size_t ahead) {
  static constexpr std::string_view kWords[] = {"IN", "LIKE", "ILIKE", "GLOB", "REGEXP", "BETWEEN"};
  for (std::string_view w : kWords) {
    if (peek_sql_keyword(c, w, ahead)) return true;
  }
  return false;
}

// Entered on IN, LIKE, ILIKE, GLOB, REGEXP or BETWEEN.
Result<SqlExpr> parse_sql_predicate_tail(SqlCursor& c, SqlExpr left, bool negated) {
  // Boxed into a plain local first, so that an early error return below still destroys the
  // operand.
  SqlExprBox l(std::move(left));
  if (eat_sql_keyword(c, "IN")) {
    // IN without a parenthesis tests against a single value that holds the list, such as a
    // parameter.
    if (!c.at(K::LParen)) {
      SqlExpr list = QDB_TRY(parse_sql_comparison(c));
      return SqlExpr(E::InValue{std::move(l), SqlExprBox(std::move(list)), negated});
    }
    advance_sql_token(c);
    // Behind the parenthesis, WITH, SELECT or VALUES makes a subquery; everything else is a list
    // of expressions.
    if (starts_query(c)) {
      QueryBox q = QDB_TRY(paren_query(c));
      return SqlExpr(E::InQuery{std::move(l), std::move(q), negated});
    }
    SqlLevels levels(c);
    QDB_TRY(levels.add());
    std::vector<SqlExpr> list;
    // IN () is accepted and gives an InList without elements.
    if (!c.at(K::RParen)) {
      list.push_back(QDB_TRY(parse_sql_expr(c)));
      while (c.at(K::Comma)) {
        advance_sql_token(c);
        list.push_back(QDB_TRY(parse_sql_expr(c)));
      }
    }
    QDB_TRY(expect_sql_rparen(c));
    return SqlExpr(E::InList{std::move(l), std::move(list), negated});
  }
  if (eat_sql_keyword(c, "BETWEEN")) {
    // The bounds are read at comparison level, which stops before AND. So x BETWEEN 1 AND 5 AND y
    // is (x BETWEEN 1 AND 5) AND y; read as full expressions, the low bound would swallow the AND.
    SqlExpr low = QDB_TRY(parse_sql_comparison(c));
    QDB_TRY(expect_sql_keyword(c, "AND"));
    SqlExpr high = QDB_TRY(parse_sql_comparison(c));
    return SqlExpr(E::Between{std::move(l), SqlExprBox(std::move(low)), SqlExprBox(std::move(high)), negated});
  }
  // IN and BETWEEN are dealt with by now, so the word at the cursor is one of the four pattern
  // operators, with LIKE as the default.
  LikeKind kind = LikeKind::Like;
  if (peek_sql_keyword(c, "ILIKE")) kind = LikeKind::ILike;
  else if (peek_sql_keyword(c, "GLOB")) kind = LikeKind::Glob;
  else if (peek_sql_keyword(c, "REGEXP")) kind = LikeKind::Regexp;
  advance_sql_token(c);
  SqlExpr pattern = QDB_TRY(parse_sql_comparison(c));
  OptSqlExpr escape;
  // Only LIKE and ILIKE take ESCAPE. After GLOB or REGEXP the word stays unread, and the caller
  // meets it as an unexpected token.
  if ((kind == LikeKind::Like || kind == LikeKind::ILike) && eat_sql_keyword(c, "ESCAPE")) {
    escape = SqlExprBox(QDB_TRY(parse_sql_comparison(c)));
  }
  return SqlExpr(E::Like{std::move(l), SqlExprBox(std::move(pattern)), std::move(escape), kind, negated});
}

[[gnu::noinline]] static Result<SqlExpr> predicate_rest(SqlCursor& c, SqlExpr left);

Result<SqlExpr> parse_sql_predicate(SqlCursor& c) {
  Result<SqlExpr> left = parse_sql_comparison(c);
  if (!left) return left;
  // A NOT counts only when a predicate word follows it, as in x NOT IN (...); otherwise it is left
  // at the cursor.
  const bool more = c.at(K::Eq) || c.at(K::Ne) || peek_sql_keyword(c, "IS") ||
                    (peek_sql_keyword(c, "NOT") && predicate_word(c, 1)) || predicate_word(c, 0);
  if (more) left = predicate_rest(c, std::move(*left));
  return left;
}

static Result<SqlExpr> predicate_rest(SqlCursor& c, SqlExpr left) {
  // Every predicate but = and <> wraps the one before it: a level each.
  SqlLevels levels(c);
  // Each round wraps what was read so far, so predicates group from the left: a = b IS NULL is (a
  // = b) IS NULL, and a = b = c is (a = b) = c.
  for (;;) {
    if (c.at(K::Eq) || c.at(K::Ne)) {
      const SqlBinOp op = c.at(K::Eq) ? SqlBinOp::Eq : SqlBinOp::Ne;
      advance_sql_token(c);
      // The right side stops at comparison level, so a following =, IS or LIKE is applied by the
      // next round to the whole and not to this operand.
      SqlExpr right = QDB_TRY(parse_sql_comparison(c));
      left = binary(op, std::move(left), std::move(right));
      continue;
    }
    if (eat_sql_keyword(c, "IS")) {
      QDB_TRY(levels.add());
      // Must be read before the word that decides the form, as IS NOT comes first in IS NOT NULL,
      // IS NOT TRUE and IS NOT DISTINCT FROM alike.
      const bool is_not = eat_sql_keyword(c, "NOT");
      if (eat_sql_keyword(c, "DISTINCT")) {
        QDB_TRY(expect_sql_keyword(c, "FROM"));
        SqlExpr right = QDB_TRY(parse_sql_comparison(c));
        // The last field negates the test: IS DISTINCT FROM stores false, IS NOT DISTINCT FROM
        // stores true.
        left = SqlExpr(E::IsDistinct{SqlExprBox(std::move(left)), SqlExprBox(std::move(right)), is_not});
      } else if (eat_sql_keyword(c, "NULL")) {
        left = SqlExpr(E::IsNull{SqlExprBox(std::move(left)), is_not});
      } else if (peek_sql_keyword(c, "TRUE") || peek_sql_keyword(c, "FALSE")) {
        // Taken before the advance, since afterwards the cursor is past the word.
        const bool value = peek_sql_keyword(c, "TRUE");
        advance_sql_token(c);
        left = SqlExpr(E::IsBool{SqlExprBox(std::move(left)), value, is_not});
      } else {
        SqlExpr right = QDB_TRY(parse_sql_comparison(c));
        // Plain IS means not distinct, so the flag is turned round: a IS 5 stores true and a IS
        // NOT 5 stores false.
        left = SqlExpr(E::IsDistinct{SqlExprBox(std::move(left)), SqlExprBox(std::move(right)), !is_not});
      }
      continue;
    }
    if (peek_sql_keyword(c, "NOT") && predicate_word(c, 1)) {
      QDB_TRY(levels.add());
      // Skips NOT, because the tail expects the cursor on the predicate word itself.
      advance_sql_token(c);
      left = QDB_TRY(parse_sql_predicate_tail(c, std::move(left), true));
      continue;
    }
    if (predicate_word(c, 0)) {
      QDB_TRY(levels.add());
      left = QDB_TRY(parse_sql_predicate_tail(c, std::move(left), false));
      continue;
    }
    return left;
  }
}

// Level 6 takes + and - and whatever binds tighter, and stops before a comparison.
Result<SqlExpr> parse_sql_additive(SqlCursor& c) { return arith_from(c, 6); }
Result<SqlExpr> parse_sql_multiplicative(SqlCursor& c) { return arith_from(c, 7); }
// Level 8 takes only || chains, as no operator in the table binds tighter.
Result<SqlExpr> parse_sql_concat(SqlCursor& c) { return arith_from(c, 8); }

[[gnu::noinline]] static Result<SqlExpr> neg_expr(SqlCursor& c);

Result<SqlExpr> parse_sql_unary(SqlCursor& c) {
  while (c.at(K::Plus)) advance_sql_token(c);
  // Leading plus signs are dropped above without a node, so +x gives the same tree as x.
  if (!c.at(K::Minus)) return parse_sql_primary(c);
  return neg_expr(c);
}

static Result<SqlExpr> neg_expr(SqlCursor& c) {
  advance_sql_token(c);
  SqlLevels levels(c);
  QDB_TRY(levels.add());
  // Reads a whole unary operand, postfix casts included, so -1::TEXT negates the result of the
  // cast. A second minus recurses and costs a level of its own.
  SqlExpr operand = QDB_TRY(parse_sql_unary(c));
  // A minus before a number literal is folded into the literal: -5 is one Literal, not a Neg over
  // 5. Any other operand, a cast number included, gets a Neg node.
  if (auto* lit = std::get_if<E::Literal>(&operand.v)) {
    // The lexer never gives an Int above the largest signed value, so the
    // negation cannot overflow.
    if (lit->value.kind() == Value::Kind::Int) return literal(Value::integer(-lit->value.as_int()));
    if (lit->value.kind() == Value::Kind::Float) return literal(Value::float64(-lit->value.as_float()));
  }
  return SqlExpr(E::Neg{SqlExprBox(std::move(operand))});
}

// The first word may be any name. After it only words from the fixed list are added, so DOUBLE
// PRECISION and TIMESTAMP WITH TIME ZONE are read whole while another word, such as an alias, ends
// the name.
Result<SqlTypeName> parse_sql_type_name(SqlCursor& c) {
  SqlTypeName out;
  out.words.push_back(QDB_TRY(expect_sql_name(c, "a type name")));
  for (;;) {
    bool more = false;
    static constexpr std::string_view kWords[] = {"WITH", "WITHOUT", "TIME", "ZONE", "VARYING", "PRECISION"};
    for (std::string_view w : kWords) more = more || peek_sql_keyword(c, w);
    if (!more) break;
    out.words.push_back(take_sql_text(c));
  }
  if (c.at(K::LParen)) {
    advance_sql_token(c);
    for (;;) {
      const SqlToken& t = c.peek();
      // The bound is the largest 32-bit unsigned value, as args holds such numbers; testing it
      // first keeps the cast below exact. DECIMAL(10, 2) gives the args 10 and 2.
      if (!t.is(K::Int) || t.int_value > 4294967295LL) {
        return Unexpected(sql_parse_error("expected a number in the type's arguments"));
      }
      out.args.push_back(static_cast<std::uint32_t>(advance_sql_token(c).int_value));
      if (c.at(K::Comma)) {
        advance_sql_token(c);
        // Goes back to the number test, so a comma must be followed by another number and
        // DECIMAL(10,) is an error.
        continue;
      }
      if (c.at(K::RParen)) {
        advance_sql_token(c);
        break;
      }
      return Unexpected(sql_syntax_error(c, ")"));
    }
  }
  return out;
}

// Without COLLATE this succeeds and consumes nothing. BINARY is accepted and leaves no trace in
// the tree; every other collation is an error.
Result<> parse_sql_collate(SqlCursor& c) {
  if (!eat_sql_keyword(c, "COLLATE")) return {};
  const std::string name = QDB_TRY(expect_sql_name(c, "a collation"));
  if (sql_word_equals(name, "BINARY")) return {};
  return Unexpected(
      sql_parse_error(fmt::format("collation {} is not supported; compare lower(x) or use ILIKE", sql_echo(name))));
}

// Entered after the word CASE. The caller has added the level, as the branches nest whole
// expressions.
Result<SqlExpr> parse_sql_case(SqlCursor& c) {
  E::Case out;
  // An expression before the first WHEN is the operand the branches are compared with; CASE WHEN
  // leaves it empty.
  if (!peek_sql_keyword(c, "WHEN")) out.operand = SqlExprBox(QDB_TRY(parse_sql_expr(c)));
  // At least one WHEN is required, so branches is never empty in the result.
  if (!peek_sql_keyword(c, "WHEN")) return Unexpected(sql_syntax_error(c, "WHEN"));
  while (eat_sql_keyword(c, "WHEN")) {
    SqlExpr when = QDB_TRY(parse_sql_expr(c));
    QDB_TRY(expect_sql_keyword(c, "THEN"));
    SqlExpr then = QDB_TRY(parse_sql_expr(c));
    out.branches.push_back(E::CaseBranch{SqlExprBox(std::move(when)), SqlExprBox(std::move(then))});
  }
  // Without ELSE the field stays empty, which keeps a missing ELSE apart from ELSE NULL.
  if (eat_sql_keyword(c, "ELSE")) out.else_ = SqlExprBox(QDB_TRY(parse_sql_expr(c)));
  QDB_TRY(expect_sql_keyword(c, "END"));
  return SqlExpr(std::move(out));
}

// The name at the cursor (a Word or a Quoted token) as a column reference
// or a call. The two common shapes, name and table.name, are built where
// they are returned, their names copied once from the tokens.
static Result<SqlExpr> column_at(SqlCursor& c, bool quoted) {
  const SqlToken& first = c.peek();
  // A quoted name is never taken for a function: "f"(x) gives the column f and leaves the "("
  // unread.
  if (!c.at(K::Dot, 1) && (quoted || !c.at(K::LParen, 1))) {
    Result<SqlExpr> out(std::in_place, E::Column{});
    std::get<E::Column>(out->v).name.assign(first.text());
    advance_sql_token(c);
    return out;
  }
  // Looks as far as the fourth token: a further dot means a longer path and a "(" a dotted
  // function name, and both go to parse_sql_column_ref.
  if (c.at(K::Dot, 1) && (c.at(K::Word, 2) || c.at(K::Quoted, 2)) && !c.at(K::Dot, 3) &&
      (quoted || !c.at(K::LParen, 3))) {
    Result<SqlExpr> out(std::in_place, E::Column{});
    auto& col = std::get<E::Column>(out->v);
    col.table.emplace(first.text());
    col.name.assign(c.peek(2).text());
    // Skips the name, the dot and the second name. Both names are copied above, before the cursor
    // moves.
    for (int k = 0; k < 3; ++k) advance_sql_token(c);
    return out;
  }
  // The first name is consumed here, so the callee finds the cursor on the token behind it.
  return parse_sql_column_ref(c, take_sql_text(c), quoted);
}

// Out of line: its many temporaries stay off the path every nesting level takes.
[[gnu::noinline]] static Result<SqlExpr> parse_sql_word(SqlCursor& c) {
  const SqlToken& t = c.peek();
  const std::string_view w = t.text();
  const SqlToken& next = c.peek(1);
  auto is = [&](std::string_view k) { return sql_word_equals(w, k); };
  // Every word tested below has four letters or more; shorter ones are names.
  if (w.size() < 4) {
    if (is_sql_reserved_word(w)) return Unexpected(sql_syntax_error(c, "an expression"));
    // A short word such as id goes straight to the column or call reader without the keyword
    // comparisons below.
    return column_at(c, false);
  }
  if (is("NULL")) {
    advance_sql_token(c);
    return literal(Value::null());
  }
  if (is("TRUE") || is("FALSE")) {
    advance_sql_token(c);
    // w is read again after the cursor has moved, so it relies on the token's text staying in
    // place while the cursor lives.
    return literal(Value::boolean(is("TRUE")));
  }
  if (is("CASE")) {
    advance_sql_token(c);
    SqlLevels levels(c);
    QDB_TRY(levels.add());
    return parse_sql_case(c);
  }
  // Only CAST( starts a cast. Without the parenthesis the word falls through to the tests at the
  // end, like any other name.
  if (is("CAST") && next.is(K::LParen)) {
    advance_sql_token(c);
    // The second advance takes the "(", the first took CAST.
    advance_sql_token(c);
    SqlLevels levels(c);
    QDB_TRY(levels.add());
    SqlExpr x = QDB_TRY(parse_sql_expr(c));
    QDB_TRY(expect_sql_keyword(c, "AS"));
    SqlTypeName ty = QDB_TRY(parse_sql_type_name(c));
    QDB_TRY(expect_sql_rparen(c));
    return SqlExpr(E::Cast{SqlExprBox(std::move(x)), std::move(ty.words), std::move(ty.args)});
  }
  if (is("EXISTS")) {
    advance_sql_token(c);
    // EXISTS takes nothing but a parenthesised query; there is no reading of the word as a name.
    if (!c.at(K::LParen)) return Unexpected(sql_syntax_error(c, "( after EXISTS"));
    advance_sql_token(c);
    return SqlExpr(E::Exists{QDB_TRY(paren_query(c))});
  }
  if (is("DEFAULT")) {
    advance_sql_token(c);
    return SqlExpr(E::Default{});
  }
  // A type word directly before a string is a typed literal: TIME 'x' becomes a Cast of the text
  // 'x' to TIME. Without a string behind it the word is read further down, so a column may be
  // called date if the word is not reserved.
  if ((is("DATE") || is("TIME") || is("DATETIME") || is("TIMESTAMP")) && next.is(K::Str)) {
    std::string ty = upper_ascii(w);
    advance_sql_token(c);
    SqlExpr text = literal(Value::string(take_sql_text(c)));
    return SqlExpr(E::Cast{SqlExprBox(std::move(text)), {std::move(ty)}, {}});
  }
  // These are calls written without parentheses and become a Function with no arguments and an
  // upper-case name. With a "(" they take the ordinary call path.
  if ((is("CURRENT_DATE") || is("CURRENT_TIME") || is("CURRENT_TIMESTAMP") || is("LOCALTIME") ||
       is("LOCALTIMESTAMP")) &&
      !next.is(K::LParen)) {
    return SqlExpr(E::Function{upper_ascii(take_sql_text(c)), {}, false, false, std::nullopt});
  }
  // These words also introduce joins or predicates; the "(" marks them as function names here.
  // They are caught before the reserved-word test so that left(s, 2) can be called.
  if ((is("LEFT") || is("RIGHT") || is("LIKE") || is("GLOB")) && next.is(K::LParen)) {
    std::string name = take_sql_text(c);
    advance_sql_token(c);
    return parse_sql_function_call(c, std::move(name));
  }
  // Stops a clause word that stands where an operand is due, so the error is raised here and the
  // word does not turn into a column name.
  if (is_sql_reserved_word(w)) return Unexpected(sql_syntax_error(c, "an expression"));
  return column_at(c, false);
}

// The kind is decided after the "(" is gone. Plain parentheses leave no node: the inner tree is
// returned as it is, and the grouping lives in its shape.
[[gnu::noinline]] static Result<SqlExpr> paren_expr(SqlCursor& c) {
  advance_sql_token(c);
  if (starts_query(c)) return SqlExpr(E::Subquery{QDB_TRY(paren_query(c))});
  SqlLevels levels(c);
  QDB_TRY(levels.add());
  SqlExpr inner = QDB_TRY(parse_sql_expr(c));
  // Caught here for a clear message; without it (a, b) would end in a complaint about a missing
  // ")".
  if (c.at(K::Comma)) return Unexpected(sql_parse_error("row values `(a, b)` are not supported"));
  QDB_TRY(expect_sql_rparen(c));
  return inner;
}

// The first path entry is the parameter, and each dot adds a property name behind it.
[[gnu::noinline]] static Result<SqlExpr> param_expr(SqlCursor& c) {
  E::Param p;
  p.path.push_back(take_sql_text(c));
  while (c.at(K::Dot)) {
    advance_sql_token(c);
    p.path.push_back(QDB_TRY(expect_sql_name(c, "a property name")));
  }
  return SqlExpr(std::move(p));
}

// Postfix casts wrap what came before them: a level each.
[[gnu::noinline]] static Result<SqlExpr> postfix(SqlCursor& c, SqlExpr out) {
  SqlLevels levels(c);
  // Casts nest in reading order: x::INT::TEXT is a Cast to TEXT around a Cast to INT.
  for (;;) {
    if (c.at(K::DoubleColon)) {
      advance_sql_token(c);
      QDB_TRY(levels.add());
      SqlTypeName ty = QDB_TRY(parse_sql_type_name(c));
      out = SqlExpr(E::Cast{SqlExprBox(std::move(out)), std::move(ty.words), std::move(ty.args)});
    } else if (peek_sql_keyword(c, "COLLATE")) {
      // An accepted collation adds no node and no level, so the loop goes on with the same tree.
      QDB_TRY(parse_sql_collate(c));
    } else {
      return out;
    }
  }
}

// Reads one operand without signs or postfix casts, choosing by the kind of the first token.
// parse_sql_expr also calls it directly for a lone operand.
static Result<SqlExpr> atom(SqlCursor& c) {
  switch (c.peek().kind) {
    case K::Int: return literal(Value::integer(advance_sql_token(c).int_value));
    case K::Float: return literal(Value::float64(advance_sql_token(c).float_value));
    case K::Str: return literal(Value::string(advance_sql_token(c).text()));
    case K::Param: return param_expr(c);
    case K::Quoted: return column_at(c, true);
    case K::LParen: return paren_expr(c);
    case K::Word: return parse_sql_word(c);
    default: return Unexpected(sql_syntax_error(c, "an expression"));
  }
}

// Enters the postfix loop only when a cast or a collation follows, so the usual operand is
// returned without being moved.
Result<SqlExpr> parse_sql_primary(SqlCursor& c) {
  Result<SqlExpr> out = atom(c);
  if (out && (c.at(K::DoubleColon) || peek_sql_keyword(c, "COLLATE"))) out = postfix(c, std::move(*out));
  return out;
}

// first has been consumed already, so the look-ahead offsets are one less than those in column_at.
// quoted speaks of the first name only.
Result<SqlExpr> parse_sql_column_ref(SqlCursor& c, std::string first, bool quoted) {
  // The common shapes, name and table.name, build no list of names.
  if (!c.at(K::Dot) && (quoted || !c.at(K::LParen))) return SqlExpr(E::Column{std::nullopt, std::move(first)});
  if (c.at(K::Dot) && (c.at(K::Word, 1) || c.at(K::Quoted, 1)) && !c.at(K::Dot, 2) &&
      (quoted || !c.at(K::LParen, 2))) {
    advance_sql_token(c);
    return SqlExpr(E::Column{std::move(first), take_sql_text(c)});
  }
  std::vector<std::string> names;
  names.push_back(std::move(first));
  while (c.at(K::Dot)) {
    advance_sql_token(c);
    names.push_back(QDB_TRY(expect_sql_name(c, "a name after '.'")));
  }
  // Captures names by reference, so it has to run before any of them is moved out.
  auto joined = [&] {
    std::string s = names[0];
    for (std::size_t i = 1; i < names.size(); ++i) s += "." + names[i];
    return s;
  };
  // A dotted name before a "(" is one function name: a.b.f(x) calls "a.b.f".
  if (c.at(K::LParen) && !quoted) {
    advance_sql_token(c);
    return parse_sql_function_call(c, joined());
  }
  if (names.size() == 1) return SqlExpr(E::Column{std::nullopt, std::move(names[0])});
  if (names.size() == 2) return SqlExpr(E::Column{std::move(names[0]), std::move(names[1])});
  // A column has at most a table and a name, so a path of three or more names that is not a call
  // is refused.
  return Unexpected(sql_parse_error(fmt::format("'{}' is not a column; write table.column", sql_echo(joined()))));
}

// --- Function calls, entered after the name and its "(".

Result<OptSqlExpr> parse_sql_filter(SqlCursor& c) {
  // Without FILTER the result is an empty option, not an error, so callers can assign it
  // unconditionally.
  if (!eat_sql_keyword(c, "FILTER")) return OptSqlExpr();
  if (!c.at(K::LParen)) return Unexpected(sql_syntax_error(c, "( after FILTER"));
  advance_sql_token(c);
  QDB_TRY(expect_sql_keyword(c, "WHERE"));
  SqlExpr cond = QDB_TRY(parse_sql_expr(c));
  QDB_TRY(expect_sql_rparen(c));
  return OptSqlExpr(SqlExprBox(std::move(cond)));
}

// A plain call: both flags off and no filter.
static SqlExpr call(std::string name, std::vector<SqlExpr> args) {
  return SqlExpr(E::Function{std::move(name), std::move(args), false, false, std::nullopt});
}

// Entered behind the "(". TRIM, POSITION and EXTRACT have a grammar of their own and are rewritten
// into ordinary calls with the arguments in the library's order; every other name takes the
// general path at the end.
Result<SqlExpr> parse_sql_function_call(SqlCursor& c, std::string name) {
  SqlLevels levels(c);
  QDB_TRY(levels.add());
  std::vector<SqlExpr> args;
  if (sql_word_equals(name, "TRIM")) {
    const char* fn = "trim";
    // Records whether LEADING, TRAILING or BOTH was written. The comma form trim(s, set) is open
    // only without one of them.
    bool mode = true;
    if (eat_sql_keyword(c, "LEADING")) fn = "ltrim";
    else if (eat_sql_keyword(c, "TRAILING")) fn = "rtrim";
    else if (!eat_sql_keyword(c, "BOTH")) mode = false;
    // FROM directly behind the optional mode word, as in TRIM(LEADING FROM s), names no characters
    // and leaves the default set.
    if (eat_sql_keyword(c, "FROM")) {
      args.push_back(QDB_TRY(parse_sql_expr(c)));
    } else {
      SqlExpr x = QDB_TRY(parse_sql_expr(c));
      if (eat_sql_keyword(c, "FROM")) {
        // The characters come first in the SQL text but second in the call: TRIM(LEADING 'x' FROM
        // s) becomes ltrim(s, 'x').
        args.push_back(QDB_TRY(parse_sql_expr(c)));
        args.push_back(std::move(x));
      } else if (!mode && c.at(K::Comma)) {
        advance_sql_token(c);
        args.push_back(std::move(x));
        args.push_back(QDB_TRY(parse_sql_expr(c)));
      } else {
        args.push_back(std::move(x));
      }
    }
    QDB_TRY(expect_sql_rparen(c));
    return call(fn, std::move(args));
  }
  if (sql_word_equals(name, "POSITION")) {
    // The needle stops before IN, which would otherwise read as a predicate.
    SqlExpr x = QDB_TRY(parse_sql_comparison(c));
    if (!eat_sql_keyword(c, "IN")) return Unexpected(sql_syntax_error(c, "IN in POSITION(x IN s)"));
    SqlExpr s = QDB_TRY(parse_sql_expr(c));
    QDB_TRY(expect_sql_rparen(c));
    // Swapped, because instr takes the haystack first: POSITION('b' IN 'abc') becomes instr('abc',
    // 'b').
    args.push_back(std::move(s));
    args.push_back(std::move(x));
    return call("instr", std::move(args));
  }
  if (sql_word_equals(name, "EXTRACT")) {
    std::string field = QDB_TRY(expect_sql_name(c, "a date field, such as YEAR"));
    QDB_TRY(expect_sql_keyword(c, "FROM"));
    SqlExpr x = QDB_TRY(parse_sql_expr(c));
    QDB_TRY(expect_sql_rparen(c));
    // The field becomes a text argument, so EXTRACT(YEAR FROM x) is the same tree as a call of
    // date_part with 'YEAR' and x.
    args.push_back(literal(Value::string(field)));
    args.push_back(std::move(x));
    return call("date_part", std::move(args));
  }
  E::Function f{std::move(name), {}, false, false, std::nullopt};
  // f(*) has no argument list; the star flag tells it from a call with empty parentheses.
  if (c.at(K::Star)) {
    advance_sql_token(c);
    QDB_TRY(expect_sql_rparen(c));
    f.star = true;
    f.filter = QDB_TRY(parse_sql_filter(c));
    return SqlExpr(std::move(f));
  }
  // ALL is the default and is only skipped. When it is present the second test does not run, so
  // ALL DISTINCT is not accepted.
  if (!eat_sql_keyword(c, "ALL") && eat_sql_keyword(c, "DISTINCT")) f.distinct = true;
  if (!c.at(K::RParen)) {
    f.args.push_back(QDB_TRY(parse_sql_expr(c)));
    if (sql_word_equals(f.name, "SUBSTR") || sql_word_equals(f.name, "SUBSTRING")) {
      if (eat_sql_keyword(c, "FOR")) {
        // FOR without FROM starts at the first character: SUBSTRING(s FOR 3) becomes (s, 1, 3),
        // and SUBSTRING(s FROM 2 FOR 3) becomes (s, 2, 3).
        f.args.push_back(literal(Value::integer(1)));
        f.args.push_back(QDB_TRY(parse_sql_expr(c)));
      } else if (eat_sql_keyword(c, "FROM")) {
        f.args.push_back(QDB_TRY(parse_sql_expr(c)));
        if (eat_sql_keyword(c, "FOR")) f.args.push_back(QDB_TRY(parse_sql_expr(c)));
      }
    }
    while (c.at(K::Comma)) {
      advance_sql_token(c);
      f.args.push_back(QDB_TRY(parse_sql_expr(c)));
    }
    // Tested before the ")" is expected, so the message names the function and the clause that is
    // not supported.
    if (peek_sql_keyword(c, "ORDER")) {
      return Unexpected(sql_parse_error(fmt::format("ORDER BY inside {}() is not supported", sql_echo(f.name))));
    }
  }
  QDB_TRY(expect_sql_rparen(c));
  // FILTER stands behind the closing parenthesis, and OVER behind FILTER, so the order of these
  // two lines follows the grammar.
  f.filter = QDB_TRY(parse_sql_filter(c));
  if (peek_sql_keyword(c, "OVER")) return Unexpected(sql_parse_error("window functions (OVER) are not supported"));
  return SqlExpr(std::move(f));
}

// --- Queries.

Result<JoinConstraint> parse_sql_join_constraint(SqlCursor& c) {
  if (eat_sql_keyword(c, "USING")) return JoinConstraint{JoinConstraint::Using{QDB_TRY(parse_sql_column_list(c))}};
  if (eat_sql_keyword(c, "ON")) return JoinConstraint{JoinConstraint::On{QDB_TRY(parse_sql_expr(c))}};
  // LEFT and INNER joins must carry a condition; only CROSS JOIN and the comma go without one.
  return Unexpected(sql_syntax_error(c, "ON or USING after the joined table"));
}

Result<FromItem> parse_sql_from_item(SqlCursor& c, JoinKind join) {
  // The source is a placeholder that each of the three branches below replaces.
  FromItem item{std::move(join), TableSource{TableSource::Outer{}}, std::nullopt, {}, false};
  if (c.at(K::Param)) {
    // The first field marks a path that starts at a parameter; a table path sets it to false.
    TableSource::Outer o{true, {take_sql_text(c)}};
    while (c.at(K::Dot)) {
      advance_sql_token(c);
      o.path.push_back(QDB_TRY(expect_sql_name(c, "a property name")));
    }
    item.source.v = std::move(o);
  } else if (c.at(K::LParen)) {
    advance_sql_token(c);
    // A parenthesised query serves as a table. Its "(" is taken here and its ")" by paren_query.
    item.source.v = QDB_TRY(paren_query(c));
  } else {
    std::string first = QDB_TRY(expect_sql_name(c, "a table, such as c.orders"));
    TableSource::Outer o{false, {std::move(first)}};
    while (c.at(K::Dot)) {
      advance_sql_token(c);
      o.path.push_back(QDB_TRY(expect_sql_name(c, "a property name")));
    }
    item.source.v = std::move(o);
  }
  // The scan marker has to be tested before the alias, or its first word could be taken for one.
  // It may stand directly after the table or after the alias and its columns.
  if (!peek_sql_allow_scan(c)) {
    item.alias = QDB_TRY(parse_sql_alias(c));
    // Column names are accepted only behind an alias, as in (...) AS t(a, b).
    if (item.alias && c.at(K::LParen)) item.columns = QDB_TRY(parse_sql_column_list(c));
  }
  if (peek_sql_allow_scan(c)) {
    advance_sql_token(c);
    // The marker is two tokens long, hence two advances.
    advance_sql_token(c);
    item.allow_scan = true;
  }
  return item;
}

[[gnu::noinline]] static Result<> parse_select_clauses(SqlCursor& c, Select& s);
// A select item appended where it stays: an expression item's tree moves
// once, from the parse into the list.
static Result<> add_select_item(SqlCursor& c, std::vector<SelectItem>& items) {
  // Needs three tokens to tell t.* from t.col; the star forms are left to parse_sql_select_item.
  if (c.at(K::Star) || ((c.at(K::Word) || c.at(K::Quoted)) && c.at(K::Dot, 1) && c.at(K::Star, 2))) {
    items.push_back(QDB_TRY(parse_sql_select_item(c)));
    return {};
  }
  Result<SqlExpr> e = parse_sql_expr(c);
  if (!e) return Unexpected(std::move(e.error()));
  // A reference into items. It stays valid because reading the alias does not touch the list.
  auto& item = std::get<SelectItem::Expr>(items.emplace_back(SelectItem::Expr{std::move(*e), std::nullopt}).v);
  Result<std::optional<std::string>> alias = parse_sql_alias(c);
  if (!alias) return Unexpected(std::move(alias.error()));
  item.alias = std::move(*alias);
  return {};
}


// Entered after the word SELECT. The items come first and the clauses in their fixed order; a
// clause out of order is left unread for the caller to report.
[[gnu::noinline]] static Result<Select> parse_sql_select_core(SqlCursor& c) {
  Select s;
  if (eat_sql_keyword(c, "DISTINCT")) {
    s.distinct = true;
    if (peek_sql_keyword(c, "ON")) return Unexpected(sql_parse_error("DISTINCT ON is not supported"));
  } else {
    // ALL is the default, so whether it was there does not matter and the result is dropped.
    eat_sql_keyword(c, "ALL");
  }
  QDB_TRY(add_select_item(c, s.items));
  while (c.at(K::Comma)) {
    advance_sql_token(c);
    QDB_TRY(add_select_item(c, s.items));
  }
  QDB_TRY(parse_select_clauses(c, s));
  return s;
}

// FROM, WHERE, GROUP BY, HAVING: out of line, off the path of nested items.
[[gnu::noinline]] static Result<> parse_select_clauses(SqlCursor& c, Select& s) {
  if (eat_sql_keyword(c, "FROM")) {
    // The first table has no join; its kind is First, and every later one says how it joins those
    // before it.
    s.from.push_back(QDB_TRY(parse_sql_from_item(c, JoinKind{JoinKind::First{}})));
    for (;;) {
      if (c.at(K::Comma)) {
        advance_sql_token(c);
        // The comma is a cross join, stored just like CROSS JOIN.
        s.from.push_back(QDB_TRY(parse_sql_from_item(c, JoinKind{JoinKind::Cross{}})));
      } else if (peek_sql_keyword(c, "RIGHT") || peek_sql_keyword(c, "FULL") || peek_sql_keyword(c, "NATURAL")) {
        return Unexpected(sql_parse_error(fmt::format("{} JOIN is not supported; use LEFT JOIN with the tables swapped",
                                                      upper_ascii(c.peek().text()))));
      } else if (eat_sql_keyword(c, "CROSS")) {
        QDB_TRY(expect_sql_keyword(c, "JOIN"));
        s.from.push_back(QDB_TRY(parse_sql_from_item(c, JoinKind{JoinKind::Cross{}})));
      } else if (eat_sql_keyword(c, "LEFT")) {
        eat_sql_keyword(c, "OUTER");
        QDB_TRY(expect_sql_keyword(c, "JOIN"));
        // Cross is only a placeholder: the condition stands behind the table in the text, so the
        // real kind is set on the next line.
        FromItem item = QDB_TRY(parse_sql_from_item(c, JoinKind{JoinKind::Cross{}}));
        item.join.v = JoinKind::Left{QDB_TRY(parse_sql_join_constraint(c))};
        s.from.push_back(std::move(item));
      } else if (peek_sql_keyword(c, "INNER") || peek_sql_keyword(c, "JOIN")) {
        // INNER is optional; a bare JOIN gives the same tree.
        eat_sql_keyword(c, "INNER");
        QDB_TRY(expect_sql_keyword(c, "JOIN"));
        FromItem item = QDB_TRY(parse_sql_from_item(c, JoinKind{JoinKind::Cross{}}));
        item.join.v = JoinKind::Inner{QDB_TRY(parse_sql_join_constraint(c))};
        s.from.push_back(std::move(item));
      } else {
        // Any other word ends the list and stays at the cursor, where the clauses below look for
        // it.
        break;
      }
    }
  }
  if (eat_sql_keyword(c, "WHERE")) s.where_ = SqlExprBox(QDB_TRY(parse_sql_expr(c)));
  if (eat_sql_keyword(c, "GROUP")) {
    QDB_TRY(expect_sql_keyword(c, "BY"));
    s.group_by.push_back(QDB_TRY(parse_sql_expr(c)));
    while (c.at(K::Comma)) {
      advance_sql_token(c);
      s.group_by.push_back(QDB_TRY(parse_sql_expr(c)));
    }
  }
  // HAVING is read whether or not there was a GROUP BY.
  if (eat_sql_keyword(c, "HAVING")) s.having = SqlExprBox(QDB_TRY(parse_sql_expr(c)));
  if (peek_sql_keyword(c, "WINDOW")) return Unexpected(sql_parse_error("window functions are not supported"));
  return {};
}

// "column{n}", written in place: every value of every row gets one.
static void set_values_column_name(std::optional<std::string>& name, std::size_t n) {
  // The offset 6 is the length of "column". A 64-bit number has at most 20 digits, so 26 of the 32
  // bytes are used at most and the conversion always fits.
  char buf[32] = "column";
  const auto r = std::to_chars(buf + 6, buf + sizeof buf, n);
  name.emplace(buf, r.ptr);
}

// VALUES rows fold into a left-deep UNION ALL chain: as long as the list,
// walked in loops, so a row costs no nesting.
[[gnu::noinline]] static Result<QueryBody> parse_sql_values(SqlCursor& c) {
  std::optional<QueryBody> body;
  // The number of cells in the first row, and 0 until that row has been read. A row has at least
  // one cell, so 0 cannot be mistaken for a real width.
  std::size_t width = 0;
  for (;;) {
    if (!c.at(K::LParen)) return Unexpected(sql_syntax_error(c, "( to start a VALUES row"));
    advance_sql_token(c);
    Select row;
    if (width > 0) row.items.reserve(width);
    for (;;) {
      // Built where it stays: a cell's expression and name move once.
      Result<SqlExpr> cell = parse_sql_expr(c);
      if (!cell) return Unexpected(std::move(cell.error()));
      SelectItem& added = row.items.emplace_back(SelectItem::Expr{std::move(*cell), std::nullopt});
      auto& item = std::get<SelectItem::Expr>(added.v);
      // The size already counts the new cell, so the names start at column1.
      set_values_column_name(item.alias, row.items.size());
      if (!c.at(K::Comma)) break;
      advance_sql_token(c);
    }
    QDB_TRY(expect_sql_rparen(c));
    if (!body) {
      width = row.items.size();
      body.emplace(std::move(row));
    } else {
      if (row.items.size() != width) {
        return Unexpected(sql_parse_error("every VALUES row must have the same number of values"));
      }
      // VALUES (1), (2), (3) becomes ((row1 UNION ALL row2) UNION ALL row3), with true for ALL so
      // that equal rows are kept. The SetOp is built as a temporary that takes over the old body
      // before emplace destroys it.
      body.emplace(QueryBody::SetOp{SetOpKind::Union, true, Box<QueryBody>(std::move(*body)),
                                    Box<QueryBody>(QueryBody(std::move(row)))});
    }
    // A comma demands another row, so a trailing comma is an error.
    if (!c.at(K::Comma)) return std::move(*body);
    advance_sql_token(c);
  }
}

// Reads *, t.* or an expression with an optional alias. The star forms have no alias, so a name
// behind them is left unread.
Result<SelectItem> parse_sql_select_item(SqlCursor& c) {
  if (c.at(K::Star)) {
    advance_sql_token(c);
    return SelectItem{SelectItem::Wildcard{}};
  }
  if ((c.at(K::Word) || c.at(K::Quoted)) && c.at(K::Dot, 1) && c.at(K::Star, 2)) {
    std::string table = take_sql_text(c);
    advance_sql_token(c);
    advance_sql_token(c);
    return SelectItem{SelectItem::TableWildcard{std::move(table)}};
  }
  SqlExpr e = QDB_TRY(parse_sql_expr(c));
  std::optional<std::string> alias = QDB_TRY(parse_sql_alias(c));
  return SelectItem{SelectItem::Expr{std::move(e), std::move(alias)}};
}

// One operand of a set operation. A parenthesised query keeps its own WITH, ORDER BY and LIMIT,
// since paren_query reads it as a full query.
Result<QueryBody> parse_sql_select(SqlCursor& c) {
  if (c.at(K::LParen)) {
    advance_sql_token(c);
    return QueryBody(QDB_TRY(paren_query(c)));
  }
  if (eat_sql_keyword(c, "VALUES")) return parse_sql_values(c);
  if (eat_sql_keyword(c, "SELECT")) return QueryBody(QDB_TRY(parse_sql_select_core(c)));
  return Unexpected(sql_syntax_error(c, "SELECT"));
}

Result<std::vector<Cte>> parse_sql_with(SqlCursor& c) {
  std::vector<Cte> ctes;
  // Without WITH the list is empty and nothing is consumed, so callers can call this
  // unconditionally.
  if (!eat_sql_keyword(c, "WITH")) return ctes;
  if (peek_sql_keyword(c, "RECURSIVE")) return Unexpected(sql_parse_error("WITH RECURSIVE is not supported"));
  for (;;) {
    std::string name = QDB_TRY(expect_sql_identifier(c, "a CTE name"));
    std::vector<std::string> columns;
    if (c.at(K::LParen)) columns = QDB_TRY(parse_sql_column_list(c));
    QDB_TRY(expect_sql_keyword(c, "AS"));
    // MATERIALIZED is accepted and not recorded.
    eat_sql_keyword(c, "MATERIALIZED");
    if (!c.at(K::LParen)) return Unexpected(sql_syntax_error(c, "( after AS"));
    advance_sql_token(c);
    QueryBox q = QDB_TRY(paren_query(c));
    // Each name is compared with all earlier ones, so the list never holds two entries of the same
    // name.
    for (const Cte& earlier : ctes) {
      if (sql_word_equals(earlier.name, name)) {
        return Unexpected(sql_parse_error(fmt::format("CTE '{}' is defined twice", sql_echo(name))));
      }
    }
    ctes.push_back(Cte{std::move(name), std::move(columns), std::move(q)});
    if (!c.at(K::Comma)) return ctes;
    advance_sql_token(c);
  }
}

// All parts are optional, but their order is fixed: ORDER BY, LIMIT, OFFSET, FETCH. Input without
// any of them gives an empty result and leaves the cursor in place.
Result<SqlOrderLimit> parse_sql_order_limit(SqlCursor& c) {
  SqlOrderLimit out;
  if (eat_sql_keyword(c, "ORDER")) {
    QDB_TRY(expect_sql_keyword(c, "BY"));
    for (;;) {
      SqlExpr key = QDB_TRY(parse_sql_expr(c));
      // nulls_first starts without a value, which tells an unstated order apart from NULLS LAST.
      OrderItem item{std::move(key), false, std::nullopt};
      QDB_TRY(parse_sql_collate(c));
      if (eat_sql_keyword(c, "DESC")) item.desc = true;
      else eat_sql_keyword(c, "ASC");
      if (eat_sql_keyword(c, "NULLS")) {
        if (eat_sql_keyword(c, "FIRST")) item.nulls_first = true;
        else if (eat_sql_keyword(c, "LAST")) item.nulls_first = false;
        else return Unexpected(sql_syntax_error(c, "LAST"));
      }
      out.order_by.push_back(std::move(item));
      if (!c.at(K::Comma)) break;
      advance_sql_token(c);
    }
  }
  // LIMIT ALL is consumed by the second test and leaves limit empty, the same as no LIMIT.
  if (eat_sql_keyword(c, "LIMIT") && !eat_sql_keyword(c, "ALL")) {
    SqlExpr first = QDB_TRY(parse_sql_expr(c));
    if (c.at(K::Comma)) {
      advance_sql_token(c);
      // In the comma form the offset comes first: LIMIT 5, 10 skips 5 rows and returns 10.
      out.offset = SqlExprBox(std::move(first));
      out.limit = SqlExprBox(QDB_TRY(parse_sql_expr(c)));
    } else {
      out.limit = SqlExprBox(std::move(first));
    }
  }
  if (eat_sql_keyword(c, "OFFSET")) {
    // Reached by LIMIT 5, 10 OFFSET 3, where the comma form has already set the offset.
    if (out.offset) return Unexpected(sql_parse_error("OFFSET is given twice"));
    out.offset = SqlExprBox(QDB_TRY(parse_sql_expr(c)));
    if (!eat_sql_keyword(c, "ROW")) eat_sql_keyword(c, "ROWS");
  }
  if (eat_sql_keyword(c, "FETCH")) {
    if (out.limit) return Unexpected(sql_parse_error("LIMIT and FETCH cannot both be given"));
    if (!eat_sql_keyword(c, "FIRST") && !eat_sql_keyword(c, "NEXT")) return Unexpected(sql_syntax_error(c, "NEXT"));
    if (peek_sql_keyword(c, "ROW") || peek_sql_keyword(c, "ROWS")) {
      // The count may be left out: FETCH FIRST ROW ONLY means one row.
      out.limit = SqlExprBox(literal(Value::integer(1)));
    } else {
      out.limit = SqlExprBox(QDB_TRY(parse_sql_expr(c)));
    }
    if (!eat_sql_keyword(c, "ROWS")) QDB_TRY(expect_sql_keyword(c, "ROW"));
    QDB_TRY(expect_sql_keyword(c, "ONLY"));
  }
  return out;
}

// The set operations and ORDER BY / LIMIT after a query's first operand.
[[gnu::noinline]] static Result<sql::Query> finish_query(SqlCursor& c, std::vector<Cte> ctes, QueryBody body) {
  // The three operators share one level and group from the left, so a UNION b EXCEPT c is (a UNION
  // b) EXCEPT c. The loop, not recursion, builds the chain, so its length costs no stack here.
  for (;;) {
    SetOpKind op;
    if (peek_sql_keyword(c, "UNION")) op = SetOpKind::Union;
    else if (peek_sql_keyword(c, "INTERSECT")) op = SetOpKind::Intersect;
    else if (peek_sql_keyword(c, "EXCEPT")) op = SetOpKind::Except;
    else break;
    advance_sql_token(c);
    bool all = false;
    // DISTINCT is the default and is only skipped; all stays false unless ALL is written.
    if (!eat_sql_keyword(c, "DISTINCT")) all = eat_sql_keyword(c, "ALL");
    QueryBody right = QDB_TRY(parse_sql_select(c));
    body = QueryBody(QueryBody::SetOp{op, all, Box<QueryBody>(std::move(body)), Box<QueryBody>(std::move(right))});
  }
  // Read after the last operand, so ORDER BY and LIMIT apply to the whole chain. To limit one
  // operand it has to stand in parentheses.
  SqlOrderLimit ol = QDB_TRY(parse_sql_order_limit(c));
  return sql::Query{std::move(ctes), std::move(body), std::move(ol.order_by), std::move(ol.limit), std::move(ol.offset)};
}

// Every query costs a level, so subqueries nested in each other are counted even when no
// expression parentheses lie between them.
Result<sql::Query> parse_sql_query(SqlCursor& c) {
  SqlLevels levels(c);
  QDB_TRY(levels.add());
  std::vector<Cte> ctes = QDB_TRY(parse_sql_with(c));
  Result<QueryBody> body = parse_sql_select(c);
  if (!body) return Unexpected(std::move(body.error()));
  return finish_query(c, std::move(ctes), std::move(*body));
}

// Tokens that no operator, predicate or postfix can follow into.
static bool ends_expression(K k) { return k == K::Comma || k == K::RParen || k == K::Eof || k == K::Semicolon; }

Result<SqlExpr> parse_sql_expr(SqlCursor& c) {
  // A lone operand before a comma, a ')' or the end (a VALUES cell, a
  // column in a list) is its atom: read it without the climb through every
  // precedence level. The full grammar would read that same atom first and
  // then stop, so the tree and the errors are the same; when the atom ends
  // elsewhere than foreseen, it is read again the long way.
  const SqlToken& t = c.peek();
  // Tokens that can be a whole operand by themselves. NOT is a word too, but it starts an operator
  // and must take the full path.
  const bool atomic_kind = t.is(K::Int) || t.is(K::Float) || t.is(K::Str) || t.is(K::Param) || t.is(K::Quoted) ||
                           (t.is(K::Word) && !is_sql_keyword(t, "NOT"));
  if (atomic_kind) {
    const bool dotted = c.at(K::Dot, 1) && (c.at(K::Word, 2) || c.at(K::Quoted, 2));
    // Looks at the token behind the operand. A name with a table takes tokens 0 to 2, so its
    // follower is number 3; any other operand takes one token and its follower is number 1.
    if (ends_expression(c.peek(dotted ? 3 : 1).kind)) {
      // Remembered so the cursor can go back if the atom does not stop at an ending token; the
      // tree built so far is then thrown away.
      const std::size_t start = c.pos;
      Result<SqlExpr> e = atom(c);
      if (!e || ends_expression(c.peek().kind)) return e;
      c.pos = start;
    }
  }
  // Level 1 admits OR, the loosest operator, and so reads a complete expression.
  return logic_from(c, 1);
}
// Stops before =, <>, IS, IN, LIKE and the logic words. Predicates read their operands with it, so
// that the next predicate or AND is left to the caller.
Result<SqlExpr> parse_sql_comparison(SqlCursor& c) { return arith_from(c, 5); }

Result<std::vector<SelectItem>> parse_sql_returning(SqlCursor& c) {
  std::vector<SelectItem> items;
  // The clause needs at least one item, so an empty list always means that there was no RETURNING.
  // parse_change_tail relies on this.
  if (!eat_sql_keyword(c, "RETURNING")) return items;
  QDB_TRY(add_select_item(c, items));
  while (c.at(K::Comma)) {
    advance_sql_token(c);
    QDB_TRY(add_select_item(c, items));
  }
  return items;
}

// --- Change statements.

Result<std::optional<OrAction>> parse_sql_insert_or(SqlCursor& c) {
  // No OR gives an empty option, which differs from OR ABORT written out.
  if (!eat_sql_keyword(c, "OR")) return std::optional<OrAction>();
  const std::string word = QDB_TRY(expect_sql_name(c, "REPLACE, IGNORE or ABORT after OR"));
  if (sql_word_equals(word, "REPLACE")) return std::optional<OrAction>(OrAction::Replace);
  if (sql_word_equals(word, "IGNORE")) return std::optional<OrAction>(OrAction::Ignore);
  // FAIL and ROLLBACK are accepted and stored as Abort, so the tree does not tell the three apart.
  if (sql_word_equals(word, "ABORT") || sql_word_equals(word, "FAIL") || sql_word_equals(word, "ROLLBACK")) {
    return std::optional<OrAction>(OrAction::Abort);
  }
  return Unexpected(
      sql_parse_error(fmt::format("expected REPLACE, IGNORE or ABORT after OR, found '{}'", sql_echo(word))));
}

// Reads both forms of SET, column = value and (a, b) = (1, 2), into one flat list; the second
// gives a = 1 and b = 2.
Result<std::vector<Assignment>> parse_sql_update_set(SqlCursor& c) {
  std::vector<Assignment> set;
  for (;;) {
    if (c.at(K::LParen)) {
      std::vector<std::string> columns = QDB_TRY(parse_sql_column_list(c));
      if (!c.at(K::Eq)) return Unexpected(sql_syntax_error(c, "= after the column list"));
      advance_sql_token(c);
      if (!c.at(K::LParen)) return Unexpected(sql_syntax_error(c, "( to start the values"));
      advance_sql_token(c);
      std::vector<SqlExpr> values;
      values.push_back(QDB_TRY(parse_sql_expr(c)));
      while (c.at(K::Comma)) {
        advance_sql_token(c);
        values.push_back(QDB_TRY(parse_sql_expr(c)));
      }
      QDB_TRY(expect_sql_rparen(c));
      // Has to come before the loop, which walks both lists by one index.
      if (columns.size() != values.size()) {
        return Unexpected(
            sql_parse_error(fmt::format("{} columns are set from {} values", columns.size(), values.size())));
      }
      for (std::size_t i = 0; i < columns.size(); ++i) {
        set.push_back(Assignment{std::move(columns[i]), std::move(values[i])});
      }
    } else {
      std::string column = QDB_TRY(expect_sql_identifier(c, "a column to set"));
      if (c.at(K::Dot)) {
        advance_sql_token(c);
        // In t.col = value only the last name is kept; the qualifier is read and dropped.
        column = QDB_TRY(expect_sql_name(c, "a column name"));
      }
      if (!c.at(K::Eq)) return Unexpected(sql_syntax_error(c, "= after the column"));
      advance_sql_token(c);
      SqlExpr value = QDB_TRY(parse_sql_expr(c));
      set.push_back(Assignment{std::move(column), std::move(value)});
    }
    if (!c.at(K::Comma)) break;
    advance_sql_token(c);
  }
  // Compares each column with all earlier ones, across both forms, so that a column gets at most
  // one value. The names are compared exactly, case included.
  for (std::size_t i = 1; i < set.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (set[j].column == set[i].column) {
        return Unexpected(sql_parse_error(fmt::format("column {} is set twice", sql_echo(set[i].column))));
      }
    }
  }
  return set;
}

// Reads the target of a change: a path that starts at a table name or a parameter, with an
// optional alias. A "(" is refused explicitly, since in FROM it would open a subquery.
Result<Target> parse_sql_table_ref(SqlCursor& c) {
  TableSource::Outer o;
  if (c.at(K::Param)) {
    o.param = true;
    o.path.push_back(take_sql_text(c));
  } else if (c.at(K::LParen)) {
    return Unexpected(sql_parse_error("a change is made to a table, such as c.orders, not a subquery"));
  } else {
    o.path.push_back(QDB_TRY(expect_sql_identifier(c, "a table, such as c.orders")));
  }
  while (c.at(K::Dot)) {
    advance_sql_token(c);
    o.path.push_back(QDB_TRY(expect_sql_name(c, "a property name")));
  }
  std::optional<std::string> alias = QDB_TRY(parse_sql_alias(c));
  return Target{TableSource{std::move(o)}, std::move(alias)};
}

namespace {

// RETURNING may stand before or after ORDER BY / LIMIT.
template <class S>
Result<> parse_change_tail(SqlCursor& c, S& s) {
  s.returning = QDB_TRY(parse_sql_returning(c));
  SqlOrderLimit ol = QDB_TRY(parse_sql_order_limit(c));
  s.order_by = std::move(ol.order_by);
  s.limit = std::move(ol.limit);
  s.offset = std::move(ol.offset);
  // Tried again only when the first attempt found nothing, so the clause is read at most once and
  // a second RETURNING is left as an unexpected token.
  if (s.returning.empty()) s.returning = QDB_TRY(parse_sql_returning(c));
  return {};
}

// Entered after INSERT and its optional OR action, or after REPLACE. The sequence is target,
// columns, source, ON CONFLICT clauses and RETURNING.
Result<Insert> parse_sql_insert(SqlCursor& c, std::vector<Cte> ctes, std::optional<OrAction> or_, bool replace_kw) {
  QDB_TRY(expect_sql_keyword(c, "INTO"));
  Target target = QDB_TRY(parse_sql_table_ref(c));
  // The source starts as Defaults, so the DEFAULT VALUES branch below has nothing left to store.
  Insert ins{std::move(ctes), std::move(target), or_, replace_kw, {}, InsertSource{InsertSource::Defaults{}}, {}, {}};
  // A "(" can open a column list or a parenthesised query. The token behind it decides: INSERT
  // INTO t (SELECT ...) has no column list.
  if (c.at(K::LParen) && !starts_query(c, 1)) {
    ins.columns = QDB_TRY(parse_sql_column_list(c));
    for (std::size_t i = 1; i < ins.columns.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (ins.columns[j] == ins.columns[i]) {
          return Unexpected(sql_parse_error(fmt::format("column {} is listed twice", sql_echo(ins.columns[i]))));
        }
      }
    }
  }
  if (eat_sql_keyword(c, "DEFAULT")) {
    QDB_TRY(expect_sql_keyword(c, "VALUES"));
    // Checked after both parts are known, as the column list stands before DEFAULT VALUES.
    if (!ins.columns.empty()) return Unexpected(sql_parse_error("DEFAULT VALUES takes no column list"));
  } else if (starts_query(c) || c.at(K::LParen)) {
    ins.source.v = QueryBox(QDB_TRY(parse_sql_query(c)));
  } else {
    return Unexpected(sql_syntax_error(c, "VALUES, SELECT or DEFAULT VALUES"));
  }
  // Several ON CONFLICT clauses may follow each other and are kept in their order.
  while (eat_sql_keyword(c, "ON")) {
    QDB_TRY(expect_sql_keyword(c, "CONFLICT"));
    // DO NOTHING is stored as an Upsert whose set is empty; DO UPDATE always has at least one
    // assignment.
    Upsert u;
    if (c.at(K::LParen)) u.columns = QDB_TRY(parse_sql_column_list(c));
    if (peek_sql_keyword(c, "WHERE")) {
      return Unexpected(sql_parse_error("ON CONFLICT (\u2026) WHERE is not supported; partial indexes do not exist"));
    }
    QDB_TRY(expect_sql_keyword(c, "DO"));
    if (eat_sql_keyword(c, "UPDATE")) {
      QDB_TRY(expect_sql_keyword(c, "SET"));
      u.set = QDB_TRY(parse_sql_update_set(c));
      if (eat_sql_keyword(c, "WHERE")) u.where_ = SqlExprBox(QDB_TRY(parse_sql_expr(c)));
    } else if (!eat_sql_keyword(c, "NOTHING")) {
      return Unexpected(sql_syntax_error(c, "NOTHING or UPDATE after DO"));
    }
    // Looks at the earlier clauses only: one without columns may be the last, but as soon as
    // another follows it the statement is refused.
    for (const Upsert& earlier : ins.upserts) {
      if (earlier.columns.empty()) {
        return Unexpected(sql_parse_error("an ON CONFLICT without columns must be the last"));
      }
    }
    ins.upserts.push_back(std::move(u));
  }
  if (ins.or_ && !ins.upserts.empty()) {
    return Unexpected(sql_parse_error("INSERT OR \u2026 and ON CONFLICT cannot both be given"));
  }
  ins.returning = QDB_TRY(parse_sql_returning(c));
  return ins;
}

// read_statement only peeked at UPDATE, so the word is consumed here; INSERT and REPLACE are
// consumed by the caller instead.
Result<Update> parse_sql_update(SqlCursor& c, std::vector<Cte> ctes) {
  QDB_TRY(expect_sql_keyword(c, "UPDATE"));
  const std::optional<OrAction> or_ = QDB_TRY(parse_sql_insert_or(c));
  // Only OR ABORT and its two synonyms get through; the other actions exist for INSERT alone.
  if (or_ && *or_ != OrAction::Abort) {
    return Unexpected(sql_parse_error("UPDATE OR IGNORE and UPDATE OR REPLACE are not supported"));
  }
  Target target = QDB_TRY(parse_sql_table_ref(c));
  QDB_TRY(expect_sql_keyword(c, "SET"));
  std::vector<Assignment> set = QDB_TRY(parse_sql_update_set(c));
  Update u{std::move(ctes), std::move(target), or_, std::move(set), {}, {}, {}, {}, {}};
  // Tested after SET, where the clause would stand, so the message can name it.
  if (peek_sql_keyword(c, "FROM")) {
    return Unexpected(sql_parse_error("UPDATE \u2026 FROM is not supported; read the other table in a subquery"));
  }
  if (eat_sql_keyword(c, "WHERE")) u.where_ = SqlExprBox(QDB_TRY(parse_sql_expr(c)));
  QDB_TRY(parse_change_tail(c, u));
  return u;
}

// Words that get a message of their own in refuse_first_word; to the parser below they would be
// plain unexpected tokens.
constexpr std::string_view kNotInBlock[] = {"CREATE", "ALTER",  "DROP",  "PRAGMA", "ATTACH",
                                            "DETACH", "VACUUM", "BEGIN", "COMMIT", "ROLLBACK"};

// Runs before anything is consumed and looks only at the first token, so these words stay usable
// as names elsewhere. A first token that is not a word passes.
Result<> refuse_first_word(const SqlCursor& c) {
  const SqlToken& t = c.peek();
  if (!t.is(K::Word)) return {};
  if (sql_word_equals(t.text(), "UPSERT") || sql_word_equals(t.text(), "MERGE")) {
    return Unexpected(sql_parse_error(fmt::format(
        "{} is not supported; use INSERT \u2026 ON CONFLICT (\u2026) DO UPDATE SET \u2026", upper_ascii(t.text()))));
  }
  if (sql_word_equals(t.text(), "TRUNCATE")) {
    return Unexpected(sql_parse_error("TRUNCATE is not supported; use DELETE FROM t"));
  }
  for (std::string_view w : kNotInBlock) {
    if (sql_word_equals(t.text(), w)) {
      return Unexpected(sql_parse_error(fmt::format(
          "{} is not a statement a SQL block can run; tables are created and changed in Cypher", w)));
    }
  }
  return {};
}

Result<SqlStatement> read_statement(SqlCursor& c) {
  QDB_TRY(refuse_first_word(c));
  // WITH may introduce a query or a change, and the word that tells them apart stands behind the
  // list, so the list is read first and handed to the change statement.
  std::vector<Cte> ctes = QDB_TRY(parse_sql_with(c));
  if (eat_sql_keyword(c, "REPLACE")) {
    // REPLACE INTO is stored as INSERT OR REPLACE, with the last argument recording the spelling.
    return SqlStatement{QDB_TRY(parse_sql_insert(c, std::move(ctes), OrAction::Replace, true))};
  }
  if (eat_sql_keyword(c, "INSERT")) {
    const std::optional<OrAction> or_ = QDB_TRY(parse_sql_insert_or(c));
    return SqlStatement{QDB_TRY(parse_sql_insert(c, std::move(ctes), or_, false))};
  }
  if (peek_sql_keyword(c, "UPDATE")) return SqlStatement{QDB_TRY(parse_sql_update(c, std::move(ctes)))};
  if (peek_sql_keyword(c, "DELETE")) return SqlStatement{QDB_TRY(parse_sql_delete(c, std::move(ctes)))};
  // A query reads its own WITH list again.
  ctes.clear();
  // Going back to token 0 is right only because the statement starts there: the cursor has just
  // been made by parse_sql_statement. With another start this would have to return to a saved
  // position.
  c.pos = 0;
  if (starts_query(c) || c.at(K::LParen)) return SqlStatement{QDB_TRY(parse_sql_query(c))};
  return Unexpected(sql_syntax_error(c, "SELECT, INSERT, UPDATE or DELETE"));
}

}  // namespace

bool is_sql_values_token(const SqlToken& t) { return is_sql_keyword(t, "VALUES"); }

// Consumes DELETE itself, as read_statement only peeked at it; ctes is the WITH list read before
// it.
Result<Delete> parse_sql_delete(SqlCursor& c, std::vector<Cte> ctes) {
  QDB_TRY(expect_sql_keyword(c, "DELETE"));
  QDB_TRY(expect_sql_keyword(c, "FROM"));
  Target target = QDB_TRY(parse_sql_table_ref(c));
  Delete d{std::move(ctes), std::move(target), {}, {}, {}, {}, {}};
  if (peek_sql_keyword(c, "USING")) {
    return Unexpected(sql_parse_error("DELETE \u2026 USING is not supported; read the other table in a subquery"));
  }
  if (eat_sql_keyword(c, "WHERE")) d.where_ = SqlExprBox(QDB_TRY(parse_sql_expr(c)));
  QDB_TRY(parse_change_tail(c, d));
  return d;
}

// Reads exactly one statement. Semicolons behind it are skipped, however many, but a second
// statement or any other token is an error.
Result<SqlStatement> parse_sql_statement(std::string_view text) {
  SqlLexed lexed = QDB_TRY(tokenize_sql(text));
  SqlCursor c(std::move(lexed));
  SqlStatement s = QDB_TRY(read_statement(c));
  while (c.at(K::Semicolon)) advance_sql_token(c);
  if (!c.at(K::Eof)) return Unexpected(sql_syntax_error(c, "the end of the SQL block"));
  return s;
}

// Reads a single expression without a statement around it. Nothing may follow, not even a
// semicolon, which parse_sql_statement would skip.
Result<SqlExpr> parse_sql_expression(std::string_view text) {
  SqlLexed lexed = QDB_TRY(tokenize_sql(text));
  SqlCursor c(std::move(lexed));
  SqlExpr e = QDB_TRY(parse_sql_expr(c));
  if (!c.at(K::Eof)) return Unexpected(sql_syntax_error(c, "the end of the expression"));
  return e;
}

}  // namespace qdb

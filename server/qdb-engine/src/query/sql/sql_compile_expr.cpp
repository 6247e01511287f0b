// SQL expressions into Cypher expressions, node by node, with SQL's
// rewrites, hidden calls for what Cypher lacks, and the hoisting of
// aggregates into the grouping step.
#include <fmt/format.h>

#include <array>

#include "query/sql/check_constraints.h"
#include "query/sql/sql_compile.h"
#include "query/sql/sql_render.h"
#include "query/sql/sql_rename.h"
#include "util/ascii.h"

namespace qdb {
namespace {

using E = SqlExpr;

Expr var(std::string name) { return Expr(Expr::Variable{std::move(name)}); }
Expr lit(Value v) { return Expr(Expr::Literal{std::move(v)}); }
// The false leaves DISTINCT off; aggregates carry that flag through agg_call in aggregate()
// instead of this helper.
Expr call(std::string name, std::vector<Expr> args) {
  return Expr(Expr::FunctionCall{std::move(name), std::move(args), false});
}
Expr hidden(std::string_view name, std::vector<Expr> args) { return call(hidden_sql_function(name), std::move(args)); }
Expr bin(BinaryOp op, Expr l, Expr r) { return Expr(Expr::Binary{op, ExprBox(std::move(l)), ExprBox(std::move(r))}); }
Expr not_(Expr e) { return Expr(Expr::Not{ExprBox(std::move(e))}); }
// Without an else, a row that meets no condition yields null. aggregate() relies on this for
// FILTER, because Cypher's aggregates skip nulls.
Expr case_when(Expr cond, Expr then, std::optional<Expr> else_) {
  Expr::Case c;
  c.branches.emplace_back(ExprBox(std::move(cond)), ExprBox(std::move(then)));
  if (else_) c.else_ = ExprBox(std::move(*else_));
  return Expr(std::move(c));
}

// Concat has an entry to complete the switch, but chain() turns || into the hidden cat call before
// it asks for an operator.
BinaryOp cypher_op(SqlBinOp op) {
  switch (op) {
    case SqlBinOp::Or: return BinaryOp::Or;
    case SqlBinOp::And: return BinaryOp::And;
    case SqlBinOp::Eq: return BinaryOp::Eq;
    case SqlBinOp::Ne: return BinaryOp::Ne;
    case SqlBinOp::Lt: return BinaryOp::Lt;
    case SqlBinOp::Le: return BinaryOp::Le;
    case SqlBinOp::Gt: return BinaryOp::Gt;
    case SqlBinOp::Ge: return BinaryOp::Ge;
    case SqlBinOp::Add: return BinaryOp::Add;
    case SqlBinOp::Sub: return BinaryOp::Sub;
    case SqlBinOp::Mul: return BinaryOp::Mul;
    case SqlBinOp::Div: return BinaryOp::Div;
    case SqlBinOp::Mod:
    case SqlBinOp::Concat: return BinaryOp::Mod;
  }
  return BinaryOp::Mod;
}

EngineError arity_error(std::string_view name, std::size_t want, std::size_t got) {
  return sql_error(fmt::format("{}() takes {} argument(s), got {}", name, want, got));
}

// SQL names whose hidden function has the same name; call_expr() sends an unlisted name that it
// has no rule for to Cypher as written. Entries must be lower case, since is_native() is handed a
// lowered name. The size counts the entries: set too high, it leaves empty names at the end.
constexpr std::array<std::string_view, 42> kNative = {
    "concat", "concat_ws", "length", "octet_length", "substr",  "instr",      "trim",  "ltrim",   "rtrim",
    "lpad",   "rpad",      "repeat", "greatest",     "least",   "typeof",     "exp",   "ln",      "log",
    "log10",  "log2",      "power",  "pi",           "sin",     "cos",        "tan",   "asin",    "acos",
    "atan",   "atan2",     "cot",    "degrees",      "radians", "trunc",      "char",  "unicode", "hex",
    "split_part", "starts_with", "initcap", "sqrt",  "cbrt",    "round"};

bool is_native(std::string_view lower) {
  for (std::string_view n : kNative) {
    if (n == lower) return true;
  }
  return false;
}

// Holds nothing but the reference, so making a new one for each entry call, as compile_sql_expr
// and compile_sql_call do, loses no state: counters, scopes and injects live in the context.
struct Compiler {
  SqlCompileContext& ctx;

  // The entry for every operand: it counts the nesting level and applies the GROUP BY rules.
  // node() and chain() do neither for the node they are given, so recursion into children goes
  // through expr().
  Result<Expr> expr(const SqlExpr& e, ExprPlacement& place);
  Result<Expr> node(const SqlExpr& e, ExprPlacement& place);
  Result<Expr> chain(const SqlExpr& e, ExprPlacement& place);
  // Translates left to right and stops at the first error. The order shows in the plan, because
  // injects are listed in order of first use.
  Result<std::vector<Expr>> list(const std::vector<SqlExpr>& items, ExprPlacement& place) {
    std::vector<Expr> out;
    out.reserve(items.size());
    for (const SqlExpr& x : items) out.push_back(QDB_TRY(expr(x, place)));
    return out;
  }
  Result<Expr> call_expr(const E::Function& f, ExprPlacement& place);
  Result<Expr> aggregate(const E::Function& f, ExprPlacement& place);
  Result<Expr> cast(const E::Cast& c, ExprPlacement& place);
  Result<Expr> owner(const E::Function& f);
};

// Outside a grouping level this only counts depth and hands on to node(). On a grouping level, an
// expression without an aggregate must be a key, read no column, or split into parts that do. With
// GROUP BY a % 2, the item 1 + a % 2 matches no key as a whole, so node() takes it apart: 1 reads
// no column and stays, and a % 2 equals the key and becomes its variable.
Result<Expr> Compiler::expr(const SqlExpr& e, ExprPlacement& place) {
  ctx.depth += 1;
  // Lowers the depth on every way out, including the early returns of QDB_TRY. It is set up before
  // the limit is tested, so the refusal restores the count too.
  struct Leave {
    SqlCompileContext& c;
    ~Leave() { c.depth -= 1; }
  } leave{ctx};
  if (ctx.depth > kMaxQueryDepth) return Unexpected(sql_error(query_depth_error().text()));
  auto* agg = std::get_if<ExprPlacement::Aggregating>(&place.v);
  // An expression that holds an aggregate goes down with the same placement, so each of its
  // operands is judged by itself: in a + count(*), a is checked against the keys and count(*) is
  // hoisted.
  if (agg == nullptr || sql_expr_has_aggregate(e)) return node(e, place);
  // An aggregating level, and no aggregate here: a GROUP BY key, a
  // constant, or parts that are keys.
  ExprPlacement plain{ExprPlacement::Plain{}};
  // Compared after the translation to learn whether this expression read a column, and from which
  // side, without a second walk over the tree.
  const std::uint64_t inner = ctx.inner_reads;
  const std::uint64_t outer = ctx.outer_reads;
  Expr translated = QDB_TRY(node(e, plain));
  // Keys are compared in translated form, so two SQL spellings that become the same Cypher
  // expression match. This comes before the checks on reads, so a key may itself read a column.
  for (const auto& [k, v] : agg->keys) {
    if (cypher_expr_equal(k, translated)) return var(v);
  }
  if (ctx.outer_reads != outer) {
    return Unexpected(sql_error("a subquery that aggregates cannot use a column of the outer query outside its aggregates"));
  }
  // Nothing was read from a row, so the value is the same throughout the group and needs no key.
  if (ctx.inner_reads == inner) return translated;
  // A bare column has no parts left that could be keys, so the search ends here with the error.
  if (const auto* c = e.as<E::Column>()) {
    return Unexpected(sql_error(
        fmt::format("column {} must appear in GROUP BY or be used in an aggregate function", c->name)));
  }
  // Translates again, now with the grouping placement, so that each operand passes through expr()
  // and gets its own key lookup. The plain translation above is dropped.
  return node(e, place);
}

// An operator chain in a loop down its left spine.
Result<Expr> Compiler::chain(const SqlExpr& top, ExprPlacement& place) {
  // For a - b - c the tree is (a - b) - c: the walk collects the outer node, then the inner one,
  // and stops at a. Going back in reverse builds a, then a - b, then (a - b) - c. A long run of
  // operators thus adds neither stack frames nor depth per operator.
  std::vector<const E::Binary*> spine;
  const SqlExpr* cur = &top;
  while (const auto* b = cur->as<E::Binary>()) {
    spine.push_back(b);
    cur = &*b->left;
  }
  // The walk ended on a node that is not Binary, so expr() cannot come straight back to chain()
  // with the same node.
  Expr acc = QDB_TRY(expr(*cur, place));
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
    const E::Binary& b = **it;
    // Only parentheses nest a right operand of no higher precedence: that
    // costs a level, as it did in the parser.
    const std::size_t extra = sql_right_operand_levels(b.op, *b.right);
    // Raised and lowered by hand around the one call. The result is kept and tested afterwards,
    // because leaving with QDB_TRY between the two steps would keep the depth raised.
    ctx.depth += extra;
    Result<Expr> right = expr(*b.right, place);
    ctx.depth -= extra;
    if (!right) return Unexpected(std::move(right.error()));
    // Nested pairwise like the other operators: a || b || c becomes cat(cat(a, b), c).
    if (b.op == SqlBinOp::Concat) {
      std::vector<Expr> args;
      args.push_back(std::move(acc));
      args.push_back(std::move(*right));
      acc = hidden("cat", std::move(args));
    } else {
      acc = bin(cypher_op(b.op), std::move(acc), std::move(*right));
    }
  }
  return acc;
}

// The type is parsed before the operand is translated, so a bad type is the error reported when
// both are wrong. Temporal types become Cypher's own constructor functions, and the rest go to the
// hidden cast with the type spelled out as arguments.
Result<Expr> Compiler::cast(const E::Cast& c, ExprPlacement& place) {
  auto ty = parse_column_type(c.ty, c.args);
  if (!ty) return Unexpected(sql_error("CAST: " + ty.error().text()));
  Expr x = QDB_TRY(expr(*c.expr, place));
  const char* temporal = nullptr;
  switch (ty->kind) {
    case ColumnType::Kind::Date: temporal = "date"; break;
    case ColumnType::Kind::LocalTime: temporal = "localtime"; break;
    case ColumnType::Kind::Time: temporal = "time"; break;
    case ColumnType::Kind::LocalDateTime: temporal = "localdatetime"; break;
    case ColumnType::Kind::DateTime: temporal = "datetime"; break;
    case ColumnType::Kind::Duration: temporal = "duration"; break;
    default: break;
  }
  if (temporal != nullptr) {
    // A null operand gives null without calling the constructor. The test takes a copy of x, which
    // must happen before x is moved into the call, so the operand stands twice in the result.
    Expr test = Expr(Expr::IsNull{ExprBox(x), false});
    std::vector<Expr> args;
    args.push_back(std::move(x));
    return case_when(std::move(test), lit(Value::null()), call(temporal, std::move(args)));
  }
  // The words of the type are joined by single spaces, and each number in its brackets follows as
  // an integer argument: a type written with (10, 2) gives a call of four arguments, the operand,
  // the words, 10 and 2.
  std::string words;
  for (const std::string& w : c.ty) {
    if (!words.empty()) words += ' ';
    words += w;
  }
  std::vector<Expr> args;
  args.push_back(std::move(x));
  args.push_back(lit(Value::string(words)));
  for (std::uint32_t n : c.args) args.push_back(lit(Value::integer(n)));
  return hidden("cast", std::move(args));
}

Result<Expr> Compiler::node(const SqlExpr& e, ExprPlacement& place) {
  if (e.as<E::Binary>() != nullptr) return chain(e, place);
  // Negation goes around the whole test rather than flipping its operator. NOT null is null, so a
  // test that is unknown stays unknown when negated, as SQL wants for NOT IN and NOT BETWEEN.
  const auto wrap = [](Expr x, bool negated) { return negated ? not_(std::move(x)) : std::move(x); };
  return std::visit(
      [&](const auto& x) -> Result<Expr> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, E::Literal>) {
          return lit(x.value);
        } else if constexpr (std::is_same_v<T, E::Param>) {
          // The head of $n.age may be a variable of the surrounding Cypher query or a statement
          // parameter. For a variable, the whole path n.age is evaluated outside and handed in
          // under a generated parameter; for a parameter, the path stays in the query as a
          // property access on $n.
          const bool is_variable = QDB_TRY(resolve_sql_param(ctx, x.path[0]));
          Expr head = is_variable ? var(x.path[0]) : Expr(Expr::Param{x.path[0]});
          for (std::size_t i = 1; i < x.path.size(); ++i) head = make_property_access(std::move(head), x.path[i]);
          if (!is_variable) return head;
          auto injected = QDB_TRY(inject_outer_value(ctx, head, false));
          return Expr(Expr::Param{std::move(injected.first)});
        } else if constexpr (std::is_same_v<T, E::Column>) {
          if (const auto* c = std::get_if<ExprPlacement::CompoundOrderBy>(&place.v)) {
            // A qualified name is never looked up, since the result of a compound SELECT has
            // columns but no tables. names and vars run parallel, so the index found in one serves
            // the other.
            const std::size_t m = x.table ? std::string::npos : match_sql_name(c->names, x.name);
            if (m == std::string::npos) {
              const std::string text = QDB_TRY(sql_expr_to_text(e));
              return Unexpected(sql_error(fmt::format("ORDER BY {} must name a column of the result", text)));
            }
            return var(c->vars[m]);
          }
          // Named by the column alone: a qualified x.a reads the column a.
          if (const auto* k = std::get_if<ExprPlacement::Constant>(&place.v)) {
            return Unexpected(sql_error(fmt::format("{} cannot read a column ({})", k->description, x.name)));
          }
          return resolve_sql_column(ctx, x.table, x.name);
        } else if constexpr (std::is_same_v<T, E::Neg>) {
          return Expr(Expr::Unary{UnaryOp::Neg, ExprBox(QDB_TRY(expr(*x.operand, place)))});
        } else if constexpr (std::is_same_v<T, E::Not>) {
          return not_(QDB_TRY(expr(*x.operand, place)));
        } else if constexpr (std::is_same_v<T, E::IsNull>) {
          return Expr(Expr::IsNull{ExprBox(QDB_TRY(expr(*x.expr, place))), x.negated});
        } else if constexpr (std::is_same_v<T, E::IsBool>) {
          std::vector<Expr> args;
          // x IS TRUE becomes coalesce(x = true, false). With x null the comparison is null and
          // coalesce makes it false, so IS TRUE answers false and IS NOT TRUE answers true, never
          // null.
          args.push_back(bin(BinaryOp::Eq, QDB_TRY(expr(*x.expr, place)), lit(Value::boolean(x.value))));
          args.push_back(lit(Value::boolean(false)));
          return wrap(call("coalesce", std::move(args)), x.negated);
        } else if constexpr (std::is_same_v<T, E::IsDistinct>) {
          std::vector<Expr> args;
          // A comparison with <> would give null when either side is null, where IS DISTINCT FROM
          // has to answer true or false; hence the hidden call.
          args.push_back(QDB_TRY(expr(*x.left, place)));
          args.push_back(QDB_TRY(expr(*x.right, place)));
          return wrap(hidden("distinct", std::move(args)), x.negated);
        } else if constexpr (std::is_same_v<T, E::Between>) {
          Expr subject = QDB_TRY(expr(*x.expr, place));
          Expr low = QDB_TRY(expr(*x.low, place));
          Expr high = QDB_TRY(expr(*x.high, place));
          // Built in its own statement because it copies subject, which the next one moves. Within
          // a single call the order of the arguments is open, and the move could come first. Both
          // bounds are inclusive: 5 BETWEEN 5 AND 5 holds, while 5 BETWEEN 9 AND 1 fails at 5 >=
          // 9.
          Expr ge = bin(BinaryOp::Ge, subject, std::move(low));
          return wrap(bin(BinaryOp::And, std::move(ge), bin(BinaryOp::Le, std::move(subject), std::move(high))),
                      x.negated);
        } else if constexpr (std::is_same_v<T, E::InList>) {
          Expr subject = QDB_TRY(expr(*x.expr, place));
          std::vector<Expr> items = QDB_TRY(list(x.list, place));
          return wrap(Expr(Expr::In{ExprBox(std::move(subject)), ExprBox(Expr(Expr::List{std::move(items)}))}),
                      x.negated);
        } else if constexpr (std::is_same_v<T, E::InValue>) {
          // Here the right side is one expression that yields the list itself, so it is not
          // wrapped in a list as the written-out form above is.
          Expr subject = QDB_TRY(expr(*x.expr, place));
          Expr values = QDB_TRY(expr(*x.list, place));
          return wrap(Expr(Expr::In{ExprBox(std::move(subject)), ExprBox(std::move(values))}), x.negated);
        } else if constexpr (std::is_same_v<T, E::Like>) {
          std::vector<Expr> args;
          args.push_back(QDB_TRY(expr(*x.expr, place)));
          args.push_back(QDB_TRY(expr(*x.pattern, place)));
          // GLOB and REGEXP stop at two arguments, subject then pattern. LIKE goes on to four: the
          // escape, or null when none is written, and a flag that is true for ILIKE.
          if (x.kind == LikeKind::Glob) return wrap(hidden("glob", std::move(args)), x.negated);
          if (x.kind == LikeKind::Regexp) return wrap(hidden("regexp", std::move(args)), x.negated);
          args.push_back(x.escape ? QDB_TRY(expr(**x.escape, place)) : lit(Value::null()));
          args.push_back(lit(Value::boolean(x.kind == LikeKind::ILike)));
          return wrap(hidden("like", std::move(args)), x.negated);
        } else if constexpr (std::is_same_v<T, E::Case>) {
          Expr::Case c;
          if (x.operand) c.operand = ExprBox(QDB_TRY(expr(**x.operand, place)));
          for (const auto& b : x.branches) {
            // Both halves are translated into locals first. As arguments of one call they could be
            // translated in either order, and with them the generated names and injects.
            Expr when = QDB_TRY(expr(*b.when, place));
            Expr then = QDB_TRY(expr(*b.then, place));
            c.branches.emplace_back(ExprBox(std::move(when)), ExprBox(std::move(then)));
          }
          if (x.else_) c.else_ = ExprBox(QDB_TRY(expr(**x.else_, place)));
          return Expr(std::move(c));
        } else if constexpr (std::is_same_v<T, E::Cast>) {
          return cast(x, place);
        } else if constexpr (std::is_same_v<T, E::Function>) {
          return compile_sql_call(ctx, x, place);
        } else if constexpr (std::is_same_v<T, E::Default>) {
          return Unexpected(sql_error("DEFAULT is a value only in INSERT \u2026 VALUES and UPDATE \u2026 SET"));
        } else if constexpr (std::is_same_v<T, E::Exists>) {
          // EXISTS asks only whether there is a row, so any number of columns will do, unlike the
          // two subquery forms below. The CTE list is cut back before the error is looked at, so
          // names defined inside do not outlive the subquery on either path.
          const std::size_t ctes = ctx.ctes.size();
          auto compiled = compile_sql_query(ctx, *x.query);
          ctx.ctes.erase(ctx.ctes.begin() + static_cast<std::ptrdiff_t>(ctes), ctx.ctes.end());
          if (!compiled) return Unexpected(std::move(compiled.error()));
          return Expr(Expr::Subquery{SubqueryKind::Exists, Box<Query>(std::move(compiled->query))});
        } else if constexpr (std::is_same_v<T, E::InQuery>) {
          Expr subject = QDB_TRY(expr(*x.expr, place));
          // The subquery's single column is collected into a list, and the test is then an
          // ordinary Cypher IN over that list.
          Query q = QDB_TRY(compile_one_column_subquery(ctx, *x.query, "IN (SELECT \u2026)"));
          Expr in = Expr(Expr::In{ExprBox(std::move(subject)),
                                  ExprBox(Expr(Expr::Subquery{SubqueryKind::Collect, Box<Query>(std::move(q))}))});
          return wrap(std::move(in), x.negated);
        } else if constexpr (std::is_same_v<T, E::Subquery>) {
          Query q = QDB_TRY(compile_one_column_subquery(ctx, *x.query, "a subquery used as a value"));
          // Two rows are enough to refuse the second.
          auto& ret = std::get<Clause::Return>(q.clauses.back().v);
          if (!ret.projection.limit) ret.projection.limit = ExprBox(lit(Value::integer(2)));
          std::vector<Expr> args;
          args.push_back(Expr(Expr::Subquery{SubqueryKind::Collect, Box<Query>(std::move(q))}));
          return hidden("scalar", std::move(args));
        } else {
          // Present so that the visitor compiles for every alternative. A new node kind needs its
          // own branch: falling in here, it would circle through chain(), expr() and node() until
          // the depth limit refuses it.
          return chain(e, place);  // Binary, routed above
        }
      },
      e.v);
}

// The name as the placement messages show it.
std::string placement_text(const ExprPlacement& place) {
  // Finishes the sentence "aggregate x() cannot be used ...". aggregate() asks only when the
  // placement is not a grouping one, so the last line speaks for Plain.
  if (std::holds_alternative<ExprPlacement::CompoundOrderBy>(place.v)) return "in the ORDER BY of a compound SELECT";
  if (const auto* c = std::get_if<ExprPlacement::Constant>(&place.v)) return c->description;
  return "here (in WHERE, ON or a GROUP BY key)";
}

// Builds the Cypher form of the aggregate, stores it in the placement's list under a generated
// variable and returns just that variable. The expression around it then reads the variable, and
// the grouping step computes the value.
Result<Expr> Compiler::aggregate(const E::Function& f, ExprPlacement& place) {
  auto* agg = std::get_if<ExprPlacement::Aggregating>(&place.v);
  if (agg == nullptr) {
    return Unexpected(sql_error(fmt::format("aggregate {}() cannot be used {}", f.name, placement_text(place))));
  }
  // Tested before anything is translated. The arguments are translated as Plain, where an inner
  // aggregate would also fail, but with a message about its place instead of the nesting.
  bool nested = f.filter && sql_expr_has_aggregate(**f.filter);
  for (const SqlExpr& a : f.args) nested = nested || sql_expr_has_aggregate(a);
  if (nested) return Unexpected(sql_error(fmt::format("aggregate {}() cannot contain another aggregate", f.name)));
  const std::string name = ascii_lower(f.name);
  if (f.star && name != "count") {
    return Unexpected(sql_error(fmt::format("{}(*) is not a function; only count(*) is", f.name)));
  }
  // Arguments and filter see single rows, not groups, so they may read columns that are not GROUP
  // BY keys.
  ExprPlacement plain{ExprPlacement::Plain{}};
  std::optional<Expr> filter;
  if (f.filter) filter = QDB_TRY(expr(**f.filter, plain));
  // Rows the filter does not accept turn into null, which the aggregate skips. sum(x) FILTER
  // (WHERE x > 1) over 1, 2 and 3 adds null, 2 and 3, giving 5. Each use takes its own copy of the
  // filter.
  const auto apply_filter = [&](Expr x) {
    return filter ? case_when(*filter, std::move(x), std::nullopt) : std::move(x);
  };
  const auto agg_call = [&](std::string_view fn, Expr x) {
    std::vector<Expr> args;
    args.push_back(std::move(x));
    return Expr(Expr::FunctionCall{std::string(fn), std::move(args), f.distinct});
  };
  const auto arity = [&](std::size_t lo, std::size_t hi) -> Result<> {
    if (f.args.size() < lo || f.args.size() > hi) {
      return Unexpected(sql_error(fmt::format("{}() takes {} to {} argument(s)", f.name, lo, hi)));
    }
    return {};
  };
  Expr built = lit(Value::null());
  if (f.star) {
    // count(*) has no argument to turn into null, so with a filter it counts the constant 1 over
    // the accepted rows.
    built = filter ? agg_call("count", apply_filter(lit(Value::integer(1)))) : Expr(Expr::CountStar{});
  } else if (name == "count" || name == "avg" || name == "min" || name == "max" || name == "collect" ||
             name == "array_agg" || name == "every" || name == "bool_and" || name == "bool_or") {
    QDB_TRY(arity(1, 1));
    // false sorts before true, so the minimum is true only if no value is false, and the maximum
    // is true as soon as one is. For true and false, every gives false and bool_or gives true.
    const std::string_view fn = name == "array_agg"                       ? "collect"
                                : name == "every" || name == "bool_and" ? "min"
                                : name == "bool_or"                      ? "max"
                                                                         : std::string_view(name);
    built = agg_call(fn, apply_filter(QDB_TRY(expr(f.args[0], plain))));
  } else if (name == "sum") {
    QDB_TRY(arity(1, 1));
    // Cypher's sum over no values is 0 where SQL wants NULL, so a count of the same argument
    // decides. DISTINCT is set on both calls, which leaves the test for zero unchanged.
    Expr x = apply_filter(QDB_TRY(expr(f.args[0], plain)));
    built = case_when(bin(BinaryOp::Eq, agg_call("count", x), lit(Value::integer(0))), lit(Value::null()),
                      agg_call("sum", x));
  } else if (name == "total") {
    QDB_TRY(arity(1, 1));
    std::vector<Expr> args;
    // Unlike sum above, total keeps the zero for a group without values, and the conversion makes
    // the result a float in each case.
    args.push_back(agg_call("sum", apply_filter(QDB_TRY(expr(f.args[0], plain)))));
    built = call("toFloat", std::move(args));
  } else if (name == "string_agg" || name == "listagg" || name == "group_concat") {
    // group_concat may leave out its separator, which is then a comma; the other two names must
    // give one.
    if (name == "group_concat") {
      QDB_TRY(arity(1, 2));
    } else {
      QDB_TRY(arity(2, 2));
    }
    Expr x = apply_filter(QDB_TRY(expr(f.args[0], plain)));
    Expr sep = lit(Value::string(","));
    if (f.args.size() == 2) {
      // One separator serves the whole group, so it must not depend on a row: Constant refuses
      // columns but lets literals and parameters through.
      ExprPlacement constant{ExprPlacement::Constant{"the separator"}};
      sep = QDB_TRY(expr(f.args[1], constant));
    }
    std::vector<Expr> args;
    args.push_back(agg_call("collect", std::move(x)));
    args.push_back(std::move(sep));
    built = hidden("join", std::move(args));
  } else {
    // The remaining aggregate names are the variance family, told apart by spelling: the first
    // flag is false for names ending in _pop, the second true for names starting with stddev.
    // stddev_pop therefore passes false and true. A name newly accepted by is_sql_aggregate_name
    // needs a branch above, or it is computed as a variance.
    QDB_TRY(arity(1, 1));
    std::vector<Expr> to_float;
    to_float.push_back(QDB_TRY(expr(f.args[0], plain)));
    Expr y = apply_filter(call("toFloat", std::move(to_float)));
    // Over the collected values, so DISTINCT is taken over y itself and the
    // sum of squares cannot cancel against a large mean.
    std::vector<Expr> args;
    args.push_back(agg_call("collect", std::move(y)));
    args.push_back(lit(Value::boolean(!name.ends_with("_pop"))));
    args.push_back(lit(Value::boolean(name.starts_with("stddev"))));
    built = hidden("variance", std::move(args));
  }
  // Equal aggregates share one variable: sum(x) and sum(x) + 1 in the same SELECT add a single
  // entry. DISTINCT and the filter are part of the built expression, so aggregates that differ in
  // them stay apart.
  for (const auto& [a, v] : agg->aggregates) {
    if (cypher_expr_equal(a, built)) return var(v);
  }
  std::string v = generate_sql_name(ctx, 'a');
  agg->aggregates.emplace_back(std::move(built), v);
  return var(std::move(v));
}

Result<Expr> Compiler::owner(const E::Function& f) {
  if (f.args.size() != 1) return Unexpected(arity_error(f.name, 1, f.args.size()));
  const auto* c = f.args[0].as<E::Column>();
  if (c == nullptr || c->table) return Unexpected(sql_error("owner() takes a table's name from FROM, as in owner(o)"));
  // From the innermost frame outwards, so an inner table hides an outer one of the same name. The
  // test comes before the decrement, which keeps the unsigned index from wrapping and skips the
  // loop when there are no scopes.
  for (std::size_t i = ctx.scopes.size(); i-- > 0;) {
    for (const ScopeSource& src : ctx.scopes[i].sources) {
      if (!src.binding) continue;
      if (ascii_lower(*src.binding) != ascii_lower(c->name)) continue;
      if (src.one_node_table) {
        return Unexpected(sql_error(fmt::format(
            "owner({}): {} is one node's table, whose node is the variable it came from", c->name, c->name)));
      }
      std::vector<Expr> args;
      // The row map holds the owner under a key that no column name written in a query can equal.
      // The hex escape ends at the o; a key starting with a letter from a to f would be swallowed
      // by it and need a split literal.
      args.push_back(make_property_access(var(src.row_variable), "\x01owner"));
      return hidden("owner", std::move(args));
    }
  }
  return Unexpected(sql_error(fmt::format("owner({}): no table {} in FROM", c->name, c->name)));
}

// Resolves a call in a fixed order: aggregates, then forms whose arguments are not all values
// (date_part, owner), then arity, then the arguments, and last the mapping by name. The early
// forms must stay ahead of list(), which would translate a field name or a table name as an
// ordinary expression.
Result<Expr> Compiler::call_expr(const E::Function& f, ExprPlacement& place) {
  if (is_sql_aggregate_name(f.name, f.args.size(), f.star)) return aggregate(f, place);
  if (f.distinct || f.filter) {
    return Unexpected(sql_error(fmt::format("{}() is not an aggregate, so it takes no DISTINCT or FILTER", f.name)));
  }
  const std::string name = ascii_lower(f.name);
  const std::size_t n = f.args.size();
  // The field becomes a property name in the compiled query, so it must be known now and cannot
  // come from a parameter: date_part('dow', d) becomes d.dayOfWeek.
  if (name == "date_part" || name == "datepart") {
    if (n != 2) return Unexpected(arity_error(f.name, 2, n));
    const auto* l = f.args[0].as<E::Literal>();
    if (l == nullptr || !l->value.is(Value::Kind::String)) {
      return Unexpected(sql_error(fmt::format("{}() needs the field as a literal, such as 'year'", f.name)));
    }
    const auto field = normalize_date_field(l->value.as_string());
    if (!field) return Unexpected(sql_error(fmt::format("unknown date field '{}'", l->value.as_string())));
    return make_property_access(QDB_TRY(expr(f.args[1], place)), std::string(*field));
  }
  if (name == "owner") return owner(f);
  const auto exactly = [&](std::size_t want) -> Result<> {
    if (n != want) return Unexpected(arity_error(f.name, want, n));
    return {};
  };
  // Arity first where it is fixed here, so a wrong count fails before its
  // arguments are looked at.
  if (name == "if" || name == "iif") QDB_TRY(exactly(3));
  if (name == "nullif" || name == "ifnull" || name == "mod" || name == "like" || name == "glob") QDB_TRY(exactly(2));
  if (name == "upper" || name == "ucase" || name == "lower" || name == "lcase") QDB_TRY(exactly(1));
  // localtime is left out on purpose of the mapping below: without arguments it reads the clock
  // there, and with arguments it falls through to Cypher's function.
  if (name == "current_date" || name == "current_time" || name == "localtimestamp" || name == "current_timestamp" ||
      name == "now") {
    QDB_TRY(exactly(0));
  }
  std::vector<Expr> a = QDB_TRY(list(f.args, place));
  // Indexing is in range here and in the fixed-arity cases below, because exactly() has already
  // refused other counts.
  if (name == "if" || name == "iif") return case_when(std::move(a[0]), std::move(a[1]), std::move(a[2]));
  if (name == "nullif") {
    // Copied before the comparison moves a[0] away. When either side is null the comparison is not
    // true, so nullif(5, null) gives 5.
    Expr first = a[0];
    return case_when(bin(BinaryOp::Eq, std::move(a[0]), std::move(a[1])), lit(Value::null()), std::move(first));
  }
  if (name == "ifnull" || name == "coalesce") return call("coalesce", std::move(a));
  if (name == "mod") return bin(BinaryOp::Mod, std::move(a[0]), std::move(a[1]));
  if (name == "upper" || name == "ucase") return call("toUpper", std::move(a));
  if (name == "lower" || name == "lcase") return call("toLower", std::move(a));
  if (name == "ceiling") return call("ceil", std::move(a));
  // The function form takes the pattern first, the operator the subject: like('a%', name) means
  // name LIKE 'a%', so the two are swapped. It has no escape and respects case.
  if (name == "like") {
    std::vector<Expr> args;
    args.push_back(std::move(a[1]));
    args.push_back(std::move(a[0]));
    args.push_back(lit(Value::null()));
    args.push_back(lit(Value::boolean(false)));
    return hidden("like", std::move(args));
  }
  if (name == "glob") {
    std::vector<Expr> args;
    args.push_back(std::move(a[1]));
    args.push_back(std::move(a[0]));
    return hidden("glob", std::move(args));
  }
  if (name == "len" || name == "char_length" || name == "character_length") return hidden("length", std::move(a));
  if (name == "chr") return hidden("char", std::move(a));
  if (name == "ascii") return hidden("unicode", std::move(a));
  if (name == "pow") return hidden("power", std::move(a));
  if (name == "strpos") return hidden("instr", std::move(a));
  if (name == "truncate") return hidden("trunc", std::move(a));
  if (name == "substring") return hidden("substr", std::move(a));
  // min and max get this far only when they were not taken as aggregates above, and then pick
  // among their own arguments.
  if (name == "min") return hidden("minof", std::move(a));
  if (name == "max") return hidden("maxof", std::move(a));
  // These stay calls in the compiled query instead of becoming values now, so a reused plan reads
  // the clock when it runs.
  if (name == "current_date") return call("date", {});
  if (name == "current_time") return call("time", {});
  if (name == "localtime" && n == 0) return call("localtime", {});
  if (name == "localtimestamp") return call("localdatetime", {});
  if (name == "current_timestamp" || name == "now") return call("datetime", {});
  if (is_native(name)) return hidden(name, std::move(a));
  // Passed on with the spelling of the query, not the lowered name, since Cypher function names
  // such as toFloat have capitals.
  return call(f.name, std::move(a));
}

}  // namespace

Result<Query> compile_one_column_subquery(SqlCompileContext& ctx, const sql::Query& q, std::string_view what) {
  const std::size_t ctes = ctx.ctes.size();
  auto compiled = compile_sql_query(ctx, q);
  // Done before either error return, so CTEs of the subquery are gone from the list whether it
  // compiled or not.
  ctx.ctes.erase(ctx.ctes.begin() + static_cast<std::ptrdiff_t>(ctes), ctx.ctes.end());
  if (!compiled) return Unexpected(std::move(compiled.error()));
  if (compiled->columns.size() != 1) {
    return Unexpected(sql_error(fmt::format("{} must return one column, not {}", what, compiled->columns.size())));
  }
  return std::move(compiled->query);
}

EngineError group_by_column_error(std::string_view name) {
  return sql_error(fmt::format("column {} must appear in GROUP BY or be used in an aggregate function", name));
}

// The placement is also an output: with Aggregating, hoisted aggregates are added to it.
// Expressions that are to share them must be compiled with the same object.
Result<Expr> compile_sql_expr(SqlCompileContext& ctx, const SqlExpr& e, ExprPlacement& placement) {
  Compiler c{ctx};
  return c.expr(e, placement);
}

// Enters below expr(), so the call itself is neither counted as a level nor compared with the
// GROUP BY keys; its arguments are.
Result<Expr> compile_sql_call(SqlCompileContext& ctx, const SqlExpr::Function& f, ExprPlacement& placement) {
  Compiler c{ctx};
  return c.call_expr(f, placement);
}

bool sql_expr_has_aggregate(const SqlExpr& root) {
  // An explicit stack of pointers into the tree instead of recursion, so a deep tree cannot
  // exhaust the call stack here. The visiting order does not matter for a yes or no.
  std::vector<const SqlExpr*> stack{&root};
  const auto push = [&](const sql::SqlExprBox& b) { stack.push_back(&*b); };
  const auto push_opt = [&](const sql::OptSqlExpr& b) {
    if (b) stack.push_back(&**b);
  };
  while (!stack.empty()) {
    const SqlExpr* e = stack.back();
    stack.pop_back();
    bool found = false;
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, E::Function>) {
            // The argument count goes along because it is part of what makes a name an aggregate.
            // A FILTER is not walked: on an aggregate the answer is already yes, and call_expr()
            // refuses it elsewhere.
            if (is_sql_aggregate_name(x.name, x.args.size(), x.star)) found = true;
            for (const SqlExpr& a : x.args) stack.push_back(&a);
          } else if constexpr (std::is_same_v<T, E::Neg> || std::is_same_v<T, E::Not>) {
            push(x.operand);
          } else if constexpr (std::is_same_v<T, E::Binary> || std::is_same_v<T, E::IsDistinct>) {
            push(x.left);
            push(x.right);
          } else if constexpr (std::is_same_v<T, E::IsNull> || std::is_same_v<T, E::IsBool> ||
                               std::is_same_v<T, E::Cast> || std::is_same_v<T, E::InQuery>) {
            // Of IN (SELECT ...) only the left side is walked, and EXISTS and value subqueries not
            // at all: aggregates inside belong to the inner query. A new node kind with operands
            // must be added to this visitor, or aggregates below it go unseen and expr() takes the
            // expression for free of them.
            push(x.expr);
          } else if constexpr (std::is_same_v<T, E::Between>) {
            push(x.expr);
            push(x.low);
            push(x.high);
          } else if constexpr (std::is_same_v<T, E::InList>) {
            push(x.expr);
            for (const SqlExpr& a : x.list) stack.push_back(&a);
          } else if constexpr (std::is_same_v<T, E::InValue>) {
            push(x.expr);
            push(x.list);
          } else if constexpr (std::is_same_v<T, E::Like>) {
            push(x.expr);
            push(x.pattern);
            push_opt(x.escape);
          } else if constexpr (std::is_same_v<T, E::Case>) {
            push_opt(x.operand);
            for (const auto& b : x.branches) {
              push(b.when);
              push(b.then);
            }
            push_opt(x.else_);
          }
        },
        e->v);
    if (found) return true;
  }
  return false;
}

std::optional<std::string_view> normalize_date_field(std::string_view text) {
  // Keys must be lower case, as the text is lowered before the lookup: 'DOW' finds dayOfWeek. The
  // values are the property names date_part reads. They view string literals, so the result stays
  // valid after the caller's text is gone.
  static constexpr std::pair<std::string_view, std::string_view> kFields[] = {
      {"year", "year"},
      {"years", "year"},
      {"quarter", "quarter"},
      {"month", "month"},
      {"months", "month"},
      {"week", "week"},
      {"day", "day"},
      {"days", "day"},
      {"dow", "dayOfWeek"},
      {"weekday", "dayOfWeek"},
      {"dayofweek", "dayOfWeek"},
      {"doy", "ordinalDay"},
      {"dayofyear", "ordinalDay"},
      {"hour", "hour"},
      {"hours", "hour"},
      {"minute", "minute"},
      {"minutes", "minute"},
      {"second", "second"},
      {"seconds", "second"},
      {"millisecond", "millisecond"},
      {"milliseconds", "millisecond"},
      {"microsecond", "microsecond"},
      {"microseconds", "microsecond"},
      {"nanosecond", "nanosecond"},
      {"nanoseconds", "nanosecond"},
      {"epoch", "epochSeconds"},
      {"timezone", "timezone"},
  };
  const std::string lower = ascii_lower(text);
  for (const auto& [k, v] : kFields) {
    if (k == lower) return v;
  }
  return std::nullopt;
}

}  // namespace qdb

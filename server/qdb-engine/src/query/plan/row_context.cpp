/*
 * Decides whether an expression can be computed from one row of values, and computes it.
 * expr_evaluable_over is the yes-or-no walk and asks the caller's leaf first at each node it
 * visits; ValueRow supplies a leaf backed by its columns. eval is a separate recursive walk that
 * produces the value and reports what it cannot compute as a query error. The two must accept the
 * same kinds of expression, or a caller told yes would then get an error. A yes still does not
 * promise a value: absent parameters, type mismatches and overflow show up only in eval.
 */
#include "query/plan/row_context.h"

#include <algorithm>
#include <cmath>

#include "query/parser/cursor.h"
#include "query/plan/seek_predicates.h"

namespace qdb {
namespace {

// Both walks test operators with this, so op_name and arithmetic only meet these five and can let
// their default cases stand for what is left.
bool is_arithmetic(BinaryOp op) {
  return op == BinaryOp::Add || op == BinaryOp::Sub || op == BinaryOp::Mul || op == BinaryOp::Div ||
         op == BinaryOp::Mod;
}

bool is_number(const Value& v) { return v.is(Value::Kind::Int) || v.is(Value::Kind::Float); }
// Ints beyond 2^53 in magnitude may be rounded here. Whatever is not an Int is read as a float, so
// callers check is_number first.
double as_double(const Value& v) { return v.is(Value::Kind::Int) ? static_cast<double>(v.as_int()) : v.as_float(); }

const char* op_name(BinaryOp op) {
  switch (op) {
    case BinaryOp::Add: return "+";
    case BinaryOp::Sub: return "-";
    case BinaryOp::Mul: return "*";
    case BinaryOp::Div: return "/";
    default: return "%";
  }
}

// The null test comes first, so null + "a" is null and not a type error. Strings combine only with
// strings and only under Add; "a" + 1 is an error.
Result<Value> arithmetic(BinaryOp op, const Value& a, const Value& b) {
  if (a.is_null() || b.is_null()) return Value::null();
  if (op == BinaryOp::Add && a.is(Value::Kind::String) && b.is(Value::Kind::String)) {
    std::string s(a.as_string());
    s += b.as_string();
    return Value::string(s);
  }
  if (!is_number(a) || !is_number(b)) {
    return Unexpected(EngineError::query(
        fmt::format("cannot apply {} to {} and {}", op_name(op), a.debug_string(), b.debug_string())));
  }
  // Two ints stay ints, and division truncates toward zero: 7 / 2 is 3 and -7 % 2 is -1, while 7 /
  // 2.0 takes the float path below and gives 3.5.
  if (a.is(Value::Kind::Int) && b.is(Value::Kind::Int)) {
    const std::int64_t x = a.as_int();
    const std::int64_t y = b.as_int();
    std::int64_t r = 0;
    bool overflow = false;
    switch (op) {
      case BinaryOp::Add: overflow = __builtin_add_overflow(x, y, &r); break;
      case BinaryOp::Sub: overflow = __builtin_sub_overflow(x, y, &r); break;
      case BinaryOp::Mul: overflow = __builtin_mul_overflow(x, y, &r); break;
      default:
        // Covers Div and Mod alike, and must run before either operator, because an integer zero
        // divisor is undefined behaviour in C++.
        if (y == 0) return Unexpected(EngineError::query("division by zero"));
        // INT64_MIN / -1 is the one quotient that does not fit.
        if (x == INT64_MIN && y == -1) {
          // The remainder is 0, but x % y is undefined in C++ when the quotient does not fit, so
          // it is answered without computing it.
          if (op == BinaryOp::Mod) return Value::integer(0);
          overflow = true;
          break;
        }
        r = op == BinaryOp::Div ? x / y : x % y;
    }
    if (overflow) return Unexpected(EngineError::query("integer overflow"));
    return Value::integer(r);
  }
  const double x = as_double(a);
  const double y = as_double(b);
  switch (op) {
    case BinaryOp::Add: return Value::float64(x + y);
    case BinaryOp::Sub: return Value::float64(x - y);
    case BinaryOp::Mul: return Value::float64(x * y);
    // Unlike the integer path, a zero divisor is no error here: with IEEE doubles 1.0 / 0 gives
    // infinity, and fmod(1.0, 0) gives NaN.
    case BinaryOp::Div: return Value::float64(x / y);
    default: return Value::float64(std::fmod(x, y));
  }
}

// Nesting the parser allows is far below this; it guards hand-built trees.
constexpr std::size_t kMaxEvalDepth = 500;

}  // namespace

bool expr_evaluable_over(const Expr& e, FunctionRef<std::optional<bool>(const Expr&)> leaf) {
  // The leaf's answer is final for the whole subtree, even at a node the walk could judge itself.
  if (const std::optional<bool> settled = leaf(e)) return *settled;
  const auto walk = [&](const Expr& x) { return expr_evaluable_over(x, leaf); };
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Expr::Literal> || std::is_same_v<T, Expr::Param>) {
          return true;
        } else if constexpr (std::is_same_v<T, Expr::Property>) {
          // Down a chain of reads while the leaf leaves each to the walk, as
          // the recursion would go.
          for (const Expr::Property* p = &x;;) {
            // The leaf has already seen the top node, so the loop asks only about the bases. For
            // a.b.c it asks about a.b, then hands a to walk. A long chain thus uses no extra
            // stack.
            const auto* below = std::get_if<Expr::Property>(&p->base->v);
            if (below == nullptr) return walk(*p->base);
            if (const std::optional<bool> settled = leaf(*p->base)) return *settled;
            p = below;
          }
        } else if constexpr (std::is_same_v<T, Expr::Binary>) {
          if (!is_arithmetic(x.op)) return false;
          // Down the chain while the nodes are arithmetic the leaf leaves to
          // the walk, as the recursion would go.
          const BinaryChain chain(x, [&](const Expr& lhs) {
            // A left side that the leaf settles ends the chain and is asked about again through
            // walk, so the leaf must give the same answer each time.
            return is_arithmetic(lhs.as<Expr::Binary>().op) && !leaf(lhs).has_value();
          });
          for (std::size_t i = 0; i < chain.operands(); ++i) {
            if (!walk(chain.operand(i))) return false;
          }
          return true;
        } else if constexpr (std::is_same_v<T, Expr::Unary>) {
          return walk(*x.operand);
        } else if constexpr (std::is_same_v<T, Expr::List>) {
          return std::ranges::all_of(x.items, walk);
        } else if constexpr (std::is_same_v<T, Expr::Map>) {
          return std::ranges::all_of(x.entries, [&](const auto& kv) { return walk(*kv.second); });
        } else {
          return false;
        }
      },
      e.v);
}

bool ValueRow::expr_is_evaluable_in(const Expr& e) const {
  // Variables count by column name alone, even when the column holds null. A call passes only with
  // one argument that is itself evaluable in this row.
  return expr_evaluable_over(e, [&](const Expr& x) -> std::optional<bool> {
    if (const auto* v = std::get_if<Expr::Variable>(&x.v)) return columns_.contains(v->name);
    if (const auto* f = std::get_if<Expr::FunctionCall>(&x.v)) {
      return f->name == kPrefixUpperFunction && f->args.size() == 1 && expr_is_evaluable_in(f->args[0]);
    }
    return std::nullopt;
  });
}

Result<Value> ValueRow::evaluate_expr(const Expr& e) const { return eval(e, 0); }

// depth counts nesting, not nodes. Property chains and left-leaning arithmetic are looped, so a +
// b + c + d adds one level, while a + (b + (c + d)) adds one for each pair of parentheses.
Result<Value> ValueRow::eval(const Expr& e, std::size_t depth) const {
  if (depth > kMaxEvalDepth) return Unexpected(EngineError::query("expression nests too deeply"));
  return std::visit(
      [&](const auto& x) -> Result<Value> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Expr::Literal>) {
          return x.value;
        } else if constexpr (std::is_same_v<T, Expr::Param>) {
          auto it = params_.find(x.name);
          if (it == params_.end()) return Unexpected(EngineError::query(fmt::format("parameter ${} is missing", x.name)));
          return it->second;
        } else if constexpr (std::is_same_v<T, Expr::Variable>) {
          auto it = columns_.find(x.name);
          if (it == columns_.end()) return Unexpected(EngineError::query(fmt::format("variable `{}` is not defined", x.name)));
          return it->second;
        } else if constexpr (std::is_same_v<T, Expr::Property>) {
          // A chain of reads in a loop, from the lowest up.
          const auto chain = property_chain(x);
          // The last chain entry is the innermost read, so its base is the only part evaluated by
          // recursion. For a.b.c that is a; the loop then reads b and c.
          Value v = QDB_TRY(eval(*chain.back()->base, depth + 1));
          for (std::size_t i = chain.size(); i-- > 0;) {
            // Tested before the map check, so reading a property of null gives null instead of an
            // error.
            if (v.is_null()) return Value::null();
            if (!v.is(Value::Kind::Map)) {
              return Unexpected(EngineError::query(
                  fmt::format("cannot read property '{}' of {}", chain[i]->key, v.debug_string())));
            }
            const Value* found = v.as_map().find(chain[i]->key);
            // found points into the map that v holds, so the value is copied out before v is
            // overwritten. An absent key reads as null.
            v = found == nullptr ? Value::null() : Value(*found);
          }
          return v;
        } else if constexpr (std::is_same_v<T, Expr::Binary>) {
          if (!is_arithmetic(x.op)) return Unexpected(EngineError::query("only arithmetic is evaluated here"));
          const BinaryChain chain(x, [](const Expr& lhs) { return is_arithmetic(lhs.as<Expr::Binary>().op); });
          Value acc = QDB_TRY(eval(chain.operand(0), depth + 1));
          // Folds from the left: 10 - 3 - 2 goes 10, 7, 5. A null result does not stop the loop,
          // so an error in a later operand is still reported.
          for (std::size_t i = 0; i < chain.steps(); ++i) {
            Value b = QDB_TRY(eval(chain.operand(i + 1), depth + 1));
            acc = QDB_TRY(arithmetic(chain.step(i).op, acc, b));
          }
          return acc;
        } else if constexpr (std::is_same_v<T, Expr::Unary>) {
          Value v = QDB_TRY(eval(*x.operand, depth + 1));
          if (x.op == UnaryOp::Plus || v.is_null()) return v;
          // Negating as 0 - v reuses the checks in arithmetic: INT64_MIN gives an overflow error
          // and a string gives a type error.
          return arithmetic(BinaryOp::Sub, Value::integer(0), v);
        } else if constexpr (std::is_same_v<T, Expr::List>) {
          std::vector<Value> items;
          items.reserve(x.items.size());
          for (const Expr& item : x.items) items.push_back(QDB_TRY(eval(item, depth + 1)));
          return Value::list(std::move(items));
        } else if constexpr (std::is_same_v<T, Expr::Map>) {
          std::vector<MapEntry> entries;
          for (const auto& [k, v] : x.entries) entries.push_back({k, QDB_TRY(eval(*v, depth + 1))});
          return Value::map(ValueMap(std::move(entries)));
        } else if constexpr (std::is_same_v<T, Expr::FunctionCall>) {
          if (x.name != kPrefixUpperFunction) {
            return Unexpected(EngineError::query(fmt::format("function {} is not evaluated here", x.name)));
          }
          std::vector<Value> args;
          for (const Expr& a : x.args) args.push_back(QDB_TRY(eval(a, depth + 1)));
          return prefix_upper_function(args);
        } else {
          return Unexpected(EngineError::query("expression is not evaluated here"));
        }
      },
      e.v);
}

}  // namespace qdb

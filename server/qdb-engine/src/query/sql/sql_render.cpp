/*
 * Turns a SqlExpr tree into one line of text by walking it depth first and appending to a single
 * string. sql_expr_to_text starts a Renderer at level 0, and expr dispatches on the node type and
 * calls itself for operands one level deeper. Binary operators leave that path for chain, which
 * loops down the left side so that a long operator chain uses no stack. An error from any depth
 * ends the walk and the partial text is dropped.
 */
#include "query/sql/sql_render.h"

#include <vector>

namespace qdb {
namespace {

using E = SqlExpr;

// The enum's integer value indexes the table, so the entries must stay in the order of SqlBinOp.
// An operator added there without an entry here would read past the end.
const char* op_text(SqlBinOp op) {
  static constexpr const char* kText[] = {"OR", "AND", "=", "<>", "<", "<=", ">", ">=",
                                          "+",  "-",   "*", "/",  "%", "||"};
  return kText[static_cast<int>(op)];
}

// Indexed by LikeKind in the same way, so its order must match too.
const char* like_text(LikeKind k) {
  static constexpr const char* kText[] = {"LIKE", "ILIKE", "GLOB", "REGEXP"};
  return kText[static_cast<int>(k)];
}

class Renderer {
 public:
  // Grows strictly left to right. After a failed call it holds a half-written expression, so it is
  // only taken on success.
  std::string out;

  // level counts nesting: in NOT x the NOT is at 0 and x at 1. The check comes before any output
  // or recursion, which bounds the stack on a deep tree.
  Result<> expr(const SqlExpr& e, std::size_t level) {
    if (level > kMaxQueryDepth) return Unexpected(EngineError::parse("SQL: " + query_depth_error().text()));
    if (std::holds_alternative<E::Binary>(e.v)) return chain(e, level);
    // Operands written by the branches below are one level deeper. Binary has already gone to
    // chain with the level unchanged, because chain works out the levels of its operands itself.
    const std::size_t in = level + 1;
    // Puts NOT inside the operator instead of before the expression, as in x IS NOT NULL or x NOT
    // IN (1, 2).
    const auto negated = [&](bool n) {
      if (n) out += "NOT ";
    };
    // A node type without a branch appends nothing and still succeeds, so a new SqlExpr
    // alternative needs its own branch to show up in the text.
    return std::visit(
        [&](const auto& x) -> Result<> {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, E::Literal>) {
            literal(x.value);
          } else if constexpr (std::is_same_v<T, E::Param>) {
            out += '$';
            for (std::size_t i = 0; i < x.path.size(); ++i) {
              if (i > 0) out += '.';
              out += x.path[i];
            }
          } else if constexpr (std::is_same_v<T, E::Column>) {
            if (x.table) {
              out += *x.table;
              out += '.';
            }
            out += x.name;
          } else if constexpr (std::is_same_v<T, E::Neg>) {
            out += '-';
            QDB_TRY(expr(*x.operand, in));
          } else if constexpr (std::is_same_v<T, E::Not>) {
            out += "NOT ";
            QDB_TRY(expr(*x.operand, in));
          } else if constexpr (std::is_same_v<T, E::IsNull>) {
            QDB_TRY(expr(*x.expr, in));
            out += " IS ";
            negated(x.negated);
            out += "NULL";
          } else if constexpr (std::is_same_v<T, E::IsBool>) {
            QDB_TRY(expr(*x.expr, in));
            out += " IS ";
            negated(x.negated);
            out += x.value ? "TRUE" : "FALSE";
          } else if constexpr (std::is_same_v<T, E::IsDistinct>) {
            QDB_TRY(expr(*x.left, in));
            out += " IS ";
            negated(x.negated);
            out += "DISTINCT FROM ";
            QDB_TRY(expr(*x.right, in));
          } else if constexpr (std::is_same_v<T, E::Between>) {
            QDB_TRY(expr(*x.expr, in));
            out += ' ';
            negated(x.negated);
            out += "BETWEEN ";
            QDB_TRY(expr(*x.low, in));
            out += " AND ";
            QDB_TRY(expr(*x.high, in));
          } else if constexpr (std::is_same_v<T, E::InList>) {
            QDB_TRY(expr(*x.expr, in));
            out += ' ';
            negated(x.negated);
            out += "IN (";
            QDB_TRY(list(x.list, in));
            out += ')';
          } else if constexpr (std::is_same_v<T, E::InValue>) {
            QDB_TRY(expr(*x.expr, in));
            out += ' ';
            negated(x.negated);
            out += "IN ";
            QDB_TRY(expr(*x.list, in));
          } else if constexpr (std::is_same_v<T, E::InQuery>) {
            QDB_TRY(expr(*x.expr, in));
            out += ' ';
            negated(x.negated);
            out += "IN (SELECT \u2026)";
          } else if constexpr (std::is_same_v<T, E::Like>) {
            QDB_TRY(expr(*x.expr, in));
            out += ' ';
            negated(x.negated);
            out += like_text(x.kind);
            out += ' ';
            QDB_TRY(expr(*x.pattern, in));
          } else if constexpr (std::is_same_v<T, E::Case>) {
            out += "CASE \u2026 END";
          } else if constexpr (std::is_same_v<T, E::Cast>) {
            out += "CAST(";
            QDB_TRY(expr(*x.expr, in));
            out += " AS ";
            // The type may be several words, joined by spaces, with optional numbers after it:
            // words {DECIMAL} and args {10, 2} give CAST(x AS DECIMAL(10, 2)).
            for (std::size_t i = 0; i < x.ty.size(); ++i) {
              if (i > 0) out += ' ';
              out += x.ty[i];
            }
            if (!x.args.empty()) {
              out += '(';
              for (std::size_t i = 0; i < x.args.size(); ++i) {
                if (i > 0) out += ", ";
                out += std::to_string(x.args[i]);
              }
              out += ')';
            }
            out += ')';
          } else if constexpr (std::is_same_v<T, E::Function>) {
            out += x.name;
            if (x.star) {
              out += "(*)";
            } else {
              out += '(';
              if (x.distinct) out += "DISTINCT ";
              QDB_TRY(list(x.args, in));
              out += ')';
            }
          } else if constexpr (std::is_same_v<T, E::Exists>) {
            out += "EXISTS (SELECT \u2026)";
          } else if constexpr (std::is_same_v<T, E::Subquery>) {
            out += "(SELECT \u2026)";
          } else if constexpr (std::is_same_v<T, E::Default>) {
            out += "DEFAULT";
          }
          return {};
        },
        e.v);
  }

 private:
  void literal(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Null: out += "NULL"; return;
      case Value::Kind::Bool: out += v.as_bool() ? "TRUE" : "FALSE"; return;
      case Value::Kind::String: {
        out += '\'';
        for (char c : v.as_string()) {
          // A quote inside the string is doubled, so it's becomes 'it''s'.
          if (c == '\'') out += '\'';
          out += c;
        }
        out += '\'';
        return;
      }
      default: out += v.to_text(); return;
    }
  }

  // Items are siblings and share one level, so a list's length never counts as nesting. An empty
  // list writes nothing, which leaves f() for a call without arguments.
  Result<> list(const std::vector<SqlExpr>& items, std::size_t level) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ", ";
      QDB_TRY(expr(items[i], level));
    }
    return {};
  }

  // A left spine of operators in a loop: its first operand, then each
  // operator and right operand from the bottom up.
  Result<> chain(const SqlExpr& top, std::size_t level) {
    // Collected from the top operator down and replayed in reverse. For (a + b) * c the spine is
    // {*, +} and cur ends at a, so the output grows as a, then + b, then * c, giving a + b * c.
    std::vector<const E::Binary*> spine;
    const SqlExpr* cur = &top;
    while (const auto* b = std::get_if<E::Binary>(&cur->v)) {
      spine.push_back(b);
      cur = &*b->left;
    }
    QDB_TRY(expr(*cur, level));
    for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
      out += ' ';
      out += op_text((*it)->op);
      out += ' ';
      QDB_TRY(expr(*(*it)->right, level + sql_right_operand_levels((*it)->op, *(*it)->right)));
    }
    return {};
  }
};

}  // namespace

Result<std::string> sql_expr_to_text(const SqlExpr& e) {
  Renderer r;
  QDB_TRY(r.expr(e, 0));
  // out is a member, not a local variable, so without the explicit move the text would be copied.
  return std::move(r.out);
}

}  // namespace qdb

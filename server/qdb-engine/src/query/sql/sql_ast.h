// sql_ast.h: the syntax tree of the SQL language: one statement of a SQL
// block (SqlStatement) or one expression of a column's CHECK or DEFAULT text
// (SqlExpr). Built by the SQL parser, only read afterwards; every node owns
// its children and copies deep.
//
// Depth: the parser nests no tree deeper than kMaxQueryDepth real levels
// (parentheses, NOT, unary minus, CASE, subqueries, WITH entries, postfix
// casts and predicates), so walks may recurse once per level. Two shapes are
// as deep as they are long and are walked in a loop instead: a chain of
// binary operators (the left-deep Binary spine of a + b + c ...) and a chain
// of set operations (the left-deep SetOp spine of UNION chains and of VALUES
// rows). Copy, destruction and the diagnostic text here iterate over both;
// later walks must do the same.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "query/parser/ast.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb::sql {

enum class SqlBinOp : std::uint8_t { Or, And, Eq, Ne, Lt, Le, Gt, Ge, Add, Sub, Mul, Div, Mod, Concat };
enum class LikeKind : std::uint8_t { Like, ILike, Glob, Regexp };
enum class SetOpKind : std::uint8_t { Union, Intersect, Except };
enum class OrAction : std::uint8_t { Ignore, Replace, Abort };

struct SqlExpr;
struct Query;
using SqlExprBox = Box<SqlExpr>;
using OptSqlExpr = std::optional<SqlExprBox>;
using QueryBox = Box<Query>;

struct SqlExpr {
  struct Literal {
    Value value;
  };
  struct Param {
    std::vector<std::string> path;  // the name without '$', then each key
  };
  struct Column {
    std::optional<std::string> table;
    std::string name;
  };
  struct Neg {
    SqlExprBox operand;
  };
  struct Not {
    SqlExprBox operand;
  };
  struct Binary {
    SqlBinOp op;
    SqlExprBox left;
    SqlExprBox right;
  };
  struct IsNull {
    SqlExprBox expr;
    bool negated = false;
  };
  struct IsBool {
    SqlExprBox expr;
    bool value = false;
    bool negated = false;
  };
  struct IsDistinct {
    SqlExprBox left;
    SqlExprBox right;
    bool negated = false;  // IS NOT DISTINCT FROM
  };
  struct Between {
    SqlExprBox expr;
    SqlExprBox low;
    SqlExprBox high;
    bool negated = false;
  };
  struct InList {
    SqlExprBox expr;
    std::vector<SqlExpr> list;
    bool negated = false;
  };
  struct InValue {
    SqlExprBox expr;
    SqlExprBox list;  // one expression whose value is the list
    bool negated = false;
  };
  struct InQuery {
    SqlExprBox expr;
    QueryBox query;
    bool negated = false;
  };
  struct Like {
    SqlExprBox expr;
    SqlExprBox pattern;
    OptSqlExpr escape;
    LikeKind kind = LikeKind::Like;
    bool negated = false;
  };
  struct CaseBranch {
    SqlExprBox when;
    SqlExprBox then;
  };
  struct Case {
    OptSqlExpr operand;
    std::vector<CaseBranch> branches;
    OptSqlExpr else_;
  };
  struct Cast {
    SqlExprBox expr;
    std::vector<std::string> ty;  // the type's words as written
    std::vector<std::uint32_t> args;
  };
  struct Function {
    std::string name;
    std::vector<SqlExpr> args;
    bool distinct = false;
    bool star = false;
    OptSqlExpr filter;
  };
  struct Exists {
    QueryBox query;
  };
  struct Subquery {
    QueryBox query;
  };
  struct Default {};

  using Variant = std::variant<Literal, Param, Column, Neg, Not, Binary, IsNull, IsBool, IsDistinct, Between, InList,
                               InValue, InQuery, Like, Case, Cast, Function, Exists, Subquery, Default>;
  Variant v;

  template <class T>
  requires is_alternative_v<std::decay_t<T>, Variant>
  SqlExpr(T&& x) : v(std::forward<T>(x)) {}
  SqlExpr(const SqlExpr& o);
  SqlExpr(SqlExpr&&) noexcept = default;
  SqlExpr& operator=(const SqlExpr& o);
  SqlExpr& operator=(SqlExpr&&) noexcept;
  ~SqlExpr();

  template <class T>
  const T* as() const {
    return std::get_if<T>(&v);
  }
};

struct SelectItem {
  struct Wildcard {};
  struct TableWildcard {
    std::string table;
  };
  struct Expr {
    SqlExpr expr;
    std::optional<std::string> alias;
  };
  std::variant<Wildcard, TableWildcard, Expr> v;
};

struct JoinConstraint {
  struct On {
    SqlExpr expr;
  };
  struct Using {
    std::vector<std::string> columns;
  };
  std::variant<On, Using> v;
};

struct JoinKind {
  struct First {};
  struct Cross {};
  struct Inner {
    JoinConstraint constraint;
  };
  struct Left {
    JoinConstraint constraint;
  };
  std::variant<First, Cross, Inner, Left> v;
};

struct TableSource {
  struct Outer {
    bool param = false;  // the path starts with a parameter's name
    std::vector<std::string> path;
  };
  std::variant<Outer, QueryBox> v;  // QueryBox: a derived table
};

struct FromItem {
  JoinKind join;
  TableSource source;
  std::optional<std::string> alias;
  std::vector<std::string> columns;
  bool allow_scan = false;
};

struct Select {
  bool distinct = false;
  std::vector<SelectItem> items;
  std::vector<FromItem> from;
  OptSqlExpr where_;
  std::vector<SqlExpr> group_by;
  OptSqlExpr having;
};

struct QueryBody;
struct QueryBody {
  struct SetOp {
    SetOpKind op;
    bool all = false;
    Box<QueryBody> left;
    Box<QueryBody> right;
  };
  using Variant = std::variant<Select, QueryBox, SetOp>;
  Variant v;

  template <class T>
  requires is_alternative_v<std::decay_t<T>, Variant>
  QueryBody(T&& x) : v(std::forward<T>(x)) {}
  QueryBody(const QueryBody& o);
  QueryBody(QueryBody&&) noexcept = default;
  QueryBody& operator=(const QueryBody& o);
  QueryBody& operator=(QueryBody&&) noexcept;
  ~QueryBody();
};

struct Cte {
  std::string name;
  std::vector<std::string> columns;
  QueryBox query;
};

struct OrderItem {
  SqlExpr expr;
  bool desc = false;
  std::optional<bool> nulls_first;
};

struct Query {
  std::vector<Cte> ctes;
  QueryBody body;
  std::vector<OrderItem> order_by;
  OptSqlExpr limit;
  OptSqlExpr offset;
};

struct Target {
  TableSource source;
  std::optional<std::string> alias;
};

struct Assignment {
  std::string column;
  SqlExpr value;
};

struct Upsert {
  std::vector<std::string> columns;
  std::vector<Assignment> set;  // empty: DO NOTHING
  OptSqlExpr where_;
};

struct InsertSource {
  struct Defaults {};
  std::variant<QueryBox, Defaults> v;
};

struct Insert {
  std::vector<Cte> ctes;
  Target target;
  std::optional<OrAction> or_;
  bool replace_kw = false;
  std::vector<std::string> columns;
  InsertSource source;
  std::vector<Upsert> upserts;
  std::vector<SelectItem> returning;
};

struct Update {
  std::vector<Cte> ctes;
  Target target;
  std::optional<OrAction> or_;
  std::vector<Assignment> set;
  OptSqlExpr where_;
  std::vector<OrderItem> order_by;
  OptSqlExpr limit;
  OptSqlExpr offset;
  std::vector<SelectItem> returning;
};

struct Delete {
  std::vector<Cte> ctes;
  Target target;
  OptSqlExpr where_;
  std::vector<OrderItem> order_by;
  OptSqlExpr limit;
  OptSqlExpr offset;
  std::vector<SelectItem> returning;
};

struct SqlStatement {
  std::variant<Query, Insert, Update, Delete> v;
};

// Whether the tree stays within kMaxQueryDepth levels of nesting, counted as
// the parser counts them: one per node that wraps others, none down the left
// spine of an operator or set-operation chain, and one for an operand that
// only parentheses could have put where it stands (the right side of an
// operator of no higher precedence). Fails with "SQL: query nested too
// deeply". Iterative, so any tree may be checked; the recursive walks
// (copy, rendering, compilation) rely on it or count the same levels.
Result<> check_sql_depth(const SqlExpr& e);
Result<> check_sql_depth(const Query& q);
// The levels that the right operand of `parent` adds: 1 when it is itself an
// operator of no higher precedence, else 0.
std::size_t sql_right_operand_levels(SqlBinOp parent, const SqlExpr& right);
// A deep copy, refused past the nesting limit rather than overflowing.
Result<SqlExpr> copy_sql_expr(const SqlExpr& e);

// The diagnostic text: type, variant and field names as declared above.
std::string debug_string(const SqlExpr& e);
std::string debug_string(const Query& q);
std::string debug_string(const SqlStatement& s);

}  // namespace qdb::sql

namespace qdb {
using sql::LikeKind;
using sql::OrAction;
using sql::SqlBinOp;
using sql::SqlExpr;
using sql::SqlStatement;
using sql::TableSource;
}  // namespace qdb

/*
 * Copies, assigns, frees, prints and measures the trees of parsed SQL. Operator chains and set
 * operation chains grow along their left operand, so copying, freeing and printing follow that
 * left spine in a loop and keep recursion for the other children. The printer appends to one
 * string through a set of overloads, one for each type of node. The depth check keeps its own
 * stack of pending nodes, on which a left operand costs no level. Both the printer and the depth
 * check list the kinds of node by hand, so a new kind has to be added to each.
 */
#include "query/sql/sql_ast.h"

#include <memory>

#include "text/escape.h"

namespace qdb::sql {

// v starts as Default only to hold the place until the real value is built. Anything but a Binary
// is copied by the variant's own assignment.
SqlExpr::SqlExpr(const SqlExpr& o) : v(Default{}) {
  if (!std::holds_alternative<Binary>(o.v)) {
    v = o.v;
    return;
  }
  // The left spine of an operator chain is rebuilt bottom up, in a loop.
  std::vector<const Binary*> spine;
  const SqlExpr* cur = &o;
  while (const auto* b = std::get_if<Binary>(&cur->v)) {
    spine.push_back(b);
    cur = &*b->left;
  }
  // cur is the leftmost operand and no Binary, so this copy takes the early return above.
  SqlExpr acc(*cur);
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
    // For a + b - c the spine holds -, + and is read backwards: acc grows from a to a + b to (a +
    // b) - c. Moving acc into the box means the part already built is not copied again at each
    // step.
    acc = SqlExpr(Binary{(*it)->op, SqlExprBox(std::move(acc)), (*it)->right});
  }
  v = std::move(acc.v);
}

SqlExpr& SqlExpr::operator=(const SqlExpr& o) {
  if (this != &o) {
    // The copy is complete before v changes, so a throw while copying leaves this tree as it was,
    // and o may be a part of it. The old value goes with `copy`, whose destructor frees its chain
    // in a loop.
    SqlExpr copy(o);
    std::swap(v, copy.v);
  }
  return *this;
}

SqlExpr& SqlExpr::operator=(SqlExpr&& o) noexcept {
  if (this != &o) {
    // o may live inside this tree: take it out before the old value goes.
    Variant taken(std::move(o.v));
    v = std::move(taken);
  }
  return *this;
}

SqlExpr::~SqlExpr() {
  auto* b = std::get_if<Binary>(&v);
  // The left box is empty once its operand has been taken, as the loop below does to each node
  // before freeing it.
  if (b == nullptr || b->left.empty()) return;
  // Each spine node is freed with its left operand already taken, so no
  // destructor recurses down the chain.
  std::unique_ptr<SqlExpr> next = b->left.take();
  while (next) {
    // cur dies at the end of the pass, after `next` has received its left operand, so its own
    // destructor returns at the test above. Its right operand is freed as an ordinary member.
    std::unique_ptr<SqlExpr> cur = std::move(next);
    if (auto* c = std::get_if<Binary>(&cur->v); c != nullptr && !c->left.empty()) next = c->left.take();
  }
}

// Works like the copy of SqlExpr, with set operations as the spine: a UNION b EXCEPT c is rebuilt
// from a, then a UNION b, then the whole.
QueryBody::QueryBody(const QueryBody& o) : v(Select{}) {
  if (!std::holds_alternative<SetOp>(o.v)) {
    v = o.v;
    return;
  }
  std::vector<const SetOp*> spine;
  const QueryBody* cur = &o;
  while (const auto* s = std::get_if<SetOp>(&cur->v)) {
    spine.push_back(s);
    cur = &*s->left;
  }
  QueryBody acc(*cur);
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
    acc = QueryBody(SetOp{(*it)->op, (*it)->all, Box<QueryBody>(std::move(acc)), (*it)->right});
  }
  v = std::move(acc.v);
}

QueryBody& QueryBody::operator=(const QueryBody& o) {
  if (this != &o) {
    QueryBody copy(o);
    std::swap(v, copy.v);
  }
  return *this;
}

QueryBody& QueryBody::operator=(QueryBody&& o) noexcept {
  if (this != &o) {
    // Taking the value out first keeps it alive when o lies inside this tree. After the swap
    // `taken` holds the old value and frees it on return.
    QueryBody taken(std::move(o));
    std::swap(v, taken.v);
  }
  return *this;
}

// Frees a chain of set operations one node per pass, in the same way as the destructor of SqlExpr.
QueryBody::~QueryBody() {
  auto* s = std::get_if<SetOp>(&v);
  if (s == nullptr || s->left.empty()) return;
  std::unique_ptr<QueryBody> next = s->left.take();
  while (next) {
    std::unique_ptr<QueryBody> cur = std::move(next);
    if (auto* c = std::get_if<SetOp>(&cur->v); c != nullptr && !c->left.empty()) next = c->left.take();
  }
}

namespace {

// The enumerator's value is the index into the table, here and in the three overloads below. The
// names must stand in the order of the enum, and an added enumerator needs its entry, or the read
// goes past the end.
const char* name_of(SqlBinOp op) {
  static constexpr const char* kNames[] = {"Or", "And", "Eq",  "Ne",  "Lt",  "Le",  "Gt",
                                           "Ge", "Add", "Sub", "Mul", "Div", "Mod", "Concat"};
  return kNames[static_cast<int>(op)];
}
const char* name_of(LikeKind k) {
  static constexpr const char* kNames[] = {"Like", "ILike", "Glob", "Regexp"};
  return kNames[static_cast<int>(k)];
}
const char* name_of(SetOpKind k) {
  static constexpr const char* kNames[] = {"Union", "Intersect", "Except"};
  return kNames[static_cast<int>(k)];
}
const char* name_of(OrAction a) {
  static constexpr const char* kNames[] = {"Ignore", "Replace", "Abort"};
  return kNames[static_cast<int>(a)];
}

// The templates for boxes, optionals and vectors call w() again on what they hold, so a nested
// type such as a vector of SelectItem needs no overload of its own. A writer only appends to
// `out`, and debug_string makes a new one for each call.
class Writer {
 public:
  std::string out;

  void w(const std::string& s) { append_quoted_text(s, out); }
  // A string literal passed to w() would land here, since a pointer converts to bool before a
  // std::string is constructed. Fixed words are therefore appended to `out` directly.
  void w(bool b) { out += b ? "true" : "false"; }
  void w(std::uint32_t n) { out += std::to_string(n); }
  void w(const Value& x) { out += x.debug_string(); }
  void w(SqlBinOp x) { out += name_of(x); }
  void w(LikeKind x) { out += name_of(x); }
  void w(SetOpKind x) { out += name_of(x); }
  void w(OrAction x) { out += name_of(x); }
  // A box leaves no trace in the text; its content is written as if it stood there itself.
  template <class T>
  void w(const Box<T>& b) {
    w(*b);
  }
  template <class T>
  void w(const std::optional<T>& o) {
    if (!o) {
      out += "None";
      return;
    }
    out += "Some(";
    w(*o);
    out += ')';
  }
  template <class T>
  void w(const std::vector<T>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ", ";
      w(v[i]);
    }
    out += ']';
  }

  // `Name { a: x, b: y }`, fields given as name, value pairs.
  template <class... F>
  void rec(const char* name, const F&... fields) {
    out += name;
    out += " { ";
    // The first field takes no comma. The fold below then writes the fields in the order of the
    // arguments.
    first_ = true;
    (field(fields), ...);
    out += " }";
  }
  // Holds only a reference to the value; the pairs built in a rec() call live until that call is
  // done. T selects the w() overload that writes the value.
  template <class T>
  struct F {
    const char* name;
    const T& value;
  };
  template <class T>
  void field(const F<T>& f) {
    if (!first_) out += ", ";
    first_ = false;
    out += f.name;
    out += ": ";
    // The value may be a record itself, whose rec() sets first_ to true again. Restoring the flag
    // keeps the comma before this record's next field whatever the nested value did.
    const bool saved = first_;
    w(f.value);
    first_ = saved;
  }
  // `Name(x)`.
  template <class T>
  void tup(const char* name, const T& x) {
    out += name;
    out += '(';
    w(x);
    out += ')';
  }

  void w(const SqlExpr& e);
  void w(const SqlExpr::CaseBranch& b) {
    out += '(';
    w(b.when);
    out += ", ";
    w(b.then);
    out += ')';
  }
  void w(const Query& q) {
    rec("Query", F<std::vector<Cte>>{"ctes", q.ctes}, F<QueryBody>{"body", q.body},
        F<std::vector<OrderItem>>{"order_by", q.order_by}, F<OptSqlExpr>{"limit", q.limit},
        F<OptSqlExpr>{"offset", q.offset});
  }
  void w(const QueryBody& b);
  void w(const Select& s) {
    rec("Select", F<bool>{"distinct", s.distinct}, F<std::vector<SelectItem>>{"items", s.items},
        F<std::vector<FromItem>>{"from", s.from}, F<OptSqlExpr>{"where_", s.where_},
        F<std::vector<SqlExpr>>{"group_by", s.group_by}, F<OptSqlExpr>{"having", s.having});
  }
  void w(const SelectItem& i) {
    if (std::holds_alternative<SelectItem::Wildcard>(i.v)) {
      out += "Wildcard";
    } else if (const auto* t = std::get_if<SelectItem::TableWildcard>(&i.v)) {
      tup("TableWildcard", t->table);
    } else {
      // std::get throws std::bad_variant_access for any other alternative, so a new one needs a
      // test before this branch. The same holds for the writers below that end in std::get.
      const auto& x = std::get<SelectItem::Expr>(i.v);
      rec("Expr", F<SqlExpr>{"expr", x.expr}, F<std::optional<std::string>>{"alias", x.alias});
    }
  }
  void w(const JoinConstraint& c) {
    if (const auto* on = std::get_if<JoinConstraint::On>(&c.v)) {
      tup("On", on->expr);
    } else {
      tup("Using", std::get<JoinConstraint::Using>(c.v).columns);
    }
  }
  void w(const JoinKind& j) {
    if (std::holds_alternative<JoinKind::First>(j.v)) {
      out += "First";
    } else if (std::holds_alternative<JoinKind::Cross>(j.v)) {
      out += "Cross";
    } else if (const auto* in = std::get_if<JoinKind::Inner>(&j.v)) {
      tup("Inner", in->constraint);
    } else {
      tup("Left", std::get<JoinKind::Left>(j.v).constraint);
    }
  }
  void w(const TableSource& s) {
    if (const auto* o = std::get_if<TableSource::Outer>(&s.v)) {
      rec("Outer", F<bool>{"param", o->param}, F<std::vector<std::string>>{"path", o->path});
    } else {
      tup("Query", std::get<QueryBox>(s.v));
    }
  }
  void w(const FromItem& f) {
    rec("FromItem", F<JoinKind>{"join", f.join}, F<TableSource>{"source", f.source},
        F<std::optional<std::string>>{"alias", f.alias}, F<std::vector<std::string>>{"columns", f.columns},
        F<bool>{"allow_scan", f.allow_scan});
  }
  void w(const Cte& c) {
    rec("Cte", F<std::string>{"name", c.name}, F<std::vector<std::string>>{"columns", c.columns},
        F<QueryBox>{"query", c.query});
  }
  void w(const OrderItem& o) {
    rec("OrderItem", F<SqlExpr>{"expr", o.expr}, F<bool>{"desc", o.desc},
        F<std::optional<bool>>{"nulls_first", o.nulls_first});
  }
  void w(const Target& t) {
    rec("Target", F<TableSource>{"source", t.source}, F<std::optional<std::string>>{"alias", t.alias});
  }
  void w(const Assignment& a) {
    rec("Assignment", F<std::string>{"column", a.column}, F<SqlExpr>{"value", a.value});
  }
  void w(const Upsert& u) {
    rec("Upsert", F<std::vector<std::string>>{"columns", u.columns}, F<std::vector<Assignment>>{"set", u.set},
        F<OptSqlExpr>{"where_", u.where_});
  }
  void w(const InsertSource& s) {
    if (const auto* q = std::get_if<QueryBox>(&s.v)) {
      tup("Query", *q);
    } else {
      out += "Defaults";
    }
  }
  void w(const Insert& i) {
    rec("Insert", F<std::vector<Cte>>{"ctes", i.ctes}, F<Target>{"target", i.target},
        F<std::optional<OrAction>>{"or", i.or_}, F<bool>{"replace_kw", i.replace_kw},
        F<std::vector<std::string>>{"columns", i.columns}, F<InsertSource>{"source", i.source},
        F<std::vector<Upsert>>{"upserts", i.upserts}, F<std::vector<SelectItem>>{"returning", i.returning});
  }
  void w(const Update& u) {
    rec("Update", F<std::vector<Cte>>{"ctes", u.ctes}, F<Target>{"target", u.target},
        F<std::optional<OrAction>>{"or", u.or_}, F<std::vector<Assignment>>{"set", u.set},
        F<OptSqlExpr>{"where_", u.where_}, F<std::vector<OrderItem>>{"order_by", u.order_by},
        F<OptSqlExpr>{"limit", u.limit}, F<OptSqlExpr>{"offset", u.offset},
        F<std::vector<SelectItem>>{"returning", u.returning});
  }
  void w(const Delete& d) {
    rec("Delete", F<std::vector<Cte>>{"ctes", d.ctes}, F<Target>{"target", d.target},
        F<OptSqlExpr>{"where_", d.where_}, F<std::vector<OrderItem>>{"order_by", d.order_by},
        F<OptSqlExpr>{"limit", d.limit}, F<OptSqlExpr>{"offset", d.offset},
        F<std::vector<SelectItem>>{"returning", d.returning});
  }

 private:
  bool first_ = true;
};

void Writer::w(const SqlExpr& e) {
  using E = SqlExpr;
  if (std::holds_alternative<E::Binary>(e.v)) {
    // Binary(op, left, right) for a whole spine, opened top down and closed
    // bottom up, so a long chain costs no recursion.
    std::vector<const E::Binary*> spine;
    const SqlExpr* cur = &e;
    while (const auto* b = std::get_if<E::Binary>(&cur->v)) {
      spine.push_back(b);
      cur = &*b->left;
    }
    // For a + b - c this loop writes "Binary(Sub, Binary(Add, ". Then comes a, and the closing
    // loop adds ", b)" and ", c)", the innermost node first.
    for (const auto* b : spine) {
      out += "Binary(";
      w(b->op);
      out += ", ";
    }
    w(*cur);
    for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
      out += ", ";
      w((*it)->right);
      out += ')';
    }
    return;
  }
  // Binary has no branch because it was handled above. A kind without a branch compiles and prints
  // nothing, so each new one must be added here.
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, E::Literal>) {
          tup("Literal", x.value);
        } else if constexpr (std::is_same_v<T, E::Param>) {
          tup("Param", x.path);
        } else if constexpr (std::is_same_v<T, E::Column>) {
          rec("Column", F<std::optional<std::string>>{"table", x.table}, F<std::string>{"name", x.name});
        } else if constexpr (std::is_same_v<T, E::Neg>) {
          tup("Neg", x.operand);
        } else if constexpr (std::is_same_v<T, E::Not>) {
          tup("Not", x.operand);
        } else if constexpr (std::is_same_v<T, E::IsNull>) {
          rec("IsNull", F<SqlExprBox>{"expr", x.expr}, F<bool>{"negated", x.negated});
        } else if constexpr (std::is_same_v<T, E::IsBool>) {
          rec("IsBool", F<SqlExprBox>{"expr", x.expr}, F<bool>{"value", x.value}, F<bool>{"negated", x.negated});
        } else if constexpr (std::is_same_v<T, E::IsDistinct>) {
          rec("IsDistinct", F<SqlExprBox>{"left", x.left}, F<SqlExprBox>{"right", x.right},
              F<bool>{"negated", x.negated});
        } else if constexpr (std::is_same_v<T, E::Between>) {
          rec("Between", F<SqlExprBox>{"expr", x.expr}, F<SqlExprBox>{"low", x.low}, F<SqlExprBox>{"high", x.high},
              F<bool>{"negated", x.negated});
        } else if constexpr (std::is_same_v<T, E::InList>) {
          rec("InList", F<SqlExprBox>{"expr", x.expr}, F<std::vector<SqlExpr>>{"list", x.list},
              F<bool>{"negated", x.negated});
        } else if constexpr (std::is_same_v<T, E::InValue>) {
          rec("InValue", F<SqlExprBox>{"expr", x.expr}, F<SqlExprBox>{"list", x.list}, F<bool>{"negated", x.negated});
        } else if constexpr (std::is_same_v<T, E::InQuery>) {
          rec("InQuery", F<SqlExprBox>{"expr", x.expr}, F<QueryBox>{"query", x.query}, F<bool>{"negated", x.negated});
        } else if constexpr (std::is_same_v<T, E::Like>) {
          rec("Like", F<SqlExprBox>{"expr", x.expr}, F<SqlExprBox>{"pattern", x.pattern},
              F<OptSqlExpr>{"escape", x.escape}, F<LikeKind>{"kind", x.kind}, F<bool>{"negated", x.negated});
        } else if constexpr (std::is_same_v<T, E::Case>) {
          rec("Case", F<OptSqlExpr>{"operand", x.operand}, F<std::vector<E::CaseBranch>>{"branches", x.branches},
              F<OptSqlExpr>{"else_", x.else_});
        } else if constexpr (std::is_same_v<T, E::Cast>) {
          rec("Cast", F<SqlExprBox>{"expr", x.expr}, F<std::vector<std::string>>{"ty", x.ty},
              F<std::vector<std::uint32_t>>{"args", x.args});
        } else if constexpr (std::is_same_v<T, E::Function>) {
          rec("Function", F<std::string>{"name", x.name}, F<std::vector<SqlExpr>>{"args", x.args},
              F<bool>{"distinct", x.distinct}, F<bool>{"star", x.star}, F<OptSqlExpr>{"filter", x.filter});
        } else if constexpr (std::is_same_v<T, E::Exists>) {
          tup("Exists", x.query);
        } else if constexpr (std::is_same_v<T, E::Subquery>) {
          tup("Subquery", x.query);
        } else if constexpr (std::is_same_v<T, E::Default>) {
          out += "Default";
        }
      },
      e.v);
}

void Writer::w(const QueryBody& b) {
  if (const auto* s = std::get_if<Select>(&b.v)) {
    out += "Select(";
    w(*s);
    out += ')';
    return;
  }
  if (const auto* q = std::get_if<QueryBox>(&b.v)) {
    tup("Query", *q);
    return;
  }
  std::vector<const QueryBody::SetOp*> spine;
  const QueryBody* cur = &b;
  while (const auto* s = std::get_if<QueryBody::SetOp>(&cur->v)) {
    spine.push_back(s);
    cur = &*s->left;
  }
  // The text has the shape rec() gives, but is written by hand: rec() would write the left side
  // through a nested call, one for each link of the chain.
  for (const auto* s : spine) {
    out += "SetOp { op: ";
    w(s->op);
    out += ", all: ";
    w(s->all);
    out += ", left: ";
  }
  w(*cur);
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
    out += ", right: ";
    w((*it)->right);
    out += " }";
  }
}

}  // namespace

namespace {

// A higher number binds tighter. Only the order between two of them matters, since
// sql_right_operand_levels compares them and uses them for nothing else.
int precedence(SqlBinOp op) {
  switch (op) {
    case SqlBinOp::Or: return 1;
    case SqlBinOp::And: return 2;
    case SqlBinOp::Eq:
    case SqlBinOp::Ne: return 4;
    case SqlBinOp::Lt:
    case SqlBinOp::Le:
    case SqlBinOp::Gt:
    case SqlBinOp::Ge: return 5;
    case SqlBinOp::Add:
    case SqlBinOp::Sub: return 6;
    case SqlBinOp::Mul:
    case SqlBinOp::Div:
    case SqlBinOp::Mod: return 7;
    case SqlBinOp::Concat: return 8;
  }
  return 0;
}

// An explicit-stack walk that only counts levels.
class DepthWalk {
 public:
  // Takes nodes from the back until none is left or one lies too deep. The order does not affect
  // the answer, as one node over the limit refuses the tree; a level equal to kMaxQueryDepth still
  // passes.
  Result<> run() {
    while (!stack_.empty()) {
      // Copied out before the pop, because handling the node pushes its children onto the same
      // vector.
      const Item it = stack_.back();
      stack_.pop_back();
      if (it.level > kMaxQueryDepth) {
        return Unexpected(EngineError::parse("SQL: " + query_depth_error().text()));
      }
      if (it.expr != nullptr) {
        expr(*it.expr, it.level);
      } else if (it.query != nullptr) {
        query(*it.query, it.level);
      } else {
        body(*it.body, it.level);
      }
    }
    return {};
  }
  void push(const SqlExpr& e, std::size_t level) { stack_.push_back(Item{&e, nullptr, nullptr, level}); }
  void push(const Query& q, std::size_t level) { stack_.push_back(Item{nullptr, &q, nullptr, level}); }
  void push(const QueryBody& b, std::size_t level) { stack_.push_back(Item{nullptr, nullptr, &b, level}); }

 private:
  // Exactly one of the three pointers is set, by the matching push(). They point into the tree
  // being checked, which must stay alive and unchanged until run() returns.
  struct Item {
    const SqlExpr* expr;
    const Query* query;
    const QueryBody* body;
    std::size_t level;
  };

  void opt(const OptSqlExpr& e, std::size_t level) {
    if (e) push(**e, level);
  }

  void expr(const SqlExpr& e, std::size_t level) {
    using E = SqlExpr;
    const std::size_t in = level + 1;
    // Literals, parameters, columns and DEFAULT have no children and match no branch. The operands
    // of any other kind except Binary lie one level deeper than the node.
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, E::Binary>) {
            // The left operand keeps its parent's level, so a chain a + b + c costs nothing
            // however long it is.
            push(*x.left, level);
            push(*x.right, level + sql_right_operand_levels(x.op, *x.right));
          } else if constexpr (std::is_same_v<T, E::Neg> || std::is_same_v<T, E::Not>) {
            push(*x.operand, in);
          } else if constexpr (std::is_same_v<T, E::IsNull> || std::is_same_v<T, E::IsBool> ||
                               std::is_same_v<T, E::Cast>) {
            push(*x.expr, in);
          } else if constexpr (std::is_same_v<T, E::IsDistinct>) {
            push(*x.left, in);
            push(*x.right, in);
          } else if constexpr (std::is_same_v<T, E::Between>) {
            push(*x.expr, in);
            push(*x.low, in);
            push(*x.high, in);
          } else if constexpr (std::is_same_v<T, E::InList>) {
            push(*x.expr, in);
            for (const SqlExpr& a : x.list) push(a, in);
          } else if constexpr (std::is_same_v<T, E::InValue>) {
            push(*x.expr, in);
            push(*x.list, in);
          } else if constexpr (std::is_same_v<T, E::InQuery>) {
            push(*x.expr, in);
            push(*x.query, in);
          } else if constexpr (std::is_same_v<T, E::Like>) {
            push(*x.expr, in);
            push(*x.pattern, in);
            opt(x.escape, in);
          } else if constexpr (std::is_same_v<T, E::Case>) {
            opt(x.operand, in);
            for (const auto& b : x.branches) {
              push(*b.when, in);
              push(*b.then, in);
            }
            opt(x.else_, in);
          } else if constexpr (std::is_same_v<T, E::Function>) {
            for (const SqlExpr& a : x.args) push(a, in);
            opt(x.filter, in);
          } else if constexpr (std::is_same_v<T, E::Exists> || std::is_same_v<T, E::Subquery>) {
            push(*x.query, in);
          }
        },
        e.v);
  }

  // A CTE is a query of its own and lies one level deeper. The body, ORDER BY, LIMIT and OFFSET
  // belong to this query and share its level.
  void query(const Query& q, std::size_t level) {
    for (const Cte& c : q.ctes) push(*c.query, level + 1);
    push(q.body, level);
    for (const OrderItem& o : q.order_by) push(o.expr, level);
    opt(q.limit, level);
    opt(q.offset, level);
  }

  void body(const QueryBody& b, std::size_t level) {
    if (const auto* q = std::get_if<QueryBox>(&b.v)) {
      push(**q, level + 1);
    } else if (const auto* s = std::get_if<QueryBody::SetOp>(&b.v)) {
      push(*s->left, level);
      // A set operation standing directly on the right is nesting, not a longer chain: with the
      // outer node at level 0, the inner one and both its sides count as level 1.
      push(*s->right, std::holds_alternative<QueryBody::SetOp>(s->right->v) ? level + 1 : level);
    } else {
      select(std::get<Select>(b.v), level);
    }
  }

  // The expressions of the clauses share the level of the select; only a query in FROM goes one
  // deeper. Wildcards, Outer sources and USING lists hold no expressions and push nothing.
  void select(const Select& s, std::size_t level) {
    for (const SelectItem& i : s.items) {
      if (const auto* x = std::get_if<SelectItem::Expr>(&i.v)) push(x->expr, level);
    }
    for (const FromItem& f : s.from) {
      if (const auto* q = std::get_if<QueryBox>(&f.source.v)) push(**q, level + 1);
      // Stays null for First and Cross, which carry no constraint.
      const JoinConstraint* jc = nullptr;
      if (const auto* in = std::get_if<JoinKind::Inner>(&f.join.v)) jc = &in->constraint;
      if (const auto* l = std::get_if<JoinKind::Left>(&f.join.v)) jc = &l->constraint;
      if (jc != nullptr) {
        if (const auto* on = std::get_if<JoinConstraint::On>(&jc->v)) push(on->expr, level);
      }
    }
    opt(s.where_, level);
    for (const SqlExpr& g : s.group_by) push(g, level);
    opt(s.having, level);
  }

  std::vector<Item> stack_;
};

}  // namespace

// Gives 1 when the right operand is an operator that binds no tighter than its parent, so that it
// needs parentheses in SQL text. In a - (b - c) the test is 6 <= 6 and gives 1; in a + b * c it is
// 7 <= 6 and gives 0. An operand that is no Binary gives 0.
std::size_t sql_right_operand_levels(SqlBinOp parent, const SqlExpr& right) {
  const auto* b = std::get_if<SqlExpr::Binary>(&right.v);
  return b != nullptr && precedence(b->op) <= precedence(parent) ? 1 : 0;
}

// The root counts as level 0, so in NOT NOT NOT x the column x lies at level 3.
Result<> check_sql_depth(const SqlExpr& e) {
  DepthWalk w;
  w.push(e, 0);
  return w.run();
}

Result<> check_sql_depth(const Query& q) {
  DepthWalk w;
  w.push(q, 0);
  return w.run();
}

// The check runs on the original, so a tree it refuses is not copied at all and the caller gets
// the depth error.
Result<SqlExpr> copy_sql_expr(const SqlExpr& e) {
  QDB_TRY(check_sql_depth(e));
  return SqlExpr(e);
}

std::string debug_string(const SqlExpr& e) {
  Writer wr;
  wr.w(e);
  // The move is written out because returning a member of a local variable would otherwise copy
  // it.
  return std::move(wr.out);
}

std::string debug_string(const Query& q) {
  Writer wr;
  wr.w(q);
  return std::move(wr.out);
}

std::string debug_string(const SqlStatement& s) {
  Writer wr;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // The tag comes before the record of the same name, so a query starts with "Query(Query {
        // ctes: [". Delete is what remains after the three tests, so a new statement type would
        // need a test of its own.
        wr.out += std::is_same_v<T, Query>    ? "Query("
                  : std::is_same_v<T, Insert> ? "Insert("
                  : std::is_same_v<T, Update> ? "Update("
                                              : "Delete(";
        wr.w(x);
        wr.out += ')';
      },
      s.v);
  return std::move(wr.out);
}

}  // namespace qdb::sql

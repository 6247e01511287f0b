#include "query/parser/scope_check.h"

#include <algorithm>

namespace qdb {
namespace {

bool in_scope(const VariableScope& scope, const std::string& name) {
  return std::find(scope.begin(), scope.end(), name) != scope.end();
}

void add_once(VariableScope& scope, const std::optional<std::string>& name) {
  if (name && !in_scope(scope, *name)) scope.push_back(*name);
}

EngineError undefined(const std::string& name) { return query_error("Variable `{}` not defined", name); }

// The walk keeps one scope and pushes the names a comprehension, predicate
// or reduce binds for its inner expressions, popping them after.
class ScopeWalk {
 public:
  explicit ScopeWalk(const VariableScope& scope) : scope_(scope) {}

  Result<> walk(const Expr& e) {
    return std::visit([&](const auto& x) { return visit(x); }, e.v);
  }

 private:
  Result<> walk(const OptExpr& e) { return e ? walk(**e) : Result<>{}; }
  Result<> read(const std::string& name) {
    if (in_scope(scope_, name)) return {};
    return Unexpected(undefined(name));
  }
  // Walks the inner expressions with the names added.
  template <class F>
  Result<> with_names(std::initializer_list<const std::string*> names, F&& f) {
    const std::size_t before = scope_.size();
    for (const std::string* n : names) scope_.push_back(*n);
    Result<> r = f();
    scope_.resize(before);
    return r;
  }

  Result<> visit(const Expr::Variable& x) { return read(x.name); }
  Result<> visit(const Expr::Property& x) { return walk(*x.base); }
  Result<> visit(const Expr::HasLabels& x) { return walk(*x.expr); }
  Result<> visit(const Expr::Not& x) { return walk(*x.operand); }
  Result<> visit(const Expr::Unary& x) { return walk(*x.operand); }
  Result<> visit(const Expr::IsNull& x) { return walk(*x.expr); }
  Result<> visit(const Expr::Binary& x) {
    QDB_TRY(walk(*x.lhs));
    return walk(*x.rhs);
  }
  Result<> visit(const Expr::In& x) {
    QDB_TRY(walk(*x.item));
    return walk(*x.list);
  }
  Result<> visit(const Expr::StringPred& x) {
    QDB_TRY(walk(*x.lhs));
    return walk(*x.rhs);
  }
  Result<> visit(const Expr::Index& x) {
    QDB_TRY(walk(*x.base));
    return walk(*x.index);
  }
  Result<> visit(const Expr::List& x) {
    for (const Expr& i : x.items) QDB_TRY(walk(i));
    return {};
  }
  Result<> visit(const Expr::Map& x) {
    for (const auto& [k, v] : x.entries) QDB_TRY(walk(*v));
    return {};
  }
  Result<> visit(const Expr::FunctionCall& x) {
    for (const Expr& a : x.args) QDB_TRY(walk(a));
    return {};
  }
  Result<> visit(const Expr::Slice& x) {
    QDB_TRY(walk(*x.base));
    QDB_TRY(walk(x.lo));
    return walk(x.hi);
  }
  Result<> visit(const Expr::Case& x) {
    QDB_TRY(walk(x.operand));
    for (const auto& [when, then] : x.branches) {
      QDB_TRY(walk(*when));
      QDB_TRY(walk(*then));
    }
    return walk(x.else_);
  }
  Result<> visit(const Expr::TableDef& x) {
    for (const ColumnDef& c : x.def->columns) QDB_TRY(walk(c.default_));
    return {};
  }
  Result<> visit(const Expr::ListComprehension& x) {
    QDB_TRY(walk(*x.list));
    return with_names({&x.var}, [&]() -> Result<> {
      QDB_TRY(walk(x.filter));
      return walk(x.map);
    });
  }
  Result<> visit(const Expr::ListPredicate& x) {
    QDB_TRY(walk(*x.list));
    return with_names({&x.var}, [&] { return walk(*x.pred); });
  }
  Result<> visit(const Expr::Reduce& x) {
    QDB_TRY(walk(*x.init));
    QDB_TRY(walk(*x.list));
    return with_names({&x.acc, &x.var}, [&] { return walk(*x.body); });
  }
  Result<> visit(const Expr::MapProjection& x) {
    QDB_TRY(walk(*x.base));
    for (const MapProjectionItem& item : x.items) {
      if (const auto* lit = std::get_if<MapProjectionItem::Literal>(&item.v)) QDB_TRY(walk(*lit->value));
      if (const auto* var = std::get_if<MapProjectionItem::Var>(&item.v)) QDB_TRY(read(var->name));
    }
    return {};
  }
  // Literals, parameters, subqueries, SQL blocks, pattern forms: nothing.
  template <class T>
  Result<> visit(const T&) {
    return {};
  }

  VariableScope scope_;
};

bool has_quantified_group(const Pattern& p) {
  return std::any_of(p.steps.begin(), p.steps.end(), [](const auto& s) { return s.first.quantified.has_value(); });
}

VariableScope joined(const VariableScope& a, const VariableScope& b) {
  VariableScope out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// One UNION part; answers normally both when the walk ends and when it stops.
Result<> check_part(const Query& part) {
  VariableScope scope;
  for (const Clause& clause : part.clauses) {
    if (const auto* m = std::get_if<Clause::Match>(&clause.v)) {
      if (!bind_pattern_variables(m->patterns, scope)) return {};
      if (m->where_) QDB_TRY(check_expression_variables(scope, **m->where_));
    } else if (const auto* c = std::get_if<Clause::Create>(&clause.v)) {
      if (!bind_pattern_variables(c->patterns, scope)) return {};
    } else if (const auto* mg = std::get_if<Clause::Merge>(&clause.v)) {
      if (!bind_pattern_variables({*mg->pattern}, scope)) return {};
    } else if (clause.is<Clause::Set>() || clause.is<Clause::Remove>() || clause.is<Clause::Delete>() ||
               clause.is<Clause::Foreach>()) {
      continue;
    } else if (const auto* r = std::get_if<Clause::Return>(&clause.v)) {
      QDB_TRY(check_projection_scope(r->projection, scope));
    } else if (const auto* w = std::get_if<Clause::With>(&clause.v)) {
      std::optional<VariableScope> out = QDB_TRY(check_projection_scope(w->projection, scope));
      if (!out) return {};
      // The WHERE of a WITH filters the projected rows: it may read the
      // outputs, and an input name only when the projection keeps it.
      if (w->where_) QDB_TRY(check_expression_variables(*out, **w->where_));
      scope = std::move(*out);
    } else if (const auto* u = std::get_if<Clause::Unwind>(&clause.v)) {
      QDB_TRY(check_expression_variables(scope, u->expr));
      scope.push_back(u->var);
    } else if (const auto* l = std::get_if<Clause::LoadCsv>(&clause.v)) {
      scope.push_back(l->var);
    } else {
      return {};
    }
  }
  return {};
}

}  // namespace

Result<> check_expression_variables(const VariableScope& scope, const Expr& expr) {
  return ScopeWalk(scope).walk(expr);
}

bool bind_pattern_variables(const std::vector<Pattern>& patterns, VariableScope& scope) {
  for (const Pattern& p : patterns) {
    if (has_quantified_group(p)) return false;
    add_once(scope, p.path_var);
    for (const auto& [rel, node] : p.steps) add_once(scope, rel.var);
    add_once(scope, p.start.var);
    for (const auto& [rel, node] : p.steps) add_once(scope, node.var);
  }
  return true;
}

Result<std::optional<VariableScope>> check_projection_scope(const Projection& projection,
                                                            const VariableScope& scope) {
  VariableScope out = projection.star ? scope : VariableScope{};
  bool unnamed = false;
  for (const ReturnItem& item : projection.items) {
    QDB_TRY(check_expression_variables(scope, item.expr));
    if (item.alias) {
      out.push_back(*item.alias);
    } else if (item.expr.is<Expr::Variable>()) {
      out.push_back(item.expr.as<Expr::Variable>().name);
    } else {
      unnamed = true;
    }
  }
  const VariableScope keys = joined(scope, out);
  for (const OrderKey& k : projection.order_by) QDB_TRY(check_expression_variables(keys, k.expr));
  if (projection.skip) QDB_TRY(check_expression_variables(scope, **projection.skip));
  if (projection.limit) QDB_TRY(check_expression_variables(scope, **projection.limit));
  if (unnamed) return std::optional<VariableScope>{};
  return std::optional<VariableScope>{std::move(out)};
}

Result<> check_variable_scopes(const Query& query) {
  for (const Query* part = &query; part != nullptr; part = part->union_ ? &*part->union_->next : nullptr) {
    QDB_TRY(check_part(*part));
  }
  return {};
}

}  // namespace qdb

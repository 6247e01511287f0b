#include "query/sql/sql_compile.h"

#include <fmt/format.h>

#include "query/sql/sql_render.h"
#include "query/sql/sql_rename.h"

namespace qdb {
namespace {

Expr var(std::string name) { return Expr(Expr::Variable{std::move(name)}); }
Expr lit(Value v) { return Expr(Expr::Literal{std::move(v)}); }
Expr call(std::string name, std::vector<Expr> args) {
  return Expr(Expr::FunctionCall{std::move(name), std::move(args), false});
}

ReturnItem item(Expr e, std::string alias) { return ReturnItem{std::move(e), std::move(alias)}; }

Clause return_clause(std::vector<ReturnItem> items) {
  Projection p;
  p.items = std::move(items);
  return Clause(Clause::Return{std::move(p)});
}

Clause filter_clause(Expr cond) {
  Projection p;
  p.star = true;
  return Clause(Clause::With{std::move(p), ExprBox(std::move(cond))});
}

Clause call_clause(Query q) { return Clause(Clause::CallSubquery{Box<Query>(std::move(q))}); }

// Counts one level of the recursive compile steps for as long as it lives.
class DepthLevel {
 public:
  explicit DepthLevel(SqlCompileContext& ctx) : ctx_(ctx) { ++ctx_.depth; }
  DepthLevel(const DepthLevel&) = delete;
  DepthLevel& operator=(const DepthLevel&) = delete;
  ~DepthLevel() { --ctx_.depth; }
  Result<> check() const {
    if (ctx_.depth > kMaxQueryDepth) return Unexpected(sql_error(query_depth_error().text()));
    return {};
  }

 private:
  SqlCompileContext& ctx_;
};

// Pops the scope frame it pushed, on every way out.
class ScopePush {
 public:
  ScopePush(SqlCompileContext& ctx, bool barrier) : ctx_(ctx) { ctx_.scopes.push_back(ScopeFrame{{}, barrier}); }
  ScopePush(const ScopePush&) = delete;
  ScopePush& operator=(const ScopePush&) = delete;
  ~ScopePush() { ctx_.scopes.pop_back(); }

 private:
  SqlCompileContext& ctx_;
};

bool fold_equal(std::string_view a, std::string_view b) {
  const std::string s(a);
  return match_sql_name(std::span<const std::string>(&s, 1), b) != std::string::npos;
}

// The final RETURN of a compiled query, its aliases replaced by generated
// names, so the columns cannot meet an outer variable of the same name.
std::vector<std::string> return_generated(SqlCompileContext& ctx, Query& q) {
  std::vector<std::string> vars;
  auto& ret = std::get<Clause::Return>(q.clauses.back().v);
  for (ReturnItem& it : ret.projection.items) {
    vars.push_back(generate_sql_name(ctx, 'c'));
    it.alias = vars.back();
  }
  return vars;
}

// A source over a compiled query returning `vars`: its rows as maps from
// the column names, under a row variable of its own.
Clause source_from_query(const Query& q, const std::vector<std::string>& names, const std::vector<std::string>& vars,
                         const std::string& row) {
  Query wrap;
  wrap.clauses.push_back(call_clause(q));
  PropList entries;
  for (std::size_t i = 0; i < names.size() && i < vars.size(); ++i) entries.emplace_back(names[i], ExprBox(var(vars[i])));
  std::vector<ReturnItem> items;
  items.push_back(item(Expr(Expr::Map{std::move(entries)}), row));
  wrap.clauses.push_back(return_clause(std::move(items)));
  return call_clause(std::move(wrap));
}

std::optional<std::size_t> position_of(const SqlExpr& e) {
  const auto* l = e.as<SqlExpr::Literal>();
  if (l == nullptr || !l->value.is(Value::Kind::Int)) return std::nullopt;
  const std::int64_t p = l->value.as_int();
  return p < 1 ? std::size_t{0} : static_cast<std::size_t>(p);
}

EngineError position_error(const SqlExpr& e, std::size_t n) {
  return sql_error(fmt::format("ORDER BY or GROUP BY position {} is not between 1 and {}",
                               e.as<SqlExpr::Literal>()->value.as_int(), n));
}

}  // namespace

EngineError sql_error(std::string_view message) { return EngineError::query("SQL: " + std::string(message)); }

std::string generate_sql_name(SqlCompileContext& ctx, char letter) {
  std::string out = "\x01";
  out += letter;
  out += std::to_string(++ctx.names);
  return out;
}

std::string hidden_sql_function(std::string_view name) { return "\x01sql." + std::string(name); }

bool cypher_expr_equal(const Expr& a, const Expr& b) {
  return a.v.index() == b.v.index() && debug_string(a) == debug_string(b);
}

Expr make_property_access(Expr base, std::string key) {
  return Expr(Expr::Property{ExprBox(std::move(base)), std::move(key)});
}

Query rename_result_columns(Query query, const std::vector<std::string>& old_names,
                            const std::vector<std::string>& new_names) {
  Query out;
  out.clauses.push_back(call_clause(std::move(query)));
  std::vector<ReturnItem> items;
  for (std::size_t i = 0; i < old_names.size() && i < new_names.size(); ++i) {
    items.push_back(item(var(old_names[i]), new_names[i]));
  }
  out.clauses.push_back(return_clause(std::move(items)));
  return out;
}

Result<> check_output_names(const std::vector<std::string>& names) {
  for (std::size_t i = 1; i < names.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (names[i] == names[j]) {
        return Unexpected(sql_error(fmt::format("the result has two columns named {}; give one an alias", names[i])));
      }
    }
  }
  return {};
}

void push_sql_order_key(std::vector<OrderKey>& keys, const Expr& e, bool desc, std::optional<bool> nulls_first) {
  const bool nulls_desc = nulls_first ? *nulls_first : !desc;
  keys.push_back(OrderKey{Expr(Expr::IsNull{ExprBox(e), false}), nulls_desc});
  keys.push_back(OrderKey{e, desc});
}

Expr substitute_projected_variable(const Expr& e, const std::vector<std::pair<std::string, Expr>>& pairs) {
  if (const auto* v = std::get_if<Expr::Variable>(&e.v)) {
    for (const auto& [name, expr] : pairs) {
      if (name == v->name) return expr;
    }
    return e;
  }
  if (const auto* p = std::get_if<Expr::Property>(&e.v)) {
    return make_property_access(substitute_projected_variable(*p->base, pairs), p->key);
  }
  return e;
}

// --- Name resolution.

Result<Expr> resolve_sql_column(SqlCompileContext& ctx, const std::optional<std::string>& table,
                                std::string_view name) {
  const auto found = [&](std::size_t frame, const ScopeSource& src, std::string_view column) {
    if (frame + 1 == ctx.scopes.size()) {
      ++ctx.inner_reads;
    } else {
      ++ctx.outer_reads;
    }
    return make_property_access(var(src.row_variable), std::string(column));
  };
  if (!table) {
    for (std::size_t f = ctx.scopes.size(); f-- > 0;) {
      const ScopeFrame& frame = ctx.scopes[f];
      const ScopeSource* hit = nullptr;
      std::string stored;
      std::size_t hits = 0;
      for (const ScopeSource& src : frame.sources) {
        if (!src.columns) continue;
        const std::size_t m = match_sql_name(*src.columns, name);
        if (m == std::string::npos) continue;
        const std::string& col = (*src.columns)[m];
        bool merged = false;
        for (const std::string& h : src.hidden) merged = merged || h == col;
        if (merged) continue;
        ++hits;
        hit = &src;
        stored = src.keys.empty() ? col : src.keys[m];
      }
      if (hits > 1) return Unexpected(sql_error(fmt::format("ambiguous column name: {}", name)));
      if (hits == 1) return found(f, *hit, stored);
      for (const ScopeSource& src : frame.sources) {
        if (src.columns) continue;
        ++hits;
        hit = &src;
      }
      if (hits > 1) return Unexpected(sql_error(fmt::format("ambiguous column name: {}", name)));
      if (hits == 1) return found(f, *hit, name);
      if (frame.barrier) break;
    }
    return Unexpected(sql_error(fmt::format("no such column: {}", name)));
  }
  for (std::size_t f = ctx.scopes.size(); f-- > 0;) {
    const ScopeFrame& frame = ctx.scopes[f];
    std::vector<std::string> bindings;
    std::vector<const ScopeSource*> bound;
    for (const ScopeSource& src : frame.sources) {
      if (!src.binding) continue;
      bindings.push_back(*src.binding);
      bound.push_back(&src);
    }
    const std::size_t b = match_sql_name(bindings, *table);
    if (b != std::string::npos) {
      const ScopeSource& src = *bound[b];
      if (!src.columns) return found(f, src, name);
      const std::size_t m = match_sql_name(*src.columns, name);
      if (m != std::string::npos) return found(f, src, src.keys.empty() ? (*src.columns)[m] : src.keys[m]);
      return Unexpected(sql_error(fmt::format("no such column: {}.{}", *table, name)));
    }
    if (frame.barrier) break;
  }
  for (const ScopeFrame& frame : ctx.scopes) {
    for (const ScopeSource& src : frame.sources) {
      if (src.binding && *src.binding == *table) {
        return Unexpected(sql_error(fmt::format("no such column: {}.{}", *table, name)));
      }
    }
  }
  return Unexpected(sql_error(fmt::format("no such table: {}", *table)));
}

Result<bool> resolve_sql_param(SqlCompileContext& ctx, std::string_view name) {
  const bool is_variable = ctx.services.name_visible(name);
  const std::string key(name);
  const bool is_param = ctx.services.params != nullptr && ctx.services.params->contains(key);
  if (is_param && is_variable) {
    return Unexpected(EngineError::query(
        fmt::format("SQL: ${} is both a query parameter and a variable; rename one of them", name)));
  }
  if (!is_param && !is_variable && ctx.services.name_hidden(name)) {
    return Unexpected(sql_error(fmt::format(
        "${} names a variable that this CALL SQL does not import; add it to the scope, as in CALL (\u2026, {}) SQL "
        "{{ \u2026 }}",
        name, name)));
  }
  bool seen = false;
  for (const auto& [n, v] : ctx.resolution) seen = seen || n == name;
  if (!seen) ctx.resolution.emplace_back(key, is_variable);
  return is_variable;
}

Result<Expr> resolve_sql_table_ref(SqlCompileContext& ctx, bool param, const std::vector<std::string>& path) {
  Expr head = var(path[0]);
  if (param) {
    const bool is_variable = QDB_TRY(resolve_sql_param(ctx, path[0]));
    if (!is_variable) head = Expr(Expr::Param{path[0]});
  } else if (!ctx.services.name_visible(path[0])) {
    std::string joined = path[0];
    for (std::size_t i = 1; i < path.size(); ++i) joined += "." + path[i];
    return Unexpected(sql_error(fmt::format(
        "{}: `{}` is not a variable here (CALL SQL sees only the variables in its scope, as in CALL ({}) SQL {{ "
        "\u2026 }}), nor a CTE",
        joined, path[0], path[0])));
  }
  for (std::size_t i = 1; i < path.size(); ++i) head = make_property_access(std::move(head), path[i]);
  return head;
}

Result<std::pair<std::string, Value>> inject_outer_value(SqlCompileContext& ctx, const Expr& e, bool source) {
  for (std::size_t i = 0; i < ctx.injects.size(); ++i) {
    if (ctx.injects[i].source == source && cypher_expr_equal(ctx.injects[i].expr, e)) {
      return std::pair<std::string, Value>(ctx.injects[i].param, ctx.inject_values[i]);
    }
  }
  Value value = QDB_TRY(ctx.services.evaluate(e));
  if (source) ctx.shapes.push_back(QDB_TRY(sql_rows_source(value, ctx.services.tables)));
  std::string name = generate_sql_name(ctx, 'p');
  ctx.injects.push_back(Inject{name, e, source});
  ctx.inject_values.push_back(value);
  return std::pair<std::string, Value>(std::move(name), std::move(value));
}

// --- Queries.

Result<Expr> compile_optional_clause_expr(SqlCompileContext& ctx, const SqlExpr& e, std::string_view what) {
  ExprPlacement p{ExprPlacement::Constant{std::string(what)}};
  return compile_sql_expr(ctx, e, p);
}

Result<CompiledSqlQuery> compile_sql_query(SqlCompileContext& ctx, const sql::Query& q) {
  DepthLevel level(ctx);
  QDB_TRY(level.check());
  const std::size_t ctes_before = ctx.ctes.size();
  for (const sql::Cte& cte : q.ctes) {
    Result<CompiledSqlQuery> compiled = [&]() -> Result<CompiledSqlQuery> {
      ScopePush frame(ctx, true);
      const std::size_t mark = ctx.ctes.size();
      auto r = compile_sql_query(ctx, *cte.query);
      ctx.ctes.erase(ctx.ctes.begin() + static_cast<std::ptrdiff_t>(mark), ctx.ctes.end());
      return r;
    }();
    if (!compiled) return Unexpected(std::move(compiled.error()));
    std::vector<std::string> columns = std::move(compiled->columns);
    if (!cte.columns.empty()) {
      if (cte.columns.size() != columns.size()) {
        return Unexpected(sql_error(fmt::format("CTE {} names {} columns, but its query returns {}", cte.name,
                                                cte.columns.size(), columns.size())));
      }
      columns = cte.columns;
    }
    QDB_TRY(check_output_names(columns));
    CteEntry entry;
    entry.name = cte.name;
    entry.columns = std::move(columns);
    entry.query = std::move(compiled->query);
    entry.vars = return_generated(ctx, entry.query);
    ctx.ctes.push_back(std::move(entry));
  }
  CompiledSqlQuery out;
  if (const auto* sel = std::get_if<sql::Select>(&q.body.v)) {
    CompiledSelect s = QDB_TRY(compile_sql_select(ctx, *sel, q.order_by, q.limit, q.offset));
    out.query.clauses = std::move(s.clauses);
    std::vector<ReturnItem> items;
    for (const auto& [name, v] : s.columns) {
      items.push_back(item(var(v), name));
      out.columns.push_back(name);
    }
    out.query.clauses.push_back(return_clause(std::move(items)));
  } else {
    CompiledSetOp set = QDB_TRY(compile_sql_setop(ctx, q.body));
    out.query.clauses.push_back(call_clause(std::move(set.query)));
    if (!q.order_by.empty() || q.limit || q.offset) {
      Projection p;
      p.star = true;
      for (const sql::OrderItem& o : q.order_by) {
        Expr key = var("");
        if (const auto pos = position_of(o.expr)) {
          if (*pos < 1 || *pos > set.vars.size()) return Unexpected(position_error(o.expr, set.vars.size()));
          key = var(set.vars[*pos - 1]);
        } else {
          ExprPlacement place{ExprPlacement::CompoundOrderBy{set.names, set.vars}};
          key = QDB_TRY(compile_sql_expr(ctx, o.expr, place));
        }
        push_sql_order_key(p.order_by, key, o.desc, o.nulls_first);
      }
      if (q.offset) p.skip = ExprBox(QDB_TRY(compile_optional_clause_expr(ctx, **q.offset, "OFFSET")));
      if (q.limit) p.limit = ExprBox(QDB_TRY(compile_optional_clause_expr(ctx, **q.limit, "LIMIT")));
      out.query.clauses.push_back(Clause(Clause::With{std::move(p), std::nullopt}));
    }
    std::vector<ReturnItem> items;
    for (std::size_t i = 0; i < set.vars.size(); ++i) items.push_back(item(var(set.vars[i]), set.names[i]));
    out.query.clauses.push_back(return_clause(std::move(items)));
    out.columns = std::move(set.names);
  }
  ctx.ctes.erase(ctx.ctes.begin() + static_cast<std::ptrdiff_t>(ctes_before), ctx.ctes.end());
  QDB_TRY(check_output_names(out.columns));
  return out;
}

namespace {

// One side of a set operation: a query returning its columns under `vars`
// (generated on the first side, shared by the others).
Result<std::pair<Query, std::vector<std::string>>> compile_side(SqlCompileContext& ctx, const sql::QueryBody& b,
                                                                std::vector<std::string>& vars) {
  Query q;
  std::vector<std::string> names;
  if (const auto* sel = std::get_if<sql::Select>(&b.v)) {
    CompiledSelect s = QDB_TRY(compile_sql_select(ctx, *sel, {}, std::nullopt, std::nullopt));
    q.clauses = std::move(s.clauses);
    std::vector<ReturnItem> items;
    for (const auto& [name, v] : s.columns) {
      items.push_back(item(var(v), ""));
      names.push_back(name);
    }
    q.clauses.push_back(return_clause(std::move(items)));
  } else if (const auto* inner = std::get_if<sql::QueryBox>(&b.v)) {
    CompiledSqlQuery c = QDB_TRY(compile_sql_query(ctx, **inner));
    q = std::move(c.query);
    names = std::move(c.columns);
  } else {
    CompiledSetOp s = QDB_TRY(compile_sql_setop(ctx, b));
    q = rename_result_columns(std::move(s.query), s.vars, s.vars);
    names = std::move(s.names);
  }
  if (vars.empty()) {
    for (std::size_t i = 0; i < names.size(); ++i) vars.push_back(generate_sql_name(ctx, 'c'));
  } else if (vars.size() != names.size()) {
    return Unexpected(sql_error(fmt::format("each side of a UNION must have the same number of columns, not {} and {}",
                                            vars.size(), names.size())));
  }
  auto& ret = std::get<Clause::Return>(q.clauses.back().v);
  for (std::size_t i = 0; i < ret.projection.items.size(); ++i) ret.projection.items[i].alias = vars[i];
  return std::pair<Query, std::vector<std::string>>(std::move(q), std::move(names));
}

}  // namespace

Result<CompiledSetOp> compile_sql_setop(SqlCompileContext& ctx, const sql::QueryBody& body) {
  DepthLevel level(ctx);
  QDB_TRY(level.check());
  // The left spine of a chain, walked in a loop: a VALUES list is as deep
  // as it is long.
  std::vector<const sql::QueryBody::SetOp*> spine;
  const sql::QueryBody* cur = &body;
  while (const auto* s = std::get_if<sql::QueryBody::SetOp>(&cur->v)) {
    if (s->op != sql::SetOpKind::Union) {
      return Unexpected(sql_error(fmt::format("{} is not supported yet; use UNION",
                                              s->op == sql::SetOpKind::Intersect ? "INTERSECT" : "EXCEPT")));
    }
    spine.push_back(s);
    cur = &*s->left;
  }
  CompiledSetOp out;
  std::vector<Query> parts;
  auto first = QDB_TRY(compile_side(ctx, *cur, out.vars));
  parts.push_back(std::move(first.first));
  out.names = std::move(first.second);
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
    auto side = QDB_TRY(compile_side(ctx, *(*it)->right, out.vars));
    parts.push_back(std::move(side.first));
  }
  // Linked from the last part back, each move O(1): a tail without ALL
  // removes the duplicates of everything before it, as SQL's left fold does.
  Query acc = std::move(parts.back());
  for (std::size_t i = parts.size() - 1; i-- > 0;) {
    Query part = std::move(parts[i]);
    part.union_ = UnionTail{spine[spine.size() - 1 - i]->all, Box<Query>(std::move(acc))};
    acc = std::move(part);
  }
  out.query = std::move(acc);
  return out;
}

namespace {

Result<> compile_from_item(SqlCompileContext& ctx, const sql::FromItem& f, std::vector<Clause>& clauses) {
  ScopeSource src;
  src.row_variable = generate_sql_name(ctx, 'r');
  if (const auto* o = std::get_if<sql::TableSource::Outer>(&f.source.v)) {
    src.binding = f.alias ? *f.alias : o->path.back();
    const CteEntry* cte = nullptr;
    const NamedRowSource* rows = nullptr;
    if (!o->param && o->path.size() == 1) {
      for (auto it = ctx.ctes.rbegin(); it != ctx.ctes.rend() && cte == nullptr; ++it) {
        if (it->name == o->path[0]) cte = &*it;
      }
      for (auto it = ctx.ctes.rbegin(); it != ctx.ctes.rend() && cte == nullptr; ++it) {
        if (fold_equal(it->name, o->path[0])) cte = &*it;
      }
      for (const NamedRowSource& r : ctx.row_sources) {
        if (rows == nullptr && cte == nullptr && fold_equal(r.name, o->path[0])) rows = &r;
      }
    }
    if (cte != nullptr) {
      clauses.push_back(source_from_query(cte->query, cte->columns, cte->vars, src.row_variable));
      src.columns = cte->columns;
    } else if (rows != nullptr) {
      clauses.push_back(Clause(Clause::Unwind{Expr(Expr::Param{rows->param}), src.row_variable}));
      src.columns = rows->columns;
    } else {
      const Expr head = QDB_TRY(resolve_sql_table_ref(ctx, o->param, o->path));
      auto [param, value] = QDB_TRY(inject_outer_value(ctx, head, true));
      const SourceShape shape = QDB_TRY(sql_rows_source(value, ctx.services.tables));
      Expr rows_expr = Expr(Expr::Param{param});
      if (const auto* t = std::get_if<SourceShape::Table>(&shape.v)) {
        src.columns = t->columns;
        src.one_node_table = true;
        // Every row: no index, no key values, no bounds.
        std::vector<Expr> args;
        args.push_back(std::move(rows_expr));
        args.push_back(lit(Value::integer(-1)));
        args.push_back(Expr(Expr::List{{}}));
        for (int side = 0; side < 2; ++side) {
          args.push_back(lit(Value::boolean(false)));
          args.push_back(lit(Value::null()));
          args.push_back(lit(Value::boolean(false)));
        }
        rows_expr = call(hidden_sql_function("seek"), std::move(args));
      } else if (const auto* k = std::get_if<SourceShape::Keys>(&shape.v)) {
        src.columns = k->columns;
      }
      clauses.push_back(Clause(Clause::Unwind{std::move(rows_expr), src.row_variable}));
    }
  } else {
    const sql::Query& sub = *std::get<sql::QueryBox>(f.source.v);
    Result<CompiledSqlQuery> compiled = [&] {
      ScopePush frame(ctx, true);
      return compile_sql_query(ctx, sub);
    }();
    if (!compiled) return Unexpected(std::move(compiled.error()));
    std::vector<std::string> vars = return_generated(ctx, compiled->query);
    src.binding = f.alias;
    src.columns = compiled->columns;
    clauses.push_back(source_from_query(compiled->query, compiled->columns, vars, src.row_variable));
  }
  if (!f.columns.empty() && src.columns) {
    if (f.columns.size() != src.columns->size()) {
      return Unexpected(sql_error(fmt::format("{} names {} columns, but the source has {}", src.binding.value_or("FROM"),
                                              f.columns.size(), src.columns->size())));
    }
    src.keys = std::move(*src.columns);
    src.columns = f.columns;
  }
  ctx.scopes.back().sources.push_back(std::move(src));
  return {};
}

std::string output_name(const sql::SelectItem::Expr& x) {
  if (x.alias) return *x.alias;
  if (const auto* c = x.expr.as<SqlExpr::Column>()) return c->name;
  auto text = sql_expr_to_text(x.expr);
  return text ? *text : std::string("?column?");
}

}  // namespace

Result<CompiledSelect> compile_sql_select(SqlCompileContext& ctx, const sql::Select& s,
                                          const std::vector<sql::OrderItem>& order_by, const sql::OptSqlExpr& limit,
                                          const sql::OptSqlExpr& offset) {
  DepthLevel level(ctx);
  QDB_TRY(level.check());
  ScopePush frame(ctx, false);
  CompiledSelect out;
  for (const sql::FromItem& f : s.from) {
    const sql::JoinConstraint* on = nullptr;
    if (const auto* in = std::get_if<sql::JoinKind::Inner>(&f.join.v)) on = &in->constraint;
    if (std::holds_alternative<sql::JoinKind::Left>(f.join.v)) {
      return Unexpected(sql_error("LEFT JOIN is not supported yet"));
    }
    if (on != nullptr && !std::holds_alternative<sql::JoinConstraint::On>(on->v)) {
      return Unexpected(sql_error("JOIN \u2026 USING is not supported yet; write the condition with ON"));
    }
    QDB_TRY(compile_from_item(ctx, f, out.clauses));
    if (on != nullptr) {
      // An inner join is the cross product filtered by its condition.
      ExprPlacement plain{ExprPlacement::Plain{}};
      Expr cond = QDB_TRY(compile_sql_expr(ctx, std::get<sql::JoinConstraint::On>(on->v).expr, plain));
      out.clauses.push_back(filter_clause(std::move(cond)));
    }
  }
  if (s.where_) {
    ExprPlacement plain{ExprPlacement::Plain{}};
    out.clauses.push_back(filter_clause(QDB_TRY(compile_sql_expr(ctx, **s.where_, plain))));
  }

  // The select list as (output name, expression).
  std::vector<std::pair<std::string, const SqlExpr*>> items;
  std::vector<std::pair<std::string, Expr>> star_items;
  for (const sql::SelectItem& it : s.items) {
    if (const auto* x = std::get_if<sql::SelectItem::Expr>(&it.v)) {
      items.emplace_back(output_name(*x), &x->expr);
      continue;
    }
    const auto* tw = std::get_if<sql::SelectItem::TableWildcard>(&it.v);
    bool matched = false;
    for (const ScopeSource& src : ctx.scopes.back().sources) {
      if (tw != nullptr && !(src.binding && fold_equal(*src.binding, tw->table))) continue;
      matched = true;
      if (!src.columns) {
        return Unexpected(sql_error(fmt::format("* needs the columns of {}, which are not known here",
                                                src.binding.value_or("a subquery"))));
      }
      for (const std::string& c : *src.columns) {
        bool merged = false;
        for (const std::string& h : src.hidden) merged = merged || h == c;
        const std::size_t k = static_cast<std::size_t>(&c - src.columns->data());
        if (!merged) star_items.emplace_back(c, make_property_access(var(src.row_variable), src.keys.empty() ? c : src.keys[k]));
      }
    }
    if (tw != nullptr && !matched) return Unexpected(sql_error(fmt::format("no such table: {}", tw->table)));
    if (tw == nullptr && s.from.empty()) return Unexpected(sql_error("SELECT * needs a FROM clause"));
    for (auto& [name, e] : star_items) items.emplace_back(name, nullptr);
  }

  bool aggregating = !s.group_by.empty() || s.having.has_value();
  for (const auto& [name, e] : items) aggregating = aggregating || (e != nullptr && sql_expr_has_aggregate(*e));
  for (const sql::OrderItem& o : order_by) aggregating = aggregating || sql_expr_has_aggregate(o.expr);

  ExprPlacement place{ExprPlacement::Plain{}};
  if (aggregating) {
    ExprPlacement::Aggregating agg;
    for (const SqlExpr& g : s.group_by) {
      const SqlExpr* key = &g;
      if (const auto pos = position_of(g)) {
        if (*pos < 1 || *pos > items.size() || items[*pos - 1].second == nullptr) {
          return Unexpected(position_error(g, items.size()));
        }
        key = items[*pos - 1].second;
      }
      ExprPlacement plain{ExprPlacement::Plain{}};
      Expr k = QDB_TRY(compile_sql_expr(ctx, *key, plain));
      bool known = false;
      for (const auto& [e, v] : agg.keys) known = known || cypher_expr_equal(e, k);
      if (!known) agg.keys.emplace_back(std::move(k), generate_sql_name(ctx, 'g'));
    }
    place.v = std::move(agg);
  }

  std::vector<Expr> compiled;
  std::size_t star_next = 0;
  for (const auto& [name, e] : items) {
    if (e == nullptr) {
      Expr x = star_items[star_next++].second;
      if (aggregating) {
        // A star column must be a key too.
        ExprPlacement::Aggregating& agg = std::get<ExprPlacement::Aggregating>(place.v);
        const std::string* hit = nullptr;
        for (const auto& [k, v] : agg.keys) {
          if (cypher_expr_equal(k, x)) hit = &v;
        }
        if (hit == nullptr) {
          return Unexpected(sql_error(
              fmt::format("column {} must appear in GROUP BY or be used in an aggregate function", name)));
        }
        x = var(*hit);
      }
      compiled.push_back(std::move(x));
      continue;
    }
    compiled.push_back(QDB_TRY(compile_sql_expr(ctx, *e, place)));
  }
  std::optional<Expr> having;
  if (s.having) having = QDB_TRY(compile_sql_expr(ctx, **s.having, place));

  std::vector<std::string> vars;
  for (std::size_t i = 0; i < items.size(); ++i) vars.push_back(generate_sql_name(ctx, 'c'));

  // ORDER BY: a position or an output name picks a result column; any other
  // key is compiled where the select list is.
  std::vector<OrderKey> keys;
  for (const sql::OrderItem& o : order_by) {
    std::optional<Expr> key;
    if (const auto pos = position_of(o.expr)) {
      if (*pos < 1 || *pos > items.size()) return Unexpected(position_error(o.expr, items.size()));
      key = var(vars[*pos - 1]);
    } else if (const auto* c = o.expr.as<SqlExpr::Column>(); c != nullptr && !c->table) {
      std::vector<std::string> names;
      for (const auto& [n, e] : items) names.push_back(n);
      const std::size_t m = match_sql_name(names, c->name);
      if (m != std::string::npos) key = var(vars[m]);
    }
    if (!key) {
      if (s.distinct) {
        return Unexpected(sql_error("for SELECT DISTINCT, ORDER BY expressions must appear in the select list"));
      }
      key = QDB_TRY(compile_sql_expr(ctx, o.expr, place));
    }
    push_sql_order_key(keys, *key, o.desc, o.nulls_first);
  }

  if (aggregating) {
    // One row per group: the keys and the hoisted aggregates.
    ExprPlacement::Aggregating& agg = std::get<ExprPlacement::Aggregating>(place.v);
    Projection group;
    for (const auto& [k, v] : agg.keys) group.items.push_back(item(k, v));
    for (const auto& [a, v] : agg.aggregates) group.items.push_back(item(a, v));
    out.clauses.push_back(Clause(Clause::With{std::move(group), std::nullopt}));
    if (having) out.clauses.push_back(filter_clause(std::move(*having)));
  }
  Projection p;
  p.star = !s.distinct;
  p.distinct = s.distinct;
  for (std::size_t i = 0; i < items.size(); ++i) p.items.push_back(item(std::move(compiled[i]), vars[i]));
  if (!s.distinct) {
    p.order_by = std::move(keys);
    if (offset) p.skip = ExprBox(QDB_TRY(compile_optional_clause_expr(ctx, **offset, "OFFSET")));
    if (limit) p.limit = ExprBox(QDB_TRY(compile_optional_clause_expr(ctx, **limit, "LIMIT")));
    out.clauses.push_back(Clause(Clause::With{std::move(p), std::nullopt}));
  } else {
    out.clauses.push_back(Clause(Clause::With{std::move(p), std::nullopt}));
    if (!keys.empty() || limit || offset) {
      Projection page;
      page.star = true;
      page.order_by = std::move(keys);
      if (offset) page.skip = ExprBox(QDB_TRY(compile_optional_clause_expr(ctx, **offset, "OFFSET")));
      if (limit) page.limit = ExprBox(QDB_TRY(compile_optional_clause_expr(ctx, **limit, "LIMIT")));
      out.clauses.push_back(Clause(Clause::With{std::move(page), std::nullopt}));
    }
  }
  for (std::size_t i = 0; i < items.size(); ++i) out.columns.emplace_back(items[i].first, vars[i]);
  return out;
}

}  // namespace qdb

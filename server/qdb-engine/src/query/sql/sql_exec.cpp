#include "query/sql/sql_exec.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <type_traits>

#include "query/parser/scope_check.h"
#include "query/sql/sql_compile.h"
#include "query/sql/sql_functions.h"
#include "util/ascii.h"
#include "store/table_store.h"
#include "util/thread_owned.h"

namespace qdb {
namespace {

bool shapes_equal(const SourceShape& a, const SourceShape& b) {
  if (a.v.index() != b.v.index()) return false;
  if (const auto* t = std::get_if<SourceShape::Table>(&a.v)) {
    const auto& u = std::get<SourceShape::Table>(b.v);
    return t->type == u.type && t->columns == u.columns;
  }
  if (const auto* k = std::get_if<SourceShape::Keys>(&a.v)) return k->columns == std::get<SourceShape::Keys>(b.v).columns;
  return true;
}

// The number a table type is recorded under; none when there is no such type.
std::optional<std::uint32_t> type_number(const SqlServices& services, std::string_view name) {
  if (services.tables == nullptr) return std::nullopt;
  const TableTypeEntry* entry = services.tables->table_type_by_name(name);
  if (entry == nullptr) return std::nullopt;
  return entry->schema;
}

// Whether a source value still has the shape the plan recorded, compared in
// place (a row per outer row must not build the column list to compare it).
Result<bool> shape_still(const Value& v, const SqlServices& services, const SourceShape& recorded) {
  if (v.is(Value::Kind::Table)) {
    const auto* was = std::get_if<SourceShape::Table>(&recorded.v);
    if (was == nullptr) return false;
    const TableVal& t = v.as_table();
    if (const auto* s = std::get_if<TableVal::Stored>(&t.form); s != nullptr && services.tables != nullptr) {
      auto record = QDB_TRY(services.tables->table_by_id(s->id));
      if (!record) return Unexpected(query_error("table {} does not exist", s->id));
      const ResolvedTable resolved = QDB_TRY(services.tables->stored_table(s->id, *record));
      if (resolved.schema_number != was->type) return false;
      const auto columns = resolved.schema->user_columns();
      return std::ranges::equal(columns, was->columns, [](const Column& c, const std::string& n) { return c.name == n; });
    }
  }
  if (v.is(Value::Kind::List)) {
    const auto items = v.as_list();
    const auto* was = std::get_if<SourceShape::Keys>(&recorded.v);
    if (!items.empty() && items[0].is(Value::Kind::Map) && was != nullptr) {
      return std::ranges::equal(items[0].as_map(), was->columns,
                                [](const MapEntry& e, const std::string& n) { return e.key == n; });
    }
  }
  const SourceShape shape = QDB_TRY(sql_rows_source(v, services.tables));
  return shapes_equal(shape, recorded);
}

// The values of a cached plan's injects, into `values` (emptied first),
// when the plan still fits; false when it is stale. Errors of evaluation end
// the run.
Result<bool> check_cached(const SqlPlan& plan, const SqlServices& services, std::vector<Value>& values) {
  values.clear();
  for (const auto& [name, number] : plan.types) {
    const auto now = type_number(services, name);
    if (!now || *now != number) return false;
  }
  for (const auto& [name, was_variable] : plan.resolution) {
    const bool is_variable = services.name_visible(name);
    if (is_variable != was_variable) return false;
    if (is_variable && services.params != nullptr && services.params->contains(name)) {
      return Unexpected(EngineError::query(
          fmt::format("SQL: ${} is both a query parameter and a variable; rename one of them", name)));
    }
  }
  values.reserve(plan.injects.size());
  std::size_t next_shape = 0;
  for (const Inject& inject : plan.injects) {
    Value v = QDB_TRY(services.evaluate(inject.expr));
    if (inject.source) {
      if (next_shape >= plan.shapes.size()) return false;
      if (!QDB_TRY(shape_still(v, services, plan.shapes[next_shape]))) return false;
      ++next_shape;
    }
    values.push_back(std::move(v));
  }
  return true;
}

// The walks below admit the same operator forms: each of them is admitted
// when sub admits every operand. None for the forms a walk decides itself
// (literals, parameters, variables, calls, and the rest it refuses).
template <class Node, class Sub>
std::optional<bool> operands_admitted(Node& n, Sub&& sub) {
  using T = std::remove_const_t<Node>;
  if constexpr (std::is_same_v<T, Expr::Property>) {
    return sub(*n.base);
  } else if constexpr (std::is_same_v<T, Expr::Binary> || std::is_same_v<T, Expr::StringPred>) {
    return sub(*n.lhs) && sub(*n.rhs);
  } else if constexpr (std::is_same_v<T, Expr::Not> || std::is_same_v<T, Expr::Unary>) {
    return sub(*n.operand);
  } else if constexpr (std::is_same_v<T, Expr::IsNull>) {
    return sub(*n.expr);
  } else if constexpr (std::is_same_v<T, Expr::In>) {
    return sub(*n.item) && sub(*n.list);
  } else if constexpr (std::is_same_v<T, Expr::List>) {
    return std::ranges::all_of(n.items, [&](auto& c) { return sub(c); });
  } else if constexpr (std::is_same_v<T, Expr::Map>) {
    return std::ranges::all_of(n.entries, [&](auto& kv) { return sub(*kv.second); });
  } else if constexpr (std::is_same_v<T, Expr::Index>) {
    return sub(*n.base) && sub(*n.index);
  } else if constexpr (std::is_same_v<T, Expr::Slice>) {
    return sub(*n.base) && (!n.lo || sub(**n.lo)) && (!n.hi || sub(**n.hi));
  } else if constexpr (std::is_same_v<T, Expr::Case>) {
    if (n.operand && !sub(**n.operand)) return false;
    if (n.else_ && !sub(**n.else_)) return false;
    return std::ranges::all_of(n.branches, [&](auto& b) { return sub(*b.first) && sub(*b.second); });
  } else {
    return std::nullopt;
  }
}

// Whether evaluating e alone gives what a RETURN of it on one empty row
// gives: no aggregate, no row read, no subquery. Parameters it reads other
// than the injects set *statement_param. Deep trees are refused rather
// than walked.
bool direct_expr(const Expr& e, const std::vector<Inject>& injects, bool* statement_param, int depth = 0,
                 const std::string* row = nullptr) {
  if (depth > 64) return false;
  auto sub = [&](const Expr& c) { return direct_expr(c, injects, statement_param, depth + 1, row); };
  if (row != nullptr) {
    // The row variable is read only through a key.
    if (const auto* p = std::get_if<Expr::Property>(&e.v)) {
      if (const auto* v = std::get_if<Expr::Variable>(&p->base->v); v != nullptr && v->name == *row) return true;
    }
  }
  return std::visit(
      [&]<class T>(const T& n) -> bool {
        if constexpr (std::is_same_v<T, Expr::Literal>) {
          return true;
        } else if constexpr (std::is_same_v<T, Expr::Param>) {
          const bool injected = std::ranges::any_of(injects, [&](const Inject& i) { return i.param == n.name; });
          if (!injected) *statement_param = true;
          return true;
        } else if constexpr (std::is_same_v<T, Expr::FunctionCall>) {
          // The compiler hoists SQL aggregates into variables, which this walk
          // refuses already; the names it calls them by are refused as well.
          if (n.distinct || is_aggregate_name(ascii_lower(n.name))) return false;
          return std::ranges::all_of(n.args, sub);
        } else {
          return operands_admitted(n, sub).value_or(false);
        }
      },
      e.v);
}

bool plain_projection(const Projection& p) {
  return !p.distinct && !p.star && p.order_by.empty() && !p.skip && !p.limit && !p.items.empty();
}

// The direct form of a compiled query: UNWIND [0] AS d, WITH e1 AS v1, ...,
// RETURN v1 AS c1, ...; none when it has another.
std::optional<SqlPlan::Direct> direct_form(const Query& q, const std::vector<Inject>& injects) {
  if (q.union_ || q.explain || q.profile || q.clauses.size() != 3) return std::nullopt;
  const auto* unwind = std::get_if<Clause::Unwind>(&q.clauses[0].v);
  const auto* with = std::get_if<Clause::With>(&q.clauses[1].v);
  const auto* ret = std::get_if<Clause::Return>(&q.clauses[2].v);
  if (unwind == nullptr || with == nullptr || ret == nullptr || with->where_) return std::nullopt;
  const auto* one = std::get_if<Expr::List>(&unwind->expr.v);
  if (one == nullptr || one->items.size() != 1 || !one->items[0].is<Expr::Literal>()) return std::nullopt;
  const Projection& w = with->projection;
  const Projection& r = ret->projection;
  if (!plain_projection(w) || !plain_projection(r) || w.items.size() != r.items.size()) return std::nullopt;
  SqlPlan::Direct out;
  for (std::size_t i = 0; i < r.items.size(); ++i) {
    const auto* v = std::get_if<Expr::Variable>(&r.items[i].expr.v);
    if (v == nullptr || !w.items[i].alias || v->name != *w.items[i].alias) return std::nullopt;
    if (!direct_expr(w.items[i].expr, injects, &out.reads_statement_params)) return std::nullopt;
    out.columns.push_back(r.items[i].alias ? *r.items[i].alias : v->name);
    out.items.push_back(w.items[i].expr);
  }
  return out;
}

// Rewrites each `row.key` in e into the variable of that key, adding keys
// to `reads` as they come; false when e reads the row otherwise, or holds
// something this walk does not look into (a subquery, a pattern, a scope
// of its own). Deep trees are refused rather than walked.
struct RowReads {
  const std::string& row;
  std::vector<std::string> columns;
  std::vector<std::string> vars;

  const std::string& var_of(const std::string& key) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (columns[i] == key) return vars[i];
    }
    columns.push_back(key);
    vars.push_back(fmt::format("{}\x01{}", row, columns.size()));
    return vars.back();
  }

  bool rewrite(Expr& e, int depth = 0) {
    if (depth > 64) return false;
    auto sub = [&](Expr& c) { return rewrite(c, depth + 1); };
    if (auto* p = std::get_if<Expr::Property>(&e.v)) {
      if (const auto* v = std::get_if<Expr::Variable>(&p->base->v); v != nullptr && v->name == row) {
        e = Expr(Expr::Variable{var_of(p->key)});
        return true;
      }
      return sub(*p->base);
    }
    return std::visit(
        [&]<class T>(T& n) -> bool {
          if constexpr (std::is_same_v<T, Expr::Literal> || std::is_same_v<T, Expr::Param> ||
                        std::is_same_v<T, Expr::CountStar>) {
            return true;
          } else if constexpr (std::is_same_v<T, Expr::Variable>) {
            return n.name != row;
          } else if constexpr (std::is_same_v<T, Expr::FunctionCall>) {
            return std::ranges::all_of(n.args, sub);
          } else {
            return operands_admitted(n, sub).value_or(false);
          }
        },
        e.v);
  }

  bool rewrite(Projection& p) {
    if (!std::ranges::all_of(p.items, [&](ReturnItem& i) { return rewrite(i.expr); })) return false;
    if (!std::ranges::all_of(p.order_by, [&](OrderKey& k) { return rewrite(k.expr); })) return false;
    return (!p.skip || rewrite(**p.skip)) && (!p.limit || rewrite(**p.limit));
  }
};

// Calls f on each direct child of e among the kinds a column read admits
// (RowReads::rewrite); E is Expr or const Expr.
template <class E, class F>
void each_child(E& e, F&& f) {
  std::visit(
      [&]<class T>(T& n) {
        using U = std::remove_const_t<T>;
        if constexpr (std::is_same_v<U, Expr::Property>) {
          f(*n.base);
        } else if constexpr (std::is_same_v<U, Expr::Binary> || std::is_same_v<U, Expr::StringPred>) {
          f(*n.lhs);
          f(*n.rhs);
        } else if constexpr (std::is_same_v<U, Expr::Not> || std::is_same_v<U, Expr::Unary>) {
          f(*n.operand);
        } else if constexpr (std::is_same_v<U, Expr::IsNull>) {
          f(*n.expr);
        } else if constexpr (std::is_same_v<U, Expr::In>) {
          f(*n.item);
          f(*n.list);
        } else if constexpr (std::is_same_v<U, Expr::List>) {
          for (auto& c : n.items) f(c);
        } else if constexpr (std::is_same_v<U, Expr::Map>) {
          for (auto& kv : n.entries) f(*kv.second);
        } else if constexpr (std::is_same_v<U, Expr::Index>) {
          f(*n.base);
          f(*n.index);
        } else if constexpr (std::is_same_v<U, Expr::Slice>) {
          f(*n.base);
          if (n.lo) f(**n.lo);
          if (n.hi) f(**n.hi);
        } else if constexpr (std::is_same_v<U, Expr::FunctionCall>) {
          for (auto& c : n.args) f(c);
        } else if constexpr (std::is_same_v<U, Expr::Case>) {
          if (n.operand) f(**n.operand);
          for (auto& b : n.branches) {
            f(*b.first);
            f(*b.second);
          }
          if (n.else_) f(**n.else_);
        }
      },
      e.v);
}

// Counts the reads of each variable of `vars` in e.
void count_reads(const Expr& e, const std::vector<std::string>& vars, std::vector<std::size_t>& counts) {
  if (const auto* v = std::get_if<Expr::Variable>(&e.v)) {
    for (std::size_t i = 0; i < vars.size(); ++i) counts[i] += vars[i] == v->name;
    return;
  }
  each_child(e, [&](const Expr& c) { count_reads(c, vars, counts); });
}

// Hoists the aggregates' first arguments of the fed projection into derived
// cells (see SqlPlan::Derived).
void derive_aggregate_args(SqlPlan::ColumnRead& cr) {
  Projection* p = nullptr;
  if (auto* w = std::get_if<Clause::With>(&cr.feed.v)) p = &w->projection;
  if (auto* r = std::get_if<Clause::Return>(&cr.feed.v)) p = &r->projection;
  if (p == nullptr) return;
  // Aggregates sit at most a CASE or an operator or two below an item.
  auto hoist = [&](auto& self, Expr& e, int depth) -> void {
    if (depth > 8) return;
    if (auto* f = std::get_if<Expr::FunctionCall>(&e.v)) {
      if (is_aggregate_name(ascii_lower(f->name))) {
        if (f->args.empty() || f->args[0].is<Expr::Variable>() || f->args[0].is<Expr::Literal>()) return;
        const auto same = std::ranges::find_if(cr.derived, [&](const SqlPlan::Derived& d) {
          return cypher_expr_equal(d.expr, f->args[0]);
        });
        std::string var;
        if (same != cr.derived.end()) {
          var = same->var;
        } else {
          var = fmt::format("\x01" "derived{}", cr.derived.size());
          cr.derived.push_back(SqlPlan::Derived{var, f->args[0], std::nullopt, {}});
        }
        f->args[0] = Expr(Expr::Variable{std::move(var)});
        return;
      }
    }
    each_child(e, [&](Expr& c) { self(self, c, depth + 1); });
  };
  for (ReturnItem& i : p->items) hoist(hoist, i.expr, 0);
  if (cr.derived.empty()) return;
  // Direct calls, and which cells they may take.
  std::vector<std::size_t> counts(cr.vars.size(), 0);
  for (const Expr& f : cr.filters) count_reads(f, cr.vars, counts);
  for (const SqlPlan::Derived& d : cr.derived) count_reads(d.expr, cr.vars, counts);
  for (const ReturnItem& i : p->items) count_reads(i.expr, cr.vars, counts);
  for (const OrderKey& k : p->order_by) count_reads(k.expr, cr.vars, counts);
  if (const auto* w = std::get_if<Clause::With>(&cr.feed.v); w != nullptr && w->where_) {
    count_reads(**w->where_, cr.vars, counts);
  }
  if (p->skip) count_reads(**p->skip, cr.vars, counts);
  if (p->limit) count_reads(**p->limit, cr.vars, counts);
  for (SqlPlan::Derived& d : cr.derived) {
    const auto* f = std::get_if<Expr::FunctionCall>(&d.expr.v);
    if (f == nullptr || f->distinct) continue;
    const std::string lower = ascii_lower(f->name);
    const auto suffix = hidden_sql_suffix(lower);
    if (!suffix || *suffix == "seek" || *suffix == "typed" || *suffix == "owner") continue;
    std::vector<SqlPlan::DerivedArg> args;
    for (const Expr& a : f->args) {
      if (const auto* l = std::get_if<Expr::Literal>(&a.v)) {
        args.push_back({std::nullopt, false, l->value});
        continue;
      }
      const auto* v = std::get_if<Expr::Variable>(&a.v);
      const auto at = v == nullptr ? cr.vars.end() : std::ranges::find(cr.vars, v->name);
      if (at == cr.vars.end()) break;
      const auto cell = static_cast<std::size_t>(at - cr.vars.begin());
      args.push_back({cell, counts[cell] == 1, Value()});
    }
    if (args.size() != f->args.size()) continue;
    d.function = std::string(*suffix);
    d.args = std::move(args);
  }
}

// The column read of a compiled query: UNWIND $source AS row, then only
// WITH and RETURN clauses that read the row through constant keys; none
// for any other query.
std::optional<SqlPlan::ColumnRead> column_read_form(const Query& q, const std::vector<Inject>& injects,
                                                    const std::vector<SourceShape>& shapes) {
  if (q.union_ || q.explain || q.profile || q.clauses.size() < 2) return std::nullopt;
  const auto* unwind = std::get_if<Clause::Unwind>(&q.clauses[0].v);
  if (unwind == nullptr) return std::nullopt;
  const auto* param = std::get_if<Expr::Param>(&unwind->expr.v);
  if (param == nullptr) return std::nullopt;
  std::size_t shape = 0;
  bool table = false;
  for (const Inject& i : injects) {
    if (i.param == param->name) {
      table = i.source && shape < shapes.size() && std::holds_alternative<SourceShape::Table>(shapes[shape].v);
      break;
    }
    if (i.source) ++shape;
  }
  if (!table) return std::nullopt;
  RowReads reads{unwind->var, {}, {}};
  std::vector<Expr> filters;
  std::optional<Clause> feed;
  auto tail = std::make_shared<Query>();
  for (std::size_t c = 1; c < q.clauses.size(); ++c) {
    Clause clause = q.clauses[c];
    if (auto* w = std::get_if<Clause::With>(&clause.v)) {
      const Projection& p = w->projection;
      const bool filter = p.star && p.items.empty() && p.order_by.empty() && !p.skip && !p.limit && !p.distinct;
      if (!feed && filter && w->where_) {
        if (!reads.rewrite(**w->where_)) return std::nullopt;
        filters.push_back(std::move(**w->where_));
        continue;
      }
      if (!feed && p.star) return std::nullopt;
      if (!reads.rewrite(w->projection) || (w->where_ && !reads.rewrite(**w->where_))) return std::nullopt;
    } else if (auto* r = std::get_if<Clause::Return>(&clause.v)) {
      if (r->projection.star || !reads.rewrite(r->projection)) return std::nullopt;
    } else {
      return std::nullopt;
    }
    if (!feed) {
      feed = std::move(clause);
    } else {
      tail->clauses.push_back(std::move(clause));
    }
  }
  if (!feed) return std::nullopt;
  SqlPlan::ColumnRead out{param->name, std::move(reads.columns), std::move(reads.vars), std::move(filters), {},
                          std::move(*feed), std::move(tail)};
  derive_aggregate_args(out);
  return out;
}

// The seek form of a compiled query: UNWIND of the seek call AS row, any
// number of WITH * WHERE filters, WITH e1 AS v1, ..., RETURN v1 AS c1, ...;
// none when it has another.
// With `rows_param`, the same over UNWIND of that parameter instead.
std::optional<SqlPlan::Seek> seek_form(const Query& q, const std::vector<Inject>& injects,
                                       std::string_view rows_param = {}) {
  if (q.union_ || q.explain || q.profile || q.clauses.size() < 3) return std::nullopt;
  const auto* unwind = std::get_if<Clause::Unwind>(&q.clauses[0].v);
  if (unwind == nullptr) return std::nullopt;
  SqlPlan::Seek out{unwind->expr, unwind->var, {}, {}, {}, false, std::nullopt, std::nullopt};
  bool paged_seek = false;
  if (!rows_param.empty()) {
    const auto* param = std::get_if<Expr::Param>(&unwind->expr.v);
    if (param == nullptr || param->name != rows_param) return std::nullopt;
  } else {
    const auto* call = std::get_if<Expr::FunctionCall>(&unwind->expr.v);
    if (call == nullptr || call->name != hidden_sql_function("seek")) return std::nullopt;
    for (const Expr& a : call->args) {
      if (!direct_expr(a, injects, &out.reads_statement_params)) return std::nullopt;
    }
    paged_seek = call->args.size() == 11;
  }
  std::size_t c = 1;
  for (; c + 2 < q.clauses.size(); ++c) {
    const auto* w = std::get_if<Clause::With>(&q.clauses[c].v);
    if (w == nullptr || !w->where_) return std::nullopt;
    const Projection& p = w->projection;
    if (!p.star || !p.items.empty() || !p.order_by.empty() || p.skip || p.limit || p.distinct) return std::nullopt;
    if (!direct_expr(**w->where_, injects, &out.reads_statement_params, 0, &out.row)) return std::nullopt;
    out.filters.push_back(**w->where_);
  }
  if (c + 2 != q.clauses.size()) return std::nullopt;
  const auto* with = std::get_if<Clause::With>(&q.clauses[c].v);
  const auto* ret = std::get_if<Clause::Return>(&q.clauses[c + 1].v);
  if (with == nullptr || ret == nullptr || with->where_) return std::nullopt;
  const Projection& w = with->projection;
  const Projection& r = ret->projection;
  // A seek that stops at the page gives its rows in the ORDER BY's order
  // already, so the page is taken from them as they come.
  Projection unpaged;
  const Projection* items = &w;
  if (paged_seek && !w.distinct && !w.star && (!w.order_by.empty() || w.skip || w.limit)) {
    if (w.skip && !direct_expr(**w.skip, injects, &out.reads_statement_params)) return std::nullopt;
    if (w.limit && !direct_expr(**w.limit, injects, &out.reads_statement_params)) return std::nullopt;
    if (w.skip) out.skip = **w.skip;
    if (w.limit) out.limit = **w.limit;
    unpaged.items = w.items;
    items = &unpaged;
  }
  if (!plain_projection(*items) || !plain_projection(r) || w.items.size() != r.items.size()) return std::nullopt;
  for (std::size_t i = 0; i < r.items.size(); ++i) {
    const auto* v = std::get_if<Expr::Variable>(&r.items[i].expr.v);
    if (v == nullptr || !w.items[i].alias || v->name != *w.items[i].alias) return std::nullopt;
    if (!direct_expr(w.items[i].expr, injects, &out.reads_statement_params, 0, &out.row)) return std::nullopt;
    out.columns.push_back(r.items[i].alias ? *r.items[i].alias : v->name);
    out.items.push_back(w.items[i].expr);
  }
  return out;
}

// This thread's copy of a block's cached pointer, valid while the block's
// version stays. Only the outermost reuse on a thread holds it, since a
// nested block would replace it under its caller. `params` holds one entry
// per inject of `plan` (`cells` point into it), refilled for each run of a
// plan that reads no statement parameter, so a run per outer row builds no
// map; its values are dropped after each run.
struct PlanSlot {
  std::uint64_t block = 0;
  std::uint64_t version = 0;
  std::shared_ptr<const SqlPlan> plan;
  bool in_use = false;
  std::vector<Value> values;
  Params params;
  std::vector<Value*> cells;
};
constinit thread_local ThreadOwned<PlanSlot> t_plan_slot;

std::shared_ptr<const SqlPlan> load_plan(const SqlBlock& block, std::uint64_t* version) {
  return block.plan.with([&](const auto& p) {
    *version = block.plan_version.load(std::memory_order_relaxed);
    return p;
  });
}

void store_plan(const SqlBlock& block, std::shared_ptr<const SqlPlan> plan) {
  block.plan.with([&](auto& p) {
    p = std::move(plan);
    block.plan_version.fetch_add(1, std::memory_order_release);
  });
}

// Whether a run of the plan reads statement parameters beside its injects:
// a direct or seek plan reads only those its expressions name.
bool reads_statement_params(const SqlPlan& plan) {
  return plan.direct ? plan.direct->reads_statement_params : plan.seek ? plan.seek->reads_statement_params : true;
}

Params direct_params(const SqlPlan& plan, const SqlServices& services, std::vector<Value> values) {
  return build_block_params(plan.injects, reads_statement_params(plan) ? services.params : nullptr, std::move(values));
}

// Sets the slot's parameter map up for its plan's injects.
void prepare_slot_params(PlanSlot& slot) {
  slot.params.clear();
  slot.cells.clear();
  if (!slot.plan || reads_statement_params(*slot.plan)) return;
  for (const Inject& inject : slot.plan->injects) slot.params.try_emplace(inject.param);
  for (const Inject& inject : slot.plan->injects) slot.cells.push_back(&slot.params.find(inject.param)->second);
}

}  // namespace

std::optional<SqlPlan::Direct> sql_direct_form(const Query& q, const std::vector<Inject>& injects) {
  return direct_form(q, injects);
}

std::optional<SqlPlan::Seek> sql_rows_form(const Query& q, const std::vector<Inject>& injects,
                                           std::string_view rows_param) {
  return seek_form(q, injects, rows_param);
}

Result<bool> sql_plan_still_fits(const SqlPlan& plan, const SqlServices& services, std::vector<Value>& values) {
  return check_cached(plan, services, values);
}

Result<bool> with_reusable_sql_plan(const SqlBlock& block, const SqlServices& services,
                                    FunctionRef<Result<>(const SqlPlan& plan, const Params& params)> f) {
  PlanSlot& slot = *t_plan_slot;
  if (slot.in_use) {
    // A block run inside the outer one's run: its own copies throughout.
    std::uint64_t version = 0;
    const std::shared_ptr<const SqlPlan> held = load_plan(block, &version);
    if (!held) return false;
    std::vector<Value> values;
    if (!QDB_TRY(check_cached(*held, services, values))) return false;
    QDB_TRY(f(*held, direct_params(*held, services, std::move(values))));
    return true;
  }
  if (slot.block != block.id || slot.version != block.plan_version.load(std::memory_order_acquire)) {
    slot.plan = load_plan(block, &slot.version);
    slot.block = block.id;
    prepare_slot_params(slot);
  }
  if (!slot.plan) return false;
  const SqlPlan& plan = *slot.plan;
  slot.in_use = true;
  struct Release {
    PlanSlot& slot;
    ~Release() {
      for (Value* cell : slot.cells) *cell = Value();
      slot.values.clear();
      slot.in_use = false;
    }
  } release{slot};
  if (!QDB_TRY(check_cached(plan, services, slot.values))) return false;
  if (slot.cells.size() == plan.injects.size() && !reads_statement_params(plan)) {
    for (std::size_t i = 0; i < slot.cells.size(); ++i) *slot.cells[i] = std::move(slot.values[i]);
    QDB_TRY(f(plan, slot.params));
    return true;
  }
  QDB_TRY(f(plan, direct_params(plan, services, std::move(slot.values))));
  return true;
}

Params build_block_params(const std::vector<Inject>& injects, const Params* params, std::vector<Value> values) {
  Params out = params != nullptr ? *params : Params{};
  for (std::size_t i = 0; i < injects.size() && i < values.size(); ++i) {
    out.insert_or_assign(injects[i].param, std::move(values[i]));
  }
  return out;
}

Result<SqlRunnable> execute_sql_block(const SqlBlock& block, const SqlServices& services) {
  std::uint64_t version = 0;
  std::shared_ptr<const SqlPlan> cached = load_plan(block, &version);
  if (cached) {
    std::vector<Value> values;
    if (QDB_TRY(check_cached(*cached, services, values))) {
      Params params = direct_params(*cached, services, std::move(values));
      return SqlRunnable{std::move(cached), std::move(params)};
    }
    cached.reset();
  }
  const auto* query = std::get_if<sql::Query>(&block.stmt.v);
  if (query == nullptr) return Unexpected(sql_error("a change to a table runs only in CALL (\u2026) SQL { \u2026 }"));
  SqlCompileContext ctx(services);
  CompiledSqlQuery compiled = QDB_TRY(compile_sql_query(ctx, *query));
  auto plan = std::make_shared<SqlPlan>();
  plan->query = std::make_shared<const Query>(std::move(compiled.query));
  plan->injects = std::move(ctx.injects);
  plan->resolution = std::move(ctx.resolution);
  plan->shapes = std::move(ctx.shapes);
  plan->types = std::move(ctx.types);
  plan->direct = direct_form(*plan->query, plan->injects);
  if (!plan->direct) plan->seek = seek_form(*plan->query, plan->injects);
  if (!plan->direct && !plan->seek) plan->column_read = column_read_form(*plan->query, plan->injects, plan->shapes);
  Params params = build_block_params(plan->injects, services.params, std::move(ctx.inject_values));
  std::shared_ptr<const SqlPlan> shared = std::move(plan);
  store_plan(block, shared);
  return SqlRunnable{std::move(shared), std::move(params)};
}

}  // namespace qdb

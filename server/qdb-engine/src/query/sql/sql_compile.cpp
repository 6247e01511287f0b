/*
 * Compiles a parsed SQL query into Cypher clauses. compile_sql_query handles the WITH entries and
 * gives the body to compile_sql_select or compile_sql_setop, which come back to it for nested
 * queries. All steps share one SqlCompileContext, which holds the scope frames for name lookup,
 * the visible CTEs, the outer values already fetched and the counter for generated names. A FROM
 * item becomes a clause that binds a generated row variable, and columns become property reads on
 * that variable. FROM has to be compiled first, because the later parts of a SELECT resolve their
 * names against the sources it pushed.
 */
#include "query/sql/sql_compile.h"

#include <fmt/format.h>

#include "query/sql/sql_render.h"
#include "query/sql/sql_rename.h"
#include "store/table_store.h"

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

// WITH * WHERE cond: the star keeps the variables in scope, so the clause only drops rows.
Clause filter_clause(Expr cond) {
  Projection p;
  p.star = true;
  return Clause(Clause::With{std::move(p), ExprBox(std::move(cond))});
}

Clause call_clause(Query q) { return Clause(Clause::CallSubquery{Box<Query>(std::move(q))}); }

// Counts one level of the recursive compile steps for as long as it lives.
class DepthLevel {
 public:
  // The level is counted before check runs, and the destructor takes it back on an error return as
  // well. A constructor cannot return a Result, so a caller has to call check itself right after;
  // a depth equal to kMaxQueryDepth still passes.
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
  // A frame pushed with barrier set ends the outward walk of resolve_sql_column; without it, names
  // not found here are looked for in the frames below.
  ScopePush(SqlCompileContext& ctx, bool barrier) : ctx_(ctx) { ctx_.scopes.push_back(ScopeFrame{{}, barrier}); }
  ScopePush(const ScopePush&) = delete;
  ScopePush& operator=(const ScopePush&) = delete;
  ~ScopePush() { ctx_.scopes.pop_back(); }

 private:
  SqlCompileContext& ctx_;
};

// match_sql_name takes a span of names, so one name is lent to it as a span of length 1. Table
// names, CTE names and column names are thus compared by one rule.
bool fold_equal(std::string_view a, std::string_view b) {
  const std::string s(a);
  return match_sql_name(std::span<const std::string>(&s, 1), b) != std::string::npos;
}

// The final RETURN of a compiled query, its aliases replaced by generated
// names, so the columns cannot meet an outer variable of the same name.
std::vector<std::string> return_generated(SqlCompileContext& ctx, Query& q) {
  // The last clause has to be a RETURN, or std::get throws; compile_sql_query ends its queries
  // with one. The names come back in column order, so vars[i] stands for column i.
  std::vector<std::string> vars;
  auto& ret = std::get<Clause::Return>(q.clauses.back().v);
  for (ReturnItem& it : ret.projection.items) {
    vars.push_back(generate_sql_name(ctx, 'c'));
    it.alias = vars.back();
  }
  return vars;
}

// Tells a literal integer, which means an output column counted from 1, from any other expression,
// which gives nullopt. A literal below 1 comes back as 0, so callers can refuse it with the same
// range test that catches a position past the last column.
std::optional<std::size_t> position_of(const SqlExpr& e) {
  const auto* l = e.as<SqlExpr::Literal>();
  if (l == nullptr || !l->value.is(Value::Kind::Int)) return std::nullopt;
  const std::int64_t p = l->value.as_int();
  return p < 1 ? std::size_t{0} : static_cast<std::size_t>(p);
}

// Only for an expression that position_of accepted, as the literal is read without a check. The
// message shows the value as written, not the 0 that position_of gives for values below 1.
EngineError position_error(const SqlExpr& e, std::size_t n) {
  return sql_error(fmt::format("ORDER BY or GROUP BY position {} is not between 1 and {}",
                               e.as<SqlExpr::Literal>()->value.as_int(), n));
}

}  // namespace

EngineError sql_error(std::string_view message) { return EngineError::query("SQL: " + std::string(message)); }

// The leading U+0001 character sets these names apart from ordinary ones. The counter is shared by
// all letters, so a call with 'c' and then one with 'r' get the numbers n and n + 1, and
// uniqueness never rests on the letter.
std::string generate_sql_name(SqlCompileContext& ctx, char letter) {
  std::string out = "\x01";
  out += letter;
  out += std::to_string(++ctx.names);
  return out;
}

std::string hidden_sql_function(std::string_view name) { return "\x01sql." + std::string(name); }

// Equality is decided by the diagnostic text; the index test before it saves rendering two
// expressions of different kinds. A field of Expr that debug_string left out would make different
// expressions equal here, and GROUP BY keys, sort keys and injected values would then be merged
// wrongly.
bool cypher_expr_equal(const Expr& a, const Expr& b) {
  return a.v.index() == b.v.index() && debug_string(a) == debug_string(b);
}

Expr make_property_access(Expr base, std::string key) {
  return Expr(Expr::Property{ExprBox(std::move(base)), std::move(key)});
}

// Wraps the query in a CALL and renames in a new RETURN instead of editing the aliases inside.
// That also works for a UNION, where each part has a RETURN of its own. The lists are paired by
// index, and names beyond the shorter one are dropped.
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

// Names are compared exactly and pair by pair, which is quadratic in the number of columns.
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

// Nulls are placed by an IS NULL key of their own ahead of the value key. By default they come
// first when ascending and last when descending: for ASC, nulls_desc is true, and true sorts
// before false in a descending key. An explicit NULLS FIRST or LAST overrides this whatever the
// direction.
void push_sql_order_key(std::vector<OrderKey>& keys, const Expr& e, bool desc, std::optional<bool> nulls_first) {
  const bool nulls_desc = nulls_first ? *nulls_first : !desc;
  keys.push_back(OrderKey{Expr(Expr::IsNull{ExprBox(e), false}), nulls_desc});
  keys.push_back(OrderKey{e, desc});
}

// Replaces a variable, or the variable under a chain of property reads; any other expression comes
// back unchanged, with the variables inside it untouched. With the pair x and y.z, the expression
// x.a.b becomes y.z.a.b.
Expr substitute_projected_variable(const Expr& e, const std::vector<std::pair<std::string, Expr>>& pairs) {
  if (const auto* v = std::get_if<Expr::Variable>(&e.v)) {
    for (const auto& [name, expr] : pairs) {
      if (name == v->name) return expr;
    }
    return e;
  }
  if (const auto* p = std::get_if<Expr::Property>(&e.v)) {
    // The chain rebuilt from its lowest read up, in a loop.
    const auto chain = property_chain(*p);
    Expr out = substitute_projected_variable(*chain.back()->base, pairs);
    for (std::size_t i = chain.size(); i-- > 0;) out = make_property_access(std::move(out), chain[i]->key);
    return out;
  }
  return e;
}

// --- Name resolution.

Result<Expr> resolve_sql_column(SqlCompileContext& ctx, const std::optional<std::string>& table,
                                std::string_view name) {
  // Builds the read of a resolved column and counts it: a hit in the innermost frame is an inner
  // read, one in any frame below it an outer read.
  const auto found = [&](std::size_t frame, const ScopeSource& src, std::string_view column) {
    if (frame + 1 == ctx.scopes.size()) {
      ++ctx.inner_reads;
    } else {
      ++ctx.outer_reads;
    }
    return make_property_access(var(src.row_variable), std::string(column));
  };
  // An unqualified name is searched from the innermost frame outward. In each frame the sources
  // with known columns are asked first. Only if none has the name may a source with unknown
  // columns take it, and only when there is a single such source, as nothing would tell which of
  // two holds it.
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
        // A column merged by USING is passed over in the joined table, so after a JOIN b USING
        // (id) a bare id is found once, in a, and is not ambiguous.
        bool merged = false;
        for (const std::string& h : src.hidden) merged = merged || h == col;
        if (merged) continue;
        ++hits;
        hit = &src;
        // After a column list, columns holds the new names and keys the names the row maps really
        // use, at the same index.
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
      // The name is taken as written: with unknown columns there is nothing to check it against
      // while compiling.
      if (hits == 1) return found(f, *hit, name);
      // The barrier frame itself has been searched by now; only the frames below it are cut off.
      if (frame.barrier) break;
    }
    return Unexpected(sql_error(fmt::format("no such column: {}", name)));
  }
  // With a table name, the innermost frame that has a matching binding decides. If that source's
  // columns are known and lack the name, the search ends in an error and does not go on to a table
  // of the same name further out.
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
  // This pass only picks the message. It ignores barriers, so a table that exists but cannot be
  // read from here is reported as a missing column instead of a missing table.
  for (const ScopeFrame& frame : ctx.scopes) {
    for (const ScopeSource& src : frame.sources) {
      if (src.binding && *src.binding == *table) {
        return Unexpected(sql_error(fmt::format("no such column: {}.{}", *table, name)));
      }
    }
  }
  return Unexpected(sql_error(fmt::format("no such table: {}", *table)));
}

// A $name may stand for a query parameter or for an outer variable. The result is true for a
// variable; false means a parameter, or a name that is neither and is not known as hidden, which
// raises no error at this point.
Result<bool> resolve_sql_param(SqlCompileContext& ctx, std::string_view name) {
  const bool is_variable = ctx.services.name_visible(name);
  const std::string key(name);
  const bool is_param = ctx.services.params != nullptr && ctx.services.params->contains(key);
  if (is_param && is_variable) {
    return Unexpected(EngineError::query(
        fmt::format("SQL: ${} is both a query parameter and a variable; rename one of them", name)));
  }
  // Asked only when the name is not a parameter, so a parameter stays usable although a hidden
  // variable shares its name.
  if (!is_param && !is_variable && ctx.services.name_hidden(name)) {
    return Unexpected(sql_error(fmt::format(
        "${} names a variable that this CALL SQL does not import; add it to the scope, as in CALL (\u2026, {}) SQL "
        "{{ \u2026 }}",
        name, name)));
  }
  // The name is recorded once, at its first use, with the meaning chosen for it.
  bool seen = false;
  for (const auto& [n, v] : ctx.resolution) seen = seen || n == name;
  if (!seen) ctx.resolution.emplace_back(key, is_variable);
  return is_variable;
}

// The path must not be empty. Its first word is the variable or parameter, and the rest become
// property reads: the words a, b and c give a.b.c. A first word without the $ that is no visible
// variable is an error here, as the caller has already tried the CTEs.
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

// Evaluates an outer expression while compiling and hands its value to the compiled query as a
// generated parameter. An expression already injected for the same use is not evaluated again; its
// parameter name and value are returned as they are.
Result<std::pair<std::string, Value>> inject_outer_value(SqlCompileContext& ctx, const Expr& e, bool source) {
  for (std::size_t i = 0; i < ctx.injects.size(); ++i) {
    if (ctx.injects[i].source == source && cypher_expr_equal(ctx.injects[i].expr, e)) {
      return std::pair<std::string, Value>(ctx.injects[i].param, ctx.inject_values[i]);
    }
  }
  // Whatever can fail runs before the first push, so an error leaves the lists in step. injects
  // and inject_values share their index; shapes gains an entry for row sources only and is counted
  // separately.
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

// WITH entries are compiled in order, and each is added to ctx.ctes only after its own query, so
// it sees the entries before it but neither itself nor later ones. They are taken off the list
// again at the end, which limits them to this query. Whatever the body, the result ends in a
// RETURN under the SQL column names.
Result<CompiledSqlQuery> compile_sql_query(SqlCompileContext& ctx, const sql::Query& q) {
  DepthLevel level(ctx);
  QDB_TRY(level.check());
  const std::size_t ctes_before = ctx.ctes.size();
  for (const sql::Cte& cte : q.ctes) {
    Result<CompiledSqlQuery> compiled = [&]() -> Result<CompiledSqlQuery> {
      // The empty barrier frame stops the entry's query from reading columns of the query around
      // it.
      ScopePush frame(ctx, true);
      const std::size_t mark = ctx.ctes.size();
      auto r = compile_sql_query(ctx, *cte.query);
      // Runs before the result is looked at, so entries that a failed inner query left on the list
      // are removed too.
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
    // These names become the keys of the row maps that collect_rows builds, and a map cannot hold
    // two values under one key.
    QDB_TRY(check_output_names(columns));
    CteEntry entry;
    entry.name = cte.name;
    entry.columns = std::move(columns);
    entry.query = std::move(compiled->query);
    // Done once for the stored query; each reference then pairs vars with columns by index.
    entry.vars = return_generated(ctx, entry.query);
    ctx.ctes.push_back(std::move(entry));
  }
  CompiledSqlQuery out;
  if (const auto* sel = std::get_if<sql::Select>(&q.body.v)) {
    // ORDER BY, LIMIT and OFFSET go into the SELECT because a sort key may read source columns
    // that are not in the output, and those are out of reach once the SELECT is compiled.
    CompiledSelect s = QDB_TRY(compile_sql_select(ctx, *sel, q.order_by, q.limit, q.offset));
    out.query.clauses = std::move(s.clauses);
    std::vector<ReturnItem> items;
    for (const auto& [name, v] : s.columns) {
      items.push_back(item(var(v), name));
      out.columns.push_back(name);
    }
    out.query.clauses.push_back(return_clause(std::move(items)));
  } else {
    // A set operation offers only its output columns to ORDER BY, so sorting and paging are added
    // after it in a WITH of their own. The CALL in front makes the generated column variables
    // readable there.
    CompiledSetOp set = QDB_TRY(compile_sql_setop(ctx, q.body));
    out.query.clauses.push_back(call_clause(std::move(set.query)));
    if (!q.order_by.empty() || q.limit || q.offset) {
      Projection p;
      p.star = true;
      for (const sql::OrderItem& o : q.order_by) {
        // A placeholder, as the key needs a value before the branch is known; both branches
        // replace it.
        Expr key = var("");
        // A position picks the generated variable directly: ORDER BY 2 sorts on vars[1].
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

// The return after the switch is for a value outside the enum; the three cases cover the declared
// ones.
const char* setop_name(sql::SetOpKind op) {
  switch (op) {
    case sql::SetOpKind::Union: return "UNION";
    case sql::SetOpKind::Intersect: return "INTERSECT";
    case sql::SetOpKind::Except: return "EXCEPT";
  }
  return "UNION";
}

// One side of a set operation: a query returning its columns under `vars`
// (generated on the first side, shared by the others).
Result<std::pair<Query, std::vector<std::string>>> compile_side(SqlCompileContext& ctx, const sql::QueryBody& b,
                                                                std::vector<std::string>& vars,
                                                                std::optional<sql::SetOpKind> op) {
  // The first side is compiled without an operator and fills vars; every later side must have as
  // many columns and gets its aliases overwritten with those same names, since the parts of a
  // Cypher UNION have to return equal column names. The SQL names are returned separately, and the
  // caller keeps those of the first side.
  Query q;
  std::vector<std::string> names;
  if (const auto* sel = std::get_if<sql::Select>(&b.v)) {
    CompiledSelect s = QDB_TRY(compile_sql_select(ctx, *sel, {}, std::nullopt, std::nullopt));
    q.clauses = std::move(s.clauses);
    std::vector<ReturnItem> items;
    for (const auto& [name, v] : s.columns) {
      // The empty alias does not last: the loop at the end sets it from vars.
      items.push_back(item(var(v), ""));
      names.push_back(name);
    }
    q.clauses.push_back(return_clause(std::move(items)));
  } else if (const auto* inner = std::get_if<sql::QueryBox>(&b.v)) {
    // Entries of a WITH inside the parentheses must not be visible to the other side, on an error
    // return included.
    const std::size_t ctes = ctx.ctes.size();
    auto c = compile_sql_query(ctx, **inner);
    ctx.ctes.erase(ctx.ctes.begin() + static_cast<std::ptrdiff_t>(ctes), ctx.ctes.end());
    if (!c) return Unexpected(std::move(c.error()));
    q = std::move(c->query);
    names = std::move(c->columns);
  } else {
    CompiledSetOp s = QDB_TRY(compile_sql_setop(ctx, b));
    // Reached when a right side is itself a set operation. Its query may go on in UNION tails,
    // where setting the aliases of one RETURN would leave the other parts as they were. Renaming
    // vars to themselves puts the whole behind a CALL with a single RETURN that the loop below can
    // change.
    q = rename_result_columns(std::move(s.query), s.vars, s.vars);
    names = std::move(s.names);
  }
  if (!op) {
    for (std::size_t i = 0; i < names.size(); ++i) vars.push_back(generate_sql_name(ctx, 'c'));
  } else if (vars.size() != names.size()) {
    return Unexpected(sql_error(
        fmt::format("the two sides of {} return {} and {} columns", setop_name(*op), vars.size(), names.size())));
  }
  auto& ret = std::get<Clause::Return>(q.clauses.back().v);
  for (std::size_t i = 0; i < ret.projection.items.size(); ++i) ret.projection.items[i].alias = vars[i];
  return std::pair<Query, std::vector<std::string>>(std::move(q), std::move(names));
}

// The parts of a UNION chain linked into one query, each tail distinct or
// ALL as written.
Query link_union(std::vector<Query> parts, const std::vector<bool>& all) {
  // Built from the last part backward, because each part owns what follows it. all[i] belongs to
  // the operator between parts i and i + 1, so all is one shorter than parts, and parts must not
  // be empty. For A UNION B UNION ALL C, all is {false, true}: C is hung on B as ALL, then B on A
  // as distinct.
  Query acc = std::move(parts.back());
  for (std::size_t i = parts.size() - 1; i-- > 0;) {
    Query part = std::move(parts[i]);
    part.union_ = UnionTail{all[i], Box<Query>(std::move(acc))};
    acc = std::move(part);
  }
  return acc;
}

// COLLECT { CALL { q } RETURN {k0: v0, ...} AS U+0001row }: the rows of a
// query as maps.
Expr collect_rows(Query q, const std::vector<std::string>& keys, const std::vector<std::string>& vars) {
  Query wrap;
  // The CALL turns the query's RETURN aliases into variables, which the map entries can then read.
  wrap.clauses.push_back(call_clause(std::move(q)));
  PropList entries;
  for (std::size_t i = 0; i < keys.size() && i < vars.size(); ++i) entries.emplace_back(keys[i], ExprBox(var(vars[i])));
  std::vector<ReturnItem> items;
  items.push_back(item(Expr(Expr::Map{std::move(entries)}), "\x01row"));
  wrap.clauses.push_back(return_clause(std::move(items)));
  return Expr(Expr::Subquery{SubqueryKind::Collect, Box<Query>(std::move(wrap))});
}

// INTERSECT and EXCEPT: both sides collected as rows keyed by position, the
// left rows kept (each once) that are in, or not in, the right rows.
Query intersect_or_except(SqlCompileContext& ctx, Query left, Query right, const std::vector<std::string>& vars,
                          bool intersect) {
  // The keys are c0, c1 and so on instead of the SQL names, because the two sides may name their
  // columns differently and rows are matched by position.
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < vars.size(); ++i) keys.push_back("c" + std::to_string(i));
  const std::string l = generate_sql_name(ctx, 'l');
  const std::string r = generate_sql_name(ctx, 'r');
  const std::string x = generate_sql_name(ctx, 'x');
  Query out;
  // Both sides are collected in one WITH, so a single row carries the two complete lists. The
  // UNWIND after it turns the list of kept rows back into rows, and the RETURN restores the shared
  // column variables from the keys.
  Projection both;
  both.items.push_back(item(collect_rows(std::move(left), keys, vars), l));
  both.items.push_back(item(collect_rows(std::move(right), keys, vars), r));
  out.clauses.push_back(Clause(Clause::With{std::move(both), std::nullopt}));
  std::vector<Expr> args;
  args.push_back(var(l));
  args.push_back(var(r));
  args.push_back(lit(Value::boolean(intersect)));
  out.clauses.push_back(Clause(Clause::Unwind{call(hidden_sql_function("setop"), std::move(args)), x}));
  std::vector<ReturnItem> items;
  for (std::size_t i = 0; i < vars.size(); ++i) items.push_back(item(make_property_access(var(x), keys[i]), vars[i]));
  out.clauses.push_back(return_clause(std::move(items)));
  return out;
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
    if (s->all && s->op != sql::SetOpKind::Union) {
      return Unexpected(sql_error(fmt::format("{} ALL is not supported", setop_name(s->op))));
    }
    // The outermost operator is pushed first, so the loop further down walks the spine in reverse
    // to go from left to right.
    spine.push_back(s);
    cur = &*s->left;
  }
  CompiledSetOp out;
  // The union parts so far; an INTERSECT or EXCEPT folds them into one.
  std::vector<Query> parts;
  std::vector<bool> all;
  // cur is now the leftmost operand. It has to be compiled before the others, as it creates the
  // column variables they take over.
  auto first = QDB_TRY(compile_side(ctx, *cur, out.vars, std::nullopt));
  parts.push_back(std::move(first.first));
  out.names = std::move(first.second);
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
    const sql::QueryBody::SetOp& op = **it;
    auto side = QDB_TRY(compile_side(ctx, *op.right, out.vars, op.op));
    if (op.op == sql::SetOpKind::Union) {
      parts.push_back(std::move(side.first));
      all.push_back(op.all);
      continue;
    }
    // An INTERSECT or EXCEPT applies to everything on its left. For the left-deep chain A UNION B
    // EXCEPT C UNION D, A and B are linked and folded with C into one part, and D then joins that
    // part.
    Query left = link_union(std::move(parts), all);
    parts.clear();
    all.clear();
    parts.push_back(intersect_or_except(ctx, std::move(left), std::move(side.first), out.vars,
                                        op.op == sql::SetOpKind::Intersect));
  }
  out.query = link_union(std::move(parts), all);
  return out;
}

namespace {

// The key under which the row maps hold column i: its name before a column list renamed it, else
// the name itself. Only for a source whose columns are known.
std::string stored_column(const ScopeSource& src, std::size_t i) {
  return src.keys.empty() ? (*src.columns)[i] : src.keys[i];
}

bool is_hidden_column(const ScopeSource& src, std::string_view col) {
  for (const std::string& h : src.hidden) {
    if (h == col) return true;
  }
  return false;
}

// The source of one FROM item without its row variable, and the expression
// of its rows: a list of maps from column name to value.
Result<std::pair<ScopeSource, Expr>> from_item_source(SqlCompileContext& ctx, const sql::FromItem& f) {
  ScopeSource src;
  Expr rows = lit(Value::null());
  if (const auto* o = std::get_if<sql::TableSource::Outer>(&f.source.v)) {
    src.binding = f.alias ? *f.alias : o->path.back();
    const CteEntry* cte = nullptr;
    const NamedRowSource* named = nullptr;
    std::optional<std::uint32_t> type_schema;
    // Only a single word without $ can be a named row source, a CTE or a table type, tried in that
    // order. A visible variable hides a table type of the same name but not a CTE; a longer path
    // goes straight to the outer values.
    if (!o->param && o->path.size() == 1) {
      const std::string& n = o->path[0];
      for (const NamedRowSource& r : ctx.row_sources) {
        if (named == nullptr && r.name == n) named = &r;
      }
      // Walked from the newest entry back, so a CTE of an inner WITH hides one of the same name
      // further out.
      for (auto it = ctx.ctes.rbegin(); named == nullptr && it != ctx.ctes.rend() && cte == nullptr; ++it) {
        if (fold_equal(it->name, n)) cte = &*it;
      }
      if (named == nullptr && cte == nullptr && ctx.services.tables != nullptr && !ctx.services.name_visible(n)) {
        if (const TableTypeEntry* entry = ctx.services.tables->table_type_by_name(n)) type_schema = entry->schema;
      }
    }
    if (named != nullptr) {
      rows = Expr(Expr::Param{named->param});
      src.columns = named->columns;
      // Hiding all columns keeps them out of SELECT * and of unqualified lookup; they can still be
      // read with the table's name in front.
      if (named->star_hides) src.hidden = named->columns;
    } else if (cte != nullptr) {
      // The stored query is copied for each reference, so a CTE named twice in FROM appears twice
      // in the compiled query.
      rows = collect_rows(cte->query, cte->columns, cte->vars);
      src.columns = cte->columns;
    } else if (type_schema) {
      const std::string& n = o->path[0];
      const SharedSchema schema = QDB_TRY(ctx.services.tables->schema_by_number(*type_schema));
      bool known = false;
      // The type is noted once with its schema number, however often it is read.
      for (const auto& [name, number] : ctx.types) known = known || name == n;
      if (!known) ctx.types.emplace_back(n, *type_schema);
      std::vector<std::string> cols;
      for (const Column& c : schema->user_columns()) cols.push_back(c.name);
      src.columns = std::move(cols);
      src.type_name = n;
      rows = typed_scan_call(n);
    } else {
      // An outer value is fetched while compiling, because its shape decides which columns are
      // known. A shape that is neither a table nor a list with keys leaves src.columns unset, and
      // names read from it are then not checked.
      const Expr head = QDB_TRY(resolve_sql_table_ref(ctx, o->param, o->path));
      auto [param, value] = QDB_TRY(inject_outer_value(ctx, head, true));
      const SourceShape shape = QDB_TRY(sql_rows_source(value, ctx.services.tables));
      // A table streams its rows through UNWIND; seek planning may narrow it.
      rows = Expr(Expr::Param{param});
      if (const auto* t = std::get_if<SourceShape::Table>(&shape.v)) {
        src.columns = t->columns;
        src.one_node_table = true;
      } else if (const auto* k = std::get_if<SourceShape::Keys>(&shape.v)) {
        src.columns = k->columns;
      }
    }
  } else {
    const sql::Query& sub = *std::get<sql::QueryBox>(f.source.v);
    Result<CompiledSqlQuery> compiled = [&] {
      // The barrier keeps the derived table from reading the FROM items beside it, which are
      // already in the frame below, and the queries further out.
      ScopePush frame(ctx, true);
      return compile_sql_query(ctx, sub);
    }();
    if (!compiled) return Unexpected(std::move(compiled.error()));
    std::vector<std::string> vars = return_generated(ctx, compiled->query);
    // Unlike a plain table, a derived table without an alias has no binding, so its columns can be
    // read only by their bare names.
    src.binding = f.alias;
    src.columns = compiled->columns;
    rows = collect_rows(std::move(compiled->query), compiled->columns, vars);
  }
  src.allow_scan = f.allow_scan;
  if (!f.columns.empty()) {
    if (!src.columns) {
      return Unexpected(sql_error("a column list after an alias needs a source whose columns are known"));
    }
    if (f.columns.size() != src.columns->size()) {
      return Unexpected(sql_error(fmt::format("{} has {} columns but {} names were given",
                                              f.alias.value_or("the source"), src.columns->size(), f.columns.size())));
    }
    QDB_TRY(check_output_names(f.columns));
    // The old names are moved out before the new ones replace them. For stored columns id and name
    // under AS x(a, b), keys becomes id, name and columns becomes a, b; the shared index ties a to
    // id.
    src.keys = std::move(*src.columns);
    src.columns = f.columns;
  }
  return std::pair<ScopeSource, Expr>(std::move(src), std::move(rows));
}

// ON, or the equalities of USING against the sources before the joined one.
Result<Expr> compile_join_condition(SqlCompileContext& ctx, const sql::JoinConstraint& jc) {
  if (const auto* on = std::get_if<sql::JoinConstraint::On>(&jc.v)) {
    if (sql_expr_has_aggregate(on->expr)) return Unexpected(sql_error("an aggregate cannot be used in ON"));
    ExprPlacement plain{ExprPlacement::Plain{}};
    return compile_sql_expr(ctx, on->expr, plain);
  }
  // The joined source must already be the last one in the innermost frame; compile_sql_select
  // pushes it before asking for the condition. The sources before it are the left side of the
  // join.
  std::vector<ScopeSource>& sources = ctx.scopes.back().sources;
  ScopeSource& joined = sources.back();
  std::optional<Expr> cond;
  for (const std::string& u : std::get<sql::JoinConstraint::Using>(jc.v).columns) {
    const ScopeSource* left = nullptr;
    std::string left_key = u;
    std::size_t hits = 0;
    std::size_t unknown = 0;
    const ScopeSource* unknown_src = nullptr;
    for (std::size_t i = 0; i + 1 < sources.size(); ++i) {
      const ScopeSource& e = sources[i];
      if (!e.columns) {
        ++unknown;
        unknown_src = &e;
        continue;
      }
      for (std::size_t c = 0; c < e.columns->size(); ++c) {
        // A column hidden by an earlier USING does not count, so in a JOIN b USING (id) JOIN c
        // USING (id) the second join compares c with a and finds no ambiguity.
        if ((*e.columns)[c] != u || is_hidden_column(e, u)) continue;
        ++hits;
        left = &e;
        left_key = stored_column(e, c);
      }
    }
    if (hits > 1) return Unexpected(sql_error(fmt::format("USING ({}) is ambiguous", u)));
    if (hits == 0) {
      // When no known column matches, a single source with unknown columns is taken to have it.
      // With two or more such sources the choice would be a guess, so that is refused as well.
      if (unknown != 1) return Unexpected(sql_error(fmt::format("USING ({}): no table before the join has it", u)));
      left = unknown_src;
    }
    std::string right_key = u;
    if (joined.columns) {
      bool found = false;
      for (std::size_t c = 0; c < joined.columns->size() && !found; ++c) {
        if ((*joined.columns)[c] == u) {
          found = true;
          right_key = stored_column(joined, c);
        }
      }
      if (!found) return Unexpected(sql_error(fmt::format("USING ({}): the joined table has no such column", u)));
    }
    // From here on a bare name and SELECT * show the left copy only. In a LEFT JOIN that is the
    // copy which keeps its value when the right row is missing.
    joined.hidden.push_back(u);
    Expr term(Expr::Binary{BinaryOp::Eq, ExprBox(make_property_access(var(left->row_variable), left_key)),
                           ExprBox(make_property_access(var(joined.row_variable), right_key))});
    cond = cond ? Expr(Expr::Binary{BinaryOp::And, ExprBox(std::move(*cond)), ExprBox(std::move(term))})
                : std::move(term);
  }
  // The comparisons above are built without resolve_sql_column, so the read of this frame is
  // counted by hand.
  ++ctx.inner_reads;
  return cond ? std::move(*cond) : lit(Value::boolean(true));
}

// The alias wins, then a column's name without its table, then the text of the expression;
// ?column? stands in when that text cannot be produced.
std::string output_name(const sql::SelectItem::Expr& x) {
  if (x.alias) return *x.alias;
  if (const auto* c = x.expr.as<SqlExpr::Column>()) return c->name;
  auto text = sql_expr_to_text(x.expr);
  return text ? *text : std::string("?column?");
}

}  // namespace

Expr typed_scan_call(const std::string& type_name) {
  // No key values and no bounds, so nothing narrows the read.
  return seek_call(lit(Value::string(type_name)), -1, {}, std::nullopt, std::nullopt, "typed");
}

// The argument list has a fixed layout of nine: the source, the index number, the list of key
// values, then present, value and inclusive for the lower bound and again for the upper. A missing
// bound still fills its three places with false, null and false, so later arguments keep their
// positions.
Expr seek_call(Expr source, std::int64_t index, std::vector<Expr> key_values, std::optional<SqlSeekBound> lower,
               std::optional<SqlSeekBound> upper, std::string_view fn) {
  std::vector<Expr> args;
  args.push_back(std::move(source));
  args.push_back(lit(Value::integer(index)));
  args.push_back(Expr(Expr::List{std::move(key_values)}));
  for (std::optional<SqlSeekBound>* b : {&lower, &upper}) {
    args.push_back(lit(Value::boolean(b->has_value())));
    args.push_back(b->has_value() ? std::move((*b)->value) : lit(Value::null()));
    args.push_back(lit(Value::boolean(b->has_value() && (*b)->inclusive)));
  }
  return call(hidden_sql_function(fn), std::move(args));
}

// Whether rows read in key order come out in the order the ORDER BY keys
// ask for, so that the first rows of the read are the first of the result:
// each key is a key column read from the row, ascending, in key order, a
// column fixed to one value by the seek being free to leave out; and the
// keys leave no two rows tied. No ORDER BY asks for no order.
static bool ordered_by_key(const std::vector<std::pair<Expr, const sql::OrderItem*>>& order_keys,
                           const PlannedSeek& seek, const TableSchema& schema, const std::string& row) {
  if (order_keys.empty()) return true;
  const std::vector<std::uint16_t>& key = seek.key_columns;
  const auto fixed = [&](std::size_t j) { return j < seek.equalities && seek.single_value[j]; };
  // j walks the key columns. With key (a, b, c) and a fixed by an equality, ORDER BY b, c steps
  // over a, matches b and c and ends at 3, so the read order serves. ORDER BY b alone ends at 2
  // with c left over, where rows could tie, so it does not.
  std::size_t j = 0;
  for (const auto& [e, item] : order_keys) {
    if (item->desc) return false;
    const auto* p = std::get_if<Expr::Property>(&e.v);
    const auto* v = p != nullptr ? std::get_if<Expr::Variable>(&p->base->v) : nullptr;
    // The sort key must be a plain property of this row variable; a computed key or a deeper path
    // says nothing about the read order.
    if (v == nullptr || v->name != row) return false;
    while (j < key.size() && fixed(j) && schema.columns[key[j]].name != p->key) ++j;
    // Some column types sort differently as stored keys than as values; for those the read order
    // cannot replace the sort.
    if (j == key.size() || schema.columns[key[j]].name != p->key ||
        !key_order_is_value_order(schema.columns[key[j]].ty)) {
      return false;
    }
    ++j;
  }
  while (j < key.size() && fixed(j)) ++j;
  // Any key column left here is neither sorted on nor fixed.
  return j == key.size();
}

// A SELECT of one stored table whose rows the primary key gives in the
// order wanted, with a WHERE the seek answers whole (or none): the seek may
// stop after LIMIT + OFFSET rows, which the caller then adds to its call.
// Without a WHERE the table is read as a seek over its whole key instead.
static Result<bool> key_seek_may_stop(SqlCompileContext& ctx, const sql::Select& s,
                                      std::optional<PlannedSeek>& seek,
                                      const std::vector<std::pair<Expr, const sql::OrderItem*>>& order_keys,
                                      const ScopeSource& src, Clause& unwind) {
  // On a true result the UNWIND holds a seek call of nine arguments, ready for the row limits to
  // be appended. A false result leaves the clause as it was.
  auto* u = std::get_if<Clause::Unwind>(&unwind.v);
  if (u == nullptr) return false;
  if (!s.where_) {
    // With no sort key either, there is no order to serve, and the plain read of the table stays.
    if (src.type_name || order_keys.empty()) return false;
    const std::optional<SeekSource> from = QDB_TRY(sql_seek_source(ctx, u->expr));
    if (!from || from->typed || from->schema->has_row_key()) return false;
    PlannedSeek whole;
    whole.key_columns = from->schema->key;
    whole.exact = true;
    whole.schema = from->schema;
    if (!ordered_by_key(order_keys, whole, *whole.schema, src.row_variable)) return false;
    // Reached only once the order is known to fit, as the read is replaced in place. Index -1
    // stands for the primary key, and the absence of key values and bounds makes the seek cover
    // the whole table.
    u->expr = seek_call(from->source, -1, {}, std::nullopt, std::nullopt);
    seek = std::move(whole);
    return true;
  }
  // exact matters most: if the WHERE filter could still drop rows after the seek, a seek that
  // stops at the row limit would leave the result short.
  if (!seek || seek->typed || seek->index != -1 || !seek->exact || !seek->schema) return false;
  if (!ordered_by_key(order_keys, *seek, *seek->schema, src.row_variable)) return false;
  const auto* call = std::get_if<Expr::FunctionCall>(&u->expr.v);
  // Nine arguments mean that no limits have been added yet, so the next two land in the places
  // meant for them.
  return call != nullptr && call->args.size() == 9;
}

// The clauses come out in running order: the rows of FROM, the WHERE filter, the grouping WITH if
// there is one, then the projection with sort and page. There is no RETURN; out.columns pairs each
// SQL name with its generated variable, and the caller builds the RETURN that suits it.
Result<CompiledSelect> compile_sql_select(SqlCompileContext& ctx, const sql::Select& s,
                                          const std::vector<sql::OrderItem>& order_by, const sql::OptSqlExpr& limit,
                                          const sql::OptSqlExpr& offset) {
  DepthLevel level(ctx);
  QDB_TRY(level.check());
  // No barrier, so a subquery in an expression may read the columns of the SELECT around it.
  ScopePush frame(ctx, false);
  CompiledSelect out;
  std::vector<std::size_t> unwinds;  // per FROM item, the index of the clause reading its rows
  for (const sql::FromItem& f : s.from) {
    // Compiled before the source is pushed, so an item cannot refer to itself.
    auto [src, rows] = QDB_TRY(from_item_source(ctx, f));
    std::vector<ScopeSource>& sources = ctx.scopes.back().sources;
    if (src.binding) {
      for (const ScopeSource& e : sources) {
        if (e.binding && fold_equal(*e.binding, *src.binding)) {
          return Unexpected(sql_error(fmt::format("table name {} is used twice in FROM; give one an alias", *src.binding)));
        }
      }
    }
    if (!src.type_name && f.allow_scan) {
      return Unexpected(sql_error("ALLOW SCAN applies to FROM Type, a read of every table of a table type"));
    }
    src.row_variable = generate_sql_name(ctx, 'r');
    // Copied first, because src is moved into the frame on the next line. The join condition is
    // compiled only after that, as it has to see the new source.
    const std::string row = src.row_variable;
    sources.push_back(std::move(src));
    if (const auto* left = std::get_if<sql::JoinKind::Left>(&f.join.v)) {
      // A left row without a match goes on once with the right row NULL.
      Expr cond = QDB_TRY(compile_join_condition(ctx, left->constraint));
      const std::string m = generate_sql_name(ctx, 'm');
      Projection p;
      p.star = true;
      Expr::ListComprehension matches{row, ExprBox(std::move(rows)), ExprBox(std::move(cond)), std::nullopt};
      p.items.push_back(item(Expr(std::move(matches)), m));
      out.clauses.push_back(Clause(Clause::With{std::move(p), std::nullopt}));
      std::vector<Expr> size_args;
      size_args.push_back(var(m));
      std::vector<Expr> one_null;
      one_null.push_back(lit(Value::null()));
      Expr::Case c;
      c.branches.emplace_back(ExprBox(Expr(Expr::Binary{BinaryOp::Eq, ExprBox(call("size", std::move(size_args))),
                                                         ExprBox(lit(Value::integer(0)))})),
                              ExprBox(Expr(Expr::List{std::move(one_null)})));
      c.else_ = ExprBox(var(m));
      // Points at the WITH that holds the right rows, not at the UNWIND pushed next.
      unwinds.push_back(out.clauses.size() - 1);
      out.clauses.push_back(Clause(Clause::Unwind{Expr(std::move(c)), row}));
      continue;
    }
    unwinds.push_back(out.clauses.size());
    out.clauses.push_back(Clause(Clause::Unwind{std::move(rows), row}));
    // The first item and a CROSS JOIN carry no condition. An inner join filters right after its
    // own rows are read, so later joins see only the rows that matched.
    if (const auto* in = std::get_if<sql::JoinKind::Inner>(&f.join.v)) {
      Expr cond = QDB_TRY(compile_join_condition(ctx, in->constraint));
      out.clauses.push_back(filter_clause(std::move(cond)));
    }
  }
  // Without FROM, a list of one dummy element gives exactly one row, on which the select list is
  // computed. A WHERE can still drop it.
  if (s.from.empty()) {
    std::vector<Expr> zero;
    zero.push_back(lit(Value::integer(0)));
    out.clauses.push_back(Clause(Clause::Unwind{Expr(Expr::List{std::move(zero)}), generate_sql_name(ctx, 'd')}));
  }
  if (s.where_ && sql_expr_has_aggregate(**s.where_)) {
    return Unexpected(sql_error("an aggregate cannot be used in WHERE; use HAVING"));
  }
  std::optional<PlannedSeek> seek;
  // Only a SELECT of one source is considered for a seek. This has to come before the loop below,
  // which reads seek_planned to decide whether a table type would be read in full.
  if (s.where_ && s.from.size() == 1 && std::holds_alternative<Clause::Unwind>(out.clauses[unwinds[0]].v)) {
    seek = QDB_TRY(plan_sql_seek(ctx, **s.where_, ctx.scopes.back().sources[0],
                                 std::get<Clause::Unwind>(out.clauses[unwinds[0]].v).expr));
  }
  for (const ScopeSource& src : ctx.scopes.back().sources) {
    if (src.type_name && !src.seek_planned && !src.allow_scan) {
      const std::string& t = *src.type_name;
      return Unexpected(sql_error(fmt::format(
          "FROM {} would read every {} table: give the WHERE an equality or range on the leading columns of a global "
          "index (ALTER TABLE TYPE {} ADD GLOBAL INDEX \u2026 (\u2026)), or write FROM {} ALLOW SCAN",
          t, t, t, t)));
    }
  }
  if (s.where_) {
    ExprPlacement plain{ExprPlacement::Plain{}};
    // The whole WHERE is kept even when a seek was planned; the seek only narrows the rows that
    // reach it.
    out.clauses.push_back(filter_clause(QDB_TRY(compile_sql_expr(ctx, **s.where_, plain))));
  }

  // The select list as (output name, expression): a SQL expression still to
  // compile, or (from * and t.*) an expression already built.
  struct Output {
    std::string name;
    // Either sql or built is set, never both; the code below takes a null sql to mean that built
    // has a value.
    const SqlExpr* sql = nullptr;
    std::optional<Expr> built;
  };
  std::vector<Output> items;
  const std::vector<ScopeSource>& sources = ctx.scopes.back().sources;
  for (const sql::SelectItem& it : s.items) {
    if (const auto* x = std::get_if<sql::SelectItem::Expr>(&it.v)) {
      items.push_back(Output{output_name(*x), &x->expr, std::nullopt});
      continue;
    }
    // A source with unknown columns adds nothing to the star. For a JOIN b USING (id), SELECT *
    // lists id once, while b.* passes with_hidden and lists b's own id.
    const auto add_columns = [&](const ScopeSource& src, bool with_hidden) {
      if (!src.columns) return;
      for (std::size_t k = 0; k < src.columns->size(); ++k) {
        const std::string& c = (*src.columns)[k];
        if (!with_hidden && is_hidden_column(src, c)) continue;
        items.push_back(Output{c, nullptr, make_property_access(var(src.row_variable), stored_column(src, k))});
      }
    };
    if (const auto* tw = std::get_if<sql::SelectItem::TableWildcard>(&it.v)) {
      std::vector<std::string> bindings;
      std::vector<const ScopeSource*> bound;
      // Only this SELECT's own sources are matched: t.* cannot expand a table of an outer query.
      for (const ScopeSource& src : sources) {
        if (!src.binding) continue;
        bindings.push_back(*src.binding);
        bound.push_back(&src);
      }
      const std::size_t b = match_sql_name(bindings, tw->table);
      if (b == std::string::npos) return Unexpected(sql_error(fmt::format("no such table: {}", tw->table)));
      add_columns(*bound[b], true);
      continue;
    }
    if (s.from.empty()) return Unexpected(sql_error("SELECT * needs a FROM"));
    for (const ScopeSource& src : sources) add_columns(src, false);
  }

  // GROUP BY, HAVING or a single aggregate in the select list or ORDER BY turns the whole SELECT
  // into a grouped one. This must be settled before any output is compiled, as the placement
  // changes how expressions are compiled.
  bool aggregating = !s.group_by.empty() || s.having.has_value();
  for (const Output& o : items) aggregating = aggregating || (o.sql != nullptr && sql_expr_has_aggregate(*o.sql));
  for (const sql::OrderItem& o : order_by) aggregating = aggregating || sql_expr_has_aggregate(o.expr);

  ExprPlacement place{ExprPlacement::Plain{}};
  if (aggregating) {
    ExprPlacement::Aggregating agg;
    for (const SqlExpr& g : s.group_by) {
      if (sql_expr_has_aggregate(g)) return Unexpected(sql_error("an aggregate cannot be used in GROUP BY"));
      ExprPlacement plain{ExprPlacement::Plain{}};
      std::optional<Expr> k;
      const SqlExpr* key = &g;
      if (const auto pos = position_of(g)) {
        if (*pos < 1 || *pos > items.size()) return Unexpected(position_error(g, items.size()));
        const Output& o = items[*pos - 1];
        if (o.sql != nullptr && sql_expr_has_aggregate(*o.sql)) {
          return Unexpected(sql_error(fmt::format("GROUP BY {} refers to an aggregate", *pos)));
        }
        if (o.sql == nullptr) k = *o.built;
        // key is null for an expanded column, but k is set in that case and the compile step below
        // is skipped.
        key = o.sql;
      } else if (const auto* c = g.as<SqlExpr::Column>(); c != nullptr && !c->table) {
        // GROUP BY an output alias, when no source has a column of that name.
        bool all_known = true;
        bool in_source = false;
        for (const ScopeSource& src : sources) {
          if (!src.columns) {
            all_known = false;
          } else if (match_sql_name(*src.columns, c->name) != std::string::npos) {
            in_source = true;
          }
        }
        // With a source of unknown columns the name might be a column there, so the alias is not
        // tried and the name is resolved as a column.
        if (all_known && !in_source) {
          for (const Output& o : items) {
            if (o.name == c->name && o.sql != nullptr && !sql_expr_has_aggregate(*o.sql)) {
              key = o.sql;
              break;
            }
          }
        }
      }
      if (!k) k = QDB_TRY(compile_sql_expr(ctx, *key, plain));
      // Equal keys are kept once: GROUP BY a, 1 with a as the first output makes one key.
      bool known = false;
      for (const auto& [e, v] : agg.keys) known = known || cypher_expr_equal(e, *k);
      if (!known) agg.keys.emplace_back(std::move(*k), generate_sql_name(ctx, 'g'));
    }
    place.v = std::move(agg);
  }

  // place is passed on to the select list, HAVING and ORDER BY in turn and gathers the aggregates
  // they use. The grouping clause can therefore be built only after all three, although it runs
  // before the projection.
  std::vector<Expr> compiled;
  for (const Output& o : items) {
    if (o.sql != nullptr) {
      compiled.push_back(QDB_TRY(compile_sql_expr(ctx, *o.sql, place)));
      continue;
    }
    Expr x = *o.built;
    if (aggregating) {
      // An expanded column must be a key too.
      const auto& agg = std::get<ExprPlacement::Aggregating>(place.v);
      const std::string* hit = nullptr;
      for (const auto& [k, v] : agg.keys) {
        if (hit == nullptr && cypher_expr_equal(k, x)) hit = &v;
      }
      if (hit == nullptr) return Unexpected(group_by_column_error(o.name));
      x = var(*hit);
    }
    compiled.push_back(std::move(x));
  }
  std::optional<Expr> having;
  if (s.having) having = QDB_TRY(compile_sql_expr(ctx, **s.having, place));

  // ORDER BY: an output name or a position picks that output column; any
  // other key is compiled where the select list is.
  std::vector<std::pair<Expr, const sql::OrderItem*>> order_keys;
  for (const sql::OrderItem& o : order_by) {
    std::optional<Expr> key;
    if (const auto pos = position_of(o.expr)) {
      if (*pos < 1 || *pos > items.size()) return Unexpected(position_error(o.expr, items.size()));
      key = compiled[*pos - 1];
    } else if (const auto* c = o.expr.as<SqlExpr::Column>(); c != nullptr && !c->table) {
      std::vector<std::string> names;
      for (const Output& it : items) names.push_back(it.name);
      const std::size_t m = match_sql_name(names, c->name);
      // A bare name that matches an output column takes that column even if a source has one of
      // the same name. An expression such as x + 1 does not come this way and is compiled like the
      // select list.
      if (m != std::string::npos) key = compiled[m];
    }
    if (!key) key = QDB_TRY(compile_sql_expr(ctx, o.expr, place));
    order_keys.emplace_back(std::move(*key), &o);
  }

  if (aggregating) {
    auto& agg = std::get<ExprPlacement::Aggregating>(place.v);
    // HAVING alone still makes the whole input one group.
    if (agg.keys.empty() && agg.aggregates.empty()) agg.aggregates.emplace_back(Expr(Expr::CountStar{}), generate_sql_name(ctx, 'a'));
    Projection group;
    // Without aggregates nothing would merge equal keys, so DISTINCT does it; with aggregates,
    // Cypher groups by the remaining items by itself. After this WITH only the generated key and
    // aggregate variables are left, and the compiled outputs refer to those.
    group.distinct = agg.aggregates.empty();
    for (const auto& [k, v] : agg.keys) group.items.push_back(item(k, v));
    for (const auto& [a, v] : agg.aggregates) group.items.push_back(item(a, v));
    out.clauses.push_back(Clause(Clause::With{std::move(group), having ? std::optional<ExprBox>(ExprBox(std::move(*having))) : std::nullopt}));
  }

  // key_seek_may_stop may rewrite the read, so it is asked last, once it is clear that no
  // grouping, DISTINCT or join stands between the rows read and the rows limited.
  const bool seek_may_stop = limit && !aggregating && !s.distinct && s.from.size() == 1 &&
                             QDB_TRY(key_seek_may_stop(ctx, s, seek, order_keys, sources[0], out.clauses[unwinds[0]]));
  std::vector<std::string> vars;
  for (std::size_t i = 0; i < items.size(); ++i) vars.push_back(generate_sql_name(ctx, 'c'));
  Projection p;
  p.distinct = s.distinct;
  for (std::size_t i = 0; i < items.size(); ++i) p.items.push_back(item(compiled[i], vars[i]));
  std::vector<OrderKey> keys;
  for (auto& [key, o] : order_keys) {
    std::optional<std::string> sort_var;
    for (std::size_t i = 0; i < compiled.size() && !sort_var; ++i) {
      // A key equal to an output column sorts on that column's variable, so it is not computed a
      // second time.
      if (cypher_expr_equal(compiled[i], key)) sort_var = vars[i];
    }
    if (!sort_var) {
      // An extra sort item would take part in DISTINCT and keep rows apart that are equal in the
      // select list, so it is refused. Without DISTINCT the key is projected under a name of its
      // own, which out.columns does not list and the caller thus drops.
      if (s.distinct) {
        const std::string text = sql_expr_to_text(o->expr).value_or("?");
        return Unexpected(sql_error(fmt::format("ORDER BY {} must be in the select list of a SELECT DISTINCT", text)));
      }
      sort_var = generate_sql_name(ctx, 's');
      p.items.push_back(item(std::move(key), *sort_var));
    }
    push_sql_order_key(keys, var(*sort_var), o->desc, o->nulls_first);
  }
  std::optional<ExprBox> skip;
  std::optional<ExprBox> lim;
  if (offset) skip = ExprBox(QDB_TRY(compile_optional_clause_expr(ctx, **offset, "OFFSET")));
  if (limit) lim = ExprBox(QDB_TRY(compile_optional_clause_expr(ctx, **limit, "LIMIT")));
  // Limit and offset become arguments ten and eleven of the seek: LIMIT 10 OFFSET 20 needs only
  // the first 30 rows. They are copied here, before skip and lim are moved away below, because the
  // projection still applies both to the rows it gets.
  if (seek_may_stop) {
    auto& call = std::get<Expr::FunctionCall>(std::get<Clause::Unwind>(out.clauses[unwinds[0]].v).expr.v);
    call.args.push_back(**lim);
    call.args.push_back(skip ? **skip : lit(Value::integer(0)));
  }
  if (!s.distinct) {
    p.order_by = std::move(keys);
    p.skip = std::move(skip);
    p.limit = std::move(lim);
    out.clauses.push_back(Clause(Clause::With{std::move(p), std::nullopt}));
  } else {
    // DISTINCT gets a WITH of its own, and sort, skip and limit follow in a second one, so that
    // the page is counted in distinct rows. The second is left out when there is nothing for it to
    // do.
    out.clauses.push_back(Clause(Clause::With{std::move(p), std::nullopt}));
    if (!keys.empty() || skip || lim) {
      Projection page;
      page.star = true;
      page.order_by = std::move(keys);
      page.skip = std::move(skip);
      page.limit = std::move(lim);
      out.clauses.push_back(Clause(Clause::With{std::move(page), std::nullopt}));
    }
  }
  for (std::size_t i = 0; i < items.size(); ++i) out.columns.emplace_back(items[i].name, vars[i]);
  return out;
}

}  // namespace qdb

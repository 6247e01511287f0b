/*
 * Compiles a SQL query over rows the caller supplies, and gathers what the caller needs to run it
 * and later to reuse it. One SqlCompileContext collects injected parameters, their values and the
 * facts relied on; compile_row_query reads these and then moves them into the result.
 * rebind_row_query takes such a result and produces fresh bindings if its facts still hold. The
 * target of a write is resolved and evaluated separately, without compiling a query.
 */
#include "query/sql/sql_row_query.h"

namespace qdb {

Result<CompiledRowQuery> compile_row_query(const sql::Query& q, const SqlServices& services,
                                           std::vector<NamedRowSource> row_sources, const RowSeekTarget* seek) {
  SqlCompileContext ctx(services);
  ctx.row_sources = std::move(row_sources);
  CompiledSqlQuery compiled = QDB_TRY(compile_sql_query(ctx, q));
  CompiledRowQuery out;
  const auto* select = std::get_if<sql::Select>(&q.body.v);
  // A seek is planned only for a plain SELECT with a WHERE over one source. The planner matches
  // unqualified names against the one schema it is given, so with a second source a name could
  // belong to the other table.
  if (seek != nullptr && select != nullptr && select->where_ && select->from.size() == 1) {
    // The values are compiled as the WHERE's own are, in a frame of their
    // own: they read no column, only outer values and parameters.
    ctx.scopes.push_back(ScopeFrame{});
    auto planned = plan_schema_seek(ctx, **select->where_, seek->binding, *seek->schema, false);
    // The frame is popped before the error check, so ctx.scopes is restored on both outcomes.
    ctx.scopes.pop_back();
    if (!planned) return Unexpected(std::move(planned.error()));
    if (*planned) {
      Expr call = seek_call(Expr(Expr::Param{seek->rows_param}), (*planned)->index, std::move((*planned)->key_values),
                            std::move((*planned)->lower), std::move((*planned)->upper));
      auto& args = std::get<Expr::FunctionCall>(call.v).args;
      // The first two arguments of the call are the rows and the index, which the caller already
      // has, so only those after them are kept.
      out.seek = RowSeek{(*planned)->index, std::vector<Expr>(std::make_move_iterator(args.begin() + 2),
                                                              std::make_move_iterator(args.end()))};
    }
  }
  out.query = std::move(compiled.query);
  out.columns = std::move(compiled.columns);
  out.direct = sql_direct_form(out.query, ctx.injects);
  if (seek != nullptr) out.rows_form = sql_rows_form(out.query, ctx.injects, seek->rows_param);
  // Parameters and values pair up by position. This must run before ctx.injects is moved into the
  // facts below.
  for (std::size_t i = 0; i < ctx.injects.size() && i < ctx.inject_values.size(); ++i) {
    out.bindings.emplace_back(ctx.injects[i].param, std::move(ctx.inject_values[i]));
  }
  out.facts.injects = std::move(ctx.injects);
  out.facts.resolution = std::move(ctx.resolution);
  out.facts.shapes = std::move(ctx.shapes);
  out.facts.types = std::move(ctx.types);
  return out;
}

Result<std::optional<std::vector<std::pair<std::string, Value>>>> rebind_row_query(const CompiledRowQuery& q,
                                                                                   const SqlServices& services) {
  using Out = std::optional<std::vector<std::pair<std::string, Value>>>;
  std::vector<Value> values;
  // An empty optional tells the caller to compile again, while an error means the check itself
  // failed.
  if (!QDB_TRY(sql_plan_still_fits(q.facts, services, values))) return Out();
  std::vector<std::pair<std::string, Value>> bindings;
  bindings.reserve(values.size());
  for (std::size_t i = 0; i < values.size() && i < q.facts.injects.size(); ++i) {
    bindings.emplace_back(q.facts.injects[i].param, std::move(values[i]));
  }
  return Out(std::move(bindings));
}

Result<Value> compile_sql_write_statement(const sql::Target& target, const SqlServices& services) {
  // Only a source reached through an outer parameter names a table that can be changed; any other
  // kind of source is refused here.
  const auto* outer = std::get_if<sql::TableSource::Outer>(&target.source.v);
  if (outer == nullptr) return Unexpected(sql_error("a change is made to a table, such as c.orders"));
  SqlCompileContext ctx(services);
  const Expr ref = QDB_TRY(resolve_sql_table_ref(ctx, outer->param, outer->path));
  return services.evaluate(ref);
}

bool schema_has_row_key(const TableSchema& schema) { return schema.has_row_key(); }

}  // namespace qdb

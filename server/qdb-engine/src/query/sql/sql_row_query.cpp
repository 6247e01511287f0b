#include "query/sql/sql_row_query.h"

namespace qdb {

Result<CompiledRowQuery> compile_row_query(const sql::Query& q, const SqlServices& services,
                                           std::vector<NamedRowSource> row_sources) {
  SqlCompileContext ctx(services);
  ctx.row_sources = std::move(row_sources);
  CompiledSqlQuery compiled = QDB_TRY(compile_sql_query(ctx, q));
  CompiledRowQuery out;
  out.query = std::move(compiled.query);
  out.columns = std::move(compiled.columns);
  out.direct = sql_direct_form(out.query, ctx.injects);
  for (std::size_t i = 0; i < ctx.injects.size() && i < ctx.inject_values.size(); ++i) {
    out.bindings.emplace_back(ctx.injects[i].param, std::move(ctx.inject_values[i]));
  }
  return out;
}

Result<Value> compile_sql_write_statement(const sql::Target& target, const SqlServices& services) {
  const auto* outer = std::get_if<sql::TableSource::Outer>(&target.source.v);
  if (outer == nullptr) return Unexpected(sql_error("a change is made to a table, such as c.orders"));
  SqlCompileContext ctx(services);
  const Expr ref = QDB_TRY(resolve_sql_table_ref(ctx, outer->param, outer->path));
  return services.evaluate(ref);
}

bool schema_has_row_key(const TableSchema& schema) { return schema.has_row_key(); }

}  // namespace qdb

#include "query/sql/sql_exec.h"

#include <fmt/format.h>

#include "query/sql/sql_compile.h"
#include "store/table_store.h"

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

// The values of a cached plan's injects when the plan still fits; none when
// it is stale. Errors of evaluation end the run.
Result<std::optional<std::vector<Value>>> check_cached(const SqlPlan& plan, const SqlServices& services) {
  using Stale = std::optional<std::vector<Value>>;
  for (const auto& [name, number] : plan.types) {
    const auto now = type_number(services, name);
    if (!now || *now != number) return Stale();
  }
  for (const auto& [name, was_variable] : plan.resolution) {
    const bool is_variable = services.name_visible(name);
    if (is_variable != was_variable) return Stale();
    if (is_variable && services.params != nullptr && services.params->contains(name)) {
      return Unexpected(EngineError::query(
          fmt::format("SQL: ${} is both a query parameter and a variable; rename one of them", name)));
    }
  }
  std::vector<Value> values;
  values.reserve(plan.injects.size());
  std::size_t next_shape = 0;
  bool stale = false;
  for (const Inject& inject : plan.injects) {
    Value v = QDB_TRY(services.evaluate(inject.expr));
    if (inject.source) {
      const SourceShape shape = QDB_TRY(sql_rows_source(v, services.tables));
      if (stale || next_shape >= plan.shapes.size() || !shapes_equal(shape, plan.shapes[next_shape])) stale = true;
      ++next_shape;
    }
    if (stale) return Stale();
    values.push_back(std::move(v));
  }
  return Stale(std::move(values));
}

}  // namespace

Params build_block_params(const std::vector<Inject>& injects, const Params* params, std::vector<Value> values) {
  Params out = params != nullptr ? *params : Params{};
  for (std::size_t i = 0; i < injects.size() && i < values.size(); ++i) {
    out.insert_or_assign(injects[i].param, std::move(values[i]));
  }
  return out;
}

Result<SqlRunnable> execute_sql_block(const SqlBlock& block, const SqlServices& services) {
  std::shared_ptr<const SqlPlan> cached = block.plan.with([](const auto& p) { return p; });
  if (cached) {
    auto values = QDB_TRY(check_cached(*cached, services));
    if (values) {
      Params params = build_block_params(cached->injects, services.params, std::move(*values));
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
  Params params = build_block_params(plan->injects, services.params, std::move(ctx.inject_values));
  std::shared_ptr<const SqlPlan> shared = std::move(plan);
  block.plan.with([&](auto& p) { p = shared; });
  return SqlRunnable{std::move(shared), std::move(params)};
}

}  // namespace qdb

#include "query/exec/sql_values.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

#include "db/database.h"
#include "query/exec/evaluate.h"
#include "query/exec/sql_column_reads.h"
#include "query/exec/sql_seek_form.h"
#include "query/exec/subquery.h"
#include "query/exec/table_seeks.h"
#include "query/sql/sql_compile.h"
#include "query/sql/sql_exec.h"
#include "store/table_store.h"
#include "util/env.h"
#include "util/thread_owned.h"

namespace qdb::exec {
namespace {

bool in_scope(const std::optional<std::vector<std::string>>& scope, std::string_view name) {
  return !scope || std::ranges::find(*scope, name) != scope->end();
}

// A direct plan's one row, as its query would give it.
Result<QueryOutput> run_direct(const TxView& view, const SqlPlan& plan, const Params& params) {
  const SqlPlan::Direct& d = *plan.direct;
  std::vector<Value> row;
  row.reserve(d.items.size());
  for (const Expr& e : d.items) row.push_back(QDB_TRY(evaluate_expr(view, e, Row(), params)));
  QueryOutput out;
  out.columns = d.columns;
  out.rows.push_back(std::move(row));
  return out;
}

// A seek plan's rows, as its query would give them: the seek's row maps,
// those its filters keep, projected.
// Its page's OFFSET and LIMIT are taken from the rows as they come; none
// when either is not a whole number from 0, whose error the query gives.
Result<std::optional<QueryOutput>> run_seek(const TxView& view, const SqlPlan& plan, const Params& params) {
  const SqlPlan::Seek& s = *plan.seek;
  std::size_t skip = 0;
  std::optional<std::size_t> limit;
  for (const auto& [e, into] : {std::pair{&s.skip, &skip}, std::pair{&s.limit, static_cast<std::size_t*>(nullptr)}}) {
    if (!*e) continue;
    const Value v = QDB_TRY(evaluate_expr(view, **e, Row(), params));
    if (!v.is(Value::Kind::Int) || v.as_int() < 0) return std::optional<QueryOutput>();
    if (into != nullptr) {
      *into = static_cast<std::size_t>(v.as_int());
    } else {
      limit = static_cast<std::size_t>(v.as_int());
    }
  }
  count_sql_direct_seek();
  // The compiler gives a seek its page only where every row of its exact
  // ranges passes the WHERE; a seek that stopped there read such ranges, so
  // its rows need no filter.
  const auto& call = std::get<Expr::FunctionCall>(s.rows.v);
  std::vector<Value> args;
  args.reserve(call.args.size());
  for (const Expr& a : call.args) args.push_back(QDB_TRY(evaluate_expr(view, a, Row(), params)));
  bool stopped = false;
  const Value rows = QDB_TRY(table_seek(view, args, &stopped));
  QueryOutput out = QDB_TRY(run_seek_form(view, s, rows, params, !stopped));
  auto& r = out.rows;
  r.erase(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(std::min(skip, r.size())));
  if (limit && *limit < r.size()) r.resize(*limit);
  return std::optional<QueryOutput>(std::move(out));
}

}  // namespace

Result<QueryOutput> run_seek_form(const TxView& view, const SqlPlan::Seek& s, const Value& rows, const Params& params,
                                  bool filter) {
  QueryOutput out;
  out.columns = s.columns;
  if (rows.is_null()) return out;
  // The one-cell row the filters and items read, kept by the thread for the
  // next run of a plan naming the same row variable; its cell is emptied
  // after each run. A run inside another (none today: the direct form takes
  // no block in its expressions) builds its own.
  struct Kept {
    std::string name;
    std::optional<Row> row;
    bool in_use = false;
  };
  constinit thread_local ThreadOwned<Kept> thread_kept;
  Kept& kept = *thread_kept;
  std::optional<Row> own;
  Row* at = nullptr;
  if (!kept.in_use) {
    if (!kept.row || kept.name != s.row) {
      std::vector<std::pair<std::string, RowValue>> cells;
      cells.emplace_back(s.row, RowValue(Value::null()));
      kept.row = Row::from_pairs(std::move(cells));
      kept.name = s.row;
    }
    kept.in_use = true;
    at = &*kept.row;
  } else {
    std::vector<std::pair<std::string, RowValue>> cells;
    cells.emplace_back(s.row, RowValue(Value::null()));
    own = Row::from_pairs(std::move(cells));
    at = &*own;
  }
  struct Release {
    Kept& kept;
    bool mine;
    ~Release() {
      if (!mine) return;
      kept.row->set_cell(0, RowValue(Value::null()));
      kept.in_use = false;
    }
  } release{kept, !own.has_value()};
  Row& row = *at;
  // An item that reads one key of the row map (SELECT * gives nothing else)
  // is looked up there, as the evaluator would, without walking the row.
  std::vector<const std::string*> keys(s.items.size(), nullptr);
  for (std::size_t i = 0; i < s.items.size(); ++i) {
    const auto* p = std::get_if<Expr::Property>(&s.items[i].v);
    const auto* base = p != nullptr ? std::get_if<Expr::Variable>(&p->base->v) : nullptr;
    if (base != nullptr && base->name == s.row) keys[i] = &p->key;
  }
  // The row cell is filled only for what reads it through the evaluator.
  const bool reads_row = (filter && !s.filters.empty()) || std::ranges::find(keys, nullptr) != keys.end();
  auto take = [&](const Value& v) -> Result<> {
    if (reads_row || !v.is(Value::Kind::Map)) row.set_cell(0, RowValue(v));
    for (const Expr& f : filter ? std::span<const Expr>(s.filters) : std::span<const Expr>()) {
      const Value keep = QDB_TRY(evaluate_expr(view, f, row, params));
      if (!keep.is(Value::Kind::Bool) || !keep.as_bool()) return {};
    }
    std::vector<Value> projected;
    projected.reserve(s.items.size());
    for (std::size_t i = 0; i < s.items.size(); ++i) {
      if (keys[i] != nullptr && v.is(Value::Kind::Map)) {
        const Value* at = v.as_map().find(*keys[i]);
        projected.push_back(at != nullptr ? *at : Value::null());
        continue;
      }
      projected.push_back(QDB_TRY(evaluate_expr(view, s.items[i], row, params)));
    }
    out.rows.push_back(std::move(projected));
    return {};
  };
  if (!rows.is(Value::Kind::List)) {
    QDB_TRY(take(rows));
    return out;
  }
  for (const Value& v : rows.as_list()) QDB_TRY(take(v));
  return out;
}

namespace {

Result<QueryOutput> run_plan(const TxView& view, const SqlPlan& plan, const Params& params) {
  if (plan.direct) return run_direct(view, plan, params);
  if (plan.seek && sql_column_reads_enabled()) {
    if (auto out = QDB_TRY(run_seek(view, plan, params))) return std::move(*out);
  }
  if (auto columns = QDB_TRY(run_sql_column_read(view, plan, params))) return std::move(*columns);
  return run_subquery(view, *plan.query, params, std::vector<Row>{Row()});
}

}  // namespace

bool sql_name_visible(const Row& row, const std::optional<std::vector<std::string>>& scope, std::string_view name) {
  return row.bound_cell(name) != nullptr && in_scope(scope, name);
}

bool sql_name_visible_outer(const Row& outer, const Row& inner, const std::optional<std::vector<std::string>>& scope,
                            std::string_view name) {
  if (outer.bound_cell(name) == nullptr) return false;
  return inner.bound_cell(name) == nullptr || (scope && !in_scope(scope, name));
}

Result<QueryOutput> run_sql_block(const TxView& view, const SqlBlock& block, const Row& row, const Params& params,
                                  const std::optional<std::vector<std::string>>& scope) {
  auto visible = [&](std::string_view name) { return sql_name_visible(row, scope, name); };
  auto hidden = [&](std::string_view name) { return scope && row.bound_cell(name) != nullptr && !in_scope(scope, name); };
  // A Cypher expression of the block, on the row the block runs for.
  auto sql_expression_callback = [&](const Expr& e) { return evaluate_expr(view, e, row, params); };
  const SqlServices services{visible, hidden, sql_expression_callback, &view.database().table_store(), &params};
  std::optional<QueryOutput> out;
  auto reuse = [&](const SqlPlan& plan, const Params& block_params) -> Result<> {
    out = QDB_TRY(run_plan(view, plan, block_params));
    return {};
  };
  if (QDB_TRY(with_reusable_sql_plan(block, services, reuse))) return std::move(*out);
  const SqlRunnable runnable = QDB_TRY(execute_sql_block(block, services));
  return run_plan(view, *runnable.plan, runnable.params);
}

Result<Value> sql_output_value(SqlBlockKind kind, const QueryOutput& out, std::uint64_t max_list_rows) {
  switch (kind) {
    case SqlBlockKind::Exists:
      return Value::boolean(!out.rows.empty());
    case SqlBlockKind::Collect: {
      if (out.rows.size() > max_list_rows) {
        return Unexpected(query_error(
            "Quarvel.ClientError.Statement.TableTooLarge: COLLECT SQL {{ }} returned {} rows, more than the {} a list "
            "may hold; add a LIMIT or use CALL SQL {{ }}",
            out.rows.size(), max_list_rows));
      }
      std::vector<Value> items;
      items.reserve(out.rows.size());
      for (const auto& r : out.rows) {
        if (out.columns.size() == 1) {
          items.push_back(r[0]);
          continue;
        }
        ValueMap m;
        for (std::size_t i = 0; i < out.columns.size(); ++i) m.set(out.columns[i], r[i]);
        items.push_back(Value::map(std::move(m)));
      }
      return Value::list(std::move(items));
    }
    case SqlBlockKind::Value:
      if (out.columns.size() != 1) {
        return Unexpected(query_error(
            "SQL: a SQL {{ }} value must return one column, not {} ({}); use COLLECT SQL {{ }} or CALL SQL {{ }} for "
            "several",
            out.columns.size(), fmt::join(out.columns, ", ")));
      }
      if (out.rows.empty()) return Value::null();
      if (out.rows.size() > 1) {
        return Unexpected(EngineError::query(
            "Quarvel.ClientError.Statement.SqlTooManyRows: a SQL { } value returned more than one row; add LIMIT 1 "
            "or an aggregate, or use COLLECT SQL { }"));
      }
      return out.rows[0][0];
  }
  return Value::null();
}

Result<Value> sql_block_value(const TxView& view, SqlBlockKind kind, const SqlBlock& block, const Row& row,
                              const Params& params) {
  // A reused direct plan's single column, straight from its item.
  if (kind == SqlBlockKind::Value) {
    auto visible = [&](std::string_view name) { return sql_name_visible(row, std::nullopt, name); };
    auto hidden = [](std::string_view) { return false; };
    auto evaluate = [&](const Expr& e) { return evaluate_expr(view, e, row, params); };
    const SqlServices services{visible, hidden, evaluate, &view.database().table_store(), &params};
    Value value;
    auto reuse = [&](const SqlPlan& plan, const Params& block_params) -> Result<> {
      if (plan.direct && plan.direct->items.size() == 1) {
        value = QDB_TRY(evaluate_expr(view, plan.direct->items[0], Row(), block_params));
        return {};
      }
      value = QDB_TRY(sql_output_value(kind, QDB_TRY(run_plan(view, plan, block_params)), table_max_list_rows()));
      return {};
    };
    if (QDB_TRY(with_reusable_sql_plan(block, services, reuse))) return value;
  }
  const QueryOutput out = QDB_TRY(run_sql_block(view, block, row, params, std::nullopt));
  return sql_output_value(kind, out, table_max_list_rows());
}

}  // namespace qdb::exec

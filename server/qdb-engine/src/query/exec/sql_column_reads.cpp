#include "query/exec/sql_column_reads.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "db/database.h"
#include "query/control/query_control.h"
#include "query/exec/evaluate.h"
#include "query/exec/projection.h"
#include "query/exec/row_batch.h"
#include "query/exec/stored_tables.h"
#include "query/exec/subquery.h"
#include "query/sql/sql_functions.h"
#include "storage/table_row_columns.h"
#include "store/table_store.h"

namespace qdb::exec {
namespace {

std::atomic<bool> g_enabled{true};
std::atomic<std::uint64_t> g_rows{0};
std::atomic<std::uint64_t> g_seeks{0};

// Where each named column sits in a schema; none for a name it lacks, whose
// reads are null as a missing map entry is. Of two columns of one name the
// later one, as the row map keeps it.
std::vector<std::optional<std::size_t>> column_positions(const TableSchema& schema,
                                                         const std::vector<std::string>& names) {
  std::vector<std::optional<std::size_t>> out;
  for (const std::string& n : names) {
    std::optional<std::size_t> at;
    for (std::size_t i = schema.has_row_key() ? 1 : 0; i < schema.columns.size(); ++i) {
      if (schema.columns[i].name == n) at = i;
    }
    out.push_back(at);
  }
  return out;
}

// A direct call's arguments for one row: its literals, the decoded values of
// the columns only it reads (moved out), and the other columns' cells.
template <class OtherCell>
void gather_derived_args(const SqlPlan::Derived& d, const std::vector<std::optional<std::size_t>>& positions,
                         const std::vector<std::uint8_t>& taken, std::vector<Value>& values, OtherCell&& other,
                         std::vector<Value>& args) {
  args.clear();
  for (const SqlPlan::DerivedArg& a : d.args) {
    if (!a.cell) {
      args.push_back(a.literal);
    } else if (taken[*a.cell]) {
      const auto& at = positions[*a.cell];
      args.push_back(at ? std::move(values[*at]) : Value::null());
    } else {
      args.push_back(other(*a.cell));
    }
  }
}

}  // namespace

void set_sql_column_reads_enabled(bool on) { g_enabled.store(on, std::memory_order_relaxed); }
bool sql_column_reads_enabled() { return g_enabled.load(std::memory_order_relaxed); }
std::uint64_t sql_column_read_rows() { return g_rows.load(std::memory_order_relaxed); }
std::uint64_t sql_direct_seek_runs() { return g_seeks.load(std::memory_order_relaxed); }
void count_sql_direct_seek() { g_seeks.fetch_add(1, std::memory_order_relaxed); }

Result<std::optional<QueryOutput>> run_sql_column_read(const TxView& view, const SqlPlan& plan, const Params& params) {
  using None = std::optional<QueryOutput>;
  if (!plan.column_read || !g_enabled.load(std::memory_order_relaxed)) return None();
  const SqlPlan::ColumnRead& cr = *plan.column_read;
  const auto source = params.find(cr.param);
  if (source == params.end() || !source->second.is(Value::Kind::Table)) return None();
  const auto* stored = std::get_if<TableVal::Stored>(&source->second.as_table().form);
  if (stored == nullptr) return None();

  const ResolvedTable t = QDB_TRY(table_in_transaction(view, stored->id));
  const auto schemas = view.database().table_store().registry().schemas();
  const TableSchema& current = *t.schema;
  const std::vector<std::optional<std::size_t>> positions = column_positions(current, cr.columns);
  std::vector<std::uint8_t> wanted(current.columns.size(), 0);
  for (const auto& p : positions) {
    if (p) wanted[*p] = 1;
  }

  std::vector<std::pair<std::string, RowValue>> cells;
  for (const std::string& v : cr.vars) cells.emplace_back(v, RowValue(Value::null()));
  for (const SqlPlan::Derived& d : cr.derived) cells.emplace_back(d.var, RowValue(Value::null()));
  Row row = Row::from_pairs(std::move(cells));
  // Columns that only a direct call reads go to it, not to the row.
  std::vector<std::uint8_t> taken(cr.vars.size(), 0);
  for (const SqlPlan::Derived& d : cr.derived) {
    for (const SqlPlan::DerivedArg& a : d.args) {
      if (d.function && a.cell && a.move) taken[*a.cell] = 1;
    }
  }
  std::vector<std::vector<Value>> call_args(cr.derived.size());
  // Each direct call's function, looked up once for the whole read; a name
  // the library lacks takes the call that reports it.
  std::vector<SqlFunction> functions;
  functions.reserve(cr.derived.size());
  for (const SqlPlan::Derived& d : cr.derived) functions.push_back(d.function ? find_sql_function(*d.function) : nullptr);
  auto call = [&](std::size_t k, std::vector<Value>& args) {
    const std::string& name = *cr.derived[k].function;
    return functions[k] != nullptr ? functions[k](name, args) : call_sql_function(name, args);
  };

  const Projection* projection = nullptr;
  const Expr* having = nullptr;
  if (const auto* w = std::get_if<Clause::With>(&cr.feed.v)) {
    projection = &w->projection;
    if (w->where_) having = &**w->where_;
  } else {
    projection = &std::get<Clause::Return>(cr.feed.v).projection;
  }
  const bool top_k = projection->limit && !projection->order_by.empty();
  RowProjector projector(view, *projection, having, params, top_k);

  // A row written under another schema is decoded whole and presented
  // under the current one, as the row path does.
  std::uint32_t same_number = 0;
  auto written_as_current = [&](std::uint32_t n) {
    if (n == same_number) return true;
    if (n == 0 || n > schemas.size()) return false;
    const TableSchema& s = *schemas[n - 1];
    if (&s != &current && !(s == current)) return false;
    same_number = n;
    return true;
  };
  std::vector<Value> values(current.columns.size());
  // Rows are read a chunk at a time and handed on between scans, as the
  // UNWIND of a table reads them: no scan stays open while rows are taken.
  TableRowChunks chunks(view, t);
  // Whole chunks go into a grouping that takes batches, when no filter
  // needs a row and every derived value is a direct call.
  const bool batched = cr.filters.empty() && row_batches_enabled() && projector.takes_batches() &&
                       std::ranges::all_of(cr.derived, [](const SqlPlan::Derived& d) { return d.function.has_value(); });
  std::vector<std::vector<Value>> columns(batched ? cr.vars.size() + cr.derived.size() : 0);
  std::vector<std::vector<std::int64_t>> ints(columns.size());
  const Row no_row;
  // A derived value that fails may fail before an aggregate of an earlier
  // item would have on the same row: the block then runs row by row, whose
  // first error is the one to report.
  bool derived_failed = false;
  bool taking = true;
  while (taking) {
    QDB_TRY(check_query_control());
    if (!QDB_TRY(chunks.next())) break;
    g_rows.fetch_add(chunks.size(), std::memory_order_relaxed);
    if (batched) {
      // The chunk's cells column by column, then into the projection as one
      // batch. A row that fails ends the batch before it, so the rows in
      // front of it go in first and any failure of theirs comes first, as
      // row by row.
      const std::size_t n = chunks.size();
      for (auto& c : columns) c.resize(n);
      std::optional<EngineError> failed;
      std::size_t done = 0;
      for (; done < n; ++done) {
        auto step = [&]() -> Result<> {
          const KeyView pk = chunks.key(done);
          const KeyView body = chunks.row(done);
          if (written_as_current(QDB_TRY(row_schema_number(body)))) {
            QDB_TRY(decode_row_columns(body, pk, current, wanted, values));
          } else {
            values = QDB_TRY(decode_stored_row(schemas, pk, body, current));
          }
          for (std::size_t i = 0; i < positions.size(); ++i) {
            if (!taken[i]) columns[i][done] = positions[i] ? std::move(values[*positions[i]]) : Value::null();
          }
          for (std::size_t k = 0; k < cr.derived.size(); ++k) {
            const SqlPlan::Derived& d = cr.derived[k];
            std::vector<Value>& args = call_args[k];
            gather_derived_args(d, positions, taken, values, [&](std::size_t c) { return columns[c][done]; }, args);
            auto v = call(k, args);
            if (!v) {
              derived_failed = true;
              return {};
            }
            columns[cr.vars.size() + k][done] = std::move(*v);
          }
          return {};
        };
        if (auto r = step(); !r) {
          failed = std::move(r.error());
          break;
        }
        if (derived_failed) return None();
      }
      if (done > 0) {
        RowBatch batch(no_row, done);
        for (std::size_t c = 0; c < columns.size(); ++c) {
          if (c < taken.size() && taken[c]) continue;
          const std::string_view name = c < cr.vars.size() ? cr.vars[c] : cr.derived[c - cr.vars.size()].var;
          const std::span<const Value> vs(columns[c].data(), done);
          if (std::ranges::all_of(vs, [](const Value& v) { return v.is(Value::Kind::Int); })) {
            ints[c].resize(done);
            for (std::size_t r = 0; r < done; ++r) ints[c][r] = vs[r].as_int();
            batch.add(BatchColumn{name, ColumnKind::Ints, {}, std::span<const std::int64_t>(ints[c]), {}});
          } else {
            batch.add(BatchColumn{name, ColumnKind::Values, vs, {}, {}});
          }
        }
        if (!QDB_TRY(projector.push_batch(batch))) taking = false;
      }
      if (failed) return Unexpected(std::move(*failed));
      continue;
    }
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const KeyView pk = chunks.key(i);
      const KeyView body = chunks.row(i);
      if (written_as_current(QDB_TRY(row_schema_number(body)))) {
        QDB_TRY(decode_row_columns(body, pk, current, wanted, values));
      } else {
        values = QDB_TRY(decode_stored_row(schemas, pk, body, current));
      }
      for (std::size_t i = 0; i < positions.size(); ++i) {
        if (taken[i]) continue;
        row.set_cell(i, positions[i] ? RowValue(std::move(values[*positions[i]])) : RowValue(Value::null()));
      }
      bool kept = true;
      for (const Expr& f : cr.filters) {
        const Value v = QDB_TRY(evaluate_expr(view, f, row, params));
        if (!v.is(Value::Kind::Bool) || !v.as_bool()) {
          kept = false;
          break;
        }
      }
      if (!kept) continue;
      for (std::size_t k = 0; k < cr.derived.size(); ++k) {
        const SqlPlan::Derived& d = cr.derived[k];
        if (!d.function) {
          auto v = evaluate_expr(view, d.expr, row, params);
          if (!v) return None();
          row.set_cell(cr.vars.size() + k, RowValue(std::move(*v)));
          continue;
        }
        std::vector<Value>& args = call_args[k];
        gather_derived_args(d, positions, taken, values, [&](std::size_t c) { return row.cell(c)->value(); }, args);
        auto v = call(k, args);
        if (!v) return None();
        row.set_cell(cr.vars.size() + k, RowValue(std::move(*v)));
      }
      if (!QDB_TRY(projector.push(row))) {
        taking = false;
        break;
      }
    }
  }
  if (cr.feed.is<Clause::Return>()) return None(QDB_TRY(projector.finish_return()));
  ProjectedRows projected = QDB_TRY(projector.finish_with());
  return None(QDB_TRY(run_subquery(view, *cr.tail, params, std::move(projected.rows))));
}

}  // namespace qdb::exec

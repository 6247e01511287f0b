/*
 * Runs a parsed query against a view by passing a vector of rows through the clauses of each part,
 * a clause starting from the rows the one before it left. run_query and run_subquery walk the
 * UNION chain, give each part to execute_clauses and join the results in UnionRows.
 * execute_clauses tries a fused plan first, then streamed runs, and otherwise dispatches clause by
 * clause. Writing clauses need a WriteScope open on the calling thread, because require_writable
 * checks a per-thread pointer that the scope sets. Rows held between clauses and between UNION
 * parts are charged to the statement's memory budget.
 */
#include "query/exec/clauses.h"

#include <chrono>
#include <unordered_set>
#include <utility>

#include "db/database.h"
#include "db/index_queries.h"
#include "db/schema.h"
#include "index/vector_similarity.h"
#include "query/control/query_control.h"
#include "query/control/query_memory.h"
#include "query/exec/anchors.h"
#include "query/exec/evaluate.h"
#include "query/exec/element_map.h"
#include "query/exec/explain.h"
#include "query/exec/index_listings.h"
#include "query/exec/load_csv.h"
#include "query/exec/schema_listings.h"
#include "query/exec/procedure_call.h"
#include "query/exec/sql_values.h"
#include "query/exec/sql_write.h"
#include "query/exec/streamed_run.h"
#include "query/exec/table_ddl.h"
#include "query/sql/sql_block_check.h"
#include "query/exec/fold.h"
#include "query/exec/value_compare.h"
#include "query/exec/match.h"
#include "query/exec/pattern_expansion.h"
#include "query/exec/projection.h"
#include "query/exec/subquery.h"
#include "query/exec/table_values.h"
#include "query/exec/functions/dispatch.h"
#include "query/exec/updates.h"
#include "query/parser/statement_kind.h"
#include "query/profile/query_profile.h"
#include "value/value_footprint.h"

namespace qdb::exec {
namespace {

// The values of named variables on a row, in name order, each read as the
// variable would be (an element as its map; unbound, null). `at` holds each
// name's column in the row's layout, found once for the rows that share it.
Result<std::vector<Value>> eval_named_variables(const TxView& view, const Row& row,
                                                std::span<const std::optional<std::size_t>> at) {
  std::vector<Value> values;
  values.reserve(at.size());
  for (const std::optional<std::size_t>& i : at) {
    // An index past the row's cells counts as unbound too, so a row with fewer cells than its
    // layout has names gives null instead of a read outside the row.
    const RowCell* cell = i && *i < row.size() ? &row.cell(*i) : nullptr;
    values.push_back(cell != nullptr && *cell ? QDB_TRY(element_to_map(view, **cell)) : Value());
  }
  return values;
}

// UNWIND's row callback: per element, a copy of the input row with the
// variable bound to the element's cell, appended to `out`.
auto unwind_row_callback(const TxView& view, const Row& row, const std::string& var, std::vector<Row>& out) {
  // The callback holds references to the row, the name and the output, so it must not outlive the
  // loop pass of execute_unwind that made it.
  return [&view, &row, &var, &out](const Value& element) -> Result<> {
    // Each element needs its own copy, since one input row gives as many output rows as there are
    // elements and each binds the variable differently.
    Row r = row;
    r.bind_str(var, QDB_TRY(unwind_element_cell(view, element)));
    out.push_back(std::move(r));
    return {};
  };
}

// The database this thread may write to, null when no WriteScope is open. Being thread-local, a
// scope opened on one thread gives no write permission to work done on another.
thread_local Database* t_writable = nullptr;

// True for the clauses execute_clauses accepts only as a statement's single clause. Most are found
// by their position in the clause variant, the table type clauses by name because they are tested
// outside that range.
bool schema_only(const Clause& c) {
  const std::size_t i = c.v.index();
  // Both bounds are positions in the variant and both are included. Adding an alternative before
  // or inside the range shifts them, and is_index_command repeats the same numbers, so the two
  // functions have to change together.
  constexpr std::size_t kFirstIndexClause = 11;  // CreateIndex
  constexpr std::size_t kSearch = 49;
  if (i >= kFirstIndexClause && i <= kSearch) return true;
  return c.is<Clause::CreateTableType>() || c.is<Clause::AlterTableType>() || c.is<Clause::DropTableType>() ||
         c.is<Clause::ShowTableTypes>();
}

// Writes the names as a bracketed list of quoted, escaped strings for the UNION column error. The
// names a and b"c come out as ["a", "b\"c"], and an empty list as [].
std::string quoted_names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    // Reading the bytes as unsigned matters for the control character test below: as a signed
    // char, a byte of 0x80 or more would be negative, count as less than 0x20 and be escaped. This
    // way the bytes of multi-byte UTF-8 text pass through unchanged.
    for (unsigned char ch : names[i]) {
      switch (ch) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        default:
          if (ch < 0x20 || ch == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", ch);
          } else {
            out += static_cast<char>(ch);
          }
      }
    }
    out += '"';
  }
  return out + "]";
}

// A drop answers whether something went; the clause answers nothing.
Result<> dropped(Result<bool> r) {
  // Only a failure is passed on. An answer of false, nothing dropped, ends as success just like
  // true.
  if (!r) return Unexpected(std::move(r.error()));
  return {};
}

// Picks the Schema call for the clause at compile time, one branch per alternative of the variant.
// A new schema clause still compiles without a branch here and then fails at run time with the
// internal error at the end, so it needs a branch as well as a place in the range of
// is_index_command.
Result<> run_schema_clause(Database& db, const Clause& clause) {
  Schema s = db.schema();
  return std::visit(
      [&](const auto& x) -> Result<> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Clause::CreateIndex>) return s.create_index(x.label, x.prop);
        else if constexpr (std::is_same_v<T, Clause::DropIndex>) return dropped(s.drop_index(x.label, x.prop));
        else if constexpr (std::is_same_v<T, Clause::CreateConstraint>) return s.create_unique_constraint(x.label, x.prop);
        else if constexpr (std::is_same_v<T, Clause::DropConstraint>) return dropped(s.drop_unique_constraint(x.label, x.prop));
        else if constexpr (std::is_same_v<T, Clause::CreateRangeIndex>) return s.create_range_index(x.label, x.prop);
        else if constexpr (std::is_same_v<T, Clause::DropRangeIndex>) return dropped(s.drop_range_index(x.label, x.prop));
        else if constexpr (std::is_same_v<T, Clause::CreateCompositeIndex>) return s.create_composite_index(x.label, x.props);
        else if constexpr (std::is_same_v<T, Clause::DropCompositeIndex>) return dropped(s.drop_composite_index(x.label, x.props));
        else if constexpr (std::is_same_v<T, Clause::CreateCompositeRangeIndex>) return s.create_composite_range_index(x.label, x.props);
        else if constexpr (std::is_same_v<T, Clause::DropCompositeRangeIndex>) return dropped(s.drop_composite_range_index(x.label, x.props));
        else if constexpr (std::is_same_v<T, Clause::CreateElementIndex>) return s.create_element_index(x.label, x.prop);
        else if constexpr (std::is_same_v<T, Clause::DropElementIndex>) return dropped(s.drop_element_index(x.label, x.prop));
        else if constexpr (std::is_same_v<T, Clause::CreateGroupUniqueConstraint>) return s.create_group_unique_constraint(x.labels, x.prop);
        else if constexpr (std::is_same_v<T, Clause::DropGroupUniqueConstraint>) return dropped(s.drop_group_unique_constraint(x.labels, x.prop));
        else if constexpr (std::is_same_v<T, Clause::CreateElementUniqueConstraint>) return s.create_element_unique_constraint(x.label, x.prop);
        else if constexpr (std::is_same_v<T, Clause::DropElementUniqueConstraint>) return dropped(s.drop_element_unique_constraint(x.label, x.prop));
        else if constexpr (std::is_same_v<T, Clause::CreateRelIndex>) return s.create_rel_index(x.rel_type, x.prop);
        else if constexpr (std::is_same_v<T, Clause::DropRelIndex>) return dropped(s.drop_rel_index(x.rel_type, x.prop));
        else if constexpr (std::is_same_v<T, Clause::CreatePropertyTypeConstraint>) return s.create_property_type_constraint(x.on_relationship, x.token, x.prop, x.ty);
        else if constexpr (std::is_same_v<T, Clause::DropPropertyTypeConstraint>) return dropped(s.drop_property_type_constraint(x.on_relationship, x.token, x.prop));
        else if constexpr (std::is_same_v<T, Clause::CreateExistenceConstraint>) return s.create_existence_constraint(x.label, x.prop);
        else if constexpr (std::is_same_v<T, Clause::DropExistenceConstraint>) return dropped(s.drop_existence_constraint(x.label, x.prop));
        else if constexpr (std::is_same_v<T, Clause::CreateNodeKeyConstraint>) return s.create_node_key_constraint(x.label, x.props);
        else if constexpr (std::is_same_v<T, Clause::DropNodeKeyConstraint>) return dropped(s.drop_node_key_constraint(x.label, x.props));
        else if constexpr (std::is_same_v<T, Clause::CreateFulltextIndex>) return s.create_fulltext_index(x.label, x.prop, x.language);
        else if constexpr (std::is_same_v<T, Clause::DropFulltextIndex>) return dropped(s.drop_fulltext_index(x.label, x.prop));
        else if constexpr (std::is_same_v<T, Clause::CreateVectorIndex>) {
          // Checked before the narrowing cast below, which would wrap: 4294967296 dimensions would
          // become 0.
          if (x.dimensions > UINT32_MAX) return Unexpected(query_error("vector index `{}`: too many dimensions", x.name));
          return s.create_vector_index(x.name, x.label, x.prop, static_cast<std::uint32_t>(x.dimensions),
                                       static_cast<std::uint8_t>(parse_vector_similarity(x.similarity)));
        }
        else if constexpr (std::is_same_v<T, Clause::DropVectorIndex>) return dropped(s.drop_vector_index(x.name));
        else if constexpr (std::is_same_v<T, Clause::CreatePointIndex>) return s.create_point_index(x.name, x.label, x.prop);
        else if constexpr (std::is_same_v<T, Clause::DropPointIndex>) return dropped(s.drop_point_index(x.name));
        else if constexpr (std::is_same_v<T, Clause::CreateSpatialIndex>) return s.create_spatial_index(x.name, x.label, x.prop);
        else if constexpr (std::is_same_v<T, Clause::DropSpatialIndex>) return dropped(s.drop_spatial_index(x.name));
        // is_index_command admits only the clauses above.
        else return Unexpected(EngineError::internal(fmt::format("schema clause {} has no executor", clause_kind_name(clause))));
      },
      clause.v);
}

// Selects the clauses that go to run_schema_clause, which also makes them need a writable
// database. The listings sit in the same range but only read, so they are taken out and get their
// own branches in execute_clauses. The range ends at 48, one short of the Search position in
// schema_only.
bool is_index_command(const Clause& c) {
  const std::size_t i = c.v.index();
  return i >= 11 && i <= 48 && !c.is<Clause::ShowIndexes>() && !c.is<Clause::ShowConstraints>() &&
         !c.is<Clause::ShowFulltextIndexes>() && !c.is<Clause::ShowVectorIndexes>() &&
         !c.is<Clause::ShowPointIndexes>() && !c.is<Clause::ShowSpatialIndexes>();
}

QueryOutput as_query_output(ProcedureOutput p) { return QueryOutput{std::move(p.columns), std::move(p.rows)}; }

// Tells the projections whether they may use the top-k path: there must be both a limit and sort
// keys, and no writes. The callers pass the flag for the whole part, so a WITH followed later by a
// SET is refused too.
bool top_k_allowed(const Projection& p, bool writes) { return p.limit && !p.order_by.empty() && !writes; }

// Binds a result column into the row, an element map of a shown element as
// that element.
Result<> bind_result_value(const TxView& view, Row& row, const std::string& name, const Value& v) {
  row.bind_str(name, QDB_TRY(resolve_element_map(view, RowValue(v))));
  return {};
}

Result<std::vector<Row>> run_call_subquery(const TxView& view, const Query& sub, const Params& params,
                                           std::vector<Row> rows);

// Answers two procedure names here and hands the others to call_procedure. The names of the bound
// columns go out through call_columns, from which execute_clauses builds the result when the call
// is the last clause.
Result<std::vector<Row>> run_call(const TxView& view, const Clause::Call& call, const Params& params,
                                  std::vector<Row> rows, std::vector<std::string>& call_columns) {
  // Lower-casing makes the two names below match in any ASCII case.
  const std::string lower = ascii_lower(call.name);
  if (lower == "qdb.compactstrings") {
    Database* db = QDB_TRY(require_writable(view));
    // The count is unsigned and a query integer is a signed 64-bit value, so it is capped at
    // INT64_MAX rather than turning negative in the cast. The purge runs once per clause, not once
    // per row, and each row gets the same number.
    const Value n = Value::integer(static_cast<std::int64_t>(std::min<std::uint64_t>(db->purge_interned_strings(), INT64_MAX)));
    for (Row& r : rows) r.bind_str("stringsFreed", RowValue(n));
    call_columns = {"stringsFreed"};
    return rows;
  }
  if (lower == "qdb.stringstats") {
    const Value n = Value::integer(
        static_cast<std::int64_t>(std::min<std::uint64_t>(view.database().interned_string_count(), INT64_MAX)));
    for (Row& r : rows) r.bind_str("internedStrings", RowValue(n));
    call_columns = {"internedStrings"};
    return rows;
  }
  Database* writable = nullptr;
  // A refusal is not an error at this point: a read-only run passes a null database on, so that
  // procedures which only read can still be called.
  if (auto w = require_writable(view)) writable = *w;
  CallOutput out = QDB_TRY(call_procedure(view, writable, call, params, std::move(rows)));
  call_columns = std::move(out.names);
  return std::move(out.rows);
}

// Runs the subquery once per input row, with that row as its only input, and joins each result row
// back onto it. If three input rows get 2, 0 and 1 result rows, three rows come out and the second
// input row is gone.
Result<std::vector<Row>> run_call_subquery(const TxView& view, const Query& sub, const Params& params,
                                           std::vector<Row> rows) {
  std::vector<Row> out;
  for (Row& row : rows) {
    QDB_TRY(check_query_control());
    QueryOutput result = QDB_TRY(run_subquery(view, sub, params, std::vector<Row>{row}));
    // A result without columns comes from a block that returns nothing, such as one that only
    // writes. The input row then passes through once, whereas a block that has columns but found
    // no rows drops it.
    if (result.columns.empty()) {
      out.push_back(std::move(row));
      continue;
    }
    for (const auto& values : result.rows) {
      // Starting from a copy of the input row keeps its variables visible beside the returned
      // ones; a returned column with the name of an existing variable is bound over it.
      Row r = row;
      for (std::size_t i = 0; i < result.columns.size(); ++i) {
        QDB_TRY(bind_result_value(view, r, result.columns[i], values[i]));
      }
      out.push_back(std::move(r));
    }
  }
  return out;
}

// CALL (...) SQL { }: each input row extended by every row the block gives
// for it.
Result<std::vector<Row>> run_call_sql(const TxView& view, const Clause::CallSql& call, const Params& params,
                                      std::vector<Row> rows) {
  const bool writes = sql_block_changes_table(*call.block);
  // Asked once before the loop, so a writing block in a read-only run is refused even when there
  // are no input rows.
  if (writes) QDB_TRY(require_writable(view));
  std::vector<Row> out;
  for (Row& row : rows) {
    QDB_TRY(check_query_control());
    const QueryOutput result = writes
                                   ? QDB_TRY(execute_sql_write(view, *call.block, SqlWriteContext{row, params, call.scope}))
                                   : QDB_TRY(run_sql_block(view, *call.block, row, params, call.scope));
    // Unlike run_call_subquery there is no pass-through for a result without columns: an input row
    // lives on only through the rows its block gives.
    for (const auto& values : result.rows) {
      Row r = row;
      for (std::size_t i = 0; i < result.columns.size(); ++i) {
        QDB_TRY(bind_result_value(view, r, result.columns[i], values[i]));
      }
      out.push_back(std::move(r));
    }
  }
  return out;
}


// Stores one profile entry whose time runs from the given start to this call, so it has to be
// called directly after the work it measures.
void record(const std::vector<std::string>& lines, std::uint64_t rows, std::chrono::steady_clock::time_point since) {
  profile_record_operator(lines, rows, std::chrono::steady_clock::now() - since);
}

// The entries of a streamed run, clauses [first, end], one per clause as the
// clause-by-clause run records them. Its clauses work interleaved, row by
// row, so its counts cannot be told apart by clause: the candidates go to
// its first MATCH, which examines the anchors, and the loaded elements and
// the whole time to the projection at its end, which takes every row.
void record_streamed(const TxView& view, const Query& part, std::size_t first, std::size_t end,
                     const StageRows& stage_rows, std::uint64_t end_rows,
                     std::chrono::steady_clock::time_point since) {
  // Read before anything else, so that describing the plans below is not counted as time spent in
  // the run.
  const auto elapsed = std::chrono::steady_clock::now() - since;
  const ProfileCounts counts = take_profile_counts();
  // The end stands for not found: in a run without a MATCH the candidate count goes to the
  // projection together with the other figures.
  std::size_t examiner = end;
  for (std::size_t i = first; i < end && examiner == end; ++i) {
    if (part.clauses[i].is<Clause::Match>()) examiner = i;
  }
  for (std::size_t i = first; i <= end; ++i) {
    ProfileCounts own;
    if (i == examiner) own.candidates = counts.candidates;
    if (i == end) own.materialised = counts.materialised;
    const bool last = i == end;
    // The counters cover only the clauses before the end, indexed from the run's first clause. For
    // a run over clauses 2 to 4, clause 2 reads counter 0, clause 3 reads counter 1, and clause 4
    // takes end_rows.
    profile_record_counted(describe_match_plan(view, part.clauses[i]),
                           last ? end_rows : stage_rows[i - first].load(std::memory_order_relaxed), own,
                           last ? elapsed : std::chrono::steady_clock::duration::zero());
  }
}

}  // namespace

// Runs a full-text query and returns one row per hit, the node as a map with its score, in the
// order the index gave them.
Result<QueryOutput> execute_search(const TxView& view, const Clause::Search& search, const Params& params) {
  // The query text is folded from constants and parameters alone, as a SEARCH has no rows to read
  // variables from. A result that is not a string, null included, is refused below.
  const Value q = QDB_TRY(fold_constant(search.query, params));
  if (!q.is(Value::Kind::String)) {
    return Unexpected(query_error("SEARCH query must be a string, found {}", value_type_name(q)));
  }
  const std::vector<IndexHit> hits = QDB_TRY(view.fulltext_query(search.label, search.prop, q.as_string(), search.limit));
  QueryOutput out;
  out.columns = {"node", "score"};
  for (const IndexHit& h : hits) {
    out.rows.push_back({QDB_TRY(node_to_map(view, h.node)), Value::float64(h.score)});
  }
  return out;
}

// Remembers the pointer it replaces, so scopes can nest: an inner scope given null makes the
// thread read-only, and its end brings the outer database back. Scopes have to end in reverse
// order of opening, on the thread that opened them.
WriteScope::WriteScope(Database* db) : previous_(t_writable) { t_writable = db; }
WriteScope::~WriteScope() { t_writable = previous_; }

// Returns the database only when a scope is open on this thread, it is for the same database as
// the view, and the view carries no read context. Each writing branch of execute_clauses asks this
// before it changes anything.
Result<Database*> require_writable(const TxView& view) {
  if (t_writable != nullptr && t_writable == &view.database() && !view.has_read_context()) return t_writable;
  return Unexpected(EngineError::query("write query is not allowed in read-only execution"));
}

// Looks through all parts of the UNION chain, since one writing part makes the whole statement a
// write. execute_clauses asks the narrower question about its own part only.
bool query_needs_write(const Query& query) {
  for (const Query* p = &query; p != nullptr; p = p->union_ ? &*p->union_->next : nullptr) {
    for (const Clause& c : p->clauses) {
      if (is_schema_clause(c) || clause_writes(c)) return true;
    }
  }
  return false;
}

namespace {

// The rows one clause hands the next, held against the statement's memory
// budget: their records and cells, the width of the first standing for all
// (the rows of one clause share their layout). The values in the cells are
// counted where they were built.
Result<> hold_rows(ByteCharge& charge, const std::vector<Row>& rows) {
  // All rows are taken to be as wide as the first. With 100 rows the vector's capacity is counted
  // in Row records, and the cell allocation of the first row is counted 100 times.
  const std::uint64_t cells = rows.empty() ? 0 : allocation_bytes(rows.front().size() * sizeof(RowCell));
  const std::uint64_t bytes = rows.capacity() * sizeof(Row) + rows.size() * cells;
  // The charge follows the current size and does not add up over the clauses: going from 1000
  // bytes to 600 gives 400 back, and going from 600 to 1000 charges 400 more.
  if (bytes < charge.bytes()) {
    charge.remove(charge.bytes() - bytes);
    return {};
  }
  return charge_query_memory(charge, bytes - charge.bytes());
}

}  // namespace

// Evaluates the expression once per input row and gives one output row per element. Null and an
// empty list give none, [1, 2] gives two, and a plain value such as 5 gives one. Nested lists are
// not flattened. When following is not null it is the projection of the next clause, which decides
// what the rows need to carry.
Result<std::vector<Row>> execute_unwind(const TxView& view, const Expr& expr, const std::string& var,
                                        const Params& params, std::vector<Row> rows, const Projection* following) {
  std::vector<Row> out;
  // Looks for a variable in the items, sort keys, skip and limit of the next projection. It reads
  // following without a check, so it may only be called when that is not null.
  const auto mentioned = [&](std::string_view name) {
    const std::string n(name);
    const auto m = [&](const Expr& e) { return expr_mentions_variable(e, n); };
    for (const ReturnItem& i : following->items) {
      if (m(i.expr)) return true;
    }
    for (const OrderKey& k : following->order_by) {
      if (m(k.expr)) return true;
    }
    return (following->skip && m(**following->skip)) || (following->limit && m(**following->limit));
  };
  for (Row& row : rows) {
    QDB_TRY(poll_query_control());
    const Value v = QDB_TRY(evaluate_expr(view, expr, row, params));
    // Variables the next projection does not mention are cleared before the row is copied per
    // element. In UNWIND xs AS x RETURN x, a list xs of 1000 elements would otherwise be carried
    // by all 1000 output rows. This has to come after the evaluation above, which may read the
    // very cells cleared here.
    if (following != nullptr && row.layout()) {
      for (std::size_t i = 0; i < row.size(); ++i) {
        if (row.cell(i) && row.layout()->name(i) != var && !mentioned(row.layout()->name(i))) row.clear_cell(i);
      }
    }
    const auto emit = unwind_row_callback(view, row, var, out);
    if (v.is(Value::Kind::Null)) continue;
    if (v.is(Value::Kind::List)) {
      for (const Value& e : v.as_list()) QDB_TRY(emit(e));
    } else if (v.is(Value::Kind::Table)) {
      QDB_TRY(resolve_table_value(view, v.as_table(), [&](Value e) -> Result<bool> {
        QDB_TRY(emit(e));
        return true;
      }));
    } else {
      QDB_TRY(emit(v));
    }
  }
  return out;
}

// Runs one part of a UNION chain over the given rows. With a sink, the rows that reach RETURN are
// moved there unprojected and the returned output is empty; the fused and streamed paths are then
// skipped, because they would do the projection themselves.
Result<QueryOutput> execute_clauses(const TxView& view, const Query& part, const Params& params,
                                    std::vector<Row> rows, std::vector<Row>* sink) {
  if (part.clauses.size() > 1 && std::ranges::any_of(part.clauses, schema_only)) {
    return Unexpected(EngineError::query(
        "schema (INDEX/CONSTRAINT/FULLTEXT) commands, SEARCH and standalone CALL must be the only clause in a "
        "statement"));
  }
  // run_query_body sets the mark before each part and run_subquery sets none. Taking it here,
  // before any clause runs, keeps subqueries inside this part from recording entries of their own.
  const bool recording = profiling_active() && take_profile_top_level_pending();
  const auto part_start = std::chrono::steady_clock::now();
  if (sink == nullptr) {
    // Tries to answer the whole part in one step. Without a value the plan did not apply, and the
    // rows go through the loop below instead.
    std::optional<QueryOutput> fused = QDB_TRY(execute_match_projection(view, part, params, rows));
    if (fused) {
      if (recording) {
        // The fused plan has no figures per clause, so it is recorded as one entry: a heading, the
        // plan lines of its clauses, and a single row count and time.
        std::vector<std::string> lines{"LimitedScan (stops once the page is full)"};
        for (const Clause& c : part.clauses) {
          for (std::string& l : describe_match_plan(view, c)) lines.push_back(std::move(l));
        }
        record(lines, fused->rows.size(), part_start);
      }
      return std::move(*fused);
    }
  }
  std::optional<QueryOutput> held;
  std::vector<std::string> call_columns;
  bool last_was_call = false;
  // The part's own clauses: the parts after it in a UNION run after its rows
  // are made (and asking of each part for the whole rest of the chain would
  // cost the chain's length squared).
  const bool writes = std::ranges::any_of(part.clauses, [](const Clause& c) {
    return is_schema_clause(c) || clause_writes(c);
  });
  // Subqueries run this per outer row, mostly over a few rows.
  ByteCharge rows_charge = query_memory_charge(std::uint64_t{64} << 10);
  // The rows held when the part ends, also when a clause stops it.
  struct DropRows {
    // Holds a reference, so it drops whatever rows contains at the end, on an early error return
    // as well as after the last clause.
    std::vector<Row>& rows;
    ~DropRows() { drop_rows(rows); }
  } const drop_held_rows{rows};
  for (std::size_t ci = 0; ci < part.clauses.size(); ++ci) {
    const Clause& clause = part.clauses[ci];
    QDB_TRY(check_query_control());
    // Brings the charge in line with the rows the previous clause left, before this clause builds
    // on them.
    QDB_TRY(hold_rows(rows_charge, rows));
    // Reset for each clause, so that only a CALL in last place shapes the result after the loop. A
    // clause following it takes that role away.
    call_columns.clear();
    last_was_call = false;
    const auto clause_start = std::chrono::steady_clock::now();
    // Lets the profile tell a result made by this clause from one already held: the first counts
    // the result's rows, the second the rows handed on.
    const bool had_result = held.has_value();
    if (sink == nullptr) {
      if (const std::optional<std::size_t> end = streamed_run_end(part, ci)) {
        const Clause& last = part.clauses[*end];
        // Profiled, the run goes as it goes unprofiled, its stages counting
        // the rows they hand on.
        std::optional<StageRows> stage_rows;
        // One counter for each clause before the end: a run from clause 0 to clause 2 gets two,
        // and the projection's own count is worked out below.
        if (recording) stage_rows.emplace(*end - ci);
        RowProjector projector =
            QDB_TRY(run_streamed(view, part, ci, *end, params, rows, top_k_allowed(end_projection(last), writes),
                                 stage_rows ? &*stage_rows : nullptr));
        // A streamed run ends in a RETURN, which gives the part's result, or in a WITH, whose
        // projected rows replace the input for the next clause. Either way the input rows are
        // dropped only after the projector has finished.
        if (last.is<Clause::Return>()) {
          held = QDB_TRY(projector.finish_return());
          drop_rows(rows);
        } else {
          std::vector<Row> next = QDB_TRY(projector.finish_with()).rows;
          drop_rows(rows);
          rows = std::move(next);
        }
        if (recording) {
          const std::uint64_t count = !had_result && held ? held->rows.size() : rows.size();
          record_streamed(view, part, ci, *end, *stage_rows, count, clause_start);
        }
        // Skips the clauses the run has already done; the loop's increment then moves to the one
        // after the projection.
        ci = *end;
        continue;
      }
    }
    if (const auto* m = std::get_if<Clause::Match>(&clause.v)) {
      rows = QDB_TRY(execute_match(view, m->patterns, m->where_ ? &**m->where_ : nullptr, m->optional, params,
                                   std::move(rows)));
    } else if (const auto* c = std::get_if<Clause::Create>(&clause.v)) {
      // Patterns are created one after the other over the rows the previous one returned, so
      // variables bound by an earlier pattern can be used in a later one.
      for (const Pattern& p : c->patterns) {
        Database* db = QDB_TRY(require_writable(view));
        rows = QDB_TRY(create_pattern(view, *db, p, params, std::move(rows)));
      }
    } else if (const auto* mg = std::get_if<Clause::Merge>(&clause.v)) {
      Database* db = QDB_TRY(require_writable(view));
      rows = QDB_TRY(execute_merge(view, *db, *mg->pattern, mg->on_create, mg->on_match, params, std::move(rows)));
    } else if (const auto* s = std::get_if<Clause::Set>(&clause.v)) {
      Database* db = QDB_TRY(require_writable(view));
      // SET, REMOVE, DELETE and FOREACH are given the rows without a move and return none, so the
      // same vector goes on to the next clause.
      QDB_TRY(apply_set_items(view, *db, s->items, params, rows));
    } else if (const auto* r = std::get_if<Clause::Remove>(&clause.v)) {
      Database* db = QDB_TRY(require_writable(view));
      QDB_TRY(execute_remove(view, *db, r->items, rows));
    } else if (const auto* d = std::get_if<Clause::Delete>(&clause.v)) {
      Database* db = QDB_TRY(require_writable(view));
      QDB_TRY(execute_delete(view, *db, d->detach, d->vars, rows));
    } else if (const auto* ret = std::get_if<Clause::Return>(&clause.v)) {
      if (sink != nullptr) {
        *sink = std::move(rows);
        // A vector that has been moved from is valid but its content is not specified, so it is
        // emptied before it is used again.
        rows.clear();
        // An empty result still counts as held, which marks the part as ended by a RETURN.
        held = QueryOutput{};
      } else {
        held = QDB_TRY(project_return(view, ret->projection, params, std::move(rows),
                                      top_k_allowed(ret->projection, writes)));
        rows = {};
      }
    } else if (const auto* w = std::get_if<Clause::With>(&clause.v)) {
      ProjectedRows p = QDB_TRY(project_with(view, w->projection, w->where_ ? &**w->where_ : nullptr, params,
                                             std::move(rows), top_k_allowed(w->projection, writes)));
      rows = std::move(p.rows);
    } else if (const auto* u = std::get_if<Clause::Unwind>(&clause.v)) {
      // Only a WITH or RETURN directly after the UNWIND can tell which variables are still wanted.
      // One with a star wants all of them, so following stays null and execute_unwind clears
      // nothing.
      const Projection* following = nullptr;
      if (ci + 1 < part.clauses.size()) {
        const Clause& next = part.clauses[ci + 1];
        if (const auto* nw = std::get_if<Clause::With>(&next.v); nw && !nw->projection.star) following = &nw->projection;
        if (const auto* nr = std::get_if<Clause::Return>(&next.v); nr && !nr->projection.star) {
          following = &nr->projection;
        }
      }
      rows = QDB_TRY(execute_unwind(view, u->expr, u->var, params, std::move(rows), following));
    } else if (const auto* f = std::get_if<Clause::Foreach>(&clause.v)) {
      Database* db = QDB_TRY(require_writable(view));
      QDB_TRY(execute_foreach(view, *db, f->var, f->list, f->body, params, rows));
    } else if (const auto* at = std::get_if<Clause::AlterTable>(&clause.v)) {
      // Only the refusal matters here, the pointer is not used: the table statements take just the
      // view, so without this line nothing in this function would stop them in a read-only run.
      QDB_TRY(require_writable(view));
      QDB_TRY(execute_alter_table_statement(view, *at, params, rows));
    } else if (const auto* ct = std::get_if<Clause::CreateTableType>(&clause.v)) {
      QDB_TRY(require_writable(view));
      QDB_TRY(execute_create_table_type(view, *ct, params));
    } else if (const auto* att = std::get_if<Clause::AlterTableType>(&clause.v)) {
      QDB_TRY(require_writable(view));
      QDB_TRY(execute_alter_table_type(view, *att, params));
    } else if (const auto* dt = std::get_if<Clause::DropTableType>(&clause.v)) {
      QDB_TRY(require_writable(view));
      QDB_TRY(execute_drop_table_type(view, *dt));
    } else if (clause.is<Clause::ShowTableTypes>()) {
      held = QDB_TRY(show_table_types(view));
    } else if (is_index_command(clause)) {
      Database* db = QDB_TRY(require_writable(view));
      QDB_TRY(run_schema_clause(*db, clause));
    } else if (const auto* search = std::get_if<Clause::Search>(&clause.v)) {
      held = QDB_TRY(execute_search(view, *search, params));
    } else if (const auto* load = std::get_if<Clause::LoadCsv>(&clause.v)) {
      rows = QDB_TRY(execute_load_csv(view, *load, params, std::move(rows)));
    } else if (clause.is<Clause::ShowIndexes>()) {
      held = show_indexes_rows(view);
    } else if (clause.is<Clause::ShowConstraints>()) {
      held = show_constraints_rows(view);
    } else if (clause.is<Clause::ShowFulltextIndexes>()) {
      held = as_query_output(list_fulltext_indexes(view));
    } else if (clause.is<Clause::ShowVectorIndexes>()) {
      held = as_query_output(list_vector_indexes(view));
    } else if (clause.is<Clause::ShowPointIndexes>()) {
      held = as_query_output(list_point_indexes(view));
    } else if (clause.is<Clause::ShowSpatialIndexes>()) {
      held = as_query_output(list_spatial_indexes(view));
    } else if (const auto* call = std::get_if<Clause::Call>(&clause.v)) {
      rows = QDB_TRY(run_call(view, *call, params, std::move(rows), call_columns));
      last_was_call = true;
    } else if (const auto* cs = std::get_if<Clause::CallSubquery>(&clause.v)) {
      rows = QDB_TRY(run_call_subquery(view, *cs->query, params, std::move(rows)));
    } else if (const auto* cq = std::get_if<Clause::CallSql>(&clause.v)) {
      rows = QDB_TRY(run_call_sql(view, *cq, params, std::move(rows)));
    } else if (clause.is<Clause::CallInTransactions>()) {
      // Batching is not done in this loop, so a clause of this kind that arrives here is refused
      // rather than run as one unit.
      return Unexpected(EngineError::query("batched subqueries must execute at the top level"));
    } else {
      // Every clause kind has a branch above.
      return Unexpected(EngineError::internal(fmt::format("clause {} has no executor", clause_kind_name(clause))));
    }
    // A RETURN into the sink projects nothing: its caller records it.
    if (recording && !(sink != nullptr && clause.is<Clause::Return>())) {
      const std::uint64_t count = !had_result && held ? held->rows.size() : rows.size();
      record(describe_match_plan(view, clause), count, clause_start);
    }
  }
  // A held result takes precedence over the columns of a CALL.
  if (held) return std::move(*held);
  if (last_was_call) {
    QueryOutput out;
    out.columns = call_columns;
    out.rows.reserve(rows.size());
    // Each column's cell as its variable reads: looked up by name once per
    // layout (a call's rows mostly share one), not once per cell.
    const RowLayout* layout = nullptr;
    std::vector<std::optional<std::size_t>> at;
    for (const Row& r : rows) {
      // The test for an empty list covers the first row: if that row has no layout, its null
      // pointer equals the starting value of layout and the columns would never be filled in. A
      // row without a layout reads null in every column.
      if (r.layout().get() != layout || at.empty()) {
        layout = r.layout().get();
        at.clear();
        for (const std::string& c : call_columns) at.push_back(layout != nullptr ? layout->find(c) : std::nullopt);
      }
      out.rows.push_back(QDB_TRY(eval_named_variables(view, r, at)));
    }
    return out;
  }
  // A part that ends without a RETURN, a listing or a CALL answers with no columns, which is what
  // run_call_subquery takes as the sign to pass its input row on.
  return QueryOutput{};
}

// Keeps the first of each group of identical rows, in their original order.
void dedupe_union_rows(std::vector<std::vector<Value>>& rows) {
  struct Hash {
    std::size_t operator()(const std::vector<Value>* r) const {
      std::uint64_t h = r->size();
      // Multiplying after each step makes the position of a value count, so [1, 2] and [2, 1]
      // generally hash apart. Values that Value::identical treats as equal must have equal
      // hash_value results, or duplicates would stay.
      for (const Value& v : *r) h = (h ^ hash_value(v)) * 0x100000001B3ULL;
      return h;
    }
  };
  struct Eq {
    bool operator()(const std::vector<Value>* a, const std::vector<Value>* b) const {
      return std::ranges::equal(*a, *b, [](const Value& x, const Value& y) { return Value::identical(x, y); });
    }
  };
  std::vector<std::vector<Value>> kept;
  {
    std::unordered_set<const std::vector<Value>*, Hash, Eq> seen;
    for (auto& r : rows) {
      // The row is copied, not moved, because the set points into rows: a moved row would be empty
      // when a later duplicate is compared with it. The set's scope ends before rows is replaced.
      if (seen.insert(&r).second) kept.push_back(r);
    }
  }
  rows = std::move(kept);
}

namespace {

// The rows of a UNION chain, joined part by part as check_union_columns
// joins them, without going over the whole result again at each UNION:
// while the rows so far are known distinct their set is kept, and a UNION
// adds only the new rows it has not seen.
class UnionRows {
 public:
  // The hash and equality hold the address of out_.rows, which stays the same when out_ is
  // assigned new contents. out_ is declared before seen_, so it exists first and is destroyed
  // last.
  UnionRows() : seen_(0, Hash{&out_.rows}, Eq{&out_.rows}) {}
  UnionRows(const UnionRows&) = delete;  // the set points into out_
  UnionRows& operator=(const UnionRows&) = delete;

  // The first part's rows; when later parts follow, they are held while
  // those run, so they are charged as the later parts' are.
  Result<> start(QueryOutput first, bool more) {
    out_ = std::move(first);
    return more ? charge_rows(out_.rows) : Result<>();
  }

  // Joins the next part from left to right, as the chain is written. In A UNION ALL B UNION C the
  // last step removes duplicates from all three parts; in A UNION B UNION ALL C the duplicates
  // that C brings stay.
  Result<> add(QueryOutput next, bool all) {
    // The parts' rows are held here until the chain ends: charged, with
    // the set of distinct rows, as the statement's.
    QDB_TRY(charge_rows(next.rows));
    // Taken for UNION ALL, and for the first UNION after rows not known to be distinct. The join
    // may change what stands at each position, so the set is emptied, and refilled only if the
    // rows are now distinct.
    if (all || !distinct_) {
      out_ = QDB_TRY(check_union_columns(std::move(out_), std::move(next), all));
      distinct_ = !all;
      seen_.clear();
      // Gives back only the set's share of the charge; the bytes charged for the rows stay. The
      // exchange sets the share to zero so that it cannot be given back twice.
      charge_.remove(std::exchange(seen_bytes_, 0));
      if (distinct_) {
        QDB_TRY(charge_seen(out_.rows.size()));
        for (std::size_t i = 0; i < out_.rows.size(); ++i) seen_.insert(i);
      }
      return {};
    }
    // Rows already distinct: the check of the names, then the new rows.
    QDB_TRY(charge_seen(next.rows.size()));
    // Joining with an empty row list and all set to true checks the column names and leaves the
    // rows and their positions as they are, so the set stays valid.
    out_ = QDB_TRY(check_union_columns(std::move(out_), QueryOutput{next.columns, {}}, true));
    for (std::vector<Value>& row : next.rows) {
      // The set hashes by position, so the row must be in out_ before its index can be looked up.
      // A duplicate is taken off again and its index was never stored. With rows a, b kept and b,
      // c arriving, b goes in at index 2 and out again, then c takes index 2.
      out_.rows.push_back(std::move(row));
      if (!seen_.insert(out_.rows.size() - 1).second) out_.rows.pop_back();
    }
    return {};
  }
  QueryOutput take() && { return std::move(out_); }

 private:
  using Rows = std::vector<std::vector<Value>>;
  // By position, so that the set survives the rows' vector growing.
  struct Hash {
    const Rows* rows;
    std::size_t operator()(std::size_t i) const {
      const std::vector<Value>& r = (*rows)[i];
      std::uint64_t h = r.size();
      for (const Value& v : r) h = (h ^ hash_value(v)) * 0x100000001B3ULL;
      return h;
    }
  };
  struct Eq {
    const Rows* rows;
    bool operator()(std::size_t a, std::size_t b) const {
      return std::ranges::equal((*rows)[a], (*rows)[b],
                                [](const Value& x, const Value& y) { return Value::identical(x, y); });
    }
  };

  // A node of the set and its share of the buckets.
  static constexpr std::uint64_t kSeenEntryBytes = 48;

  // The set's entries for n more rows, given back when the set is emptied.
  Result<> charge_seen(std::uint64_t n) {
    // Charged for the full number of incoming rows before they are inserted, including those that
    // turn out to be duplicates.
    QDB_TRY(charge_query_memory(charge_, n * kSeenEntryBytes));
    seen_bytes_ += n * kSeenEntryBytes;
    return {};
  }

  Result<> charge_rows(const Rows& rows) {
    std::uint64_t bytes = 0;
    for (const std::vector<Value>& row : rows) {
      bytes += 2 * sizeof(std::vector<Value>) + allocation_bytes(row.size() * sizeof(Value));
      for (const Value& v : row) bytes += owned_footprint(v);
    }
    return charge_query_memory(charge_, bytes);
  }

  QueryOutput out_;
  // While true, seen_ holds exactly the positions of out_.rows. It starts as false because the
  // first part may contain duplicates of its own.
  bool distinct_ = false;
  std::unordered_set<std::size_t, Hash, Eq> seen_;
  std::uint64_t seen_bytes_ = 0;
  ByteCharge charge_ = query_memory_charge();
};

}  // namespace

// The names must agree in number and order, so a, b against b, a is an error. The right rows
// follow the left ones, and a removal of duplicates therefore keeps the left copy.
Result<QueryOutput> check_union_columns(QueryOutput left, QueryOutput right, bool all) {
  if (left.columns != right.columns) {
    return Unexpected(query_error("all sub-queries in a UNION must have the same column names: {} vs {}",
                                  quoted_names(left.columns), quoted_names(right.columns)));
  }
  std::move(right.rows.begin(), right.rows.end(), std::back_inserter(left.rows));
  if (!all) dedupe_union_rows(left.rows);
  return left;
}

// Each part starts from its own copy of the input rows, since rows is passed without a move and an
// earlier part must not change what a later one sees. No profile mark is set, so the clauses run
// here record no entries.
Result<QueryOutput> run_subquery(const TxView& view, const Query& query, const Params& params,
                                      std::vector<Row> rows) {
  UnionRows result;
  QDB_TRY(result.start(QDB_TRY(execute_clauses(view, query, params, rows)), query.union_.has_value()));
  for (const Query* p = &query; p->union_; p = &*p->union_->next) {
    QDB_TRY(result.add(QDB_TRY(execute_clauses(view, *p->union_->next, params, rows)), p->union_->all));
  }
  return std::move(result).take();
}

namespace {

Result<QueryOutput> run_query_body(const TxView& view, const Query& query, const Params& params) {
  const bool profiling = profiling_active();
  // A part starts from one row without variables, not from none: clauses work per row, so RETURN 1
  // needs that row to give its single result.
  const auto one_row = [] { return std::vector<Row>{Row()}; };
  if (profiling) mark_profile_top_level();
  UnionRows result;
  QDB_TRY(result.start(QDB_TRY(execute_clauses(view, query, params, one_row())), query.union_.has_value()));
  for (const Query* p = &query; p->union_; p = &*p->union_->next) {
    // Needed again for every part, because execute_clauses takes the mark when it starts.
    if (profiling) mark_profile_top_level();
    QDB_TRY(result.add(QDB_TRY(execute_clauses(view, *p->union_->next, params, one_row())), p->union_->all));
  }
  return std::move(result).take();
}

}  // namespace

Result<QueryOutput> run_query(const TxView& view, const Query& query, const Params& params) {
  // A refused allocation fails the statement, as its budget would have; the
  // callers' failure paths (a rollback of the unit) then run as for any
  // other error.
  return contain_allocation_failure([&] { return run_query_body(view, query, params); });
}

}  // namespace qdb::exec

/*
 * Runs SQL INSERT, UPDATE and DELETE statements on stored tables, and evaluates CHECK and USING
 * texts over rows. A statement first resolves its target table, then turns its clauses into
 * internal queries over hidden row sources whose rows travel as a list of maps in a parameter.
 * Those queries give back values, with a row's position where it must be found again, and the rows
 * are then checked and written one at a time through Tables. UPDATE and DELETE keep their compiled
 * plan on the block for later runs, while INSERT compiles on each run. RETURNING is one more
 * internal query, over the rows written or deleted.
 */
#include "query/exec/sql_write.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "db/database.h"
#include "db/tables.h"
#include "query/control/query_control.h"
#include "query/exec/evaluate.h"
#include "query/exec/sql_seek_form.h"
#include "query/exec/subquery.h"
#include "query/exec/table_seeks.h"
#include "query/sql/check_constraints.h"
#include "query/sql/sql_compile.h"
#include "query/sql/sql_convert.h"
#include "query/sql/sql_block.h"
#include "query/sql/sql_parser.h"
#include "query/sql/sql_rename.h"
#include "query/sql/sql_row_query.h"
#include "storage/table_key.h"
#include "storage/table_row.h"
#include "util/ascii.h"

namespace qdb::exec {

// Hidden names: U+0001 and what follows.
constexpr std::string_view kRowsParam = "\x01rows";
constexpr std::string_view kXrowsParam = "\x01xrows";
// The literal is split because a hex escape takes every hex digit after it: written in one piece,
// the d and e of "default" would become part of the escape. The names below that go on with c or e
// are split for the same reason; r, t, x, i and v are no hex digits.
constexpr std::string_view kDefaultParam = "\x01" "default";
constexpr std::string_view kTargetSource = "\x01target";
constexpr std::string_view kExcludedSource = "\x01" "excluded";
constexpr std::string_view kPositionColumn = "\x01i";
constexpr std::string_view kCheckedAlias = "\x01" "checked";
constexpr std::string_view kUsingAlias = "\x01v";

// Entry n of checks belongs to result column n + 1 of the query, because column 0 carries the
// row's position. Both are filled in the one loop of compile_table_checks and must stay in step.
struct CompiledChecks {
  std::vector<std::pair<std::string, std::string>> checks;  // name, text as stored
  CompiledRowQuery query;
};

// The special members are defined here, below CompiledChecks, since destroying what `compiled`
// owns needs the complete type.
TableChecks::TableChecks() = default;
TableChecks::TableChecks(TableChecks&&) noexcept = default;
TableChecks& TableChecks::operator=(TableChecks&&) noexcept = default;
TableChecks::~TableChecks() = default;

namespace {

// Per thread, for tests: compilations of a write plan and seeks of a write.
thread_local std::uint64_t t_write_compiles = 0;
thread_local std::uint64_t t_write_seeks = 0;
// Counts what prepare_write compiles, so a run that reuses the plan kept on its block adds
// nothing. The queries of an INSERT and the CHECK and RETURNING pieces are not counted.
void count_sql_write_compile() { ++t_write_compiles; }
void count_sql_write_seek() { ++t_write_seeks; }

// For example hidden_name("v", 2) is U+0001 followed by v2.
std::string hidden_name(std::string_view what, std::size_t n) { return fmt::format("\x01{}{}", what, n); }

// Needs compiled checks and an n below their number, as failed_checks gives it.
EngineError check_failure(const TableChecks& checks, std::size_t n) {
  const auto& [name, text] = checks.compiled->checks[n];
  return constraint_error("CHECK constraint `{}` failed: {}", name, text);
}

// No scope at all lets every name through, while a scope holding an empty list lets none through.
// The two must not be confused.
bool in_scope(const std::optional<std::vector<std::string>>& scope, std::string_view name) {
  return !scope || std::ranges::find(*scope, name) != scope->end();
}

// The outer scope an internal query is compiled in: the Cypher row of the
// CALL, or nothing at all for CHECK and USING texts.
class OuterScope {
 public:
  // The view, row, parameters and scope are borrowed and must outlive this object. The row and the
  // parameters may be null; the scope must be given whenever a row is, as the name tests then
  // dereference it.
  OuterScope(const TxView& view, const Row* row, const Params* params,
             const std::optional<std::vector<std::string>>* scope)
      : view_(view), row_(row), params_(params), scope_(scope) {}
  // The operations point back at the scope they belong to.
  OuterScope(const OuterScope&) = delete;
  OuterScope& operator=(const OuterScope&) = delete;

  // The operations handed out point back into this object, so the services must not be used after
  // it is gone.
  SqlServices services() const {
    return SqlServices{visible_, hidden_, evaluate_, &view_.database().table_store(), params_};
  }
  const TxView& view() const { return view_; }
  const Params& params() const { return params_ != nullptr ? *params_ : kNoParams; }

 private:
  struct Visible {
    const OuterScope* s;
    bool operator()(std::string_view n) const {
      return s->row_ != nullptr && s->row_->bound_cell(n) != nullptr && in_scope(*s->scope_, n);
    }
  };
  // A name the row binds but the scope leaves out. With a row binding a and b and the scope {a}, a
  // is visible, b is hidden and c is neither, so no name is both.
  struct Hidden {
    const OuterScope* s;
    bool operator()(std::string_view n) const {
      return s->row_ != nullptr && s->scope_->has_value() && s->row_->bound_cell(n) != nullptr &&
             !in_scope(*s->scope_, n);
    }
  };
  struct Evaluate {
    const OuterScope* s;
    Result<Value> operator()(const Expr& e) const {
      static const Row kEmpty;
      return evaluate_expr(s->view_, e, s->row_ != nullptr ? *s->row_ : kEmpty, s->params());
    }
  };

  static inline const Params kNoParams{};
  const TxView& view_;
  const Row* row_;
  const Params* params_;
  const std::optional<std::vector<std::string>>* scope_;
  Visible visible_{this};
  Hidden hidden_{this};
  Evaluate evaluate_{this};
};

// A scope that is present and empty, which admits no name; nullopt here would mean the opposite.
// It lives at namespace scope because empty_scope hands out its address.
const std::optional<std::vector<std::string>> kNoScope = std::vector<std::string>{};

// OuterScope can be neither copied nor moved. Returning it as a fresh temporary builds it in the
// caller's place, which keeps its back pointers right; a named local could not be returned here.
OuterScope empty_scope(const TxView& view) { return OuterScope(view, nullptr, nullptr, &kNoScope); }

std::vector<std::string> user_column_list(const TableSchema& schema) {
  std::vector<std::string> out;
  for (const Column& c : schema.user_columns()) out.push_back(c.name);
  return out;
}

// With positions the source also declares the hidden position column. The rows passed under param
// must then be built with positions too, or the query reads a column that their maps lack.
NamedRowSource table_row_source(const TableSchema& schema, std::string_view name, std::string_view param,
                                bool positions) {
  NamedRowSource s{std::string(name), std::string(name), std::string(param), user_column_list(schema), false};
  if (positions) s.columns.emplace_back(kPositionColumn);
  return s;
}

// Only the first item of a FROM may be marked first; a later one is cross joined. An empty alias
// becomes none, which is what a target without a scope name gives.
sql::FromItem hidden_from(std::string_view name, std::string_view alias, bool first) {
  sql::FromItem f{first ? sql::JoinKind{sql::JoinKind::First{}} : sql::JoinKind{sql::JoinKind::Cross{}},
                  sql::TableSource{sql::TableSource::Outer{false, {std::string(name)}}},
                  alias.empty() ? std::nullopt : std::optional<std::string>(std::string(alias)),
                  {},
                  false};
  return f;
}

sql::SelectItem item(SqlExpr e, std::string alias) {
  return sql::SelectItem{sql::SelectItem::Expr{std::move(e), std::move(alias)}};
}

SqlExpr column_ref(std::string_view name) { return SqlExpr(SqlExpr::Column{std::nullopt, std::string(name)}); }

// The query built here is moved on to the compiler, so it gets its own copy; the parsed statement
// stays whole for the block's next run.
sql::OptSqlExpr copy_opt(const sql::OptSqlExpr& e) {
  if (!e) return std::nullopt;
  return sql::SqlExprBox(**e);
}

sql::Query make_query(std::vector<sql::Cte> ctes, sql::Select sel, std::vector<sql::OrderItem> order_by = {},
                      sql::OptSqlExpr limit = std::nullopt, sql::OptSqlExpr offset = std::nullopt) {
  return sql::Query{std::move(ctes), sql::QueryBody(std::move(sel)), std::move(order_by), std::move(limit),
                    std::move(offset)};
}

// The position of a row is its index in this span, so a result row that carries it leads back to
// the row it came from.
Value sql_row_list(const TableSchema& schema, std::span<const std::vector<Value>> rows, bool positions) {
  std::vector<Value> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    out.push_back(sql_row_map(schema, rows[i], positions ? std::optional<std::size_t>(i) : std::nullopt));
  }
  return Value::list(std::move(out));
}

Result<CompiledRowQuery> compile_internal(const OuterScope& outer, const sql::Query& q,
                                          std::vector<NamedRowSource> sources) {
  const SqlServices services = outer.services();
  return compile_row_query(q, services, std::move(sources));
}

// Runs a compiled internal query once, from one empty row, with the
// statement's parameters, the values the compiler bound, and the hidden
// parameters, which replace any entry of the same name.
using Bindings = std::vector<std::pair<std::string, Value>>;

Result<QueryOutput> run_internal_query(const OuterScope& outer, const CompiledRowQuery& q, const Bindings& bindings,
                                       std::vector<std::pair<std::string_view, Value>> hidden) {
  // The copy is filled from the weakest source to the strongest: the statement's parameters, then
  // the compiler's bindings, then the hidden values. Changing the order would let a parameter of
  // the same name shadow a value the query depends on.
  Params params = outer.params();
  for (const auto& [name, value] : bindings) params.insert_or_assign(name, value);
  for (auto& [name, value] : hidden) params.insert_or_assign(std::string(name), std::move(value));
  return run_subquery(outer.view(), q.query, params, std::vector<Row>{Row()});
}

Result<QueryOutput> run_internal_query(const OuterScope& outer, const CompiledRowQuery& q,
                                       std::vector<std::pair<std::string_view, Value>> hidden) {
  return run_internal_query(outer, q, q.bindings, std::move(hidden));
}

// A query over the rows of the hidden rows parameter: evaluated directly
// when it has the rows form, else run as a query.
Result<QueryOutput> run_rows_query(const OuterScope& outer, const CompiledRowQuery& q, const Bindings& bindings,
                                   Value rows) {
  if (!q.rows_form) return run_internal_query(outer, q, bindings, {{kRowsParam, std::move(rows)}});
  // In the rows form the rows are an argument of their own and need no hidden parameter. The
  // statement's parameters are copied only when the form reads them, which spares the copy on each
  // run of a block that does not.
  Params params = q.rows_form->reads_statement_params ? outer.params() : Params{};
  for (const auto& [name, value] : bindings) params.insert_or_assign(name, value);
  return run_seek_form(outer.view(), *q.rows_form, rows, params);
}

EngineError position_out_of_range() {
  return EngineError::query("SQL: internal: a row position is out of range");
}

// Guards the use of a query's result as an index. With a count of 3 it accepts the integers 0 to
// 2; -1, 3, null or a float gives the internal error.
Result<std::size_t> read_position(const Value& v, std::size_t count) {
  if (!v.is(Value::Kind::Int) || v.as_int() < 0 || static_cast<std::uint64_t>(v.as_int()) >= count) {
    return Unexpected(position_out_of_range());
  }
  return static_cast<std::size_t>(v.as_int());
}

// ---- the target -------------------------------------------------------------

struct WriteTarget {
  ResolvedTable table;
  std::string scope_name;
  std::string text;
};

// For messages: the path c, orders reads c.orders, and a parameter t reads $t.
std::string target_text(const sql::Target& t) {
  const auto* outer = std::get_if<sql::TableSource::Outer>(&t.source.v);
  if (outer == nullptr) return "(subquery)";
  return fmt::format("{}{}", outer->param ? "$" : "", fmt::join(outer->path, "."));
}

// The alias, or else the last part of the path, so UPDATE c.orders lets its expressions write
// orders.id. A subquery without an alias has the empty name.
std::string target_scope_name(const sql::Target& t) {
  if (t.alias) return *t.alias;
  const auto* outer = std::get_if<sql::TableSource::Outer>(&t.source.v);
  return outer != nullptr && !outer->path.empty() ? outer->path.back() : std::string();
}

Result<std::optional<WriteTarget>> sql_write_target(const OuterScope& outer, const sql::Target& target,
                                                    std::string_view verb) {
  const SqlServices services = outer.services();
  const Value v = QDB_TRY(compile_sql_write_statement(target, services));
  const std::string text = target_text(target);
  // A null target is no error here, since the callers differ: INSERT refuses it, while UPDATE and
  // DELETE answer as for a table in which nothing matched.
  if (v.is_null()) return std::optional<WriteTarget>();
  if (!v.is(Value::Kind::Table)) {
    return Unexpected(sql_error(fmt::format("{} {} needs a table, not {}", verb, text, sql_type_name(v))));
  }
  const auto* stored = std::get_if<TableVal::Stored>(&v.as_table().form);
  if (stored == nullptr) {
    return Unexpected(sql_error(fmt::format(
        "{} {}: the table is not stored yet; assign it to a property first, as in SET c.orders = TABLE (\u2026)", verb,
        text)));
  }
  ResolvedTable table = QDB_TRY(outer.view().database().tables().live_table(stored->id));
  return std::optional<WriteTarget>(WriteTarget{std::move(table), target_scope_name(target), text});
}

// The result indexes schema.columns and a row's slots directly, so it counts a leading row key
// column. That column itself is skipped, which keeps a statement from naming it: in a table with a
// row key the first user column is position 1.
Result<std::size_t> sql_column_position(const TableSchema& schema, std::string_view name, std::string_view scope) {
  const std::size_t first = schema.has_row_key() ? 1 : 0;
  for (std::size_t i = first; i < schema.columns.size(); ++i) {
    if (schema.columns[i].name == name) return i;
  }
  return Unexpected(sql_error(fmt::format("table {} has no column named {}", scope, name)));
}

// The key columns of a conflict's constraint.
std::vector<std::string> constraint_columns(const TableSchema& schema, const RowConflict& c) {
  // Starts from the primary key and changes to an index's columns only when the conflict is one of
  // an index.
  std::vector<std::string> out;
  const std::vector<std::uint16_t>* positions = &schema.key;
  if (const auto* ix = std::get_if<RowConflict::Index>(&c.v)) positions = &schema.indexes[ix->index].columns;
  for (std::uint16_t p : *positions) out.push_back(schema.columns[p].name);
  return out;
}

// Both lists are taken by value because they are sorted here: the order in which a clause names
// its columns does not matter, so (b, a) matches a constraint on (a, b). A clause without columns
// matches any constraint.
bool conflict_target_matches(std::vector<std::string> clause, std::vector<std::string> constraint) {
  if (clause.empty()) return true;
  std::ranges::sort(clause);
  std::ranges::sort(constraint);
  return clause == constraint;
}

// ---- SET values and RETURNING -----------------------------------------------

Result<std::vector<sql::SelectItem>> sql_set_values(const TableSchema& schema, const std::vector<sql::Assignment>& set,
                                                    const std::vector<std::size_t>& positions,
                                                    std::string_view clause) {
  // Item k is the value for set[k] under the hidden name v0, v1 and so on, and positions[k] must
  // be the place of its column. Callers pair values with columns by that index alone, so no item
  // may be dropped or moved.
  std::vector<sql::SelectItem> out;
  for (std::size_t k = 0; k < set.size(); ++k) {
    const sql::Assignment& a = set[k];
    SqlExpr value = a.value;
    // DEFAULT is replaced by the column's default before compiling, or by null where the column
    // has none.
    if (a.value.as<SqlExpr::Default>() != nullptr) {
      const Column& col = schema.columns[positions[k]];
      value = SqlExpr(SqlExpr::Literal{col.default_value.value_or(Value::null())});
    } else if (sql_expr_has_aggregate(a.value)) {
      return Unexpected(sql_error(fmt::format("an aggregate cannot be used in {} \u2026 SET", clause)));
    }
    out.push_back(item(std::move(value), hidden_name("v", k)));
  }
  return out;
}

// The RETURNING query over the written rows (no positions).
Result<CompiledRowQuery> compile_returning(const OuterScope& outer, const std::vector<sql::SelectItem>& returning,
                                           const WriteTarget& target) {
  // An aggregate would fold the written rows into fewer result rows, while RETURNING answers one
  // row for each.
  for (const sql::SelectItem& it : returning) {
    const auto* e = std::get_if<sql::SelectItem::Expr>(&it.v);
    if (e != nullptr && sql_expr_has_aggregate(e->expr)) {
      return Unexpected(sql_error("an aggregate cannot be used in RETURNING"));
    }
  }
  sql::Select sel;
  sel.items = returning;
  sel.from.push_back(hidden_from(kTargetSource, target.scope_name, true));
  return compile_internal(outer, make_query({}, std::move(sel)),
                          {table_row_source(*target.table.schema, kTargetSource, kRowsParam, false)});
}

Result<SqlWriteResult> sql_returning_rows(const OuterScope& outer, const std::vector<sql::SelectItem>& returning,
                                          const WriteTarget& target, std::span<const std::vector<Value>> written) {
  if (returning.empty()) return SqlWriteResult{{}, {{}}};
  const CompiledRowQuery q = QDB_TRY(compile_returning(outer, returning, target));
  return run_internal_query(outer, q, {{kRowsParam, sql_row_list(*target.table.schema, written, false)}});
}

// The answer when there was no table to work on. Without RETURNING it is one row of no columns,
// the same as sql_returning_rows gives, so the caller sees one row whether or not anything was
// changed. With RETURNING there are no rows.
SqlWriteResult empty_result(const std::vector<sql::SelectItem>& returning) {
  if (!returning.empty()) return SqlWriteResult{};
  return SqlWriteResult{{}, {{}}};
}

// ---- INSERT -----------------------------------------------------------------

// The left-most SELECT of a query body: the one that names the columns.
sql::Select* first_select(sql::QueryBody& body) {
  // Goes down the left side of set operations and into parenthesised queries: for (A UNION B)
  // EXCEPT C it ends at A. The pointer leads into body and lets the caller rewrite that SELECT in
  // place.
  sql::QueryBody* b = &body;
  for (;;) {
    if (auto* s = std::get_if<sql::Select>(&b->v)) return s;
    if (auto* op = std::get_if<sql::QueryBody::SetOp>(&b->v)) {
      b = &*op->left;
      continue;
    }
    b = &std::get<sql::QueryBox>(b->v)->body;
  }
}

// Applies f to every SELECT of the body's set-operation chain (not inside
// parenthesised queries); false when the body holds anything else.
template <class F>
bool for_each_row_select(sql::QueryBody& body, F&& f) {
  std::vector<sql::QueryBody*> todo{&body};
  bool only_selects = true;
  while (!todo.empty()) {
    sql::QueryBody* b = todo.back();
    todo.pop_back();
    if (auto* s = std::get_if<sql::Select>(&b->v)) {
      f(*s);
    } else if (auto* op = std::get_if<sql::QueryBody::SetOp>(&b->v)) {
      // The right side is pushed first so that the left one is popped first, and f sees the
      // SELECTs in the order they are written.
      todo.push_back(&*op->right);
      todo.push_back(&*op->left);
    } else {
      only_selects = false;
    }
  }
  return only_selects;
}

// A DO UPDATE whose values read only the conflicting row and the proposed
// one through qualified names: each such column becomes a hidden parameter,
// so the values compile once to expressions evaluated on each conflict
// without running a query.
struct DirectUpdate {
  DirectUpdate() = default;
  // The read slots point into `params`, which a move keeps and a copy would not.
  DirectUpdate(const DirectUpdate&) = delete;
  DirectUpdate& operator=(const DirectUpdate&) = delete;
  DirectUpdate(DirectUpdate&&) = default;
  DirectUpdate& operator=(DirectUpdate&&) = default;
  // One column of one side: slot is the parameter to fill, and column is the position in the
  // stored row or, when excluded is set, in the proposed one.
  struct Read {
    Params::iterator slot;
    bool excluded = false;
    std::size_t column = 0;
  };
  std::vector<Expr> items;  // the SET values
  Params params;  // the statement's, the compiler's bindings and the reads' slots
  std::vector<Read> reads;
};

struct ConflictClause {
  // Borrowed from the parsed statement, which outlives the clause.
  const sql::Upsert* upsert;
  std::vector<std::size_t> positions;   // of the SET columns
  std::optional<CompiledRowQuery> query;  // none: DO NOTHING
  std::optional<DirectUpdate> direct;
  // Whether the clause's target names the primary key, and each index.
  bool names_key = false;
  // Runs parallel to schema.indexes, with an entry for an index that is not UNIQUE too, so that a
  // conflict's index number can be used directly.
  std::vector<bool> names_index;

  bool names_constraint(const RowConflict& c) const {
    if (const auto* ix = std::get_if<RowConflict::Index>(&c.v)) {
      return ix->index < names_index.size() && names_index[ix->index];
    }
    return names_key;
  }
};

// Replaces each column the expression reads, named `scope.col` or
// `excluded.col` by their exact spellings, with a hidden parameter; false
// for anything the general form must resolve (an unqualified or unknown
// name, a subquery).
bool substitute_row_columns(SqlExpr& e, const TableSchema& schema, std::string_view scope,
                            std::vector<std::pair<std::string, std::pair<bool, std::size_t>>>& reads, int depth = 0) {
  // Stops deep nesting from using up the stack; such an expression takes the general form. When
  // this function gives false the expression may already be partly rewritten, so callers must pass
  // a copy and drop it.
  if (depth > 64) return false;
  auto sub = [&](SqlExpr& c) { return substitute_row_columns(c, schema, scope, reads, depth + 1); };
  auto opt = [&](sql::OptSqlExpr& c) { return !c || sub(**c); };
  using E = SqlExpr;
  return std::visit(
      [&]<class T>(T& n) -> bool {
        if constexpr (std::is_same_v<T, E::Literal> || std::is_same_v<T, E::Param>) {
          return true;
        } else if constexpr (std::is_same_v<T, E::Column>) {
          if (!n.table) return false;
          const bool excluded = *n.table == "excluded";
          if (!excluded && *n.table != scope) return false;
          std::optional<std::size_t> at;
          for (std::size_t i = schema.has_row_key() ? 1 : 0; i < schema.columns.size(); ++i) {
            if (schema.columns[i].name == n.name) at = i;
          }
          if (!at) return false;
          // The name tells side and position: with qty at position 2 of table o, o.qty becomes
          // U+0001 t2 and excluded.qty becomes U+0001 x2. A column read twice yields the same name
          // and is recorded once, so it has a single slot to fill.
          std::string name = fmt::format("\x01{}{}", excluded ? "x" : "t", *at);
          if (std::ranges::none_of(reads, [&](const auto& r) { return r.first == name; })) {
            reads.emplace_back(name, std::pair{excluded, *at});
          }
          // This assignment replaces the node that n refers to, so nothing may read n after it.
          // The name was built beforehand for that reason.
          e = SqlExpr(SqlExpr::Param{{std::move(name)}});
          return true;
        } else if constexpr (std::is_same_v<T, E::Neg> || std::is_same_v<T, E::Not>) {
          return sub(*n.operand);
        } else if constexpr (std::is_same_v<T, E::Binary> || std::is_same_v<T, E::IsDistinct>) {
          return sub(*n.left) && sub(*n.right);
        } else if constexpr (std::is_same_v<T, E::IsNull> || std::is_same_v<T, E::IsBool>) {
          return sub(*n.expr);
        } else if constexpr (std::is_same_v<T, E::Between>) {
          return sub(*n.expr) && sub(*n.low) && sub(*n.high);
        } else if constexpr (std::is_same_v<T, E::InList>) {
          return sub(*n.expr) && std::ranges::all_of(n.list, sub);
        } else if constexpr (std::is_same_v<T, E::InValue>) {
          return sub(*n.expr) && sub(*n.list);
        } else if constexpr (std::is_same_v<T, E::Like>) {
          return sub(*n.expr) && sub(*n.pattern) && opt(n.escape);
        } else if constexpr (std::is_same_v<T, E::Case>) {
          return opt(n.operand) && opt(n.else_) &&
                 std::ranges::all_of(n.branches, [&](E::CaseBranch& b) { return sub(*b.when) && sub(*b.then); });
        } else if constexpr (std::is_same_v<T, E::Cast>) {
          return sub(*n.expr);
        } else if constexpr (std::is_same_v<T, E::Function>) {
          // DISTINCT, a star and FILTER belong to calls over many rows, which a single evaluation
          // cannot answer, so they stay with the query.
          return !n.distinct && !n.star && !n.filter && std::ranges::all_of(n.args, sub);
        } else {
          return false;  // subqueries, DEFAULT
        }
      },
      e.v);
}

// The direct form of a DO UPDATE, or none where its values need the query.
Result<std::optional<DirectUpdate>> direct_update(const OuterScope& outer, const sql::Upsert& u,
                                                  const std::vector<sql::Cte>& ctes,
                                                  std::vector<sql::SelectItem> items, const TableSchema& schema,
                                                  std::string_view scope) {
  // A WHERE stays with the query, which decides how its value filters.
  if (u.where_ || !ctes.empty() || ascii_iequals(scope, "excluded")) return std::optional<DirectUpdate>();
  // A table scope spelled like excluded was turned away above because a qualified name could then
  // mean either side.
  std::vector<std::pair<std::string, std::pair<bool, std::size_t>>> reads;
  for (sql::SelectItem& it : items) {
    auto* e = std::get_if<sql::SelectItem::Expr>(&it.v);
    if (e == nullptr || !substitute_row_columns(e->expr, schema, scope, reads)) return std::optional<DirectUpdate>();
  }
  sql::Select sel;
  sel.items = std::move(items);
  // Compiled as the general form would compile it, so an error is the same.
  auto compiled = compile_internal(outer, make_query({}, std::move(sel)), {});
  // An error is dropped on purpose: the caller compiles the general form straight after this, and
  // the statement reports the error from there.
  if (!compiled || !compiled->direct) return std::optional<DirectUpdate>();
  DirectUpdate d;
  d.items = std::move(compiled->direct->items);
  d.params = outer.params();
  for (const auto& [name, value] : compiled->bindings) d.params.insert_or_assign(name, value);
  for (const auto& [name, from] : reads) {
    // The slots go in last, after the parameters and bindings, so that nothing overwrites them.
    // Later insertions leave the iterators of an ordered map valid, so each one may be kept while
    // the others are added.
    const auto slot = d.params.insert_or_assign(name, Value::null()).first;
    d.reads.push_back(DirectUpdate::Read{slot, from.first, from.second});
  }
  return std::optional<DirectUpdate>(std::move(d));
}

// The DO UPDATE values for one conflict.
Result<std::vector<Value>> run_direct_update(const TxView& view, DirectUpdate& d,
                                                            std::span<const Value> stored,
                                                            std::span<const Value> proposed) {
  // Each slot is filled anew for this conflict, so no value of an earlier one remains. With a
  // stored qty of 5 and a proposed qty of 3, SET qty = o.qty + excluded.qty evaluates 5 + 3 and
  // gives 8.
  for (DirectUpdate::Read& r : d.reads) {
    const std::span<const Value> from = r.excluded ? proposed : stored;
    if (r.column >= from.size()) return Unexpected(position_out_of_range());
    r.slot->second = from[r.column];
  }
  static const Row kEmpty;
  std::vector<Value> out;
  out.reserve(d.items.size());
  for (const Expr& e : d.items) out.push_back(QDB_TRY(evaluate_expr(view, e, kEmpty, d.params)));
  return out;
}

// Identity decides, not content: a map with equal entries from the client is another payload and
// is stored as a value. The marker itself must be a map.
bool is_default_marker(const Value& v, const Value& marker) {
  return v.is(Value::Kind::Map) && &v.as_map() == &marker.as_map();
}

// The UNIQUE indexes whose values the new row shares with the stored row
// under its own key, each as its column names.
Result<std::vector<std::vector<std::string>>> unique_values_shared(const TableStore& store, const ResolvedTable& table,
                                                                   const CheckedRow& row) {
  std::vector<std::vector<std::string>> out;
  const TableSchema& schema = *table.schema;
  // Without a UNIQUE index there is nothing to share, and the stored row need not be read and
  // decoded.
  if (std::ranges::none_of(schema.indexes, [](const IndexDef& ix) { return ix.unique; })) return out;
  const std::optional<std::string> bytes = QDB_TRY(store.get_row(table.id, key_view(row.pk)));
  if (!bytes) return out;
  const std::vector<Value> old =
      QDB_TRY(decode_stored_row(store.registry().schemas(), key_view(row.pk), key_view(*bytes), schema));
  for (const IndexDef& ix : schema.indexes) {
    // A null in one of the index's columns means no collision on it, so the index is passed over.
    if (!ix.unique || std::ranges::any_of(ix.columns, [&](std::uint16_t c) { return row.values[c].is_null(); })) {
      continue;
    }
    // Both sides are compared as encoded key bytes, so two values are the same here exactly when
    // their key encodings are.
    const std::string mine = QDB_TRY(encode_key_columns(ix.columns, schema.columns, row.values));
    const std::string theirs = QDB_TRY(encode_key_columns(ix.columns, schema.columns, old));
    if (mine != theirs) continue;
    std::vector<std::string> cols;
    for (std::uint16_t p : ix.columns) cols.push_back(schema.columns[p].name);
    out.push_back(std::move(cols));
  }
  return out;
}

// Per column: whether the new values differ from the stored ones. A
// decimal counts as changed, since equal decimals may still be written
// differently.
std::vector<bool> changed_columns(std::span<const Value> before, std::span<const Value> after) {
  // Starts from all changed, so a column the old row does not reach counts as changed. Before (1,
  // a) and after (1, b) give false, true.
  std::vector<bool> out(after.size(), true);
  for (std::size_t i = 0; i < after.size() && i < before.size(); ++i) {
    out[i] = !Value::identical(before[i], after[i]) || after[i].is(Value::Kind::Decimal);
  }
  return out;
}

// Per CHECK, the columns it reads by the compiler's name rule.
Result<std::vector<std::vector<bool>>> columns_read_by_checks(const TableSchema& schema) {
  std::vector<std::vector<bool>> out;
  std::vector<std::string> names;
  // The row key column is included, so that a place in names is also a place in schema.columns and
  // in the changed flags these are compared with.
  for (const Column& c : schema.columns) names.push_back(c.name);
  for (const Check& c : schema.checks) {
    const SqlExpr e = QDB_TRY(parse_sql_expression(c.expr));
    std::vector<std::string> reads;
    QDB_TRY(check_row_expression(e, reads));
    // A check that reads no column may still change its answer (random()).
    std::vector<bool> cols(schema.columns.size(), reads.empty());
    for (const std::string& n : reads) {
      const std::size_t at = match_sql_name(names, n);
      if (at < cols.size()) {
        cols[at] = true;
      } else {
        cols.assign(cols.size(), true);  // unresolved: treat as reading everything
      }
    }
    out.push_back(std::move(cols));
  }
  return out;
}

// A stored row met every CHECK, so only a check reading a changed column
// can fail now.
bool checks_read_any(const std::vector<std::vector<bool>>& reads, const std::vector<bool>& changed) {
  // One answer for the whole table: a single check that reads a single changed column is enough,
  // and the caller then runs all the checks. If only qty changed and the one check reads price,
  // the answer is false and the check query is skipped.
  for (const std::vector<bool>& cols : reads) {
    for (std::size_t i = 0; i < cols.size() && i < changed.size(); ++i) {
      if (cols[i] && changed[i]) return true;
    }
  }
  return false;
}

// Says nothing of the primary key, which callers compare on their own. Indexes that are not UNIQUE
// cannot collide and are left out.
bool unique_columns_changed(const TableSchema& schema, const std::vector<bool>& changed) {
  for (const IndexDef& ix : schema.indexes) {
    if (!ix.unique) continue;
    for (std::uint16_t p : ix.columns) {
      if (p >= changed.size() || changed[p]) return true;
    }
  }
  return false;
}

// The source is read to its end into buffers before the first row is written, so INSERT INTO t
// SELECT from t does not meet its own new rows. Each buffer is then checked, tested for conflicts
// and written in turn, which lets a later row conflict with an earlier one of the same statement.
Result<SqlWriteResult> execute_sql_insert(const OuterScope& outer, const sql::Insert& ins) {
  Database& db = outer.view().database();
  const std::string_view verb = ins.replace_kw ? "REPLACE INTO" : "INSERT INTO";
  std::optional<WriteTarget> found = QDB_TRY(sql_write_target(outer, ins.target, verb));
  if (!found) {
    return Unexpected(sql_error(fmt::format(
        "{} {}: there is no table there; create one first, as in SET c.orders = TABLE (\u2026)", verb,
        target_text(ins.target))));
  }
  const WriteTarget& target = *found;
  const TableSchema& schema = *target.table.schema;

  // Entry k is the column that value k of a source row goes to. Without a column list these are
  // the user columns in schema order.
  std::vector<std::size_t> columns;
  if (!ins.columns.empty()) {
    for (const std::string& c : ins.columns) columns.push_back(QDB_TRY(sql_column_position(schema, c, target.scope_name)));
  } else {
    for (std::size_t i = schema.has_row_key() ? 1 : 0; i < schema.columns.size(); ++i) columns.push_back(i);
  }

  // Conflict targets are checked before the source runs, so a clause that names no constraint
  // fails even when no row would conflict.
  for (const sql::Upsert& u : ins.upserts) {
    if (u.columns.empty()) continue;
    bool matched = conflict_target_matches(u.columns, [&] {
      std::vector<std::string> pk;
      for (std::uint16_t p : schema.key) pk.push_back(schema.columns[p].name);
      return pk;
    }());
    for (std::size_t i = 0; !matched && i < schema.indexes.size(); ++i) {
      if (!schema.indexes[i].unique) continue;
      std::vector<std::string> cols;
      for (std::uint16_t p : schema.indexes[i].columns) cols.push_back(schema.columns[p].name);
      matched = conflict_target_matches(u.columns, std::move(cols));
    }
    if (!matched) {
      return Unexpected(sql_error(fmt::format("ON CONFLICT ({}) does not match the primary key or a UNIQUE constraint of {}",
                                              fmt::join(u.columns, ", "), target.scope_name)));
    }
  }

  // The source rows, each a buffer with a slot per column.
  std::vector<RowSlots> buffers;
  if (std::holds_alternative<sql::InsertSource::Defaults>(ins.source.v)) {
    // DEFAULT VALUES gives one row with no slot set. An unset slot is also how an omitted column
    // and a DEFAULT in a row constructor reach check_row.
    buffers.emplace_back(schema.columns.size());
  } else {
    // Works on a copy, as the aliases and DEFAULT items are rewritten below and the parsed
    // statement may run again. The statement's own WITH entries go in front of those of the
    // source.
    sql::Query source = *std::get<sql::QueryBox>(ins.source.v);
    std::vector<sql::Cte> ctes = ins.ctes;
    for (sql::Cte& c : source.ctes) ctes.push_back(std::move(c));
    source.ctes = std::move(ctes);
    // DEFAULT in a row constructor reads a marker only this call holds: a
    // map payload compared by address, which no client value can share.
    const bool constructors_only = for_each_row_select(source.body, [](sql::Select& s) {
      if (!s.from.empty()) return;
      for (sql::SelectItem& it : s.items) {
        auto* e = std::get_if<sql::SelectItem::Expr>(&it.v);
        if (e != nullptr && e->expr.as<SqlExpr::Default>() != nullptr) {
          e->expr = SqlExpr(SqlExpr::Param{{std::string(kDefaultParam)}});
        }
      }
    });
    bool no_from = true;
    for_each_row_select(source.body, [&](sql::Select& s) { no_from = no_from && s.from.empty(); });
    {
      // The output columns get the hidden names c0, c1 and so on, so SELECT a, a still gives two
      // distinct columns. Values are matched to table columns by order, so the names the source
      // used are not needed.
      sql::Select* first = first_select(source.body);
      std::size_t n = 0;
      for (sql::SelectItem& it : first->items) {
        if (auto* e = std::get_if<sql::SelectItem::Expr>(&it.v)) e->alias = hidden_name("c", n);
        ++n;
      }
    }
    const Value marker = Value::map(ValueMap({MapEntry{std::string(kDefaultParam), Value::boolean(true)}}));
    const CompiledRowQuery q = QDB_TRY(compile_internal(outer, source, {}));
    const QueryOutput out = QDB_TRY(run_internal_query(outer, q, {{kDefaultParam, marker}}));

    // With a single LIST or MAP column as the target, VALUES ($x) means the value of that column
    // and not a list of rows.
    const bool one_list_column = columns.size() == 1 && (schema.columns[columns[0]].ty.kind == ColumnType::Kind::List ||
                                                         schema.columns[columns[0]].ty.kind == ColumnType::Kind::Map);
    // VALUES ($rows) without a column list, where $rows is a map or a list of maps keyed by column
    // name. [{id: 1}, {id: 2}] gives two buffers, though the query itself gave one row. If a
    // single result row holds anything but a list or map, all of them are taken as plain values.
    const bool rows_form =
        ins.columns.empty() && constructors_only && no_from && out.columns.size() == 1 && !one_list_column &&
        std::ranges::all_of(out.rows, [&](const std::vector<Value>& r) {
          return (r[0].is(Value::Kind::List) || r[0].is(Value::Kind::Map)) && !is_default_marker(r[0], marker);
        });
    if (rows_form) {
      auto add_map = [&](const Value& m) -> Result<> {
        if (!m.is(Value::Kind::Map) || is_default_marker(m, marker)) {
          return Unexpected(sql_error(fmt::format("INSERT INTO {} VALUES ($rows): each row must be a map, not {}",
                                                  target.scope_name, sql_type_name(m))));
        }
        RowSlots slots(schema.columns.size());
        // A key that names no column fails the statement, and a column the map does not mention
        // keeps its slot unset.
        for (const auto& [key, value] : m.as_map()) {
          slots[QDB_TRY(sql_column_position(schema, key, target.scope_name))] = value;
        }
        buffers.push_back(std::move(slots));
        return {};
      };
      for (const std::vector<Value>& r : out.rows) {
        if (r[0].is(Value::Kind::Map)) {
          QDB_TRY(add_map(r[0]));
        } else {
          for (const Value& e : r[0].as_list()) QDB_TRY(add_map(e));
        }
      }
    } else {
      // Compares column counts, not rows, so a mismatch is reported even when the source gave no
      // row.
      if (out.columns.size() != columns.size()) {
        return Unexpected(sql_error(fmt::format("{} values for {} columns", out.columns.size(), columns.size())));
      }
      buffers.reserve(out.rows.size());
      for (const std::vector<Value>& r : out.rows) {
        RowSlots slots(schema.columns.size());
        for (std::size_t k = 0; k < columns.size(); ++k) {
          if (!is_default_marker(r[k], marker)) slots[columns[k]] = r[k];
        }
        buffers.push_back(std::move(slots));
      }
    }
  }

  std::vector<ConflictClause> clauses;
  for (const sql::Upsert& u : ins.upserts) {
    ConflictClause cc{&u, {}, std::nullopt, std::nullopt, false, {}};
    cc.names_key = conflict_target_matches(u.columns, constraint_columns(schema, RowConflict{RowConflict::PrimaryKey{}}));
    for (std::size_t i = 0; i < schema.indexes.size(); ++i) {
      const RowConflict c{RowConflict::Index{{}, static_cast<std::uint16_t>(i)}};
      cc.names_index.push_back(conflict_target_matches(u.columns, constraint_columns(schema, c)));
    }
    // A clause with no SET is DO NOTHING and keeps an empty query, which is what the write loop
    // tests for.
    if (!u.set.empty()) {
      for (const sql::Assignment& a : u.set) {
        cc.positions.push_back(QDB_TRY(sql_column_position(schema, a.column, target.scope_name)));
      }
      sql::Select sel;
      sel.items = QDB_TRY(sql_set_values(schema, u.set, cc.positions, "ON CONFLICT DO UPDATE"));
      // The direct form gets its own copy of the items, because the attempt may leave them half
      // rewritten. The general query is compiled in either case: it reports the errors, and its
      // presence marks the clause as a DO UPDATE.
      cc.direct = QDB_TRY(direct_update(outer, u, ins.ctes, sel.items, schema, target.scope_name));
      sel.from.push_back(hidden_from(kTargetSource, target.scope_name, true));
      sel.from.push_back(hidden_from(kExcludedSource, "excluded", false));
      sel.where_ = copy_opt(u.where_);
      cc.query = QDB_TRY(compile_internal(outer, make_query(ins.ctes, std::move(sel)),
                                          {table_row_source(schema, kTargetSource, kRowsParam, false),
                                           table_row_source(schema, kExcludedSource, kXrowsParam, false)}));
    }
    clauses.push_back(std::move(cc));
  }

  const TableChecks checks = QDB_TRY(compile_table_checks(outer.view(), schema));
  const std::vector<std::vector<bool>> check_reads = QDB_TRY(columns_read_by_checks(schema));
  Tables tables = db.tables();
  const TableStore& store = db.table_store();
  // A CHECK reads only the row's own user columns, which the writes of
  // earlier rows never change, so one run of the check query answers every
  // proposed row up to the first that fails its row check; each verdict is
  // still taken in its row's turn, after the rows before it were written.
  std::vector<std::optional<std::size_t>> verdicts;
  if (checks.compiled && buffers.size() > 1) {
    const ResolvedTable first = QDB_TRY(tables.live_table(target.table.id));
    std::vector<std::vector<Value>> proposed;
    proposed.reserve(buffers.size());
    for (const RowSlots& slots : buffers) {
      auto checked = tables.check_row(first, slots);
      // The verdicts then cover only the rows before this one. If the third of five buffers fails
      // here, rows one and two are judged by the batch, and the loop below reports the third row's
      // error when its turn comes.
      if (!checked) break;
      proposed.push_back(std::move(checked->values));
    }
    verdicts = QDB_TRY(failed_checks(checks, outer.view(), schema, proposed));
  }
  // Holds inserted, replaced and updated rows in source order for RETURNING; rows that were
  // skipped are absent. Two source rows that hit the same key can each add an entry.
  std::vector<std::vector<Value>> written;
  for (std::size_t b = 0; b < buffers.size(); ++b) {
    const RowSlots& slots = buffers[b];
    QDB_TRY(poll_query_control());
    // Resolved anew for each row, so that the row is checked against the table as it stands after
    // the rows before it.
    const ResolvedTable table = QDB_TRY(tables.live_table(target.table.id));
    CheckedRow row = QDB_TRY(tables.check_row(table, slots));
    if (b < verdicts.size()) {
      if (verdicts[b]) return Unexpected(check_failure(checks, *verdicts[b]));
    } else {
      QDB_TRY(check_row_constraints(checks, outer.view(), schema, std::span(&row.values, 1)));
    }
    // Receives the stored bytes of the row under the new row's own key, which spares a second read
    // when that is the row to update.
    std::optional<std::string> under_key;
    const std::vector<RowConflict> conflicts = QDB_TRY(tables.row_conflicts(table, row.values, row.pk, &under_key));
    if (conflicts.empty()) {
      // The key holds no row: the store need not look for one.
      QDB_TRY(tables.put_row(table, row.values, row.pk, TableStore::PriorRow(std::in_place, std::nullopt)));
      written.push_back(std::move(row.values));
      continue;
    }
    if (ins.or_ == OrAction::Ignore) continue;
    // The new row may collide with one stored row on its key and with others on UNIQUE values.
    // They are all deleted before it goes in, so one INSERT OR REPLACE can leave fewer rows than
    // there were.
    if (ins.or_ == OrAction::Replace) {
      for (const RowConflict& c : conflicts) QDB_TRY(tables.delete_row(table.id, c.pk()));
      QDB_TRY(tables.put_row(table, row.values, row.pk));
      written.push_back(std::move(row.values));
      continue;
    }
    ConflictClause* apply = nullptr;
    const RowConflict* matched = nullptr;
    // Under OR ABORT the ON CONFLICT clauses are not consulted, and the conflict fails the
    // statement below.
    if (ins.or_ != OrAction::Abort) {
      // The row under the same key may also hold the new row's UNIQUE
      // values: that is a collision on those columns too, which ON CONFLICT
      // (u) names, though no other row is involved.
      std::vector<std::vector<std::string>> same_row_targets;
      if (std::holds_alternative<RowConflict::PrimaryKey>(conflicts.front().v)) {
        same_row_targets = QDB_TRY(unique_values_shared(store, table, row));
      }
      // With the key id, a UNIQUE email and the stored row (1, a), inserting (1, a) ON CONFLICT
      // (email) meets the conflict under key 1. The clause does not name the key, but the email is
      // shared as well, so it applies.
      auto matches = [&](const ConflictClause& cc, const RowConflict& c) {
        if (cc.names_constraint(c)) return true;
        if (!std::holds_alternative<RowConflict::PrimaryKey>(c.v)) return false;
        return std::ranges::any_of(same_row_targets, [&](const std::vector<std::string>& cols) {
          return !cc.upsert->columns.empty() && conflict_target_matches(cc.upsert->columns, cols);
        });
      };
      // Clauses are tried in the order they are written, and the first that matches any conflict
      // wins. The conflict it matched decides which stored row is updated.
      for (ConflictClause& cc : clauses) {
        for (const RowConflict& c : conflicts) {
          if (matches(cc, c)) {
            matched = &c;
            break;
          }
        }
        if (matched != nullptr) {
          apply = &cc;
          break;
        }
      }
    }
    // No clause takes the conflict, so the first one found is reported.
    if (apply == nullptr) return Unexpected(constraint_error("{}", unique_row_error(conflicts.front(), schema)));
    if (!apply->query) continue;
    std::optional<std::string> old_bytes;
    // Under the same key the bytes are already at hand; a conflict on an index alone points at a
    // row under another key, which must be read.
    if (matched->pk() == row.pk) {
      old_bytes = std::move(under_key);
    } else {
      old_bytes = QDB_TRY(store.get_row(table.id, key_view(matched->pk())));
    }
    if (!old_bytes) return Unexpected(EngineError::query("SQL: internal: a conflicting row is missing"));
    const std::vector<Value> old_values = QDB_TRY(
        decode_stored_row(store.registry().schemas(), key_view(matched->pk()), key_view(*old_bytes), *table.schema));
    std::vector<Value> set_values;
    if (apply->direct) {
      set_values = QDB_TRY(run_direct_update(outer.view(), *apply->direct, old_values, row.values));
    } else {
      QueryOutput set = QDB_TRY(run_internal_query(
          outer, *apply->query,
          {{kRowsParam, Value::list({sql_row_map(schema, old_values, std::nullopt)})},
           {kXrowsParam, Value::list({sql_row_map(schema, row.values, std::nullopt)})}}));
      // Each source holds one row, so an empty result means that the clause's WHERE turned the
      // update down. The stored row stays as it is and RETURNING does not show it.
      if (set.rows.empty()) continue;
      set_values = std::move(set.rows[0]);
    }
    // Starts from the stored row, so columns the SET does not name keep their values and the
    // proposed row counts only where a SET expression reads it. check_row then works out the key
    // again, as SET may change it.
    RowSlots updated(old_values.begin(), old_values.end());
    for (std::size_t k = 0; k < apply->positions.size(); ++k) updated[apply->positions[k]] = set_values[k];
    CheckedRow next = QDB_TRY(tables.check_row(table, updated));
    const std::vector<bool> changed = changed_columns(old_values, next.values);
    if (checks_read_any(check_reads, changed)) {
      QDB_TRY(check_row_constraints(checks, outer.view(), schema, std::span(&next.values, 1)));
    }
    if (next.pk == matched->pk() && !unique_columns_changed(schema, changed)) {
      // Same key, same unique values: nothing the store holds can collide,
      // and the row read above is the one replaced.
      QDB_TRY(tables.put_row(table, next.values, next.pk, TableStore::PriorRow(std::in_place, std::string_view(*old_bytes))));
      written.push_back(std::move(next.values));
    } else {
      // The key or a UNIQUE value moved, so the shortcut above does not hold and update_row gets
      // the old key along with the new slots.
      written.push_back(QDB_TRY(tables.update_row(table, matched->pk(), updated)));
    }
  }
  return sql_returning_rows(outer, ins.returning, target, written);
}

// ---- UPDATE and DELETE ------------------------------------------------------

// A block's UPDATE or DELETE as compiled for one table schema, kept on the
// block (SqlBlock::write_plan) so that a block run once per input row
// compiles once and only binds each row's values. Immutable once shared; a
// piece compiled later (CHECKs, RETURNING, first needed where the statement
// needs them) goes into a copy that replaces it.
struct WritePlan {
  // The schema the other members were compiled for. Positions and queries mean nothing under
  // another schema, so a plan is dropped when this no longer equals the target's.
  SharedSchema schema;
  std::vector<std::size_t> positions;             // UPDATE: the SET columns'
  std::shared_ptr<const CompiledRowQuery> query;  // none: a DELETE of every row
  std::shared_ptr<const TableChecks> checks;
  std::shared_ptr<const CompiledRowQuery> returning;
};

}  // namespace
}  // namespace qdb::exec

namespace qdb {
// Gives the plan a name in qdb through which a block can point to it, as WritePlan itself sits in
// an unnamed namespace.
struct SqlWritePlan : exec::WritePlan {};
}  // namespace qdb

namespace qdb::exec {
namespace {

// Without a block the plan simply lasts as long as its run. A run that still holds the plan
// replaced here keeps it alive through its own pointer.
void publish(const SqlBlock* block, std::shared_ptr<const SqlWritePlan> plan) {
  if (block != nullptr) block->write_plan.with([&](auto& p) { p = std::move(plan); });
}

// The plan a run uses, with the bindings of its query for this row.
struct PreparedWrite {
  // The bindings stay outside the plan because they belong to one input row, while the plan is
  // shared and must not change.
  std::shared_ptr<const SqlWritePlan> plan;
  Bindings bindings;
};

// The block's plan when it was compiled for this table's schema and its
// query still fits the row (as a cached SQL plan is checked), else a fresh
// compilation, which replaces it.
Result<PreparedWrite> prepare_write(const OuterScope& outer, const SqlBlock* block, const WriteTarget& target,
                                    FunctionRef<Result<WritePlan>()> compile) {
  if (block != nullptr) {
    // Only the pointer is copied out under `with`; the checks and the rebinding work on the copy,
    // which a later publish cannot pull away.
    std::shared_ptr<const SqlWritePlan> held = block->write_plan.with([](const auto& p) { return p; });
    if (held && held->schema == target.table.schema) {
      // A DELETE of every row has no query, so there is nothing to bind and the plan fits any row.
      if (!held->query) return PreparedWrite{std::move(held), {}};
      const SqlServices services = outer.services();
      // No bindings means that the compiled query does not suit this row, and control goes on to
      // the fresh compilation.
      if (auto bindings = QDB_TRY(rebind_row_query(*held->query, services))) {
        return PreparedWrite{std::move(held), std::move(*bindings)};
      }
    }
  }
  count_sql_write_compile();
  auto fresh = std::make_shared<SqlWritePlan>();
  static_cast<WritePlan&>(*fresh) = QDB_TRY(compile());
  // Set after the assignment of the compiled plan, whose own schema is empty and would overwrite
  // it.
  fresh->schema = target.table.schema;
  Bindings bindings = fresh->query ? fresh->query->bindings : Bindings{};
  std::shared_ptr<const SqlWritePlan> shared = std::move(fresh);
  publish(block, shared);
  return PreparedWrite{std::move(shared), std::move(bindings)};
}

// The plan with one more piece, shared in place of the one it copies.
template <class Piece>
void add_piece(const SqlBlock* block, std::shared_ptr<const SqlWritePlan>& plan,
               std::shared_ptr<const Piece> WritePlan::*member, std::shared_ptr<const Piece> piece) {
  // Copying is cheap, since the compiled pieces are shared pointers. The caller's plan is replaced
  // as well, so references into the old plan object must not be used afterwards, while the query
  // both plans share stays valid.
  auto next = std::make_shared<SqlWritePlan>(*plan);
  (*next).*member = std::move(piece);
  plan = std::move(next);
  publish(block, plan);
}

Result<std::shared_ptr<const TableChecks>> plan_checks(const OuterScope& outer, const SqlBlock* block,
                                                       std::shared_ptr<const SqlWritePlan>& plan) {
  // Compiled on first need. A table without checks also gets a piece here, one that holds nothing
  // compiled, so the next run does not try again.
  if (!plan->checks) {
    add_piece(block, plan, &WritePlan::checks,
              std::make_shared<const TableChecks>(QDB_TRY(compile_table_checks(outer.view(), *plan->schema))));
  }
  return plan->checks;
}

// RETURNING through the plan's compiled query, when it still fits the row.
Result<SqlWriteResult> plan_returning_rows(const OuterScope& outer, const SqlBlock* block,
                                           std::shared_ptr<const SqlWritePlan>& plan,
                                           const std::vector<sql::SelectItem>& returning, const WriteTarget& target,
                                           std::span<const std::vector<Value>> written) {
  if (returning.empty()) return SqlWriteResult{{}, {{}}};
  std::optional<Bindings> bindings;
  // An empty answer covers two cases alike, no RETURNING compiled yet and one that no longer fits
  // this row, and both lead to a compilation that replaces the piece.
  if (plan->returning) bindings = QDB_TRY(rebind_row_query(*plan->returning, outer.services()));
  if (!bindings) {
    auto compiled = std::make_shared<const CompiledRowQuery>(QDB_TRY(compile_returning(outer, returning, target)));
    bindings = compiled->bindings;
    add_piece(block, plan, &WritePlan::returning, std::move(compiled));
  }
  return run_internal_query(outer, *plan->returning, *bindings,
                            {{kRowsParam, sql_row_list(*target.table.schema, written, false)}});
}

// The rows an UPDATE or DELETE works on: those its WHERE's seek names, or
// every row. A seek whose values do not evaluate or convert reads every
// row instead, and the WHERE then answers as it would over them.
Result<std::vector<StoredRowRead>> rows_to_change(const OuterScope& outer, const CompiledRowQuery* q,
                                                  const Bindings& bindings, const ResolvedTable& table) {
  const TableStore& store = outer.view().database().table_store();
  // The seek only narrows what is read. The caller still runs the full query over these rows, so a
  // seek may give rows the WHERE then turns down, but it must not miss one that passes.
  if (q != nullptr && q->seek) {
    static const Row kEmpty;
    Params params = outer.params();
    for (const auto& [name, value] : bindings) params.insert_or_assign(name, value);
    std::vector<Value> args;
    args.reserve(q->seek->args.size());
    for (const Expr& e : q->seek->args) {
      auto v = evaluate_expr(outer.view(), e, kEmpty, params);
      if (!v) break;
      args.push_back(std::move(*v));
    }
    // Fewer values than expressions means that one failed to evaluate and ended the loop above;
    // its error is left to the query over all rows.
    if (args.size() == q->seek->args.size()) {
      auto sought = seek_rows_for_write(store, table, q->seek->index, args);
      if (sought && *sought) {
        count_sql_write_seek();
        return std::move(**sought);
      }
    }
  }
  return read_rows_for_write(store, table);
}

// The position written into each map is the index in rows, which is how a result row leads back to
// the key and bytes that were read.
Value row_list(const TableSchema& schema, const std::vector<StoredRowRead>& rows) {
  std::vector<Value> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) out.push_back(sql_row_map(schema, rows[i].values, i));
  return Value::list(std::move(out));
}

// Works in three passes: read the candidate rows, compute and check every new row, then write. The
// values are thus computed from the rows as they were before the statement, and a row that breaks
// a CHECK stops it before the first write.
Result<SqlWriteResult> execute_sql_update(const OuterScope& outer, const sql::Update& up, const SqlBlock* block) {
  Database& db = outer.view().database();
  std::optional<WriteTarget> found = QDB_TRY(sql_write_target(outer, up.target, "UPDATE"));
  if (!found) return empty_result(up.returning);
  const WriteTarget& target = *found;
  const TableSchema& schema = *target.table.schema;
  PreparedWrite prepared = QDB_TRY(prepare_write(outer, block, target, [&]() -> Result<WritePlan> {
    WritePlan plan;
    for (const sql::Assignment& a : up.set) {
      plan.positions.push_back(QDB_TRY(sql_column_position(schema, a.column, target.scope_name)));
    }
    sql::Select sel;
    // The position comes first, so the value of SET column k is result column k + 1. For SET a =
    // 1, b = 2 on row 4 the result row is 4, 1, 2.
    sel.items.push_back(item(column_ref(kPositionColumn), std::string(kPositionColumn)));
    for (sql::SelectItem& it : QDB_TRY(sql_set_values(schema, up.set, plan.positions, "UPDATE"))) {
      sel.items.push_back(std::move(it));
    }
    sel.from.push_back(hidden_from(kTargetSource, target.scope_name, true));
    sel.where_ = copy_opt(up.where_);
    const RowSeekTarget seek{&schema, target.scope_name, std::string(kRowsParam)};
    plan.query = std::make_shared<const CompiledRowQuery>(QDB_TRY(compile_row_query(
        make_query(up.ctes, std::move(sel), up.order_by, copy_opt(up.limit), copy_opt(up.offset)), outer.services(),
        {table_row_source(schema, kTargetSource, kRowsParam, true)}, &seek)));
    return plan;
  }));
  std::shared_ptr<const SqlWritePlan> plan = std::move(prepared.plan);
  const CompiledRowQuery& q = *plan->query;
  // Refers into the plan object that plan_checks may replace, so it must not be read after that
  // call. The query behind q is shared by the replacement and stays valid.
  const std::vector<std::size_t>& positions = plan->positions;

  const std::vector<StoredRowRead> rows = QDB_TRY(rows_to_change(outer, &q, prepared.bindings, target.table));
  const QueryOutput out = QDB_TRY(run_rows_query(outer, q, prepared.bindings, row_list(schema, rows)));

  Tables tables = db.tables();
  struct Kept {
    // Points into rows, which must stay unchanged until the last write.
    const StoredRowRead* old;
    RowSlots slots;
  };
  std::vector<Kept> kept;
  std::vector<std::vector<Value>> checked;
  kept.reserve(out.rows.size());
  for (const std::vector<Value>& r : out.rows) {
    const std::size_t at = QDB_TRY(read_position(r[0], rows.size()));
    RowSlots slots(rows[at].values.begin(), rows[at].values.end());
    for (std::size_t k = 0; k < positions.size(); ++k) slots[positions[k]] = r[k + 1];
    // Only the checked values are kept, for the CHECK query. The slots are checked again when the
    // row is written, against the table as it is then.
    checked.push_back(QDB_TRY(tables.check_row(target.table, slots)).values);
    kept.push_back(Kept{&rows[at], std::move(slots)});
  }
  const std::shared_ptr<const TableChecks> checks = QDB_TRY(plan_checks(outer, block, plan));
  QDB_TRY(check_row_constraints(*checks, outer.view(), schema, checked));
  std::vector<std::vector<Value>> written;
  for (std::size_t n = 0; n < kept.size(); ++n) {
    const Kept& k = kept[n];
    QDB_TRY(poll_query_control());
    const ResolvedTable table = QDB_TRY(tables.live_table(target.table.id));
    CheckedRow next = QDB_TRY(tables.check_row(table, k.slots));
    // The shortcut also needs the schema to be the one the statement began with, because the
    // comparison of UNIQUE columns goes by that schema's positions.
    if (next.pk == k.old->pk && table.schema == target.table.schema &&
        !unique_columns_changed(schema, changed_columns(k.old->values, next.values))) {
      // Same key, same unique values: nothing the store holds can collide,
      // and the row read above is the one replaced.
      QDB_TRY(tables.put_row(table, next.values, next.pk, TableStore::PriorRow(std::in_place, std::string_view(k.old->bytes))));
      written.push_back(std::move(next.values));
    } else {
      written.push_back(QDB_TRY(tables.update_row(table, k.old->pk, k.slots)));
    }
  }
  return plan_returning_rows(outer, block, plan, up.returning, target, written);
}

// The rows to delete are settled before the first one goes, so deleting cannot affect what the
// WHERE or LIMIT sees.
Result<SqlWriteResult> execute_sql_delete(const OuterScope& outer, const sql::Delete& del, const SqlBlock* block) {
  Database& db = outer.view().database();
  std::optional<WriteTarget> found = QDB_TRY(sql_write_target(outer, del.target, "DELETE FROM"));
  if (!found) return empty_result(del.returning);
  const WriteTarget& target = *found;
  const TableSchema& schema = *target.table.schema;
  PreparedWrite prepared = QDB_TRY(prepare_write(outer, block, target, [&]() -> Result<WritePlan> {
    WritePlan plan;
    // With nothing that could leave a row out the plan has no query, and the rows are deleted in
    // the order they were read.
    if (!del.where_ && !del.limit && !del.offset) return plan;
    sql::Select sel;
    sel.items.push_back(item(column_ref(kPositionColumn), std::string(kPositionColumn)));
    sel.from.push_back(hidden_from(kTargetSource, target.scope_name, true));
    sel.where_ = copy_opt(del.where_);
    const RowSeekTarget seek{&schema, target.scope_name, std::string(kRowsParam)};
    plan.query = std::make_shared<const CompiledRowQuery>(QDB_TRY(compile_row_query(
        make_query(del.ctes, std::move(sel), del.order_by, copy_opt(del.limit), copy_opt(del.offset)),
        outer.services(), {table_row_source(schema, kTargetSource, kRowsParam, true)}, &seek)));
    return plan;
  }));
  std::shared_ptr<const SqlWritePlan> plan = std::move(prepared.plan);
  const CompiledRowQuery* q = plan->query.get();
  const std::vector<StoredRowRead> rows = QDB_TRY(rows_to_change(outer, q, prepared.bindings, target.table));
  std::vector<std::size_t> order;
  if (q != nullptr) {
    const QueryOutput out = QDB_TRY(run_rows_query(outer, *q, prepared.bindings, row_list(schema, rows)));
    for (const std::vector<Value>& r : out.rows) order.push_back(QDB_TRY(read_position(r[0], rows.size())));
  } else {
    for (std::size_t i = 0; i < rows.size(); ++i) order.push_back(i);
  }
  Tables tables = db.tables();
  std::vector<std::vector<Value>> deleted;
  for (std::size_t at : order) {
    QDB_TRY(poll_query_control());
    // A row that was already gone when its turn came is not reported. The values come from the
    // earlier read, since RETURNING needs them after the row has left the table.
    if (QDB_TRY(tables.delete_row(target.table.id, rows[at].pk))) deleted.push_back(rows[at].values);
  }
  return plan_returning_rows(outer, block, plan, del.returning, target, deleted);
}

}  // namespace

// Leaves out the row key column, so no expression can read it. For the columns row key, a, b with
// values 7, 1, 2 and position 0 the map holds a: 1, b: 2 and the hidden position 0. Values shorter
// than the schema end the map early.
Value sql_row_map(const TableSchema& schema, std::span<const Value> values, std::optional<std::size_t> position) {
  std::vector<MapEntry> entries;
  entries.reserve(schema.columns.size() + 1);
  for (std::size_t i = schema.has_row_key() ? 1 : 0; i < schema.columns.size() && i < values.size(); ++i) {
    entries.push_back(MapEntry{schema.columns[i].name, values[i]});
  }
  if (position) entries.push_back(MapEntry{std::string(kPositionColumn), Value::integer(static_cast<std::int64_t>(*position))});
  return Value::map(ValueMap(std::move(entries)));
}

// Puts all the checks of a table into one SELECT over the hidden rows, so one run judges any
// number of rows. A text that does not parse or compile fails the whole call.
Result<TableChecks> compile_table_checks(const TxView& view, const TableSchema& schema) {
  TableChecks out;
  if (schema.checks.empty()) return out;
  auto compiled = std::make_unique<CompiledChecks>();
  sql::Select sel;
  sel.items.push_back(item(column_ref(kPositionColumn), std::string(kPositionColumn)));
  for (std::size_t n = 0; n < schema.checks.size(); ++n) {
    const Check& c = schema.checks[n];
    SqlExpr e = QDB_TRY(parse_sql_expression(c.expr));
    sel.items.push_back(item(SqlExpr(SqlExpr::IsBool{sql::SqlExprBox(std::move(e)), false, true}), hidden_name("k", n)));
    // A check without a name is called by its place counted from 1, so the second one is check_2.
    compiled->checks.emplace_back(c.name.value_or(fmt::format("check_{}", n + 1)), c.expr);
  }
  sel.from.push_back(hidden_from(kTargetSource, kCheckedAlias, true));
  const OuterScope outer = empty_scope(view);
  compiled->query = QDB_TRY(
      compile_internal(outer, make_query({}, std::move(sel)), {table_row_source(schema, kTargetSource, kRowsParam, true)}));
  out.compiled = std::move(compiled);
  return out;
}

Result<std::vector<std::optional<std::size_t>>> failed_checks(const TableChecks& checks, const TxView& view,
                                                              const TableSchema& schema,
                                                              std::span<const std::vector<Value>> rows) {
  // One entry for each input row, holding the number of its first failed check or none if it
  // passes. A table without checks passes every row and runs no query.
  std::vector<std::optional<std::size_t>> out(rows.size());
  if (!checks.compiled || rows.empty()) return out;
  const OuterScope outer = empty_scope(view);
  const QueryOutput result =
      QDB_TRY(run_internal_query(outer, checks.compiled->query, {{kRowsParam, sql_row_list(schema, rows, true)}}));
  for (const std::vector<Value>& r : result.rows) {
    const std::size_t at = QDB_TRY(read_position(r.empty() ? Value::null() : r[0], rows.size()));
    // For the result row 4, true, false the loop passes check 0, finds check 1 false and sets
    // entry 4 to 1.
    for (std::size_t n = 0; n < checks.compiled->checks.size() && n + 1 < r.size(); ++n) {
      // Only false fails a row; a null answer lets it through, as SQL has it for CHECK.
      if (r[n + 1].is(Value::Kind::Bool) && !r[n + 1].as_bool()) {
        out[at] = n;
        break;
      }
    }
  }
  return out;
}

Result<> check_row_constraints(const TableChecks& checks, const TxView& view, const TableSchema& schema,
                               std::span<const std::vector<Value>> rows) {
  // Reports the failure of the earliest row in the span, whatever order the query gave its rows
  // in.
  for (const std::optional<std::size_t>& failed : QDB_TRY(failed_checks(checks, view, schema, rows))) {
    if (failed) return Unexpected(check_failure(checks, *failed));
  }
  return {};
}

// Evaluates one expression for each row in an empty outer scope, so the text reads the row's
// columns but no Cypher variable or statement parameter.
Result<std::vector<Value>> evaluate_using_expression(const TxView& view, const TableSchema& schema,
                                                     std::string_view text, std::span<const std::vector<Value>> rows) {
  SqlExpr e = QDB_TRY(parse_sql_expression(text));
  sql::Select sel;
  sel.items.push_back(item(column_ref(kPositionColumn), std::string(kPositionColumn)));
  sel.items.push_back(item(std::move(e), std::string(kUsingAlias)));
  sel.from.push_back(hidden_from(kTargetSource, kCheckedAlias, true));
  const OuterScope outer = empty_scope(view);
  const CompiledRowQuery q = QDB_TRY(
      compile_internal(outer, make_query({}, std::move(sel)), {table_row_source(schema, kTargetSource, kRowsParam, true)}));
  const QueryOutput out = QDB_TRY(run_internal_query(outer, q, {{kRowsParam, sql_row_list(schema, rows, true)}}));
  std::vector<Value> values(rows.size());
  // Stored by position and not by arrival, so value i belongs to row i even if the query changed
  // the order.
  for (const std::vector<Value>& r : out.rows) values[QDB_TRY(read_position(r[0], rows.size()))] = r[1];
  return values;
}

// The engine passes its rows and the DEFAULT marker under such names, and a client's parameter
// must not take the place of one.
Result<> refuse_hidden_parameters(const Params& params) {
  // The names are ordered: any beginning with U+0001 is the first at or
  // after "\x01", so each statement entry pays one lookup, not a pass.
  const auto it = params.lower_bound("\x01");
  if (it != params.end() && it->first.starts_with('\x01')) {
    return Unexpected(query_error("parameter names cannot begin with U+0001: such names are reserved for the engine"));
  }
  return {};
}

// The scope borrows the row, parameters and imported names from ctx for the length of the call.
// INSERT is not given the block, so it keeps no plan; a statement of any other kind is an error.
Result<SqlWriteResult> execute_sql_write(const TxView& view, const SqlBlock& block, const SqlWriteContext& ctx) {
  const OuterScope outer(view, &ctx.row, &ctx.params, &ctx.scope);
  const SqlStatement& stmt = block.stmt;
  if (const auto* ins = std::get_if<sql::Insert>(&stmt.v)) return execute_sql_insert(outer, *ins);
  if (const auto* up = std::get_if<sql::Update>(&stmt.v)) return execute_sql_update(outer, *up, &block);
  if (const auto* del = std::get_if<sql::Delete>(&stmt.v)) return execute_sql_delete(outer, *del, &block);
  return Unexpected(EngineError::query("SQL: not a change to a table"));
}

// Both counters belong to the calling thread, so a test sees only the writes it ran on its own
// thread.
std::uint64_t sql_write_compiles() { return t_write_compiles; }
std::uint64_t sql_write_seeks() { return t_write_seeks; }

}  // namespace qdb::exec

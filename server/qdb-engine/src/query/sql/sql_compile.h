// sql_compile.h: the SQL compiler. A SQL query becomes an ordinary Cypher
// query (SqlPlan::query) that reads every outer value through generated
// parameters, plus the facts the compilation depended on, which a cached
// plan is checked against before reuse.
//
// Generated names begin with U+0001, which no name written in a query
// holds: variables and parameters are U+0001, a letter and a counter of the
// compilation; hidden SQL functions are U+0001 "sql." and a name.
//
// One SqlCompileContext per compilation, used by one thread. The first
// error ends a compilation; its errors are query errors "SQL: {}".
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "query/parser/ast.h"
#include "query/sql/sql_ast.h"
#include "query/sql/sql_convert.h"
#include "query/sql/sql_exec.h"
#include "util/error.h"
#include "value/table_schema.h"
#include "value/value.h"

namespace qdb {

struct SqlPlan {
  std::shared_ptr<const Query> query;  // ends with the RETURN of the SQL result columns
  std::vector<Inject> injects;         // in order of first use
  std::vector<std::pair<std::string, bool>> resolution;  // $name head, read as a variable
  std::vector<SourceShape> shapes;                       // one per source inject, in order
  std::vector<std::pair<std::string, std::uint32_t>> types;  // table types read, with their numbers
  // Set when the query does no more than project expressions that read no
  // row, aggregate nothing and run no subquery (a SELECT without FROM,
  // WHERE or paging): a run evaluates the items directly on one empty row,
  // skipping the clause machinery.
  struct Direct {
    std::vector<std::string> columns;
    std::vector<Expr> items;
    bool reads_statement_params = false;  // else the injects are all they read
  };
  std::optional<Direct> direct;
  // Set when the query reads one table's rows (its first clause unwinds a
  // source parameter) and takes from each row only named columns: `rest`
  // the query after that UNWIND reads each `row.column` as the variable
  // `vars[i]` of `columns[i]`. A stored table then has just those
  // columns read, chunk by chunk, with no row map built.
  // The rows go through the filters (the WHERE of `WITH *`, in order) into
  // the projection of `feed`, a WITH or RETURN; `tail` runs on its rows.
  // An aggregate's argument that is more than a name is evaluated once per
  // row into a `derived` cell (after the column cells, in order) that the
  // aggregates read: sum(x) of SQL reads x twice. A derived value that is a
  // hidden SQL function of cells and literals is called directly
  // (`function`, `args`), a cell read nowhere else moved into its call. A
  // derived value that fails sends the block to its query.
  struct DerivedArg {
    std::optional<std::size_t> cell;  // else `literal`
    bool move = false;
    Value literal;
  };
  struct Derived {
    std::string var;
    Expr expr;
    std::optional<std::string> function;
    std::vector<DerivedArg> args;
  };
  struct ColumnRead {
    std::string param;
    std::vector<std::string> columns;
    std::vector<std::string> vars;
    std::vector<Expr> filters;
    std::vector<Derived> derived;
    Clause feed;
    std::shared_ptr<const Query> tail;
  };
  std::optional<ColumnRead> column_read;
  // Set when the query is a seek's rows (UNWIND of the seek call, whose
  // arguments read no row), kept by the filters and projected into plain
  // items: a run evaluates the seek and the items directly.
  struct Seek {
    Expr rows;
    std::string row;  // the variable each row map is bound to
    std::vector<Expr> filters;
    std::vector<std::string> columns;
    std::vector<Expr> items;
    bool reads_statement_params = false;  // else the injects are all they read
    // OFFSET and LIMIT of a seek whose call carries them too: the compiler
    // found its rows in the ORDER BY's order, so the page is a run of them.
    std::optional<Expr> skip;
    std::optional<Expr> limit;
  };
  std::optional<Seek> seek;
};

// The direct form of a compiled query, when it has one (see SqlPlan::direct).
std::optional<SqlPlan::Direct> sql_direct_form(const Query& q, const std::vector<Inject>& injects);
// The seek form (see SqlPlan::seek) of a query whose rows are those of the
// parameter `rows_param` instead of a seek: its caller hands it the rows.
std::optional<SqlPlan::Seek> sql_rows_form(const Query& q, const std::vector<Inject>& injects,
                                           std::string_view rows_param);
// The checks a cached plan passes before reuse (its table types, how each
// $name resolves, the shapes of its FROM sources), over the facts the plan
// recorded; fills `values` with its injects' values when they hold, and
// answers false when the plan is stale.
Result<bool> sql_plan_still_fits(const SqlPlan& plan, const SqlServices& services, std::vector<Value>& values);

// Rows a caller hands the compiler under a name (the SQL write executor's).
struct NamedRowSource {
  std::string name;   // as FROM names it, compared byte for byte
  std::string label;  // the caller's own
  std::string param;  // the parameter that holds the rows, a list of maps
  std::vector<std::string> columns;
  bool star_hides = false;  // * leaves every column of the source out
};

// One FROM source as name resolution sees it.
struct ScopeSource {
  std::string row_variable;                         // holds the source's current row, a map
  std::vector<std::string> hidden;                  // columns a USING join merged into an earlier source
  std::optional<std::string> binding;               // alias or table name; none for an unaliased derived table
  std::optional<std::vector<std::string>> columns;  // none: unknown at compile time, any name is read
  std::vector<std::string> keys;                    // the row keys of `columns` when a column list renamed them
  bool one_node_table = false;                      // rows of a single node's table value
  std::optional<std::string> type_name;             // FROM Type: every table of this table type
  bool allow_scan = false;
  bool seek_planned = false;                        // a FROM Type read narrowed by a seek
};

struct ScopeFrame {
  std::vector<ScopeSource> sources;
  bool barrier = false;  // no column of an enclosing query is read through it
};

struct CteEntry {
  std::string name;
  std::vector<std::string> columns;
  Query query;  // returns the columns under the generated names in `vars`
  std::vector<std::string> vars;
};

struct SqlCompileContext {
  explicit SqlCompileContext(const SqlServices& s) : services(s) {}

  const SqlServices& services;
  std::vector<NamedRowSource> row_sources;
  std::vector<std::pair<std::string, std::uint32_t>> types;
  // A deque: compiling a subquery pushes frames, and a compiler step holds
  // references into the frames around it across that.
  std::deque<ScopeFrame> scopes;
  std::vector<CteEntry> ctes;  // searched newest first
  std::vector<Inject> injects;
  std::vector<Value> inject_values;  // parallel to injects
  std::vector<std::pair<std::string, bool>> resolution;
  std::vector<SourceShape> shapes;
  std::uint64_t names = 0;       // increased before each generated name
  std::uint64_t inner_reads = 0;  // columns read from the innermost frame
  std::uint64_t outer_reads = 0;  // columns read from an enclosing frame
  std::size_t depth = 0;          // nesting of the recursive compile steps
};

// U+0001, the letter, the next value of the context's counter.
std::string generate_sql_name(SqlCompileContext& ctx, char letter);
// U+0001 "sql." and the name.
std::string hidden_sql_function(std::string_view name);

// Where an expression stands, which decides whether it may aggregate.
struct ExprPlacement {
  struct Plain {};
  struct Aggregating {
    std::vector<std::pair<Expr, std::string>> keys;        // GROUP BY keys and their variables
    std::vector<std::pair<Expr, std::string>> aggregates;  // found so far, hoisted to variables
  };
  struct CompoundOrderBy {
    std::vector<std::string> names;  // the result columns
    std::vector<std::string> vars;   // the variables that hold them
  };
  struct Constant {
    std::string description;
  };
  std::variant<Plain, Aggregating, CompoundOrderBy, Constant> v;
};

struct CompiledSqlQuery {
  Query query;                       // no union tail; EXPLAIN and PROFILE false
  std::vector<std::string> columns;  // the result column names
};

// A query with its CTEs, ORDER BY, LIMIT and OFFSET.
Result<CompiledSqlQuery> compile_sql_query(SqlCompileContext& ctx, const sql::Query& q);

// The least of the SELECT compiler that the query compiler needs: FROM
// sources without joins (outer values, CTEs, derived tables), WHERE, the
// select list, DISTINCT, GROUP BY with HAVING, ORDER BY, LIMIT and OFFSET.
struct CompiledSelect {
  std::vector<Clause> clauses;
  std::vector<std::pair<std::string, std::string>> columns;  // (output name, variable)
};
Result<CompiledSelect> compile_sql_select(SqlCompileContext& ctx, const sql::Select& s,
                                          const std::vector<sql::OrderItem>& order_by, const sql::OptSqlExpr& limit,
                                          const sql::OptSqlExpr& offset);

// The hidden read of a stored table (`seek`) or of every table of a type
// (`typed`): the source, the index number (-1 none), the key values of an
// equality seek, and the optional lower and upper bounds of a range.
struct SqlSeekBound {
  Expr value;
  bool inclusive = false;
};
Expr seek_call(Expr source, std::int64_t index, std::vector<Expr> key_values, std::optional<SqlSeekBound> lower,
               std::optional<SqlSeekBound> upper, std::string_view fn = "seek");
// typed(name, -1, [], no bounds): every row of every table of the type.
Expr typed_scan_call(const std::string& type_name);
// The seek a WHERE allows over a table of a schema: the chosen key or
// index (-1 the primary key), its compiled key values and bounds.
struct PlannedSeek {
  std::int64_t index = -1;
  std::vector<std::uint16_t> key_columns;  // of the chosen key or index
  std::vector<Expr> key_values;            // one per leading key column fixed by equality
  std::vector<bool> single_value;          // per fixed column: one value written (= v, IN (v))
  std::size_t equalities = 0;
  std::optional<SqlSeekBound> lower;
  std::optional<SqlSeekBound> upper;
  // The WHERE is true exactly for the rows the ranges hold, once the
  // values convert exactly (see table_seek): every conjunct is a
  // constraint the seek uses, on columns whose order is their key order.
  bool exact = false;
  std::shared_ptr<const TableSchema> schema;  // the table's, set by plan_sql_seek
  bool typed = false;
};
// The columns whose SQL comparison and ORDER BY agree with their key
// bytes' order, so that a seek's ranges and a sort by them need no second
// look: INTEGER and STRING.
bool key_order_is_value_order(const ColumnType& ty);
// The table a FROM source's rows expression reads, when a seek may narrow
// it: a stored table (the parameter of a FROM-source inject whose shape
// names a schema) or a table type (the typed call); none otherwise.
struct SeekSource {
  std::shared_ptr<const TableSchema> schema;
  bool typed = false;
  Expr source;  // the seek's first argument
};
Result<std::optional<SeekSource>> sql_seek_source(SqlCompileContext& ctx, const Expr& rows);
// The best seek over the schema for the WHERE's conjuncts whose columns
// the binding (alias or table name) qualifies, or none.
Result<std::optional<PlannedSeek>> plan_schema_seek(SqlCompileContext& ctx, const SqlExpr& where,
                                                    const std::optional<std::string>& binding,
                                                    const TableSchema& schema, bool typed);
// For the one FROM source of a SELECT with a WHERE: may replace the rows
// expression by a seek the WHERE allows, and mark a FROM Type source as
// sought; answers the seek planned. The full WHERE is applied afterwards
// either way.
Result<std::optional<PlannedSeek>> plan_sql_seek(SqlCompileContext& ctx, const SqlExpr& where, ScopeSource& source,
                                                 Expr& rows);
// The seek or typed call the WHERE allows for that source's rows, or none:
// the first of the best-scoring key or index (two per leading column fixed
// by equality, one for a range on the next).
Result<std::optional<Expr>> choose_sql_seek(SqlCompileContext& ctx, const SqlExpr& where, const ScopeSource& source,
                                            const Expr& rows);

// A parenthesised query or a UNION chain: a query returning the result
// columns under generated variables, those variables and the names.
struct CompiledSetOp {
  Query query;
  std::vector<std::string> vars;
  std::vector<std::string> names;
};
Result<CompiledSetOp> compile_sql_setop(SqlCompileContext& ctx, const sql::QueryBody& body);

Result<Expr> compile_sql_expr(SqlCompileContext& ctx, const SqlExpr& e, ExprPlacement& placement);
Result<Expr> compile_sql_call(SqlCompileContext& ctx, const SqlExpr::Function& f, ExprPlacement& placement);
// LIMIT and OFFSET: constants or parameters, never a column.
Result<Expr> compile_optional_clause_expr(SqlCompileContext& ctx, const SqlExpr& e, std::string_view what);

// CALL { query } RETURN old1 AS new1, ... (pairwise, to the shorter list).
Query rename_result_columns(Query query, const std::vector<std::string>& old_names,
                            const std::vector<std::string>& new_names);
// "the result has two columns named {}; give one an alias" (exact bytes).
Result<> check_output_names(const std::vector<std::string>& names);
// e IS NULL (nulls first ascending, last descending, unless given), then e.
void push_sql_order_key(std::vector<OrderKey>& keys, const Expr& e, bool desc, std::optional<bool> nulls_first);
// Variables named by a pair become copies of its expression, also as the
// base of a property; nothing deeper.
Expr substitute_projected_variable(const Expr& e, const std::vector<std::pair<std::string, Expr>>& pairs);

// Subqueries: a query of one column (else "{what} must return one column,
// not {n}"); the CTE list is cut back after it.
Result<Query> compile_one_column_subquery(SqlCompileContext& ctx, const sql::Query& q, std::string_view what);
EngineError group_by_column_error(std::string_view name);

// Name resolution.
Result<Expr> resolve_sql_column(SqlCompileContext& ctx, const std::optional<std::string>& table,
                                std::string_view name);
Result<bool> resolve_sql_param(SqlCompileContext& ctx, std::string_view name);
Result<Expr> resolve_sql_table_ref(SqlCompileContext& ctx, bool param, const std::vector<std::string>& path);
Result<std::pair<std::string, Value>> inject_outer_value(SqlCompileContext& ctx, const Expr& e, bool source);
Expr make_property_access(Expr base, std::string key);
// "SQL: {message}" as a query error.
EngineError sql_error(std::string_view message);

// Structural equality of Cypher expressions.
bool cypher_expr_equal(const Expr& a, const Expr& b);

// Aggregates; is_sql_aggregate_name is in check_constraints.h.
bool sql_expr_has_aggregate(const SqlExpr& e);
// year, quarter, ... dayOfWeek, ordinalDay, ... epochSeconds, timezone.
std::optional<std::string_view> normalize_date_field(std::string_view text);

}  // namespace qdb

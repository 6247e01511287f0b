/*
 * Answers the `sql.` functions and procedures that read: a SQL text is checked, parsed, refused if
 * it changes a table, and then run or explained against the caller's transaction view. The two
 * entry points at the end dispatch on a lower-case name and give an empty optional for a name they
 * do not handle, which keeps "not handled here" apart from an error. Parsed blocks are shared
 * through a cache that each thread has for itself. Paging writes its own SELECT around the
 * caller's option texts and sends it down the same parse and run path, so it uses that cache too.
 */
#include "query/exec/sql_api.h"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <unordered_map>

#include "db/database.h"
#include "query/exec/evaluate.h"
#include "query/exec/explain.h"
#include "query/exec/sql_values.h"
#include "query/exec/sql_write.h"
#include "query/exec/stored_tables.h"
#include "query/exec/table_ddl.h"
#include "query/exec/table_values.h"
#include "query/exec/value_compare.h"
#include "query/sql/sql_block.h"
#include "query/sql/sql_compile.h"
#include "query/sql/sql_cursor.h"
#include "query/sql/sql_exec.h"
#include "query/sql/sql_parser.h"
#include "util/thread_owned.h"

namespace qdb::exec {
namespace {

// Parameter names that sql_page binds itself, for the table and for the last key of the page
// before. They go in after refuse_hidden_parameters has looked at the caller's own map, and
// insert_or_assign lets them win over an entry of the same name.
constexpr std::string_view kPageTable = "__qdb_page_table";
constexpr std::string_view kPageAfter = "__qdb_page_after";

using SqlCache = std::unordered_map<std::string, std::shared_ptr<const SqlBlock>>;

// Each thread has its own map, so finding and adding entries takes no lock; a text first parsed on
// one thread is parsed again on another.
SqlCache& thread_cache() {
  constinit thread_local ThreadOwned<SqlCache> cache;
  return *cache;
}

// A null first argument is refused like a number or a map, as its kind is not String.
Result<std::string> sql_text_argument(std::string_view name, const std::vector<Value>& args) {
  if (args.empty()) return Unexpected(query_error("{}() takes the SQL text as its first argument", name));
  if (!args[0].is(Value::Kind::String)) {
    return Unexpected(query_error("{}() takes the SQL as a string, not {}", name, value_type_name(args[0])));
  }
  return std::string(args[0].as_string());
}

// A missing or null second argument means no parameters. The hidden names are checked here, before
// any SQL is parsed or run with the map.
Result<Params> sql_params_argument(std::string_view name, const std::vector<Value>& args) {
  Params out;
  if (args.size() < 2 || args[1].is_null()) return out;
  if (!args[1].is(Value::Kind::Map)) {
    return Unexpected(query_error("{}() takes its parameters as a map, not {}", name, value_type_name(args[1])));
  }
  for (const auto& [k, v] : args[1].as_map()) out.insert_or_assign(k, v);
  QDB_TRY(refuse_hidden_parameters(out));
  return out;
}

// The cache key is the exact text, so two spellings that differ in one space are two entries.
// Parse errors and refused statements return before the insert, hence a cache hit needs no second
// check that it reads. The caller holds a shared_ptr, which keeps its block alive even if the
// cache is cleared while the block is in use.
Result<std::shared_ptr<const SqlBlock>> parse_read_only_sql(std::string_view text) {
  SqlCache& cache = thread_cache();
  if (auto it = cache.find(std::string(text)); it != cache.end()) return it->second;
  std::shared_ptr<const SqlBlock> block = QDB_TRY(parse_sql_block(text));
  const auto& v = block->stmt.v;
  if (!std::holds_alternative<sql::Query>(v)) {
    const char* verb = "INSERT";
    if (std::holds_alternative<sql::Update>(v)) {
      verb = "UPDATE";
    } else if (std::holds_alternative<sql::Delete>(v)) {
      verb = "DELETE";
    } else if (const auto& ins = std::get<sql::Insert>(v); ins.replace_kw || ins.or_ == OrAction::Replace) {
      // REPLACE and INSERT OR REPLACE are both reported as REPLACE; any other insert keeps the
      // starting value of `verb`.
      verb = "REPLACE";
    }
    return Unexpected(query_error(
        "SQL: {} changes a table, so it runs in CALL (c) SQL {{ \u2026 }}; the sql. procedures read", verb));
  }
  // Large texts are not kept: the entry count alone would not bound the
  // memory a thread holds.
  if (text.size() <= kSqlCacheTextBytes) {
    // The whole map is dropped, not one old entry. The test is `>` and comes before the insert, so
    // the map can reach kSqlCacheEntries + 1 entries before the next new text clears it.
    if (cache.size() > kSqlCacheEntries) cache.clear();
    cache.emplace(std::string(text), block);
  }
  return block;
}

// Result rows as maps from column name to value, the values moved out.
// Names in ascending order (SQL forbids two alike) are taken as they are.
class RowMaps {
 public:
  // Looks for a neighbouring pair where the left name is greater than or equal to the right one:
  // a, b, c has none and counts as sorted, while b, a or a, a does not. Only a reference to the
  // column names is kept, so `out` must outlive this object.
  explicit RowMaps(const QueryOutput& out)
      : columns_(out.columns), sorted_(std::ranges::adjacent_find(out.columns, std::greater_equal<>()) == out.columns.end()) {}
  // Leaves moved-from values in `row`, so each row can be mapped once, and anything else needed
  // from it must be copied first. The shorter of names and values sets the number of entries.
  Value map(std::vector<Value>& row) const {
    std::vector<MapEntry> entries;
    entries.reserve(std::min(columns_.size(), row.size()));
    for (std::size_t i = 0; i < columns_.size() && i < row.size(); ++i) entries.push_back(MapEntry{columns_[i], std::move(row[i])});
    return Value::map(sorted_ ? ValueMap::from_sorted_unique(std::move(entries)) : ValueMap(std::move(entries)));
  }

 private:
  const std::vector<std::string>& columns_;
  bool sorted_;
};

// Passes an empty row and an empty scope list, so the text is handed no variables of the calling
// query; values from there come in through `params`.
Result<QueryOutput> run_text(const TxView& view, const SqlBlock& block, const Params& params) {
  static const std::optional<std::vector<std::string>> kNoScope = std::vector<std::string>{};
  return run_sql_block(view, block, Row(), params, kNoScope);
}

// ---- sql.explain ------------------------------------------------------------

std::string type_name_arg(const std::vector<Expr>& args) {
  if (!args.empty()) {
    if (const auto* l = std::get_if<Expr::Literal>(&args[0].v); l && l->value.is(Value::Kind::String)) {
      return std::string(l->value.as_string());
    }
  }
  return "?";
}

// Reads the index position from the second argument. A literal -1 gives nullopt, as a missing or
// non-literal argument does, and the caller then names a read without an index. Other negative
// numbers are returned as they are, and the caller's range check turns them into "?".
std::optional<std::int64_t> ordinal_arg(const std::vector<Expr>& args) {
  if (args.size() < 2) return std::nullopt;
  const auto* l = std::get_if<Expr::Literal>(&args[1].v);
  if (l == nullptr || !l->value.is(Value::Kind::Int) || l->value.as_int() == -1) return std::nullopt;
  return l->value.as_int();
}

// Gives a table only when the expression is a parameter bound to a stored table that this
// transaction can resolve. A failed lookup is not passed on as an error; the plan line just
// becomes a more general one.
std::optional<ResolvedTable> stored_param(const TxView& view, const Params& params, const Expr& e) {
  const auto* p = std::get_if<Expr::Param>(&e.v);
  if (p == nullptr) return std::nullopt;
  auto it = params.find(p->name);
  if (it == params.end() || !it->second.is(Value::Kind::Table)) return std::nullopt;
  const auto* stored = std::get_if<TableVal::Stored>(&it->second.as_table().form);
  if (stored == nullptr) return std::nullopt;
  auto t = table_in_transaction(view, stored->id);
  if (!t) return std::nullopt;
  return std::move(*t);
}

// Picks the wording from the shape of the list being unwound: a parameter is a scan, and the two
// hidden functions are seeks or reads by type. Any other expression gives nullopt and so adds no
// line to the plan.
std::optional<std::string> read_line(const TxView& view, const Params& params, const Expr& list) {
  if (std::holds_alternative<Expr::Param>(list.v)) {
    if (auto t = stored_param(view, params, list)) return fmt::format("TableScan (table {}, {} rows)", t->id, t->record.rows);
    return "Scan (rows passed in)";
  }
  const auto* f = std::get_if<Expr::FunctionCall>(&list.v);
  if (f == nullptr) return std::nullopt;
  if (f->name == hidden_sql_function("seek")) {
    std::optional<ResolvedTable> t = f->args.empty() ? std::nullopt : stored_param(view, params, f->args[0]);
    if (!t) return "TableSeek";
    const auto ord = ordinal_arg(f->args);
    if (!ord) return fmt::format("TableKeySeek (table {})", t->id);
    // With two indexes, position 1 names the second one and position 2 prints "?", so a position
    // outside the list never reads past its end.
    const std::string name = *ord >= 0 && static_cast<std::size_t>(*ord) < t->schema->indexes.size()
                                 ? t->schema->indexes[static_cast<std::size_t>(*ord)].name
                                 : "?";
    return fmt::format("TableIndexSeek {} (table {})", name, t->id);
  }
  if (f->name == hidden_sql_function("typed")) {
    const std::string type = type_name_arg(f->args);
    const auto ord = ordinal_arg(f->args);
    if (!ord) return fmt::format("TypeScan {} (every table)", type);
    const TableStore& store = view.database().table_store();
    const TableTypeEntry* entry = store.table_type_by_name(type);
    // An unknown type gets an empty schema in place of a lookup, so `entry` is not dereferenced
    // when null. The next test folds the unknown type, the failed lookup and the empty schema into
    // one plain TypeRead line.
    auto schema = entry != nullptr ? store.schema_by_number(entry->schema) : Result<SharedSchema>(SharedSchema());
    if (entry == nullptr || !schema || !*schema) return fmt::format("TypeRead {}", type);
    const auto& indexes = (*schema)->indexes;
    const std::string name =
        *ord >= 0 && static_cast<std::size_t>(*ord) < indexes.size() ? indexes[static_cast<std::size_t>(*ord)].name : "?";
    return fmt::format("GlobalIndexSeek {} on {}", name, type);
  }
  return std::nullopt;
}

// Follows UNION parts in a loop and goes into CALL subqueries by recursion, so the lines come out
// in the order the clauses are written.
void read_lines(const TxView& view, const Params& params, const Query& q, std::vector<std::string>& out) {
  for (const Query* part = &q; part != nullptr; part = part->union_ ? &*part->union_->next : nullptr) {
    for (const Clause& c : part->clauses) {
      if (const auto* u = std::get_if<Clause::Unwind>(&c.v)) {
        if (auto line = read_line(view, params, u->expr)) out.push_back(std::move(*line));
      } else if (const auto* s = std::get_if<Clause::CallSubquery>(&c.v)) {
        read_lines(view, params, *s->query, out);
      }
    }
  }
}

Result<ProcedureOutput> sql_explain(const TxView& view, const std::vector<Value>& args) {
  const std::string text = QDB_TRY(sql_text_argument("sql.explain", args));
  const Params params = QDB_TRY(sql_params_argument("sql.explain", args));
  const std::shared_ptr<const SqlBlock> block = QDB_TRY(parse_read_only_sql(text));
  auto none = [](std::string_view) { return false; };
  const Row empty;
  auto evaluate = [&](const Expr& e) { return evaluate_expr(view, e, empty, params); };
  // `services` points at `params`, and `evaluate` captures locals by reference, so these must stay
  // in scope until execute_sql_block returns.
  const SqlServices services{none, none, evaluate, &view.database().table_store(), &params};
  const SqlRunnable runnable = QDB_TRY(execute_sql_block(*block, services));
  std::vector<std::string> lines;
  // Table parameters are looked up in the runnable's own parameters, which belong to its plan, not
  // in the map the caller passed.
  read_lines(view, runnable.params, *runnable.plan->query, lines);
  const QueryOutput plan = explain_query(view, *runnable.plan->query);
  ProcedureOutput out{{"plan"}, {}};
  // The lines about table reads come first, then the first column of each row of the general plan.
  for (std::string& l : lines) out.rows.push_back({Value::string(std::move(l))});
  for (const auto& r : plan.rows) {
    if (!r.empty()) out.rows.push_back({r[0]});
  }
  return out;
}

// ---- sql.page ---------------------------------------------------------------

std::string quote_name(std::string_view name) {
  // Doubles each quote inside the name, so a"b becomes "a""b" and a column named like a keyword,
  // or with a space in it, still reads as one identifier.
  std::string out = "\"";
  for (char ch : name) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
  return out;
}

// Missing, null and blank text all count as "not given", so a `where` of two spaces adds no
// condition. Other text is returned unchanged, outer spaces included.
Result<std::optional<std::string>> sql_option_text(const ValueMap& options, std::string_view key) {
  const Value* v = options.find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is(Value::Kind::String)) {
    return Unexpected(query_error("sql.page(): `{}` is SQL text, not {}", key, value_type_name(*v)));
  }
  const std::string_view s = v->as_string();
  if (s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) return std::optional<std::string>();
  return std::optional<std::string>(std::string(s));
}

// The texts are spliced into the generated statement, so each must stand
// alone as what it claims to be: one expression, one ORDER BY list. Each is
// then followed by a line break, which ends a trailing -- comment.
Result<> check_where_text(const std::string& text) {
  QDB_TRY(parse_sql_expression(text));
  return {};
}

// Parses the text behind its own ORDER BY and asks that nothing else was found: "a LIMIT 5" parses
// but is refused for its limit, and leftover tokens fail the end-of-text test.
Result<> check_order_text(const std::string& text) {
  const std::string full = "ORDER BY " + text;
  SqlLexed lexed = QDB_TRY(tokenize_sql(full));
  SqlCursor c(std::move(lexed));
  const SqlOrderLimit ol = QDB_TRY(parse_sql_order_limit(c));
  if (ol.order_by.empty() || ol.limit || ol.offset || !c.at(SqlTokenKind::Eof)) {
    return Unexpected(query_error("sql.page(): `orderBy` is not an ORDER BY list: {}", text));
  }
  return {};
}

// Gives one page of a table, each row with the cursor for the next page, or null on the last page.
// A missing or null table gives no rows, not an error.
Result<ProcedureOutput> sql_page(const TxView& view, const std::vector<Value>& args) {
  ProcedureOutput out{{"row", "cursor"}, {}};
  if (args.empty() || args[0].is_null()) return out;
  if (!args[0].is(Value::Kind::Table)) {
    return Unexpected(query_error("sql.page() takes a table, not {}", value_type_name(args[0])));
  }
  static const ValueMap kNoOptions;
  const ValueMap* options = &kNoOptions;
  if (args.size() > 1 && !args[1].is_null()) {
    if (!args[1].is(Value::Kind::Map)) {
      return Unexpected(query_error("sql.page() takes its options as a map, not {}", value_type_name(args[1])));
    }
    options = &args[1].as_map();
  }
  // Option names are matched exactly, so a slip such as `orderby` fails here; were it ignored, the
  // pages would quietly come in another order.
  for (const auto& [k, v] : *options) {
    if (k != "orderBy" && k != "where" && k != "limit" && k != "after" && k != "params") {
      return Unexpected(query_error("sql.page(): unknown option `{}`; use orderBy, where, limit, after or params", k));
    }
  }
  const std::optional<std::string> order_by = QDB_TRY(sql_option_text(*options, "orderBy"));
  const std::optional<std::string> where = QDB_TRY(sql_option_text(*options, "where"));
  std::int64_t limit = 100;
  if (const Value* l = options->find("limit"); l != nullptr && !l->is_null()) {
    if (!l->is(Value::Kind::Int) || l->as_int() < 1 || l->as_int() > kSqlPageMaxLimit) {
      return Unexpected(
          query_error("sql.page(): `limit` is a whole number from 1 to {}, not {}", kSqlPageMaxLimit, l->to_text()));
    }
    limit = l->as_int();
  }
  Params params;
  if (const Value* p = options->find("params"); p != nullptr && !p->is_null()) {
    if (!p->is(Value::Kind::Map)) {
      return Unexpected(query_error("sql.page(): `params` is a map, not {}", value_type_name(*p)));
    }
    for (const auto& [k, v] : p->as_map()) params.insert_or_assign(k, v);
    QDB_TRY(refuse_hidden_parameters(params));
  }
  params.insert_or_assign(std::string(kPageTable), args[0]);

  std::optional<std::string> keyset;
  if (const auto* stored = std::get_if<TableVal::Stored>(&args[0].as_table().form); stored != nullptr) {
    const ResolvedTable t = QDB_TRY(table_in_transaction(view, stored->id));
    // Paging by key needs a one-column key and no order from the caller. Otherwise `keyset` stays
    // empty and the pages are counted by offset, as they also are for a table that is not stored.
    if (t.schema->key.size() == 1 && !t.schema->has_row_key() && !order_by) {
      keyset = t.schema->columns[t.schema->key[0]].name;
    }
  }
  const Value* after = options->find("after");
  if (after != nullptr && after->is_null()) after = nullptr;
  if (after != nullptr && !after->is(Value::Kind::Map)) {
    return Unexpected(query_error("sql.page(): `after` is a cursor from an earlier page, not {}", after->to_text()));
  }
  if (where) QDB_TRY(check_where_text(*where));
  if (order_by) QDB_TRY(check_order_text(*order_by));

  std::vector<std::string> conditions;
  // The parentheses keep an OR in the caller's text together: without them, a = 1 OR b = 2 joined
  // by AND to the key condition would let rows with a = 1 through on every page.
  if (where) conditions.push_back("(" + *where + "\n)");
  std::int64_t offset = 0;
  if (after != nullptr) {
    const ValueMap& cursor = after->as_map();
    // A cursor is {after: key} when paging by key and {offset: n} otherwise. The form must match
    // this call's mode, so a cursor taken without `orderBy` fails when used with it on the same
    // table.
    if (keyset) {
      const Value* key = cursor.find("after");
      if (key == nullptr) return Unexpected(EngineError::query("sql.page(): this cursor is from a page in another order"));
      params.insert_or_assign(std::string(kPageAfter), *key);
      conditions.push_back(fmt::format("{} > ${}", quote_name(*keyset), kPageAfter));
    } else {
      const Value* off = cursor.find("offset");
      if (off == nullptr || !off->is(Value::Kind::Int) || off->as_int() < 0) {
        return Unexpected(EngineError::query("sql.page(): this cursor is from a page in another order"));
      }
      // The next cursor adds the limit, and the query reads one row more.
      std::int64_t end = 0;
      if (__builtin_add_overflow(off->as_int(), limit + 1, &end)) {
        return Unexpected(query_error("sql.page(): the cursor's offset {} is out of range", off->as_int()));
      }
      offset = off->as_int();
    }
  }
  std::string text = fmt::format("SELECT * FROM ${}", kPageTable);
  if (!conditions.empty()) text += fmt::format(" WHERE {}", fmt::join(conditions, " AND "));
  if (order_by) {
    text += " ORDER BY " + *order_by + "\n";
  } else if (keyset) {
    // This order is what makes the key condition work: the last row of a page holds its greatest
    // key, and the next page starts above it.
    text += " ORDER BY " + quote_name(*keyset);
  }
  // One row more than the limit is asked for, to learn whether another page exists. With 5 rows
  // and a limit of 2, paging by offset reads 3, 3 and 1 rows, returns 2, 2 and 1, and gives
  // offsets 2 and 4, then null.
  text += fmt::format(" LIMIT {} OFFSET {}", limit + 1, offset);

  // The key travels as a parameter, so later pages with the same options share one text and can
  // reuse its cached block. An offset is written into the text, which makes each such page an
  // entry of its own.
  const std::shared_ptr<const SqlBlock> block = QDB_TRY(parse_read_only_sql(text));
  QueryOutput rows = QDB_TRY(run_text(view, *block, params));
  Value cursor = Value::null();
  const auto kept = std::min<std::size_t>(rows.rows.size(), static_cast<std::size_t>(limit));
  if (rows.rows.size() > static_cast<std::size_t>(limit)) {
    if (keyset) {
      Value last = Value::null();
      for (std::size_t i = 0; i < rows.columns.size(); ++i) {
        // Takes the key from the last row that is returned, not from the extra one, which must
        // open the next page. It is copied because the loop below moves the values out of that
        // row; the limit is at least 1, so kept - 1 is a valid index.
        if (rows.columns[i] == *keyset) last = rows.rows[kept - 1][i];
      }
      cursor = Value::map(ValueMap({MapEntry{"after", std::move(last)}}));
    } else {
      cursor = Value::map(ValueMap({MapEntry{"offset", Value::integer(offset + limit)}}));
    }
  }
  const RowMaps maps(rows);
  for (std::size_t i = 0; i < kept; ++i) out.rows.push_back({maps.map(rows.rows[i]), cursor});
  return out;
}

}  // namespace

// Counts the entries of the calling thread alone.
std::size_t sql_statement_cache_size() { return thread_cache().size(); }

// Errors from a text that was given to sql.value are returned as errors; the empty optional is
// kept for other names. The name is compared as it stands, so it must already be in lower case.
Result<std::optional<Value>> call_sql_text_function(const TxView& view, std::string_view lower_name,
                                                    std::vector<Value>& args) {
  if (lower_name != "sql.value") return std::optional<Value>();
  const std::string text = QDB_TRY(sql_text_argument(lower_name, args));
  const Params params = QDB_TRY(sql_params_argument(lower_name, args));
  const std::shared_ptr<const SqlBlock> block = QDB_TRY(parse_read_only_sql(text));
  const QueryOutput out = QDB_TRY(run_text(view, *block, params));
  return std::optional<Value>(QDB_TRY(sql_output_value(SqlBlockKind::Value, out, table_max_list_rows())));
}

Result<std::optional<ProcedureOutput>> call_sql_procedure(const TxView& view, std::string_view lower_name,
                                                          const std::vector<Value>& args) {
  if (lower_name == "sql.page") return std::optional<ProcedureOutput>(QDB_TRY(sql_page(view, args)));
  if (lower_name == "sql.explain") return std::optional<ProcedureOutput>(QDB_TRY(sql_explain(view, args)));
  if (lower_name == "sql.query") {
    const std::string text = QDB_TRY(sql_text_argument(lower_name, args));
    const Params params = QDB_TRY(sql_params_argument(lower_name, args));
    const std::shared_ptr<const SqlBlock> block = QDB_TRY(parse_read_only_sql(text));
    QueryOutput rows = QDB_TRY(run_text(view, *block, params));
    ProcedureOutput out{{"row"}, {}};
    // `maps` refers to the column names in `rows`, so `rows` must stay in place until the loop
    // ends; the loop empties its values but leaves the names alone.
    const RowMaps maps(rows);
    for (auto& r : rows.rows) out.rows.push_back({maps.map(r)});
    return std::optional<ProcedureOutput>(std::move(out));
  }
  if (lower_name == "sql.types") {
    QueryOutput t = QDB_TRY(show_table_types(view));
    return std::optional<ProcedureOutput>(ProcedureOutput{std::move(t.columns), std::move(t.rows)});
  }
  return std::optional<ProcedureOutput>();
}

}  // namespace qdb::exec

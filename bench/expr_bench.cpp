// Cypher expressions against references doing the same job in the same run:
// - evaluate_expr of n.a + n.b * 2 over a million nodes, and of x IN [list],
//   against SQLite computing the same over a million rows of a table;
// - sorting a million mixed numeric keys (Int, Float, Decimal) as ORDER BY
//   sorts them (sorted_order, in the order of sort_cmp_values) against
//   std::sort of the same numbers as raw doubles,
//   and comparing Decimals with Floats, which must not allocate;
// - poll_query_control with a deadline installed against one relaxed load of
//   a flag (the goal is an absolute one: at most 1 ns a poll);
// - =~ through the compile cache against PCRE2 (its interpreter) matching
//   the same values with a pattern compiled once.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "bench_ratio.h"
#include "bench_util.h"
#include "db/database.h"
#include "query/control/query_control.h"
#include "query/exec/binding/row.h"
#include "query/exec/evaluate.h"
#include "query/exec/sort_keys.h"
#include "query/exec/tx_view.h"
#include "query/exec/value_compare.h"
#include "query/parser/statement.h"
#include "util/env.h"
#include "value/value_order.h"

// Counts the allocations of this process, so a benchmark can show that a
// loop makes none. (GCC takes the malloc inside operator new for the
// allocation itself and would flag the matching free.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<std::uint64_t> g_allocations{0};
}
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace qdb {
namespace {

constexpr std::int64_t kRows = 1'000'000;
constexpr const char* kInList = "[3, 17, 29, 41, 53, 67, 79, 91, 103, 127]";
constexpr const char* kSqlInList = "(3, 17, 29, 41, 53, 67, 79, 91, 103, 127)";

std::int64_t a_of(std::int64_t i) { return i % 1000; }
std::int64_t b_of(std::int64_t i) { return (i * 7) % 1000; }

Expr parse_expr(const std::string& text) {
  auto q = must(parse_query("RETURN " + text), "parse");
  return q.clauses.at(0).as<Clause::Return>().projection.items.at(0).expr;
}

// A million nodes with a and b, in a volatile database.
struct Graph {
  std::unique_ptr<Database> db;
  std::vector<NodeId> nodes;
};

Graph& graph() {
  static Graph* g = [] {
    auto* out = new Graph();
    const MapEnv env;
    out->db = must(Database::open_with_options("bench", DatabaseOptions::is_volatile(env), posix_file_system(), env),
                   "open");
    const std::vector<std::string> labels{"Item"};
    out->nodes.reserve(kRows);
    for (std::int64_t i = 0; i < kRows; ++i) {
      if (i % 10000 == 0) must(out->db->begin_unit(), "begin");
      const PropertyList props{{"a", Value::integer(a_of(i))}, {"b", Value::integer(b_of(i))}};
      out->nodes.push_back(must(out->db->create_node(labels, props), "create_node"));
      if (i % 10000 == 9999) must(out->db->commit_unit(), "commit");
    }
    return out;
  }();
  return *g;
}

struct Sqlite {
  sqlite3* db = nullptr;
  void exec(const char* sql) { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql); }
};

Sqlite& sqlite_table() {
  static Sqlite* s = [] {
    auto* out = new Sqlite();
    check(sqlite3_open(":memory:", &out->db) == SQLITE_OK, "sqlite3_open");
    out->exec("CREATE TABLE t(a INTEGER, b INTEGER, x INTEGER)");
    out->exec("BEGIN");
    sqlite3_stmt* ins = nullptr;
    check(sqlite3_prepare_v2(out->db, "INSERT INTO t VALUES(?, ?, ?)", -1, &ins, nullptr) == SQLITE_OK, "prepare");
    for (std::int64_t i = 0; i < kRows; ++i) {
      sqlite3_bind_int64(ins, 1, a_of(i));
      sqlite3_bind_int64(ins, 2, b_of(i));
      sqlite3_bind_int64(ins, 3, i % 128);
      check(sqlite3_step(ins) == SQLITE_DONE, "insert");
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    out->exec("COMMIT");
    return out;
  }();
  return *s;
}

// Ours: bind each node to n in the row, evaluate, keep a checksum.
void arith_ours(benchmark::State& state) {
  Graph& g = graph();
  const exec::TxView view(*g.db);
  const Expr expr = parse_expr("n.a + n.b * 2");
  const Params params;
  exec::Row row;
  row.bind_str("n", exec::RowValue::node(g.nodes[0]));
  for (auto _ : state) {
    std::int64_t sum = 0;
    for (NodeId n : g.nodes) {
      row.bind_str("n", exec::RowValue::node(n));
      sum += must(exec::evaluate_expr(view, expr, row, params), "evaluate").as_int();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void sqlite_scan(benchmark::State& state, const char* sql) {
  Sqlite& s = sqlite_table();
  sqlite3_stmt* q = nullptr;
  check(sqlite3_prepare_v2(s.db, sql, -1, &q, nullptr) == SQLITE_OK, sql);
  for (auto _ : state) {
    std::int64_t sum = 0;
    while (sqlite3_step(q) == SQLITE_ROW) sum += sqlite3_column_int64(q, 0);
    sqlite3_reset(q);
    benchmark::DoNotOptimize(sum);
  }
  sqlite3_finalize(q);
  state.SetItemsProcessed(state.iterations() * kRows);
}

void arith_ref(benchmark::State& state) { sqlite_scan(state, "SELECT a + b * 2 FROM t"); }

void in_ours(benchmark::State& state) {
  Graph& g = graph();
  const exec::TxView view(*g.db);
  const Expr expr = parse_expr(std::string("x IN ") + kInList);
  const Params params;
  exec::Row row;
  row.bind_str("x", Value::integer(0));
  for (auto _ : state) {
    std::int64_t hits = 0;
    for (std::int64_t i = 0; i < kRows; ++i) {
      row.bind_str("x", Value::integer(i % 128));
      hits += must(exec::evaluate_expr(view, expr, row, params), "evaluate").as_bool();
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void in_ref(benchmark::State& state) {
  static const std::string sql = std::string("SELECT x IN ") + kSqlInList + " FROM t";
  sqlite_scan(state, sql.c_str());
}

// A million numbers: Ints and Floats around the same range (so the two kinds
// interleave), with a Decimal in every ten.
std::vector<double> sort_numbers() {
  std::mt19937_64 rng(11);
  std::vector<double> out;
  out.reserve(kRows);
  for (std::int64_t i = 0; i < kRows; ++i) out.push_back(static_cast<double>(rng() % 2'000'000) / 4.0 - 250'000.0);
  return out;
}

std::vector<Value> sort_keys() {
  const std::vector<double> numbers = sort_numbers();
  std::vector<Value> out;
  out.reserve(numbers.size());
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const double d = numbers[i];
    if (i % 10 == 9) {
      out.push_back(Value::decimal(DecimalVal{static_cast<__int128>(d * 4), 0}));  // a whole number
    } else if (i % 2 == 0 && d == static_cast<double>(static_cast<std::int64_t>(d))) {
      out.push_back(Value::integer(static_cast<std::int64_t>(d)));
    } else {
      out.push_back(Value::float64(d));
    }
  }
  return out;
}

// The keys sorted as ORDER BY n ASC sorts them (exec::sorted_order), then
// moved into that order, as ORDER BY moves its rows.
void sort_ours(benchmark::State& state) {
  const std::vector<Value> keys = sort_keys();
  const std::vector<OrderKey> order_by{OrderKey{Expr(Expr::Literal{Value::null()}), false}};
  std::vector<Value> work;
  std::vector<Value> sorted;
  for (auto _ : state) {
    state.PauseTiming();
    work = keys;
    sorted.clear();
    sorted.shrink_to_fit();
    state.ResumeTiming();
    const std::vector<std::size_t> order = *exec::sorted_order(order_by, work, work.size(), std::nullopt);
    sorted.reserve(order.size());
    for (std::size_t i : order) sorted.push_back(std::move(work[i]));
    benchmark::DoNotOptimize(sorted.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void sort_ref(benchmark::State& state) {
  const std::vector<double> keys = sort_numbers();
  std::vector<double> work;
  for (auto _ : state) {
    state.PauseTiming();
    work = keys;
    state.ResumeTiming();
    std::sort(work.begin(), work.end());
    benchmark::DoNotOptimize(work.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// Decimal against Float: half the pairs differ in their nearest doubles, half
// meet at the same nearest double and need the exact comparison. Neither the
// sort order nor the query order (which reads the float's shortest text) may
// allocate.
std::vector<std::pair<Value, Value>> decimal_float_pairs() {
  std::mt19937_64 rng(5);
  std::vector<std::pair<Value, Value>> out;
  for (int i = 0; i < 4096; ++i) {
    const auto coef = static_cast<__int128>(rng() % 10'000'000) - 5'000'000;
    const auto scale = static_cast<std::uint8_t>(rng() % 12);
    const DecimalVal d{coef, scale};
    const double f = i % 2 == 0 ? d.to_f64() : static_cast<double>(coef) / 1e3;
    out.emplace_back(Value::decimal(d), Value::float64(f));
  }
  return out;
}

void decimal_float_ours(benchmark::State& state, bool query_order) {
  const auto pairs = decimal_float_pairs();
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    int less = 0;
    if (query_order) {
      for (const auto& [d, f] : pairs) less += exec::order_cmp_values(d, f) < 0;
    } else {
      for (const auto& [d, f] : pairs) less += sort_cmp_values(d, f) < 0;
    }
    benchmark::DoNotOptimize(less);
  }
  state.counters["allocations"] = static_cast<double>(g_allocations.load() - before);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(pairs.size()));
}

void decimal_float_ref(benchmark::State& state) {
  const auto pairs = decimal_float_pairs();
  std::vector<std::pair<double, double>> raw;
  for (const auto& [d, f] : pairs) raw.emplace_back(d.as_decimal().to_f64(), f.as_float());
  for (auto _ : state) {
    int less = 0;
    for (const auto& [d, f] : raw) less += d < f;
    benchmark::DoNotOptimize(less);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(raw.size()));
}

constexpr int kPolls = 1 << 20;

void poll_ours(benchmark::State& state) {
  const ControlInstall installed(QueryControl::create(QueryTimeout{3600, 0}));
  for (auto _ : state) {
    for (int i = 0; i < kPolls; ++i) {
      if (!poll_query_control()) state.SkipWithError("stopped");
    }
  }
  state.SetItemsProcessed(state.iterations() * kPolls);
  state.counters["ns_per_poll"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kPolls, benchmark::Counter::kIsRate |
                                                                               benchmark::Counter::kInvert);
}

std::atomic<bool> g_flag{false};

void poll_ref(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < kPolls; ++i) {
      if (g_flag.load(std::memory_order_relaxed)) state.SkipWithError("stopped");
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(state.iterations() * kPolls);
}

// =~ over short values: each row compiles through the cache and matches
// the whole text.
constexpr const char* kPattern = "[a-z0-9._]+@[a-z0-9.]+\\.(com|org)";

std::vector<Value> address_values() {
  std::vector<Value> out;
  for (int k = 0; k < 1000; ++k) {
    out.push_back(Value::string(k % 3 ? fmt::format("user{}@example.com", k) : fmt::format("not an address {}", k)));
  }
  return out;
}

void regex_ours(benchmark::State& state) {
  const auto values = address_values();
  const Value pattern = Value::string(kPattern);
  for (auto _ : state) {
    int n = 0;
    for (const Value& v : values) n += must(exec::string_predicate(StringPredOp::Regex, v, pattern)).as_bool();
    if (n != 666) state.SkipWithError("wrong count");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}

void regex_ref(benchmark::State& state) {
  const auto values = address_values();
  int err = 0;
  PCRE2_SIZE off = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED,
                                   PCRE2_UTF | PCRE2_ANCHORED | PCRE2_ENDANCHORED, &err, &off, nullptr);
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  for (auto _ : state) {
    int n = 0;
    for (const Value& v : values) {
      const std::string_view s = v.as_string();
      n += pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, data, nullptr) >= 0;
    }
    if (n != 666) state.SkipWithError("wrong count");
  }
  pcre2_match_data_free(data);
  pcre2_code_free(code);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}

QDB_BENCH_GOAL("expr_arith", 3.0, "SQLite SELECT a + b * 2");
QDB_BENCH_GOAL("expr_in_list", 3.0, "SQLite SELECT x IN (...)");
QDB_BENCH_GOAL("expr_sort_mixed", 2.0, "std::sort of doubles");
QDB_BENCH_GOAL("expr_regex", 1.2, "PCRE2 interpreter");

BENCHMARK(arith_ours)->Name("expr_arith/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(arith_ref)->Name("expr_arith/ref")->Unit(benchmark::kMillisecond);
BENCHMARK(in_ours)->Name("expr_in_list/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(in_ref)->Name("expr_in_list/ref")->Unit(benchmark::kMillisecond);
BENCHMARK(sort_ours)->Name("expr_sort_mixed/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(sort_ref)->Name("expr_sort_mixed/ref")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decimal_float_ours, sort, false)->Name("expr_decimal_float/ours");
BENCHMARK(decimal_float_ref)->Name("expr_decimal_float/ref");
BENCHMARK_CAPTURE(decimal_float_ours, query, true)->Name("expr_decimal_float_query/ours");
BENCHMARK(decimal_float_ref)->Name("expr_decimal_float_query/ref");
BENCHMARK(poll_ours)->Name("expr_poll/ours");
BENCHMARK(poll_ref)->Name("expr_poll/ref");
BENCHMARK(regex_ours)->Name("expr_regex/ours");
BENCHMARK(regex_ref)->Name("expr_regex/ref");

}  // namespace
}  // namespace qdb

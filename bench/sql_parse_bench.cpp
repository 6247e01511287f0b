// The SQL parser (tokenize and parse) on four statements against
// sqlite3_prepare_v2 of the same texts, which also resolves names and plans,
// so it sets the cost a front end may have. And the SQL lexer over 1 MB of
// SQL against a loop that only classifies the same bytes.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "bench_ratio.h"
#include "query/sql/sql_parser.h"

namespace {

QDB_BENCH_GOAL("sql_parse_select", 0.5, "sqlite3_prepare_v2 of the same text");
QDB_BENCH_GOAL("sql_parse_insert", 0.5, "sqlite3_prepare_v2 of the same text");
QDB_BENCH_GOAL("sql_parse_update", 0.5, "sqlite3_prepare_v2 of the same text");
QDB_BENCH_GOAL("sql_parse_predicate", 0.5, "sqlite3_prepare_v2 of the same text");
QDB_BENCH_GOAL("sql_lex_megabyte", 3.0, "a byte-class loop over the same bytes");

// Reports to stderr and aborts, so a text that does not parse or prepare can't pass as a fast
// result.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "sql_parse_bench: %s\n", what.c_str());
  std::abort();
}

// Twenty items cycle through four shapes: o.c0, then sum(l.q1) AS s1, then o.c2 * 2 + l.q2, then
// upper(o.c3) AS u3. The moduli 5 and 3 keep the names within c0 to c4 and q0 to q2, the columns
// parse_ref creates.
std::string select_text() {
  std::string items;
  for (int i = 0; i < 20; ++i) {
    if (i > 0) items += ", ";
    items += i % 4 == 0 ? fmt::format("o.c{}", i % 5) : i % 4 == 1 ? fmt::format("sum(l.q{}) AS s{}", i % 3, i)
             : i % 4 == 2 ? fmt::format("o.c{} * 2 + l.q{}", i % 5, i % 3)
                          : fmt::format("upper(o.c{}) AS u{}", i % 5, i);
  }
  return "SELECT " + items +
         " FROM orders o JOIN lines l ON l.oid = o.c0 WHERE o.c1 > 10 AND l.q2 < 5 GROUP BY o.c0, o.c1, o.c2, o.c3, "
         "o.c4 ORDER BY o.c0 DESC, o.c1 LIMIT 50";
}

std::string insert_text() {
  std::string s = "INSERT INTO orders (c0, c1, c2, c3, c4) VALUES ";
  for (int r = 0; r < 1000; ++r) {
    if (r > 0) s += ", ";
    // Row 14 reads (14, 98, 'name 14', 1.5, 'x'), so a row mixes integers, strings and a decimal.
    s += fmt::format("({}, {}, 'name {}', {}.5, 'x')", r, r * 7, r, r % 13);
  }
  return s;
}

std::string update_text() { return "UPDATE orders SET c1 = c1 + 1, c2 = 'done' WHERE c0 = 42 RETURNING *"; }

std::string predicate_text() {
  std::string s = "SELECT c0 FROM orders WHERE ";
  for (int i = 0; i < 200; ++i) {
    // AND binds tighter than OR, so the 200 comparisons form 67 groups joined by OR, the first
    // being c0 > 0 AND c1 = 1 AND c2 > 2.
    if (i > 0) s += i % 3 == 0 ? " OR " : " AND ";
    s += fmt::format("c{} {} {}", i % 5, i % 2 == 0 ? ">" : "=", i);
  }
  return s;
}

void parse_ours(benchmark::State& state, const std::string& text) {
  // Checked once outside the timing. Only the first 60 characters go into the message, since the
  // INSERT text runs to a thousand rows.
  if (auto s = qdb::parse_sql_statement(text); !s) fail(text.substr(0, 60) + ": " + s.error().text());
  for (auto _ : state) {
    auto s = qdb::parse_sql_statement(text);
    benchmark::DoNotOptimize(s);
  }
  // Reports throughput in bytes, which makes texts of very different length comparable.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void parse_ref(benchmark::State& state, const std::string& text) {
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) fail("sqlite open");
  // Preparing fails on an unknown name, so a column added to one of the text builders has to be
  // added here as well.
  const char* schema = "CREATE TABLE orders (c0, c1, c2, c3, c4); CREATE TABLE lines (oid, q0, q1, q2)";
  if (sqlite3_exec(db, schema, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
  for (auto _ : state) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, text.data(), static_cast<int>(text.size()), &stmt, nullptr) != SQLITE_OK) {
      fail(text.substr(0, 60) + ": " + sqlite3_errmsg(db));
    }
    // The statement is freed without being stepped, so the INSERT and UPDATE never run and the
    // tables stay empty from one iteration to the next.
    sqlite3_finalize(stmt);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  sqlite3_close(db);
}

// Defines and registers both benchmarks of a group; #group turns the argument into the name, as in
// sql_parse_select/ours. The static text is built on a function's first call, before its loop, and
// kept for later calls. The last line has no semicolon, so each use supplies it.
#define SQL_PAIR(group, make)                                                          \
  void group##_ours(benchmark::State& s) {                                             \
    static const std::string text = make();                                            \
    parse_ours(s, text);                                                               \
  }                                                                                    \
  BENCHMARK(group##_ours)->Name(#group "/ours");                                       \
  void group##_ref(benchmark::State& s) {                                              \
    static const std::string text = make();                                            \
    parse_ref(s, text);                                                                \
  }                                                                                    \
  BENCHMARK(group##_ref)->Name(#group "/ref")

SQL_PAIR(sql_parse_select, select_text);
SQL_PAIR(sql_parse_insert, insert_text);
SQL_PAIR(sql_parse_update, update_text);
SQL_PAIR(sql_parse_predicate, predicate_text);

// About 1 MB of every kind of token: words, quoted names, strings, numbers,
// parameters, operators and comments.
const std::string& megabyte() {
  static const std::string text = [] {
    // Whole copies are appended until the text reaches 1,048,576 bytes, so it ends at a line end
    // with no token cut off, and overshoots by less than one copy.
    const std::string piece =
        "SELECT o.id, \"Total\", sum(l.qty * 2.5) AS s FROM $t.orders o -- note\n"
        "WHERE o.name <> 'it''s' AND o.n >= 10 OR o.c || 'x' = $p /* c */ GROUP BY o.id;\n";
    std::string s;
    while (s.size() < (1u << 20)) s += piece;
    return s;
  }();
  return text;
}

void sql_lex_ours(benchmark::State& state) {
  const std::string& text = megabyte();
  for (auto _ : state) {
    auto t = qdb::tokenize_sql(text);
    // A text the lexer rejects stops the program, so a time is never reported for a partial run.
    if (!t) fail(t.error().text());
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(sql_lex_ours)->Name("sql_lex_megabyte/ours");

// Classifies each byte through a table and counts class changes: the least a
// lexer must do, without building tokens.
void sql_lex_ref(benchmark::State& state) {
  const std::string& text = megabyte();
  // Whitespace is class 0, letters and the underscore 1, digits 2, and everything else 3,
  // including bytes from 128 up. It is filled once, before the loop.
  static const std::array<std::uint8_t, 256> kClass = [] {
    std::array<std::uint8_t, 256> c{};
    for (int b = 0; b < 256; ++b) {
      c[b] = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_' ? 1
             : b >= '0' && b <= '9'                                      ? 2
             : b == ' ' || b == '\n' || b == '\t' || b == '\r'           ? 0
                                                                         : 3;
    }
    return c;
  }();
  for (auto _ : state) {
    std::size_t changes = 0;
    // Starting in the whitespace class makes a leading word count as a change.
    std::uint8_t prev = 0;
    for (const char ch : text) {
      // Plain char may be signed; without the cast, a byte above 127 would give a negative index.
      const std::uint8_t k = kClass[static_cast<unsigned char>(ch)];
      // The comparison adds 0 or 1 without a branch. "o.id, " has the classes 1, 3, 1, 1, 3, 0 and
      // adds 5 when it follows whitespace.
      changes += k != prev;
      prev = k;
    }
    benchmark::DoNotOptimize(changes);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(sql_lex_ref)->Name("sql_lex_megabyte/ref");

}  // namespace

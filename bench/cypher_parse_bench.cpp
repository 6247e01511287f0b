// The Cypher parser on a corpus of about 200 statements of every clause
// kind, against sqlite3_prepare_v2 on SQL statements of the same token counts
// (SQLite also resolves names and builds its bytecode, so the reference does
// more; what it sets is the cost a statement's front end may have). And the
// deep copy of a parsed statement, what a statement cache hands out, against
// parsing it again.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_ratio.h"
#include "query/lexer.h"
#include "query/parser/statement.h"

namespace {

// The corpus pairs each Cypher statement with a SQL one of equal token count, built in corpus().
QDB_BENCH_GOAL("cypher_parse_corpus", 1.5, "sqlite3_prepare_v2 on SQL of the same token count");
QDB_BENCH_GOAL("cypher_statement_copy", 0.3, "parsing the statement");

// Ends the whole run: a corpus with a statement that does not parse would give times that mean
// nothing.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "cypher_parse_bench: %s\n", what.c_str());
  std::abort();
}

// Twenty shapes, ten variants each: labels, keys and literals change with
// the variant, and every fifth variant is longer.
std::vector<std::string> cypher_corpus() {
  std::vector<std::string> out;
  for (int v = 0; v < 10; ++v) {
    const std::string L = fmt::format("Label{}", v);
    const std::string k = fmt::format("key{}", v);
    // Set for variants 4 and 9 and used by the first two shapes. Variant 4 adds " AND n.extra4 IN
    // [1, 2, 3, 4]"; the others add nothing.
    const std::string more = v % 5 == 4 ? fmt::format(" AND n.extra{} IN [1, 2, 3, {}]", v, v) : "";
    // Doubled braces are fmt's escape for a literal one, so "{{{}: $p}}" with key0 becomes "{key0:
    // $p}". Each new shape adds ten statements to the corpus.
    const std::vector<std::string> shapes = {
        fmt::format("MATCH (n:{} {{{}: $p}}) WHERE n.age > {} AND n.name STARTS WITH 'a'{} RETURN n.name AS name, "
                    "n.age ORDER BY n.age DESC LIMIT 10",
                    L, k, v, more),
        fmt::format("MATCH (a:{})-[r:KNOWS*1..{}]->(b:{}) WHERE b.{} <> a.{}{} RETURN a, count(DISTINCT b) AS c", L,
                    v + 2, L, k, k, more),
        fmt::format("OPTIONAL MATCH (a:{})<-[:LIKES {{w: {}}}]-(b) WITH a, collect(b.id) AS ids WHERE size(ids) "
                    "> {} RETURN a.id, ids",
                    L, v, v),
        fmt::format("CREATE (a:{} {{id: {}, name: 'n{}', score: {}.5, tags: ['x', 'y']}})-[:REL {{since: 20{:02}}}]"
                    "->(b:Other {{id: {}}})",
                    L, v, v, v, v, v + 100),
        fmt::format("MERGE (n:{} {{{}: $id}}) ON CREATE SET n.created = timestamp(), n.count = 1 ON MATCH SET "
                    "n.count = n.count + {}",
                    L, k, v + 1),
        fmt::format("MATCH (n:{}) WHERE n.{} IS NULL SET n.{} = {}, n:Seen REMOVE n.old, n:Stale", L, k, k, v),
        fmt::format("MATCH (n:{})-[r]-() WHERE id(n) = {} DETACH DELETE n", L, v),
        fmt::format("UNWIND range(1, {}) AS i WITH i, i * i AS sq WHERE sq % 2 = 0 RETURN sum(sq) AS total, "
                    "avg(i) AS mean",
                    v + 10),
        fmt::format("CALL db.index.fulltext.queryNodes('idx{}', $q) YIELD node, score WHERE score > 0.{} RETURN "
                    "node.title, score ORDER BY score DESC",
                    v, v),
        fmt::format("MATCH (p:{}) CALL (p) {{ MATCH (p)-[:WROTE]->(b) RETURN count(b) AS books }} RETURN p.name, "
                    "books",
                    L),
        fmt::format("LOAD CSV WITH HEADERS FROM 'file:///data{}.csv' AS row CALL (row) {{ MERGE (:{} {{id: "
                    "toInteger(row.id)}}) }} IN TRANSACTIONS OF {} ROWS ON ERROR CONTINUE",
                    v, L, (v + 1) * 100),
        fmt::format("MATCH (n:{}) FOREACH (x IN n.list{} | CREATE (:Item {{v: x, owner: n.id}}))", L, k),
        fmt::format("MATCH (n:{}) WHERE EXISTS {{ (n)-[:FOLLOWS]->(:{}) }} AND COUNT {{ (n)--() }} > {} RETURN "
                    "n",
                    L, L, v),
        fmt::format("MATCH (n:{}) RETURN [x IN n.values WHERE x > {} | x * 2] AS doubled, CASE WHEN n.{} > 1 "
                    "THEN 'big' ELSE 'small' END AS size",
                    L, v, k),
        fmt::format("MATCH (s:Stop {{name: 's{}'}}) ((a)-[:NEXT]->(b)){{1,{}}} (t:Stop) RETURN t.name", v, v + 3),
        fmt::format("MATCH p = shortestPath((a:{} {{id: {}}})-[*..{}]-(b:{} {{id: {}}})) RETURN length(p)", L, v, v + 5,
                    L, v + 1),
        fmt::format("MATCH (a:{}) RETURN a.{} AS x UNION MATCH (b:Other) RETURN b.{} AS x UNION ALL RETURN {} AS "
                    "x",
                    L, k, k, v),
        fmt::format("CREATE INDEX idx_{} IF NOT EXISTS FOR (n:{}) ON (n.{}, n.other)", v, L, k),
        fmt::format("CREATE CONSTRAINT c_{} FOR (n:{}) REQUIRE n.{} IS UNIQUE", v, L, k),
        fmt::format("ALTER TABLE c.orders{} ADD COLUMN note{} STRING NOT NULL DEFAULT 'x', DROP COLUMN IF EXISTS "
                    "old, RENAME COLUMN a TO b{}",
                    v, v, v),
    };
    for (const auto& s : shapes) out.push_back(s);
  }
  return out;
}

std::size_t cypher_tokens(const std::string& text) {
  auto t = qdb::lex_cypher(text);
  // Lexed with the same lexer the parser's module offers, so a typo in a shape shows up here with
  // its text.
  if (!t) fail(text + ": " + t.error().text());
  return t->size() - 1;  // less Eof
}

// Tokens of the generated SQL, which holds only names, numbers, quoted
// strings without quotes inside, and one-character punctuation.
std::size_t sql_tokens(const std::string& s) {
  // As counted here, a dotted name such as t.a is one token, a quoted string is one, and <> is
  // two. " AND b > 2" is 4.
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == ' ') {
      ++i;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.') {
      while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_' || s[i] == '.')) ++i;
      ++n;
    } else if (c == '\'') {
      // Jumps past the closing quote, which must exist: without one, find() returns npos, and npos
      // + 1 is 0, which would start the scan over.
      i = s.find('\'', i + 1) + 1;
      ++n;
    } else {
      ++i;
      ++n;
    }
  }
  return n;
}

// A SQL statement of exactly `want` tokens, in one of five shapes, grown by
// whole clauses and evened out with one- and two-token pieces.
std::string sql_of(std::size_t want, int shape) {
  std::string head;
  std::string unit;
  // Consecutive statements take the shapes in turn. Every column named in a head or unit must
  // exist in the tables cypher_parse_ref() creates, or SQLite refuses to prepare the statement.
  switch (shape % 5) {
    case 0:
      head = "SELECT a, b, c FROM t WHERE a = 1";
      unit = " AND b > 2";
      break;
    case 1:
      // Columns are qualified because t and u share the names a, b and c, which would be ambiguous
      // in the join.
      head = "SELECT t.a, u.b FROM t JOIN u ON t.a = u.a WHERE t.c = 'x'";
      unit = " OR u.c < 3";
      break;
    case 2:
      head = "UPDATE t SET a = 1, b = 'y' WHERE c = 2";
      unit = " AND d <> 4";
      break;
    case 3:
      head = "DELETE FROM t WHERE a = 1";
      unit = " OR e = 5";
      break;
    default:
      head = "SELECT count(a), max(b) FROM t WHERE d = 1";
      unit = " AND e >= 6";
      break;
  }
  // For 27 tokens in shape 0: the head has 12, three units of 4 bring it to 24, one " + 0" to 26,
  // and a "NOT " to 27.
  std::string s = head;
  while (sql_tokens(s) + sql_tokens(unit) <= want) s += unit;
  // "+ 0" adds two tokens to the last comparison, "NOT" one to the first.
  while (sql_tokens(s) + 2 <= want) s += " + 0";
  // At most one token is missing by now. The 6 is the length of "WHERE ", which every head
  // contains, so the word lands right before the first condition.
  if (sql_tokens(s) < want) s.insert(s.find("WHERE ") + 6, "NOT ");
  // Also reached when the head alone is longer than wanted: shape 0 cannot give fewer than 12
  // tokens.
  if (sql_tokens(s) != want) fail(fmt::format("no SQL of {} tokens: {}", want, s));
  return s;
}

struct Corpus {
  // The three lists run in parallel: entry i of sql has the token count of entry i of cypher, and
  // parsed holds that statement's tree.
  std::vector<std::string> cypher;
  std::vector<std::string> sql;
  std::vector<qdb::Query> parsed;
  // The sum over the Cypher statements. Since each SQL statement matches its partner, it serves as
  // the item count for both sides.
  std::size_t tokens = 0;
};

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus out;
    out.cypher = cypher_corpus();
    int shape = 0;
    for (const auto& text : out.cypher) {
      const std::size_t n = cypher_tokens(text);
      out.tokens += n;
      out.sql.push_back(sql_of(n, shape++));
      // Each statement is parsed once here and must succeed, so the timed loop in
      // cypher_parse_ours() can do without a check.
      auto q = qdb::parse_query(text);
      if (!q) fail(text + ": " + q.error().text());
      out.parsed.push_back(std::move(*q));
    }
    return out;
  }();
  return c;
}

void cypher_parse_ours(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (const auto& text : c.cypher) {
      // The query is destroyed at the end of each pass, so its release is timed too, as
      // sqlite3_finalize() is in the reference.
      auto q = qdb::parse_query(text);
      benchmark::DoNotOptimize(q);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(c.tokens));
  state.counters["statements"] = static_cast<double>(c.cypher.size());
}
BENCHMARK(cypher_parse_ours)->Name("cypher_parse_corpus/ours");

void cypher_parse_ref(benchmark::State& state) {
  const Corpus& c = corpus();
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) fail("sqlite open");
  // The tables stay empty: preparing needs the names of the tables and columns but no rows.
  const char* schema = "CREATE TABLE t (a, b, c, d, e); CREATE TABLE u (a, b, c)";
  if (sqlite3_exec(db, schema, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
  for (auto _ : state) {
    for (const auto& text : c.sql) {
      sqlite3_stmt* stmt = nullptr;
      // The length is passed explicitly, so SQLite need not look for the end of the text. A
      // failure stops the run, as an early error would make the reference look too fast.
      if (sqlite3_prepare_v2(db, text.data(), static_cast<int>(text.size()), &stmt, nullptr) != SQLITE_OK) {
        fail(text + ": " + sqlite3_errmsg(db));
      }
      sqlite3_finalize(stmt);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(c.tokens));
  // Closing fails with SQLITE_BUSY while statements are open; the loop has finalized each of them
  // by now.
  sqlite3_close(db);
}
BENCHMARK(cypher_parse_ref)->Name("cypher_parse_corpus/ref");

void cypher_copy_ours(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (const auto& q : c.parsed) {
      // The source stays untouched in the corpus, so every round copies the same trees. Destroying
      // the copy is within the measured time, as destroying the parsed query is in the reference.
      qdb::Query copy = q;
      benchmark::DoNotOptimize(copy);
    }
  }
  // The same token total as for parsing, so the two rates can be compared directly.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(c.tokens));
}
BENCHMARK(cypher_copy_ours)->Name("cypher_statement_copy/ours");

// The reference of the copy is the parse itself.
BENCHMARK(cypher_parse_ours)->Name("cypher_statement_copy/ref");

}  // namespace

// The Cypher front end. Lexing a 1 MB statement against a plain byte scan of
// the same buffer (one 256-entry class table load per byte, counting the
// bytes of one class: the least any lexer must do). And parse time per token
// on a 100k-token statement against the same statements at 1k tokens, so
// the ratio shows whether parsing stays linear.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>

#include "bench_ratio.h"
#include "query/lexer.h"
#include "query/parser/statement.h"

namespace {

QDB_BENCH_GOAL("cypher_lex_1mb", 8.0, "a table-driven byte scan");
QDB_BENCH_GOAL("cypher_parse_per_token", 1.5, "the same parse at 1k tokens");

// CREATE (n0:Person {id: 0, name: 'p0', score: 1.5})-[:KNOWS {since: 2000}]->(m0 {w: n0.id * 2}), ...
// About 40 tokens per pattern.
std::string create_statement(std::size_t min_bytes, std::size_t max_patterns) {
  std::string s = "CREATE ";
  for (std::size_t i = 0; s.size() < min_bytes && i < max_patterns; ++i) {
    if (i > 0) s += ",\n  ";
    const std::string n = std::to_string(i);
    s += "(n" + n + ":Person {id: " + n + ", name: 'person \\'" + n + "\\'', score: " + n +
         ".5})-[:KNOWS {since: 2000, tags: ['a', \"b\"]}]->(m" + n + " {w: n" + n + ".id * 2 + $base, ok: true})";
  }
  return s;
}

std::size_t token_count(const std::string& text) {
  auto t = qdb::lex_cypher(text);
  return t ? t->size() : 0;
}

const std::string& megabyte() {
  static const std::string s = create_statement(1 << 20, SIZE_MAX);
  return s;
}

void cypher_lex_ours(benchmark::State& state) {
  const std::string& text = megabyte();
  for (auto _ : state) {
    auto tokens = qdb::lex_cypher(text);
    if (!tokens) state.SkipWithError(tokens.error().text().c_str());
    benchmark::DoNotOptimize(tokens->data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(cypher_lex_ours)->Name("cypher_lex_1mb/ours");

constexpr std::array<std::uint8_t, 256> kSpaceClass = [] {
  std::array<std::uint8_t, 256> c{};
  c[' '] = c['\t'] = c['\n'] = c['\r'] = 1;
  return c;
}();

void cypher_lex_ref(benchmark::State& state) {
  const std::string& text = megabyte();
  for (auto _ : state) {
    std::size_t spaces = 0;
    for (const char ch : text) spaces += kSpaceClass[static_cast<unsigned char>(ch)];
    benchmark::DoNotOptimize(spaces);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(cypher_lex_ref)->Name("cypher_lex_1mb/ref");

// Both sides parse the same number of tokens per iteration: one statement of
// about 100k tokens, or a hundred of about 1k.
void cypher_parse_large(benchmark::State& state) {
  const std::string text = create_statement(SIZE_MAX, 2500);
  for (auto _ : state) {
    auto q = qdb::parse_query(text);
    if (!q) state.SkipWithError(q.error().text().c_str());
    benchmark::DoNotOptimize(&*q);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(token_count(text)));
}
BENCHMARK(cypher_parse_large)->Name("cypher_parse_per_token/ours");

void cypher_parse_small(benchmark::State& state) {
  const std::string text = create_statement(SIZE_MAX, 25);
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      auto q = qdb::parse_query(text);
      if (!q) state.SkipWithError(q.error().text().c_str());
      benchmark::DoNotOptimize(&*q);
    }
  }
  state.SetItemsProcessed(state.iterations() * 100 * static_cast<std::int64_t>(token_count(text)));
}
BENCHMARK(cypher_parse_small)->Name("cypher_parse_per_token/ref");

}  // namespace

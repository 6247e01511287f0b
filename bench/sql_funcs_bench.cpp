// The SQL function library's heavy paths against the libraries a user would
// reach for: LIKE and GLOB against fnmatch(3), REGEXP against PCRE2 with its
// JIT, and the set operation behind INTERSECT against std::unordered_set.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <benchmark/benchmark.h>
#include <fnmatch.h>
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench_ratio.h"
#include "query/sql/sql_functions.h"
#include "query/sql/sql_pattern.h"

namespace {

QDB_BENCH_GOAL("sql_like", 1.0, "fnmatch(3) of the same pattern");
QDB_BENCH_GOAL("sql_glob", 1.0, "fnmatch(3)");
QDB_BENCH_GOAL("sql_regexp", 2.0, "PCRE2 with JIT");
QDB_BENCH_GOAL("sql_setop", 1.5, "std::unordered_set");

// 10,000 words of 8 to 40 letters from a small alphabet, so patterns match
// some and backtrack on many.
const std::vector<std::string>& words() {
  static const std::vector<std::string> w = [] {
    // The seed is fixed and the standard defines this generator's output, so each run tests the
    // same words.
    std::mt19937_64 rng(7);
    std::vector<std::string> out;
    for (int i = 0; i < 10000; ++i) {
      std::string s;
      // rng() % 33 is 0 to 32, which gives lengths 8 to 40; the letters are a to e.
      const int n = 8 + static_cast<int>(rng() % 33);
      for (int j = 0; j < n; ++j) s += static_cast<char>('a' + rng() % 5);
      out.push_back(std::move(s));
    }
    return out;
  }();
  return w;
}

void sql_like_ours(benchmark::State& state) {
  for (auto _ : state) {
    int hits = 0;
    // The reference pattern is this one with % written as * and _ as ?, so both count the same
    // words. "abced" matches: ab, an empty run, c, any one letter, d.
    for (const std::string& w : words()) hits += qdb::sql_like_match(w, "%ab%c_d%", std::nullopt, false) ? 1 : 0;
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(sql_like_ours)->Name("sql_like/ours");

void sql_like_ref(benchmark::State& state) {
  for (auto _ : state) {
    int hits = 0;
    // fnmatch returns 0 for a match, so the comparison must be with zero.
    for (const std::string& w : words()) hits += fnmatch("*ab*c?d*", w.c_str(), 0) == 0 ? 1 : 0;
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(sql_like_ref)->Name("sql_like/ref");

void sql_glob_ours(benchmark::State& state) {
  for (auto _ : state) {
    int hits = 0;
    // GLOB and fnmatch share these wildcards, so both sides take the same pattern text. "acdbe"
    // matches: a, one of b or c, d, any one letter, e.
    for (const std::string& w : words()) hits += qdb::sql_glob(w, "*a[bc]*d?e*") ? 1 : 0;
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(sql_glob_ours)->Name("sql_glob/ours");

void sql_glob_ref(benchmark::State& state) {
  for (auto _ : state) {
    int hits = 0;
    for (const std::string& w : words()) hits += fnmatch("*a[bc]*d?e*", w.c_str(), 0) == 0 ? 1 : 0;
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(sql_glob_ref)->Name("sql_glob/ref");

void sql_regexp_ours(benchmark::State& state) {
  std::vector<qdb::Value> subjects;
  // The subjects are wrapped as values before the loop, so that cost is not timed.
  for (const std::string& w : words()) subjects.push_back(qdb::Value::string(w));
  const qdb::Value pattern = qdb::Value::string("ab+c[de]");
  std::vector<qdb::Value> args(2);
  for (auto _ : state) {
    int hits = 0;
    for (const qdb::Value& w : subjects) {
      // Subject first, pattern second. The vector is reused, which saves an allocation per word.
      args[0] = w;
      args[1] = pattern;
      auto r = qdb::call_sql_function("regexp", args);
      // The result is tested before it is read; a failed call counts as no hit.
      hits += r && r->as_bool() ? 1 : 0;
    }
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(sql_regexp_ours)->Name("sql_regexp/ours");

void sql_regexp_ref(benchmark::State& state) {
  int err = 0;
  PCRE2_SIZE off = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>("ab+c[de]"), PCRE2_ZERO_TERMINATED, PCRE2_UTF, &err,
                                 &off, nullptr);
  if (re == nullptr) std::abort();
  // After this, pcre2_match uses the JIT code by itself. Compiling is done once, outside the timed
  // loop.
  pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);
  // Sized for this pattern's captures and reused for each word, so matching needs no new result
  // block.
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  for (auto _ : state) {
    int hits = 0;
    for (const std::string& w : words()) {
      // A match returns zero or more, no match a negative code. The search is not anchored, so
      // "abbce" may stand anywhere in the word.
      hits += pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(w.data()), w.size(), 0, 0, md, nullptr) >= 0 ? 1 : 0;
    }
    benchmark::DoNotOptimize(hits);
  }
  pcre2_match_data_free(md);
  pcre2_code_free(re);
}
BENCHMARK(sql_regexp_ref)->Name("sql_regexp/ref");

// 10,000 draws from 0 to 19,999 leave about 7,870 distinct values, so the lists hold duplicates as
// well as partly overlapping each other.
std::vector<qdb::Value> ints(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<qdb::Value> out;
  for (int i = 0; i < 10000; ++i) out.push_back(qdb::Value::integer(static_cast<std::int64_t>(rng() % 20000)));
  return out;
}

void sql_setop_ours(benchmark::State& state) {
  const qdb::Value left = qdb::Value::list(ints(1));
  const qdb::Value right = qdb::Value::list(ints(2));
  std::vector<qdb::Value> args;
  for (auto _ : state) {
    // The arguments are set afresh in each iteration, so one call cannot affect the next through
    // them.
    args = {left, right, qdb::Value::boolean(true)};
    auto r = qdb::call_sql_function("setop", args);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(sql_setop_ours)->Name("sql_setop/ours");

void sql_setop_ref(benchmark::State& state) {
  std::vector<std::int64_t> left;
  std::vector<std::int64_t> right;
  // Same seeds as our side, unwrapped to plain integers before timing starts.
  for (const qdb::Value& v : ints(1)) left.push_back(v.as_int());
  for (const qdb::Value& v : ints(2)) right.push_back(v.as_int());
  for (auto _ : state) {
    const std::unordered_set<std::int64_t> r(right.begin(), right.end());
    std::unordered_set<std::int64_t> seen;
    std::vector<std::int64_t> out;
    for (std::int64_t v : left) {
      // The second test is true only the first time a value is seen, so the output is distinct and
      // in left order: left 3, 5, 3 with right 3, 7 gives just 3. Values missing from right never
      // enter seen.
      if (r.contains(v) && seen.insert(v).second) out.push_back(v);
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(sql_setop_ref)->Name("sql_setop/ref");

}  // namespace

// The relationship load of a CSV import: 200k KNOWS between 20k persons read
// with LOAD CSV and written by CALL { MATCH the two ends by index seek,
// CREATE the relationship } IN TRANSACTIONS OF 10000 ROWS, into a fresh
// durable database of the default engine each time. Ours runs on the default
// query workers, the reference on one; the persons and the index are made
// outside the timing. A counter gives the processor time over the wall time
// of the load (the cores it kept busy).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_ratio.h"
#include "bench_util.h"
#include "db/database.h"
#include "query/exec/statement_entry.h"
#include "query/parallel/parallel_map.h"
#include "query/parser/statement.h"
#include "util/env.h"

namespace {

using namespace qdb;

constexpr std::int64_t kPersons = 20'000;
constexpr std::int64_t kKnows = 200'000;

const std::string& knows_csv() {
  static const std::string path = [] {
    std::string p = bench_scratch_dir() + "/knows.csv";
    std::FILE* f = std::fopen(p.c_str(), "w");
    if (f == nullptr) std::abort();
    std::fputs("a,b,since\n", f);
    std::mt19937_64 rng(1);
    for (std::int64_t i = 0; i < kKnows; ++i) {
      std::fprintf(f, "%lld,%lld,%lld\n", static_cast<long long>(rng() % kPersons),
                   static_cast<long long>(rng() % kPersons), static_cast<long long>(2000 + rng() % 25));
    }
    if (std::fclose(f) != 0) std::abort();
    return p;
  }();
  return path;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

void run(Database& db, const std::string& text) {
  const Query q = must(parse_query(text), "parse");
  must(db.run_autocommit(q, {}), "statement");
}

void load_knows(benchmark::State& state, std::uint32_t workers) {
  exec::install_cypher_executor();
  set_query_worker_count(workers);
  const std::string statement = fmt::format(
      "LOAD CSV WITH HEADERS FROM 'file://{}' AS row CALL {{ WITH row MATCH (a:P {{id: toInteger(row.a)}}), "
      "(b:P {{id: toInteger(row.b)}}) CREATE (a)-[:KNOWS {{since: toInteger(row.since)}}]->(b) }} "
      "IN TRANSACTIONS OF 10000 ROWS",
      knows_csv());
  static int n = 0;
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const MapEnv env;  // the default engine
    const std::string dir = bench_scratch_dir() + "/db" + std::to_string(n++);
    std::unique_ptr<Database> db =
        must(Database::open_with_options("bench", DatabaseOptions::durable(dir, env), posix_file_system(), env), "open");
    run(*db, fmt::format("UNWIND range(0, {}) AS i CREATE (:P {{id: i}})", kPersons - 1));
    run(*db, "CREATE INDEX FOR (n:P) ON (n.id)");
    const double cpu_start = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    state.ResumeTiming();
    run(*db, statement);
    state.PauseTiming();
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu += cpu_seconds() - cpu_start;
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    state.ResumeTiming();
  }
  state.counters["cores"] = wall > 0 ? cpu / wall : 0;
  state.counters["workers"] = static_cast<double>(parallel_thread_count());
  set_query_worker_count(0);
}

void load_ours(benchmark::State& state) { load_knows(state, 0); }
void load_ref(benchmark::State& state) { load_knows(state, 1); }

BENCHMARK(load_ours)->Name("load_csv_knows_200k/ours")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(load_ref)->Name("load_csv_knows_200k/ref")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

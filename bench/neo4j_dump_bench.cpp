// Neo4j dumps and path expansion against references doing the same job in
// the same run:
// - read_neo4j_archive_bytes of a Zstandard and of a gzip dump against plain
//   ZSTD_decompressStream / inflate of the same bytes (goal: at least 0.8 of
//   their throughput);
// - CALL qdb.neo4j.import of a dump of QDB_BENCH_NEO4J_ENTITIES entities
//   (2,000,000 by default, half nodes, half relationships) against creating
//   the same decoded graph directly through the database (goal: 1.5x);
// - apoc.path.subgraphNodes from one node against a plain BFS over the same
//   view (goal: 3x).
#include <zlib.h>
#include <zstd.h>

#include <benchmark/benchmark.h>

#include <deque>
#include <random>

#include "bench_ratio.h"
#include "bench_util.h"
#include "db/database.h"
#include "neo4j/archive.h"
#include "neo4j/records.h"
#include "neo4j_store_builder.h"
#include "query/exec/procedures/traversal.h"
#include "query/exec/statement_entry.h"
#include "query/exec/tx_view.h"
#include "query/parser/statement.h"
#include "storage/fs.h"
#include "util/env.h"

namespace {

using namespace qdb;

QDB_BENCH_GOAL("neo4j_dump_zstd", 1.25, "ZSTD_decompressStream of the same file (0.8x its throughput)");
QDB_BENCH_GOAL("neo4j_dump_gzip", 1.25, "inflate of the same file (0.8x its throughput)");
QDB_BENCH_GOAL("neo4j_import", 1.5, "creating the decoded graph directly");
QDB_BENCH_GOAL("path_expansion", 3.0, "a plain BFS over the same view");

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == 0) return fallback;
  return std::strtoull(v, nullptr, 10);
}

test::Neo4jGraphDesc graph_of(std::uint64_t entities) {
  test::Neo4jGraphDesc g;
  const std::uint64_t nodes = std::max<std::uint64_t>(2, entities / 2);
  std::mt19937_64 rng(3);
  g.nodes.resize(nodes);
  for (std::uint64_t i = 0; i < nodes; ++i) {
    g.nodes[i].id = i;
    g.nodes[i].labels = {i % 2 == 0 ? "Person" : "Company"};
    g.nodes[i].properties = {test::Neo4jProperty{"name", Value::string("n" + std::to_string(i))},
                             test::Neo4jProperty{"rank", Value::integer(static_cast<std::int64_t>(rng() % 1000))}};
  }
  g.relationships.resize(entities - nodes);
  for (auto& r : g.relationships) {
    r.start = rng() % nodes;
    r.end = rng() % nodes;
    r.type = "KNOWS";
  }
  return g;
}

struct Dumps {
  std::vector<std::uint8_t> zstd;
  std::vector<std::uint8_t> gzip;
  neo4j::Neo4jGraph graph;
};

Dumps& dumps() {
  static Dumps d = [] {
    Dumps out;
    const neo4j::Neo4jStoreSet stores =
        test::build_neo4j_stores(graph_of(env_number("QDB_BENCH_NEO4J_ENTITIES", 2'000'000)), {});
    const std::vector<std::uint8_t> tar = test::tar_of(stores);
    out.zstd = test::zstd_dump_of(tar);
    out.gzip = test::gzip_of(tar);
    out.graph = must(neo4j::decode_neo4j_stores(stores), "decode");
    std::fprintf(stderr, "dump: %zu tar bytes, %zu zstd, %zu gzip\n", tar.size(), out.zstd.size(), out.gzip.size());
    return out;
  }();
  return d;
}

// The two sides of each dump pair run as repetitions taken in a random
// order, so that both meet the machine's load alike; the least time counts.
[[maybe_unused]] const int kInterleaved = bench::interleave_repetitions();

void zstd_ours(benchmark::State& state) {
  const std::vector<std::uint8_t>& in = dumps().zstd;  // built before the timed loop
  for (auto _ : state) benchmark::DoNotOptimize(must(neo4j::read_neo4j_archive_bytes(in), "read").size());
}
BENCHMARK(zstd_ours)->Name("neo4j_dump_zstd/ours")->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(4);

void zstd_ref(benchmark::State& state) {
  const std::vector<std::uint8_t>& in = dumps().zstd;
  std::vector<std::uint8_t> out(ZSTD_DStreamOutSize());
  for (auto _ : state) {
    ZSTD_DStream* ds = ZSTD_createDStream();
    ZSTD_inBuffer ib{in.data(), in.size(), 0};
    std::size_t total = 0;
    while (ib.pos < ib.size) {
      ZSTD_outBuffer ob{out.data(), out.size(), 0};
      if (ZSTD_isError(ZSTD_decompressStream(ds, &ob, &ib))) std::abort();
      total += ob.pos;
    }
    ZSTD_freeDStream(ds);
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(zstd_ref)->Name("neo4j_dump_zstd/ref")->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(4);

void gzip_ours(benchmark::State& state) {
  const std::vector<std::uint8_t>& in = dumps().gzip;
  for (auto _ : state) benchmark::DoNotOptimize(must(neo4j::read_neo4j_archive_bytes(in), "read").size());
}
BENCHMARK(gzip_ours)->Name("neo4j_dump_gzip/ours")->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(4);

void gzip_ref(benchmark::State& state) {
  const std::vector<std::uint8_t>& in = dumps().gzip;
  std::vector<std::uint8_t> out(1 << 16);
  for (auto _ : state) {
    z_stream z{};
    inflateInit2(&z, 16 + 15);
    z.next_in = const_cast<std::uint8_t*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    int r = Z_OK;
    while (r != Z_STREAM_END) {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      r = inflate(&z, Z_NO_FLUSH);
      if (r != Z_OK && r != Z_STREAM_END) std::abort();
    }
    benchmark::DoNotOptimize(z.total_out);
    inflateEnd(&z);
  }
}
BENCHMARK(gzip_ref)->Name("neo4j_dump_gzip/ref")->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(4);

std::unique_ptr<Database> fresh_db() {
  const MapEnv env(std::map<std::string, std::string>{{"QDB_STORAGE_ENGINE", "resident"}});
  return must(Database::open_with_options("bench", DatabaseOptions::is_volatile(env), posix_file_system(), env), "open");
}

void import_ours(benchmark::State& state) {
  exec::install_cypher_executor();
  const Query q = must(parse_query("CALL qdb.neo4j.import($d)"), "parse");
  const Params p{{"d", Value::bytes(dumps().zstd)}};
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<Database> db = fresh_db();
    state.ResumeTiming();
    must(db->run_autocommit(q, p), "import");
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(import_ours)->Name("neo4j_import/ours")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void import_ref(benchmark::State& state) {
  const neo4j::Neo4jGraph& g = dumps().graph;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<Database> db = fresh_db();
    state.ResumeTiming();
    must(db->run_batch_unit([&]() -> Result<std::vector<std::vector<Value>>> {
      std::vector<NodeId> ids(g.nodes.size());
      for (std::size_t i = 0; i < g.nodes.size(); ++i) {
        ids[i] = QDB_TRY(db->create_node(g.nodes[i].labels, PropertyList(g.nodes[i].properties.begin(),
                                                                          g.nodes[i].properties.end())));
      }
      for (const auto& r : g.relationships) {
        QDB_TRY(db->create_rel(r.type, ids[r.start], ids[r.end], PropertyList(r.properties.begin(), r.properties.end())));
      }
      return std::vector<std::vector<Value>>{};
    }), "create");
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(import_ref)->Name("neo4j_import/ref")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

struct PathGraph {
  std::unique_ptr<Database> db;
};

PathGraph& path_graph() {
  static PathGraph g = [] {
    PathGraph out;
    out.db = fresh_db();
    const std::uint64_t nodes = env_number("QDB_BENCH_PATH_NODES", 200'000);
    std::mt19937_64 rng(9);
    std::vector<NodeId> ids;
    for (std::uint64_t i = 0; i < nodes; ++i) ids.push_back(must(out.db->create_node({"N"}, {}), "node"));
    for (std::uint64_t i = 0; i < nodes * 4; ++i) {
      must(out.db->create_rel("R", ids[rng() % nodes], ids[rng() % nodes], {}), "rel");
    }
    return out;
  }();
  return g;
}

void path_ours(benchmark::State& state) {
  const exec::TxView view(*path_graph().db);
  ValueMap config;
  config.set("relationshipFilter", Value::string("R>"));
  const std::vector<Value> args{Value::integer(0), Value::map(config)};
  for (auto _ : state) {
    auto out = must(exec::call_traversal_procedure("apoc.path.subgraphnodes", view, args), "expand");
    benchmark::DoNotOptimize(out.rows.size());
  }
}
BENCHMARK(path_ours)->Name("path_expansion/ours")->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(4);

void path_ref(benchmark::State& state) {
  const exec::TxView view(*path_graph().db);
  for (auto _ : state) {
    std::vector<bool> seen(view.database().graph().node_count() + 1, false);
    std::deque<NodeId> queue{NodeId(0)};
    seen[0] = true;
    std::size_t reached = 0;
    std::vector<RelId> rels;
    while (!queue.empty()) {
      const NodeId x = queue.front();
      queue.pop_front();
      ++reached;
      must(view.node_rels_into(x, Direction::Right, rels), "rels");
      for (const RelId r : rels) {
        const auto rec = must(view.rel_record(r), "record");
        if (rec && rec->source == x && !seen[rec->target.value]) {
          seen[rec->target.value] = true;
          queue.push_back(rec->target);
        }
      }
    }
    benchmark::DoNotOptimize(reached);
  }
}
BENCHMARK(path_ref)->Name("path_expansion/ref")->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(4);

}  // namespace

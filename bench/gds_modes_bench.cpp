// The orderings behind algorithm results and the schedule's write-back,
// against plain references in the same run:
// - gds_similarity_order: select_similarity_pairs over 1,000,000 shuffled
//   pairs (no cut applies) against std::stable_sort of the same keys
//   (source, score descending in the total order, target);
// - gds_arc_order: sort_arcs of 20,000 shuffled neighbour lists of 50
//   against std::stable_sort of the same (target, weight) keys;
// - gds_distribution: value_distribution of 1,000,000 shuffled floats
//   against std::stable_sort of the same values in the total order;
// - schedule_write_back: write_placements of 2,000 placements against the
//   Cypher statement UNWIND $rows ... CREATE of the same rows, each in a
//   unit that is rolled back.
#include <algorithm>
#include <compare>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "bench_util.h"
#include "db/database.h"
#include "query/exec/gds/schedule_procedures.h"
#include "query/exec/statement_entry.h"
#include "query/gds/algorithms/adjacency_view.h"
#include "query/gds/algorithms/community_ids.h"
#include "query/gds/similarity/scored_top_k.h"
#include "query/parser/statement.h"
#include "storage/fs.h"
#include "util/env.h"

namespace {

using namespace qdb;

// The first argument is the part before the slash in the names registered below, such as
// gds_similarity_order/ours and gds_similarity_order/ref, so a rename has to touch all three.
QDB_BENCH_GOAL("gds_similarity_order", 1.2, "std::stable_sort of the same keys");
QDB_BENCH_GOAL("gds_arc_order", 1.2, "std::stable_sort of the same keys");
QDB_BENCH_GOAL("gds_distribution", 1.2, "std::stable_sort of the same values");
QDB_BENCH_GOAL("schedule_write_back", 1.2, "Cypher UNWIND ... CREATE of the same rows");

// Built on the first call and then shared, so both sides of the pair sort the same input.
const std::vector<ScoredPair>& shuffled_pairs() {
  static const std::vector<ScoredPair> pairs = [] {
    std::mt19937_64 rng(5);
    std::vector<ScoredPair> out;
    for (std::uint64_t s = 0; s < 20'000; ++s) {
      for (std::uint64_t t = 0; t < 50; ++t) {
        // 977 and 20,000 have no common factor, so the 50 targets of one source are distinct and
        // no (source, target) pair repeats. Source 19,999 with t = 1 gives 20,976 % 20,000 = 976.
        // Scores take only 1,000 values, so ties within a source occur and the target has to
        // settle them.
        out.push_back({s, (s + t * 977) % 20'000, static_cast<double>(rng() % 1000) / 1000.0});
      }
    }
    // The loops emit pairs grouped by source; without the shuffle the sorts would start from input
    // already ordered on their first key.
    std::shuffle(out.begin(), out.end(), rng);
    return out;
  }();
  return pairs;
}

void similarity_order_ours(benchmark::State& state) {
  // A source has 50 pairs, far below this topK, so the whole input is ordered and returned, as in
  // the reference.
  const Value config = Value::map(ValueMap({{"topK", Value::integer(1'000'000)}}));
  for (auto _ : state) {
    auto kept = must(select_similarity_pairs(shuffled_pairs(), &config.as_map()), "pairs");
    benchmark::DoNotOptimize(kept.data());
  }
}
BENCHMARK(similarity_order_ours)->Name("gds_similarity_order/ours")->Unit(benchmark::kMillisecond);

void similarity_order_ref(benchmark::State& state) {
  for (auto _ : state) {
    // The sort works in place, so each iteration starts from a new copy; otherwise the second one
    // would sort sorted data. The copy is part of the measured time.
    std::vector<ScoredPair> kept = shuffled_pairs();
    std::stable_sort(kept.begin(), kept.end(), [](const ScoredPair& a, const ScoredPair& b) {
      if (a.source != b.source) return a.source < b.source;
      // Swapping the arguments makes the order descending: scores 0.9 and 0.4 compare as
      // strong_order(0.4, 0.9), which is less, so 0.9 comes first. strong_order also ranks -0.0
      // below 0.0 and gives NaN a place, which a plain < does not.
      const auto c = std::strong_order(b.score, a.score);
      if (c != 0) return c < 0;
      return a.target < b.target;
    });
    benchmark::DoNotOptimize(kept.data());
  }
}
BENCHMARK(similarity_order_ref)->Name("gds_similarity_order/ref")->Unit(benchmark::kMillisecond);

const std::vector<Arc>& shuffled_arcs() {
  static const std::vector<Arc> arcs = [] {
    std::mt19937_64 rng(6);
    std::vector<Arc> out;
    // Targets are drawn at random, so no shuffle is needed. Braces evaluate left to right, which
    // fixes that the target takes the first draw and the weight the second. About 6% of the 50-arc
    // lists hold a repeated target, and only there does the weight decide.
    for (int i = 0; i < 1'000'000; ++i) out.push_back({rng() % 20'000, static_cast<double>(rng() % 8)});
    return out;
  }();
  return arcs;
}

void arc_order_ours(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<Arc> arcs = shuffled_arcs();
    // The length must stay a multiple of 50, since subspan(at, 50) may not reach past the end;
    // 1,000,000 arcs give 20,000 full lists.
    for (std::size_t at = 0; at < arcs.size(); at += 50) sort_arcs(std::span<Arc>(arcs).subspan(at, 50));
    benchmark::DoNotOptimize(arcs.data());
  }
}
BENCHMARK(arc_order_ours)->Name("gds_arc_order/ours")->Unit(benchmark::kMillisecond);

void arc_order_ref(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<Arc> arcs = shuffled_arcs();
    for (std::size_t at = 0; at < arcs.size(); at += 50) {
      // The same 50-arc blocks as in arc_order_ours, each sorted on its own, so arcs never move
      // between lists.
      std::stable_sort(arcs.begin() + static_cast<std::ptrdiff_t>(at),
                       arcs.begin() + static_cast<std::ptrdiff_t>(at + 50), [](const Arc& a, const Arc& b) {
                         if (a.target != b.target) return a.target < b.target;
                         return std::strong_order(a.weight, b.weight) < 0;
                       });
    }
    benchmark::DoNotOptimize(arcs.data());
  }
}
BENCHMARK(arc_order_ref)->Name("gds_arc_order/ref")->Unit(benchmark::kMillisecond);

const std::vector<double>& shuffled_values() {
  static const std::vector<double> values = [] {
    std::mt19937_64 rng(7);
    std::vector<double> out;
    // At most 100,000 distinct values fill 1,000,000 slots, so each appears about ten times, and
    // dividing by 7 leaves most of them with a fraction.
    for (int i = 0; i < 1'000'000; ++i) out.push_back(static_cast<double>(rng() % 100'000) / 7.0);
    return out;
  }();
  return values;
}

void distribution_ours(benchmark::State& state) {
  for (auto _ : state) {
    const Value d = value_distribution(shuffled_values());
    benchmark::DoNotOptimize(&d);
  }
}
BENCHMARK(distribution_ours)->Name("gds_distribution/ours")->Unit(benchmark::kMillisecond);

void distribution_ref(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<double> v = shuffled_values();
    // strong_order rather than < keeps this a valid ordering for every double, NaN and signed
    // zeros included.
    std::stable_sort(v.begin(), v.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
    benchmark::DoNotOptimize(v.data());
  }
}
BENCHMARK(distribution_ref)->Name("gds_distribution/ref")->Unit(benchmark::kMillisecond);

// 200 resources and 2,000 tasks; each task placed once.
struct WriteCase {
  std::unique_ptr<Database> db;
  // Nodes are addressed by position here: entry i of each node vector describes the same node.
  ProjectedGraph graph;
  std::vector<PlacementRecord> placements;
  // Holds one entry, "rows", the name the reference statement reads as $rows.
  Params rows;
};

WriteCase& write_case() {
  static WriteCase w = [] {
    exec::install_cypher_executor();
    WriteCase out;
    const MapEnv env;
    out.db = must(Database::open_with_options("bench", DatabaseOptions::is_volatile(env), posix_file_system(), env),
                  "open");
    // All nodes are created in one unit and committed, so they outlast the units that the
    // benchmarks roll back.
    must(out.db->begin_unit(), "begin");
    for (int i = 0; i < 2200; ++i) {
      // Positions 0 to 199 become resources and 200 to 2,199 tasks. The loop pushes to all five
      // vectors each time to keep them in step.
      const NodeId n = must(out.db->create_node({i < 200 ? "Resource" : "Task"}, {}), "node");
      out.graph.node_ids.push_back(n);
      out.graph.node_labels.push_back({i < 200 ? "Resource" : "Task"});
      out.graph.node_properties.emplace_back();
      out.graph.node_maps.emplace_back();
      out.graph.node_stamps.push_back(0);
    }
    must(out.db->commit_unit(), "commit");
    std::vector<Value> rows;
    for (std::uint64_t t = 200; t < 2200; ++t) {
      // Tasks go round the resources in slots of 30. Task 200 gets resource 0 at 30 to 60, task
      // 400 gets resource 0 at 60 to 90, and task 2,199 gets resource 199 at 300 to 330, so a
      // resource has ten tasks that never overlap.
      const std::uint64_t r = t % 200;
      const double start = static_cast<double>(30 * (t / 200));
      // A placement names its nodes by position in the graph, while the row below carries the
      // stored ids found through node_ids, because the statement matches on id().
      out.placements.push_back({Value::float64(start), Value::float64(start + 30), r, t});
      rows.push_back(Value::map(
          ValueMap({{"r", Value::integer(static_cast<std::int64_t>(out.graph.node_ids[r].value))},
                    {"t", Value::integer(static_cast<std::int64_t>(out.graph.node_ids[t].value))},
                    {"start", Value::float64(start)},
                    {"end", Value::float64(start + 30)}})));
    }
    out.rows["rows"] = Value::list(std::move(rows));
    return out;
  }();
  return w;
}

void write_back_ours(benchmark::State& state) {
  WriteCase& w = write_case();
  const std::string type = "PLACED";
  for (auto _ : state) {
    // Opening and rolling back the unit are timed on both sides. The rollback gives every
    // iteration the same starting graph; without it relationships would pile up.
    must(w.db->begin_unit(), "begin");
    must(exec::write_placements(*w.db, w.graph, w.placements, type), "write");
    must(w.db->rollback_unit(), "rollback");
  }
}
BENCHMARK(write_back_ours)->Name("schedule_write_back/ours")->Unit(benchmark::kMillisecond);

void write_back_ref(benchmark::State& state) {
  WriteCase& w = write_case();
  // Parsed once before the loop, so the reference time covers running the statement and not
  // parsing it. The type and the property names are written into the text, while the ids and times
  // come from the parameter.
  const Query q = must(parse_query("UNWIND $rows AS row MATCH (r) WHERE id(r) = row.r MATCH (t) WHERE id(t) = row.t "
                                   "CREATE (r)-[:PLACED {start: row.start, end: row.end}]->(t)"),
                       "parse");
  for (auto _ : state) {
    must(w.db->begin_unit(), "begin");
    auto r = must(w.db->run_in_transaction(q, w.rows), "query");
    benchmark::DoNotOptimize(r.rows.data());
    must(w.db->rollback_unit(), "rollback");
  }
}
BENCHMARK(write_back_ref)->Name("schedule_write_back/ref")->Unit(benchmark::kMillisecond);

}  // namespace

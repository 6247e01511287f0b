// The scheduler's input readers against plain references, same run:
// - schedule_map_input: the map form's per-pair expression (an `eligible`
//   test of a skill list) over 200 tasks x 200 resources, against a C++
//   lambda doing the same membership test over the same maps;
// - schedule_graph_filter: the graph form over a projection of 2,000 tasks
//   x 200 resources, each task requiring 3 of 12 skills and each resource
//   offering 6, against std::includes over the same sorted skill lists.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "bench_util.h"
#include "db/database.h"
#include "query/exec/gds/schedule_input.h"
#include "query/exec/tx_view.h"
#include "query/gds/projected_graph.h"
#include "query/gds/schedule/graph.h"
#include "storage/fs.h"
#include "util/env.h"

namespace {

using namespace qdb;

// The goal's name equals the part before "/ours" and "/ref" in the benchmark names registered
// below, so rename them together.
QDB_BENCH_GOAL("schedule_map_input", 10.0, "C++ lambda over the same maps");
QDB_BENCH_GOAL("schedule_graph_filter", 1.5, "std::includes on sorted vectors");

constexpr int kSkills = 12;

// Shuffles all the skill numbers and keeps the first `count`, so a list never repeats a skill.
// `count` must not exceed kSkills, since all[i] is not bounds-checked.
Value skill_list(std::mt19937_64& rng, int count) {
  std::vector<int> all(kSkills);
  for (int i = 0; i < kSkills; ++i) all[i] = i;
  std::shuffle(all.begin(), all.end(), rng);
  std::vector<Value> out;
  for (int i = 0; i < count; ++i) out.push_back(Value::string("s" + std::to_string(all[i])));
  return Value::list(std::move(out));
}

// `call` is the argument given to the reader, while `tasks` and `resources` keep the same maps at
// hand for the reference loop.
struct MapCall {
  std::unique_ptr<Database> db;
  Value call;
  std::vector<Value> tasks, resources;
};

MapCall& map_call() {
  // Built once, on the first call, and then shared, so both benchmarks see identical data and
  // neither times its construction.
  static MapCall m = [] {
    MapCall out;
    const MapEnv env;
    out.db = must(Database::open_with_options("bench", DatabaseOptions::is_volatile(env), posix_file_system(), env),
                  "open");
    std::mt19937_64 rng(3);
    for (int i = 0; i < 200; ++i) {
      // Tasks and resources draw in turn from one generator, so reordering or adding draws changes
      // all later data, even with the seed fixed.
      out.tasks.push_back(Value::map(ValueMap({{"duration", Value::integer(30)},
                                               {"id", Value::integer(i)},
                                               {"skill", Value::string("s" + std::to_string(rng() % kSkills))}})));
      out.resources.push_back(Value::map(ValueMap({{"id", Value::integer(i)}, {"skills", skill_list(rng, 6)}})));
    }
    // The lambda in map_input_ref must test the same condition as this expression, or the two
    // timings stop being comparable.
    out.call = Value::map(ValueMap({{"tasks", Value::list(out.tasks)},
                                    {"resources", Value::list(out.resources)},
                                    {"pair", Value::map(ValueMap({{"eligible", Value::string("t.skill IN r.skills")}}))}}));
    return out;
  }();
  return m;
}

void map_input_ours(benchmark::State& state) {
  MapCall& m = map_call();
  // Opened outside the timed loop, so an iteration measures reading the input and not creating the
  // view.
  const exec::TxView view(*m.db);
  for (auto _ : state) {
    auto in = must(exec::schedule_cypher_input(view, m.call.as_map(), {}), "input");
    benchmark::DoNotOptimize(in.input.tasks.data());
  }
}
BENCHMARK(map_input_ours)->Name("schedule_map_input/ours")->Unit(benchmark::kMillisecond);

void map_input_ref(benchmark::State& state) {
  MapCall& m = map_call();
  // Both lookups are dereferenced without a null check, which relies on map_call giving every task
  // a "skill" and every resource a "skills" list.
  const auto eligible = [](const Value& t, const Value& r) {
    const Value* skill = t.as_map().find("skill");
    const Value* skills = r.as_map().find("skills");
    const auto list = skills->as_list();
    return std::any_of(list.begin(), list.end(), [&](const Value& s) { return s == *skill; });
  };
  for (auto _ : state) {
    std::uint64_t n = 0;
    for (const Value& t : m.tasks) {
      // Each match adds 1. Handing the sum to DoNotOptimize below keeps the compiler from dropping
      // the loop.
      for (const Value& r : m.resources) n += eligible(t, r);
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(map_input_ref)->Name("schedule_map_input/ref")->Unit(benchmark::kMillisecond);

// `requirements[t]` and `capabilities[r]` hold the same skill nodes as the arcs of task t and
// resource r, in ascending order.
struct GraphCase {
  ProjectedGraph graph;
  std::vector<std::vector<std::uint64_t>> requirements, capabilities;
};

GraphCase& graph_case() {
  static GraphCase g = [] {
    GraphCase out;
    ProjectedGraph& p = out.graph;
    std::mt19937_64 rng(9);
    // Appends to each per-node vector so that they stay parallel, and returns the new node's
    // index, which equals its id. Skills come first and get 0 to 11, resources 12 to 211, tasks
    // 212 to 2211.
    auto add_node = [&](std::vector<std::string> labels, std::map<std::string, Value, std::less<>> props) {
      p.node_ids.push_back(NodeId(p.node_ids.size()));
      p.node_labels.push_back(std::move(labels));
      p.node_properties.push_back(std::move(props));
      p.node_maps.emplace_back();
      p.node_stamps.push_back(0);
      return p.node_ids.size() - 1;
    };
    std::vector<std::uint64_t> skills;
    for (int i = 0; i < kSkills; ++i) skills.push_back(add_node({"Skill"}, {}));
    auto pick = [&](int count) {
      std::vector<std::uint64_t> s = skills;
      std::shuffle(s.begin(), s.end(), rng);
      s.resize(count);
      // std::includes needs both ranges sorted, and the shuffle above leaves them in random order.
      std::sort(s.begin(), s.end());
      return s;
    };
    for (int r = 0; r < 200; ++r) {
      const std::uint64_t node = add_node({"Resource"}, {{"start", Value::integer(0)}, {"end", Value::integer(480)}});
      out.capabilities.push_back(pick(6));
      for (std::uint64_t s : out.capabilities.back()) p.arcs.push_back({"HAS", node, s, {}});
    }
    for (int t = 0; t < 2000; ++t) {
      const std::uint64_t node = add_node({"Task"}, {{"duration", Value::integer(30)}});
      out.requirements.push_back(pick(3));
      for (std::uint64_t s : out.requirements.back()) p.arcs.push_back({"REQUIRES", node, s, {}});
    }
    return out;
  }();
  return g;
}

void graph_filter_ours(benchmark::State& state) {
  GraphCase& g = graph_case();
  for (auto _ : state) {
    auto in = must(schedule_graph_input(g.graph, nullptr), "graph input");
    benchmark::DoNotOptimize(in.input.tasks.data());
  }
}
BENCHMARK(graph_filter_ours)->Name("schedule_graph_filter/ours")->Unit(benchmark::kMillisecond);

void graph_filter_ref(benchmark::State& state) {
  GraphCase& g = graph_case();
  for (auto _ : state) {
    // Allocated anew in each iteration, so the reference also pays for building its candidate
    // lists.
    std::vector<std::vector<std::uint32_t>> candidates(g.requirements.size());
    for (std::size_t t = 0; t < g.requirements.size(); ++t) {
      for (std::uint32_t r = 0; r < g.capabilities.size(); ++r) {
        // With capabilities {0, 2, 3, 5, 8, 11}, the requirement {2, 5, 8} passes and {2, 4, 8}
        // fails for lack of 4. A random task fits 20 of 220 skill choices, so about 18 of the 200
        // resources.
        if (std::includes(g.capabilities[r].begin(), g.capabilities[r].end(), g.requirements[t].begin(),
                          g.requirements[t].end())) {
          candidates[t].push_back(r);
        }
      }
    }
    benchmark::DoNotOptimize(candidates.data());
  }
}
BENCHMARK(graph_filter_ref)->Name("schedule_graph_filter/ref")->Unit(benchmark::kMillisecond);

}  // namespace

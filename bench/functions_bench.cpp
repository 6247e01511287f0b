// The scalar functions and live PageRank against plain references doing the
// same job in the same run:
// - replace / split of a 1 MB text: a memmem loop building the same string
//   (std::string) or pieces (std::string each);
// - toUpper of 1 MB of ASCII: a 256-entry byte table;
// - round(x, 2): the shortest to_chars text read back by from_chars;
// - cosine of two 1536-d lists: a plain dot-product loop over doubles;
// - PageRank, 1M nodes and 4M relationships, 20 rounds: the same algorithm
//   over a CSR of std::vectors (the graph build is outside the timing).
#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "bench_util.h"
#include "db/database.h"
#include "query/exec/functions/rounding.h"
#include "query/exec/functions/string_list.h"
#include "query/exec/functions/vector_similarity.h"
#include "query/exec/live_graph.h"
#include "storage/fs.h"
#include "text/unicode.h"
#include "util/env.h"

namespace {

using namespace qdb;

QDB_BENCH_GOAL("replace_1mb", 1.2, "memmem loop");
QDB_BENCH_GOAL("split_1mb", 1.2, "memmem loop");
QDB_BENCH_GOAL("round_2", 2.0, "to_chars round trip");
QDB_BENCH_GOAL("cosine_1536", 1.2, "a loop over two double arrays");
QDB_BENCH_GOAL("pagerank_1m", 5.0, "CSR std::vector");

// Words of 3 to 9 letters joined by ", ", about 1 MB.
const std::string& text_1mb() {
  // The loop checks the size before adding a word, so the text has at least 1,048,576 bytes and
  // overshoots by at most 10. It always ends with the separator, so a split yields an empty last
  // piece.
  static const std::string t = [] {
    std::mt19937_64 rng(3);
    std::string s;
    while (s.size() < (1u << 20)) {
      const int n = 3 + static_cast<int>(rng() % 7);
      for (int i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + rng() % 26));
      s += ", ";
    }
    return s;
  }();
  return t;
}

void replace_ours(benchmark::State& state) {
  for (auto _ : state) {
    auto out = must(exec::replace_text(text_1mb(), ", ", " | "), "replace");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(replace_ours)->Name("replace_1mb/ours")->Unit(benchmark::kMicrosecond);

void replace_ref(benchmark::State& state) {
  // The variable at marks the start of the text not yet copied. For "ab, cd, " the hits are at 2
  // and 6, the output grows to "ab | cd | ", and at ends on 8, the text's length, so the closing
  // append adds nothing.
  const std::string& t = text_1mb();
  const std::string_view search = ", ";
  const std::string_view repl = " | ";
  for (auto _ : state) {
    std::string out;
    // A starting size rather than the final one: each match turns two bytes into three, so the
    // string still has to grow.
    out.reserve(t.size());
    std::size_t at = 0;
    while (true) {
      const void* p = ::memmem(t.data() + at, t.size() - at, search.data(), search.size());
      if (p == nullptr) break;
      const auto hit = static_cast<std::size_t>(static_cast<const char*>(p) - t.data());
      out.append(t, at, hit - at);
      out.append(repl);
      at = hit + search.size();
    }
    out.append(t, at);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(replace_ref)->Name("replace_1mb/ref")->Unit(benchmark::kMicrosecond);

void split_ours(benchmark::State& state) {
  // Both arguments are built ahead of the loop, so copying the text into a Value is not timed.
  const Value text = Value::string(text_1mb());
  const Value delim = Value::string(", ");
  for (auto _ : state) {
    auto out = must(exec::fn_split(text, delim), "split");
    benchmark::DoNotOptimize(out.as_list().data());
  }
}
BENCHMARK(split_ours)->Name("split_1mb/ours")->Unit(benchmark::kMicrosecond);

void split_ref(benchmark::State& state) {
  const std::string& t = text_1mb();
  for (auto _ : state) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (true) {
      const void* p = ::memmem(t.data() + at, t.size() - at, ", ", 2);
      if (p == nullptr) break;
      const auto hit = static_cast<std::size_t>(static_cast<const char*>(p) - t.data());
      out.emplace_back(t, at, hit - at);
      at = hit + 2;
    }
    // The piece after the last separator is added even when empty: "ab, cd, " gives "ab", "cd" and
    // "". Leaving it out would make the reference do a different split.
    out.emplace_back(t, at);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(split_ref)->Name("split_1mb/ref")->Unit(benchmark::kMicrosecond);

void to_upper_ours(benchmark::State& state) {
  for (auto _ : state) {
    std::string out;
    append_uppercase_text(text_1mb(), out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(to_upper_ours)->Name("to_upper_1mb/ours")->Unit(benchmark::kMicrosecond);

void to_upper_ref(benchmark::State& state) {
  std::array<char, 256> table{};
  // Bytes outside a to z map to themselves, including those from 128 up, so the table changes
  // ASCII letters and nothing else.
  for (int c = 0; c < 256; ++c) table[c] = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  const std::string& t = text_1mb();
  for (auto _ : state) {
    std::string out(t.size(), '\0');
    // The cast matters where char is signed: a byte above 127 would otherwise become a negative
    // index.
    for (std::size_t i = 0; i < t.size(); ++i) out[i] = table[static_cast<unsigned char>(t[i])];
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(to_upper_ref)->Name("to_upper_1mb/ref")->Unit(benchmark::kMicrosecond);

const std::vector<double>& doubles() {
  static const std::vector<double> v = [] {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> d(-1000, 1000);
    // The size is a power of two because the loops below wrap with & 1023: index 1024 comes back
    // to 0. Changing one means changing the other.
    std::vector<double> out(1024);
    for (double& x : out) x = d(rng);
    return out;
  }();
  return v;
}

void round_ours(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    const auto r = exec::round_float_digits(2, RoundingMode::HalfUp, doubles()[i++ & 1023]);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(round_ours)->Name("round_2/ours");

void round_ref(benchmark::State& state) {
  std::size_t i = 0;
  char buf[64];
  for (auto _ : state) {
    const double x = doubles()[i++ & 1023];
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // which fits easily in 64 bytes. It adds no terminator, so from_chars is given res.ptr as the
    // end.
    const auto res = std::to_chars(buf, buf + sizeof buf, x);
    double back = 0;
    std::from_chars(buf, res.ptr, back);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(round_ref)->Name("round_2/ref");

// The seed is fixed and the generator local, so both cosine benchmarks get the same two vectors
// from separate calls. The draws alternate between the lists, which makes the order of the two
// push_back lines part of the data.
std::vector<Value> vector_args() {
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> d(-1, 1);
  std::vector<Value> a, b;
  for (int i = 0; i < 1536; ++i) {
    a.push_back(Value::float64(d(rng)));
    b.push_back(Value::float64(d(rng)));
  }
  return {Value::list(std::move(a)), Value::list(std::move(b))};
}

void cosine_ours(benchmark::State& state) {
  const std::vector<Value> args = vector_args();
  for (auto _ : state) {
    auto r = must(exec::similarity_function(exec::Similarity::VectorCosine, args), "cosine");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(cosine_ours)->Name("cosine_1536/ours");

void cosine_ref(benchmark::State& state) {
  const std::vector<Value> args = vector_args();
  // Unpacks the Values into plain arrays before the loop, so the reference times arithmetic and
  // not access to list elements.
  std::vector<double> a, b;
  for (const Value& v : args[0].as_list()) a.push_back(v.as_float());
  for (const Value& v : args[1].as_list()) b.push_back(v.as_float());
  // The same similarity from plain arrays: the dot product and both norms.
  for (auto _ : state) {
    double dot = 0;
    double na = 0;
    double nb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      dot += a[i] * b[i];
      na += a[i] * a[i];
      nb += b[i] * b[i];
    }
    // Maps the cosine from -1..1 to 0..1: opposite vectors give 0, orthogonal ones 0.5 and
    // parallel ones 1. Neither norm can be zero in practice with these random vectors.
    benchmark::DoNotOptimize((dot / (std::sqrt(na) * std::sqrt(nb)) + 1) * 0.5);
  }
}
BENCHMARK(cosine_ref)->Name("cosine_1536/ref");

constexpr std::size_t kNodes = 1'000'000;
constexpr std::size_t kOutDegree = 4;
constexpr std::uint64_t kRounds = 20;

// The CSR half keeps the targets of node i in targets[offsets[i]] up to but not including
// targets[offsets[i + 1]]. So offsets has one entry more than there are nodes, and a node without
// relationships has two equal neighbours there.
struct Graph {
  std::unique_ptr<Database> db;
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint32_t> targets;
};

// The same random graph in the database and as a CSR; node i of the CSR is
// the i-th node created.
const Graph& graph() {
  static const Graph g = [] {
    Graph g;
    const MapEnv env(std::map<std::string, std::string>{{"QDB_STORAGE_ENGINE", "resident"}});
    g.db = must(Database::open_with_options("bench", DatabaseOptions::is_volatile(env), posix_file_system(), env),
                "open");
    std::mt19937_64 rng(11);
    // All nodes and relationships are created within one unit, closed by commit_unit below.
    must(g.db->begin_unit(), "begin");
    std::vector<NodeId> ids;
    ids.reserve(kNodes);
    // Keeps the NodeId of each created node, so a random index can name the same node in the
    // database and in the CSR.
    for (std::size_t i = 0; i < kNodes; ++i) ids.push_back(must(g.db->create_node({"N"}, {}), "node"));
    g.offsets.assign(kNodes + 1, 0);
    for (std::size_t i = 0; i < kNodes; ++i) {
      for (std::size_t k = 0; k < kOutDegree; ++k) {
        // Targets are drawn freely, so a node may point to itself or to the same target twice.
        // Both sides keep each such draw as a separate relationship.
        const auto to = static_cast<std::uint32_t>(rng() % kNodes);
        must(g.db->create_rel("R", ids[i], ids[to], {}), "rel");
        g.targets.push_back(to);
      }
      // Records where the next node's targets begin. With four per node the offsets run 0, 4, 8,
      // so node 2 owns targets 8 to 11.
      g.offsets[i + 1] = g.targets.size();
    }
    must(g.db->commit_unit(), "commit");
    return g;
  }();
  return g;
}

void pagerank_ours(benchmark::State& state) {
  // Taking the graph before the loop keeps its build out of the timing. Both PageRank benchmarks
  // share this one static, so whichever runs first builds it.
  const Graph& g = graph();
  const exec::TxView view(*g.db);
  for (auto _ : state) {
    auto r = must(exec::live_page_rank(view, std::nullopt, kRounds, 0.85), "pagerank");
    benchmark::DoNotOptimize(r.data());
  }
}
// Fixes the loop at two passes instead of letting the library choose a count from the elapsed
// time.
BENCHMARK(pagerank_ours)->Name("pagerank_1m/ours")->Unit(benchmark::kMillisecond)->Iterations(2);

void pagerank_ref(benchmark::State& state) {
  const Graph& g = graph();
  const std::size_t n = kNodes;
  for (auto _ : state) {
    // Scores start equal and sum to 1, and each round keeps that sum up to rounding: 0.15 from the
    // base, plus 0.85 times the old total passed along relationships or spread from dangling
    // nodes.
    std::vector<double> score(n, 1.0 / n), next(n);
    for (std::uint64_t round = 0; round < kRounds; ++round) {
      // Must run each round, because after the swap next still holds the scores of the round
      // before.
      std::fill(next.begin(), next.end(), 0.15 / n);
      double dangling = 0;
      for (std::size_t u = 0; u < n; ++u) {
        const std::uint64_t k = g.offsets[u + 1] - g.offsets[u];
        // A node with no outgoing relationships has nobody to pass its score to, so the score is
        // pooled and spread evenly below. With kOutDegree at 4 no node takes this branch; it keeps
        // the algorithm complete and prevents a division by zero.
        if (k == 0) {
          dangling += score[u];
          continue;
        }
        // In the first round a node holds 0.000001 and sends 0.85 of it in four parts of
        // 0.0000002125. A node with four incoming relationships gets those plus the base of
        // 0.00000015, which brings it back to 0.000001.
        const double share = 0.85 * score[u] / static_cast<double>(k);
        for (std::uint64_t e = g.offsets[u]; e < g.offsets[u + 1]; ++e) next[g.targets[e]] += share;
      }
      for (double& s : next) s += dangling * 0.85 / n;
      score.swap(next);
    }
    // The result as ours gives it: pairs sorted by score.
    std::vector<std::pair<double, std::uint32_t>> out(n);
    // Negating the score makes the ascending sort put the highest first. Pairs compare the index
    // next, so equal scores come out in node order.
    for (std::size_t i = 0; i < n; ++i) out[i] = {-score[i], static_cast<std::uint32_t>(i)};
    std::stable_sort(out.begin(), out.end());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(pagerank_ref)->Name("pagerank_1m/ref")->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

// The graph algorithms' parallel passes over the shared worker pool: the
// chunk cut, the first failing chunk's error in chunk order, a throwing body,
// refused thread starts, the run's deadline and the statement's TERMINATE
// reaching the workers, and PageRank giving the same bits at 1, 2 and 8
// workers on seeded random graphs.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "query/control/query_control.h"
#include "query/gds/algorithms/adjacency_view.h"
#include "query/gds/control/run_control.h"
#include "query/gds/fastrp/fastrp.h"
#include "query/gds/parallel/parallel_for_each.h"
#include "query/gds/rank/pagerank.h"
#include "query/parallel/parallel_map.h"
#include "util/worker_pool.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// A clock the test moves while workers read it.
class MovingClock final : public Clock {
 public:
  // Both readings come from the one atomic, so a single fetch_add on mono moves wall time and
  // monotonic time together.
  std::uint64_t wall_nanos() const override { return mono.load(); }
  std::uint64_t mono_nanos() const override { return mono.load(); }
  // Nanoseconds, so the clock starts at 5 s. It has to be atomic because one worker advances it
  // while others may be reading it.
  std::atomic<std::uint64_t> mono{5'000'000'000};
};

// Callers keep the returned Value in a named local, because they pass on a pointer to the map
// inside it and that pointer is good only while the Value lives.
Value config(std::vector<MapEntry> entries) { return Value::map(ValueMap(std::move(entries))); }

TEST(GdsParallelPasses, ChunksCoverEveryItemOnce) {
  // The chunk size is the item count divided by the worker count, rounded up: 10 / 4 gives 3, so
  // the chunks hold 3, 3, 3 and 1 items. With more workers than items it is 1, which leaves some
  // workers without a chunk.
  EXPECT_EQ(gds_chunk_size(10, 4), 3u);
  EXPECT_EQ(gds_chunk_size(9, 4), 3u);
  EXPECT_EQ(gds_chunk_size(5, 4), 2u);
  EXPECT_EQ(gds_chunk_size(3, 8), 1u);
  for (const std::uint64_t n : {0u, 1u, 3u, 10u, 1000u}) {
    for (const unsigned t : {1u, 2u, 4u, 8u}) {
      std::vector<std::uint64_t> items(n, 0);
      std::vector<std::thread::id> threads(n);
      ASSERT_TRUE(parallel_for_each(std::span<std::uint64_t>(items), t, [&](std::uint64_t i, std::uint64_t& x) {
        // Adding to a zeroed slot, rather than assigning, is what exposes a second visit: item 4
        // must end at 5, would show 10 if run twice and 0 if skipped. The + 1 makes a skipped item
        // 0 visible too.
        x += i + 1;
        // No lock is needed, since each call writes only the slot of its own index and the vector
        // was sized beforehand.
        threads[i] = std::this_thread::get_id();
        return Result<>();
      }));
      // With n = 0 this loop does not run, so an empty input is checked only for returning
      // success.
      for (std::uint64_t i = 0; i < n; ++i) ASSERT_EQ(items[i], i + 1) << n << " " << t;
      // One item, or one worker: the calling thread alone.
      if (n == 1 || t == 1) {
        for (const auto& id : threads) EXPECT_EQ(id, std::this_thread::get_id());
      }
    }
  }
}

TEST(GdsParallelPasses, FirstFailingChunkInChunkOrderDecides) {
  // 40 items on 4 workers: chunks of 10. Chunk 2 fails at once, chunk 3 a
  // little later with another error; chunk 0 and 1 succeed.
  std::atomic<int> ended{0};
  auto r = parallel_for_positions(40, 4, [&](std::uint64_t i) -> Result<> {
    if (i == 20) return Unexpected(EngineError::query("chunk two"));
    if (i == 35) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return Unexpected(EngineError::query("chunk three"));
    }
    ended.fetch_add(1);
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "chunk two");

  // A throwing body becomes a query error; the caller sees no exception.
  r = parallel_for_positions(40, 4, [&](std::uint64_t i) -> Result<> {
    // Position 15 lies in chunk 1 (10 to 19). An exception that leaves the function of a
    // std::thread ends the process, so it must be caught where the body runs and handed back as a
    // Result.
    if (i == 15) throw std::runtime_error("boom");
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "GDS worker panicked");
  EXPECT_EQ(r.error().kind(), EngineError::Kind::Query);
}

TEST(GdsParallelPasses, WorkersCarryTheRunControlAndGiveItBack) {
  const auto jobs = std::make_shared<GdsJobState>();
  auto guard = RunControl::from_config(jobs, nullptr);
  ASSERT_TRUE(guard);
  // Read on the calling thread while the guard is alive. The workers compare against this number,
  // so a control freshly made for a worker would not pass for the caller's own.
  const std::uint64_t generation = current_run_control()->generation();
  std::mutex mu;
  // Results are collected here and checked after the pass. Appending changes the vector's size and
  // vector<bool> packs its bits together, so concurrent writers need the mutex.
  std::vector<bool> seen;
  ASSERT_TRUE(parallel_for_positions(64, 8, [&](std::uint64_t) -> Result<> {
    const auto c = current_run_control();
    std::lock_guard lock(mu);
    seen.push_back(c.has_value() && c->jobs() == jobs && c->generation() == generation);
    return {};
  }));
  for (const bool b : seen) EXPECT_TRUE(b);
  EXPECT_EQ(jobs->active_jobs.load(), 1u);  // workers are not jobs of their own
  // The calling thread keeps its own control.
  ASSERT_TRUE(current_run_control());
  EXPECT_EQ(current_run_control()->jobs(), jobs);
}

TEST(GdsParallelPasses, ADeadlinePassingMidPassStopsEveryWorker) {
  MovingClock clock;
  const auto jobs = std::make_shared<GdsJobState>();
  const Value c = config({{"timeoutMillis", Value::integer(1000)}});
  // The clock stands at 5 s and the timeout is 1 s, so the run may last until the clock reads
  // about 6 s. Real time plays no part.
  auto guard = RunControl::from_config(jobs, &c.as_map(), clock);
  ASSERT_TRUE(guard);
  std::atomic<std::uint64_t> done{0};
  auto r = parallel_for_positions(4000, 4, [&](std::uint64_t i) -> Result<> {
    // 4000 positions on 4 workers make chunks of 1000, so this runs inside chunk 2 (2000 to 2999).
    // The jump of 2 s takes the clock to 7 s, past the deadline, and comes before the check so
    // that this same position already sees it.
    if (i == 2100) clock.mono.fetch_add(2'000'000'000);
    QDB_TRY(check_run_control(RunCheck::Pass));
    done.fetch_add(1);
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "GDS computation cancelled or timed out");
  // A position whose check fails returns before it is counted, so one refusal is enough to keep
  // the count below 4000. How far the other workers got depends on scheduling, hence no exact
  // number.
  EXPECT_LT(done.load(), 4000u);
}

TEST(GdsParallelPasses, TerminateEndsAPassEarlyWithTheStatementsError) {
  const auto control = QueryControl::create(std::nullopt);
  // The statement's control is installed on this thread before the pass begins, while the checks
  // run inside the pass body on whichever thread has the chunk. Cancelling must therefore reach
  // those threads through the pass.
  ControlInstall installed(control);
  const auto jobs = std::make_shared<GdsJobState>();
  auto guard = RunControl::from_config(jobs, nullptr);
  ASSERT_TRUE(guard);
  std::atomic<std::uint64_t> done{0};
  // Cancelling only after 50 finished items makes sure that the pass is under way. The jthread
  // joins when it is destroyed, before done and control, which are declared earlier and which it
  // uses by reference.
  std::jthread terminator([&] {
    while (done.load() < 50) std::this_thread::yield();
    control->cancel();
  });
  auto r = parallel_for_positions(100'000, 4, [&](std::uint64_t) -> Result<> {
    QDB_TRY(check_run_control(RunCheck::Node));
    // 100,000 items on 4 workers are 25,000 each, at least 1.25 s of sleeping per worker. That
    // leaves the terminator ample time to cancel before the pass could finish.
    std::this_thread::sleep_for(std::chrono::microseconds(50));  // a slow item
    done.fetch_add(1);
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineError::Kind::Terminated);
  EXPECT_LT(done.load(), 100'000u);
}

// Seeded random weighted graphs with sinks, self-loops and parallel arcs;
// `unit` gives every arc weight 1.0 and skews the targets toward low
// indices, so that a few nodes take most incoming arcs.
AdjacencyView random_view(std::uint64_t seed, std::uint64_t n, std::uint64_t m, bool unit) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::uint64_t> node(0, n - 1);
  std::uniform_real_distribution<double> weight(0.0, 3.0);
  std::vector<std::vector<Arc>> lists(n);
  for (std::uint64_t k = 0; k < m; ++k) {
    // The modulus keeps the last tenth of the nodes free of outgoing arcs, which makes them the
    // sinks: with n = 4000 the sources are 0 to 3599. Targets are drawn from all nodes, so sinks
    // still receive arcs.
    std::vector<Arc>& from = lists[node(rng) % (n - n / 10)];
    if (unit) {
      const std::uint64_t a = node(rng);
      // The product of two draws divided by n stays below n and leans toward 0: with n = 4000,
      // draws of 2000 and 1000 give 500. The first draw has its own statement, so the order of the
      // draws is fixed.
      from.push_back({a * node(rng) / n, 1.0});
    } else {
      from.push_back({node(rng), weight(rng)});
    }
  }
  std::vector<std::uint64_t> offsets;
  std::vector<Arc> arcs;
  for (auto& l : lists) {
    // Taken before the node's arcs are appended, so node v owns the arcs from offsets[v] up to,
    // but not including, offsets[v + 1]. A sink gets two equal offsets.
    offsets.push_back(arcs.size());
    sort_arcs(l);
    arcs.insert(arcs.end(), l.begin(), l.end());
  }
  // The closing offset gives the last node its end, making n + 1 offsets in all.
  offsets.push_back(arcs.size());
  return AdjacencyView(std::move(offsets), std::move(arcs));
}

TEST(GdsParallelPasses, PageRankIsBitIdenticalAtEveryWorkerCount) {
  for (const std::uint64_t seed : {1u, 2u, 3u, 4u}) {
    const std::uint64_t n = 3000 + seed * 1000;
    // Even seeds build the skewed unit-weight graph and odd seeds the weighted one, so both shapes
    // are compared, at 4000 to 7000 nodes.
    const AdjacencyView view = random_view(seed, n, n * 6, seed % 2 == 0);
    const SelectedNodes all = SelectedNodes::all(n);
    PageRankOptions options;
    options.tolerance = 0;
    options.max_iterations = 30;
    const auto serial = pagerank_run(view, n, all, options);
    ASSERT_TRUE(serial);
    std::vector<double> base(n, 1.0);
    for (const unsigned t : {1u, 2u, 8u}) {
      const auto pulled = pagerank_pull_kernel(view, all, base, options, t);
      ASSERT_TRUE(pulled) << pulled.error().to_string();
      EXPECT_EQ(pulled->ran_iterations, serial->ran_iterations);
      for (std::uint64_t v = 0; v < n; ++v) {
        // Comparing bits is stricter than ==, which takes 0.0 and -0.0 as equal. ASSERT stops at
        // the first differing node instead of reporting thousands.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(pulled->scores[v]), std::bit_cast<std::uint64_t>(serial->scores[v]))
            << "seed " << seed << " workers " << t << " node " << v;
      }
    }
    // Refused thread starts change where chunks run, not what they give:
    // the pool's parked threads take the first chunks, the rest are refused.
    ASSERT_TRUE(parallel_for_positions(3, 3, [](std::uint64_t) { return Result<>(); }));
    WorkerPool::shared().fail_next_starts(1000);
    fail_next_worker_starts(0);
    const auto refused = pagerank_pull_kernel(view, all, base, options, 8);
    // The pool's counter is cleared before the second scenario, so that the next run meets only
    // the five refusals set on the following line.
    WorkerPool::shared().fail_next_starts(0);
    fail_next_worker_starts(5);
    const auto inline_run = pagerank_pull_kernel(view, all, base, options, 8);
    // Both switches are back at 0 before the first ASSERT, which could leave the test early. The
    // pool is shared, so refusals left over would strike whatever uses it next.
    fail_next_worker_starts(0);
    ASSERT_TRUE(refused);
    ASSERT_TRUE(inline_run);
    EXPECT_EQ(refused->scores, serial->scores);
    EXPECT_EQ(inline_run->scores, serial->scores);
  }
}

TEST(GdsParallelPasses, FastRpIsBitIdenticalAtEveryWorkerCount) {
  for (const std::uint64_t seed : {4u, 5u}) {
    const std::uint64_t n = 2000;
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<std::uint64_t> node(0, n - 1);
    ProjectedGraph g;
    for (std::uint64_t i = 0; i < n; ++i) {
      // Ids run 5, 7, 9 and so on, so no node's id equals its index. Arcs below name nodes by
      // index, and code that confused the two would pick other nodes.
      g.node_ids.push_back(NodeId(5 + 2 * i));
      // Every third node is A. The B filter further down keeps 1333 of the 2000 nodes, so the
      // selected nodes are not one unbroken range of indices.
      g.node_labels.push_back({i % 3 == 0 ? "A" : "B"});
      g.node_stamps.push_back(0);
      g.node_properties.push_back({{"x", Value::float64(static_cast<double>(i % 17) - 8)}});
      g.node_maps.push_back(Value::null());
    }
    for (std::uint64_t k = 0; k < n * 5; ++k) {
      // Weights cycle through 0 to 4, so a fifth of the 10,000 arcs weigh nothing.
      g.arcs.push_back({"R", node(rng), node(rng), {{"w", Value::float64(static_cast<double>(k % 5))}}});
    }
    const Value c = config({{"embeddingDimension", Value::integer(24)},
                            {"randomSeed", Value::integer(static_cast<std::int64_t>(seed))},
                            {"iterationWeights", Value::list({Value::float64(0.5), Value::integer(1), Value::float64(-2)})},
                            {"nodeSelfInfluence", Value::float64(0.25)},
                            {"normalizationStrength", Value::float64(-0.5)},
                            {"propertyRatio", Value::float64(0.25)},
                            {"featureProperties", Value::list({Value::string("x")})},
                            {"relationshipWeightProperty", Value::string("w")},
                            {"nodeLabels", Value::list({Value::string("B")})}});
    const SelectedNodes selected = *node_label_filter(g, &c.as_map());
    auto view = build_adjacency_view(g, selected, &c.as_map());
    ASSERT_TRUE(view);
    const auto serial = fastrp_run_on(g, *view->view, selected, &c.as_map(), 1);
    ASSERT_TRUE(serial) << serial.error().to_string();
    for (const unsigned t : {2u, 8u}) {
      const auto parallel = fastrp_run_on(g, *view->view, selected, &c.as_map(), t);
      ASSERT_TRUE(parallel);
      // Equal sizes must be settled first, because the loop indexes the parallel rows by the
      // serial length.
      ASSERT_EQ(parallel->rows.size(), serial->rows.size());
      for (std::size_t i = 0; i < serial->rows.size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(parallel->rows[i]), std::bit_cast<std::uint64_t>(serial->rows[i]))
            << "seed " << seed << " workers " << t << " cell " << i;
      }
    }
  }
}

TEST(GdsParallelPasses, HugeWeightsFailAlikeSeriallyAndInParallel) {
  const std::uint64_t n = 1000;
  std::vector<std::uint64_t> offsets;
  std::vector<Arc> arcs;
  for (std::uint64_t v = 0; v < n; ++v) {
    offsets.push_back(arcs.size());
    // Each weight is a finite double, but the two of one node add up to 2e308, beyond the largest
    // double of about 1.8e308. Every node overflows this way, so whichever chunk is looked at
    // fails with the same error.
    arcs.push_back({(v + 1) % n, 1e308});
    arcs.push_back({(v + 2) % n, 1e308});
  }
  offsets.push_back(arcs.size());
  const AdjacencyView view(std::move(offsets), std::move(arcs));
  const SelectedNodes all = SelectedNodes::all(n);
  const auto serial = pagerank_run(view, n, all, PageRankOptions{});
  ASSERT_FALSE(serial);
  for (const unsigned t : {1u, 2u, 8u}) {
    const auto pulled = pagerank_pull_kernel(view, all, std::vector<double>(n, 1.0), PageRankOptions{}, t);
    ASSERT_FALSE(pulled);
    // The kernels are compared with each other here, and the text itself is pinned once after the
    // loop.
    EXPECT_EQ(pulled.error().text(), serial.error().text());
  }
  EXPECT_EQ(serial.error().text(), "PageRank relationship weight sum overflow");
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb

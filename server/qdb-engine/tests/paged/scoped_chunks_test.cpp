// Scoped parallel chunk passes: planning, chunk order, the worker mark,
// faults carried back to the caller, and the query form's errors.
#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "paged/scoped_chunks.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// Sizes round up and the last chunk takes what is left: 33 items on 4 threads give 9, so 9, 9, 9
// and 6. 31 items, or a single thread, get no size at all. 100 items on 16 threads get 13, which
// makes 8 chunks with 9 items in the last.
TEST(ScopedChunks, PlanningCutsAsManyChunksAsThreads) {
  struct Case {
    std::size_t n, p;
    std::vector<std::size_t> chunks;  // empty: serial
  };
  const Case cases[] = {
      {31, 8, {}}, {32, 1, {}}, {32, 4, {8, 8, 8, 8}}, {33, 4, {9, 9, 9, 6}}, {100, 16, {13, 13, 13, 13, 13, 13, 13, 9}},
  };
  for (const Case& c : cases) {
    std::vector<int> items(c.n);
    const auto size = plan_chunk_size(c.n, c.p);
    ASSERT_EQ(size.has_value(), !c.chunks.empty()) << c.n << " on " << c.p;
    if (!size) continue;
    const auto sizes = run_scoped_chunks(std::span<int>(items), *size, [](std::span<int> s) { return s.size(); });
    EXPECT_EQ(sizes, c.chunks) << c.n << " on " << c.p;
  }
}

// The first chunk sleeps 1000 microseconds and the last only 100, so results gathered in order of
// completion would tend to come out reversed and fail the sums below.
TEST(ScopedChunks, ResultsComeInChunkOrderFromMarkedWorkers) {
  std::vector<int> items(1000);
  std::iota(items.begin(), items.end(), 0);
  const auto caller = std::this_thread::get_id();
  const auto out = run_scoped_chunks(std::span<const int>(items), 100, [&](std::span<const int> s) {
    EXPECT_TRUE(in_parallel_worker());
    EXPECT_NE(std::this_thread::get_id(), caller);
    // Later chunks finish first.
    std::this_thread::sleep_for(std::chrono::microseconds(1000 - s.front()));
    return std::accumulate(s.begin(), s.end(), 0);
  });
  ASSERT_EQ(out.size(), 10u);
  // Chunk c holds the numbers from 100c to 100c + 99, which sum to 100 * 100c plus 4950, the sum
  // of 0 to 99. Chunk 2 therefore gives 24950.
  for (int c = 0; c < 10; ++c) EXPECT_EQ(out[c], 100 * (100 * c) + 4950);
  // The mark belongs to the worker threads and must not leak to the thread that started them.
  EXPECT_FALSE(in_parallel_worker());
  const auto flat = run_planned_items(std::span<const int>(items), [](const int& i) { return i * 2; }, 8);
  ASSERT_EQ(flat.size(), items.size());
  EXPECT_EQ(flat[999], 1998);
}

// Chunk 3 throws at once and chunk 1 only after 5 milliseconds, yet chunk 1's exception must
// arrive: the choice follows chunk position, not time.
TEST(ScopedChunks, TheFirstFaultInChunkOrderReachesTheCaller) {
  std::vector<int> items(40);
  std::atomic<int> ran{0};
  try {
    run_scoped_chunks(std::span<int>(items), 10, [&](std::span<int> s) {
      ++ran;
      // The span points into `items`, so its distance from the start divided by the chunk size
      // gives the chunk number.
      const std::size_t chunk = static_cast<std::size_t>(s.data() - items.data()) / 10;
      if (chunk == 3) throw std::runtime_error("chunk 3");
      if (chunk == 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        throw std::runtime_error("chunk 1");
      }
      return 0;
    });
    FAIL() << "no fault";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "chunk 1");
  }
  EXPECT_EQ(ran.load(), 4);  // every worker ran to its end first
  // A chunk size of zero could never advance through the items, so it is refused with a
  // logic_error.
  EXPECT_THROW(run_scoped_chunks(std::span<int>(items), 0, [](std::span<int>) { return 0; }), std::logic_error);
}

// Unlike run_scoped_chunks, the query form takes its first chunk separately and runs it on the
// calling thread. That thread carries the worker mark meanwhile and must have lost it once the
// call returns.
TEST(QueryChunks, FirstChunkRunsHereAndErrorsGoInChunkOrder) {
  std::vector<int> items(30);
  std::iota(items.begin(), items.end(), 0);
  const std::span<int> all(items);
  const std::vector<std::span<int>> further = {all.subspan(10, 10), all.subspan(20, 10)};
  const auto caller = std::this_thread::get_id();
  auto work = [&](std::span<int> s) -> Result<std::vector<int>> {
    EXPECT_TRUE(in_parallel_worker());
    if (s.front() == 0) {
      EXPECT_EQ(std::this_thread::get_id(), caller);
    }
    return std::vector<int>(s.begin(), s.end());
  };
  auto ok = run_query_chunks(all.first(10), std::span<const std::span<int>>(further), work);
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ((*ok)[2].front(), 20);
  EXPECT_FALSE(in_parallel_worker());

  // Chunk 2 throws while chunk 1 returns an error; the earlier chunk's error wins.
  auto failing = [&](std::span<int> s) -> Result<std::vector<int>> {
    if (s.front() == 20) throw std::runtime_error("dies");
    if (s.front() == 10) return Unexpected(EngineError::query("chunk 1 failed"));
    return std::vector<int>{};
  };
  EXPECT_EQ(run_query_chunks(all.first(10), std::span<const std::span<int>>(further), failing).error().text(),
            "chunk 1 failed");
  // With the throwing chunk as the only failure, the exception comes back as an error with a fixed
  // text and is not rethrown.
  const std::vector<std::span<int>> only_dying = {all.subspan(20, 10)};
  EXPECT_EQ(run_query_chunks(all.first(10), std::span<const std::span<int>>(only_dying), failing).error().text(),
            "a parallel query worker panicked");
  auto alone = run_query_chunks(all.first(10), std::span<const std::span<int>>(), work);
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->size(), 1u);
}

// The text holds a quota and a period, and their quotient is rounded up: 150000 / 100000 allows 2
// threads. A quota of 8 cannot raise an affinity of 2, and "max", a zero quota or unreadable text
// leaves the affinity count as it is.
TEST(ScopedChunks, CpuQuotaCapsTheAffinityCount) {
  struct Case {
    std::size_t affinity;
    const char* cpu_max;
    std::size_t threads;
  };
  const Case cases[] = {{8, "max 100000\n", 8}, {8, "200000 100000\n", 2}, {8, "150000 100000", 2},
                        {2, "800000 100000", 2}, {8, "", 8},                {8, "junk", 8},
                        {8, "0 100000", 8}};
  for (const Case& c : cases) EXPECT_EQ(cap_by_cpu_max(c.affinity, c.cpu_max), c.threads) << c.cpu_max;
  EXPECT_GE(available_threads(), 1u);
}

}  // namespace
}  // namespace qdb

// The parallel chunk map: chunk layout and order, inherited control and
// profile, errors and aborts of workers. Also run under TSan.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <stdexcept>
#include <thread>

#include "query/parallel/parallel_map.h"
#include "query/control/query_control.h"
#include "query/profile/query_profile.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// Runs the parallel chunk maps and checks how chunks are cut, which thread runs them and which
// error the caller gets. The inputs hold their own index as value, so the first item of a chunk
// tells where it starts, and a lambda can make one chosen chunk fail, wait or poll. Query control
// and profile are not arguments of the lambdas; the maps must carry them from the calling thread
// to the workers. Worker count and refused thread starts outlast a map call, so each test that
// sets them puts them back to 0.
struct Span {
  std::size_t begin;
  std::size_t size;
  bool on_caller;
  friend bool operator==(const Span&, const Span&) = default;
};

std::vector<int> iota(std::size_t n) {
  std::vector<int> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<int>(i);
  return v;
}

TEST(ParallelMap, CutsContiguousChunksInOrder) {
  struct Case {
    std::size_t items;
    std::size_t chunks;
    std::vector<Span> spans;
  };
  // The chunk size is the item count divided by the chunk count, rounded up: 10 over 4 gives 3, 3,
  // 3, 1. More chunks than items gives one item each, and empty input still makes one call, on the
  // caller, with an empty chunk.
  const Case kCases[] = {
      {10, 4, {{0, 3, true}, {3, 3, false}, {6, 3, false}, {9, 1, false}}},
      {10, 20, {{0, 1, true}, {1, 1, false}, {2, 1, false}, {3, 1, false}, {4, 1, false},
                {5, 1, false}, {6, 1, false}, {7, 1, false}, {8, 1, false}, {9, 1, false}}},
      {10, 1, {{0, 10, true}}},
      {1, 8, {{0, 1, true}}},
      {0, 8, {{0, 0, true}}},
  };
  const auto caller = std::this_thread::get_id();
  for (const Case& c : kCases) {
    const std::vector<int> items = iota(c.items);
    auto out = parallel_map(items, c.chunks, [&](std::span<const int> chunk) -> Result<Span> {
      // front() on an empty span is undefined, so the empty case reports 0.
      const std::size_t begin = chunk.empty() ? 0 : static_cast<std::size_t>(chunk.front());
      return Span{begin, chunk.size(), std::this_thread::get_id() == caller};
    });
    ASSERT_TRUE(out) << c.items << "/" << c.chunks;
    EXPECT_EQ(*out, c.spans) << c.items << "/" << c.chunks;
  }
}

TEST(ParallelMap, ResultsConcatenateInInputOrder) {
  const std::vector<int> items = iota(100'003);
  auto out = parallel_map(items, 8, [](std::span<const int> chunk) -> Result<std::vector<long>> {
    std::vector<long> r;
    for (int x : chunk) r.push_back(static_cast<long>(x) * 3);
    return r;
  });
  ASSERT_TRUE(out);
  std::vector<long> all;
  for (auto& part : *out) all.insert(all.end(), part.begin(), part.end());
  ASSERT_EQ(all.size(), items.size());
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<long>(i) * 3);
}

TEST(ParallelMap, FirstErrorInChunkOrderWins) {
  const std::vector<int> items = iota(40);
  // Chunk 2 times out, chunk 3 meets a type error: chunk 2's error is the one.
  auto out = parallel_map(items, 4, [](std::span<const int> chunk) -> Result<int> {
    if (chunk.front() == 20) return Unexpected(EngineError::timeout(1, 0));
    if (chunk.front() == 30) return Unexpected(EngineError::query("type mismatch"));
    return 0;
  });
  ASSERT_FALSE(out);
  // The error is picked by chunk position, not by which worker finished first.
  EXPECT_EQ(out.error().kind(), EngineError::Kind::Timeout);
}

TEST(ParallelMap, WorkerAbortBecomesAQueryError) {
  const std::vector<int> items = iota(40);
  auto out = parallel_map(items, 4, [](std::span<const int> chunk) -> Result<int> {
    // Chunk 1 runs on a worker, where an exception that left the thread function would end the
    // process; the map has to catch it and return an error, which does not carry the exception's
    // own text.
    if (chunk.front() == 10) throw std::runtime_error("boom");
    return 0;
  });
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "query error: a parallel query worker panicked");
}

TEST(ParallelMap, CallersOwnAbortIsRaisedAfterTheJoins) {
  const std::vector<int> items = iota(40);
  std::atomic<int> ended{0};
  EXPECT_THROW(
      {
        auto out = parallel_map(items, 4, [&](std::span<const int> chunk) -> Result<int> {
          if (chunk.front() == 0) throw std::logic_error("caller chunk");
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          ended.fetch_add(1);
          return 0;
        });
        (void)out;
      },
      std::logic_error);
  // All three workers ended before the caller's exception came out, although chunk 0 threw while
  // they slept. A worker that outlived the map could touch captured locals after they are gone.
  EXPECT_EQ(ended.load(), 3);
}

// Chunks that poll until stopped: they end only through the query control or
// the stop flag.
Result<int> poll_forever(std::span<const int>) {
  for (std::uint64_t i = 0; i < (std::uint64_t{1} << 40); ++i) QDB_TRY(poll_query_control());
  return 0;
}

TEST(ParallelMap, CancellationReachesEveryWorker) {
  auto control = std::make_shared<QueryControl>();
  // poll_query_control takes no argument, so it finds the control through this installation;
  // workers see it only if the map hands it on.
  ControlInstall installed(control);
  const std::vector<int> items = iota(8);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    control->cancel();
  });
  std::atomic<int> terminated{0};
  auto out = parallel_map(items, 8, [&](std::span<const int> chunk) -> Result<int> {
    auto r = poll_forever(chunk);
    if (!r && r.error().kind() == EngineError::Kind::Terminated) terminated.fetch_add(1);
    return r;
  });
  // Joined before the assertions: a failing ASSERT returns, and destroying a joinable thread ends
  // the process.
  canceller.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), EngineError::Kind::Terminated);
  // All eight chunks, the caller's too, report Terminated rather than a mere stop because of a
  // sibling.
  EXPECT_EQ(terminated.load(), 8);
}

class StepClock final : public Clock {
 public:
  std::uint64_t wall_nanos() const override { return now.load(); }
  std::uint64_t mono_nanos() const override { return now.load(); }
  // Atomic because one thread moves the time while the workers read it.
  std::atomic<std::uint64_t> now{1'000};
};

TEST(ParallelMap, DeadlineReachesEveryWorker) {
  StepClock clock;
  // The limit is 2.5 s, which the error below returns as 2 whole seconds and 500'000'000 ns;
  // moving the clock to 3 s passes it.
  auto control = std::make_shared<QueryControl>(clock, 2'500'000'000);
  ControlInstall installed(control);
  const std::vector<int> items = iota(6);
  std::atomic<int> timed_out{0};
  std::thread mover([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    clock.now.store(3'000'000'000);
  });
  auto out = parallel_map(items, 6, [&](std::span<const int> chunk) -> Result<int> {
    auto r = poll_forever(chunk);
    if (!r && r.error().kind() == EngineError::Kind::Timeout) timed_out.fetch_add(1);
    return r;
  });
  mover.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), EngineError::Kind::Timeout);
  EXPECT_EQ(out.error().number(), 2u);
  EXPECT_EQ(out.error().timeout_nanos(), 500'000'000u);
  // Every chunk saw the deadline or gave up once a sibling had.
  EXPECT_GE(timed_out.load(), 1);
}

TEST(ParallelMap, AFailingChunkStopsTheOthers) {
  const std::vector<int> items = iota(4);
  auto out = parallel_map(items, 4, [](std::span<const int> chunk) -> Result<int> {
    if (chunk.front() == 2) return Unexpected(EngineError::query("chunk 2 failed"));
    // No control is installed here, so the other chunks end early only through the stop flag set
    // by the failure. Chunk 0 polls on the caller, so the flag must be gone from that thread after
    // the map.
    return poll_forever(chunk);
  });
  ASSERT_FALSE(out);
  // The chunks that gave up do not hide the real failure behind them.
  EXPECT_EQ(out.error().to_string(), "query error: chunk 2 failed");
  // Outside a map nothing stops a poll.
  EXPECT_TRUE(poll_query_control());
}

TEST(ParallelMap, RefusedThreadsRunTheirChunksOnTheCaller) {
  const std::vector<int> items = iota(40);
  const auto caller = std::this_thread::get_id();
  fail_next_worker_starts(2);
  auto out = parallel_map(items, 4, [&](std::span<const int> chunk) -> Result<Span> {
    return Span{static_cast<std::size_t>(chunk.front()), chunk.size(), std::this_thread::get_id() == caller};
  });
  fail_next_worker_starts(0);
  ASSERT_TRUE(out);
  // Chunks 1 and 2 were refused a thread; chunk 3 got one.
  EXPECT_EQ(*out, (std::vector<Span>{{0, 10, true}, {10, 10, true}, {20, 10, true}, {30, 10, false}}));
}

TEST(ParallelMap, WorkersDoNotSplitAgain) {
  const std::vector<int> items = iota(100'000);
  set_query_worker_count(4);
  EXPECT_EQ(parallel_chunks_for(items.size()), 4u);
  auto out = parallel_map(items, 4, [](std::span<const int> chunk) -> Result<std::size_t> {
    // 25'000 items times 10 would be worth 4 chunks outside a map; inside one the answer is 1, in
    // the caller's chunk as well, so nested maps do not multiply threads.
    return parallel_chunks_for(chunk.size() * 10);
  });
  set_query_worker_count(0);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (std::vector<std::size_t>{1, 1, 1, 1}));
}

TEST(ParallelMap, ChunkCountsAndTheThreadSetting) {
  struct Case {
    std::string_view setting;
    std::uint32_t workers;
  };
  // Numbers above the limit, even one too big for a 64-bit integer, are clamped, while words and
  // negative numbers give 0, the same as an unset variable.
  const Case kSettings[] = {{"4", 4}, {"0", 0}, {"1000", kMaxQueryThreads}, {"99999999999999999999", kMaxQueryThreads},
                            {"four", 0}, {"-2", 0}, {"", 0}};
  for (const Case& c : kSettings) {
    EXPECT_EQ(query_threads_setting(MapEnv(std::map<std::string, std::string>{{"QDB_QUERY_THREADS", std::string(c.setting)}})), c.workers)
        << c.setting;
  }
  EXPECT_EQ(query_threads_setting(MapEnv()), 0u);

  set_query_worker_count(6);
  EXPECT_EQ(parallel_chunks_for(4095), 1u);
  // Here the item count limits the split: 4096 items make 4 chunks of 1024 although 6 workers are
  // set. One item fewer does not split at all.
  EXPECT_EQ(parallel_chunks_for(4096), 4u);
  EXPECT_EQ(parallel_chunks_for(1'000'000), 6u);
  set_query_worker_count(1);
  EXPECT_EQ(parallel_chunks_for(1'000'000), 1u);
  // 0 means no fixed count; the automatic one lies between 1 and 8.
  set_query_worker_count(0);
  EXPECT_GE(parallel_chunks_for(1'000'000), 1u);
  EXPECT_LE(parallel_chunks_for(1'000'000), 8u);
}

TEST(ParallelMap, ProfileCountsFromEveryWorker) {
  set_query_worker_count(query_threads_setting(MapEnv(std::map<std::string, std::string>{{"QDB_QUERY_THREADS", "4"}})));
  const std::vector<int> rows = iota(5'000);
  const std::size_t chunks = parallel_chunks_for(rows.size());
  EXPECT_EQ(chunks, 4u);
  // Must exist before the map runs: the counting calls name no profile, yet their counts are read
  // back from this one.
  StatementProfile statement;
  std::mutex mu;
  std::set<std::thread::id> threads;
  auto out = parallel_map(rows, chunks, [&](std::span<const int> chunk) -> Result<std::size_t> {
    {
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
    }
    for (int r : chunk) {
      profile_count_candidate();
      if (r % 2 == 0) profile_count_materialised();
    }
    return chunk.size();
  });
  set_query_worker_count(0);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 4u);
  EXPECT_EQ(threads.size(), 4u);
  // The counts gathered by the chunks go into this entry, so the workers' share must have been
  // merged by the time the map returns. Of the values 0 to 4999, 2500 are even.
  profile_record_operator({"Match: AllNodesScan"}, rows.size(), 0, 0);
  const auto entries = statement.profile()->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].candidates, 5'000u);
  EXPECT_EQ(entries[0].materialised, 2'500u);
  EXPECT_EQ(entries[0].rows, 5'000u);
}

TEST(ParallelMap, BalancedMapHandsLaterChunksToAFreeThread) {
  const std::vector<int> items = iota(40 * kMinChunkItems);
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> last_ran{false};
  // The caller's own chunk waits for the last one: with each thread bound to
  // a fixed share, the last chunk would sit behind it.
  auto out = balanced_parallel_map(items, 2, [&](std::span<const int> chunk) -> Result<Span> {
    const bool on_caller = std::this_thread::get_id() == caller;
    if (chunk.front() == 0) {
      // The wait ends after about 10 s, so a map that binds the last chunk to the caller fails the
      // checks instead of hanging.
      for (int i = 0; i < 10'000 && !last_ran.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (chunk.back() == static_cast<int>(items.size()) - 1) last_ran.store(true);
    return Span{static_cast<std::size_t>(chunk.front()), chunk.size(), on_caller};
  });
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 2 * kChunksPerThread);
  std::size_t next = 0;
  for (std::size_t c = 0; c < out->size(); ++c) {
    EXPECT_EQ((*out)[c].begin, next) << c;
    next += (*out)[c].size;
    // While chunk 0 holds the caller, the one other thread has to take all the remaining chunks.
    EXPECT_EQ((*out)[c].on_caller, c == 0) << c;
  }
  EXPECT_EQ(next, items.size());
}

TEST(ParallelMap, BalancedMapTakesNoChunkAfterAFailure) {
  const std::vector<int> items = iota(40 * kMinChunkItems);
  std::atomic<int> ran{0};
  auto out = balanced_parallel_map(items, 2, [&](std::span<const int> chunk) -> Result<int> {
    ran.fetch_add(1);
    if (chunk.front() == 0) return poll_forever(chunk);
    return Unexpected(EngineError::query("second chunk failed"));
  });
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "query error: second chunk failed");
  // Whatever chunks were left, neither thread took a third one after the failure.
  EXPECT_EQ(ran.load(), 2);
}

}  // namespace
}  // namespace qdb

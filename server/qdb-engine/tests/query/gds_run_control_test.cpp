// The run control of graph-algorithm runs on a clock the test moves: the
// options' checks, the deadline and its carry, expiry by the clock and by a
// moved generation (per-node checks reading the clock on one call in 64),
// nested runs restoring the outer control and active_jobs, worker copies,
// reservations against the budget, and the worker count.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "query/control/query_control.h"
#include "query/gds/control/run_control.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

class ManualClock final : public Clock {
 public:
  std::uint64_t wall_nanos() const override { return mono; }
  std::uint64_t mono_nanos() const override { return mono; }
  std::uint64_t mono = 5'000'000'000;
};

Value config(std::vector<MapEntry> entries) { return Value::map(ValueMap(std::move(entries))); }

class RunControlTest : public ::testing::Test {
 protected:
  Result<RunControlGuard> start(const Value& c) { return RunControl::from_config(jobs_, &c.as_map(), clock_); }

  std::shared_ptr<GdsJobState> jobs_ = std::make_shared<GdsJobState>();
  ManualClock clock_;
};

TEST_F(RunControlTest, OptionsAreCheckedBeforeAnythingIsInstalled) {
  struct Case {
    std::vector<MapEntry> entries;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"timeoutMillis", Value::float64(1.5)}}, "expected an integer"},
      {{{"memoryLimitBytes", Value::string("1")}}, "expected an integer"},
      {{{"memoryLimitBytes", Value::integer(-1)}}, "memoryLimitBytes must be non-negative"},
      {{{"memoryLimitBytes", Value::integer(-1)}, {"timeoutMillis", Value::integer(-1)}},
       "memoryLimitBytes must be non-negative"},
      {{{"timeoutMillis", Value::integer(-5)}}, "timeoutMillis must be non-negative"},
  };
  for (const Case& c : cases) {
    auto g = start(config(c.entries));
    ASSERT_FALSE(g) << c.message;
    EXPECT_EQ(g.error().text(), c.message);
    EXPECT_EQ(g.error().kind(), EngineError::Kind::Query);
    EXPECT_FALSE(current_run_control());
    EXPECT_EQ(jobs_->active_jobs.load(), 0u);
  }
}

TEST_F(RunControlTest, DeadlineCarriesAndExpiresOnTheClock) {
  clock_.mono = 7'999'000'000;  // 7 s + 999 ms
  {
    auto g = start(config({{"timeoutMillis", Value::float64(1001.0)}}));
    ASSERT_TRUE(g);
    const auto deadline = current_run_control()->deadline();
    ASSERT_TRUE(deadline);
    EXPECT_EQ(*deadline, (MonoInstant{9, 0}));  // 999 ms + 1 ms carried into the seconds
    clock_.mono = 8'999'999'999;
    EXPECT_FALSE(run_control_expired());
    EXPECT_TRUE(check_run_control());
    clock_.mono = 9'000'000'000;  // reaching the deadline is expiry
    EXPECT_TRUE(run_control_expired());
    auto r = check_run_control();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "GDS computation cancelled or timed out");
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Query);
  }
  // The largest timeout still gives a deadline the clock never reaches.
  auto far = start(config({{"timeoutMillis", Value::integer(std::numeric_limits<std::int64_t>::max())}}));
  ASSERT_TRUE(far);
  EXPECT_TRUE(check_run_control());
  // No timeout: no deadline.
  auto none = start(config({}));
  ASSERT_TRUE(none);
  EXPECT_FALSE(current_run_control()->deadline());
}

TEST_F(RunControlTest, PerNodeChecksReadTheClockOnOneCallIn64ButTheGenerationAlways) {
  auto g = start(config({{"timeoutMillis", Value::integer(10)}}));
  ASSERT_TRUE(g);
  clock_.mono += 20'000'000;
  int passed = 0;
  while (check_run_control(RunCheck::Node)) ++passed;
  EXPECT_LT(passed, 64);
  EXPECT_FALSE(check_run_control(RunCheck::Pass));

  auto fresh = start(config({}));
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(check_run_control(RunCheck::Node));
  jobs_->cancel_generation.fetch_add(1);
  auto r = check_run_control(RunCheck::Node);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "GDS computation cancelled or timed out");
}

TEST_F(RunControlTest, NestedRunsRestoreTheOuterControlAndCount) {
  EXPECT_FALSE(run_control_expired());
  EXPECT_TRUE(check_run_control());
  auto outer = start(config({{"memoryLimitBytes", Value::integer(100)}}));
  ASSERT_TRUE(outer);
  const auto outer_budget = current_run_control()->budget();
  EXPECT_EQ(jobs_->active_jobs.load(), 1u);
  {
    auto inner = start(config({{"memoryLimitBytes", Value::integer(5)}}));
    ASSERT_TRUE(inner);
    EXPECT_EQ(jobs_->active_jobs.load(), 2u);
    EXPECT_EQ(current_run_control()->budget()->limit_bytes, 5u);
  }
  EXPECT_EQ(jobs_->active_jobs.load(), 1u);
  EXPECT_EQ(current_run_control()->budget(), outer_budget);

  // A worker carries a copy: same budget, its slot empty again afterwards,
  // active_jobs untouched.
  const std::optional<RunControl> copy = current_run_control();
  std::uint64_t seen_limit = 0;
  bool empty_after = false;
  std::thread worker([&] {
    auto previous = RunControl::enter_worker(copy);
    seen_limit = current_run_control()->budget()->limit_bytes;
    auto r = reserve_gds_buffer(60);
    EXPECT_TRUE(r);
    restore_thread_control(std::move(previous));
    empty_after = !current_run_control();
  });
  worker.join();
  EXPECT_EQ(seen_limit, 100u);
  EXPECT_TRUE(empty_after);
  EXPECT_EQ(outer_budget->reserved_bytes.load(), 0u);
  EXPECT_EQ(jobs_->active_jobs.load(), 1u);
}

TEST_F(RunControlTest, ReservationsCountAgainstTheBudget) {
  {
    auto free_run = reserve_gds_buffer(std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(free_run);  // no run current: nothing counted
  }
  auto g = start(config({{"memoryLimitBytes", Value::integer(1000)}}));
  ASSERT_TRUE(g);
  const auto budget = current_run_control()->budget();
  {
    auto all = reserve_gds_buffer(1000);
    ASSERT_TRUE(all);
    auto one = reserve_gds_buffer(1);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().text(), "GDS buffer reservation exceeds memoryLimitBytes");
    EXPECT_EQ(budget->reserved_bytes.load(), 1000u);
  }
  EXPECT_EQ(budget->reserved_bytes.load(), 0u);
  auto a = reserve_gds_buffer(400);
  auto b = reserve_gds_buffer(600);
  EXPECT_TRUE(a && b);
  BufferReservation moved = std::move(*a);
  EXPECT_EQ(budget->reserved_bytes.load(), 1000u);
  moved = BufferReservation();
  EXPECT_EQ(budget->reserved_bytes.load(), 600u);

  auto unlimited = start(config({}));
  ASSERT_TRUE(unlimited);
  auto huge = reserve_gds_buffer(std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(huge);
  // Without a limit only a sum beyond 64 bits is refused.
  auto overflow = reserve_gds_buffer(1);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().text(), "GDS buffer reservation exceeds memoryLimitBytes");
}

// A reservation charged as its structure grows takes from the run's
// memoryLimitBytes and the statement's budget together: a growth either
// fails leaving both as they were, or takes from both; shrinking and
// dropping give back to both. (The statement's budget is taken in blocks.)
TEST_F(RunControlTest, AGrowingReservationTakesFromBothBudgetsOrNeither) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  auto statement = std::make_shared<ByteBudget>(15 * kMiB, "QDB_QUERY_MAX_MEMORY");
  const ControlInstall installed(QueryControl::create(std::nullopt, statement));
  auto g = start(config({{"memoryLimitBytes", Value::integer(10 * kMiB)}}));
  ASSERT_TRUE(g);
  const auto run = current_run_control()->budget();
  auto held = reserve_gds_buffer(0);
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->grow(6 * kMiB));
  ASSERT_TRUE(held->grow(4 * kMiB));
  const auto past_limit = held->grow(1);
  ASSERT_FALSE(past_limit);
  EXPECT_EQ(past_limit.error().text(), "GDS buffer reservation exceeds memoryLimitBytes");
  EXPECT_EQ(held->bytes(), 10 * kMiB);
  EXPECT_EQ(run->reserved_bytes.load(), 10 * kMiB);
  EXPECT_EQ(statement->used(), 10 * kMiB);
  held->shrink(7 * kMiB);
  EXPECT_EQ(run->reserved_bytes.load(), 3 * kMiB);
  EXPECT_LE(statement->used(), 4 * kMiB);
  {
    // Another charge of the statement leaves too little of its budget.
    ByteCharge other(statement);
    ASSERT_TRUE(other.add(10 * kMiB));
    const std::uint64_t used = statement->used();
    const auto past_statement = held->grow(5 * kMiB);
    ASSERT_FALSE(past_statement);
    EXPECT_EQ(past_statement.error().text(),
              fmt::format("the statement needs more memory than QDB_QUERY_MAX_MEMORY ({} bytes) allows", 15 * kMiB));
    EXPECT_EQ(run->reserved_bytes.load(), 3 * kMiB);
    EXPECT_EQ(statement->used(), used);
  }
  held->shrink(10 * kMiB);  // more than it holds: gives back what it has
  EXPECT_EQ(held->bytes(), 0u);
  EXPECT_EQ(run->reserved_bytes.load(), 0u);
  *held = BufferReservation();
  EXPECT_EQ(statement->used(), 0u);
}

TEST(GdsConcurrency, SmallWorkRunsSerially) {
  const auto with = [](Value v) { return Value::map(ValueMap({{"concurrency", std::move(v)}})); };
  const Value eight = with(Value::integer(8));
  EXPECT_EQ(*gds_concurrency(&eight.as_map(), 32767), 1u);
  const unsigned wide = *gds_concurrency(&eight.as_map(), 32768);
  EXPECT_GE(wide, 1u);
  EXPECT_LE(wide, 8u);
  const Value one = with(Value::integer(1));
  EXPECT_EQ(*gds_concurrency(&one.as_map(), 1u << 30), 1u);
  const Value many = with(Value::integer(1000));
  EXPECT_LE(*gds_concurrency(&many.as_map(), 1u << 30), 64u);
  const Value zero = with(Value::integer(0));
  EXPECT_EQ(gds_concurrency(&zero.as_map(), 1).error().text(), "concurrency must be positive");
  EXPECT_EQ(*gds_concurrency(nullptr, 1u << 30), 1u);
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb

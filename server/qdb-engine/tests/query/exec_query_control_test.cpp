// The statement's query control: deadlines from an injectable clock,
// cancellation, the per-thread slot, and long evaluations that it stops.
#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "exec_test_util.h"
#include "query/control/query_control.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::ExecDb;
using testing::eval_text;

// A monotonic clock that moves only when told to, or by a step on every
// reading; it counts its readings.
class TestClock final : public Clock {
 public:
  explicit TestClock(std::uint64_t start = 5'000'000'000, std::uint64_t step = 0) : now_(start), step_(step) {}
  std::uint64_t wall_nanos() const override { return now_.load(); }
  std::uint64_t mono_nanos() const override {
    reads_.fetch_add(1);
    return now_.fetch_add(step_);
  }
  void advance(std::uint64_t nanos) { now_.fetch_add(nanos); }
  std::uint64_t reads() const { return reads_.load(); }

 private:
  mutable std::atomic<std::uint64_t> now_;
  std::uint64_t step_;
  mutable std::atomic<std::uint64_t> reads_{0};
};

TEST(QueryControlTest, DeadlinesComeFromTheClock) {
  TestClock clock(5'000'000'000);
  const QueryControl c(clock, QueryTimeout{2, 500'000'000});
  ASSERT_TRUE(c.deadline());
  EXPECT_EQ(*c.deadline(), (MonoInstant{7, 500'000'000}));
  EXPECT_EQ(*c.timeout(), (QueryTimeout{2, 500'000'000}));
  EXPECT_TRUE(check_deadline(c));
  clock.advance(2'499'999'999);
  EXPECT_TRUE(check_deadline(c));
  clock.advance(1);
  const auto r = check_deadline(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineError::Kind::Timeout);
  EXPECT_EQ(r.error().to_string(), "the statement exceeded its time limit of 2500 ms and was stopped");
  // A timed-out control stays timed out.
  EXPECT_FALSE(check_deadline(c));
}

TEST(QueryControlTest, TimeoutsAreNormalisedAndBoundedByTheClock) {
  TestClock clock(5'000'000'000);
  // Nanoseconds of a second or more carry into the seconds.
  const QueryControl carried(clock, QueryTimeout{1, 2'600'000'000u});
  EXPECT_EQ(*carried.timeout(), (QueryTimeout{3, 600'000'000}));
  EXPECT_EQ(*carried.deadline(), (MonoInstant{8, 600'000'000}));
  // A deadline beyond the clock's range means no time limit at all.
  const QueryControl huge(clock, QueryTimeout{~std::uint64_t{0}, 0});
  EXPECT_FALSE(huge.deadline());
  EXPECT_FALSE(huge.timeout());
  clock.advance(std::uint64_t{1} << 62);
  EXPECT_TRUE(check_deadline(huge));
  // Without a timeout nothing times out, but cancellation still stops it.
  QueryControl none(clock, std::nullopt);
  EXPECT_TRUE(check_deadline(none));
  none.cancel();
  EXPECT_EQ(check_deadline(none).error().kind(), EngineError::Kind::Terminated);
}

TEST(QueryControlTest, TimeoutMessagesAreWholeMilliseconds) {
  TestClock clock;
  const QueryControl zero(clock, QueryTimeout{0, 0});
  EXPECT_EQ(check_deadline(zero).error().to_string(),
            "the statement exceeded its time limit of 0 ms and was stopped");
  const QueryControl small(clock, QueryTimeout{0, 1'500'000});
  clock.advance(2'000'000);
  EXPECT_EQ(check_deadline(small).error().to_string(),
            "the statement exceeded its time limit of 1 ms and was stopped");
}

TEST(QueryControlTest, CancellationWinsOverTheDeadline) {
  TestClock clock;
  QueryControl c(clock, QueryTimeout{0, 0});
  c.cancel();
  EXPECT_EQ(check_deadline(c).error().kind(), EngineError::Kind::Terminated);
  EXPECT_EQ(check_deadline(c).error().to_string(), "the statement was terminated");
}

// A yield stops the statement's polls until it is taken back, and is noted;
// the check a commit or a gate wait makes ignores it, and cancellation stays.
TEST(QueryControlTest, AYieldStopsPollsUntilTakenBack) {
  std::thread([] {
    auto c = std::make_shared<QueryControl>();
    ControlInstall installed(c);
    c->request_yield();
    EXPECT_FALSE(c->yielded());
    for (const auto& stopped : {poll_query_control(), check_query_control()}) {
      ASSERT_FALSE(stopped);
      EXPECT_EQ(stopped.error().kind(), EngineError::Kind::Terminated);
    }
    EXPECT_TRUE(c->yielded());
    EXPECT_TRUE(c->check());
    EXPECT_FALSE(c->cancelled());
    c->clear_yield();
    EXPECT_FALSE(c->yielded());
    EXPECT_TRUE(poll_query_control());
    EXPECT_TRUE(check_query_control());
    c->cancel();
    c->request_yield();
    c->clear_yield();
    EXPECT_TRUE(c->cancelled());
    EXPECT_FALSE(poll_query_control());
  }).join();
}

TEST(QueryControlTest, PollsCountOnlyWhenThereIsADeadline) {
  std::thread([] {
    EXPECT_TRUE(poll_query_control());
    EXPECT_EQ(query_control_polls(), 0u);
    {
      ControlInstall installed(std::make_shared<QueryControl>());
      for (int i = 0; i < 100; ++i) EXPECT_TRUE(poll_query_control());
      EXPECT_EQ(query_control_polls(), 0u);
    }
    TestClock clock;
    auto c = std::make_shared<QueryControl>(clock, QueryTimeout{1, 0});
    ControlInstall installed(c);
    clock.advance(1'000'000'000);
    // The deadline has passed: check_query_control sees it at once, polls on
    // the 64th only.
    EXPECT_FALSE(check_query_control());
    for (int i = 1; i < 64; ++i) EXPECT_TRUE(poll_query_control()) << i;
    const auto r = poll_query_control();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Timeout);
    EXPECT_EQ(query_control_polls(), 64u);
  }).join();
}

TEST(QueryControlTest, TheInstalledFlagGuardsTheCurrentControl) {
  std::thread([] {
    auto c = std::make_shared<QueryControl>();
    EXPECT_EQ(current_query_control(), nullptr);
    // Putting a control in the slot alone does not make it current.
    EXPECT_EQ(install_query_control(c), nullptr);
    EXPECT_EQ(current_query_control(), nullptr);
    EXPECT_TRUE(check_query_control());
    c->cancel();
    EXPECT_FALSE(poll_query_control());  // polls look at the slot itself
    install_query_control(nullptr);
    {
      ControlInstall installed(c);
      EXPECT_EQ(current_query_control(), c);
      EXPECT_FALSE(check_query_control());
    }
    EXPECT_EQ(current_query_control(), nullptr);
  }).join();
}

TEST(QueryControlTest, WorkersRestoreTheirSlotAlsoWhenUnwinding) {
  std::thread([] {
    auto outer = std::make_shared<QueryControl>();
    auto inherited = std::make_shared<QueryControl>();
    ControlInstall installed(outer);
    parallel_worker_main(inherited, [&] { EXPECT_EQ(current_query_control(), inherited); });
    EXPECT_EQ(current_query_control(), outer);
    EXPECT_THROW(parallel_worker_main(inherited, [] { throw std::runtime_error("chunk"); }), std::runtime_error);
    EXPECT_EQ(current_query_control(), outer);
    // Without an inherited control the slot is not touched.
    parallel_worker_main(nullptr, [&] { EXPECT_EQ(current_query_control(), outer); });
  }).join();
}

// ---- long evaluations stop promptly ----

class StoppedEvaluationTest : public ::testing::Test {
 protected:
  // Evaluates with a control installed on a thread of its own.
  Result<Value> eval_with(std::shared_ptr<QueryControl> control, std::string_view text, const Params& params = {}) {
    Result<Value> out = Value();
    std::thread([&] {
      ControlInstall installed(control);
      out = eval_text(db_.view(), text, {}, params);
    }).join();
    return out;
  }

  ExecDb db_;
};

TEST_F(StoppedEvaluationTest, CancellationStopsRangesComprehensionsAndMatches) {
  auto c = std::make_shared<QueryControl>();
  c->cancel();
  std::vector<Value> items(100000, Value::integer(1));
  const Params params{{"list", Value::list(items)}, {"text", Value::string(std::string(1 << 24, 'a'))}};
  for (const char* text : {"range(1, 10000000)", "[x IN $list | x * 2]", "reduce(s = 0, x IN $list | s + x)",
                           "all(x IN $list WHERE x > 0)", "$text =~ '(a|b)*c'"}) {
    const auto r = eval_with(c, text, params);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Terminated) << text;
  }
}

TEST_F(StoppedEvaluationTest, ADeadlineStopsLongEvaluationsPromptly) {
  std::vector<Value> items(1000000, Value::integer(1));
  const Params params{{"list", Value::list(items)}, {"text", Value::string(std::string(std::size_t{1} << 26, 'a'))}};
  for (const char* text : {"range(1, 50000000)", "[x IN $list WHERE x > 0]", "$text =~ '(a|b)*c'"}) {
    // Each reading of the clock moves it on by 10 ms: the 1 s deadline passes
    // at the 100th reading, long before the work would end.
    TestClock clock(1'000'000'000, 10'000'000);
    const auto r = eval_with(std::make_shared<QueryControl>(clock, QueryTimeout{1, 0}), text, params);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Timeout) << text;
    EXPECT_LE(clock.reads(), 110u) << text;
  }
}

TEST_F(StoppedEvaluationTest, AMatchNotStoppedGivesItsAnswer) {
  const Params params{{"text", Value::string(std::string(std::size_t{1} << 20, 'a') + "c")}};
  auto c = std::make_shared<QueryControl>();
  const auto r = eval_with(c, "$text =~ '(a|b)*c'", params);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, Value::boolean(true));
}

// The quadratic text comparisons stop with the statement: a text of 2M
// characters against 1,000 would take billions of steps.
TEST_F(StoppedEvaluationTest, TextDistancesStopWithTheStatement) {
  const Params params{{"long", Value::string(std::string(std::size_t{1} << 21, 'a'))},
                      {"short", Value::string(std::string(1000, 'b'))}};
  for (const char* text : {"apoc.text.levenshteinDistance($long, $short)",
                           "apoc.text.levenshteinSimilarity($short, $long)",
                           "apoc.text.jaroWinklerDistance($long, $short)",
                           "apoc.text.regexGroups($long, '(a|b)*c')"}) {
    auto cancelled = std::make_shared<QueryControl>();
    cancelled->cancel();
    const auto r = eval_with(cancelled, text, params);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Terminated) << text;
    // Every reading moves the clock past the 1 s deadline.
    TestClock clock(1'000'000'000, 1'000'000'000);
    const auto t = eval_with(std::make_shared<QueryControl>(clock, QueryTimeout{1, 0}), text, params);
    ASSERT_FALSE(t) << text;
    EXPECT_EQ(t.error().kind(), EngineError::Kind::Timeout) << text;
  }
}

}  // namespace
}  // namespace qdb

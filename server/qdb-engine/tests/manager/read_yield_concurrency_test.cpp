// Reads that give way to writers, as the server runs them: writers through
// the gate's exclusive lease and the database's write side, readers through
// snapshot leases in attempts that yield to a coming writer and run again.
// A writer gets in while a read runs, however many come; a read still
// answers under writers back to back; and readers checking what one version must show (the sum of moved
// amounts, the same balances in every statement of a read transaction)
// never see a torn or later state, on every engine. Meant to run under TSan
// too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "db/database.h"
#include "db/read_versions.h"
#include "db_test_util.h"
#include "manager/database_handle.h"
#include "query/exec/statement_entry.h"
#include "query/parser/statement.h"
#include "temp_dir.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using namespace std::chrono_literals;
using testing::TempDir;

constexpr int kAccounts = 8;
constexpr std::int64_t kTotal = 100 * kAccounts;

// A read that runs until it is stopped.
constexpr std::string_view kEndless =
    "UNWIND range(1, 100000) AS a UNWIND range(1, 100000) AS b WITH a WHERE a < 0 RETURN a";

class ReadYieldTest : public ::testing::TestWithParam<StorageEngine> {
 protected:
  void SetUp() override {
    exec::install_cypher_executor();
    auto opened = testing::open_durable(tmp_ / "db", GetParam(), Durability::Buffered);
    ASSERT_TRUE(opened) << opened.error().to_string();
    db_ = std::make_shared<LockedDatabase>(std::move(*opened));
    auto made = write("UNWIND range(1, " + std::to_string(kAccounts) + ") AS i CREATE (:A {i: i, b: 100})", {});
    ASSERT_TRUE(made) << made.error().to_string();
  }
  void TearDown() override {
    db_.reset();
    install_statement_executor(nullptr);
  }

  static Query parsed(std::string_view text) {
    auto q = parse_query(text);
    EXPECT_TRUE(q) << text;
    return q ? std::move(*q) : Query{};
  }

  // An auto-commit write as the server runs it.
  Result<StatementResult> write(std::string_view text, const Params& params) {
    const auto control = QueryControl::create(std::nullopt);
    const Query q = parsed(text);
    HandleLease lease = QDB_TRY(handle_->acquire_exclusive_until(*control));
    const ControlInstall installed(control);
    DatabaseWriteGuard guard = handle_->write_database(db_);
    return guard->run_autocommit(q, params);
  }

  // A read at the latest version, giving way to writers.
  Result<StatementResult> read(const std::shared_ptr<QueryControl>& control, std::string_view text) {
    const Query q = parsed(text);
    HandleLease lease = QDB_TRY(handle_->acquire_snapshot_until(*control));
    const ControlInstall installed(control);
    return run_yielding_read(*handle_, db_, *control, true, [&](DatabaseReadGuard& guard) {
      return guard->run_read_only_at(guard->committed_version(), q, {});
    });
  }

  TempDir tmp_;
  std::shared_ptr<DatabaseHandle> handle_ = DatabaseHandle::create();
  SharedDatabase db_;
};

// The read gives way to every writer while it runs, well past kReadYields:
// a spared attempt holds a writer back only for a while.
TEST_P(ReadYieldTest, AWriterGetsInWhileAReadRunsHoweverManyCome) {
  constexpr int kWrites = 3 * kReadYields;
  const auto control = QueryControl::create(std::nullopt);
  auto reader = std::async(std::launch::async, [&] { return read(control, kEndless); });
  const std::uint64_t yields_before = read_yields();
  for (int i = 0; i < kWrites; ++i) {
    // Each write once the read runs again (back to back, the writes would
    // each take the lock before the read is back, and none would need it to
    // yield).
    while (db_->yielding_readers() == 0) std::this_thread::sleep_for(1ms);
    auto written = write("CREATE (:W)", {});
    ASSERT_TRUE(written) << written.error().to_string();
    EXPECT_EQ(reader.wait_for(0s), std::future_status::timeout) << "the read ended before write " << i;
  }
  EXPECT_EQ(read_yields() - yields_before, static_cast<std::uint64_t>(kWrites));
  control->cancel();
  auto stopped = reader.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), EngineError::Kind::Terminated) << stopped.error().to_string();
  auto count = read(QueryControl::create(std::nullopt), "MATCH (w:W) RETURN count(w)");
  ASSERT_TRUE(count) << count.error().to_string();
  EXPECT_EQ(count->rows.at(0).at(0), Value::integer(kWrites));
}

// Writers back to back leave an attempt no room, yet a read longer than the
// first grace answers: a spared attempt long enough comes, and runs to its
// end while they commit.
TEST_P(ReadYieldTest, AReadAnswersUnderWritersBackToBack) {
  std::atomic<bool> answered{false};
  std::atomic<bool> out_of_time{false};
  std::jthread writer([&] {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!answered.load()) {
      if (std::chrono::steady_clock::now() > until) {
        out_of_time.store(true);
        return;
      }
      auto written = write("CREATE (:W)", {});
      ASSERT_TRUE(written) << written.error().to_string();
    }
  });
  const auto control = QueryControl::create(std::nullopt);
  auto lease = handle_->acquire_snapshot_until(*control);
  ASSERT_TRUE(lease);
  const ControlInstall installed(control);
  int attempts = 0;
  // Each attempt reads for twice the first grace, giving up once asked to
  // yield.
  auto out = run_yielding_read(*handle_, db_, *control, true, [&](DatabaseReadGuard& guard) -> Result<Value> {
    ++attempts;
    const auto until = std::chrono::steady_clock::now() + 2 * kReadGrace;
    while (std::chrono::steady_clock::now() < until) {
      QDB_TRY(check_query_control());
      std::this_thread::sleep_for(100us);
    }
    auto n = guard->run_read_only_at(guard->committed_version(), parsed("MATCH (w:W) RETURN count(w)"), {});
    if (!n) return Unexpected(n.error());
    return n->rows.at(0).at(0);
  });
  answered.store(true);
  writer.join();
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_FALSE(out_of_time.load()) << "the read answered only once the writers stopped, after " << attempts
                                   << " attempts";
  EXPECT_GT(out->as_int(), 0);
  // The first spared attempt was too short.
  EXPECT_GT(attempts, 2 * kReadYields);
}

// Writers move amounts between random accounts, one auto-commit statement a
// move; readers sum the balances many times over within one statement (all
// sums of one answer must be the total), and read transactions pin a
// version whose balances every one of their statements must show alike.
TEST_P(ReadYieldTest, ReadersSeeOneWholeVersionWhileWritersCommit) {
  constexpr int kWriters = 2, kMoves = 120, kReaders = 2, kPinned = 2;
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  std::atomic<int> reads{0};
  const std::uint64_t yields_before = read_yields();
  std::vector<std::jthread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 rng(static_cast<std::uint32_t>(w + 1));
      std::uniform_int_distribution<int> account(1, kAccounts);
      for (int i = 0; i < kMoves; ++i) {
        const int from = account(rng);
        const int to = from % kAccounts + 1;
        Params p;
        p.emplace("from", Value::integer(from));
        p.emplace("to", Value::integer(to));
        p.emplace("m", Value::integer(i % 7 + 1));
        auto moved = write("MATCH (x:A {i: $from}), (y:A {i: $to}) SET x.b = x.b - $m, y.b = y.b + $m", p);
        if (!moved) {
          ADD_FAILURE() << moved.error().to_string();
          failures.fetch_add(1);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200 + 100 * w));
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      while (writing.load()) {
        auto sums = read(QueryControl::create(std::nullopt),
                         "UNWIND range(1, 400) AS k MATCH (a:A) WITH k, sum(a.b) AS s RETURN min(s), max(s)");
        if (!sums || sums->rows.at(0) != std::vector<Value>{Value::integer(kTotal), Value::integer(kTotal)}) {
          ADD_FAILURE() << (sums ? "torn sums" : sums.error().to_string());
          failures.fetch_add(1);
        }
        reads.fetch_add(1);
      }
    });
  }
  for (int r = 0; r < kPinned; ++r) {
    threads.emplace_back([&] {
      const Query q = parsed(
          "UNWIND range(1, 200) AS k MATCH (a:A) WITH a.i AS i, collect(DISTINCT a.b) AS bs RETURN i, bs ORDER BY i");
      while (writing.load()) {
        const auto control = QueryControl::create(std::nullopt);
        auto lease = handle_->acquire_snapshot_until(*control);
        ASSERT_TRUE(lease);
        const auto [version, registration] = handle_->read_database(db_)->read_versions().begin_read_snapshot();
        lease->release();
        std::optional<std::vector<std::vector<Value>>> first;
        for (int statement = 0; statement < 3; ++statement) {
          auto held = handle_->acquire_snapshot_until(*control);
          ASSERT_TRUE(held);
          const ControlInstall installed(control);
          auto out = run_yielding_read(*handle_, db_, *control, true, [&](DatabaseReadGuard& guard) {
            return guard->run_read_only_at(version, q, {});
          });
          if (!out) {
            ADD_FAILURE() << out.error().to_string();
            failures.fetch_add(1);
            break;
          }
          std::int64_t sum = 0;
          for (const auto& row : out->rows) {
            // One balance per account within the statement.
            if (row.at(1).as_list().size() != 1) failures.fetch_add(1);
            if (!row.at(1).as_list().empty()) sum += row.at(1).as_list()[0].as_int();
          }
          if (sum != kTotal) failures.fetch_add(1);
          if (!first) first = out->rows;
          if (out->rows != *first) failures.fetch_add(1);
          std::this_thread::sleep_for(1ms);
        }
        handle_->read_database(db_)->snapshots().release(registration);
        reads.fetch_add(1);
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) threads[static_cast<std::size_t>(w)].join();
  writing.store(false);
  threads.clear();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(reads.load(), kReaders + kPinned);
  // The readers did give way: the answers above crossed commits.
  EXPECT_GT(read_yields(), yields_before);
  auto sum = read(QueryControl::create(std::nullopt), "MATCH (a:A) RETURN sum(a.b)");
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->rows.at(0).at(0), Value::integer(kTotal));
}

INSTANTIATE_TEST_SUITE_P(Engines, ReadYieldTest,
                         ::testing::Values(StorageEngine::Resident, StorageEngine::Hybrid, StorageEngine::Paged),
                         [](const auto& info) { return std::string(testing::engine_env_name(info.param)); });

}  // namespace
}  // namespace qdb

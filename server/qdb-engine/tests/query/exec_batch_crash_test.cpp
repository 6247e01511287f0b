// A batched load killed with SIGKILL at a random moment: reopened, the
// database holds every statement the writer saw answered, and of the one
// running at the kill only whole batches, the first ones in order. The
// bodies are the load shapes made without their clauses per row (keyed
// ends with their relationship, lone nodes), and keyed ends in batches wide
// enough to be matched beside the writes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db_crash_harness.h"
#include "query/exec/statement_entry.h"
#include "query/parallel/parallel_map.h"
#include "query/parser/statement.h"
#include "temp_dir.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

constexpr std::int64_t kEnds = 500;
constexpr std::int64_t kRowsPerStatement = 1000;
constexpr std::int64_t kBatch = 100;
// Batches large enough for the ends to be matched on the workers while the
// writer makes the relationships of the window before.
constexpr std::int64_t kWideRows = 3000;
constexpr std::int64_t kWideBatch = 1500;

// The writer, in the child: the ends, then per step one statement of
// relationships and one of nodes, each step acknowledged on the pipe.
[[noreturn]] void batch_writer(const std::string& dir, StorageEngine engine, int fd) {
  exec::install_cypher_executor();
  set_query_worker_count(4);
  auto opened = testing::open_durable(dir, engine);
  if (!opened) _exit(3);
  Database& db = **opened;
  const auto run = [&](const std::string& text) {
    auto q = parse_query(text);
    if (!q) _exit(4);
    if (!db.run_autocommit(*q, {})) _exit(5);
  };
  run("CREATE INDEX FOR (n:P) ON (n.id)");
  run(fmt::format("UNWIND range(0, {}) AS i CALL {{ WITH i CREATE (:P {{id: i}}) }} IN TRANSACTIONS OF {} ROWS",
                  kEnds - 1, kBatch));
  for (std::uint64_t step = 0;; ++step) {
    const auto from = static_cast<std::int64_t>(step) * kRowsPerStatement;
    const std::int64_t to = from + kRowsPerStatement - 1;
    run(fmt::format("UNWIND range({0}, {1}) AS i CALL {{ WITH i MATCH (a:P {{id: i % {2}}}), "
                    "(b:P {{id: (i * 7 + 1) % {2}}}) CREATE (a)-[:K {{i: i}}]->(b) }} IN TRANSACTIONS OF {3} ROWS",
                    from, to, kEnds, kBatch));
    run(fmt::format("UNWIND range({}, {}) AS i CALL {{ WITH i CREATE (:U {{i: i}}) }} IN TRANSACTIONS OF {} ROWS",
                    from, to, kBatch));
    const auto wide = static_cast<std::int64_t>(step) * kWideRows;
    run(fmt::format("UNWIND range({0}, {1}) AS i CALL {{ WITH i MATCH (a:P {{id: i % {2}}}), "
                    "(b:P {{id: (i * 3 + 2) % {2}}}) CREATE (a)-[:W {{i: i}}]->(b) }} IN TRANSACTIONS OF {3} ROWS",
                    wide, wide + kWideRows - 1, kEnds, kWideBatch));
    if (::write(fd, &step, sizeof step) != static_cast<ssize_t>(sizeof step)) _exit(6);
  }
}

std::vector<std::vector<Value>> rows_of(Database& db, const char* text) {
  auto q = parse_query(text);
  EXPECT_TRUE(q) << text;
  if (!q) return {};
  auto r = db.run_autocommit(*q, {});
  EXPECT_TRUE(r) << text << ": " << r.error().to_string();
  return r ? std::move(r->rows) : std::vector<std::vector<Value>>{};
}

// The rows carry 0, 1, … in order, whole batches of them, and at least
// `acked` statements' worth.
void expect_whole_batches(const std::vector<std::vector<Value>>& rows, std::uint64_t acked, const char* what,
                          std::int64_t batch = kBatch, std::int64_t per_statement = kRowsPerStatement) {
  EXPECT_EQ(rows.size() % static_cast<std::size_t>(batch), 0u) << what << ": " << rows.size();
  EXPECT_GE(rows.size(), acked * static_cast<std::uint64_t>(per_statement)) << what;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_TRUE(Value::identical(rows[i][0], Value::integer(static_cast<std::int64_t>(i))))
        << what << ", row " << i << ": " << rows[i][0].to_text();
  }
}

class BatchCrashTest : public ::testing::TestWithParam<StorageEngine> {
 protected:
  void SetUp() override { exec::install_cypher_executor(); }
  void TearDown() override { install_statement_executor(nullptr); }
};

TEST_P(BatchCrashTest, AKilledLoadKeepsEveryAcknowledgedBatchWhole) {
  testing::TempDir tmp;
  const std::uint64_t seed = std::random_device{}();
  std::mt19937_64 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  const std::uint64_t acked =
      testing::crash_round(tmp / "db", GetParam(), rng, std::chrono::milliseconds(400), batch_writer);
  RecordProperty("acknowledged", std::to_string(acked));
  auto opened = testing::open_durable(tmp / "db", GetParam());
  ASSERT_TRUE(opened) << opened.error().to_string();
  Database& db = **opened;
  const auto rels = rows_of(db, "MATCH (a:P)-[r:K]->(b:P) RETURN r.i, a.id, b.id ORDER BY r.i");
  expect_whole_batches(rels, acked, "relationships");
  for (const auto& r : rels) {
    const std::int64_t i = r[0].as_int();
    ASSERT_TRUE(Value::identical(r[1], Value::integer(i % kEnds))) << i;
    ASSERT_TRUE(Value::identical(r[2], Value::integer((i * 7 + 1) % kEnds))) << i;
  }
  expect_whole_batches(rows_of(db, "MATCH (n:U) RETURN n.i ORDER BY n.i"), acked, "nodes");
  const auto wide = rows_of(db, "MATCH (a:P)-[r:W]->(b:P) RETURN r.i, a.id, b.id ORDER BY r.i");
  expect_whole_batches(wide, acked, "relationships of wide batches", kWideBatch, kWideRows);
  for (const auto& r : wide) {
    const std::int64_t i = r[0].as_int();
    ASSERT_TRUE(Value::identical(r[1], Value::integer(i % kEnds))) << i;
    ASSERT_TRUE(Value::identical(r[2], Value::integer((i * 3 + 2) % kEnds))) << i;
  }
  // Every relationship is counted once: none dangles or doubles.
  const auto count = rows_of(db, "MATCH ()-[r]->() RETURN count(r)");
  ASSERT_EQ(count.size(), 1u);
  const auto all = static_cast<std::int64_t>(rels.size() + wide.size());
  EXPECT_TRUE(Value::identical(count[0][0], Value::integer(all)));
}

INSTANTIATE_TEST_SUITE_P(Engines, BatchCrashTest, ::testing::Values(StorageEngine::Resident, StorageEngine::Paged),
                         [](const auto& info) { return std::string(testing::engine_env_name(info.param)); });

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb

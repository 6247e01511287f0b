// A batched load whose workers match the next batch's first window while
// the batch before commits: on a paged database where every commit starts
// or collects a flush, and with batches that fail while the next is being
// matched, the same rows, error and graph as on one worker. Threads meet
// here, so the binary runs under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "batch_load_test_util.h"
#include "db/database.h"
#include "db/fresh_writes.h"
#include "query/exec/statement_entry.h"
#include "query/parallel/parallel_map.h"
#include "query/parser/statement.h"
#include "storage/fault_fs.h"
#include "util/clock.h"
#include "util/env.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

constexpr std::int64_t kPersons = 2000;
constexpr std::int64_t kRows = 3000;

using Outcome = testing::BatchOutcome;
using testing::expect_same_rows;

// Row i links two persons; row 2300 (the second batch's last window) and
// row 2500 (the third batch's first) give a zero divisor in z and y.
Params load_rows() {
  return testing::link_rows(kRows, kPersons, [](std::int64_t i, ValueMap& m) {
    m.set("z", Value::integer(i == 2300 ? 0 : 1));
    m.set("y", Value::integer(i == 2500 ? 0 : 1));
  });
}

class BatchReadAhead : public testing::BatchLoadTest {};

// Monotonic time that moves a minute at every reading: every commit of a
// paged database finds a flush due, and starts one or collects the last.
class MinuteClock final : public Clock {
 public:
  std::uint64_t wall_nanos() const override { return 1'000'000'000; }
  std::uint64_t mono_nanos() const override { return now_ += 61'000'000'000; }

 private:
  // From the steady clock's now, which the store's last flush time reads.
  mutable std::uint64_t now_ = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
};

// The load's shape on a paged database whose every batch commit starts or
// collects a flush, or (`every_commit_flushes` false) whose batch commits
// need not wait for the relationships an applier still makes; `beside`
// counts those.
Outcome run_with_flushes(const std::string& text, const Params& params, bool every_commit_flushes = true,
                         std::uint64_t* beside = nullptr) {
  const MapEnv env;
  DatabaseOptions o = DatabaseOptions::durable("/db", env);
  o.engine = StorageEngine::Paged;
  auto opened = Database::open("f", std::move(o), std::nullopt, std::make_shared<FaultFileSystem>(), env);
  Outcome out;
  if (!opened) {
    ADD_FAILURE() << opened.error().to_string();
    return out;
  }
  Database& db = **opened;
  const auto rows = [&](const std::string& q, const Params& p = {}) -> Result<StatementResult> {
    auto parsed = parse_query(q);
    if (!parsed) return Unexpected(parsed.error());
    return db.run_autocommit(*parsed, p);
  };
  EXPECT_TRUE(rows("CREATE INDEX FOR (n:P) ON (n.id)"));
  EXPECT_TRUE(rows(fmt::format("UNWIND range(0, {}) AS i CREATE (:P {{id: i}})", kPersons - 1)));
  const MinuteClock clock;
  if (every_commit_flushes) db.set_clock(clock);
  const std::uint64_t before = db.fresh_writes().commits_beside_applier();
  if (auto r = rows(text, params)) {
    out.rows = std::move(r->rows);
  } else {
    out.error = r.error().to_string();
  }
  if (beside != nullptr) *beside = db.fresh_writes().commits_beside_applier() - before;
  db.set_clock(Clock::system());
  auto graph = rows("MATCH (a)-[r]->(b) RETURN a.id, type(r), properties(r), b.id ORDER BY r.i");
  EXPECT_TRUE(graph) << graph.error().to_string();
  if (graph) out.graph = std::move(graph->rows);
  return out;
}

TEST_F(BatchReadAhead, TheNextBatchMatchedThroughACommitAnswersAsOnOneWorker) {
  const Params params = load_rows();
  const auto body = [](const char* divisor) {
    return fmt::format("WITH row MATCH (a:P {{id: toInteger(toString(row.a))}}), (b:P {{id: row.b}}) "
                       "CREATE (a)-[:K {{i: row.since, w: 10 / {}}}]->(b)",
                       divisor);
  };
  struct Case {
    const char* divisor;
    const char* tail;
    const char* error;  // a part of it; empty: none
  };
  const Case cases[] = {
      {"1", "", ""},
      // A batch fails while the workers match the next one's first window.
      {"row.z", "", "/ by zero"},
      {"row.z", "ON ERROR CONTINUE REPORT STATUS AS s RETURN row.since AS i, s.committed AS ok, s.errorMessage AS e",
       ""},
      {"row.z", "ON ERROR BREAK", ""},
      // The next batch fails in the window matched during the commit.
      {"row.y", "ON ERROR CONTINUE", ""},
  };
  std::vector<std::pair<std::string, const char*>> statements;
  for (const Case& c : cases) {
    statements.emplace_back(
        fmt::format("UNWIND $rows AS row CALL {{ {} }} IN TRANSACTIONS OF 1200 ROWS {}", body(c.divisor), c.tail),
        c.error);
  }
  // Batches longer than the rows matched in one go: each is matched in
  // several windows, the next started while the one before is written; row
  // 37000 fails in the second batch's last window.
  statements.emplace_back(
      "UNWIND range(0, 39999) AS i CALL { WITH i MATCH (a:P {id: i % 2000}), (b:P {id: (i * 7) % 2000}) "
      "CREATE (a)-[:K {i: i, w: 10 / (i - 37000)}]->(b) } IN TRANSACTIONS OF 20000 ROWS ON ERROR CONTINUE",
      "");
  for (const auto& [text, error] : statements) {
    set_query_worker_count(1);
    const Outcome serial = run_with_flushes(text, params);
    if (*error == '\0') {
      EXPECT_EQ(serial.error, "") << text;
    } else {
      EXPECT_NE(serial.error.find(error), std::string::npos) << text << ": " << serial.error;
    }
    EXPECT_FALSE(serial.graph.empty()) << text << ": nothing written";
    for (const std::uint32_t workers : {2u, 4u}) {
      set_query_worker_count(workers);
      const Outcome ahead = run_with_flushes(text, params);
      const std::string what = fmt::format("{} ({} workers)", text, workers);
      EXPECT_EQ(serial.error, ahead.error) << what;
      expect_same_rows(serial.rows, ahead.rows, what + " (rows)");
      expect_same_rows(serial.graph, ahead.graph, what + " (graph)");
    }
    // With no flush due, each batch's commit may leave its applier's tail
    // running into the next batch.
    set_query_worker_count(4);
    std::uint64_t beside = 0;
    const Outcome overlapped = run_with_flushes(text, params, false, &beside);
    EXPECT_EQ(serial.error, overlapped.error) << text << " (commits beside the applier)";
    expect_same_rows(serial.rows, overlapped.rows, text + " (commits beside the applier, rows)");
    expect_same_rows(serial.graph, overlapped.graph, text + " (commits beside the applier, graph)");
    EXPECT_GT(beside, 0u) << text;
    set_query_worker_count(0);
  }
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb

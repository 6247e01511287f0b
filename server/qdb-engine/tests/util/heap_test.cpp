// The heap's decommit delays: shortened while a batched load runs, off
// while free memory is handed back, and the usual ones once neither is
// under way, however the load ends.
#include "util/heap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "db/statements.h"
#include "exec_test_util.h"
#include "query/exec/statement_entry.h"
#include "query/parser/statement.h"

#ifdef QDB_MIMALLOC
#include <mimalloc.h>
#endif

namespace qdb {
namespace QDB_FILE_LOCAL {

#ifdef QDB_MIMALLOC
long page_delay() { return mi_option_get(mi_option_decommit_delay); }
long segment_delay() { return mi_option_get(mi_option_segment_decommit_delay); }

class DecommitDelay : public ::testing::Test {
 protected:
  // GTEST_SKIP() returns from SetUp() and keeps the test body from running, so the usual delays
  // are read only where no variable overrides them.
  void SetUp() override {
    if (std::getenv("MIMALLOC_DECOMMIT_DELAY") != nullptr || std::getenv("MIMALLOC_SEGMENT_DECOMMIT_DELAY") != nullptr) {
      GTEST_SKIP() << "the environment sets the decommit delays";
    }
    usual_ = page_delay();
    usual_segment_ = segment_delay();
    // Were the usual delay equal to the load's, expect_load() and expect_usual() could not be told
    // apart on the page delay.
    ASSERT_NE(usual_, kLoadDecommitDelayMillis);
  }
  void expect_usual() {
    EXPECT_EQ(page_delay(), usual_);
    EXPECT_EQ(segment_delay(), usual_segment_);
  }
  static void expect_load() {
    EXPECT_EQ(page_delay(), kLoadDecommitDelayMillis);
    EXPECT_EQ(segment_delay(), kLoadDecommitDelayMillis);
  }
  long usual_ = 0;
  long usual_segment_ = 0;
};

TEST_F(DecommitDelay, OverlappingLoadsAndCollectionsPutTheUsualDelaysBack) {
  {
    // The optional lets reset() end this load at a chosen point, after the second has come and
    // gone.
    std::optional<LoadDecommitDelay> first(std::in_place);
    expect_load();
    {
      const LoadDecommitDelay second;
      // Handing memory back inside a load must restore the load's delays, not the usual ones.
      return_thread_free_memory();
      expect_load();
    }
    expect_load();
    first.reset();
    expect_usual();
  }
  return_thread_free_memory();
  expect_usual();
}

TEST_F(DecommitDelay, ABatchedStatementPutsThemBackHoweverItEnds) {
  exec::install_cypher_executor();
  testing::ExecDb fx;
  const auto run = [&](const std::string& text) {
    // A text that does not parse also records a failure here, so a typo cannot pass for the
    // refusal expected below.
    auto q = parse_query(text);
    EXPECT_TRUE(q) << text;
    return q ? fx.db().run_autocommit(*q, {}).has_value() : false;
  };
  EXPECT_TRUE(run("UNWIND range(1, 50) AS i CALL { WITH i CREATE (:U {i: i}) } IN TRANSACTIONS OF 10 ROWS"));
  expect_usual();
  // The divisor is zero at i = 25, inside the third batch of ten, so the statement fails midway
  // through its rows.
  EXPECT_FALSE(run("UNWIND range(1, 50) AS i CALL { WITH i CREATE (:U {i: 10 / (i - 25)}) } IN TRANSACTIONS OF 10 ROWS"));
  expect_usual();
  EXPECT_FALSE(run("UNWIND range(1, 5) AS i CALL { WITH i CREATE (:U {i: i}) } IN TRANSACTIONS OF 0 ROWS"));
  expect_usual();
  install_statement_executor(nullptr);
}
#endif

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb

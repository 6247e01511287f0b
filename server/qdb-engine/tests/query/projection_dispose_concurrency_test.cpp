// Large grouping and DISTINCT states are freed on the disposer's thread
// while the statement's thread goes on: the freed groups hold rows of the
// same interned layouts and texts shared with the values the next
// statements build and answer. Every answer stays the model's, and what the
// disposer frees touches nothing the running statements use. Meant to run
// under TSan too.
#include <string>

#include <gtest/gtest.h>

#include "exec_test_util.h"
#include "query/exec/statement_entry.h"
#include "query/parser/statement.h"
#include "util/disposer.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

TEST(ProjectionDispose, LargeStatesFreedBesideTheNextStatementsLeaveTheirAnswersWhole) {
  exec::install_cypher_executor();
  testing::ExecDb fx;
  // A key of texts shared by every group of the same key, the first row of
  // each group kept (an item computed over its aggregate), and a DISTINCT
  // of texts: each state holds well over a megabyte.
  const std::string grouping =
      "UNWIND range(0, 59999) AS i WITH i, 'k' + toString(i % 20000) AS k "
      "WITH k, count(*) + 0 AS n, collect(i)[0] AS first RETURN count(*) AS groups, sum(n) AS rows, max(first) AS last";
  const std::string distinct = "UNWIND range(0, 59999) AS i RETURN count(DISTINCT 'd' + toString(i % 30000)) AS n";
  for (int round = 0; round < 6; ++round) {
    const auto g = testing::statement_rows(fx.db(), grouping);
    ASSERT_EQ(g.size(), 1U);
    EXPECT_EQ(g[0][0].as_int(), 20000);
    EXPECT_EQ(g[0][1].as_int(), 60000);
    EXPECT_EQ(g[0][2].as_int(), 19999);
    const auto d = testing::statement_rows(fx.db(), distinct);
    ASSERT_EQ(d.size(), 1U);
    EXPECT_EQ(d[0][0].as_int(), 30000);
  }
  shared_disposer().drain();
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb

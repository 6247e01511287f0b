// The SQL query-text cases of tests/golden/sql_exec/ (format: query_text_cases.h),
// run through the Cypher executor.
#include <gtest/gtest.h>

#include "query/exec/statement_entry.h"
#include "query_text_cases.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

class SqlQueryTextTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { exec::install_cypher_executor(); }
  void TearDown() override { install_statement_executor(nullptr); }
};

TEST_P(SqlQueryTextTest, AnswersAsPinned) { testing::run_query_text_file("sql_exec", GetParam()); }

INSTANTIATE_TEST_SUITE_P(Files, SqlQueryTextTest, ::testing::ValuesIn(testing::query_text_files("sql_exec")),
                         [](const auto& info) { return testing::query_text_test_name(info.param); });

}  // namespace
}  // namespace qdb

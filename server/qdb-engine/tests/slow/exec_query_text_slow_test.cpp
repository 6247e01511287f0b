// The query-text cases of tests/golden/cypher_exec_slow/ (format:
// query_text_cases.h): graphs of a million elements, too slow to load for
// the fast tests.
#include <gtest/gtest.h>

#include "query/exec/statement_entry.h"
#include "query_text_cases.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

class SlowQueryTextTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { exec::install_cypher_executor(); }
  void TearDown() override { install_statement_executor(nullptr); }
};

TEST_P(SlowQueryTextTest, AnswersAsPinned) { testing::run_query_text_file("cypher_exec_slow", GetParam()); }

INSTANTIATE_TEST_SUITE_P(Files, SlowQueryTextTest, ::testing::ValuesIn(testing::query_text_files("cypher_exec_slow")),
                         [](const auto& info) { return testing::query_text_test_name(info.param); });

}  // namespace
}  // namespace qdb

// batch_load_test_util.h: what the batched-load tests compare between a
// load matched on the workers and the same load on one worker (its rows,
// its error, the graph it leaves), and their fixture, which installs the
// Cypher executor and puts the query workers back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "db/statements.h"
#include "query/exec/statement_entry.h"
#include "query/parallel/parallel_map.h"
#include "value/value.h"

namespace qdb::testing {

struct BatchOutcome {
  std::vector<std::vector<Value>> rows;
  std::string error;
  std::vector<std::vector<Value>> graph;
};

inline void expect_same_rows(const std::vector<std::vector<Value>>& want, const std::vector<std::vector<Value>>& got,
                             const std::string& what) {
  ASSERT_EQ(want.size(), got.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(want[i].size(), got[i].size()) << what << ", row " << i;
    for (std::size_t c = 0; c < want[i].size(); ++c) {
      ASSERT_TRUE(Value::identical(want[i][c], got[i][c]))
          << what << ", row " << i << " column " << c << ": " << want[i][c].to_text() << " vs " << got[i][c].to_text();
    }
  }
}

// The batched-load tests' rows, as $rows: row i links persons
// (i * 7919) % persons and (i * 104729 + 3) % persons, since i; `columns`
// adds the columns on which a test's rows fail.
template <class Columns>
Params link_rows(std::int64_t count, std::int64_t persons, Columns&& columns) {
  std::vector<Value> rows;
  rows.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    ValueMap m;
    m.set("a", Value::integer((i * 7919) % persons));
    m.set("b", Value::integer((i * 104729 + 3) % persons));
    m.set("since", Value::integer(i));
    columns(i, m);
    rows.push_back(Value::map(std::move(m)));
  }
  return Params{{"rows", Value::list(std::move(rows))}};
}

class BatchLoadTest : public ::testing::Test {
 protected:
  void SetUp() override { exec::install_cypher_executor(); }
  void TearDown() override {
    set_query_worker_count(0);
    install_statement_executor(nullptr);
  }
};

}  // namespace qdb::testing

// Grouping by a bare variable reads the key where the row's layout puts it:
// rows of different layouts (the names bound in another order, or the key's
// name missing) pushed into one projection group exactly as a plain model of
// their values does.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "exec_test_util.h"
#include "query/exec/projection.h"
#include "query/parser/statement.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

TEST(Grouping, KeysOfRowsOfEveryLayoutGroupAsTheModel) {
  testing::ExecDb fx;
  const Query q = *parse_query("RETURN k, count(*) AS n, sum(x) AS s");
  const Projection& p = q.clauses.at(0).as<Clause::Return>().projection;
  exec::RowProjector projector(fx.view(), p, nullptr, {}, false);

  // Key null stands for the rows without k (and for those with k null).
  std::map<std::optional<std::int64_t>, std::pair<std::int64_t, std::int64_t>> model;
  std::mt19937_64 rng(11);
  for (int i = 0; i < 5000; ++i) {
    const std::int64_t x = static_cast<std::int64_t>(rng() % 100);
    const std::int64_t k = static_cast<std::int64_t>(rng() % 7);
    exec::Row row;
    std::optional<std::int64_t> key = k;
    switch (rng() % 4) {
      case 0: row = exec::Row::from_pairs({{"x", Value::integer(x)}, {"k", Value::integer(k)}}); break;
      case 1: row = exec::Row::from_pairs({{"k", Value::integer(k)}, {"x", Value::integer(x)}}); break;
      case 2: row = exec::Row::from_pairs({{"y", Value::integer(0)}, {"x", Value::integer(x)}, {"k", Value::integer(k)}}); break;
      default:
        row = exec::Row::from_pairs({{"x", Value::integer(x)}});
        key.reset();
        break;
    }
    auto pushed = projector.push(row);
    ASSERT_TRUE(pushed) << pushed.error().to_string();
    auto& [n, s] = model[key];
    ++n;
    s += x;
  }
  auto out = projector.finish_return();
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_EQ(out->rows.size(), model.size());
  for (const auto& r : out->rows) {
    const std::optional<std::int64_t> key = r[0].is_null() ? std::nullopt : std::optional(r[0].as_int());
    const auto want = model.find(key);
    ASSERT_NE(want, model.end()) << "unexpected group " << r[0].debug_string();
    EXPECT_EQ(r[1].as_int(), want->second.first) << r[0].debug_string();
    EXPECT_EQ(r[2].as_int(), want->second.second) << r[0].debug_string();
  }
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb

// Grouping by a bare variable reads the key where the row's layout puts it:
// rows of different layouts (the names bound in another order, or the key's
// name missing) pushed into one projection group exactly as a plain model of
// their values does. Large states answer as the model does and stop with
// their statement in the steps that run long after the rows: collected lists
// joined, groups made into rows, and parts folded in any order put back in
// the order of their first rows.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "query/control/query_control.h"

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

exec::Row x_row(Value x) { return exec::Row::from_pairs({{"x", std::move(x)}}); }
exec::Row kx_row(std::int64_t k, std::int64_t x) {
  return exec::Row::from_pairs({{"k", Value::integer(k)}, {"x", Value::integer(x)}});
}

// DISTINCT over more keys of each kind than one set holds before it is
// split by hash: integers, floats equal to them (distinct from them) and
// texts, with repeats, counted and collected in the order of first sight.
TEST(Grouping, ALargeDistinctAnswersAsTheModel) {
  testing::ExecDb fx;
  const Query q = *parse_query("RETURN count(DISTINCT x) AS n, collect(DISTINCT x) AS xs");
  const Projection& p = q.clauses.at(0).as<Clause::Return>().projection;
  exec::RowProjector projector(fx.view(), p, nullptr, {}, false);
  std::set<std::string> seen;
  std::vector<Value> firsts;
  std::mt19937_64 rng(3);
  for (int i = 0; i < 300000; ++i) {
    const std::int64_t n = static_cast<std::int64_t>(rng() % 200000);
    const std::uint64_t kind = rng() % 3;
    Value x = kind == 0   ? Value::integer(n)
              : kind == 1 ? Value::float64(static_cast<double>(n))
                          : Value::string("s" + std::to_string(n));
    const std::string key = std::string(1, "ifs"[kind]) + std::to_string(n);
    if (seen.insert(key).second) firsts.push_back(x);
    ASSERT_TRUE(projector.push(x_row(std::move(x))));
  }
  auto out = projector.finish_return();
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_EQ(out->rows.size(), 1U);
  EXPECT_EQ(out->rows[0][0].as_int(), static_cast<std::int64_t>(firsts.size()));
  const std::span<const Value> xs = out->rows[0][1].as_list();
  ASSERT_EQ(xs.size(), firsts.size());
  for (std::size_t i = 0; i < xs.size(); ++i) {
    ASSERT_TRUE(Value::identical(xs[i], firsts[i])) << i << ": " << xs[i].debug_string();
  }
}

// The steps after the rows of a large state: the answer is the model's,
// the step polls the statement's control as it goes (a control with a time
// limit counts its polls), and a statement stopped after its rows were
// taken ends with its error.
TEST(Grouping, ALargeStateFinishesAsTheModelAndStopsWithItsStatement) {
  struct Case {
    const char* query;
    int rows;
    int keys;  // 0: no grouping key
    std::uint32_t polls;  // at least, in the finish
  };
  const Case cases[] = {
      {"RETURN collect(x) AS xs", 200000, 0, 3},  // the list joined in chunks of 65,536
      {"RETURN k, count(*) AS n, collect(x) AS xs", 20000, 5000, 4},  // groups made into rows, 1,024 a poll
  };
  for (const Case& c : cases) {
    for (const bool stop : {false, true}) {
      testing::ExecDb fx;
      const Query q = *parse_query(c.query);
      const Projection& p = q.clauses.at(0).as<Clause::Return>().projection;
      const auto control = QueryControl::create(QueryTimeout{3600, 0});
      const ControlInstall installed(control);
      exec::RowProjector projector(fx.view(), p, nullptr, {}, false);
      std::map<std::int64_t, std::vector<std::int64_t>> model;  // by key, in row order
      std::vector<std::int64_t> key_order;
      for (int i = 0; i < c.rows; ++i) {
        const std::int64_t k = c.keys == 0 ? 0 : (i * 7919) % c.keys;
        if (!model.contains(k)) key_order.push_back(k);
        model[k].push_back(i);
        ASSERT_TRUE(c.keys == 0 ? projector.push(x_row(Value::integer(i))) : projector.push(kx_row(k, i)));
      }
      if (stop) control->cancel();
      const std::uint32_t polls_before = query_control_polls();
      auto out = projector.finish_return();
      if (!stop) {
        EXPECT_GE(query_control_polls() - polls_before, c.polls) << c.query;
      }
      if (stop) {
        ASSERT_FALSE(out) << c.query;
        EXPECT_EQ(out.error().kind(), EngineError::Kind::Terminated) << c.query;
        continue;
      }
      ASSERT_TRUE(out) << c.query << ": " << out.error().to_string();
      ASSERT_EQ(out->rows.size(), key_order.size()) << c.query;
      for (std::size_t g = 0; g < key_order.size(); ++g) {
        const std::vector<Value>& row = out->rows[g];
        const std::vector<std::int64_t>& want = model[key_order[g]];
        if (c.keys != 0) {
          ASSERT_EQ(row[0].as_int(), key_order[g]) << c.query << " group " << g;
          ASSERT_EQ(row[1].as_int(), static_cast<std::int64_t>(want.size())) << c.query << " group " << g;
        }
        const std::span<const Value> xs = row.back().as_list();
        ASSERT_EQ(xs.size(), want.size()) << c.query << " group " << g;
        for (std::size_t i = 0; i < xs.size(); ++i) ASSERT_EQ(xs[i].as_int(), want[i]) << c.query << " group " << g;
      }
    }
  }
}

// Parts folded in any order (a thread's part takes the chunks it ran, not
// in input order) join into the groups of one pass, in the order of their
// first rows; a statement stopped before the groups are put in that order
// ends the step with its error.
TEST(Grouping, PartsFoldedInAnyOrderJoinInFirstSeenOrderAndStopWithTheirStatement) {
  for (const bool stop : {false, true}) {
    testing::ExecDb fx;
    const Query q = *parse_query("RETURN k, count(*) AS n");
    const Projection& p = q.clauses.at(0).as<Clause::Return>().projection;
    const auto control = QueryControl::create(std::nullopt);
    const ControlInstall installed(control);
    exec::RowProjector first(fx.view(), p, nullptr, {}, false);
    exec::RowProjector second(fx.view(), p, nullptr, {}, false);
    ASSERT_TRUE(first.folds_in_any_order());
    // Chunks 0 and 2 go to the first part, chunk 1 to the second; keys
    // repeat across chunks, so many groups are first seen in another part.
    constexpr int kChunks = 3;
    constexpr int kChunkRows = 30000;
    std::vector<std::int64_t> key_order;
    std::map<std::int64_t, std::int64_t> counts;
    std::mt19937_64 rng(7);
    std::vector<std::vector<std::int64_t>> chunks(kChunks);
    for (int c = 0; c < kChunks; ++c) {
      for (int i = 0; i < kChunkRows; ++i) {
        const std::int64_t k = static_cast<std::int64_t>(rng() % 40000);
        chunks[c].push_back(k);
        if (counts[k]++ == 0) key_order.push_back(k);
      }
    }
    for (const int c : {0, 2}) {
      first.begin_chunk(static_cast<std::size_t>(c));
      for (const std::int64_t k : chunks[c]) ASSERT_TRUE(first.push(kx_row(k, 0)));
    }
    second.begin_chunk(1);
    for (const std::int64_t k : chunks[1]) ASSERT_TRUE(second.push(kx_row(k, 0)));
    ASSERT_TRUE(first.merge_any(std::move(second)));
    if (stop) control->cancel();
    // Whether the parts join exactly looks at every group, polling.
    const Result<bool> exact = first.merges_exactly();
    if (stop) {
      ASSERT_FALSE(exact);
      EXPECT_EQ(exact.error().kind(), EngineError::Kind::Terminated);
    } else {
      ASSERT_TRUE(exact) << exact.error().to_string();
      EXPECT_TRUE(*exact);
    }
    auto ordered = first.order_by_first_seen();
    if (stop) {
      ASSERT_FALSE(ordered);
      EXPECT_EQ(ordered.error().kind(), EngineError::Kind::Terminated);
      continue;
    }
    ASSERT_TRUE(ordered) << ordered.error().to_string();
    auto out = first.finish_return();
    ASSERT_TRUE(out) << out.error().to_string();
    ASSERT_EQ(out->rows.size(), key_order.size());
    for (std::size_t g = 0; g < key_order.size(); ++g) {
      ASSERT_EQ(out->rows[g][0].as_int(), key_order[g]) << "group " << g;
      ASSERT_EQ(out->rows[g][1].as_int(), counts[key_order[g]]) << "group " << g;
    }
  }
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb

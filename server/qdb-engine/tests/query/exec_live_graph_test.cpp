// The built-in procedures' argument readers, live PageRank over the
// statement's view and the rows of a found shortest path.
#include <cmath>
#include <map>

#include <gtest/gtest.h>

#include "exec_test_util.h"
#include "query/exec/live_graph.h"
#include "query/procedures/procedure_args.h"

namespace qdb::exec {
namespace {

using testing::ExecDb;
using testing::iv;
using testing::sv;

std::string error_of(const EngineError& e) {
  std::string msg = e.to_string();
  if (msg.starts_with("query error: ")) msg.erase(0, 13);
  return msg;
}

TEST(ProcedureArgs, ReadersTakeTheirKindsAndNameThePosition) {
  const std::vector<Value> two = {sv("idx"), Value::point(GeoPoint{7203, {1, 2}})};
  EXPECT_EQ(error_of(third_number_argument(two, "db.index.geo.withinDistance").error()),
            "db.index.geo.withinDistance: argument 3 must be a number");
  const std::vector<Value> args = {sv("idx"), Value::float64(2.5), iv(7), Value::list({iv(1), Value::float64(2.5)})};
  EXPECT_EQ(*third_number_argument(args, "p"), 7.0);
  EXPECT_EQ(error_of(integer_argument(args, "qdb.degree", 1).error()), "qdb.degree: argument 2 must be an integer");
  EXPECT_EQ(*integer_argument(args, "p", 2), 7);
  EXPECT_EQ(*first_string_argument(args, "p"), "idx");
  EXPECT_EQ(error_of(first_string_argument(std::vector<Value>{Value()}, "p").error()), "p: argument 1 must be a string");
  EXPECT_EQ(error_of(second_point_argument(args, "db.index.geo.nearest").error()),
            "db.index.geo.nearest: argument 2 must be a point");
  EXPECT_EQ(second_point_argument(two, "p")->coords, (std::vector<double>{1, 2}));

  std::vector<Value> lists = {sv("idx"), Value(), Value::list({iv(1), Value::float64(2.5)})};
  EXPECT_EQ(*third_number_list_argument(lists, "p"), (std::vector<double>{1.0, 2.5}));
  lists[2] = Value::list({});
  EXPECT_TRUE(third_number_list_argument(lists, "p")->empty());
  lists[2] = Value::list({iv(1), sv("x")});
  EXPECT_EQ(error_of(third_number_list_argument(lists, "p").error()), "p: argument 3 must be a list of numbers");
  lists[2] = Value();
  EXPECT_FALSE(third_number_list_argument(lists, "p"));
}

TEST(LivePageRank, EmptyAndSingleNodeGraphs) {
  ExecDb db;
  EXPECT_TRUE(live_page_rank(db.view(), std::nullopt, 20, 0.85)->empty());
  const NodeId a = db.node({"A"});
  const auto one = live_page_rank(db.view(), std::nullopt, 7, 0.85);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().node, a.value);
  EXPECT_DOUBLE_EQ(one->front().score, 1.0);
}

TEST(LivePageRank, SharesFollowRelationshipsAndDanglingMassIsSpread) {
  ExecDb db;
  const NodeId a = db.node({"A"});
  const NodeId b = db.node({"A"});
  db.rel("R", a, b);
  const auto r = live_page_rank(db.view(), std::nullopt, 1, 0.85);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].node, b.value);
  EXPECT_DOUBLE_EQ((*r)[0].score, 0.7125);
  EXPECT_EQ((*r)[1].node, a.value);
  EXPECT_DOUBLE_EQ((*r)[1].score, 0.2875);
}

TEST(LivePageRank, ParallelRelationshipsCountTwiceAndTypesFilter) {
  ExecDb db;
  const NodeId a = db.node({"A"});
  const NodeId b = db.node({"A"});
  const NodeId c = db.node({"A"});
  db.rel("R", a, b);
  db.rel("R", a, b);
  db.rel("S", a, c);
  const auto r = live_page_rank(db.view(), std::nullopt, 1, 1.0);
  ASSERT_TRUE(r);
  // a's whole score (1/3) goes out in three shares; b and c are dangling and
  // spread 2/3 over all three.
  std::map<std::uint64_t, double> s;
  for (const NodeScore& x : *r) s[x.node] = x.score;
  EXPECT_NEAR(s[b.value] - 2.0 / 9, 2 * (s[c.value] - 2.0 / 9), 1e-12);
  const auto only_s = live_page_rank(db.view(), db.view().rel_type_id("S"), 1, 1.0);
  ASSERT_TRUE(only_s);
  EXPECT_EQ(only_s->front().node, c.value);
}

TEST(LivePageRank, TiesListByAscendingIdForAnyCount) {
  for (const int count : {5, 20, 21, 70}) {
    ExecDb db;
    for (int i = 0; i < count; ++i) db.node({"A"});
    const auto r = live_page_rank(db.view(), std::nullopt, 3, 0.85);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), static_cast<std::size_t>(count));
    for (std::size_t i = 1; i < r->size(); ++i) EXPECT_LT((*r)[i - 1].node, (*r)[i].node) << count;
  }
}

TEST(ShortestPathRows, OneRowWithIdsCostAndNodeMaps) {
  ExecDb db;
  const NodeId a = db.node({"A"}, {{"name", sv("a")}});
  EXPECT_EQ(shortest_path_columns(), (std::vector<std::string>{"nodeIds", "totalCost", "path"}));
  EXPECT_TRUE(shortest_path_rows(db.view(), std::nullopt)->empty());
  const auto rows = shortest_path_rows(db.view(), FoundPath{{a.value}, 2.5});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const auto& row = rows->front();
  EXPECT_TRUE(Value::identical(row[0], Value::list({iv(static_cast<std::int64_t>(a.value))})));
  EXPECT_TRUE(Value::identical(row[1], Value::float64(2.5)));
  ASSERT_EQ(row[2].as_list().size(), 1u);
  EXPECT_TRUE(Value::identical(*row[2].as_list()[0].as_map().find("name"), sv("a")));
}

}  // namespace
}  // namespace qdb::exec

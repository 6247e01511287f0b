// Point and full-text queries through the database: answered from the index
// sets the schema builds and backfills and every write maintains, in each
// engine (the paged one reads its index trees), and after a reopen.
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/database.h"
#include "db/index_queries.h"
#include "db/schema.h"
#include "db_test_util.h"
#include "temp_dir.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::iv;
using testing::sv;
using testing::TempDir;

Value xy(double x, double y) { return Value::point(GeoPoint{7203, {x, y}}); }
Value lonlat(double lon, double lat) { return Value::point(GeoPoint{4326, {lon, lat}}); }

std::vector<std::pair<NodeId, double>> hits_of(const Result<std::vector<IndexHit>>& r) {
  EXPECT_TRUE(r) << r.error().to_string();
  std::vector<std::pair<NodeId, double>> out;
  if (r) {
    for (const IndexHit& h : *r) out.emplace_back(h.node, h.score);
  }
  return out;
}

std::vector<NodeId> nodes_of(const Result<std::vector<IndexHit>>& r) {
  std::vector<NodeId> out;
  for (const auto& [n, score] : hits_of(r)) out.push_back(n);
  return out;
}

class IndexQueryTest : public ::testing::TestWithParam<StorageEngine> {
 protected:
  void SetUp() override { open(); }
  void open() {
    db_.reset();
    db_ = testing::must_open(tmp_ / "db", GetParam());
    ASSERT_TRUE(db_);
  }
  TempDir tmp_;
  IndexQueries queries() { return db_->index_queries(); }
  std::unique_ptr<Database> db_;
};

TEST_P(IndexQueryTest, PointQueriesAnswerNearestFirstFromTheBackfilledIndex) {
  // Filed before the index exists: the backfill finds them.
  const NodeId origin = *db_->create_node({"City"}, {{"loc", xy(0, 0)}});
  const NodeId five = *db_->create_node({"City"}, {{"loc", xy(3, 4)}});
  const NodeId ten = *db_->create_node({"City"}, {{"loc", xy(6, 8)}});
  ASSERT_TRUE(db_->create_node({"City"}, {{"loc", sv("nowhere")}}));    // not a point
  ASSERT_TRUE(db_->create_node({"Town"}, {{"loc", xy(1, 0)}}));         // another label
  ASSERT_TRUE(db_->create_node({"City"}, {{"loc", lonlat(0.5, 0.5)}}));  // no distance to a Cartesian point
  ASSERT_TRUE(db_->schema().create_point_index("places", "City", "loc"));
  // Filed after: maintained by the write.
  const NodeId one = *db_->create_node({"City"}, {{"loc", xy(0, 1)}});
  const NodeId also_five = *db_->create_node({"City"}, {{"loc", xy(-5, 0)}});

  const GeoPoint q{7203, {0, 0}};
  const std::vector<std::pair<NodeId, double>> within = {{origin, 0}, {one, 1}, {five, 5}, {also_five, 5}};
  // A distance equal to the limit is within it; equal distances by node id.
  EXPECT_EQ(hits_of(queries().point_within_distance("places", q, 5.0)), within);
  EXPECT_EQ(nodes_of(queries().point_nearest("places", q, 2)), (std::vector<NodeId>{origin, one}));
  EXPECT_EQ(nodes_of(queries().point_nearest("places", q, 10)),
            (std::vector<NodeId>{origin, one, five, also_five, ten}));
  EXPECT_TRUE(hits_of(queries().point_within_distance("places", q, -1.0)).empty());

  // Moving, unlabelling and deleting take a node out of its old place.
  ASSERT_TRUE(db_->set_node_prop(one, "loc", xy(100, 100)));
  ASSERT_TRUE(db_->remove_label(five, "City"));
  ASSERT_TRUE(db_->delete_node(also_five));
  EXPECT_EQ(nodes_of(queries().point_within_distance("places", q, 5.0)), (std::vector<NodeId>{origin}));

  open();
  EXPECT_EQ(nodes_of(queries().point_nearest("places", q, 3)), (std::vector<NodeId>{origin, ten, one}));
  const auto missing = queries().point_nearest("Places", q, 3);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "no point index named `Places`");
}

// A geographic index measures metres over the sphere, not degrees.
TEST_P(IndexQueryTest, GeographicPointDistancesAreMetres) {
  ASSERT_TRUE(db_->schema().create_point_index("stops", "Stop", "at"));
  const NodeId here = *db_->create_node({"Stop"}, {{"at", lonlat(10, 0)}});
  const NodeId east = *db_->create_node({"Stop"}, {{"at", lonlat(11, 0)}});
  const NodeId across = *db_->create_node({"Stop"}, {{"at", lonlat(-179.5, 0)}});
  ASSERT_TRUE(db_->create_node({"Stop"}, {{"at", xy(10, 0)}}));  // Cartesian: never compared

  const auto near = hits_of(queries().point_nearest("stops", GeoPoint{4326, {10, 0}}, 5));
  ASSERT_EQ(near.size(), 3u);
  EXPECT_EQ(near[0], std::pair(here, 0.0));
  EXPECT_EQ(near[1].first, east);
  EXPECT_NEAR(near[1].second, 111319.5, 1.0);  // one degree of the equator (WGS-84 radius)
  EXPECT_EQ(near[2].first, across);
  // Across the antimeridian, one degree apart.
  const auto wrapped = hits_of(queries().point_within_distance("stops", GeoPoint{4326, {179.5, 0}}, 120000.0));
  ASSERT_EQ(wrapped.size(), 1u);
  EXPECT_EQ(wrapped[0].first, across);
  EXPECT_NEAR(wrapped[0].second, 111319.5, 1.0);
}

TEST_P(IndexQueryTest, FulltextSearchRanksBestFirstAndKeepsTheLimit) {
  const NodeId once = *db_->create_node({"Doc"}, {{"body", sv("The quick brown fox jumps")}});
  const NodeId twice = *db_->create_node({"Doc"}, {{"body", sv("quick, QUICK fox")}});
  ASSERT_TRUE(db_->create_node({"Doc"}, {{"body", sv("a lazy dog")}}));
  ASSERT_TRUE(db_->create_node({"Note"}, {{"body", sv("quick note")}}));
  ASSERT_TRUE(db_->schema().create_fulltext_index("Doc", "body", std::nullopt));
  const NodeId listed = *db_->create_node({"Doc"}, {{"body", Value::list({sv("slow"), iv(3), sv("quick")})}});

  const auto all = hits_of(queries().fulltext_search_on("Doc", "body", "Quick", std::nullopt));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].first, twice);  // two matches in a short document
  EXPECT_GT(all[0].second, 0.0);
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i - 1].second, all[i].second);
  EXPECT_EQ((std::set<NodeId>{all[1].first, all[2].first}), (std::set<NodeId>{once, listed}));
  EXPECT_EQ(nodes_of(queries().fulltext_search_on("Doc", "body", "quick", 1)), (std::vector<NodeId>{twice}));
  EXPECT_TRUE(nodes_of(queries().fulltext_search_on("Doc", "body", "quick", 0)).empty());
  EXPECT_TRUE(nodes_of(queries().fulltext_search_on("Doc", "body", "!!", std::nullopt)).empty());

  ASSERT_TRUE(db_->set_node_prop(twice, "body", sv("nothing here")));
  open();
  EXPECT_EQ(nodes_of(queries().fulltext_search_on("Doc", "body", "jumps", std::nullopt)), (std::vector<NodeId>{once}));
  EXPECT_EQ(nodes_of(queries().fulltext_search_on("Doc", "body", "HERE", std::nullopt)), (std::vector<NodeId>{twice}));
  const std::vector<NodeId> quick = nodes_of(queries().fulltext_search_on("Doc", "body", "quick", std::nullopt));
  EXPECT_EQ(std::set<NodeId>(quick.begin(), quick.end()), (std::set<NodeId>{once, listed}));

  // An unknown name and a known pair without an index answer alike, and
  // define nothing.
  for (const auto& [label, prop] : {std::pair("Doc", "title"), std::pair("Note", "body"), std::pair("Nope", "x")}) {
    const auto r = queries().fulltext_search_on(label, prop, "quick", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Query);
    EXPECT_EQ(r.error().text(), fmt::format("no full-text index on :{}({})", label, prop));
  }
  EXPECT_FALSE(db_->label_id("Nope"));
  EXPECT_FALSE(db_->prop_key_id("title"));
}

INSTANTIATE_TEST_SUITE_P(Engines, IndexQueryTest,
                         ::testing::Values(StorageEngine::Resident, StorageEngine::Hybrid, StorageEngine::Paged),
                         [](const auto& info) { return std::string(testing::engine_env_name(info.param)); });

}  // namespace
}  // namespace qdb

// The client against the project's own server, started on a fresh folder.
#include <gtest/gtest.h>

#include "driver_test_util.h"
#include "lib/connection.h"

namespace qdb::driver {
namespace QDB_FILE_LOCAL {

using namespace std::chrono_literals;

// Accepts a success as well, because a message may be built from a fresh attempt and not from the
// result that was checked, as in the credentials test.
std::string error_text(const auto& r) { return r ? std::string("(no error)") : r.error().describe(); }

// One server and its data folder serve the whole suite, so nodes written by one test stay visible
// to the others. The tests keep apart by label (Kept, Dropped, Person, Big); a new test needs
// labels of its own or the counts shift.
class RealServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new testing::TestServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Port 0 means the server never reported one. The fatal check in SetUp keeps the test body from
  // running against it.
  void SetUp() override { ASSERT_NE(server_->port(), 0) << "the test server did not start"; }
  DriverResult<DriverConnection> open(std::string_view user = "neo4j", std::string_view password = "secretpass") {
    return DriverConnection::connect(server_->uri(), user, password, "", 30s, 120s);
  }
  // Runs on the connection it is given, so inside an open transaction it sees that transaction's
  // own writes. The -1 for a failed query matches no real count.
  static std::int64_t count(DriverConnection& c, std::string_view label) {
    auto r = c.run(fmt::format("MATCH (n:{}) RETURN count(n) AS c", label), {}, 1);
    EXPECT_TRUE(r.has_value()) << error_text(r);
    return r ? *r->records.at(0).at("c").get_if<std::int64_t>() : -1;
  }
  static testing::TestServer* server_;
};
testing::TestServer* RealServer::server_ = nullptr;

TEST_F(RealServer, HelloWithGoodAndRefusedCredentials) {
  EXPECT_TRUE(open().has_value()) << error_text(open());
  auto refused = open("neo4j", "wrong-password");
  ASSERT_FALSE(refused.has_value());
  // The refusal has to arrive as a Database error, an answer from the server; a dropped connection
  // would be another alternative of the variant.
  const auto* db = std::get_if<DriverError::Database>(&refused.error().error);
  ASSERT_NE(db, nullptr) << refused.error().describe();
  EXPECT_TRUE(db->code.ends_with("Security.Unauthorized")) << db->code;
}

TEST_F(RealServer, RowLimitTransactionsAndStats) {
  auto c = open();
  ASSERT_TRUE(c.has_value()) << error_text(c);
  auto r = c->run("UNWIND range(1, 5) AS x RETURN x", {}, 2);
  ASSERT_TRUE(r.has_value()) << error_text(r);
  EXPECT_EQ(r->fields, std::vector<std::string>{"x"});
  EXPECT_EQ(r->records.size(), 2u);
  EXPECT_TRUE(r->has_more);
  // A limit equal to the row count is the edge case: all 5 rows arrive and has_more must be false.
  // Running it on the same connection also shows that the capped result before it left nothing
  // unread.
  r = c->run("UNWIND range(1, 5) AS x RETURN x", {}, 5);
  ASSERT_TRUE(r.has_value()) << error_text(r);
  EXPECT_EQ(r->records.size(), 5u);
  EXPECT_FALSE(r->has_more);

  // A write's counters come with the final SUCCESS.
  r = c->run("CREATE (:Kept {k: 1}), (:Kept {k: 2})", {}, std::nullopt);
  ASSERT_TRUE(r.has_value()) << error_text(r);
  const auto stats = r->summary_metadata.find("stats");
  ASSERT_NE(stats, r->summary_metadata.end());
  const auto* m = stats->second.get_if<ClientMap>();
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->at("nodes-created") == ClientValue::integer(2));

  // The node counts as 1 inside its transaction and 0 after the rollback, while the two Kept
  // nodes, written outside a transaction, remain.
  ASSERT_TRUE(c->begin(false).has_value());
  ASSERT_TRUE(c->run("CREATE (:Dropped)", {}, std::nullopt).has_value());
  EXPECT_EQ(count(*c, "Dropped"), 1);
  ASSERT_TRUE(c->end_transaction(kRollback).has_value());
  EXPECT_FALSE(c->in_transaction());
  EXPECT_EQ(count(*c, "Dropped"), 0);
  EXPECT_EQ(count(*c, "Kept"), 2);

  // With true, begin opens a transaction that refuses the same CREATE that went through after
  // begin(false).
  ASSERT_TRUE(c->begin(true).has_value());
  auto refused = c->run("CREATE (:Dropped)", {}, std::nullopt);
  EXPECT_FALSE(refused.has_value());
}

TEST_F(RealServer, EveryValueKindRoundTrips) {
  auto c = open();
  ASSERT_TRUE(c.has_value()) << error_text(c);
  const ClientMap params{
      {"date", Date{-719528}},
      {"local_time", LocalTime{45'296'000'000'123}},
      {"time", Time{1'000, -5400}},
      {"local_dt", LocalDateTime{1'700'000'000, 5}},
      {"dt", DateTime{1'700'000'000, 7, 3600}},
      {"zoned", DateTimeZoneId{1'700'000'000, 9, "Europe/Berlin"}},
      {"duration", Duration{14, 3, 90, 500'000'000}},
      {"p2", Point2D{7203, 1.5, -2.5}},
      {"p3", Point3D{4979, 10.0, 20.0, 30.0}},
      {"spatial", Spatial{"geometry", "XY", "planar", {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 240, 63, 0, 0, 0, 0, 0, 0, 0, 64}, 7203}},
      {"bytes", ClientValue::Bytes{0, 1, 255}},
      {"nested", ClientMap{{"l", ClientList{1, 2.5, ClientValue::from_str("ü"), ClientValue(), true}}}},
  };
  std::string query = "RETURN ";
  // For the key "date" this adds "$date AS date, ", so a value comes back in a column named like
  // its parameter. The resize then cuts the last comma and blank.
  for (const auto& [k, v] : params) query += fmt::format("${0} AS {0}, ", k);
  query.resize(query.size() - 2);
  auto r = c->run(query, params, 1);
  ASSERT_TRUE(r.has_value()) << error_text(r);
  ASSERT_EQ(r->records.size(), 1u);
  for (const auto& [k, v] : params) EXPECT_TRUE(r->records[0].at(k) == v) << k;

  ASSERT_TRUE(c->run("CREATE (:Person {name: 'a'})-[:KNOWS {since: 2020}]->(:Person {name: 'b'})", {}, 1));
  r = c->run("MATCH p = (a:Person)-[r:KNOWS]->(b:Person) RETURN a, b, r, p", {}, 1);
  ASSERT_TRUE(r.has_value()) << error_text(r);
  // row and the pointers taken from it point into r, so r must not be assigned again before the
  // checks are done.
  const auto& row = r->records.at(0);
  const auto* a = row.at("a").get_if<Node>();
  const auto* b = row.at("b").get_if<Node>();
  const auto* rel = row.at("r").get_if<Relationship>();
  // This server sends a path as the list of its nodes and relationships.
  const auto* p = row.at("p").get_if<ClientList>();
  // Stops before the dereferences below if a column came back as another type.
  ASSERT_TRUE(a && b && rel && p);
  EXPECT_TRUE(a->labels == ClientList{ClientValue::from_str("Person")});
  EXPECT_TRUE(a->properties.at("name") == ClientValue::from_str("a"));
  EXPECT_EQ(rel->type, "KNOWS");
  EXPECT_EQ(rel->start, a->id);
  EXPECT_EQ(rel->end, b->id);
  EXPECT_TRUE(rel->properties.at("since") == ClientValue::integer(2020));
  EXPECT_TRUE(*p == (ClientList{*a, *rel, *b}));
}

// Past the byte cap the rest is discarded, not rolled back: the auto-commit
// write stands.
TEST_F(RealServer, ResultPastTheByteCapKeepsItsWrite) {
  auto c = open();
  ASSERT_TRUE(c.has_value()) << error_text(c);
  constexpr int kRows = 20'000;  // about 20 MiB of 1 KiB texts
  // The doubled braces are fmt's escape for the literal ones in the statement. The text travels to
  // the server once but comes back in each row, which is what makes the result large.
  auto r = c->run(fmt::format("UNWIND range(1, {}) AS i CREATE (n:Big {{i: i}}) RETURN i, $pad AS pad", kRows),
                  {{"pad", ClientValue::from_str(std::string(1000, 'p'))}}, std::nullopt);
  ASSERT_TRUE(r.has_value()) << error_text(r);
  EXPECT_TRUE(r->has_more);
  // No row limit was given, so a count below kRows can only come from the byte cap. The lower
  // bound shows that the cap cuts late, after more than 15 MB of text.
  EXPECT_LT(r->records.size(), static_cast<std::size_t>(kRows));
  EXPECT_GT(r->records.size(), 15'000u);
  // The count on the same connection shows both that the rest of the result was cleared away and
  // that the write covered the rows that were never delivered.
  EXPECT_EQ(count(*c, "Big"), kRows);
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::driver

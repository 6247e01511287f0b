// The rows of the listings the server answers itself, and the visibility
// filter of SHOW DATABASES.
#include "session/listing_rows.h"

#include <gtest/gtest.h>

#include <limits>

#include "session/session.h"
#include "test_instance.h"

namespace qdb::session {
namespace QDB_FILE_LOCAL {

// Ceiling of the signed integers a row can hold; an unsigned counter above it is shown as this
// value instead of wrapping to a negative number.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(ListingRows, ReplicaRowsSaturateAndNeverLagBelowZero) {
  struct Case {
    std::uint64_t applied, source;
    std::int64_t applied_shown, source_shown, lag;
  };
  // Lag is source minus applied, worked out so that it stops at both ends: 10 - 7 gives 3, 10 - 12
  // gives 0 and not a wrapped huge number, and the unsigned maximum minus 0 is cut to kMax.
  const Case cases[] = {
      {7, 10, 7, 10, 3},
      {12, 10, 12, 10, 0},  // applied ahead of the source
      {0, std::numeric_limits<std::uint64_t>::max(), 0, kMax, kMax},
  };
  for (const Case& c : cases) {
    server::ReplicaStatus r;
    r.name = "copy";
    r.source = "bolt://elsewhere";
    r.state = "following";
    r.applied = c.applied;
    r.source_position = c.source;
    r.apply_delay = std::chrono::milliseconds(1500);
    // Set out of signed range in every case, so column 8 shows that the commit time saturates on
    // its own, whatever the two positions are.
    r.last_applied_commit_ms = std::numeric_limits<std::uint64_t>::max();
    const auto row = replica_status_row(r);
    // An ASSERT, since the indexed reads below need the full row; it also ties the row to the
    // column list that heads it.
    ASSERT_EQ(row.size(), kReplicaColumns.size());
    EXPECT_EQ(row[4].as_int(), c.applied_shown) << c.applied;
    EXPECT_EQ(row[5].as_int(), c.source_shown) << c.applied;
    EXPECT_EQ(row[6].as_int(), c.lag) << c.applied;
    EXPECT_EQ(row[7].as_int(), 1500);
    EXPECT_EQ(row[8].as_int(), kMax);
    EXPECT_TRUE(row[9].is(Value::Kind::Null));
  }
}

TEST(ListingRows, DatabaseRowsMarkOnlyTheHomeDatabase) {
  // The two listings cover both states of the optional parts: films has an engine and storage
  // texts, odd has neither and must fall back to "unknown" for the engine and Null for the texts.
  DatabaseListing films{"films", StorageEngine::Paged, server::StorageTexts{"nimbrel", "2.1.5"}, false};
  DatabaseListing odd{"odd", std::nullopt, std::nullopt, false};
  const auto home = database_row(films, "127.0.0.1:7687", "films");
  const auto other = database_row(odd, "127.0.0.1:7687", "films");
  ASSERT_EQ(home.size(), kShowDatabasesColumns.size());
  // Both flags depend on the listing's name matching the third argument: "films" matches, "odd"
  // does not.
  EXPECT_TRUE(home[10].as_bool() && home[11].as_bool());
  EXPECT_FALSE(other[10].as_bool() || other[11].as_bool());
  EXPECT_EQ(home[12].as_string(), "paged");
  EXPECT_EQ(other[12].as_string(), "unknown");
  EXPECT_EQ(home[13].as_string(), "nimbrel");
  EXPECT_TRUE(other[13].is(Value::Kind::Null) && other[14].is(Value::Kind::Null));
}

// access, else show_database, makes a database visible; "system" always is.
class ShowDatabaseManager final : public qdb::testing::TestManager {
 public:
  std::vector<std::string> list_databases() override { return {"listed", "neo4j", "secret", "system"}; }
  Result<> require_privilege(const server::Principal& p, std::uint8_t privilege, std::string_view database,
                             std::string_view resource) override {
    // Refusing even "system" shows that its place in the listing does not come from a privilege
    // check.
    if (database == "system") return Unexpected(EngineError::forbidden("permission access denied"));
    // Access is refused here and only the show privilege granted, so "listed" appears only if the
    // filter goes on to ask for the second one.
    if (database == "listed") {
      if (privilege == server::kPrivilegeShowDatabase) return {};
      return Unexpected(EngineError::forbidden("permission access denied"));
    }
    return TestManager::require_privilege(p, privilege, database, resource);
  }
};

TEST(ListingRows, ShowDatabasesListsWhatTheUserMaySee) {
  auto manager = std::make_shared<ShowDatabaseManager>();
  Session s("qdb-1", manager, "127.0.0.1:7687");
  s.principal = server::Principal{"alice", 1};
  s.user = "alice";
  s.home_database = "neo4j";
  std::vector<std::string> names;
  for (const auto& row : s.show_databases_rows().rows) names.emplace_back(row[0].as_string());
  // "secret" takes the same base class path as "neo4j" but is refused there, so it must drop out
  // while the others keep their order.
  EXPECT_EQ(names, (std::vector<std::string>{"listed", "neo4j", "system"}));
}

}  // namespace
}  // namespace qdb::session

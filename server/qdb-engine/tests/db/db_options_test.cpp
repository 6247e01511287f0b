/*
 * Checks how database options follow from an environment and what opening a directory does with
 * them. The option cases compare plain values, while the open cases work on real directories under
 * a TempDir. Those cases share one pattern: open, close by dropping the owning pointer, disturb or
 * inspect the files, then open again. The close has to come first, because a directory still open
 * in this process is refused.
 */
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "db/database.h"
#include "db_test_util.h"
#include "temp_dir.h"
#include "store/graph.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::TempDir;

TEST(DatabaseOptionsTest, EngineFollowsTheEnvironmentExactly) {
  struct Case {
    std::optional<std::string> env;
    StorageEngine durable;
    StorageEngine is_volatile;
  };
  // Names match by exact case: "Resident" falls back to Paged for a durable database, just as an
  // unset variable does. A volatile database leaves Resident only for "paged" or "nimbrel", so
  // "hybrid" gives Hybrid when durable but Resident when volatile.
  const Case cases[] = {
      {std::nullopt, StorageEngine::Paged, StorageEngine::Resident},
      {"resident", StorageEngine::Resident, StorageEngine::Resident},
      {"hybrid", StorageEngine::Hybrid, StorageEngine::Resident},
      {"Resident", StorageEngine::Paged, StorageEngine::Resident},
      {"Hybrid", StorageEngine::Paged, StorageEngine::Resident},
      {"paged", StorageEngine::Paged, StorageEngine::Paged},
      {"nimbrel", StorageEngine::Paged, StorageEngine::Paged},
      {"", StorageEngine::Paged, StorageEngine::Resident},
  };
  for (const Case& c : cases) {
    MapEnv env;
    // The nullopt row leaves the variable unset, which keeps it distinct from the row that sets it
    // to an empty string.
    if (c.env) env.set("QDB_STORAGE_ENGINE", *c.env);
    EXPECT_EQ(DatabaseOptions::durable("/d", env).engine, c.durable) << c.env.value_or("(unset)");
    EXPECT_EQ(DatabaseOptions::is_volatile(env).engine, c.is_volatile) << c.env.value_or("(unset)");
  }
  const DatabaseOptions d = DatabaseOptions::durable("/d", MapEnv());
  EXPECT_EQ(d.durability, Durability::Sync);
  EXPECT_EQ(d.checkpoint_threshold, 67108864u);
  EXPECT_EQ(d.property_cache_bytes, 16777216u);
  const DatabaseOptions v = DatabaseOptions::is_volatile(MapEnv());
  EXPECT_FALSE(v.path);
  EXPECT_EQ(v.durability, Durability::Buffered);
  EXPECT_EQ(v.property_cache_bytes, 0u);
  EXPECT_FALSE(v.checkpoint_threshold);
}

TEST(DatabaseOptionsTest, HasUpdatesSeesEveryCounter) {
  EXPECT_FALSE(UpdateStats{}.has_updates());
  UpdateStats s;
  // One removal with every other counter at its default is enough to count as an update.
  s.constraints_removed = 1;
  EXPECT_TRUE(s.has_updates());
}

TEST(DatabaseOpenTest, ADirectoryOpensOnceUntilItsDatabaseIsDropped) {
  TempDir tmp;
  const std::string dir = tmp / "db";
  auto first = testing::must_open(dir, StorageEngine::Resident);
  ASSERT_TRUE(first);
  // A symbolic link and a relative form name the same directory.
  std::filesystem::create_directory_symlink(dir, tmp / "link");
  // The error quotes the resolved path, not the spelling passed in, so both aliases must produce
  // the same text.
  const std::string canonical = std::filesystem::canonical(dir).string();
  for (const std::string& other : {tmp / "link", tmp / "db/../db"}) {
    auto second = testing::open_durable(other, StorageEngine::Resident);
    ASSERT_FALSE(second) << other;
    EXPECT_EQ(second.error().text(), "database directory is already open in this process: " + canonical);
  }
  // Dropping the database releases its claim on the directory, so the link that was refused above
  // now opens.
  first.reset();
  EXPECT_TRUE(testing::open_durable(tmp / "link", StorageEngine::Resident));
}

TEST(DatabaseOpenTest, StalePercentIsCheckedBeforeTheDirectoryIsMade) {
  TempDir tmp;
  DatabaseOptions o = DatabaseOptions::durable(tmp / "a", MapEnv(std::map<std::string, std::string>{{"QDB_STORAGE_ENGINE", "resident"}}));
  // The range includes both ends: 101 is the first value refused above it, and 100 is accepted
  // below with the same options.
  o.compaction_min_stale_percent = 101;
  auto bad = Database::open_with_options("a", o);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "compaction_min_stale_percent must be between 0 and 100, got 101");
  EXPECT_FALSE(std::filesystem::exists(tmp / "a"));
  o.compaction_min_stale_percent = 100;
  EXPECT_TRUE(Database::open_with_options("a", o));
}

TEST(DatabaseOpenTest, TheRecordedEngineWinsOverTheRequest) {
  TempDir tmp;
  const std::string dir = tmp / "db";
  // The returned database is a temporary that closes when this statement ends, which frees the
  // directory for the next open.
  ASSERT_TRUE(testing::must_open(dir, StorageEngine::Hybrid));
  auto again = testing::must_open(dir, StorageEngine::Paged);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->engine(), StorageEngine::Hybrid);
}

TEST(DatabaseOpenTest, OlderFilesWithoutMetaStayHybrid) {
  TempDir tmp;
  const std::string dir = tmp / "db";
  {
    auto db = testing::must_open(dir, StorageEngine::Resident);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->create_node({"A"}, {{"k", testing::iv(7)}}));
  }
  // The block above has closed the database, so its data is on disk and only the record of its
  // engine goes. The next open then reports Hybrid, neither the Resident that wrote the data nor
  // the Paged requested.
  std::filesystem::remove(std::filesystem::path(dir) / "storage.meta");
  auto db = testing::must_open(dir, StorageEngine::Paged);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->engine(), StorageEngine::Hybrid);
  EXPECT_EQ(*db->node_property(NodeId(0), *db->prop_key_id("k")), testing::iv(7));
  // An empty directory has no older data.
  TempDir other;
  auto fresh = testing::must_open(other / "db", StorageEngine::Paged);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->engine(), StorageEngine::Paged);
}

// An interrupted store replacement is finished at open: a lone nimbrel.old
// becomes the store, one beside a store goes, and a half-built store goes.
TEST(DatabaseOpenTest, AnInterruptedStoreReplacementIsFinished) {
  namespace fs = std::filesystem;
  TempDir tmp;
  const fs::path dir = tmp / "db";
  ASSERT_TRUE(testing::must_open(dir, StorageEngine::Paged));
  // This is the state of a swap stopped after the old store moved aside and before a new one took
  // its place. The nested sort directory means that clearing the build must be recursive.
  fs::rename(dir / "nimbrel", dir / "nimbrel.old");
  fs::create_directories(dir / "nimbrel.build" / "sort");
  {
    auto db = testing::must_open(dir, StorageEngine::Paged);
    ASSERT_TRUE(db);
    EXPECT_TRUE(fs::exists(dir / "nimbrel"));
    EXPECT_FALSE(fs::exists(dir / "nimbrel.old"));
    EXPECT_FALSE(fs::exists(dir / "nimbrel.build"));
  }
  // Now both stores exist, so the open must keep nimbrel and discard the copy.
  fs::copy(dir / "nimbrel", dir / "nimbrel.old", fs::copy_options::recursive);
  ASSERT_TRUE(testing::must_open(dir, StorageEngine::Paged));
  EXPECT_TRUE(fs::exists(dir / "nimbrel"));
  EXPECT_FALSE(fs::exists(dir / "nimbrel.old"));
}

TEST(DatabaseOpenTest, VolatileDatabasesAreUnregisteredAndLeaveNoFiles) {
  // The paged engine gives a volatile database a scratch directory; both databases share the name
  // "m", yet each must get its own.
  const MapEnv env(std::map<std::string, std::string>{{"QDB_STORAGE_ENGINE", "paged"}});
  auto a = Database::open_with_options("m", DatabaseOptions::is_volatile(env), posix_file_system(), env);
  auto b = Database::open_with_options("m", DatabaseOptions::is_volatile(env), posix_file_system(), env);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  ASSERT_TRUE((*a)->scratch_dir());
  ASSERT_NE(*(*a)->scratch_dir(), *(*b)->scratch_dir());
  // The path is copied out because the database it came from is destroyed before the last check on
  // it.
  const std::string scratch = *(*a)->scratch_dir();
  ASSERT_TRUE((*a)->create_node({"L"}, {{"x", testing::iv(1)}}));
  EXPECT_TRUE(std::filesystem::exists(scratch));
  a->reset();
  EXPECT_FALSE(std::filesystem::exists(scratch));
  EXPECT_EQ((*b)->graph().node_count(), 0u);
}

}  // namespace
}  // namespace qdb

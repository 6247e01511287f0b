/*
 * Checks what storage_description() reports for a durable and for a volatile database, on the
 * Resident, Hybrid and Paged engines. The durable test compares the fields with their sources: the
 * commit log, storage.meta and, for Paged, the store's listing. The volatile one expects the
 * fields for the log and the releases to be empty.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "db/database.h"
#include "db_test_util.h"
#include "paged/paged_graph.h"
#include "storage/storage_meta.h"
#include "temp_dir.h"
#include "storage/commit_log.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::TempDir;

class StorageDescriptionTest : public ::testing::TestWithParam<StorageEngine> {};

// A durable database reports its own engine and format, the releases of its
// storage.meta, the running release and its log; a paged one its published
// generation and the page cache.
TEST_P(StorageDescriptionTest, ADurableDatabaseDescribesItsStorage) {
  TempDir tmp;
  auto db = testing::must_open(tmp / "db", GetParam());
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->create_node({"N"}, {{"k", testing::iv(1)}}));
  const StorageDescription d = db->storage_description();
  const bool paged = GetParam() == StorageEngine::Paged;
  EXPECT_EQ(d.engine, testing::engine_env_name(GetParam()));
  EXPECT_EQ(d.format, paged ? "nimbrel" : "1.x");
  EXPECT_EQ(d.server, engine_release_version().to_string());
  EXPECT_EQ(d.log_bytes, db->commit_log()->log_bytes());
  EXPECT_GT(d.log_bytes, 0u);
  const auto meta = *StorageMeta::read(*posix_file_system(), tmp / "db");
  ASSERT_TRUE(meta);
  // A release may be missing from storage.meta even though the file was read, so both sides are
  // compared as optionals. The check after these two adds that only Paged has a writer release
  // here.
  EXPECT_EQ(d.written_by, meta->writer_release ? std::optional(meta->writer_release->to_string()) : std::nullopt);
  EXPECT_EQ(d.minimum_reader, meta->minimum_release ? std::optional(meta->minimum_release->to_string()) : std::nullopt);
  EXPECT_EQ(d.written_by.has_value(), paged);
  if (paged) {
    const StoreListing listing = db->paged_graph()->store()->list_stores();
    EXPECT_EQ(d.generation, listing.generation);
    EXPECT_EQ(d.page_bytes, listing.pack_bytes);
    EXPECT_EQ(d.live_page_bytes, listing.live_bytes);
    EXPECT_GT(d.cache_capacity_bytes, 0u);
    EXPECT_GE(d.cache_hit_ratio, 0.0);
    // Only the range is checked, as the exact ratio depends on which pages were read before.
    EXPECT_LE(d.cache_hit_ratio, 1.0);
  } else {
    EXPECT_EQ(d.generation, 0u);
    EXPECT_EQ(d.page_bytes, 0u);
    EXPECT_EQ(d.cache_capacity_bytes, 0u);
    EXPECT_EQ(d.cache_bytes, 0u);
    EXPECT_EQ(d.pinned_bytes, 0u);
    EXPECT_EQ(d.cache_hit_ratio, 0.0);
  }

  // A storage.meta that cannot be read only leaves the releases out.
  { std::ofstream(tmp / "db/storage.meta", std::ios::trunc) << "garbage"; }
  // The stream above is a temporary, closed at the end of its statement, so the garbage is in the
  // file before this call. The database is still open, which shows that the description reads the
  // file anew and does not reuse what it knew.
  const StorageDescription damaged = db->storage_description();
  EXPECT_FALSE(damaged.written_by);
  EXPECT_FALSE(damaged.minimum_reader);
  EXPECT_EQ(damaged.engine, d.engine);
}

// A volatile database reports "resident" whatever its engine, and nothing
// of a log or of storage.meta.
TEST_P(StorageDescriptionTest, AVolatileDatabaseReportsResident) {
  const MapEnv env;
  DatabaseOptions o = DatabaseOptions::is_volatile(env);
  o.engine = GetParam();
  auto db = Database::open_with_options("v", std::move(o), posix_file_system(), env);
  ASSERT_TRUE(db) << db.error().to_string();
  const StorageDescription d = (*db)->storage_description();
  EXPECT_EQ(d.engine, "resident");
  // Unlike the engine name, the format still follows the engine that was asked for.
  EXPECT_EQ(d.format, GetParam() == StorageEngine::Paged ? "nimbrel" : "1.x");
  EXPECT_FALSE(d.written_by);
  EXPECT_FALSE(d.minimum_reader);
  EXPECT_EQ(d.log_bytes, 0u);
  // Comparing the whole struct also covers the fields not named here: apart from these three, all
  // must have their default values.
  if (GetParam() != StorageEngine::Paged) {
    StorageDescription zeros;
    zeros.engine = "resident";
    zeros.format = "1.x";
    zeros.server = engine_release_version().to_string();
    EXPECT_EQ(d, zeros);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, StorageDescriptionTest,
                         ::testing::Values(StorageEngine::Resident, StorageEngine::Hybrid, StorageEngine::Paged),
                         [](const auto& info) { return std::string(testing::engine_env_name(info.param)); });

}  // namespace
}  // namespace qdb

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/read_versions.h"
#include "db_test_util.h"
#include "store/tx_view.h"
#include "temp_dir.h"
#include "storage/commit_log.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::iv;

std::unique_ptr<Database> open_volatile() {
  const MapEnv env;
  return std::move(*Database::open_with_options("v", DatabaseOptions::is_volatile(env), posix_file_system(), env));
}

// Readers outside an open unit read through its pending view and see the
// committed state; the view is built once per change of the unit.
TEST(DatabaseVersionsTest, ThePendingViewHidesTheOpenUnit) {
  auto db = open_volatile();
  const NodeId a = *db->create_node({"A"}, {{"k", iv(1)}});
  const PropKeyId k = *db->prop_key_id("k");
  EXPECT_EQ(db->read_versions().pending_view(), nullptr);  // no unit
  ASSERT_TRUE(db->begin_unit());
  EXPECT_EQ(db->read_versions().pending_view(), nullptr);  // nothing changed yet
  ASSERT_TRUE(db->set_node_prop(a, "k", iv(2)));
  const NodeId b = *db->create_node({"A"}, {});
  const auto view = db->read_versions().pending_view();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(db->read_versions().pending_view(), view);
  ReadVersions reads = db->read_versions();
  const TxView outside(reads.view_sources(), reads.read_context(db->committed_version(), view));
  EXPECT_EQ(*outside.property(PropertyKey{ElementRef::node(a), k}), iv(1));
  EXPECT_FALSE(outside.node_exists(b));
  const TxView inside(db->read_versions().view_sources());
  EXPECT_EQ(*inside.property(PropertyKey{ElementRef::node(a), k}), iv(2));
  ASSERT_TRUE(db->remove_node_prop(a, "k"));
  EXPECT_NE(db->read_versions().pending_view(), view);
  ASSERT_TRUE(db->commit_unit());
  EXPECT_EQ(db->read_versions().pending_view(), nullptr);
}

// A reader pinned to a version keeps seeing it across later commits; once
// it lets go, the kept states are pruned.
TEST(DatabaseVersionsTest, APinnedReaderSeesItsVersion) {
  auto db = open_volatile();
  const NodeId a = *db->create_node({"A"}, {{"k", iv(1)}});
  const PropKeyId k = *db->prop_key_id("k");
  const auto [version, handle] = db->read_versions().begin_read_snapshot();
  EXPECT_EQ(version, db->committed_version());
  ASSERT_TRUE(db->set_node_prop(a, "k", iv(2)));
  ASSERT_TRUE(db->delete_node(a));
  EXPECT_FALSE(db->versions().empty());
  const TxView pinned(db->read_versions().view_sources(), db->read_versions().read_context(version, nullptr));
  EXPECT_TRUE(pinned.node_exists(a));
  EXPECT_EQ(*pinned.property(PropertyKey{ElementRef::node(a), k}), iv(1));
  // The deleted id is not reused while the reader may still see it.
  EXPECT_NE(db->graph().next_node_id(), a);
  db->snapshots().release(handle);
  ASSERT_TRUE(db->create_node({}, {}));
  EXPECT_TRUE(db->versions().empty());
  EXPECT_EQ(db->read_versions().durable_read_version(), db->committed_version());
}

// A pinned reader's context bounds it by the ids not yet taken when it
// began: creations after it lie past them, a reused id below them is tested
// as any other, and what changed or went since is still seen as it was.
TEST(DatabaseVersionsTest, APinnedReaderStopsAtTheIdsTakenAfterIt) {
  auto db = open_volatile();
  const NodeId a = *db->create_node({"A"}, {{"k", iv(1)}});
  const NodeId b = *db->create_node({"A"}, {});
  const NodeId gone = *db->create_node({"A"}, {});
  ASSERT_TRUE(db->delete_node(gone));  // no reader: its id is free at once
  const std::uint64_t bound = db->node_id_bound();
  const auto [version, handle] = db->read_versions().begin_read_snapshot();
  const NodeId reused = *db->create_node({"A"}, {});
  EXPECT_EQ(reused, gone);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(db->create_node({"A"}, {}));
  ASSERT_TRUE(db->set_node_prop(a, "k", iv(2)));
  ASSERT_TRUE(db->delete_node(b));
  ReadVersions reads = db->read_versions();
  const ReadContext context = reads.read_context(version, nullptr);
  EXPECT_EQ(context.node_bound, bound);
  const TxView pinned(reads.view_sources(), context);
  EXPECT_EQ(pinned.all_node_ids(), (std::vector<NodeId>{a, b}));
  EXPECT_EQ(pinned.label_count(*db->label_id("A")), 2u);
  EXPECT_EQ(*pinned.property(PropertyKey{ElementRef::node(a), *db->prop_key_id("k")}), iv(1));
  db->snapshots().release(handle);
  EXPECT_EQ(db->read_versions().read_context(version, nullptr).node_bound, UINT64_MAX);
}

// With read-after-durable under Group durability, a commit whose sync has
// not happened yet is not what a new reader sees.
TEST(DatabaseVersionsTest, ReadersWaitForDurability) {
  testing::TempDir tmp;
  auto db = std::move(*testing::open_durable(tmp / "db", StorageEngine::Resident, Durability::Group));
  testing::change_settings(*db, [&](DatabaseSettings& s) { s.read_after_durable = true; });
  testing::change_settings(*db, [&](DatabaseSettings& s) { s.defer_group_sync = true; });
  ASSERT_TRUE(db->create_node({}, {}));
  const std::uint64_t committed = db->committed_version();
  EXPECT_EQ(db->read_versions().durable_read_version(), committed - 1);
  EXPECT_EQ(db->read_versions().begin_read_snapshot().first, committed - 1);
  ASSERT_TRUE(db->durability_barrier());
  ASSERT_TRUE(db->commit_log()->watermark()->sync_written());
  EXPECT_EQ(db->read_versions().durable_read_version(), committed);
}

TEST(SnapshotRegistryTest, StaleEvictionSparesBareRegistrations) {
  SnapshotRegistry r;
  const std::uint64_t h1 = r.register_handle(3);
  const std::uint64_t h2 = r.register_handle(5);
  EXPECT_NE(h1, 0u);
  EXPECT_NE(h1, h2);
  r.register_version(3);  // a dump view at the oldest version
  EXPECT_FALSE(r.release_stale());
  EXPECT_TRUE(r.contains(h1));
  r.release_version(3);
  EXPECT_TRUE(r.release_stale());
  EXPECT_FALSE(r.contains(h1));
  EXPECT_EQ(r.oldest_version(), 5u);
  r.release(h1);  // no longer mapped: nothing changes
  EXPECT_EQ(r.total(), 1u);
  r.release_all();
  EXPECT_EQ(r.total(), 0u);
  EXPECT_FALSE(r.oldest_version());
}

}  // namespace
}  // namespace qdb

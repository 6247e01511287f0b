#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/database.h"
#include "db_state_compare.h"
#include "db_test_util.h"
#include "storage/fault_fs.h"
#include "temp_dir.h"
#include "storage/commit_log.h"
#include "store/graph.h"
#include "db/dumps.h"
#include "db/read_versions.h"
#include "db/replication.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::iv;
using testing::LoggedFrame;
using testing::TempDir;

Result<std::unique_ptr<Database>> open_on(std::shared_ptr<FaultFileSystem> fs, StorageEngine engine,
                                          Durability durability = Durability::Sync) {
  const MapEnv env;
  DatabaseOptions o = DatabaseOptions::durable("/replica", env);
  o.engine = engine;
  o.durability = durability;
  return Database::open("replica", std::move(o), std::nullopt, std::move(fs), env);
}

// The source: a mixed workload, and the frames its log holds.
std::vector<LoggedFrame> make_source(const std::string& dir, StorageEngine engine, std::unique_ptr<Database>& out) {
  out = testing::must_open(dir, engine);
  testing::write_workload(*out, 7, 150);
  return testing::logged_frames(*out);
}

void apply_all(Database& replica, const std::vector<LoggedFrame>& frames, std::size_t from = 0) {
  for (std::size_t i = from; i < frames.size(); ++i) {
    auto r = replica.replication().apply_replicated_tx(frames[i].lsn, frames[i].mutations);
    ASSERT_TRUE(r) << "frame " << frames[i].lsn << ": " << r.error().to_string();
    ASSERT_TRUE(*r) << "frame " << frames[i].lsn << " skipped";
  }
}

class ReplicationTest : public ::testing::TestWithParam<StorageEngine> {
 protected:
  TempDir tmp_;
};

// The source's committed frames, applied in order, give the replica the
// source's state, which a reopen of the replica replays to the same state
// and the same last LSN.
TEST_P(ReplicationTest, AppliedFramesGiveTheSourceState) {
  std::unique_ptr<Database> source;
  const std::vector<LoggedFrame> frames = make_source(tmp_ / "source", GetParam(), source);
  ASSERT_GT(frames.size(), 50u);
  {
    auto replica = testing::must_open(tmp_ / "replica", GetParam());
    ASSERT_TRUE(replica->replication().follow_source_from(0));
    EXPECT_TRUE(replica->settings().read_only_replica);
    apply_all(*replica, frames);
    testing::expect_same_state(*source, *replica);
    EXPECT_EQ(replica->commit_log()->next_lsn(), source->commit_log()->next_lsn());
    // A replica takes no writes of its own.
    EXPECT_EQ(replica->create_node({}, {}).error().kind(), EngineError::Kind::ReadOnly);
  }
  auto reopened = testing::must_open(tmp_ / "replica", GetParam());
  testing::expect_same_state(*source, *reopened);
  EXPECT_EQ(reopened->commit_log()->next_lsn(), source->commit_log()->next_lsn());
}

// A replica started from the source's dump at the dump's LSN follows the
// frames the source commits afterwards to the source's state.
TEST_P(ReplicationTest, AReplicaBootstrappedFromADumpFollowsTheSource) {
  std::unique_ptr<Database> source;
  const std::vector<LoggedFrame> before = make_source(tmp_ / "source", GetParam(), source);
  auto dump = source->dumps().dump_to_backup();
  ASSERT_TRUE(dump) << dump.error().to_string();
  const std::uint64_t at = source->commit_log()->next_lsn() - 1;
  for (int i = 0; i < 20; ++i) {
    auto n = source->create_node({"After"}, {{"i", iv(i)}});
    ASSERT_TRUE(n) << n.error().to_string();
    if (i > 0) {
      ASSERT_TRUE(source->create_rel("NEXT", NodeId(n->value - 1), *n, {{"w", iv(i)}}));
    }
  }
  const std::vector<LoggedFrame> all = testing::logged_frames(*source);

  auto replica = testing::must_open(tmp_ / "replica", GetParam());
  auto started = replica->replication().start_replica(dump->path, at);
  ASSERT_TRUE(started) << started.error().to_string();
  EXPECT_TRUE(replica->settings().read_only_replica);
  std::size_t from = 0;
  while (from < all.size() && all[from].lsn <= at) ++from;
  ASSERT_LT(from, all.size());
  apply_all(*replica, all, from);
  testing::expect_same_state(*source, *replica);
}

// A frame already applied is skipped and a frame that leaves a gap is
// refused: neither writes to the log nor changes the state, and the stream
// goes on from where it was.
TEST_P(ReplicationTest, RepeatsAreSkippedAndGapsRefused) {
  std::unique_ptr<Database> source;
  const std::vector<LoggedFrame> frames = make_source(tmp_ / "source", GetParam(), source);
  auto replica = testing::must_open(tmp_ / "replica", GetParam());
  ASSERT_TRUE(replica->replication().follow_source_from(0));
  const std::size_t half = frames.size() / 2;
  apply_all(*replica, std::vector<LoggedFrame>(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(half)));
  const auto before = replica->dumps().all_mutations();
  ASSERT_TRUE(before);
  const std::uint64_t log_bytes = replica->commit_log()->log_bytes();

  for (std::size_t again : {std::size_t{0}, half - 1}) {
    auto r = replica->replication().apply_replicated_tx(frames[again].lsn, frames[again].mutations);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_FALSE(*r);
  }
  const LoggedFrame& skipped = frames[half + 1];
  auto gap = replica->replication().apply_replicated_tx(skipped.lsn, skipped.mutations);
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error().text(),
            fmt::format("replicated frame {} does not follow the replica's last LSN {}: a frame is missing; "
                        "bootstrap the replica again",
                        skipped.lsn, frames[half - 1].lsn));
  EXPECT_FALSE(*replica->replication().apply_replicated_tx(frames[half].lsn, {}));
  EXPECT_FALSE(replica->storage_guard().failed());
  EXPECT_EQ(replica->commit_log()->log_bytes(), log_bytes);
  EXPECT_EQ(*replica->dumps().all_mutations(), *before);

  apply_all(*replica, frames, half);
  testing::expect_same_state(*source, *replica);
}

INSTANTIATE_TEST_SUITE_P(Engines, ReplicationTest,
                         ::testing::Values(StorageEngine::Resident, StorageEngine::Hybrid, StorageEngine::Paged),
                         [](const auto& info) { return std::string(testing::engine_env_name(info.param)); });

// A replica of another engine than its source ends in the same state.
TEST(ReplicationAcrossEnginesTest, AHybridSourceFeedsAPagedReplica) {
  TempDir tmp;
  std::unique_ptr<Database> source;
  const std::vector<LoggedFrame> frames = make_source(tmp / "source", StorageEngine::Hybrid, source);
  auto replica = testing::must_open(tmp / "replica", StorageEngine::Paged);
  ASSERT_TRUE(replica->replication().follow_source_from(0));
  apply_all(*replica, frames);
  testing::expect_same_state(*source, *replica);
}

class ReplicaDurabilityTest : public ::testing::TestWithParam<StorageEngine> {};

// Each applied frame is in the replica's log under sync durability before
// the call returns: a crash keeps it. A frame whose append fails is not
// applied, the replica refuses work until reopened, and after the crash it
// reopens at its last durable frame and goes on from there.
TEST_P(ReplicaDurabilityTest, AppliedFramesSurviveACrashAndAFailedAppendAppliesNothing) {
  TempDir tmp;
  std::unique_ptr<Database> source;
  const std::vector<LoggedFrame> frames = make_source(tmp / "source", GetParam(), source);
  const std::size_t applied = frames.size() / 3;
  auto fs = std::make_shared<FaultFileSystem>();
  {
    auto replica = open_on(fs, GetParam());
    ASSERT_TRUE(replica) << replica.error().to_string();
    ASSERT_TRUE((*replica)->replication().follow_source_from(0));
    apply_all(**replica,
              std::vector<LoggedFrame>(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(applied)));
    const std::uint64_t nodes = (*replica)->graph().node_count();
    fs->add_fault(Fault::on(FsOp::Write).on_path("wal"));
    const auto failed = (*replica)->replication().apply_replicated_tx(frames[applied].lsn, frames[applied].mutations);
    ASSERT_FALSE(failed);
    EXPECT_TRUE((*replica)->storage_guard().failed());
    EXPECT_EQ((*replica)->graph().node_count(), nodes);
    const auto refused = (*replica)->replication().apply_replicated_tx(frames[applied].lsn, frames[applied].mutations);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), std::string(kStorageFailedMessage));
  }
  fs->crash();
  auto replica = open_on(fs, GetParam());
  ASSERT_TRUE(replica) << replica.error().to_string();
  EXPECT_EQ((*replica)->commit_log()->next_lsn(), frames[applied].lsn);
  apply_all(**replica, frames, applied);
  testing::expect_same_state(*source, **replica);
}

// Under group durability the follower's one sync per batch makes the batch
// durable.
TEST_P(ReplicaDurabilityTest, UnderGroupDurabilityTheBatchSyncKeepsTheBatch) {
  TempDir tmp;
  std::unique_ptr<Database> source;
  const std::vector<LoggedFrame> frames = make_source(tmp / "source", GetParam(), source);
  auto fs = std::make_shared<FaultFileSystem>();
  {
    auto replica = open_on(fs, GetParam(), Durability::Group);
    ASSERT_TRUE(replica) << replica.error().to_string();
    ASSERT_TRUE((*replica)->replication().follow_source_from(0));
    apply_all(**replica, frames);
    ASSERT_TRUE((*replica)->commit_log()->sync_active());
  }
  fs->crash();
  auto replica = open_on(fs, GetParam());
  ASSERT_TRUE(replica) << replica.error().to_string();
  testing::expect_same_state(*source, **replica);
}

INSTANTIATE_TEST_SUITE_P(Engines, ReplicaDurabilityTest,
                         ::testing::Values(StorageEngine::Resident, StorageEngine::Hybrid, StorageEngine::Paged),
                         [](const auto& info) { return std::string(testing::engine_env_name(info.param)); });

TEST(ReplicaStartTest, ThePositionMustCoverTheBootstrapsLsns) {
  TempDir tmp;
  auto db = testing::must_open(tmp / "db", StorageEngine::Resident);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db->create_node({"N"}, {{"i", iv(i)}}));
  const std::uint64_t last = db->commit_log()->next_lsn() - 1;
  const auto below = db->replication().follow_source_from(last - 1);
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().text(),
            fmt::format("cannot start a replica at source position {}: the bootstrap used LSNs up to {}; write to "
                        "the source and try again",
                        last - 1, last));
  EXPECT_FALSE(db->settings().read_only_replica);
  ASSERT_TRUE(db->replication().follow_source_from(last));
  EXPECT_EQ(db->commit_log()->next_lsn(), last + 1);
  // A later position moves the next local LSN up to the frame that follows it.
  ASSERT_TRUE(db->replication().follow_source_from(last + 10));
  EXPECT_EQ(db->commit_log()->next_lsn(), last + 11);
  const std::vector<Mutation> one = {Mutation(Mutation::CreateNode{NodeId(3)})};
  EXPECT_FALSE(db->replication().apply_replicated_tx(last + 12, one).has_value());
  EXPECT_TRUE(*db->replication().apply_replicated_tx(last + 11, one));
  EXPECT_TRUE(db->node_labels(NodeId(3)));
}

// A replica closed before any frame followed its starting position opens
// again: the raised position is no commit the log claims to hold.
TEST(ReplicaStartTest, AReplicaThatAppliedNothingReopens) {
  for (StorageEngine engine : {StorageEngine::Resident, StorageEngine::Hybrid, StorageEngine::Paged}) {
    TempDir tmp;
    {
      auto db = testing::must_open(tmp / "db", engine);
      ASSERT_TRUE(db->create_node({"N"}, {}));
      ASSERT_TRUE(db->replication().follow_source_from(40));
    }
    auto again = testing::open_durable(tmp / "db", engine);
    ASSERT_TRUE(again) << testing::engine_env_name(engine) << ": " << again.error().to_string();
    EXPECT_EQ((*again)->graph().node_count(), 1u);
  }
}

TEST(ReplicaStartTest, ReplicasNeedADurableDatabaseAndNoOpenUnit) {
  auto vol = Database::open_with_options("v", DatabaseOptions::is_volatile(MapEnv()));
  ASSERT_TRUE(vol) << vol.error().to_string();
  const std::vector<Mutation> one = {Mutation(Mutation::CreateNode{NodeId(0)})};
  for (const auto& r : {(*vol)->replication().follow_source_from(0), testing::no_value((*vol)->replication().apply_replicated_tx(1, one))}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "a replica needs a durable database");
  }
  TempDir tmp;
  auto db = testing::must_open(tmp / "db", StorageEngine::Hybrid);
  ASSERT_TRUE(db->begin_unit());
  const auto inside = db->replication().apply_replicated_tx(1, one);
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().text(), "cannot apply a replicated transaction inside a unit of work");
  EXPECT_EQ(db->commit_log()->next_lsn(), 1u);
}

// Ids whose deletion a reader may still see stay out of the free lists when
// a replica becomes an ordinary database.
TEST(ReplicaRebuildTest, IdsAReaderMayStillSeeAreNotReused) {
  for (StorageEngine engine : {StorageEngine::Resident, StorageEngine::Paged}) {
    TempDir tmp;
    auto db = testing::must_open(tmp / "db", engine);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(db->create_node({"N"}, {}));
    db->read_versions().begin_read_snapshot();
    ASSERT_TRUE(db->delete_node(NodeId(1)));
    testing::change_settings(*db, [&](DatabaseSettings& s) { s.read_only_replica = true; });
    db->replication().replica_rebuild_state();
    EXPECT_FALSE(db->settings().read_only_replica);
    const auto fresh = db->create_node({"N"}, {});
    ASSERT_TRUE(fresh) << fresh.error().to_string();
    EXPECT_NE(*fresh, NodeId(1)) << testing::engine_env_name(engine);
  }
}

}  // namespace
}  // namespace qdb

// Checkpoints and paged flushes: when maintenance runs, what each engine's
// checkpoint does to the log, and that a crash at any step of a checkpoint
// or flush reopens to the full committed state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/database.h"
#include "db_test_util.h"
#include "paged/manifest.h"
#include "paged/paged_graph.h"
#include "storage/fault_fs.h"
#include "storage/log_files.h"
#include "storage/log_format.h"
#include "storage/mutation_codec.h"
#include "storage/snapshot_writer.h"
#include "storage/commit_log.h"
#include "util/bytes.h"
#include "db/checkpoint.h"
#include "db/dumps.h"
#include "db/restore.h"
#include "db/schema.h"
#include "temp_dir.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::engine_env_name;
using testing::iv;
using testing::kPastTheFlushAgeLimit;
using testing::ManualClock;
using testing::set_at_last_flush;
using testing::sv;

DatabaseOptions fault_options(StorageEngine engine) {
  DatabaseOptions o = DatabaseOptions::durable("/db", MapEnv());
  o.engine = engine;
  o.property_cache_bytes = 0;  // hybrid reads go to the log every time
  o.compaction_min_stale_bytes = 0;
  o.compaction_min_stale_percent = 0;
  o.hybrid_seal_min_bytes = 0;  // every hybrid checkpoint seals, so the small fixtures compact
  return o;
}

Result<std::unique_ptr<Database>> open_on(const std::shared_ptr<FaultFileSystem>& fs, StorageEngine engine,
                                          const Env& env = MapEnv(), bool flush_at_close = false) {
  DatabaseOptions o = fault_options(engine);
  o.flush_at_close = flush_at_close;
  return Database::open("c", std::move(o), std::nullopt, fs, env);
}

// The whole committed state, independent of the order the stores list it in.
std::vector<std::string> state_image(Database& db) {
  auto all = db.dumps().all_mutations();
  EXPECT_TRUE(all) << all.error().to_string();
  std::vector<std::string> out;
  if (!all) return out;
  for (const Mutation& m : *all) {
    ByteBuf b;
    encode_mutation(b, m);
    out.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Units that leave every kind of change behind: labels, properties written
// over and over (stale log records for a hybrid compaction), relationships,
// deletions and an index.
void write_round(Database& db, int round) {
  ASSERT_TRUE(db.begin_unit());
  std::vector<NodeId> nodes;
  for (int i = 0; i < 12; ++i) {
    auto n = db.create_node({"N", i % 2 ? "Odd" : "Even"}, {{"i", iv(i)}, {"round", iv(round)}});
    ASSERT_TRUE(n) << n.error().to_string();
    nodes.push_back(*n);
  }
  for (std::size_t i = 1; i < nodes.size(); ++i) ASSERT_TRUE(db.create_rel("NEXT", nodes[i - 1], nodes[i], {{"w", iv(1)}}));
  ASSERT_TRUE(db.commit_unit());
  for (int pass = 0; pass < 4; ++pass) {
    for (NodeId n : nodes) ASSERT_TRUE(db.set_node_prop(n, "s", sv(std::string(40, static_cast<char>('a' + pass)))));
  }
  ASSERT_TRUE(db.delete_node(nodes[3]));
  ASSERT_TRUE(db.remove_label(nodes[4], "N"));
  if (round == 0) {
    ASSERT_TRUE(db.schema().create_index("N", "i"));
  }
}

// Opens a fresh directory, writes, checkpoints, writes again: the state a
// checkpoint under test starts from.
std::unique_ptr<Database> prepared(const std::shared_ptr<FaultFileSystem>& fs, StorageEngine engine,
                                   bool flush_at_close = false) {
  auto db = open_on(fs, engine, MapEnv(), flush_at_close);
  EXPECT_TRUE(db) << db.error().to_string();
  if (!db) return nullptr;
  write_round(**db, 0);
  EXPECT_TRUE((*db)->checkpoints().checkpoint());
  write_round(**db, 1);
  return std::move(*db);
}

class CheckpointEngineTest : public ::testing::TestWithParam<StorageEngine> {};

// The process dies after each I/O operation of a checkpoint in turn (every
// later one fails, then unsynced bytes and entries vanish): the directory
// reopens to the state committed before the checkpoint and takes new writes.
TEST_P(CheckpointEngineTest, ACrashAtEveryStepOfACheckpointLosesNothing) {
  std::uint64_t steps = 0;
  std::vector<std::string> expected;
  {
    auto fs = std::make_shared<FaultFileSystem>();
    auto db = prepared(fs, GetParam());
    ASSERT_TRUE(db);
    expected = state_image(*db);
    const std::uint64_t before = fs->total_ops();
    ASSERT_TRUE(db->checkpoints().checkpoint());
    steps = fs->total_ops() - before;
    if (GetParam() != StorageEngine::Hybrid) {
      EXPECT_EQ(db->commit_log()->log_bytes(), kSegmentHeaderSize) << "the log was not reset";
    }
    EXPECT_EQ(state_image(*db), expected);
  }
  ASSERT_GT(steps, 3u);
  for (std::uint64_t k = 0; k <= steps; ++k) {
    SCOPED_TRACE("crash after " + std::to_string(k) + " of " + std::to_string(steps) + " operations");
    auto fs = std::make_shared<FaultFileSystem>();
    {
      auto db = prepared(fs, GetParam());
      ASSERT_TRUE(db);
      fs->die_after(k);
      (void)db->checkpoints().checkpoint();
    }
    fs->crash();
    auto db = open_on(fs, GetParam());
    ASSERT_TRUE(db) << db.error().to_string();
    ASSERT_EQ(state_image(**db), expected);
    ASSERT_TRUE((*db)->create_node({"After"}, {{"k", iv(1)}}));
  }
}

// A background flush and its collection die at every step: the sealed
// segments are released only after the new generation (packs, manifest,
// CURRENT, then the directory) is synced, so nothing committed is lost.
TEST(PagedFlushCrashTest, ACrashAtEveryStepOfAFlushAndItsFloorLosesNothing) {
  std::uint64_t steps = 0;
  std::vector<std::string> expected;
  auto run = [](Database& db) -> Result<> {
    QDB_TRY(db.checkpoints().flush_paged());
    QDB_TRY(db.checkpoints().finish_background_flush(true));
    return {};
  };
  {
    auto fs = std::make_shared<FaultFileSystem>();
    auto db = prepared(fs, StorageEngine::Paged);
    ASSERT_TRUE(db);
    expected = state_image(*db);
    const std::uint64_t sealed_before = db->commit_log()->log_bytes();
    const std::uint64_t before = fs->total_ops();
    ASSERT_TRUE(run(*db));
    steps = fs->total_ops() - before;
    EXPECT_LT(db->commit_log()->log_bytes(), sealed_before) << "the covered segment was not released";
    EXPECT_EQ(db->commit_log()->sealed_last_lsn().size(), 1u);
  }
  for (std::uint64_t k = 0; k <= steps; ++k) {
    SCOPED_TRACE("crash after " + std::to_string(k) + " of " + std::to_string(steps) + " operations");
    auto fs = std::make_shared<FaultFileSystem>();
    {
      auto db = prepared(fs, StorageEngine::Paged);
      ASSERT_TRUE(db);
      fs->die_after(k);
      (void)run(*db);
    }
    fs->crash();
    auto db = open_on(fs, StorageEngine::Paged);
    ASSERT_TRUE(db) << db.error().to_string();
    ASSERT_EQ(state_image(**db), expected);
  }
}

// A clean close of a paged database flushes what the log holds and resets
// it, so the folder reopens with nothing to replay; the process dying at
// any step of that close reopens to the committed state all the same.
TEST(PagedFlushCrashTest, ACleanCloseFlushesTheLogAwayAndACrashInItLosesNothing) {
  std::uint64_t steps = 0;
  std::vector<std::string> expected;
  {
    auto fs = std::make_shared<FaultFileSystem>();
    auto db = prepared(fs, StorageEngine::Paged, true);
    ASSERT_TRUE(db);
    expected = state_image(*db);
    ASSERT_GT(db->commit_log()->log_bytes(), kSegmentHeaderSize);
    const std::uint64_t before = fs->total_ops();
    db.reset();
    steps = fs->total_ops() - before;
    fs->crash();
    auto reopened = open_on(fs, StorageEngine::Paged);
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    EXPECT_EQ((*reopened)->commit_log()->log_bytes(), kSegmentHeaderSize) << "the close left a log to replay";
    const auto sealed = list_sealed_segments(*fs, (*reopened)->commit_log()->dir());
    ASSERT_TRUE(sealed) << sealed.error().to_string();
    EXPECT_TRUE(sealed->empty()) << sealed->size() << " sealed segments stayed";
    EXPECT_EQ(state_image(**reopened), expected);
  }
  ASSERT_GT(steps, 3u);
  for (std::uint64_t k = 0; k <= steps; ++k) {
    SCOPED_TRACE("crash after " + std::to_string(k) + " of " + std::to_string(steps) + " operations");
    auto fs = std::make_shared<FaultFileSystem>();
    {
      auto db = prepared(fs, StorageEngine::Paged, true);
      ASSERT_TRUE(db);
      fs->die_after(k);
    }
    fs->crash();
    auto db = open_on(fs, StorageEngine::Paged);
    ASSERT_TRUE(db) << db.error().to_string();
    ASSERT_EQ(state_image(**db), expected);
    ASSERT_TRUE((*db)->create_node({"After"}, {{"k", iv(1)}}));
  }
}

// A failed sync while the flush publishes its generation: the checkpoint
// reports it, the database refuses work, the log keeps every frame, and the
// directory reopens whole.
TEST(PagedFlushCrashTest, AFailedSyncOfTheFlushKeepsTheLog) {
  for (std::uint64_t nth = 1; nth <= 6; ++nth) {
    SCOPED_TRACE("sync #" + std::to_string(nth));
    auto fs = std::make_shared<FaultFileSystem>();
    std::vector<std::string> expected;
    {
      auto db = prepared(fs, StorageEngine::Paged);
      ASSERT_TRUE(db);
      expected = state_image(*db);
      const std::uint64_t log_bytes = db->commit_log()->log_bytes();
      fs->add_fault(Fault::on(FsOp::Sync, nth).on_path("nimbrel"));
      const auto r = db->checkpoints().checkpoint();
      if (r) continue;  // the flush needed fewer syncs than nth
      EXPECT_TRUE(db->storage_guard().failed());
      EXPECT_EQ(db->commit_log()->log_bytes(), log_bytes);
      const auto refused = db->create_node({}, {});
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().text(), std::string(kStorageFailedMessage));
    }
    fs->crash();
    auto db = open_on(fs, StorageEngine::Paged);
    ASSERT_TRUE(db) << db.error().to_string();
    EXPECT_EQ(state_image(**db), expected);
  }
}

// After a checkpoint the LSNs go on above everything the checkpoint
// covered, although the log was reset.
TEST_P(CheckpointEngineTest, LsnsKeepRisingAcrossACheckpoint) {
  auto fs = std::make_shared<FaultFileSystem>();
  auto db = prepared(fs, GetParam());
  ASSERT_TRUE(db);
  const std::uint64_t next = db->commit_log()->next_lsn();
  ASSERT_TRUE(db->checkpoints().checkpoint());
  EXPECT_EQ(db->commit_log()->next_lsn(), next);
  ASSERT_TRUE(db->create_node({}, {}));
  EXPECT_EQ(db->commit_log()->next_lsn(), next + 1);
  db.reset();
  auto reopened = open_on(fs, GetParam());
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->commit_log()->next_lsn(), next + 1);
}

TEST_P(CheckpointEngineTest, ACheckpointInsideAUnitIsRefusedAndChangesNothing) {
  auto fs = std::make_shared<FaultFileSystem>();
  auto db = prepared(fs, GetParam());
  ASSERT_TRUE(db);
  const std::uint64_t log_bytes = db->commit_log()->log_bytes();
  ASSERT_TRUE(db->begin_unit());
  ASSERT_TRUE(db->create_node({}, {}));
  const auto r = db->checkpoints().checkpoint();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cannot checkpoint while a transaction or statement unit is open");
  EXPECT_EQ(db->commit_log()->log_bytes(), log_bytes);
  EXPECT_FALSE(db->storage_guard().failed());
  EXPECT_TRUE(db->unit_open());
  EXPECT_TRUE(db->commit_unit());
}

// The threshold decides: absent never, reached exactly yes, below no. A
// paged database starts a background flush instead of checkpointing inline.
TEST_P(CheckpointEngineTest, CheckpointIfDueFollowsTheThreshold) {
  auto fs = std::make_shared<FaultFileSystem>();
  auto db = prepared(fs, GetParam());
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->create_node({}, {}));
  const std::uint64_t active = db->commit_log()->active_size();
  ASSERT_GT(active, kSegmentHeaderSize);
  struct Case {
    std::optional<std::uint64_t> threshold;
    bool runs;
  };
  for (const Case& c : {Case{std::nullopt, false}, Case{active + 1, false}, Case{active, true}}) {
    auto o = fault_options(GetParam());
    o.checkpoint_threshold = c.threshold;
    db.reset();
    auto opened = Database::open("c", o, std::nullopt, fs, MapEnv());
    ASSERT_TRUE(opened) << opened.error().to_string();
    db = std::move(*opened);
    // Reopening replays into a log of the same size.
    ASSERT_EQ(db->commit_log()->active_size(), active);
    const auto ran = db->checkpoints().checkpoint_if_due();
    ASSERT_TRUE(ran) << ran.error().to_string();
    EXPECT_EQ(*ran, c.runs) << (c.threshold ? std::to_string(*c.threshold) : "absent");
    if (GetParam() == StorageEngine::Paged && c.runs) {
      EXPECT_TRUE(db->paged_graph()->flush_running() || db->paged_graph()->flush_finished());
      ASSERT_TRUE(db->checkpoints().finish_background_flush(true));
      EXPECT_EQ(*db->checkpoints().finish_background_flush(true), false) << "nothing left to collect";
    }
    if (c.runs) {
      EXPECT_EQ(db->commit_log()->active_size(), kSegmentHeaderSize);
    } else {
      EXPECT_EQ(db->commit_log()->active_size(), active);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, CheckpointEngineTest,
                         ::testing::Values(StorageEngine::Resident, StorageEngine::Hybrid, StorageEngine::Paged),
                         [](const auto& info) { return std::string(engine_env_name(info.param)); });

// A resident checkpoint right after a reset writes nothing at all.
TEST(ResidentCheckpointTest, AnIdleCheckpointWritesNothing) {
  auto fs = std::make_shared<FaultFileSystem>();
  auto db = prepared(fs, StorageEngine::Resident);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->checkpoints().checkpoint());
  ASSERT_EQ(db->commit_log()->log_bytes(), kSegmentHeaderSize);
  const std::uint64_t writes = fs->count(FsOp::Write) + fs->count(FsOp::Create) + fs->count(FsOp::Rename);
  ASSERT_TRUE(db->checkpoints().checkpoint());
  EXPECT_EQ(fs->count(FsOp::Write) + fs->count(FsOp::Create) + fs->count(FsOp::Rename), writes);
}

// A checkpoint of enough elements to walk them on several threads writes
// the file the one-thread stream of the same database writes: elements of
// every kind of batch (gaps, a wholly deleted batch, texts and values that go
// one by one, one that raises the version), relationships over several
// batches, tokens and schema.
TEST(ResidentCheckpointTest, TheThreadedWalkWritesTheOneThreadImage) {
  auto fs = std::make_shared<FaultFileSystem>();
  auto opened = open_on(fs, StorageEngine::Resident);
  ASSERT_TRUE(opened) << opened.error().to_string();
  Database& db = **opened;
  ASSERT_TRUE(db.schema().create_index("N", "i"));
  constexpr int kNodes = 12 * 1024 + 5;
  ASSERT_TRUE(db.begin_unit());
  std::vector<NodeId> nodes;
  for (int i = 0; i < kNodes; ++i) {
    std::vector<std::pair<std::string, Value>> props{{"i", iv(i)}};
    if (i % 7 == 0) props.emplace_back("long", sv(std::string(5000, static_cast<char>('a' + i % 26))));
    if (i % 11 == 0) props.emplace_back("list", Value::list({iv(i), sv("x")}));
    if (i == 9000) props.emplace_back("at", Value::decimal(DecimalVal{12345, 2}));
    auto n = db.create_node(i % 3 ? std::vector<std::string>{"N"} : std::vector<std::string>{"N", "M"}, props);
    ASSERT_TRUE(n) << n.error().to_string();
    nodes.push_back(*n);
  }
  for (int i = 1; i < kNodes; i += 2) {
    ASSERT_TRUE(db.create_rel(i % 4 == 1 ? "A" : "B", nodes[i - 1], nodes[i], {{"w", iv(i)}}));
  }
  ASSERT_TRUE(db.commit_unit());
  ASSERT_TRUE(db.begin_unit());
  for (int i = 0; i < kNodes; ++i) {
    if (i % 13 == 5 || (i >= 3 * 1024 && i < 4 * 1024)) {
      ASSERT_TRUE(db.delete_node(nodes[i]));
    }
  }
  ASSERT_TRUE(db.commit_unit());
  ASSERT_TRUE(db.checkpoints().checkpoint());

  auto read_all = [&](const std::string& path) {
    auto f = fs->open(path, OpenMode::Read);
    EXPECT_TRUE(f) << f.error().to_string();
    if (!f) return std::vector<std::uint8_t>();
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(*(*f)->size()));
    EXPECT_EQ(*(*f)->read_at(0, bytes), bytes.size());
    return bytes;
  };
  const std::vector<std::uint8_t> threaded = read_all("/db/snapshot.qdb");
  ASSERT_GE(threaded.size(), kSnapshotHeaderSize);
  const std::uint64_t watermark = load_u64(threaded.data() + 12);
  ASSERT_TRUE(write_snapshot_streamed(*fs, "/db/plain.qdb", watermark, 0, all_mutations_producer(db)));
  const std::vector<std::uint8_t> plain = read_all("/db/plain.qdb");
  EXPECT_EQ(load_u32(threaded.data() + 8), 6u) << "the decimal raises the version";
  ASSERT_EQ(threaded.size(), plain.size());
  EXPECT_TRUE(threaded == plain);
}

// The files a resident checkpoint replaces (the older snapshot, the log's
// segments) are closed by the time the database is, wherever their release
// got to, and the directory reopens to the last checkpoint's state.
TEST(ResidentCheckpointTest, ReplacedFilesAreClosedWithTheDatabase) {
  testing::TempDir tmp;
  // This process's descriptors on unlinked files of the directory.
  auto unlinked_open = [&] {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
      if (!ec && target.starts_with(tmp.path() + "/") && target.ends_with(" (deleted)")) ++n;
    }
    return n;
  };
  DatabaseOptions o = DatabaseOptions::durable(tmp.path(), MapEnv());
  o.engine = StorageEngine::Resident;
  std::vector<std::string> expected;
  {
    auto db = Database::open_with_options("r", o, posix_file_system(), MapEnv());
    ASSERT_TRUE(db) << db.error().to_string();
    for (int round = 0; round < 3; ++round) {
      write_round(**db, round);
      ASSERT_TRUE((*db)->checkpoints().checkpoint());
    }
    expected = state_image(**db);
  }
  EXPECT_EQ(unlinked_open(), 0u);
  auto db = Database::open_with_options("r", o, posix_file_system(), MapEnv());
  ASSERT_TRUE(db) << db.error().to_string();
  EXPECT_EQ(state_image(**db), expected);
}

// A hybrid checkpoint compacts a sealed segment: reads that go to the log
// find every value at its new place, before and after a reopen.
TEST(HybridCheckpointTest, CompactionRelocatesLiveRecords) {
  auto fs = std::make_shared<FaultFileSystem>();
  auto db = prepared(fs, StorageEngine::Hybrid);
  ASSERT_TRUE(db);
  const std::vector<std::string> expected = state_image(*db);
  const std::string seg0 = "/db/" + sealed_segment_name(0);
  const std::uint64_t size_before = *fs->file_size(seg0);
  ASSERT_TRUE(db->checkpoints().checkpoint());
  EXPECT_LT(*fs->file_size(seg0), size_before) << "the oldest segment was not compacted";
  EXPECT_EQ(state_image(*db), expected);
  db.reset();
  auto reopened = open_on(fs, StorageEngine::Hybrid);
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  EXPECT_EQ(state_image(**reopened), expected);
}

TEST(VolatileCheckpointTest, AVolatileDatabaseChecksOnlyItsPagedStore) {
  for (const char* engine : {"resident", "paged"}) {
    SCOPED_TRACE(engine);
    const MapEnv env(std::map<std::string, std::string>{{"QDB_STORAGE_ENGINE", engine}});
    auto db = Database::open_with_options("v", DatabaseOptions::is_volatile(env), posix_file_system(), env);
    ASSERT_TRUE(db) << db.error().to_string();
    const NodeId n = *(*db)->create_node({"N"}, {{"k", iv(7)}});
    ASSERT_TRUE((*db)->checkpoints().checkpoint());
    EXPECT_EQ(*(*db)->node_property(n, *(*db)->prop_key_id("k")), iv(7));
    if ((*db)->paged_graph() != nullptr) {
      EXPECT_FALSE((*db)->paged_graph()->has_unflushed_changes());
    }
  }
}

// The age limit reads the injectable clock: a commit after it passed starts
// a background flush; collecting it releases the sealed segment.
TEST(PagedFlushTest, TheAgeLimitStartsABackgroundFlushAfterACommit) {
  auto fs = std::make_shared<FaultFileSystem>();
  auto db = prepared(fs, StorageEngine::Paged);
  ASSERT_TRUE(db);
  ManualClock clock;
  set_at_last_flush(clock, *db);
  EXPECT_FALSE(db->checkpoints().paged_flush_due(1));
  ASSERT_TRUE(db->create_node({}, {}));
  EXPECT_FALSE(db->paged_graph()->flush_running());
  clock.mono += kPastTheFlushAgeLimit;
  EXPECT_TRUE(db->checkpoints().paged_flush_due(1));
  EXPECT_FALSE(db->checkpoints().paged_flush_due(2)) << "the age limit does not count twice";
  ASSERT_TRUE(db->create_node({}, {}));  // the commit starts the flush
  EXPECT_TRUE(db->paged_graph()->flush_running() || db->paged_graph()->flush_finished());
  EXPECT_EQ(db->commit_log()->active_size(), kSegmentHeaderSize) << "the flush seals the log first";
  ASSERT_TRUE(db->checkpoints().finish_background_flush(true));
  EXPECT_EQ(db->commit_log()->sealed_last_lsn().size(), 1u) << "the covered segments were not released";
}

// The pack files on disk beside the packs the published generation names.
std::pair<std::size_t, std::size_t> pack_files(FaultFileSystem& fs, Database& db) {
  auto listed = fs.list("/db/nimbrel/packs");
  EXPECT_TRUE(listed) << listed.error().to_string();
  std::size_t on_disk = 0;
  const auto is_pack = [](const std::string& n) { return n.ends_with(".pack"); };
  if (listed) on_disk = std::count_if(listed->begin(), listed->end(), is_pack);
  return {on_disk, db.paged_graph()->store()->snapshot()->manifest.packs.size()};
}

// A flush that replaces packs leaves none of them on disk once nothing reads
// them: the indexes read the old generation until the flush is collected, and
// a reader that outlives the flush lets its packs go at the latest on close.
TEST(PagedFlushTest, ReplacedPacksLeaveTheFolder) {
  auto fs = std::make_shared<FaultFileSystem>();
  auto db = prepared(fs, StorageEngine::Paged);
  ASSERT_TRUE(db);
  for (int round = 2; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A full compaction leaves the indexes on the generation before it.
    write_round(*db, round);
    ASSERT_TRUE(db->restores().compact());
    write_round(*db, round + 10);
    if (round % 2 == 0) {
      ASSERT_TRUE(db->checkpoints().checkpoint());
    } else {
      ASSERT_TRUE(db->checkpoints().flush_paged());
      ASSERT_TRUE(db->checkpoints().finish_background_flush(true));
    }
    const auto [on_disk, named] = pack_files(*fs, *db);
    EXPECT_EQ(on_disk, named);
  }
  std::size_t named = 0;
  {
    const PageView held = db->paged_graph()->store()->reader();
    ASSERT_TRUE(db->restores().compact());
    write_round(*db, 20);
    ASSERT_TRUE(db->checkpoints().checkpoint());
    const auto counts = pack_files(*fs, *db);
    named = counts.second;
    EXPECT_GT(counts.first, named) << "the held generation keeps its packs";
  }
  const std::vector<std::string> expected = state_image(*db);
  db.reset();
  auto listed = fs->list("/db/nimbrel/packs");
  ASSERT_TRUE(listed);
  const auto is_pack = [](const std::string& n) { return n.ends_with(".pack"); };
  EXPECT_EQ(static_cast<std::size_t>(std::count_if(listed->begin(), listed->end(), is_pack)), named)
      << "the close collects what the reader held";
  auto reopened = open_on(fs, StorageEngine::Paged);
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  EXPECT_EQ(state_image(**reopened), expected);
}

// QDB_NIMBREL_TRACE counts when present, whatever its value.
TEST(PagedFlushTest, TheTraceLineFollowsTheEnvironment) {
  for (const bool traced : {false, true}) {
    auto fs = std::make_shared<FaultFileSystem>();
    std::map<std::string, std::string> vars;
    if (traced) vars["QDB_NIMBREL_TRACE"] = "";
    const MapEnv env(vars);
    auto db = open_on(fs, StorageEngine::Paged, env);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->create_node({}, {}));
    ::testing::internal::CaptureStderr();
    const auto r = (*db)->checkpoints().checkpoint();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    EXPECT_EQ(err.find("nimbrel flush: generation ") != std::string::npos, traced) << err;
  }
}

// The follower's sync: a failure is fail-stop.
TEST(SyncCommitLogTest, AFailedSyncFailsTheDatabase) {
  auto fs = std::make_shared<FaultFileSystem>();
  auto o = fault_options(StorageEngine::Resident);
  o.durability = Durability::Buffered;
  auto db = std::move(*Database::open("c", o, std::nullopt, fs, MapEnv()));
  ASSERT_TRUE(db->create_node({}, {}));
  ASSERT_TRUE(db->checkpoints().sync_commit_log());
  EXPECT_EQ(db->commit_log()->watermark()->durable_lsn(), db->commit_log()->next_lsn() - 1);
  ASSERT_TRUE(db->create_node({}, {}));
  fs->add_fault(Fault::on(FsOp::Sync).on_path("wal"));
  const auto r = db->checkpoints().sync_commit_log();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineError::Kind::Io);
  EXPECT_TRUE(db->storage_guard().failed());
  EXPECT_FALSE(db->checkpoints().checkpoint());
}

// A paged store filled from snapshot.qdb at open is flushed and becomes the
// base: the snapshot goes, and a crash right after the open loses nothing.
TEST(PagedFlushTest, TheOpenFlushesAStoreFilledFromASnapshot) {
  auto fs = std::make_shared<FaultFileSystem>();
  ASSERT_TRUE(fs->create_dirs("/db"));
  const std::vector<Mutation> image{Mutation(Mutation::DefinePropKey{"k"}), Mutation(Mutation::CreateNode{NodeId(0)}),
                                    Mutation(Mutation::SetNodeProp{NodeId(0), PropKeyId(0), iv(5)})};
  ASSERT_TRUE(write_snapshot_tmp(*fs, "/db/snapshot.qdb", image, 0));
  {
    auto db = open_on(fs, StorageEngine::Paged);
    ASSERT_TRUE(db) << db.error().to_string();
    EXPECT_EQ(*fs->entry_kind("/db/snapshot.qdb"), EntryKind::Missing);
    EXPECT_NE((*db)->paged_graph()->store()->snapshot()->manifest.generation, 0u);
  }
  fs->crash();
  auto db = open_on(fs, StorageEngine::Paged);
  ASSERT_TRUE(db) << db.error().to_string();
  EXPECT_EQ(*(*db)->node_property(NodeId(0), PropKeyId(0)), iv(5));
}

// A group commit whose sync the caller defers leaves the LSN to wait for
// in durability_barrier; the follower's sync then makes it durable.
TEST(SyncCommitLogTest, ADeferredGroupSyncLeavesItsBarrier) {
  auto fs = std::make_shared<FaultFileSystem>();
  auto o = fault_options(StorageEngine::Resident);
  o.durability = Durability::Group;
  auto db = std::move(*Database::open("c", o, std::nullopt, fs, MapEnv()));
  ASSERT_TRUE(db->create_node({}, {}));
  const std::uint64_t first = db->commit_log()->next_lsn() - 1;
  EXPECT_EQ(db->commit_log()->watermark()->durable_lsn(), first) << "an undeferred group commit waits for its sync";
  testing::change_settings(*db, [&](DatabaseSettings& s) { s.defer_group_sync = true; });
  ASSERT_TRUE(db->create_node({}, {}));
  const std::uint64_t second = db->commit_log()->next_lsn() - 1;
  EXPECT_EQ(db->durability_barrier(), second);
  EXPECT_LT(db->commit_log()->watermark()->durable_lsn(), second);
  ASSERT_TRUE(db->checkpoints().sync_commit_log());
  EXPECT_EQ(db->commit_log()->watermark()->durable_lsn(), second);
}

// The refusals after a failure that tripped the storage guard and was
// named to it: the first names it, the later ones do not.
void expect_refused_naming(Database& db, const std::string& what, const EngineError& cause) {
  const auto named = db.begin_unit();
  ASSERT_FALSE(named) << "a write was taken after " << what << " failed";
  EXPECT_EQ(named.error().text(),
            fmt::format("{}: {} failed: {}", kStorageFailedMessage, what, cause.to_string()));
  const auto later = db.create_node({}, {});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text(), std::string(kStorageFailedMessage));
}

// Reopens the directory as the failure left it, then after a crash: both
// times every committed unit is there and the database takes writes.
void expect_reopens_whole(const std::shared_ptr<FaultFileSystem>& fs, std::vector<std::string> expected,
                          StorageEngine engine = StorageEngine::Paged) {
  fs->clear_faults();
  for (const bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "after a crash" : "as left");
    if (crash) fs->crash();
    auto db = open_on(fs, engine);
    ASSERT_TRUE(db) << db.error().to_string();
    if (engine == StorageEngine::Paged) {
      EXPECT_FALSE((*db)->paged_graph()->store()->open_fallback()) << *(*db)->paged_graph()->store()->open_fallback();
    }
    ASSERT_EQ(state_image(**db), expected);
    ASSERT_TRUE((*db)->create_node({"After"}, {}));
    ASSERT_TRUE((*db)->checkpoints().checkpoint());
    // What this open wrote is part of the state the crash must keep.
    expected = state_image(**db);
  }
}

class CompactionFaultTest : public ::testing::TestWithParam<StorageEngine> {};

// Each file operation of a compaction fails in turn, kind by kind: a pack's
// or a log segment's write (EIO, ENOSPC) or sync, a read between writes, the
// manifest's create, write or sync, the rename of CURRENT (also one that
// happened although it reports the failure), the directory syncs, the
// removals of what the compaction replaced. A compaction that fails leaves
// the database refusing writes and naming the failure, since what it wrote
// may be in doubt; the directory reopens whole, as left and after a crash.
TEST_P(CompactionFaultTest, EveryFailedOperationOfACompactionStopsWritesAndReopensWhole) {
  const StorageEngine engine = GetParam();
  struct Kind {
    FsOp op;
    bool landing = false;
    int error = EIO;
  };
  const Kind kinds[] = {{FsOp::Write},  {FsOp::Write, false, ENOSPC}, {FsOp::Sync},   {FsOp::SyncDir},
                        {FsOp::Rename}, {FsOp::Rename, true},         {FsOp::Create}, {FsOp::Create, false, ENOSPC},
                        {FsOp::Read},   {FsOp::Remove},               {FsOp::Truncate}, {FsOp::Open},
                        {FsOp::List}};
  std::uint64_t failures = 0;
  for (const Kind& kind : kinds) {
    for (std::uint64_t nth = 1;; ++nth) {
      SCOPED_TRACE(::testing::Message() << fs_op_name(kind.op) << (kind.landing ? " (landing)" : "") << " errno "
                                        << kind.error << " #" << nth);
      auto fs = std::make_shared<FaultFileSystem>();
      std::vector<std::string> expected;
      {
        auto db = prepared(fs, engine);
        ASSERT_TRUE(db);
        // A paged compaction's own checkpoint then writes nothing to the
        // store; the log's checkpoints are the other engines' compaction.
        if (engine == StorageEngine::Paged) {
          ASSERT_TRUE(db->checkpoints().checkpoint());
        }
        expected = state_image(*db);
        Fault fault = Fault::on(kind.op, nth).on_path(engine == StorageEngine::Paged ? "/db/nimbrel" : "/db/");
        fault.with_error(kind.error);
        if (kind.landing) fault.landing();
        fs->add_fault(fault);
        const std::uint64_t seen = fs->count(kind.op);
        const auto compacted = db->restores().compact();
        if (fs->count(kind.op) - seen < nth) {
          // The compaction needed fewer of these: every one was covered.
          ASSERT_TRUE(compacted) << compacted.error().to_string();
          ASSERT_GT(compacted->first, compacted->second) << "the compaction freed nothing";
          break;
        }
        if (compacted) {
          // A failure the compaction may ignore (a temporary it removes).
          ASSERT_TRUE(db->create_node({}, {}));
          expected = state_image(*db);
        } else {
          ++failures;
          expect_refused_naming(*db, "a compaction", compacted.error());
        }
      }
      expect_reopens_whole(fs, expected, engine);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  EXPECT_GT(failures, 20u);
}

INSTANTIATE_TEST_SUITE_P(Engines, CompactionFaultTest,
                         ::testing::Values(StorageEngine::Resident, StorageEngine::Hybrid, StorageEngine::Paged),
                         [](const auto& info) { return std::string(engine_env_name(info.param)); });

// The rename of CURRENT at the end of a flush's publish reports a failure,
// having replaced CURRENT or not: the checkpoint fails, both manifests stay,
// and the directory reopens with everything, as left and after a crash.
TEST(PagedFlushCrashTest, AFailedRenameOfCurrentReopensWhetherItLandedOrNot) {
  for (const bool landing : {false, true}) {
    SCOPED_TRACE(landing ? "landed" : "not landed");
    auto fs = std::make_shared<FaultFileSystem>();
    std::vector<std::string> expected;
    {
      auto db = prepared(fs, StorageEngine::Paged);
      ASSERT_TRUE(db);
      expected = state_image(*db);
      const std::uint64_t generation = db->paged_graph()->store()->snapshot()->manifest.generation;
      Fault fault = Fault::on(FsOp::Rename).on_path("CURRENT.tmp");
      if (landing) fault.landing();
      fs->add_fault(fault);
      ASSERT_FALSE(db->checkpoints().checkpoint());
      EXPECT_TRUE(db->storage_guard().failed());
      for (std::uint64_t g : {generation, generation + 1}) {
        EXPECT_EQ(*fs->entry_kind("/db/nimbrel/" + manifest_file_name(g)), EntryKind::Regular) << g;
      }
    }
    expect_reopens_whole(fs, expected);
  }
}

// A commit is in the log and synced before the flush it starts or collects:
// a failed flush leaves it committed and answered so (a client told
// otherwise would write it again), and the next write is refused, naming
// the flush's failure. The reopen has the commit.
TEST(PagedFlushTest, ACommitBeforeAFailedFlushStandsAndTheNextWriteNamesTheFailure) {
  const auto both_commits = [](Database& db) -> Result<> {
    QDB_TRY(db.create_node({"Starts"}, {}));
    QDB_TRY(db.create_node({"Stands"}, {{"k", iv(1)}}));
    return {};
  };
  std::vector<std::string> expected;
  {
    // The same commits where nothing fails: the failed flush reads nothing
    // after them, so the state comes from here.
    auto fs = std::make_shared<FaultFileSystem>();
    auto db = prepared(fs, StorageEngine::Paged);
    ASSERT_TRUE(db);
    ASSERT_TRUE(both_commits(*db));
    expected = state_image(*db);
  }
  auto fs = std::make_shared<FaultFileSystem>();
  {
    auto db = prepared(fs, StorageEngine::Paged);
    ASSERT_TRUE(db);
    ManualClock clock;
    set_at_last_flush(clock, *db);
    clock.mono += kPastTheFlushAgeLimit;
    // Not a sync, which the next commit's guard would see before it begins.
    fs->add_fault(Fault::on(FsOp::Write).on_path("/db/nimbrel/packs").with_error(ENOSPC).repeating());
    ASSERT_TRUE(db->create_node({"Starts"}, {}));  // the commit starts the background flush, which fails
    while (!db->paged_graph()->flush_finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto stands = db->create_node({"Stands"}, {{"k", iv(1)}});  // the commit collects the failed flush
    ASSERT_TRUE(stands) << "a durable commit was answered as failed: " << stands.error().to_string();
    const auto named = db->begin_unit();
    ASSERT_FALSE(named);
    const std::string says = fmt::format("{}: a flush after a commit failed: ", kStorageFailedMessage);
    EXPECT_TRUE(named.error().text().starts_with(says)) << named.error().text();
    EXPECT_NE(named.error().text().find("/db/nimbrel/packs"), std::string::npos) << named.error().text();
    const auto later = db->create_node({}, {});
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().text(), std::string(kStorageFailedMessage));
  }
  expect_reopens_whole(fs, expected);
}

}  // namespace
}  // namespace qdb

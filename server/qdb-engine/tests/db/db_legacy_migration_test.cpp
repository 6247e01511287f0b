#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/database.h"
#include "db/directory_files.h"
#include "db_state_compare.h"
#include "db_test_util.h"
#include "storage/fault_fs.h"
#include "storage/legacy_wal.h"
#include "storage/snapshot.h"
#include "temp_dir.h"
#include "storage/commit_log.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::LoggedFrame;
using testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

// The legacy log an older release would have written for these commits.
Bytes legacy_image(const std::vector<LoggedFrame>& frames) {
  Bytes out = legacy_wal_header();
  for (const LoggedFrame& f : frames) {
    const Bytes frame = encode_legacy_frame(f.lsn, f.mutations);
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

void write_file(FileSystem& fs, const std::string& dir, const std::string& name, const Bytes& bytes) {
  ASSERT_TRUE(fs.create_dirs(dir));
  auto f = fs.open(path_join(dir, name), OpenMode::CreateExclusive);
  ASSERT_TRUE(f) << f.error().to_string();
  ASSERT_TRUE((*f)->write_at(0, bytes));
  ASSERT_TRUE((*f)->sync());
  ASSERT_TRUE(fs.sync_dir(dir));
}

std::vector<std::string> listing(FileSystem& fs, const std::string& dir) {
  auto names = fs.list(dir);
  EXPECT_TRUE(names);
  std::vector<std::string> out = names ? *names : std::vector<std::string>{};
  std::sort(out.begin(), out.end());
  return out;
}

bool missing(FileSystem& fs, const std::string& path) { return fs.entry_kind(path).value() == EntryKind::Missing; }

class LegacyMigrationTest : public ::testing::TestWithParam<StorageEngine> {
 protected:
  void SetUp() override {
    source_ = testing::must_open(tmp_ / "source", StorageEngine::Resident);
    testing::write_workload(*source_, 11, 120);
    frames_ = testing::logged_frames(*source_);
    ASSERT_GT(frames_.size(), 20u);
  }
  std::string dir() const { return tmp_ / "legacy"; }

  TempDir tmp_;
  std::shared_ptr<FileSystem> fs_ = posix_file_system();
  std::unique_ptr<Database> source_;
  std::vector<LoggedFrame> frames_;
};

// A directory with only a legacy log opens with the log's whole state, saved
// as snapshot.qdb at the log's last LSN, with a segmented log after it and no
// backup left; later commits continue above that LSN.
TEST_P(LegacyMigrationTest, ALegacyLogMigratesToTheSameState) {
  write_file(*fs_, dir(), "wal.log", legacy_image(frames_));
  const std::uint64_t last = frames_.back().lsn;
  {
    auto db = testing::must_open(dir(), GetParam());
    ASSERT_TRUE(db);
    // A directory of an older release keeps properties in its log.
    EXPECT_EQ(db->engine(), GetParam() == StorageEngine::Paged ? StorageEngine::Hybrid : GetParam());
    testing::expect_same_state(*source_, *db);
    // Later frames follow the log's last LSN; a hybrid store first seeds the
    // values it holds without a record.
    EXPECT_GT(db->commit_log()->next_lsn(), last);
    if (db->engine() != StorageEngine::Hybrid) {
      EXPECT_EQ(db->commit_log()->next_lsn(), last + 1);
    }
    EXPECT_TRUE(missing(*fs_, dir() + "/wal.legacy-v2"));
    EXPECT_FALSE(*is_legacy_wal_file(*fs_, dir() + "/wal.log"));
    const auto snap = read_snapshot_at(*fs_, dir() + "/snapshot.qdb");
    ASSERT_TRUE(snap && *snap);
    EXPECT_EQ((*snap)->watermark, last);
  }
  auto again = testing::must_open(dir(), GetParam());
  testing::expect_same_state(*source_, *again);
  const std::uint64_t next = again->commit_log()->next_lsn();
  EXPECT_GT(next, last);
  const auto added = again->create_node({"After"}, {});
  ASSERT_TRUE(added) << added.error().to_string();
  EXPECT_EQ(again->commit_log()->next_lsn(), next + 1);
}

// A final frame cut short, in its header or in its payload, is a write that
// never completed: the open cuts it and migrates everything before it.
TEST_P(LegacyMigrationTest, ATornTailIsCut) {
  std::vector<LoggedFrame> with_extra = frames_;
  with_extra.push_back({frames_.back().lsn + 1, {Mutation(Mutation::CreateNode{NodeId(100000)})}});
  const Bytes whole = legacy_image(with_extra);
  const std::size_t extra_len = encode_legacy_frame(0, with_extra.back().mutations).size();
  for (const std::size_t keep : {std::size_t{9}, extra_len - 1}) {
    SCOPED_TRACE("kept " + std::to_string(keep) + " bytes of the last frame");
    std::filesystem::remove_all(dir());
    write_file(*fs_, dir(), "wal.log",
               Bytes(whole.begin(), whole.end() - static_cast<std::ptrdiff_t>(extra_len - keep)));
    auto db = testing::must_open(dir(), GetParam());
    ASSERT_TRUE(db);
    testing::expect_same_state(*source_, *db);
    EXPECT_GT(db->commit_log()->next_lsn(), frames_.back().lsn);
  }
}

// A complete final frame whose checksum does not match may be a damaged
// commit: the open refuses, says how to recover, and changes nothing.
TEST_P(LegacyMigrationTest, ABadFinalFrameIsRefusedAndNothingChanges) {
  Bytes image = legacy_image(frames_);
  const std::size_t last_len = encode_legacy_frame(0, frames_.back().mutations).size();
  const std::uint64_t last_at = image.size() - last_len;
  image.back() ^= 0x5a;
  write_file(*fs_, dir(), "wal.log", image);
  const auto before = listing(*fs_, dir());
  auto db = testing::open_durable(dir(), GetParam());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind(), EngineError::Kind::Corrupt);
  EXPECT_EQ(db.error().text(),
            fmt::format("legacy WAL {0}/wal.log cannot be migrated: WAL frame at byte {1} has a checksum mismatch; "
                        "the file was left as it was; restore the database from a dump (qdb.restore) into an empty "
                        "directory",
                        dir(), last_at));
  EXPECT_EQ(listing(*fs_, dir()), before);
  EXPECT_EQ(*fs_->read_file(dir() + "/wal.log"), image);
}

// What an interrupted migration leaves: a backup without wal.log is moved
// back and migrated again; a backup beside a segmented log but without the
// snapshot, or a backup that is not a file, is refused.
TEST_P(LegacyMigrationTest, LeftoverBackupsAreUndoneOrRefused) {
  write_file(*fs_, dir(), "wal.legacy-v2", legacy_image(frames_));
  {
    auto db = testing::must_open(dir(), GetParam());
    ASSERT_TRUE(db);
    testing::expect_same_state(*source_, *db);
    EXPECT_TRUE(missing(*fs_, dir() + "/wal.legacy-v2"));
  }
  ASSERT_TRUE(fs_->remove(dir() + "/snapshot.qdb"));
  write_file(*fs_, dir(), "wal.legacy-v2", legacy_image(frames_));
  auto refused = testing::open_durable(dir(), GetParam());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            fmt::format("legacy WAL backup exists without a migrated snapshot while wal.log is also present: "
                        "{}/wal.legacy-v2",
                        dir()));
  ASSERT_TRUE(fs_->remove(dir() + "/wal.legacy-v2"));
  ASSERT_TRUE(fs_->create_dir(dir() + "/wal.legacy-v2"));
  auto not_file = testing::open_durable(dir(), GetParam());
  ASSERT_FALSE(not_file);
  EXPECT_EQ(not_file.error().text(),
            fmt::format("reserved legacy WAL backup is not a regular file: {}/wal.legacy-v2", dir()));
}

// A crash at any point of the migration leaves either the legacy log or the
// migrated database, whole: the next open has the log's whole state.
TEST_P(LegacyMigrationTest, ACrashAtAnyStepReopensWhole) {
  const Bytes image = legacy_image(frames_);
  const MapEnv env;
  auto open_on = [&](std::shared_ptr<FaultFileSystem> fs) {
    DatabaseOptions o = DatabaseOptions::durable("/db", env);
    o.engine = GetParam() == StorageEngine::Paged ? StorageEngine::Hybrid : GetParam();
    return Database::open("m", std::move(o), std::nullopt, std::move(fs), env);
  };
  bool completed = false;
  for (std::uint64_t ops = 0; !completed; ++ops) {
    SCOPED_TRACE("crash after " + std::to_string(ops) + " operations");
    auto fs = std::make_shared<FaultFileSystem>();
    write_file(*fs, "/db", "wal.log", image);
    fs->die_after(ops);
    { auto first = open_on(fs); }
    completed = !fs->dead();
    fs->crash();
    // What the crash left: the legacy log as it was, or the whole state
    // saved at its last LSN.
    const auto wal = fs->read_file("/db/wal.log");
    const auto snap = read_snapshot_at(*fs, "/db/snapshot.qdb");
    ASSERT_TRUE(snap) << snap.error().to_string();
    EXPECT_TRUE((wal && *wal == image) || (*snap && (*snap)->watermark == frames_.back().lsn));
    auto db = open_on(fs);
    ASSERT_TRUE(db) << db.error().to_string();
    testing::expect_same_state(*source_, **db);
    EXPECT_GT((*db)->commit_log()->next_lsn(), frames_.back().lsn);
    EXPECT_TRUE(missing(*fs, "/db/wal.legacy-v2"));
    ASSERT_LT(ops, 5000u);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, LegacyMigrationTest,
                         ::testing::Values(StorageEngine::Resident, StorageEngine::Hybrid, StorageEngine::Paged),
                         [](const auto& info) { return std::string(testing::engine_env_name(info.param)); });

}  // namespace
}  // namespace qdb

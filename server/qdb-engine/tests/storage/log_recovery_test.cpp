// Opening a log directory in the states that crashes of seals, releases,
// resets and compactions leave: stale copies of wal.log, compaction artifacts
// in each window of the handoff, missing or foreign active segments.
#include <gtest/gtest.h>

#include "log_fixtures.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::iota_lsns;
using testing::put_file;
using testing::small_frame;
using testing::sorted_names;
using testing::write_small_log;

class LogRecoveryTest : public ::testing::Test {
 protected:
  std::string seg(std::uint64_t id) const { return "/db/" + sealed_segment_name(id); }
  Result<std::unique_ptr<CommitLog>> recover(Durability d = Durability::Sync) { return CommitLog::recover(fs, "/db", d); }
  std::vector<std::uint64_t> lsns(const CommitLog& log) {
    std::vector<std::uint64_t> out;
    EXPECT_TRUE(log.replay(0, [&](const DecodedFrame& f) -> Result<> {
      out.push_back(f.lsn);
      return {};
    }));
    return out;
  }
  std::string error_of(Durability d = Durability::Sync) {
    auto log = recover(d);
    return log ? "opened" : log.error().to_string();
  }

  std::shared_ptr<FaultFileSystem> fs = std::make_shared<FaultFileSystem>();
};

TEST_F(LogRecoveryTest, StaleCopyOfTheLastSealedSegment) {
  write_small_log(fs, "/db", 3, {3});  // segment 0 sealed with LSNs 1..3, empty wal.log 1
  put_file(*fs, "/db/wal.log", testing::file_bytes(*fs, seg(0)));
  {
    auto log = recover();
    ASSERT_TRUE(log) << log.error().to_string();
    EXPECT_EQ((*log)->segment_id(), 1u);
    EXPECT_EQ((*log)->next_lsn(), 4u);
    EXPECT_EQ(lsns(**log), iota_lsns(1, 3));
  }
  EXPECT_EQ(testing::file_bytes(*fs, "/db/wal.log").size(), 20u);  // replaced by an empty segment 1

  // A stale copy with a frame the sealed segment never had is refused, and so
  // is one whose frame differs from the sealed one of the same LSN.
  put_file(*fs, "/db/wal.log", testing::file_bytes(*fs, seg(0)));
  {
    testing::Patch p(*fs, "/db/wal.log");
    p.set_lsn(2, 9);
  }
  EXPECT_EQ(error_of(), EngineError::corrupt("stale active segment contains LSN 9 absent from sealed history").to_string());
  put_file(*fs, "/db/wal.log", testing::file_bytes(*fs, seg(0)));
  {
    testing::Patch p(*fs, "/db/wal.log");
    p.set_lsn(1, 3).set_lsn(2, 2);
  }
  EXPECT_EQ(error_of(),
            EngineError::corrupt("conflicting duplicate LSN 3 in active and sealed commit-log segments").to_string());
}

TEST_F(LogRecoveryTest, ActiveSegmentIds) {
  write_small_log(fs, "/db", 3, {1, 2});  // sealed 0 and 1, wal.log 2
  // A crash between the rename and the new wal.log leaves none: one is made.
  ASSERT_TRUE(fs->rename("/db/wal.log", seg(2)));
  {
    auto log = recover();
    ASSERT_TRUE(log);
    EXPECT_EQ((*log)->segment_id(), 3u);
    EXPECT_EQ(lsns(**log), iota_lsns(1, 3));
  }
  // A header shorter than 20 bytes counts as no file.
  put_file(*fs, "/db/wal.log", std::vector<std::uint8_t>{'Q', 'D', 'B'});
  ASSERT_TRUE(recover());
  // One that does not follow the sealed sequence is refused.
  put_file(*fs, "/db/wal.log", encode_segment_header(3, 9));
  EXPECT_EQ(error_of(),
            EngineError::corrupt("active commit-log segment id 9 does not follow sealed segment sequence (expected 3)")
                .to_string());
}

TEST_F(LogRecoveryTest, FirstActiveFrameMustFollowTheSealedOnes) {
  for (Durability d : {Durability::Sync, Durability::Group}) {
    SCOPED_TRACE(durability_name(d));
    fs = std::make_shared<FaultFileSystem>();
    write_small_log(fs, "/db", 3, {2});
    {
      testing::Patch p(*fs, "/db/wal.log");
      p.set_lsn(0, 2);  // the last sealed LSN again
    }
    // Nothing valid follows it, so even a sync open takes it for a torn
    // last write and cuts it.
    auto log = recover(d);
    ASSERT_TRUE(log);
    EXPECT_EQ(lsns(**log), iota_lsns(1, 2));
    ASSERT_TRUE((*log)->recovered_cut());
    EXPECT_EQ((*log)->recovered_cut()->reason, "non-monotonic LSN 2 after 2");
  }
}

TEST_F(LogRecoveryTest, CompactionArtifacts) {
  // Each window of the rename handoff, and the impossible ones.
  struct Case {
    const char* what;
    bool compact, old, sealed_is_copy, sealed_missing;
    const char* error;
    bool ends_compacted;  // the sealed file holds the compacted copy afterwards
  };
  const Case cases[] = {
      {"never published", true, false, false, false, nullptr, false},
      {"orphan", true, false, false, true, "orphan compacted segment without target or old copy: 0", false},
      {"publication finished", false, true, true, false, nullptr, true},
      {"roll back", false, true, false, true, nullptr, false},
      {"ambiguous", true, true, false, false, "ambiguous compaction artifacts for sealed segment 0", false},
      {"finish", true, true, false, true, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs = std::make_shared<FaultFileSystem>();
    write_small_log(fs, "/db", 4, {2, 4});
    // The real compacted copy, with every property record stale.
    const testing::MapKeyDirectory nothing_live;
    ASSERT_TRUE(rewrite_compacted_segment(*fs, seg(0), seg(0) + ".compact", 0, nothing_live));
    const auto original = testing::file_bytes(*fs, seg(0));
    const auto compacted = testing::file_bytes(*fs, seg(0) + ".compact");
    ASSERT_LT(compacted.size(), original.size());
    if (!c.compact) {
      ASSERT_TRUE(fs->remove(seg(0) + ".compact"));
    }
    if (c.old) put_file(*fs, seg(0) + ".old", original);
    if (c.sealed_is_copy) put_file(*fs, seg(0), compacted);
    if (c.sealed_missing) {
      ASSERT_TRUE(fs->remove(seg(0)));
    }
    auto log = recover();
    if (c.error != nullptr) {
      ASSERT_FALSE(log);
      EXPECT_EQ(log.error().to_string(), EngineError::corrupt(c.error).to_string());
      continue;
    }
    ASSERT_TRUE(log) << log.error().to_string();
    EXPECT_EQ(lsns(**log), iota_lsns(1, 4));  // every LSN survives a compaction
    EXPECT_EQ(testing::file_bytes(*fs, seg(0)), c.ends_compacted ? compacted : original);
    EXPECT_EQ(sorted_names(*fs, "/db"),
              (std::vector<std::string>{"wal-00000000000000000000.seg", "wal-00000000000000000001.seg", "wal.log"}));
  }
}

TEST_F(LogRecoveryTest, ArtifactsBelowTheFloorAreDropped) {
  write_small_log(fs, "/db", 4, {1, 2, 3});
  put_file(*fs, "/db/wal.floor", encode_floor(2));
  // An interrupted release left segment 0's compaction copy without its
  // segment: below the floor it is garbage, not an orphan.
  put_file(*fs, seg(0) + ".compact", testing::file_bytes(*fs, seg(0)));
  ASSERT_TRUE(fs->remove(seg(0)));
  auto log = recover();
  ASSERT_TRUE(log) << log.error().to_string();
  EXPECT_EQ(lsns(**log), iota_lsns(3, 4));
  EXPECT_EQ(sorted_names(*fs, "/db"),
            (std::vector<std::string>{"wal-00000000000000000002.seg", "wal.floor", "wal.log"}));
}

TEST_F(LogRecoveryTest, FloorAndTemporaryFloor) {
  write_small_log(fs, "/db", 3, {1, 2});
  put_file(*fs, "/db/wal.floor.tmp", encode_floor(2));  // never in force
  ASSERT_TRUE(recover());
  EXPECT_FALSE(*path_exists(*fs, "/db/wal.floor.tmp"));
  EXPECT_TRUE(*path_exists(*fs, seg(0)));
  put_file(*fs, "/db/wal.floor", std::vector<std::uint8_t>(16, 'x'));
  EXPECT_EQ(error_of(), EngineError::corrupt("commit-log floor file is malformed").to_string());
}

TEST_F(LogRecoveryTest, TornTailIsCutAndSyncedUnlessBuffered) {
  for (Durability d : {Durability::Sync, Durability::Group, Durability::Buffered}) {
    SCOPED_TRACE(durability_name(d));
    fs = std::make_shared<FaultFileSystem>();
    write_small_log(fs, "/db", 3);
    {
      testing::Patch p(*fs, "/db/wal.log");
      p.cut(p.frame(2) + 25);
    }
    const std::uint64_t syncs = fs->count(FsOp::Sync);
    auto log = recover(d);
    ASSERT_TRUE(log);
    ASSERT_TRUE((*log)->recovered_cut());
    EXPECT_EQ((*log)->recovered_cut()->reason, "torn transaction frame payload");
    EXPECT_EQ((*log)->recovered_cut()->bytes_dropped, 25u);
    EXPECT_FALSE((*log)->recovered_cut()->valid_frames_followed);
    EXPECT_EQ(lsns(**log), iota_lsns(1, 2));
    // Only the cut would sync the file at open.
    EXPECT_EQ(fs->count(FsOp::Sync) - syncs, d == Durability::Buffered ? 0u : 1u);
  }
}

TEST_F(LogRecoveryTest, SyncModeLooksPastTheDamageForValidFrames) {
  // A frame written whole after a damaged one means the damage is not a torn
  // last write: it is refused however the damaged frame's length reads.
  write_small_log(fs, "/db", 6);
  {
    testing::Patch p(*fs, "/db/wal.log");
    p.flip(p.frame(1) + 2).flip(p.frame(1) + 30);  // frame 2's length and payload
  }
  EXPECT_EQ(error_of(Durability::Sync),
            EngineError::corrupt("active commit-log segment /db/wal.log is corrupt: transaction frame length checksum mismatch")
                .to_string());
  // Group and buffered durability cut it (unsynced writes may land out of
  // order), and say that valid frames went with it.
  auto log = recover(Durability::Buffered);
  ASSERT_TRUE(log);
  EXPECT_EQ(lsns(**log), iota_lsns(1, 1));
  ASSERT_TRUE((*log)->recovered_cut());
  EXPECT_TRUE((*log)->recovered_cut()->valid_frames_followed);
}

// Damage anywhere in a log of many read buffers is found at its own frame,
// while the scan checks frames ahead of the one it decodes: near the start,
// in the middle of a buffer, just past a buffer's end and in the last frame.
TEST_F(LogRecoveryTest, DamageDeepInALongLogIsCutAtItsFrame) {
  constexpr std::uint64_t kFrames = 20000;  // about 1.6 MiB
  write_small_log(fs, "/db", kFrames);
  const auto extents = testing::frame_extents(testing::file_bytes(*fs, "/db/wal.log"));
  ASSERT_EQ(extents.size(), kFrames);
  const auto frame_at = [&](std::uint64_t offset) {
    return static_cast<std::size_t>(std::partition_point(extents.begin(), extents.end(),
                                                         [&](const auto& e) { return e.first <= offset; }) -
                                    extents.begin() - 1);
  };
  const auto clean = testing::file_bytes(*fs, "/db/wal.log");
  struct Damage {
    std::uint64_t at;  // from the frame's start; ~0 for its last byte
    const char* reason;
  };
  const Damage damages[] = {{1, "transaction frame length checksum mismatch"},
                            {~std::uint64_t{0}, "transaction frame checksum mismatch"},
                            {kFrameHeaderSize + 9, "transaction frame checksum mismatch"}};
  for (const std::size_t k : {std::size_t{1}, std::size_t{700}, frame_at(std::uint64_t{1} << 20) + 1,
                              static_cast<std::size_t>(kFrames - 1)}) {
    for (const Damage& d : damages) {
      SCOPED_TRACE(std::to_string(k) + ": " + d.reason);
      put_file(*fs, "/db/wal.log", clean);
      {
        testing::Patch p(*fs, "/db/wal.log");
        p.flip(p.frame(k) + (d.at == ~std::uint64_t{0} ? p.frame_size(k) - 1 : d.at));
      }
      auto log = recover(Durability::Buffered);
      ASSERT_TRUE(log) << log.error().to_string();
      ASSERT_TRUE((*log)->recovered_cut());
      EXPECT_EQ((*log)->recovered_cut()->offset, extents[k].first);
      EXPECT_EQ((*log)->recovered_cut()->reason, d.reason);
      EXPECT_EQ((*log)->next_lsn(), k + 1);
      EXPECT_EQ(lsns(**log), iota_lsns(1, k));
    }
  }
}

}  // namespace
}  // namespace qdb

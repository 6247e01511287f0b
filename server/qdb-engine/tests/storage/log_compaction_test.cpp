// Compaction: which sealed segment is chosen, what its rewrite keeps and
// moves, and how the property store follows.
#include <gtest/gtest.h>

#include "log_test_util.h"
#include "storage/log_files.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::MapKeyDirectory;
using testing::set_node;
using testing::set_rel;

// A directory whose live byte counts a test sets by hand, over a real one.
class ScriptedDirectory final : public PropertyKeyDirectory {
 public:
  explicit ScriptedDirectory(const PropertyKeyDirectory& real) : real_(real) {}
  const std::map<std::uint64_t, std::uint64_t>& live_set_bytes() const override { return live; }
  std::optional<MutationLoc> find_location(std::uint32_t kind, std::uint64_t id, std::uint32_t key) const override {
    return real_.find_location(kind, id, key);
  }
  std::map<std::uint64_t, std::uint64_t> live;

 private:
  const PropertyKeyDirectory& real_;
};

class CompactionTest : public ::testing::Test {
 protected:
  void SetUp() override { log = testing::open_log(fs, "/db", Durability::Sync); }
  std::vector<MutationLoc> commit(std::vector<Mutation> ms) {
    auto locs = log->append(ms);
    EXPECT_TRUE(locs) << locs.error().to_string();
    props.install(ms, *locs);
    return *locs;
  }
  // A segment of `n` frames overwriting one property, then sealed: all but
  // the last of its Set records are stale once the next segment writes it.
  void fill_segment(std::uint64_t node, int n) {
    for (int i = 0; i < n; ++i) commit({set_node(node, 1, Value::string(std::string(100, 'x')))});
    ASSERT_TRUE(log->seal_active());
  }
  std::uint64_t seg_size(std::uint64_t id) { return *fs->file_size("/db/" + sealed_segment_name(id)); }

  std::shared_ptr<FaultFileSystem> fs = std::make_shared<FaultFileSystem>();
  std::unique_ptr<CommitLog> log;
  MapKeyDirectory props;
};

TEST_F(CompactionTest, TheNewestSealedSegmentIsNeverChosen) {
  fill_segment(1, 10);
  fill_segment(1, 1);  // every record of segment 0 is stale now
  ScriptedDirectory dir(props);
  EXPECT_FALSE(*log->compact_one(1, 0, dir) == std::nullopt);  // segment 0 qualifies
  auto fresh = std::make_shared<FaultFileSystem>();
  fs = fresh;
  SetUp();
  fill_segment(1, 10);
  EXPECT_EQ(*log->compact_one(1, 0, props), std::nullopt);  // only one sealed segment
  EXPECT_EQ(log->compact_one(1, 101, props).error().to_string(),
            EngineError::query("compaction min_stale_percent must be at most 100, got 101").to_string());
}

TEST_F(CompactionTest, TheMostStaleOlderSegmentWins) {
  fill_segment(1, 10);  // 0
  fill_segment(2, 10);  // 1
  fill_segment(3, 10);  // 2
  fill_segment(4, 10);  // 3: the newest, never chosen
  const auto& totals = log->set_record_bytes();
  ScriptedDirectory dir(props);
  const std::uint64_t t = totals.at(0);
  ASSERT_EQ(totals.at(1), t);
  // Stale bytes 10, 10 and 20 units: 2 has the most.
  const std::uint64_t unit = t / 40;
  dir.live = {{0, t - 10 * unit}, {1, t - 10 * unit}, {2, t - 20 * unit}, {3, 0}};
  // Live bytes are only claimed here; the rewrite's own count must agree,
  // so the choice is checked up to the accounting test.
  auto chosen = log->compact_one(1, 0, dir);
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error().to_string(),
            EngineError::corrupt(fmt::format("Set-record accounting mismatch in segment 2: tracked {}, scanned {}; "
                                             "callback reported {}, scan retained {}",
                                             t, t, t - 20 * unit, totals.at(2) / 10))
                .to_string());
  EXPECT_FALSE(*path_exists(*fs, "/db/" + sealed_segment_name(2) + ".compact"));  // the copy is dropped
  // On a tie the older stays.
  dir.live = {{0, t - 10 * unit}, {1, t - 10 * unit}, {2, t}};
  EXPECT_NE(log->compact_one(1, 0, dir).error().text().find("in segment 0:"), std::string::npos);
  // The change stream's horizon keeps segments it has not captured.
  log->set_stream_horizon(log->sealed_last_lsn().at(0));
  dir.live = {{0, t - 10 * unit}, {1, t - 20 * unit}, {2, t}};
  EXPECT_NE(log->compact_one(1, 0, dir).error().text().find("in segment 0:"), std::string::npos);
  log->set_stream_horizon(std::nullopt);
  EXPECT_NE(log->compact_one(1, 0, dir).error().text().find("in segment 1:"), std::string::npos);
  dir.live = {{0, t + 1}};
  EXPECT_EQ(log->compact_one(1, 0, dir).error().to_string(),
            EngineError::corrupt(fmt::format("live Set-record bytes {} exceed total {} in segment 0", t + 1, t)).to_string());
}

TEST_F(CompactionTest, ThresholdsOfBytesAndShare) {
  fill_segment(1, 10);
  fill_segment(2, 1);
  const std::uint64_t size = seg_size(0);
  const std::uint64_t total = log->set_record_bytes().at(0);
  ScriptedDirectory dir(props);
  // Just below and at the share: stale x 100 >= percent x size.
  const std::uint64_t at_half = (50 * size + 99) / 100;  // the least stale that passes 50 %
  dir.live = {{0, total - (at_half - 1)}};
  EXPECT_EQ(*log->compact_one(1, 50, dir), std::nullopt);
  dir.live = {{0, total - at_half}};
  EXPECT_TRUE(log->compact_one(1, 50, dir).error().text().starts_with("Set-record accounting mismatch"));
  // The byte threshold alone.
  EXPECT_EQ(*log->compact_one(at_half + 1, 0, dir), std::nullopt);
  // With percent 0 any segment with enough stale bytes qualifies.
  dir.live = {{0, total - 1}};
  EXPECT_TRUE(log->compact_one(1, 0, dir).error().text().starts_with("Set-record accounting mismatch"));
}

TEST_F(CompactionTest, RewriteKeepsEveryFrameAndMovesLiveRecords) {
  // Segment 0: LSN 1 sets node 1 (stale later), LSN 2 sets rel 5 (stale
  // later) alone, LSN 3 creates node 2 and sets node 3 (live).
  const auto l1 = commit({testing::create_node(1), set_node(1, 1, Value::string("old"))});
  const auto l2 = commit({set_rel(5, 1, Value::string("old rel"))});
  const auto l3 = commit({testing::create_node(2), set_node(3, 1, Value::string("keeps"))});
  ASSERT_TRUE(log->seal_active());
  commit({set_node(1, 1, Value::string("new")), set_rel(5, 1, Value::string("new rel"))});
  ASSERT_TRUE(log->seal_active());
  const std::uint64_t before = log->log_bytes();
  const std::uint64_t old_size = seg_size(0);
  auto outcome = log->compact_one(1, 0, props);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  ASSERT_TRUE(*outcome);
  const CompactionOutcome& c = **outcome;
  EXPECT_EQ(c.segment_id, 0u);
  EXPECT_EQ(c.old_size, old_size);
  EXPECT_EQ(c.new_size, seg_size(0));
  EXPECT_EQ(log->log_bytes(), before - (c.old_size - c.new_size));
  EXPECT_EQ(log->set_record_bytes().at(0), props.live_set_bytes().at(0));
  // Only node 3's record moved: it follows dropped records. The CreateNode
  // of LSN 1 came before any drop and keeps its offset.
  ASSERT_EQ(c.relocations.size(), 1u);
  const PropertyRelocation& r = c.relocations[0];
  EXPECT_EQ(r.element_kind, kNodeProperty);
  EXPECT_EQ(r.element_id, 3u);
  EXPECT_EQ(r.old_loc, l3[1]);
  EXPECT_EQ(r.new_loc.len, l3[1].len);
  EXPECT_EQ(r.new_loc.checksum, l3[1].checksum);
  EXPECT_LT(r.new_loc.offset, l3[1].offset);
  props.relocate(c.relocations);
  EXPECT_EQ(*log->read_record_at(r.new_loc), set_node(3, 1, Value::string("keeps")));
  EXPECT_EQ(*log->read_record_at(l1[0]), testing::create_node(1));
  // Every LSN survives; LSN 2 is an empty frame now.
  std::vector<std::pair<std::uint64_t, std::size_t>> frames;
  ASSERT_TRUE(log->replay(0, [&](const DecodedFrame& f) -> Result<> {
    frames.emplace_back(f.lsn, f.records.size());
    if (f.lsn == 2) {
      EXPECT_EQ(f.payload_length, 12u);
    }
    return {};
  }));
  EXPECT_EQ(frames, (std::vector<std::pair<std::uint64_t, std::size_t>>{{1, 1}, {2, 0}, {3, 2}, {4, 2}}));
  EXPECT_EQ(testing::sorted_names(*fs, "/db"),
            (std::vector<std::string>{"wal-00000000000000000000.seg", "wal-00000000000000000001.seg", "wal.log"}));
  // Nothing left to gain: the next call finds nothing.
  EXPECT_EQ(*log->compact_one(1, 0, props), std::nullopt);
  (void)l2;
  log.reset();
  auto again = testing::open_log(fs, "/db");
  EXPECT_EQ(again->set_record_bytes().at(0), props.live_set_bytes().at(0));
}

TEST_F(CompactionTest, LeftoverArtifactsBlockTheirSegment) {
  fill_segment(1, 10);
  fill_segment(1, 1);
  testing::put_file(*fs, "/db/" + sealed_segment_name(0) + ".old", std::vector<std::uint8_t>{1});
  EXPECT_EQ(log->compact_one(1, 0, props).error().to_string(),
            EngineError::corrupt("unrecovered compaction artifacts for sealed segment 0").to_string());
  log.reset();
  // The open resolves it (the publication finished), and compaction goes on.
  SetUp();
  auto c = log->compact_one(1, 0, props);
  ASSERT_TRUE(c) << c.error().to_string();
}

}  // namespace
}  // namespace qdb

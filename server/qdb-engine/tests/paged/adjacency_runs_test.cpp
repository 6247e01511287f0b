/*
 * Drives an external sort of adjacency entries through a fault-injecting file system. Adding a
 * relationship puts two entries in a buffer, one per end; spilling sorts them into a run file, and
 * merging reads the run files back as one ordered stream. The tests compare that stream with
 * std::sort, pin the byte form of a record, and damage or fail the files between the steps. The
 * in-memory sort is also checked on its own, over key shapes meant to reach its different
 * strategies.
 */
#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "page_test_util.h"
#include "paged/adjacency_runs.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using Entries = std::vector<AdjacencyRunEntry>;

// Tests set the buffer's capacity to choose when it spills: 100 holds the entries until spill_run
// is called, while 1 turns each entry into its own run.
class AdjacencyRunsTest : public ::testing::Test {
 protected:
  // Must stay declared before buffer, whose initialiser copies this pointer; members are
  // initialised in declaration order.
  std::shared_ptr<FaultFileSystem> fs = std::make_shared<FaultFileSystem>();
  RunBuffer buffer{fs, "/build/sort", {}, {}, {}, 4, false, {}};

  // Merges without the recorded run counts, so a run cut at a record boundary would pass unnoticed
  // here. On a failed merge the test is marked failed and the entries received so far are
  // returned.
  Entries merged() {
    Entries out;
    auto r = merge_runs(*fs, buffer.runs, [&](const AdjacencyRunEntry& e) -> Result<bool> {
      out.push_back(e);
      return true;
    });
    EXPECT_TRUE(r) << r.error().to_string();
    return out;
  }
};

TEST_F(AdjacencyRunsTest, RunsHoldSortedRecordsInTheirByteForm) {
  buffer.capacity = 100;
  // The arguments are relationship id, type, source and target. This call yields {5, 0, 2, 3, 9}
  // for the source and {3, 1, 2, 5, 9} for the target: node, direction (0 outgoing, 1 incoming),
  // type, other end, relationship id. Sorting compares the fields in that order.
  ASSERT_TRUE(buffer.add_relationship(9, 2, 5, 3));
  ASSERT_TRUE(buffer.add_relationship(4, 2, 5, 3));  // same ends: by relationship id
  ASSERT_TRUE(buffer.add_relationship(7, 1, 6, 6));  // a self-loop: outgoing first
  ASSERT_TRUE(spill_run(buffer));
  ASSERT_EQ(buffer.runs, std::vector<std::string>{"/build/sort/run-000000"});
  EXPECT_TRUE(buffer.entries.empty());
  const Entries expected = {{3, 1, 2, 5, 4}, {3, 1, 2, 5, 9}, {5, 0, 2, 3, 4},
                            {5, 0, 2, 3, 9}, {6, 0, 1, 6, 7}, {6, 1, 1, 6, 7}};
  EXPECT_EQ(merged(), expected);
  auto bytes = fs->read_file(buffer.runs[0]);
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 6 * kRunRecordBytes);
  // The first expected entry, {3, 1, 2, 5, 4}, as 29 little-endian bytes without padding: 8 for
  // the node, 1 for the direction, 4 for the type, 8 for the other end and 8 for the relationship
  // id.
  const std::vector<std::uint8_t> first = {3, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0,
                                           4, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(std::equal(first.begin(), first.end(), bytes->begin()));
  ASSERT_TRUE(spill_run(buffer));  // empty: no file
  EXPECT_EQ(buffer.runs.size(), 1u);
}

// The number is padded to six digits but not limited to them. From 1000000 on, text order no
// longer follows run order: "run-1000000" sorts before "run-999999".
TEST_F(AdjacencyRunsTest, RunNames) {
  EXPECT_EQ(run_file_name(9), "run-000009");
  EXPECT_EQ(run_file_name(999999), "run-999999");
  EXPECT_EQ(run_file_name(1000000), "run-1000000");
}

TEST_F(AdjacencyRunsTest, EveryRecordItsOwnRunStillMergesInOrder) {
  buffer.capacity = 1;
  std::mt19937_64 rng(testing::test_seed());
  Entries all;
  for (std::uint64_t rel = 0; rel < 200; ++rel) {
    const std::uint64_t s = rng() % 20, t = rng() % 20;
    const auto type = static_cast<std::uint32_t>(rng() % 3);
    ASSERT_TRUE(buffer.add_relationship(rel, type, s, t));
    all.push_back({s, 0, type, t, rel});
    all.push_back({t, 1, type, s, rel});
  }
  // Capacity counts entries, not relationships, so the two entries of one relationship land in
  // separate runs: 200 * 2 = 400.
  EXPECT_EQ(buffer.runs.size(), 400u);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(merged(), all);
}

TEST(AdjacencyRunSortTest, AgreesWithStdSort) {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE(seed);
  std::mt19937_64 rng(seed);
  // Keys that fit a word with the entry's position take the word radix
  // (large groups with few nodes, small ones with many, many buckets, types
  // spread wide, a buffer large enough to be moved in slices); wider nodes
  // the 128-bit radix; full 64-bit ids everywhere the comparison sort.
  struct Case {
    std::uint64_t nodes, others;
    std::size_t count;
    std::uint64_t types = 5;
  };
  // Small ranges force exact duplicates: {3, 3, 5000} allows just 3 * 2 * 5 * 3 * 3 = 270 distinct
  // entries. Equal entries are indistinguishable, so the comparison holds whether or not the sort
  // is stable.
  const Case cases[] = {{3, 3, 5000},
                        {1 << 20, 1 << 20, 5000},
                        {std::uint64_t{1} << 40, 1 << 20, 5000},
                        {std::uint64_t{1} << 52, 1 << 20, 5000},
                        {UINT64_MAX, UINT64_MAX, 5000},
                        {1 << 12, 7, 70000},
                        {1 << 16, 1 << 16, 200000},
                        {1 << 14, 1 << 10, 100000, std::uint64_t{1} << 32},
                        {1 << 18, 1 << 18, 600000}};
  for (const Case& c : cases) {
    Entries v(c.count);
    for (auto& e : v) {
      // With nodes at UINT64_MAX the + 7 can wrap round to a small id. That is well defined for
      // unsigned values, and both sorts receive the same result.
      e = {rng() % c.nodes + 7, static_cast<std::uint8_t>(rng() % 2), static_cast<std::uint32_t>(rng() % c.types),
           rng() % c.others, rng() % c.others};
    }
    Entries expected = v;
    std::sort(expected.begin(), expected.end());
    sort_run_entries(v);
    EXPECT_EQ(v, expected) << c.nodes << " " << c.others;
  }
  // Nearly every entry in one bucket: a hub node, a few far away; in the
  // larger buffer, ordered in slices, the hub's slice is the only full one.
  for (const std::size_t count : {20000, 600000}) {
    Entries skewed(count);
    for (auto& e : skewed) {
      const bool far = rng() % 100 == 0;
      e = {far ? (std::uint64_t{1} << 30) + rng() % 1000 : 42, static_cast<std::uint8_t>(rng() % 2),
           static_cast<std::uint32_t>(rng() % 3), rng() % 50, rng() % 100000};
    }
    Entries expected = skewed;
    std::sort(expected.begin(), expected.end());
    sort_run_entries(skewed);
    EXPECT_EQ(skewed, expected) << count;
  }
}

TEST_F(AdjacencyRunsTest, DamagedRunsAreRefused) {
  buffer.capacity = 100;
  ASSERT_TRUE(buffer.add_relationship(1, 0, 1, 2));
  ASSERT_TRUE(spill_run(buffer));
  auto file = fs->open(buffer.runs[0], OpenMode::Write);
  ASSERT_TRUE(file);
  const std::uint8_t two = 2;
  // Offset 8 is the direction byte of the first record, just after its 8-byte node id.
  ASSERT_TRUE((*file)->write_at(8, std::span(&two, 1)));
  auto bad_direction = merge_runs(*fs, buffer.runs, [](const AdjacencyRunEntry&) -> Result<bool> { return true; });
  ASSERT_FALSE(bad_direction);
  EXPECT_EQ(bad_direction.error().to_string(), "corrupt data: bulk build sort run has direction 2");
  // One byte short of two whole records. The first record still carries direction 2, so the
  // expected message also pins that the truncation is reported ahead of it.
  ASSERT_TRUE((*file)->truncate(2 * kRunRecordBytes - 1));
  auto cut = merge_runs(*fs, buffer.runs, [](const AdjacencyRunEntry&) -> Result<bool> { return true; });
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().to_string(),
            "corrupt data: bulk build sort run is truncated");
  // Cut at a record boundary: only the count it was written with tells.
  ASSERT_TRUE((*file)->truncate(kRunRecordBytes));
  auto whole = merge_runs(*fs, buffer.runs, buffer.run_counts,
                          [](const AdjacencyRunEntry&) -> Result<bool> { return true; });
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().to_string(), "corrupt data: bulk build sort run is truncated");
}

TEST_F(AdjacencyRunsTest, ManyRunsMergeInPassesAndLeaveOnlyTheirOwnFiles) {
  buffer.capacity = 1;
  Entries expected;
  for (std::uint64_t r = 0; r < 400; ++r) {
    // Fixed arithmetic scatters the nodes without a seed: r = 1 gives a = 62 and b = 65, hence the
    // entries {62, 0, 1, 65, 1} and {65, 1, 1, 62, 1}.
    const std::uint64_t a = (r * 7919) % 97, b = (r * 104729) % 89;
    ASSERT_TRUE(buffer.add_relationship(r, static_cast<std::uint32_t>(r % 3), a, b));
    expected.push_back({a, 0, static_cast<std::uint32_t>(r % 3), b, r});
    expected.push_back({b, 1, static_cast<std::uint32_t>(r % 3), a, r});
  }
  ASSERT_EQ(buffer.runs.size(), 800u);
  std::sort(expected.begin(), expected.end());
  Entries out;
  auto r = merge_runs(*fs, buffer.runs, buffer.run_counts, [&](const AdjacencyRunEntry& e) -> Result<bool> {
    out.push_back(e);
    return true;
  });
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(out, expected);
  // The 800 input runs must survive the merge, since it does not own them.
  EXPECT_EQ(fs->list("/build/sort")->size(), 800u);  // the intermediate runs are gone
}

TEST_F(AdjacencyRunsTest, FailuresBeforeWritingKeepTheBuffer) {
  buffer.capacity = 100;
  ASSERT_TRUE(buffer.add_relationship(1, 0, 1, 2));
  // An injected fault fires once: the second spill gets past the directory step to reach the
  // Create fault, and the third succeeds without the faults being cleared. Neither failure may
  // consume entries or set failed, or that retry would lose data.
  fs->add_fault(Fault::on(FsOp::MkDir));
  EXPECT_FALSE(spill_run(buffer));
  fs->add_fault(Fault::on(FsOp::Create));
  EXPECT_FALSE(spill_run(buffer));
  EXPECT_EQ(buffer.entries.size(), 2u);
  EXPECT_TRUE(buffer.runs.empty());
  EXPECT_FALSE(buffer.failed);
  ASSERT_TRUE(spill_run(buffer));
  EXPECT_EQ(merged().size(), 2u);
}

TEST_F(AdjacencyRunsTest, AFailedWriteEndsTheBuild) {
  buffer.capacity = 100;
  ASSERT_TRUE(buffer.add_relationship(1, 0, 1, 2));
  fs->add_fault(Fault::on(FsOp::Write));
  auto r = spill_run(buffer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineError::Kind::Io);
  EXPECT_TRUE(buffer.entries.empty());  // consumed
  EXPECT_TRUE(buffer.runs.empty());
  EXPECT_TRUE(buffer.failed);
  // Going on would build adjacency lists without those entries.
  auto more = buffer.add_relationship(2, 0, 3, 4);
  EXPECT_TRUE(more);  // buffered; the next spill refuses
  EXPECT_FALSE(spill_run(buffer));
}

TEST_F(AdjacencyRunsTest, APathWithANulByteIsRefused) {
  // The explicit length keeps the embedded NUL and the two letters after it; built from the
  // literal alone, the string would end at "/build/s" and be a valid path.
  buffer.dir = std::string("/build/s\0rt", 11);
  ASSERT_TRUE(buffer.add_relationship(1, 0, 1, 2));
  auto r = spill_run(buffer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "file name contained an unexpected NUL byte");
  // The name is refused before the entries are consumed, unlike a failed write, which empties the
  // buffer.
  EXPECT_EQ(buffer.entries.size(), 2u);
}

}  // namespace
}  // namespace qdb

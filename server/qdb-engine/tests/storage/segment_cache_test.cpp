/*
 * Drives SegmentFileCache through an opener that counts its calls, over a file system that can be
 * told to fail. Each of the forty segments holds its own id as its single byte, so a read tells
 * which file a handle belongs to, and the counter tells a hit from a miss. Forty ids against room
 * for 32 open files let the tests force evictions, in sequence and from several threads.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "storage/segment_cache.h"
#include "storage/fault_fs.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

class SegmentCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs->create_dirs("/log"));
    for (std::uint64_t id = 0; id < 40; ++id) {
      auto f = *fs->open(name(id), OpenMode::CreateExclusive);
      const std::uint8_t b = static_cast<std::uint8_t>(id);
      ASSERT_TRUE(f->append({&b, 1}));
    }
  }
  static std::string name(std::uint64_t id) { return fmt::format("/log/{:020}.seg", id); }
  // The 0xFF set beforehand matches no byte the tests write, so a read that stores nothing cannot
  // pass for the right segment.
  static std::uint8_t first_byte(const File& f) {
    std::uint8_t b = 0xFF;
    EXPECT_EQ(*f.read_at(0, {&b, 1}), 1u);
    return b;
  }

  std::shared_ptr<FaultFileSystem> fs = std::make_shared<FaultFileSystem>();
  std::atomic<int> opens{0};
  // Declared after fs and opens because the opener uses both. Only ENOENT becomes a corruption
  // error; other failures pass through unchanged, which FailedOpenLeavesTheCache checks with
  // EMFILE.
  SegmentFileCache cache{[this](std::uint64_t id) -> Result<std::shared_ptr<File>> {
    ++opens;
    auto f = fs->open(name(id), OpenMode::Read);
    if (!f) {
      if (is_os_error(f.error(), ENOENT)) return Unexpected(corrupt("mutation location refers to missing segment {}", id));
      return Unexpected(f.error());
    }
    return std::shared_ptr<File>(std::move(*f));
  }};
};

TEST_F(SegmentCacheTest, HitsReuseTheOpenFile) {
  auto a = cache.get(3);
  ASSERT_TRUE(a);
  auto b = cache.get(3);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(first_byte(**a), 3);
}

TEST_F(SegmentCacheTest, EvictsByInsertionOrderNotUse) {
  for (std::uint64_t id = 0; id < 32; ++id) ASSERT_TRUE(cache.get(id));
  const auto held = *cache.get(0);  // read a moment ago: still the oldest opened
  ASSERT_TRUE(cache.get(32));
  EXPECT_EQ(cache.size(), 32u);
  const int before = opens;
  // Asked before 0 on purpose: opening 0 again pushes out the oldest entry, which by then is 1.
  ASSERT_TRUE(cache.get(1));
  EXPECT_EQ(opens, before);  // 1 is still cached
  ASSERT_TRUE(cache.get(0));
  EXPECT_EQ(opens, before + 1);  // 0 had to be opened again
  EXPECT_EQ(first_byte(*held), 0);  // the evicted handle still reads
}

TEST_F(SegmentCacheTest, FailedOpenLeavesTheCache) {
  ASSERT_TRUE(cache.get(5));
  auto missing = cache.get(77);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "mutation location refers to missing segment 77");
  fs->add_fault(Fault::on(FsOp::Open).with_error(EMFILE));
  auto failed = cache.get(6);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(is_os_error(failed.error(), EMFILE));
  // Only 5 is counted: neither failure took a slot, and the next line shows that 6 can be opened
  // after its failed try.
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.get(6));
}

TEST_F(SegmentCacheTest, EvictDropsOneSegment) {
  ASSERT_TRUE(cache.get(1));
  ASSERT_TRUE(cache.get(2));
  const auto held = *cache.get(1);
  cache.evict(1);
  cache.evict(99);  // absent: nothing happens
  EXPECT_EQ(cache.size(), 1u);
  // A recycled segment file: the next get opens the new one.
  ASSERT_TRUE(fs->remove(name(1)));
  auto f = *fs->open(name(1), OpenMode::CreateExclusive);
  const std::uint8_t b = 201;
  ASSERT_TRUE(f->append({&b, 1}));
  EXPECT_EQ(first_byte(**cache.get(1)), 201);
  EXPECT_EQ(first_byte(*held), 1);
  // Eviction keeps the order queue honest: 30 more fill the cache exactly.
  for (std::uint64_t id = 3; id < 33; ++id) ASSERT_TRUE(cache.get(id));
  EXPECT_EQ(cache.size(), 32u);
}

TEST_F(SegmentCacheTest, ConcurrentReaders) {
  std::atomic<bool> wrong{false};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) {
        // Steps of 7 modulo 40 visit all forty ids every forty rounds, and t * 13 starts each
        // thread elsewhere, so evictions go on throughout.
        const std::uint64_t id = static_cast<std::uint64_t>((i * 7 + t * 13) % 40);
        auto f = cache.get(id);
        if (!f || first_byte(**f) != id) wrong = true;
        if (i % 500 == 0) cache.evict(id);
      }
    });
  }
  // Destroying a jthread joins it, so the checks below run after the last reader is done.
  threads.clear();
  EXPECT_FALSE(wrong);
  EXPECT_LE(cache.size(), SegmentFileCache::kMaxOpen);
}

}  // namespace
}  // namespace qdb

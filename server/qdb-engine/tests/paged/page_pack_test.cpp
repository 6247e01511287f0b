/*
 * Checks where PackWriter places pages and what PackFiles reads back, mostly on a FaultFileSystem
 * that counts operations, injects failures and can crash. An append returns a PageLoc, the pack
 * and page numbers that read_page later takes. finish is the step that makes appended pages
 * durable, so the tests that crash call it first. Operation counts are compared with a baseline
 * read earlier in the same test.
 */
#include <gtest/gtest.h>

#include "page_test_util.h"
#include "paged/pack.h"
#include "storage/fault_fs.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// Equal numbers give equal bytes, so a test rebuilds the expected page instead of keeping the one
// it appended. The header has to be written before seal_page takes the page over.
Page numbered_page(std::uint32_t n) {
  auto p = new_page();
  PageHeader{PageKind::Data, kPageFormat, 0, n, n, 0, 0}.write(p->data());
  return seal_page(std::move(p));
}

// Writers get the address of guard and trip it from finish, so the fixture must outlive each
// writer made from it.
struct Fixture {
  std::shared_ptr<FaultFileSystem> fs = std::make_shared<FaultFileSystem>();
  StorageFailureGuard guard;
  // EXPECT_TRUE because gtest's ASSERT macros return from the function, which a constructor does
  // not allow.
  Fixture() { EXPECT_TRUE(fs->create_dirs("/p")); }
  // next is the number for the next new pack; last names a pack to go on filling, as its number
  // and the pages it holds. The defaults start at pack 1 with nothing to resume.
  PackWriter writer(std::uint32_t limit, std::uint32_t next = 1, std::optional<PackWriter::PackTail> last = {}) {
    auto w = PackWriter::resume(fs, "/p", limit, next, last, &guard);
    EXPECT_TRUE(w) << w.error().to_string();
    return std::move(*w);
  }
  // Pack 1, finished, holding one page.
  void write_one_page_pack() {
    auto w = writer(4);
    // A failed ASSERT_TRUE leaves only this helper, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_TRUE(w.append_page(numbered_page(0)));
    ASSERT_TRUE(w.finish());
  }
};

TEST(PackFiles, Names) {
  EXPECT_EQ(pack_file_name(3), "000003.pack");
  EXPECT_EQ(pack_file_name(1234567), "1234567.pack");
  struct Case {
    std::string_view name;
    std::optional<std::uint32_t> pack;
  };
  // Numbers are padded to six digits and grow wider only when needed, so seven digits with a
  // leading zero are refused. So are pack 0 and 4294967296, one past UINT32_MAX.
  const Case cases[] = {
      {"000003.pack", 3},        {"999999.pack", 999999}, {"1234567.pack", 1234567},
      {"4294967295.pack", UINT32_MAX},
      {"000000.pack", {}},       {"12.pack", {}},         {"0000012.pack", {}},
      {"000012.pack.tmp", {}},   {"00001a.pack", {}},     {"4294967296.pack", {}},
      {"000012.PACK", {}},       {".pack", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pack_name(c.name), c.pack) << c.name;
}

TEST(PackWriter, SinglePagesFillPacksToTheLimit) {
  Fixture f;
  auto w = f.writer(2);
  std::vector<PageLoc> locs;
  for (std::uint32_t i = 0; i < 3; ++i) locs.push_back(*w.append_page(numbered_page(i)));
  EXPECT_EQ(locs, (std::vector<PageLoc>{{1, 0}, {1, 1}, {2, 0}}));
  auto written = w.finish();
  ASSERT_TRUE(written);
  // Maps each pack written to its page count: two pages filled pack 1, the third opened pack 2.
  EXPECT_EQ(*written, (std::map<std::uint32_t, std::uint32_t>{{1, 2}, {2, 1}}));
  PackFiles files(f.fs, "/p");
  for (std::uint32_t i = 0; i < 3; ++i) {
    auto page = files.read_page(locs[i].pack, locs[i].page);
    ASSERT_TRUE(page);
    EXPECT_TRUE(std::equal(page->get()->bytes.begin(), page->get()->bytes.end(), numbered_page(i)->bytes.begin()));
  }
}

TEST(PackWriter, RunsAreNeverSplit) {
  Fixture f;
  auto w = f.writer(4);
  ASSERT_TRUE(w.append_page(numbered_page(0)));
  ASSERT_TRUE(w.append_page(numbered_page(1)));
  ASSERT_TRUE(w.append_page(numbered_page(2)));
  const std::vector<Page> run = {numbered_page(3), numbered_page(4), numbered_page(5)};
  // Three pages held plus three in the run would make 6, over the limit of 4, so pack 1 stays one
  // page short.
  EXPECT_EQ(*w.append_run(run), (PageLoc{2, 0}));  // limit - 1 pages held: a new pack
  const std::vector<Page> long_run(6, numbered_page(6));
  EXPECT_EQ(*w.append_run(long_run), (PageLoc{3, 0}));  // longer than the limit, on an empty pack
  EXPECT_EQ(*w.append_page(numbered_page(7)), (PageLoc{4, 0}));
}

TEST(PackWriter, FinishSyncsWhatWasTouched) {
  Fixture f;
  auto w = f.writer(2);
  for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(w.append_page(numbered_page(i)));
  // Read after the appends, so a sync made while pack 2 was being opened would not count. Finding
  // two below shows that finish itself syncs the full pack 1.
  const auto syncs = f.fs->count(FsOp::Sync);
  const auto dir_syncs = f.fs->count(FsOp::SyncDir);
  ASSERT_TRUE(w.finish());
  EXPECT_EQ(f.fs->count(FsOp::Sync) - syncs, 2u);  // the finished pack and the current one
  // One directory sync covers the names of both new packs.
  EXPECT_EQ(f.fs->count(FsOp::SyncDir) - dir_syncs, 1u);
  // Nothing appended: an empty map, only the current pack synced.
  auto again = w.finish();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(f.fs->count(FsOp::Sync) - syncs, 3u);
  EXPECT_EQ(f.fs->count(FsOp::SyncDir) - dir_syncs, 1u);
  // What finish reported survives a crash.
  f.fs->crash();
  EXPECT_EQ(*f.fs->file_size("/p/000001.pack"), 2 * kPageSize);
  EXPECT_EQ(*f.fs->file_size("/p/000002.pack"), kPageSize);
}

TEST(PackWriter, ResumeAppendsToTheLastPack) {
  Fixture f;
  {
    auto w = f.writer(8);
    ASSERT_TRUE(w.append_page(numbered_page(0)));
    ASSERT_TRUE(w.append_page(numbered_page(1)));
    ASSERT_TRUE(w.finish());
  }
  // Pack 1 already holds pages 0 and 1, so the next append lands at page 2 and the file grows to
  // three pages.
  auto w = f.writer(8, 2, PackWriter::PackTail{1, 2});
  EXPECT_EQ(w.current_pack(), 1u);
  EXPECT_EQ(*w.append_page(numbered_page(2)), (PageLoc{1, 2}));
  ASSERT_TRUE(w.finish());
  EXPECT_EQ(*f.fs->file_size("/p/000001.pack"), 3 * kPageSize);

  // A tail that already holds the limit is not resumed; the next append opens pack 2.
  auto full = f.writer(3, 2, PackWriter::PackTail{1, 3});
  EXPECT_EQ(full.current_pack(), std::nullopt);
  EXPECT_EQ(*full.append_page(numbered_page(3)), (PageLoc{2, 0}));

  // The limit is clamped to 1 through kMaxPagesPerPack, and a next number of 0 becomes 1.
  EXPECT_EQ(f.writer(0).page_limit(), 1u);
  EXPECT_EQ(f.writer(2000000).page_limit(), kMaxPagesPerPack);
  EXPECT_EQ(f.writer(5, 0).next_pack(), 1u);
}

TEST(PackWriter, LanesFillPacksOfTheirOwn) {
  Fixture f;
  auto w = f.writer(3);
  std::vector<PageLoc> young, old;
  for (std::uint32_t i = 0; i < 4; ++i) {
    young.push_back(*w.append_page(numbered_page(i), PackLane::Young));
    old.push_back(*w.append_page(numbered_page(100 + i), PackLane::Old));
  }
  // Both lanes draw from one number sequence: young opens pack 1, old pack 2, and the fourth
  // round, with both full at three pages, opens 3 and 4.
  EXPECT_EQ(young, (std::vector<PageLoc>{{1, 0}, {1, 1}, {1, 2}, {3, 0}}));
  EXPECT_EQ(old, (std::vector<PageLoc>{{2, 0}, {2, 1}, {2, 2}, {4, 0}}));
  // One page held plus two just reaches the limit of 3, so the run still fits. Pack 4 stays
  // current though full, until an append needs another pack.
  EXPECT_EQ(*w.append_run(std::vector<Page>{numbered_page(7), numbered_page(8)}, PackLane::Old), (PageLoc{4, 1}));
  EXPECT_EQ(w.current_packs(), (std::vector<std::uint32_t>{3, 4}));
  EXPECT_EQ(w.current_pages(4), 3u);
  EXPECT_EQ(w.current_pages(2), 0u);  // finished, no longer current
  const auto syncs = f.fs->count(FsOp::Sync);
  auto written = w.finish();
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, (std::map<std::uint32_t, std::uint32_t>{{1, 3}, {2, 3}, {3, 1}, {4, 3}}));
  EXPECT_EQ(f.fs->count(FsOp::Sync) - syncs, 4u);
  // Closing one lane's pack leaves the other lane's current.
  ASSERT_TRUE(w.close_current(3));
  EXPECT_EQ(w.current_packs(), (std::vector<std::uint32_t>{4}));
  EXPECT_EQ(*w.append_page(numbered_page(9), PackLane::Young), (PageLoc{5, 0}));
  ASSERT_TRUE(w.finish());
  f.fs->crash();
  PackFiles files(f.fs, "/p");
  // A failed read yields false, so it shows as a failed expectation.
  const auto same = [&](PageLoc at, std::uint32_t n) {
    auto page = files.read_page(at.pack, at.page);
    return page && std::equal(page->get()->bytes.begin(), page->get()->bytes.end(), numbered_page(n)->bytes.begin());
  };
  for (std::uint32_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(same(young[i], i)) << i;
    EXPECT_TRUE(same(old[i], 100 + i)) << i;
  }
  EXPECT_TRUE(same({5, 0}, 9));
}

TEST(PackWriter, AYoungPackIsClosedAfterAFlushWhoseYoungPagesReplacedOthers) {
  // (young pages the flush wrote, pages its generation freed): the young
  // pack closes only after a flush of some size that freed at least half as
  // many pages as it wrote young ones.
  struct Case {
    std::uint32_t young;
    std::uint64_t freed;
    bool closed;
  };
  const std::uint32_t n = PackWriter::kYoungPackPages;
  const Case cases[] = {
      {n, n / 2, true}, {n, n, true}, {2 * n, n, true},
      {n, n / 2 - 1, false},  // growing: new pages beside the kept ones
      {n - 1, n, false},      // a small flush keeps adding to the pack
      {0, n, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.young << " young pages, " << c.freed << " freed");
    Fixture f;
    // No lane gets more than 2 * n pages, far below this limit, so a pack can only be closed by
    // finish, not by filling up.
    auto w = f.writer(8 * n);
    for (std::uint32_t i = 0; i < c.young; ++i) ASSERT_TRUE(w.append_page(numbered_page(i), PackLane::Young));
    for (std::uint32_t i = 0; i < n; ++i) ASSERT_TRUE(w.append_page(numbered_page(i), PackLane::Old));
    const auto young = w.current_pack(PackLane::Young);
    ASSERT_TRUE(w.finish(c.freed));
    EXPECT_EQ(w.current_pack(PackLane::Old).has_value(), true);  // old pages keep filling their pack
    if (c.closed) {
      EXPECT_EQ(w.current_pack(PackLane::Young), std::nullopt);
      EXPECT_EQ(w.append_page(numbered_page(0), PackLane::Young)->pack, 3u);  // after packs 1 and 2
    } else {
      // With no young pages appended, both sides are nullopt.
      EXPECT_EQ(w.current_pack(PackLane::Young), young);
    }
  }
  // What counts is what was appended since the last finish.
  Fixture f;
  auto w = f.writer(8 * n);
  // The two flushes append n - 1 and 1 young pages. Together they reach n, but neither does alone,
  // so pack 1 stays current.
  for (std::uint32_t i = 0; i < n - 1; ++i) ASSERT_TRUE(w.append_page(numbered_page(i), PackLane::Young));
  ASSERT_TRUE(w.finish(n));
  ASSERT_TRUE(w.append_page(numbered_page(0), PackLane::Young));
  ASSERT_TRUE(w.finish(n));
  EXPECT_EQ(w.current_pack(PackLane::Young), 1u);
}

TEST(PackWriter, NumberIsConsumedWhenCreateFails) {
  Fixture f;
  // Occupies the first name so that the writer's own create fails with EEXIST.
  ASSERT_TRUE(f.fs->open("/p/000001.pack", OpenMode::CreateExclusive));
  auto w = f.writer(4);
  auto r = w.append_page(numbered_page(0));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_os_error(r.error(), EEXIST));
  // The retry moves on to pack 2; reusing number 1 would hit the same file again.
  EXPECT_EQ(*w.append_page(numbered_page(0)), (PageLoc{2, 0}));
}

TEST(PackWriter, FailedSyncTripsTheGuard) {
  Fixture f;
  auto w = f.writer(4);
  ASSERT_TRUE(w.append_page(numbered_page(0)));
  // Added after the append, so that the sync in finish is what meets the fault.
  f.fs->add_fault(Fault::on(FsOp::Sync));
  EXPECT_FALSE(w.finish());
  EXPECT_TRUE(f.guard.tripped());
  EXPECT_FALSE(f.guard.check());
}

TEST(PackFiles, ReadFailures) {
  Fixture f;
  ASSERT_NO_FATAL_FAILURE(f.write_one_page_pack());
  PackFiles files(f.fs, "/p");
  // Pack numbers start at 1, so pack 0 stands for no location.
  EXPECT_EQ(files.read_page(0, 0).error().text(), "read of an empty page location");
  EXPECT_EQ(files.read_page(7, 0).error().text(), "pack /p/000007.pack is missing");
  EXPECT_EQ(files.read_page(1, 1).error().text(), "page 1 of 000001.pack is past the end of the pack");
  // At 100 bytes not even page 0 is whole, and a partial page is reported like an absent one.
  ASSERT_TRUE(f.fs->open("/p/000001.pack", OpenMode::Write).value()->truncate(100));
  EXPECT_EQ(files.read_page(1, 0).error().text(), "page 0 of 000001.pack is past the end of the pack");
}

TEST(PackFiles, HandleLimitDropsAllHandles) {
  Fixture f;
  // A limit of 1 gives each page its own pack, so 33 pages need 33 handles.
  auto w = f.writer(1);
  for (std::uint32_t i = 0; i < 33; ++i) ASSERT_TRUE(w.append_page(numbered_page(i)));
  ASSERT_TRUE(w.finish());
  PackFiles files(f.fs, "/p");
  for (std::uint32_t pack = 1; pack <= 32; ++pack) ASSERT_TRUE(files.read_page(pack, 0));
  EXPECT_EQ(files.open_count(), 32u);
  // The 33rd handle exceeds the cap of 32: all are dropped before it is opened, leaving 1.
  // Evicting a single handle would leave 32.
  ASSERT_TRUE(files.read_page(33, 0));
  EXPECT_EQ(files.open_count(), 1u);
}

TEST(PackFiles, DeleteForgetsTheHandle) {
  Fixture f;
  ASSERT_NO_FATAL_FAILURE(f.write_one_page_pack());
  PackFiles files(f.fs, "/p");
  ASSERT_TRUE(files.read_page(1, 0));
  ASSERT_TRUE(files.delete_(1));
  EXPECT_EQ(files.open_count(), 0u);
  EXPECT_TRUE(files.delete_(1));  // already gone
  // A handle kept after the delete could still serve the page on POSIX systems, so this error also
  // shows that it was forgotten.
  EXPECT_EQ(files.read_page(1, 0).error().text(), "pack /p/000001.pack is missing");
}

// The name goes at once; the open handle is closed by the disposer.
TEST(PackFiles, DeleteHandsTheOpenHandleToTheDisposer) {
  Fixture f;
  ASSERT_NO_FATAL_FAILURE(f.write_one_page_pack());
  PackFiles files(f.fs, "/p");
  ASSERT_TRUE(files.read_page(1, 0));
  Disposer disposer;
  ASSERT_TRUE(files.delete_(1, &disposer));
  EXPECT_EQ(files.open_count(), 0u);
  // Checked before drain, to show that removing the name does not wait for the handle to be
  // closed.
  EXPECT_EQ(*f.fs->entry_kind("/p/000001.pack"), EntryKind::Missing);
  disposer.drain();
  EXPECT_EQ(files.read_page(1, 0).error().text(), "pack /p/000001.pack is missing");
  EXPECT_TRUE(files.delete_(2, &disposer));  // never there
}

}  // namespace
}  // namespace qdb

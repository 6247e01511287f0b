/*
 * Exercises a PageStore from the outside: flushes that publish generations, reopening, pack files
 * on disk, corruption, the shared cache, snapshots and pinning. Data goes in through begin_flush,
 * add_named, write_store_pages and commit, and comes back through a PageView, usually compared
 * with a StoreModel that records the expected bytes. The fixture's file system outlives a store,
 * so a test can close one, alter the files and open another. The earlier store has to be gone by
 * then, because a directory admits one open store at a time.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "log_test_util.h"
#include "page_test_util.h"
#include "paged/store_usage.h"
#include "temp_dir.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::extent_run;
using testing::holds;
using testing::open_store;
using testing::payload;
using testing::StoreModel;

// The stores a test opens share this file system and this cache. A test that needs a fresh read
// from disk therefore has to drop the cached pages first.
class PageStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<FaultFileSystem> fs = std::make_shared<FaultFileSystem>();
  std::shared_ptr<PageCache> cache = std::make_shared<PageCache>(64 << 20);

  // One generation holding `pages` of a new store of `kind`; returns its id.
  std::uint32_t add_store(PageStore& s, StoreKind kind, std::vector<std::uint64_t> pages, std::size_t size = 100,
                          StoreModel* model = nullptr) {
    // Reusing the listed watermark lets the helper be called repeatedly without the caller
    // tracking one.
    auto b = s.begin_flush(s.list_stores().watermark);
    EXPECT_TRUE(b);
    const std::uint32_t id = *b->add_named(kind, "s");
    PageChanges changes;
    for (std::uint64_t p : pages) {
      // The seed mixes store id and page number, so a test can rebuild the bytes without a model:
      // page 1 of store 1 uses seed 1000004.
      auto bytes = payload(id * 1000003 + p, size);
      changes[p] = extent_run(id, p, b->watermark(), bytes);
      if (model) (*model)[id][p] = bytes;
    }
    // The checks here are EXPECT, since an ASSERT returns without a value and cannot be used in a
    // function that returns the id.
    EXPECT_TRUE(b->write_store_pages(id, changes));
    auto g = b->commit();
    EXPECT_TRUE(g) << g.error().to_string();
    return id;
  }
};

// The first flush writes one page for the 100 bytes, two for the 9000 bytes and one map page,
// which makes the four pages counted below.
TEST_F(PageStoreTest, UsageCountsPagesPayloadAndDeadPackPages) {
  auto s = open_store(fs, cache);
  ASSERT_TRUE(s);
  std::uint32_t id = 0;
  {
    auto b = s->begin_flush(1);
    ASSERT_TRUE(b);
    id = *b->add_named(StoreKind::Properties, "rel");
    ASSERT_TRUE(b->write_store_pages(id, {{0, extent_run(id, 0, b->watermark(), payload(1, 100))},
                                          {3, extent_run(id, 3, b->watermark(), payload(2, 9000))}}));
    ASSERT_TRUE(b->commit());
  }
  auto usage = measure_generation(s->reader());
  ASSERT_TRUE(usage) << usage.error().to_string();
  ASSERT_EQ(usage->stores.size(), 1u);
  const StoreUsage& u = usage->stores[0];
  EXPECT_EQ(u.name, "rel");
  EXPECT_EQ(u.kind, StoreKind::Properties);
  EXPECT_EQ(u.logical_pages, 2u);
  EXPECT_EQ(u.head_pages, 2u);
  EXPECT_EQ(u.continuation_pages, 1u);  // 9000 bytes need one
  EXPECT_EQ(u.map_pages, 1u);
  EXPECT_EQ(u.payload_bytes, 9100u);
  EXPECT_EQ(u.physical_bytes(), 4 * kPageSize);
  EXPECT_EQ(usage->pack_pages, 4u);
  EXPECT_EQ(usage->live_pages, 4u);
  // A rewrite leaves the old data page and the old map page dead in the pack.
  {
    auto b = s->begin_flush(2);
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->write_store_pages(id, {{0, extent_run(id, 0, b->watermark(), payload(3, 50))}}));
    ASSERT_TRUE(b->commit());
  }
  usage = measure_generation(s->reader());
  ASSERT_TRUE(usage) << usage.error().to_string();
  EXPECT_EQ(usage->stores[0].payload_bytes, 9050u);
  // The pack has grown from four pages to six, one new data page and one new map page, while four
  // are still reachable. The 9000-byte extent was not touched and stays live where it was.
  EXPECT_EQ(usage->pack_pages - usage->live_pages, 2u);
  EXPECT_EQ(usage->live_pages, usage->stores[0].physical_pages());
}

// Opening a new directory already creates the packs directory, but generation 0 has no pack. The
// first commit brings store id 1, pack 1 and generation 1.
TEST_F(PageStoreTest, NewDirectory) {
  auto s = open_store(fs, cache);
  ASSERT_TRUE(s);
  const auto listing = s->list_stores();
  EXPECT_EQ(listing.generation, 0u);
  EXPECT_EQ(listing.pack_count, 0u);
  EXPECT_TRUE(fs->file_size("/db/packs"));
  StoreModel model;
  const std::uint32_t id = add_store(*s, StoreKind::Nodes, {0}, 100, &model);
  EXPECT_EQ(id, 1u);
  EXPECT_TRUE(fs->file_size("/db/packs/000001.pack"));
  EXPECT_EQ(s->list_stores().generation, 1u);
  EXPECT_TRUE(holds(s->reader(), model));
}

TEST_F(PageStoreTest, ReopenFindsTheGeneration) {
  StoreModel model;
  StoreIdentity identity;
  {
    auto s = open_store(fs, cache);
    // Each 9000-byte page needs a head and one continuation, so three pages give the six data
    // pages expected after the reopen.
    add_store(*s, StoreKind::Nodes, {0, 1, 700}, 9000, &model);
    add_store(*s, StoreKind::Meta, {0}, 10, &model);
    identity = s->snapshot()->manifest.identity;
  }
  // The store is closed before the crash, so what the reopen finds must have been synced by the
  // commits and not by a later call.
  fs->crash();  // only what was synced
  auto s = open_store(fs, cache);
  const auto listing = s->list_stores();
  EXPECT_EQ(listing.generation, 2u);
  ASSERT_EQ(listing.stores.size(), 2u);
  EXPECT_EQ(listing.stores[0].data_pages, 6u);  // three 2-page extents
  EXPECT_EQ(listing.stores[1].kind, StoreKind::Meta);
  EXPECT_EQ(s->snapshot()->manifest.identity, identity);
  EXPECT_TRUE(holds(s->reader(), model));
  // Store ids and pack numbers continue.
  EXPECT_EQ(add_store(*s, StoreKind::Index, {0}), 3u);
}

// A CURRENT put back to an older manifest opens that generation and leaves
// the newer one's manifest and packs on disk: with CURRENT restored it opens
// whole again. Only a write discards them.
TEST_F(PageStoreTest, ARewoundCurrentDestroysNothingUntilAWrite) {
  StoreModel older;
  StoreModel newer;
  {
    // The last argument limits a pack to two pages, so even these few pages spread over several
    // packs and a discarded generation leaves whole pack files to delete.
    auto s = open_store(fs, cache, "/db", 3, 2);
    add_store(*s, StoreKind::Nodes, {0, 1}, 100, &older);
    // The copy is taken before the second flush, so the newer model covers both stores and the
    // older one just the first.
    newer = older;
    add_store(*s, StoreKind::Meta, {0, 1, 2}, 100, &newer);
  }
  const auto put_current = [&](std::string_view line) {
    testing::put_file(*fs, "/db/CURRENT", std::vector<std::uint8_t>(line.begin(), line.end()));
  };
  // Sorting makes two listings comparable whatever order the file system returns names in.
  const auto packs = [&] {
    auto names = *fs->list("/db/packs");
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto all_packs = packs();
  put_current("MANIFEST-000000000001\n");
  {
    // The block closes the store before CURRENT is written again. Without it the next open would
    // be refused, as the directory would still be in use.
    auto s = open_store(fs, cache, "/db", 3, 2);
    EXPECT_EQ(s->list_stores().generation, 1u);
    EXPECT_TRUE(holds(s->reader(), older));
    EXPECT_EQ(packs(), all_packs);
  }
  put_current("MANIFEST-000000000002\n");
  {
    auto s = open_store(fs, cache, "/db", 3, 2);
    EXPECT_EQ(s->list_stores().generation, 2u);
    EXPECT_TRUE(holds(s->reader(), newer));
  }
  put_current("MANIFEST-000000000001\n");
  auto s = open_store(fs, cache, "/db", 3, 2);
  // This is the step a write would take first, called directly. It removes the manifest and the
  // packs that the opened generation does not name, after which the newer generation cannot be
  // brought back.
  ASSERT_TRUE(s->discard_leftovers());
  EXPECT_TRUE(is_os_error(fs->file_size("/db/MANIFEST-000000000002").error(), ENOENT));
  EXPECT_LT(packs().size(), all_packs.size());
  EXPECT_TRUE(holds(s->reader(), older));
}

// The refusal must hold within one process too, since both opens come from this test. Destroying
// the first store is what gives the directory up again.
TEST_F(PageStoreTest, OneProcessPerDirectory) {
  auto s = open_store(fs, cache);
  auto second = PageStore::open(fs, "/db", cache);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "page store /db is in use by another process");
  s.reset();
  EXPECT_TRUE(PageStore::open(fs, "/db", cache));
}

// The same rule on the real file system. The directory name differs from run to run, so the test
// looks for just the fixed part of the message.
TEST_F(PageStoreTest, OneProcessPerDirectoryOnDisk) {
  testing::TempDir tmp;
  auto s = PageStore::open(posix_file_system(), tmp / "db", cache);
  ASSERT_TRUE(s) << s.error().to_string();
  auto second = PageStore::open(posix_file_system(), tmp / "db", cache);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().text().find("in use by another process"), std::string::npos);
}

TEST_F(PageStoreTest, PackSizesAtOpen) {
  {
    auto s = open_store(fs, cache, "/db", 3, 2);
    add_store(*s, StoreKind::Nodes, {0, 1, 2, 3, 4, 5, 6});  // 7 data pages + 1 map page: packs 1..4
  }
  // The cases run in turn on the same file, so each has to leave 000004.pack at its published
  // length for the next one.
  struct Case {
    std::int64_t change;  // bytes added to 000004.pack
    std::string error;
  };
  const Case cases[] = {
      {static_cast<std::int64_t>(kPageSize), ""},
      {100, ""},
      {-static_cast<std::int64_t>(kPageSize), "pack 000004.pack holds 1 pages, the manifest publishes 2"},
  };
  for (const auto& c : cases) {
    const std::uint64_t size = *fs->file_size("/db/packs/000004.pack");
    {
      auto f = *fs->open("/db/packs/000004.pack", OpenMode::Write);
      // The sum is made in signed arithmetic because the change may be negative, and then turned
      // back into a length.
      ASSERT_TRUE(f->truncate(static_cast<std::uint64_t>(static_cast<std::int64_t>(size) + c.change)));
    }
    auto s = PageStore::open(fs, "/db", cache, 3, 2);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().to_string();
      // The open leaves the tail for the database to judge; the first write cuts it.
      EXPECT_EQ(*fs->file_size("/db/packs/000004.pack"), size + c.change);
      // Cutting the tail also restores the length for the next case. An extra 100 bytes, less than
      // a page, is cut just like a whole extra page.
      ASSERT_TRUE((*s)->discard_leftovers());
      EXPECT_EQ(*fs->file_size("/db/packs/000004.pack"), size);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), c.error);
      // A refused open has changed nothing, so the test puts the length back by hand.
      ASSERT_TRUE(fs->open("/db/packs/000004.pack", OpenMode::Write).value()->truncate(size));
    }
  }
  ASSERT_TRUE(fs->remove("/db/packs/000002.pack"));
  // The length of the last pack is right again here, so the missing pack is what the open reports.
  EXPECT_EQ(PageStore::open(fs, "/db", cache, 3, 2).error().text(), "pack /db/packs/000002.pack named by the manifest is missing");
}

TEST_F(PageStoreTest, UnpublishedPacksAreDeletedAndNumbersNotReused) {
  {
    auto s = open_store(fs, cache, "/db", 3, 2);
    add_store(*s, StoreKind::Nodes, {0});  // a data page and a map page: pack 1 is full
  }
  // Of these names just 000009.pack has the form of a pack the store could have written: six
  // digits and a number above zero. The others must survive the write, and the two forms of 12
  // must not push the next number to 13.
  for (const char* name : {"000009.pack", "000000.pack", "12.pack", "0000012.pack", "000012.pack.tmp"}) {
    ASSERT_TRUE(fs->open(std::string("/db/packs/") + name, OpenMode::CreateExclusive));
  }
  auto s = open_store(fs, cache, "/db", 3, 2);
  EXPECT_TRUE(fs->file_size("/db/packs/000009.pack")) << "the open deleted an unpublished pack";
  // The write first deletes 000009.pack and then creates pack 10. The number 9 is skipped although
  // its file is gone, and pack 1 is full, so it cannot take the pages.
  add_store(*s, StoreKind::Meta, {0});
  auto names = *fs->list("/db/packs");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"000000.pack", "000001.pack", "0000012.pack", "000010.pack",
                                             "000012.pack.tmp", "12.pack"}));
  EXPECT_TRUE(fs->file_size("/db/packs/000010.pack"));
  EXPECT_TRUE(is_os_error(fs->file_size("/db/packs/000009.pack").error(), ENOENT));
}

TEST_F(PageStoreTest, MaxPackPages) {
  {
    auto s = open_store(fs, cache, "/db", 3, 2);
    add_store(*s, StoreKind::Nodes, {0});  // data page + map page fill pack 1
  }
  auto s = open_store(fs, cache, "/db", 3, 2);
  add_store(*s, StoreKind::Nodes, {0});
  // The packs are ordered by number, so the last entry is the newest pack.
  EXPECT_EQ(s->snapshot()->manifest.packs.rbegin()->first, 2u);  // the full pack 1 was not reopened
}

TEST_F(PageStoreTest, DamagedPagesAreCorruption) {
  auto s = open_store(fs, cache);
  StoreModel model;
  const std::uint32_t id = add_store(*s, StoreKind::Nodes, {0}, 100, &model);
  const PageView view = s->reader();
  const StoreEntry& e = *view.generation->find_store(id);
  // Level-1 tree: the data page is page 0 of pack 1, the map page page 1.
  auto file = *fs->open("/db/packs/000001.pack", OpenMode::Write);
  // Every byte, a different bit of each (7 is prime to 8).
  for (std::size_t bit = 0; bit < kPageSize * 8; bit += 7) {
    std::uint8_t byte;
    ASSERT_EQ(*file->read_at(bit / 8, {&byte, 1}), 1u);
    const std::uint8_t flipped = byte ^ static_cast<std::uint8_t>(1u << (bit % 8));
    ASSERT_TRUE(file->write_at(bit / 8, {&flipped, 1}));
    // Without this the lookup could be answered from the cache and would not see the changed byte.
    cache->invalidate(s->cache_id(), 1);
    auto h = PageStore::locate_page(view, id, 0);
    // Damage must come back as an error. An empty result would claim that the page does not exist.
    ASSERT_FALSE(h) << bit;
    EXPECT_EQ(h.error().kind(), EngineError::Kind::Corrupt);
    EXPECT_TRUE(h.error().text().starts_with("page 0 of 000001.pack: corrupt data: ")) << h.error().text();
    // Restoring the byte keeps the damage to a single bit per round and leaves the file whole for
    // the final check.
    ASSERT_TRUE(file->write_at(bit / 8, {&byte, 1}));
  }
  cache->invalidate(s->cache_id(), 1);
  EXPECT_TRUE(holds(view, model));
  // Confirms the layout the loop relies on: the root is page 1, so the damaged page 0 is the data
  // page.
  EXPECT_EQ(e.root.loc, (PageLoc{1, 1}));
}

TEST_F(PageStoreTest, ExpectedChecksumsAreEnforced) {
  auto s = open_store(fs, cache);
  const std::uint32_t id = add_store(*s, StoreKind::Nodes, {0});
  const PageView view = s->reader();
  const PageRef root = view.generation->find_store(id)->root;
  // A stale reference: the page verifies but is not the one expected.
  cache->invalidate(s->cache_id(), root.loc.pack);
  // Flipping one bit of the expected checksum leaves the page itself valid. It is the comparison
  // with the reference that has to fail.
  auto stale = PageStore::read_page(view, CacheClass::Hot, root.loc, root.checksum ^ 1);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(), "page 1 of 000001.pack is not the page its map names");
  // A page that failed the comparison must not enter the cache, where a later reader could pick it
  // up.
  EXPECT_FALSE(cache->get({root.loc.pack, root.loc.page, s->cache_id()}));  // not cached
  // Cached under one checksum, asked for with another.
  ASSERT_TRUE(PageStore::read_page(view, CacheClass::Hot, root.loc, root.checksum));
  // The page is in the cache now, so this shows that a hit is compared with the expected checksum
  // as well.
  auto other = PageStore::read_page(view, CacheClass::Hot, root.loc, root.checksum + 1);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "cached page PageLoc { pack: 1, page: 1 } does not carry the expected checksum");
}

TEST_F(PageStoreTest, StoresSharingACacheStayApart) {
  auto a = open_store(fs, cache, "/a");
  auto b = open_store(fs, cache, "/b");
  EXPECT_NE(a->cache_id(), b->cache_id());
  StoreModel ma, mb;
  add_store(*a, StoreKind::Nodes, {0}, 50, &ma);
  add_store(*b, StoreKind::Nodes, {0}, 60, &mb);  // the same locations, other bytes
  // The second pass can be answered from the cache, where a key without the cache id would return
  // the other store's bytes.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(holds(a->reader(), ma));
    EXPECT_TRUE(holds(b->reader(), mb));
  }
  const auto entries = cache->usage().entries;
  b.reset();  // its entries leave the cache
  // Both stores cached the same number of pages, so closing one removes exactly half of the
  // entries.
  EXPECT_EQ(cache->usage().entries, entries / 2);
}

// The start page of a walk is included, a Stop ends it as a success, and a visitor's error is
// passed on unchanged. A missing page or an unknown store is an empty answer and not an error,
// which is why the results are dereferenced before they are tested.
TEST_F(PageStoreTest, LookupsWalksAndLastPage) {
  auto s = open_store(fs, cache);
  const std::uint32_t id = add_store(*s, StoreKind::Nodes, {3, 999, 1000, 4000});
  const PageView view = s->reader();
  std::vector<std::uint64_t> seen;
  ASSERT_TRUE(PageStore::for_each_page(view, id, 1000, [&](std::uint64_t p, const PageHandle&) -> Result<WalkStep> {
    seen.push_back(p);
    return WalkStep::Continue;
  }));
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1000, 4000}));
  seen.clear();
  ASSERT_TRUE(PageStore::for_each_page(view, id, 0, [&](std::uint64_t p, const PageHandle&) -> Result<WalkStep> {
    seen.push_back(p);
    return seen.size() == 2 ? WalkStep::Stop : WalkStep::Continue;
  }));
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{3, 999}));
  auto failing = PageStore::for_each_page(view, id, 0, [](std::uint64_t, const PageHandle&) -> Result<WalkStep> {
    return Unexpected(EngineError::query("stop here"));
  });
  EXPECT_EQ(failing.error().text(), "stop here");
  EXPECT_EQ(*PageStore::last_page(view, id), 4000u);
  EXPECT_EQ(*PageStore::last_page(view, 99), std::nullopt);
  EXPECT_FALSE(*PageStore::locate_page(view, id, 4));
  EXPECT_FALSE(*PageStore::locate_page(view, 99, 0));
  EXPECT_EQ(PageStore::store_class(*view.generation, id), CacheClass::Hot);
  // A store the generation does not know still gets a class, so callers need no check of their
  // own.
  EXPECT_EQ(PageStore::store_class(*view.generation, 99), CacheClass::Warm);
}

TEST_F(PageStoreTest, RecentPagesAnswerEachGenerationWithItsOwnBytes) {
  auto s = open_store(fs, cache);
  // Two pages of 20,000 bytes: extents of three pages each.
  const std::uint32_t id = add_store(*s, StoreKind::Properties, {0, 1}, 20000);
  // Parsing the extent header yields the payload alone, which can then be compared with the
  // generated bytes.
  const auto bytes_of = [](const std::optional<PageHandle>& h) {
    const auto p = ExtentHeader::parse(*h);
    return std::vector<std::uint8_t>(p->begin(), p->end());
  };
  const PageView first = s->reader();
  // Once: only noted; again: read whole and kept.
  EXPECT_FALSE(*PageStore::recent_page(first, id, 0));
  auto kept = *PageStore::recent_page(first, id, 0);
  ASSERT_TRUE(kept);
  EXPECT_EQ(bytes_of(kept), payload(id * 1000003 + 0, 20000));
  EXPECT_FALSE(*PageStore::recent_page(first, id, 5));  // missing
  EXPECT_FALSE(*PageStore::recent_page(first, id, 5));
  // Reads that move between pages never read one whole.
  for (std::uint64_t p : {0, 1, 0, 1, 0}) EXPECT_FALSE(*PageStore::recent_page(first, id, p));
  EXPECT_EQ(bytes_of(*PageStore::recent_page(first, id, 0)), payload(id * 1000003 + 0, 20000));

  // A later generation rewrites page 0: its views read the new bytes, the
  // older view still its own.
  {
    auto b = s->begin_flush(s->list_stores().watermark);
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->write_store_pages(id, {{0, extent_run(id, 0, b->watermark(), payload(77, 30000))}}));
    ASSERT_TRUE(b->commit());
  }
  const PageView second = s->reader();
  ASSERT_NE(second.generation, first.generation);
  // The page number is the same, but the note made through the older view does not count for the
  // newer one, so two calls are needed again.
  EXPECT_FALSE(*PageStore::recent_page(second, id, 0));
  auto rewritten = *PageStore::recent_page(second, id, 0);
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(bytes_of(rewritten), payload(77, 30000));
  // One call is enough: the page kept for the older view was not displaced by the newer view's
  // reads.
  auto old = *PageStore::recent_page(first, id, 0);
  ASSERT_TRUE(old);
  EXPECT_EQ(bytes_of(old), payload(id * 1000003 + 0, 20000));
}

// Snapshots are counted by object and not by holder, so two handles to one object count once.
// Pinning publishes a new object under the same generation number, and the old one is counted
// until its last handle goes.
TEST_F(PageStoreTest, SnapshotsAreListedOncePerObject) {
  auto s = open_store(fs, cache);
  add_store(*s, StoreKind::Meta, {0});
  auto a = s->snapshot();
  auto b = s->snapshot();
  EXPECT_EQ(a, b);
  EXPECT_EQ(s->live_snapshots(), 1u);
  ASSERT_TRUE(s->pin_stores(1 << 20));
  auto c = s->snapshot();  // same number, another object
  EXPECT_EQ(c->manifest.generation, a->manifest.generation);
  EXPECT_NE(c, a);
  EXPECT_EQ(s->live_snapshots(), 2u);
  a.reset();
  b.reset();
  EXPECT_EQ(s->live_snapshots(), 1u);
}

TEST_F(PageStoreTest, PinnedStoresAnswerWithoutReads) {
  auto s = open_store(fs, cache);
  StoreModel model;
  const std::uint32_t meta = add_store(*s, StoreKind::Meta, {0, 2}, 100, &model);
  const std::uint32_t nodes = add_store(*s, StoreKind::Nodes, {0}, 9000, &model);
  const std::uint32_t props = add_store(*s, StoreKind::Properties, {0}, 100, &model);
  ASSERT_TRUE(s->pin_stores(1 << 20));
  const PageView view = s->reader();
  EXPECT_TRUE(view.generation->pinned_pages(meta));
  EXPECT_TRUE(view.generation->pinned_pages(nodes));
  EXPECT_FALSE(view.generation->pinned_pages(props));  // class 2: never pinned
  // Two pages for the Meta store and two for the 9000-byte Nodes page. The map pages are not part
  // of the sum.
  EXPECT_EQ(s->pinned_bytes(), 4 * kPageSize);
  EXPECT_EQ(cache->pinned_bytes(), 4 * kPageSize);
  const auto reads = fs->count(FsOp::Read);
  // With the cached pages gone, an answer without a read must come from the pinned ones. The read
  // count is taken first so that the lookups below cannot hide in it.
  cache->invalidate_owner(s->cache_id());
  EXPECT_FALSE(*PageStore::locate_page(view, meta, 1));  // a hole
  EXPECT_FALSE(*PageStore::locate_page(view, meta, 3));  // past the end
  EXPECT_TRUE(*PageStore::locate_page(view, meta, 2));
  EXPECT_TRUE(*PageStore::locate_page(view, nodes, 0));
  EXPECT_EQ(fs->count(FsOp::Read), reads);
  // This comes after the count is compared, because the Properties store is not pinned and has to
  // be read from disk.
  EXPECT_TRUE(holds(view, model));
  // Closing the store hands its pinned bytes back to the shared cache.
  s.reset();
  EXPECT_EQ(cache->pinned_bytes(), 0u);
}

TEST_F(PageStoreTest, PinBudgets) {
  auto s = open_store(fs, cache);
  // Makes a store without pages. Pinning it costs nothing, so it fits even a budget of zero.
  const std::uint32_t empty = [&] {
    auto b = s->begin_flush(0);
    const std::uint32_t id = *b->add_named(StoreKind::Dictionary, "");
    EXPECT_TRUE(b->commit());
    return id;
  }();
  const std::uint32_t small = add_store(*s, StoreKind::Meta, {0});
  const std::uint32_t big = add_store(*s, StoreKind::LabelSets, {0, 1, 2});
  const std::uint32_t later = add_store(*s, StoreKind::Nodes, {0});
  ASSERT_TRUE(s->pin_stores(0));
  auto g = s->snapshot();
  EXPECT_TRUE(g->pinned_pages(empty));
  EXPECT_FALSE(g->pinned_pages(small));
  // Two pages: the class-0 store of three is skipped, the later ones still fit.
  ASSERT_TRUE(s->pin_stores(2 * kPageSize));
  // The snapshot has to be taken again, since the one held before keeps the pins it was published
  // with. One page for the small store and one for the later store use up the two-page budget.
  g = s->snapshot();
  EXPECT_TRUE(g->pinned_pages(small));
  EXPECT_FALSE(g->pinned_pages(big));
  EXPECT_TRUE(g->pinned_pages(later));
  // Half of the cache, less what other stores pinned, bounds any budget.
  auto tiny = std::make_shared<PageCache>(4 * kPageSize);
  auto t = open_store(fs, tiny, "/t");
  add_store(*t, StoreKind::Meta, {0, 1, 2});
  // The largest budget is cut to two pages, half of the four-page cache. The store needs three,
  // and a store is not pinned in part, so nothing is.
  ASSERT_TRUE(t->pin_stores(UINT64_MAX));
  EXPECT_EQ(t->pin_budget(), 2 * kPageSize);
  EXPECT_EQ(t->pinned_bytes(), 0u);
}

}  // namespace
}  // namespace qdb

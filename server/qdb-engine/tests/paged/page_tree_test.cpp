/*
 * Tests the tree of map pages that leads from a logical page number to its place in a pack. A map
 * page has 510 entries, so one level reaches 510 pages, two reach 260100 and three reach
 * 132651000, and many page numbers here sit on those borders. Changes go either through apply,
 * which publishes a generation, or through dry_run, which runs the writer alone and shows the
 * pages it frees. Later tests feed the readers damaged pages, compare written map pages with
 * golden files and check random changes against a model.
 */
#include <optional>
#include <random>

#include <gtest/gtest.h>

#include "util/bytes.h"
#include "page_test_util.h"
#include "structs_test_util.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::extent_run;
using testing::holds;
using testing::payload;
using testing::StoreModel;

// A payload of 64 bytes fits in one page, so each such change adds exactly one data page.
PageRun single(std::uint32_t store, std::uint64_t page) { return extent_run(store, page, 0, payload(page, 64)); }

// The payload fills the head and n - 1 continuations to the last byte, so the run has exactly n
// pages. The count n must be at least 1, as n - 1 is unsigned.
PageRun pages_of(std::uint32_t store, std::uint64_t page, std::size_t n) {
  return extent_run(store, page, 0, payload(page, kHeadCapacity + (n - 1) * kContinuationCost));
}

class PageTreeTest : public ::testing::Test {
 protected:
  // The store exists but has no pages yet, so a test starts from a tree of level 0 with an empty
  // root.
  void SetUp() override {
    auto b = store->begin_flush(0);
    id = *b->add_named(StoreKind::Nodes, "t");
    ASSERT_TRUE(b->commit());
  }
  // The entry belongs to the generation that is current at the call. After an apply it has to be
  // fetched again, and a test that needs the old root copies it first.
  const StoreEntry& entry() { return *store->snapshot()->find_store(id); }
  // Packs the published root and counters into the form the tree writer takes as its starting
  // point.
  PageTreeRoot state() {
    const StoreEntry& e = entry();
    return {e.root, e.data_pages, e.map_pages, e.levels};
  }
  // Applies changes in a generation of their own.
  void apply(const PageChanges& changes) {
    auto b = store->begin_flush(0);
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->write_store_pages(id, changes));
    ASSERT_TRUE(b->commit());
  }
  // Runs the tree writer alone over the published tree; the builder is
  // dropped afterwards, so nothing is published.
  // The freed pages land in `freed`.
  Result<PageTreeRoot> dry_run(const PageChanges& changes) {
    // Cleared on each run, so the list holds the pages freed by the latest call alone.
    freed.clear();
    auto b = store->begin_flush(0);
    if (!b) return Unexpected(b.error());
    // The writer reads the old tree through the builder's view and appends to its sink, but the
    // new root is just returned. The published tree stays as it was, and a test can apply the same
    // change afterwards.
    PageTreeWriter w{b->sink(), b->view(), CacheClass::Hot, id, 0, freed};
    return PageTree::write_runs(w, state(), changes);
  }
  // The level must be the one the page was written for. If the read fails, the failure is recorded
  // and an empty map is returned, so the test can go on.
  MapEntries map_at(const PageRef& ref, std::uint8_t level) {
    auto m = PageTree::read_map_page(store->reader(), CacheClass::Hot, ref, level);
    EXPECT_TRUE(m) << m.error().to_string();
    return m ? *m : MapEntries{};
  }

  std::shared_ptr<FaultFileSystem> fs = std::make_shared<FaultFileSystem>();
  std::shared_ptr<PageCache> cache = std::make_shared<PageCache>(16 << 20);
  // Members are initialized in the order they are declared, so the file system and the cache must
  // stay above the store that is opened with them.
  std::shared_ptr<PageStore> store = testing::open_store(fs, cache);
  std::uint32_t id = 0;
  std::vector<PageLoc> freed;
};

// Page 1 << 30 lies far beyond the reach of an empty tree, but removing it must not make the tree
// grow to get there.
TEST_F(PageTreeTest, RemovalsOnAnEmptyTreeWriteNothing) {
  auto w = dry_run({{5, std::nullopt}, {1u << 30, std::nullopt}});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->level, 0);
  EXPECT_TRUE(w->root.empty());
  EXPECT_TRUE(freed.empty());
}

TEST_F(PageTreeTest, FirstPageMakesOneMapPage) {
  apply({{0, single(id, 0)}});
  const StoreEntry& e = entry();
  EXPECT_EQ(e.levels, 1);
  EXPECT_EQ(e.data_pages, 1u);
  EXPECT_EQ(e.map_pages, 1u);
  auto page = PageStore::read_page(store->reader(), CacheClass::Hot, e.root.loc, e.root.checksum);
  ASSERT_TRUE(page);
  const PageHeader h = *PageHeader::read_fields((*page)->span());
  EXPECT_EQ(h.kind, PageKind::Map);
  EXPECT_EQ(h.tag, 1);
  EXPECT_EQ(h.store, id);
  // For a map page the index field holds its level, where a data page would be described by its
  // page number.
  EXPECT_EQ(h.index, 1u);
}

TEST_F(PageTreeTest, GrowingKeepsTheOldRoot) {
  apply({{0, single(id, 0)}});
  const PageRef old_root = entry().root;
  // Page 510 is the first one that a single level cannot reach. The dry run comes before the apply
  // because just the dry run shows which pages are freed.
  auto w = dry_run({{510, single(id, 510)}});
  ASSERT_TRUE(w);
  EXPECT_TRUE(freed.empty());  // the old level-1 page is not rewritten
  apply({{510, single(id, 510)}});
  EXPECT_EQ(entry().levels, 2);
  const MapEntries root = map_at(entry().root, 2);
  EXPECT_EQ(root[0], old_root);
  EXPECT_FALSE(root[1].empty());
  // The three map pages are the old root, a new level-1 page for page 510 and the new root above
  // both.
  EXPECT_EQ(entry().map_pages, 3u);

  // Two levels more at once: the old root is wrapped in a single-entry page.
  apply({{260100 * 2, single(id, 260100 * 2)}});
  EXPECT_EQ(entry().levels, 3);
  const MapEntries top = map_at(entry().root, 3);
  const MapEntries wrapped = map_at(top[0], 2);
  EXPECT_EQ(wrapped, root);  // entry 0 of level 3 is the old level-2 page
  // An entry of a level-3 page covers 260100 pages, so page 520200 falls under entry 2, as 520200
  // / 260100 = 2.
  EXPECT_FALSE(top[2].empty());
}

TEST_F(PageTreeTest, WrappingALowerRoot) {
  apply({{0, single(id, 0)}});
  const PageRef old_root = entry().root;
  // Page 260100 needs three levels while the tree has one. The level-3 root cannot point straight
  // at a level-1 page, so a level-2 page with a single entry is put between them.
  apply({{260100, single(id, 260100)}});
  EXPECT_EQ(entry().levels, 3);
  const MapEntries top = map_at(entry().root, 3);
  const MapEntries wrap = map_at(top[0], 2);
  EXPECT_EQ(wrap[0], old_root);
  for (std::size_t i = 1; i < kMapEntries; ++i) EXPECT_TRUE(wrap[i].empty());
  auto last = PageStore::last_page(store->reader(), id);
  EXPECT_EQ(*last, 260100u);
}

TEST_F(PageTreeTest, RemovingTheOnlyPageEmptiesTheTree) {
  apply({{700, single(id, 700)}});
  // Page 700 is beyond the first 510, so the tree has two map pages and one data page, three in
  // all. The sum is taken now because the counters are zero after the removal.
  const std::uint64_t pages = entry().data_pages + entry().map_pages;
  auto w = dry_run({{700, std::nullopt}});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->level, 0);
  EXPECT_TRUE(w->root.empty());
  EXPECT_EQ(freed.size(), pages);  // the data page and the path of map pages
  apply({{700, std::nullopt}});
  EXPECT_EQ(entry().levels, 0);
  EXPECT_EQ(entry().data_pages, 0u);
  EXPECT_EQ(entry().map_pages, 0u);
}

TEST_F(PageTreeTest, ReplacingARunFreesAllItsPages) {
  apply({{4, pages_of(id, 4, 3)}});
  EXPECT_EQ(entry().data_pages, 3u);
  // The reference names the first page of the run and how many follow it. The rest lie directly
  // behind it in the same pack, which is how the expected locations below are built.
  const PageRef run = *PageTree::lookup(store->reader(), CacheClass::Hot, entry().root, 1, 4).value();
  EXPECT_EQ(run.extra_pages, 2);
  auto w = dry_run({{4, single(id, 4)}});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->data_pages, 1u);
  std::vector<PageLoc> expected = {run.loc, {run.loc.pack, run.loc.page + 1}, {run.loc.pack, run.loc.page + 2}};
  // The order matters in this comparison: the rewritten map page is freed before the pages of the
  // replaced run.
  expected.insert(expected.begin(), entry().root.loc);
  EXPECT_EQ(freed, expected);
}

TEST_F(PageTreeTest, LastPageAndLookup) {
  // Page 700000 is above 260100 and forces three levels, so page 5 is looked up through a deeper
  // tree than it needs.
  apply({{5, single(id, 5)}, {700000, single(id, 700000)}});
  const PageView view = store->reader();
  EXPECT_EQ(*PageStore::last_page(view, id), 700000u);
  EXPECT_FALSE(*PageTree::lookup(view, CacheClass::Hot, entry().root, entry().levels, 6));
  EXPECT_TRUE(*PageTree::lookup(view, CacheClass::Hot, entry().root, entry().levels, 5));
  // 510 * 510 * 510 is the first page number past three levels. The lookup answers that it is
  // missing and does not fail.
  EXPECT_FALSE(*PageTree::lookup(view, CacheClass::Hot, entry().root, entry().levels, 510ULL * 510 * 510));  // beyond the reach
  // A map page read at the wrong level.
  auto wrong = PageTree::lookup(view, CacheClass::Hot, entry().root, 2, 0);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "page tree expected a level-2 map page, found Map level 3");
}

TEST_F(PageTreeTest, RefusedChanges) {
  EXPECT_EQ(dry_run({{0, PageRun{}}}).error().text(), "a page run must hold 1 to 4096 pages, not 0");
  EXPECT_EQ(dry_run({{0, PageRun(4097, single(id, 0)[0])}}).error().text(),
            "a page run must hold 1 to 4096 pages, not 4097");
  // The limit is 510 to the seventh power, the reach of a tree with seven levels, so the highest
  // page number is one less. The run was built for page 0, and the range check looks at the key of
  // the change.
  EXPECT_EQ(dry_run({{kMaxLogicalPage + 1, single(id, 0)}}).error().text(),
            "page number 8974106778510000000 is out of range");
  EXPECT_TRUE(dry_run({{kMaxLogicalPage, single(id, 0)}}));
}

TEST_F(PageTreeTest, VisitFromStartsAtItsPage) {
  apply({{3, single(id, 3)}, {999, single(id, 999)}, {1000, single(id, 1000)}, {4000, single(id, 4000)}});
  const PageView view = store->reader();
  const StoreEntry& e = entry();
  std::vector<std::uint64_t> seen;
  // The visitor counts after adding a page, so the count is at least 1 and a stop_after of 0 lets
  // the walk run to its end.
  auto visit = [&](std::uint64_t from, std::size_t stop_after) {
    seen.clear();
    return PageTree::visit_from(view, CacheClass::Hot, e.root, e.levels, 0, from, [&](std::uint64_t p, const PageRef&) -> Result<WalkStep> {
      seen.push_back(p);
      return seen.size() == stop_after ? WalkStep::Stop : WalkStep::Continue;
    });
  };
  EXPECT_EQ(*visit(1000, 0), WalkStep::Continue);
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1000, 4000}));
  EXPECT_EQ(*visit(0, 2), WalkStep::Stop);
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{3, 999}));
  EXPECT_EQ(*visit(4001, 0), WalkStep::Continue);
  EXPECT_TRUE(seen.empty());
  // The start page is higher than anything a two-level tree can hold, and the walk ends normally
  // without a visit.
  EXPECT_EQ(*visit(kMaxLogicalPage, 0), WalkStep::Continue);  // past the tree's reach
  auto failing = PageTree::visit_from(view, CacheClass::Hot, e.root, e.levels, 0, 0, [](std::uint64_t, const PageRef&) -> Result<WalkStep> {
    return Unexpected(EngineError::query("visitor failed"));
  });
  EXPECT_EQ(failing.error().text(), "visitor failed");
}

// Map pages that a sound tree never holds, behind valid checksums.
TEST_F(PageTreeTest, DamagedMapPagesAreReported) {
  // Both references are made by hand with the checksums their pages really carry, so the readers
  // get past the checksum and have to notice the wrong content.
  PageRef empty_map, data_page;
  {
    auto b = store->begin_flush(0);
    ASSERT_TRUE(b);
    const Page m = PageTree::make_map_page(id, 1, 0, MapEntries{});
    empty_map = PageRef{*b->sink().append_page(m), stored_checksum(*m), 0};
    const Page d = single(id, 0)[0];
    data_page = PageRef{*b->sink().append_page(d), stored_checksum(*d), 0};
    // The two odd pages belong to no store. The ordinary write makes the commit publish the pack
    // they are in, so that they can be read.
    ASSERT_TRUE(b->write_store_pages(id, {{0, single(id, 0)}}));  // publishes the pack
    ASSERT_TRUE(b->commit());
  }
  const PageView view = store->reader();
  // Finding the last page has to follow some entry, so an empty map page is an error here. The
  // lookup below merely finds its entry empty and reports a missing page.
  EXPECT_EQ(PageTree::last_page(view, CacheClass::Hot, empty_map, 1).error().text(), "page tree has an empty level-1 map page");
  // Read from the pack first, then from the cache, where a lookup reads the
  // page in place.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    EXPECT_EQ(PageTree::lookup(view, CacheClass::Hot, data_page, 1, 0).error().text(),
              "page tree expected a level-1 map page, found Data level 0");
    EXPECT_EQ(PageTree::lookup(view, CacheClass::Hot, empty_map, 2, 0).error().text(),
              "page tree expected a level-2 map page, found Map level 1");
    EXPECT_EQ(PageTree::lookup(view, CacheClass::Hot, empty_map, 1, 0).value(), std::nullopt);
  }
  // Shows that both pages are in the cache, so the second pass did take the cached path.
  EXPECT_TRUE(cache->get({empty_map.loc.pack, empty_map.loc.page, store->cache_id()}));
  EXPECT_TRUE(cache->get({data_page.loc.pack, data_page.loc.page, store->cache_id()}));
  auto visit = PageTree::visit_from(view, CacheClass::Hot, data_page, 3, 0, 0, [](std::uint64_t, const PageRef&) -> Result<WalkStep> {
    return WalkStep::Continue;
  });
  EXPECT_EQ(visit.error().text(), "page tree expected a level-3 map page, found Data level 0");
  // The page is cached by now, so the wrong checksum is found on a cache hit and the message
  // speaks of a cached page.
  PageRef wrong = empty_map;
  wrong.checksum ^= 1;
  EXPECT_EQ(PageTree::lookup(view, CacheClass::Hot, wrong, 1, 0).error().text(),
            fmt::format("cached page {} does not carry the expected checksum", empty_map.loc));
  // Seven levels already cover the highest page number, so a larger count is refused for itself,
  // whatever page the root names.
  EXPECT_EQ(PageTree::lookup(view, CacheClass::Hot, empty_map, 8, 0).error().text(), "page tree has 8 levels, at most 7 fit");
}

// Pages appended in order at pack 1, page 0, 1, 2, ...
class RecordingSink final : public PageSink {
 public:
  Result<PageLoc> append_page(const Page& page) override {
    pages.push_back(page);
    return PageLoc{1, next_++};
  }
  Result<PageLoc> append_run(std::span<const Page> run) override {
    // The location is taken before the loop, since each append moves the counter on and the run is
    // known by its first page.
    const PageLoc loc{1, next_};
    for (const Page& p : run) append_page(p).value();
    return loc;
  }
  std::vector<Page> pages;

 private:
  std::uint32_t next_ = 0;
};

// Trees of one, two and three levels written from nothing: their map pages
// are pinned byte for byte, and decode to the shape the tree must have.
TEST(PageTreeFixtures, TreesOfLevelsOneToThree) {
  struct Case {
    std::uint8_t level;
    std::vector<std::uint64_t> pages;
    std::string golden;
    std::size_t map_pages;
  };
  // The last page number in each row is the highest that its level count reaches: 509, 260099 and
  // 132650999. The page numbers are far enough apart to need a path of their own at each level
  // below the root, so level 2 has 3 + 1 = 4 map pages and level 3 has 3 + 3 + 1 = 7.
  const Case cases[] = {
      {1, {0, 7, 509}, "page_tree_level1.bin", 1},
      {2, {0, 510, 260099}, "page_tree_level2.bin", 4},
      {3, {0, 260100, 132650999}, "page_tree_level3.bin", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    RecordingSink sink;
    std::vector<PageLoc> freed;
    // The tree starts from nothing, so the writer has no old page to read and an empty view is
    // enough.
    const PageView none{};
    PageTreeWriter w{sink, none, CacheClass::Hot, 3, 9, freed};
    PageChanges changes;
    for (const std::uint64_t p : c.pages) changes[p] = extent_run(3, p, 9, payload(p, 40));
    auto root = PageTree::write_runs(w, PageTreeRoot{}, changes);
    ASSERT_TRUE(root) << root.error().to_string();
    EXPECT_EQ(root->level, c.level);
    EXPECT_EQ(root->data_pages, c.pages.size());
    EXPECT_EQ(root->map_pages, c.map_pages);
    EXPECT_TRUE(freed.empty());
    // Data pages go first, each map page after its children, the root last.
    std::vector<std::uint8_t> maps;
    std::map<std::uint32_t, const PageBuf*> by_loc;
    for (std::uint32_t i = 0; i < sink.pages.size(); ++i) {
      by_loc[i] = sink.pages[i].get();
      // Byte 4 of a page holds its kind. The map pages are collected in the order they were
      // written, which is also their order in the golden file.
      if (sink.pages[i]->data()[4] == static_cast<std::uint8_t>(PageKind::Map)) {
        maps.insert(maps.end(), sink.pages[i]->bytes.begin(), sink.pages[i]->bytes.end());
      }
    }
    EXPECT_EQ(root->root.loc.page, sink.pages.size() - 1);
    testing::expect_golden(c.golden, maps);
    // Walk the golden pages from the root down to each data page.
    const auto golden = testing::read_golden(c.golden);
    ASSERT_EQ(golden.size(), c.map_pages * kPageSize);
    std::map<std::uint32_t, const std::uint8_t*> golden_at;  // page number -> golden map page
    // Counts the map pages met so far, which pairs the k-th map page of the sink with the k-th
    // page of the golden file.
    std::size_t k = 0;
    for (std::uint32_t i = 0; i < sink.pages.size(); ++i) {
      if (sink.pages[i]->data()[4] == static_cast<std::uint8_t>(PageKind::Map)) golden_at[i] = golden.data() + kPageSize * k++;
    }
    for (const std::uint64_t p : c.pages) {
      PageRef ref = root->root;
      for (std::uint8_t level = c.level; level >= 1; --level) {
        // The assertion stops the test before the index operator below could insert a null pointer
        // for an unknown page number.
        ASSERT_TRUE(golden_at.contains(ref.loc.page));
        const std::uint8_t* page = golden_at[ref.loc.page];
        const PageHeader h = *PageHeader::parse(std::span<const std::uint8_t>(page, kPageSize));
        EXPECT_EQ(h.kind, PageKind::Map);
        EXPECT_EQ(h.index, level);
        EXPECT_EQ(h.store, 3u);
        EXPECT_EQ(h.watermark, 9u);
        EXPECT_EQ(h.checksum, ref.checksum);
        // The entry is found by dividing by the span of one entry and wrapping at 510. For page
        // 260100 in the three-level tree the entries are 1, then 510 % 510 = 0, then 0.
        ref = PageRef::decode(page + kPageHeaderSize + 16 * ((p / PageTree::entry_span(level)) % kMapEntries));
        ASSERT_FALSE(ref.empty()) << "page " << p << " level " << int(level);
      }
      // After level 1 the reference names a data page, which is taken from the sink because the
      // golden file holds map pages alone.
      EXPECT_EQ(ref.checksum, stored_checksum(*by_loc[ref.loc.page]));
      EXPECT_EQ(load_u32(by_loc[ref.loc.page]->data() + 12), p);
    }
  }
}

// Random change sets against a map: every generation must read back exactly,
// the tree's counters must agree with the pages, and the packs' live counts
// with the counters.
TEST_F(PageTreeTest, RandomChangesMatchAModel) {
  const std::uint64_t seed = testing::test_seed();
  // The seed is printed with a failure, since the same seed replays the same changes.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  StoreModel model;
  model[id];
  // The first range gives one or two levels and makes repeated pages likely, the second reaches
  // level 3, the third passes 132651000 and needs level 4, and the last goes up to the full seven.
  auto pick_page = [&]() -> std::uint64_t {
    switch (rng() % 4) {
      case 0: return rng() % 600;
      case 1: return rng() % 300000;
      case 2: return rng() % 200000000;
      default: return rng() % (kMaxLogicalPage + 1);
    }
  };
  // The previous round's view and model: its lookups, made again after the
  // newer tree's, answer from the older tree.
  std::optional<PageView> old_view;
  StoreModel old_model;
  for (int round = 0; round < 25; ++round) {
    PageChanges changes;
    const int n = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      // The test for an empty model comes first, so the modulo by its size below is not reached
      // with zero.
      const bool remove = !model[id].empty() && rng() % 3 == 0;
      if (remove) {
        auto it = model[id].begin();
        std::advance(it, static_cast<long>(rng() % model[id].size()));
        // The number is read from the iterator before the erase makes it invalid. The page may
        // have been added earlier in this round, and then its pending write becomes a removal.
        changes[it->first] = std::nullopt;
        model[id].erase(it);
      } else {
        const std::uint64_t p = pick_page();
        // A quarter of the payloads have 9000 to 28999 bytes and need continuation pages. The
        // others have 0 to 2999, so an empty payload can occur and is still a page.
        const std::size_t len = rng() % 4 == 0 ? 9000 + rng() % 20000 : rng() % 3000;
        auto bytes = payload(rng(), len);
        changes[p] = extent_run(id, p, 0, bytes);
        // If a page is picked again in the same round, the later run replaces the earlier one in
        // both maps, so they keep describing the same state.
        model[id][p] = std::move(bytes);
      }
    }
    apply(changes);
    const PageView view = store->reader();
    ASSERT_TRUE(holds(view, model)) << "round " << round;
    if (old_view) {
      ASSERT_TRUE(holds(*old_view, old_model)) << "round " << round;
    }
    // The newer and the older view are asked in turn for the pages that just changed, where an
    // answer remembered from the other generation would show up as a wrong result.
    for (const auto& [p, run] : changes) {
      // Twice: the second lookup is one this thread made before.
      for (int i = 0; i < 2; ++i) {
        auto now = PageStore::locate_page(view, id, p);
        ASSERT_TRUE(now);
        EXPECT_EQ(now->has_value(), model[id].contains(p)) << "round " << round << " page " << p;
        if (!old_view) continue;
        auto before = PageStore::locate_page(*old_view, id, p);
        ASSERT_TRUE(before);
        EXPECT_EQ(before->has_value(), old_model[id].contains(p)) << "round " << round << " page " << p;
      }
    }
    // Keeping the view holds the previous generation, so its pages stay readable while the next
    // round replaces them.
    old_view = view;
    old_model = model;
    const StoreEntry& e = *view.generation->find_store(id);
    std::uint64_t data = 0;
    // Each payload takes a head page plus its continuations, so 9000 bytes count as two pages.
    for (const auto& [p, bytes] : model[id]) data += extent_continuations(bytes.size()) + 1;
    EXPECT_EQ(e.data_pages, data);
    const auto [total, live] = view.generation->manifest.pack_totals();
    // The manifest has just this one store, so the live pages of the packs must be its data and
    // map pages. The total may be larger because replaced pages remain in their packs.
    EXPECT_EQ(live, e.data_pages + e.map_pages) << "round " << round;
    EXPECT_LE(live, total);
    auto last = PageStore::last_page(view, id);
    ASSERT_TRUE(last);
    // After a round that leaves no pages the answer must be empty and not page 0, which is a valid
    // page number.
    EXPECT_EQ(*last, model[id].empty() ? std::nullopt : std::optional(model[id].rbegin()->first));
  }
}

}  // namespace
}  // namespace qdb

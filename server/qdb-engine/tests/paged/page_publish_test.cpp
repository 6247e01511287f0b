#include <algorithm>

#include <gtest/gtest.h>

#include "page_test_util.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::extent_run;
using testing::holds;
using testing::payload;
using testing::StoreModel;

class PublishTest : public ::testing::Test {
 protected:
  std::shared_ptr<PageStore> reopen(std::uint32_t max_pages = 32768) {
    store.reset();
    store = testing::open_store(fs, cache, "/db", 3, max_pages);
    return store;
  }
  // One generation: writes pages (payload sizes) to a store, creating it when
  // id is 0; records them in the model.
  std::uint32_t write(std::uint32_t id, const std::map<std::uint64_t, std::size_t>& pages,
                      StoreKind kind = StoreKind::Nodes, bool installs = true) {
    auto b = store->begin_flush(store->list_stores().watermark + 1);
    EXPECT_TRUE(b) << b.error().to_string();
    if (id == 0) id = *b->add_named(kind, "s");
    PageChanges changes;
    for (const auto& [p, size] : pages) {
      if (size == 0) {
        changes[p] = std::nullopt;
        model[id].erase(p);
        continue;
      }
      auto bytes = payload(id * 7919 + p * 31 + size + store->list_stores().generation, size);
      changes[p] = extent_run(id, p, b->watermark(), bytes);
      model[id][p] = std::move(bytes);
    }
    EXPECT_TRUE(b->write_store_pages(id, changes));
    auto g = b->commit();
    if (installs) {
      EXPECT_TRUE(g) << g.error().to_string();
    } else {
      EXPECT_FALSE(g) << "installed";
    }
    return id;
  }
  void drop(std::uint32_t id) {
    auto b = store->begin_flush(store->list_stores().watermark);
    ASSERT_TRUE(b->drop_store(id));
    ASSERT_TRUE(b->commit());
    model.erase(id);
  }
  std::vector<std::string> pack_files() {
    auto names = *fs->list("/db/packs");
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::uint64_t> manifests() { return *list_numbered_files(*fs, "/db"); }

  std::shared_ptr<FaultFileSystem> fs = std::make_shared<FaultFileSystem>();
  std::shared_ptr<PageCache> cache = std::make_shared<PageCache>(16 << 20);
  std::shared_ptr<PageStore> store = testing::open_store(fs, cache);
  StoreModel model;
};

TEST_F(PublishTest, Watermarks) {
  write(0, {{0, 10}});
  const std::uint64_t w = store->list_stores().watermark;
  EXPECT_TRUE(store->begin_flush(w));
  auto behind = store->begin_flush(w - 1);
  ASSERT_FALSE(behind);
  EXPECT_EQ(behind.error().text(), fmt::format("flush watermark {} is behind the published {}", w - 1, w));
  // Only the watermark moves: a new manifest.
  auto b = store->begin_flush(w + 5);
  auto g = b->commit();
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)->manifest.generation, 2u);
  EXPECT_EQ((*g)->manifest.watermark, w + 5);
}

TEST_F(PublishTest, RepeatingThePublishedStateWritesNothing) {
  write(0, {{0, 10}});
  const auto creates = fs->count(FsOp::Create);
  auto b = store->begin_flush(store->list_stores().watermark);
  auto g = b->commit();
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)->manifest.generation, 1u);
  EXPECT_EQ(fs->count(FsOp::Create), creates);
  EXPECT_EQ(*g, store->snapshot());
}

TEST_F(PublishTest, StoreCreatedAndDroppedLeavesOnlyAConsumedId) {
  write(0, {{0, 10}});
  auto b = store->begin_flush(store->list_stores().watermark);
  const std::uint32_t id = *b->add_named(StoreKind::Index, "gone");
  ASSERT_TRUE(b->write_store_pages(id, {{0, extent_run(id, 0, 0, payload(1, 20))}}));
  ASSERT_TRUE(b->drop_store(id));
  ASSERT_TRUE(b->drop_store(12345));  // absent: no error
  auto g = b->commit();
  ASSERT_TRUE(g) << g.error().to_string();
  EXPECT_FALSE((*g)->find_store(id));
  EXPECT_TRUE(holds(store->reader(), model));
  EXPECT_EQ(write(0, {{0, 10}}), id + 1);
}

TEST_F(PublishTest, WritingAStoreTwiceInOneBuilder) {
  auto b = store->begin_flush(1);
  const std::uint32_t id = *b->add_named(StoreKind::Nodes, "n");
  ASSERT_TRUE(b->write_store_pages(id, {{0, extent_run(id, 0, 1, payload(1, 20))}}));
  ASSERT_TRUE(b->write_store_pages(id, {{1, extent_run(id, 1, 1, payload(2, 20))}, {0, std::nullopt}}));
  ASSERT_TRUE(b->commit());
  model[id][1] = payload(2, 20);
  EXPECT_TRUE(holds(store->reader(), model));
  const auto [total, live] = store->snapshot()->manifest.pack_totals();
  EXPECT_EQ(live, 2u);  // one data page, one map page
  EXPECT_EQ(total, 4u);
}

TEST_F(PublishTest, BuilderErrors) {
  auto b = store->begin_flush(0);
  EXPECT_EQ(b->write_store_pages(99, {}).error().text(), "flush to unknown store 99");
  EXPECT_EQ(b->add_named(StoreKind::Meta, std::string(65536, 'x')).error().text(), "store name is too long");
  EXPECT_TRUE(b->add_named(StoreKind::Meta, std::string(65535, 'x')));
  EXPECT_EQ(b->add_named(StoreKind::Meta, "\xff").error().text(), "store name is not UTF-8");
}

TEST_F(PublishTest, AFailedWriteSpendsTheBuilder) {
  auto b = store->begin_flush(0);
  const std::uint32_t id = *b->add_named(StoreKind::Nodes, "n");
  fs->add_fault(Fault::on(FsOp::Create).with_error(ENOSPC));
  ASSERT_FALSE(b->write_store_pages(id, {{0, extent_run(id, 0, 0, payload(1, 20))}}));
  EXPECT_FALSE(b->write_store_pages(id, {{0, extent_run(id, 0, 0, payload(1, 20))}}));
  auto g = b->commit();
  ASSERT_FALSE(g);
  EXPECT_EQ(store->list_stores().generation, 0u);
  write(0, {{0, 30}});
  EXPECT_TRUE(holds(store->reader(), model));
}

TEST_F(PublishTest, EmptiedPackIsDroppedAndDeleted) {
  reopen(3);
  const std::uint32_t a = write(0, {{0, 10}, {1, 10}});  // pack 1: two data pages and the map page
  const std::uint32_t b = write(0, {{0, 10}});           // pack 2
  EXPECT_EQ(pack_files(), (std::vector<std::string>{"000001.pack", "000002.pack"}));
  { const PageView gone = store->reader(); }  // a reader that has let go holds nothing back
  drop(a);
  EXPECT_FALSE(store->snapshot()->manifest.packs.contains(1));
  EXPECT_EQ(pack_files(), (std::vector<std::string>{"000002.pack"}));
  EXPECT_TRUE(holds(store->reader(), model));
  EXPECT_TRUE(model.contains(b));
}

TEST_F(PublishTest, ReaderHeldAcrossTwoPublishesKeepsItsPacks) {
  reopen(3);
  const std::uint32_t a = write(0, {{0, 10}, {1, 10}});
  write(0, {{0, 10}});
  const StoreModel before = model;
  std::optional<PageView> held = store->reader();  // pins generation 2, which needs pack 1
  drop(a);
  write(0, {{5, 10}});  // a second publish while the reader still holds on
  EXPECT_FALSE(store->snapshot()->manifest.packs.contains(1));
  EXPECT_TRUE(fs->file_size("/db/packs/000001.pack"));
  ASSERT_TRUE(store->collect_garbage());
  EXPECT_TRUE(fs->file_size("/db/packs/000001.pack"));
  cache->invalidate_owner(store->cache_id());  // the reader's pages come from the file
  EXPECT_TRUE(holds(*held, before));
  held.reset();
  ASSERT_TRUE(store->collect_garbage());
  EXPECT_TRUE(is_os_error(fs->file_size("/db/packs/000001.pack").error(), ENOENT));
  EXPECT_TRUE(holds(store->reader(), model));
}

TEST_F(PublishTest, ReaderOfAPinnedRepublicationKeepsItsPacks) {
  // pin_stores republishes generation 2 as a new object; a reader of that
  // object must keep pack 1 alive even after every reader of the first object
  // is gone. (Properties are never pinned, so their reads need the pack.)
  reopen(3);
  const std::uint32_t a = write(0, {{0, 10}, {1, 10}}, StoreKind::Properties);
  write(0, {{0, 10}}, StoreKind::Meta);
  std::optional<PageView> plain = store->reader();
  ASSERT_TRUE(store->pin_stores(1 << 20));
  const PageView pinned = store->reader();
  ASSERT_NE(plain->generation, pinned.generation);
  ASSERT_EQ(plain->generation->manifest.generation, pinned.generation->manifest.generation);
  plain.reset();
  const StoreModel before = model;
  drop(a);
  write(0, {{5, 10}});
  ASSERT_TRUE(store->collect_garbage());
  EXPECT_TRUE(fs->file_size("/db/packs/000001.pack"));
  cache->invalidate_owner(store->cache_id());
  EXPECT_TRUE(holds(pinned, before));
}

TEST_F(PublishTest, ManifestPruning) {
  for (int i = 0; i < 10; ++i) write(i == 0 ? 0 : 1, {{static_cast<std::uint64_t>(i), 10}});
  EXPECT_EQ(manifests(), (std::vector<std::uint64_t>{8, 9, 10}));
  const auto held = store->snapshot();  // generation 10
  write(1, {{20, 10}});
  write(1, {{21, 10}});
  write(1, {{22, 10}});
  EXPECT_EQ(manifests(), (std::vector<std::uint64_t>{10, 11, 12, 13}));
  ASSERT_TRUE(store->prune_manifests());
  EXPECT_EQ(manifests(), (std::vector<std::uint64_t>{10, 13}));
  EXPECT_EQ(held->manifest.generation, 10u);
}

TEST_F(PublishTest, CompactionKeepsEveryLivePage) {
  reopen(4);
  const std::uint32_t a = write(0, {{0, 10}, {1, 10}, {2, 10}, {3, 10}, {4, 10}, {5, 10}});
  const std::uint32_t b = write(0, {{0, 9000}, {1, 9000}, {2, 10}});
  write(a, {{0, 0}, {2, 0}, {4, 0}});  // holes in the first packs
  write(b, {{1, 0}});
  auto r = store->compact_packs(100, 100, 0, std::nullopt);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_GT(r->packs, 0u);
  EXPECT_GT(r->pages_copied, 0u);
  const auto& packs = store->snapshot()->manifest.packs;
  for (const auto& [n, p] : packs) EXPECT_EQ(p.live, p.pages) << "pack " << n;
  EXPECT_TRUE(holds(store->reader(), model));
  ASSERT_TRUE(store->collect_garbage());
  cache->invalidate_owner(store->cache_id());
  reopen(4);
  EXPECT_TRUE(holds(store->reader(), model));
  for (const auto& [n, p] : store->snapshot()->manifest.packs) EXPECT_EQ(p.live, p.pages);
}

TEST_F(PublishTest, CompactionLeavesHealthyPacksAlone) {
  reopen(4);
  const std::uint32_t a = write(0, {{0, 10}, {1, 10}, {2, 10}});  // pack 1 full: 3 data + 1 map
  write(0, {{0, 10}, {1, 10}, {2, 10}});
  write(0, {{0, 10}, {1, 10}, {2, 10}});
  write(a, {{0, 10}});  // frees 2 of pack 1 (data page and map page), writes 2 to a new pack
  const auto gen = store->list_stores().generation;
  auto r = store->compact_packs(50, 75, 512, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->packs, 0u);
  EXPECT_EQ(store->list_stores().generation, gen);
}

TEST_F(PublishTest, CompactionOrderAndBudget) {
  // Equal per-mille liveness (a third live) sorts by pack number; a budget of
  // live pages stops before the pack that would exceed it.
  reopen(3);
  const std::uint32_t a = write(0, {{0, 10}, {1, 10}});  // pack 1: 2 data + 1 map
  const std::uint32_t b = write(0, {{0, 10}, {1, 10}});  // pack 2
  write(a, {{0, 0}});  // a: map rewritten, one page freed -> pack 1 has 1 live of 3
  write(b, {{0, 0}});  // pack 2: 1 live of 3
  auto packs = store->snapshot()->manifest.packs;
  ASSERT_EQ(packs[1].live, 1u);
  ASSERT_EQ(packs[2].live, 1u);
  auto r = store->compact_packs(100, 100, 0, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->packs, 1u);
  packs = store->snapshot()->manifest.packs;
  EXPECT_FALSE(packs.contains(1));
  EXPECT_TRUE(packs.contains(2));
  EXPECT_TRUE(holds(store->reader(), model));
}

TEST_F(PublishTest, LongLivedPagesAreNotCopiedBecauseYoungOnesDiedBesideThem) {
  // A growing graph's flushes: every flush rewrites all of a young store and
  // adds a few pages to a store that keeps them. With both in one pack, each
  // pack would soon be mostly dead and compaction would copy the kept pages
  // again and again; apart, the young packs die whole and nothing is copied.
  const std::uint32_t young_pages = PackWriter::kYoungPackPages + 8;
  std::map<std::uint64_t, std::size_t> all_young;
  for (std::uint64_t p = 0; p < young_pages; ++p) all_young[p] = 10;
  const std::uint32_t kept = write(0, {{0, 10}}, StoreKind::Relationships);
  const std::uint32_t young = write(0, all_young, StoreKind::Adjacency);
  std::uint64_t copied = 0;
  for (std::uint64_t round = 1; round <= 6; ++round) {
    write(kept, {{round, 10}});
    write(young, all_young);
    auto r = store->compact_packs(50, 75, 512, young_pages);
    ASSERT_TRUE(r) << r.error().to_string();
    copied += r->pages_copied;
    EXPECT_LE(store->snapshot()->manifest.packs.size(), 3u) << "round " << round;
  }
  EXPECT_EQ(copied, 0u);
  const auto [total, live] = store->snapshot()->manifest.pack_totals();
  EXPECT_GE(live * 4, total * 3);
  EXPECT_TRUE(holds(store->reader(), model));
  reopen();
  EXPECT_TRUE(holds(store->reader(), model));
}

TEST_F(PublishTest, YoungPagesThatStayFillOnePack) {
  // A graph growing by new nodes: each flush adds young pages and frees
  // almost none. They go on filling one pack instead of a pack per flush.
  const std::uint32_t young = write(0, {{0, 10}}, StoreKind::Nodes);
  for (std::uint64_t round = 0; round < 4; ++round) {
    std::map<std::uint64_t, std::size_t> added;
    for (std::uint64_t p = 0; p < PackWriter::kYoungPackPages; ++p) added[1 + round * 1000 + p] = 10;
    write(young, added);
  }
  EXPECT_EQ(store->snapshot()->manifest.packs.size(), 1u);
  EXPECT_TRUE(holds(store->reader(), model));
}

TEST_F(PublishTest, FailedInstallRemovesItsManifest) {
  write(0, {{0, 10}});
  fs->add_fault(Fault::on(FsOp::Write).on_path("CURRENT.tmp").with_error(ENOSPC));
  auto b = store->begin_flush(9);
  ASSERT_FALSE(b->commit());
  EXPECT_EQ(manifests(), (std::vector<std::uint64_t>{1}));
  EXPECT_FALSE(store->write_failed());
  write(1, {{1, 10}});  // the same generation number installs now
  EXPECT_EQ(store->list_stores().generation, 2u);
  reopen();
  EXPECT_TRUE(holds(store->reader(), model));
}

// A rename of CURRENT.tmp that reports a failure may have replaced CURRENT
// all the same. The install fails, keeps both manifests and refuses every
// later write; the reopen finds the generation CURRENT names, each page of
// it, whether the rename landed or not and with a crash before the reopen.
TEST_F(PublishTest, AFailedRenameOfCurrentKeepsBothManifests) {
  struct Case {
    bool landed;
    bool crash;
    bool opens_new;
  };
  for (const Case c : {Case{true, false, true}, Case{false, false, false}, Case{true, true, false},
                       Case{false, true, false}}) {
    SCOPED_TRACE(::testing::Message() << "landed " << c.landed << ", crash " << c.crash);
    fs = std::make_shared<FaultFileSystem>();
    store = testing::open_store(fs, cache);
    model.clear();
    const std::uint32_t id = write(0, {{0, 10}, {1, 9000}});
    const StoreModel before = model;
    Fault rename = Fault::on(FsOp::Rename).on_path("CURRENT.tmp");
    if (c.landed) rename.landing();
    fs->add_fault(rename);
    write(id, {{0, 0}, {2, 30}}, StoreKind::Nodes, false);
    EXPECT_TRUE(store->write_failed());
    const auto refused = store->begin_flush(9);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "writes are refused after a failed rename of CURRENT.tmp over CURRENT; reopen "
                                      "the store");
    EXPECT_EQ(manifests(), (std::vector<std::uint64_t>{1, 2}));
    const auto named = *fs->read_file("/db/CURRENT");
    const std::string current(named.begin(), named.end());
    EXPECT_EQ(current, c.landed ? "MANIFEST-000000000002\n" : "MANIFEST-000000000001\n");
    store.reset();
    if (c.crash) fs->crash();
    store = testing::open_store(fs, cache);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->list_stores().generation, c.opens_new ? 2u : 1u);
    EXPECT_FALSE(store->open_fallback());
    if (!c.opens_new) model = before;
    EXPECT_TRUE(holds(store->reader(), model));
    // The next install starts from the generation opened.
    write(id, {{3, 40}});
    EXPECT_EQ(store->list_stores().generation, c.opens_new ? 3u : 2u);
    reopen();
    EXPECT_TRUE(holds(store->reader(), model));
  }
}

TEST_F(PublishTest, FailedSyncIsFailStop) {
  write(0, {{0, 10}});
  fs->add_fault(Fault::on(FsOp::Sync).on_path("MANIFEST"));
  auto b = store->begin_flush(9);
  ASSERT_FALSE(b->commit());
  EXPECT_TRUE(store->write_failed());
  auto refused = store->begin_flush(9);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("reopen"), std::string::npos);
  EXPECT_FALSE(store->collect_garbage());
  EXPECT_FALSE(store->pin_stores(1 << 20));
  EXPECT_TRUE(holds(store->reader(), model));  // reads go on
  reopen();
  EXPECT_TRUE(holds(store->reader(), model));
  write(1, {{2, 10}});
}

TEST_F(PublishTest, PinnedListsAreCarriedForward) {
  const std::uint32_t meta = write(0, {{0, 10}, {1, 10}}, StoreKind::Meta);
  const std::uint32_t props = write(0, {{0, 10}}, StoreKind::Properties);
  ASSERT_TRUE(store->pin_stores(1 << 20));
  write(meta, {{1, 0}, {3, 20}});
  const std::uint32_t fresh = write(0, {{0, 10}}, StoreKind::Nodes);  // new class-1 store: pinned from the start
  const auto g = store->snapshot();
  ASSERT_TRUE(g->pinned_pages(meta));
  EXPECT_EQ(g->pinned_pages(meta)->size(), 4u);
  EXPECT_FALSE((*g->pinned_pages(meta))[1]);
  EXPECT_TRUE(g->pinned_pages(fresh));
  EXPECT_FALSE(g->pinned_pages(props));
  EXPECT_EQ(store->pinned_bytes(), 3 * kPageSize);
  const auto reads = fs->count(FsOp::Read);
  cache->invalidate_owner(store->cache_id());
  EXPECT_TRUE(*PageStore::locate_page(store->reader(), meta, 3));
  EXPECT_EQ(fs->count(FsOp::Read), reads);
  EXPECT_TRUE(holds(store->reader(), model));
}

}  // namespace
}  // namespace qdb

// Readers pin generations and read them on seven threads while an eighth
// publishes, compacts, collects and pins; every read must match the model of
// the generation it pinned. Runs on the real file system so that TSan sees the
// store's own synchronisation, not the fault layer's lock.
#include <atomic>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "page_test_util.h"
#include "temp_dir.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::extent_run;
using testing::payload;
using testing::StoreModel;

// The test thread is the store's only writer, so it can tell which generation the next publish
// will carry and register that generation's model ahead of it.
TEST(PageStoreConcurrency, ReadersDuringPublishes) {
  testing::TempDir tmp;
  auto cache = std::make_shared<PageCache>(256 * PageCache::kFrameBytes);  // small: evictions too
  auto store = testing::open_store(posix_file_system(), cache, tmp / "db", 3, 8);
  ASSERT_TRUE(store);
  // The model of every generation, written before the generation is published.
  Mutex<std::map<std::uint64_t, std::shared_ptr<const StoreModel>>> models;
  // Readers may pin generation 0 before the first publish, and at() throws on a missing key.
  models.with([](auto& m) { m[0] = std::make_shared<StoreModel>(); });

  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> reads{0};
  std::atomic<bool> failed{false};
  std::vector<std::jthread> readers;
  for (int t = 0; t < 7; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937_64 rng(t);
      while (!done.load(std::memory_order_acquire)) {
        // The view is pinned before its model is looked up. Models go in ahead of their commit and
        // are not erased, so the pinned generation has an entry.
        const PageView view = store->reader();
        const auto model = models.with([&](auto& m) { return m.at(view.generation->manifest.generation); });
        for (const auto& [id, pages] : *model) {
          // Deletions can leave a store without pages, and the modulo below would then divide by
          // zero.
          if (pages.empty()) continue;
          auto it = pages.begin();
          std::advance(it, static_cast<long>(rng() % pages.size()));
          auto h = PageStore::locate_page(view, id, it->first);
          if (!h || !*h) {
            failed = true;
            continue;
          }
          auto got = ExtentHeader::parse(**h);
          if (!got || !std::equal(got->begin(), got->end(), it->second.begin(), it->second.end())) failed = true;
          reads.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }

  std::mt19937_64 rng(99);
  StoreModel model;
  for (int round = 0; round < 40 && !failed; ++round) {
    // Read anew each round, since a compaction may have moved the generation on.
    const std::uint64_t gen = store->list_stores().generation;
    auto b = store->begin_flush(gen + 1);
    ASSERT_TRUE(b);
    std::uint32_t id;
    if (model.size() < 4) {
      id = *b->add_named(round % 2 ? StoreKind::Meta : StoreKind::Nodes, "s");
    } else {
      auto it = model.begin();
      std::advance(it, static_cast<long>(rng() % model.size()));
      id = it->first;
    }
    PageChanges changes;
    for (int i = 0; i < 6; ++i) {
      const std::uint64_t p = rng() % 40;
      // About a quarter of the changes are deletions, also of pages that were never written. A
      // page drawn twice in one round keeps its last change in both maps.
      if (rng() % 4 == 0) {
        changes[p] = std::nullopt;
        model[id].erase(p);
      } else {
        // 100 bytes fit one page, while 12000 need a head and a continuation.
        auto bytes = payload(rng(), rng() % 2 ? 100 : 12000);
        changes[p] = extent_run(id, p, gen + 1, bytes);
        model[id][p] = std::move(bytes);
      }
    }
    ASSERT_TRUE(b->write_store_pages(id, changes));
    models.with([&](auto& m) { m[gen + 1] = std::make_shared<StoreModel>(model); });
    ASSERT_TRUE(b->commit());
    if (round % 5 == 4) {
      const auto before = store->list_stores().generation;
      // Compaction moves pages but changes no content, so its generation gets the same model. If
      // it publishes nothing, the next round overwrites the entry.
      models.with([&](auto& m) { m[before + 1] = std::make_shared<StoreModel>(model); });
      ASSERT_TRUE(store->compact_packs(100, 100, 0, std::nullopt));
    }
    if (round % 7 == 6) {
      ASSERT_TRUE(store->pin_stores(16 * kPageSize));
    }
    if (round % 3 == 2) {
      ASSERT_TRUE(store->collect_garbage());
    }
  }
  // The flag must be set before clear(), which joins the threads: their loops watch nothing else.
  done = true;
  readers.clear();
  EXPECT_FALSE(failed);
  // Without any reads the check above would pass having tested nothing.
  EXPECT_GT(reads.load(), 0u);
}

}  // namespace
}  // namespace qdb

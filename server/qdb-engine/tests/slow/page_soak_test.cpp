// Long crash and soak loops over the page store: crashes during recovery as
// well as during publishing, and a seeded random workload of writes, drops,
// compaction, collection, pinning, held readers and crashes checked against a
// model after every step. Label: slow.
#include <random>

#include <gtest/gtest.h>

#include "page_crash_scenario.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::CrashScenario;
using testing::extent_run;
using testing::holds;
using testing::payload;
using testing::StoreModel;

// A crash at every step of publishing, then another at every step of the
// recovering open.
TEST(PageSoak, CrashDuringRecovery) {
  // Every pass builds a fresh scenario, so k cuts the same publish at the same operation for each
  // j. The outer loop ends with the first k that lets publish run to its end.
  for (std::uint64_t k = 0;; ++k) {
    bool publish_finished = false;
    for (std::uint64_t j = 0;; ++j) {
      SCOPED_TRACE(fmt::format("publish cut after {} operations, open after {}", k, j));
      CrashScenario sc;
      {
        auto s = sc.open();
        ASSERT_TRUE(s);
        // Armed only after the open, so that k counts the operations of publish alone.
        sc.fs->die_after(k);
        (void)sc.publish(*s);
        // Read inside the block, while the store is still held, so that it tells whether publish
        // itself was cut.
        publish_finished = !sc.fs->dead();
      }
      sc.fs->crash();
      sc.fs->die_after(j);
      bool open_finished = false;
      {
        auto s = sc.open();
        // The result of this open is not asserted, since a cut open may fail; only whether the
        // budget ran out matters.
        open_finished = !sc.fs->dead();
      }
      sc.fs->crash();
      // The third open has no budget left to hit, so it must succeed whatever the two cuts left on
      // disk. The generation that check() finds is the one that follow_up() goes on from.
      auto s = sc.open();
      ASSERT_TRUE(s);
      const std::uint64_t gen = sc.check(*s);
      sc.follow_up(*s, gen);
      // Tested after the checks, so that the open that ran uncut is checked too.
      if (open_finished) break;
      // Turns a loop that would never end into a failure.
      ASSERT_LT(j, 1000u);
    }
    if (publish_finished) break;
    ASSERT_LT(k, 1000u);
  }
}

// Drives one store and its model with draws from a single generator. The sizes used at each reopen
// come from it as well, so a seed fixes the whole run in a given build, and one more draw anywhere
// changes everything after it.
class Soak {
 public:
  explicit Soak(std::uint64_t seed) : rng_(seed) { reopen(); }

  void step(int i) {
    SCOPED_TRACE(fmt::format("step {}", i));
    // Rolls 0 to 6 pick one action each and 7 to 11 all publish, so 5 steps in 12 write a
    // generation.
    switch (rng_() % 12) {
      case 0: crash(); break;
      case 1: compact(); break;
      case 2: ASSERT_TRUE(store_->collect_garbage()); break;
      case 3: ASSERT_TRUE(store_->prune_manifests()); break;
      case 4: ASSERT_TRUE(store_->pin_stores(rng_() % (64 * kPageSize))); break;
      case 5:
        // The model is copied along with the reader, since model_ moves on while the reader must
        // keep showing the state of this moment.
        if (held_.size() < 4) held_.emplace_back(store_->reader(), model_);
        break;
      case 6:
        if (!held_.empty()) held_.erase(held_.begin() + static_cast<long>(rng_() % held_.size()));
        break;
      default: publish(); break;
    }
    verify();
  }

 private:
  void reopen() {
    held_.clear();
    // The readers and the old store are let go before the open, so the new store starts from the
    // files and an empty cache.
    store_.reset();
    cache_ = std::make_shared<PageCache>((rng_() % 2 == 0 ? 64 : 4096) * PageCache::kFrameBytes);
    auto s = PageStore::open(fs_, "/db", cache_, 1 + rng_() % 4, 1 + static_cast<std::uint32_t>(rng_() % 16));
    ASSERT_TRUE(s) << s.error().to_string();
    store_ = *s;
  }

  // A random generation; with `dying`, the process dies somewhere inside it.
  bool write_generation(StoreModel& next) {
    // The watermark stays equal half of the time, so a flush that does not advance it has to work
    // as well.
    auto b = store_->begin_flush(store_->list_stores().watermark + rng_() % 2);
    if (!b) return false;
    const int ops = 1 + static_cast<int>(rng_() % 4);
    for (int o = 0; o < ops; ++o) {
      // Roll 0 drops a store, 1 and 2 add one, 3 to 9 change an existing one. With no store in the
      // model every roll adds one, which also keeps the modulo by size() away from zero.
      const auto roll = rng_() % 10;
      if (roll == 0 && !next.empty()) {
        auto it = next.begin();
        std::advance(it, static_cast<long>(rng_() % next.size()));
        if (!b->drop_store(it->first)) return false;
        next.erase(it);
        continue;
      }
      std::uint32_t id;
      if (roll < 3 || next.empty()) {
        static constexpr StoreKind kKinds[] = {StoreKind::Meta, StoreKind::Nodes, StoreKind::Properties,
                                               StoreKind::Blobs, StoreKind::Index};
        auto made = b->add_named(kKinds[rng_() % 5], "s");
        if (!made) return false;
        id = *made;
        next[id];
      } else {
        auto it = next.begin();
        std::advance(it, static_cast<long>(rng_() % next.size()));
        id = it->first;
      }
      // `changes` and `next` are edited in step, the last edit of a page winning in both: a page
      // written and then removed in this loop ends as nullopt here and is absent from the model.
      PageChanges changes;
      const int pages = 1 + static_cast<int>(rng_() % 12);
      for (int p = 0; p < pages; ++p) {
        // Two draws in three fall on 64 low pages, which get rewritten often; the others scatter
        // over two million and leave wide gaps.
        const std::uint64_t page = rng_() % 3 == 0 ? rng_() % 2000000 : rng_() % 64;
        if (!next[id].empty() && rng_() % 4 == 0) {
          auto victim = next[id].begin();
          std::advance(victim, static_cast<long>(rng_() % next[id].size()));
          changes[victim->first] = std::nullopt;
          next[id].erase(victim);
          continue;
        }
        // One payload in five has 8157 to 38156 bytes, the others 0 to 3999, so an empty payload
        // occurs too.
        const std::size_t len = rng_() % 5 == 0 ? 8157 + rng_() % 30000 : rng_() % 4000;
        auto bytes = payload(rng_(), len);
        changes[page] = extent_run(id, page, b->watermark(), bytes);
        next[id][page] = std::move(bytes);
      }
      if (!b->write_store_pages(id, changes)) return false;
    }
    // By now `next` holds every change, so publish() can adopt it even when commit reports failure
    // but the generation turns out to be installed.
    return b->commit().has_value();
  }

  void publish() {
    // Edited as a copy: model_ must stay at the published state until the outcome is known.
    StoreModel next = model_;
    const bool die = rng_() % 8 == 0;
    if (die) fs_->die_after(rng_() % 80);
    const std::uint64_t gen = store_->list_stores().generation;
    const bool ok = write_generation(next);
    if (die) {
      fs_->crash();
      reopen();
      const std::uint64_t now = store_->list_stores().generation;
      // The flush may finish within its budget; the crash follows all the same, and what was
      // acknowledged must survive it.
      if (ok) {
        ASSERT_EQ(now, gen + 1) << "an acknowledged generation was lost";
        model_ = std::move(next);
      } else if (now == gen + 1) {
        model_ = std::move(next);  // the install reached CURRENT before the process died
      } else {
        // Neither acknowledged nor installed: the old generation is back and model_ still
        // describes it.
        ASSERT_EQ(now, gen);
      }
      return;
    }
    ASSERT_TRUE(ok);
    model_ = std::move(next);
  }

  void compact() {
    // Both percentages run from 0 to 100 independently, so either may be the larger. The model is
    // left alone, since compaction must not change what readers see.
    const auto a = static_cast<std::uint8_t>(rng_() % 101);
    const auto b = static_cast<std::uint8_t>(rng_() % 101);
    std::optional<std::uint64_t> budget;
    if (rng_() % 2 == 0) budget = rng_() % 50;
    auto r = store_->compact_packs(a, b, static_cast<std::uint32_t>(rng_() % 4), budget);
    ASSERT_TRUE(r) << r.error().to_string();
  }

  void crash() {
    fs_->crash();
    reopen();
  }

  void verify() {
    const PageView view = store_->reader();
    ASSERT_TRUE(holds(view, model_));
    const auto& packs = view.generation->manifest.packs;
    std::uint64_t live = 0;
    // Each page of a store's tree, data or map, must be counted live in exactly one pack, so the
    // two sums agree.
    for (const auto& [n, p] : packs) live += p.live;
    std::uint64_t pages = 0;
    for (const auto& [id, s] : view.generation->manifest.stores) pages += s.data_pages + s.map_pages;
    ASSERT_EQ(live, pages) << "live counts disagree with the trees";
    // Readers that still hold older generations read them whole, from disk.
    cache_->invalidate_owner(store_->cache_id());
    for (const auto& [held, model] : held_) ASSERT_TRUE(holds(held, model));
  }

  std::mt19937_64 rng_;
  // Outlives every reopen and so plays the disk, while the cache and the store are replaced.
  std::shared_ptr<FaultFileSystem> fs_ = std::make_shared<FaultFileSystem>();
  std::shared_ptr<PageCache> cache_;
  std::shared_ptr<PageStore> store_;
  StoreModel model_;
  std::vector<std::pair<PageView, StoreModel>> held_;
};

TEST(PageSoak, RandomWorkloadAgainstAModel) {
  const std::uint64_t base = testing::test_seed();
  for (std::uint64_t run = 0; run < 8; ++run) {
    const std::uint64_t seed = base + run;
    SCOPED_TRACE(fmt::format("seed {} (QDB_TEST_SEED={} replays this run first)", seed, seed));
    Soak soak(seed);
    for (int i = 0; i < 200; ++i) {
      soak.step(i);
      // A failed ASSERT returns only from the helper it stands in, so the run has to be stopped
      // here.
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace qdb

// page_crash_scenario.h: a store with three installed generations and the
// publish of a fourth that creates, rewrites, removes and drops stores, frees
// a whole pack and prunes a manifest, writing to both pack lanes: the publish
// the crash tests interrupt.
#pragma once

#include <gtest/gtest.h>

#include "page_test_util.h"

namespace qdb::testing {

class CrashScenario {
 public:
  static constexpr std::uint32_t kMaxPackPages = 2;

  // Builds generations 1 to 3 on a fresh file system; all of it synced.
  CrashScenario() {
    fs = std::make_shared<FaultFileSystem>();
    auto s = open();
    EXPECT_TRUE(s);
    b_ = write(*s, 0, StoreKind::Meta, {{0, 50}});
    a_ = write(*s, 0, StoreKind::Nodes, {{0, 100}, {1, 9000}, {600, 20000}});
    write(*s, a_, StoreKind::Nodes, {{2, 10}});
    old_model = model_;
    // The model after generation 4 (store C's id is known once it is made).
    new_model = model_;
    new_model.erase(b_);
    new_model[a_].erase(1);
    new_model[a_][0] = bytes_for(a_, 0, 200, 4);
    new_model[a_][700000] = bytes_for(a_, 700000, 30000, 4);
  }

  std::shared_ptr<PageStore> open() {
    auto s = PageStore::open(fs, "/db", std::make_shared<PageCache>(8 << 20), 3, kMaxPackPages);
    return s ? *s : nullptr;
  }

  // The fourth publish; false when any step failed.
  bool publish(PageStore& s) {
    auto b = s.begin_flush(4);
    if (!b) return false;
    // Relationship-like pages go to packs apart from the others' (old and
    // young lanes): the publish writes to both.
    auto c = b->add_named(StoreKind::Properties, "c");
    if (!c) return false;
    new_model.erase(c_);
    c_ = *c;
    for (std::uint64_t p = 0; p < 6; ++p) new_model[c_][p] = bytes_for(999, p, 5000, 4);
    PageChanges a_changes;
    a_changes[1] = std::nullopt;
    a_changes[0] = extent_run(a_, 0, 4, new_model[a_][0]);
    a_changes[700000] = extent_run(a_, 700000, 4, new_model[a_][700000]);
    if (!b->write_store_pages(a_, a_changes)) return false;
    if (!b->drop_store(b_)) return false;
    PageChanges c_changes;
    for (std::uint64_t p = 0; p < 6; ++p) c_changes[p] = extent_run(c_, p, 4, new_model[c_][p]);
    if (!b->write_store_pages(c_, c_changes)) return false;
    return b->commit().has_value();
  }

  // After a reopen at generation `gen`, the store takes another publish and
  // still holds everything.
  void follow_up(PageStore& s, std::uint64_t gen) {
    StoreModel expected = gen == 3 ? old_model : new_model;
    auto b = s.begin_flush(10);
    ASSERT_TRUE(b) << b.error().to_string();
    const std::uint32_t id = *b->add_named(StoreKind::Meta, "follow-up");
    expected[id][0] = payload(id, 300);
    ASSERT_TRUE(b->write_store_pages(id, {{0, extent_run(id, 0, 10, expected[id][0])}}));
    auto g = b->commit();
    ASSERT_TRUE(g) << g.error().to_string();
    EXPECT_TRUE(holds(s.reader(), expected));
  }

  // The reopened store holds one generation whole: 3 with the old model or 4
  // with the new. Returns the generation, 0 on failure.
  std::uint64_t check(PageStore& s) {
    // The open only notes what an unfinished publish left; the first write
    // discards it.
    if (auto discarded = s.discard_leftovers(); !discarded) {
      ADD_FAILURE() << discarded.error().to_string();
      return 0;
    }
    const PageView view = s.reader();
    const std::uint64_t gen = view.generation->manifest.generation;
    if (gen == 3) {
      EXPECT_TRUE(holds(view, old_model));
    } else if (gen == 4) {
      EXPECT_TRUE(holds(view, new_model));
    } else {
      ADD_FAILURE() << "reopened at generation " << gen;
      return 0;
    }
    // Nothing unaccounted for is left in packs.
    const auto names = *fs->list("/db/packs");
    for (const auto& name : names) {
      auto n = parse_pack_name(name);
      EXPECT_TRUE(n && view.generation->manifest.packs.contains(*n)) << name << " is not published";
    }
    return gen;
  }

  std::shared_ptr<FaultFileSystem> fs;
  StoreModel old_model;
  StoreModel new_model;

 private:
  static std::vector<std::uint8_t> bytes_for(std::uint32_t store, std::uint64_t page, std::size_t size,
                                             std::uint64_t gen) {
    return payload(store * 1000003ULL + page * 31 + gen, size);
  }

  std::uint32_t write(PageStore& s, std::uint32_t id, StoreKind kind, const std::map<std::uint64_t, std::size_t>& pages) {
    const std::uint64_t gen = s.list_stores().generation + 1;
    auto b = s.begin_flush(gen);
    EXPECT_TRUE(b);
    if (id == 0) id = *b->add_named(kind, "");
    PageChanges changes;
    for (const auto& [p, size] : pages) {
      model_[id][p] = bytes_for(id, p, size, gen);
      changes[p] = extent_run(id, p, gen, model_[id][p]);
    }
    EXPECT_TRUE(b->write_store_pages(id, changes));
    EXPECT_TRUE(b->commit());
    return id;
  }

  StoreModel model_;
  std::uint32_t a_ = 0, b_ = 0, c_ = 0;
};

}  // namespace qdb::testing

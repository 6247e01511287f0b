// structs_test_util.h: a page store on the fault file system for the tests of
// the paged structures, with flushes that publish a generation, reopening
// (after a crash or not), and a way to plant crafted payloads in a store.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "golden_file.h"
#include "page_test_util.h"
#include "paged/extent.h"
#include "paged/files.h"
#include "storage/fault_fs.h"

namespace qdb::testing {

class StoreHarness {
 public:
  explicit StoreHarness(std::uint32_t max_pack_pages = 32768, std::uint64_t cache_bytes = 64 << 20)
      : max_pack_pages_(max_pack_pages), cache_bytes_(cache_bytes) {
    reopen();
  }

  // Drops the store and opens the directory again; with `crash`, everything
  // not synced is lost first.
  void reopen(bool crash = false) {
    store.reset();
    if (crash) fs->crash();
    store = open_store(fs, std::make_shared<PageCache>(cache_bytes_), "/db", 3, max_pack_pages_);
    ASSERT_TRUE(store);
  }

  PageView view() { return store->reader(); }

  // Runs `write` inside a flush and publishes it; the error of either step.
  Result<> flush(const std::function<Result<>(GenerationBuilder&)>& write) {
    auto b = store->begin_flush(++watermark_);
    if (!b) return Unexpected(b.error());
    if (auto r = write(*b); !r) return r;
    auto g = b->commit();
    if (!g) return Unexpected(g.error());
    return {};
  }

  // Publishes `payload` as logical page `page` of a new store of `kind`
  // named `name`; returns the store id.
  std::uint32_t plant(StoreKind kind, std::string_view name, std::uint64_t page,
                      std::span<const std::uint8_t> payload, std::uint16_t tag = 0) {
    std::uint32_t id = 0;
    auto r = flush([&](GenerationBuilder& b) -> Result<> {
      id = QDB_TRY(b.add_named(kind, name));
      return plant_into(b, id, page, payload, tag);
    });
    EXPECT_TRUE(r) << r.error().to_string();
    return id;
  }

  static Result<> plant_into(GenerationBuilder& b, std::uint32_t store, std::uint64_t page,
                             std::span<const std::uint8_t> payload, std::uint16_t tag = 0) {
    auto run = QDB_TRY(write_extent(store, extent_page_field(page), b.watermark(), tag, payload));
    PageChanges changes;
    changes[page] = std::move(run);
    return b.write_store_pages(store, changes);
  }

  std::shared_ptr<FaultFileSystem> fs = std::make_shared<FaultFileSystem>();
  std::shared_ptr<PageStore> store;

 private:
  std::uint32_t max_pack_pages_;
  std::uint64_t cache_bytes_;
  std::uint64_t watermark_ = 0;
};

// The text of a failed result, or "ok".
template <class T>
std::string outcome(const Result<T>& r) {
  return r ? std::string("ok") : r.error().text();
}

}  // namespace qdb::testing

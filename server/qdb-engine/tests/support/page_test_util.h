// page_test_util.h: helpers for the page-layer tests: stores over the fault
// file system, payloads that name their own position, and a model of what a
// generation must hold, compared page by page.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <random>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "paged/extent.h"
#include "paged/files.h"
#include "storage/fault_fs.h"
#include "test_seed.h"

namespace qdb::testing {

// A payload whose bytes derive from (seed, length), so a page read from the
// wrong place or a torn copy shows.
inline std::vector<std::uint8_t> payload(std::uint64_t seed, std::size_t length) {
  std::vector<std::uint8_t> out(length);
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ULL + length + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

inline PageRun extent_run(std::uint32_t store, std::uint64_t page, std::uint64_t watermark,
                          const std::vector<std::uint8_t>& bytes) {
  auto pages = write_extent(store, static_cast<std::uint32_t>(page), watermark, 7, bytes);
  EXPECT_TRUE(pages) << pages.error().to_string();
  return pages ? *pages : PageRun{};
}

inline std::shared_ptr<PageStore> open_store(std::shared_ptr<FileSystem> fs, std::shared_ptr<PageCache> cache,
                                             const std::string& dir = "/db", std::uint64_t keep = 3,
                                             std::uint32_t max_pages = 32768) {
  auto store = PageStore::open(std::move(fs), dir, std::move(cache), keep, max_pages);
  EXPECT_TRUE(store) << store.error().to_string();
  return store ? *store : nullptr;
}

// What a generation holds: per store, logical page -> payload.
using StoreModel = std::map<std::uint32_t, std::map<std::uint64_t, std::vector<std::uint8_t>>>;

// Every page of every modelled store reads back exactly, walks list exactly the
// modelled pages, and the view has no other stores.
inline ::testing::AssertionResult holds(const PageView& view, const StoreModel& model) {
  if (view.generation->manifest.stores.size() != model.size()) {
    return ::testing::AssertionFailure() << "generation has " << view.generation->manifest.stores.size()
                                         << " stores, model " << model.size();
  }
  for (const auto& [store, pages] : model) {
    std::vector<std::uint64_t> walked;
    auto walk = PageStore::for_each_page(view, store, 0, [&](std::uint64_t page, const PageHandle&) -> Result<WalkStep> {
      walked.push_back(page);
      return WalkStep::Continue;
    });
    if (!walk) return ::testing::AssertionFailure() << "walk of store " << store << ": " << walk.error().to_string();
    std::vector<std::uint64_t> expected;
    for (const auto& [p, bytes] : pages) expected.push_back(p);
    if (walked != expected) return ::testing::AssertionFailure() << "store " << store << " walks other pages";
    for (const auto& [page, bytes] : pages) {
      auto h = PageStore::locate_page(view, store, page);
      if (!h) return ::testing::AssertionFailure() << "store " << store << " page " << page << ": " << h.error().to_string();
      if (!*h) return ::testing::AssertionFailure() << "store " << store << " page " << page << " is missing";
      auto got = ExtentHeader::parse(**h);
      if (!got) return ::testing::AssertionFailure() << got.error().to_string();
      if (!std::equal(got->begin(), got->end(), bytes.begin(), bytes.end())) {
        return ::testing::AssertionFailure() << "store " << store << " page " << page << " reads other bytes";
      }
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace qdb::testing

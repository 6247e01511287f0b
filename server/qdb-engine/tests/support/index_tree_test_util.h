// index_tree_test_util.h: a page store over the fault file system with one
// index tree slot, flushed through a real generation builder, and readers of
// what a tree holds and how its nodes are shaped.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "page_test_util.h"
#include "paged/index_tree.h"

namespace qdb::testing {

struct TreeDb {
  std::shared_ptr<FaultFileSystem> fs = std::make_shared<FaultFileSystem>();
  std::shared_ptr<PageCache> cache = std::make_shared<PageCache>(std::uint64_t{256} << 20);
  std::shared_ptr<PageStore> store = open_store(fs, cache);

  void reopen() {
    store.reset();
    store = open_store(fs, cache);
  }

  // One flush of the slot: hands the delta over, writes it, installs the
  // generation, finishes. `during` runs after the hand-over, while the flush
  // holds its delta. Returns the pages written.
  template <class F>
  Result<std::uint64_t> flush(IndexTreeStore& slot, F&& during) {
    auto builder = store->begin_flush(store->list_stores().watermark + 1);
    if (!builder) return Unexpected(builder.error());
    auto handle = slot.begin_flush();
    if (!handle) return Unexpected(handle.error());
    during();
    auto pages = (*handle)->write(*builder);
    Result<> outcome;
    if (!pages) {
      outcome = Unexpected(pages.error());
    } else if (auto g = builder->commit(); !g) {
      outcome = Unexpected(g.error());
    }
    slot.finish_flush(std::move(*handle), outcome.has_value());
    if (!outcome) return Unexpected(outcome.error());
    return *pages;
  }
  Result<std::uint64_t> flush(IndexTreeStore& slot) {
    return flush(slot, [] {});
  }
};

inline std::vector<std::string> scan(const IndexTree& tree, const PageView& view,
                                     std::optional<std::string> bound = std::nullopt, bool reverse = false,
                                     std::size_t limit = SIZE_MAX) {
  std::vector<std::string> out;
  std::optional<KeyBytes> b;
  if (bound) b = key_bytes(*bound);
  auto sink = [&](KeyBytes k) {
    out.emplace_back(key_text(k));
    return out.size() < limit;
  };
  auto r = reverse ? tree.range_reverse(view, b, sink) : tree.range(view, b, sink);
  EXPECT_TRUE(r) << r.error().to_string();
  return out;
}

// Key counts of the nodes of each level, root level first.
inline std::vector<std::vector<std::uint32_t>> tree_shape(const IndexTree& tree, const PageView& view) {
  std::vector<std::vector<std::uint32_t>> out;
  const TreeRootState& st = tree.published();
  if (st.level == 0 || !tree.store_id()) return out;
  std::vector<std::uint64_t> frontier{st.root};
  for (int level = st.level; level >= 1; --level) {
    std::vector<std::uint32_t> counts;
    std::vector<std::uint64_t> next;
    for (std::uint64_t n : frontier) {
      auto read = read_tree_node(view, tree.name(), *tree.store_id(), n);
      EXPECT_TRUE(read) << read.error().to_string();
      if (!read) return out;
      EXPECT_EQ(read->node.is_leaf(), level == 1) << "node " << n;
      counts.push_back(read->node.count());
      if (!read->node.is_leaf()) {
        for (std::uint32_t i = 0; i < read->node.count(); ++i) next.push_back(read->node.child(i));
      }
    }
    out.push_back(std::move(counts));
    frontier = std::move(next);
  }
  return out;
}

// A key of n bytes that sorts by i.
inline std::string numbered_key(std::uint64_t i, std::size_t n) {
  std::string k = fmt::format("{:012}", i);
  k.resize(n, 'k');
  return k;
}

}  // namespace qdb::testing

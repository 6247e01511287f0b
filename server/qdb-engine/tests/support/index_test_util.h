// index_test_util.h: a page store for the index-set tests, flushed through a
// real generation builder and reopened at will, the sets in either mode, and
// random values that collide often and stress the value order.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "index/index_catalog.h"
#include "index/index_keys.h"
#include "page_test_util.h"

namespace qdb::testing {

struct IndexDb {
  std::shared_ptr<FaultFileSystem> fs = std::make_shared<FaultFileSystem>();
  std::shared_ptr<PageCache> cache = std::make_shared<PageCache>(std::uint64_t{64} << 20);
  std::shared_ptr<PageStore> store = open_store(fs, cache);
  std::vector<EngineError> noted;

  // Puts a set into paged mode over this store, noting its read errors.
  template <class Set>
  void attach(Set& set) {
    set.attach_reader([this] { return store->reader(); });
    set.set_scan_error_sink([this](const EngineError& e) { noted.push_back(e); });
  }

  // One flush of a set: `during` runs after the hand-over, while the job
  // holds the deltas (as a background flush would).
  template <class F>
  Result<std::uint64_t> flush(FlushableStore& set, F&& during) {
    auto builder = store->begin_flush(store->list_stores().watermark + 1);
    if (!builder) return Unexpected(builder.error());
    auto job = set.begin_flush();
    if (!job) {
      set.finish_flush(nullptr, false);
      return Unexpected(job.error());
    }
    during();
    auto pages = (*job)->write(*builder);
    Result<> outcome;
    if (!pages) {
      outcome = Unexpected(pages.error());
    } else if (auto g = builder->commit(); !g) {
      outcome = Unexpected(g.error());
    }
    set.finish_flush(std::move(*job), outcome.has_value());
    if (!outcome) return Unexpected(outcome.error());
    return *pages;
  }
  Result<std::uint64_t> flush(FlushableStore& set) {
    return flush(set, [] {});
  }

  // The store reopened over the same files, with a cold cache.
  void reopen() {
    store.reset();
    cache = std::make_shared<PageCache>(std::uint64_t{64} << 20);
    store = open_store(fs, cache);
  }

  // Names of the index stores of the published generation.
  std::vector<std::string> index_stores() {
    std::vector<std::string> out;
    for (const StoreRow& row : store->list_stores().stores) {
      if (row.kind == StoreKind::Index) out.push_back(row.name);
    }
    return out;
  }
};

// Values drawn from a small domain so that they collide, with numbers of all
// three kinds that compare equal (5, 5.0, 5.00), numbers around 2^53 whose
// nearest doubles tie, and a few other classes.
class IndexValues {
 public:
  explicit IndexValues(std::uint64_t seed) : rng_(seed) {}
  std::mt19937_64& rng() { return rng_; }

  Value number() {
    const auto n = static_cast<std::int64_t>(rng_() % 9) - 4;
    switch (rng_() % 7) {
      case 0:
      case 1: return Value::integer(n);
      case 2: return Value::float64(static_cast<double>(n) + (rng_() % 2 ? 0.5 : 0.0));
      case 3: return Value::decimal(DecimalVal{n * 100 + (rng_() % 2 ? 50 : 0), 2});
      case 4: return Value::decimal(DecimalVal{n * 10 + (rng_() % 2 ? 5 : 0), 1});
      case 5: return Value::integer((std::int64_t{1} << 53) + static_cast<std::int64_t>(rng_() % 3));
      default: return Value::float64(9007199254740992.0 + 2.0 * static_cast<double>(rng_() % 2));
    }
  }
  Value scalar() {
    switch (rng_() % 8) {
      case 0: return Value::string(std::string(1, static_cast<char>('a' + rng_() % 3)));
      case 1: return Value::boolean(rng_() % 2 != 0);
      case 2: return Value::date(DateVal{static_cast<std::int64_t>(rng_() % 3)});
      default: return number();
    }
  }
  Value any() {
    if (rng_() % 8 == 0) {
      std::vector<Value> items;
      for (std::uint64_t n = rng_() % 3; n > 0; --n) items.push_back(number());
      return Value::list(std::move(items));
    }
    return scalar();
  }
  // A bound near the values, or none.
  std::optional<Bound> bound() {
    if (rng_() % 5 == 0) return std::nullopt;
    return Bound{rng_() % 6 == 0 ? scalar() : number(), rng_() % 2 == 0};
  }

 private:
  std::mt19937_64 rng_;
};

// Both directions of a tree's own scan hold exactly the expected keys, in the
// tree's order. Under value order a value rewritten as an equal one (5 as
// 5.0) may keep the older bytes, so keys are compared by that order.
inline void expect_tree_holds(const IndexTree& tree, const PageView& view, TreeKeyOrder order,
                              std::vector<std::string> expected) {
  std::sort(expected.begin(), expected.end(), TreeKeyLess{order});
  std::vector<std::string> forward, backward;
  ASSERT_TRUE(tree.range(view, std::nullopt, [&](KeyBytes k) { return forward.emplace_back(key_text(k)), true; }));
  ASSERT_TRUE(
      tree.range_reverse(view, std::nullopt, [&](KeyBytes k) { return backward.emplace_back(key_text(k)), true; }));
  std::reverse(backward.begin(), backward.end());
  ASSERT_EQ(forward.size(), expected.size());
  ASSERT_EQ(backward, forward);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE(compare_tree_keys(order, key_bytes(forward[i]), key_bytes(expected[i])) == 0) << i;
  }
}

// The trees of a set as a flush job copies them (the sets do not hand their
// trees out); the deltas are handed back untouched.
template <class Set>
std::vector<IndexTree> trees_of(Set& set) {
  auto job = set.begin_flush();
  EXPECT_TRUE(job);
  std::vector<IndexTree> out;
  if (job) out = dynamic_cast<IndexFlushJob&>(**job).trees();
  set.finish_flush(nullptr, false);
  return out;
}

inline std::string describe(const std::optional<Bound>& b) {
  if (!b) return "none";
  return (b->inclusive ? "[" : "(") + b->value.debug_string();
}

}  // namespace qdb::testing

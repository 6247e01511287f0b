/*
 * Runs an exact composite index and a composite range index side by side over the same tuples,
 * once in memory and once attached to a paged store. The fixture cases pin down single rules with
 * fixed values, feeding both sets through one insert helper and flushing midway so that later
 * reads span entries made before and after the flush. The model runs then apply random writes,
 * removals, flushes and reopens to both sets and to a plain map, and compare each query with an
 * answer worked out by scanning that map. A set must be attached before its index is created, and
 * the calls must name the same label and key list.
 */
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "index/composite_index.h"
#include "index/composite_range_index.h"
#include "index_test_util.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::describe;
using testing::expect_tree_holds;
using testing::IndexDb;
using testing::IndexValues;
using testing::trees_of;

// Label 3 with keys 7 and 9 gives the store name "composite:3:7,9", which the model run searches
// for, so changing either constant means changing that string too.
const LabelId kL{3};
const std::vector<PropKeyId> kKeys{PropKeyId(7), PropKeyId(9)};
using Tuple = std::vector<Value>;

std::optional<Bound> incl(Value v) { return Bound{std::move(v), true}; }
std::optional<Bound> excl(Value v) { return Bound{std::move(v), false}; }
Value i(std::int64_t v) { return Value::integer(v); }

std::vector<NodeId> nodes(std::initializer_list<std::uint64_t> v) {
  std::vector<NodeId> out;
  for (auto n : v) out.push_back(NodeId(n));
  return out;
}

class CompositeIndexTest : public ::testing::TestWithParam<bool> {
 protected:
  // Attaching is what separates the paged mode from the in-memory one, and it comes before
  // creation. Creation returns true here because there is no earlier content to pick up.
  void SetUp() override {
    if (GetParam()) {
      db.attach(exact);
      db.attach(ranged);
    }
    ASSERT_TRUE(exact.create_composite_index(kL, kKeys));
    ASSERT_TRUE(ranged.create_composite_range_index(kL, kKeys));
  }
  // A failed ASSERT leaves only this helper, not the test that called it, so the test goes on with
  // the tuple missing from one or both sets.
  void insert(const Tuple& t, std::uint64_t node) {
    ASSERT_TRUE(exact.composite_insert(kL, kKeys, t, NodeId(node)));
    ASSERT_TRUE(ranged.composite_range_insert(kL, kKeys, t, NodeId(node)));
  }
  // The result has two layers: the outer one fails on an error, the inner one is nullopt when no
  // such index exists. EXPECT is used because ASSERT cannot appear in a function that returns a
  // value, so the last line must avoid dereferencing a failed result.
  std::vector<NodeId> seek(const Tuple& t) {
    auto r = exact.composite_seek(kL, kKeys, t);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : std::vector<NodeId>{};
  }
  std::vector<NodeId> range(const Tuple& prefix, const std::optional<Bound>& lo, const std::optional<Bound>& hi) {
    auto r = ranged.composite_range_seek(kL, kKeys, prefix, lo, hi);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : std::vector<NodeId>{};
  }
  // Does nothing in memory. In paged mode it divides a test's writes into those flushed and those
  // made afterwards, and the expected results are the same either way.
  void maybe_flush() {
    if (GetParam()) {
      ASSERT_TRUE(db.flush(exact));
      ASSERT_TRUE(db.flush(ranged));
    }
  }

  // Declared before the sets so that it is destroyed after them, since they may be attached to it.
  IndexDb db;
  CompositeIndexSet exact;
  CompositeRangeIndexSet ranged;
};

TEST_P(CompositeIndexTest, ExactSeeks) {
  // Node 4 goes in before node 2, yet the seek must list 2 first: results come in node order, not
  // insertion order.
  insert({i(1), Value::string("a")}, 4);
  insert({i(1), Value::string("a")}, 2);
  insert({i(1), Value::string("ab")}, 3);
  maybe_flush();
  // 150 with scale 2 and 15 with scale 1 are both 1.5, so the seek with the second form must find
  // the tuple stored under the first.
  insert({Value::decimal(DecimalVal{150, 2}), i(0)}, 5);
  EXPECT_EQ(seek({i(1), Value::string("a")}), nodes({2, 4}));
  EXPECT_EQ(seek({i(1), Value::string("b")}), nodes({}));
  EXPECT_EQ(seek({i(1)}), nodes({}));  // a shorter tuple is another tuple
  EXPECT_EQ(seek({Value::decimal(DecimalVal{15, 1}), i(0)}), nodes({5}));
  // The exact index keeps integer 1 and float 1.0 apart, unlike the range index, where equal
  // numbers of different kinds fix the same prefix.
  EXPECT_EQ(seek({Value::float64(1.0), Value::string("a")}), nodes({}));
  EXPECT_EQ(exact.composite_seek_estimate(kL, kKeys, Tuple{i(1), Value::string("a")}), 2u);
  // One removal comes before the second flush and the other after it, so in paged mode the empty
  // answer depends on both a flushed and a later removal being honoured.
  exact.composite_remove(kL, kKeys, Tuple{i(1), Value::string("a")}, NodeId(4));
  maybe_flush();
  exact.composite_remove(kL, kKeys, Tuple{i(1), Value::string("a")}, NodeId(2));
  EXPECT_EQ(seek({i(1), Value::string("a")}), nodes({}));
  // Zero means the index exists and holds nothing for this tuple; the reversed key list below gets
  // nullopt, because key order is part of an index's identity.
  EXPECT_EQ(exact.composite_seek_estimate(kL, kKeys, Tuple{i(1), Value::string("a")}), 0u);
  const std::vector<PropKeyId> reversed{kKeys[1], kKeys[0]};
  EXPECT_FALSE(exact.has_composite_index(kL, reversed));
  EXPECT_EQ(*exact.composite_seek(kL, reversed, Tuple{Value::string("ab"), i(1)}), std::nullopt);
  EXPECT_EQ(exact.composite_seek_estimate(kL, reversed, Tuple{Value::string("ab"), i(1)}), std::nullopt);
}

TEST_P(CompositeIndexTest, NanAtTheTopIsRefused) {
  for (auto r : {exact.composite_insert(kL, kKeys, Tuple{i(1), Value::float64(std::nan(""))}, NodeId(1)),
                 ranged.composite_range_insert(kL, kKeys, Tuple{i(1), Value::float64(std::nan(""))}, NodeId(1))}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "constraint violation: cannot index NaN");
  }
  // Only a NaN standing directly in the tuple is refused; one inside a list is accepted. This
  // insert goes to the exact set alone, so the range set must still be empty after its refused
  // insert.
  EXPECT_TRUE(exact.composite_insert(kL, kKeys, Tuple{i(1), Value::list({Value::float64(std::nan(""))})}, NodeId(1)));
  EXPECT_EQ(range({}, std::nullopt, std::nullopt), nodes({}));
}

TEST_P(CompositeIndexTest, RangeSeeksFixAPrefixAndBoundTheNext) {
  insert({i(5), i(10)}, 1);
  insert({i(5), i(20)}, 2);
  insert({i(5), i(21)}, 3);
  maybe_flush();
  insert({i(5), i(15)}, 4);
  insert({i(4), i(15)}, 5);
  insert({i(6), i(15)}, 6);
  insert({i(5), i(3)}, 7);
  // Under prefix 5 the second values are 10, 20, 21, 15 and 3. The interval (10, 20] keeps 20 and
  // 15, which are nodes 2 and 4.
  EXPECT_EQ(range({i(5)}, excl(i(10)), incl(i(20))), nodes({2, 4}));
  EXPECT_EQ(range({i(5)}, incl(i(7)), excl(i(7))), nodes({}));
  EXPECT_EQ(range({i(5)}, incl(i(8)), incl(i(7))), nodes({}));
  EXPECT_EQ(range({}, std::nullopt, std::nullopt), nodes({1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(range({i(5), i(15)}, std::nullopt, std::nullopt), nodes({4}));
  EXPECT_EQ(range({i(5), i(15)}, excl(i(20)), incl(i(3))), nodes({4}));  // bounds past the tuple do not apply
  // Bounds may mix number kinds: 2.5 to 10 inclusive keeps 10 and 3, nodes 1 and 7.
  EXPECT_EQ(range({i(5)}, incl(Value::float64(2.5)), incl(i(10))), nodes({1, 7}));
  // With an empty prefix the bounds fall on the first value, so only node 5, whose tuple starts
  // with 4, drops out.
  EXPECT_EQ(range({}, incl(i(5)), std::nullopt), nodes({1, 2, 3, 4, 6, 7}));
  // Equal numbers of every kind fix the same prefix.
  for (const Value& p : {i(5), Value::float64(5.0), Value::decimal(DecimalVal{500, 2})}) {
    EXPECT_EQ(range({p}, std::nullopt, excl(i(20))), nodes({1, 4, 7})) << p.debug_string();
  }
  EXPECT_EQ(*ranged.composite_range_seek(kL, std::vector<PropKeyId>{kKeys[1], kKeys[0]}, {}, std::nullopt, std::nullopt), std::nullopt);
}

TEST_P(CompositeIndexTest, RangeEstimatesStopAtTheCap) {
  for (std::uint64_t n = 0; n < 250; ++n) insert({i(1), i(static_cast<std::int64_t>(n))}, n + 1);
  maybe_flush();
  EXPECT_EQ(ranged.composite_range_estimate(kL, kKeys, Tuple{i(1)}, std::nullopt, std::nullopt, 100), 100u);
  // Second values 0 to 39 lie below 40, so the count of 40 is exact because it stays under the cap
  // of 100.
  EXPECT_EQ(ranged.composite_range_estimate(kL, kKeys, Tuple{i(1)}, std::nullopt, excl(i(40)), 100), 40u);
  // A cap of 0 still reports 1 when something matches, so a zero estimate for an existing index
  // means no match.
  EXPECT_EQ(ranged.composite_range_estimate(kL, kKeys, Tuple{i(1)}, std::nullopt, std::nullopt, 0), 1u);
  EXPECT_EQ(ranged.composite_range_estimate(kL, kKeys, Tuple{i(2)}, std::nullopt, std::nullopt, 0), 0u);
  EXPECT_EQ(ranged.composite_range_estimate(kL, kKeys, {}, excl(i(3)), incl(i(3)), 10), 0u);
  EXPECT_EQ(ranged.composite_range_estimate(kL, std::vector<PropKeyId>{kKeys[1]}, {}, std::nullopt, std::nullopt, 10), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Modes, CompositeIndexTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Paged" : "InMemory"; });

// Works out the expected range answer by scanning the model. The map is ordered by node id, so the
// output is already in the order the index must return.
std::vector<NodeId> model_range(const std::map<std::uint64_t, Tuple>& model, const Tuple& prefix,
                                const std::optional<Bound>& lo, const std::optional<Bound>& hi) {
  std::vector<NodeId> out;
  // A whole tuple is an exact lookup, whatever the bounds.
  if (prefix.size() < 2 && range_is_empty(lo, hi)) return out;
  for (const auto& [n, t] : model) {
    bool match = true;
    // Prefix values are matched with compare_values, so 5 and 5.0 agree here, while the exact
    // check in the model run uses ValueEq.
    for (std::size_t j = 0; j < prefix.size() && match; ++j) match = compare_values(t[j], prefix[j]) == 0;
    if (match && t.size() > prefix.size()) match = check_bounds(t[prefix.size()], lo, hi) == BoundCheck::Inside;
    if (match) out.push_back(NodeId(n));
  }
  return out;
}

// Checks both indexes against a map from node to its current tuple. Of ten draws, four write, one
// removes, one flushes and four query; only 40 node ids are used, so rewrites and removals of
// existing nodes are frequent.
void run_composite_model(bool paged) {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE(seed);
  IndexValues gen(seed);
  auto& rng = gen.rng();
  IndexDb db;
  auto exact = std::make_unique<CompositeIndexSet>();
  auto ranged = std::make_unique<CompositeRangeIndexSet>();
  // Replaces both sets with new ones, as after a restart. Creation must return true when the index
  // has to be filled and false when a published store already supplies its content.
  auto open = [&](bool expect_fill) {
    exact = std::make_unique<CompositeIndexSet>();
    ranged = std::make_unique<CompositeRangeIndexSet>();
    if (paged) {
      db.attach(*exact);
      db.attach(*ranged);
    }
    EXPECT_EQ(exact->create_composite_index(kL, kKeys), expect_fill);
    EXPECT_EQ(ranged->create_composite_range_index(kL, kKeys), expect_fill);
  };
  open(true);
  std::map<std::uint64_t, Tuple> model;
  // Braces evaluate their parts from left to right, so a seed gives the same tuples on each run.
  auto tuple = [&] { return Tuple{rng() % 2 ? gen.number() : gen.scalar(), gen.any()}; };
  for (int step = 0; step < 3000; ++step) {
    const std::uint64_t node = rng() % 40;
    switch (rng() % 10) {
      case 0:
      case 1:
      case 2:
      case 3: {
        const Tuple t = tuple();
        // Removal needs the tuple the node was indexed under, so the old one is taken from the
        // model before being overwritten there.
        if (auto it = model.find(node); it != model.end()) {
          exact->composite_remove(kL, kKeys, it->second, NodeId(node));
          ranged->composite_range_remove(kL, kKeys, it->second, NodeId(node));
        }
        ASSERT_TRUE(exact->composite_insert(kL, kKeys, t, NodeId(node)));
        ASSERT_TRUE(ranged->composite_range_insert(kL, kKeys, t, NodeId(node)));
        model[node] = t;
        break;
      }
      case 4:
        if (auto it = model.find(node); it != model.end()) {
          exact->composite_remove(kL, kKeys, it->second, NodeId(node));
          ranged->composite_range_remove(kL, kKeys, it->second, NodeId(node));
          model.erase(it);
        }
        break;
      case 5:
        if (paged) {
          ASSERT_TRUE(db.flush(*exact));
          ASSERT_TRUE(db.flush(*ranged));
          // Reopening follows directly on the flushes, so the model needs no rollback. The store
          // list is read before the reopen to know whether open() should expect a fill; the exact
          // index's name stands for both sets.
          if (rng() % 4 == 0) {
            const auto stores = db.index_stores();
            const bool published = std::find(stores.begin(), stores.end(), "composite:3:7,9") != stores.end();
            db.reopen();
            open(!published);
          }
        }
        break;
      default: {
        const Tuple t = tuple();
        std::vector<NodeId> expected;
        for (const auto& [n, held] : model) {
          if (std::equal(held.begin(), held.end(), t.begin(), t.end(), ValueEq{})) expected.push_back(NodeId(n));
        }
        auto got = exact->composite_seek(kL, kKeys, t);
        ASSERT_TRUE(got && *got);
        ASSERT_EQ(**got, expected) << t[0].debug_string() << ", " << t[1].debug_string();
        ASSERT_EQ(exact->composite_seek_estimate(kL, kKeys, t), expected.size());

        Tuple prefix;
        // Builds a prefix of zero, one or two values; for n = 2 it takes t[0] first, then t[1].
        for (std::uint64_t n = rng() % 3; n > 0; --n) prefix.push_back(prefix.empty() ? t[0] : t[1]);
        const auto lo = gen.bound();
        const auto hi = gen.bound();
        SCOPED_TRACE(std::to_string(prefix.size()) + " values, " + describe(lo) + " .. " + describe(hi));
        const auto want = model_range(model, prefix, lo, hi);
        auto ranged_got = ranged->composite_range_seek(kL, kKeys, prefix, lo, hi);
        ASSERT_TRUE(ranged_got && *ranged_got);
        ASSERT_EQ(**ranged_got, want);
        const std::uint64_t cap = rng() % 6;
        // The estimate is capped, but never below 1 when anything matches: four matches give 1
        // with cap 0, 3 with cap 3 and 4 with cap 5.
        const std::uint64_t count =
            want.empty() ? 0 : std::min<std::uint64_t>(want.size(), std::max<std::uint64_t>(cap, 1));
        ASSERT_EQ(ranged->composite_range_estimate(kL, kKeys, prefix, lo, hi, cap), count);
        break;
      }
    }
  }
  // Beyond query results, the stored trees must hold exactly the keys derived from the model. The
  // two trees sort differently, so each is checked under its own key order.
  if (paged) {
    std::vector<std::string> exact_keys, ranged_keys;
    for (const auto& [n, t] : model) {
      exact_keys.emplace_back(key_text(composite_tree_key(t, NodeId(n))));
      ranged_keys.emplace_back(key_text(composite_range_tree_key(t, NodeId(n))));
    }
    const PageView view = db.store->reader();
    expect_tree_holds(trees_of(*exact).at(0), view, TreeKeyOrder::Bytewise, exact_keys);
    expect_tree_holds(trees_of(*ranged).at(0), view, TreeKeyOrder::EncodedValues, ranged_keys);
  }
}

TEST(CompositeIndexModelTest, InMemory) { run_composite_model(false); }
TEST(CompositeIndexModelTest, Paged) { run_composite_model(true); }

}  // namespace
}  // namespace qdb

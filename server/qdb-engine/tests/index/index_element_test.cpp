/*
 * Tests an index over the single elements of list properties, in memory and attached to a paged
 * store. A stored value is first broken into postings, each an element with its position, and
 * seeks, range seeks, estimates, duplicate searches and conflict checks all answer from those.
 * Fixed cases settle the rules for nulls, repeats, mixed number kinds and oversized keys. Random
 * runs then compare the index with a map of node to value, expanded through the same
 * element_postings function that the first test checks on its own. Rewriting a node with a
 * different value means removing its old value first, since insertion does not replace it.
 */
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "index/element_index.h"
#include "index_test_util.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::describe;
using testing::expect_tree_holds;
using testing::IndexDb;
using testing::IndexValues;
using testing::trees_of;

// These ids form the name "element:3:7", which appears in the expected error text and in the model
// run's store lookup.
const LabelId kL{3};
const PropKeyId kK{7};

std::optional<Bound> incl(Value v) { return Bound{std::move(v), true}; }
std::optional<Bound> excl(Value v) { return Bound{std::move(v), false}; }
Value i(std::int64_t v) { return Value::integer(v); }
Value list(std::vector<Value> v) { return Value::list(std::move(v)); }

std::vector<NodeId> nodes(std::initializer_list<std::uint64_t> v) {
  std::vector<NodeId> out;
  for (auto n : v) out.push_back(NodeId(n));
  return out;
}

// Nulls and NaN are never posted but still take up a position: in [1, null, 2] the 2 keeps
// position 2. A value that is not a list counts as one element at position 0, and a nested list is
// posted whole, not flattened.
TEST(ElementPostingsTest, Cases) {
  struct Case {
    Value value;
    std::vector<std::pair<std::string, std::uint32_t>> postings;
  };
  const Case cases[] = {
      {list({i(1), Value(), i(2)}), {{"Int(1)", 0}, {"Int(2)", 2}}},
      {list({Value()}), {}},
      {list({Value::float64(std::nan("")), i(4)}), {{"Int(4)", 1}}},
      {Value::float64(std::nan("")), {}},
      {Value(), {}},
      {Value::string("s"), {{"String(\"s\")", 0}}},
      {list({list({i(1)})}), {{list({i(1)}).debug_string(), 0}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::uint32_t>> got;
    for (const ElementPosting& p : element_postings(c.value)) got.emplace_back(p.element.debug_string(), p.position);
    EXPECT_EQ(got, c.postings) << c.value.debug_string();
  }
}

class ElementIndexTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) db.attach(set);
    ASSERT_TRUE(set.create_element_index(kL, kK));
  }
  void insert(const Value& v, std::uint64_t node) { ASSERT_TRUE(set.element_insert(kL, kK, v, NodeId(node))); }
  // Gives the holders of an element, each with all positions it occupies there. As with range(), a
  // missing index counts as a failure here, so tests of that case call the set directly.
  std::vector<ElementHolder> seek(const Value& e) {
    auto r = set.element_seek(kL, kK, e);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : std::vector<ElementHolder>{};
  }
  std::vector<NodeId> range(const std::optional<Bound>& lo, const std::optional<Bound>& hi) {
    auto r = set.element_seek_range(kL, kK, lo, hi);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : std::vector<NodeId>{};
  }
  // The outer result reports errors; the inner optional is the first element of v that a node
  // other than the given one holds, or nullopt if there is none.
  std::optional<Value> conflict(const Value& v, std::uint64_t node) {
    auto r = set.element_conflict(kL, kK, v, NodeId(node));
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }
  void maybe_flush() {
    if (GetParam()) {
      ASSERT_TRUE(db.flush(set));
    }
  }

  IndexDb db;
  ElementIndexSet set;
};

TEST_P(ElementIndexTest, RepeatedElementsAndRewrites) {
  insert(list({i(3), i(3)}), 1);
  maybe_flush();
  insert(list({i(3), i(3)}), 1);  // a refill posts nothing twice
  EXPECT_EQ(seek(i(3)), (std::vector<ElementHolder>{{NodeId(1), {0, 1}}}));
  // The probe counts nodes, so the two 3s of node 1 count once.
  EXPECT_EQ(set.element_probe(kL, kK, i(3)), 1u);
  // The same data gives different estimates: the paged tree counts both postings, while memory
  // counts a node once per element.
  EXPECT_EQ(set.element_seek_estimate(kL, kK, incl(i(3)), incl(i(3)), 100), GetParam() ? 2u : 1u);
  insert(list({i(1), i(2)}), 2);
  maybe_flush();
  // The old value is removed before the new one goes in. Otherwise node 2 would still be found
  // under 1, and element 2 would be listed at its former position as well as its new one.
  set.element_remove(kL, kK, list({i(1), i(2)}), NodeId(2));
  insert(list({i(2), i(3)}), 2);
  EXPECT_EQ(seek(i(1)), std::vector<ElementHolder>{});
  EXPECT_EQ(seek(i(3)), (std::vector<ElementHolder>{{NodeId(1), {0, 1}}, {NodeId(2), {1}}}));
  EXPECT_EQ(range(incl(i(5)), excl(i(5))), nodes({}));
  EXPECT_EQ(range(std::nullopt, std::nullopt), nodes({1, 2}));
  // Above 2 there is only element 3, held by both nodes; below 3, only node 2 has anything, its
  // element 2.
  EXPECT_EQ(range(excl(i(2)), std::nullopt), nodes({1, 2}));
  EXPECT_EQ(range(std::nullopt, excl(i(3))), nodes({2}));
  insert(Value::string("s"), 3);
  EXPECT_EQ(seek(Value::string("s")), (std::vector<ElementHolder>{{NodeId(3), {0}}}));
}

TEST_P(ElementIndexTest, DuplicatesAndConflicts) {
  insert(list({i(2), i(2)}), 1);
  // A repeat inside one node's list is not a duplicate; it takes two different nodes.
  EXPECT_EQ(*set.find_element_duplicate(kL, kK), std::nullopt);
  insert(list({i(7)}), 3);
  maybe_flush();
  EXPECT_EQ(conflict(list({i(7), i(8)}), 3), std::nullopt);  // its own postings never conflict
  // Nobody holds 9, and node 3 holds 7, so the answer is 7 although it comes second in the list.
  EXPECT_EQ(conflict(list({i(9), i(7)}), 4), i(7));
  insert(list({i(1), i(2)}), 2);
  auto dup = set.find_element_duplicate(kL, kK);
  ASSERT_TRUE(dup && *dup);
  EXPECT_EQ(**dup, i(2));
  // Node 1 asks, so its own 2s are skipped and node 2 supplies the conflict. What comes back is
  // the element as given, float 2.0, not the stored integer.
  EXPECT_EQ(conflict(list({Value::float64(2.0)}), 1), Value::float64(2.0));  // equal numbers are one element
}

// An equality seek for 1, 1.0 and the decimal 1 finds the same nodes; near
// numbers count as found (the executor tests its rows again), but only
// equal ones conflict.
TEST_P(ElementIndexTest, NumbersOfEveryKindAreOneElement) {
  insert(list({i(1)}), 1);
  insert(list({Value::float64(1.0)}), 2);
  maybe_flush();
  insert(list({Value::decimal(DecimalVal{100, 2}), i(5)}), 3);
  for (const Value& v : {i(1), Value::float64(1.0), Value::decimal(DecimalVal{1, 0})}) {
    EXPECT_EQ(seek(v), (std::vector<ElementHolder>{{NodeId(1), {0}}, {NodeId(2), {0}}, {NodeId(3), {0}}}))
        << v.debug_string();
    EXPECT_EQ(set.element_probe(kL, kK, v), 3u);
  }
  // 2^53 + 1 has no exact double and lies next to 9007199254740992.0. Seeking that float still
  // returns node 4, but the conflict check tells the two numbers apart, so a uniqueness test does
  // not reject a value that merely rounds to another.
  insert(list({i((std::int64_t{1} << 53) + 1)}), 4);
  const Value f = Value::float64(9007199254740992.0);
  EXPECT_EQ(seek(f), (std::vector<ElementHolder>{{NodeId(4), {0}}}));
  EXPECT_EQ(conflict(list({f}), 5), std::nullopt);
  EXPECT_EQ(conflict(list({i((std::int64_t{1} << 53) + 1)}), 5), i((std::int64_t{1} << 53) + 1));
}

TEST_P(ElementIndexTest, EstimatesStopAtTheCapAndLargeElementsAreRefused) {
  // Taking n modulo 5 gives each of the elements 0 to 4 ten nodes, which is why the range from 4
  // upwards estimates 10.
  for (std::uint64_t n = 0; n < 50; ++n) insert(list({i(static_cast<std::int64_t>(n % 5))}), n + 1);
  maybe_flush();
  EXPECT_EQ(set.element_seek_estimate(kL, kK, std::nullopt, std::nullopt, 10), 10u);
  EXPECT_EQ(set.element_seek_estimate(kL, kK, incl(i(4)), std::nullopt, 100), 10u);
  EXPECT_EQ(set.element_seek_estimate(kL, kK, incl(i(5)), excl(i(5)), 100), 0u);
  // The small element 1 comes before the oversized string, so the later count of 50 shows that key
  // sizes are checked for the whole list before anything is posted.
  auto big = set.element_insert(kL, kK, list({i(1), Value::string(std::string(kMaxIndexKey, 'x'))}), NodeId(99));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().to_string(),
            "constraint violation: cannot index a value whose key takes 4013 bytes in index element:3:7; the limit "
            "is 4000 bytes");
  EXPECT_EQ(range(std::nullopt, std::nullopt).size(), 50u);  // nothing of the refused list was posted
}

// Queries on an index that was never created return nullopt without an error. For duplicates and
// conflicts this looks the same as finding none, so those two calls cannot tell whether the index
// exists.
TEST_P(ElementIndexTest, MissingIndexesAnswerNone) {
  const LabelId other{4};
  EXPECT_EQ(*set.element_seek(other, kK, i(1)), std::nullopt);
  EXPECT_EQ(*set.element_seek_range(other, kK, std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(set.element_probe(other, kK, i(1)), std::nullopt);
  EXPECT_EQ(set.element_seek_estimate(other, kK, std::nullopt, std::nullopt, 1), std::nullopt);
  EXPECT_EQ(*set.find_element_duplicate(other, kK), std::nullopt);
  EXPECT_EQ(*set.element_conflict(other, kK, i(1), NodeId(1)), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Modes, ElementIndexTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Paged" : "InMemory"; });

// Compares the index with a map of 30 possible nodes over 3000 random steps, then checks
// duplicates and, when paged, the stored keys. The paged run draws extra random numbers for
// reopening, so one seed leads to different sequences in the two modes.
void run_element_model(bool paged) {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE(seed);
  IndexValues gen(seed);
  auto& rng = gen.rng();
  IndexDb db;
  auto set = std::make_unique<ElementIndexSet>();
  // Starts over with a new set. Creation must ask for a fill only when no published store holds
  // the index.
  auto open = [&](bool expect_fill) {
    set = std::make_unique<ElementIndexSet>();
    if (paged) db.attach(*set);
    EXPECT_EQ(set->create_element_index(kL, kK), expect_fill);
  };
  open(true);
  // One value in five is not a list; the rest are lists of zero to three items with some nulls. A
  // node may therefore be in the model and have no postings at all.
  auto value = [&]() -> Value {
    if (rng() % 5 == 0) return gen.scalar();
    std::vector<Value> items;
    for (std::uint64_t n = rng() % 4; n > 0; --n) items.push_back(rng() % 6 == 0 ? Value() : gen.scalar());
    return Value::list(std::move(items));
  };
  std::map<std::uint64_t, Value> model;
  // (node, position, element) of every posting inside the bounds.
  auto inside = [&](const std::optional<Bound>& lo, const std::optional<Bound>& hi) {
    std::vector<std::tuple<std::uint64_t, std::uint32_t, Value>> out;
    if (range_is_empty(lo, hi)) return out;
    for (const auto& [n, v] : model) {
      for (const ElementPosting& p : element_postings(v)) {
        if (check_bounds(p.element, lo, hi) == BoundCheck::Inside) out.emplace_back(n, p.position, p.element);
      }
    }
    return out;
  };
  for (int step = 0; step < 3000; ++step) {
    const std::uint64_t node = rng() % 30;
    switch (rng() % 10) {
      case 0:
      case 1:
      case 2:
      case 3: {
        const Value v = value();
        if (auto it = model.find(node); it != model.end()) set->element_remove(kL, kK, it->second, NodeId(node));
        ASSERT_TRUE(set->element_insert(kL, kK, v, NodeId(node)));
        model[node] = v;
        break;
      }
      case 4:
        if (auto it = model.find(node); it != model.end()) {
          set->element_remove(kL, kK, it->second, NodeId(node));
          model.erase(it);
        }
        break;
      case 5:
        if (paged) {
          ASSERT_TRUE(db.flush(*set));
          if (rng() % 4 == 0) {
            const auto stores = db.index_stores();
            // Asked before the reopen, since open() must know whether the new set will find its
            // content in the store.
            const bool published = std::find(stores.begin(), stores.end(), "element:3:7") != stores.end();
            db.reopen();
            open(!published);
          }
        }
        break;
      default: {
        const Value e = gen.scalar();
        SCOPED_TRACE(e.debug_string() + " at step " + std::to_string(step));
        // The map and the sets sort nodes and positions, which matters because the seek result is
        // compared as an ordered list.
        std::map<std::uint64_t, std::set<std::uint32_t>> holders;
        for (const auto& [n, pos, el] : inside(incl(e), incl(e))) holders[n].insert(pos);
        std::vector<ElementHolder> want;
        for (const auto& [n, ps] : holders) want.push_back({NodeId(n), {ps.begin(), ps.end()}});
        auto got = set->element_seek(kL, kK, e);
        ASSERT_TRUE(got && *got);
        ASSERT_EQ(**got, want);
        ASSERT_EQ(set->element_probe(kL, kK, e), want.size());

        const auto lo = gen.bound();
        const auto hi = gen.bound();
        SCOPED_TRACE(describe(lo) + " .. " + describe(hi));
        const auto postings = inside(lo, hi);
        std::set<std::uint64_t> in_range;
        for (const auto& [n, pos, el] : postings) in_range.insert(n);
        auto ranged = set->element_seek_range(kL, kK, lo, hi);
        ASSERT_TRUE(ranged && *ranged);
        std::vector<NodeId> want_range;
        for (auto n : in_range) want_range.push_back(NodeId(n));
        ASSERT_EQ(**ranged, want_range);
        const std::uint64_t cap = rng() % 6;
        const auto est = set->element_seek_estimate(kL, kK, lo, hi, cap);
        ASSERT_TRUE(est);
        if (paged) {
          // Capped count of postings, at least 1 when there are any: three postings give 1 with
          // cap 0, 2 with cap 2 and 3 with cap 5.
          ASSERT_EQ(*est, postings.empty() ? 0 : std::min<std::uint64_t>(postings.size(), std::max<std::uint64_t>(cap, 1)));
        } else {
          // One per node of each element: between the nodes and the postings.
          ASSERT_LE(*est, postings.size());
          // The in-memory figure is only bounded: a node holding [3, 3] has two postings but
          // counts once, and a node with two different elements in range may count twice. The
          // lower limit uses the plain cap, so cap 0 demands nothing.
          ASSERT_GE(*est, std::min<std::uint64_t>(in_range.size(), cap));
        }

        // The first element of a new value that another node holds.
        const Value v = value();
        std::optional<Value> want_conflict;
        // Elements are tried in list order, and the search stops after the first one found
        // elsewhere; the inner loops can only set that same element again.
        for (const ElementPosting& p : element_postings(v)) {
          for (const auto& [n, held] : model) {
            if (n == node) continue;
            for (const ElementPosting& q : element_postings(held)) {
              if (compare_values(p.element, q.element) == 0) want_conflict = p.element;
            }
          }
          if (want_conflict) break;
        }
        auto got_conflict = set->element_conflict(kL, kK, v, NodeId(node));
        ASSERT_TRUE(got_conflict);
        ASSERT_EQ(*got_conflict, want_conflict);
        break;
      }
    }
  }
  // ValueLess puts equal numbers of different kinds under one key, and the sets hold nodes rather
  // than postings, so [2, 2] in one node leaves a class of size 1.
  std::map<Value, std::set<std::uint64_t>, ValueLess> classes;
  for (const auto& [n, v] : model) {
    for (const ElementPosting& p : element_postings(v)) classes[p.element].insert(n);
  }
  auto dup = set->find_element_duplicate(kL, kK);
  ASSERT_TRUE(dup);
  const bool any = std::any_of(classes.begin(), classes.end(), [](const auto& c) { return c.second.size() > 1; });
  ASSERT_EQ(dup->has_value(), any);
  // Several elements may be shared, and the index is free to report whichever it finds, so only
  // the truth of its answer is checked.
  if (*dup) {
    EXPECT_GT(classes[**dup].size(), 1u);
  }
  if (paged) {
    std::vector<std::string> keys;
    for (const auto& [n, v] : model) {
      for (const ElementPosting& p : element_postings(v)) {
        // The position is part of the key, so a repeated element gives one key per occurrence in
        // the tree.
        keys.emplace_back(key_text(element_tree_key(p.element, p.position, NodeId(n))));
      }
    }
    expect_tree_holds(trees_of(*set).at(0), db.store->reader(), TreeKeyOrder::EncodedValues, keys);
  }
}

TEST(ElementIndexModelTest, InMemory) { run_element_model(false); }
TEST(ElementIndexModelTest, Paged) { run_element_model(true); }

}  // namespace
}  // namespace qdb

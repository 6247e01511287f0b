/*
 * Runs the node range index and the relationship index through the same inserts, removals and
 * bounded seeks, and compares their answers with fixed lists, with each other and with a
 * brute-force model. The fixture and the model run cover two modes: purely in memory, and attached
 * to a database whose flushes come between writes. A node and a relationship share each id number,
 * which is what makes the two answers comparable. A separate test holds the in-place replacement
 * of a value to the outcome of a removal followed by an insertion.
 */
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "index/range_index.h"
#include "index/rel_index.h"
#include "index_test_util.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::describe;
using testing::expect_tree_holds;
using testing::trees_of;
using testing::IndexDb;
using testing::IndexValues;

// The label and key numbers also appear in the store name "range:3:7" that the model run looks
// for, so they must change together.
const LabelId kL{3};
const PropKeyId kK{7};
const RelTypeId kT{2};

// The second field of a bound says whether the bound value itself belongs to the range.
std::optional<Bound> incl(Value v) { return Bound{std::move(v), true}; }
std::optional<Bound> excl(Value v) { return Bound{std::move(v), false}; }
// From here on doubles are two apart, so 2^53 + 1 has no double of its own and rounds to 2^53.
constexpr std::int64_t k2p53 = std::int64_t{1} << 53;

// List the ids in ascending order, since seeks answer in id order and the comparison is exact.
std::vector<NodeId> nodes(std::initializer_list<std::uint64_t> v) {
  std::vector<NodeId> out;
  for (auto i : v) out.push_back(NodeId(i));
  return out;
}

// The parameter is true for the paged mode and false for the in-memory one.
class RangeIndexTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // Attaching comes before creation, the same order the model run needs to find an already
    // published store.
    if (GetParam()) {
      db.attach(set);
      db.attach(rels);
    }
    ASSERT_TRUE(set.create_range_index(kL, kK));
    ASSERT_TRUE(rels.create_rel_index(kT, kK));
  }
  // A fatal assertion here ends only this helper; the calling test goes on and fails at a later
  // expectation too.
  void insert(const Value& v, std::uint64_t node) {
    ASSERT_TRUE(set.range_insert(kL, kK, v, NodeId(node)));
    ASSERT_TRUE(rels.rel_insert(kT, kK, v, RelId(node)));
  }
  // Seeks both indexes, which must agree.
  std::vector<NodeId> seek(const std::optional<Bound>& lo, const std::optional<Bound>& hi) {
    // Each answer has two layers: the outer one fails on an error, the inner one is empty when no
    // such index exists.
    auto r = set.range_seek(kL, kK, lo, hi);
    auto q = rels.rel_seek(kT, kK, lo, hi);
    EXPECT_TRUE(r && *r && q && *q);
    // The expectation above does not stop the test, so this return keeps the dereferences below
    // from touching a missing answer.
    if (!(r && *r && q && *q)) return {};
    std::vector<NodeId> as_nodes;
    for (RelId id : **q) as_nodes.push_back(NodeId(id.value));
    EXPECT_EQ(as_nodes, **r) << describe(lo) << " " << describe(hi);
    return **r;
  }
  // Tests call this between inserts, so in paged mode a seek has to combine entries already
  // flushed with later ones. In memory it does nothing.
  void maybe_flush() {
    if (GetParam()) {
      ASSERT_TRUE(db.flush(set));
      ASSERT_TRUE(db.flush(rels));
    }
  }

  // Members are destroyed in reverse order, so the database declared first outlives the indexes
  // attached to it.
  IndexDb db;
  RangeIndexSet set;
  RelIndexSet rels;
};

TEST_P(RangeIndexTest, NumbersOfEveryKindMeet) {
  insert(Value::integer(5), 1);
  insert(Value::float64(5.0), 2);
  maybe_flush();
  // A decimal is an unscaled number and a scale: 500 with scale 2 is 5.00, and 55 with scale 1,
  // used below, is 5.5.
  insert(Value::decimal(DecimalVal{500, 2}), 3);
  insert(Value::integer(6), 4);
  EXPECT_EQ(seek(incl(Value::integer(5)), incl(Value::integer(5))), nodes({1, 2, 3}));
  EXPECT_EQ(seek(excl(Value::integer(5)), incl(Value::integer(6))), nodes({4}));
  EXPECT_EQ(seek(excl(Value::float64(5.0)), incl(Value::decimal(DecimalVal{6, 0}))), nodes({4}));
  EXPECT_EQ(seek(incl(Value::float64(4.5)), excl(Value::decimal(DecimalVal{55, 1}))), nodes({1, 2, 3}));
}

// An equality seek for 1, 1.0 and the decimal 1 finds the same entries.
TEST_P(RangeIndexTest, EqualitySeeksForEqualNumbersAgree) {
  insert(Value::integer(1), 1);
  insert(Value::float64(1.0), 2);
  maybe_flush();
  insert(Value::decimal(DecimalVal{100, 2}), 3);
  // This is the next double above 1, so it must stay out of every seek below.
  insert(Value::float64(1.0000000000000002), 4);
  for (const Value& v : {Value::integer(1), Value::float64(1.0), Value::decimal(DecimalVal{1, 0}),
                         Value::decimal(DecimalVal{1000, 3})}) {
    EXPECT_EQ(seek(incl(v), incl(v)), nodes({1, 2, 3})) << v.debug_string();
  }
}

// Across Int and Float beyond 2^53 numbers with one nearest double count as
// inside each other's bounds, as when they met as doubles; exact equality
// still honours an exclusive bound.
TEST_P(RangeIndexTest, NumbersWithOneNearestDoubleCountAsInside) {
  insert(Value::integer(k2p53 + 1), 1);
  insert(Value::float64(9007199254740992.0), 2);
  insert(Value::integer(k2p53), 3);
  maybe_flush();
  insert(Value::integer(k2p53 + 2), 4);
  const auto f = Value::float64(9007199254740992.0);
  // The integer 2^53 + 1 rounds to the double sought, so node 1 joins the two exact matches; 2^53
  // + 2 is a double of its own and stays out.
  EXPECT_EQ(seek(incl(f), incl(f)), nodes({1, 2, 3}));
  EXPECT_EQ(seek(incl(Value::integer(k2p53 + 1)), incl(Value::integer(k2p53 + 1))), nodes({1, 2, 3}));
  // Exclusion goes by exact equality: nodes 2 and 3 equal the bound and drop out, while node 1
  // only shares its nearest double and stays.
  EXPECT_EQ(seek(excl(f), std::nullopt), nodes({1, 4}));
  EXPECT_EQ(seek(std::nullopt, excl(Value::integer(k2p53))), nodes({1}));
  // Taken exactly, the lower bound lies above the upper one, yet the range is not empty: 2^53 + 1
  // meets the lower bound and counts as inside the upper.
  EXPECT_EQ(seek(incl(Value::integer(k2p53 + 1)), excl(f)), nodes({1}));
}

// Values are inserted out of step with the ids, 9, 3 and 7 for nodes 1 to 3, so an answer left in
// value order would fail.
TEST_P(RangeIndexTest, AnswersAreInIdOrderAndSpanClasses) {
  insert(Value::integer(9), 1);
  insert(Value::integer(3), 2);
  insert(Value::integer(7), 3);
  maybe_flush();
  insert(Value::string("s"), 4);
  insert(Value::list({Value::integer(1)}), 5);
  insert(Value::boolean(true), 6);
  insert(Value::integer(10), 7);
  EXPECT_EQ(seek(incl(Value::integer(1)), incl(Value::integer(10))), nodes({1, 2, 3, 7}));
  // An open end runs on into other classes: the string and the list sort after the numbers, and
  // the boolean before them, as the next seek shows.
  EXPECT_EQ(seek(incl(Value::integer(10)), std::nullopt), nodes({4, 5, 7}));
  EXPECT_EQ(seek(std::nullopt, incl(Value::integer(10))), nodes({1, 2, 3, 6, 7}));
  EXPECT_EQ(seek(std::nullopt, std::nullopt), nodes({1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(seek(excl(Value::integer(7)), incl(Value::integer(7))), nodes({}));
  EXPECT_EQ(seek(incl(Value::integer(8)), incl(Value::integer(7))), nodes({}));
  // An index that was never created answers with no value, which callers can tell from an empty
  // list. The next line shows that this holds even when the range itself is empty.
  EXPECT_EQ(*set.range_seek(LabelId(1), kK, std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(*rels.rel_seek(RelTypeId(1), kK, excl(Value::integer(7)), incl(Value::integer(7))), std::nullopt);
}

TEST_P(RangeIndexTest, EstimatesStopAtTheLimit) {
  for (std::uint64_t i = 0; i < 10; ++i) insert(Value::integer(static_cast<std::int64_t>(i)), i + 1);
  maybe_flush();
  const auto est = set.range_seek_estimate(kL, kK, std::nullopt, std::nullopt, 3);
  const auto rel_est = rels.rel_seek_estimate(kT, kK, incl(Value::integer(0)), std::nullopt, 1);
  ASSERT_TRUE(est && rel_est);
  // The paged count stops exactly at the limit, while the in-memory one may run past it, so there
  // only the lower end is fixed.
  if (GetParam()) {
    EXPECT_EQ(*est, 3u);
    EXPECT_EQ(*rel_est, 1u);
  } else {
    EXPECT_GE(*est, 3u);
    EXPECT_GE(*rel_est, 1u);
  }
  EXPECT_EQ(set.range_seek_estimate(kL, kK, excl(Value::integer(7)), incl(Value::integer(7)), 5), 0u);
  // With the limit out of reach both modes must give the exact count: 2, 3 and 4 make three.
  EXPECT_EQ(set.range_seek_estimate(kL, kK, incl(Value::integer(2)), incl(Value::integer(4)), 100), 3u);
  EXPECT_EQ(set.range_seek_estimate(LabelId(1), kK, std::nullopt, std::nullopt, 5), std::nullopt);
}

TEST_P(RangeIndexTest, NanIsRefusedByBoth) {
  for (auto r : {set.range_insert(kL, kK, Value::float64(std::nan("")), NodeId(1)),
                 rels.rel_insert(kT, kK, Value::float64(std::nan("")), RelId(1))}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "constraint violation: cannot index NaN");
  }
  // The refused insert must leave nothing behind, which an unbounded seek would show.
  EXPECT_EQ(seek(std::nullopt, std::nullopt), nodes({}));
}

// The relationship tree keeps a decimal's scale; its seeks still find it.
TEST_P(RangeIndexTest, RelationshipKeysAreNotNormalised) {
  insert(Value::decimal(DecimalVal{150, 2}), 1);
  maybe_flush();
  // 15 with scale 1 and the stored 150 with scale 2 are both 1.5, so the seek has to match by
  // value and not by key bytes.
  const auto v = Value::decimal(DecimalVal{15, 1});
  auto r = rels.rel_seek(kT, kK, incl(v), incl(v));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, (std::vector<RelId>{RelId(1)}));
  EXPECT_NE(rel_tree_key(Value::decimal(DecimalVal{150, 2}), RelId(1)), rel_tree_key(v, RelId(1)));
  EXPECT_EQ(range_tree_key(Value::decimal(DecimalVal{150, 2}), NodeId(1)), range_tree_key(v, NodeId(1)));
}

INSTANTIATE_TEST_SUITE_P(Modes, RangeIndexTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Paged" : "InMemory"; });

// The ids a seek must find, by brute force over a model from id to value.
template <class Id>
std::vector<Id> model_seek(const std::map<std::uint64_t, Value>& model, const std::optional<Bound>& lo,
                           const std::optional<Bound>& hi) {
  std::vector<Id> out;
  // Empty ranges, such as 8 to 7, are settled before any value is checked against the bounds one
  // by one.
  if (range_is_empty(lo, hi)) return out;
  // The map walks ids in ascending order, so the result is already in the order a seek must answer
  // in.
  for (const auto& [id, v] : model) {
    if (check_bounds(v, lo, hi) == BoundCheck::Inside) out.push_back(Id(id));
  }
  return out;
}

// The same operations on both indexes and on a map from id to value; every
// read compared, paged runs flushing and reopening at random.
void run_range_model(bool paged) {
  const std::uint64_t seed = testing::test_seed();
  // A failure prints the seed, which fixes the whole sequence of operations.
  SCOPED_TRACE(seed);
  IndexValues gen(seed);
  auto& rng = gen.rng();
  IndexDb db;
  auto set = std::make_unique<RangeIndexSet>();
  auto rels = std::make_unique<RelIndexSet>();
  // Replaces both index sets with fresh ones, as a restart would. Creation reports whether the
  // index still has to be filled: true for a new one, false when a published store already holds
  // its entries.
  auto open = [&](bool expect_fill) {
    set = std::make_unique<RangeIndexSet>();
    rels = std::make_unique<RelIndexSet>();
    if (paged) {
      db.attach(*set);
      db.attach(*rels);
    }
    EXPECT_EQ(set->create_range_index(kL, kK), expect_fill);
    EXPECT_EQ(rels->create_rel_index(kT, kK), expect_fill);
  };
  open(true);
  std::map<std::uint64_t, Value> model;
  for (int step = 0; step < 3000; ++step) {
    // Only 40 ids over 3000 steps, so most inserts soon replace a value that is already there.
    const std::uint64_t id = rng() % 40;
    switch (rng() % 10) {
      case 0:
      case 1:
      case 2:
      case 3: {
        const Value v = gen.any();
        if (auto it = model.find(id); it != model.end()) {
          // Entries are keyed by value and id, so the old value must be removed by name; otherwise
          // the id would be found under both values.
          set->range_remove(kL, kK, it->second, NodeId(id));
          rels->rel_remove(kT, kK, it->second, RelId(id));
        }
        ASSERT_TRUE(set->range_insert(kL, kK, v, NodeId(id)));
        ASSERT_TRUE(rels->rel_insert(kT, kK, v, RelId(id)));
        model[id] = v;
        break;
      }
      case 4:
        if (auto it = model.find(id); it != model.end()) {
          set->range_remove(kL, kK, it->second, NodeId(id));
          rels->rel_remove(kT, kK, it->second, RelId(id));
          // The erase comes last because both removals still read the old value through the
          // iterator.
          model.erase(it);
        }
        break;
      case 5:
        if (paged) {
          ASSERT_TRUE(db.flush(*set));
          ASSERT_TRUE(db.flush(*rels));
          // Reopening follows only directly after both flushes, so nothing in the model is still
          // unwritten and it can be kept as it is.
          if (rng() % 4 == 0) {
            // A tree never written with anything in its delta has no store.
            const auto stores = db.index_stores();
            // Taken before the reopening. The node index stands for both, since the two receive
            // the same writes.
            const bool published = std::find(stores.begin(), stores.end(), "range:3:7") != stores.end();
            db.reopen();
            open(!published);
          }
        }
        break;
      default: {
        // The bounds are drawn independently, so crossed and empty ranges come up as well, and the
        // model has to settle them the same way.
        const auto lo = gen.bound();
        const auto hi = gen.bound();
        SCOPED_TRACE(describe(lo) + " .. " + describe(hi) + " at step " + std::to_string(step));
        const auto expected = model_seek<NodeId>(model, lo, hi);
        auto got = set->range_seek(kL, kK, lo, hi);
        ASSERT_TRUE(got && *got);
        ASSERT_EQ(**got, expected);
        auto got_rels = rels->rel_seek(kT, kK, lo, hi);
        ASSERT_TRUE(got_rels && *got_rels);
        ASSERT_EQ(**got_rels, model_seek<RelId>(model, lo, hi));
        const std::uint64_t limit = rng() % 6;
        const auto est = set->range_seek_estimate(kL, kK, lo, hi, limit);
        ASSERT_TRUE(est);
        if (paged) {
          // A limit of 0 counts as 1 here: with seven matches the paged estimate is 1, and with
          // none it is 0.
          ASSERT_EQ(*est, std::min<std::uint64_t>(expected.size(), std::max<std::uint64_t>(limit, 1)));
        } else {
          // In memory the estimate may pass the limit but must never exceed the true number of
          // matches.
          ASSERT_GE(*est, std::min<std::uint64_t>(expected.size(), limit));
          ASSERT_LE(*est, expected.size());
        }
        break;
      }
    }
  }
  if (paged) {
    std::vector<std::string> range_keys, rel_keys;
    // Each index's expected keys come from its own key function, because the relationship key
    // keeps a decimal's scale and the node key does not.
    for (const auto& [id, v] : model) {
      range_keys.emplace_back(key_text(range_tree_key(v, NodeId(id))));
      rel_keys.emplace_back(key_text(rel_tree_key(v, RelId(id))));
    }
    const PageView view = db.store->reader();
    expect_tree_holds(trees_of(*set).at(0), view, TreeKeyOrder::EncodedValues, range_keys);
    expect_tree_holds(trees_of(*rels).at(0), view, TreeKeyOrder::EncodedValues, rel_keys);
  }
}

// range_replace, which moves an in-memory posting's map node to the new
// value, against range_remove then range_insert: the same entries and the
// same refusal for every kind of move.
TEST(RangeIndexReplaceTest, MatchesRemoveThenInsert) {
  // The characters alone reach the key limit, which makes this the value for the case of a key too
  // long.
  const Value big = Value::string(std::string(kMaxIndexKey, 'x'));
  const Value nan = Value::float64(std::nan(""));
  struct Case {
    const char* name;
    std::uint64_t node;
    Value old_value;
    Value new_value;
  };
  // The cases depend on the held entries below: node 1 is alone at 10, nodes 2 and 3 share 20, and
  // node 4 sits at 5. In "not held", node 1 is moved from 5, which only node 4 has, so it must
  // keep 10 and gain 7.
  const Case kCases[] = {
      {"alone, to a new last value", 1, Value::integer(10), Value::integer(30)},
      {"alone, to a new middle value", 1, Value::integer(10), Value::integer(15)},
      {"alone, to a new first value", 1, Value::integer(10), Value::integer(-4)},
      {"alone, to a value held", 1, Value::integer(10), Value::integer(20)},
      {"shared, to a new value", 2, Value::integer(20), Value::integer(12)},
      {"shared, to a value held", 2, Value::integer(20), Value::integer(10)},
      {"not held", 1, Value::integer(5), Value::integer(7)},
      {"to an equal number", 4, Value::integer(5), Value::float64(5.0)},
      {"to another class", 4, Value::integer(5), Value::string("a")},
      {"to the same value", 5, Value::string("m"), Value::string("m")},
      {"to NaN", 1, Value::integer(10), nan},
      {"to a key too long", 5, Value::string("m"), big},
  };
  const std::vector<std::pair<std::uint64_t, Value>> held = {
      {1, Value::integer(10)}, {2, Value::integer(20)}, {3, Value::integer(20)},
      {4, Value::integer(5)},  {5, Value::string("m")},
  };
  // Two labels, because one replacement call covers a whole list of labels and a refusal may come
  // partway through it.
  const std::vector<LabelId> labels = {kL, LabelId(9)};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RangeIndexSet fast;
    RangeIndexSet plain;
    for (RangeIndexSet* s : {&fast, &plain}) {
      for (LabelId l : labels) {
        ASSERT_TRUE(s->create_range_index(l, kK));
        for (const auto& [n, v] : held) ASSERT_TRUE(s->range_insert(l, kK, v, NodeId(n)));
      }
    }
    const Result<> got = fast.range_replace(labels, kK, &c.old_value, &c.new_value, NodeId(c.node));
    Result<> want;
    for (LabelId l : labels) {
      plain.range_remove(l, kK, c.old_value, NodeId(c.node));
      want = plain.range_insert(l, kK, c.new_value, NodeId(c.node));
      // A refusal stops at the first label, after its old entry is gone. Moving node 1 to NaN
      // removes its 10 under label 3 and leaves it under label 9, and the single call must end in
      // that same state.
      if (!want) break;
    }
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!got) {
      EXPECT_EQ(got.error().to_string(), want.error().to_string());
    }
    // An unbounded seek shows only which ids are present; equality seeks on the old, new and held
    // values show which value each id sits under.
    std::vector<Value> probes = {c.old_value, c.new_value};
    for (const auto& [n, v] : held) probes.push_back(v);
    for (LabelId l : labels) {
      EXPECT_EQ(**fast.range_seek(l, kK, std::nullopt, std::nullopt),
                **plain.range_seek(l, kK, std::nullopt, std::nullopt));
      for (const Value& v : probes) {
        // NaN is never indexed and equals nothing, not even itself, so it has no equality seek to
        // compare.
        if (v.is(Value::Kind::Float) && std::isnan(v.as_float())) continue;
        EXPECT_EQ(**fast.range_seek(l, kK, incl(v), incl(v)), **plain.range_seek(l, kK, incl(v), incl(v)))
            << l.value << " " << v.debug_string();
      }
    }
  }
}

TEST(RangeIndexModelTest, InMemory) { run_range_model(false); }
TEST(RangeIndexModelTest, Paged) { run_range_model(true); }

}  // namespace
}  // namespace qdb

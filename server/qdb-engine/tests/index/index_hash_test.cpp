/*
 * Checks the hash index, which finds the nodes holding an exact property value. Values go in with
 * hash_insert and out with hash_remove, and are read through seeks, estimates, duplicate and
 * conflict checks and a listing of all entries. The parameterized cases run on a set in memory and
 * on one attached to an IndexDb, often with a flush half-way. hash_replace is compared with
 * separate removals and insertions, and a long random run compares the index with a map from node
 * to value. In paged mode the set is attached before its index is created.
 */
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "index/hash_index.h"
#include "index_test_util.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::IndexDb;
using testing::IndexValues;

// The ids are part of the tree name hash:3:7, which the key limit message and the reopen check
// spell out.
const LabelId kL{3};
const PropKeyId kK{7};

// Keeps the order given. Seeks answer in ascending order, so expected lists are written that way.
std::vector<NodeId> ids(std::initializer_list<std::uint64_t> v) {
  std::vector<NodeId> out;
  for (auto i : v) out.push_back(NodeId(i));
  return out;
}

// Runs each case in memory and paged.
class HashIndexTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) db.attach(set);
    // Tests for success alone; the value inside the result, whether the index needs filling, is
    // not looked at here.
    ASSERT_TRUE(set.create_hash_index(kL, kK));
  }
  // Unwraps the error and the missing index in turn. Either one fails the test and gives an empty
  // list, so the case can run on.
  std::vector<NodeId> seek(const Value& v) {
    auto r = set.hash_seek(kL, kK, v);
    EXPECT_TRUE(r && *r) << (r ? "no index" : r.error().to_string());
    return r && *r ? **r : std::vector<NodeId>{};
  }
  void insert(const Value& v, std::uint64_t node) { ASSERT_TRUE(set.hash_insert(kL, kK, v, NodeId(node))); }
  // In paged mode, flushes half-way through a case, so pages and deltas mix.
  void maybe_flush() {
    if (GetParam()) {
      ASSERT_TRUE(db.flush(set));
    }
  }

  IndexDb db;
  HashIndexSet set;
};

TEST_P(HashIndexTest, PostingsAreSets) {
  const Value v = Value::string("v");
  insert(v, 5);
  // The second insert of the same pair adds nothing, so the single removal below is enough to
  // empty the posting. In paged mode the pair is stored by then and the removal sits in the delta.
  insert(v, 5);
  maybe_flush();
  set.hash_remove(kL, kK, v, NodeId(5));
  EXPECT_EQ(seek(v), ids({}));
  EXPECT_EQ(set.hash_seek_estimate(kL, kK, v), 0u);
  insert(v, 7);
  // Node 3 goes in after node 7 but comes back first: the ids are sorted, not kept in order of
  // insertion.
  insert(v, 3);
  EXPECT_EQ(seek(v), ids({3, 7}));
  maybe_flush();
  set.hash_remove(kL, kK, v, NodeId(7));
  EXPECT_EQ(seek(v), ids({3}));
  EXPECT_EQ(set.hash_seek_estimate(kL, kK, v), 1u);
}

TEST_P(HashIndexTest, NumbersAreTheirOwnKeysButDecimalScalesAreNot) {
  insert(Value::integer(1), 1);
  insert(Value::float64(1.0), 2);
  // The first number is the unscaled value and the second the scale, so this is 1.50. It is found
  // below as 15 with scale 1, because scales are normalised away, just as 1 with scale 0 is found
  // as 100 with scale 2. Integer 1, float 1.0 and decimal 1 still have three different keys.
  insert(Value::decimal(DecimalVal{150, 2}), 3);
  insert(Value::float64(-0.0), 4);
  maybe_flush();
  insert(Value::decimal(DecimalVal{1, 0}), 5);
  EXPECT_EQ(seek(Value::integer(1)), ids({1}));
  EXPECT_EQ(seek(Value::float64(1.0)), ids({2}));
  EXPECT_EQ(seek(Value::decimal(DecimalVal{15, 1})), ids({3}));
  EXPECT_EQ(seek(Value::decimal(DecimalVal{100, 2})), ids({5}));
  // Negative and positive zero compare equal as floats but are different keys, so this seek must
  // not find node 4.
  EXPECT_EQ(seek(Value::float64(0.0)), ids({}));
  EXPECT_EQ(seek(Value::float64(-0.0)), ids({4}));
}

// The in-memory index skips a seek of a kind it holds no value of: a kind
// is found again while any of its values stays, and after a new one.
TEST_P(HashIndexTest, SeeksFindAKindWhileAnyOfItsValuesStays) {
  const Value a = Value::float64(1.5);
  const Value b = Value::float64(2.5);
  insert(a, 1);
  insert(a, 2);
  insert(b, 3);
  insert(Value::integer(4), 4);
  set.hash_remove(kL, kK, a, NodeId(1));
  EXPECT_EQ(seek(a), ids({2}));
  // This removes the last node of one float value while another float value stays, so seeks for
  // the kind must go on working.
  set.hash_remove(kL, kK, a, NodeId(2));
  EXPECT_EQ(seek(a), ids({}));
  EXPECT_EQ(seek(b), ids({3}));
  EXPECT_EQ(set.hash_seek_estimate(kL, kK, b), 1u);
  maybe_flush();
  set.hash_remove(kL, kK, b, NodeId(3));
  // Removing an entry that is already gone must not be counted again. If it were, the count for
  // the kind would be off, and the seek after the next insert could be skipped wrongly.
  set.hash_remove(kL, kK, b, NodeId(3));
  EXPECT_EQ(seek(b), ids({}));
  insert(a, 5);
  EXPECT_EQ(seek(a), ids({5}));
  EXPECT_EQ(set.hash_seek_estimate(kL, kK, a), 1u);
  EXPECT_EQ(seek(Value::integer(4)), ids({4}));
}

TEST_P(HashIndexTest, NanIsRefusedAndLargeKeysNamed) {
  auto nan = set.hash_insert(kL, kK, Value::float64(std::nan("")), NodeId(1));
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().to_string(), "constraint violation: cannot index NaN");
  // A NaN inside a list is the property writes' to refuse.
  EXPECT_TRUE(set.hash_insert(kL, kK, Value::list({Value::float64(std::nan(""))}), NodeId(1)));
  // A string of 4000 characters needs a key of 4011 bytes, 11 more than its text, and is refused.
  const Value big = Value::string(std::string(kMaxIndexKey, 'x'));
  auto refused = set.hash_insert(kL, kK, big, NodeId(2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "constraint violation: cannot index a value whose key takes 4011 bytes in index hash:3:7; the limit is "
            "4000 bytes");
  // The refused value left no entry, and a seek for a value too large to be stored answers with an
  // empty list, not an error.
  EXPECT_EQ(seek(big), ids({}));
  // 4000 - 11 = 3989 characters give a key of exactly 4000 bytes, the largest that fits.
  const Value fits = Value::string(std::string(kMaxIndexKey - 11, 'x'));
  insert(fits, 2);
  maybe_flush();
  EXPECT_EQ(seek(fits), ids({2}));
}

TEST_P(HashIndexTest, DuplicatesEntriesAndConflicts) {
  insert(Value::integer(1), 1);
  insert(Value::integer(2), 2);
  EXPECT_EQ(*set.find_hash_duplicate(kL, kK), std::nullopt);
  maybe_flush();
  insert(Value::decimal(DecimalVal{20, 1}), 3);  // not Int 2: no duplicate
  EXPECT_EQ(*set.find_hash_duplicate(kL, kK), std::nullopt);
  insert(Value::integer(2), 9);
  // Answers with the value that more than one node holds, here integer 2 on nodes 2 and 9, and not
  // with the nodes.
  auto dup = set.find_hash_duplicate(kL, kK);
  ASSERT_TRUE(dup && *dup);
  EXPECT_EQ(**dup, Value::integer(2));
  // A conflict is another node with the same value, so the node asked for is left out. Node 1 does
  // not conflict with itself, node 4 would conflict with node 1, and node 2 with node 9.
  EXPECT_EQ(*set.find_hash_conflict(kL, kK, Value::integer(1), NodeId(1)), std::nullopt);
  EXPECT_EQ(*set.find_hash_conflict(kL, kK, Value::integer(1), NodeId(4)), NodeId(1));
  EXPECT_EQ(*set.find_hash_conflict(kL, kK, Value::integer(2), NodeId(2)), NodeId(9));
  auto entries = set.hash_entries(kL, kK);
  ASSERT_TRUE(entries && *entries);
  // Keyed by the text of the normalised value, so neither the order of the entries nor the scale
  // of a decimal matters: 20 with scale 1 is expected as 2 with scale 0.
  std::map<std::string, std::vector<NodeId>> got;
  for (const HashEntry& e : **entries) got[normalise_key_value(e.value).debug_string()] = e.ids;
  EXPECT_EQ(got, (std::map<std::string, std::vector<NodeId>>{{Value::integer(1).debug_string(), ids({1})},
                                                           {Value::integer(2).debug_string(), ids({2, 9})},
                                                           {Value::decimal(DecimalVal{2, 0}).debug_string(), ids({3})}}));
}

TEST_P(HashIndexTest, MissingIndexesAnswerNone) {
  const LabelId other{4};
  EXPECT_FALSE(set.has_hash_index(other, kK));
  EXPECT_EQ(*set.hash_seek(other, kK, Value::integer(1)), std::nullopt);
  EXPECT_EQ(set.hash_seek_estimate(other, kK, Value::integer(1)), std::nullopt);
  EXPECT_EQ(*set.find_hash_duplicate(other, kK), std::nullopt);
  EXPECT_EQ(*set.hash_entries(other, kK), std::nullopt);
  // Even NaN is accepted here, so the refusal applies just where an index exists.
  EXPECT_TRUE(set.hash_insert(other, kK, Value::float64(std::nan("")), NodeId(1)));  // no index: nothing happens
  set.hash_remove(other, kK, Value::integer(1), NodeId(1));
  // An estimate of 0 means that the index exists and holds no such value; a missing index answers
  // none.
  EXPECT_EQ(set.hash_seek_estimate(kL, kK, Value::integer(5)), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, HashIndexTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Paged" : "InMemory"; });

// hash_replace against hash_remove and hash_insert label by label: the same
// entries and the same first refusal, whether it walks the indexes (fewer
// than the labels) or looks each label up.
TEST(HashIndexReplaceTest, MatchesRemoveThenInsertPerLabel) {
  const Value big = Value::string(std::string(kMaxIndexKey, 'x'));
  const Value one = Value::integer(1);
  const Value two = Value::integer(2);
  struct Case {
    std::vector<LabelId> labels;
    // A null old value means there is nothing to remove, a null new value that there is nothing to
    // insert.
    const Value* old_value;
    const Value* new_value;
  };
  const std::vector<Case> cases = {
      {{LabelId(1), LabelId(3), LabelId(4), LabelId(5), LabelId(8)}, &one, &two},  // walk
      {{LabelId(3), LabelId(8)}, &one, &two},                                      // look-ups
      {{LabelId(8), LabelId(2), LabelId(5), LabelId(1), LabelId(3)}, &one, &big},  // walk, refused at 8
      {{LabelId(5), LabelId(3)}, &one, &big},                                      // look-ups, refused at 5
      {{LabelId(1), LabelId(2), LabelId(3), LabelId(4), LabelId(9)}, nullptr, &two},
      {{LabelId(1), LabelId(2), LabelId(3), LabelId(4), LabelId(5)}, &one, nullptr},
      {{}, &one, &two},
  };
  // Three indexes lie between the case sizes: five labels are more than the indexes, two labels
  // are fewer, so both ways of working are used.
  const std::vector<LabelId> indexed = {LabelId(3), LabelId(5), LabelId(8)};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    HashIndexSet fast;
    HashIndexSet plain;
    for (HashIndexSet* s : {&fast, &plain}) {
      for (LabelId l : indexed) {
        ASSERT_TRUE(s->create_hash_index(l, kK));
        // Node 4 starts under the old value in each index, so a missing or an extra removal shows
        // in the final comparison.
        ASSERT_TRUE(s->hash_insert(l, kK, one, NodeId(4)));
      }
    }
    // A refusal keeps what was done before it. In the third case label 8 comes first: its old
    // entry is removed and the new value refused, while labels 5 and 3 keep theirs. A walk over
    // the indexes must therefore still respect the order of the labels.
    const Result<> got = fast.hash_replace(c.labels, kK, c.old_value, c.new_value, NodeId(4));
    Result<> want;
    for (LabelId l : c.labels) {
      if (c.old_value != nullptr) plain.hash_remove(l, kK, *c.old_value, NodeId(4));
      if (c.new_value != nullptr) {
        // An insert for a label without an index succeeds and does nothing, so the loop needs no
        // check for labels such as 1 or 2.
        want = plain.hash_insert(l, kK, *c.new_value, NodeId(4));
        if (!want) break;
      }
    }
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!got) {
      EXPECT_EQ(got.error().to_string(), want.error().to_string());
    }
    for (LabelId l : indexed) {
      for (const Value* v : {&one, &two}) {
        EXPECT_EQ(**fast.hash_seek(l, kK, *v), **plain.hash_seek(l, kK, *v)) << l.value << " " << v->debug_string();
      }
    }
  }
}

// The same operations on the index and on a map from node to value; every
// read compared. Paged runs flush, and reopen the store, at random moments.
void run_hash_model(bool paged) {
  // The seed is added to failure messages, so a failing run can be repeated.
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE(seed);
  IndexValues gen(seed);
  auto& rng = gen.rng();
  IndexDb db;
  auto set = std::make_unique<HashIndexSet>();
  // Starts with a new set, as after a restart. expect_fill says whether create should ask for a
  // fill: true when the store has no tree for the index, false when it finds one.
  auto open = [&](bool expect_fill) {
    set = std::make_unique<HashIndexSet>();
    if (paged) db.attach(*set);
    auto fill = set->create_hash_index(kL, kK);
    ASSERT_TRUE(fill);
    EXPECT_EQ(*fill, expect_fill);
    ASSERT_TRUE(set->create_hash_index(LabelId(9), kK));  // a neighbour that must stay empty
  };
  open(true);
  std::map<std::uint64_t, Value> model;
  for (int step = 0; step < 3000; ++step) {
    const std::uint64_t node = rng() % 40;
    // Of ten draws four set a property, one removes it, one may flush and four read.
    switch (rng() % 10) {
      case 0:
      case 1:
      case 2:
      case 3: {  // set the property: the old value's entry goes, the new one's comes
        const Value v = gen.any();
        // The old entry goes first. If the new value equals the old one, removing it after the
        // insert would take out the entry just written.
        if (auto it = model.find(node); it != model.end()) set->hash_remove(kL, kK, it->second, NodeId(node));
        ASSERT_TRUE(set->hash_insert(kL, kK, v, NodeId(node)));
        model[node] = v;
        break;
      }
      case 4:
        if (auto it = model.find(node); it != model.end()) {
          set->hash_remove(kL, kK, it->second, NodeId(node));
          model.erase(it);
        }
        break;
      case 5:
        if (paged) {
          ASSERT_TRUE(db.flush(*set));
          if (rng() % 4 == 0) {
            // A tree never written with anything in its delta has no store.
            const auto stores = db.index_stores();
            // If nothing was ever written to the tree, the flush has published no store, and
            // create after the reopen must answer true.
            const bool published = std::find(stores.begin(), stores.end(), "hash:3:7") != stores.end();
            db.reopen();
            open(!published);
          }
        }
        break;
      default: {
        const Value v = gen.any();
        std::vector<NodeId> expected;
        for (const auto& [n, held] : model) {
          // identical decides the match, so the index keys must separate values just as it does.
          // The map runs by ascending node, which is the order a seek must give.
          if (Value::identical(held, v)) expected.push_back(NodeId(n));
        }
        auto got = set->hash_seek(kL, kK, v);
        ASSERT_TRUE(got && *got);
        ASSERT_EQ(**got, expected) << v.debug_string() << " at step " << step;
        ASSERT_EQ(set->hash_seek_estimate(kL, kK, v), expected.size());
        std::optional<NodeId> other;
        for (NodeId n : expected) {
          // The expected conflict is the lowest other holder. With holders 3 and 9, asking for
          // node 3 gives 9 and asking for node 5 gives 3.
          if (n.value != node) {
            other = n;
            break;
          }
        }
        auto conflict = set->find_hash_conflict(kL, kK, v, NodeId(node));
        ASSERT_TRUE(conflict);
        ASSERT_EQ(*conflict, other);
        break;
      }
    }
  }
  // Whole-index reads against the model.
  std::map<std::string, std::set<std::uint64_t>> by_value;
  for (const auto& [n, v] : model) by_value[normalise_key_value(v).debug_string()].insert(n);
  auto dup = set->find_hash_duplicate(kL, kK);
  ASSERT_TRUE(dup);
  const bool any_dup = std::any_of(by_value.begin(), by_value.end(), [](const auto& e) { return e.second.size() > 1; });
  ASSERT_EQ(dup->has_value(), any_dup);
  if (*dup) {
    // Several values may be held twice and the model does not fix which one is reported, so any
    // value with more than one node passes.
    EXPECT_GT(by_value[normalise_key_value(**dup).debug_string()].size(), 1u);
  }
  auto entries = set->hash_entries(kL, kK);
  ASSERT_TRUE(entries && *entries);
  std::map<std::string, std::set<std::uint64_t>> got;
  for (const HashEntry& e : **entries) {
    for (NodeId id : e.ids) got[normalise_key_value(e.value).debug_string()].insert(id.value);
  }
  EXPECT_EQ(got, by_value);
  // The second index received no inserts; an entry here would mean that the two indexes share
  // keys.
  auto neighbour = set->hash_entries(LabelId(9), kK);
  ASSERT_TRUE(neighbour && *neighbour);
  EXPECT_TRUE((*neighbour)->empty());
}

TEST(HashIndexModelTest, InMemory) { run_hash_model(false); }
TEST(HashIndexModelTest, Paged) { run_hash_model(true); }

}  // namespace
}  // namespace qdb

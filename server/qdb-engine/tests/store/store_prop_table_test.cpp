/*
 * Drives the property table, its shape table and its packed-location form through hand-worked
 * cases and long random runs. Each table is built twice where the layout matters, once dense and
 * once with shapes, and both must give the same answers. In the random runs a std::map starts
 * empty beside the table; every step changes the table, checks the returned outcome against the
 * map, and updates the map after that, so the order of these steps matters. The same template is
 * used with Value and with RecordLoc, and for the latter a location too wide to pack belongs to an
 * overflow map that count() leaves out.
 */
#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec_samples.h"
#include "store/prop_table.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

constexpr OwnerKind kNode = OwnerKind::Node;
constexpr OwnerKind kRel = OwnerKind::Rel;

Value v(std::int64_t i) { return Value::integer(i); }

// The parameter goes straight into the table's first constructor argument: false gives the dense
// layout, true the one with shapes.
class PropTableLayoutTest : public ::testing::TestWithParam<bool> {};

// Random sets, removals and whole fresh owners over both layouts against a
// std::map; a small shape table makes the shape layout run out of shapes
// along the way.
TEST_P(PropTableLayoutTest, MatchesAMap) {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE("QDB_TEST_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  // Keys are drawn from 0 to 5 and 5000 to 5002, nine in all, which can form 512 different sets. A
  // limit of 24 shapes is therefore easily reached, and owners without a shared shape get tested
  // too.
  PropTable<Value> t(GetParam(), 24);
  std::map<PropertyKey, std::int64_t> model;
  for (int step = 0; step < 6000; ++step) {
    const OwnerKind kind = rng() % 2 == 0 ? kNode : kRel;
    const std::uint64_t id = rng() % 40;
    // About one draw in nine gives a key from 5000 up. Those lie above 4095, the largest key for
    // which a shape still gets a position index, so both ways of finding a key are used.
    const PropKeyId key(static_cast<std::uint32_t>(rng() % 9 == 0 ? 5000 + rng() % 3 : rng() % 6));
    const PropertyKey pk = make_key(kind, id, key);
    // Looked up before the table is touched, so that it still describes the earlier state when the
    // results of remove and set are compared with it.
    const auto it = model.find(pk);
    if (rng() % 8 == 0) {
      // Taken only by an owner with nothing yet, under ascending keys.
      std::vector<std::uint32_t> keys;
      for (std::uint32_t k : {0u, 1u, 2u, 3u, 4u, 5u, 5000u, 5001u}) {
        if (rng() % 3 == 0) keys.push_back(k);
      }
      // Swapping the ends spoils the order, for example 1, 3, 5 becomes 5, 3, 1. Such a list must
      // be refused even when the owner is empty.
      if (keys.size() > 1 && rng() % 6 == 0) std::swap(keys.front(), keys.back());
      std::vector<Value> values;
      for (std::size_t i = 0; i < keys.size(); ++i) values.push_back(v(static_cast<std::int64_t>(rng() % 1000)));
      // set_fresh receives the modifiable vector, so the model is filled from a copy that the call
      // cannot alter.
      const std::vector<Value> given = values;
      const std::uint64_t before = t.count();
      const auto taken = t.set_fresh(kind, id, keys, values);
      ASSERT_TRUE(taken);
      // Both bounds land on the same entry exactly when the model holds no key from this owner's
      // key 0 up to the next owner's key 0, that is, when the owner has nothing.
      const bool empty_owner = model.lower_bound(make_key(kind, id, PropKeyId(0))) ==
                               model.lower_bound(make_key(kind, id + 1, PropKeyId(0)));
      // With less_equal as the comparison, is_sorted rejects equal neighbours as well, so this
      // asks for strictly ascending keys. The test only demands a refusal here; it doesn't demand
      // acceptance in the other case, since the table may still decline.
      if (!empty_owner || !std::is_sorted(keys.begin(), keys.end(), std::less_equal<>())) {
        ASSERT_FALSE(*taken);
      }
      if (*taken) {
        for (std::size_t i = 0; i < keys.size(); ++i) model[make_key(kind, id, PropKeyId(keys[i]))] = given[i].as_int();
      } else {
        // A refused call must leave the table as it was, at least in its number of entries.
        ASSERT_EQ(t.count(), before);
      }
    } else if (rng() % 3 == 0) {
      const auto removed = t.remove(kind, id, key);
      ASSERT_EQ(removed.has_value(), it != model.end());
      if (removed) {
        ASSERT_EQ(removed->as_int(), it->second);
        model.erase(it);
      }
    } else {
      const auto i = static_cast<std::int64_t>(rng() % 1000);
      const auto prev = t.set(kind, id, key, v(i));
      ASSERT_TRUE(prev);
      ASSERT_EQ(prev->has_value(), it != model.end());
      if (*prev) {
        ASSERT_EQ((*prev)->as_int(), it->second);
      }
      model[pk] = i;
    }
    ASSERT_EQ(t.count(), model.size());
  }
  std::vector<std::pair<PropertyKey, std::int64_t>> seen;
  t.for_each([&](const PropertyKey& k, const Value& val) { seen.emplace_back(k, val.as_int()); });
  using Entries = std::vector<std::pair<PropertyKey, std::int64_t>>;
  // Nothing is sorted before the comparison, so for_each has to visit the entries in PropertyKey
  // order, the order in which the map yields them.
  EXPECT_EQ(seen, Entries(model.begin(), model.end()));
  for (OwnerKind kind : {kNode, kRel}) {
    // Ids were drawn below 40, so 40 and 41 were never written. Reading them checks that owners
    // past the used ones come back empty instead of failing.
    for (std::uint64_t id = 0; id < 42; ++id) {
      std::vector<PropertyKey> want;
      for (const auto& [k, i] : model) {
        if (k.owner == ElementRef{kind, id}) want.push_back(k);
      }
      ASSERT_EQ(t.owner_keys(kind, id), want) << id;
      for (std::uint32_t key : {0u, 3u, 5001u, 9999u}) {
        const Value* got = t.get(kind, id, PropKeyId(key));
        const auto it = model.find(make_key(kind, id, PropKeyId(key)));
        ASSERT_EQ(got != nullptr, it != model.end());
        if (got != nullptr) {
          ASSERT_EQ(got->as_int(), it->second);
        }
      }
    }
  }
}

TEST_P(PropTableLayoutTest, RefusesOwnersFarBeyondTheBound) {
  PropTable<Value> t(GetParam());
  // The refusal has to come before any owner slots are made: owner_slots is still expected to be 0
  // afterwards.
  auto r = t.set(kNode, std::uint64_t{1} << 40, PropKeyId(1), v(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineError::Kind::Corrupt);
  // The largest possible id is a case of its own, because adding one to it wraps around to 0 and
  // could slip past a bound check written that way.
  EXPECT_EQ(t.set(kRel, ~std::uint64_t{0}, PropKeyId(1), v(1)).error().kind(), EngineError::Kind::Corrupt);
  EXPECT_EQ(t.owner_slots(kNode), 0u);
  EXPECT_EQ(t.count(), 0u);
}

TEST_P(PropTableLayoutTest, AnyMissing) {
  PropTable<Value> t(GetParam());
  ASSERT_TRUE(t.set(kNode, 1, PropKeyId(2), v(1)));
  EXPECT_FALSE(t.any_missing(std::set<PropertyKey>{}));
  EXPECT_FALSE(t.any_missing(std::set<PropertyKey>{make_key(kNode, 1, PropKeyId(2))}));
  // The second key has the same id and property key as the stored one but the other owner kind, so
  // it counts as missing. One missing key is enough for true.
  EXPECT_TRUE(t.any_missing(std::set<PropertyKey>{make_key(kNode, 1, PropKeyId(2)), make_key(kRel, 1, PropKeyId(2))}));
}

INSTANTIATE_TEST_SUITE_P(Layouts, PropTableLayoutTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Shapes" : "Dense"; });

TEST(PropTableShapeTest, OwnersShareShapes) {
  PropTable<Value> t(true);
  // A new shape table already holds one shape, the empty one with id 0, which owners without
  // properties have.
  EXPECT_EQ(t.shape_table()->size(), 1u);
  ASSERT_TRUE(t.set(kNode, 5, PropKeyId(3), v(3)));
  // Owner 5 needs slots 0 to 5, hence at least six. The five slots made on the way must look like
  // owners without properties.
  EXPECT_GE(t.owner_slots(kNode), 6u);
  for (std::uint64_t id = 0; id < 5; ++id) {
    EXPECT_EQ(t.shape_of(kNode, id), 0u);
    EXPECT_TRUE(t.owner_keys(kNode, id).empty());
  }
  ASSERT_TRUE(t.set(kNode, 5, PropKeyId(1), v(1)));
  ASSERT_TRUE(t.set(kNode, 5, PropKeyId(2), v(2)));
  // The node received its keys as 3, 1, 2 and this owner gets them as 2, 3, 1. Both must end at
  // the same shape, whose keys are in ascending order whatever the order of insertion.
  for (std::uint32_t k : {2u, 3u, 1u}) ASSERT_TRUE(t.set(kRel, 8, PropKeyId(k), v(k)));
  const ShapeId s = t.shape_of(kNode, 5);
  EXPECT_EQ(t.shape_of(kRel, 8), s);
  EXPECT_EQ(std::vector<std::uint32_t>(t.shape_table()->keys(s).begin(), t.shape_table()->keys(s).end()),
            (std::vector<std::uint32_t>{1, 2, 3}));
  for (std::uint32_t k : {1u, 2u, 3u}) EXPECT_EQ(t.get(kNode, 5, PropKeyId(k))->as_int(), k);
  // Overwriting changes neither the shape nor the count.
  const std::size_t shapes = t.shape_table()->size();
  EXPECT_EQ((*t.set(kNode, 5, PropKeyId(2), v(20)))->as_int(), 2);
  EXPECT_EQ(t.shape_of(kNode, 5), s);
  // Three keys on each of the two owners make six; the overwrite above added none.
  EXPECT_EQ(t.count(), 6u);
  EXPECT_EQ(t.shape_table()->size(), shapes);
  // Removing every key leads back to shape 0.
  EXPECT_FALSE(t.remove(kNode, 5, PropKeyId(9)));
  for (std::uint32_t k : {1u, 2u, 3u}) ASSERT_TRUE(t.remove(kNode, 5, PropKeyId(k)));
  EXPECT_EQ(t.shape_of(kNode, 5), 0u);
  EXPECT_EQ(t.get(kNode, 5, PropKeyId(1)), nullptr);
}

TEST(PropTableShapeTest, FullShapeTableMovesOwnersToTheirOwnKeys) {
  PropTable<Value> t(true, 4);  // shapes: {}, {1}, {1,2}, {1,2,3}
  for (std::uint32_t k : {1u, 2u, 3u}) ASSERT_TRUE(t.set(kNode, 0, PropKeyId(k), v(k)));
  ASSERT_EQ(t.shape_table()->size(), 4u);
  // The four shapes are used up, so {7} would be a fifth and this owner has to store its key list
  // itself.
  ASSERT_TRUE(t.set(kNode, 1, PropKeyId(7), v(7)));
  EXPECT_EQ(t.shape_of(kNode, 1), kOwnKeys);
  ASSERT_TRUE(t.set(kNode, 1, PropKeyId(2), v(2)));
  EXPECT_EQ(t.get(kNode, 1, PropKeyId(7))->as_int(), 7);
  EXPECT_EQ(t.owner_keys(kNode, 1), (std::vector<PropertyKey>{make_key(kNode, 1, PropKeyId(2)), make_key(kNode, 1, PropKeyId(7))}));
  EXPECT_EQ(t.remove(kNode, 1, PropKeyId(2))->as_int(), 2);
  // With key 7 left the owner still keeps its own list. Once that key goes too, it returns to
  // shape 0, which needs no new shape.
  EXPECT_EQ(t.shape_of(kNode, 1), kOwnKeys);
  EXPECT_EQ(t.remove(kNode, 1, PropKeyId(7))->as_int(), 7);
  EXPECT_EQ(t.shape_of(kNode, 1), 0u);
  // A shaped owner whose next shape cannot be made keeps its keys privately.
  ASSERT_TRUE(t.remove(kNode, 0, PropKeyId(2)));
  // Taking 2 out of {1,2,3} needs the shape {1,3}, which is not among the four. The remaining
  // values must survive the move to a private list.
  EXPECT_EQ(t.shape_of(kNode, 0), kOwnKeys);
  EXPECT_EQ(t.get(kNode, 0, PropKeyId(3))->as_int(), 3);
  EXPECT_EQ(t.count(), 2u);
}

TEST(ShapeTableTest, PositionIndexUpToKey4095) {
  ShapeTable t;
  // The largest key decides: 4095 still allows a position index, 4096 in the next shape does not.
  // position() has to give the same kind of answer either way.
  const ShapeId indexed = *t.intern(std::vector<std::uint32_t>{7, 4095});
  const ShapeId plain = *t.intern(std::vector<std::uint32_t>{7, 4096});
  EXPECT_TRUE(t.has_position_index(indexed));
  EXPECT_FALSE(t.has_position_index(plain));
  EXPECT_FALSE(t.has_position_index(0));
  EXPECT_EQ(t.position(indexed, 4095), 1u);
  EXPECT_EQ(t.position(plain, 4096), 1u);
  EXPECT_EQ(t.position(indexed, 7), 0u);
  // Key 8 lies inside the range of the index but is not in the shape, so the lookup must tell an
  // absent key from position 0.
  EXPECT_FALSE(t.position(indexed, 8));
  EXPECT_FALSE(t.position(indexed, 5000));  // beyond the index
  EXPECT_EQ(*t.intern(std::vector<std::uint32_t>{7, 4095}), indexed);
  // Adding or removing a key leads to the interned shape for the resulting set, so the ids match
  // those obtained by naming the set directly.
  EXPECT_EQ(*t.with_key(0, 7), *t.intern(std::vector<std::uint32_t>{7}));
  EXPECT_EQ(*t.without_key(indexed, 4095), *t.intern(std::vector<std::uint32_t>{7}));
}

TEST(KeyDirectoryTest, PacksWhatFitsAndOverflowsTheRest) {
  PropTable<RecordLoc> d(true);
  // Every field is at its largest packable value: 32 bits of segment, 40 of offset and 24 of
  // length.
  const RecordLoc edge{(std::uint64_t{1} << 32) - 1, (std::uint64_t{1} << 40) - 1, (1u << 24) - 1};
  ASSERT_TRUE(d.set(kNode, 1, PropKeyId(1), edge));
  EXPECT_EQ(d.get(kNode, 1, PropKeyId(1)), edge);
  EXPECT_EQ(d.count(), 1u);
  // Each of these goes one past the limit in a single field, first segment, then offset, then
  // length.
  const RecordLoc wide[] = {
      {std::uint64_t{1} << 32, 0, 1},
      {0, std::uint64_t{1} << 40, 1},
      {0, 0, 1u << 24},
  };
  for (const RecordLoc& loc : wide) {
    // The first pass replaces the packed edge location, so the packed entry has to disappear as
    // the overflow entry appears; otherwise the key would exist twice and count() would stay at 1.
    auto prev = d.set(kNode, 1, PropKeyId(1), loc);
    ASSERT_TRUE(prev);
    EXPECT_FALSE(d.get(kNode, 1, PropKeyId(1)));
    EXPECT_EQ(d.get_overflow(make_key(kNode, 1, PropKeyId(1))), loc);
    EXPECT_EQ(d.count(), 0u);
  }
  // A packed location replaces the overflow entry.
  EXPECT_EQ(*d.set(kNode, 1, PropKeyId(1), RecordLoc{2, 3, 4}), wide[2]);
  EXPECT_TRUE(d.overflow().empty());
  EXPECT_EQ(d.count(), 1u);
  ASSERT_TRUE(d.set(kNode, 1, PropKeyId(0), wide[0]));
  ASSERT_TRUE(d.set(kNode, 1, PropKeyId(5), RecordLoc{1, 1, 1}));
  // Key 0 sits in the overflow map and keys 1 and 5 are packed, yet the owner's keys must come out
  // merged in ascending order.
  EXPECT_EQ(d.owner_keys(kNode, 1), (std::vector<PropertyKey>{make_key(kNode, 1, PropKeyId(0)), make_key(kNode, 1, PropKeyId(1)),
                                                               make_key(kNode, 1, PropKeyId(5))}));
  std::vector<RecordLoc> all;
  d.for_each([&](const PropertyKey&, const RecordLoc& loc) { all.push_back(loc); });
  // for_each visits the packed entries first and the overflow after them, so key 0 comes last here
  // despite being the smallest.
  EXPECT_EQ(all, (std::vector<RecordLoc>{{2, 3, 4}, {1, 1, 1}, wide[0]}));
  EXPECT_EQ(d.remove(kNode, 1, PropKeyId(0)), wide[0]);
  EXPECT_TRUE(d.overflow().empty());
}


// Locations of every width: held beside their owner, at the edge of what fits
// there, too wide for it on each field, too wide to pack at all.
const RecordLoc kInPlace{3, 100, 20};
// The largest values held beside the owner: 19 bits of segment, 32 of offset and 12 of length, 63
// bits together. The next three constants each pass one of these limits by one but still pack.
const RecordLoc kInPlaceEdge{(1u << 19) - 1, (std::uint64_t{1} << 32) - 1, 4095};
const RecordLoc kWideSegment{1u << 19, 100, 20};
const RecordLoc kWideOffset{3, std::uint64_t{1} << 32, 20};
const RecordLoc kLong{3, 100, 4096};
const RecordLoc kUnpacked{std::uint64_t{1} << 32, 0, 1};

TEST(LocListTest, HoldsALoneLocationInPlaceWhenItFits) {
  const struct {
    RecordLoc loc;
    bool in_place;
  } cases[] = {{kInPlace, true},     {kInPlaceEdge, true}, {{0, 0, 0}, true},
               {kWideSegment, false}, {kWideOffset, false}, {kLong, false}};
  for (const auto& c : cases) {
    PackedLoc p = PackedLoc::pack(c.loc);
    // A list of one either sits in place and reports no memory, or has storage of its own. The
    // all-zero location must still give size 1, so it can't be confused with an empty list.
    const LocList one = LocList::taking(std::span<PackedLoc>(&p, 1));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one.is_inline(), c.in_place) << debug_string(c.loc);
    EXPECT_EQ(one.memory_bytes() == 0, c.in_place) << debug_string(c.loc);
    EXPECT_EQ(one[0].unpack(), c.loc);
  }
}

using LocModel = std::map<PropertyKey, RecordLoc>;

// Every read of the directory against the model, over owners 0 to 11 of
// both kinds.
void expect_same(const PropTable<RecordLoc>& d, const LocModel& model) {
  std::vector<std::pair<PropertyKey, RecordLoc>> seen;
  d.for_each([&](const PropertyKey& k, const RecordLoc& loc) { seen.emplace_back(k, loc); });
  // Overflow entries come after the packed ones in for_each, so the result is sorted by key before
  // it is compared with the map.
  std::ranges::sort(seen, {}, &std::pair<PropertyKey, RecordLoc>::first);
  EXPECT_EQ(seen, (std::vector<std::pair<PropertyKey, RecordLoc>>(model.begin(), model.end())));
  std::uint64_t packed = 0;
  // count() covers packed locations only, so the ones that don't fit are left out of the expected
  // number.
  for (const auto& [k, loc] : model) packed += PackedLoc::fits(loc) ? 1 : 0;
  EXPECT_EQ(d.count(), packed);
  for (OwnerKind kind : {kNode, kRel}) {
    for (std::uint64_t id = 0; id < 12; ++id) {
      std::vector<PropertyKey> want;
      for (std::uint32_t key : {0u, 1u, 2u, 3u, 4u, 5u, 9u, 5000u}) {
        const PropertyKey pk = make_key(kind, id, PropKeyId(key));
        const auto it = model.find(pk);
        // A present key is asked of the side that should hold it, get() or the overflow. For an
        // absent key a default RecordLoc is tested instead.
        const auto got = PackedLoc::fits(it == model.end() ? RecordLoc{} : it->second)
                             ? d.get(kind, id, PropKeyId(key))
                             : d.get_overflow(pk);
        EXPECT_EQ(got, it == model.end() ? std::nullopt : std::optional<RecordLoc>(it->second)) << debug_string(pk);
        if (it != model.end()) want.push_back(pk);
      }
      EXPECT_EQ(d.owner_keys(kind, id), want) << id;
    }
  }
}

class KeyDirectoryLayoutTest : public ::testing::TestWithParam<bool> {};

// One owner moves between no location, one held in place, one too wide for
// that, and several in a block, beside neighbours that must not change; the
// directory matches a map after every step.
TEST_P(KeyDirectoryLayoutTest, LoneAndBlockLocationsMeet) {
  struct Step {
    std::uint32_t key;
    std::optional<RecordLoc> loc;  // none removes
  };
  // Applied to node owner 7: the fresh entries go in with a single set_fresh, then the steps run
  // one at a time. An empty fresh list skips the seeding.
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::uint32_t, RecordLoc>> fresh;  // set_fresh first
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"one in place", {}, {{1, kInPlace}}},
      {"one at the edge of its place", {}, {{1, kInPlaceEdge}}},
      {"one too wide for its place", {}, {{1, kWideSegment}, {1, kWideOffset}, {1, kLong}}},
      {"one replaced between place and block", {}, {{1, kInPlace}, {1, kLong}, {1, kInPlaceEdge}, {1, std::nullopt}}},
      {"one grows to two and three", {}, {{5, kInPlace}, {2, kInPlaceEdge}, {9, kLong}}},
      {"two shrink to one in place and none", {}, {{1, kLong}, {2, kInPlace}, {1, std::nullopt}, {2, std::nullopt}}},
      {"two shrink to one too wide", {}, {{1, kInPlace}, {2, kWideOffset}, {1, std::nullopt}, {2, std::nullopt}}},
      {"three lose the middle first", {}, {{1, kInPlace}, {2, kInPlace}, {3, kInPlace}, {2, std::nullopt},
                                           {1, std::nullopt}, {3, std::nullopt}}},
      {"a replaced one of two", {}, {{1, kInPlace}, {2, kInPlace}, {2, kLong}, {1, kInPlaceEdge}}},
      {"unpacked beside packed", {}, {{1, kUnpacked}, {2, kInPlace}, {1, kInPlace}, {2, std::nullopt},
                                      {1, kUnpacked}, {1, std::nullopt}}},
      {"removals of what is not there", {}, {{1, std::nullopt}, {1, kInPlace}, {2, std::nullopt}}},
      {"seeded with one", {{1, kInPlace}}, {{2, kInPlace}, {1, std::nullopt}, {2, std::nullopt}}},
      {"seeded with one too wide", {{3, kWideSegment}}, {{3, kInPlace}, {3, std::nullopt}}},
      {"seeded with two", {{1, kLong}, {4, kInPlace}}, {{1, std::nullopt}, {4, kWideSegment}, {4, kInPlace}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PropTable<RecordLoc> d(GetParam());
    LocModel model;
    // ASSERT_TRUE leaves only this lambda, not the test, so after a failed set the model keeps its
    // old entry and the case carries on.
    const auto set = [&](OwnerKind kind, std::uint64_t id, std::uint32_t key, const RecordLoc& loc) {
      const PropertyKey pk = make_key(kind, id, PropKeyId(key));
      const auto prev = d.set(kind, id, PropKeyId(key), loc);
      ASSERT_TRUE(prev);
      const auto it = model.find(pk);
      EXPECT_EQ(*prev, it == model.end() ? std::nullopt : std::optional<RecordLoc>(it->second));
      model[pk] = loc;
    };
    set(kNode, 6, 1, kInPlace);
    set(kNode, 8, 1, kLong);
    set(kNode, 8, 2, kInPlace);
    set(kRel, 7, 1, kInPlaceEdge);
    // Nodes 6 and 8 now lie on either side of node 7, and the kRel owner 7 shares its id. Node 7
    // itself is still empty, as set_fresh requires.
    if (!c.fresh.empty()) {
      std::vector<std::uint32_t> keys;
      std::vector<RecordLoc> locs;
      for (const auto& [k, loc] : c.fresh) {
        keys.push_back(k);
        locs.push_back(loc);
        model[make_key(kNode, 7, PropKeyId(k))] = loc;
      }
      const auto taken = d.set_fresh(kNode, 7, keys, locs);
      ASSERT_TRUE(taken);
      ASSERT_TRUE(*taken);
    }
    expect_same(d, model);
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.key);
      if (s.loc) {
        set(kNode, 7, s.key, *s.loc);
      } else {
        const PropertyKey pk = make_key(kNode, 7, PropKeyId(s.key));
        const auto it = model.find(pk);
        EXPECT_EQ(d.remove(kNode, 7, PropKeyId(s.key)),
                  it == model.end() ? std::nullopt : std::optional<RecordLoc>(it->second));
        // Erasing by key does nothing when the key is absent, which the case that removes missing
        // keys relies on.
        model.erase(pk);
      }
      expect_same(d, model);
    }
  }
}

// Random sets, removals and seeded owners over many owners, with locations
// of every width, against a map; a small shape table sends some owners to
// their own key lists.
TEST_P(KeyDirectoryLayoutTest, ManyOwnersMatchAMap) {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE("QDB_TEST_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const RecordLoc widths[] = {kInPlace, kInPlaceEdge, kWideSegment, kWideOffset, kLong, kUnpacked};
  const auto random_loc = [&] {
    RecordLoc loc = widths[rng() % 6];
    // The small reductions cross limits: a length of 4096 may become 4095, and an offset of 1 <<
    // 32 may drop just below it. Some locations from the wide constants therefore fit in place
    // after all.
    loc.len = loc.len - static_cast<std::uint32_t>(rng() % 2);
    loc.offset -= rng() % 8;
    return loc;
  };
  PropTable<RecordLoc> d(GetParam(), 24);
  LocModel model;
  for (int step = 0; step < 8000; ++step) {
    const OwnerKind kind = rng() % 2 == 0 ? kNode : kRel;
    const std::uint64_t id = rng() % 12;
    const ElementRef owner{kind, id};
    const auto first = model.lower_bound(PropertyKey{owner, PropKeyId(0)});
    // The end check must come first, because the iterator can't be read there. Otherwise the first
    // entry at or after key 0 belongs to this owner or proves that it has none.
    const bool empty_owner = first == model.end() || first->first.owner != owner;
    if (empty_owner && rng() % 4 == 0) {
      std::vector<std::uint32_t> keys;
      std::vector<RecordLoc> locs;
      for (std::uint32_t k : {0u, 2u, 3u, 5000u}) {
        if (rng() % 2 == 0) {
          keys.push_back(k);
          locs.push_back(random_loc());
        }
      }
      const auto taken = d.set_fresh(kind, id, keys, locs);
      ASSERT_TRUE(taken);
      if (*taken) {
        for (std::size_t i = 0; i < keys.size(); ++i) model[make_key(kind, id, PropKeyId(keys[i]))] = locs[i];
      }
      continue;
    }
    const std::uint32_t key = std::array{0u, 1u, 2u, 3u, 5000u}[rng() % 5];
    const PropertyKey pk = make_key(kind, id, PropKeyId(key));
    const auto it = model.find(pk);
    const auto before = it == model.end() ? std::nullopt : std::optional<RecordLoc>(it->second);
    if (rng() % 3 == 0) {
      ASSERT_EQ(d.remove(kind, id, PropKeyId(key)), before);
      model.erase(pk);
    } else {
      const RecordLoc loc = random_loc();
      const auto prev = d.set(kind, id, PropKeyId(key), loc);
      ASSERT_TRUE(prev);
      ASSERT_EQ(*prev, before);
      model[pk] = loc;
    }
    // A full comparison walks the directory and looks up 8 keys for each of 24 owners, so it runs
    // only now and then; the previous values returned are checked on every set and remove.
    if (step % 500 == 0) expect_same(d, model);
    // expect_same reports failures without ending the test, so this stops the run at the first
    // divergence.
    if (HasFailure()) return;
  }
  expect_same(d, model);
}

INSTANTIATE_TEST_SUITE_P(Layouts, KeyDirectoryLayoutTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Shapes" : "Dense"; });

}  // namespace
}  // namespace qdb

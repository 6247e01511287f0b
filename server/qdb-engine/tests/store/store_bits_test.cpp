/*
 * Checks the bit-packed containers under the graph store against values worked out by hand and
 * against plain vectors. The fixed cases pin the bit layout, the widening of fields, removal and
 * refusals. The random cases apply the same operation to a packed container and to a model, then
 * compare the two, with the seed added to the trace so that a failing run can be repeated. Fields
 * grow to fit the largest value stored, so many tests store small values first and then check that
 * they survive a wider one.
 */
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec_samples.h"
#include "store/adjacency.h"
#include "store/bits.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

RelRecord rec(std::uint64_t s, std::uint64_t t, std::uint32_t type) { return {NodeId(s), NodeId(t), RelTypeId(type)}; }

// An entry of only an id, as the tests of the lists' order use.
Result<> push_id(PackedAdjacency& a, AdjDirection dir, std::uint64_t id, std::uint32_t min_width) {
  // Type and neighbour are zero with minimum widths of 0, so they take no bits and the entry is as
  // wide as its id.
  return a.push(dir, AdjEntry{RelId(id), RelTypeId(0), NodeId(0)}, AdjWidths{min_width, 0, 0});
}

std::vector<std::uint64_t> ids_of(AdjacencyIter it) {
  std::vector<std::uint64_t> out;
  RelId r;
  while (it.next(r)) out.push_back(r.value);
  return out;
}

TEST(PackedSlotsTest, FirstEntryLayout) {
  PackedSlots t;
  ASSERT_TRUE(t.push(rec(0, 1, 0)));
  EXPECT_EQ(t.type_bits(), 1u);
  // The entry takes 1 flag bit, 1 type bit and 2 ids of 1 bit, four bits in all, which is what the
  // mask 0xF below covers. The flag is bit 0 and the target bit 3.
  EXPECT_EQ(t.id_bits(), 1u);
  // live, type 0, source 0, target 1
  EXPECT_EQ(t.words()[0] & 0xF, 0b1001u);
  EXPECT_EQ(t.get(0), rec(0, 1, 0));
}

TEST(PackedSlotsTest, WideningKeepsEarlierEntries) {
  PackedSlots t;
  ASSERT_TRUE(t.push(rec(0, 1, 0)));
  ASSERT_TRUE(t.push(rec(1, 0, 1)));
  ASSERT_TRUE(t.push(rec(2, 3, 5)));
  // Type 5 is 0b101 and needs three bits, so the third push had to rewrite the first two entries,
  // stored with one type bit.
  EXPECT_EQ(t.type_bits(), 3u);
  EXPECT_EQ(t.get(0), rec(0, 1, 0));
  EXPECT_EQ(t.get(1), rec(1, 0, 1));
  EXPECT_EQ(t.get(2), rec(2, 3, 5));
  // Fields wider than a word's remainder, and entries wider than 64 bits.
  const RelRecord big = rec((std::uint64_t{1} << 40) - 1, std::uint64_t{1} << 39, 0xFFFFFFFFu);
  // Both ends need 40 bits and the type 32, so an entry grows to 1 + 32 + 2 * 40 = 113 bits and
  // spans at least two words.
  ASSERT_TRUE(t.push(big));
  EXPECT_EQ(t.type_bits(), 32u);
  EXPECT_EQ(t.id_bits(), 40u);
  EXPECT_EQ(t.get(3), big);
  EXPECT_EQ(t.get(2), rec(2, 3, 5));
  EXPECT_EQ(t.get(0), rec(0, 1, 0));
}

TEST(PackedSlotsTest, AbsentEntries) {
  PackedSlots t;
  EXPECT_FALSE(t.get(0));
  ASSERT_TRUE(t.ensure_len(10));
  EXPECT_EQ(t.count(), 10u);
  for (std::uint64_t i = 0; i < 10; ++i) EXPECT_FALSE(t.get(i)) << i;
  EXPECT_FALSE(t.get(10));
  // grow widens the fields for this record first, so that set finds room for its values; push
  // needs no such call.
  t.grow(rec(7, 9, 2));
  t.set(7, rec(7, 9, 2));
  EXPECT_EQ(t.get(7), rec(7, 9, 2));
  t.set(7, std::nullopt);
  EXPECT_FALSE(t.get(7));
  // Clearing an entry zeroes its type and ids too, not just the live flag.
  for (std::uint64_t w : t.words()) EXPECT_EQ(w, 0u);
}

TEST(PackedSlotsTest, RefusesTablesBeyondAddressableBits) {
  PackedSlots t;
  // At the four bits of the smallest filled entry, 2^62 entries would take 2^64 bits, more than a
  // 64-bit bit position can express. The refusal must leave the table empty.
  auto r = t.ensure_len(std::uint64_t{1} << 62);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineError::Kind::Query);
  EXPECT_EQ(t.count(), 0u);
}

// Random widths and rewrites against a plain vector.
TEST(PackedSlotsTest, MatchesAPlainVector) {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE("QDB_TEST_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  PackedSlots t;
  std::vector<std::optional<RelRecord>> model;
  for (int step = 0; step < 3000; ++step) {
    const auto bits = static_cast<unsigned>(rng() % 64);
    // Zero bits is a case of its own because shifting a 64-bit value by 64 is undefined. With bits
    // = 8 the mask is ~0 >> 56 = 0xFF.
    const std::uint64_t mask = bits == 0 ? 0 : (~std::uint64_t{0} >> (64 - bits));
    const RelRecord r = rec(rng() & mask, rng() & mask, static_cast<std::uint32_t>(rng()) >> (rng() % 32));
    if (rng() % 3 == 0 && !model.empty()) {
      const std::uint64_t i = rng() % model.size();
      if (rng() % 2 == 0) {
        t.set(i, std::nullopt);
        model[i].reset();
      } else {
        t.grow(r);
        t.set(i, r);
        model[i] = r;
      }
    } else {
      // push returns the index of the new entry. Deleted entries keep their place in both
      // containers, so that index equals the model's size before the push.
      ASSERT_EQ(*t.push(r), model.size());
      model.push_back(r);
    }
  }
  for (std::size_t i = 0; i < model.size(); ++i) ASSERT_EQ(t.get(i), model[i]) << i;
}

// Counting by type reads only each entry's flag and type bits: entries that
// cross words, deleted entries, widened types, and a type wider than any
// stored all count as a walk over get() does.
TEST(PackedSlotsTest, CountsLiveEntriesOfTypesAsTheModel) {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE("QDB_TEST_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  PackedSlots t;
  std::vector<std::optional<RelRecord>> model;
  const auto model_count = [&](std::span<const RelTypeId> types) {
    std::uint64_t n = 0;
    for (const auto& r : model) n += r && std::ranges::find(types, r->type) != types.end();
    return n;
  };
  for (int round = 0; round < 4; ++round) {
    for (int step = 0; step < 2000; ++step) {
      // The ends take up to 7, 16, 25 and 34 bits over the rounds, and the types run below 3, 7,
      // 11 and 15. The table is kept between rounds, so old entries are widened along with the new
      // ones.
      const std::uint64_t ends = (std::uint64_t{1} << (7 + 9 * round)) - 1;
      const RelRecord r = rec(rng() & ends, rng() & ends, static_cast<std::uint32_t>(rng() % (3 + 4 * round)));
      if (rng() % 4 == 0 && !model.empty()) {
        const std::uint64_t i = rng() % model.size();
        t.set(i, std::nullopt);
        model[i].reset();
      } else {
        ASSERT_EQ(*t.push(r), model.size());
        model.push_back(r);
      }
    }
    // Type 1 << 20 has only zeros in its low bits, so a comparison cut to the stored type width
    // would mistake it for type 0.
    for (const std::vector<RelTypeId>& types :
         {std::vector<RelTypeId>{RelTypeId(0)}, std::vector<RelTypeId>{RelTypeId(2)},
          std::vector<RelTypeId>{RelTypeId(1), RelTypeId(3), RelTypeId(4)},
          std::vector<RelTypeId>{RelTypeId(1u << 20)}, std::vector<RelTypeId>{RelTypeId(0), RelTypeId(1u << 20)}}) {
      EXPECT_EQ(t.count_live_of_types(types), model_count(types)) << "round " << round << ", " << types.size()
                                                                   << " types from " << types[0].value;
    }
  }
}

TEST(PackedAdjacencyTest, IteratesOutgoingThenIncoming) {
  PackedAdjacency a;
  ASSERT_TRUE(push_id(a, AdjDirection::Outgoing, 3, 2));
  ASSERT_TRUE(push_id(a, AdjDirection::Outgoing, 9, 2));
  ASSERT_TRUE(push_id(a, AdjDirection::Incoming, 4, 2));
  EXPECT_EQ(ids_of(AdjacencyIter(a, AdjDirection::Both)), (std::vector<std::uint64_t>{3, 9, 4}));
  EXPECT_EQ(ids_of(AdjacencyIter(a, AdjDirection::Outgoing)), (std::vector<std::uint64_t>{3, 9}));
  EXPECT_EQ(ids_of(AdjacencyIter(a, AdjDirection::Incoming)), (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(AdjacencyIter(a, AdjDirection::Both).count(), 3u);
}

TEST(PackedAdjacencyTest, RemovalKeepsOrderAndReleasesWhenEmpty) {
  PackedAdjacency a;
  for (std::uint64_t id : {1, 2, 3}) ASSERT_TRUE(push_id(a, AdjDirection::Outgoing, id, 2));
  ASSERT_TRUE(push_id(a, AdjDirection::Incoming, 7, 2));
  ASSERT_TRUE(push_id(a, AdjDirection::Incoming, 8, 2));
  EXPECT_TRUE(a.remove(AdjDirection::Outgoing, RelId(2)));
  EXPECT_FALSE(a.remove(AdjDirection::Outgoing, RelId(7)));  // only in the incoming list
  EXPECT_EQ(ids_of(AdjacencyIter(a, AdjDirection::Both)), (std::vector<std::uint64_t>{1, 3, 7, 8}));
  // Emptying the outgoing list while the incoming one still has entries checks that the latter are
  // found at their new place.
  for (std::uint64_t id : {1, 3}) EXPECT_TRUE(a.remove(AdjDirection::Outgoing, RelId(id)));
  EXPECT_TRUE(a.remove(AdjDirection::Incoming, RelId(7)));
  EXPECT_EQ(ids_of(AdjacencyIter(a, AdjDirection::Both)), (std::vector<std::uint64_t>{8}));
  EXPECT_TRUE(a.remove(AdjDirection::Incoming, RelId(8)));
  EXPECT_EQ(a.header(), 0u);
  EXPECT_EQ(a.words(), nullptr);
}

TEST(PackedAdjacencyTest, WidensForLargerIds) {
  PackedAdjacency a;
  // Ids up to 39 fit in six bits, so the requested minimum of 8 decides the width until the 20-bit
  // id arrives.
  for (std::uint64_t id = 0; id < 40; ++id) {
    ASSERT_TRUE(push_id(a, id % 3 == 0 ? AdjDirection::Incoming : AdjDirection::Outgoing, id, 8));
  }
  EXPECT_EQ(a.widths().rel, 8u);
  ASSERT_TRUE(push_id(a, AdjDirection::Outgoing, (1u << 20) - 1, 8));
  EXPECT_GE(a.widths().rel, 20u);
  std::vector<std::uint64_t> out, in;
  for (std::uint64_t id = 0; id < 40; ++id) (id % 3 == 0 ? in : out).push_back(id);
  out.push_back((1u << 20) - 1);
  EXPECT_EQ(ids_of(AdjacencyIter(a, AdjDirection::Outgoing)), out);
  EXPECT_EQ(ids_of(AdjacencyIter(a, AdjDirection::Incoming)), in);
}

TEST(PackedAdjacencyTest, FullDirectionRefusesAndChangesNothing) {
#ifndef NDEBUG
  GTEST_SKIP() << "half a billion pushes: optimised builds only";
#endif
  PackedAdjacency a;
  // Entries of one bit keep the full list at 64 MiB.
  a.repack(AdjWidths{1, 0, 0}, PackedAdjacency::kMaxPerDirection);
  // The ids alternate between 0 and 1 to stay within one bit; push accepts repeated ids.
  for (std::uint32_t k = 0; k < PackedAdjacency::kMaxPerDirection; ++k) {
    ASSERT_TRUE(push_id(a, AdjDirection::Outgoing, k & 1, 1));
  }
  // Taken once the list is full, to show that the refused push leaves the header as it was.
  const std::uint64_t header = a.header();
  auto r = push_id(a, AdjDirection::Outgoing, 1, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "a node can hold at most 536870911 relationships in one direction");
  EXPECT_EQ(a.header(), header);
  // The limit applies to one direction at a time, so the incoming list still accepts an entry.
  EXPECT_TRUE(push_id(a, AdjDirection::Incoming, 0, 1));
}

// Random pushes and removals against two plain lists of entries, whose
// fields range from 0 to 64 bits (32 for types), so entries of one word and
// of more than one both occur and every field widens in turn.
TEST(PackedAdjacencyTest, MatchesPlainLists) {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE("QDB_TEST_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  PackedAdjacency a;
  std::vector<AdjEntry> lists[2];
  // Draws a bit count first and then a value of at most that many bits, which makes short values
  // common. Zero bits is handled apart, as a shift by 64 is undefined.
  const auto value = [&](std::uint32_t most_bits) {
    const std::uint32_t bits = static_cast<std::uint32_t>(rng() % (most_bits + 1));
    return bits == 0 ? 0 : rng() >> (64 - bits);
  };
  for (int step = 0; step < 4000; ++step) {
    // The casts of d below rely on Outgoing being 0 and Incoming being 1, the order in which
    // for_each fills got.
    const auto d = static_cast<int>(rng() % 2);
    auto& list = lists[d];
    if (rng() % 3 == 0 && !list.empty()) {
      const RelId id = list[rng() % list.size()].rel;
      ASSERT_TRUE(a.remove(static_cast<AdjDirection>(d), id));
      // Ids can repeat within a list with other types or neighbours. The model drops the first
      // match, so remove has to take the first one as well.
      list.erase(std::find_if(list.begin(), list.end(), [&](const AdjEntry& e) { return e.rel == id; }));
    } else {
      // Small values most of the time, as the widths only grow.
      const std::uint32_t most = step < 3000 ? 20 : 64;
      const AdjEntry e{RelId(value(most)), RelTypeId(static_cast<std::uint32_t>(value(std::min(most, 32u)))),
                       NodeId(value(most))};
      ASSERT_TRUE(a.push(static_cast<AdjDirection>(d), e, AdjWidths{2, 0, 1}));
      list.push_back(e);
    }
    std::vector<AdjEntry> got[2];
    a.for_each(AdjDirection::Both, [&](const AdjEntry& e, bool in) { got[in ? 1 : 0].push_back(e); });
    ASSERT_EQ(got[0], lists[0]) << "step " << step;
    ASSERT_EQ(got[1], lists[1]) << "step " << step;
    for (int k = 0; k < 2; ++k) {
      std::vector<std::uint64_t> ids;
      for (const AdjEntry& e : lists[k]) ids.push_back(e.rel.value);
      ASSERT_EQ(ids_of(AdjacencyIter(a, static_cast<AdjDirection>(k))), ids) << "step " << step;
    }
    if (!lists[1].empty()) {
      // in_at counts from the start of the incoming list, not from the first outgoing entry.
      ASSERT_EQ(a.in_at(static_cast<std::uint32_t>(lists[1].size() - 1)), lists[1].back());
    }
    // All entries at the current width must fit in the words held, at 64 bits a word.
    ASSERT_LE((lists[0].size() + lists[1].size()) * a.widths().entry(), a.word_count() * 64);
  }
}

TEST(LabelListTest, InsertAndRemoveKeepOrder) {
  LabelList l = LabelList::of(std::vector<LabelId>{LabelId(2), LabelId(9)});
  EXPECT_TRUE(l.insert(LabelId(5)));
  EXPECT_FALSE(l.insert(LabelId(5)));
  EXPECT_EQ(std::vector<LabelId>(l.labels().begin(), l.labels().end()),
            (std::vector<LabelId>{LabelId(2), LabelId(5), LabelId(9)}));
  LabelList e;
  // Absent and empty are different states: a default list is not present, while one emptied by
  // remove stays present with size 0.
  EXPECT_FALSE(e.present());
  EXPECT_TRUE(e.insert(LabelId(1)));
  EXPECT_EQ(e.size(), 1u);
  EXPECT_TRUE(e.remove(LabelId(1)));
  EXPECT_TRUE(e.present());  // a live node without labels
  EXPECT_EQ(e.size(), 0u);
  EXPECT_FALSE(e.remove(LabelId(1)));
}

}  // namespace
}  // namespace qdb

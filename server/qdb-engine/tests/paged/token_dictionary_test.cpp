/*
 * Checks the token dictionary by applying the same changes to it and to a plain in-memory model,
 * then comparing both after flushes, failed flushes and reopens. A flush takes a copy, writes it
 * into a new generation and hands the result back to the live dictionary, which decides how many
 * names count as published. Names below that count, or held by a running flush, can no longer be
 * truncated. Further tests pin the stored bytes, the size limits, the retry after a failed flush
 * and the error for each kind of damaged store.
 */
#include "paged/token_dictionary.h"

#include <random>

#include <gtest/gtest.h>

#include "paged/segments.h"
#include "structs_test_util.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::outcome;
using testing::StoreHarness;
using Bytes = std::vector<std::uint8_t>;

// What a dictionary holds: names per kind, label sets and shapes from id 0.
struct DictModel {
  // The outer index is the TokenKind cast to a number, the inner index is the token's id.
  std::array<std::vector<std::string>, 3> names;
  // Both set tables hold the empty set as id 0 before anything is interned, so the first other set
  // gets id 1.
  std::vector<TokenSet> label_sets{TokenSet{}};
  std::vector<TokenSet> shapes{TokenSet{}};
};

::testing::AssertionResult holds(const TokenDictionary& d, const DictModel& m) {
  // Checks both directions, id to entry and entry to id. Sizes are compared first, which keeps the
  // model's indexing in range.
  for (std::size_t k = 0; k < 3; ++k) {
    const TokenTable& t = d.tokens(static_cast<TokenKind>(k));
    if (t.size() != m.names[k].size()) {
      return ::testing::AssertionFailure() << "kind " << k << " has " << t.size() << " names, model " << m.names[k].size();
    }
    for (std::uint32_t id = 0; id < t.size(); ++id) {
      if (t.name(id) != m.names[k][id]) return ::testing::AssertionFailure() << "kind " << k << " id " << id;
      if (t.lookup(m.names[k][id]) != id) return ::testing::AssertionFailure() << "lookup of " << m.names[k][id];
    }
  }
  for (const auto& [table, sets] : {std::pair{&d.label_sets(), &m.label_sets}, std::pair{&d.shapes(), &m.shapes}}) {
    if (table->size() != sets->size()) return ::testing::AssertionFailure() << "set table size " << table->size();
    for (std::uint32_t id = 0; id < sets->size(); ++id) {
      if (table->set(id) != (*sets)[id]) return ::testing::AssertionFailure() << "set " << id;
      if (table->lookup((*sets)[id]) != id) return ::testing::AssertionFailure() << "lookup of set " << id;
    }
  }
  return ::testing::AssertionSuccess();
}

// The callback runs after the copy is taken, so its changes reach the live dictionary but not the
// generation being written. Returns whether the flush succeeded.
bool flush_dictionary(StoreHarness& h, TokenDictionary& live, const std::function<void()>& during = {}) {
  TokenDictionary copy = live.flush_copy();
  if (during) during();
  auto r = h.flush([&](GenerationBuilder& b) -> Result<> {
    QDB_TRY(write_dictionary(copy, b));
    return {};
  });
  // Called after a failure as well: until then the copy's names stay protected from truncation,
  // and only a success raises the published counts.
  live.end_flush(copy, r.has_value());
  return r.has_value();
}

// A load error is recorded as a test failure and an empty dictionary returned, so the caller never
// dereferences an error.
TokenDictionary load(StoreHarness& h) {
  auto d = TokenDictionary::load(h.view());
  EXPECT_TRUE(d) << d.error().to_string();
  return d ? std::move(*d) : TokenDictionary{};
}

TEST(TokenDictionary, RandomOperationsMatchAModel) {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  StoreHarness h;
  TokenDictionary dict = load(h);
  // The model follows the live dictionary, while published holds what the last successful flush
  // wrote and is what a reopen without a flush must bring back.
  DictModel model, published;
  const DictModel* flushing = nullptr;  // what a running flush writes
  auto name = [&] {
    // Seven stems times forty numbers give 280 names, few enough that interning often meets a name
    // already held.
    static const char* stems[] = {"Person", "KNOWS", "name", "é", "日本", "", "x"};
    return std::string(stems[rng() % 7]) + std::to_string(rng() % 40);
  };
  auto ids = [&] {
    std::vector<std::uint32_t> v(rng() % 5);
    // About two thirds of the members fall in 0 to 8, which yields duplicates within a list and
    // repeated sets; the rest span the full 32 bits.
    for (auto& x : v) x = rng() % 3 == 0 ? static_cast<std::uint32_t>(rng()) : static_cast<std::uint32_t>(rng() % 9);
    return v;
  };
  auto step = [&] {
    const std::uint64_t k = rng() % 3;
    switch (rng() % 5) {
      case 0:
      case 1: {
        const std::string n = name();
        const auto id = dict.intern_token(static_cast<TokenKind>(k), n);
        ASSERT_TRUE(id);
        auto& names = model.names[k];
        const auto it = std::find(names.begin(), names.end(), n);
        // For a new name the search ends at end(), so the expected id is the current count: with
        // three names held, the next must get id 3.
        ASSERT_EQ(*id, it - names.begin());
        if (it == names.end()) names.push_back(n);
        break;
      }
      case 2: {
        auto& table = rng() % 2 == 0 ? dict.label_sets() : dict.shapes();
        // Comparing addresses picks the model vector that belongs to the table drawn above.
        auto& sets = &table == &dict.label_sets() ? model.label_sets : model.shapes;
        auto v = ids();
        const auto id = table.intern(v);
        ASSERT_TRUE(id);
        // The table was given the raw list; the model sorts and deduplicates it here, so lists
        // with the same members must share one id.
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
        const auto it = std::find(sets.begin(), sets.end(), v);
        ASSERT_EQ(*id, it - sets.begin());
        if (it == sets.end()) sets.push_back(v);
        break;
      }
      default: {  // take back some unpublished tokens
        auto& names = model.names[k];
        // The lowest size truncation may reach: the published count or, during a flush, the size
        // of the snapshot being written if that is larger.
        std::uint64_t floor = dict.published(static_cast<TokenKind>(k));
        if (flushing != nullptr) floor = std::max<std::uint64_t>(floor, flushing->names[k].size());
        // Draws from floor to the current size inclusive: floor 4 and size 6 give 4, 5 or 6. The
        // added 1 keeps the modulus above zero when nothing is unpublished, and truncation then
        // changes nothing.
        const std::uint64_t to = floor + rng() % (names.size() - floor + 1);
        ASSERT_TRUE(dict.truncate(static_cast<TokenKind>(k), to));
        names.resize(to);
        // At floor 0 there is no smaller size to refuse, and the unsigned subtraction would wrap.
        if (floor > 0) {
          EXPECT_FALSE(dict.truncate(static_cast<TokenKind>(k), floor - 1));
        }
        break;
      }
    }
  };
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int ops = static_cast<int>(rng() % 20);
    for (int i = 0; i < ops; ++i) step();
    ASSERT_TRUE(holds(dict, model));
    switch (rng() % 4) {
      case 0: {  // commits go on while the flush writes
        // Taken before the flush copies the dictionary, with no change in between, so it equals
        // what gets written. The steps run during the flush change only the model, which is why
        // published becomes this snapshot and not the model.
        const DictModel frozen = model;
        flushing = &frozen;
        ASSERT_TRUE(flush_dictionary(h, dict, [&] {
          for (int i = 0; i < 5; ++i) step();
        }));
        flushing = nullptr;
        published = frozen;
        break;
      }
      case 1: {
        const DictModel frozen = model;
        h.fs->add_fault(Fault::on(FsOp::Write).with_error(ENOSPC));
        // Either outcome is accepted. On failure published stays as it was, and the model is
        // untouched because the live dictionary keeps its unpublished names.
        if (flush_dictionary(h, dict)) published = frozen;
        h.fs->clear_faults();
        break;
      }
      case 2:
        ASSERT_TRUE(flush_dictionary(h, dict));
        published = model;
        // Everything was just flushed, so the reloaded dictionary must equal the model whichever
        // flag is drawn.
        h.reopen(rng() % 2 == 0);
        dict = load(h);
        break;
      default:
        // No flush precedes this reopen, so changes since the last successful one are lost and the
        // model falls back to published.
        h.reopen(true);
        dict = load(h);
        model = published;
        break;
    }
    ASSERT_TRUE(holds(dict, model));
    // Names interned during a flush, or left over from a failed one, must not be counted as
    // published.
    for (std::size_t k = 0; k < 3; ++k) ASSERT_EQ(dict.published(static_cast<TokenKind>(k)), published.names[k].size());
  }
}

TEST(TokenDictionary, StoreBytes) {
  StoreHarness h;
  TokenDictionary d = load(h);
  // An empty dictionary writes nothing.
  ASSERT_TRUE(flush_dictionary(h, d));
  EXPECT_TRUE(h.view().generation->manifest.stores.empty());
  ASSERT_TRUE(d.intern_token(TokenKind::Label, "A"));
  ASSERT_TRUE(d.intern_token(TokenKind::Label, "B"));
  ASSERT_TRUE(d.intern_token(TokenKind::PropKey, "k"));
  // Unsorted and with a duplicate on purpose: the reloaded set below is {3, 5, 6}, under id 1.
  ASSERT_TRUE(d.label_sets().intern(std::vector<std::uint32_t>{6, 3, 5, 3}));
  ASSERT_TRUE(flush_dictionary(h, d));
  // Looks the store up in the current generation on each call. A missing store fails the test and
  // yields empty bytes instead of a null dereference.
  auto bytes_of = [&](StoreKind kind) {
    const StoreEntry* e = h.view().generation->find_store(kind, "");
    EXPECT_NE(e, nullptr);
    return e ? read_store_segments(h.view(), e->id)->bytes : Bytes{};
  };
  EXPECT_EQ(bytes_of(StoreKind::Dictionary), (Bytes{0x01, 0x02, 0x01, 0x41, 0x01, 0x42, 0x00, 0x01, 0x01, 0x6B}));
  EXPECT_EQ(bytes_of(StoreKind::LabelSets), (Bytes{0x01, 0x01, 0x03, 0x03, 0x01, 0x00}));
  EXPECT_EQ(h.view().generation->find_store(StoreKind::Shapes, ""), nullptr);  // nothing beyond the empty set
  TokenDictionary again = load(h);
  EXPECT_EQ(again.label_sets().set(1), (TokenSet{3, 5, 6}));
  // Ids are counted per kind, so "k" is 0 although two labels were interned before it.
  EXPECT_EQ(*again.tokens(TokenKind::PropKey).lookup("k"), 0u);
}

TEST(TokenDictionary, TablesAndTruncation) {
  TokenTable t;
  // add refuses a name already held, whereas intern returns its existing id.
  EXPECT_EQ(*t.add("a"), 0u);
  EXPECT_EQ(outcome(t.add("a")), "dictionary lists a token twice");
  EXPECT_EQ(*t.intern("a"), 0u);
  // A full table refuses new names but must still resolve the ones it holds.
  TokenTable two(2);
  ASSERT_TRUE(two.intern("x"));
  ASSERT_TRUE(two.intern("y"));
  EXPECT_EQ(outcome(two.intern("z")), "token id space is exhausted");
  EXPECT_EQ(outcome(two.add("z")), "token id space is exhausted");
  EXPECT_EQ(*two.intern("y"), 1u);
  // The built-in empty set counts towards the limit, so a limit of 2 leaves room for one more set.
  SetTable sets(2);
  EXPECT_EQ(*sets.intern(std::vector<std::uint32_t>{}), 0u);
  ASSERT_TRUE(sets.intern(std::vector<std::uint32_t>{1}));
  EXPECT_EQ(outcome(sets.intern(std::vector<std::uint32_t>{2})), "more than 2^32 label sets or shapes");
  EXPECT_EQ(outcome(SetTable().add(std::make_shared<const TokenSet>())), "dictionary lists a set twice");

  StoreHarness h;
  TokenDictionary d = load(h);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(d.intern_token(TokenKind::Label, std::to_string(i)));
  ASSERT_TRUE(flush_dictionary(h, d));
  ASSERT_TRUE(d.intern_token(TokenKind::Label, "5"));
  ASSERT_TRUE(d.intern_token(TokenKind::Label, "6"));
  // Labels "0" to "4" are published, so cutting back to 5 drops just "5" and "6".
  EXPECT_TRUE(d.truncate(TokenKind::Label, 5));
  EXPECT_EQ(outcome(d.truncate(TokenKind::Label, 4)), "cannot remove published Label tokens (5 published, truncating to 4)");
  EXPECT_FALSE(d.tokens(TokenKind::Label).lookup("6"));
  // Tokens a running flush writes cannot be taken back either.
  ASSERT_TRUE(d.intern_token(TokenKind::Label, "7"));
  // "7" took the freed id 5, so the copy holds six names. The refusal below therefore reports 6,
  // though only 5 have reached the store.
  TokenDictionary copy = d.flush_copy();
  EXPECT_EQ(outcome(d.truncate(TokenKind::Label, 5)), "cannot remove published Label tokens (6 published, truncating to 5)");
  // Ending the flush as failed lowers the limit to the 5 published names again, so the same
  // truncation now succeeds.
  d.end_flush(copy, false);
  EXPECT_TRUE(d.truncate(TokenKind::Label, 5));
}

// A failed flush must leave its names and sets marked as unwritten; otherwise the next one would
// skip them and the reload at the end would miss them.
TEST(TokenDictionary, AFailedFlushIsWrittenAgain) {
  StoreHarness h;
  TokenDictionary d = load(h);
  ASSERT_TRUE(d.intern_token(TokenKind::RelType, "R"));
  ASSERT_TRUE(d.shapes().intern(std::vector<std::uint32_t>{0}));
  h.fs->add_fault(Fault::on(FsOp::Write).with_error(ENOSPC));
  EXPECT_FALSE(flush_dictionary(h, d));
  h.fs->clear_faults();
  EXPECT_EQ(d.published(TokenKind::RelType), 0u);
  ASSERT_TRUE(flush_dictionary(h, d));
  EXPECT_EQ(d.published(TokenKind::RelType), 1u);
  TokenDictionary again = load(h);
  EXPECT_EQ(*again.tokens(TokenKind::RelType).lookup("R"), 0u);
  EXPECT_EQ(again.shapes().set(1), (TokenSet{0}));
}

TEST(TokenDictionary, DamagedStoresAreReported) {
  struct Case {
    StoreKind kind;
    Bytes payload;
    // The load error expected, or "ok" where the payload must load.
    std::string_view error;
  };
  const Case cases[] = {
      {StoreKind::Dictionary, {2}, "dictionary format 2 is not supported"},
      {StoreKind::Dictionary, {1, 0, 0, 0, 9}, "dictionary store has trailing bytes"},
      {StoreKind::Dictionary, {1, 1, 5, 'a'}, "dictionary entry is truncated"},
      {StoreKind::Dictionary, {1, 3, 1, 'a'}, "dictionary entry is truncated"},  // more names than bytes
      {StoreKind::Dictionary, {1, 1, 1, 0xFF, 0, 0}, "dictionary token is not UTF-8"},
      {StoreKind::Dictionary, {1, 2, 1, 'a', 1, 'a', 0, 0}, "dictionary lists a token twice"},
      {StoreKind::Dictionary, {1, 0, 0}, "adjacency list is truncated"},
      {StoreKind::Dictionary, {1, 0x80}, "adjacency list is truncated"},
      {StoreKind::Dictionary, {1, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}, "adjacency varint overflows"},
      {StoreKind::Dictionary, {1, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
       "adjacency varint overflows"},
      {StoreKind::Dictionary, {1, 1, 1, 'a', 0, 0}, "ok"},
      {StoreKind::LabelSets, {1, 1, 2, 3, 0}, "ok"},
      {StoreKind::LabelSets, {1, 1, 2, 3, 0, 7}, "dictionary store has trailing bytes"},
      {StoreKind::LabelSets, {1, 1, 9, 1}, "dictionary set is longer than its store"},
      {StoreKind::LabelSets, {1, 1, 1, 0x80, 0x80, 0x80, 0x80, 0x10}, "dictionary set member overflows"},
      {StoreKind::LabelSets, {1, 1, 2, 0xFE, 0xFF, 0xFF, 0xFF, 0x0F, 1}, "dictionary set member overflows"},
      {StoreKind::LabelSets, {1, 1, 2, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       "dictionary set member overflows"},
      {StoreKind::LabelSets, {1, 2, 1, 4, 1, 4}, "dictionary lists a set twice"},
      {StoreKind::LabelSets, {1, 1, 0}, "dictionary lists a set twice"},  // the empty set is id 0 already
      {StoreKind::Shapes, {1, 5, 1}, "adjacency list is truncated"},
      {StoreKind::Shapes, {}, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // A fresh store per case keeps one planted payload from affecting the next.
    StoreHarness h;
    h.plant(c.kind, "", 0, c.payload);
    EXPECT_EQ(outcome(TokenDictionary::load(h.view())), c.error);
  }
  StoreHarness h;
  // Planted as segment 1 with no segment 0, so the load must report the gap rather than read the
  // payload as the start of the store.
  const std::uint32_t id = h.plant(StoreKind::Dictionary, "", 1, Bytes{1, 0, 0, 0});
  EXPECT_EQ(outcome(TokenDictionary::load(h.view())), fmt::format("store {} is missing segment 0", id));
}

}  // namespace
}  // namespace qdb

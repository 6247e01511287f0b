/*
 * Pins the stored byte format of mutations: encoding and decoding must invert each other, and
 * literal cases plus a golden file fix the bytes themselves. samples() is the hand-written corpus
 * shared by the round-trip, golden-file and corruption tests, while MutationGen adds seeded random
 * mutations. Both sources feed expect_round_trip. Other tests hand the decoder bytes written by
 * hand, to fix how it reads odd markers and which error each kind of damage gives.
 */
#include "storage/mutation_codec.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec_samples.h"
#include "golden_file.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using B = std::vector<std::uint8_t>;
using M = Mutation;
using A = Annotation;

// Starts from an empty buffer on each call, so byte 0 of the result is the opcode; KnownEncodings
// relies on that when it looks at [0].
B encode(const Mutation& m) {
  ByteBuf out;
  encode_mutation(out, m);
  return out.to_vector();
}

// A success turns into "<ok>", so a case that should have failed shows up as a text mismatch
// instead of asking a good result for its error.
std::string error_of(const auto& r) { return r ? std::string("<ok>") : r.error().text(); }

// The number is the position in the variant, counted from 0, and not the opcode. In the order of
// samples(), CreateRangeIndex is 17, while its opcode byte is 0x18, or 24.
std::string label_of(const Mutation& m) { return "variant " + std::to_string(m.index()); }

// ASSERT_TRUE leaves only this helper, so a caller's loop goes on with its next mutation. The
// at_end check catches a decoder that stops short of the last byte, and encoding the result again
// catches a difference that operator== would not report.
void expect_round_trip(const Mutation& m, const std::string& label) {
  const B bytes = encode(m);
  Reader r(bytes);
  auto back = decode_mutation(r);
  ASSERT_TRUE(back) << label << ": " << back.error().text();
  EXPECT_TRUE(*back == m) << label;
  EXPECT_TRUE(r.at_end()) << label;
  EXPECT_EQ(encode(*back), bytes) << label;
}

const LabelId L1{1};
const PropKeyId K2{2};

// One of every variant (and of every annotation), in declaration order.
std::vector<Mutation> samples() {
  const Value props = Value::integer(7);
  // The golden file is these entries encoded back to back, so adding, changing or moving one
  // changes its bytes. A new variant or annotation needs an entry here, or the counts in
  // EveryVariantRoundTrips fall short. Some values sit at edges: 300 needs two varint bytes,
  // UINT64_MAX is the top of the id range, and Tx and BeforeRow appear with their optional parts
  // both set and empty.
  return {
      M::DefineLabel{"Person"},
      M::DefineRelType{"KNOWS"},
      M::DefinePropKey{"name"},
      M::CreateNode{NodeId{5}},
      M::AddLabel{NodeId{300}, LabelId{2}},
      M::RemoveLabel{NodeId{300}, LabelId{2}},
      M::SetNodeProp{NodeId{1}, PropKeyId{0}, Value::string("Ada")},
      M::RemoveNodeProp{NodeId{1}, PropKeyId{0}},
      M::DeleteNode{NodeId{UINT64_MAX}},
      M::CreateRel{RelId{9}, RelTypeId{3}, NodeId{1}, NodeId{2}},
      M::SetRelProp{RelId{9}, PropKeyId{4}, Value::decimal(DecimalVal{-15, 1})},
      M::RemoveRelProp{RelId{9}, PropKeyId{4}},
      M::DeleteRel{RelId{9}},
      M::CreateIndex{L1, K2},
      M::DropIndex{L1, K2},
      M::CreateUniqueConstraint{L1, K2},
      M::DropUniqueConstraint{L1, K2},
      M::CreateRangeIndex{L1, K2},
      M::DropRangeIndex{L1, K2},
      M::CreateExistenceConstraint{L1, K2},
      M::DropExistenceConstraint{L1, K2},
      M::CreateNodeKeyConstraint{L1, {PropKeyId{2}, PropKeyId{3}}},
      M::DropNodeKeyConstraint{L1, {PropKeyId{2}, PropKeyId{3}}},
      M::CreateFulltextIndex{L1, K2, "english"},
      M::DropFulltextIndex{L1, K2},
      M::CreateVectorIndex{"embeddings", L1, K2, 1536, 1},
      M::DropVectorIndex{"embeddings"},
      M::CreatePointIndex{"places", L1, K2},
      M::DropPointIndex{"places"},
      M::CreateSpatialIndex{"shapes", L1, K2},
      M::DropSpatialIndex{"shapes"},
      M::CreateCompositeIndex{L1, {PropKeyId{2}, PropKeyId{5}}},
      M::DropCompositeIndex{L1, {PropKeyId{2}, PropKeyId{5}}},
      M::CreateCompositeRangeIndex{L1, {PropKeyId{5}}},
      M::DropCompositeRangeIndex{L1, {PropKeyId{5}}},
      M::CreateElementIndex{L1, K2},
      M::DropElementIndex{L1, K2},
      M::CreateElementUniqueConstraint{L1, K2},
      M::DropElementUniqueConstraint{L1, K2},
      M::CreateGroupUniqueConstraint{K2, {LabelId{1}, LabelId{4}}},
      M::DropGroupUniqueConstraint{K2, {LabelId{1}, LabelId{4}}},
      M::CreateRelIndex{RelTypeId{3}, K2},
      M::DropRelIndex{RelTypeId{3}, K2},
      M::CreatePropertyTypeConstraint{true, 3, K2, "LIST<DECIMAL>"},
      M::DropPropertyTypeConstraint{true, 3, K2},
      M::Annotation{A::Tx{1700000000123, "neo", Value::string("batch")}},
      M::DefineTableSchema{4, B{0x01, 0x00}},
      M::CreateTable{77, 4, std::nullopt, NodeId{12}, PropKeyId{6}},
      M::PutRow{77, B{0x02, 0x01}, B{0x03, 0x04, 0x05}},
      M::DeleteRow{77, B{0x02, 0x01}},
      M::DropTable{77},
      M::PurgeTable{77},
      M::AlterTable{77, 5, 0},
      M::CreateTableType{0, "invoice", 5},
      M::AlterTableType{0, 6},
      M::DropTableType{0},
      // The other annotations.
      M::Annotation{A::Tx{0, std::nullopt, std::nullopt}},
      M::Annotation{A::NodeLabels{NodeId{1}, {LabelId{1}, LabelId{2}}}},
      M::Annotation{A::RelEnds{RelId{9}, RelTypeId{3}, NodeId{1}, NodeId{2}}},
      M::Annotation{A::DeletedNode{NodeId{1}, {LabelId{1}}, {{PropKeyId{0}, props}, {PropKeyId{1}, Value()}}}},
      M::Annotation{A::DeletedRel{RelId{9}, RelTypeId{3}, NodeId{1}, NodeId{2}, {{PropKeyId{4}, props}}}},
      M::Annotation{A::BeforeNodeProp{NodeId{1}, PropKeyId{0}, Value::integer(-3)}},
      M::Annotation{A::BeforeRelProp{RelId{9}, PropKeyId{4}, std::nullopt}},
      M::Annotation{A::NodeRow{NodeId{1}, {}, {{PropKeyId{0}, Value::boolean(true)}}}},
      M::Annotation{A::RelRow{RelId{9}, {}}},
      M::Annotation{A::BeforeRow{77, B{0x02, 0x01}, B{0x09}}},
      M::Annotation{A::BeforeRow{77, B{0x02, 0x01}, std::nullopt}},
  };
}

TEST(MutationCodecTest, EveryVariantRoundTrips) {
  // A set counts a repeated index once, so reaching the full sizes below proves that no variant
  // and no annotation lacks a sample.
  std::set<std::size_t> variants, annotations;
  for (const auto& m : samples()) {
    expect_round_trip(m, label_of(m));
    variants.insert(m.index());
    if (m.is<M::Annotation>()) annotations.insert(m.as<M::Annotation>().annotation.v.index());
  }
  EXPECT_EQ(variants.size(), Mutation::kVariants);
  EXPECT_EQ(annotations.size(), std::variant_size_v<Annotation::Variant>);
}

// Literal bytes catch a change made to the encoder and the decoder alike, which a round trip
// cannot see.
TEST(MutationCodecTest, KnownEncodings) {
  struct Case {
    Mutation m;
    B bytes;
  };
  // Varints carry seven bits a byte, low bits first: 300 is 0xAC 0x02. The integer 42 is zigzag
  // coded to 84, or 0x54. A table type is stored plus one so that 0 can mean none: type 0 gives
  // 0x01, and 4294967294 gives the five bytes of 4294967295. The Tx time is eight fixed bytes,
  // lowest first, and strings have their length in front.
  const Case cases[] = {
      {M::CreateNode{NodeId{5}}, {0x04, 0x05}},
      {M::AddLabel{NodeId{300}, LabelId{2}}, {0x05, 0xAC, 0x02, 0x02}},
      {M::CreateRangeIndex{LabelId{1}, PropKeyId{2}}, {0x18, 0x01, 0x02}},
      {M::SetNodeProp{NodeId{1}, PropKeyId{0}, Value()}, {0x07, 0x01, 0x00, 0x00}},
      {M::SetNodeProp{NodeId{1}, PropKeyId{0}, Value::integer(42)}, {0x07, 0x01, 0x00, 0x02, 0x54}},
      {M::CreateTable{1, 2, std::nullopt, NodeId{3}, PropKeyId{4}}, {0x30, 0x01, 0x02, 0x00, 0x03, 0x04}},
      {M::CreateTable{1, 2, 0, NodeId{3}, PropKeyId{4}}, {0x30, 0x01, 0x02, 0x01, 0x03, 0x04}},
      {M::AlterTable{1, 2, 4294967294u}, {0x35, 0x01, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {M::CreateFulltextIndex{LabelId{1}, PropKeyId{2}, std::nullopt}, {0x12, 0x01, 0x02, 0x00}},
      {M::CreatePropertyTypeConstraint{false, 1, PropKeyId{2}, "INTEGER"},
       {0x2C, 0x00, 0x01, 0x02, 0x07, 'I', 'N', 'T', 'E', 'G', 'E', 'R'}},
      {M::Annotation{A::Tx{0x0102030405060708, std::nullopt, std::nullopt}},
       {0x2E, 0x00, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00, 0x00}},
      {M::Annotation{A::BeforeRow{7, B{0xAA}, std::nullopt}}, {0x2E, 0x09, 0x07, 0x01, 0xAA, 0x00}},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.m), c.bytes) << label_of(c.m);
  // Only the opcode is pinned for these two; the layout behind it is held by their entries in the
  // golden file.
  EXPECT_EQ(encode(M::CreateSpatialIndex{"s", LabelId{1}, PropKeyId{2}})[0], 0x28);
  EXPECT_EQ(encode(M::DropSpatialIndex{"s"})[0], 0x29);
  // Every opcode from 1 to 56 names exactly one variant.
  std::set<std::uint8_t> opcodes;
  for (std::size_t v = 0; v < Mutation::kVariants; ++v) opcodes.insert(mutation_opcode(v));
  // Distinct bytes, 56 of them, with 1 the lowest and 56 the highest, leave no room for a gap.
  EXPECT_EQ(opcodes.size(), 56u);
  EXPECT_EQ(*opcodes.begin(), 1);
  EXPECT_EQ(*opcodes.rbegin(), 56);
}

// The mutations lie end to end with no separator, so each decode must stop exactly where the next
// opcode begins. Reading goes through the stored file, not the buffer just encoded, which shows
// that bytes written earlier still decode to the same samples.
TEST(MutationCodecTest, GoldenFile) {
  ByteBuf all;
  for (const auto& m : samples()) encode_mutation(all, m);
  testing::expect_golden("codec/mutations.bin", all);
  const B golden = testing::read_golden("codec/mutations.bin");
  Reader r(golden);
  for (const auto& m : samples()) {
    auto back = decode_mutation(r);
    ASSERT_TRUE(back) << label_of(m) << ": " << back.error().text();
    EXPECT_TRUE(*back == m) << label_of(m);
  }
  EXPECT_TRUE(r.at_end());
}

// These bytes are written by hand because encode gives 0x00 for an absent language, user or
// metadata, and so would not produce markers such as 0x02 or 0x05.
TEST(MutationCodecTest, MarkersAndFlags) {
  // A language marker other than 1 reads as no hint and leaves the reader
  // just after it.
  const B fulltext{0x12, 0x01, 0x02, 0x02};
  Reader r1(fulltext);
  auto m1 = decode_mutation(r1);
  ASSERT_TRUE(m1);
  EXPECT_FALSE(m1->as<M::CreateFulltextIndex>().language.has_value());
  EXPECT_TRUE(r1.at_end());
  // on_relationship is true only for the byte 1.
  const B constraint{0x2D, 0x02, 0x01, 0x02};
  Reader r2(constraint);
  EXPECT_FALSE(decode_mutation(r2)->as<M::DropPropertyTypeConstraint>().on_relationship);
  // Tx markers other than 1: no user, no metadata.
  const B tx{0x2E, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x05, 0x05};
  // Opcode, annotation tag, eight bytes of time, then one marker each for user and metadata.
  // Nothing follows the markers, so a decoder that took 0x05 for "present" would run out of bytes.
  Reader r3(tx);
  const auto m3 = decode_mutation(r3);
  ASSERT_TRUE(m3);
  const auto& t = std::get<A::Tx>(m3->as<M::Annotation>().annotation.v);
  EXPECT_FALSE(t.user.has_value());
  EXPECT_FALSE(t.metadata.has_value());
  EXPECT_TRUE(r3.at_end());
  // The largest table type the stored form holds.
  const B alter{0x35, 0x01, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
  Reader r4(alter);
  // The stored varint is 4294967295 and decoding takes one off. Since a stored 0 means no type,
  // 4294967295 itself cannot be a table type.
  EXPECT_EQ(decode_mutation(r4)->as<M::AlterTable>().table_type, 4294967294u);
}

TEST(MutationCodecTest, RefusesDamagedMutations) {
  const std::string newer = ": written by a newer Quarvel DB release, or damaged";
  B huge_labels{0x26, 0x02};  // CreateGroupUniqueConstraint, key 2
  // The count claims 2^32 labels but only three bytes follow. The expected answer is the end of
  // the buffer, not a failed allocation for the claimed count.
  testing::append_varint(huge_labels, 4294967296u);
  huge_labels.insert(huge_labels.end(), {0x01, 0x02, 0x03});
  B huge_props{0x2E, 0x03, 0x01, 0x00};  // DeletedNode 1, no labels
  // No entry follows at all, and this count multiplied by any entry size above one byte would wrap
  // around.
  testing::append_varint(huge_props, UINT64_MAX);
  struct Case {
    B bytes;
    std::string error;
  };
  // Several cases sit one step past a limit: 0x39 is opcode 57 where 56 is the last, tag 0x0A
  // follows BeforeRow's 0x09, and 80 80 80 80 10 is 2^32, one more than a u32 holds. In the text
  // case 0xC3 opens a two-byte character that 0x28 cannot continue. The 0x31 case announces five
  // bytes and brings one.
  const Case cases[] = {
      {{}, "unexpected end of buffer"},
      {{0x00}, "unknown mutation opcode 0" + newer},
      {{0x39}, "unknown mutation opcode 57" + newer},
      {{0xFF}, "unknown mutation opcode 255" + newer},
      {{0x2E, 0x0A}, "unknown annotation tag 10" + newer},
      {{0x05, 0x01, 0x80, 0x80, 0x80, 0x80, 0x10}, "u32 varint out of range"},
      {{0x30, 0x01, 0x02, 0x80, 0x80, 0x80, 0x80, 0x10, 0x03, 0x04}, "u32 varint out of range"},
      {{0x07, 0x01, 0x00, 0x13}, "unknown value tag 19" + newer},
      {{0x01, 0x02, 0xC3, 0x28}, "invalid utf-8"},
      {{0x31, 0x01, 0x05, 0x01}, "unexpected end of buffer"},
      {huge_labels, "unexpected end of buffer"},
      {huge_props, "unexpected end of buffer"},
      {{0x2E, 0x00, 0x01, 0x02}, "unexpected end of buffer"},
  };
  for (const auto& c : cases) {
    Reader r(c.bytes);
    auto m = decode_mutation(r);
    EXPECT_EQ(error_of(m), c.error) << ::testing::PrintToString(c.bytes);
    if (!m) {
      EXPECT_EQ(m.error().kind(), EngineError::Kind::Corrupt);
    }
  }
}

// The search goes through nested lists and through every property entry, not just the first. A
// type constraint counts by its type text, where case matters, but a string value that merely
// spells DECIMAL does not. Row and schema bytes are not looked into.
TEST(MutationCodecTest, ContainsDecimal) {
  const Value dec = Value::decimal(DecimalVal{1, 0});
  const Value nested = Value::list({Value::list({dec})});
  struct Case {
    Mutation m;
    bool decimal;
  };
  const Case cases[] = {
      {M::SetNodeProp{NodeId{1}, PropKeyId{0}, nested}, true},
      {M::SetRelProp{RelId{1}, PropKeyId{0}, dec}, true},
      {M::SetNodeProp{NodeId{1}, PropKeyId{0}, Value::string("DECIMAL")}, false},
      {M::CreatePropertyTypeConstraint{false, 1, K2, "LIST<DECIMAL>"}, true},
      {M::CreatePropertyTypeConstraint{false, 1, K2, "decimal"}, false},
      {M::Annotation{A::Tx{1, std::nullopt, nested}}, true},
      {M::Annotation{A::Tx{1, std::nullopt, Value::integer(1)}}, false},
      {M::Annotation{A::BeforeNodeProp{NodeId{1}, K2, dec}}, true},
      {M::Annotation{A::BeforeRelProp{RelId{1}, K2, std::nullopt}}, false},
      {M::Annotation{A::DeletedNode{NodeId{1}, {}, {{K2, Value()}, {K2, nested}}}}, true},
      {M::Annotation{A::DeletedRel{RelId{1}, RelTypeId{1}, NodeId{1}, NodeId{2}, {{K2, dec}}}}, true},
      {M::Annotation{A::NodeRow{NodeId{1}, {}, {{K2, dec}}}}, true},
      {M::Annotation{A::RelRow{RelId{1}, {{K2, Value()}}}}, false},
      {M::Annotation{A::NodeLabels{NodeId{1}, {}}}, false},
      {M::Annotation{A::BeforeRow{1, {}, B{0x11}}}, false},
      {M::DefineTableSchema{1, B{0x11}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.m.contains_decimal(), c.decimal) << label_of(c.m);
}

// Random fields of every variant.
class MutationGen {
 public:
  explicit MutationGen(std::uint64_t seed) : g_(seed) {}

  Mutation mutation() { return make(g_.below(Mutation::kVariants)); }
  // Hands out the generator itself, so a test's own random choices come from the same seed as the
  // mutations and one number replays the whole run.
  testing::ValueGen& values() { return g_; }

 private:
  template <std::size_t I = 0>
  Mutation make(std::size_t v) {
    if constexpr (I + 1 < Mutation::kVariants) {
      if (v != I) return make<I + 1>(v);
    }
    std::variant_alternative_t<I, Mutation::Variant> m;
    fill(m);
    return Mutation(std::move(m));
  }

  void fill(std::string& s) { s = g_.text(); }
  // The cast wraps negative numbers to the top of the range: -1 becomes UINT64_MAX here and
  // 4294967295 in the u32 overload.
  void fill(std::uint64_t& v) { v = static_cast<std::uint64_t>(g_.i64()); }
  void fill(std::uint32_t& v) { v = static_cast<std::uint32_t>(g_.i64()); }
  void fill(std::uint8_t& v) { v = static_cast<std::uint8_t>(g_.u64()); }
  void fill(bool& b) { b = g_.below(2) == 1; }
  template <class Tag, class Int>
  void fill(StrongId<Tag, Int>& id) {
    id.value = static_cast<Int>(g_.i64());
  }
  void fill(Value& v) { v = g_.value(3); }
  void fill(ByteString& b) {
    b.resize(g_.below(12));
    for (auto& x : b) x = static_cast<std::uint8_t>(g_.u64());
  }
  void fill(PropertyEntry& p) { fill(p.key), fill(p.value); }
  // Being no template, this overload wins over the general optional below. It has to, because a
  // table type of 4294967295 has no stored form; the remainder keeps values at 4294967294 or less.
  void fill(std::optional<std::uint32_t>& t) {
    if (g_.below(2) == 0) {
      t.reset();
    } else {
      t = static_cast<std::uint32_t>(g_.i64()) % 0xFFFFFFFFu;
    }
  }
  template <class T>
  void fill(std::optional<T>& o) {
    if (g_.below(2) == 0) {
      o.reset();
    } else {
      T item{};
      fill(item);
      o = std::move(item);
    }
  }
  template <class T>
  void fill(std::vector<T>& xs) {
    xs.resize(g_.below(4));
    for (auto& x : xs) fill(x);
  }
  // Chosen over the tie() template so that the commit time is drawn with u64(); it is stored in
  // eight fixed bytes whatever its size.
  void fill(Annotation::Tx& tx) {
    tx.commit_ms = g_.u64();
    fill(tx.user);
    fill(tx.metadata);
  }
  void fill(Mutation::Annotation& a) { a.annotation = annotation(g_.below(std::variant_size_v<Annotation::Variant>)); }
  // Fills any struct that lists its fields in tie(), so a new mutation of that shape needs no code
  // here. The comma fold runs left to right, which keeps the draws in a fixed order for a given
  // seed. A field missing from tie() would keep its default value.
  template <class T>
    requires requires(T& t) { t.tie(); }
  void fill(T& m) {
    std::apply([&](auto&... f) { (fill(f), ...); }, m.tie());
  }
  // The same climb as make(), over the annotation variants.
  template <std::size_t I = 0>
  Annotation annotation(std::size_t v) {
    if constexpr (I + 1 < std::variant_size_v<Annotation::Variant>) {
      if (v != I) return annotation<I + 1>(v);
    }
    std::variant_alternative_t<I, Annotation::Variant> a;
    fill(a);
    return Annotation(std::move(a));
  }

  // Each draw advances this state, so one more draw in a fill() changes what every later mutation
  // looks like under the same seed.
  testing::ValueGen g_;
};

TEST(MutationCodecTest, RandomMutationsRoundTrip) {
  const std::uint64_t seed = testing::test_seed();
  // Puts the seed into the message of any failure below, so that the run can be repeated.
  SCOPED_TRACE("QDB_TEST_SEED=" + std::to_string(seed));
  MutationGen gen(seed);
  for (int i = 0; i < 3000; ++i) {
    const Mutation m = gen.mutation();
    expect_round_trip(m, label_of(m) + " #" + std::to_string(i));
  }
}

TEST(MutationCodecTest, CorruptionNeverCrashes) {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE("QDB_TEST_SEED=" + std::to_string(seed));
  MutationGen gen(seed);
  auto& rng = gen.values();
  std::vector<B> bases;
  for (const auto& m : samples()) bases.push_back(encode(m));
  for (int i = 0; i < 300; ++i) bases.push_back(encode(gen.mutation()));
  for (int round = 0; round < 20000; ++round) {
    // A copy, so damage does not pile up: each round is one step away from a valid encoding.
    B bytes = bases[rng.below(bases.size())];
    switch (rng.below(3)) {
      case 0:
        if (!bytes.empty()) bytes[rng.below(bytes.size())] = static_cast<std::uint8_t>(rng.u64());
        break;
      // The + 1 lets the cut keep the full length as well as reach zero; in the insertion below it
      // allows a place after the last byte.
      case 1: bytes.resize(rng.below(bytes.size() + 1)); break;
      default:
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(rng.below(bytes.size() + 1)),
                     static_cast<std::uint8_t>(rng.u64()));
        break;
    }
    Reader r(bytes);
    auto m = decode_mutation(r);
    // The round trip starts from the decoded mutation and not from the damaged bytes, since the
    // two may differ: a language marker of 0x02 reads as absent and is written back as 0x00.
    if (m) {
      // Whatever decodes is a mutation like any other: it survives its own
      // round trip.
      expect_round_trip(*m, "round " + std::to_string(round));
    } else {
      EXPECT_EQ(m.error().kind(), EngineError::Kind::Corrupt) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace qdb

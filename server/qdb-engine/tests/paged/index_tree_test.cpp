/*
 * Checks the byte formats of index tree nodes and headers, the searches inside a node, and the
 * Bytewise and EncodedValues orders of tree keys. Small helpers turn literals and values into key
 * bytes and reduce a comparison to -1, 0 or 1, so that expectations are plain numbers. The node
 * tests encode a payload, then parse it directly or plant it as a stored page and read it back
 * several times, because a repeated read may take a shorter path than the first. Expected answers
 * come from golden files, hand-worked cases, the standard search algorithms, and a slower
 * comparison of decoded values.
 */
#include <cmath>
#include <map>
#include <numeric>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "golden_file.h"
#include "value/value_order.h"
#include "index_tree_test_util.h"
#include "storage/value_codec.h"
#include "structs_test_util.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::numbered_key;
using testing::scan;
using testing::tree_shape;
using testing::TreeDb;

// Makes an owning copy, so the result stays valid after the buffer behind the span is gone;
// encoded() relies on this when it returns the bytes of its local buffer.
std::string bytes_of(std::span<const std::uint8_t> b) { return std::string(key_text(b)); }

// Builds a key as the encoded values followed by an 8-byte id, highest byte first. That order
// makes a bytewise comparison of the ids agree with their numeric order: 1 ends in 00 01 and 256
// in 01 00, so 1 sorts first.
std::string encoded(std::initializer_list<Value> values, std::uint64_t id) {
  ByteBuf out;
  for (const Value& v : values) encode_value(out, v);
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
  return bytes_of(out);
}

int sign(std::weak_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; }

// Compares just the 8-byte ids at the ends of two keys. Both keys must hold at least 8 bytes: for
// a shorter one the subtraction wraps round and substr throws.
int bytewise_tail(const std::string& a, const std::string& b) {
  return sign(std::string_view(a).substr(a.size() - 8) <=> std::string_view(b).substr(b.size() - 8));
}

int cmp(TreeKeyOrder order, const std::string& a, const std::string& b) {
  return sign(compare_tree_keys(order, key_bytes(a), key_bytes(b)));
}

// --- node and header formats ---------------------------------------------------

std::vector<std::uint8_t> leaf_payload(std::initializer_list<std::string_view> keys) {
  std::vector<KeyBytes> views;
  for (std::string_view k : keys) views.push_back(key_bytes(k));
  return IndexTreeNode::encode(TreeNodeKind::Leaf, views, {});
}

// Starts from one good 20-byte leaf and damages a single property per case, so a refusal can be
// traced to that property. The layout is a kind byte, a 4-byte count, count + 1 offsets of 4
// bytes, then the key bytes.
TEST(IndexTreeNodeTest, MalformedPayloadsAreRefused) {
  const auto good = leaf_payload({"ab", "c"});  // 9 + 8 + 3 bytes
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases;
  // Four bytes cannot hold even the kind and the count, which take five.
  cases.push_back({"four bytes", {0, 0, 0, 0}});
  auto kind = good;
  kind[0] = 2;
  cases.push_back({"kind 2", kind});
  auto count = good;
  // Byte 1 is the low byte of the count. With 200 keys the offset table would end at 5 + 4 * 201 =
  // 809, far beyond the 20 bytes present.
  count[1] = 200;  // the offset table runs past the payload
  cases.push_back({"count past the end", count});
  auto longer = good;
  // The last offset stays 3 while the key area becomes 4 bytes long, or 2 in the next case. The
  // last offset must equal the length of the key area exactly, so both are refused.
  longer.push_back(0);
  cases.push_back({"one byte more", longer});
  auto shorter = good;
  shorter.pop_back();
  cases.push_back({"one byte less", shorter});
  auto decreasing = good;
  decreasing[5] = 2;  // offsets 2, 0, 3
  decreasing[9] = 0;
  cases.push_back({"offset above the next", decreasing});
  for (const Case& c : cases) {
    auto r = IndexTreeNode::parse(c.bytes);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().to_string(), "corrupt data: index tree node is malformed") << c.what;
  }
  // Read as stored nodes, twice each: the second read of a node that passed
  // skips the pass over its offsets, and no damaged node ever passes. Pinned,
  // the second read comes from the pinned store's noted nodes.
  cases.push_back({"good", good});
  // A fresh harness for each case keeps one case's noted nodes from affecting another. Reads 0 and
  // 1 come before the pinning, reads 2 and 3 after it.
  for (const Case& c : cases) {
    testing::StoreHarness h;
    const std::uint32_t store = h.plant(StoreKind::Index, "t", 1, c.bytes);
    for (int i = 0; i < 4; ++i) {
      if (i == 2) {
        ASSERT_TRUE(h.store->pin_stores(std::uint64_t{1} << 20));
        // Shows that the store really was pinned; otherwise the last two reads could succeed
        // without touching the pinned path.
        ASSERT_NE(h.view().generation->pinned_pages(store), nullptr);
      }
      auto r = read_tree_node(h.view(), "t", store, 1);
      if (std::string_view(c.what) == "good") {
        ASSERT_TRUE(r) << r.error().to_string();
        ASSERT_EQ(r->node.count(), 2u);
        EXPECT_EQ(bytes_of(r->node.key(0)), "ab");
        EXPECT_EQ(bytes_of(r->node.key(1)), "c");
      } else {
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().to_string(), "corrupt data: index tree node is malformed") << c.what;
      }
    }
  }
  // The undamaged payload must also parse directly, which shows that the refusals above come from
  // the damage and not from the base bytes.
  auto ok = IndexTreeNode::parse(good);
  ASSERT_TRUE(ok);
  EXPECT_EQ(bytes_of(ok->key(0)), "ab");
  EXPECT_EQ(bytes_of(ok->key(1)), "c");
}

TEST(IndexTreeNodeTest, FirstOffsetNeedNotBeZero) {
  // count 1, offsets 1 and 3: key 0 is bytes 1..3 of a 3-byte key area.
  std::vector<std::uint8_t> p = {0, 1, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 'x', 'y', 'z'};
  auto n = IndexTreeNode::parse(p);
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(bytes_of(n->key(0)), "yz");
}

TEST(IndexTreeNodeTest, GoldenBytes) {
  // The empty middle key gives two equal neighbouring offsets: 0, 5, 5, 9. The keys are not in
  // sorted order, which does not matter here since only the layout is compared.
  testing::expect_golden("index_tree/leaf.bin", leaf_payload({"apple", "", "pear"}));
  const std::vector<KeyBytes> keys = {key_bytes("a"), key_bytes("mm")};
  // All eight bytes of the second child number differ, so a swapped byte order or a number cut to
  // 32 bits would show both in the golden file and in the value read back.
  const std::vector<std::uint64_t> children = {3, 0x0102030405060708ULL};
  const auto inner = IndexTreeNode::encode(TreeNodeKind::Inner, keys, children);
  testing::expect_golden("index_tree/inner.bin", inner);
  auto n = IndexTreeNode::parse(inner);
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->is_leaf());
  EXPECT_EQ(n->child(1), 0x0102030405060708ULL);
  testing::expect_golden("index_tree/header.bin", IndexTreeHeader{7, 2, 9, 1000}.encode());
}

TEST(IndexTreeNodeTest, HeaderChecks) {
  const auto good = IndexTreeHeader{7, 2, 9, 1000}.encode();
  auto h = IndexTreeHeader::parse(good);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->root, 7u);
  EXPECT_EQ(h->level, 2);
  EXPECT_EQ(h->next_node, 9u);
  EXPECT_EQ(h->key_count, 1000u);
  // Root 0 means that there is no root, and it is the one root for which level 0 is accepted.
  EXPECT_TRUE(IndexTreeHeader::parse(IndexTreeHeader{}.encode()));  // empty: root 0, level 0, next 1
  std::vector<std::vector<std::uint8_t>> bad;
  bad.emplace_back(good.begin(), good.end() - 1);
  bad.push_back(good);
  bad.back().push_back(0);
  bad.push_back(good);
  bad.back()[0] = 2;
  bad.push_back(IndexTreeHeader{7, 2, 0, 1}.encode());  // no node ever numbered, yet a root
  bad.push_back(IndexTreeHeader{7, 0, 9, 1}.encode());  // a root at level 0
  // A root must be below next_node: 7 with next 9 passes above, while 9 with next 9 names a node
  // that has not been handed out.
  bad.push_back(IndexTreeHeader{9, 2, 9, 1}.encode());  // a root not yet numbered
  for (const auto& b : bad) {
    auto r = IndexTreeHeader::parse(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "corrupt data: index tree header is malformed");
  }
}

TEST(IndexTreeNodeTest, SearchesInsideANode) {
  const auto leaf = leaf_payload({"b", "d", "f"});
  auto n = IndexTreeNode::parse(leaf);
  ASSERT_TRUE(n);
  const auto o = TreeKeyOrder::Bytewise;
  // An absent bound stands before every key, so the search starts at index 0. For a given key,
  // lower_bound is the first index whose key is not less, and upper_bound the first whose key is
  // greater.
  EXPECT_EQ(n->lower_bound(std::nullopt, o), 0u);
  EXPECT_EQ(n->lower_bound(key_bytes("d"), o), 1u);
  EXPECT_EQ(n->lower_bound(key_bytes("e"), o), 2u);
  EXPECT_EQ(n->lower_bound(key_bytes("z"), o), 3u);
  EXPECT_EQ(n->upper_bound(key_bytes("d"), o), 2u);

  // Key 0 is deliberately out of order: if a search compared it, "a" or "m" could go astray. The
  // child chosen is the last one from index 1 on whose key is not above the probe, or child 0 if
  // there is none.
  const std::vector<KeyBytes> keys = {key_bytes("zzz"), key_bytes("m"), key_bytes("t")};
  const std::vector<std::uint64_t> children = {1, 2, 3};
  const auto inner_bytes = IndexTreeNode::encode(TreeNodeKind::Inner, keys, children);
  auto inner = IndexTreeNode::parse(inner_bytes);
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->child_index(std::nullopt, o), 0u);
  EXPECT_EQ(inner->child_index(key_bytes("a"), o), 0u);  // key 0 is never compared
  EXPECT_EQ(inner->child_index(key_bytes("m"), o), 1u);
  EXPECT_EQ(inner->child_index(key_bytes("s"), o), 1u);
  EXPECT_EQ(inner->child_index(key_bytes("u"), o), 2u);
  const std::vector<KeyBytes> one_key = {key_bytes("q")};
  const std::vector<std::uint64_t> one_child = {5};
  const auto single_bytes = IndexTreeNode::encode(TreeNodeKind::Inner, one_key, one_child);
  auto single = IndexTreeNode::parse(single_bytes);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->child_index(key_bytes("zzzz"), o), 0u);
}

// Nodes whose keys share one width are searched without their offsets (and,
// read again, without a pass over them): every search must answer as over
// the keys themselves, whatever the widths and the node's size.
TEST(IndexTreeNodeTest, SearchesAgreeAcrossKeyWidths) {
  // Makes n distinct keys of one width by writing i * 7 + 3 into the last bytes, highest byte
  // first.
  auto fixed = [](std::size_t n, std::size_t width) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n; ++i) {
      std::string k(width, '\0');
      // Bytes past the eighth from the end are zero.
      for (std::size_t b = 0; b < std::min<std::size_t>(width, 8); ++b) {
        k[width - 1 - b] = static_cast<char>((i * 7 + 3) >> (8 * b));
      }
      keys.push_back(k);
    }
    // Needed for width 1, where just the low byte survives: i = 36 gives 255 but i = 37 gives 262,
    // stored as 6. The 200 keys stay distinct because 7 is odd, so no value repeats within 256
    // steps.
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  struct Case {
    const char* what;
    std::vector<std::string> keys;
    std::optional<std::uint32_t> width;  // what the node reports
    // Whether a read of a node checked before still knows the width; one too
    // wide to note is searched through its offsets.
    bool noted = true;
  };
  std::vector<Case> cases = {
      {"one key", {"k"}, 1},
      {"one empty key", {""}, 0},
      {"two widths", {"a", "bb", "c"}, std::nullopt},
      {"an empty key first", {"", "ab", "cd"}, std::nullopt},
      {"width 1", fixed(200, 1), 1},
      {"width 16, a node of them", fixed(380, 16), 16},
      {"width 16 but one longer", [&] {
         // Lengthening one key in the middle keeps the list sorted, as the next key already
         // differs within the first 16 bytes. Only the shared width is lost, so the search has to
         // use the offsets.
         auto k = fixed(380, 16);
         k[200] += "x";
         return k;
       }(), std::nullopt},
      {"width 100", fixed(70, 100), 100},
      {"width 5000", fixed(3, 5000), 5000, false},
  };
  for (const Case& c : cases) {
    std::vector<KeyBytes> views;
    for (const std::string& k : c.keys) views.push_back(key_bytes(k));
    std::vector<std::uint64_t> children(c.keys.size());
    std::iota(children.begin(), children.end(), 1);
    // Probes fall below, on, between and above the keys. Appending a zero byte gives the very next
    // string after a key, and dropping the last byte gives a prefix that sorts before it, so an
    // off-by-one in a search shows.
    std::vector<std::string> probes = {"", std::string(1, '\xff'), std::string(200, '\xff')};
    for (const std::string& k : c.keys) {
      probes.push_back(k);
      probes.push_back(k + '\0');
      if (!k.empty()) probes.push_back(k.substr(0, k.size() - 1));
    }
    for (const bool inner : {false, true}) {
      const auto bytes =
          inner ? IndexTreeNode::encode(TreeNodeKind::Inner, views, children)
                : IndexTreeNode::encode(TreeNodeKind::Leaf, views, {});
      testing::StoreHarness h;
      const std::uint32_t store = h.plant(StoreKind::Index, "t", 1, bytes);
      for (int read = 0; read < 3; ++read) {
        SCOPED_TRACE(std::string(c.what) + (inner ? ", inner" : ", leaf") + ", read " + std::to_string(read));
        // Parsed, then read from the store twice: checked, then noted as checked.
        const PageView view = h.view();
        // The store is read on pass 0 too, though there the parsed node is the one examined. The
        // nodes examined on passes 1 and 2 therefore come from a page that has been read before.
        auto stored = read_tree_node(view, "t", store, 1);
        ASSERT_TRUE(stored) << stored.error().to_string();
        auto parsed = IndexTreeNode::parse(bytes);
        ASSERT_TRUE(parsed);
        const IndexTreeNode& n = read == 0 ? *parsed : stored->node;
        // For the 5000-byte keys this expects 5000 from the parsed node and no width from the
        // stored ones; the searches below must give the same answers either way.
        EXPECT_EQ(n.uniform_width(), read > 0 && !c.noted ? std::nullopt : c.width);
        ASSERT_EQ(n.count(), c.keys.size());
        for (std::uint32_t i = 0; i < n.count(); ++i) EXPECT_EQ(bytes_of(n.key(i)), c.keys[i]);
        for (const std::string& p : probes) {
          auto at = [&](auto it) { return static_cast<std::uint32_t>(it - c.keys.begin()); };
          const auto o = TreeKeyOrder::Bytewise;
          EXPECT_EQ(n.lower_bound(key_bytes(p), o), at(std::lower_bound(c.keys.begin(), c.keys.end(), p))) << p;
          EXPECT_EQ(n.upper_bound(key_bytes(p), o), at(std::upper_bound(c.keys.begin(), c.keys.end(), p))) << p;
          // Key 0 of an inner node is never compared.
          if (inner) {
            // Searching from key 1 and stepping back one gives the child. With keys "a", "bb", "c"
            // and probe "bb", the upper bound is index 2, so child 1; with a single key the result
            // is 1 - 1 = 0.
            EXPECT_EQ(n.child_index(key_bytes(p), o), at(std::upper_bound(c.keys.begin() + 1, c.keys.end(), p)) - 1)
                << p;
          }
        }
      }
    }
  }
}

// --- key orders ----------------------------------------------------------------

TEST(TreeKeyOrderTest, EncodedValueCases) {
  const auto o = TreeKeyOrder::EncodedValues;
  // Shorter than 8 bytes: bytewise.
  EXPECT_EQ(cmp(o, std::string("\x02\x02\x00\x00\x00\x00\x01", 7), encoded({Value::integer(0)}, 0)), 1);
  // More values sort after fewer, whatever the trailers.
  EXPECT_EQ(cmp(o, encoded({Value::integer(1), Value::integer(2)}, 0), encoded({Value::integer(1)}, 99)), 1);
  // Equal values: the id decides, big-endian.
  EXPECT_EQ(cmp(o, encoded({Value::integer(5)}, 1), encoded({Value::integer(5)}, 256)), -1);
  // Values, not bytes: -1 sorts before 1 although its zigzag code is 1 < 2.
  EXPECT_EQ(cmp(o, encoded({Value::integer(-1)}, 0), encoded({Value::integer(1)}, 0)), -1);
  // Int 5 / id 9 below Float 5.0 / id 10, above Decimal 5 / id 8.
  EXPECT_EQ(cmp(o, encoded({Value::integer(5)}, 9), encoded({Value::float64(5.0)}, 10)), -1);
  // The Int and the Decimal are equal in value, so the type does not break the tie and the larger
  // id, 9 against 8, sorts later.
  EXPECT_EQ(cmp(o, encoded({Value::integer(5)}, 9), encoded({Value::decimal(DecimalVal{5, 0})}, 8)), 1);
  // 150 with two decimal digits and 15 with one are both 1.5; with equal ids the keys compare as
  // equal.
  EXPECT_EQ(cmp(o, encoded({Value::decimal(DecimalVal{150, 2})}, 1), encoded({Value::decimal(DecimalVal{15, 1})}, 1)),
            0);
  // A key with a value that does not decode sorts after every decodable key,
  // even when its first value alone would sort it first.
  std::string bad_tail = encoded({Value::integer(1)}, 0);
  // Puts the stray byte between the value and the id, so the last 8 bytes are still the id and the
  // first value still decodes.
  bad_tail.insert(bad_tail.size() - 8, "\xff");
  EXPECT_EQ(cmp(o, bad_tail, encoded({Value::integer(2), Value::integer(0)}, 0)), 1);
  EXPECT_EQ(cmp(o, encoded({Value::string("zz")}, 0), bad_tail), -1);
  std::string bad_utf8 = encoded({Value::string("ab")}, 0);
  // The byte 0xff never occurs in UTF-8, so overwriting a byte of the text makes the value
  // undecodable while the key keeps its length.
  bad_utf8[2] = '\xff';
  EXPECT_EQ(cmp(o, bad_utf8, encoded({Value::string("zz")}, 0)), 1);
  // Among themselves undecodable keys compare bytewise.
  EXPECT_EQ(cmp(o, bad_utf8, bad_tail), cmp(TreeKeyOrder::Bytewise, bad_utf8, bad_tail));
  EXPECT_EQ(cmp(o, "short", bad_tail), cmp(TreeKeyOrder::Bytewise, "short", bad_tail));
  // Numbers at their exact values: Int 2^53 + 1 above Float 2^53, NaN last.
  EXPECT_EQ(cmp(o, encoded({Value::integer((1LL << 53) + 1)}, 0), encoded({Value::float64(9007199254740992.0)}, 9)), 1);
  // Equal values and equal ids give 0. Had the check above rounded its Int to a double, 2^53 + 1
  // would become 2^53 and the ids, 0 against 9, would give -1 instead of 1.
  EXPECT_EQ(cmp(o, encoded({Value::integer(1LL << 53)}, 0), encoded({Value::float64(9007199254740992.0)}, 0)), 0);
  // The NaN key has the smaller id, so only the value can place it after infinity.
  EXPECT_EQ(cmp(o, encoded({Value::float64(std::nan(""))}, 0), encoded({Value::float64(INFINITY)}, 9)), 1);
  // Bytewise: unsigned bytes, then the shorter first.
  EXPECT_EQ(cmp(TreeKeyOrder::Bytewise, "\x80", "\x7f"), 1);
  EXPECT_EQ(cmp(TreeKeyOrder::Bytewise, "ab", "abc"), -1);
}

// The in-place comparator agrees with decoding every value and comparing with
// compare_values.
TEST(TreeKeyOrderTest, InPlaceComparisonAgreesWithDecoding) {
  // The trace puts the seed into the failure message, so a failing sequence can be run again.
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE(seed);
  std::mt19937_64 rng(seed);
  // Draws from very small ranges so that ties, also across number types, are frequent: Ints run
  // from -3 to 3, Floats from -1.5 to 1.5 in halves. Remainders are made signed before 3 is
  // subtracted, as unsigned values would wrap.
  auto value = [&]() -> Value {
    switch (rng() % 12) {
      case 0: return Value();
      case 1: return Value::boolean(rng() % 2);
      case 2: return Value::integer(static_cast<std::int64_t>(rng() % 7) - 3);
      case 3: return Value::float64(static_cast<double>(static_cast<int>(rng() % 7) - 3) / 2);
      case 4: return Value::string(std::string(rng() % 3, static_cast<char>('a' + rng() % 3)));
      case 5: return Value::bytes(key_bytes(std::string(rng() % 3, 'b')));
      case 6: return Value::date(DateVal{static_cast<std::int64_t>(rng() % 3)});
      case 7: return Value::local_time(LocalTimeVal{static_cast<std::int64_t>(rng() % 3)});
      case 8: return Value::time(TimeVal{static_cast<std::int64_t>(rng() % 3) * 1000000000, static_cast<std::int32_t>(rng() % 3)});
      case 9: return Value::local_datetime(LocalDateTimeVal{static_cast<std::int64_t>(rng() % 2), static_cast<std::uint32_t>(rng() % 2)});
      case 10: return Value::decimal(DecimalVal{static_cast<__int128>(rng() % 7) - 3, static_cast<std::uint8_t>(rng() % 2)});
      default: return Value::list({Value::integer(static_cast<std::int64_t>(rng() % 2))});
    }
  };
  // Returns the encoded key together with the values it was made from, so the expected order can
  // be worked out without the decoder. Id bytes of 0 or 1 let ids tie in their leading bytes.
  auto key = [&] {
    ByteBuf out;
    const std::size_t n = 1 + rng() % 2;
    std::vector<Value> vs;
    for (std::size_t i = 0; i < n; ++i) {
      vs.push_back(value());
      encode_value(out, vs.back());
    }
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(rng() % 2));
    return std::pair(bytes_of(out), vs);
  };
  for (int i = 0; i < 20000; ++i) {
    const auto [a, va] = key();
    const auto [b, vb] = key();
    int expected = 0;
    // The first unequal pair of values decides and ends the loop.
    for (std::size_t j = 0; j < std::min(va.size(), vb.size()) && expected == 0; ++j) {
      expected = sign(compare_values(va[j], vb[j]));
    }
    // When one key's values are a prefix of the other's, fewer values sort first, whatever the
    // ids. Otherwise only the ids are compared, not the whole keys, since equal values of
    // different types may differ in their bytes.
    if (expected == 0) expected = va.size() != vb.size() ? (va.size() < vb.size() ? -1 : 1)
                                                           : bytewise_tail(a, b);
    ASSERT_EQ(cmp(TreeKeyOrder::EncodedValues, a, b), expected) << va[0].debug_string() << " vs " << vb[0].debug_string();
  }
}

}  // namespace
}  // namespace qdb

// Store format, record access and node/relationship decoding: hand-built
// bytes for the fixed facts, the test store builder for whole graphs in
// both layouts and both major versions.
#include <gtest/gtest.h>

#include <cstring>

#include "neo4j/properties.h"
#include "neo4j/records.h"
#include "neo4j_store_builder.h"

namespace qdb::neo4j {
namespace QDB_FILE_LOCAL {

using test::Neo4jEncoding;
using test::Neo4jGraphDesc;
using test::Neo4jStoreLayout;

// The file is a row of 9-byte records, a flag byte and eight bytes of value, and byte 36 starts
// record 4. Its value holds the length of the version and then the text. A version of eight
// letters therefore runs on into record 5.
std::vector<std::uint8_t> legacy_metadata(std::string_view version, std::size_t len = 117) {
  std::vector<std::uint8_t> m(len, 0);
  m[36] = 1;
  m[37] = static_cast<std::uint8_t>(version.size());
  // Bounds the copy by the buffer, not by the record, so that texts too long for a real store can
  // be written as well. The length byte keeps the full size.
  std::memcpy(m.data() + 38, version.data(), std::min<std::size_t>(version.size(), len - 38));
  return m;
}

// Builds the newer form. Record 4 holds a fixed marker where the legacy form has its version text,
// and records 5 to 12 carry a 64-byte store id in pieces of eight bytes.
std::vector<std::uint8_t> neo4j5_metadata(std::string_view engine, std::string_view family, int major, int minor) {
  std::vector<std::uint8_t> m(117, 0);
  m[36] = 1;
  const std::uint8_t marker[8] = {0xCF, 0x1B, 0xBC, 0xDC, 0xB7, 0xA5, 0x64, 0x63};
  std::memcpy(m.data() + 37, marker, 8);
  std::vector<std::uint8_t> id(64, 0);
  id[0] = 1;
  // The names start at byte 17 of the id, each after its length byte. For record and aligned 1.1,
  // byte 17 is 6, the text fills 18 to 23, byte 24 is 7, the text fills 25 to 31, and the version
  // numbers are bytes 32 and 33. Both names together may have at most 43 letters, or the id
  // overflows.
  std::size_t at = 17;
  for (std::string_view s : {engine, family}) {
    id[at++] = static_cast<std::uint8_t>(s.size());
    std::memcpy(id.data() + at, s.data(), s.size());
    at += s.size();
  }
  id[at++] = static_cast<std::uint8_t>(major);
  id[at] = static_cast<std::uint8_t>(minor);
  // Record 12 ends at 9 * 13 = 117, exactly the size of the buffer. A record whose flag byte is
  // not set does not count as present, so each one gets a 1.
  for (std::size_t p = 5; p <= 12; ++p) {
    m[9 * p] = 1;
    std::memcpy(m.data() + 9 * p + 1, id.data() + 8 * (p - 5), 8);
  }
  return m;
}

std::string format_or_error(Neo4jStoreSet s) {
  auto r = detect_neo4j_store_format(s);
  return r ? fmt::format("{} {}", r->text, r->aligned ? "aligned" : "standard") : r.error().text();
}

TEST(Neo4jStoreFormat, DetectsAndRefusesVersions) {
  struct Case {
    const char* what;
    // nullopt means that the set has no neostore entry at all, which differs from an entry that is
    // too short.
    std::optional<std::vector<std::uint8_t>> neostore;
    std::string result;
  };
  // 116 bytes is one short of the 13 records. A text of six letters can be read and is refused by
  // name, while the lengths 0 and 8 are refused as unrecognised before any text is shown.
  const std::vector<Case> cases = {
      {"no neostore", std::nullopt, "Neo4j dump: missing neostore metadata (block stores are unsupported)"},
      {"116 bytes", legacy_metadata("SF4.3.0", 116), "Neo4j dump: missing store version metadata"},
      {"SF4.0.0", legacy_metadata("SF4.0.0"), "SF4.0.0 standard"},
      {"AF4.1.a", legacy_metadata("AF4.1.a"), "AF4.1.a aligned"},
      {"six letters", legacy_metadata("ABCDEF"),
       "Neo4j dump: unsupported store version ABCDEF; use a logical JSON/Cypher export"},
      {"length 0", legacy_metadata(""), "Neo4j dump: unrecognised legacy store version"},
      {"length 8", legacy_metadata("SF4.3.0x"), "Neo4j dump: unrecognised legacy store version"},
      {"Neo4j 5 aligned 1.1", neo4j5_metadata("record", "aligned", 1, 1), "Neo4j 5 aligned 1.1 aligned"},
      {"Neo4j 5 standard 1.1", neo4j5_metadata("record", "standard", 1, 1), "Neo4j 5 standard 1.1 standard"},
      {"Neo4j 5 aligned 1.2", neo4j5_metadata("record", "aligned", 1, 2),
       "Neo4j dump: unsupported store record/aligned 1.2; use a logical JSON/Cypher export"},
      {"Neo4j 5 block", neo4j5_metadata("block", "block", 1, 1),
       "Neo4j dump: unsupported store block/block 1.1; use a logical JSON/Cypher export"},
  };
  for (const Case& c : cases) {
    Neo4jStoreSet s;
    if (c.neostore) s["neostore"] = *c.neostore;
    EXPECT_EQ(format_or_error(s), c.result) << c.what;
  }
  std::vector<std::uint8_t> bad_id = neo4j5_metadata("record", "aligned", 1, 1);
  // Clears the flag of record 7, one of the eight that carry the id. Its value is still there, so
  // this checks that the flag is respected.
  bad_id[9 * 7] = 0;
  EXPECT_EQ(format_or_error({{"neostore", bad_id}}), "Neo4j dump: invalid store ID metadata");
}

TEST(Neo4jRecordAccess, AlignedLayoutSkipsPageTails) {
  const Neo4jStoreSet none;
  const Neo4jStoreContext aligned{none, true, {}, {}};
  // One whole page and room for two more records. An aligned page holds 8192 / 15 = 546 records,
  // which fill 8190 bytes and leave two unused, so the count is 546 + 2 = 548.
  std::vector<std::uint8_t> file(8192 + 30, 0);
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 7);
  EXPECT_EQ(neo4j_record_count(aligned, file.size(), 15), 548u);
  auto r546 = neo4j_record_slice(aligned, file, 15, 546);
  ASSERT_TRUE(r546);
  // Record 546 is the first of the second page. It starts at 8192 and not at 546 * 15 = 8190.
  EXPECT_EQ(r546->data(), file.data() + 8192);
  auto r545 = neo4j_record_slice(aligned, file, 15, 545);
  ASSERT_TRUE(r545);
  // The last record of the first page, at 545 * 15 = 8175.
  EXPECT_EQ(r545->data(), file.data() + 8175);
  EXPECT_EQ(neo4j_record_slice(aligned, file, 15, 548).error().text(),
            "Neo4j dump: record 548 (size 15) lies outside store");
  const Neo4jStoreContext standard{none, false, {}, {}};
  // The standard layout has no page tails. It also counts 548 records here, so the count alone
  // does not tell the layouts apart; the offset of record 546 does, two bytes earlier than in the
  // aligned file.
  EXPECT_EQ(neo4j_record_count(standard, file.size(), 15), (8192u + 30) / 15);
  EXPECT_EQ(neo4j_record_slice(standard, file, 15, 546)->data(), file.data() + 546 * 15);
  // This id times 15 does not fit into 64 bits. A wrapped product could land inside the file, so
  // the overflow has to be refused before the range check.
  EXPECT_EQ(neo4j_record_slice(standard, file, 15, UINT64_MAX / 2).error().text(), "Neo4j dump: record offset overflow");
}

// A dynamic store of record size s with the given records after the header.
std::vector<std::uint8_t> dynamic_store(std::uint32_t s, const std::vector<std::vector<std::uint8_t>>& records) {
  // Record 0 is the header and starts with the record size, high byte first, so the given records
  // have the ids 1, 2 and so on. None of them may be longer than s; a shorter one is followed by
  // zeros.
  std::vector<std::uint8_t> f(s * (records.size() + 1), 0);
  f[0] = static_cast<std::uint8_t>(s >> 24);
  f[1] = static_cast<std::uint8_t>(s >> 16);
  f[2] = static_cast<std::uint8_t>(s >> 8);
  f[3] = static_cast<std::uint8_t>(s);
  for (std::size_t i = 0; i < records.size(); ++i) std::memcpy(f.data() + s * (i + 1), records[i].data(), records[i].size());
  return f;
}

TEST(Neo4jRecordAccess, DynamicChains) {
  // Record size 12: 4 data bytes each.
  const std::vector<std::uint8_t> first = {0x10, 0, 0, 4, 0, 0, 0, 2, 'a', 'b', 'c', 'd'};
  // The first byte tells the start of a chain (0x10) from a continuation (0x90). Three bytes of
  // length and four of the next id follow, and a next id of all ones ends the chain.
  const std::vector<std::uint8_t> last = {0x90, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0xFF, 'e', 'f', 0, 0};
  // Its next id is 1, the record the chain began with, so following it would never end.
  const std::vector<std::uint8_t> back = {0x90, 0, 0, 4, 0, 0, 0, 1, 'e', 'f', 'g', 'h'};
  const std::vector<std::uint8_t> lone_continuation = {0x90, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0xFF, 'x', 'y', 0, 0};
  // Three bytes used and yet a next record. Only the last record of a chain may be partly filled.
  const std::vector<std::uint8_t> short_middle = {0x10, 0, 0, 3, 0, 0, 0, 2, 'a', 'b', 'c', 0};
  struct Case {
    const char* what;
    std::vector<std::uint8_t> store;
    std::uint64_t first_id;
    std::string result;
  };
  // Id 0 is the header and never a value. A record size of 8 leaves no room for data after the
  // eight bytes of record header. In the last case the first record names record 2, which the
  // store does not have.
  const std::vector<Case> cases = {
      {"two records", dynamic_store(12, {first, last}), 1, "abcdef"},
      {"cycle", dynamic_store(12, {first, back}), 1, "Neo4j dump: invalid or cyclic dynamic record chain"},
      {"id 0", dynamic_store(12, {first, last}), 0, "Neo4j dump: invalid or cyclic dynamic record chain"},
      {"continuation first", dynamic_store(12, {lone_continuation}), 1, "Neo4j dump: invalid dynamic record header"},
      {"short middle record", dynamic_store(12, {short_middle, last}), 1,
       "Neo4j dump: invalid or oversized dynamic value"},
      {"record size 8", dynamic_store(8, {}), 1, "Neo4j dump: invalid dynamic record size"},
      {"three bytes", {0, 0, 0}, 1, "Neo4j dump: truncated dynamic store"},
      {"past the end", dynamic_store(12, {first}), 1, "Neo4j dump: record 2 (size 12) lies outside store"},
  };
  for (const Case& c : cases) {
    // The reader gets the suffix ".x" and looks the store up under "neostore" followed by it.
    const Neo4jStoreSet s{{"neostore.x", c.store}};
    Neo4jStoreContext ctx{s, false, {}, {}};
    auto r = read_neo4j_dynamic_chain(ctx, ".x", c.first_id);
    EXPECT_EQ(r ? std::string(r->begin(), r->end()) : r.error().text(), c.result) << c.what;
  }
  // Size 8192 is accepted.
  std::vector<std::uint8_t> big = {0x10, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 'z'};
  const Neo4jStoreSet s{{"neostore.x", dynamic_store(8192, {big})}};
  Neo4jStoreContext ctx{s, false, {}, {}};
  auto r = read_neo4j_dynamic_chain(ctx, ".x", 1);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(std::string(r->begin(), r->end()), "z");
}

TEST(Neo4jRecordAccess, TokenTablesKeepRecordIds) {
  // Label tokens 0 (not in use), 1 "A", 2 "A" again; names in a size-12 store.
  const std::vector<std::uint8_t> tokens = {0, 0, 0, 0, 1, 1, 0, 0, 0, 1, 1, 0, 0, 0, 2};
  // Both name records hold "A", so tokens 1 and 2 have the same text under different ids.
  const std::vector<std::uint8_t> name = {0x10, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 'A', 0, 0, 0};
  const Neo4jStoreSet s{{"neostore.t", tokens}, {"neostore.t.names", dynamic_store(12, {name, name})}};
  Neo4jStoreContext ctx{s, false, {}, {}};
  // The 5 is the token record size here: a flag byte and the four-byte id of the name.
  auto t = read_neo4j_token_table(ctx, ".t", ".t.names", 5);
  ASSERT_TRUE(t) << t.error().to_string();
  // Nodes refer to labels by record id, so the unused token 0 must leave a gap instead of moving
  // the others down, and equal names must not be merged.
  EXPECT_EQ(*t, (TokenTable{{1, "A"}, {2, "A"}}));
  // A valid chain of length zero. It can be read, but a token without a name is refused.
  const std::vector<std::uint8_t> empty = {0x10, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  const Neo4jStoreSet e{{"neostore.t", tokens}, {"neostore.t.names", dynamic_store(12, {empty, empty})}};
  Neo4jStoreContext ectx{e, false, {}, {}};
  EXPECT_EQ(read_neo4j_token_table(ectx, ".t", ".t.names", 5).error().text(), "Neo4j dump: empty token name");
}

TEST(Neo4jNodeDecoding, InlineLabels) {
  // The labels share 36 bits equally, so the width depends on the count: two labels get 18 bits
  // each.
  EXPECT_EQ(unpack_inline_labels(5 | (std::uint64_t{7} << 18), 2), (std::vector<std::uint64_t>{5, 7}));
  EXPECT_TRUE(unpack_inline_labels(0, 0).empty());
  // Seven labels of 5 bits each.
  std::uint64_t field = 0;
  // 36 / 7 gives 5 bits, and one bit stays unused. The values 20 to 26 stay below 32 and so fit.
  for (unsigned i = 0; i < 7; ++i) field |= std::uint64_t{i + 20} << (5 * i);
  EXPECT_EQ(unpack_inline_labels(field, 7), (std::vector<std::uint64_t>{20, 21, 22, 23, 24, 25, 26}));
}

Neo4jGraphDesc every_encoding_graph() {
  using P = test::Neo4jProperty;
  // The three nodes store their labels in three ways: two labels inline, one label forced into the
  // dynamic store, and nine labels that do not fit inline. Node 0 carries the property encodings.
  // Where a property names no encoding, the choice is left to the builder.
  Neo4jGraphDesc g;
  test::Neo4jNodeDesc a;
  a.id = 0;
  a.labels = {"Person", "Author"};
  // The number after ShortString is the encoding, with the same numbering as in the packed string
  // format. long_text has 303 bytes, far more than the 32 that a property record has for its
  // blocks, and its last character takes three bytes of UTF-8.
  a.properties = {
      P{"name", Value::string("ada lovelace"), Neo4jEncoding::ShortString, 4},
      P{"born", Value::integer(1815)},
      P{"big", Value::integer(-(std::int64_t{1} << 40))},
      P{"b", Value::integer(-3), Neo4jEncoding::Byte},
      P{"s", Value::integer(-300), Neo4jEncoding::Short},
      P{"i", Value::integer(-70000), Neo4jEncoding::Int},
      P{"l2", Value::integer(5), Neo4jEncoding::LongTwoBlocks},
      P{"c", Value::string("\xC3\xA9"), Neo4jEncoding::Char},
      P{"f", Value::float64(1.5), Neo4jEncoding::Float},
      P{"d", Value::float64(2.25)},
      P{"ok", Value::boolean(true)},
      P{"num", Value::string("12-3"), Neo4jEncoding::ShortString, 1},
      P{"latin", Value::string("caf\xC3\xA9"), Neo4jEncoding::ShortString, 10},
      P{"long_text", Value::string(std::string(300, 'x') + "\xE2\x82\xAC")},
      P{"sa", Value::list({Value::integer(1), Value::integer(2), Value::integer(7)}), Neo4jEncoding::ShortArray},
      P{"sbytes", Value::bytes(std::vector<std::uint8_t>{1, 2, 7}), Neo4jEncoding::ShortArray},
      P{"da", Value::list({Value::integer(100000), Value::integer(3)}), Neo4jEncoding::DynamicArray},
      P{"dbytes", Value::bytes(std::vector<std::uint8_t>(200, 9))},
      P{"strs", Value::list({Value::string("a"), Value::string(""), Value::string("long enough")})},
      P{"flags", Value::list({Value::boolean(true), Value::boolean(false)}), Neo4jEncoding::ShortArray},
      P{"dbl", Value::list({Value::float64(0.5), Value::float64(-1.0)}), Neo4jEncoding::DynamicArray},
      P{"p2", Value::point(GeoPoint{4326, {12.5, 55.25}})},
      P{"p3", Value::point(GeoPoint{9157, {1.0, 2.0, 3.0}})},
      P{"day", Value::date(DateVal{19000})},
      P{"old", Value::date(DateVal{-40000})},
      P{"lt", Value::local_time(LocalTimeVal{3'723'000'000'000})},
      P{"ldt", Value::local_datetime(LocalDateTimeVal{1'700'000'000, 5})},
      P{"t", Value::time(TimeVal{3'600'000'000'000, -3600})},
      P{"dt", Value::datetime(DateTimeVal{1'700'000'000, 7, 3600, std::nullopt})},
      P{"dur", Value::duration(DurationVal{14, -2, 3600, 5})},
  };
  test::Neo4jNodeDesc b;
  b.id = 1000;  // sparse ids: records 1 to 999 not in use
  b.labels = {"Person"};
  b.dynamic_labels = true;
  test::Neo4jNodeDesc c;
  c.id = 3;
  for (int i = 0; i < 9; ++i) c.labels.push_back("L" + std::to_string(i));  // too many to inline
  g.nodes = {a, b, c};
  // Includes a relationship from a node to itself and two of the same type between the same nodes,
  // which must not be merged.
  g.relationships = {
      {0, 1000, "KNOWS", {P{"since", Value::integer(1833)}}},
      {1000, 1000, "SELF", {}},
      {0, 3, "KNOWS", {}},
      {0, 3, "KNOWS", {P{"w", Value::float64(0.5)}}},
  };
  return g;
}

TEST(Neo4jNodeDecoding, BuiltStoresRoundTripInEveryLayout) {
  const Neo4jGraphDesc graph = every_encoding_graph();
  // The last layout uses dynamic records of 128 bytes instead of 64, so the size has to be taken
  // from the store's header.
  const std::vector<std::pair<Neo4jStoreLayout, std::string>> layouts = {
      {{4, false, std::nullopt, 64}, "SF4.3.0"},
      {{4, true, std::nullopt, 64}, "AF4.3.0"},
      {{5, false, std::nullopt, 64}, "Neo4j 5 standard 1.1"},
      {{5, true, std::nullopt, 128}, "Neo4j 5 aligned 1.1"},
  };
  for (const auto& [layout, format] : layouts) {
    auto g = decode_neo4j_stores(test::build_neo4j_stores(graph, layout));
    ASSERT_TRUE(g) << format << ": " << g.error().to_string();
    EXPECT_EQ(g->format, format);
    // Only records in use become nodes: 1 and 2 and those from 4 to 999 are skipped.
    ASSERT_EQ(g->nodes.size(), 3u) << format;
    EXPECT_EQ(g->nodes[0].id, 0u);
    // Nodes come out in the order of their ids, not in the order of the description, which is 0,
    // 1000, 3.
    EXPECT_EQ(g->nodes[1].id, 3u);
    EXPECT_EQ(g->nodes[2].id, 1000u);
    EXPECT_EQ(g->nodes[0].labels, (std::vector<std::string>{"Person", "Author"}));
    EXPECT_EQ(g->nodes[1].labels.size(), 9u);
    EXPECT_EQ(g->nodes[1].labels[8], "L8");
    EXPECT_EQ(g->nodes[2].labels, (std::vector<std::string>{"Person"}));
    std::map<std::string, Value> expected;
    for (const auto& p : graph.nodes[0].properties) expected.emplace(p.key, p.value);
    // The equal size rules out extra properties, and the loop below rules out missing and wrong
    // ones.
    EXPECT_EQ(g->nodes[0].properties.size(), expected.size()) << format;
    for (const auto& [k, v] : expected) {
      auto it = g->nodes[0].properties.find(k);
      // Has to be an ASSERT, because the next line dereferences the iterator.
      ASSERT_NE(it, g->nodes[0].properties.end()) << format << " lacks " << k;
      EXPECT_EQ(it->second, v) << format << " " << k << ": " << it->second.to_text();
    }
    ASSERT_EQ(g->relationships.size(), 4u);
    EXPECT_EQ(g->relationships[0].type, "KNOWS");
    EXPECT_EQ(g->relationships[0].start, 0u);
    EXPECT_EQ(g->relationships[0].end, 1000u);
    EXPECT_EQ(g->relationships[0].properties.at("since"), Value::integer(1833));
    EXPECT_EQ(g->relationships[1].start, g->relationships[1].end);
    // The fourth relationship, the second KNOWS from 0 to 3, keeps its own property.
    EXPECT_EQ(g->relationships[3].properties.at("w"), Value::float64(0.5));
  }
}

// Patches a built store set, then decodes it.
std::string decode_error(const Neo4jGraphDesc& graph, const std::function<void(Neo4jStoreSet&)>& patch) {
  // Builds with the default layout. The patches write at fixed byte offsets, so they hold only for
  // its record sizes, such as 15 bytes for a node.
  Neo4jStoreSet s = test::build_neo4j_stores(graph, {});
  patch(s);
  auto g = decode_neo4j_stores(s);
  return g ? "ok" : g.error().text();
}

TEST(Neo4jNodeDecoding, RefusesBrokenReferences) {
  using P = test::Neo4jProperty;
  // Each node has a property, so there are two property records with different owners. The
  // relationship needs both nodes and its type token.
  Neo4jGraphDesc two;
  two.nodes = {{0, {"A"}, {P{"x", Value::integer(1)}}, false}, {1, {"B"}, {P{"y", Value::integer(2)}}, false}};
  two.relationships = {{0, 1, "R", {}}};
  // The unpatched set must decode, or the errors below could come from the graph itself.
  EXPECT_EQ(decode_error(two, [](Neo4jStoreSet&) {}), "ok");
  // The end node's record not in use.
  EXPECT_EQ(decode_error(two, [](Neo4jStoreSet& s) { s["neostore.nodestore.db"][15] = 0; }),
            "Neo4j dump: relationship 0 references a missing node");
  // The type token not in use.
  EXPECT_EQ(decode_error(two, [](Neo4jStoreSet& s) { s["neostore.relationshiptypestore.db"][0] = 0; }),
            "Neo4j dump: unknown relationship type token");
  // The label token not in use.
  EXPECT_EQ(decode_error(two, [](Neo4jStoreSet& s) { s["neostore.labeltokenstore.db"][0] = 0; }),
            "Neo4j dump: unknown node label token");
  // Node 1 points at node 0's property record.
  EXPECT_EQ(decode_error(two, [](Neo4jStoreSet& s) { std::memset(&s["neostore.nodestore.db"][15 + 5], 0, 4); }),
            "Neo4j dump: property record has multiple owners");
  // Node 0's record names a previous record.
  EXPECT_EQ(decode_error(two, [](Neo4jStoreSet& s) { std::memset(&s["neostore.propertystore.db"][1], 0, 4); }),
            "Neo4j dump: broken property chain");
  // Node 0's chain continues into node 1's record, whose previous is none.
  EXPECT_EQ(decode_error(two,
                         [](Neo4jStoreSet& s) {
                           auto& p = s["neostore.propertystore.db"];
                           // Writes 1 into the four-byte next link at bytes 5 to 8, high byte
                           // first. Record 1 does not point back to record 0, so the two links
                           // contradict each other.
                           std::memset(&p[5], 0, 3);
                           p[8] = 1;
                         }),
            "Neo4j dump: broken property chain");
  // A store that is absent is an error and not an empty list of relationships.
  EXPECT_EQ(decode_error(two, [](Neo4jStoreSet& s) { s.erase("neostore.relationshipstore.db"); }),
            "Neo4j dump: missing store neostore.relationshipstore.db");
}

TEST(Neo4jNodeDecoding, DynamicLabelOwnerAndIds) {
  Neo4jGraphDesc g;
  // The last field puts the labels into the dynamic store even though a single one would fit
  // inline.
  g.nodes = {{0, {"A"}, {}, true}, {1, {"B"}, {}, true}};
  ASSERT_EQ(decode_error(g, [](Neo4jStoreSet&) {}), "ok");
  // Node 1 points at node 0's label array.
  EXPECT_EQ(decode_error(g,
                         [](Neo4jStoreSet& s) {
                           auto& n = s["neostore.nodestore.db"];
                           // Bytes 9 to 12 of a node record belong to its label field. After the
                           // copy node 1 refers to an array that names node 0 as its owner.
                           std::memcpy(&n[15 + 9], &n[9], 4);
                         }),
            "Neo4j dump: dynamic label owner mismatch");
  // A label array holding -1: a 64-bit field of all ones.
  EXPECT_EQ(decode_error(g,
                         [](Neo4jStoreSet& s) {
                           auto& labels = s["neostore.nodestore.db.labels"];
                           // The header says type 6, eight used bits in the last byte and 64 bits
                           // per item. The first item is the owner, 0 for this node, so the owner
                           // check is satisfied and the second item, the label, is what gets
                           // refused.
                           const std::vector<std::uint8_t> data = {6, 8, 64, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
                           std::uint8_t* r = labels.data() + 64;  // record 1 of node 0
                           // The low byte of the three-byte length. The 19 bytes fit into the 56
                           // that a record of 64 has for data.
                           r[3] = static_cast<std::uint8_t>(data.size());
                           std::memcpy(r + 8, data.data(), data.size());
                         }),
            "Neo4j dump: invalid label id");
}

TEST(Neo4jNodeDecoding, EntityLimitCountsNodesAndRelationships) {
  Neo4jGraphDesc g;
  // Exactly the limit, which must still be accepted.
  g.nodes.resize(2'000'000);
  // Ids do not follow from the position in the vector, so each node is given its own.
  for (std::uint64_t i = 0; i < g.nodes.size(); ++i) g.nodes[i].id = i;
  Neo4jStoreSet s = test::build_neo4j_stores(g, {});
  auto ok = decode_neo4j_stores(s);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->nodes.size(), 2'000'000u);
  // One relationship brings the total to 2,000,001. The nodes alone are still within the limit, so
  // this shows that both kinds are counted together.
  g.relationships = {{0, 1, "R", {}}};
  EXPECT_EQ(decode_neo4j_stores(test::build_neo4j_stores(g, {})).error().text(),
            "Neo4j dump: graph exceeds two million entities");
}

TEST(Neo4jNodeDecoding, PollStopsTheDecode) {
  Neo4jGraphDesc g;
  // Enough nodes for the decoder to poll at least twice. If it polled less often, the decode would
  // succeed and the test would fail.
  g.nodes.resize(3000);
  for (std::uint64_t i = 0; i < g.nodes.size(); ++i) g.nodes[i].id = i;
  int polls = 0;
  auto r = decode_neo4j_stores(test::build_neo4j_stores(g, {}), [&]() -> Result<> {
    // The first call lets the decode go on and the second stops it, so the error is returned from
    // the middle of the work.
    if (++polls == 2) return std::unexpected(EngineError::terminated());
    return {};
  });
  ASSERT_FALSE(r);
  // The callback's own error must come back with its kind unchanged, not wrapped as a problem with
  // the dump.
  EXPECT_EQ(r.error().kind(), EngineError::Kind::Terminated);
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::neo4j

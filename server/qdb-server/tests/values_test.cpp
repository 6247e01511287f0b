/*
 * Pins how engine values cross the Bolt wire, in both directions. Outgoing values become a
 * BoltValue tree through value_to_bolt and are then encoded; the bytes are compared with literal
 * hex and, for nodes, relationships, date-times and points, with golden files too. Incoming
 * parameters go the other way through bolt_to_value, where malformed structures must turn into
 * Null. A flag selects the Bolt 5 or the older 4.4 layout, which differ in element ids and in how
 * date-times count seconds. The later tests check the memory charged for parameters and the limits
 * of temporal fields.
 */
#include "bolt/values.h"

#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

#include "golden_file.h"
#include "value/value_footprint.h"
#include "wire_test_util.h"

namespace qdb::bolt {
namespace QDB_FILE_LOCAL {

using testing::bytes_of;
using testing::hex;
using testing::unhex;

// Takes the entries by value so that the callers' temporaries are moved into the map.
Value map_of(std::vector<MapEntry> entries) { return Value::map(ValueMap(std::move(entries))); }

// Encodes by both routes, through the tree and directly, and fails the calling test if they
// differ. The tree's bytes are returned, so the hex and golden checks of the callers cover the
// direct writer as well.
std::string wire(const Value& v, bool bolt5) {
  std::string out;
  encode(value_to_bolt(v, bolt5), out);
  // The direct writer and the tree agree byte for byte.
  std::string direct;
  encode_value(v, bolt5, direct);
  EXPECT_EQ(hex(direct), hex(out));
  return out;
}

// It is a plain engine map; the integer _id together with _labels is what makes the conversion
// emit a Node structure. The remaining key, name, becomes its property.
Value node_1() {
  return map_of({{"_id", Value::integer(1)}, {"_labels", Value::list({Value::string("A")})}, {"name", Value::string("x")}});
}

// The five keys map to id, start, end, type and a property map holding only w. Distinct numbers
// for the three ids let a swapped field show up in the bytes.
Value rel_7() {
  return map_of({{"_id", Value::integer(7)},
                 {"_start", Value::integer(1)},
                 {"_end", Value::integer(2)},
                 {"_type", Value::string("R")},
                 {"w", Value::integer(3)}});
}

TEST(WireValues, NodesOnBothVersions) {
  const auto v4 = wire(node_1(), false);
  const auto v5 = wire(node_1(), true);
  // B3 4E opens a structure of three fields: id 01, the label list 91 81 41 (["A"]), and the
  // property map A1 with name = "x".
  EXPECT_EQ(hex(v4), "B3 4E 01 91 81 41 A1 84 6E 61 6D 65 81 78");
  // Bolt 5 adds a fourth field, the id again as text: 81 31 is the one-character string "1". The
  // marker therefore changes from B3 to B4.
  EXPECT_EQ(hex(v5), "B4 4E 01 91 81 41 A1 84 6E 61 6D 65 81 78 81 31");
  qdb::testing::expect_golden("node_44.bin", bytes_of(v4));
  qdb::testing::expect_golden("node_5.bin", bytes_of(v5));
}

TEST(WireValues, RelationshipsOnBothVersions) {
  const auto v4 = wire(rel_7(), false);
  const auto v5 = wire(rel_7(), true);
  EXPECT_EQ(hex(v4), "B5 52 07 01 02 81 52 A1 81 77 03");
  // Eight fields instead of five: after the properties come the texts "7", "1" and "2", the
  // element ids of the relationship, its start and its end, in that order.
  EXPECT_EQ(hex(v5), "B8 52 07 01 02 81 52 A1 81 77 03 81 37 81 31 81 32");
  qdb::testing::expect_golden("relationship_44.bin", bytes_of(v4));
  qdb::testing::expect_golden("relationship_5.bin", bytes_of(v5));
}

TEST(WireValues, ElementMapEdges) {
  // A text id is no element: a plain map with every key.
  const auto text_id = value_to_bolt(map_of({{"_id", Value::string("1")}, {"_labels", Value::list({})}}), true);
  // The kind must be Map and both keys must survive, because a user's own map may happen to use
  // these names.
  EXPECT_TRUE(text_id.is(BoltValue::Kind::Map));
  EXPECT_EQ(text_id.as_map().size(), 2u);
  // Other underscore keys are properties; _type is dropped from a node.
  const auto node = value_to_bolt(map_of({{"_id", Value::integer(1)},
                                          {"_labels", Value::list({})},
                                          {"_type", Value::string("T")},
                                          {"_x", Value::integer(9)}}),
                                  true);
  ASSERT_TRUE(node.is(BoltValue::Kind::Struct));
  // Field 2 of a node is its property map, after the id and the labels; at() throws if the
  // structure is shorter than that.
  const auto& props = node.as_struct().fields.at(2).as_map();
  ASSERT_EQ(props.size(), 1u);
  EXPECT_EQ(props[0].key, "_x");
  // Nested elements carry element ids on Bolt 5 too.
  const auto nested = value_to_bolt(Value::list({map_of({{"k", node_1()}})}), true);
  // Four fields is the Bolt 5 shape, so the version flag has to be passed down through the list
  // and the map to reach the inner node.
  EXPECT_EQ(nested.as_list()[0].map_get("k")->as_struct().fields.size(), 4u);
  // Negative ids keep their sign in the text form. An id that is not an integer has no element id
  // and gives Null, even when its text looks like a number.
  EXPECT_EQ(element_id_text(Value::integer(-5)), BoltValue::string("-5"));
  EXPECT_TRUE(element_id_text(Value::string("5")).is_null());
}

TEST(WireValues, DateTimeOfNewYear2024AtPlusOne) {
  // 2024-01-01T00:00:00+01:00 is 2023-12-31T23:00:00Z.
  const Value dt = Value::datetime(DateTimeVal{1704063600, 0, 3600, std::nullopt});
  const auto v5 = wire(dt, true);
  const auto v4 = wire(dt, false);
  // Signature 49 carries UTC seconds: 65 91 F2 70 is 1704063600, followed by nanoseconds 0 and the
  // offset 0E 10, which is 3600.
  EXPECT_EQ(hex(v5), "B3 49 CA 65 91 F2 70 00 C9 0E 10");
  // Signature 46 carries local seconds, the instant plus the offset: 1704063600 + 3600 =
  // 1704067200, or 65 92 00 80. The two forms differ by exactly 0E 10.
  EXPECT_EQ(hex(v4), "B3 46 CA 65 92 00 80 00 C9 0E 10");
  qdb::testing::expect_golden("datetime_2024_plus1_5.bin", bytes_of(v5));
  qdb::testing::expect_golden("datetime_2024_plus1_44.bin", bytes_of(v4));
  EXPECT_EQ(bolt_to_value(value_to_bolt(dt, true)), dt);
  // Reading the older form back has to subtract the offset again; without that step the value
  // would come back one hour late.
  EXPECT_EQ(bolt_to_value(value_to_bolt(dt, false)), dt);
}

TEST(WireValues, ZonedDateTimesCarryTheZoneName) {
  const auto zone = TzId::from_name("Europe/Berlin").value();
  // The nanosecond part is 5 rather than 0, so the round trips at the end would notice if it were
  // lost.
  const auto dt = DateTimeVal::from_instant_in_zone(1704063600, 5, zone).value();
  const auto v5 = value_to_bolt(Value::datetime(dt), true);
  EXPECT_EQ(v5.as_struct().signature, kDateTimeZoneId);
  EXPECT_EQ(v5.as_struct().fields[2].as_string(), "Europe/Berlin");
  EXPECT_EQ(v5.as_struct().fields[0].as_int(), 1704063600);
  const auto v4 = value_to_bolt(Value::datetime(dt), false);
  EXPECT_EQ(v4.as_struct().signature, kLegacyDateTimeZoneId);
  // Berlin is one hour ahead of UTC in January, so the legacy form holds the instant plus 3600.
  // The offset itself is not sent; the reader has to derive it from the zone name and the local
  // time.
  EXPECT_EQ(v4.as_struct().fields[0].as_int(), 1704063600 + 3600);
  EXPECT_EQ(bolt_to_value(v5), Value::datetime(dt));
  EXPECT_EQ(bolt_to_value(v4), Value::datetime(dt));
}

TEST(WireValues, PointOf4326) {
  const auto bytes = wire(Value::point(GeoPoint{4326, {1.5, 2.5}}), true);
  // C9 10 E6 is the SRID 4326 as a 16-bit integer. Each C1 starts a big-endian double: 3F F8 is
  // 1.5 and 40 04 is 2.5.
  EXPECT_EQ(hex(bytes), "B3 58 C9 10 E6 C1 3F F8 00 00 00 00 00 00 C1 40 04 00 00 00 00 00 00");
  qdb::testing::expect_golden("point_4326.bin", bytes_of(bytes));
  // Three coordinates select the 3D signature instead of the 2D one.
  EXPECT_EQ(value_to_bolt(Value::point(GeoPoint{9157, {1, 2, 3}}), true).as_struct().signature, kPoint3D);
}

TEST(WireValues, OtherKinds) {
  const auto dec = DecimalVal::parse("-12.50").value();
  // Decimals travel as text, which keeps the scale: the trailing zero of -12.50 must not be
  // dropped.
  EXPECT_EQ(value_to_bolt(Value::decimal(dec), true), BoltValue::string("-12.50"));
  // A table that names a type goes out as a map of three entries, while the stored table further
  // down gives two. Reading entries by index also fixes their order.
  const auto table = value_to_bolt(Value::table(TableVal{TableVal::OfType{"Orders"}}), true);
  ASSERT_EQ(table.as_map().size(), 3u);
  EXPECT_EQ(table.as_map()[0].key, "$qdbType");
  EXPECT_EQ(table.as_map()[1].key, "type");
  EXPECT_EQ(*table.map_get("version"), BoltValue::integer(1));
  const auto stored = value_to_bolt(Value::table(TableVal{TableVal::Stored{1, 2}}), true);
  EXPECT_EQ(stored.as_map().size(), 2u);
  // The four parts stay separate and are not normalized: 14 months (0E), 40 days (28), 7200
  // seconds (C9 1C 20) and -5 nanoseconds (FB, a one-byte negative integer). Fourteen months do
  // not become a year and two months.
  const auto dur = value_to_bolt(Value::duration(DurationVal{14, 40, 7200, -5}), true);
  EXPECT_EQ(hex(std::string([&] {
              std::string o;
              encode(dur, o);
              return o;
            }())),
            "B4 45 0E 28 C9 1C 20 FB");
  // Dates count days from 1970-01-01; 19723 days are 1704067200 seconds, which is 2024-01-01.
  EXPECT_EQ(value_to_bolt(Value::date(DateVal{19723}), true), BoltValue::structure(kDate, {BoltValue::integer(19723)}));
  EXPECT_EQ(value_to_bolt(Value::local_time(LocalTimeVal{5}), true),
            BoltValue::structure(kLocalTime, {BoltValue::integer(5)}));
  EXPECT_EQ(value_to_bolt(Value::time(TimeVal{5, -3600}), true),
            BoltValue::structure(kTime, {BoltValue::integer(5), BoltValue::integer(-3600)}));
  EXPECT_EQ(value_to_bolt(Value::local_datetime(LocalDateTimeVal{10, 20}), true),
            BoltValue::structure(kLocalDateTime, {BoltValue::integer(10), BoltValue::integer(20)}));
}

TEST(WireValues, ParametersFromTheWire) {
  // Builds a structure from raw fields and converts it as a client parameter would be. The
  // signature defaults to the 2D point, so the 3D cases have to name theirs.
  const auto pt = [](std::vector<BoltValue> f, std::uint8_t sig = kPoint2D) {
    return bolt_to_value(BoltValue::structure(sig, std::move(f)));
  };
  // The second coordinate is sent as an integer on purpose: it must be accepted and widened to
  // 2.0.
  const auto p = pt({BoltValue::integer(4326), BoltValue::float64(1.0), BoltValue::integer(2)});
  ASSERT_TRUE(p.is(Value::Kind::Point));
  EXPECT_EQ(p.as_point().coords, (std::vector<double>{1.0, 2.0}));
  // A coordinate that is not a number gives NaN inside a real point, whereas a wrong number of
  // coordinates makes the whole value Null.
  const auto nan = pt({BoltValue::integer(4326), BoltValue::string("x"), BoltValue::float64(2)});
  EXPECT_TRUE(std::isnan(nan.as_point().coords[0]));
  EXPECT_TRUE(pt({BoltValue::integer(4326), BoltValue::float64(1)}).is_null());
  // Exactly two coordinates for 0x58 and three for 0x59, the SRID agreeing.
  EXPECT_TRUE(pt({BoltValue::integer(4326), BoltValue::float64(1), BoltValue::float64(2), BoltValue::float64(3)}).is_null());
  // The count fits the 2D signature here, but 4979 is a three-dimensional SRID, so the value is
  // refused. The next case is the reverse: three coordinates with the two-dimensional 4326.
  EXPECT_TRUE(pt({BoltValue::integer(4979), BoltValue::float64(1), BoltValue::float64(2)}).is_null());
  EXPECT_TRUE(pt({BoltValue::integer(4326), BoltValue::float64(1), BoltValue::float64(2), BoltValue::float64(3)}, kPoint3D).is_null());
  EXPECT_TRUE(pt({BoltValue::integer(9157), BoltValue::float64(1), BoltValue::float64(2), BoltValue::float64(3)}, kPoint3D)
                  .is(Value::Kind::Point));

  // Unknown zones: the seconds are the instant at offset 0.
  const auto z5 = bolt_to_value(BoltValue::structure(
      kDateTimeZoneId, {BoltValue::integer(100), BoltValue::integer(0), BoltValue::string("Nowhere/City")}));
  EXPECT_EQ(z5, Value::datetime(DateTimeVal{100, 0, 0, std::nullopt}));
  // The legacy form would normally need the zone's offset to turn local seconds into an instant.
  // With no such zone there is none to subtract, so 100 stays 100 and the zone name is dropped.
  const auto z4 = bolt_to_value(BoltValue::structure(
      kLegacyDateTimeZoneId, {BoltValue::integer(100), BoltValue::integer(0), BoltValue::string("Nowhere/City")}));
  EXPECT_EQ(z4, Value::datetime(DateTimeVal{100, 0, 0, std::nullopt}));

  // A repeated key does not fail the conversion: the later entry wins, leaving one entry with the
  // value 2.
  const auto m = bolt_to_value(BoltValue::map({{"a", BoltValue::integer(1)}, {"a", BoltValue::integer(2)}}));
  ASSERT_EQ(m.as_map().size(), 1u);
  EXPECT_EQ(*m.as_map().find("a"), Value::integer(2));
  EXPECT_TRUE(bolt_to_value(BoltValue::structure(kNode, {BoltValue::integer(1)})).is_null());
  // A temporal field of the wrong type reads as 0.
  EXPECT_EQ(bolt_to_value(BoltValue::structure(kDate, {BoltValue::string("x")})), Value::date(DateVal{0}));
}

// Parameters take the engine's form charged as value_footprint counts it,
// so a message and its parameters stay within a small multiple of its bytes:
// the worst case is a list nested one element deep per byte, a one-value
// block decoded and a one-item list converted (115 bytes under mimalloc,
// more under glibc's chunk headers); a charge that cannot hold them gives
// no value.
TEST(WireValues, ParametersAreChargedAsTheirFootprint) {
  // Wraps the integer 1 in the given number of one-item lists. On the wire each level costs one
  // byte, so nested(60) takes 61 bytes while needing 60 separate lists in memory.
  const auto nested = [](int depth) {
    BoltValue v = BoltValue::integer(1);
    for (int i = 0; i < depth; ++i) v = BoltValue::list({std::move(v)});
    return v;
  };
  const auto many = [](std::size_t n, const BoltValue& item) { return BoltValue::list(BoltValue::List(n, item)); };
  BoltValue::Map entries;
  // Keys are distinct so that none collapse as duplicates, and each is 19 characters long: 11 of
  // text and 8 digits.
  for (int i = 0; i < 20'000; ++i) entries.push_back({fmt::format("key number {:08}", i), BoltValue::integer(i)});
  // The shapes stress different costs: tiny items, deep nesting, short and long strings, many
  // keys, small maps, and structures that turn into points and date-times. The entries are moved
  // from here, so they can't be used afterwards.
  const BoltValue cases[] = {
      many(100'000, BoltValue::integer(1)),
      many(2'000, nested(60)),
      many(50'000, BoltValue::string("s")),
      many(20'000, BoltValue::string(std::string(40, 'x'))),
      BoltValue::map(std::move(entries)),
      many(20'000, BoltValue::map({{"k", BoltValue::null()}})),
      many(10'000, BoltValue::structure(kPoint3D, {BoltValue::integer(9157), BoltValue::float64(1),
                                                   BoltValue::float64(2), BoltValue::float64(3)})),
      many(10'000, BoltValue::structure(kDateTime, {BoltValue::integer(1), BoltValue::integer(2), BoltValue::integer(0)})),
  };
  // The bound per wire byte is one decoded block for a single value, plus the payload of a
  // one-item list after conversion, plus three bytes.
  const std::uint64_t per_byte = allocation_bytes(sizeof(BoltValue)) + list_payload_bytes(1) + 3;
  for (const BoltValue& c : cases) {
    std::string bytes;
    encode(c, bytes);
    // Decoding and conversion get separate charges: the conversion charge is compared with the
    // footprint alone, and the sum of both with the bound.
    ByteCharge decoded;
    PackStreamReader r{bytes_of(bytes), 0, 0, &decoded};
    ASSERT_TRUE(decode(r));
    ByteCharge converted;
    const std::optional<Value> v = bolt_to_value(c, converted);
    ASSERT_TRUE(v);
    // Equality catches an error in either direction, charging too little as well as charging too
    // much.
    EXPECT_EQ(converted.bytes(), value_footprint(*v)) << c.debug_string().substr(0, 60);
    EXPECT_LE(decoded.bytes() + converted.bytes(), per_byte * bytes.size()) << c.debug_string().substr(0, 60);

    // Half of what the conversion was just seen to need cannot be enough, so the result must be an
    // empty optional. That is different from a Null value, which would mean a converted but
    // malformed parameter.
    auto budget = std::make_shared<ByteBudget>(converted.bytes() / 2, "QDB_MESSAGES_MAX_MEMORY");
    ByteCharge short_of(budget);
    EXPECT_FALSE(bolt_to_value(c, short_of)) << c.debug_string().substr(0, 60);
  }
}

// Out-of-range and overflowing inputs become Null instead of wrapping.
TEST(WireValues, HostileTemporalFieldsBecomeNull) {
  const auto i = [](std::int64_t v) { return BoltValue::integer(v); };
  // Most cases sit just past a limit: nanoseconds stop at 999,999,999, offsets at 64800 seconds
  // (18 hours) either way, and a time of day one nanosecond before 86,400,000,000,000. INT64_MIN
  // with offset 3600 would overflow when the offset is subtracted. Others have a wrong type or
  // count, such as a zone given as 5 or a duration of three fields.
  const BoltValue cases[] = {
      BoltValue::structure(kLegacyDateTime, {i(INT64_MIN), i(0), i(3600)}),
      BoltValue::structure(kLegacyDateTime, {i(0), i(1'000'000'000), i(0)}),
      BoltValue::structure(kDateTime, {i(0), i(-1), i(0)}),
      BoltValue::structure(kDateTime, {i(0), i(0), i(64801)}),
      BoltValue::structure(kDateTime, {i(0), i(0), i(-64801)}),
      BoltValue::structure(kLegacyDateTimeZoneId, {i(INT64_MAX), i(0), BoltValue::string("Europe/Berlin")}),
      BoltValue::structure(kDateTimeZoneId, {i(0), i(2'000'000'000), BoltValue::string("Europe/Berlin")}),
      BoltValue::structure(kDateTimeZoneId, {i(0), i(0), i(5)}),
      BoltValue::structure(kTime, {i(0), i(1 << 20)}),
      BoltValue::structure(kTime, {i(-1), i(0)}),
      BoltValue::structure(kLocalTime, {i(86'400'000'000'000)}),
      BoltValue::structure(kLocalDateTime, {i(0), i(1'000'000'000)}),
      BoltValue::structure(kDuration, {i(0), i(0), i(0), i(1'000'000'000)}),
      BoltValue::structure(kDuration, {i(0), i(0), i(0)}),
  };
  for (const auto& c : cases) EXPECT_TRUE(bolt_to_value(c).is_null()) << c.debug_string();
  // Output saturates instead of wrapping.
  const auto far = value_to_bolt(Value::datetime(DateTimeVal{INT64_MAX - 10, 0, 3600, std::nullopt}), false);
  EXPECT_EQ(far.as_struct().fields[0].as_int(), INT64_MAX);
  // The largest nanosecond value and the offset -64800 are both still allowed; this guards against
  // limits that are one too strict.
  EXPECT_TRUE(bolt_to_value(BoltValue::structure(kLegacyDateTime, {i(0), i(999'999'999), i(-64800)}))
                  .is(Value::Kind::DateTime));
}

TEST(WireValues, SpatialValuesGoOutAsTheirEnvelope) {
  // The two payload bytes are not a complete geometry, so the check on wkb below also shows that
  // the conversion passes them on without parsing them.
  SpatialValue s{SpatialDomain::Geography, 4326, 2, SharedBytes(std::string_view("\x01\x02"))};
  const auto v = value_to_bolt(Value::spatial(s), true);
  ASSERT_TRUE(v.is(BoltValue::Kind::Map));
  std::vector<std::string> keys;
  for (const auto& e : v.as_map()) keys.push_back(e.key);
  // Comparing the whole vector pins the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"$qdbType", "domain", "layout", "model", "srid", "version", "wkb"}));
  EXPECT_EQ(*v.map_get("model"), BoltValue::string("greatCircle"));
  EXPECT_EQ(*v.map_get("wkb"), BoltValue::bytes({1, 2}));
}

}  // namespace
}  // namespace qdb::bolt

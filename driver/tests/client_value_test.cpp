#include "value/client_value.h"

#include <gtest/gtest.h>

#include <cmath>

#include "driver_test_util.h"

namespace qdb::driver {
namespace QDB_FILE_LOCAL {

using testing::unhex;

std::string error_of(const DriverResult<ClientValue>& r) { return r ? "(no error)" : r.error().describe(); }

PackValue wire_struct(std::uint8_t sig, PackValue::List fields) { return PackValue::structure(sig, std::move(fields)); }

PackValue envelope(std::vector<std::pair<std::string, PackValue>> over, bool drop_wkb = false) {
  PackValue::Map m = {{"$qdbType", PackValue::string("spatial")}, {"version", PackValue::integer(1)},
                      {"domain", PackValue::string("geometry")},  {"srid", PackValue::integer(7203)},
                      {"layout", PackValue::string("XY")},        {"model", PackValue::string("planar")}};
  if (!drop_wkb) m.emplace_back("wkb", PackValue::bytes({1, 1}));
  for (auto& [k, v] : over) {
    auto it = std::find_if(m.begin(), m.end(), [&](const auto& e) { return e.first == k; });
    if (it != m.end()) {
      it->second = std::move(v);
    } else {
      m.emplace_back(k, std::move(v));
    }
  }
  return PackValue::map(std::move(m));
}

TEST(ClientValue, FromWireRefusals) {
  const auto i = [](std::int64_t v) { return PackValue::integer(v); };
  const auto f = [](double v) { return PackValue::float64(v); };
  const auto s = [](const char* v) { return PackValue::string(v); };
  struct Case {
    const char* name;
    PackValue wire;
    std::string_view error;
  };
  const Case cases[] = {
      {"duplicate key", PackValue::map({{"a", i(1)}, {"a", i(2)}}), "duplicate map key"},
      {"point of ints", wire_struct(0x58, {i(7203), i(1), i(2)}), "expected f64"},
      {"date of float", wire_struct(0x44, {f(1)}), "expected i64"},
      {"node of 4", wire_struct(0x4E, {i(1), PackValue::list({}), PackValue::map({}), s("e")}),
       "invalid structure field count"},
      {"node labels not list", wire_struct(0x4E, {i(1), s("A"), PackValue::map({})}), "expected List"},
      {"node props not map", wire_struct(0x4E, {i(1), PackValue::list({}), PackValue::list({})}), "expected Map"},
      {"rel type not text", wire_struct(0x52, {i(1), i(2), i(3), i(4), PackValue::map({})}), "expected String"},
      {"eight entries", envelope({{"extra", i(0)}}), "invalid spatial envelope"},
      {"geometry on sphere", envelope({{"model", s("greatCircle")}}), "unsupported spatial metadata"},
      {"lower-case layout", envelope({{"layout", s("xy")}}), "unsupported spatial metadata"},
      {"srid text", envelope({{"srid", s("7203")}}), "expected i64"},
      {"wkb text", envelope({{"wkb", s("0101")}}), "invalid WKB"},
      {"hex G", envelope({{"wkbHex", s("0G")}}, true), "invalid WKB hex"},
      {"hex odd", envelope({{"wkbHex", s("010")}}, true), "invalid WKB hex"},
      {"hex plus pair", envelope({{"wkbHex", s("+1")}}, true), "invalid WKB hex"},
      {"hex non-ascii", envelope({{"wkbHex", s("\xC3\xA9")}}, true), "invalid WKB hex"},
      {"neither wkb", envelope({{"other", i(1)}}, true), "expected String"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(ClientValue::from_wire(PackValue(c.wire))), c.error) << c.name;
  }
  EXPECT_EQ(error_of(decode_message(unhex("C0 C0"))), "trailing PackStream bytes");
  EXPECT_EQ(error_of(decode_message(unhex("C4"))), "unknown packstream marker 0xC4");
}

TEST(ClientValue, FromWireBuildsEachKind) {
  const auto i = [](std::int64_t v) { return PackValue::integer(v); };
  const auto s = [](const char* v) { return PackValue::string(v); };
  struct Case {
    const char* name;
    PackValue wire;
    ClientValue want;
  };
  const PackValue props = PackValue::map({{"k", i(1)}});
  const Case cases[] = {
      {"date", wire_struct(0x44, {i(-1)}), Date{-1}},
      {"local time", wire_struct(0x74, {i(5)}), LocalTime{5}},
      {"time", wire_struct(0x54, {i(5), i(3600)}), Time{5, 3600}},
      {"local date-time", wire_struct(0x64, {i(1), i(2)}), LocalDateTime{1, 2}},
      {"date-time", wire_struct(0x46, {i(1), i(2), i(-5400)}), DateTime{1, 2, -5400}},
      {"zoned", wire_struct(0x66, {i(1), i(2), s("Europe/Berlin")}), DateTimeZoneId{1, 2, "Europe/Berlin"}},
      {"duration", wire_struct(0x45, {i(14), i(1), i(90), i(5)}), Duration{14, 1, 90, 5}},
      {"point 2d", wire_struct(0x58, {i(4326), PackValue::float64(1), PackValue::float64(2)}), Point2D{4326, 1, 2}},
      {"point 3d",
       wire_struct(0x59, {i(4979), PackValue::float64(1), PackValue::float64(2), PackValue::float64(3)}),
       Point3D{4979, 1, 2, 3}},
      {"node", wire_struct(0x4E, {i(1), PackValue::list({s("A"), i(9)}), props}),
       Node{1, {ClientValue::from_str("A"), ClientValue::integer(9)}, {{"k", 1}}}},
      {"relationship", wire_struct(0x52, {i(7), i(1), i(2), s("R"), props}), Relationship{7, 1, 2, "R", {{"k", 1}}}},
      {"unbound", wire_struct(0x72, {i(7), s("R"), props}), UnboundRelationship{7, "R", {{"k", 1}}}},
      {"path", wire_struct(0x50, {PackValue::list({}), PackValue::list({}), PackValue::list({i(1)})}),
       Path{{}, {}, {ClientValue::integer(1)}}},
      {"unknown structure", wire_struct(0x51, {i(1)}), ClientStruct{0x51, {ClientValue::integer(1)}}},
      {"other version stays a map",
       PackValue::map({{"$qdbType", s("spatial")}, {"version", i(2)}}),
       ClientMap{{"$qdbType", ClientValue::from_str("spatial")}, {"version", ClientValue::integer(2)}}},
      {"hex envelope", envelope({{"wkbHex", s("0aFf")}}, true), Spatial{"geometry", "XY", "planar", {0x0A, 0xFF}, 7203}},
      {"empty hex", envelope({{"wkbHex", s("")}}, true), Spatial{"geometry", "XY", "planar", {}, 7203}},
  };
  for (const auto& c : cases) {
    auto got = ClientValue::from_wire(PackValue(c.wire));
    ASSERT_TRUE(got.has_value()) << c.name << ": " << error_of(got);
    EXPECT_TRUE(*got == c.want) << c.name;
  }
}

TEST(ClientValue, ToWireLimitsAndRoundTrip) {
  const auto nest = [](ClientValue inner, int levels) {
    for (int k = 0; k < levels; ++k) inner = ClientList{std::move(inner)};
    return inner;
  };
  EXPECT_TRUE(nest(ClientValue::integer(1), 63).to_wire().has_value());
  EXPECT_EQ(nest(ClientValue::integer(1), 64).to_wire().error().describe(), "nesting exceeds 64 levels");
  EXPECT_TRUE(nest(Date{1}, 61).to_wire().has_value());
  EXPECT_EQ(nest(Date{1}, 62).to_wire().error().describe(), "nesting exceeds 64 levels");
  EXPECT_EQ(ClientValue(ClientStruct{0x51, ClientList(16)}).to_wire().error().describe(), "invalid structure");
  EXPECT_TRUE(ClientValue(ClientStruct{0x51, ClientList(15)}).to_wire().has_value());

  const Spatial spatial{"geography", "XYZ", "greatCircle", {1, 2, 3}, 4979};
  const ClientValue all = ClientList{
      ClientValue(), true, 1, 1.5, ClientValue::from_str("t"), ClientValue::Bytes{0, 255},
      ClientMap{{"b", 1}, {"a", ClientList{}}}, ClientStruct{0x51, {1}}, spatial,
      Node{1, {ClientValue::from_str("A")}, {{"k", 1}}}, Relationship{2, 1, 3, "R", {}},
      UnboundRelationship{4, "U", {}}, Path{{Node{}}, {UnboundRelationship{}}, {1, 1}}, Date{3}, LocalTime{4},
      Time{5, 6}, LocalDateTime{7, 8}, DateTime{9, 10, 11}, DateTimeZoneId{12, 13, "UTC"},
      Duration{14, 15, 16, 17}, Point2D{7203, 1, 2}, Point3D{9157, 1, 2, 3}};
  const std::string bytes = encode_message(all).value();
  auto back = decode_message(bytes);
  ASSERT_TRUE(back.has_value()) << error_of(back);
  EXPECT_TRUE(*back == all);
  // The envelope goes out sorted by key, with "wkb" and never "wkbHex".
  const PackValue wire = ClientValue(spatial).to_wire().value();
  std::vector<std::string> keys;
  for (const auto& [k, v] : std::get<PackValue::Map>(wire.rep())) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"$qdbType", "domain", "layout", "model", "srid", "version", "wkb"}));
}

TEST(ClientValue, Equality) {
  const double nan = std::nan("");
  struct Case {
    ClientValue a, b;
    bool equal;
  };
  const Case cases[] = {
      {nan, nan, false},
      {0.0, -0.0, true},
      {1, 1.0, false},
      {ClientList{1}, Path{{}, {}, {1}}, false},
      {ClientMap{{"a", 1}}, ClientMap{{"a", 1}}, true},
      {ClientMap{{"a", 1}}, ClientMap{{"b", 1}}, false},
      {Point2D{1, 0.0, 1}, Point2D{1, -0.0, 1}, true},
      {Point2D{1, nan, 1}, Point2D{1, nan, 1}, false},
      {DateTimeZoneId{1, 2, "UTC"}, DateTimeZoneId{1, 2, "utc"}, false},
      {Spatial{"geometry", "XY", "planar", {1}, 7203}, Spatial{"geometry", "XY", "planar", {2}, 7203}, false},
      {ClientStruct{1, {}}, ClientStruct{2, {}}, false},
  };
  for (std::size_t k = 0; k < std::size(cases); ++k) EXPECT_EQ(cases[k].a == cases[k].b, cases[k].equal) << k;
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::driver

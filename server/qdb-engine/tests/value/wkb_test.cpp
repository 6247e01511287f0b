/*
 * Exercises reading and writing of well-known binary shapes and the stricter step that turns such
 * bytes into a spatial value. A small builder assembles inputs byte by byte, including ones that a
 * proper encoder would not produce. The inputs go through wkb_read or spatial_value_from_wkb, and
 * the tests compare the exact error text or the resulting shape, SRID and bytes. Size and count
 * limits are probed on both sides or just beyond, and a final test cuts a valid encoding at each
 * possible length.
 */
#include "value/wkb.h"

#include <bit>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "spatial/spatial_make.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using B = std::vector<std::uint8_t>;

// Builds WKB field by field in either byte order.
class Wkb {
 public:
  // The byte order is fixed for the life of a builder. A nested geometry gets its own builder and
  // is added through raw, so parent and child may differ in order.
  explicit Wkb(bool little = true) : little_(little) {}
  // Starts a geometry: one order byte, then the type word in that same order. The type is written
  // as given, so callers can add dimension offsets or flag bits, valid or not.
  Wkb& header(std::uint32_t type) {
    out_.push_back(little_ ? 1 : 0);
    return u32(type);
  }
  Wkb& u32(std::uint32_t v) {
    // Little-endian emits the lowest byte first and big-endian the highest. For 4326 (0x10E6) that
    // is E6 10 00 00 or 00 00 10 E6.
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (little_ ? 8 * i : 8 * (3 - i))));
    return *this;
  }
  Wkb& f64(double d) {
    // Works on the exact bit pattern, so NaN and negative zero reach the output unchanged.
    const auto v = std::bit_cast<std::uint64_t>(d);
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (little_ ? 8 * i : 8 * (7 - i))));
    return *this;
  }
  Wkb& xy(double x, double y) { return f64(x).f64(y); }
  // Appends finished bytes untouched. The caller writes the matching member count beforehand, and
  // a wrong count is accepted on purpose for the malformed cases.
  Wkb& raw(const B& b) {
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }
  // Refers to the builder's own buffer, so callers copy it into a B before a temporary builder is
  // destroyed.
  const B& bytes() const { return out_; }

 private:
  bool little_;
  B out_;
};

// A complete 21-byte XY point: order byte, four type bytes and two doubles.
B point(double x, double y, bool little = true) { return Wkb(little).header(1).xy(x, y).bytes(); }

// Turns any result with an error into one comparable string. The success marker "<ok>" lets
// accepted and refused inputs share a table.
std::string error_of(const auto& r) { return r ? std::string("<ok>") : r.error().text(); }

TEST(WkbTest, ReadsBothByteOrdersAndWritesLittleEndian) {
  const B big = Wkb(false).header(2).u32(2).xy(1, 2).xy(3, 4).bytes();
  const B little = Wkb(true).header(2).u32(2).xy(1, 2).xy(3, 4).bytes();
  auto a = wkb_read(big);
  // Stops the test here on failure, because the next steps dereference the result.
  ASSERT_TRUE(a) << a.error().text();
  B written;
  wkb_write(a->shape, a->dimensions, std::nullopt, written);
  EXPECT_EQ(written, little);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  // WKB has no count for a point, so an empty one is encoded with NaN in both ordinates.
  const B empty_point = point(nan, nan);
  auto e = wkb_read(empty_point);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->shape.point.has_value());
  B out;
  wkb_write(e->shape, 2, std::nullopt, out);
  // F8 7F are the top two bytes of a quiet NaN in little-endian order, one pair at the end of each
  // ordinate.
  EXPECT_EQ(out, (B{1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF8, 0x7F, 0, 0, 0, 0, 0, 0, 0xF8, 0x7F}));
  out.clear();
  // A default-constructed shape stands for the empty point and must produce the same bytes as the
  // one read above.
  wkb_write(Shape{}, 2, std::nullopt, out);
  EXPECT_EQ(out, empty_point);

  B neg;
  Shape neg_zero;
  neg_zero.point = Coord{-0.0, 1, 0};
  wkb_write(neg_zero, 2, std::nullopt, neg);
  // Bytes 5 to 12 hold x, directly after the 5-byte header. All eight are zero, so the sign of
  // -0.0 was dropped; with the sign kept, the last would be 0x80.
  EXPECT_EQ(B(neg.begin() + 5, neg.begin() + 13), B(8, 0));
}

TEST(WkbTest, RefusesMalformedInput) {
  const B pt = point(1, 2);
  B trailing = pt;
  trailing.push_back(0);
  B deep = point(1, 2);
  // Each pass adds a collection around the previous bytes, which puts the point 33 levels below
  // the root, one more than is allowed.
  for (int i = 0; i < 33; ++i) deep = Wkb().header(7).u32(1).raw(deep).bytes();
  struct Case {
    B bytes;
    std::string error;
  };
  // The type word mixes two conventions. ISO adds 1000 for Z and 2000 for M, while EWKB sets high
  // bits: 0x20000000 for an SRID and 0x40000000 for M. Thus 0x200003E9 is ISO type 1001 with an
  // EWKB flag, which is refused as a mixture, and 1016 is reported as type 16 once the Z offset is
  // taken off. The polygon claims 1000 rings with 11 bytes left, which cannot hold even their
  // 4-byte counts. An SRID of 0xFFFFFFFF does not fit a signed 32-bit integer.
  const Case cases[] = {
      {{}, "Spatial.InvalidWkb: truncated input"},
      {{2}, "Spatial.InvalidWkb: invalid byte order"},
      {trailing, "Spatial.InvalidWkb: trailing bytes"},
      {Wkb().header(0x200003E9).u32(4326).bytes(), "Spatial.InvalidWkb: mixed ISO and EWKB flags"},
      {Wkb().header(0x40000001).xy(1, 2).bytes(), "Spatial.UnsupportedDimension: M and ZM are unsupported"},
      {Wkb().header(2001).xy(1, 2).bytes(), "Spatial.UnsupportedDimension: M and ZM are unsupported"},
      {Wkb().header(0x10000001).xy(1, 2).bytes(), "Spatial.InvalidWkb: unknown EWKB flag"},
      {Wkb().header(1004).u32(1).raw(point(1, 2)).bytes(), "Spatial.DimensionMismatch: mixed WKB coordinate layouts"},
      {Wkb().header(4).u32(1).raw(Wkb().header(2).u32(0).bytes()).bytes(),
       "Spatial.InvalidWkb: wrong multipart child type"},
      {Wkb().header(3).u32(1000).raw(B(11, 0)).bytes(), "Spatial.InvalidWkb: count exceeds remaining input"},
      {Wkb().header(0).bytes(), "Spatial.UnsupportedOperation: WKB geometry type 0"},
      {Wkb().header(1016).bytes(), "Spatial.UnsupportedOperation: WKB geometry type 16"},
      {Wkb().header(7).u32(2).raw(Wkb().header(0x20000001).u32(4326).xy(1, 2).bytes())
           .raw(Wkb().header(0x20000001).u32(3857).xy(1, 2).bytes()).bytes(),
       "Spatial.CrsMismatch: embedded child SRID mismatch"},
      {Wkb().header(0x20000001).u32(0xFFFFFFFF).xy(1, 2).bytes(), "Spatial.UnsupportedCrs: SRID out of range"},
      {deep, "Spatial.LimitExceeded: component count or depth"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(wkb_read(c.bytes)), c.error) << ::testing::PrintToString(c.bytes);

  // 32 levels below the root still read.
  B ok = point(1, 2);
  for (int i = 0; i < 32; ++i) ok = Wkb().header(7).u32(1).raw(ok).bytes();
  EXPECT_TRUE(wkb_read(ok));
  // A child carries the one embedded SRID.
  const B child_srid =
      Wkb().header(7).u32(2).raw(point(1, 2)).raw(Wkb().header(0x20000001).u32(4326).xy(1, 2).bytes()).bytes();
  // The first child has no SRID, and that does not count as a mismatch; the conflict case above
  // needs two different embedded ones.
  EXPECT_EQ(wkb_read(child_srid)->srid, 4326);
}

TEST(WkbTest, ValuesFromWkb) {
  const auto geom = SpatialDomain::Geometry;
  const auto geog = SpatialDomain::Geography;
  const B closed = Wkb().header(3).u32(1).u32(4).xy(0, 0).xy(1, 0).xy(0, 1).xy(0, 0).bytes();
  const B open_ring = Wkb().header(3).u32(1).u32(4).xy(0, 0).xy(1, 0).xy(0, 1).xy(0, 2).bytes();
  // Closed and four positions long, so it passes those checks, but it has just two distinct
  // positions, (0 0) and (1 1).
  const B flat_ring = Wkb().header(3).u32(1).u32(4).xy(0, 0).xy(1, 1).xy(0, 0).xy(0, 0).bytes();
  const B one_point_line = Wkb().header(2).u32(2).xy(1, 1).xy(1, 1).bytes();
  const B ewkb4326 = Wkb().header(0x20000001).u32(4326).xy(1, 2).bytes();
  const B xyz = Wkb().header(1001).xy(1, 2).f64(3).bytes();
  struct Case {
    B bytes;
    SpatialDomain domain;
    // An unset value leaves the choice to the embedded SRID or to a default that depends on domain
    // and layout.
    std::optional<std::int32_t> srid;
    std::string error;  // empty: accepted
  };
  // The limits 180 and 90 themselves are accepted for 4326. A NaN beside a real ordinate is an
  // error and not an empty point, which needs NaN in both. An explicit SRID may repeat the
  // embedded one but not contradict it.
  const Case cases[] = {
      {point(180, 90), geom, 4326, ""},
      {point(180.5, 0), geom, 4326, "Spatial.InvalidGeometry: non-finite or out-of-range coordinate"},
      {point(std::numeric_limits<double>::quiet_NaN(), 1), geom, {},
       "Spatial.InvalidGeometry: non-finite or out-of-range coordinate"},
      {point(1, 2), geog, 7203, "Spatial.UnsupportedCrs: geography requires SRID 4326 or 4979"},
      {xyz, geom, 4326, "Spatial.DimensionMismatch: SRID and coordinate layout disagree"},
      {point(1, 2), geom, 3857, "Spatial.UnsupportedCrs: SRID 3857"},
      {ewkb4326, geom, 4326, ""},
      {ewkb4326, geom, 7203, "Spatial.CrsMismatch: explicit and embedded SRIDs disagree"},
      {closed, geom, {}, ""},
      {open_ring, geom, {}, "Spatial.InvalidGeometry: polygon ring must be closed with at least four positions"},
      {flat_ring, geom, {}, "Spatial.InvalidGeometry: ring needs three distinct XY positions"},
      {one_point_line, geom, {}, "Spatial.InvalidGeometry: line needs two distinct XY positions"},
  };
  for (const auto& c : cases) {
    auto v = spatial_value_from_wkb(c.bytes, c.domain, c.srid);
    EXPECT_EQ(v ? "" : v.error().text(), c.error) << ::testing::PrintToString(c.bytes);
  }
  auto d = spatial_value_from_wkb(xyz, geog, std::nullopt);
  ASSERT_TRUE(d);
  // With neither an explicit nor an embedded SRID, a geography with three coordinates takes 4979.
  EXPECT_EQ(d->srid, 4979);
  EXPECT_EQ(d->dimensions, 3);
  auto e = spatial_value_from_wkb(ewkb4326, geom, std::nullopt);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->srid, 4326);
  // The input had 25 bytes; dropping the 4-byte SRID leaves 1 + 4 + 16. The SRID is kept in its
  // own field instead.
  EXPECT_EQ(e->wkb.bytes().size(), 21u);  // stored without the SRID
}

// Hostile headers fail before anything is reserved for what they claim.
TEST(WkbTest, HostileCountsKeepTheLimits) {
  B many_points = Wkb().header(4).u32(99999).bytes();
  const B one = point(1, 2);
  for (int i = 0; i < 99999; ++i) many_points.insert(many_points.end(), one.begin(), one.end());
  B too_many_points = many_points;
  // Bytes 5 to 8 are the little-endian member count, here 0x000186A0. The members themselves are
  // not added to, so the refusal comes from the claimed number.
  too_many_points[5] = 0xA0;  // 100,000 members: one past the limit with the root
  too_many_points[6] = 0x86;
  too_many_points[7] = 0x01;
  B rings = Wkb().header(3).u32(100000).bytes();
  // Four zero bytes per ring form a position count of 0, so the claimed rings are really present
  // and the count check against the input passes.
  rings.resize(rings.size() + 4 * 100000, 0);
  B line = Wkb().header(2).u32(1000001).bytes();
  // At 16 bytes per position this is about 16.0 million bytes, still under 16 MiB, so the
  // coordinate limit is reached and not the byte limit.
  line.resize(line.size() + 16 * 1000001, 0);
  struct Case {
    std::string what;
    B bytes;
    std::string error;
  };
  // A claim of 2^31 positions needs 2^35 bytes, a product that wraps to 0 in 32 bits, so the
  // comparison with the remaining input has to be made in a wider type or by division. The last
  // input is one byte above 16 MiB and is refused for its size before its contents matter.
  const Case cases[] = {
      {"99,999 members", many_points, "<ok>"},
      {"100,000 members", too_many_points, "Spatial.LimitExceeded: component count"},
      {"100,000 rings", rings, "Spatial.LimitExceeded: ring count"},
      {"1,000,001 positions", line, "Spatial.LimitExceeded: coordinate count"},
      {"2^31 positions claimed", Wkb().header(2).u32(0x80000000).xy(1, 2).bytes(),
       "Spatial.InvalidWkb: count exceeds remaining input"},
      {"2^31 positions claimed big-endian", Wkb(false).header(2).u32(0x80000000).xy(1, 2).bytes(),
       "Spatial.InvalidWkb: count exceeds remaining input"},
      {"2^31 members claimed", Wkb().header(7).u32(0x80000000).raw(point(1, 2)).bytes(),
       "Spatial.InvalidWkb: count exceeds remaining input"},
      {"above 16 MiB", B(16777217, 1), "Spatial.LimitExceeded: WKB byte limit"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(wkb_read(c.bytes)), c.error) << c.what;
}

// Every prefix of a valid encoding fails as malformed WKB, in both byte orders.
TEST(WkbTest, EveryTruncationFails) {
  for (bool little : {true, false}) {
    // Combines an embedded SRID, a child in the opposite byte order and two levels of nesting, so
    // the 161 bytes contain cuts inside counts, type words, SRIDs and ordinates.
    const B bytes = Wkb(little).header(7).u32(3)
                        .raw(Wkb(little).header(0x20000001).u32(4326).xy(1, 2).bytes())
                        .raw(Wkb(!little).header(3).u32(1).u32(4).xy(0, 0).xy(1, 0).xy(1, 1).xy(0, 0).bytes())
                        .raw(Wkb(little).header(5).u32(1).raw(Wkb(little).header(2).u32(2).xy(0, 0).xy(1, 1).bytes()).bytes())
                        .bytes();
    // Proves the full encoding valid first; otherwise the failures below could have another cause
    // than the cut.
    ASSERT_TRUE(wkb_read(bytes));
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      const auto r = wkb_read(std::span(bytes).first(n));
      ASSERT_FALSE(r) << n;
      // A cut must be reported as malformed input, not as an exceeded limit or an unsupported
      // feature, whichever field it falls in.
      EXPECT_TRUE(r.error().text().starts_with("Spatial.InvalidWkb: ")) << n << ": " << r.error().text();
    }
  }
}

}  // namespace
}  // namespace qdb

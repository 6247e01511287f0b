// WKB and WKT against GEOS (its C API) on seeded random shapes: GEOS reads
// what we write to the same geometry and writes it back to our bytes, and our
// reader makes of GEOS's text the doubles GEOS's reader makes.
#include <geos_c.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "test_seed.h"
#include "value/wkb.h"
#include "value/wkt.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

class RandomShapes {
 public:
  explicit RandomShapes(std::uint64_t seed) : rng_(seed) {}

  Shape shape(int depth = 0) {
    switch (pick(depth < 2 ? 7 : 6)) {
      case 0: return point();
      case 1: return line();
      case 2: return polygon();
      case 3: return multi(kMultiPoint, [&] { return point(); });
      case 4: return multi(kMultiLineString, [&] { return line(); });
      case 5: return multi(kMultiPolygon, [&] { return polygon(); });
      default: return multi(kGeometryCollection, [&] { return shape(depth + 1); });
    }
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
  // Full-precision ordinates over many magnitudes, whole numbers now and then.
  double ordinate() {
    const double v = std::ldexp(std::uniform_real_distribution<double>(-1, 1)(rng_), pick(80) - 40);
    return pick(4) == 0 ? std::round(v) : v;
  }
  Coord coord() { return Coord{ordinate(), ordinate(), ordinate()}; }
  Shape point() {
    Shape s;
    s.point = coord();
    return s;
  }
  Shape line() {
    Shape s;
    s.kind = Shape::Kind::LineString;
    for (int i = 0, n = 2 + pick(6); i < n; ++i) s.line.push_back(coord());
    return s;
  }
  Shape polygon() {
    Shape s;
    s.kind = Shape::Kind::Polygon;
    for (int r = 0, rings = 1 + pick(3); r < rings; ++r) {
      std::vector<Coord> ring;
      for (int i = 0, n = 3 + pick(5); i < n; ++i) ring.push_back(coord());
      ring.push_back(ring.front());
      s.rings.push_back(std::move(ring));
    }
    return s;
  }
  template <class F>
  Shape multi(std::uint32_t kind, F member) {
    Shape s;
    s.kind = Shape::Kind::Collection;
    s.collection = kind;
    // Never empty: GEOS keeps no Z on a shape without coordinates, so its
    // XYZ empties come back XY (the golden files pin ours).
    for (int i = 0, n = 1 + pick(3); i < n; ++i) s.members.push_back(member());
    return s;
  }

  std::mt19937_64 rng_;
};

std::string hex(const std::vector<std::uint8_t>& b) {
  std::string out;
  for (auto c : b) out += fmt::format("{:02x}", c);
  return out;
}

TEST(FormatReference, GeosReadsWhatWeWriteAndWeReadWhatGeosWrites) {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE(fmt::format("QDB_TEST_SEED={}", seed));
  RandomShapes gen(seed);
  GEOSContextHandle_t ctx = GEOS_init_r();
  GEOSWKBReader* wkb_reader = GEOSWKBReader_create_r(ctx);
  GEOSWKTReader* wkt_reader = GEOSWKTReader_create_r(ctx);
  GEOSWKBWriter* wkb_writer = GEOSWKBWriter_create_r(ctx);
  GEOSWKBWriter_setByteOrder_r(ctx, wkb_writer, GEOS_WKB_NDR);
  GEOSWKBWriter_setFlavor_r(ctx, wkb_writer, GEOS_WKB_ISO);
  GEOSWKTWriter* wkt_writer = GEOSWKTWriter_create_r(ctx);
  GEOSWKTWriter_setTrim_r(ctx, wkt_writer, 1);
  GEOSWKTWriter_setRoundingPrecision_r(ctx, wkt_writer, 17);
  for (int i = 0; i < 500; ++i) {
    const Shape shape = gen.shape();
    const std::uint8_t dims = i % 2 == 0 ? 2 : 3;
    std::vector<std::uint8_t> ours;
    wkb_write(shape, dims, std::nullopt, ours);
    const std::string text = wkt_write(shape, dims);
    SCOPED_TRACE(text);

    GEOSGeometry* from_wkb = GEOSWKBReader_read_r(ctx, wkb_reader, ours.data(), ours.size());
    ASSERT_NE(from_wkb, nullptr);
    GEOSGeometry* from_wkt = GEOSWKTReader_read_r(ctx, wkt_reader, text.c_str());
    ASSERT_NE(from_wkt, nullptr);
    EXPECT_EQ(GEOSEqualsExact_r(ctx, from_wkb, from_wkt, 0), 1);

    GEOSWKBWriter_setOutputDimension_r(ctx, wkb_writer, dims);
    std::size_t size = 0;
    unsigned char* theirs = GEOSWKBWriter_write_r(ctx, wkb_writer, from_wkt, &size);
    EXPECT_EQ(hex(std::vector<std::uint8_t>(theirs, theirs + size)), hex(ours));
    GEOSFree_r(ctx, theirs);

    // GEOS's text rounds to decimal places, so it is not the same shape:
    // both readers must make the same doubles of it.
    GEOSWKTWriter_setOutputDimension_r(ctx, wkt_writer, dims);
    char* their_text = GEOSWKTWriter_write_r(ctx, wkt_writer, from_wkb);
    auto back = wkt_read(their_text);
    ASSERT_TRUE(back) << their_text << ": " << back.error().text();
    std::vector<std::uint8_t> again;
    wkb_write(back->shape, back->dimensions, std::nullopt, again);
    GEOSGeometry* their_back = GEOSWKTReader_read_r(ctx, wkt_reader, their_text);
    unsigned char* their_bytes = GEOSWKBWriter_write_r(ctx, wkb_writer, their_back, &size);
    EXPECT_EQ(hex(again), hex(std::vector<std::uint8_t>(their_bytes, their_bytes + size))) << their_text;
    GEOSFree_r(ctx, their_bytes);
    GEOSGeom_destroy_r(ctx, their_back);
    GEOSFree_r(ctx, their_text);
    GEOSGeom_destroy_r(ctx, from_wkb);
    GEOSGeom_destroy_r(ctx, from_wkt);
  }
  GEOSWKTWriter_destroy_r(ctx, wkt_writer);
  GEOSWKBWriter_destroy_r(ctx, wkb_writer);
  GEOSWKTReader_destroy_r(ctx, wkt_reader);
  GEOSWKBReader_destroy_r(ctx, wkb_reader);
  GEOS_finish_r(ctx);
}

}  // namespace
}  // namespace qdb

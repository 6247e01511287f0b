// The display reader's WKB against GEOS's WKBReader: every well-formed case
// must give the same shapes, coordinates and nesting order. A corpus written
// by wkb_fixtures.py at test time adds hostile cases with their exact texts.
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <geos_c.h>

#include "app_fixtures.h"
#include "bolt_values.h"
#include "shapes/spatial.h"
#include "wkb_writer.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using bolt::BoltValue;
using namespace test;  // I, S, M


// Shapes written as text the same way for both readers: one line per part,
// collections flattened depth first.
std::string parts_text(const SpatialRows& rows) {
  // Writes one line per part, such as "P(1.5 -0)" for a point, so two readings agree only when
  // their part order matches as well as their coordinates. The .at(0) throws when the reader gave
  // no value, so callers check for that first.
  std::string out;
  // The default fmt form of a double is the shortest text that reads back to the same value, so
  // comparing texts compares coordinates exactly and even tells -0 from 0.
  const auto pos = [&](const SpatialPosition& p) {
    out += "(";
    for (std::size_t i = 0; i < p.size(); ++i) out += fmt::format("{}{}", i ? " " : "", p[i]);
    out += ")";
  };
  for (const SpatialPart& part : rows.values.at(0).parts) {
    if (const auto* p = std::get_if<SpatialPointPart>(&part)) {
      out += "P";
      pos(p->ordinates);
    } else if (const auto* l = std::get_if<SpatialLinePart>(&part)) {
      out += "L";
      for (const auto& q : l->positions) pos(q);
    } else {
      // Each ring gets its own brackets, shell first. Without them a shell with a hole would read
      // the same as one long ring over the same positions.
      out += "A";
      for (const auto& ring : std::get<SpatialPolygonPart>(part).rings) {
        out += "[";
        for (const auto& q : ring) pos(q);
        out += "]";
      }
    }
    out += "\n";
  }
  return out;
}

// Wraps the WKB in a spatial envelope and reads it as a single cell in column c. A refusal comes
// back as the reader's message, which matches neither a shape text nor the fixed refusal text of
// Geos::read, so a case refused by both still fails.
std::string ours(const Wkb& w, std::string layout, std::int64_t srid) {
  const BoltValue env = M({{"$qdbType", S("spatial")},
                           {"version", I(1)},
                           {"domain", S("geometry")},
                           {"layout", S(std::move(layout))},
                           {"srid", I(srid)},
                           {"wkb", BoltValue::bytes(w.b)}});
  const SpatialRows rows = spatial_rows({"c"}, {BoltValue::List{env}});
  if (!rows.messages.empty()) return rows.messages.front();
  return parts_text(rows);
}

// Owns one GEOS context and passes it to each reentrant _r call. The destructor finishes the
// handle, so a single object must own it and helpers should take it by reference.
struct Geos {
  GEOSContextHandle_t ctx = GEOS_init_r();
  ~Geos() { GEOS_finish_r(ctx); }

  // Appends the positions in the same form as the lambda in parts_text; the two formats must
  // change together. The sequence still belongs to its geometry, so nothing is freed here.
  void seq(const GEOSCoordSequence* s, bool z, std::string& out) const {
    unsigned n = 0;
    GEOSCoordSeq_getSize_r(ctx, s, &n);
    for (unsigned i = 0; i < n; ++i) {
      double x = 0, y = 0, zz = 0;
      GEOSCoordSeq_getX_r(ctx, s, i, &x);
      GEOSCoordSeq_getY_r(ctx, s, i, &y);
      if (z) {
        GEOSCoordSeq_getZ_r(ctx, s, i, &zz);
        out += fmt::format("({} {} {})", x, y, zz);
      } else {
        out += fmt::format("({} {})", x, y);
      }
    }
  }
  // Empty shapes are skipped, as the display reader adds no part for them.
  void walk(const GEOSGeometry* g, bool z, std::string& out) const {
    // GEOSisEmpty_r answers 2 on an error, so only an exact 1 counts as empty. A collection is
    // empty when it has no non-empty member, and it is then skipped whole.
    if (GEOSisEmpty_r(ctx, g) == 1) return;
    switch (GEOSGeomTypeId_r(ctx, g)) {
      case GEOS_POINT:
        out += "P";
        seq(GEOSGeom_getCoordSeq_r(ctx, g), z, out);
        out += "\n";
        break;
      case GEOS_LINESTRING:
        out += "L";
        seq(GEOSGeom_getCoordSeq_r(ctx, g), z, out);
        out += "\n";
        break;
      case GEOS_POLYGON: {
        out += "A[";
        seq(GEOSGeom_getCoordSeq_r(ctx, GEOSGetExteriorRing_r(ctx, g)), z, out);
        out += "]";
        for (int i = 0; i < GEOSGetNumInteriorRings_r(ctx, g); ++i) {
          out += "[";
          seq(GEOSGeom_getCoordSeq_r(ctx, GEOSGetInteriorRingN_r(ctx, g, i)), z, out);
          out += "]";
        }
        out += "\n";
        break;
      }
      default:
        // Multi shapes and collections write nothing themselves and recurse into their members in
        // stored order, which gives the same depth-first flattening as the display reader's parts.
        // The members are borrowed from the parent.
        for (int i = 0; i < GEOSGetNumGeometries_r(ctx, g); ++i) walk(GEOSGetGeometryN_r(ctx, g, i), z, out);
    }
  }
  std::string read(const Wkb& w) const { return read(w.b.data(), w.b.size(), false); }
  // With hex set, data holds hex digits and size counts characters; otherwise it holds raw WKB.
  // The geometry does not depend on the reader, so the reader can go before the walk, but the
  // geometry must be destroyed after it.
  std::string read(const std::uint8_t* data, std::size_t size, bool hex) const {
    GEOSWKBReader* reader = GEOSWKBReader_create_r(ctx);
    GEOSGeometry* g = hex ? GEOSWKBReader_readHEX_r(ctx, reader, data, size)
                          : GEOSWKBReader_read_r(ctx, reader, data, size);
    GEOSWKBReader_destroy_r(ctx, reader);
    if (!g) return "GEOS refused it";
    std::string out;
    // Whether z is written is decided once, at the root, and handed down to the members.
    walk(g, GEOSHasZ_r(ctx, g) == 1, out);
    GEOSGeom_destroy_r(ctx, g);
    return out;
  }
};

TEST(SpatialWkbGeos, WellFormedCasesReadAlike) {
  const Geos geos;
  Wkb big;
  big.big = true;
  // A polygon of two closed rings, the second a hole, written wholly in big endian order.
  big.head(3).u32(2).coords({{0, 0}, {4, 0}, {4, 4}, {0, 0}}).coords({{1, 1}, {2, 1}, {2, 2}, {1, 1}});
  Wkb mixed = Wkb{}.head(4).u32(2);
  Wkb member;
  member.big = true;
  member.head(1).f64(5).f64(6);
  mixed.append(member).append(Wkb{}.head(1).f64(-7.25).f64(8e-300));
  // Collections 32 deep: the reader's limit, still read.
  Wkb deep = Wkb{}.head(1).f64(1).f64(2);
  // Each pass wraps the previous bytes in a collection of one member, so 31 passes around the
  // point give 32 nested geometries, counting the point itself.
  for (int i = 0; i < 31; ++i) deep = Wkb{}.head(7).u32(1).append(deep);
  // Two separate triangles, each a polygon with a shell and no hole.
  Wkb holes = Wkb{}.head(6).u32(2);
  holes.append(Wkb{}.head(3).u32(1).coords({{0, 0}, {1, 0}, {0, 1}, {0, 0}}));
  holes.append(Wkb{}.head(3).u32(1).coords({{5, 5}, {6, 5}, {5, 6}, {5, 5}}));
  struct Case {
    const char* what;
    Wkb w;
    const char* layout;
    std::int64_t srid;
  };
  // Each layout has to agree with the dimension in the type word: the ISO code 1001 and the EWKB
  // flag 0x80000000 both mean Z and go with XYZ.
  const Case cases[] = {
      {"point", Wkb{}.head(1).f64(1.5).f64(-0.0), "XY", 7203},
      {"line", Wkb{}.head(2).coords({{0, 0}, {1e15, -3}, {2, 2}}), "XY", 7203},
      {"big endian polygon with a hole", big, "XY", 7203},
      {"mixed byte orders", mixed, "XY", 7203},
      {"multi line", Wkb{}.head(5).u32(2).append(Wkb{}.head(2).coords({{0, 0}, {1, 1}})).append(
                         Wkb{}.head(2).coords({{2, 2}, {3, 3}})),
       "XY", 7203},
      {"multi polygon", holes, "XY", 7203},
      {"nested 32 deep", deep, "XY", 7203},
      {"EWKB with its SRID", Wkb{}.head(0x20000001u).u32(7203).f64(3).f64(4), "XY", 7203},
      {"ISO Z", Wkb{}.head(1001).f64(1).f64(2).f64(3), "XYZ", 9157},
      {"EWKB Z line", Wkb{}.head(0x80000002u).u32(2).f64(1).f64(2).f64(3).f64(4).f64(5).f64(6), "XYZ", 9157},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string mine = ours(c.w, c.layout, c.srid);
    // Empty shapes give an empty text on both sides, so without this check a case that lost its
    // shape in both readers would pass.
    EXPECT_FALSE(mine.empty());
    EXPECT_EQ(mine, geos.read(c.w));
  }
}

// The corpus is written by Debian's python3 at test time; each case goes
// through the reader inside an envelope, and every accepted case through GEOS.
TEST(SpatialWkbGeos, GeneratedCorpusMatchesTextsAndGeos) {
  const TempDir dir;
  ASSERT_EQ(std::system(("/usr/bin/python3 " QDB_APP_TEST_DIR "/wkb_fixtures.py " + dir.path()).c_str()), 0);
  std::ifstream manifest(dir / "manifest.tsv");
  ASSERT_TRUE(manifest);
  const Geos geos;
  // Collects the expected column, not the messages received, so the closing check is about what
  // the corpus covers. The comparison for each case is made in the loop.
  std::set<std::string> seen;
  std::size_t accepted = 0;
  std::string line;
  while (std::getline(manifest, line)) {
    std::istringstream fields(line);
    std::string name, key, domain, layout, srid, expected;
    std::getline(fields, name, '\t');
    std::getline(fields, key, '\t');
    std::getline(fields, domain, '\t');
    std::getline(fields, layout, '\t');
    std::getline(fields, srid, '\t');
    // The last column is read up to the line end rather than to a tab. A line with too few columns
    // leaves it empty and stops the test below.
    std::getline(fields, expected);
    SCOPED_TRACE(name);
    ASSERT_FALSE(expected.empty()) << line;
    const std::string data = read_bytes(dir / (name + (key == "wkbHex" ? ".hex" : ".wkb")));
    std::vector<std::pair<std::string, BoltValue>> env{{"$qdbType", S("spatial")},
                       {"version", I(1)},
                       {"domain", S(domain)},
                       {"layout", S(layout)},
                       {"srid", I(std::stoll(srid))}};
    // A key that is neither wkbHex nor wkb adds no shape field, so the envelope goes to the reader
    // without one.
    if (key == "wkbHex") env.emplace_back("wkbHex", S(data));
    else if (key == "wkb")
      env.emplace_back("wkb", BoltValue::bytes(std::vector<std::uint8_t>(data.begin(), data.end())));
    const SpatialRows rows = spatial_rows({"c"}, {BoltValue::List{M(std::move(env))}});
    seen.insert(expected);
    const std::string message = rows.messages.empty() ? "" : rows.messages.front();
    // A refused case must give no value and exactly the manifest's text, prefixed with the place
    // of the single cell: row 1, column c.
    if (expected != "ok") {
      EXPECT_TRUE(rows.values.empty());
      EXPECT_EQ(message, "Row 1.c: " + expected);
      continue;
    }
    ++accepted;
    EXPECT_EQ(message, "");
    // The check above does not end the test on failure. Moving on here keeps parts_text from
    // throwing on a missing value, so the remaining cases still run.
    if (rows.values.size() != 1) continue;
    // GEOS takes hex without the prefix.
    std::string_view bytes = data;
    if (key == "wkbHex" && bytes.starts_with("0x")) bytes.remove_prefix(2);
    EXPECT_EQ(parts_text(rows), geos.read(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                          key == "wkbHex"));
  }
  // Keeps the comparison with GEOS from passing on a corpus that holds hardly any accepted shapes.
  EXPECT_GE(accepted, 20u);
  // Every text the reader can give for a shape has a case.
  for (const char* text : {"Truncated WKB", "Invalid WKB byte order", "Unsupported WKB type or layout",
                           "WKB SRID mismatch", "Geometry display limit reached", "Coordinate display limit reached",
                           "Invalid coordinate", "Invalid geographic coordinates", "Unsupported spatial envelope",
                           "Unsupported coordinate reference system", "Invalid WKB hex", "Missing WKB bytes",
                           "Trailing WKB bytes"})
    EXPECT_TRUE(seen.contains(text)) << text;
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app

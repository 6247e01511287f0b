// Our GeoJSON export read by an independent reader: shapely (Debian's own
// interpreter and package) reads the asGeoJSON text of seeded random values
// and must find the geometry of our WKT of the same value.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "spatial/geojson.h"
#include "spatial/spatial_make.h"
#include "test_seed.h"
#include "value/json_text.h"
#include "value/wkt.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// Valid longitude/latitude shapes of every kind, ordinates at full precision:
// disjoint boxes with holes, lines, points with and without z, and nested collections.
class ValidWkt {
 public:
  explicit ValidWkt(std::uint64_t seed) : rng_(seed) {}

  // The last case exists only at depth 0, which ends the recursion: members of a collection are
  // drawn from the first seven cases, so the only collection they can be is the empty one.
  std::string any(int depth = 0) {
    switch (rng_() % (depth < 1 ? 8 : 7)) {
      case 0: return "POINT (" + xy() + ")";
      case 1: return "LINESTRING (" + xy() + ", " + xy() + ", " + xy() + ")";
      case 2: return "POLYGON " + box(0);
      case 3: return "MULTIPOINT ((" + xy() + "), (" + xy() + "))";
      case 4: return "MULTILINESTRING ((" + xy() + ", " + xy() + "), (" + xy() + ", " + xy() + "))";
      case 5: return "MULTIPOLYGON (" + box(0) + ", " + box(1) + ")";
      case 6: return "GEOMETRYCOLLECTION EMPTY";  // empty primitives have no GeoJSON form
      default: return "GEOMETRYCOLLECTION (" + any(depth + 1) + ", " + any(depth + 1) + ")";
    }
  }

 private:
  double ord(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
  // With a plain {} fmt prints the shortest decimal that reads back as the same double, so the
  // text loses no precision.
  std::string xy() { return fmt::format("{} {}", ord(-180, 180), ord(-90, 90)); }
  // A box in its own column of x, with a hole inset, wound either way.
  std::string box(int column) {
    // Column 0 starts between -170 and -110 and column 1 between -80 and -20. With a width below
    // 25, the first box ends before -85, so the two never meet; y stays between -80 and 75.
    const double x0 = column * 90.0 - 170 + ord(0, 60), y0 = ord(-80, 50);
    const double w = ord(1, 25), h = ord(1, 25);
    const auto ring = [&](double ax, double ay, double bx, double by, bool reverse) {
      std::vector<std::string> p = {fmt::format("{} {}", ax, ay), fmt::format("{} {}", bx, ay),
                                    fmt::format("{} {}", bx, by), fmt::format("{} {}", ax, by)};
      if (reverse) std::reverse(p.begin(), p.end());
      return fmt::format("({}, {}, {}, {}, {})", p[0], p[1], p[2], p[3], p[0]);
    };
    std::string out = "(" + ring(x0, y0, x0 + w, y0 + h, rng_() % 2 == 0);
    // The hole runs from a quarter to half of each side, strictly inside the shell: a box from x
    // -160 with width 20 gets a hole from -155 to -150. Its winding is drawn apart from the
    // shell's.
    if (rng_() % 2 == 0) out += ", " + ring(x0 + w / 4, y0 + h / 4, x0 + w / 2, y0 + h / 2, rng_() % 2 == 0);
    return out + ")";
  }

  std::mt19937_64 rng_;
};

TEST(GeoJsonShapelyReference, ShapelyReadsOurGeoJsonAsOurWkt) {
  // The import is tried as well, since an interpreter without shapely would otherwise fail the
  // test instead of skipping it.
  if (::access("/usr/bin/python3", X_OK) != 0 ||
      std::system("/usr/bin/python3 -c 'import shapely' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "Debian's python3-shapely is not installed";
  }
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE(fmt::format("QDB_TEST_SEED={}", seed));
  ValidWkt shapes(seed);
  std::vector<std::string> lines;
  for (int i = 0; i < 400; ++i) {
    const std::string text = shapes.any();
    auto v = spatial_value_from_wkt(text, SpatialDomain::Geometry, 4326);
    ASSERT_TRUE(v) << text << ": " << v.error().to_string();
    const auto shape = spatial_value_shape(*v);
    ASSERT_TRUE(shape);
    auto json = geojson_export(*v);
    ASSERT_TRUE(json) << text << ": " << json.error().to_string();
    // One line per case, WKT and JSON parted by a tab. The line's position in this vector is the
    // index the checker's rows refer to.
    lines.push_back(wkt_write(*shape, v->dimensions) + "\t" + value_to_json_string(*json));
  }
  // Points in three dimensions keep their z.
  for (const char* text : {"POINT Z (1.5 -2.25 3.125)", "LINESTRING Z (0 0 1, 1e-90 2 -0.5)"}) {
    auto v = spatial_value_from_wkt(text, SpatialDomain::Geometry, 4979);
    ASSERT_TRUE(v) << text;
    lines.push_back(wkt_write(*spatial_value_shape(*v), 3) + "\t" + value_to_json_string(*geojson_export(*v)));
  }
  ASSERT_EQ(lines.size(), 402u);

  // The process id keeps test processes running at the same time from overwriting each other's
  // input.
  const std::string path =
      (std::filesystem::temp_directory_path() / fmt::format("qdb_shapely_{}.txt", ::getpid())).string();
  {
    // The enclosing block closes the stream, and so flushes it, before the command starts;
    // otherwise the checker could read a truncated file.
    std::ofstream f(path);
    for (const std::string& l : lines) f << l << "\n";
  }
  const std::string cmd = "/usr/bin/python3 '" + std::string(QDB_SOURCE_DIR) +
                          "/server/qdb-engine/tests/support/shapely_geojson_check.py' '" + path + "'";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  std::string text;
  char buf[4096];
  // Reads to the end of the output before pclose, so the child can't block on a full pipe while it
  // is being waited for. If popen failed, the loop doesn't run and status becomes -1.
  for (std::size_t got; p != nullptr && (got = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, got);
  const int status = p == nullptr ? -1 : ::pclose(p);
  // A failed assertion returns from the test here, before the removal below, which is why the
  // input survives for a rerun by hand.
  ASSERT_EQ(status, 0) << cmd << " (the input is left there)";
  std::filesystem::remove(path);
  std::istringstream in(text);
  std::string row;
  std::size_t answered = 0;
  while (std::getline(in, row)) {
    std::istringstream fields(row);
    // A row that doesn't parse leaves ok at 0 and so fails the check below instead of being passed
    // over.
    std::size_t index = 0;
    int ok = 0;
    fields >> index >> ok;
    // Must come before lines[index] is used in the failure message.
    ASSERT_LT(index, lines.size());
    EXPECT_EQ(ok, 1) << row << "\n" << lines[index];
    ++answered;
  }
  // Catches a checker that exits with status 0 but reports on only some of the lines.
  EXPECT_EQ(answered, lines.size());
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb

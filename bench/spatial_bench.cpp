// Shape formats, the orientation test and gnomonic charts against reference
// libraries doing the same job: GEOS's WKB and WKT readers and writers (C API),
// a plain determinant and CGAL's exact predicates, PROJ's gnom projection.
#include <geos_c.h>
#include <proj.h>

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>

#include <cmath>
#include <random>
#include <tuple>
#include <utility>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_ratio.h"
#include "spatial/chart.h"
#include "spatial/planar.h"
#include "value/wkb.h"
#include "value/wkt.h"

namespace {

using qdb::Coord;
using qdb::Shape;

// Each goal's first argument is the part before the slash in the names registered at the end
// ("wkb_read/ours", "wkb_read/ref"), so renaming one means renaming the other. The number is the
// most time ours may take as a multiple of the reference's.
QDB_BENCH_GOAL("wkb_read", 1.0, "GEOS WKB reader");
QDB_BENCH_GOAL("wkb_write", 1.0, "GEOS WKB writer");
QDB_BENCH_GOAL("wkt_read", 1.5, "GEOS WKT reader");
QDB_BENCH_GOAL("wkt_write", 1.5, "GEOS WKT writer");
QDB_BENCH_GOAL("orient2d_fast", 1.3, "plain determinant");
QDB_BENCH_GOAL("orient2d_exact", 2.0, "CGAL exact predicate");
QDB_BENCH_GOAL("chart", 1.0, "PROJ gnom");
QDB_BENCH_GOAL("overlay", 10.0, "GEOS OverlayNG intersection and union");
QDB_BENCH_GOAL("validate", 3.0, "GEOSisValid");

// A multipolygon of 100 polygons, each a shell of 100 positions and a hole of
// 20, with ordinates of full precision.
const Shape& sample() {
  static const Shape s = [] {
    // The fixed seed gives the same shape on each run, so results from different runs can be
    // compared.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> jitter(0.9, 1.1);
    Shape mp;
    mp.kind = Shape::Kind::Collection;
    mp.collection = qdb::kMultiPolygon;
    // Each ordinate draws its own jitter, so the digits don't repeat from one position to the
    // next. The first position is copied to the end rather than computed again, which closes the
    // ring bit for bit: a ring of 100 holds 101 coordinates.
    const auto ring = [&](double cx, double cy, double r, int n) {
      std::vector<Coord> cs;
      for (int i = 0; i < n; ++i) {
        const double a = 2 * M_PI * i / n;
        cs.push_back(Coord{cx + r * jitter(rng) * std::cos(a), cy + r * jitter(rng) * std::sin(a), 0});
      }
      cs.push_back(cs.front());
      return cs;
    };
    for (int p = 0; p < 100; ++p) {
      Shape poly;
      poly.kind = Shape::Kind::Polygon;
      // Lays the polygons on a 10 by 10 grid, column by remainder and row by integer division: p =
      // 37 lands at (70.86, 32.96). A shell reaches at most 4.4 from its centre and the centres
      // are over 10 apart, so no two polygons meet.
      const double cx = (p % 10) * 10.123456789, cy = (p / 10) * 10.987654321;
      poly.rings.push_back(ring(cx, cy, 4, 100));
      poly.rings.push_back(ring(cx, cy, 1, 20));
      mp.members.push_back(std::move(poly));
    }
    return mp;
  }();
  return s;
}

// The bytes come from our own writer, and both WKB readers take them as input. The writer
// benchmarks for GEOS also start from them, so both sides handle the same geometry.
const std::vector<std::uint8_t>& sample_wkb() {
  static const std::vector<std::uint8_t> b = [] {
    std::vector<std::uint8_t> out;
    qdb::wkb_write(sample(), 2, std::nullopt, out);
    return out;
  }();
  return b;
}
const std::string& sample_wkt() {
  static const std::string t = qdb::wkt_write(sample(), 2);
  return t;
}

// Owns one GEOS context for the life of the process. Pass it by reference: a copy would finish the
// same handle twice.
struct Geos {
  GEOSContextHandle_t ctx = GEOS_init_r();
  ~Geos() { GEOS_finish_r(ctx); }
};
// The GEOS functions here share this context. Whatever they create from it must be destroyed
// before they return, since the context itself goes only at exit.
Geos& geos() {
  static Geos g;
  return g;
}

void wkb_read_ours(benchmark::State& state) {
  for (auto _ : state) {
    // The result is local to the iteration, so freeing it is timed too, just as the reference
    // destroys its geometry inside the loop.
    auto r = qdb::wkb_read(sample_wkb());
    benchmark::DoNotOptimize(r);
  }
}
void wkb_read_ref(benchmark::State& state) {
  // The reader is made once outside the loop, which leaves only parsing and freeing in the
  // measured time.
  GEOSWKBReader* reader = GEOSWKBReader_create_r(geos().ctx);
  for (auto _ : state) {
    GEOSGeometry* g = GEOSWKBReader_read_r(geos().ctx, reader, sample_wkb().data(), sample_wkb().size());
    benchmark::DoNotOptimize(g);
    // The caller owns the geometry that a read returns. Without this call each iteration would
    // leak a whole multipolygon.
    GEOSGeom_destroy_r(geos().ctx, g);
  }
  GEOSWKBReader_destroy_r(geos().ctx, reader);
}
void wkb_write_ours(benchmark::State& state) {
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    // Clearing keeps the capacity, so once the buffer has grown in the first pass the later ones
    // write into memory already held. GEOS hands back a new buffer on each call.
    out.clear();
    qdb::wkb_write(sample(), 2, std::nullopt, out);
    benchmark::DoNotOptimize(out.data());
  }
}
void wkb_write_ref(benchmark::State& state) {
  GEOSWKBReader* reader = GEOSWKBReader_create_r(geos().ctx);
  // The geometry to write is read once from the sample's bytes, before timing starts.
  GEOSGeometry* g = GEOSWKBReader_read_r(geos().ctx, reader, sample_wkb().data(), sample_wkb().size());
  GEOSWKBWriter* writer = GEOSWKBWriter_create_r(geos().ctx);
  // NDR is little-endian, set here rather than left to the library's default.
  GEOSWKBWriter_setByteOrder_r(geos().ctx, writer, GEOS_WKB_NDR);
  for (auto _ : state) {
    std::size_t size = 0;
    unsigned char* bytes = GEOSWKBWriter_write_r(geos().ctx, writer, g, &size);
    benchmark::DoNotOptimize(bytes);
    // The buffer was allocated by GEOS and has to go back through its own free function, not the C
    // or C++ one.
    GEOSFree_r(geos().ctx, bytes);
  }
  GEOSWKBWriter_destroy_r(geos().ctx, writer);
  GEOSGeom_destroy_r(geos().ctx, g);
  GEOSWKBReader_destroy_r(geos().ctx, reader);
}
void wkt_read_ours(benchmark::State& state) {
  for (auto _ : state) {
    auto r = qdb::wkt_read(sample_wkt());
    benchmark::DoNotOptimize(r);
  }
}
void wkt_read_ref(benchmark::State& state) {
  GEOSWKTReader* reader = GEOSWKTReader_create_r(geos().ctx);
  for (auto _ : state) {
    // This call takes no length, so the text has to be terminated by a null character, which c_str
    // provides.
    GEOSGeometry* g = GEOSWKTReader_read_r(geos().ctx, reader, sample_wkt().c_str());
    benchmark::DoNotOptimize(g);
    GEOSGeom_destroy_r(geos().ctx, g);
  }
  GEOSWKTReader_destroy_r(geos().ctx, reader);
}
void wkt_write_ours(benchmark::State& state) {
  for (auto _ : state) {
    std::string t = qdb::wkt_write(sample(), 2);
    benchmark::DoNotOptimize(t.data());
  }
}
void wkt_write_ref(benchmark::State& state) {
  GEOSWKBReader* reader = GEOSWKBReader_create_r(geos().ctx);
  GEOSGeometry* g = GEOSWKBReader_read_r(geos().ctx, reader, sample_wkb().data(), sample_wkb().size());
  GEOSWKTWriter* writer = GEOSWKTWriter_create_r(geos().ctx);
  // Shortest round-trip digits, as ours.
  GEOSWKTWriter_setTrim_r(geos().ctx, writer, 1);
  GEOSWKTWriter_setRoundingPrecision_r(geos().ctx, writer, -1);
  for (auto _ : state) {
    // GEOS allocates the text anew on each call and it is freed below, which matches the new
    // string that our writer returns in each pass.
    char* t = GEOSWKTWriter_write_r(geos().ctx, writer, g);
    benchmark::DoNotOptimize(t);
    GEOSFree_r(geos().ctx, t);
  }
  GEOSWKTWriter_destroy_r(geos().ctx, writer);
  GEOSGeom_destroy_r(geos().ctx, g);
  GEOSWKBReader_destroy_r(geos().ctx, reader);
}

// Triples of 4,096: well apart (the fast path), or nearly collinear (the
// exact path).
std::vector<std::array<Coord, 3>> triples(bool near) {
  std::mt19937_64 rng(near ? 11 : 12);
  std::uniform_real_distribution<double> d(-100, 100), t(0, 1);
  std::vector<std::array<Coord, 3>> out;
  // Samples by rejection: triples are drawn until 4,096 of the wanted kind have been kept, so the
  // number of draws varies but the size of the result doesn't.
  while (out.size() < 4096) {
    const Coord a{d(rng), d(rng), 0}, b{d(rng), d(rng), 0};
    // For the near set c starts as the rounded midpoint of a and b, which already lies within
    // rounding error of the line between them.
    Coord c = near ? Coord{a.x + 0.5 * (b.x - a.x), a.y + 0.5 * (b.y - a.y), 0} : Coord{d(rng), d(rng), 0};
    // Moves c.x by a single representable step, left or right with equal chance, so that the true
    // sign varies while the triple stays nearly collinear.
    if (near) c.x = std::nextafter(c.x, t(rng) < 0.5 ? -INFINITY : INFINITY);
    // l - r is the determinant whose sign gives the orientation. Plain arithmetic settles that
    // sign only when the difference exceeds a rounding bound relative to |l| + |r|. With both
    // products near 1000 the bound is about 6.7e-13, and a smaller difference leaves the sign in
    // doubt.
    const double l = (a.x - c.x) * (b.y - c.y), r = (a.y - c.y) * (b.x - c.x);
    const bool filtered = std::fabs(l - r) > (std::fabs(l) + std::fabs(r)) * 3.3306690738754716e-16;
    // Keeps settled triples for the apart set and doubtful ones for the near set. A near draw that
    // the bound can still settle is dropped, as is an apart draw that happens to be almost
    // collinear.
    if (filtered != near) out.push_back({a, b, c});
  }
  return out;
}
const std::vector<std::array<Coord, 3>>& apart() {
  static const auto v = triples(false);
  return v;
}
const std::vector<std::array<Coord, 3>>& near() {
  static const auto v = triples(true);
  return v;
}

// Each result is kept, as the kernel takes one decision per call: neither loop
// may be vectorised across calls.
void orient2d_fast_ours(benchmark::State& state) {
  for (auto _ : state) {
    // One iteration covers all 4,096 triples, so the time reported is for that many calls and not
    // for one.
    for (const auto& t : apart()) benchmark::DoNotOptimize(qdb::orient2d(t[0], t[1], t[2]));
  }
}
void orient2d_fast_ref(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& t : apart()) {
      // The same determinant as in triples(), with no error bound and no exact fallback: the least
      // work that any orientation test has to do.
      benchmark::DoNotOptimize((t[0].x - t[2].x) * (t[1].y - t[2].y) - (t[0].y - t[2].y) * (t[1].x - t[2].x));
    }
  }
}
using K = CGAL::Exact_predicates_inexact_constructions_kernel;
void orient2d_exact_ours(benchmark::State& state) {
  for (auto _ : state) {
    double s = 0;
    // Adds one for each triple with a positive result. The sum depends on all the calls, so none
    // of them can be dropped as unused.
    for (const auto& t : near()) s += qdb::orient2d(t[0], t[1], t[2]) > 0;
    benchmark::DoNotOptimize(s);
  }
}
void orient2d_exact_ref(benchmark::State& state) {
  std::vector<std::array<K::Point_2, 3>> pts;
  // The points are converted to CGAL's type before timing, so the loop measures the predicate
  // alone.
  for (const auto& t : near()) pts.push_back({K::Point_2(t[0].x, t[0].y), K::Point_2(t[1].x, t[1].y), K::Point_2(t[2].x, t[2].y)});
  for (auto _ : state) {
    double s = 0;
    // LEFT_TURN is CGAL's positive orientation, the counterpart of orient2d > 0 on our side.
    for (const auto& p : pts) s += CGAL::orientation(p[0], p[1], p[2]) == CGAL::LEFT_TURN;
    benchmark::DoNotOptimize(s);
  }
}

// 4,096 positions within 60 degrees of the centre (10, 40).
const std::vector<Coord>& chart_points() {
  static const std::vector<Coord> v = [] {
    std::mt19937_64 rng(13);
    // A gnomonic projection runs off to infinity 90 degrees from its centre. The farthest corner
    // of this range, (50, 10), is about 46 degrees away, so each position has a finite image.
    std::uniform_real_distribution<double> lon(-30, 50), lat(10, 70);
    std::vector<Coord> out(4096);
    for (auto& c : out) c = Coord{lon(rng), lat(rng), 0};
    return out;
  }();
  return v;
}
void chart_ours(benchmark::State& state) {
  // Longitude comes first, then latitude: the same centre as +lon_0=10 +lat_0=40 in the PROJ
  // string. The chart is made once and its setup isn't timed.
  const qdb::Chart chart = qdb::chart_at(10, 40);
  Shape line;
  line.kind = Shape::Kind::LineString;
  line.line = chart_points();
  for (auto _ : state) {
    auto p = qdb::project_to_chart(chart, line);
    benchmark::DoNotOptimize(p);
  }
}
void chart_ref(benchmark::State& state) {
  PJ_CONTEXT* ctx = proj_context_create();
  // +R makes the earth a sphere, so PROJ uses the spherical formulas.
  PJ* pj = proj_create(ctx, "+proj=gnom +R=6378137 +lat_0=40 +lon_0=10");
  std::vector<PJ_COORD> pts;
  // A bare +proj definition takes its input in radians, hence the conversion from degrees, with
  // longitude in x.
  for (const auto& c : chart_points()) pts.push_back(proj_coord(proj_torad(c.x), proj_torad(c.y), 0, 0));
  std::vector<PJ_COORD> work;
  for (auto _ : state) {
    // proj_trans_array overwrites its input, so each pass starts from a new copy. Without it the
    // second pass would project coordinates that are already projected. The copy is part of the
    // measured time.
    work = pts;
    proj_trans_array(pj, PJ_FWD, work.size(), work.data());
    benchmark::DoNotOptimize(work.data());
  }
  proj_destroy(pj);
  proj_context_destroy(ctx);
}

// Two overlapping polygons of full-precision ordinates, each a shell and a hole. The arrangement's
// work budget (every segment pair, then every edge pair for probes) admits
// about 2,300 segments in all, so this pair has 2,000 rather than 4,096.
std::pair<Shape, Shape> overlay_pair() {
  std::mt19937_64 rng(21);
  // The jitter must stay small beside the spacing of the positions or the ring would fold over
  // itself. At radius 10 with 800 positions neighbours are about 0.079 apart, while jitter moves
  // an ordinate by at most 0.0001.
  std::uniform_real_distribution<double> jitter(0.99999, 1.00001);
  const auto polygon = [&](double cx, double cy, int n) {
    Shape poly;
    poly.kind = Shape::Kind::Polygon;
    // A shell of n segments and a hole of n / 4, so n = 800 gives 1,000 segments a polygon and
    // 2,000 for the pair. The shell runs counterclockwise and the hole clockwise, by the sign of
    // the angle below.
    for (const auto& [r, m, ccw] : {std::tuple{10.0, n, true}, std::tuple{3.0, n / 4, false}}) {
      std::vector<Coord> cs;
      for (int i = 0; i < m; ++i) {
        const double a = (ccw ? 2 : -2) * M_PI * i / m;
        cs.push_back(Coord{cx + r * jitter(rng) * std::cos(a), cy + r * jitter(rng) * std::sin(a), 0});
      }
      cs.push_back(cs.front());
      poly.rings.push_back(std::move(cs));
    }
    return poly;
  };
  // The centres are about 7.6 apart. The shells of radius 10 therefore cross, and each hole of
  // radius 3 reaches to about 10.6 from the other centre, so it is cut by the other shell as well.
  return {polygon(0, 0, 800), polygon(7.3, 2.1, 800)};
}
void overlay_ours(benchmark::State& state) {
  const auto [a, b] = overlay_pair();
  for (auto _ : state) {
    auto arr = qdb::planar_arrangement(a, b);
    // Building the arrangement can fail, for one when the pair exceeds the work budget. The
    // benchmark then reports the error instead of a time.
    if (!arr) {
      state.SkipWithError(arr.error().text().c_str());
      return;
    }
    // Both results are taken from one arrangement, so its cost is paid once an iteration. GEOS
    // computes its intersection and its union in separate calls.
    auto i = qdb::planar_polygons(*arr, "intersection");
    auto u = qdb::planar_polygons(*arr, "union");
    benchmark::DoNotOptimize(i);
    benchmark::DoNotOptimize(u);
  }
}
void overlay_ref(benchmark::State& state) {
  const auto [a, b] = overlay_pair();
  GEOSContextHandle_t ctx = geos().ctx;
  GEOSWKTReader* reader = GEOSWKTReader_create_r(ctx);
  // Our writer prints digits that read back to the same doubles, so GEOS gets exactly the polygons
  // that our side works on.
  GEOSGeometry* ga = GEOSWKTReader_read_r(ctx, reader, qdb::wkt_write(a, 2).c_str());
  GEOSGeometry* gb = GEOSWKTReader_read_r(ctx, reader, qdb::wkt_write(b, 2).c_str());
  for (auto _ : state) {
    GEOSGeometry* i = GEOSIntersection_r(ctx, ga, gb);
    GEOSGeometry* u = GEOSUnion_r(ctx, ga, gb);
    benchmark::DoNotOptimize(i);
    GEOSGeom_destroy_r(ctx, i);
    GEOSGeom_destroy_r(ctx, u);
  }
  GEOSGeom_destroy_r(ctx, ga);
  GEOSGeom_destroy_r(ctx, gb);
  GEOSWKTReader_destroy_r(ctx, reader);
}

// A valid polygon of 4,096 segments: a shell of 3,072 and four holes of 256.
Shape validate_sample() {
  std::mt19937_64 rng(5);
  // Neighbours on the outer ring are about 0.2 apart and jitter moves an ordinate by at most
  // 0.001, so the ring can't cross itself.
  std::uniform_real_distribution<double> jitter(0.99999, 1.00001);
  Shape poly;
  poly.kind = Shape::Kind::Polygon;
  const auto ring = [&](double cx, double cy, double r, int n, bool ccw) {
    std::vector<Coord> cs;
    for (int i = 0; i < n; ++i) {
      const double a = (ccw ? 2 : -2) * M_PI * i / n;
      cs.push_back(Coord{cx + r * jitter(rng) * std::cos(a), cy + r * jitter(rng) * std::sin(a), 0});
    }
    cs.push_back(cs.front());
    return cs;
  };
  poly.rings.push_back(ring(0, 0, 100, 3072, true));
  // The hole centres are about 56.6 from the origin, so with radius 15 the holes reach to about
  // 71.6, well inside the shell of 100. They are 80 apart from each other and can't touch.
  for (const auto& [x, y] : {std::pair{-40.0, -40.0}, {40.0, -40.0}, {-40.0, 40.0}, {40.0, 40.0}})
    poly.rings.push_back(ring(x, y, 15, 256, false));
  return poly;
}
void validate_ours(benchmark::State& state) {
  const Shape poly = validate_sample();
  for (auto _ : state) {
    auto r = qdb::validate_topology(poly);
    // The polygon is built to be valid, so an error here means that the check stopped early and
    // its time would not stand for a full one.
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
  }
}
void validate_ref(benchmark::State& state) {
  GEOSContextHandle_t ctx = geos().ctx;
  GEOSWKTReader* reader = GEOSWKTReader_create_r(ctx);
  GEOSGeometry* g = GEOSWKTReader_read_r(ctx, reader, qdb::wkt_write(validate_sample(), 2).c_str());
  // The geometry is read once above, so only the validity check is timed.
  for (auto _ : state) benchmark::DoNotOptimize(GEOSisValid_r(ctx, g));
  GEOSGeom_destroy_r(ctx, g);
  GEOSWKTReader_destroy_r(ctx, reader);
}

BENCHMARK(wkb_read_ours)->Name("wkb_read/ours");
BENCHMARK(wkb_read_ref)->Name("wkb_read/ref");
BENCHMARK(wkb_write_ours)->Name("wkb_write/ours");
BENCHMARK(wkb_write_ref)->Name("wkb_write/ref");
BENCHMARK(wkt_read_ours)->Name("wkt_read/ours");
BENCHMARK(wkt_read_ref)->Name("wkt_read/ref");
BENCHMARK(wkt_write_ours)->Name("wkt_write/ours");
BENCHMARK(wkt_write_ref)->Name("wkt_write/ref");
// A call is about a nanosecond: on a loaded machine a single window of
// either side may fall on a busy stretch, so each side takes the least of
// several shorter ones, run in a random order among the other side's.
[[maybe_unused]] const int kInterleaved = qdb::bench::interleave_repetitions();
BENCHMARK(orient2d_fast_ours)->Name("orient2d_fast/ours")->Repetitions(8)->MinTime(0.1);
BENCHMARK(orient2d_fast_ref)->Name("orient2d_fast/ref")->Repetitions(8)->MinTime(0.1);
BENCHMARK(orient2d_exact_ours)->Name("orient2d_exact/ours");
BENCHMARK(orient2d_exact_ref)->Name("orient2d_exact/ref");
BENCHMARK(chart_ours)->Name("chart/ours")->Repetitions(8)->MinTime(0.1);
BENCHMARK(chart_ref)->Name("chart/ref")->Repetitions(8)->MinTime(0.1);
BENCHMARK(overlay_ours)->Name("overlay/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(overlay_ref)->Name("overlay/ref")->Unit(benchmark::kMillisecond);
BENCHMARK(validate_ours)->Name("validate/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(validate_ref)->Name("validate/ref")->Unit(benchmark::kMillisecond);

}  // namespace

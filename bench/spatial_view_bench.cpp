// The spatial view's and the schedule builder's pure work against references
// in the same run:
//   wkb_read       spatial_rows of one envelope holding a LineString of
//                  50,000 positions as WKB, against GEOS's WKBReader on the
//                  same bytes (goal 1.5);
//   project        project_value of a geographic line of 200,000 positions
//                  (edges under a degree), against a plain loop of the same
//                  trigonometry (goal 1.5);
//   fill           a frame's polygon fill: fill_polygon_bands over 400
//                  polygons of which half lie beside the canvas, against the
//                  same bands made for every polygon unclipped (goal 1);
//   solve_call     build_solve_call of the 16-line model, against
//                  fmt::format of the same lines (goal 2).
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <geos_c.h>

#include "bench_ratio.h"
#include "schedule/builder.h"
#include "shapes/spatial.h"
#include "shapes/spatial_view.h"

namespace {

using namespace qdb::app;
using qdb::bolt::BoltValue;

// Each goal's first argument is the same text as the part before the slash in the /ours and /ref
// benchmark names below, so a rename has to touch all three.
QDB_BENCH_GOAL("wkb_read", 1.5, "GEOS WKBReader");
QDB_BENCH_GOAL("project", 1.5, "a plain loop of the same trigonometry");
QDB_BENCH_GOAL("fill", 1.0, "the same bands unclipped");
QDB_BENCH_GOAL("solve_call", 2.0, "fmt::format of the same lines");

// Radians in one degree, so 180 * kDegree is pi.
constexpr double kDegree = 0.017453292519943295;
// Turns an angle in radians into a length on the sphere: one degree of arc is 0.0174533 * 6378137,
// about 111,319 metres.
constexpr double kEarthRadius = 6378137.0;

// --- WKB

std::vector<std::uint8_t> line_wkb(std::size_t n) {
  std::vector<std::uint8_t> b;
  // Writes the low byte first whatever the host's byte order, so 2 becomes 02 00 00 00. This has
  // to agree with the order flag pushed first below.
  const auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  // The bit pattern of the double goes out low byte first too: 0.5 is 0x3FE0000000000000, so six
  // zero bytes come first, then E0 and 3F.
  const auto f64 = [&](double d) {
    const auto u = std::bit_cast<std::uint64_t>(d);
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
  };
  // The WKB header: order flag 1 for little-endian, geometry type 2 for a LineString, then the
  // position count. With 16 bytes per position the whole buffer is 9 + 16 * n bytes.
  b.push_back(1);
  u32(2);
  u32(static_cast<std::uint32_t>(n));
  // x grows by 0.5 per position and y stays within -100 and 100; i = 3 gives about (1.5, 14.1).
  for (std::size_t i = 0; i < n; ++i) {
    f64(static_cast<double>(i) * 0.5);
    f64(std::sin(static_cast<double>(i)) * 100);
  }
  return b;
}

const std::vector<std::uint8_t>& wkb_bytes() {
  // Built on the first call and then shared, so both benchmarks read identical bytes. Both call
  // this before their timed loop, which keeps the building out of the measurement.
  static const auto b = line_wkb(kSpatialCoordinateLimit);
  return b;
}

void BM_wkb_ours(benchmark::State& state) {
  const BoltValue env = BoltValue::map({{"$qdbType", BoltValue::string("spatial")},
                                        {"version", BoltValue::integer(1)},
                                        {"domain", BoltValue::string("geometry")},
                                        {"layout", BoltValue::string("XY")},
                                        {"srid", BoltValue::integer(7203)},
                                        {"wkb", BoltValue::bytes(wkb_bytes())}});
  // One column and one row that holds just the envelope, which is why the check in the loop
  // expects exactly one value.
  const std::vector<std::string> columns{"c"};
  const std::vector<BoltValue::List> rows{BoltValue::List{env}};
  for (auto _ : state) {
    SpatialRows r = spatial_rows(columns, rows);
    // SkipWithError marks the run as failed but does not leave the loop body; the rest of this
    // iteration still runs.
    if (r.values.size() != 1) state.SkipWithError("not read");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_wkb_ours)->Name("wkb_read/ours")->Unit(benchmark::kMicrosecond);

void BM_wkb_ref(benchmark::State& state) {
  // The _r functions of GEOS take an explicit context handle. Context and reader are made once
  // outside the loop, so the timing covers only parsing a geometry and freeing it.
  GEOSContextHandle_t ctx = GEOS_init_r();
  GEOSWKBReader* reader = GEOSWKBReader_create_r(ctx);
  const auto& b = wkb_bytes();
  for (auto _ : state) {
    GEOSGeometry* g = GEOSWKBReader_read_r(ctx, reader, b.data(), b.size());
    if (!g) state.SkipWithError("GEOS refused");
    benchmark::DoNotOptimize(g);
    // The caller owns each geometry the reader returns. Freeing it inside the loop keeps memory
    // level and matches our side, where the result is also destroyed in each iteration.
    GEOSGeom_destroy_r(ctx, g);
  }
  // The reader is destroyed through the context, so it has to go before the context is finished.
  GEOSWKBReader_destroy_r(ctx, reader);
  GEOS_finish_r(ctx);
}
BENCHMARK(BM_wkb_ref)->Name("wkb_read/ref")->Unit(benchmark::kMicrosecond);

// --- projection

const SpatialDisplayValue& geographic_line() {
  static const SpatialDisplayValue v = [] {
    SpatialDisplayValue out;
    out.domain = "geography";
    out.layout = "XY";
    out.srid = 4326;
    out.kind = "LineString";
    SpatialLinePart line;
    // Longitude runs from -30 to just under 30 and latitude swings between -20 and 20. With
    // 200,000 positions a step is 0.0003 degrees of longitude and at most 0.004 of latitude, so
    // each edge stays far below a degree.
    for (std::size_t i = 0; i < kProjectedPositionLimit; ++i) {
      const double t = static_cast<double>(i) / static_cast<double>(kProjectedPositionLimit);
      line.positions.push_back({-30 + 60 * t, 20 * std::sin(t * 40)});
    }
    out.parts.push_back(std::move(line));
    return out;
  }();
  return v;
}

void BM_project_ours(benchmark::State& state) {
  const SpatialDisplayValue& v = geographic_line();
  const SpatialDisplayValue* members[] = {&v};
  // The projection is chosen before the loop, and the reference gets its own from the same call on
  // the same line, so both map around the same centre.
  const SpatialProjection proj = projection_for(members);
  for (auto _ : state) {
    // The counter has to restart at zero in each iteration. The check below wants exactly the
    // input's position count, so it also fails if densifying adds a position to any edge.
    std::size_t counter = 0;
    ProjectedValue p = project_value(v, proj, counter);
    if (!p || counter != kProjectedPositionLimit) state.SkipWithError("not projected");
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_project_ours)->Name("project/ours")->Unit(benchmark::kMillisecond);

// The same steps written plainly: per edge the unit vectors and their angle
// (the densifying test), per position the azimuthal equidistant mapping.
void BM_project_ref(benchmark::State& state) {
  const SpatialDisplayValue& v = geographic_line();
  const SpatialDisplayValue* members[] = {&v};
  // std::get throws if the projection is of another kind, so this reference depends on the line's
  // domain and extent leading to the azimuthal one.
  const auto proj = std::get<AzimuthalProjection>(projection_for(members));
  const auto& ps = std::get<SpatialLinePart>(v.parts[0]).positions;
  using V = std::array<double, 3>;
  // Longitude and latitude in degrees become a point on the unit sphere: (0, 0) gives (1, 0, 0)
  // and latitude 90 gives (0, 0, 1).
  const auto unit = [](double lon, double lat) {
    const double l = lon * kDegree, p = lat * kDegree;
    return V{std::cos(p) * std::cos(l), std::cos(p) * std::sin(l), std::sin(p)};
  };
  // For two unit vectors this is the cosine of the angle between them.
  const auto dot = [](const V& a, const V& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
  for (auto _ : state) {
    std::vector<ProjectedXY> out;
    out.reserve(ps.size());
    double angles = 0;
    for (std::size_t i = 0; i < ps.size(); ++i) {
      // The first position has no edge before it. Rounding can push the dot product of nearly
      // equal vectors slightly above 1, where acos would return NaN, hence the clamp. The sum
      // exists to keep this work from being optimized away.
      if (i > 0) angles += std::acos(std::clamp(dot(unit(ps[i - 1][0], ps[i - 1][1]), unit(ps[i][0], ps[i][1])), -1.0, 1.0));
      const V p = unit(ps[i][0], ps[i][1]);
      const double theta = std::acos(std::clamp(dot(proj.centre, p), -1.0, 1.0));
      // The dot products with east and north shrink with sin(theta); k stretches them back to
      // theta, so distance from the centre is true. At the centre it would be 0 / 0, so the limit
      // 1 is used. For theta = pi / 2, k is about 1.5708 and the point lands about 10,018,754
      // metres out.
      const double k = theta < 1e-8 ? 1.0 : theta / std::sin(theta);
      out.push_back({dot(proj.east, p) * k * kEarthRadius, dot(proj.north, p) * k * kEarthRadius});
    }
    benchmark::DoNotOptimize(angles);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_project_ref)->Name("project/ref")->Unit(benchmark::kMillisecond);

// --- fill

using Ring = std::vector<std::array<float, 2>>;
constexpr ScreenRect kCanvas{0, 0, 1000, 700};

const std::vector<std::vector<Ring>>& polygons() {
  static const auto all = [] {
    std::vector<std::vector<Ring>> out;
    for (int i = 0; i < 400; ++i) {
      // Even ones on the canvas, odd ones beside it after a pan.
      const float cx = static_cast<float>(i % 2 == 0 ? 50 + (i * 37) % 900 : 1400 + (i * 37) % 900);
      // A ring reaches at most 55 from its centre. Odd centres start at x = 1400, so those rings
      // stay right of 1345, past the canvas edge at 1000; even ones cross an edge by 5 at most.
      const float cy = static_cast<float>(50 + (i * 53) % 600);
      Ring ring;
      // A five-lobed outline with radii from 25 to 55, so a scan line can cross it more than
      // twice. The first point is not repeated at the end; whoever walks the edges must join the
      // last point to the first.
      for (int k = 0; k < 100; ++k) {
        const double a = 2 * M_PI * k / 100;
        const double r = 40 + 15 * std::sin(5 * a);
        ring.push_back({cx + static_cast<float>(r * std::cos(a)), cy + static_cast<float>(r * std::sin(a))});
      }
      out.push_back({std::move(ring)});
    }
    return out;
  }();
  return all;
}

void BM_fill_ours(benchmark::State& state) {
  std::vector<FillBand> bands;
  for (auto _ : state) {
    // clear() keeps the capacity, so later iterations reuse the memory of the first. The reference
    // does the same.
    bands.clear();
    for (const auto& poly : polygons()) fill_polygon_bands(poly, kCanvas, bands);
    benchmark::DoNotOptimize(bands.data());
  }
}
BENCHMARK(BM_fill_ours)->Name("fill/ours")->Unit(benchmark::kMicrosecond);

void BM_fill_ref(benchmark::State& state) {
  std::vector<FillBand> bands;
  std::vector<float> xs;
  for (auto _ : state) {
    bands.clear();
    for (const auto& poly : polygons()) {
      float ymin = 1e30f, ymax = -1e30f;
      for (const auto& ring : poly)
        for (const auto& p : ring) ymin = std::min(ymin, p[1]), ymax = std::max(ymax, p[1]);
      // Samples the middle of bands two units high, starting one below the top: for ymin 10 and
      // ymax 15 the lines are y = 11 and y = 13.
      for (float y = ymin + 1; y < ymax; y += 2) {
        xs.clear();
        for (const auto& ring : poly) {
          for (std::size_t i = 0; i < ring.size(); ++i) {
            const auto& a = ring[i];
            const auto& b = ring[(i + 1) % ring.size()];
            // An edge counts only if exactly one end is at or above the line. A vertex on the line
            // is therefore not counted twice where the outline passes through it, and horizontal
            // edges drop out, so the division below never has a zero divisor.
            if ((a[1] <= y) == (b[1] <= y)) continue;
            xs.push_back(a[0] + (b[0] - a[0]) * (y - a[1]) / (b[1] - a[1]));
          }
        }
        // Sorted crossings pair up as enter and leave: 10, 20, 30, 40 gives the bands 10 to 20 and
        // 30 to 40, with the gap left open.
        std::sort(xs.begin(), xs.end());
        for (std::size_t i = 0; i + 1 < xs.size(); i += 2) bands.push_back({y, xs[i], xs[i + 1]});
      }
    }
    benchmark::DoNotOptimize(bands.data());
  }
}
BENCHMARK(BM_fill_ref)->Name("fill/ref")->Unit(benchmark::kMicrosecond);

// --- the builder's call

BuilderModel sixteen_lines() {
  BuilderModel m;
  m.task_label = "Visit";
  m.resource_label = "Carer";
  m.participant_label = "Dancer";
  m.task_filter = "t.date = date('2026-10-19')";
  // The reference does not read this field; it passes r.active without the blanks as a literal.
  m.resource_filter = " r.active ";
  m.duration = "t.minutes";
  m.target = "t.preferred";
  m.participant_type = "DANCES_IN";
  m.changeover = "15";
  m.windows_mode = WindowsMode::SameWindow;
  m.window_start = "datetime('2026-10-19T08:00Z')";
  m.window_end = "datetime('2026-10-19T18:00Z')";
  m.units = "1";
  m.max_work = "480";
  m.eligibility_mode = EligibilityMode::Skills;
  // Fields not set here, such as the rule's kind, task_requires, resource_has, search_millis and
  // random_seed, keep their defaults, and the reference prints those same defaults.
  BuilderRule rule;
  rule.amount = "480";
  rule.per = "participant";
  m.rules = {rule};
  // The reference indexes rules[0], objective[0] and objective[1] directly, so this model must
  // keep at least one rule and two objectives.
  m.objective = {"unassigned", "violations"};
  m.output = BuilderOutput::Rows;
  return m;
}

void BM_call_ours(benchmark::State& state) {
  const BuilderModel m = sixteen_lines();
  for (auto _ : state) {
    std::string call = build_solve_call(m);
    benchmark::DoNotOptimize(call);
  }
}
BENCHMARK(BM_call_ours)->Name("solve_call/ours")->Unit(benchmark::kNanosecond);

void BM_call_ref(benchmark::State& state) {
  const BuilderModel m = sixteen_lines();
  for (auto _ : state) {
    // Doubled braces print as single ones. The 22 placeholders are filled by position, so a
    // placeholder added to the template needs its argument at the same place in the list.
    std::string call = fmt::format(
        "MATCH (t:{}) WHERE {} WITH collect(t) AS tasks\n"
        "MATCH (r:{}) WHERE {} WITH tasks, collect(r) AS resources\n"
        "CALL qdb.schedule.solve({{\n"
        "  tasks: tasks,\n"
        "  resources: resources,\n"
        "  task: {{duration: '{}', target: '{}', participants: '[(p:{})-[:{}]->(t) | p]'}},\n"
        "  resource: {{windows: [[{}, {}]], units: {}, maxWork: {}}},\n"
        "  participant: {{changeover: {}}},\n"
        "  pair: {{eligible: 'all(s IN [(t)-[:{}]->(s) | s] WHERE EXISTS {{ (r)-[:{}]->(s) }})'}},\n"
        "  constraints: [{{type: '{}', amount: {}, per: '{}'}}],\n"
        "  objective: ['{}', '{}'],\n"
        "  searchMillis: {},\n"
        "  randomSeed: {}\n"
        "}})\n"
        "YIELD task, resources, start, end, unassignedReason\n"
        "RETURN task, resources, start, end, unassignedReason ORDER BY start",
        m.task_label, m.task_filter, m.resource_label, "r.active", m.duration, m.target, m.participant_label,
        m.participant_type, m.window_start, m.window_end, m.units, m.max_work, m.changeover, m.task_requires,
        m.resource_has, m.rules[0].kind, m.rules[0].amount, m.rules[0].per, m.objective[0], m.objective[1],
        m.search_millis, m.random_seed);
    benchmark::DoNotOptimize(call);
  }
}
BENCHMARK(BM_call_ref)->Name("solve_call/ref")->Unit(benchmark::kNanosecond);

}  // namespace

// Exporting and hit-testing what the views draw, and the end of an idle
// frame, against bare loops doing the core of the same work:
//   graph_to_svg:     the SVG of 500 nodes and 5,000 relationships, against
//                     fmt::format_to of the same elements at positions
//                     already projected;
//   spatial_hit_test: a miss over 10,000 drawn points, against a plain
//                     distance loop over the same projected points;
//   idle_frame:       process_requests with every slot empty, against the
//                     instance-list compare it makes alone.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_ratio.h"
#include "explore/graph_export.h"
#include "explore/spatial_hit.h"
#include "shell/state.h"

namespace {

using namespace qdb::app;

// The first argument repeats the name in front of "/ours" and "/ref" in the registrations below;
// the three change together.
QDB_BENCH_GOAL("graph_to_svg", 1.5, "fmt::format_to of the same elements");
QDB_BENCH_GOAL("spatial_hit_test", 1.5, "a plain distance loop");
QDB_BENCH_GOAL("idle_frame", 1.5, "the instance-list compare alone");

// Built on first use, so neither SVG benchmark times it. Node i has id i, which lets the reference
// use a relationship's start and end as positions in the node list.
const Graph& drawn() {
  static const Graph g = [] {
    Graph g;
    for (std::int64_t i = 0; i < 500; ++i) {
      GraphNode n;
      n.id = i;
      n.labels = {i % 3 ? "Person" : "Film"};
      n.x = static_cast<float>((i * 37) % 1000);
      n.y = static_cast<float>((i * 91) % 700);
      g.nodes.push_back(std::move(n));
    }
    // Relationship 3 runs from node 3 to node 22. The ends differ by 6i + 1, which is odd, so
    // modulo 500 none loops back to its own node. They repeat after 500 steps, so ten
    // relationships share each pair of ends.
    for (std::int64_t i = 0; i < 5000; ++i) g.rels.push_back(GraphRel{i, i % 500, (i * 7 + 1) % 500, "KNOWS", {}});
    g.zoom = 1.2f;
    g.pan = {5, 7};
    return g;
  }();
  return g;
}

// The reference repeats these numbers as literals, so a change here has to be made there too.
const SvgColours kColours{{16, 17, 18, 255}, {128, 129, 130, 255}, {238, 238, 238, 255}, {153, 152, 151, 255}};

void BM_svg_ours(benchmark::State& state) {
  const Graph& g = drawn();
  const Rgba person{200, 10, 10, 255}, film{10, 200, 10, 255};
  for (auto _ : state) {
    // The caption callback calls front() on the labels, so a node needs at least one; drawn()
    // gives it.
    std::string svg = graph_to_svg(
        g, [&](std::string_view l) { return l == "Person" ? person : film; },
        [](const GraphNode& n) { return n.labels.front(); }, kColours, 1200, 800);
    benchmark::DoNotOptimize(svg.data());
  }
}
BENCHMARK(BM_svg_ours)->Name("graph_to_svg/ours");

void BM_svg_ref(benchmark::State& state) {
  const Graph& g = drawn();
  struct P {
    float x, y;
  };
  std::vector<P> at;
  // Zoom and pan are applied here, before the timing. Node 1 at (37, 91) lands on (37 * 1.2 + 5,
  // 91 * 1.2 + 7) = (49.4, 116.2).
  for (const auto& n : g.nodes) at.push_back({n.x * g.zoom + g.pan.first, n.y * g.zoom + g.pan.second});
  for (auto _ : state) {
    fmt::memory_buffer out;
    auto it = std::back_inserter(out);
    fmt::format_to(it, "<svg width=\"{:.0f}\" height=\"{:.0f}\">\n", 1200.0f, 800.0f);
    for (const auto& r : g.rels) {
      const P a = at[static_cast<std::size_t>(r.start)], b = at[static_cast<std::size_t>(r.end)];
      fmt::format_to(it,
                     "<line x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"#{:02x}{:02x}{:02x}\" "
                     "stroke-width=\"1.4\" marker-end=\"url(#arrow)\"/>\n",
                     a.x, a.y, b.x, b.y, 128, 129, 130);
      fmt::format_to(it,
                     "<text x=\"{:.1f}\" y=\"{:.1f}\" font-size=\"10\" fill=\"#{:02x}{:02x}{:02x}\" "
                     "text-anchor=\"middle\" dominant-baseline=\"middle\">{}</text>\n",
                     (a.x + b.x) / 2, (a.y + b.y) / 2, 153, 152, 151, r.type);
    }
    // The circles follow the lines because SVG paints later elements on top, so the nodes cover
    // the line ends.
    for (std::size_t i = 0; i < g.nodes.size(); ++i) {
      fmt::format_to(it,
                     "<circle cx=\"{:.1f}\" cy=\"{:.1f}\" r=\"{:.1f}\" fill=\"#{:02x}{:02x}{:02x}\" "
                     "stroke=\"#{:02x}{:02x}{:02x}\" stroke-width=\"1.5\"><title>:{}</title></circle>\n",
                     at[i].x, at[i].y, 24.0f, 200, 10, 10, 16, 17, 18, g.nodes[i].labels.front());
      fmt::format_to(it, "<text x=\"{:.1f}\" y=\"{:.1f}\" font-size=\"11\" fill=\"#{:02x}{:02x}{:02x}\" "
                     "text-anchor=\"middle\">{}</text>\n",
                     at[i].x, at[i].y + 37.0f, 238, 238, 238, g.nodes[i].labels.front());
    }
    fmt::format_to(it, "</svg>\n");
    std::string svg = fmt::to_string(out);
    benchmark::DoNotOptimize(svg.data());
  }
}
BENCHMARK(BM_svg_ref)->Name("graph_to_svg/ref");

// A grid of 100 by 100 items with one point each: item 1234 is at (34, 12).
const std::vector<SpatialItem>& shapes() {
  static const std::vector<SpatialItem> items = [] {
    std::vector<SpatialItem> v;
    for (int i = 0; i < 10000; ++i) {
      v.push_back(std::vector<SpatialShape>{
          SpatialShape{SpatialShape::Kind::Point, {{static_cast<double>(i % 100), static_cast<double>(i / 100)}}, {}}});
    }
    return v;
  }();
  return items;
}

// Used by both sides, so a projection costs the same in each. Point (34, 12) becomes (310, 112),
// and the grid spans 4 to 895 on both axes.
std::array<float, 2> project(const SpatialCoord& c) {
  return {static_cast<float>(c.x * 9 + 4), static_cast<float>(c.y * 9 + 4)};
}

void BM_hit_ours(benchmark::State& state) {
  const auto& items = shapes();
  for (auto _ : state) {
    // The nearest projected point, (4, 4), is more than 700 units from this probe, so no hit can
    // cut the search short.
    auto hit = spatial_hit_test(std::span<const SpatialItem>(items), project, -500.0f, -500.0f);
    benchmark::DoNotOptimize(hit);
  }
}
BENCHMARK(BM_hit_ours)->Name("spatial_hit_test/ours");

void BM_hit_ref(benchmark::State& state) {
  std::vector<SpatialCoord> points;
  for (const auto& item : shapes()) points.push_back((*item)[0].coords[0]);
  for (auto _ : state) {
    std::optional<std::size_t> hit;
    // Compares i before decrementing it, so the body sees 9999 down to 0 and the wrapped value is
    // not used. Walking backwards lets the last drawn point win when several are in reach.
    for (std::size_t i = points.size(); i-- > 0;) {
      const auto p = project(points[i]);
      // Adding 500 subtracts the probe's -500; a hit lies within 8 units.
      if (std::hypot(p[0] + 500.0f, p[1] + 500.0f) <= 8.0f) {
        hit = i;
        break;
      }
    }
    benchmark::DoNotOptimize(hit);
  }
}
BENCHMARK(BM_hit_ref)->Name("spatial_hit_test/ref");

// Keeps nothing: writes and deletions report success, and a read succeeds with an empty optional,
// as if the key had not been set.
class MemoryStore final : public SecretStore {
 public:
  Fallible<std::optional<std::string>> get(const std::string&) override { return std::optional<std::string>{}; }
  Fallible<> set(const std::string&, const std::string&) override { return {}; }
  Fallible<> delete_(const std::string&) override { return {}; }
};

// Makes a state whose first process_requests has already run, so work done once on the first call
// stays out of both idle timings. Returns null when creation fails, which the callers test for.
std::unique_ptr<AppState> idle_state() {
  StartupContext ctx;
  ctx.repaint = [] {};
  ctx.fs = qdb::posix_file_system();
  // The process id keeps benchmark processes running at the same time apart. Both idle benchmarks
  // use this folder in turn and remove it at their end.
  ctx.data_folder = (std::filesystem::temp_directory_path() / fmt::format("qdb-bench-idle-{}", ::getpid())).string();
  ctx.secret_store = std::make_shared<MemoryStore>();
  ctx.launcher = [](const qdb::server::ServerSettings&) -> std::expected<std::unique_ptr<LocalServer>, StartFailure> {
    return std::unexpected(StartFailure{StartFailure::Kind::Other, "no server in the benchmark"});
  };
  auto made = AppState::create(std::move(ctx));
  if (!made) return nullptr;
  (*made)->process_requests();
  return std::move(*made);
}

void BM_idle_ours(benchmark::State& state) {
  auto st = idle_state();
  if (!st) return state.SkipWithError("no state");
  for (auto _ : state) benchmark::DoNotOptimize(st->process_requests());
  std::filesystem::remove_all(st->data_folder);
}
BENCHMARK(BM_idle_ours)->Name("idle_frame/ours");

void BM_idle_ref(benchmark::State& state) {
  auto st = idle_state();
  if (!st) return state.SkipWithError("no state");
  for (auto _ : state) {
    // ensure_default is timed together with the compare, on a state prepared by the same
    // idle_state() as the other side's.
    st->instances.ensure_default(st->current_instance);
    benchmark::DoNotOptimize(st->instances == st->saved_instances);
  }
  std::filesystem::remove_all(st->data_folder);
}
BENCHMARK(BM_idle_ref)->Name("idle_frame/ref");

}  // namespace

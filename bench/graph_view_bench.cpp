// The graph view's model against bare loops doing the core of the same work:
//   layout_step: one layout step of 500 nodes, against the all-pairs
//                repulsion loop alone over the same positions;
//   build:       placing 500 nodes and 20,000 relationships, against
//                inserting their ids into unordered_sets;
//   pick:        finding the node under a point, against a plain distance
//                loop over the same positions;
//   paint:       painting 500 nodes and 600 relationships, against bare
//                AddCircleFilled/AddLine loops (with the same outlines,
//                arrow heads and texts) at positions worked out beforehand.
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>

#include <imgui.h>
#include <imgui_internal.h>

#include "bench_ratio.h"
#include "explore/graph_view.h"
#include "files/prefs.h"
#include "platform/theme.h"
#include "ui/graph_view.h"

namespace {

using namespace qdb::app;

QDB_BENCH_GOAL("layout_step", 1.2, "a plain all-pairs loop");
QDB_BENCH_GOAL("build", 3.0, "unordered_set inserts of the ids");
QDB_BENCH_GOAL("pick", 1.5, "a plain distance loop");
QDB_BENCH_GOAL("paint", 1.5, "bare AddCircleFilled/AddLine loops");

// Node i gets id i. Relationship i joins i % nodes to (i * 7 + 1) % nodes, so with 500 nodes
// number 3 goes from node 3 to node 22. nodes must not be 0 when rels is above 0, as both ends are
// taken modulo it.
Graph collected(std::size_t nodes, std::size_t rels) {
  Graph g;
  for (std::size_t i = 0; i < nodes; ++i) {
    GraphNode n;
    n.id = static_cast<std::int64_t>(i);
    n.labels = {"Person"};
    g.nodes.push_back(std::move(n));
  }
  for (std::size_t i = 0; i < rels; ++i) {
    g.rels.push_back(GraphRel{static_cast<std::int64_t>(i), static_cast<std::int64_t>(i % nodes),
                              static_cast<std::int64_t>((i * 7 + 1) % nodes), "R", {}});
  }
  return g;
}

// Built once; the last 100 of the 600 relationships repeat the ends of the first 100. Benchmarks
// that change the graph work on a copy, so the others see the same positions whatever order they
// run in.
const Graph& drawn() {
  static const Graph g = Graph::build(collected(500, 600), false, 1.0f, 1200, 800);
  return g;
}

void BM_layout_ours(benchmark::State& state) {
  Graph g = drawn();
  for (auto _ : state) {
    // Set again before each step, so whatever a step does to alpha does not carry over to the
    // next; the positions do carry over.
    g.alpha = 0.5f;
    layout_step(g);
    benchmark::DoNotOptimize(g.nodes.data());
  }
}
BENCHMARK(BM_layout_ours)->Name("layout_step/ours");

void BM_layout_ref(benchmark::State& state) {
  // The repulsion alone, over the same node records.
  Graph g = drawn();
  for (auto _ : state) {
    auto& ns = g.nodes;
    const std::size_t n = ns.size();
    // Visits each pair once, 500 * 499 / 2 = 124,750 in all, and applies the force to both nodes
    // with opposite signs. The forces add up over the iterations, but x and y stay put, so the
    // distances are the same each time.
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        const float dx = ns[i].x - ns[j].x, dy = ns[i].y - ns[j].y;
        const float dist = std::sqrt(dx * dx + dy * dy);
        // Below a distance of 32 the force stops growing. Multiplied by dx and dy, f gives a push
        // of 5200 / (m * m): about 5.1 at a distance of 10, and 0.52 at 100.
        const float m = std::max(dist, 32.0f);
        const float f = 5200.0f / (m * m) / dist;
        ns[i].fx += f * dx;
        ns[i].fy += f * dy;
        ns[j].fx -= f * dx;
        ns[j].fy -= f * dy;
      }
    }
    benchmark::DoNotOptimize(ns.data());
  }
}
BENCHMARK(BM_layout_ref)->Name("layout_step/ref");

const Graph& dense() {
  // Raw input for place_build; 20,000 relationships over 500 nodes put 40 on each pair of ends.
  static const Graph g = collected(500, 20000);
  return g;
}

void BM_build_ours(benchmark::State& state) {
  for (auto _ : state) {
    // Without the warm-up, whose cost is the layout's, measured above.
    Graph built = Graph::place_build(dense(), false, 1.0f, 1200, 800);
    benchmark::DoNotOptimize(built.rels.data());
  }
}
BENCHMARK(BM_build_ours)->Name("build/ours")->Unit(benchmark::kMicrosecond);

void BM_build_ref(benchmark::State& state) {
  for (auto _ : state) {
    const Graph& g = dense();
    // Fresh sets in each iteration, so their growth and destruction are timed, as the built
    // graph's are on the other side.
    std::unordered_set<std::int64_t> nodes, rels;
    for (const auto& n : g.nodes) nodes.insert(n.id);
    for (const auto& r : g.rels) rels.insert(r.id);
    benchmark::DoNotOptimize(rels.size());
  }
}
BENCHMARK(BM_build_ref)->Name("build/ref")->Unit(benchmark::kMicrosecond);

void BM_pick_ours(benchmark::State& state) {
  const Graph& g = drawn();
  const auto last = g.project(g.nodes.back());
  const std::pair<float, float> at{last.px * g.zoom + g.pan.first, last.py * g.zoom + g.pan.second};
  for (auto _ : state) benchmark::DoNotOptimize(g.node_at(at));
}
BENCHMARK(BM_pick_ours)->Name("pick/ours");

void BM_pick_ref(benchmark::State& state) {
  const Graph& g = drawn();
  const GraphNode& last = g.nodes.back();
  // Aims at the centre of the last node, so the loop below has to pass the others first, unless
  // one of them covers the point.
  const std::pair<float, float> at{last.x * g.zoom + g.pan.first, last.y * g.zoom + g.pan.second};
  for (auto _ : state) {
    // The size of the list stands for no hit.
    std::size_t hit = g.nodes.size();
    const float r = 20.0f * g.zoom;
    for (std::size_t i = 0; i < g.nodes.size(); ++i) {
      const float dx = g.nodes[i].x * g.zoom + g.pan.first - at.first, dy = g.nodes[i].y * g.zoom + g.pan.second - at.second;
      if (dx * dx + dy * dy <= r * r) {
        hit = i;
        break;
      }
    }
    benchmark::DoNotOptimize(hit);
  }
}
BENCHMARK(BM_pick_ref)->Name("pick/ref");

// A context in a frame, for the fonts and the shared draw data; the draw
// list is emptied before each paint.
struct Painter {
  // The order matters: ImGui needs a context before the rest, and the display size and a built
  // font atlas before NewFrame; asking for the texture data builds the atlas. The frame stays
  // open, so the paint benchmarks can use the current font.
  Painter() {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1480, 920);
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    ImGui::NewFrame();
    list = std::make_unique<ImDrawList>(ImGui::GetDrawListSharedData());
    entry.graph = drawn();
  }
  // Empties the list but keeps the capacity of its buffers, so later paints reuse the memory of
  // the first. The reset also clears the clip and texture stacks, so both are pushed again;
  // AddText expects the font atlas texture to be current.
  ImDrawList& fresh() {
    list->_ResetForNewFrame();
    list->PushClipRectFullScreen();
    list->PushTextureID(ImGui::GetIO().Fonts->TexID);
    return *list;
  }
  std::unique_ptr<ImDrawList> list;
  GraphEntry entry;
  GraphPrefs prefs;
};

Painter& painter() {
  static Painter p;
  return p;
}

void BM_paint_ours(benchmark::State& state) {
  Painter& p = painter();
  const Palette& palette = current_palette();
  for (auto _ : state) {
    ImDrawList& dl = p.fresh();
    paint_graph(&dl, p.entry, p.prefs, ImVec2(0, 0), palette);
    benchmark::DoNotOptimize(dl.VtxBuffer.Data);
  }
}
BENCHMARK(BM_paint_ours)->Name("paint/ours")->Unit(benchmark::kMicrosecond);

void BM_paint_ref(benchmark::State& state) {
  Painter& p = painter();
  const Palette& palette = current_palette();
  // The same copy of the graph that paint_graph draws, so both sides use the same positions. The
  // captions are made here too, outside the timing.
  const Graph& g = p.entry.graph;
  std::vector<ImVec2> at;
  std::vector<std::string> captions;
  for (const GraphNode& n : g.nodes) {
    at.emplace_back(n.x * g.zoom + g.pan.first, n.y * g.zoom + g.pan.second);
    captions.push_back(node_caption(p.prefs.captions, n));
  }
  const ImU32 fill = IM_COL32(217, 197, 147, 255);
  ImFont* font = ImGui::GetFont();
  const float r = 20.0f * g.zoom;
  for (auto _ : state) {
    ImDrawList& dl = p.fresh();
    for (const GraphRel& rel : g.rels) {
      // Ids serve as positions in at, which relies on collected() numbering the nodes from 0 in
      // order.
      const ImVec2 a = at[static_cast<std::size_t>(rel.start)], b = at[static_cast<std::size_t>(rel.end)];
      dl.AddLine(a, b, palette.border_strong, 1.4f);
      // A fixed arrow head pointing right: b = (100, 50) gives a base from (92, 46) to (92, 54).
      // Turning it along the line would not change the number of vertices.
      dl.AddTriangleFilled(b, ImVec2(b.x - 8, b.y - 4), ImVec2(b.x - 8, b.y + 4), palette.border_strong);
      dl.AddText(font, 10.0f, ImVec2((a.x + b.x) / 2, (a.y + b.y) / 2), palette.text_muted, rel.type.c_str());
    }
    for (std::size_t i = 0; i < at.size(); ++i) {
      dl.AddCircleFilled(at[i], r, fill);
      dl.AddCircle(at[i], r, palette.surface, 0, 1.5f);
      dl.AddText(font, 11.0f, ImVec2(at[i].x, at[i].y + r + 9), palette.text, captions[i].c_str());
    }
    benchmark::DoNotOptimize(dl.VtxBuffer.Data);
  }
}
BENCHMARK(BM_paint_ref)->Name("paint/ref")->Unit(benchmark::kMicrosecond);

}  // namespace

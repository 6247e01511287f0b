// The application's PNG output and font atlas against their references:
//   png_crc      the chunk CRC of a 1 MiB IDAT against zlib's crc32 over the
//                same type and data;
//   encode_png   a 1480x920 picture of a drawn graph against libpng writing
//                the same pixels at compression level 6 (its default filters);
//   atlas        the rebuild that a change of look makes (the look's font set,
//                every family at every baked size, and both styles) against a
//                bare ImFontAtlas::Build of the same font configurations. The
//                texture's size is reported with it.
#include <png.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>
#include <imgui.h>

#include "bench_ratio.h"
#include "png_reference.h"
#include "platform/png_writer.h"
#include "platform/theme.h"

namespace {

using namespace qdb::app;

// ours / ref in time: 1.25 is 0.8x the reference's throughput.
QDB_BENCH_GOAL("png_crc", 1.25, "zlib crc32");
QDB_BENCH_GOAL("encode_png", 1.2, "libpng level 6");
QDB_BENCH_GOAL("atlas", 1.2, "bare ImFontAtlas::Build");

const std::vector<std::uint8_t>& mebibyte() {
  static const std::vector<std::uint8_t> v = [] {
    std::vector<std::uint8_t> out(std::size_t{1} << 20);
    std::uint32_t x = 88172645u;
    for (auto& b : out) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<std::uint8_t>(x);
    }
    return out;
  }();
  return v;
}

void BM_png_crc_ours(benchmark::State& state) {
  const auto& data = mebibyte();
  for (auto _ : state) benchmark::DoNotOptimize(png_chunk_crc("IDAT", data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_png_crc_ours)->Name("png_crc/ours");

void BM_png_crc_ref(benchmark::State& state) {
  const auto& data = mebibyte();
  for (auto _ : state) {
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>("IDAT"), 4);
    benchmark::DoNotOptimize(crc32(crc, data.data(), static_cast<uInt>(data.size())));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_png_crc_ref)->Name("png_crc/ref");

constexpr std::uint32_t kWidth = 1480, kHeight = 920;

// What the graph view exports: a flat background with its grid, edges as
// lines and nodes as filled, anti-aliased circles.
const std::vector<std::uint8_t>& graph_picture() {
  static const std::vector<std::uint8_t> px = [] {
    std::vector<std::uint8_t> out(std::size_t{kWidth} * kHeight * 4);
    auto put = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b, float a) {
      if (x < 0 || y < 0 || x >= static_cast<int>(kWidth) || y >= static_cast<int>(kHeight)) return;
      std::uint8_t* p = &out[(static_cast<std::size_t>(y) * kWidth + static_cast<std::size_t>(x)) * 4];
      p[0] = static_cast<std::uint8_t>(p[0] + (r - p[0]) * a);
      p[1] = static_cast<std::uint8_t>(p[1] + (g - p[1]) * a);
      p[2] = static_cast<std::uint8_t>(p[2] + (b - p[2]) * a);
      p[3] = 255;
    };
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        const bool grid = x % 28 == 0 || y % 28 == 0;
        put(static_cast<int>(x), static_cast<int>(y), grid ? 0x17 : 0x10, grid ? 0x1b : 0x13, grid ? 0x13 : 0x0e, 1.0f);
      }
    }
    std::uint32_t seed = 7;
    auto rnd = [&](std::uint32_t n) {
      seed = seed * 1664525u + 1013904223u;
      return (seed >> 8) % n;
    };
    std::vector<std::pair<int, int>> nodes;
    for (int i = 0; i < 120; ++i) nodes.emplace_back(static_cast<int>(rnd(kWidth)), static_cast<int>(rnd(kHeight)));
    for (int i = 0; i < 200; ++i) {
      auto [x0, y0] = nodes[rnd(nodes.size())];
      auto [x1, y1] = nodes[rnd(nodes.size())];
      const int steps = std::max(std::abs(x1 - x0), std::abs(y1 - y0)) + 1;
      for (int s = 0; s < steps; ++s) {
        put(x0 + (x1 - x0) * s / steps, y0 + (y1 - y0) * s / steps, 0x96, 0x9e, 0x86, 0.8f);
      }
    }
    for (auto [cx, cy] : nodes) {
      const std::uint8_t r = static_cast<std::uint8_t>(rnd(256)), g = static_cast<std::uint8_t>(rnd(256));
      for (int dy = -16; dy <= 16; ++dy) {
        for (int dx = -16; dx <= 16; ++dx) {
          const float d = std::sqrt(static_cast<float>(dx * dx + dy * dy));
          const float a = std::clamp(15.0f - d, 0.0f, 1.0f);
          if (a > 0) put(cx + dx, cy + dy, r, g, 0x3a, a);
        }
      }
    }
    return out;
  }();
  return px;
}

void BM_encode_png_ours(benchmark::State& state) {
  const auto& px = graph_picture();
  std::size_t size = 0;
  for (auto _ : state) {
    auto file = encode_png(kWidth, kHeight, px);
    size = file->size();
    benchmark::DoNotOptimize(file->data());
  }
  state.counters["file_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_encode_png_ours)->Name("encode_png/ours")->Unit(benchmark::kMillisecond);

void BM_encode_png_ref(benchmark::State& state) {
  const auto& px = graph_picture();
  std::vector<png_bytep> rows = qdb::bench::png_rows(px, kWidth, kHeight);
  std::size_t size = 0;
  for (auto _ : state) {
    std::vector<std::uint8_t> out;
    if (!qdb::bench::libpng_encode(rows, kWidth, kHeight, false, out)) return state.SkipWithError("libpng failed");
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["file_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_encode_png_ref)->Name("encode_png/ref")->Unit(benchmark::kMillisecond);

// An ImGui context for the atlas benchmarks.
struct Context {
  Context() {
    ctx = ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
  }
  ~Context() { ImGui::DestroyContext(ctx); }
  ImGuiContext* ctx;
};

void BM_atlas_ours(benchmark::State& state) {
  Context c;
  ThemeState theme;
  bool classic = false;
  for (auto _ : state) {
    build_style(theme, classic ? Look::Classic : Look::Quarvel);
    classic = !classic;
  }
  state.counters["tex_w"] = ImGui::GetIO().Fonts->TexWidth;
  state.counters["tex_h"] = ImGui::GetIO().Fonts->TexHeight;
}
BENCHMARK(BM_atlas_ours)->Name("atlas/ours")->Unit(benchmark::kMillisecond);

void BM_atlas_ref(benchmark::State& state) {
  Context c;
  // The font configurations each look adds, recorded from the look's own
  // book (kept alive: the configurations point into its font bytes).
  ThemeState looks[2];
  std::vector<ImFontConfig> configs[2];
  for (int i = 0; i < 2; ++i) {
    ImFontAtlas recorder;
    looks[i].fonts.install(recorder, register_fonts(i ? Look::Classic : Look::Quarvel), i ? Look::Classic : Look::Quarvel,
                           1.0f);
    for (const auto& cfg : recorder.ConfigData) {
      ImFontConfig copy = cfg;
      // ImGui's own font was decompressed into the recorder; copy its bytes.
      void* bytes = IM_ALLOC(static_cast<size_t>(cfg.FontDataSize));
      std::memcpy(bytes, cfg.FontData, static_cast<size_t>(cfg.FontDataSize));
      copy.FontData = bytes;
      copy.FontDataOwnedByAtlas = false;
      copy.DstFont = nullptr;
      configs[i].push_back(copy);
    }
  }
  ImFontAtlas atlas;
  int look = 0;
  for (auto _ : state) {
    atlas.Clear();
    for (const auto& cfg : configs[look]) atlas.AddFont(&cfg);
    atlas.Build();
    look ^= 1;
  }
  state.counters["tex_w"] = atlas.TexWidth;
  state.counters["tex_h"] = atlas.TexHeight;
  for (auto& list : configs) {
    for (auto& cfg : list) IM_FREE(cfg.FontData);
  }
}
BENCHMARK(BM_atlas_ref)->Name("atlas/ref")->Unit(benchmark::kMillisecond);

}  // namespace

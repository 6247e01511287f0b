// graph_export.h: the drawn graph of a tab as an SVG document, and the cut
// of the pixels the window drew that becomes the PNG of the graph canvas.
// Pure functions over memory; safe on any thread. Writing the files is the
// shell's (file requests).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "explore/graph_view.h"
#include "files/prefs.h"

namespace qdb::app {

// The four palette colours an SVG is drawn with.
struct SvgColours {
  Rgba sunken;         // background and node outlines
  Rgba border_strong;  // relationship lines and arrow heads
  Rgba text;           // node captions
  Rgba text_muted;     // relationship types
};

using LabelFillFn = std::function<Rgba(std::string_view label)>;
using CaptionFn = std::function<std::string(const GraphNode& node)>;

// "&" "<" ">" and the double quote as entities, in that order; apostrophes
// stay. The characters XML 1.0 does not allow (U+0000–08, 0B, 0C, 0E–1F)
// become U+FFFD, so every escaped text keeps the document well formed.
std::string svg_escape(std::string_view text);

// The document of the graph as the canvas shows it (camera, projection,
// back-to-front order in 3D) on a width × height canvas in points: no grid,
// no selection marks, no legend. Cannot fail.
std::string graph_to_svg(const Graph& graph, const LabelFillFn& label_fill, const CaptionFn& caption,
                         const SvgColours& colours, float width, float height);

// An RGBA picture, 4 bytes a pixel, rows from the top.
struct RgbaImage {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
  bool operator==(const RgbaImage&) const = default;
};

// The pixels of `rect` (left, top, right, bottom, in points) scaled by
// `pixels_per_point`, cut out of a picture with premultiplied alpha and
// given straight alpha. Cut at the picture's edges; a rectangle wholly
// outside gives an empty image.
RgbaImage crop_canvas_image(const RgbaImage& screenshot, std::array<float, 4> rect, float pixels_per_point);

}  // namespace qdb::app

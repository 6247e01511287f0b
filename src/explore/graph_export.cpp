// The SVG text of a drawn graph and the PNG pixels of the graph canvas.

#include "explore/graph_export.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numeric>
#include <unordered_map>

#include <fmt/format.h>

namespace qdb::app {

namespace {

// Written by append_escaped in place of each byte that allowed_sequence turns down.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Of the bytes below 0x20 only tab, line feed and carriage return pass; 0x7F passes too, since XML
// 1.0 allows it.
bool xml_forbidden_byte(unsigned char c) { return c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D; }

// The length of the valid UTF-8 sequence at `i` that XML allows, or 0.
std::size_t allowed_sequence(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return xml_forbidden_byte(c) ? 0 : 1;
  std::size_t len;
  std::uint32_t cp;
  // The lead ranges begin at C2 and end at F4: C0 and C1 could only start overlong forms, F5 and
  // up would pass U+10FFFF. Those, and a continuation byte without a lead, fall to the last
  // branch.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to s[i + len - 1]; a sequence cut off by the end of
  // the text counts as invalid.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 0x82 and then 0x20AC,
    // the euro sign.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates, beyond U+10FFFF, and the two non-characters
  // XML refuses.
  if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF) return 0;
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) return 0;
  return len;
}

void append(fmt::memory_buffer& out, std::string_view s) { out.append(s.data(), s.data() + s.size()); }

// Copies untouched stretches in one piece and breaks them only where something has to be replaced.
// The scan steps by whole UTF-8 sequences, so a multi-byte character is never split.
void append_escaped(fmt::memory_buffer& out, std::string_view s) {
  std::size_t plain = 0;  // start of the run not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    std::string_view entity;
    std::size_t len = 1;
    switch (c) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&quot;"; break;
      default:
        len = allowed_sequence(s, i);
        if (len == 0) {
          entity = kReplacement;
          // Only the one bad byte is consumed and the next is judged afresh: three stray bytes
          // give three replacement characters, and an ASCII letter after a broken sequence
          // survives.
          len = 1;
        }
    }
    if (!entity.empty()) {
      append(out, s.substr(plain, i - plain));
      append(out, entity);
      plain = i + len;
    }
    i += len;
  }
  // The rest after the last replacement; for a text that needed none, plain is still 0 and this
  // copies all of it.
  append(out, s.substr(plain));
}

// Wraps Rgba so that the formatter below can print it as an SVG colour.
struct Colour {
  Rgba c;
};

}  // namespace

}  // namespace qdb::app

// Stands outside qdb::app because a specialisation of an fmt template needs a namespace enclosing
// fmt, and before graph_to_svg because it must be declared before its first use.
template <>
struct fmt::formatter<qdb::app::Colour> {
  // Consumes no format specification, so only a plain {} works with a Colour.
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const qdb::app::Colour& c, fmt::format_context& ctx) const {
    // Alpha is dropped: 255, 128, 0 prints as #ff8000 whatever the fourth channel holds.
    return fmt::format_to(ctx.out(), "#{:02x}{:02x}{:02x}", c.c.r, c.c.g, c.c.b);
  }
};

namespace qdb::app {

std::string svg_escape(std::string_view text) {
  fmt::memory_buffer out;
  append_escaped(out, text);
  return fmt::to_string(out);
}

std::string graph_to_svg(const Graph& graph, const LabelFillFn& label_fill, const CaptionFn& caption,
                         const SvgColours& colours, float width, float height) {
  fmt::memory_buffer out;
  auto it = std::back_inserter(out);
  // The viewBox repeats the size, so one SVG unit is one canvas point and the coordinates below go
  // in unscaled.
  fmt::format_to(it,
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{:.0f}\" height=\"{:.0f}\" viewBox=\"0 0 {:.0f} "
                 "{:.0f}\" font-family=\"monospace\">\n",
                 width, height, width, height);
  fmt::format_to(it, "<rect width=\"100%\" height=\"100%\" fill=\"{}\"/>\n", Colour{colours.sunken});
  // refX 10 is the tip of the triangle, so the arrow ends exactly where its line ends. Marker
  // sizes count in stroke widths: 8 at a 1.4 stroke is 11.2 units.
  fmt::format_to(it,
                 "<defs><marker id=\"arrow\" viewBox=\"0 0 10 10\" refX=\"10\" refY=\"5\" markerWidth=\"8\" "
                 "markerHeight=\"8\" orient=\"auto-start-reverse\"><path d=\"M 0 0 L 10 5 L 0 10 z\" "
                 "fill=\"{}\"/></marker></defs>\n",
                 Colour{colours.border_strong});

  struct Placed {
    float x, y, r, depth;
  };
  std::vector<Placed> placed;
  placed.reserve(graph.nodes.size());
  std::unordered_map<std::int64_t, std::size_t> index;
  index.reserve(graph.nodes.size());
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    // The same steps as in Graph::relationship_at, project, then zoom, then pan, so the document
    // matches what can be hit on screen. With px 100, zoom 2 and pan 10 the centre is at 210, and
    // a flat node has radius 40.
    const Projected p = graph.project(graph.nodes[i]);
    placed.push_back({p.px * graph.zoom + graph.pan.first, p.py * graph.zoom + graph.pan.second,
                      20.0f * (graph.three_d ? p.scale : 1.0f) * graph.zoom, p.depth});
    index.emplace(graph.nodes[i].id, i);
  }

  struct Line {
    // Points into graph.rels, which stays unchanged while the lines are in use.
    const GraphRel* rel;
    std::size_t a, b;
    float depth;
    std::size_t loop = 0;
  };
  std::vector<Line> lines;
  lines.reserve(graph.rels.size());
  // Runs parallel to graph.rels, so it is read with the relationship's index, not the position in
  // lines, which falls behind once a relationship is skipped.
  const std::vector<std::size_t> loops = graph.loop_indices();
  for (std::size_t i = 0; i < graph.rels.size(); ++i) {
    const GraphRel& r = graph.rels[i];
    auto a = index.find(r.start), b = index.find(r.end);
    if (a == index.end() || b == index.end()) continue;
    // The sum of both end depths orders lines just as their mean would, without the division.
    lines.push_back({&r, a->second, b->second, placed[a->second].depth + placed[b->second].depth, loops[i]});
  }
  // Greater depth is farther away, so far lines come first and near ones paint over them. In a
  // flat graph every depth is 0 and the stable sort keeps the graph's own order.
  std::stable_sort(lines.begin(), lines.end(), [](const Line& l, const Line& r) { return l.depth > r.depth; });
  for (const Line& l : lines) {
    const Placed& a = placed[l.a];
    const Placed& b = placed[l.b];
    // A relationship from a node to itself has no direction between two centres, so it takes its
    // geometry from loop_shape.
    if (l.rel->start == l.rel->end) {
      // Drawn before the nodes, which cover the loop's inner part; the
      // arrow is a short last stretch along its direction at the tip.
      const LoopShape s = loop_shape(a.x, a.y, a.r, l.loop);
      fmt::format_to(it, "<circle cx=\"{:.1f}\" cy=\"{:.1f}\" r=\"{:.1f}\" fill=\"none\" stroke=\"{}\" "
                         "stroke-width=\"1.4\"/>\n",
                     s.cx, s.cy, s.radius, Colour{colours.border_strong});
      fmt::format_to(it,
                     "<line x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"{}\" "
                     "stroke-width=\"1.4\" marker-end=\"url(#arrow)\"/>\n",
                     s.tip_x - s.dir_x * 4.0f, s.tip_y - s.dir_y * 4.0f, s.tip_x, s.tip_y,
                     Colour{colours.border_strong});
      fmt::format_to(it,
                     "<text x=\"{:.1f}\" y=\"{:.1f}\" font-size=\"10\" fill=\"{}\" text-anchor=\"middle\" "
                     "dominant-baseline=\"middle\">",
                     s.label_x, s.label_y, Colour{colours.text_muted});
      append_escaped(out, l.rel->type);
      append(out, "</text>\n");
      continue;
    }
    const float dx = b.x - a.x, dy = b.y - a.y;
    // The floor keeps the division finite when two nodes share a place; the direction is then zero
    // and the line shrinks to a point.
    const float len = std::max(std::hypot(dx, dy), 0.001f);
    const float ux = dx / len, uy = dy / len;
    // The line starts and ends 5 % outside the circles, at 21 units from the centre for a radius
    // of 20, so the nodes drawn later do not cover the arrow head.
    const float x1 = a.x + ux * a.r * 1.05f, y1 = a.y + uy * a.r * 1.05f;
    const float x2 = b.x - ux * b.r * 1.05f, y2 = b.y - uy * b.r * 1.05f;
    fmt::format_to(it,
                   "<line x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"{}\" stroke-width=\"1.4\" "
                   "marker-end=\"url(#arrow)\"/>\n",
                   x1, y1, x2, y2, Colour{colours.border_strong});
    // The middle of the trimmed line, not of the two centres; they differ when perspective gives
    // the ends unequal radii.
    fmt::format_to(it,
                   "<text x=\"{:.1f}\" y=\"{:.1f}\" font-size=\"10\" fill=\"{}\" text-anchor=\"middle\" "
                   "dominant-baseline=\"middle\">",
                   (x1 + x2) / 2.0f, (y1 + y2) / 2.0f, Colour{colours.text_muted});
    append_escaped(out, l.rel->type);
    append(out, "</text>\n");
  }

  std::vector<std::size_t> order(graph.nodes.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Nodes overlap by depth only in 3D, farthest first; a flat graph is drawn in the order of its
  // nodes.
  if (graph.three_d) {
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t l, std::size_t r) { return placed[l].depth > placed[r].depth; });
  }
  for (std::size_t i : order) {
    const GraphNode& n = graph.nodes[i];
    const Placed& p = placed[i];
    const std::string_view first = n.labels.empty() ? std::string_view() : std::string_view(n.labels.front());
    fmt::format_to(it, "<circle cx=\"{:.1f}\" cy=\"{:.1f}\" r=\"{:.1f}\" fill=\"{}\" stroke=\"{}\" stroke-width=\"1.5\"><title>",
                   p.x, p.y, p.r, Colour{label_fill(first)}, Colour{colours.sunken});
    // Labels Person and Actor give the tooltip ":Person:Actor"; a node without labels gets an
    // empty title.
    for (const std::string& label : n.labels) {
      append(out, ":");
      append_escaped(out, label);
    }
    append(out, "</title></circle>\n");
    fmt::format_to(it, "<text x=\"{:.1f}\" y=\"{:.1f}\" font-size=\"11\" fill=\"{}\" text-anchor=\"middle\">", p.x,
                   p.y + p.r + 13.0f, Colour{colours.text});
    append_escaped(out, caption(n));
    append(out, "</text>\n");
  }
  if (graph.three_d) append(out, "<!-- 3D view, projected as on screen -->\n");
  append(out, "</svg>\n");
  return fmt::to_string(out);
}

RgbaImage crop_canvas_image(const RgbaImage& shot, std::array<float, 4> rect, float f) {
  // Scales an edge from points to pixels and holds it within 0 and limit. The limits are tested on
  // the double, since converting an out-of-range value to an integer is undefined. An edge of 1.25
  // at factor 2 becomes 3.
  auto edge = [&](float v, std::uint32_t limit) -> std::uint32_t {
    const double scaled = std::round(static_cast<double>(v) * f);  // halves away from zero
    if (!(scaled > 0)) return 0;  // also NaN
    return scaled >= limit ? limit : static_cast<std::uint32_t>(scaled);
  };
  const std::uint32_t x0 = edge(rect[0], shot.width), y0 = edge(rect[1], shot.height);
  // Right and bottom are exclusive and round like left and top, so two rectangles sharing an edge
  // neither overlap nor leave a gap.
  const std::uint32_t x1 = edge(rect[2], shot.width), y1 = edge(rect[3], shot.height);
  RgbaImage out;
  // A screenshot whose bytes do not match its size gives nothing rather
  // than reading past its end.
  if (x1 <= x0 || y1 <= y0 || shot.pixels.size() != std::size_t{shot.width} * shot.height * 4) return out;
  out.width = x1 - x0;
  out.height = y1 - y0;
  out.pixels.resize(std::size_t{out.width} * out.height * 4);
  std::uint8_t* dst = out.pixels.data();
  for (std::uint32_t y = y0; y < y1; ++y) {
    // Computed in size_t, as the byte offset in a large picture can exceed 32 bits.
    const std::uint8_t* src = shot.pixels.data() + (std::size_t{y} * shot.width + x0) * 4;
    for (std::uint32_t x = x0; x < x1; ++x, src += 4, dst += 4) {
      const std::uint8_t a = src[3];
      // Zero alpha would divide by zero, and at full alpha both forms are equal, so these pixels
      // are copied as they are.
      if (a == 0 || a == 255) {
        std::copy(src, src + 4, dst);
        continue;
      }
      for (int c = 0; c < 3; ++c) {
        // Undoes the premultiplication with rounding: 64 at alpha 128 gives 127.5 + 0.5 = 128. A
        // channel larger than its alpha would pass 255 and is capped.
        const double v = src[c] * 255.0 / a + 0.5;
        dst[c] = static_cast<std::uint8_t>(std::min(255.0, std::max(0.0, v)));
      }
      dst[3] = a;
    }
  }
  return out;
}

}  // namespace qdb::app

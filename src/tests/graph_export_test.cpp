/*
 * Checks the two ways a graph leaves the program: as SVG text built from the drawn graph, and as a
 * PNG cut from a screenshot. The SVG tests go through one helper with fixed colours and captions,
 * and most compare the text with a golden file that xmllint must also accept. The PNG tests crop a
 * small synthetic screenshot, encode some of the cuts and read them back with libpng. The goldens
 * on disk outlive a run; in memory the tests share nothing that changes.
 */
#include <png.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "explore/graph_export.h"
#include "platform/png_writer.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

// A file that can't be opened reads as an empty string, so a missing golden shows up as a
// mismatch. Binary mode keeps line endings as they are.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The goldens are rewritten from the current output when
// QDB_UPDATE_GOLDEN is set; otherwise each must match byte for byte.
void expect_golden(const std::string& name, const std::string& text) {
  const std::string path = std::string(QDB_APP_TEST_DIR "/golden/") + name;
  if (std::getenv("QDB_UPDATE_GOLDEN")) {
    // The temporary stream closes at the end of this statement, so the new bytes are on disk
    // before the comparison reads them back.
    std::ofstream(path, std::ios::binary) << text;
  }
  EXPECT_EQ(text, read_file(path)) << name;
  // Every document must be well formed XML, whatever its labels held.
  const std::string cmd = "xmllint --noout '" + path + "' 2>/dev/null";
  // xmllint reads the golden on disk, not `text`. It must be on the PATH, since the shell also
  // returns non-zero for a command it can't find.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << name << " is refused by xmllint";
}

// The values differ, so a colour in the output tells its entry: #101112 is the background, #808182
// the arrow head, #999897 a relationship's type.
const SvgColours kColours{{0x10, 0x11, 0x12, 255}, {0x80, 0x81, 0x82, 255}, {0xEE, 0xEE, 0xEE, 255},
                          {0x99, 0x98, 0x97, 255}};

GraphNode node(std::int64_t id, std::vector<std::string> labels, float x, float y, float z = 0) {
  GraphNode n;
  n.id = id;
  n.labels = std::move(labels);
  n.x = x, n.y = y, n.z = z;
  return n;
}

// Person's alpha of 7 shows that the export ignores it. A caption ends in the node's id, as
// "Person#1" or plain "2", which the back-to-front test relies on.
std::string svg_of(const Graph& g, float w = 400, float h = 300) {
  return graph_to_svg(
      g, [](std::string_view label) { return label == "Person" ? Rgba{200, 10, 10, 7} : label_colour(label); },
      [](const GraphNode& n) { return n.labels.empty() ? std::to_string(n.id) : n.labels.front() + "#" + std::to_string(n.id); },
      kColours, w, h);
}

Graph two_d() {
  Graph g;
  g.zoom = 1.5f;
  g.pan = {10, -5};
  g.nodes = {node(1, {"Person", "Actor"}, 50, 60), node(2, {}, 200, 100), node(3, {"Film"}, 120, 220)};
  g.rels = {GraphRel{7, 1, 2, "KNOWS", {}}, GraphRel{8, 2, 3, "IN", {}}, GraphRel{9, 1, 99, "GONE", {}}};
  return g;
}

TEST(SvgEscape, EscapesEntitiesInOrderAndReplacesWhatXmlForbids) {
  struct Case {
    std::string_view in, out;
  };
  // Each refused byte becomes its own U+FFFD, so a sequence cut after two bytes gives two. Some
  // literals are split because a hex escape would swallow a following b or e, and the one with a
  // NUL needs its length given.
  const Case cases[] = {
      {"plain", "plain"},
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e'f"},
      {"&lt;", "&amp;lt;"},  // an entity already written is escaped again
      {std::string_view("a\0b", 3), "a\xEF\xBF\xBD" "b"},
      {"\x01\x08\x0B\x0C\x0E\x1F", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"tab\tnl\ncr\r", "tab\tnl\ncr\r"},  // XML allows these three
      {"caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x99\x82", "caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x99\x82"},
      {"bad\xFF" "end", "bad\xEF\xBF\xBD" "end"},  // not UTF-8
      {"cut\xE2\x86", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xEF\xBF\xBE", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // U+FFFE is no XML character
  };
  for (const auto& c : cases) EXPECT_EQ(svg_escape(c.in), c.out) << c.in;
}

TEST(GraphToSvg, TwoDimensionalGraphMatchesItsGolden) {
  const std::string svg = svg_of(two_d());
  expect_golden("graph_2d.svg", svg);
  // The relationship to an undrawn node is left out; the user colour is
  // written at full opacity; the size is the canvas's.
  EXPECT_EQ(svg.find("GONE"), std::string::npos);
  EXPECT_NE(svg.find("fill=\"#c80a0a\""), std::string::npos);
  EXPECT_TRUE(svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"400\" height=\"300\" viewBox=\"0 0 400 300\""));
  EXPECT_EQ(svg.find("3D view"), std::string::npos);
}

TEST(GraphToSvg, ThreeDimensionalGraphIsDrawnBackToFront) {
  Graph g = two_d();
  g.three_d = true;
  g.yaw = 0.6f;
  g.pitch = -0.3f;
  g.nodes[0].z = 80;
  g.nodes[1].z = -60;
  g.nodes[2].z = 10;
  const std::string svg = svg_of(g);
  expect_golden("graph_3d.svg", svg);
  EXPECT_NE(svg.find("<!-- 3D view, projected as on screen -->\n</svg>\n"), std::string::npos);
  // The deepest node comes first.
  std::vector<std::pair<float, std::int64_t>> depths;
  for (const auto& n : g.nodes) depths.push_back({g.project(n).depth, n.id});
  // Depth grows away from the viewer, so painting the largest first lets near nodes cover far
  // ones.
  std::sort(depths.begin(), depths.end(), [](auto& a, auto& b) { return a.first > b.first; });
  std::size_t last = 0;
  for (const auto& [d, id] : depths) {
    const std::size_t at = svg.find("<circle", last);
    ASSERT_NE(at, std::string::npos);
    const std::size_t title = svg.find("</title>", at);
    // The substring runs to the end of the document, so one check says just that this id has not
    // come earlier. Together they fix the order: the last id must be in the last caption, which
    // leaves the second last one place, and so on.
    const std::string caption = svg.substr(svg.find("<text", title));
    EXPECT_NE(caption.find(std::to_string(id) + "</text>"), std::string::npos) << id;
    last = title;
  }
}

TEST(GraphToSvg, EscapesLabelsTypesAndCaptionsAndDrawsASelfLoop) {
  Graph g;
  g.nodes = {node(1, {"A&B", "<x>", "q\"t", std::string("c\x01", 2)}, 100, 100)};
  g.rels = {GraphRel{5, 1, 1, "SELF&<\">", {}}};
  const std::string svg = svg_of(g, 200, 200);
  expect_golden("graph_escaped.svg", svg);
  EXPECT_NE(svg.find("<title>:A&amp;B:&lt;x&gt;:q&quot;t:c\xEF\xBF\xBD</title>"), std::string::npos);
  // A self-loop is a circle beside the node with its arrow and type, as
  // the canvas draws it; never a line of length zero hidden by the node.
  EXPECT_EQ(svg.find("<line x1=\"100.0\" y1=\"100.0\" x2=\"100.0\" y2=\"100.0\""), std::string::npos);
  // Zoom is 1 and pan 0 by default, so the node's canvas position is its own (100, 100) and its
  // radius 20.
  const LoopShape s = loop_shape(100, 100, 20, 0);
  EXPECT_NE(svg.find(fmt::format("<circle cx=\"{:.1f}\" cy=\"{:.1f}\" r=\"{:.1f}\" fill=\"none\"", s.cx, s.cy, s.radius)),
            std::string::npos);
  EXPECT_NE(svg.find(fmt::format("<text x=\"{:.1f}\" y=\"{:.1f}\" font-size=\"10\" fill=\"#999897\" "
                                 "text-anchor=\"middle\" dominant-baseline=\"middle\">SELF&amp;&lt;&quot;&gt;</text>",
                                 s.label_x, s.label_y)),
            std::string::npos);
}

TEST(GraphToSvg, EmptyGraphHasBackgroundAndArrowOnly) {
  const std::string svg = svg_of(Graph{}, 10.4f, 20.6f);
  // 10.4 rounds down to 10 and 20.6 up to 21. The arrow marker is written even with no
  // relationship to use it.
  EXPECT_EQ(svg,
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"21\" viewBox=\"0 0 10 21\" "
            "font-family=\"monospace\">\n"
            "<rect width=\"100%\" height=\"100%\" fill=\"#101112\"/>\n"
            "<defs><marker id=\"arrow\" viewBox=\"0 0 10 10\" refX=\"10\" refY=\"5\" markerWidth=\"8\" "
            "markerHeight=\"8\" orient=\"auto-start-reverse\"><path d=\"M 0 0 L 10 5 L 0 10 z\" "
            "fill=\"#808182\"/></marker></defs>\n"
            "</svg>\n");
}

struct Decoded {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  bool ok = false;
};

Decoded decode(const std::vector<std::uint8_t>& file) {
  Decoded d;
  png_image img;
  std::memset(&img, 0, sizeof img);
  // libpng wants the struct zeroed and its version set before it reads the header.
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, file.data(), file.size())) return d;
  // Set after the header is read, which fills in the file's own format. PNG_IMAGE_SIZE depends on
  // it: RGBA takes 4 bytes a pixel.
  img.format = PNG_FORMAT_RGBA;
  d.width = img.width;
  d.height = img.height;
  d.rgba.resize(PNG_IMAGE_SIZE(img));
  d.ok = png_image_finish_read(&img, nullptr, d.rgba.data(), 0, nullptr) != 0;
  png_image_free(&img);
  return d;
}

// A screenshot whose pixel (x, y) is (x, y, 7, a) with the given alpha.
RgbaImage screenshot(std::uint32_t w, std::uint32_t h, std::uint8_t alpha = 255) {
  RgbaImage s{w, h, {}};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      s.pixels.insert(s.pixels.end(), {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 7, alpha});
    }
  }
  return s;
}

TEST(CropCanvasImage, UnpremultipliesHalfTransparentPixels) {
  // Dividing by the alpha of 128 gives 128 * 255 / 128 = 255 and 64 * 255 / 128 = 127.5, rounded
  // to 128. Alpha 0 has nothing to divide by, so 9, 8, 7 come through unchanged.
  const RgbaImage shot{2, 1, {128, 64, 0, 128, 9, 8, 7, 0}};
  const RgbaImage cut = crop_canvas_image(shot, {0, 0, 2, 1}, 1.0f);
  EXPECT_EQ(cut, (RgbaImage{2, 1, {255, 128, 0, 128, 9, 8, 7, 0}}));
  auto png = encode_png(cut.width, cut.height, cut.pixels);
  ASSERT_TRUE(png.has_value());
  const Decoded d = decode(*png);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.rgba, cut.pixels);
}

TEST(CropCanvasImage, ScalesByThePixelFactorAndCutsAtTheEdges) {
  const RgbaImage shot = screenshot(1000, 700);
  // Left, top, right, bottom in canvas units. Times 2 this spans (20, 40) to (820, 640), with the
  // right and bottom edges not included.
  const RgbaImage cut = crop_canvas_image(shot, {10, 20, 410, 320}, 2.0f);
  ASSERT_EQ(cut.width, 800u);
  ASSERT_EQ(cut.height, 600u);
  auto png = encode_png(cut.width, cut.height, cut.pixels);
  ASSERT_TRUE(png.has_value());
  const Decoded d = decode(*png);
  ASSERT_TRUE(d.ok);
  ASSERT_EQ(d.width, 800u);
  ASSERT_EQ(d.height, 600u);
  // The first pixel is the screenshot's (20, 40), the last its (819, 639).
  EXPECT_EQ(std::vector<std::uint8_t>(d.rgba.begin(), d.rgba.begin() + 4), (std::vector<std::uint8_t>{20, 40, 7, 255}));
  // A byte holds the coordinate modulo 256: 819 is stored as 51 and 639 as 127.
  EXPECT_EQ(std::vector<std::uint8_t>(d.rgba.end() - 4, d.rgba.end()),
            (std::vector<std::uint8_t>{static_cast<std::uint8_t>(819), static_cast<std::uint8_t>(639), 7, 255}));

  struct Case {
    std::array<float, 4> rect;
    float factor;
    std::uint32_t w, h;
  };
  // The first rectangle is moved in from -5 to 0 and ends at 10; the second stops at the
  // screenshot's 1000, so 1000 - 990 = 10 wide.
  const Case cases[] = {
      {{-5, -5, 10, 10}, 1.0f, 10, 10},       // cut at the top-left corner
      {{990, 690, 1200, 800}, 1.0f, 10, 10},  // and at the bottom-right one
      {{2000, 0, 2100, 10}, 1.0f, 0, 0},      // wholly outside
      {{0.5f, 0, 2.5f, 1}, 1.0f, 2, 1},       // halves round away from zero: 1..3
      {{5, 5, 5, 9}, 1.0f, 0, 0},             // no width
  };
  for (const auto& c : cases) {
    const RgbaImage r = crop_canvas_image(shot, c.rect, c.factor);
    EXPECT_EQ(r.width, c.w) << c.rect[0];
    EXPECT_EQ(r.height, c.h) << c.rect[0];
    EXPECT_EQ(r.pixels.size(), std::size_t{c.w} * c.h * 4);
  }
  // Nothing to cut: the encoder's refusal is what the request logs.
  const RgbaImage none = crop_canvas_image(shot, {2000, 0, 2100, 10}, 1.0f);
  EXPECT_EQ(encode_png(none.width, none.height, none.pixels).error(), "The image has no pixels to write.");
  // A screenshot whose bytes disagree with its size gives nothing.
  EXPECT_EQ(crop_canvas_image(RgbaImage{10, 10, {1, 2, 3}}, {0, 0, 5, 5}, 1.0f), RgbaImage{});
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app

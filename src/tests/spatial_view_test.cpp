// The spatial view: its fit, screen mapping and fill bands, and the pane in
// a bare Dear ImGui context.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "imgui_fixture.h"
#include "shapes/spatial_view.h"
#include "shell/message.h"
#include "ui/spatial_view.h"
#include "ui/widgets.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using test::ImGuiHarness;

TEST(SpatialFit, ExtentsMarginsAndRefusals) {
  // A single point fits an extent of max(1e-6·max(|x|, |y|), 1).
  auto t = spatial_fit(SpatialBounds{10, 20, 10, 20}, 400, 300);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->cx, 10);
  EXPECT_EQ(t->cy, 20);
  EXPECT_DOUBLE_EQ(t->scale, 300 / 0.16);
  t = spatial_fit(SpatialBounds{4e7, 0, 4e7, 0}, 400, 300);
  ASSERT_TRUE(t);
  EXPECT_DOUBLE_EQ(t->scale, 300 / (0.16 * 40));
  // 8 % of the larger extent on every side.
  t = spatial_fit(SpatialBounds{0, 0, 100, 50}, 400, 300);
  ASSERT_TRUE(t);
  EXPECT_DOUBLE_EQ(t->scale, 400 / 116.0);
  EXPECT_EQ(t->cx, 50);
  EXPECT_EQ(t->cy, 25);
  // max − min would be infinite here; the halves are not.
  const double big = std::numeric_limits<double>::max();
  t = spatial_fit(SpatialBounds{-big, -big, big, big}, 400, 300);
  ASSERT_TRUE(t);
  EXPECT_TRUE(std::isfinite(t->scale) && t->scale > 0);
  EXPECT_EQ(t->cx, 0);
  // A scale that is zero or not a number is refused.
  EXPECT_FALSE(spatial_fit(SpatialBounds{0, 0, 1, 1}, 0, 300));
  EXPECT_FALSE(spatial_fit(SpatialBounds{0, 0, 1, 1}, std::nan(""), 300));
}

TEST(SpatialFit, ScreenCoordinatesAreClampedBeforeBecomingFloats) {
  const SpatialTransform t{0, 0, 1e300};
  const ScreenRect r{0, 0, 100, 100};
  const auto far = spatial_to_screen(t, r, 1e10, -1e10);
  EXPECT_EQ(far[0], static_cast<float>(kScreenClamp));
  EXPECT_EQ(far[1], static_cast<float>(kScreenClamp));
  const auto mid = spatial_to_screen(SpatialTransform{5, 5, 2}, r, 6, 6);
  EXPECT_EQ(mid[0], 52.0f);
  EXPECT_EQ(mid[1], 48.0f);
}

using Ring = std::vector<std::array<float, 2>>;

TEST(SpatialFill, BandsFollowTheEvenOddRuleInsideTheCanvas) {
  const ScreenRect r{0, 0, 100, 100};
  const std::vector<Ring> square_with_hole = {{{10, 10}, {90, 10}, {90, 90}, {10, 90}},
                                              {{40, 40}, {60, 40}, {60, 60}, {40, 60}}};
  std::vector<FillBand> bands;
  fill_polygon_bands(square_with_hole, r, bands);
  ASSERT_FALSE(bands.empty());
  EXPECT_EQ(bands.front().y, 11.0f);
  EXPECT_LT(bands.back().y, 90.0f);
  std::vector<FillBand> at51;
  for (const auto& b : bands)
    if (b.y == 51.0f) at51.push_back(b);
  EXPECT_EQ(at51, (std::vector<FillBand>{{51, 10, 40}, {51, 60, 90}}));

  // Clamped to the canvas; bands start one below its top.
  bands.clear();
  fill_polygon_bands(std::vector<Ring>{{{-50, -50}, {150, -50}, {150, 150}, {-50, 150}}}, r, bands);
  ASSERT_FALSE(bands.empty());
  EXPECT_EQ(bands.front(), (FillBand{1, 0, 100}));
  EXPECT_EQ(bands.size(), 50u);

  // Outside the canvas, or too many positions: no fill.
  bands.clear();
  fill_polygon_bands(std::vector<Ring>{{{200, 200}, {300, 200}, {300, 300}}}, r, bands);
  EXPECT_TRUE(bands.empty());
  Ring many;
  for (int i = 0; i < 6001; ++i) {
    const double a = 2 * M_PI * i / 6001;
    many.push_back({static_cast<float>(50 + 40 * std::cos(a)), static_cast<float>(50 + 40 * std::sin(a))});
  }
  fill_polygon_bands(std::vector<Ring>{many}, r, bands);
  EXPECT_TRUE(bands.empty());
  many.pop_back();
  fill_polygon_bands(std::vector<Ring>{many}, r, bands);
  EXPECT_FALSE(bands.empty());
}

SpatialDisplayValue value(std::string label, SpatialPart part) {
  SpatialDisplayValue v;
  v.domain = "geometry";
  v.layout = "XY";
  v.srid = 7203;
  v.label = std::move(label);
  v.kind = std::holds_alternative<SpatialPointPart>(part) ? "Point" : "Polygon";
  v.parts.push_back(std::move(part));
  return v;
}

// The pane over a point and a square, in tab 7 after run 3. draw() runs a
// frame and keeps the view states it sends, as the handler would.
struct PointAndSquarePane {
  ImGuiHarness ui;
  SpatialRows rows;
  QueryTab tab = QueryTab::make(7, std::nullopt, "");
  SpatialViewStates states;
  Outbox out;

  PointAndSquarePane() {
    rows.values.push_back(value("Row 1.p", SpatialPointPart{{5, 5}}));
    rows.values.push_back(value("Row 2.a", SpatialPolygonPart{{{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}}}));
    tab.run_id = 3;
  }
  void draw() {
    out.clear();
    ui.frame([&] { spatial_pane(tab, rows, states, out); });
    for (auto& m : out) {
      if (auto* s = std::get_if<msg::SetSpatialView>(&m)) states[s->tab_id] = s->state;
    }
  }
};

TEST(SpatialPane, DrawsTheSelectedPointLargerAndFillsAtAFifth) {
  PointAndSquarePane pane;
  auto& [ui, rows, tab, states, out] = pane;
  pane.draw();
  pane.draw();
  ASSERT_TRUE(states.count(7));
  const SpatialViewState& st = states.at(7);
  EXPECT_EQ(st.result_serial, 3u);
  EXPECT_EQ(st.selected, 0u);
  ASSERT_TRUE(st.transform);

  const ImU32 point = spatial_colour(0);
  const ImU32 fill = spatial_fill_colour(spatial_colour(1), false);
  for (int shift = 0; shift < 32; shift += 8) {
    EXPECT_EQ((fill >> shift) & 0xFF, static_cast<ImU32>(std::lround(((spatial_colour(1) >> shift) & 0xFF) * 0.2)));
  }
  EXPECT_TRUE(ui.vertices(fill).has_value());
  // The selected point: radius 6.5 (its solid vertices sit half a pixel in
  // from the edge, the antialiased fringe outside them).
  const auto box = ui.vertices(point);
  ASSERT_TRUE(box);
  EXPECT_NEAR(box->max.x - box->min.x, 2 * (6.5f - 0.5f), 0.6f);

  // A new result resets the selection and the view.
  SpatialViewState moved = st;
  moved.selected = 1;
  states[7] = moved;
  tab.run_id = 4;
  out.clear();
  ui.frame([&] { spatial_pane(tab, rows, states, out); });
  ASSERT_EQ(out.size(), 1u);
  const auto& sent = std::get<msg::SetSpatialView>(out[0]).state;
  EXPECT_EQ(sent.selected, 0u);
  EXPECT_EQ(sent.result_serial, 4u);
}

// The square's outline hugs its fill at every corner: its closing corner,
// where the ring repeats its first point, shoots out no spike.
TEST(SpatialPane, APolygonsOutlineHasNoSpikeAtItsClosingCorner) {
  PointAndSquarePane pane;
  pane.draw();
  pane.draw();
  const auto fill = pane.ui.vertices(spatial_fill_colour(spatial_colour(1), false));
  const auto outline = pane.ui.vertices(spatial_colour(1));
  ASSERT_TRUE(fill && outline);
  EXPECT_GE(outline->min.x, fill->min.x - 3.0f);
  EXPECT_GE(outline->min.y, fill->min.y - 3.0f);
  EXPECT_LE(outline->max.x, fill->max.x + 3.0f);
  EXPECT_LE(outline->max.y, fill->max.y + 3.0f);
}

// Under a page taller than the window, the wheel the canvas zooms with
// does not scroll the page too.
TEST(SpatialPane, TheWheelItTakesDoesNotScrollThePage) {
  PointAndSquarePane pane;
  auto page = [&] {
    pane.out.clear();
    pane.ui.frame([&] {
      spatial_pane(pane.tab, pane.rows, pane.states, pane.out);
      ImGui::Dummy(ImVec2(10, 3000));
    });
    for (auto& m : pane.out) {
      if (auto* s = std::get_if<msg::SetSpatialView>(&m)) pane.states[s->tab_id] = s->state;
    }
  };
  page();
  page();
  const auto fill = pane.ui.vertices(spatial_fill_colour(spatial_colour(1), false));
  ASSERT_TRUE(fill);
  pane.ui.mouse(ImVec2((fill->min.x + fill->max.x) / 2, (fill->min.y + fill->max.y) / 2), false);
  page();
  const double scale = pane.states.at(7).transform->scale;
  ImGui::GetIO().MouseWheel = -1.0f;  // down: the page could scroll that way
  page();
  ImGui::GetIO().MouseWheel = 0.0f;
  page();
  EXPECT_LT(pane.states.at(7).transform->scale, scale);
  EXPECT_EQ(ImGui::FindWindowByName("test")->Scroll.y, 0.0f);
}

// A drag on the canvas pans by the pointer's moves after the press; the
// press frame's own move is where the pointer came from.
TEST(SpatialPane, APressThatComesWithThePointersJumpDoesNotPan) {
  PointAndSquarePane pane;
  auto& [ui, rows, tab, states, out] = pane;
  std::optional<DrawnWidget> canvas;
  const auto frame = [&] {
    record_widgets(true);
    pane.draw();
    for (auto& w : take_drawn_widgets()) {
      if (w.label == "spatial-canvas") canvas = w;
    }
    record_widgets(false);
  };
  frame();
  frame();
  ASSERT_TRUE(canvas.has_value());
  ASSERT_TRUE(states.count(7) && states.at(7).transform);
  const SpatialTransform before = *states.at(7).transform;
  const ImVec2 mid((canvas->min.x + canvas->max.x) / 2, (canvas->min.y + canvas->max.y) / 2);
  ui.mouse(ImVec2(mid.x - 60, mid.y - 40), false);
  frame();
  ui.mouse(mid, true);
  frame();
  EXPECT_EQ(*states.at(7).transform, before);
  ui.mouse(ImVec2(mid.x + 10, mid.y), true);
  frame();
  EXPECT_NEAR(states.at(7).transform->cx, before.cx - 10 / before.scale, 1e-9);
  EXPECT_EQ(states.at(7).transform->cy, before.cy);
  ui.mouse(ImVec2(mid.x + 10, mid.y), false);
  frame();
}

TEST(SpatialPane, NineFailedMembersShowEightMessagesAndTheRest) {
  ImGuiHarness ui;
  SpatialRows rows;
  for (int i = 0; i < 9; ++i) {
    SpatialDisplayValue v;
    v.domain = "geography";
    v.layout = "XY";
    v.srid = 4326;
    v.kind = "LineString";
    v.label = fmt::format("Row {}.l", i + 1);
    v.parts.push_back(SpatialLinePart{{{0, 0}, {180, 0}}});
    rows.values.push_back(std::move(v));
  }
  QueryTab tab = QueryTab::make(2, std::nullopt, "");
  SpatialViewStates states;
  record_widgets(true);
  Outbox out;
  ui.frame([&] { spatial_pane(tab, rows, states, out); });
  std::string shown;
  for (const auto& w : take_drawn_widgets())
    if (w.label.starts_with("spatial-messages:")) shown = w.label.substr(17);
  record_widgets(false);
  std::string want;
  for (int i = 0; i < 8; ++i) want += fmt::format("{}Row {}.l: Ambiguous antipodal edge", i ? " \u00b7 " : "", i + 1);
  EXPECT_EQ(shown, want + " \u00b7 1 more values unavailable");
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app

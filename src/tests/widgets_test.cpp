#include <gtest/gtest.h>

#include <functional>

#include "imgui_fixture.h"
#include "ui/widgets.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using test::ImGuiHarness;

ImVec2 centre(const Response& r) { return ImVec2((r.min.x + r.max.x) / 2, (r.min.y + r.max.y) / 2); }

// Draws a widget for three frames with a click on it (press, release,
// still): returns how many frames reported a click.
int clicks(ImGuiHarness& ui, const std::function<Response()>& widget) {
  Response at;
  ui.frame([&] { at = widget(); });
  int n = 0;
  ui.mouse(centre(at), true);
  ui.frame([&] { n += widget().clicked; });
  ui.mouse(centre(at), false);
  ui.frame([&] { n += widget().clicked; });
  ui.frame([&] { n += widget().clicked; });
  ui.mouse(ImVec2(-100, -100), false);
  return n;
}

TEST(Widgets, EnabledButtonsClickAndDisabledOnesNever) {
  ImGuiHarness ui;
  using W = std::function<Response(bool)>;
  const std::pair<const char*, W> buttons[] = {
      {"plain", [](bool e) { return plain_button("Restore…", e); }},
      {"accent", [](bool e) { return accent_button("Back up now", e); }},
      {"outline", [](bool e) { return outline_button("Use port 7688 and start", e); }},
      {"large", [](bool e) { return large_accent_button("Run", e); }},
  };
  for (const auto& [name, w] : buttons) {
    EXPECT_EQ(clicks(ui, [&] { return w(true); }), 1) << name;
    EXPECT_EQ(clicks(ui, [&] { return w(false); }), 0) << name;
  }
  EXPECT_EQ(clicks(ui, [] { return tab_label("Explore", false); }), 1);
  EXPECT_EQ(clicks(ui, [] { return icon_button("↻", "Refresh"); }), 1);
  EXPECT_EQ(clicks(ui, [] { return copy_button("Copy"); }), 1);
}

TEST(Widgets, AccentFillsFollowTheLookAndState) {
  for (Look look : {Look::Quarvel, Look::Classic}) {
    ImGuiHarness ui(look);
    const Palette& p = current_palette();
    Response on, off;
    ui.frame([&] {
      on = accent_button("Save", true);
      off = accent_button("Later", false);
    });
    // The enabled button is filled with the accent over its whole rectangle.
    auto fill = ui.vertices(p.accent, on.min, on.max);
    ASSERT_TRUE(fill.has_value());
    // (Rounded fills are anti-aliased: their solid part sits half a point in,
    // give or take the rounding of the vertex positions.)
    EXPECT_NEAR(fill->min.x, on.min.x, 0.501f);
    EXPECT_NEAR(fill->max.x, on.max.x, 0.501f);
    EXPECT_GE(on.max.x - on.min.x, 64.0f);
    EXPECT_GE(on.max.y - on.min.y, kInteractHeight);
    // Square corners put a vertex on the corner; rounded ones never do.
    const bool corner = fill->has_vertex(on.min, ui.list(), p.accent);
    EXPECT_EQ(corner, p.corner_radius == 0) << static_cast<int>(look);
    // The disabled one: raised fill (faded by the disabled alpha).
    const ImU32 faded_raised = (p.raised & 0x00FFFFFF) | (static_cast<ImU32>(0xFF * ImGui::GetStyle().DisabledAlpha + 0.5f) << 24);
    EXPECT_FALSE(ui.vertices(p.accent, off.min, off.max).has_value());
    EXPECT_TRUE(ui.vertices(faded_raised, off.min, off.max).has_value());
  }
}

TEST(Widgets, TheRunButtonHasItsOffsetOutlineOnlyInQuarvelAndWhileEnabled) {
  for (Look look : {Look::Quarvel, Look::Classic}) {
    ImGuiHarness ui(look);
    const Palette& p = current_palette();
    Response on, off;
    ui.frame([&] {
      on = large_accent_button("Run", true);
      ImGui::Dummy(ImVec2(0, 20));
      off = large_accent_button("Stop", false);
    });
    EXPECT_EQ(on.max.x - on.min.x, 180.0f);
    EXPECT_EQ(on.max.y - on.min.y, 38.0f);
    auto outline = ui.vertices(p.accent_dim, on.min, ImVec2(on.max.x + 5, on.max.y + 5));
    if (look == Look::Quarvel) {
      ASSERT_TRUE(outline.has_value());
      // A 1-point stroke around the rectangle moved 3 right and 3 down (its
      // anti-aliased edges reach a little further).
      EXPECT_NEAR(outline->min.x, on.min.x + 3.0f, 1.5f);
      EXPECT_NEAR(outline->min.y, on.min.y + 3.0f, 1.5f);
      EXPECT_NEAR(outline->max.x, on.max.x + 3.0f, 1.5f);
      EXPECT_NEAR(outline->max.y, on.max.y + 3.0f, 1.5f);
    } else {
      EXPECT_FALSE(outline.has_value());
    }
    EXPECT_FALSE(ui.vertices(p.accent_dim, off.min, ImVec2(off.max.x + 5, off.max.y + 5)).has_value());
  }
}

TEST(Widgets, TabsAreInvertedWhenSelected) {
  for (Look look : {Look::Quarvel, Look::Classic}) {
    ImGuiHarness ui(look);
    const Palette& p = current_palette();
    Response on, off;
    ui.frame([&] {
      on = tab_label("Server", true);
      off = tab_label("Explore", false);
    });
    auto fill = ui.vertices(p.text, on.min, on.max);
    ASSERT_TRUE(fill.has_value());
    EXPECT_EQ(fill->has_vertex(on.min, ui.list(), p.text), p.corner_radius == 0);
    EXPECT_TRUE(ui.vertices(p.background, on.min, on.max).has_value());  // its text
    EXPECT_TRUE(ui.vertices(p.text_muted, off.min, off.max).has_value());
    EXPECT_EQ(on.max.y - on.min.y, 30.0f);
  }
}

TEST(Widgets, TheGlyphButtonShowsItsFrameOnlyWhileHovered) {
  ImGuiHarness ui;
  const Palette& p = current_palette();
  Response r;
  ui.frame([&] { r = icon_button("×", "Dismiss the result"); });
  EXPECT_FALSE(ui.vertices(p.raised, r.min, r.max).has_value());
  EXPECT_TRUE(ui.vertices(p.text_muted, r.min, r.max).has_value());  // the glyph
  ui.mouse(centre(r), false);
  ui.frame([&] { r = icon_button("×", "Dismiss the result"); });
  ui.frame([&] { r = icon_button("×", "Dismiss the result"); });
  EXPECT_TRUE(r.hovered);
  EXPECT_TRUE(ui.vertices(p.hover, r.min, r.max).has_value());
  EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_Hand);
  EXPECT_LT(r.max.y - r.min.y, kInteractHeight);  // small: no interaction height
}

TEST(Widgets, HeadingsChooseTheirFontByLook) {
  ImGuiHarness quarvel(Look::Quarvel);
  TextRun q = heading_text("No spatial values", 15);
  EXPECT_EQ(q.family, FontFamily::Title);
  EXPECT_EQ(q.size, 15.0f);
  ImGuiHarness classic(Look::Classic);
  TextRun c = heading_text("No spatial values", 15);
  EXPECT_EQ(c.family, FontFamily::Bold);
  EXPECT_EQ(c.size, 16.0f);
  EXPECT_EQ(c.colour, kClassicDark.text);
  const TextRun cap = caption_text("STATUS");
  EXPECT_EQ(cap.family, FontFamily::Bold);
  EXPECT_EQ(cap.size, 11.0f);
  // Letter spacing widens the run by 1.6 between each pair of characters.
  TextRun tight = cap;
  tight.spacing = 0;
  EXPECT_NEAR(text_run_size(cap).x - text_run_size(tight).x, 1.6f * 5, 0.01f);
}

TEST(Widgets, ProgressGridAndBitmapsPaintWhereTheySay) {
  ImGuiHarness ui;
  const Palette& p = current_palette();
  const ImU32 red = IM_COL32(255, 0, 0, 255);
  ImVec2 at[3];
  ui.frame([&] {
    for (float f : {-0.5f, 0.5f, 2.0f}) {
      at[f < 0 ? 0 : f < 1 ? 1 : 2] = ImGui::GetCursorScreenPos();
      progress_bar(ImVec2(120, 8), f, red);
    }
  });
  EXPECT_FALSE(ui.vertices(red, at[0], ImVec2(at[0].x + 120, at[0].y + 8)).has_value());
  auto half = ui.vertices(red, at[1], ImVec2(at[1].x + 120, at[1].y + 8));
  ASSERT_TRUE(half.has_value());
  EXPECT_FLOAT_EQ(half->max.x - half->min.x, 59.0f);
  auto full = ui.vertices(red, at[2], ImVec2(at[2].x + 120, at[2].y + 8));
  ASSERT_TRUE(full.has_value());
  EXPECT_FLOAT_EQ(full->min.x, at[2].x + 1);
  EXPECT_FLOAT_EQ(full->max.x, at[2].x + 119);

  // A grid over an area narrower than 28 points: one vertical line, at its
  // left edge; a 60-point-high area has horizontal lines at 0, 28 and 56.
  ImDrawList list(ImGui::GetDrawListSharedData());
  list.AddDrawCmd();
  list.Flags = ImDrawListFlags_None;  // no anti-aliasing: one quad per line
  list.PushClipRectFullScreen();
  paint_grid(&list, ImVec2(100, 100), ImVec2(120, 160));
  EXPECT_EQ(list.VtxBuffer.Size, 4 * (1 + 3));

  // A 7x7 icon in a 14x14 square: 2-point cells; in 15x15 still 2, centred.
  static constexpr std::string_view kIcon[] = {"#######", "#.....#", "#######", ".......", "#######", "#.....#", "@@"};
  for (float side : {14.0f, 15.0f}) {
    ImDrawList l(ImGui::GetDrawListSharedData());
    l.AddDrawCmd();
    l.Flags = ImDrawListFlags_None;
    l.PushClipRectFullScreen();
    paint_bitmap(&l, ImVec2(10, 10), ImVec2(10 + side, 10 + side), kIcon, red, p.accent_text);
    float minx = 1e9f, maxx = -1e9f, miny = 1e9f;
    int second = 0;
    for (const auto& v : l.VtxBuffer) {
      minx = std::min(minx, v.pos.x);
      maxx = std::max(maxx, v.pos.x);
      miny = std::min(miny, v.pos.y);
      second += v.col == p.accent_text;
    }
    EXPECT_FLOAT_EQ(maxx - minx, 14.0f) << side;
    EXPECT_FLOAT_EQ(minx, side == 14.0f ? 10.0f : 11.0f) << side;  // round(17.5 - 7) = 11 (half away from zero)
    EXPECT_EQ(second, 2 * 4);  // two "@" cells
  }
}

TEST(Widgets, FormFirstFrameMarksAReturn) {
  ImGuiHarness ui;
  std::vector<bool> seen;
  auto shown = [&] { ui.frame([&] { seen.push_back(form_first_frame("snippet-form")); }); };
  shown();
  shown();
  shown();
  ui.frame([] {});  // a frame without the form
  shown();
  shown();
  EXPECT_EQ(seen, (std::vector<bool>{true, false, false, true, false}));
}

TEST(Widgets, TilesAndStatusBoxesPaintTheirStates) {
  ImGuiHarness ui;
  const Palette& p = current_palette();
  static constexpr std::string_view kIcon[] = {"###", "#.#", "###"};
  Response sel, idle, box;
  ui.frame([&] {
    sel = rail_button(kIcon, "Servers", "Show the Servers panel", true);
    idle = rail_button(kIcon, "Snippets", "Show the Snippets panel", false);
    box = status_box("SERVER", TextRun{"RUNNING", FontFamily::Monospace, 10, 0, p.accent_text});
  });
  EXPECT_EQ(sel.max.x - sel.min.x, 44.0f);
  EXPECT_TRUE(ui.vertices(p.raised, sel.min, sel.max).has_value());
  auto line = ui.vertices(p.accent_text, ImVec2(sel.min.x - 2, sel.min.y - 2), ImVec2(sel.min.x + 4, sel.max.y + 2));
  ASSERT_TRUE(line.has_value());  // the selection line at the left edge, full height
  EXPECT_NEAR(line->min.y, sel.min.y, 1.5f);
  EXPECT_NEAR(line->max.y, sel.max.y, 1.5f);
  EXPECT_FALSE(ui.vertices(p.raised, idle.min, idle.max).has_value());
  EXPECT_TRUE(ui.vertices(p.text_muted, idle.min, idle.max).has_value());
  // The status box: as wide as its wider text plus 32, value in bold 13.5.
  const float value_w = text_run_size(TextRun{"RUNNING", FontFamily::Bold, 13.5f, 0, std::nullopt}).x;
  const float label_w = text_run_size(caption_text("SERVER").sized(9.5f)).x;
  EXPECT_FLOAT_EQ(box.max.x - box.min.x, std::max(value_w, label_w) + 32.0f);
  EXPECT_FLOAT_EQ(box.max.y - box.min.y, 9.5f + 13.5f + 17.0f);
  EXPECT_TRUE(ui.vertices(p.border, box.min, box.max).has_value());
}

}  // namespace
}  // namespace qdb::app

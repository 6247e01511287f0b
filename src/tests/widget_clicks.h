// widget_clicks.h: a pointer click on a recorded control of a frame, for
// the widget tests in a bare Dear ImGui context.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "imgui_fixture.h"
#include "ui/widgets.h"
#include "ui/window.h"

namespace qdb::app::test {

// Draws `draw` until the control with the label shows, clicks it (press,
// release) and returns the messages of those frames; then the pointer
// leaves, in a frame whose messages are dropped.
inline Outbox click_control(ImGuiHarness& ui, const std::string& label, const std::function<void(Outbox&)>& draw) {
  record_widgets(true);
  Outbox ignored;
  // A modal or popup finds its size and place in its first frame; the
  // second shows where a user would click.
  ui.frame([&] { draw(ignored); });
  take_drawn_widgets();
  ui.frame([&] { draw(ignored); });
  std::optional<DrawnWidget> target;
  for (auto& w : take_drawn_widgets()) {
    if (w.label == label) target = w;
  }
  EXPECT_TRUE(target.has_value()) << "no control " << label;
  Outbox out;
  if (target) {
    const ImVec2 at((target->min.x + target->max.x) / 2, (target->min.y + target->max.y) / 2);
    for (bool down : {false, true, false}) {
      ui.mouse(at, down);
      ui.frame([&] { draw(out); });
    }
    ui.mouse(ImVec2(-100, -100), false);
    ui.frame([&] { draw(ignored); });
  }
  record_widgets(false);
  return out;
}

}  // namespace qdb::app::test

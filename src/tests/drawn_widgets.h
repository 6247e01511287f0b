// drawn_widgets.h: the controls a frame drew, by label, for tests that check
// what a user could see and click in a bare Dear ImGui context.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "imgui_fixture.h"
#include "ui/widgets.h"
#include "ui/window.h"

namespace qdb::app::test {

// The controls of the second of two frames of `draw` (the first lays out
// what sizes itself from the frame before); the messages are dropped.
inline std::vector<DrawnWidget> drawn(ImGuiHarness& ui, const std::function<void(Outbox&)>& draw) {
  record_widgets(true);
  Outbox ignored;
  ui.frame([&] { draw(ignored); });
  take_drawn_widgets();
  ui.frame([&] { draw(ignored); });
  auto out = take_drawn_widgets();
  record_widgets(false);
  return out;
}

// Draws `draw` as one group and returns how far its items reach past the
// right edge of the room the cursor has (0 or less: all of it fits).
inline float group_overrun(const std::function<void()>& draw) {
  const float right = ImGui::GetCurrentWindow()->WorkRect.Max.x;
  ImGui::BeginGroup();
  draw();
  ImGui::EndGroup();
  return ImGui::GetItemRectMax().x - right;
}

inline std::optional<DrawnWidget> find_widget(const std::vector<DrawnWidget>& widgets, std::string_view label) {
  for (const auto& w : widgets) {
    if (w.label == label) return w;
  }
  return std::nullopt;
}

}  // namespace qdb::app::test

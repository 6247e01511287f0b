// imgui_fixture.h: Dear ImGui without a window or a GL backend, for tests of
// fonts, styles and widgets: a context with the application's fonts baked
// into the atlas, frames run through NewFrame and Render inside one
// full-screen window, and helpers that read what the frame drew.
#pragma once

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <optional>
#include <vector>

#include "platform/theme.h"

namespace qdb::app::test {

class FixedSystemTheme final : public SystemTheme {
 public:
  explicit FixedSystemTheme(std::optional<bool> dark) : dark_(dark) {}
  std::optional<bool> dark() const override { return dark_; }
  void set(std::optional<bool> dark) { dark_ = dark; }

 private:
  std::optional<bool> dark_;
};

class ImGuiHarness {
 public:
  explicit ImGuiHarness(Look look = Look::Quarvel, ThemeChoice theme = ThemeChoice::Dark) : look_(look) {
    ctx_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1480, 920);
    io.DeltaTime = 1.0f / 60.0f;
    set_theme(look, theme);
  }
  ~ImGuiHarness() { ImGui::DestroyContext(ctx_); }
  ImGuiHarness(const ImGuiHarness&) = delete;
  ImGuiHarness& operator=(const ImGuiHarness&) = delete;

  // What the frame loop does before NewFrame.
  ThemeUpdate set_theme(Look look, ThemeChoice theme) {
    look_ = look;
    ThemeUpdate u = apply_theme(theme_, look, theme, system_);
    // The GL backend would upload the texture here; without one the pixels
    // are only made, which also marks the atlas built.
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    return u;
  }

  // One frame: `draw` runs inside a window covering the display.
  template <class F>
  void frame(F&& draw) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("test", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove);
    draw();
    ImGui::End();
    ImGui::Render();
  }

  // One frame in which `draw` makes its own windows (the whole window of the
  // application).
  template <class F>
  void raw_frame(F&& draw) {
    ImGui::NewFrame();
    draw();
    ImGui::Render();
  }

  // The test window's draw list, as the last frame left it.
  ImDrawList* list() const { return ImGui::FindWindowByName("test")->DrawList; }

  // The bounding box of the vertices of one colour inside a rectangle, or
  // nothing when none has that colour.
  struct Box {
    ImVec2 min, max;
    int count = 0;
    bool has_vertex(ImVec2 p, const ImDrawList* l, ImU32 col) const {
      for (const auto& v : l->VtxBuffer) {
        if (v.col == col && std::abs(v.pos.x - p.x) < 0.01f && std::abs(v.pos.y - p.y) < 0.01f) return true;
      }
      return false;
    }
  };
  std::optional<Box> vertices(ImU32 col, ImVec2 within_min = {-1e9f, -1e9f}, ImVec2 within_max = {1e9f, 1e9f}) const {
    Box b{{1e9f, 1e9f}, {-1e9f, -1e9f}, 0};
    for (const auto& v : list()->VtxBuffer) {
      if (v.col != col) continue;
      if (v.pos.x < within_min.x || v.pos.y < within_min.y || v.pos.x > within_max.x || v.pos.y > within_max.y) continue;
      b.min = ImVec2(std::min(b.min.x, v.pos.x), std::min(b.min.y, v.pos.y));
      b.max = ImVec2(std::max(b.max.x, v.pos.x), std::max(b.max.y, v.pos.y));
      ++b.count;
    }
    if (b.count == 0) return std::nullopt;
    return b;
  }

  // Pointer input for the next frame.
  void mouse(ImVec2 pos, bool down) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = pos;
    io.MouseDown[0] = down;
  }

  ThemeState& theme() { return theme_; }
  FixedSystemTheme& system() { return system_; }

 private:
  ImGuiContext* ctx_;
  Look look_;
  FixedSystemTheme system_{std::nullopt};
  ThemeState theme_;
};

}  // namespace qdb::app::test

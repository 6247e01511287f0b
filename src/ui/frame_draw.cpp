// The window's panels in the order the frame adds them, then the dialogs
// and overlays above them.

#include <imgui_internal.h>

#include <algorithm>

#include "platform/theme.h"
#include "shell/state.h"
#include "ui/sidebar.h"
#include "ui/graph_view.h"
#include "ui/window.h"

namespace qdb::app {
namespace {

constexpr ImGuiWindowFlags kPanel = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                    ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;

// A fixed panel with its fill, a 1-point border line and inner margins.
template <class F>
void panel(const char* id, ImVec2 pos, ImVec2 size, ImU32 fill, ImVec4 margin, F&& content) {
  const Palette& p = current_palette();
  ImGui::SetNextWindowPos(pos);
  ImGui::SetNextWindowSize(size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(margin.x, margin.z));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, fill);
  // A panel in the background colour leaves its fill to the frame's clear,
  // which paints that colour already: on a software renderer every filled
  // pixel costs.
  ImGui::Begin(id, nullptr, fill == p.background ? kPanel | ImGuiWindowFlags_NoBackground : kPanel);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
  ImGui::GetWindowDrawList()->AddRect(pos, ImVec2(pos.x + size.x, pos.y + size.y), p.border, 0.0f, 0, 1.0f);
  content();
  ImGui::End();
}

// A side panel the user resizes by its inner edge, between `min_w` and
// `max_w`; ImGui keeps the width in its own memory (the shell saves it
// between runs). `right_edge` anchors a panel on the right: it grows to the
// left. Returns the width drawn.
template <class F>
float side_panel(const char* id, float x, float top, float height, float initial, float min_w, float max_w,
                 bool right_edge, ImU32 fill, ImVec4 margin, F&& content) {
  const Palette& p = current_palette();
  float width = initial;
  if (const ImGuiWindow* w = ImGui::FindWindowByName(id)) {
    width = w->SizeFull.x;
  } else if (const ImGuiWindowSettings* kept = ImGui::FindWindowSettings(ImHashStr(id))) {
    width = kept->Size.x;
  }
  width = std::clamp(width, min_w, max_w);
  ImGui::SetNextWindowPos(ImVec2(right_edge ? x - width : x, top));
  ImGui::SetNextWindowSize(ImVec2(width, height));
  ImGui::SetNextWindowSizeConstraints(ImVec2(min_w, height), ImVec2(max_w, height));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(margin.x, margin.z));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, fill);
  // Only the edges resize; the corner grips stay invisible.
  ImGui::PushStyleColor(ImGuiCol_ResizeGrip, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_ResizeGripHovered, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_ResizeGripActive, IM_COL32(0, 0, 0, 0));
  ImGui::Begin(id, nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                   ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoBringToFrontOnFocus);
  ImGui::PopStyleColor(4);
  ImGui::PopStyleVar(3);
  const ImVec2 pos = ImGui::GetWindowPos();
  const ImVec2 size = ImGui::GetWindowSize();
  ImGui::GetWindowDrawList()->AddRect(pos, ImVec2(pos.x + size.x, pos.y + size.y), p.border, 0.0f, 0, 1.0f);
  content();
  ImGui::End();
  return size.x;
}

}  // namespace

void draw_window(const AppState& st, Outbox& out) {
  const Palette& p = current_palette();
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  const ImVec2 o = vp->WorkPos;
  const ImVec2 size = vp->WorkSize;
  const auto& layout = st.prefs.layout;
  handle_shortcuts(st, out);

  panel("top", o, ImVec2(size.x, 52.0f), p.background, ImVec4(0, 0, 0, 0), [&] { top_bar(st, out); });
  const float log_h = layout.log_open ? layout.log_height : 28.0f;
  const float body_top = o.y + 52.0f;
  const float body_h = std::max(0.0f, size.y - 52.0f - log_h);
  panel("log", ImVec2(o.x, o.y + size.y - log_h), ImVec2(size.x, log_h), p.background, ImVec4(14, 14, 4, 4), [&] {
    log_pane(st, out);
    if (layout.log_open) {
      ImGui::Separator();
      ImGui::BeginChild("log-list");
      log_list(st);
      if (ImGui::GetScrollY() >= ImGui::GetScrollMaxY()) ImGui::SetScrollHereY(1.0f);
      ImGui::EndChild();
    }
  });
  panel("rail", ImVec2(o.x, body_top), ImVec2(46.0f, body_h), p.background, ImVec4(0, 0, 0, 0),
        [&] { side_rail(st, out); });
  float left = o.x + 46.0f;
  if (layout.sidebar_open) {
    left += side_panel("sidebar", left, body_top, body_h, 250.0f, 200.0f, 380.0f, false, p.surface,
                       ImVec4(12, 12, 10, 10), [&] { sidebar_filter(st, out); });
  }
  float right = o.x + size.x;
  if (info_panel_shown(st)) {
    right -= side_panel("info", right, body_top, body_h, 330.0f, 240.0f, 560.0f, true, p.surface,
                        ImVec4(12, 12, 10, 10), [&] { info_panel(st, out); });
  }
  panel("central", ImVec2(left, body_top), ImVec2(std::max(0.0f, right - left), body_h), p.background,
        ImVec4(16, 16, 16, 16), [&] {
          if (st.prefs.view == View::Explore) database_chooser(st, out);
          page_area(st, out);
        });
  close_unseen_graph_windows();

  // The backdrop of every modal: black at 100/255 (ImGui reads the colour
  // when the frame ends, so it is set in the style, not pushed).
  ImGui::GetStyle().Colors[ImGuiCol_ModalWindowDimBg] = ImVec4(0.0f, 0.0f, 0.0f, 100.0f / 255.0f);
  confirm_quit_dialog(st, out);
  instance_dialogs(st, out);
  app_dialogs(st, out);
  toasts_area(st, out);
  confirm_work_dialog(st, out);
  file_chooser_dialog(st, out);
  user_dialogs(st, out);
  end_modals();
  schedule_builder_window(st, out);
}

bool frame_took_input() {
  const ImGuiIO& io = ImGui::GetIO();
  for (int b = 0; b < IM_ARRAYSIZE(io.MouseDown); ++b) {
    if (io.MouseClicked[b] || io.MouseReleased[b]) return true;
  }
  // Dear ImGui 1.86 keeps a key's down time: 0 in the frame it went down,
  // negative once up.
  for (int k = 0; k < IM_ARRAYSIZE(io.KeysDown); ++k) {
    if (io.KeysDownDuration[k] == 0.0f || (io.KeysDownDuration[k] < 0.0f && io.KeysDownDurationPrev[k] >= 0.0f)) {
      return true;
    }
  }
  return !io.InputQueueCharacters.empty() || io.MouseWheel != 0.0f || io.MouseWheelH != 0.0f;
}

}  // namespace qdb::app

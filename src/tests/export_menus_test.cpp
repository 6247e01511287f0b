// The export menus: each entry records its one request and closes the menu.
#include <gtest/gtest.h>

#include "imgui_fixture.h"
#include "ui/export_menus.h"
#include "ui/widgets.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using test::ImGuiHarness;

// Opens a popup holding the body, clicks the entry and gives back the
// messages and whether the popup is still open afterwards.
std::pair<std::vector<Message>, bool> press(void (*body)(std::vector<Message>&), const std::string& label) {
  ImGuiHarness ui;
  std::vector<Message> out, ignored;
  bool open = false;
  // OpenPopup runs in the first frame alone. Called in later frames too, it would open the popup
  // again after the entry had closed it, and `open` would never turn false.
  auto frame = [&](std::vector<Message>& into, bool first) {
    ui.frame([&] {
      if (first) ImGui::OpenPopup("menu");
      open = ImGui::BeginPopup("menu");
      if (open) {
        body(into);
        ImGui::EndPopup();
      }
    });
  };
  record_widgets(true);
  frame(ignored, true);
  take_drawn_widgets();
  // The target's place is taken from the second frame. The widgets of the first, in which the
  // popup has just appeared, are thrown away by the call above.
  frame(ignored, false);
  std::optional<DrawnWidget> target;
  for (auto& w : take_drawn_widgets()) {
    if (w.label == label) target = w;
  }
  record_widgets(false);
  EXPECT_TRUE(target.has_value()) << label;
  if (!target) return {out, open};
  const ImVec2 at((target->min.x + target->max.x) / 2, (target->min.y + target->max.y) / 2);
  // ImGui fires a button on release over the item that was pressed, so hover, press and release
  // each get a frame of their own. Messages from all three land in `out`, and a request recorded
  // twice would show up as a second message.
  for (bool down : {false, true, false}) {
    ui.mouse(at, down);
    frame(out, false);
  }
  // `open` is read before the body runs, so the frame in which the entry closes the popup still
  // reports true. This extra frame reports the state after it.
  ui.mouse(ImVec2(-100, -100), false);
  frame(out, false);
  return {out, open};
}

TEST(ExportMenus, EachEntryRecordsOneRequestAndClosesItsMenu) {
  struct Case {
    void (*body)(std::vector<Message>&);
    std::string label;
    Message expected;
  };
  const Case cases[] = {
      {result_export_menu, "CSV\u2026",
       msg::ChooseTransferFile{FileRequest{FileRequestKind::ExportRows, std::nullopt, "", 0}}},
      {result_export_menu, "JSON\u2026",
       msg::ChooseTransferFile{FileRequest{FileRequestKind::ExportRows, std::nullopt, "", 1}}},
      {graph_image_menu, "PNG\u2026", msg::SaveGraphImage{ImageFormat::Png}},
      {graph_image_menu, "SVG\u2026", msg::SaveGraphImage{ImageFormat::Svg}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto [out, open] = press(c.body, c.label);
    ASSERT_EQ(out.size(), 1u);
    // The kind of message is compared first, then the one field that kind carries.
    EXPECT_EQ(out[0].index(), c.expected.index());
    if (const auto* f = std::get_if<msg::ChooseTransferFile>(&out[0])) {
      EXPECT_EQ(f->request, std::get<msg::ChooseTransferFile>(c.expected).request);
    } else {
      EXPECT_EQ(std::get<msg::SaveGraphImage>(out[0]).format, std::get<msg::SaveGraphImage>(c.expected).format);
    }
    EXPECT_FALSE(open);
  }
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app

// The administration sections of the Server page as a user meets them:
// a destructive row action asks with the exact statement, and the
// confirmation cannot be pressed while a batch runs.
#include <gtest/gtest.h>

#include "imgui_fixture.h"
#include "shell/state.h"
#include "ui/window.h"
#include "widget_clicks.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using test::click_control;
using test::ImGuiHarness;
namespace am = admin_msg;

void admin_page(const AppState& st, Outbox& out) {
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(900, 1400));
  ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
  admin_sections(st, out);
  ImGui::End();
  admin_dialogs(st, out);
  end_modals();
}

const am::Ask* asked(const Outbox& out) {
  for (const auto& m : out) {
    if (const auto* a = std::get_if<msg::Admin>(&m)) {
      if (const auto* ask = std::get_if<am::Ask>(&a->message)) return ask;
    }
  }
  return nullptr;
}

TEST(ServerAdminPage, DeletingAUserAsksWithItsStatementAndWaitsForTheBatch) {
  ImGuiHarness ui;
  AppState st;
  st.explore.connections.push_back(SavedConnection{"c1", "far", "bolt+ssc://far:7687", "ann", "", std::nullopt});
  st.explore.selected_server = "c1";
  Dashboard d{"QDB/2.1", "ann", 4};
  d.users = std::vector<UserRow>{{"ann", {"admin"}, std::nullopt, false, false}, {"b`ob", {}, std::nullopt, false, false}};
  d.roles = std::vector<RoleRow>{{"admin", {"ann"}}};
  d.databases = std::vector<DatabaseRow>{{"films", "online", "hybrid", false, true}, {"system", "online", "resident", false, false}};
  st.admin.data = Fallible<Dashboard>(d);

  // The signed-in user's own Delete is disabled, so the last one is b`ob's.
  const Outbox out = click_control(ui, "Delete", [&](Outbox& o) { admin_page(st, o); });
  const am::Ask* ask = asked(out);
  ASSERT_NE(ask, nullptr);
  EXPECT_EQ(ask->confirmation.title, "Delete user b`ob?");
  EXPECT_EQ(ask->confirmation.detail, "DROP USER `b``ob` IF EXISTS");

  st.admin.pending = ask->confirmation;
  st.admin.busy = true;
  record_widgets(true);
  Outbox ignored;
  ui.frame([&] { admin_page(st, ignored); });
  ui.frame([&] { admin_page(st, ignored); });
  bool seen = false;
  for (const auto& w : take_drawn_widgets()) {
    if (w.label == "Yes, go ahead") {
      seen = true;
      EXPECT_FALSE(w.enabled);
    }
  }
  record_widgets(false);
  EXPECT_TRUE(seen);

  st.admin.busy = false;
  const Outbox confirmed = click_control(ui, "Yes, go ahead", [&](Outbox& o) { admin_page(st, o); });
  ASSERT_EQ(confirmed.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<am::Confirm>(std::get<msg::Admin>(confirmed[0]).message));
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app

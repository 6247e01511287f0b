// The administration sections of the Server page as a user meets them:
// what each section shows for what the dashboard read, which row actions a
// user gets, that a destructive one asks with the exact statement, and
// that the confirmation cannot be pressed while a batch runs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "drawn_widgets.h"
#include "imgui_fixture.h"
#include "shell/state.h"
#include "ui/window.h"
#include "widget_clicks.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using test::click_control;
using test::drawn;
using test::find_widget;
using test::ImGuiHarness;
namespace am = admin_msg;

// Draws one frame of the page. The window is tall so that the sections have room without
// scrolling. The dialogs are drawn after End, outside the page window, and end_modals follows the
// last of them.
void admin_page(const AppState& st, Outbox& out) {
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(1100, 2400));
  ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
  server_page_sections(st, out);
  ImGui::End();
  user_dialogs(st, out);
  end_modals();
}

// The pointers lead into out, so they hold only while that Outbox lives unchanged. Tests that look
// at a message afterwards keep the Outbox in a variable of its own.
std::vector<const AdminMessage*> admin_messages(const Outbox& out) {
  std::vector<const AdminMessage*> found;
  for (const auto& m : out) {
    if (const auto* a = std::get_if<msg::Admin>(&m)) found.push_back(&a->message);
  }
  return found;
}

template <class M>
const M* first_of(const Outbox& out) {
  // Messages of other kinds are passed over, and null means that no M was sent. Callers check for
  // null before they read the message.
  for (const AdminMessage* m : admin_messages(out)) {
    if (const auto* x = std::get_if<M>(m)) return x;
  }
  return nullptr;
}

bool shows(const std::vector<DrawnWidget>& widgets, std::string_view label) {
  return find_widget(widgets, label).has_value();
}

// A remote server with ann signed in, filled with names that are easy to get wrong: a user with a
// backquote, roles that differ only in case, PUBLIC, and a role whose two members are not in the
// user list.
AppState remote_state() {
  AppState st;
  st.explore.connections.push_back(SavedConnection{"c1", "far", "bolt+ssc://far:7687", "ann", "", std::nullopt});
  st.explore.selected_server = "c1";
  Dashboard d{"QDB/2.1", "ann", 4};
  d.users = std::vector<UserRow>{{"ann", {"admin", "editor", "auditor"}, std::nullopt, false, false},
                                 {"b`ob", {}, std::string("films"), true, true}};
  d.roles = std::vector<RoleRow>{{"PUBLIC", {}}, {"admin", {"ann"}}, {"editor", {"ann"}}, {"Admin", {}},
                                 {"auditor", {"ann"}}, {"clerks", {"x", "y"}}};
  d.databases = std::vector<DatabaseRow>{{"films", "online", "hybrid", true, true}, {"old", "offline", "resident", false, false},
                                         {"system", "online", "resident", false, false}};
  // data is an optional around a Fallible, so not read yet, failed and read are three separate
  // states.
  st.admin.data = Fallible<Dashboard>(d);
  return st;
}

TEST(ServerAdminPage, DeletingAUserAsksWithItsStatementAndWaitsForTheBatch) {
  ImGuiHarness ui;
  AppState st = remote_state();

  // The signed-in account's own "×" does nothing.
  EXPECT_TRUE(admin_messages(click_control(ui, "Delete user ann", [&](Outbox& o) { admin_page(st, o); })).empty());
  const Outbox out = click_control(ui, "Delete user b`ob", [&](Outbox& o) { admin_page(st, o); });
  const am::Ask* ask = first_of<am::Ask>(out);
  ASSERT_NE(ask, nullptr);
  EXPECT_EQ(ask->confirmation.title, "Delete user b`ob?");
  EXPECT_EQ(ask->confirmation.detail, "They can no longer sign in. Their data is not touched.");
  ASSERT_EQ(ask->confirmation.actions.size(), 1u);
  // A backquote inside a quoted name is doubled, so b`ob becomes `b``ob`. Left single, it would
  // end the name early.
  EXPECT_EQ(ask->confirmation.actions[0].statement, "DROP USER `b``ob` IF EXISTS");

  // Nothing handles the Ask message in this test, so its confirmation is made pending by hand. The
  // next frame then draws the dialog.
  st.admin.pending = ask->confirmation;
  st.admin.busy = true;
  const auto widgets = drawn(ui, [&](Outbox& o) { admin_page(st, o); });
  EXPECT_TRUE(shows(widgets, "statement:DROP USER `b``ob` IF EXISTS"));
  const auto yes = find_widget(widgets, "Yes, go ahead");
  ASSERT_TRUE(yes);
  EXPECT_FALSE(yes->enabled);
  // Row actions pressed during a batch would be dropped unseen.
  const auto suspend = find_widget(widgets, "Reactivate");
  // The button reads Reactivate because b`ob is suspended; on ann's row it reads Suspend.
  ASSERT_TRUE(suspend);
  EXPECT_FALSE(suspend->enabled);

  // The confirmation is still pending, so the same dialog is drawn again and only the busy flag
  // has changed.
  st.admin.busy = false;
  const Outbox confirmed = click_control(ui, "Yes, go ahead", [&](Outbox& o) { admin_page(st, o); });
  ASSERT_EQ(admin_messages(confirmed).size(), 1u);
  EXPECT_NE(first_of<am::Confirm>(confirmed), nullptr);
}

TEST(ServerAdminPage, UserRowsShowTheirDetailAndOnlyTheRolesLeftToGive) {
  ImGuiHarness ui;
  const AppState st = remote_state();
  const auto widgets = drawn(ui, [&](Outbox& o) { admin_page(st, o); });
  EXPECT_TRUE(shows(widgets, "user-detail:b`ob:suspended \u00b7 must change password \u00b7 home films"));
  // ann holds admin, editor and auditor, so only Admin and clerks remain for
  // her; b`ob can be given any but PUBLIC.
  int role_menus = 0;
  // The comparison adds 1 or 0. Both users have a role left to receive, so each row has one menu.
  for (const auto& w : widgets) role_menus += w.label == "+ Role";
  EXPECT_EQ(role_menus, 2);
  const auto suspend = find_widget(widgets, "Suspend");  // ann's own row
  ASSERT_TRUE(suspend);
  EXPECT_FALSE(suspend->enabled);
  EXPECT_TRUE(shows(widgets, "admin \u00d7"));
  // "Admin" is built in whatever its case: a chip, not a drop button.
  EXPECT_TRUE(shows(widgets, "role:Admin  0 members"));
  EXPECT_FALSE(shows(widgets, "Admin  0 members \u00d7"));
  EXPECT_FALSE(shows(widgets, "role:PUBLIC  0 members \u00d7"));
  // The count is part of the label, with the singular for one member, and the × marks a role that
  // can be dropped.
  EXPECT_TRUE(shows(widgets, "auditor  1 member \u00d7"));

  // The bare role name with × belongs to the user's row and takes the role away from ann at once.
  // The label with a member count, used below, belongs to the role list and drops the role itself,
  // so that one asks first.
  const Outbox taken = click_control(ui, "auditor \u00d7", [&](Outbox& o) { admin_page(st, o); });
  const am::Run* run = first_of<am::Run>(taken);
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->actions.at(0).statement, "REVOKE ROLE `auditor` FROM `ann`");

  const Outbox dropped = click_control(ui, "clerks  2 members \u00d7", [&](Outbox& o) { admin_page(st, o); });
  const am::Ask* ask = first_of<am::Ask>(dropped);
  ASSERT_NE(ask, nullptr);
  EXPECT_EQ(ask->confirmation.detail, "2 member(s) lose what it granted.");
  EXPECT_EQ(ask->confirmation.actions.at(0).statement, "DROP ROLE `clerks` IF EXISTS");
}

TEST(ServerAdminPage, AddRoleStaysOffForBlankText) {
  ImGuiHarness ui;
  AppState st = remote_state();
  // Text made only of blanks counts as empty, while blanks around a name do not matter: " ops "
  // still turns the button on.
  for (const auto& [text, enabled] : std::vector<std::pair<std::string, bool>>{{"", false}, {"   ", false}, {" ops ", true}}) {
    st.admin.new_role = text;
    const auto add = find_widget(drawn(ui, [&](Outbox& o) { admin_page(st, o); }), "Add role");
    ASSERT_TRUE(add);
    EXPECT_EQ(add->enabled, enabled) << "'" << text << "'";
  }
}

TEST(ServerAdminPage, NewUserDialogOffersRolesWithoutPublicAndKeepsItsFailure) {
  ImGuiHarness ui;
  AppState st = remote_state();
  // The name starts with a digit, which fits the failure set below. Nothing is validated here: the
  // test places both the form and the failure to see them drawn together.
  st.admin.new_user = NewUserForm{"9lives", "correct horse", {}, false};
  st.admin.status.state = AdminStatus::Failed{"User names use letters, digits and _, starting with a letter."};
  const auto widgets = drawn(ui, [&](Outbox& o) { admin_page(st, o); });
  EXPECT_TRUE(shows(widgets, "role admin"));
  EXPECT_TRUE(shows(widgets, "role clerks"));
  EXPECT_FALSE(shows(widgets, "role PUBLIC"));
  EXPECT_TRUE(shows(widgets, "error:User names use letters, digits and _, starting with a letter."));

  // Drawing gets the state as const, so a tick cannot change the form in place. The message
  // carries a whole edited form, and the password must be copied into it or the tick would wipe
  // what was typed.
  const Outbox checked = click_control(ui, "role clerks", [&](Outbox& o) { admin_page(st, o); });
  const am::EditNewUser* edit = first_of<am::EditNewUser>(checked);
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(edit->form.roles, std::vector<std::string>{"clerks"});
  EXPECT_EQ(edit->form.password, "correct horse");

  st.admin.busy = true;
  const auto busy = drawn(ui, [&](Outbox& o) { admin_page(st, o); });
  // The button is looked up by its busy label, because its text changes while the batch runs.
  const auto creating = find_widget(busy, "Creating\u2026");
  ASSERT_TRUE(creating);
  EXPECT_FALSE(creating->enabled);
}

TEST(ServerAdminPage, EachSectionShowsWhatItsReadGave) {
  ImGuiHarness ui;
  AppState st = remote_state();
  st.admin.data = Fallible<Dashboard>(std::unexpected(std::string("connection refused")));
  auto widgets = drawn(ui, [&](Outbox& o) { admin_page(st, o); });
  EXPECT_TRUE(shows(widgets, "status-line:Could not read the instance: connection refused"));
  EXPECT_FALSE(shows(widgets, "refresh-spinner"));
  // With the whole read failed, four sections have nothing to show, and each keeps its own reading
  // notice under the one status line.
  int reading = 0;
  for (const auto& w : widgets) reading += w.label == "notice:Reading the instance\u2026";
  EXPECT_EQ(reading, 4);

  st.admin.data = remote_state().admin.data;
  // The first star opens the optional and the second the Fallible. The copy then gets a failure
  // for the transactions alone, which must not blank the database section.
  Dashboard d = **st.admin.data;
  d.transactions = std::unexpected(std::string("not allowed"));
  d.databases = std::vector<DatabaseRow>{{"system", "online", "resident", false, false}};
  st.admin.data = Fallible<Dashboard>(d);
  widgets = drawn(ui, [&](Outbox& o) { admin_page(st, o); });
  EXPECT_TRUE(shows(widgets, "notice:Running queries are not visible: not allowed"));
  EXPECT_TRUE(shows(widgets, "database:system"));
  // The system database is listed but offers neither a drop nor a backup.
  EXPECT_FALSE(shows(widgets, "Drop database system"));
  EXPECT_FALSE(shows(widgets, "Back up system"));

  // With none selected the page draws none of its sections.
  st.explore.selected_server.reset();
  EXPECT_TRUE(drawn(ui, [&](Outbox& o) { admin_page(st, o); }).empty());
}

TEST(ServerAdminPage, DatabaseRowsAskBeforeDroppingAndBackupsWaitForTransfers) {
  ImGuiHarness ui;
  AppState st = remote_state();
  auto widgets = drawn(ui, [&](Outbox& o) { admin_page(st, o); });
  EXPECT_TRUE(shows(widgets, "engine films"));
  EXPECT_FALSE(shows(widgets, "engine system"));
  const auto backup = find_widget(widgets, "Back up films");
  ASSERT_TRUE(backup);
  EXPECT_TRUE(backup->enabled);

  const Outbox out = click_control(ui, "Drop database old", [&](Outbox& o) { admin_page(st, o); });
  const am::Ask* ask = first_of<am::Ask>(out);
  ASSERT_NE(ask, nullptr);
  EXPECT_EQ(ask->confirmation.title, "Drop database old?");
  EXPECT_EQ(ask->confirmation.detail, "Everything in it is deleted. Back it up first if you might need it.");
  EXPECT_EQ(ask->confirmation.actions.at(0).statement, "DROP DATABASE `old` IF EXISTS");

  // A new engine runs at once, without asking.
  click_control(ui, "engine old", [&](Outbox& o) { admin_page(st, o); });
  // The click before this one opened the engine menu. The harness carries the interface state from
  // call to call, so the choice is found in the open menu.
  const Outbox picked = click_control(ui, "hybrid", [&](Outbox& o) { admin_page(st, o); });
  EXPECT_EQ(first_of<am::Ask>(picked), nullptr);
  const am::Run* run = first_of<am::Run>(picked);
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->actions.at(0).statement, "ALTER DATABASE `old` SET ENGINE HYBRID");

  // The job concerns films and is only put in the list, yet the buttons of old must turn off as
  // well.
  st.transfers.add(TransferRequest{TransferRequest::DatabaseJob{std::string("films"), TransferRequest::DatabaseJob::Kind::Backup, "/tmp/x.qdb"}});
  widgets = drawn(ui, [&](Outbox& o) { admin_page(st, o); });
  for (const char* label : {"Back up films", "Restore films\u2026", "Back up old", "Restore old\u2026"}) {
    const auto w = find_widget(widgets, label);
    ASSERT_TRUE(w) << label;
    EXPECT_FALSE(w->enabled) << label;
  }
}

TEST(ServerAdminPage, ShowInFolderWaitsForTheDataFolder) {
  ImGuiHarness ui;
  AppState st;
  // The process id in the name keeps runs at the same time apart, and the removal below clears
  // what an earlier run with the same id left.
  const auto root = std::filesystem::temp_directory_path() / ("qdb-status-grid-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  st.fs = posix_file_system();
  st.data_folder = root.string();
  st.current_instance.name = "local";
  // The path comes from the instance itself, so the folder created below is the one the page looks
  // for.
  const std::string folder = st.current_instance.data_folder(st.data_folder);
  const auto grid = [&](Outbox& o) { server_status_section(st, o); };
  auto show = find_widget(drawn(ui, grid), "Show in folder");
  ASSERT_TRUE(show);
  EXPECT_FALSE(show->enabled);
  // Nothing in the state changes between the two draws, only the disk, so the section has to look
  // again.
  std::filesystem::create_directories(folder);
  const auto widgets = drawn(ui, grid);
  show = find_widget(widgets, "Show in folder");
  ASSERT_TRUE(show);
  EXPECT_TRUE(show->enabled);
  EXPECT_TRUE(shows(widgets, "status:Data:" + folder));
  std::filesystem::remove_all(root);
}

TEST(ServerAdminPage, RunningQueryTextIsOneLineOfAtMost160Characters) {
  std::string long_query;
  // With its blanks reduced to single spaces, each round still gives 19 characters, 950 in all, so
  // the result has to be cut.
  for (int i = 0; i < 50; ++i) long_query += "MATCH (n)\n\t  RETURN n ";  // 500 characters over many lines
  const std::string cut = running_query_text(long_query);
  EXPECT_EQ(cut.size(), 160u);
  EXPECT_EQ(cut.find('\n'), std::string::npos);
  EXPECT_EQ(cut.find("  "), std::string::npos);
  EXPECT_EQ(running_query_text("  RETURN\n 'é'  "), "RETURN '\u00e9'");
  // The cut falls within the 170 one-byte letters, before the accented one, so 160 characters are
  // 160 bytes.
  EXPECT_EQ(running_query_text(std::string(170, 'x') + "\u00e9").size(), 160u);
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\u00e9";
  // Each letter takes two bytes, so 160 characters are 320 bytes. A cut at 160 bytes would keep
  // only 80 of them.
  EXPECT_EQ(running_query_text(wide), std::string(wide, 0, 320));  // characters, not bytes
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app

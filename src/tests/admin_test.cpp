/*
 * Checks the admin feature at three levels: the builders that turn names and settings into
 * AdminAction values, the state changes admin_apply makes on a DashboardState, and whole batches
 * run against a test server. The builder and state tests need no connection. In the state tests
 * admin_apply appends its work to a vector of effects, which nothing runs, so the tests inspect
 * what would be sent and feed the answers back by hand. The server test sends a batch through
 * run_admin_statements and reads the outcome back with refresh_dashboard, so its steps depend on
 * the ones before them.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "admin/admin.h"
#include "client/effects.h"
#include "shell/workers.h"
#include "test_server.h"
#include "ui/window.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

namespace am = admin_msg;

// Unwraps a result that should hold exactly one action. The checks here are non-fatal, and a
// failed or empty result yields a default AdminAction, so a table built from several calls is
// still completed and front() is never called on an empty list.
AdminAction only(const AdminActions& a) {
  EXPECT_TRUE(a) << (a ? "" : a.error());
  EXPECT_EQ(a ? a->size() : 0u, 1u);
  return a && !a->empty() ? a->front() : AdminAction{};
}

TEST(AdminStatements, NamesAreQuotedAndPasswordsTravelAsParameters) {
  struct Case {
    AdminAction action;
    std::string statement, database, done;
  };
  // Names are wrapped in backticks and a backtick inside is doubled, so a`b becomes `a``b`, while
  // the done message keeps the plain name. Role and user statements name the system database;
  // database and query statements leave it empty. A new database's name is trimmed and lowercased:
  // "  Sales " becomes sales.
  const Case cases[] = {
      {only(create_role("ops")), "CREATE ROLE `ops` IF NOT EXISTS", "system", "Created role ops"},
      {revoke_role("reader", "a`b"), "REVOKE ROLE `reader` FROM `a``b`", "system", "Took reader from a`b"},
      {set_user_status("ann", true), "ALTER USER `ann` SET STATUS SUSPENDED", "system", "Suspended ann"},
      {set_user_status("ann", false), "ALTER USER `ann` SET STATUS ACTIVE", "system", "Reactivated ann"},
      {only(drop_role("ops")), "DROP ROLE `ops` IF EXISTS", "system", "Dropped role ops"},
      {drop_user("ann"), "DROP USER `ann` IF EXISTS", "system", "Deleted user ann"},
      {only(create_database("  Sales ")), "CREATE DATABASE `sales` IF NOT EXISTS", "", "Created database sales"},
      {only(drop_database("sales")), "DROP DATABASE `sales` IF EXISTS", "", "Dropped database sales"},
      {only(set_database_engine("sales", "hybrid")), "ALTER DATABASE `sales` SET ENGINE HYBRID", "",
       "sales now uses the hybrid engine"},
      {stop_queries({"q-1"}, 1), "TERMINATE TRANSACTIONS $ids", "", "Stopped the query"},
      {stop_queries({"q-1", "q-2", "q-3"}, 3), "TERMINATE TRANSACTIONS $ids", "", "Stopped 3 queries"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.action.statement, c.statement);
    EXPECT_EQ(c.action.database, c.database) << c.statement;
    EXPECT_EQ(c.action.done_message, c.done) << c.statement;
  }
  // The ids travel as one list parameter, so the statement text stays the same for one query or
  // many.
  EXPECT_EQ(stop_queries({"q-1", "q-2"}, 2).parameters,
            (BoltParams{{"ids", BoltValue::list({BoltValue::string("q-1"), BoltValue::string("q-2")})}}));

  // Creating a user with roles takes two actions, and their order matters: a batch runs in order,
  // and the grant names the user that the first action creates.
  auto user = create_user("ann", "secret-pw", true, {"reader", "editor"});
  ASSERT_TRUE(user) << user.error();
  ASSERT_EQ(user->size(), 2u);
  EXPECT_EQ((*user)[0].statement, "CREATE USER `ann` SET PASSWORD $password CHANGE REQUIRED");
  EXPECT_EQ((*user)[0].parameters, (BoltParams{{"password", BoltValue::string("secret-pw")}}));
  EXPECT_EQ((*user)[0].done_message, "Created user ann");
  EXPECT_EQ((*user)[1].statement, "GRANT ROLE `reader`, `editor` TO `ann`");
  EXPECT_EQ((*user)[1].done_message, "Gave ann reader, editor");
  // The three closing backticks are the name's own backtick doubled, then the closing quote.
  EXPECT_EQ(grant_role({"a`b"}, "x`").statement, "GRANT ROLE `a``b` TO `x```");
  // With no roles there is nothing to grant, so only the CREATE USER action remains.
  EXPECT_EQ(create_user("ann", "secret-pw", false, {})->size(), 1u);
  const auto pw = only(set_user_password("ann", "another-pw", false));
  EXPECT_EQ(pw.statement, "ALTER USER `ann` SET PASSWORD $password CHANGE NOT REQUIRED");
  EXPECT_EQ(pw.done_message, "Changed ann's password");
}

TEST(AdminStatements, ChecksComeFirstAndSayWhatIsWrong) {
  const std::string user_rule = "User names use letters, digits and _, starting with a letter.";
  // One name per way to fail: empty, a leading digit, a hyphen, a letter outside ASCII, and 65
  // characters, one over the limit.
  for (const std::string& bad : {std::string(), std::string("1ann"), std::string("an-n"), std::string("\xc3\xa9mile"),
                                 std::string(65, 'a')}) {
    EXPECT_EQ(check_admin_name("User", bad).error(), user_rule) << bad;
  }
  // 63 letters and an underscore make 64 characters, the longest name accepted.
  EXPECT_TRUE(check_admin_name("User", std::string(63, 'a') + "_"));
  EXPECT_EQ(create_role("9x").error(), "Role names use letters, digits and _, starting with a letter.");
  // Seven two-byte characters are 14 bytes but only 7 characters.
  EXPECT_EQ(create_user("ann", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", false, {}).error(),
            "Passwords need at least 8 characters.");
  // Eight two-byte characters are just enough, which fixes the minimum at 8 characters, not bytes.
  EXPECT_TRUE(create_user("ann", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", false, {}));
  // Built-in roles are recognised in any letter case, and the message repeats the name as it was
  // typed.
  for (const char* role : {"public", "PUBLIC", "Admin", "reader"}) {
    EXPECT_EQ(drop_role(role).error(), std::string(role) + " is built in and cannot be dropped.");
  }
  EXPECT_EQ(drop_database("system").error(), "The system database cannot be dropped.");
  EXPECT_EQ(set_database_engine("system", "resident").error(), "The system database is always resident.");
  // Mode names are case-sensitive, and the mode is checked before the rule about the system
  // database, so this error wins over the one above.
  EXPECT_EQ(set_database_engine("system", "Resident").error(), "Resident is not an engine mode.");
  EXPECT_FALSE(create_database("system"));
}

TEST(AdminStatus, TheSecurityRowFollowsTheScheme) {
  // The scheme is matched exactly: capitals or another scheme with the same +s suffix read as not
  // encrypted.
  const std::pair<const char*, const char*> cases[] = {
      {"bolt+s://db.example:7687", "TLS, verified"},
      {"bolt+ssc://db.example:7687", "TLS, self-signed accepted"},
      {"bolt://db.example:7687", "not encrypted"},
      {"BOLT+S://db.example:7687", "not encrypted"},
      {"neo4j+s://db.example:7687", "not encrypted"},
  };
  for (const auto& [endpoint, text] : cases) EXPECT_EQ(connection_security_text(endpoint), text) << endpoint;
}

// Counts effects of every kind, so the totals below also show that admin_apply added nothing
// besides the expected jobs.
std::size_t jobs(const std::vector<Effect>& effects) { return effects.size(); }

TEST(AdminApply, BusyAndRefreshingDropWhatWouldRunTwice) {
  DashboardState st;
  std::vector<Effect> effects;
  admin_apply(st, am::Refresh{}, effects);
  admin_apply(st, am::Refresh{}, effects);
  EXPECT_EQ(jobs(effects), 1u);
  // An answer of an older request is dropped and the refresh stays open.
  admin_apply(st, am::Loaded{Dashboard{"old", "u", 1}, st.generation - 1}, effects);
  EXPECT_FALSE(st.data);
  EXPECT_TRUE(st.refreshing);
  admin_apply(st, am::Loaded{Dashboard{"new", "u", 1}, st.generation}, effects);
  EXPECT_EQ(st.data->value().server, "new");

  // The second effect is this batch. While it is busy, neither another Run nor a question followed
  // by Confirm adds a third.
  admin_apply(st, am::Run{{drop_user("a")}}, effects);
  EXPECT_TRUE(st.busy);
  EXPECT_EQ(jobs(effects), 2u);
  admin_apply(st, am::Run{{drop_user("b")}}, effects);
  admin_apply(st, am::Ask{PendingConfirmation{"Delete user", "DROP USER `c` IF EXISTS", {drop_user("c")}, "", ""}}, effects);
  admin_apply(st, am::Confirm{}, effects);
  EXPECT_FALSE(st.pending);
  EXPECT_EQ(jobs(effects), 2u);

  // A batch's end reads again, and a success closes the user forms.
  admin_apply(st, am::OpenNewUser{}, effects);
  ASSERT_TRUE(st.new_user);
  EXPECT_GE(st.new_user->password.size(), 8u);
  // The third effect is the new refresh that follows the batch.
  admin_apply(st, am::Finished{std::string("Deleted user a")}, effects);
  EXPECT_FALSE(st.busy);
  EXPECT_FALSE(st.new_user);
  EXPECT_EQ(st.status.state, AdminStatus::State(AdminStatus::Done{"Deleted user a"}));
  EXPECT_EQ(jobs(effects), 3u);
  EXPECT_TRUE(std::holds_alternative<worker_request::RefreshDashboard>(
      std::get<Effect::RunJob>(effects.back().effect).job.request));

  // A local check fails before anything is sent and keeps the form.
  admin_apply(st, am::OpenNewUser{}, effects);
  admin_apply(st, am::EditNewUser{NewUserForm{"1bad", "long-enough", {}, false}}, effects);
  admin_apply(st, am::SubmitNewUser{}, effects);
  EXPECT_EQ(st.status.state,
            AdminStatus::State(AdminStatus::Failed{"User names use letters, digits and _, starting with a letter."}));
  EXPECT_TRUE(st.new_user);
  // The failed check above started no batch, so this one can go out, even though the last refresh
  // is still unanswered.
  admin_apply(st, am::EditNewDatabase{" Films "}, effects);
  admin_apply(st, am::CreateDatabase{}, effects);
  EXPECT_TRUE(st.new_database.empty());
  const auto& run = std::get<worker_request::RunAdminStatements>(std::get<Effect::RunJob>(effects.back().effect).job.request);
  EXPECT_EQ(run.actions.at(0).statement, "CREATE DATABASE `films` IF NOT EXISTS");
  admin_apply(st, am::Reset{}, effects);
  EXPECT_FALSE(st.new_user || st.data || st.pending);
  EXPECT_TRUE(st.busy);  // the batch still runs
}

// A dropped database is confirmed by typing its name: Yes does nothing
// until the typed name (white space around it aside) is the database's.
TEST(AdminApply, ADropWaitsForTheTypedName) {
  DashboardState st;
  std::vector<Effect> effects;
  auto drop = drop_database("films");
  ASSERT_TRUE(drop);
  admin_apply(st, am::Ask{PendingConfirmation{"Drop database films?", "", *drop, "films", {}}}, effects);
  // The comparison is case-sensitive and needs the whole name. A refused Confirm keeps the
  // question open, so the typing can be corrected.
  for (const char* typed : {"", "film", "Films", "films2"}) {
    admin_apply(st, am::EditConfirmTyped{typed}, effects);
    admin_apply(st, am::Confirm{}, effects);
    EXPECT_TRUE(st.pending) << typed;
    EXPECT_EQ(jobs(effects), 0u) << typed;
  }
  admin_apply(st, am::EditConfirmTyped{" films "}, effects);
  admin_apply(st, am::Confirm{}, effects);
  EXPECT_FALSE(st.pending);
  EXPECT_EQ(jobs(effects), 1u);
}

// Against the project's own server: each statement's effect, read back by
// the dashboard.
TEST(AdminServer, StatementsTakeEffectAndTheDashboardReadsThem) {
  auto server = test::start_test_server();
  ASSERT_NE(server, nullptr);
  const ServerTarget target{test::bolt_url(*server), "neo4j", "secretpass", std::nullopt};
  // This call gives two actions, so the batch holds five and its summary five messages.
  std::vector<AdminAction> batch = *create_user("ann", "ann-password", false, {"reader", "editor"});
  batch.push_back(only(create_role("ops")));
  batch.push_back(set_user_status("ann", true));
  batch.push_back(only(create_database("Sales")));
  auto ran = run_admin_statements(target, batch);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(*ran, "Created user ann; Gave ann reader, editor; Created role ops; Suspended ann; Created database sales");

  auto d = refresh_dashboard(target);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->user, "neo4j");
  EXPECT_FALSE(d->server.empty());
  // Each section of the dashboard carries its own error, so each is asserted before it is read.
  ASSERT_TRUE(d->databases) << d->databases.error();
  ASSERT_GE(d->databases->size(), 3u);
  EXPECT_EQ(d->databases->back().name, "system");
  // The system database is pinned to the end, so the sort check leaves out the last row.
  EXPECT_TRUE(std::is_sorted(d->databases->begin(), d->databases->end() - 1,
                             [](const DatabaseRow& a, const DatabaseRow& b) { return a.name < b.name; }));
  EXPECT_TRUE(std::any_of(d->databases->begin(), d->databases->end(), [](const DatabaseRow& r) { return r.name == "sales"; }));
  ASSERT_TRUE(d->transactions) << d->transactions.error();
  EXPECT_TRUE(d->transactions->empty());  // its own SHOW is not listed
  ASSERT_TRUE(d->users) << d->users.error();
  auto ann = std::find_if(d->users->begin(), d->users->end(), [](const UserRow& u) { return u.user == "ann"; });
  ASSERT_NE(ann, d->users->end());
  // Sorted in a copy, so the test doesn't depend on the order in which the server lists roles.
  std::vector<std::string> roles = ann->roles;
  std::sort(roles.begin(), roles.end());
  EXPECT_EQ(roles, (std::vector<std::string>{"editor", "reader"}));
  EXPECT_TRUE(ann->suspended);
  ASSERT_TRUE(d->roles) << d->roles.error();
  auto ops = std::find_if(d->roles->begin(), d->roles->end(), [](const RoleRow& r) { return r.role == "ops"; });
  ASSERT_NE(ops, d->roles->end());
  // A role nobody holds must still get a row, with an empty member list.
  EXPECT_TRUE(ops->members.empty());
  auto reader = std::find_if(d->roles->begin(), d->roles->end(), [](const RoleRow& r) { return r.role == "reader"; });
  ASSERT_NE(reader, d->roles->end());
  EXPECT_EQ(reader->members, std::vector<std::string>{"ann"});
  // A role with members must not appear once more as a row of its own.
  EXPECT_EQ(std::count_if(d->roles->begin(), d->roles->end(), [](const RoleRow& r) { return r.role == "reader"; }), 1);

  // A batch stops at its first failure and says what was done before it.
  auto partial = run_admin_statements(target, {drop_user("ann"), revoke_role("reader", "nobody_here")});
  ASSERT_FALSE(partial);
  EXPECT_TRUE(partial.error().starts_with("Deleted user ann done, then: ")) << partial.error();
  // Here the first statement fails, so nothing was completed and the error comes without the
  // "done, then" prefix.
  auto first = run_admin_statements(target, {revoke_role("reader", "nobody_here"), drop_user("x")});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().find("done, then"), std::string::npos) << first.error();
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app

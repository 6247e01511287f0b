// admin.h: the administration state of the selected server (its dashboard)
// as far as the window's frame and handler drive it: refreshing with a
// generation so that answers of an older request are dropped, clearing it
// when another server is chosen, and the status of the last batch. The
// dashboard's rows, statement builders and pages extend it.
// A plain value; the GUI thread owns it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "client/bolt.h"
#include "client/requests.h"
#include "files/json.h"

namespace qdb::app {

struct Effect;

struct DatabaseRow {
  std::string name, status, engine;
  bool home = false, is_default = false;
  bool operator==(const DatabaseRow&) const = default;
};
struct TransactionRow {
  std::string query_id, username, database, query, connection_id;
  std::int64_t elapsed_ms = 0;
  bool operator==(const TransactionRow&) const = default;
};
struct UserRow {
  std::string user;
  std::vector<std::string> roles;  // without PUBLIC
  std::optional<std::string> home;
  bool suspended = false, password_change_required = false;
  bool operator==(const UserRow&) const = default;
};
struct RoleRow {
  std::string role;
  std::vector<std::string> members;
  bool operator==(const RoleRow&) const = default;
};

// What one refresh read. A section that could not be read keeps its
// reason; the others are still shown.
struct Dashboard {
  std::string server;  // the agent text of the HELLO answer
  std::string user;
  std::uint64_t latency_ms = 0;
  Fallible<std::vector<DatabaseRow>> databases = std::vector<DatabaseRow>{};
  Fallible<std::vector<TransactionRow>> transactions = std::vector<TransactionRow>{};
  Fallible<std::vector<UserRow>> users = std::vector<UserRow>{};
  Fallible<std::vector<RoleRow>> roles = std::vector<RoleRow>{};
  bool operator==(const Dashboard&) const = default;
};

struct NewUserForm {
  std::string name, password;
  std::vector<std::string> roles;
  bool change_required = false;
  bool operator==(const NewUserForm&) const = default;
};
struct SetPasswordForm {
  std::string user, password;
  bool change_required = false;
  bool operator==(const SetPasswordForm&) const = default;
};
// A destructive batch waiting for the user's yes: the statements it shows.
struct PendingConfirmation {
  std::string title, detail;
  std::vector<AdminAction> actions;
  // Not empty: the name to type before the batch may run (a dropped
  // database), and what has been typed.
  std::string type_to_confirm;
  std::string typed;
  bool operator==(const PendingConfirmation&) const = default;
};

struct AdminStatus {
  struct Done {
    std::string text;
    bool operator==(const Done&) const = default;
  };
  struct Failed {
    std::string text;
    bool operator==(const Failed&) const = default;
  };
  using State = std::variant<std::monostate, Done, Failed>;
  State state;
  bool operator==(const AdminStatus&) const = default;
};

namespace admin_msg {
struct Refresh {};
struct Reset {};
struct Loaded {
  Fallible<Dashboard> result;
  std::uint64_t generation = 0;
};
struct Finished {
  Fallible<std::string> result;
};
struct DismissStatus {};
struct Run {
  std::vector<AdminAction> actions;
};
struct Ask {
  PendingConfirmation confirmation;
};
struct Confirm {};
struct CancelAsk {};
struct EditConfirmTyped {
  std::string text;
};
struct OpenNewUser {};
struct EditNewUser {
  NewUserForm form;
};
struct SubmitNewUser {};
struct OpenSetPassword {
  std::string user;
};
struct EditSetPassword {
  SetPasswordForm form;
};
struct SubmitSetPassword {};
struct CloseUserDialogs {};
struct EditNewRole {
  std::string text;
};
struct AddRole {};
struct EditNewDatabase {
  std::string text;
};
struct CreateDatabase {};
}  // namespace admin_msg

using AdminMessage =
    std::variant<admin_msg::Refresh, admin_msg::Reset, admin_msg::Loaded, admin_msg::Finished, admin_msg::DismissStatus,
                 admin_msg::Run, admin_msg::Ask, admin_msg::Confirm, admin_msg::CancelAsk, admin_msg::OpenNewUser,
                 admin_msg::EditNewUser, admin_msg::SubmitNewUser, admin_msg::OpenSetPassword,
                 admin_msg::EditSetPassword, admin_msg::SubmitSetPassword, admin_msg::CloseUserDialogs,
                 admin_msg::EditNewRole, admin_msg::AddRole, admin_msg::EditNewDatabase, admin_msg::CreateDatabase,
                 admin_msg::EditConfirmTyped>;

struct DashboardState {
  AdminStatus status;
  std::optional<Fallible<Dashboard>> data;
  std::uint64_t generation = 0;
  bool refreshing = false;
  bool busy = false;
  std::string new_role;
  std::string new_database;
  std::optional<NewUserForm> new_user;
  std::optional<SetPasswordForm> set_password;
  std::optional<PendingConfirmation> pending;

  // Whether it shows a server (what the frame clears when none is selected).
  bool holds_server() const { return data.has_value() || refreshing; }
};

// Whether the confirmation may go ahead: it asks for no typed name, or the
// name typed (white space around it ignored) is the one asked for exactly.
bool confirmation_typed(const PendingConfirmation& c);

// Applies one message; a refresh or a batch queues its job. A batch is
// dropped while another runs.
void admin_apply(DashboardState& state, AdminMessage message, std::vector<Effect>& effects);

// --- statements --------------------------------------------------------------
// Each builder checks its input first and fails with the text the status
// shows; names always go through backtick_name, passwords only as the
// $password parameter.

using AdminActions = Fallible<std::vector<AdminAction>>;

AdminAction system_action(std::string statement, std::string done_message);
// kind is "User" or "Role": 1 to 64 bytes of ASCII letters, digits and _,
// starting with a letter.
Fallible<> check_admin_name(std::string_view kind, std::string_view name);
// At least 8 Unicode characters.
Fallible<> check_admin_password(std::string_view password);
bool is_builtin_role(std::string_view role);

AdminActions create_user(std::string_view name, std::string_view password, bool change_required,
                         const std::vector<std::string>& roles);
AdminActions set_user_password(std::string_view user, std::string_view password, bool change_required);
AdminActions create_role(std::string_view name);
AdminAction grant_role(const std::vector<std::string>& roles, std::string_view user);
AdminAction revoke_role(std::string_view role, std::string_view user);
AdminAction set_user_status(std::string_view user, bool suspend);
AdminActions drop_role(std::string_view role);
AdminAction drop_user(std::string_view user);
AdminActions create_database(std::string_view name);
AdminActions drop_database(std::string_view name);
AdminActions set_database_engine(std::string_view name, std::string_view mode);
AdminAction stop_queries(const std::vector<std::string>& query_ids, std::size_t count);

// The column's value of the row as text: an integer in decimal, a string
// as itself, anything else (or a missing column) empty.
std::string column_text(const ClientResult& result, const BoltValue::List& row, std::string_view column);
// True only when the column holds the boolean true.
bool column_bool(const ClientResult& result, const BoltValue::List& row, std::string_view column);

// One connection: a probe timed for the latency, then databases, running
// queries (not this connection's own), users and roles, each section with
// its own failure. Runs on a query thread.
Fallible<Dashboard> refresh_dashboard(const ServerTarget& target, const ClientOptions& options = {});

}  // namespace qdb::app

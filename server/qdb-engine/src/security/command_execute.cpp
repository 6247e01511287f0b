// The execution of the security administration statements on a catalog.
#include <algorithm>

#include "security/auth.h"
#include "security/command.h"
#include "text/unicode.h"

namespace qdb {
namespace {

// The limit counts bytes, not characters, and 256 itself passes: a name of 128 two-byte letters
// just fits.
constexpr std::size_t kMaxRoleNameBytes = 256;
// Counted in code points by check_password_length, whose error text spells out the 8 on its own,
// so the two must change together.
constexpr std::size_t kMinPasswordChars = 8;
constexpr std::string_view kPublic = "PUBLIC";
constexpr std::string_view kSystem = "system";

Unexpected query(std::string_view message) { return Unexpected(EngineError::query(std::string(message))); }
Unexpected forbidden(std::string_view message) { return Unexpected(EngineError::forbidden(std::string(message))); }

StatementResult empty_table() { return {}; }

StatementResult table(std::vector<std::string> columns, std::vector<std::vector<Value>> rows) {
  StatementResult r;
  r.columns = std::move(columns);
  r.rows = std::move(rows);
  return r;
}

// The result comes back in one of two ways: for a named database it returns null and fills named,
// otherwise it returns a fixed text and leaves named alone. A scope on the database sales gives
// null with named set to "sales"; the home database gives "HOME", and the remaining scopes give
// "*".
const char* graph_column(const PrivilegeScope& scope, std::string& named) {
  if (const auto* d = std::get_if<PrivilegeScope::Database>(&scope.where)) {
    named = d->name;
    return nullptr;
  }
  return std::holds_alternative<PrivilegeScope::HomeDatabase>(scope.where) ? "HOME" : "*";
}

class Execution {
 public:
  Execution(SecurityCatalog& catalog, const Principal& principal, const Params& params, std::string_view default_db,
            DatabaseNameRule database_name_rule)
      : c_(catalog), principal_(principal), params_(params), default_db_(default_db), name_rule_(database_name_rule) {}

  Result<StatementResult> run(const SecurityCommand& command) {
    // The session check comes before dispatch, so it also covers the statements that ask for no
    // privilege, such as showing or changing one's own user.
    QDB_TRY(c_.session_user(principal_));
    // The overload of run_one is picked by the type held in the variant, so a new command type
    // does not compile until it has its own overload.
    return std::visit([&](const auto& cmd) { return run_one(cmd); }, command.v);
  }

 private:
  using S = SecurityCommand;

  // The privilege is asked for on the system database, whichever database is the default; a
  // handler calls this before it reads or edits the catalog, so a refusal leaves no trace.
  Result<> check(Privilege p) { return c_.check_privilege(principal_, p, kSystem, default_db_, "*"); }
  // Called after the edit, because the rule that an admin remains has to be judged on the changed
  // catalog. When it fails the statement returns that error, and nothing here rolls the edit back.
  Result<StatementResult> finish() {
    QDB_TRY(c_.ensure_admin_remains(default_db_));
    return empty_table();
  }
  Result<> check_home(const UserOptions& o) {
    if (o.home_database) QDB_TRY(name_rule_(*o.home_database));
    return {};
  }
  // Resolves a literal or a parameter first and measures the result, so the length rule also holds
  // for a password that arrives as a parameter.
  Result<std::string> new_password(const PasswordValue& v) {
    std::string pw = QDB_TRY(resolve_password_value(v, params_));
    QDB_TRY(check_password_length(pw));
    return pw;
  }

  Result<StatementResult> run_one(const S::CreateUser& cmd) {
    QDB_TRY(check(Privilege::CreateUser));
    if (c_.users.contains(cmd.name)) {
      // With IF NOT EXISTS an existing user ends the statement here, before its password and home
      // database are looked at, and the existing record keeps its values.
      if (cmd.if_not_exists) return empty_table();
      return query("user already exists");
    }
    if (!cmd.options.password) return query("password required");
    const std::string pw = QDB_TRY(new_password(*cmd.options.password));
    QDB_TRY(check_home(cmd.options));
    // Unless the statement says CHANGE NOT REQUIRED, the new user has to change the password. The
    // password and home database are checked above, so a bad one fails before the user is created.
    QDB_TRY(c_.create_user(cmd.name, pw, cmd.options.change_required.value_or(true), {}));
    UserRecord& u = c_.users.find(cmd.name)->second;
    u.suspended = cmd.options.suspended.value_or(false);
    u.home_database = cmd.options.home_database;
    return finish();
  }

  Result<StatementResult> run_one(const S::AlterUser& cmd) {
    QDB_TRY(check(Privilege::AlterUser));
    const auto it = c_.users.find(cmd.name);
    if (it == c_.users.end()) return query("user does not exist");
    const UserOptions& o = cmd.options;
    // Only suspension of oneself is refused; SET STATUS ACTIVE on one's own name passes.
    if (o.suspended.value_or(false) && cmd.name == principal_.user) return forbidden("cannot suspend yourself");
    QDB_TRY(check_home(o));
    if (o.password) {
      const std::string pw = QDB_TRY(new_password(*o.password));
      QDB_TRY(hash_password(c_, cmd.name, pw, {}));
    }
    const std::uint64_t generation = QDB_TRY(c_.take_generation());
    UserRecord& u = it->second;
    // A new password or status ends every session of the user; a new home
    // database alone does not.
    if (o.password || o.suspended) u.credential_generation = generation;
    // Options the statement does not mention are empty and leave the field as it was: a new
    // password without a CHANGE clause keeps the current change flag.
    if (o.change_required) u.password_change_required = *o.change_required;
    if (o.suspended) u.suspended = *o.suspended;
    if (o.home_database) u.home_database = *o.home_database;
    return finish();
  }

  // Asks for no privilege: knowing the old password takes its place. The order matters, since both
  // passwords are resolved and the new one measured before the old one is verified, and the
  // catalog is edited last.
  Result<StatementResult> run_one(const S::AlterCurrentUserPassword& cmd) {
    const std::string old_pw = QDB_TRY(resolve_password_value(cmd.old_password, params_));
    const std::string new_pw = QDB_TRY(resolve_password_value(cmd.new_password, params_));
    QDB_TRY(check_password_length(new_pw));
    // An unchanged password and a wrong old password give the same error, so the answer does not
    // tell which of the two was the reason.
    if (new_pw == old_pw) return forbidden("password change rejected");
    if (!verify_password(c_, principal_.user, old_pw)) return forbidden("password change rejected");
    QDB_TRY(hash_password(c_, principal_.user, new_pw, {}));
    const std::uint64_t generation = QDB_TRY(c_.take_generation());
    UserRecord& u = c_.users.find(principal_.user)->second;
    // The new generation ends the user's sessions, as it does when ALTER USER sets a password.
    u.credential_generation = generation;
    u.password_change_required = false;
    return finish();
  }

  Result<StatementResult> run_one(const S::DropUser& cmd) {
    QDB_TRY(check(Privilege::DropUser));
    // Tested before the lookup, so IF EXISTS does not get round it.
    if (cmd.name == principal_.user) return forbidden("cannot delete yourself");
    const auto it = c_.users.find(cmd.name);
    if (it != c_.users.end()) {
      c_.users.erase(it);
    } else if (!cmd.if_exists) {
      return query("user does not exist");
    }
    // Runs even when IF EXISTS found no user, so a credential left under that name goes as well.
    c_.remove_credential(cmd.name);
    return finish();
  }

  Result<StatementResult> run_one(const S::CreateRole& cmd) {
    QDB_TRY(check(Privilege::CreateRole));
    if (cmd.name.empty() || cmd.name.size() > kMaxRoleNameBytes) return query("invalid role name");
    // emplace leaves an existing role and its grants untouched, so IF NOT EXISTS never empties a
    // role; without it the same case is an error.
    if (!c_.roles.emplace(cmd.name, GrantSet{}).second && !cmd.if_not_exists) return query("role already exists");
    return finish();
  }

  Result<StatementResult> run_one(const S::DropRole& cmd) {
    QDB_TRY(check(Privilege::DropRole));
    if (cmd.name == kPublic) return forbidden("cannot drop PUBLIC");
    const auto it = c_.roles.find(cmd.name);
    if (it == c_.roles.end()) {
      if (!cmd.if_exists) return query("role does not exist");
    } else {
      c_.roles.erase(it);
    }
    // Users hold roles by name, so the name must be taken out of each user; otherwise a role
    // created later under the same name would at once have the old members. This also runs when IF
    // EXISTS found no role.
    for (auto& [name, user] : c_.users) {
      if (auto r = user.roles.find(cmd.name); r != user.roles.end()) user.roles.erase(r);
    }
    return finish();
  }

  Result<StatementResult> run_one(const S::GrantRoles& cmd) {
    QDB_TRY(check(cmd.revoke ? Privilege::RemoveRole : Privilege::AssignRole));
    // The whole role list is checked before the first user is touched. PUBLIC is refused because
    // each user counts as its member without a stored entry.
    for (const std::string& role : cmd.roles) {
      if (role == kPublic) return query("PUBLIC membership is automatic");
      if (!c_.roles.contains(role)) return query("role does not exist");
    }
    for (const std::string& name : cmd.users) {
      const auto it = c_.users.find(name);
      if (it == c_.users.end()) return query("user does not exist");
      for (const std::string& role : cmd.roles) {
        if (cmd.revoke) {
          // Revoking a role the user does not hold changes nothing and is no error.
          if (auto r = it->second.roles.find(role); r != it->second.roles.end()) it->second.roles.erase(r);
        } else {
          it->second.roles.insert(role);
        }
      }
    }
    return finish();
  }

  // An empty revoke_mode means GRANT or DENY, which one being told by the denied flag inside each
  // grant; a set one means REVOKE and says which kind of entry it may remove.
  Result<StatementResult> run_one(const S::ChangePrivileges& cmd) {
    QDB_TRY(check(cmd.revoke_mode ? Privilege::RemovePrivilege : Privilege::AssignPrivilege));
    // Each database name is checked before the first role is edited, for REVOKE as well.
    for (const Grant& g : cmd.grants) {
      if (const auto* d = std::get_if<PrivilegeScope::Database>(&g.scope.where)) QDB_TRY(name_rule_(d->name));
    }
    for (const std::string& role : cmd.roles) {
      const auto it = c_.roles.find(role);
      if (it == c_.roles.end()) return query("role does not exist");
      GrantSet& held = it->second;
      if (!cmd.revoke_mode) {
        held.insert(cmd.grants.begin(), cmd.grants.end());
        continue;
      }
      const RevokeMode mode = *cmd.revoke_mode;
      std::erase_if(held, [&](const Grant& g) {
        // Returning false keeps the entry: GrantsOnly passes over denials, DeniesOnly passes over
        // grants, and Both goes on to the comparison with either.
        if ((mode == RevokeMode::GrantsOnly && g.denied) || (mode == RevokeMode::DeniesOnly && !g.denied)) {
          return false;
        }
        // The denied flag is left out of the comparison on purpose of the mode above: the parser
        // builds the entries of a REVOKE with denied false, and they still have to match stored
        // denials.
        return std::any_of(cmd.grants.begin(), cmd.grants.end(), [&](const Grant& r) {
          return r.privilege == g.privilege && r.scope == g.scope && r.segment == g.segment;
        });
      });
    }
    return finish();
  }

  // PUBLIC is not stored with the user, so it is added for display; sorting then gives a stable
  // order and brings a possible duplicate together for unique to drop.
  std::vector<Value> user_row(const std::string& name, const UserRecord& u) const {
    std::vector<std::string> roles(u.roles.begin(), u.roles.end());
    roles.emplace_back(kPublic);
    std::sort(roles.begin(), roles.end());
    roles.erase(std::unique(roles.begin(), roles.end()), roles.end());
    std::vector<Value> role_values;
    for (const std::string& r : roles) role_values.push_back(Value::string(r));
    return {Value::string(name), Value::list(std::move(role_values)), Value::boolean(u.password_change_required),
            Value::boolean(u.suspended), u.home_database ? Value::string(*u.home_database) : Value::null()};
  }

  Result<StatementResult> run_one(const S::ShowUsers& cmd) {
    // Showing only oneself needs no privilege, and the loop below then lets through just the
    // principal's own row.
    if (!cmd.current_only) QDB_TRY(check(Privilege::ShowUser));
    std::vector<std::vector<Value>> rows;
    for (const auto& [name, u] : c_.users) {
      if (!cmd.current_only || name == principal_.user) rows.push_back(user_row(name, u));
    }
    return table({"user", "roles", "passwordChangeRequired", "suspended", "home"}, std::move(rows));
  }

  Result<StatementResult> run_one(const S::ShowRoles& cmd) {
    QDB_TRY(check(Privilege::ShowRole));
    if (!cmd.with_users) {
      std::vector<std::vector<Value>> rows;
      for (const auto& [name, grants] : c_.roles) rows.push_back({Value::string(name)});
      return table({"role"}, std::move(rows));
    }
    // The member column reveals user names, so this form needs the right to show users on top of
    // the one to show roles.
    QDB_TRY(check(Privilege::ShowUser));
    std::vector<std::vector<Value>> rows;
    for (const auto& [role, grants] : c_.roles) {
      bool any = false;
      for (const auto& [name, u] : c_.users) {
        // PUBLIC is paired with each user, since its membership is not stored.
        if (role != kPublic && !u.roles.contains(role)) continue;
        rows.push_back({Value::string(role), Value::string(name)});
        any = true;
      }
      // A role without members still gets one row, with a null member, so that it does not vanish
      // from the list.
      if (!any) rows.push_back({Value::string(role), Value::null()});
    }
    return table({"role", "member"}, std::move(rows));
  }

  // Gathers role names first and then lists the grants of each. A role named in the statement is
  // used alone; otherwise the roles are those of the named user, or of the principal when none is
  // named, plus PUBLIC.
  Result<StatementResult> run_one(const S::ShowPrivileges& cmd) {
    std::vector<std::string> roles;
    if (cmd.role) {
      QDB_TRY(check(Privilege::ShowPrivilege));
      roles.push_back(*cmd.role);
    } else {
      const std::string& name = cmd.user ? *cmd.user : principal_.user;
      // One's own privileges can be shown without ShowPrivilege, also when the statement gives
      // one's own name.
      if (name != principal_.user) QDB_TRY(check(Privilege::ShowPrivilege));
      const auto it = c_.users.find(name);
      if (it == c_.users.end()) return query("user does not exist");
      roles.assign(it->second.roles.begin(), it->second.roles.end());
      roles.emplace_back(kPublic);
      std::sort(roles.begin(), roles.end());
      roles.erase(std::unique(roles.begin(), roles.end()), roles.end());
    }
    std::vector<std::vector<Value>> rows;
    for (const std::string& role : roles) {
      const auto it = c_.roles.find(role);
      if (it == c_.roles.end()) return query("role does not exist");
      for (const Grant& g : it->second) {
        std::string named;
        const char* graph = graph_column(g.scope, named);
        const bool execute = g.privilege == Privilege::Execute;
        // The segment column carries the procedure pattern only for Execute: segment db.* is shown
        // as PROCEDURE(db.*), while other privileges show "database".
        rows.push_back({Value::string(g.denied ? "DENIED" : "GRANTED"), Value::string(privilege_name(g.privilege)),
                        Value::string(g.privilege == Privilege::Read ? "all_properties" : "database"),
                        Value::string(graph != nullptr ? std::string_view(graph) : std::string_view(named)),
                        Value::string(execute ? fmt::format("PROCEDURE({})", g.segment) : std::string("database")),
                        Value::string(role), Value::boolean(false)});
      }
    }
    return table({"access", "action", "resource", "graph", "segment", "role", "immutable"}, std::move(rows));
  }

  // The references and the view are not owned, so what they refer to must outlive the object;
  // execute_security_command builds it for a single call.
  SecurityCatalog& c_;
  const Principal& principal_;
  const Params& params_;
  std::string_view default_db_;
  DatabaseNameRule name_rule_;
};

}  // namespace

Result<std::string> resolve_password_value(const PasswordValue& value, const Params& params) {
  if (value.kind == PasswordValue::Kind::Literal) return value.text;
  const auto it = params.find(value.text);
  // A missing parameter and one that is not a string give the same error, which names neither the
  // parameter nor its value.
  if (it == params.end() || it->second.kind() != Value::Kind::String) {
    return Unexpected(EngineError::query("password parameter must be a string"));
  }
  return std::string(it->second.as_string());
}

Result<> check_password_length(std::string_view password) {
  std::size_t chars = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx), which gives code
  // points: "pässword" has 9 bytes but counts as 8 and passes.
  for (char c : password) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  if (chars < kMinPasswordChars) return Unexpected(EngineError::query("password must have at least 8 characters"));
  return {};
}

Result<StatementResult> execute_security_command(const SecurityCommand& command, SecurityCatalog& catalog,
                                                 const Principal& principal, const Params& params,
                                                 std::string_view default_db, DatabaseNameRule database_name_rule) {
  return Execution(catalog, principal, params, default_db, database_name_rule).run(command);
}

}  // namespace qdb

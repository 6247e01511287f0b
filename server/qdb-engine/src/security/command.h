// command.h: the security administration statements: SHOW USERS / CURRENT
// USER / ROLES / PRIVILEGES, CREATE / ALTER / DROP USER, ALTER CURRENT USER,
// CREATE / DROP ROLE, GRANT / REVOKE ROLE and GRANT / DENY / REVOKE of
// privileges; their parser (parse_security_command) and their execution
// against a catalog (execute_security_command).
//
// The parser reads the Cypher lexer's tokens and never evaluates anything or
// reads the catalog. Execution works on the catalog it is given: the caller
// (the manager) hands it a working copy and decides what becomes of it, so a
// command that fails part-way leaves nothing behind. Pure apart from the
// Argon2 work of passwords; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/statements.h"
#include "security/security_catalog.h"
#include "util/error.h"

namespace qdb {

// A password as written: a string literal's text, or a $parameter's name.
struct PasswordValue {
  enum class Kind : std::uint8_t { Literal, Parameter };
  Kind kind = Kind::Literal;
  std::string text;
  bool operator==(const PasswordValue&) const = default;
};

// The SET clauses of CREATE / ALTER USER; each absent unless given.
struct UserOptions {
  std::optional<PasswordValue> password;
  std::optional<bool> change_required;
  std::optional<bool> suspended;
  std::optional<std::string> home_database;
  bool any() const { return password || change_required || suspended || home_database; }
  bool operator==(const UserOptions&) const = default;
};

enum class RevokeMode : std::uint8_t { GrantsOnly, DeniesOnly, Both };

struct SecurityCommand {
  struct CreateUser {
    std::string name;
    bool if_not_exists = false;
    UserOptions options;
    bool operator==(const CreateUser&) const = default;
  };
  struct AlterUser {
    std::string name;
    UserOptions options;
    bool operator==(const AlterUser&) const = default;
  };
  struct AlterCurrentUserPassword {
    PasswordValue old_password;
    PasswordValue new_password;
    bool operator==(const AlterCurrentUserPassword&) const = default;
  };
  struct DropUser {
    std::string name;
    bool if_exists = false;
    bool operator==(const DropUser&) const = default;
  };
  struct CreateRole {
    std::string name;
    bool if_not_exists = false;
    bool operator==(const CreateRole&) const = default;
  };
  struct DropRole {
    std::string name;
    bool if_exists = false;
    bool operator==(const DropRole&) const = default;
  };
  struct GrantRoles {
    std::vector<std::string> roles;  // as written, duplicates kept
    std::vector<std::string> users;
    bool revoke = false;
    bool operator==(const GrantRoles&) const = default;
  };
  struct ChangePrivileges {
    std::vector<Grant> grants;
    std::vector<std::string> roles;
    std::optional<RevokeMode> revoke_mode;  // none: GRANT or DENY
    bool operator==(const ChangePrivileges&) const = default;
  };
  struct ShowUsers {
    bool current_only = false;
    bool operator==(const ShowUsers&) const = default;
  };
  struct ShowRoles {
    bool with_users = false;
    bool operator==(const ShowRoles&) const = default;
  };
  struct ShowPrivileges {
    std::optional<std::string> user;
    std::optional<std::string> role;  // never both
    bool operator==(const ShowPrivileges&) const = default;
  };

  using Variant = std::variant<CreateUser, AlterUser, AlterCurrentUserPassword, DropUser, CreateRole, DropRole,
                               GrantRoles, ChangePrivileges, ShowUsers, ShowRoles, ShowPrivileges>;
  Variant v;

  bool is_listing() const {
    return std::holds_alternative<ShowUsers>(v) || std::holds_alternative<ShowRoles>(v) ||
           std::holds_alternative<ShowPrivileges>(v);
  }
  bool operator==(const SecurityCommand&) const = default;
};

// Kind Parse, "unsupported or invalid security administration syntax": the
// one message of every syntax failure.
EngineError security_syntax_error();

// None: the text is no security command (it goes on to the other parsers or
// to Cypher). Otherwise the command, or the syntax error, or the lexer's
// error (replaced by the syntax error where the text may hold a password,
// since a lexer message can quote the text).
Result<std::optional<SecurityCommand>> parse_security_command(std::string_view text);

// The text for logs and running-query lists: every string literal of a
// security command that sets or checks a password shown as '******'. Other
// texts come back unchanged.
std::string redact_security_passwords(std::string_view text);

// A $parameter's text (Query "password parameter must be a string" when it
// is missing or not a String), or a literal's.
Result<std::string> resolve_password_value(const PasswordValue& value, const Params& params);
// At least 8 characters (Unicode scalar values); Query "password must have
// at least 8 characters" otherwise.
Result<> check_password_length(std::string_view password);

// The instance's rule for database names (the manager's portable name
// rule): a grant scoped to a database, or a home database, that no database
// could ever have would be accepted while it grants, denies or means nothing.
using DatabaseNameRule = Result<> (*)(std::string_view name);

// Runs the command for the principal's user on the catalog: the session and
// privilege checks, the change (changing commands end with the
// last-administrator check and give an empty table), or the rows of a SHOW.
// Database names the command sets go through the rule after the privilege
// check; its error ends the command.
Result<StatementResult> execute_security_command(const SecurityCommand& command, SecurityCatalog& catalog,
                                                 const Principal& principal, const Params& params,
                                                 std::string_view default_db, DatabaseNameRule database_name_rule);

}  // namespace qdb
